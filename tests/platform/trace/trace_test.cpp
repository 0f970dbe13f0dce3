// The release trace: levels decide before anything is formatted, texts arrive exactly, results
// are formatted "0x%08x", task routines trace their three lines, and the source takes its level
// and destination from the settings key.
#include "platform/trace/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/platform/registry/registry_fixture.h"

namespace {

// Every test starts and ends without a trace source.
class Trace : public ::testing::Test {
 protected:
  // Unregistering at both ends keeps a source left behind by one test from changing the next
  // test's level.
  void SetUp() override { UnregisterTraceSource(); }
  void TearDown() override { UnregisterTraceSource(); }
};

// An argument whose evaluation is visible: counts how often the trace asked for it.
int g_Evaluations = 0;
const char* Observed(const char* text) {
  // Counting calls shows whether a trace macro evaluated its arguments at all.
  ++g_Evaluations;
  return text;
}

TEST_F(Trace, NoSourceMeansNoTracing) {
  EXPECT_FALSE(IsTraceSourceRegistered());
  // Without a source the level reads -1, below every message level, so even level 0 messages are
  // dropped.
  EXPECT_EQ(TraceLevel(), -1);
  g_Evaluations = 0;
  ZV_TRACE(0, "%s", Observed("failure"));
  ZV_TRACE_HR(0, E_FAIL, "%s", Observed("failure"));
  // Zero evaluations show the macros test the level before they build their argument list.
  EXPECT_EQ(g_Evaluations, 0);
  OTraceMsg msg;
  EXPECT_FALSE(msg.BeginTrace(0, __FILE__, __LINE__));
}

TEST_F(Trace, MessagesAboveTheLevelAreNeitherEvaluatedNorFormatted) {
  // A message is kept when its level is at most the capture's level 2: levels 3 and 5 are dropped,
  // 2 and 0 are kept.
  TraceCapture capture(2);
  g_Evaluations = 0;
  ZV_TRACE(3, "%s", Observed("level 3"));
  ZV_TRACE_HR(5, E_FAIL, "%s", Observed("level 5"));
  EXPECT_EQ(g_Evaluations, 0);
  ZV_TRACE(2, "%s", Observed("level 2"));
  ZV_TRACE(0, "%s", Observed("level 0"));
  EXPECT_EQ(g_Evaluations, 2);
  EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"level 2", "level 0"}));

  // Through the message object: a refused BeginTrace makes TraceMsg deliver nothing.
  OTraceMsg msg;
  EXPECT_FALSE(msg.BeginTrace(3, __FILE__, __LINE__));
  msg.TraceMsg("%s", "never");
  // Still only the two records from before, so the refused message left nothing behind.
  EXPECT_EQ(capture.Records().size(), 2u);
}

TEST_F(Trace, CapturedRecordsAreExact) {
  TraceCapture capture;
  // The four traces sit on consecutive lines, so record i must carry line + i.
  const int line = __LINE__ + 1;
  ZV_TRACE(3, "CZudaraVidRangeData::IOTransmit");
  ZV_TRACE(5, "Transmit \"%s\" %s", "/dev/ttyUSB0", "8: 01 03 00 00 00 01 84 0a");
  // WideToUtf8 turns the wide text into UTF-8, and the expected text spells out those bytes; the
  // literal is split after \x9F because a \x escape would otherwise also take the following hex
  // digit 'e'.
  ZV_TRACE(0, "failure in %s", WideToUtf8(u"CZudaraVidPortQuery::Perform für Größe").c_str());
  // "%%" yields one '%', and "%.2f" of 2.5 gives "2.50".
  ZV_TRACE(1, "%d%%, %u, %.2f, %c", -5, 7u, 2.5, 'x');

  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::pair<int, std::string>> expected = {
      {3, "CZudaraVidRangeData::IOTransmit"},
      {5, "Transmit \"/dev/ttyUSB0\" 8: 01 03 00 00 00 01 84 0a"},
      {0, "failure in CZudaraVidPortQuery::Perform f\xC3\xBCr Gr\xC3\xB6\xC3\x9F" "e"},
      {1, "-5%, 7, 2.50, x"},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].first);
    EXPECT_EQ(records[i].text, expected[i].second);
    EXPECT_STREQ(records[i].file, __FILE__);
    EXPECT_EQ(records[i].line, line + static_cast<int>(i));
    // Plain ZV_TRACE sets no elements; only the result macros and SetElement add them.
    EXPECT_TRUE(records[i].elements.empty());
  }
  EXPECT_EQ(capture.Count("CZudaraVidRangeData::IOTransmit"), 1u);
  EXPECT_FALSE(capture.Contains("CZudaraVidRangeData::IOTransmit "));
  // Clear empties the captured records, so later checks see only new ones.
  capture.Clear();
  EXPECT_TRUE(capture.Records().empty());
}

