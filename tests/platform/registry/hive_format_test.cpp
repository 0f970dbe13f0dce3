// Hive files as people bring them: Windows exports in their encodings, hand-edited files with
// comments, and malformed files that must be reported and never overwritten.
#include <gtest/gtest.h>

#include "tests/platform/registry/registry_fixture.h"

namespace {

// Turns each LF into CRLF so the literals below can be written with bare LF; text that already
// holds CRLF would gain a second CR.
std::u16string Crlf(std::u16string_view text) {
  std::u16string out;
  for (char16_t c : text) {
    if (c == u'\n') out.push_back(u'\r');
    out.push_back(c);
  }
  return out;
}

// Exported by the Windows registry editor ("Export", format "Registration Files"): UTF-16LE
// with BOM, CRLF line ends, hex lists wrapped at 80 columns.
const std::u16string kWindowsExport = Crlf(uR"reg(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\ZudaraVid DA and ZudaraVid AE]
@="ZudaraVid settings"
"DormantTime"=dword:000927c0
"MaxTags"=dword:7fffffff
"DefaultAlarmMessageFormat"="%s %s"
"FileName"="C:\\Program Files\\Orvane\\ZudaraVid \"Plant 1\".mdb"
"Operator"="Jürgen Weiß ☺"
"TraceFolder"=hex(2):25,00,50,00,52,00,4f,00,47,00,52,00,41,00,4d,00,44,00,41,\
  00,54,00,41,00,25,00,5c,00,5a,00,75,00,64,00,61,00,72,00,61,00,56,00,69,00,\
  64,00,00,00
"Ports"=hex(7):43,00,4f,00,4d,00,31,00,00,00,43,00,4f,00,4d,00,32,00,00,00,00,\
  00
"Signature"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,\
  15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27
"Counter64"=hex(b):ff,00,00,00,00,00,00,01

[HKEY_CLASSES_ROOT\Orvane.ZudaraVidDA.3\CLSID]
@="{8C3A5E1D-2F4B-4C6A-9E7D-1B2C3D4E5F60}"

)reg");

// Returns the bytes 0, 1, ... n-1; the BYTE cast wraps past 255, so Range(40) and Range(200) stay
// plain ascending runs.
std::vector<BYTE> Range(int n) {
  std::vector<BYTE> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<BYTE>(i));
  return out;
}

// Each listed value must read back as its type plus raw bytes, with strings including their UTF-16
// terminator. The empty name is the default value written as @, and "dormanttime" shows that value
// names match in any case.
TEST(HiveFormat, WindowsExportReadsBackValueByValue) {
  TempRegistry registry;
  WriteFile(registry.Machine(), Utf16LeWithBom(kWindowsExport));

  struct Case {
    const char16_t* name;
    RegValue expected;
  } cases[] = {
      {u"", {REG_SZ, Utf16LeBytes(u"ZudaraVid settings\0"sv)}},
      {u"DormantTime", {REG_DWORD, DwordBytes(600000)}},
      {u"MaxTags", {REG_DWORD, DwordBytes(0x7FFFFFFF)}},
      {u"DefaultAlarmMessageFormat", {REG_SZ, Utf16LeBytes(u"%s %s\0"sv)}},
      {u"FileName", {REG_SZ, Utf16LeBytes(u"C:\\Program Files\\Orvane\\ZudaraVid \"Plant 1\".mdb\0"sv)}},
      {u"Operator", {REG_SZ, Utf16LeBytes(u"Jürgen Weiß ☺\0"sv)}},
      {u"TraceFolder", {REG_EXPAND_SZ, Utf16LeBytes(u"%PROGRAMDATA%\\ZudaraVid\0"sv)}},
      {u"Ports", {REG_MULTI_SZ, Utf16LeBytes(u"COM1\0COM2\0\0"sv)}},
      {u"Signature", {REG_BINARY, Range(40)}},
      {u"Counter64", {REG_QWORD, {0xff, 0, 0, 0, 0, 0, 0, 0x01}}},
      {u"dormanttime", {REG_DWORD, DwordBytes(600000)}},  // names ignore case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    LONG rc = 0;
    auto value = Query(HKEY_LOCAL_MACHINE, kSettingsKey, c.name, &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS) << RegLastHiveError();
    EXPECT_EQ(*value, c.expected);
  }

  // Key paths match in any case too, and a null value name asks for the default value.
  auto clsid = Query(HKEY_CLASSES_ROOT, u"orvane.zudaravidda.3\\clsid", nullptr);
  ASSERT_TRUE(clsid);
  EXPECT_EQ(*clsid, (RegValue{REG_SZ, Utf16LeBytes(u"{8C3A5E1D-2F4B-4C6A-9E7D-1B2C3D4E5F60}\0"sv)}));

  // The typed helpers drop the string terminator, as the FileName comparison shows, and a
  // successful read leaves RegLastHiveError empty.
  DWORD dormant = 0;
  WString fileName;
  EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", &dormant));
  EXPECT_EQ(dormant, 600000u);
  EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, kSettingsKey, u"FileName", &fileName));
  EXPECT_EQ(fileName, u"C:\\Program Files\\Orvane\\ZudaraVid \"Plant 1\".mdb");
  EXPECT_EQ(RegLastHiveError(), "");
}

