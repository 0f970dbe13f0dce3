// Activation as a client meets it without a real server: where the socket is looked for, class
// lookups in the hive, the folder a server may use, whom a server admits, and the failures of a
// server program that cannot serve.
#include "platform/broker/activation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform/registry/registry_fixture.h"

namespace {

// The class and its AppID differ only in their last byte; both are fixed values used only to
// register and look up within these tests.
constexpr CLSID kClass{0x1b3b0b7e, 0x2f4d, 0x4c55, {0x9a, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
constexpr GUID kAppId{0x1b3b0b7e, 0x2f4d, 0x4c55, {0x9a, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07}};

// Sets an environment variable for the scope (unset when `value` is null).
class ScopedEnvironment {
 public:
  // Any existing value is saved before the change, so the destructor can put the environment back;
  // nested scopes on the same name unwind in reverse order.
  ScopedEnvironment(const char* name, const char* value) : m_Name(name) {
    if (const char* old = ::getenv(name)) m_Saved = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (m_Saved) {
      ::setenv(m_Name.c_str(), m_Saved->c_str(), 1);
    } else {
      ::unsetenv(m_Name.c_str());
    }
  }

 private:
  std::string m_Name;
  // Empty when the variable was unset at construction, so the destructor unsets it again.
  std::optional<std::string> m_Saved;
};

// Writes the two values activation reads for kClass under root plus classes: the LocalServer32
// default value naming the program, and AppID, both REG_SZ as UTF-16LE with a terminator. A
// failing ASSERT_EQ here returns only from this helper, so the calling test carries on.
void RegisterClass(HKEY root, const std::u16string& classes, const std::string& server) {
  const std::u16string key = classes + u"CLSID\\" + Utf8ToWide(GuidToString(kClass));
  ASSERT_EQ(SetValue(root, (key + u"\\LocalServer32").c_str(), u"", REG_SZ,
                     Utf16LeBytes(Utf8ToWide(server) + u'\0')),
            ERROR_SUCCESS);
  ASSERT_EQ(SetValue(root, key.c_str(), u"AppID", REG_SZ,
                     Utf16LeBytes(Utf8ToWide(GuidToString(kAppId)) + u'\0')),
            ERROR_SUCCESS);
}

// The expectations below assume that no socket for this AppID exists in the service runtime
// folder.
TEST(ActivationTest, TheSocketFolderIsTheConfiguredOneElseTheUsersRuntimeFolder) {
  if (std::filesystem::exists(ServerSocketPath(kServiceRuntimeFolder, kAppId))) {
    GTEST_SKIP() << "a service of this AppID runs here";
  }
  TempRegistry scratch;  // a private folder to stand for the runtime folders
  {
    ScopedEnvironment configured("ZUDARAVID_RUNTIME_DIR", "/somewhere/else");
    EXPECT_EQ(ClientRuntimeFolder(kAppId), "/somewhere/else");
  }
  // ZUDARAVID_RUNTIME_DIR stays unset for the rest of the test, so the later checks see only
  // XDG_RUNTIME_DIR.
  ScopedEnvironment configured("ZUDARAVID_RUNTIME_DIR", nullptr);
  {
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", scratch.Folder().c_str());
    EXPECT_EQ(ClientRuntimeFolder(kAppId), scratch.Folder() + "/zudaravid");
  }
  // Without XDG_RUNTIME_DIR (or with a relative one) the user's folder under /run/user, and no
  // folder at all, never a shared one, when that does not exist.
  const std::string userRun = "/run/user/" + std::to_string(::getuid());
  // A null value unsets the variable, and a relative path must be treated as if it were absent.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/folder"}) {
    ScopedEnvironment unset("XDG_RUNTIME_DIR", xdg);
    // For uid 1000 the expected result is /run/user/1000/zudaravid if that folder exists, else the
    // empty string.
    EXPECT_EQ(ClientRuntimeFolder(kAppId),
              std::filesystem::is_directory(userRun) ? userRun + "/zudaravid" : "");
  }
  // Socket and lock paths are the folder, a slash, the AppID string and a suffix.
  EXPECT_EQ(ServerSocketPath("/f", kAppId), "/f/" + GuidToString(kAppId) + ".socket");
  EXPECT_EQ(ServerLockPath("/f", kAppId), "/f/" + GuidToString(kAppId) + ".lock");
}

TEST(ActivationTest, APrivateFolderIsMadeOrCheckedNeverTakenOver) {
  TempRegistry scratch;
  const std::string folder = scratch.Folder() + "/zudaravid";
  // The folder is made with mode 0700, and a second call on an already correct folder also
  // succeeds.
  EXPECT_EQ(PreparePrivateFolder(folder), S_OK);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(PreparePrivateFolder(folder), S_OK);  // as it is

  // A folder that others may enter is refused rather than tightened, a symlink to it is refused as
  // well, and a relative path is invalid.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(PreparePrivateFolder(folder), E_ACCESSDENIED);  // others may enter it
  const std::string link = scratch.Folder() + "/link";
  ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0);
  EXPECT_EQ(PreparePrivateFolder(link), E_ACCESSDENIED);
  EXPECT_EQ(PreparePrivateFolder("relative"), E_INVALIDARG);
}

TEST(ActivationTest, TheServerAdmitsItsUserRootAndItsGroup) {
  const uid_t me = ::geteuid();
  const gid_t group = ::getegid();
  // The stranger uid and the other group are 54321, or 54322 when 54321 is the test's own id, so
  // they never match the test's effective ids.
  const uid_t stranger = me == 54321 ? 54322 : 54321;
  const gid_t otherGroup = group == 54321 ? 54322 : 54321;
  struct Case {
    const char* who;
    BrokerPeerCredentials peer;
    bool admitted;
  };
  // Each admitted case matches in exactly one way: uid 0, the same uid, the same primary group, or
  // the group among the supplementary ones. The last case matches none of these.
  for (const Case& c : {
           Case{"root", {1, 0, otherGroup, {}}, true},
           Case{"the server's user", {1, me, otherGroup, {}}, true},
           Case{"the server's group as primary group", {1, stranger, group, {}}, true},
           Case{"the server's group among others", {1, stranger, otherGroup, {7, group}}, true},
           Case{"anyone else", {1, stranger, otherGroup, {7, 8}}, false},
       }) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(AdmitSameUserOrGroup(c.peer), c.admitted);
  }
}