TEST_F(Trace, ResultsAreFormattedAsEightHexDigits) {
  TraceCapture capture;
  struct Case {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {S_OK, "0x00000000"},
      {S_FALSE, "0x00000001"},
      {E_INVALIDARG, "0x80070057"},
      {E_FAIL, "0x80004005"},
  };
  for (const auto& c : cases) {
    // Each result becomes the element HRESULT formatted "0x%08x": S_FALSE pads to 0x00000001, and
    // the text stays separate from it.
    ZV_TRACE_HR(0, c.hr, "Failed opening session in DBExchange.");
    // back() is the record this iteration just wrote.
    const auto record = capture.Records().back();
    EXPECT_EQ(record.elements, (std::vector<std::pair<std::string, std::string>>{{"HRESULT", c.text}}));
    EXPECT_EQ(record.text, "Failed opening session in DBExchange.");
  }
  // Elements keep the order in which they were set.
  OTraceMsg msg;
  ASSERT_TRUE(msg.BeginTrace(2, __FILE__, __LINE__));
  msg.SetElement("Port", "COM1");
  // SetResult appends HRESULT after Port, in lowercase hex as "%08x" writes it.
  msg.SetResult(OPC_E_BADTYPE);
  msg.TraceMsg("done");
  EXPECT_EQ(capture.Records().back().elements,
            (std::vector<std::pair<std::string, std::string>>{{"Port", "COM1"}, {"HRESULT", "0xc0040004"}}));
}

HRESULT Routine(HRESULT result) {
  // The object traces the separator and the name when it is built; Result traces the closing line
  // and hands its argument back unchanged.
  TaskRoutineTrace trace("COPCScanner::CollectorTaskRoutine");
  return trace.Result(result);
}

TEST_F(Trace, TaskRoutinesTraceSeparatorNameAndResult) {
  {
    // Level 5 lets all three lines through: an 80-dash separator at 5, the name at 1 and the
    // result line at 2.
    TraceCapture capture(5);
    EXPECT_EQ(Routine(S_FALSE), S_FALSE);
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, std::string(80, '-'));
    EXPECT_EQ(records[0].level, 5);
    EXPECT_EQ(records[1].text, "COPCScanner::CollectorTaskRoutine");
    EXPECT_EQ(records[1].level, 1);
    EXPECT_EQ(records[2].text, "COPCScanner::CollectorTaskRoutine -> 0x00000001");
    EXPECT_EQ(records[2].level, 2);
    for (const auto& record : records) EXPECT_STREQ(record.file, __FILE__);  // the routine's own file
  }
  {
    // At level 2 the level-5 separator is dropped, leaving the name and the result line.
    TraceCapture capture(2);
    Routine(E_FAIL);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"COPCScanner::CollectorTaskRoutine",
                                                         "COPCScanner::CollectorTaskRoutine -> 0x80004005"}));
  }
  {
    TraceCapture capture(5);
    { TaskRoutineTrace trace("COPCSubscription::TaskRoutine", 5, 1, 2); }  // no Result: S_OK
    // Leaving the scope without Result still writes the closing line, with S_OK.
    EXPECT_EQ(capture.Texts().back(), "COPCSubscription::TaskRoutine -> 0x00000000");
  }
}

