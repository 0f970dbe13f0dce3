// The registry calls: settings readers, keys and values, enumeration and deletion of key trees
// (as class registration uses them), handles, hive locations, and writers in several threads
// and processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/platform/registry/registry_fixture.h"

namespace {

// "<writer><n>-<i>": the value name a concurrent writer uses for its i-th value.
WString WriterValueName(char writer, int n, int i) {
  // For example ('T', 2, 7) gives "T2-7". Every writer and index gets its own name, so concurrent
  // writers never touch the same value.
  std::string name(1, writer);
  name += std::to_string(n);
  name += '-';
  name += std::to_string(i);
  return Utf8ToWide(name);
}

// Enumerates by rising index until any code other than success, so an error partway through simply
// ends the list. A key that cannot be opened gives an empty list. length comes back without the
// terminator and sizes the string.
std::vector<WString> SubkeyNames(HKEY root, const char16_t* path) {
  std::vector<WString> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    OLECHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyEx(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

// The same loop over values; the default value shows up here with an empty name.
std::vector<WString> ValueNames(HKEY root, const char16_t* path) {
  std::vector<WString> names;
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    OLECHAR name[256];
    DWORD length = 256;
    if (RegEnumValue(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

// REG_SZ data with a two-byte terminator: Sz(u"AB") gives 41 00 42 00 00 00.
std::vector<BYTE> Sz(std::u16string_view text) {
  auto bytes = Utf16LeBytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

TEST(Registry, SettingsReadersKeepDefaultsForMissingOrWrongTypes) {
  TempRegistry registry;
  WriteFile(registry.Machine(), R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\ZudaraVid DA and ZudaraVid AE]
"DormantTime"="600000"
"ScanRate"=dword:00000064
"ShortDword"=hex(4):01,02
"FileName"=hex(2):41,00,00,00
"DataLinkFile"="/srv/zudaravid/plant.udl"
"Binary"=hex:01,02,03,04
"Unterminated"=hex(1):41,00,42,00
"Empty"=""
)");
  // For each value name, the result expected from each reader. nullopt means the reader returns
  // false and leaves its output untouched.
  struct Case {
    const char16_t* name;
    std::optional<DWORD> dword;
    std::optional<WString> string;
  } cases[] = {
      {u"DormantTime", std::nullopt, u"600000"},  // REG_SZ asked as DWORD reads as missing
      {u"ScanRate", 100, std::nullopt},
      {u"scanrate", 100, std::nullopt},
      {u"ShortDword", std::nullopt, std::nullopt},
      {u"FileName", std::nullopt, std::nullopt},  // REG_EXPAND_SZ is not REG_SZ
      {u"DataLinkFile", std::nullopt, u"/srv/zudaravid/plant.udl"},
      {u"Binary", std::nullopt, std::nullopt},
      {u"Unterminated", std::nullopt, u"AB"},
      {u"Empty", std::nullopt, u""},
      {u"Missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    // 0xDEFA and "default" are sentinels; a reader that fails must leave them unchanged, which the
    // value_or checks confirm. ScanRate (dword:00000064) reads as 100, and "scanrate" shows that
    // value names match regardless of case. ShortDword has only two bytes, so the DWORD read
    // fails. "Unterminated" is REG_SZ 41,00,42,00 with no terminator yet still reads as "AB".
    DWORD dword = 0xDEFA;
    WString string = u"default";
    EXPECT_EQ(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, c.name, &dword), c.dword.has_value());
    EXPECT_EQ(dword, c.dword.value_or(0xDEFA));
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kSettingsKey, c.name, &string), c.string.has_value());
    EXPECT_EQ(string, c.string.value_or(u"default"));
  }
  DWORD dword = 7;
  // Three failures: a key that does not exist, the user hive (which holds nothing), and a path
  // with an empty component. None of them may touch the output, so dword keeps 7.
  EXPECT_FALSE(RegReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nobody", u"ScanRate", &dword));
  EXPECT_FALSE(RegReadDword(HKEY_CURRENT_USER, kSettingsKey, u"ScanRate", &dword));
  EXPECT_FALSE(RegReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Orvane", u"ScanRate", &dword));
  EXPECT_EQ(dword, 7u);
}

TEST(Registry, MissingHiveIsEmptyAndTheFirstWriteCreatesIt) {
  TempRegistry registry;
  // The variable is pointed at a nested folder that does not exist yet, to show that reading never
  // creates it.
  const std::string folder = registry.Folder() + "/etc/zudaravid";
  setenv("ZUDARAVID_REGISTRY", folder.c_str(), 1);

  LONG rc = 0;
  // A read from a missing hive reports the value as not found and records no hive error, as if the
  // hive were empty.
  EXPECT_FALSE(Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", &rc));
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegLastHiveError(), "");
  EXPECT_FALSE(std::filesystem::exists(folder));

  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", REG_DWORD, DwordBytes(600000)),
            ERROR_SUCCESS);
  // 600000 is 0x927c0, written as eight hex digits. The file carries the editor header, a blank
  // line, the key line, its values and a closing blank line.
  EXPECT_EQ(ReadFile(folder + "/machine.reg"), R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\ZudaraVid DA and ZudaraVid AE]
"DormantTime"=dword:000927c0

)");
  // After the write the lock file remains and no .tmp file is left. A machine write does not
  // create the user hive.
  EXPECT_TRUE(std::filesystem::exists(folder + "/machine.reg.lock"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/machine.reg.tmp"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/user.reg"));
}

// Every call reads the file afresh: a write is on disk when it returns, and a change that
// another program makes to the file in between is kept by the next write.
TEST(Registry, WritesSurviveReloadAndKeepOtherWritersChanges) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", REG_DWORD, DwordBytes(1000)),
            ERROR_SUCCESS);
  // Appends a key to the file outside the API, standing in for another program editing the hive
  // between calls.
  std::string text = ReadFile(registry.Machine());
  text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Other]\n\"Edited\"=\"by hand\"\n";
  WriteFile(registry.Machine(), text);

  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"ScanRate", REG_DWORD, DwordBytes(50)), ERROR_SUCCESS);
  DWORD value = 0;
  WString edited;
  EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", &value));
  EXPECT_EQ(value, 1000u);
  EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"ScanRate", &value));
  EXPECT_EQ(value, 50u);
  EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvane\\Other", u"Edited", &edited));
  EXPECT_EQ(edited, u"by hand");

  // Replacing a value keeps its place among the others.
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"DORMANTTIME", REG_DWORD, DwordBytes(2000)),
            ERROR_SUCCESS);
  // The write matched "DORMANTTIME" without regard to case: the stored spelling and first position
  // stay.
  EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, kSettingsKey), (std::vector<WString>{u"DormantTime", u"ScanRate"}));
}

