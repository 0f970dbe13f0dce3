// Registration of the server's classes, as a person runs it: which keys the switches leave in
// the hive, for the machine and for one user.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/process/process_fixture.h"

namespace {

// Every key below `path` of `root` as "Key\Sub", and every REG_SZ value as "Key\Sub|Name=text"
// ("@" for the default value), in enumeration order. `top`: `path` is the key dumped, whose own
// line is left out.
void Dump(HKEY root, const WString& path, std::vector<std::string>* lines, bool top) {
  // A key that cannot be opened adds nothing, not even its own name line. That is why a user hive
  // with nothing in it dumps as an empty vector.
  HKEY key = nullptr;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // Lines name each key by its whole path from `root`, so a dump started below the root carries
  // that path as a prefix on every line.
  const std::string name = WideToUtf8(path);
  if (!top) lines->push_back(name);
  // Values come first, one line each, and any failing call ends the loop, the end of the values
  // included.
  for (DWORD i = 0;; ++i) {
    OLECHAR value[256];
    // `valueLength` is a count of characters. The call sets it to the name's length without the
    // terminator, so zero means the unnamed default value.
    DWORD valueLength = 256, type = 0;
    BYTE data[1024];
    // `size` is in bytes, not characters.
    DWORD size = sizeof(data);
    if (RegEnumValue(key, i, value, &valueLength, nullptr, &type, data, &size) != ERROR_SUCCESS) {
      break;
    }
    std::string text = "?";
    // Only REG_SZ data is decoded; every other type is written as "?".
    if (type == REG_SZ) {
      // The stored size counts the terminating null, so a 14-byte "Orvane" gives 14 / 2 - 1 = 6
      // characters.
      text = WideToUtf8(WStringView(reinterpret_cast<const OLECHAR*>(data),
                                    size / sizeof(OLECHAR) - 1));
    }
    // Each value line is "Key|Name=text", and an empty name is written as "@".
    lines->push_back(name + "|" + (valueLength == 0 ? "@" : WideToUtf8(WStringView(value, valueLength))) +
                     "=" + text);
  }
  // Subkey names are collected first and the key is closed before any recursion, so only one
  // handle of this walk is open at a time.
  std::vector<WString> subkeys;
  for (DWORD i = 0;; ++i) {
    OLECHAR sub[256];
    // The length is reset on every pass because each call overwrites it with the length of the
    // name it returned.
    DWORD length = 256;
    if (RegEnumKeyEx(key, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    subkeys.emplace_back(sub, length);
  }
  // The key is closed here, before the children are walked.
  RegCloseKey(key);
  for (const WString& sub : subkeys) {
    // At the root, a child's path is just its name. Below it, the path is joined with a backslash:
    // "CLSID" and "{…}" give "CLSID\{…}". Children pass `top` as false, so their own names are
    // listed.
    Dump(root, path.empty() ? sub : path + u"\\" + sub, lines, false);
  }
}

// The default empty path dumps a whole root. Because `top` is true, the starting key's own line is
// left out, so "Software\Classes" itself never appears in its dump.
std::vector<std::string> Dump(HKEY root, const WString& path = WString()) {
  std::vector<std::string> lines;
  Dump(root, path, &lines, true);
  return lines;
}

// What a registration writes, with "PREFIX" for the classes root's path and "MODULE" for the
// program.
std::vector<std::string> Registered(const std::string& prefix) {
  // The expected lines are in dump order: each key, then its values, then its subkeys depth-first.
  // Since `Dump` keeps the registry's enumeration order, the comparisons rely on it.
  const std::vector<std::string> keys = {
      "AppID",
      "AppID\\ZudaraVid.EXE",
      "AppID\\ZudaraVid.EXE|AppID={36827A40-4C44-4356-95B3-6B158CFE6F17}",
      "AppID\\{36827A40-4C44-4356-95B3-6B158CFE6F17}",
      "AppID\\{36827A40-4C44-4356-95B3-6B158CFE6F17}|@=ZudaraVid DA and ZudaraVid AE",
      "AppID\\{36827A40-4C44-4356-95B3-6B158CFE6F17}|RunAs=Interactive User",
      "CLSID",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}|@=ZudaraVid OPC Administrator",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}|AppID={36827A40-4C44-4356-95B3-6B158CFE6F17}",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\LocalServer32",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\LocalServer32|@=MODULE",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\ProgID",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\ProgID|@=Orvane.ZudaraVid.Manager.3",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\Programmable",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\VersionIndependentProgID",
      "CLSID\\{696F514C-4711-468C-B19E-41D36E4400F5}\\VersionIndependentProgID|@=Orvane.ZudaraVid.Manager",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}|@=ZudaraVidDA",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}|AppID={36827A40-4C44-4356-95B3-6B158CFE6F17}",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\Implemented Categories",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\Implemented Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\Implemented Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\LocalServer32",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\LocalServer32|@=MODULE",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\ProgID",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\ProgID|@=Orvane.ZudaraVidDA.3",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\Programmable",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\VersionIndependentProgID",
      "CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\VersionIndependentProgID|@=Orvane.ZudaraVidDA",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}|@=ZudaraVidAE",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}|AppID={36827A40-4C44-4356-95B3-6B158CFE6F17}",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\Implemented Categories",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\Implemented Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\LocalServer32",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\LocalServer32|@=MODULE",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\ProgID",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\ProgID|@=Orvane.ZudaraVidAE.1",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\Programmable",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\VersionIndependentProgID",
      "CLSID\\{B6D2EA9A-2672-49AB-A124-259993ACD134}\\VersionIndependentProgID|@=Orvane.ZudaraVidAE",
      "Component Categories",
      "Component Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}",
      "Component Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}|409=OPC Event Server Version 1.0",
      "Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}",
      "Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}|409=OPC Data Access Servers Version 1.0",
      "Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}",
      "Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}|409=OPC Data Access Servers Version 2.0",
      "Component Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}",
      "Component Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}|409=OPC Data Access Servers Version 3.0",
      "Orvane.ZudaraVid.Manager",
      "Orvane.ZudaraVid.Manager|@=ZudaraVid OPC Administrator",
      "Orvane.ZudaraVid.Manager\\CLSID",
      "Orvane.ZudaraVid.Manager\\CLSID|@={696F514C-4711-468C-B19E-41D36E4400F5}",
      "Orvane.ZudaraVid.Manager\\CurVer",
      "Orvane.ZudaraVid.Manager\\CurVer|@=Orvane.ZudaraVid.Manager.3",
      "Orvane.ZudaraVid.Manager.3",
      "Orvane.ZudaraVid.Manager.3|@=ZudaraVid OPC Administrator",
      "Orvane.ZudaraVid.Manager.3\\CLSID",
      "Orvane.ZudaraVid.Manager.3\\CLSID|@={696F514C-4711-468C-B19E-41D36E4400F5}",
      "Orvane.ZudaraVidAE",
      "Orvane.ZudaraVidAE|@=ZudaraVidAE",
      "Orvane.ZudaraVidAE\\CLSID",
      "Orvane.ZudaraVidAE\\CLSID|@={B6D2EA9A-2672-49AB-A124-259993ACD134}",
      "Orvane.ZudaraVidAE\\CurVer",
      "Orvane.ZudaraVidAE\\CurVer|@=Orvane.ZudaraVidAE.1",
      "Orvane.ZudaraVidAE.1",
      "Orvane.ZudaraVidAE.1|@=ZudaraVidAE",
      "Orvane.ZudaraVidAE.1\\CLSID",
      "Orvane.ZudaraVidAE.1\\CLSID|@={B6D2EA9A-2672-49AB-A124-259993ACD134}",
      "Orvane.ZudaraVidDA",
      "Orvane.ZudaraVidDA|@=ZudaraVidDA",
      "Orvane.ZudaraVidDA\\CLSID",
      "Orvane.ZudaraVidDA\\CLSID|@={6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}",
      "Orvane.ZudaraVidDA\\CurVer",
      "Orvane.ZudaraVidDA\\CurVer|@=Orvane.ZudaraVidDA.3",
      "Orvane.ZudaraVidDA\\OPC",
      "Orvane.ZudaraVidDA\\OPC|Vendor=Orvane",
      "Orvane.ZudaraVidDA.3",
      "Orvane.ZudaraVidDA.3|@=ZudaraVidDA",
      "Orvane.ZudaraVidDA.3\\CLSID",
      "Orvane.ZudaraVidDA.3\\CLSID|@={6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}",
      "Orvane.ZudaraVidDA.3\\OPC",
      "Orvane.ZudaraVidDA.3\\OPC|Vendor=Orvane",
  };
  std::vector<std::string> lines;
  // Each line is taken by value, so editing it leaves the table untouched.
  for (std::string line : keys) {
    if (const size_t at = line.find("=MODULE"); at != std::string::npos) {
      // `at + 1` skips the "=", and 6 is the length of "MODULE", so only the word is replaced by
      // the server program's path.
      line.replace(at + 1, 6, ZV_SERVER_PROGRAM);
    }
    // The prefix goes on every line, keys and values alike. For example, "AppID" becomes
    // "Software\Classes\AppID" for the per-user case.
    lines.push_back(prefix + line);
  }
  return lines;
}