// A change to an exported hive rewrites it in the same encoding, line ends and layout: only
// the changed line differs.
TEST(HiveFormat, ChangingAWindowsExportKeepsEverythingElse) {
  // Only DormantTime changes: 15000 is 0x3a98, written back zero-padded to eight digits as
  // "00003a98". The expected bytes are the whole export with that one line replaced, still
  // UTF-16LE with BOM and CRLF line ends.
  TempRegistry registry;
  WriteFile(registry.Machine(), Utf16LeWithBom(kWindowsExport));
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", REG_DWORD, DwordBytes(15000)),
            ERROR_SUCCESS);

  std::u16string expected = kWindowsExport;
  const std::u16string_view from = u"\"DormantTime\"=dword:000927c0";
  expected.replace(expected.find(from), from.size(), u"\"DormantTime\"=dword:00003a98");
  EXPECT_EQ(ReadFile(registry.Machine()), Utf16LeWithBom(expected));
}

// The same settings in every encoding a hive may come in.
TEST(HiveFormat, EveryEncodingReadsTheSameValues) {
  // "%TEMP%\€" with terminator: UTF-16LE bytes in version 5 files, code page bytes in REGEDIT4.
  const std::string utf16Hex = "25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,ac,20,00,00";
  const std::string ansiHex = "25,54,45,4d,50,25,5c,80,00";
  // Builds one hive from the given header and line end, with the short root HKLM, a dword in short
  // form (0x3a98 is 15000), the operator name and a hex(2) list.
  auto file = [](const std::string& header, const std::string& operatorName, const std::string& hex,
                 const std::string& eol) {
    return header + eol + eol + "[HKLM\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]" + eol +
           "\"DormantTime\"=dword:3a98" + eol + "\"Operator\"=\"" + operatorName + "\"" + eol +
           "\"TraceFolder\"=hex(2):" + hex + eol;
  };
  const std::string v5 = "Windows Registry Editor Version 5.00";
  // The UTF-16LE case is this UTF-8 text converted and given CRLF, so all three version 5 cases
  // carry the same characters.
  const std::string utf8Lf = file(v5, "J\xC3\xBCrgen", utf16Hex, "\n");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-8, LF", utf8Lf},
      {"UTF-8 with BOM, CRLF", "\xEF\xBB\xBF" + file(v5, "J\xC3\xBCrgen", utf16Hex, "\r\n")},
      {"UTF-16LE with BOM, CRLF",
       Utf16LeWithBom(Crlf(Utf8ToWide(utf8Lf)))},
      {"REGEDIT4, Windows-1252, CRLF", file("REGEDIT4", "J\xFCrgen", ansiHex, "\r\n")},
      {"REGEDIT4, UTF-8, LF", file("REGEDIT4", "J\xC3\xBCrgen", ansiHex, "\n")},
  };
  // The REGEDIT4 cases read the name from Windows-1252 or UTF-8 bytes and the hex(2) list from
  // single-byte text, yet every case must yield the same UTF-16 values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRegistry registry;
    WriteFile(registry.Machine(), c.bytes);
    DWORD dormant = 0;
    WString name;
    EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", &dormant)) << RegLastHiveError();
    EXPECT_EQ(dormant, 15000u);
    EXPECT_TRUE(RegReadString(HKEY_LOCAL_MACHINE, kSettingsKey, u"Operator", &name));
    EXPECT_EQ(name, u"Jürgen");
    // hex(2) comes back as REG_EXPAND_SZ stored as UTF-16 with a terminator, whatever the encoding
    // of the file.
    auto folder = Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"TraceFolder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, (RegValue{REG_EXPAND_SZ, Utf16LeBytes(u"%TEMP%\\€\0"sv)}));
  }
}

