// Registration scripts: what registering and unregistering do to a hive, the undo of a
// registration that fails part way, scripts that do not parse, and replacement texts that
// cannot change a script's structure.
#include "platform/broker/registrar.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/trace/trace.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

// %CLSID% and %MODULE% come from Registrar's replacements. Under NoRemove, CLSID itself survives
// unregistering, while ForceRemove clears a key's old subtree when registering. "d 0x10" is the
// DWORD that the first test reads back as 16.
constexpr const char* kScript = R"(
HKCR
{
  Thing.1 = s 'A thing'
  {
    CLSID = s '%CLSID%'
  }
  NoRemove CLSID
  {
    ForceRemove %CLSID% = s 'A thing'
    {
      LocalServer32 = s '%MODULE%'
      val AppID = s '{5}'
      val Count = d 0x10
      ForceRemove Programmable
    }
  }
}
)";

// A failed read gives nullopt, so comparing with text fails instead of matching an empty value.
std::optional<WString> String(HKEY root, const char16_t* path, const char16_t* name) {
  WString value;
  if (!RegReadString(root, path, name, &value)) return std::nullopt;
  return value;
}

// Any failure to open counts as absent; an opened key is closed at once.
bool KeyExists(HKEY root, const char16_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Replacement names are given without their percent signs, as the script's %NAME% markers use
// them.
CRegistrar Registrar(const char16_t* module = u"/usr/bin/thing") {
  CRegistrar registrar;
  registrar.AddReplacement(u"CLSID", u"{C1}");
  registrar.AddReplacement(u"MODULE", module);
  return registrar;
}

TEST(RegistrarTest, RegisterWritesKeysAndValuesAndUnregisterRemovesAllButNoRemoveKeys) {
  TempRegistry registry;
  CRegistrar registrar = Registrar();
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  // The name u"" reads the key's default value, which the script sets with "= s".
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"Thing.1", u""), u"A thing");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"Thing.1\\CLSID", u""), u"{C1}");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"CLSID\\{C1}\\LocalServer32", u""), u"/usr/bin/thing");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"CLSID\\{C1}", u"AppID"), u"{5}");
  DWORD count = 0;
  EXPECT_TRUE(RegReadDword(HKEY_CLASSES_ROOT, u"CLSID\\{C1}", u"Count", &count));
  EXPECT_EQ(count, 16u);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C1}\\Programmable"));

  // A key the script never wrote; its survival shows that NoRemove kept the shared CLSID key with
  // its other contents.
  ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, u"CLSID\\{Other}", u"", REG_SZ, Utf16LeBytes(u"x\0"s)),
            ERROR_SUCCESS);
  ASSERT_EQ(registrar.Unregister(kScript), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Thing.1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C1}"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{Other}"));
  // Unregistering what is gone already is no error.
  EXPECT_EQ(registrar.Unregister(kScript), S_OK);
}

TEST(RegistrarTest, ForceRemoveReplacesAKeyWhileAPlainKeyKeepsForeignSubkeys) {
  TempRegistry registry;
  // A stale subkey under the class key: ForceRemove on {C1} must delete it during registration.
  ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, u"CLSID\\{C1}\\InprocServer32", u"", REG_SZ,
                     Utf16LeBytes(u"stale\0"s)),
            ERROR_SUCCESS);
  // A subkey under Thing.1 that the script does not name, written before registering.
  ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, u"Thing.1\\Extra", u"", REG_SZ, Utf16LeBytes(u"y\0"s)),
            ERROR_SUCCESS);
  CRegistrar registrar = Registrar();
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C1}\\InprocServer32"));
  ASSERT_EQ(registrar.Unregister(kScript), S_OK);
  // Thing.1 holds a key the script does not name: it stays, with that key.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"Thing.1\\Extra"));
  // Only what the script names under Thing.1 goes; the key stays because it holds Extra.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Thing.1\\CLSID"));
}