// What unregistration leaves of it: the keys it never removes (CLSID, AppID) and the category
// descriptions, which other servers share.
std::vector<std::string> Unregistered(const std::string& prefix) {
  std::vector<std::string> lines;
  // The unregistered set is filtered from the registered one, so both lists stay in the same order
  // and share the same prefix.
  for (const std::string& line : Registered(prefix)) {
    // "AppID" and "CLSID" must match exactly, so their subkeys are dropped. The `rfind(…, 0) == 0`
    // form is a prefix test that keeps every Component Categories line, values included.
    if (line == prefix + "AppID" || line == prefix + "CLSID" ||
        line.rfind(prefix + "Component Categories", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string ReadWhole(const std::string& path) {
  // Reads in binary mode so the comparison is byte for byte. A file that cannot be opened reads as
  // an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using RegistrationTest = ServerProcessTest;

TEST_F(RegistrationTest, SwitchesInAnyCaseAfterDashOrSlashRegisterAndUnregister) {
  struct Case {
    const char* reg;
    const char* unreg;
  };
  // The cases mix a dash or slash with different letter cases. Each case starts from whatever the
  // previous one's unregistration left behind.
  for (const Case& c : {Case{"-RegServer", "-UnregServer"}, Case{"/regserver", "/UNREGSERVER"},
                        Case{"-REGSERVER", "/UnRegServer"}}) {
    SCOPED_TRACE(c.reg);
    std::string errors;
    // A non-zero exit ends the whole test, not just this case, and shows what the program wrote to
    // `errors`.
    ASSERT_EQ(RunServerProgram({c.reg}, &errors), 0) << errors;
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), Registered(""));
    // A machine registration writes nothing under the current user.
    EXPECT_TRUE(Dump(HKEY_CURRENT_USER).empty());
    // Registering again over an existing registration gives the same keys.
    ASSERT_EQ(RunServerProgram({c.reg}, &errors), 0) << errors;
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), Registered(""));
    ASSERT_EQ(RunServerProgram({c.unreg}, &errors), 0) << errors;
    // After unregistration only the shared parents and the category descriptions remain.
    EXPECT_EQ(Dump(HKEY_CLASSES_ROOT), Unregistered(""));
  }
}

TEST_F(RegistrationTest, PerUserRegistrationUsesTheUsersClassesOnly) {
  // Taken before registering, so the per-user run can be shown to leave the machine hive's file
  // byte for byte unchanged.
  const std::string machineBefore = ReadWhole(RegistryFolder() + "/machine.reg");
  std::string errors;
  ASSERT_EQ(RunServerProgram({"-RegServerPerUser"}, &errors), 0) << errors;
  // The dump starts at Software\Classes but names keys by their full path from the user root,
  // which is why the expected lines carry the "Software\Classes\" prefix.
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, u"Software\\Classes"), Registered("Software\\Classes\\"));
  EXPECT_EQ(ReadWhole(RegistryFolder() + "/machine.reg"), machineBefore);
  // The lowercase slash form of the per-user unregistration switch is exercised here.
  ASSERT_EQ(RunServerProgram({"/unregserverperuser"}, &errors), 0) << errors;
  EXPECT_EQ(Dump(HKEY_CURRENT_USER, u"Software\\Classes"), Unregistered("Software\\Classes\\"));
}