// Exports joined with cat: the second BOM and header start the second part, which may be in
// the other format.
TEST(HiveFormat, JoinedExportsReadAsOne) {
  // The second part has its own BOM and a REGEDIT4 header, so its hex(2) bytes are single-byte
  // text that must come back as the UTF-16 "/bin"; the values of the first part must still read.
  TempRegistry registry;
  WriteFile(registry.Machine(),
            Utf16LeWithBom(kWindowsExport) +
                Utf16LeWithBom(Crlf(u"REGEDIT4\n\n[HKEY_CLASSES_ROOT\\CLSID\\{X}\\LocalServer32]\n"
                                    u"@=hex(2):2f,62,69,6e,00\n")));
  EXPECT_TRUE(Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime")) << RegLastHiveError();
  auto server = Query(HKEY_CLASSES_ROOT, u"CLSID\\{X}\\LocalServer32", nullptr);
  ASSERT_TRUE(server);
  EXPECT_EQ(*server, (RegValue{REG_EXPAND_SZ, Utf16LeBytes(u"/bin\0"sv)}));
}

// Deletion lines apply from top to bottom, as an import would.
TEST(HiveFormat, DeletionLinesApplyInOrder) {
  TempRegistry registry;
  WriteFile(registry.Machine(), R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\A\B]
"v"=dword:00000001

[-HKEY_LOCAL_MACHINE\SOFTWARE\A\B]

[-HKEY_LOCAL_MACHINE\SOFTWARE\Never\Was]

[HKEY_LOCAL_MACHINE\SOFTWARE\A]
"w"="gone"
"w"=-
"kept"="first"
"KEPT"="second"
)");
  // A\B is created and then deleted, so v is gone; deleting a key that never existed is no error;
  // "w" is set and then removed by "=-"; "KEPT" overwrites "kept" because names ignore case and
  // the later line wins.
  LONG rc = 0;
  EXPECT_FALSE(Query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B", u"v", &rc));
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(Query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", u"w", &rc));
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  auto kept = Query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", u"kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (RegValue{REG_SZ, Utf16LeBytes(u"second\0"sv)}));
}

// A hand-edited hive keeps its comments (with the key or value they stand before) when the
// registry rewrites it; blank lines and short root names are normalised.
TEST(HiveFormat, CommentsSurviveARewrite) {
  TempRegistry registry;
  WriteFile(registry.Machine(), R"(Windows Registry Editor Version 5.00
; Settings of the plant server.
[HKLM\SOFTWARE\Orvane\ZudaraVid DA and ZudaraVid AE]
; Ten minutes.
"DormantTime"=dword:000927c0
; "ScanRate"=dword:00000032


; Trace settings follow.
"TraceLevel"=dword:00000002
; end of file
)");
  // Adding TraceFile rewrites the file. The short root HKLM becomes HKEY_LOCAL_MACHINE, a blank
  // line follows the header, and the two blank lines inside the key go. The new value lands after
  // the key's last value but before the trailing comment, which gets a blank line of its own, and
  // the commented-out ScanRate stays a comment.
  ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"TraceFile", REG_SZ,
                     Utf16LeBytes(u"/var/log/zudaravid.log\0"sv)),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(registry.Machine()), R"(Windows Registry Editor Version 5.00

; Settings of the plant server.
[HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\ZudaraVid DA and ZudaraVid AE]
; Ten minutes.
"DormantTime"=dword:000927c0
; "ScanRate"=dword:00000032
; Trace settings follow.
"TraceLevel"=dword:00000002
"TraceFile"="/var/log/zudaravid.log"

; end of file
)");
}