TEST(Registry, CreateOpensExistingKeysWithoutRegardToCase) {
  TempRegistry registry;
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE", 0, nullptr,
                           0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // The first create reports a new key; the second, with different letter case, reports the same
  // key as opened.
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software\\ORVANE\\zudaravid da and zudaravid ae", 0, nullptr,
                           0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // The handle names the key as stored: a subkey made through it lands below the first case.
  HKEY sub = nullptr;
  ASSERT_EQ(RegCreateKeyEx(key, u"Ports", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(key);
  // Only one "Orvane" subkey exists, so neither the second create nor the "Ports" create made a
  // differently cased copy.
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE, u"SOFTWARE"), std::vector<WString>{u"Orvane"});
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE, kSettingsKey), std::vector<WString>{u"Ports"});

  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nobody", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // A failed open also sets the output handle to null.
  EXPECT_EQ(key, nullptr);
  // An empty path opens the key itself.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // A null subkey path on an opened handle opens the same key again. The open through sub then
  // shows that it still refers to the root of HKEY_LOCAL_MACHINE.
  ASSERT_EQ(RegOpenKeyEx(key, nullptr, 0, KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
  HKEY settings = nullptr;
  EXPECT_EQ(RegOpenKeyEx(sub, kSettingsKey, 0, KEY_READ, &settings), ERROR_SUCCESS);
  RegCloseKey(settings);
  RegCloseKey(sub);
  RegCloseKey(key);
}

// The class id that RegisterClasses registers and the tree test removes again.
constexpr const char16_t* kClsid = u"{8C3A5E1D-2F4B-4C6A-9E7D-1B2C3D4E5F60}";

// Class registration: ProgIDs, a CLSID key with its subkeys, a foreign class beside it.
void RegisterClasses() {
  const WString clsidKey = WString(u"CLSID\\") + kClsid;
  auto set = [](const WString& path, const char16_t* name, std::u16string_view text) {
    // ASSERT_EQ inside a lambda returns only from the lambda, so a failed write fails the test
    // while RegisterClasses carries on.
    ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, path.c_str(), name, REG_SZ, Sz(text)), ERROR_SUCCESS);
  };
  set(u"Orvane.ZudaraVidDA.3", u"", u"ZudaraVidDA");
  set(u"Orvane.ZudaraVidDA.3\\CLSID", u"", kClsid);
  set(u"Orvane.ZudaraVidDA.3\\OPC\\Vendor", u"", u"Orvane");
  set(u"Orvane.ZudaraVidDA", u"", u"ZudaraVidDA");
  set(u"Orvane.ZudaraVidDA\\CurVer", u"", u"Orvane.ZudaraVidDA.3");
  set(clsidKey, u"", u"ZudaraVidDA");
  set(clsidKey, u"AppID", u"{0B5C2E80-6B7A-4D2F-8E51-3C6A4F1D9E20}");
  set(clsidKey + u"\\ProgID", u"", u"Orvane.ZudaraVidDA.3");
  set(clsidKey + u"\\VersionIndependentProgID", u"", u"Orvane.ZudaraVidDA");
  set(clsidKey + u"\\LocalServer32", u"", u"/usr/bin/zudaravid");
  set(clsidKey + u"\\implemented Categories\\{63D5F432-CFE4-11d1-B2C8-0060083BA1FB}", u"", u"");
  HKEY key = nullptr;
  // Programmable is created as a bare key with no value; the machine file must still list it.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, (clsidKey + u"\\Programmable").c_str(), 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  set(u"CLSID\\{00000000-1111-2222-3333-444444444444}\\LocalServer32", u"", u"/usr/bin/other");
}