TEST_F(RegistrationTest, OtherServersKeysStayAndStaleKeysOfOurClassesGo) {
  // Another server's class and an AppID of its own, and a stale key left under our DA class.
  std::ofstream(RegistryFolder() + "/machine.reg", std::ios::app)
      << "\n[HKEY_CLASSES_ROOT\\CLSID\\{11111111-2222-3333-4444-555555555555}\\LocalServer32]\n"
      << "@=\"/usr/bin/other\"\n"
      << "[HKEY_CLASSES_ROOT\\AppID\\Other.EXE]\n"
      << "[HKEY_CLASSES_ROOT\\CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\InprocServer32]\n"
      << "@=\"stale\"\n";
  std::string errors;
  ASSERT_EQ(RunServerProgram({"-RegServer"}, &errors), 0) << errors;
  std::vector<std::string> lines = Dump(HKEY_CLASSES_ROOT);
  // Captures `lines` by reference, so after the reassignment further down it searches the newer
  // dump.
  auto has = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Registration removes a key under our own class that it does not write itself.
  EXPECT_FALSE(has("CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}\\InprocServer32"));
  EXPECT_TRUE(has("CLSID\\{11111111-2222-3333-4444-555555555555}\\LocalServer32"));
  ASSERT_EQ(RunServerProgram({"-UnregServer"}, &errors), 0) << errors;
  lines = Dump(HKEY_CLASSES_ROOT);
  // Unregistration removes only our keys; another server's class and value survive it.
  EXPECT_TRUE(has("CLSID\\{11111111-2222-3333-4444-555555555555}\\LocalServer32|@=/usr/bin/other"));
  EXPECT_TRUE(has("AppID\\Other.EXE"));
  // Our class key goes entirely, along with its ProgID key.
  EXPECT_FALSE(has("CLSID\\{6F0D2C41-3B7E-4A58-9E21-47D38A05C61B}"));
  EXPECT_FALSE(has("Orvane.ZudaraVidDA"));
}