// Every value comes back exactly as it was set, whatever text form it needs on disk.
TEST(HiveFormat, EveryValueSurvivesItsTextForm) {
  TempRegistry registry;
  // Names that look like syntax ("[", "@", ";") must still be written as quoted names. Strings
  // with line breaks, without a terminator, with an inner NUL or a lone surrogate, an odd byte
  // count, a short dword and an unknown type must all keep their exact bytes.
  struct Case {
    const char16_t* name;
    RegValue value;
  } cases[] = {
      {u"", {REG_SZ, Utf16LeBytes(u"default\0"sv)}},
      {u"quotes \" and \\ backslashes", {REG_SZ, Utf16LeBytes(u"C:\\a \"b\"\\\0"sv)}},
      {u"[not a key]", {REG_SZ, Utf16LeBytes(u"x\0"sv)}},
      {u"@", {REG_SZ, Utf16LeBytes(u"not the default\0"sv)}},
      {u"; not a comment", {REG_SZ, Utf16LeBytes(u"y\0"sv)}},
      {u"Größe", {REG_SZ, Utf16LeBytes(u"Ω ☺ \U0001F600\0"sv)}},
      {u"line breaks", {REG_SZ, Utf16LeBytes(u"a\r\nb\0"sv)}},
      {u"no terminator", {REG_SZ, Utf16LeBytes(u"abc"sv)}},
      {u"inner NUL", {REG_SZ, Utf16LeBytes(u"a\0b\0"sv)}},
      {u"lone surrogate", {REG_SZ, Utf16LeBytes(u"\xD800x\0"sv)}},
      {u"empty string", {REG_SZ, Utf16LeBytes(u"\0"sv)}},
      {u"no bytes", {REG_SZ, {}}},
      {u"odd bytes", {REG_SZ, {0x41, 0x00, 0x42}}},
      {u"dword", {REG_DWORD, DwordBytes(0xDEADBEEF)}},
      {u"short dword", {REG_DWORD, {0x01, 0x02}}},
      {u"expand", {REG_EXPAND_SZ, Utf16LeBytes(u"%HOME%/x\0"sv)}},
      {u"multi", {REG_MULTI_SZ, Utf16LeBytes(u"a\0bc\0\0"sv)}},
      {u"empty binary", {REG_BINARY, {}}},
      {u"long binary", {REG_BINARY, Range(200)}},
      {u"qword", {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {u"none", {REG_NONE, {9}}},
      {u"odd type", {0x12345, {0xAA, 0xBB}}},
  };
  // Every value is set before any is read, so each later write rewrites a hive that already holds
  // the earlier values, and all of them must survive those rewrites.
  for (const auto& c : cases) {
    ASSERT_EQ(SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Forms", c.name, c.value.type, c.value.data),
              ERROR_SUCCESS)
        << WideToUtf8(c.name);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.name));
    LONG rc = 0;
    auto value = Query(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Forms", c.name, &rc);
    ASSERT_EQ(rc, ERROR_SUCCESS) << RegLastHiveError();
    EXPECT_EQ(*value, c.value);
  }
  // Strings that a quoted form cannot carry went to hex(1), and the file stays one value a line
  // (plus wrapped hex lists).
  const std::string text = ReadFile(registry.Machine());
  // Line breaks force hex(1), holding the UTF-16 bytes and terminator; quotes and backslashes in
  // the name and value are escaped with a backslash; an unknown type prints in hexadecimal as
  // hex(12345).
  EXPECT_NE(text.find("\"line breaks\"=hex(1):61,00,0d,00,0a,00,62,00,00,00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"quotes \\\" and \\\\ backslashes\"=\"C:\\\\a \\\"b\\\"\\\\\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"odd type\"=hex(12345):aa,bb\n"), std::string::npos) << text;
}

// One malformed file: its text, the 1-based line the error names, and the message that follows the
// path and the line.
struct Malformed {
  const char* what;
  std::string text;
  int line;
  std::string message;
};

const std::string kV5 = "Windows Registry Editor Version 5.00\n\n";
const std::string kKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n";

std::vector<Malformed> MalformedCases() {
  return {
      {"no header", kKey + "\"a\"=dword:1\n", 1,
       "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""},
      {"key without ]", kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 3, "expected \"]\" at the end of the key"},
      {"unknown root", kV5 + "[HKEY_USERS\\.DEFAULT]\n", 3, "unknown root key \"HKEY_USERS\""},
      {"user key in the machine hive", kV5 + "[HKEY_CURRENT_USER\\Software]\n", 3,
       "HKEY_CURRENT_USER keys belong in the user hive"},
      {"empty key name", kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Orvane]\n", 3,
       "invalid key name \"\" (empty, too long or with a control character)"},
      {"root deleted", kV5 + "[-HKEY_LOCAL_MACHINE]\n", 3, "a root key cannot be deleted"},
      {"value before any key", kV5 + "\"a\"=dword:1\n", 3, "a value outside a key"},
      {"value under a deleted key", kV5 + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=dword:1\n", 4,
       "a value outside a key"},
      {"stray text", kV5 + kKey + "DormantTime=600000\n", 4,
       "expected a key in brackets, a value or a comment"},
      {"no =", kV5 + kKey + "\"a\" dword:1\n", 4, "expected \"=\" after the value name"},
      {"unclosed name", kV5 + kKey + "\"a=dword:1\n", 4, "missing closing quote"},
      {"unclosed string", kV5 + kKey + "\"a\"=\"abc\n", 4, "missing closing quote"},
      {"unknown escape", kV5 + kKey + "\"a\"=\"C:\\data\"\n", 4,
       "unknown escape \"\\d\" (only \\\\ and \\\" are escapes)"},
      {"text after a string", kV5 + kKey + "\"a\"=\"x\" y\n", 4, "unexpected text after the string"},
      {"dword too long", kV5 + kKey + "\"a\"=dword:1000000000\n", 4,
       "expected 1 to 8 hexadecimal digits after \"dword:\""},
      {"dword not hex", kV5 + kKey + "\"a\"=dword:0000zz00\n", 4,
       "expected 1 to 8 hexadecimal digits after \"dword:\""},
      {"dword empty", kV5 + kKey + "\"a\"=dword:\n", 4, "expected 1 to 8 hexadecimal digits after \"dword:\""},
      {"unknown type", kV5 + kKey + "\"a\"=qword:5\n", 4,
       "unknown value type (expected a string, dword:, hex:, hex(<type>): or -)"},
      {"bad hex type", kV5 + kKey + "\"a\"=hex(zz):00\n", 4, "expected hex(<type>): with the type in hexadecimal"},
      {"bad byte on a continuation line", kV5 + kKey + "\"a\"=hex:00,01,\\\n  02,0g,\\\n  03\n", 5,
       "bad hexadecimal byte \"0g\""},
      {"empty byte", kV5 + kKey + "\"a\"=hex:00,,01\n", 4, "bad hexadecimal byte \"\""},
      {"list continued on a blank line", kV5 + kKey + "\"a\"=hex:00,01,\\\n\n\"b\"=dword:1\n", 5,
       "the hex list continues on a blank line"},
      {"list past the end", kV5 + kKey + "\"a\"=hex:00,01,\\\n", 4,
       "the hex list continues past the end of the file"},
      {"UTF-16 big-endian", "\xFE\xFF", 1,
       "UTF-16 big-endian text is not supported; save it as UTF-16LE or UTF-8"},
      {"UTF-16 cut short", Utf16LeWithBom(u"Windows Registry Editor Version 5.00\r\n\r\n") + "[", 3,
       "the UTF-16 text ends in the middle of a character"},
  };
}

// A malformed line makes every call that needs the hive fail with ERROR_BADDB, names the file
// and line, and the file is never written: not one byte changes, so no other key is lost.
TEST(HiveFormat, MalformedHiveIsReportedAndLeftIntact) {
  for (const auto& c : MalformedCases()) {
    SCOPED_TRACE(c.what);
    TempRegistry registry;
    // Keys that a rewrite would have to keep sit before the fault.
    const bool appendable = c.text[0] != '\xFE' && c.text[0] != '\xFF' && !c.text.ends_with("\\\n");
    const std::string bytes =
        appendable ? c.text + "\n[HKEY_CLASSES_ROOT\\Orvane.ZudaraVidDA]\n@=\"ZudaraVidDA\"\n" : c.text;
    WriteFile(registry.Machine(), bytes);
    // The expected report is "<hive path>:<line>: <message>", and every call below must leave
    // exactly this text.
    const std::string report = registry.Machine() + ":" + std::to_string(c.line) + ": " + c.message;

    // Each open, read, write, create and delete on the broken hive returns ERROR_BADDB, leaves the
    // out key null and the out value at 1234, and the file bytes stay exactly as written.
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegLastHiveError(), report);
    DWORD value = 1234;
    EXPECT_FALSE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"a", &value));
    EXPECT_EQ(value, 1234u);
    EXPECT_EQ(RegLastHiveError(), report);

    const DWORD one = 1;
    EXPECT_EQ(RegSetValueEx(HKEY_LOCAL_MACHINE, u"a", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_BADDB);
    EXPECT_EQ(RegLastHiveError(), report);
    EXPECT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BADDB);
    EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, u"Orvane.ZudaraVidDA"), ERROR_BADDB);
    EXPECT_EQ(RegDeleteValue(HKEY_LOCAL_MACHINE, u"a"), ERROR_BADDB);
    EXPECT_EQ(ReadFile(registry.Machine()), bytes);

    // The user hive is a file of its own and unaffected.
    EXPECT_EQ(SetValue(HKEY_CURRENT_USER, u"Software\\Orvane", u"x", REG_DWORD, DwordBytes(1)), ERROR_SUCCESS);
    // A successful call on the user hive clears RegLastHiveError.
    EXPECT_EQ(RegLastHiveError(), "");
  }
}