TEST_F(Trace, TextLinesCarryTimeLevelThreadLocationElementsAndText) {
  TraceRecord record;
  record.level = 3;
  // Only the base name must appear in the line, in full, however long the path is.
  record.file = "/work/src/runtimelib/a_source_file_with_a_rather_long_name_that_used_to_be_cut_off.cpp";
  record.line = 1234;
  record.elements = {{"HRESULT", "0x80004005"}};
  record.text = "LoadConfiguration() failed in COPCComponent::ReloadConfiguration()";
  const std::string line = FormatTraceLine(record);
  // The expected shape is a UTC time with milliseconds, the level in brackets, a thread number,
  // file:line, the elements as name=value, then the text.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[3\] \d+ )"
      R"(a_source_file_with_a_rather_long_name_that_used_to_be_cut_off\.cpp:1234 )"
      R"(HRESULT=0x80004005 LoadConfiguration\(\) failed in COPCComponent::ReloadConfiguration\(\))");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(Trace, ThreadsTraceConcurrently) {
  TraceCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // 4 threads × 100 messages give 400 records, and no message is lost or written twice.
      for (int i = 0; i < 100; ++i) ZV_TRACE(3, "thread %d message %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.Records().size(), 400u);
  EXPECT_EQ(capture.Count("thread 3 message 99"), 1u);
}

// The source of the server: level and destination from the settings key of the machine hive.
class TraceSettings : public Trace {
 protected:
  void WriteSettings(const std::string& values) {
    // The hive is a .reg text: the header, a blank line, the settings key's section, then the
    // given values.
    WriteFile(m_Registry.Machine(), "Windows Registry Editor Version 5.00\n\n"
                                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n" +
                                        values);
  }
  TempRegistry m_Registry;
};

TEST_F(TraceSettings, LevelAndFileComeFromTheSettingsKey) {
  const std::string log = m_Registry.Folder() + "/zudaravid.log";
  // Level 3 keeps the level 3 and level 0 traces and drops level 4; the trace after
  // UnregisterTraceSource reaches nothing, so the file holds exactly two lines.
  WriteSettings("\"TraceLevel\"=dword:00000003\n\"TraceFile\"=\"" + log + "\"\n");
  RegisterTraceSource(u"ZudaraVid", kSettingsKey);
  EXPECT_TRUE(IsTraceSourceRegistered());
  EXPECT_EQ(TraceLevel(), 3);
  ZV_TRACE(3, "CZudaraVidRangeData::IOTransmit");
  ZV_TRACE(4, "CZudaraVidRangeData::IOReceive");
  ZV_TRACE_HR(0, E_FAIL, "failure in CZudaraVidScanner::Stop");
  UnregisterTraceSource();
  ZV_TRACE(0, "after unregistering");

  const std::string text = ReadFile(log);
  const std::regex shape(
      R"(\S+ \[3\] \d+ trace_test\.cpp:\d+ CZudaraVidRangeData::IOTransmit\n)"
      R"(\S+ \[0\] \d+ trace_test\.cpp:\d+ HRESULT=0x80004005 failure in CZudaraVidScanner::Stop\n)");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(TraceSettings, DefaultsAreFailuresOnlyToStderr) {
  // No values give level 0; a TraceLevel stored as a string is ignored, giving 0; 9 is capped at
  // 5; "stderr" as TraceFile means stderr. In every case a level 0 trace reaches stderr.
  struct Case {
    const char* what;
    std::string values;
    int level;
  } cases[] = {
      {"no values", "", 0},
      {"TraceLevel as REG_SZ", "\"TraceLevel\"=\"3\"\n", 0},
      {"TraceLevel above 5", "\"TraceLevel\"=dword:00000009\n", 5},
      {"TraceFile stderr", "\"TraceLevel\"=dword:00000001\n\"TraceFile\"=\"stderr\"\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettings(c.values);
    // Each case registers and unregisters, so the next case reads its own settings.
    RegisterTraceSource(u"ZudaraVid", kSettingsKey);
    EXPECT_EQ(TraceLevel(), c.level);
    ::testing::internal::CaptureStderr();
    ZV_TRACE(0, "to stderr");
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find(" to stderr\n"), std::string::npos) << text;
    UnregisterTraceSource();
  }
}

TEST_F(TraceSettings, AMalformedHiveIsReportedOnTheTrace) {
  WriteSettings("\"TraceLevel\"=dword:3\n\"TraceFile\"=\"unterminated\n");
  ::testing::internal::CaptureStderr();
  RegisterTraceSource(u"ZudaraVid", kSettingsKey);
  const std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(TraceLevel(), 0);
  EXPECT_NE(text.find("Cannot read the trace settings: " + m_Registry.Machine() + ":5: missing closing quote\n"),
            std::string::npos)
      << text;
}

}  // namespace