TEST_F(RegistrationTest, AHiveThatCannotBeWrittenFailsTheRegistrationAndStaysAsItWas) {
  // A malformed line: the hive is never written while it is so.
  std::ofstream(RegistryFolder() + "/machine.reg", std::ios::app) << "\n[HKEY_CLASSES_ROOT\\Broken\n";
  // The snapshot is taken after the break is added, so the check below compares against the broken
  // file.
  const std::string before = ReadWhole(RegistryFolder() + "/machine.reg");
  std::string errors;
  // The failure shows up as exit code 1 and a "registration failed" message, and the file is left
  // as it was.
  EXPECT_EQ(RunServerProgram({"-RegServer"}, &errors), 1);
  EXPECT_NE(errors.find("registration failed"), std::string::npos) << errors;
  EXPECT_EQ(ReadWhole(RegistryFolder() + "/machine.reg"), before);
}

TEST_F(RegistrationTest, HelpVersionAndArgumentsNotUnderstood) {
  std::string errors;
  // Both informational switches end with success.
  EXPECT_EQ(RunServerProgram({"--help"}, &errors), 0);
  EXPECT_EQ(RunServerProgram({"--version"}, &errors), 0);
  // Not understood: warned about, and the server runs (it ends by itself with no client).
  EXPECT_EQ(RunServerProgram({"-Embedding", "/what"}, &errors), 0);
  EXPECT_NE(errors.find("'-Embedding' is not understood"), std::string::npos) << errors;
  EXPECT_NE(errors.find("'/what' is not understood"), std::string::npos) << errors;
}

}  // namespace