// Rewriting a broken hive makes the next call read it again without any reset; "dword:10" is
// hexadecimal, so it reads as 16, and the error is cleared.
TEST(HiveFormat, RepairedHiveWorksAgain) {
  TempRegistry registry;
  WriteFile(registry.Machine(), kV5 + kKey + "\"DormantTime\"=dword:zz\n");
  DWORD value = 0;
  EXPECT_FALSE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", &value));
  EXPECT_NE(RegLastHiveError(), "");
  WriteFile(registry.Machine(), kV5 + kKey + "\"DormantTime\"=dword:10\n");
  EXPECT_TRUE(RegReadDword(HKEY_LOCAL_MACHINE, kSettingsKey, u"DormantTime", &value));
  EXPECT_EQ(value, 16u);
  EXPECT_EQ(RegLastHiveError(), "");
}

TEST(HiveFormat, EmptyAndBlankFilesAreEmptyHives) {
  // An empty file, blank lines, a lone UTF-8 byte order mark, the two bytes of a UTF-16LE byte
  // order mark, or a header alone each act as a hive with no keys: a query gives
  // ERROR_FILE_NOT_FOUND rather than ERROR_BADDB, and a first SetValue succeeds.
  for (const std::string bytes : {"", "\n\n", "\xEF\xBB\xBF", "\xFF\xFE", "Windows Registry Editor Version 5.00\n"}) {
    TempRegistry registry;
    WriteFile(registry.Machine(), bytes);
    LONG rc = 0;
    EXPECT_FALSE(Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"a", &rc));
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << RegLastHiveError();
    EXPECT_EQ(SetValue(HKEY_LOCAL_MACHINE, kSettingsKey, u"a", REG_DWORD, DwordBytes(7)), ERROR_SUCCESS);
    EXPECT_TRUE(Query(HKEY_LOCAL_MACHINE, kSettingsKey, u"a"));
  }
}

}  // namespace
