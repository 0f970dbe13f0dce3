/*
 * Checks the initialisation-string parser, the case-insensitive property lookup and the loader for
 * data link files. ParseConnectionString fills a vector of DBProperty key/value pairs, which
 * Describe flattens to text for comparison, and FindProperty then looks keys up in that vector.
 * The failure tests fill the output beforehand to prove that a rejected input leaves it as it was,
 * and that traces carry a position but never a value. The DataLinkFile fixture writes raw bytes to
 * one file in a temporary folder and hands its path to LoadStringFromStorage.
 */
#include "platform/db/connectionstring.h"

#include <gtest/gtest.h>

#include "platform/db/dberror.h"
#include "platform/trace/trace.h"
#include "tests/db_support/dbtestsupport.h"

namespace {

// Flattens the properties in order into "[key=value]" groups so a whole parse compares as one
// string; an empty vector gives "", which is what the blank-input cases expect.
std::string Describe(const std::vector<DBProperty>& properties) {
  std::string out;
  for (const auto& p : properties) out += "[" + WideToUtf8(p.key) + "=" + WideToUtf8(p.value) + "]";
  return out;
}

// Each case pairs an input with the expected Describe output, and every parse must return S_OK
// first; the last two cases show that empty or blank-only text is a successful parse with no
// properties, not an error.
TEST(ConnectionString, ParsesKeysAndValues) {
  struct Case {
    const char16_t* text;
    const char* properties;
  } cases[] = {
      {u"Provider=ZudaraVid.SQLite;Data Source=/var/lib/zv/config.db",
       "[Provider=ZudaraVid.SQLite][Data Source=/var/lib/zv/config.db]"},
      // Blanks around keys and values go; blanks inside stay.
      {u"  Data Source =  /tmp/my config.db  ; Mode = Read ",
       "[Data Source=/tmp/my config.db][Mode=Read]"},
      // Quoted values keep blanks, ";" and "=", and a doubled quote.
      {u"Data Source=\" a;b=c.db \"", "[Data Source= a;b=c.db ]"},
      {u"Data Source='it''s.db';X=\"say \"\"hi\"\"\"", "[Data Source=it's.db][X=say \"hi\"]"},
      {u"Data Source='double \" inside single'", "[Data Source=double \" inside single]"},
      // Empty pairs and a trailing separator are skipped; an empty value is kept.
      {u";;Data Source=a.db;;Password=;", "[Data Source=a.db][Password=]"},
      // "==" in a key stands for "=".
      {u"odd==key=1", "[odd=key=1]"},
      {u"", ""},
      {u"  ;  ", ""},
  };
  for (const auto& c : cases) {
    std::vector<DBProperty> properties;
    ASSERT_EQ(ParseConnectionString(c.text, &properties), S_OK) << WideToUtf8(c.text);
    EXPECT_EQ(Describe(properties), c.properties) << WideToUtf8(c.text);
  }
}

// Both keys differ from "Data Source" only in case and the later one wins, so the lookup must
// compare case-insensitively and keep the last match it finds.
TEST(ConnectionString, FindsTheLastValueOfAKeyInAnyCase) {
  std::vector<DBProperty> properties;
  ASSERT_EQ(ParseConnectionString(u"data source=first.db;DATA SOURCE=second.db;Other=1",
                                  &properties),
            S_OK);
  ASSERT_NE(FindProperty(properties, u"Data Source"), nullptr);
  EXPECT_EQ(*FindProperty(properties, u"Data Source"), u"second.db");
  // "Data" is a prefix of the stored key yet finds nothing: keys match whole, not by prefix.
  EXPECT_EQ(FindProperty(properties, u"Data"), nullptr);
  EXPECT_EQ(FindProperty(properties, u"Missing"), nullptr);
}

// The trace gives a 1-based character position: in "a=1;NoValue;b=2" it is 5, the "N" of the pair
// without "="; in "Password=\"secret" it is 10, the opening quote that is never closed; in
// "Password='secret' tail" it is 19, the first character after the closing quote and the blank.
TEST(ConnectionString, RejectsMalformedTextWithoutTracingValues) {
  struct Case {
    const char16_t* text;
    const char* trace;
  } cases[] = {
      {u"Data Source", "Malformed initialisation string at character 1."},
      {u"a=1;NoValue;b=2", "Malformed initialisation string at character 5."},
      {u"=secret", "Malformed initialisation string at character 1."},
      {u"Password=\"secret", "Malformed initialisation string at character 10."},
      {u"Password='secret' tail", "Malformed initialisation string at character 19."},
  };
  for (const auto& c : cases) {
    TraceCapture capture;
    // The output starts with one entry, so the size check below proves that a failed parse neither
    // clears nor appends.
    std::vector<DBProperty> properties{{u"kept", u"as is"}};
    EXPECT_EQ(ParseConnectionString(c.text, &properties), E_INVALIDARG) << WideToUtf8(c.text);
    EXPECT_EQ(properties.size(), 1u) << "a failed parse leaves the output alone";
    EXPECT_TRUE(capture.Contains(c.trace)) << WideToUtf8(c.text);
    // No trace line may contain the value text, neither of an unterminated quote nor of trailing
    // characters.
    for (const auto& text : capture.Texts()) EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

// Every Load overwrites the same config.udl; m_Dir is declared first because members initialise in
// declaration order and m_File is built from it.
class DataLinkFile : public ::testing::Test {
 protected:
  dbtest::TempDir m_Dir;
  std::filesystem::path m_File = m_Dir / "config.udl";

  HRESULT Load(std::string_view bytes, WString* initString) {
    dbtest::WriteFile(m_File, bytes);
    return LoadStringFromStorage(Utf8ToWide(m_File.string()), initString);
  }
};

// The path holds non-ASCII letters, so every encoding must decode to the same UTF-16 text. The
// header is found in any case, blank lines and ";" comment lines (indented or not) are skipped,
// and only the first remaining line is returned, which is why "ignored=1" is dropped.
TEST_F(DataLinkFile, ReadsTheInitialisationStringInEveryEncoding) {
  const WString expected = u"Provider=ZudaraVid.SQLite;Data Source=C:\\Daten\\Größe.db";
  const WString file = u"[oledb]\r\n; Everything after this line is the initialisation string\r\n" +
                       expected + u"\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE with byte order mark", dbtest::Utf16LeFile(file)},
      {"UTF-8", WideToUtf8(file)},
      {"UTF-8 with byte order mark", "\xEF\xBB\xBF" + WideToUtf8(file)},
      {"LF line ends, blank lines, lower-case header",
       "\n[OLEDB]\n\n; a comment\n   ; another\n" + WideToUtf8(expected) + "\nignored=1\n"},
      {"no final line end", "[oledb]\n" + WideToUtf8(expected)},
  };
  for (const auto& c : cases) {
    WString initString;
    EXPECT_EQ(Load(c.bytes, &initString), S_OK) << c.name;
    EXPECT_EQ(initString, expected) << c.name;
  }
}

// Each case must fail and leave initString as "untouched". The 70 KiB comment pushes the file past
// 64 KiB, which fails with E_FAIL, unlike the E_INVALIDARG of content that is no data link; an odd
// byte count cannot be UTF-16.
TEST_F(DataLinkFile, RejectsFilesThatAreNoDataLinkFiles) {
  const std::string tooLarge = "[oledb]\n;" + std::string(70 * 1024, 'x') + "\nData Source=a.db\n";
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT result;
  } cases[] = {
      {"empty", "", E_INVALIDARG},
      {"no header", "Data Source=a.db\n", E_INVALIDARG},
      {"header only", "[oledb]\n; Everything after this line is the initialisation string\n",
       E_INVALIDARG},
      {"odd UTF-16 length", dbtest::Utf16LeFile(u"[oledb]\nData Source=a.db") + "x",
       E_INVALIDARG},
      {"larger than 64 KiB", tooLarge, E_FAIL},
      {"binary", std::string("\x00\x01\x02\x03", 4), E_INVALIDARG},
  };
  for (const auto& c : cases) {
    WString initString = u"untouched";
    EXPECT_EQ(Load(c.bytes, &initString), c.result) << c.name;
    EXPECT_EQ(initString, u"untouched") << c.name;
  }
}

// A missing file gives STG_E_FILENOTFOUND and a trace quoting its path; a folder exists but cannot
// be read, so it fails with plain E_FAIL instead.
TEST_F(DataLinkFile, ReportsAMissingFile) {
  TraceCapture capture;
  WString initString;
  const std::string missing = (m_Dir / "missing.udl").string();
  EXPECT_EQ(LoadStringFromStorage(Utf8ToWide(missing), &initString), STG_E_FILENOTFOUND);
  EXPECT_TRUE(capture.Contains("Failed opening data link file \"" + missing + "\"."));
  EXPECT_EQ(LoadStringFromStorage(Utf8ToWide(m_Dir.Path().string()), &initString), E_FAIL)
      << "a folder cannot be read";
}

}  // namespace