TEST(Registry, ClassRegistrationEnumeratesAndDeletesAsATree) {
  TempRegistry registry;
  RegisterClasses();
  const WString clsidKey = WString(u"CLSID\\") + kClsid;

  // Subkeys come back sorted without regard to case, not in creation order: "implemented
  // Categories" precedes "LocalServer32" despite its lowercase first letter.
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, clsidKey.c_str()),
            (std::vector<WString>{u"implemented Categories", u"LocalServer32", u"ProgID", u"Programmable",
                                  u"VersionIndependentProgID"}));
  EXPECT_EQ(ValueNames(HKEY_CLASSES_ROOT, clsidKey.c_str()), (std::vector<WString>{u"", u"AppID"}));
  // An empty path enumerates the root itself.
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, u""),
            (std::vector<WString>{u"CLSID", u"Orvane.ZudaraVidDA", u"Orvane.ZudaraVidDA.3"}));
  // HKEY_CLASSES_ROOT lives in the machine hive; the user hive stays untouched.
  EXPECT_NE(ReadFile(registry.Machine()).find("[HKEY_CLASSES_ROOT\\CLSID\\" + WideToUtf8(kClsid) + "\\Programmable]"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(registry.User()));

  HKEY server = nullptr;
  // This handle stays open across the deletion so that its behaviour afterwards can be checked.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, (clsidKey + u"\\LocalServer32").c_str(), 0, KEY_READ, &server),
            ERROR_SUCCESS);

  // Unregistration: the class's CLSID tree and ProgIDs go; CLSID itself and the foreign class stay.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, clsidKey.c_str()), ERROR_SUCCESS);
  // A lowercase name deletes the mixed-case ProgID tree, so deleting it again finds nothing.
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"orvane.zudaravidda.3"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"Orvane.ZudaraVidDA.3"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"Nobody\\Here"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, u"CLSID"),
            std::vector<WString>{u"{00000000-1111-2222-3333-444444444444}"});
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, u""), (std::vector<WString>{u"CLSID", u"Orvane.ZudaraVidDA"}));

  // A handle to a deleted key says so.
  DWORD size = 0;
  // A query through a handle whose key was deleted reports ERROR_KEY_DELETED, yet closing that
  // handle still succeeds.
  EXPECT_EQ(RegQueryValueEx(server, nullptr, nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(server), ERROR_SUCCESS);

  // Without a subkey, RegDeleteTree empties the key and keeps it.
  HKEY progId = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, u"Orvane.ZudaraVidDA", 0, KEY_ALL_ACCESS, &progId), ERROR_SUCCESS);
  // A null subkey on an opened handle removes CurVer and the default value but keeps the key, as
  // the enumeration of the root afterwards confirms.
  EXPECT_EQ(RegDeleteTree(progId, nullptr), ERROR_SUCCESS);
  OLECHAR name[64];
  DWORD length = 64;
  // With no items, either enumeration returns ERROR_NO_MORE_ITEMS at index 0, so the 64-unit
  // buffer is never filled.
  EXPECT_EQ(RegEnumKeyEx(progId, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumValue(progId, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(progId);
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, u""), (std::vector<WString>{u"CLSID", u"Orvane.ZudaraVidDA"}));

  // A root is never emptied: that would wipe the whole hive.
  const std::string before = ReadFile(registry.Machine());
  for (const LPCWSTR none : {static_cast<LPCWSTR>(nullptr), static_cast<LPCWSTR>(u"")}) {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      // Both a null and an empty path are refused for each of the three roots; the byte comparison
      // afterwards shows that nothing was written.
      EXPECT_EQ(RegDeleteTree(root, none), ERROR_ACCESS_DENIED);
    }
  }
  EXPECT_EQ(ReadFile(registry.Machine()), before);
  EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, u""), (std::vector<WString>{u"CLSID", u"Orvane.ZudaraVidDA"}));
}