TEST(RegistrarTest, AFailureOnTheWayRemovesTheKeysTheRegistrationMade) {
  TempRegistry registry;
  ASSERT_EQ(SetValue(HKEY_CLASSES_ROOT, u"CLSID\\{Other}", u"", REG_SZ, Utf16LeBytes(u"x\0"s)),
            ERROR_SUCCESS);
  // Snapshot of the machine hive's bytes. After the failed registration and its cleanup, the file
  // must be byte-identical, with {Other} still present.
  std::ifstream in(registry.Machine(), std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last key's name is longer than a key name may be: the registry refuses it after the
  // keys before it were written.
  const std::string script = std::string(kScript) + "HKCR { Late { " + std::string(300, 'n') +
                             " } }";
  CRegistrar registrar = Registrar();
  TraceCapture capture;
  // The registry's ERROR_BAD_PATHNAME for the over-long name comes back as an HRESULT.
  EXPECT_EQ(registrar.Register(script), HResultFromRegistry(ERROR_BAD_PATHNAME));
  EXPECT_TRUE(capture.Contains("Failed to register, cleaning up!"));
  EXPECT_EQ(ReadFile(registry.Machine()), before);
}

TEST(RegistrarTest, ScriptsThatDoNotParseWriteNothing) {
  struct Case {
    const char* script;
    const char* trace;
  };
  // Each broken fragment follows the whole valid kScript, so the Thing.1 check below shows that
  // nothing from the valid part was written before the parse failed.
  for (const Case& c : {
           Case{"HKCR Thing", "Syntax error, expecting a {, found a Thing"},
           Case{"HKCR { Thing = s 'open", "Syntax error, expecting a ', found a end of script"},
           Case{"HKCR { Thing { }", "Syntax error, expecting a }, found a end of script"},
           Case{"HKCR { val V }", "Syntax error, expecting a =, found a }"},
           Case{"HKCR { V = q 'x' }", "Syntax error, expecting a value type, found a q"},
           Case{"HKCR { V = d 'x' }", "Syntax error, expecting a number, found a x"},
           Case{"HKXX { }", "Syntax error, expecting a root key, found a HKXX"},
           Case{"HKCR { %NOPE% }", "Syntax error, unknown replacement NOPE"},
       }) {
    SCOPED_TRACE(c.script);
    // A fresh registry for each case, so keys from one case cannot hide a write in the next.
    TempRegistry registry;
    CRegistrar registrar = Registrar();
    TraceCapture capture;
    EXPECT_EQ(registrar.Register(std::string(kScript) + c.script), E_FAIL);
    EXPECT_TRUE(capture.Contains(c.trace));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Thing.1"));
  }
}

TEST(RegistrarTest, AReplacementIsTakenAsItIsWhateverItHolds) {
  TempRegistry registry;
  // Quotes, braces and blanks in the module's path stay text: they make no keys.
  const WString module = u"/opt/it's { a } = s 'x' \\ path";
  CRegistrar registrar = Registrar(module.c_str());
  ASSERT_EQ(registrar.Register(kScript), S_OK);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, u"CLSID\\{C1}\\LocalServer32", u""), module);
  // A key "a" here would mean the braces in the module path had been read as script.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{C1}\\LocalServer32\\a"));
}

TEST(RegistrarTest, AClassesRootOfOneUserTakesTheScriptsHKCR) {
  TempRegistry registry;
  HKEY classes = nullptr;
  // This per-user classes key, passed as Register's second argument, takes the place of HKCR for
  // the whole script.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &classes, nullptr),
            ERROR_SUCCESS);
  CRegistrar registrar = Registrar();
  EXPECT_EQ(registrar.Register(kScript, classes), S_OK);
  EXPECT_EQ(String(HKEY_CURRENT_USER, u"Software\\Classes\\Thing.1", u""), u"A thing");
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"Thing.1"));
  EXPECT_EQ(registrar.Unregister(kScript, classes), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, u"Software\\Classes\\Thing.1"));
  RegCloseKey(classes);
}

}  // namespace