TEST(ActivationTest, ClassesAreFoundInTheUsersRegistrationFirst) {
  // Lookups start from an empty scratch registry: an unknown ProgID gives CO_E_CLASSSTRING and an
  // unknown class gives REGDB_E_CLASSNOTREG.
  TempRegistry registry;
  CLSID clsid;
  EXPECT_EQ(BrokerCLSIDFromProgID(u"Thing.1", &clsid), CO_E_CLASSSTRING);
  BrokerClassRegistration registration;
  EXPECT_EQ(BrokerGetClassRegistration(kClass, &registration), REGDB_E_CLASSNOTREG);

  RegisterClass(HKEY_CLASSES_ROOT, u"", "/usr/bin/machine-server");
  // The same class is registered machine-wide and per user with different programs, and the
  // per-user program must win.
  RegisterClass(HKEY_CURRENT_USER, u"Software\\Classes\\", "/home/me/user-server");
  const std::u16string text = Utf8ToWide(GuidToString(kClass)) + u'\0';
  ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, u"Thing.1\\CLSID", u"", REG_SZ, Utf16LeBytes(text)),
            ERROR_SUCCESS);
  // ProgID lookup ignores case, so "thing.1" finds "Thing.1", while a name that is itself a key
  // path is refused.
  EXPECT_EQ(BrokerCLSIDFromProgID(u"thing.1", &clsid), S_OK);
  EXPECT_EQ(clsid, kClass);
  EXPECT_EQ(BrokerCLSIDFromProgID(u"Thing.1\\CLSID", &clsid), CO_E_CLASSSTRING);
  ASSERT_EQ(BrokerGetClassRegistration(kClass, &registration), S_OK);
  EXPECT_EQ(registration.localServer, "/home/me/user-server");
  EXPECT_EQ(registration.appId, kAppId);
}

TEST(ActivationTest, AServerProgramThatCannotServeFailsTheCreation) {
  TempRegistry registry;
  // Points the runtime folder into scratch space, so the lock and socket checks at the end look
  // only there.
  ScopedEnvironment runtime("ZUDARAVID_RUNTIME_DIR", (registry.Folder() + "/run").c_str());
  struct Case {
    const char* what;
    const char* program;
  };
  for (const Case& c : {Case{"a program that does not exist", "/nonexistent/zv-server"},
                        Case{"a program that ends at once", "/bin/true"}}) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the LocalServer32 value with its own program.
    RegisterClass(HKEY_CLASSES_ROOT, u"", c.program);
    ComPtr<IUnknown> object;
    // Both a missing program and one that exits at once yield CO_E_SERVER_EXEC_FAILURE and leave
    // the out pointer null.
    EXPECT_EQ(BrokerCoCreateInstance(kClass, IID_IUnknown, object.ReleaseAndGetVoidAddressOf()),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_FALSE(object);
  }
  // The starter's lock file is left for the next starter; no socket was made.
  EXPECT_TRUE(std::filesystem::exists(ServerLockPath(registry.Folder() + "/run", kAppId)));
  EXPECT_FALSE(std::filesystem::exists(ServerSocketPath(registry.Folder() + "/run", kAppId)));
}

}  // namespace