TEST(Registry, DeleteValue) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"A", REG_DWORD, DwordBytes(1)), ERROR_SUCCESS);
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"B", REG_DWORD, DwordBytes(2)), ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // "a" deletes value A, because value names match regardless of case. A second delete then finds
  // nothing. nullptr names the default value, which was never set.
  EXPECT_EQ(RegDeleteValue(key, u"a"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValue(key, u"A"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValue(key, nullptr), ERROR_FILE_NOT_FOUND);  // no default value
  RegCloseKey(key);
  EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, kSettingsKey), std::vector<WString>{u"B"});
}

TEST(Registry, BuffersFollowTheWin32Contract) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\K\\Subkey", u"Name", REG_SZ, Sz(u"twelve chars")),
            ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\K", 0, KEY_READ, &key), ERROR_SUCCESS);

  OLECHAR name[16];
  DWORD length = 6;  // "Subkey" needs 7 with its terminator
  EXPECT_EQ(RegEnumKeyEx(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // On ERROR_MORE_DATA for a key name, length keeps the value passed in (6) rather than being
  // raised to the size needed.
  EXPECT_EQ(length, 6u);
  length = 7;
  OLECHAR keyClass[4] = {u'x'};
  DWORD classLength = 4;
  FILETIME written{};
  // With 7 units the call succeeds and length becomes 6, without the terminator. The class comes
  // back empty: its first unit is zeroed and classLength is 0.
  EXPECT_EQ(RegEnumKeyEx(key, 0, name, &length, nullptr, keyClass, &classLength, &written), ERROR_SUCCESS);
  EXPECT_EQ(WString(name), u"Subkey");
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(keyClass[0], 0);
  EXPECT_EQ(classLength, 0u);
  // The last-write time is checked only to within an hour either way of now.
  const auto age = std::chrono::system_clock::now() - FileTimeToSystemClock(written);
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));  // the hive's modification time
  // An index past the last key gives ERROR_NO_MORE_ITEMS; a null name buffer gives
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegEnumKeyEx(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegEnumKeyEx(key, 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\K\\Subkey", 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE data[32];
  DWORD type = 0;
  DWORD size = 10;
  // "twelve chars" is 12 units plus a terminator, 13 × 2 = 26 bytes. A 10-byte buffer is too
  // small, and the needed size and the type are still reported.
  EXPECT_EQ(RegQueryValueEx(key, u"Name", nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(type, REG_SZ);
  size = 0;
  // A null data pointer asks only for the size, which succeeds.
  EXPECT_EQ(RegQueryValueEx(key, u"Name", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 26u);
  // A data buffer without a size pointer is refused.
  EXPECT_EQ(RegQueryValueEx(key, u"Name", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueEx(key, u"Other", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  length = 16;
  size = 4;
  // A 4-byte data buffer is too small, and the needed 26 bytes come back in size even though the
  // name fit.
  EXPECT_EQ(RegEnumValue(key, 0, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 26u);
  length = 4;
  size = sizeof data;
  EXPECT_EQ(RegEnumValue(key, 0, name, &length, nullptr, &type, data, &size), ERROR_MORE_DATA);
  // "Name" needs 5 units with its terminator. As for key names, length stays at the 4 passed in,
  // and 5 then succeeds.
  EXPECT_EQ(length, 4u);
  length = 5;
  EXPECT_EQ(RegEnumValue(key, 0, name, &length, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(WString(name), u"Name");
  EXPECT_EQ(std::vector<BYTE>(data, data + size), Sz(u"twelve chars"));
  RegCloseKey(key);
}

TEST(Registry, HandlesAndPathsAreChecked) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"A", REG_DWORD, DwordBytes(1)), ERROR_SUCCESS);
  HKEY key = nullptr;
  // A handle value the API never handed out; every call rejects it. Closing a predefined root such
  // as HKEY_LOCAL_MACHINE succeeds.
  const auto stranger = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
  EXPECT_EQ(RegOpenKeyEx(stranger, u"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueEx(stranger, u"A", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(stranger), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A handle counts as invalid once it is closed, so a second close is refused.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  // A handle opened for reading reads, and refuses every change.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvane", 0, KEY_READ, &key), ERROR_SUCCESS);
  const DWORD one = 1;
  HKEY sub = nullptr;
  EXPECT_EQ(RegSetValueEx(key, u"B", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValue(key, u"B"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTree(key, u"ZudaraVid DA and ZudaraVid AE"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(key, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(key, u"ZudaraVid DA and ZudaraVid AE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub,
                           nullptr),
            ERROR_SUCCESS);  // an existing key only opens
  // The handle returned by create has KEY_ALL_ACCESS, so the set succeeds even though the parent
  // was opened read-only.
  EXPECT_EQ(RegSetValueEx(sub, u"B", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  RegCloseKey(sub);
  RegCloseKey(key);

  // A component of 256 units is refused; the create below shows that 255 units are accepted.
  const WString longName(256, u'n');
  // Each path breaks a different rule: a leading separator, an empty component, a trailing
  // separator, a line break, an overlong component. Open, create and delete must all refuse each
  // one.
  for (const WString& path : {WString(u"\\SOFTWARE"), WString(u"SOFTWARE\\\\Orvane"), WString(u"SOFTWARE\\"),
                              WString(u"SOFTWARE\\Line\nBreak"), u"SOFTWARE\\" + longName}) {
    SCOPED_TRACE(WideToUtf8(path));
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_BAD_PATHNAME);
  }
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\" + longName.substr(1)).c_str(), 0, nullptr, 0,
                           KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // A value name the text form cannot carry is refused rather than written into a broken hive.
  EXPECT_EQ(RegSetValueEx(key, u"two\nlines", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_INVALID_PARAMETER);
  // A nonzero size with null data is refused; a zero size with null data stores an empty binary
  // value.
  EXPECT_EQ(RegSetValueEx(key, u"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key, u"x", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  RegCloseKey(key);
  // After all these refusals the hive still reads back. If it does not, the hive error text is
  // printed.
  EXPECT_TRUE(Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"A")) << RegLastHiveError();
}

TEST(Registry, MachineAndUserHivesAreSeparateFiles) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_CURRENT_USER, u"Software\\Classes\\Orvane.ZudaraVidDA", u"", REG_SZ, Sz(u"per user")),
            ERROR_SUCCESS);
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, u"Software\\Classes\\Orvane.ZudaraVidDA", u"", REG_SZ, Sz(u"machine")),
            ERROR_SUCCESS);
  // Each root writes only its own file, under its own root name in the key line.
  EXPECT_EQ(ReadFile(registry.User()), R"(Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Classes\Orvane.ZudaraVidDA]
@="per user"

)");
  EXPECT_EQ(ReadFile(registry.Machine()), R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Classes\Orvane.ZudaraVidDA]
@="machine"

)");
  WString text;
  // HKEY_CLASSES_ROOT sees neither of these values, though both sit under Software\Classes.
  EXPECT_FALSE(RegReadString(HKEY_CLASSES_ROOT, u"Orvane.ZudaraVidDA", u"", &text));
}

// Saves the three variables that decide the hive paths, and restores each in the destructor,
// unsetting any that were unset before.
class Environment {
 public:
  Environment() {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      // m_Saved is indexed in step with kNames, which the destructor relies on.
      m_Saved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~Environment() {
    for (size_t i = 0; i < std::size(kNames); ++i) Set(kNames[i], m_Saved[i]);
  }
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  static constexpr const char* kNames[] = {"ZUDARAVID_REGISTRY", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> m_Saved;
};

TEST(Registry, HivePathsComeFromTheEnvironment) {
  Environment saved;
  struct Case {
    std::optional<std::string> registry, xdg, home;
    std::string machine, user;
  } cases[] = {
      {"/srv/zv", "/cfg", "/home/op", "/srv/zv/machine.reg", "/srv/zv/user.reg"},
      {std::nullopt, "/cfg", "/home/op", "/etc/zudaravid/machine.reg", "/cfg/zudaravid/user.reg"},
      {"", std::nullopt, "/home/op", "/etc/zudaravid/machine.reg", "/home/op/.config/zudaravid/user.reg"},
      {std::nullopt, "relative", "/home/op", "/etc/zudaravid/machine.reg", "/home/op/.config/zudaravid/user.reg"},
  };
  for (const auto& c : cases) {
    // A set ZUDARAVID_REGISTRY places both hives in that folder. When it is unset or empty, the
    // machine hive sits in a fixed system folder, and the user hive sits under XDG_CONFIG_HOME if
    // that is absolute or else under HOME/.config; the relative "relative" is ignored.
    Environment::Set("ZUDARAVID_REGISTRY", c.registry);
    Environment::Set("XDG_CONFIG_HOME", c.xdg);
    Environment::Set("HOME", c.home);
    EXPECT_EQ(MachineHivePath(), c.machine);
    EXPECT_EQ(UserHivePath(), c.user);
  }
}

// Writers in several threads each add their own values while readers read: every value
// survives, and no reader ever meets a half-written hive.
TEST(Registry, ConcurrentWritersInThreadsAllSurvive) {
  TempRegistry registry;
  constexpr int kThreads = 4;
  constexpr int kValues = 20;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  // The reader loops until every writer has joined. Any code other than success or not-found
  // counts as a bad read, that is, a hive it could not parse.
  std::thread reader([&] {
    while (!done.load()) {
      LONG rc = 0;
      Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"T0-0", &rc);
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) ++badReads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread keeps its own writer number.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kValues; ++i) {
        const WString name = WriterValueName('T', t, i);
        // The value is t*1000+i, so thread 2's eighth value is 2007, and each value can be checked
        // against its name afterwards.
        if (SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name.c_str(), REG_DWORD, DwordBytes(t * 1000 + i)) !=
            ERROR_SUCCESS) {
          ++failures;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // done is set only after every writer has joined, so the reader overlaps the whole writing
  // period.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValues; ++i) {
      DWORD value = 0;
      const WString name = WriterValueName('T', t, i);
      EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, name, &value)) << WideToUtf8(name);
      EXPECT_EQ(value, static_cast<DWORD>(t * 1000 + i));
    }
  }
}

// The same with processes: the file lock, not a mutex of one process, keeps writers apart.
TEST(Registry, ConcurrentWriterProcessesAllSurvive) {
  TempRegistry registry;
  constexpr int kProcesses = 3;
  constexpr int kValues = 20;
  auto write = [](int p) {
    int failures = 0;
    for (int i = 0; i < kValues; ++i) {
      const WString name = WriterValueName('P', p, i);
      failures += SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, name.c_str(), REG_DWORD, DwordBytes(i)) != ERROR_SUCCESS;
    }
    return failures;
  };
  std::vector<pid_t> children;
  // The parent acts as writer 0 and the two children as writers 1 and 2, so 3 × 20 = 60 values are
  // expected.
  for (int p = 1; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit so that no local destructor, including TempRegistry's folder
    // removal, and no exit handler runs in it. Its exit status carries the result.
    if (pid == 0) _exit(write(p) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_EQ(write(0), 0);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Only the count is checked: 60 distinct names means no writer's values were lost.
  EXPECT_EQ(ValueNames(HKEY_LOCAL_MACHINE, kSettingsKey).size(), static_cast<size_t>(kProcesses * kValues));
}

// A reader who may not write the hive's folder (the service reading /etc/zudaravid) reads and
// opens existing keys; every change is refused and the file stays as it was. Runs in a child
// process, as the unprivileged user "nobody" when the tests run as root.
TEST(Registry, UnwritableFolderRefusesChangesButReads) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"A", REG_DWORD, DwordBytes(1)), ERROR_SUCCESS);
  const std::string before = ReadFile(registry.Machine());
  using std::filesystem::perms;
  // The folder becomes readable and searchable by everyone, but not writable.
  std::filesystem::permissions(registry.Folder(), perms::owner_read | perms::owner_exec | perms::group_read |
                                                      perms::group_exec | perms::others_read | perms::others_exec);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root ignores permission bits, so the child gives up root first; exit status 100 marks a
    // failed setuid.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(100);
    int failed = 0;
    DWORD value = 0;
    HKEY key = nullptr;
    // Each failed check sets its own bit, so exit status 5, for example, means checks 1 and 4
    // failed.
    if (SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"B", REG_DWORD, DwordBytes(2)) != ERROR_ACCESS_DENIED) failed |= 1;
    if (RegLastHiveError().empty()) failed |= 2;
    if (!RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"A", &value) || value != 1) failed |= 4;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      failed |= 8;
    }
    RegCloseKey(key);
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Write permission is restored before any assertion, so the TempRegistry destructor can still
  // remove the folder even if an assertion returns early.
  std::filesystem::permissions(registry.Folder(), perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits";
  EXPECT_EQ(ReadFile(registry.Machine()), before);
}

// Root registers the classes first and so creates the lock file; the service's user, who may
// write the folder, must still be able to change the hive afterwards.
TEST(Registry, ALockFileMadeByRootDoesNotLockOutTheServiceUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  TempRegistry registry;
  // Running as root, this write creates the hive and its lock file owned by root.
  ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, u"Orvane.ZudaraVidDA", u"", REG_SZ, Sz(u"ZudaraVidDA")), ERROR_SUCCESS);
  using std::filesystem::perms;
  std::filesystem::permissions(registry.Folder(), perms::all);
  std::filesystem::permissions(registry.Machine(), perms::all);
  // The folder and hive are opened to all, but the lock file stays writable only by its owner,
  // root.
  std::filesystem::permissions(registry.Machine() + ".lock", perms::owner_read | perms::owner_write |
                                                                 perms::group_read | perms::others_read);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As the unprivileged user, the child must still write the hive even though it cannot write
    // the lock file.
    if (setuid(65534) != 0) _exit(100);
    _exit(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"A", REG_DWORD, DwordBytes(1)) == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  DWORD value = 0;
  EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"A", &value));
  // The class key that root wrote is still there, so the child's write kept the existing content.
  EXPECT_TRUE(Query(HKEY_CLASSES_ROOT, u"Orvane.ZudaraVidDA", nullptr));
}

}  // namespace
