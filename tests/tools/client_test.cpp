// zudaravid-client as a person or a script runs it: each command in text and in JSON against the
// real server (started by activation from the suite's private hive) over the real simulator on
// a pseudo-terminal; errors (unknown items, values that do not convert, a server that is not
// there) with their texts and exit statuses; watch ended by its count and by Ctrl-C; and a
// change made with the configuration tool reaching the running server.
#include <signal.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/tools/clienttest.h"

namespace toolstest {
namespace {

const std::regex kIsoTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The record whose `key` is the string `value`; null when none is.
const JsonRecord* Find(const std::vector<JsonRecord>& records, const std::string& key,
                       const std::string& value) {
  for (const JsonRecord& record : records) {
    const auto field = record.find(key);
    if (field != record.end() && field->second.kind == 's' && field->second.text == value) {
      return &record;
    }
  }
  return nullptr;
}

// A field's text, "(missing)" when the record has none.
std::string Text(const JsonRecord& record, const std::string& key) {
  const auto field = record.find(key);
  return field == record.end() ? "(missing)" : field->second.text;
}

char Kind(const JsonRecord& record, const std::string& key) {
  const auto field = record.find(key);
  return field == record.end() ? 0 : field->second.kind;
}

double Number(const JsonRecord& record, const std::string& key) {
  EXPECT_EQ(Kind(record, key), 'n') << key;
  return Kind(record, key) == 'n' ? std::stod(Text(record, key)) : -1e300;
}

// The fields every value record carries, whatever its item.
void ExpectValueFields(const JsonRecord& record) {
  for (const char* key : {"item", "value", "vt", "quality", "quality_text", "timestamp", "error"}) {
    EXPECT_NE(Kind(record, key), 0) << key << " is missing";
  }
  EXPECT_EQ(Kind(record, "error"), 's');
  EXPECT_TRUE(std::regex_match(Text(record, "error"), std::regex("0x[0-9a-f]{8}")))
      << Text(record, "error");
}

void ExpectGood(const JsonRecord& record) {
  ExpectValueFields(record);
  EXPECT_EQ(Text(record, "error"), "0x00000000") << Text(record, "error_text");
  EXPECT_EQ(Number(record, "quality"), 192);
  EXPECT_EQ(Text(record, "quality_text"), "Good");
  EXPECT_TRUE(std::regex_match(Text(record, "timestamp"), kIsoTime)) << Text(record, "timestamp");
}

TEST_F(ClientCommands, StatusInTextAndJson) {
  const Result text = Client({"status"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Orvane.ZudaraVidDA"), std::string::npos) << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(State +running)"))) << text.out;

  int status = -1;
  const std::vector<JsonRecord> records = ClientJson({"status"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(records.size(), 1u);
  const JsonRecord& record = records[0];
  EXPECT_EQ(Text(record, "server"), "Orvane.ZudaraVidDA");
  EXPECT_EQ(Text(record, "state"), "running");
  EXPECT_EQ(Number(record, "state_code"), 1);
  EXPECT_TRUE(std::regex_match(Text(record, "version"), std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_TRUE(std::regex_match(Text(record, "start_time"), kIsoTime)) << Text(record, "start_time");
  EXPECT_TRUE(std::regex_match(Text(record, "current_time"), kIsoTime));
  EXPECT_LE(Text(record, "start_time"), Text(record, "current_time"));
  EXPECT_EQ(Kind(record, "group_count"), 'n');
  EXPECT_EQ(Kind(record, "vendor"), 's');
}

TEST_F(ClientCommands, BrowseShowsTheTreeTheFlatListAndRefusesAnUnknownBranch) {
  const Result tree = Client({"browse"});
  ASSERT_EQ(tree.status, 0) << tree.err;
  const std::vector<std::string> lines = Lines(tree.out);
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // Each branch's contents right below it, one level deeper.
  ASSERT_LT(at("Line1/"), static_cast<long>(lines.size())) << tree.out;
  EXPECT_EQ(at("  Meter/"), at("Line1/") + 1) << tree.out;
  EXPECT_EQ(at("      Speed"), at("    Block/") + 1) << tree.out;
  EXPECT_LT(at("    Level"), static_cast<long>(lines.size())) << tree.out;
  EXPECT_LT(at("  BaudRate"), static_cast<long>(lines.size())) << "the port's setting items";

  const Result flat = Client({"browse", "Line1.Meter", "--flat"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  const std::vector<std::string> items = Lines(flat.out);
  EXPECT_EQ(std::set<std::string>(items.begin(), items.end()),
            (std::set<std::string>{"Line1.Meter.Count", "Line1.Meter.Level", "Line1.Meter.Pump",
                                   "Line1.Meter.Pressure", "Line1.Meter.Ticks",
                                   "Line1.Meter.Setpoint", "Line1.Meter.Other",
                                   "Line1.Meter.Block.Speed"}));

  int status = -1;
  const std::vector<JsonRecord> records = ClientJson({"browse", "Line1"}, &status);
  EXPECT_EQ(status, 0);
  const JsonRecord* block = Find(records, "item", "Line1.Meter.Block");
  const JsonRecord* speed = Find(records, "item", "Line1.Meter.Block.Speed");
  ASSERT_TRUE(block && speed);
  EXPECT_EQ(Text(*block, "name"), "Block");
  EXPECT_EQ(Text(*block, "is_item"), "false");
  EXPECT_EQ(Text(*block, "has_children"), "true");
  EXPECT_EQ(Number(*block, "depth"), 1);
  EXPECT_EQ(Text(*speed, "is_item"), "true");
  EXPECT_EQ(Number(*speed, "depth"), 2);

  const Result unknown = Client({"browse", "Line1.Nowhere"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Line1.Nowhere"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("(0xc0040007)"), std::string::npos) << unknown.err;
}

TEST_F(ClientCommands, PropertiesOfAnItemAndOfAnUnknownOne) {
  int status = -1;
  const std::vector<JsonRecord> records =
      ClientJson({"properties", "Line1.Meter.Block.Speed"}, &status);
  EXPECT_EQ(status, 0);
  const JsonRecord* type = Find(records, "description", "Item Canonical Data Type");
  const JsonRecord* id = Find(records, "description", "Item ID");
  ASSERT_TRUE(type && id) << records.size() << " properties";
  EXPECT_EQ(Number(*type, "id"), 1);
  EXPECT_EQ(Number(*type, "value"), 18) << "VT_UI2";
  EXPECT_EQ(Number(*type, "vt"), 2) << "the property itself is a VT_I2";
  EXPECT_EQ(Text(*id, "value"), "Line1.Meter.Block.Speed");
  for (const JsonRecord& record : records) {
    EXPECT_EQ(Text(record, "item"), "Line1.Meter.Block.Speed");
    EXPECT_EQ(Kind(record, "error"), 's');
  }

  const Result text = Client({"properties", "Line1.Meter.Block.Speed"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(\n1 +Item Canonical Data Type +I2 +18\n)")))
      << text.out;

  const Result unknown = Client({"properties", "Line1.Meter.Nowhere"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("(0xc0040007)"), std::string::npos) << unknown.err;
}

TEST_F(ClientCommands, ReadGivesEachKindOfValueAndNamesUnknownItems) {
  int status = -1;
  const std::vector<JsonRecord> records = ClientJson(
      {"read", "Line1.Meter.Count", "Line1.Meter.Level", "Line1.Meter.Pump",
       "Line1.Meter.Pressure", "Line1.Meter.Nowhere", "--source", "device"},
      &status);
  EXPECT_EQ(status, 1) << "an item failed";
  ASSERT_EQ(records.size(), 5u);
  struct Expected {
    const char* item;
    char kind;
    double value;  // true is 1
    int vt;
  };
  for (const Expected& expected : {Expected{"Line1.Meter.Count", 'n', -1234, 2},
                                   Expected{"Line1.Meter.Level", 'n', 12.5, 4},
                                   Expected{"Line1.Meter.Pump", 'b', 1, 11},
                                   Expected{"Line1.Meter.Pressure", 'n', 50, 5}}) {
    SCOPED_TRACE(expected.item);
    const JsonRecord* record = Find(records, "item", expected.item);
    ASSERT_NE(record, nullptr);
    ExpectGood(*record);
    EXPECT_EQ(Number(*record, "vt"), expected.vt);
    ASSERT_EQ(Kind(*record, "value"), expected.kind);
    if (expected.kind == 'b') {
      EXPECT_EQ(Text(*record, "value"), "true");
    } else {
      EXPECT_DOUBLE_EQ(Number(*record, "value"), expected.value);
    }
  }
  const JsonRecord* unknown = Find(records, "item", "Line1.Meter.Nowhere");
  ASSERT_NE(unknown, nullptr);
  ExpectValueFields(*unknown);
  EXPECT_EQ(Text(*unknown, "error"), "0xc0040007");
  EXPECT_EQ(Kind(*unknown, "value"), 'z');
  EXPECT_EQ(Kind(*unknown, "error_text"), 's');

  // From the cache (a value at most a minute old, else the device), as a table.
  const Result text = Client({"read", "Line1.Meter.Level", "Line1.Meter.Count", "--max-age", "60000"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(Line1\.Meter\.Level +12\.5 +R4 +Good +\d{4}-)")))
      << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(Line1\.Meter\.Count +-1234 +I2 +Good)")))
      << text.out;
  const Result cache = Client({"read", "Line1.Meter.Nowhere", "--source", "cache"});
  EXPECT_EQ(cache.status, 1);
  EXPECT_NE(cache.out.find("(0xc0040007)"), std::string::npos) << cache.out;
}

TEST_F(ClientCommands, WriteReachesTheStationAndABadValueWritesNothing) {
  int status = -1;
  std::vector<JsonRecord> records = ClientJson({"write", "Line1.Meter.Setpoint=321"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(records.size(), 1u);
  ExpectGood(records[0]);
  EXPECT_EQ(Text(records[0], "item"), "Line1.Meter.Setpoint");
  EXPECT_EQ(Number(records[0], "written"), 321);
  EXPECT_EQ(Number(records[0], "value"), 321) << "read back from the device";
  EXPECT_EQ(Number(records[0], "vt"), 2);
  EXPECT_TRUE(Simulator().WaitForLine("holding-register 30 written: 0x0141", 30s))
      << Simulator().Output();

  // A value given as another type is converted by the server.
  const Result typed = Client({"write", "Line1.Meter.Other=-5", "--type", "R8"});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(std::regex_search(typed.out, std::regex(R"(Line1\.Meter\.Other +-5 +written +-5 +Good)")))
      << typed.out;
  EXPECT_TRUE(Simulator().WaitForLine("holding-register 31 written: 0xFFFB", 30s))
      << Simulator().Output();

  // One value that does not convert: nothing is written, the good one neither.
  const Result bad = Client({"write", "Line1.Meter.Setpoint=77", "Line1.Meter.Other=abc"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Line1.Meter.Other: cannot take \"abc\" as I2"), std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("nothing was written"), std::string::npos) << bad.err;
  records = ClientJson({"read", "Line1.Meter.Setpoint", "--source", "device"}, &status);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Number(records[0], "value"), 321);

  // Failures the server answers per item: an unknown item, a read-only one.
  records = ClientJson({"write", "Line1.Meter.Pressure=5"}, &status);
  EXPECT_EQ(status, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(Text(records[0], "error"), "0x00000000");
  EXPECT_EQ(Text(records[0], "write_error"), Text(records[0], "error"));
  EXPECT_EQ(Kind(records[0], "error_text"), 's');
  const Result unknown = Client({"write", "Line1.Meter.Nowhere=1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Line1.Meter.Nowhere"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.err.find("(0xc0040007)"), std::string::npos) << unknown.err;

  // Command lines that are not understood.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", "Line1.Meter.Setpoint"},
        std::vector<std::string>{"write", "=5"},
        std::vector<std::string>{"write", "Line1.Meter.Setpoint=5", "--type", "Bogus"}}) {
    const Result refused = Client(args);
    EXPECT_EQ(refused.status, 2) << args.back() << ": " << refused.err;
  }
}

TEST_F(ClientCommands, WatchPrintsUpdatesUntilItsCountOrCtrlC) {
  int status = -1;
  std::vector<JsonRecord> records =
      ClientJson({"watch", "Line1.Meter.Ticks", "--rate", "100", "--count", "3"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(records.size(), 3u);
  double last = -1;
  for (const JsonRecord& record : records) {
    ExpectGood(record);
    EXPECT_EQ(Text(record, "item"), "Line1.Meter.Ticks");
    EXPECT_GT(Number(record, "value"), last) << "a counter only reports its changes";
    last = Number(record, "value");
  }

  // An unknown item among good ones is named, and the others are watched.
  const Result mixed = Client({"watch", "Line1.Meter.Nowhere", "Line1.Meter.Level", "--count", "1"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("Line1.Meter.Nowhere"), std::string::npos) << mixed.err;
  EXPECT_TRUE(std::regex_search(mixed.out, std::regex(R"(Z  Line1\.Meter\.Level  12\.5  Good\n)")))
      << mixed.out;

  // Without a count, one line per change until Ctrl-C, which ends it cleanly.
  Process watch({ClientProgram(), "watch", "Line1.Meter.Ticks", "Line1.Meter.Level", "--rate", "100"});
  EXPECT_TRUE(watch.WaitForLine("Line1.Meter.Level  12.5  Good", 60s)) << watch.Output();
  EXPECT_TRUE(watch.WaitForLine("Line1.Meter.Ticks", 60s)) << watch.Output();
  EXPECT_TRUE(watch.WaitForLine("Line1.Meter.Ticks", 60s)) << watch.Output();
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(30s), 0);
}

TEST_F(ClientCommands, AServerThatIsNotThereIsAClearError) {
  const Result missing = Client({"--server", "Nope.Missing", "status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot connect to Nope.Missing"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("not registered (0x800401f3)"), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.out.empty()) << missing.out;

  const Result usage = Client({"read"});
  EXPECT_EQ(usage.status, 2) << usage.err;
}

// The server looks for changes twice a second (the suite's settings): an item added with the
// configuration tool while the server runs (a watch holds it) is read and browsed soon after.
TEST_F(ClientCommands, AConfigurationChangeReachesTheRunningServer) {
  Process holder({ClientProgram(), "watch", "Line1.Meter.Block.Speed"});
  ASSERT_TRUE(holder.WaitForLine("Line1.Meter.Block.Speed", 60s)) << holder.Output();
  EXPECT_EQ(Client({"read", "Line1.Meter.Added"}).status, 1);

  Configure({"add", "item", "Line1.Meter.Added", "--kind", "holding-register", "--address", "40",
             "--type", "int16"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = -1;
  std::vector<JsonRecord> records;
  do {
    records = ClientJson({"read", "Line1.Meter.Added", "--source", "device"}, &status);
    if (status == 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status, 0) << "the server did not pick up the new item";
  ASSERT_EQ(records.size(), 1u);
  ExpectGood(records[0]);
  EXPECT_EQ(Number(records[0], "value"), 4242);
  const Result flat = Client({"browse", "Line1.Meter", "--flat"});
  EXPECT_NE(flat.out.find("Line1.Meter.Added\n"), std::string::npos) << flat.out;

  Configure({"delete", "item", "Line1.Meter.Added"});
  holder.Signal(SIGINT);
  EXPECT_EQ(holder.Wait(30s), 0);
}

// Clients that follow one another, each alone on the server: the first one's item properties
// read the line, its leaving stops the engine, and the next one (the server still running)
// starts a new run that reads and writes the same line at once.
TEST_F(ClientCommands, ClientsOneAfterAnotherReadAndWriteTheLineAfterProperties) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int status = -1;
    std::vector<JsonRecord> records = ClientJson({"properties", "Line1.Meter.Pump"}, &status);
    ASSERT_EQ(status, 0);
    const JsonRecord* quality = Find(records, "description", "Item Quality");
    ASSERT_NE(quality, nullptr);
    EXPECT_EQ(Number(*quality, "value"), 192) << "the properties read the device";

    records = ClientJson({"read", "--source", "device", "Line1.Meter.Count"}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(records.size(), 1u);
    ExpectGood(records[0]);
    EXPECT_EQ(Number(records[0], "value"), -1234);

    (void)ClientJson({"properties", "Line1.Meter.Count"}, &status);
    ASSERT_EQ(status, 0);
    const std::string value = std::to_string(500 + round);
    records = ClientJson({"write", "Line1.Meter.Setpoint=" + value}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0], "write_error"), "0x00000000");
    ExpectGood(records[0]);
    EXPECT_EQ(Number(records[0], "value"), 500 + round);
  }
}

// Alarms and events: a limit alarm made with the configuration tool on an item the test writes.
// A running `events` (which also keeps the server's alarms evaluating, as an operator's would)
// prints each crossing as it happens; `events --count` starts with the conditions active now
// (the refresh); `ack` acknowledges the latest activation, and a second ack says it already was.
TEST_F(ClientCommands, EventsShowALimitAlarmAndAckAcknowledgesIt) {
  Configure({"add", "limit-alarm", "AlarmedLimits", "--hi", "80", "--hi-severity", "600",
             "--hi-message", "Alarmed high", "--hihi", "90", "--hihi-severity", "900",
             "--hihi-message", "Alarmed very high"});
  Configure({"add", "item", "Line1.Meter.Alarmed", "--kind", "holding-register", "--address", "41",
             "--type", "int16", "--limit-alarm", "AlarmedLimits"});
  Process events({ClientProgram(), "events"});
  // The running server picks the item up (with its alarm) within a second or so.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = -1;
  do {
    (void)ClientJson({"write", "Line1.Meter.Alarmed=85"}, &status);
    if (status == 0) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status, 0) << "the server did not pick up the new item";
  EXPECT_TRUE(events.WaitForLine(
      "Line1.Meter.Alarmed  LIMIT_EXCEEDED HI  severity 600  active unacked  "
      "Line1.Meter.Alarmed Alarmed high",
      60s))
      << events.Output();

  std::vector<JsonRecord> records = ClientJson({"events", "--count", "1"}, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(records.size(), 1u);
  const JsonRecord hi = records[0];
  for (const char* key : {"time", "source", "condition", "sub_condition", "severity", "message",
                          "event_type", "change_mask", "new_state", "state", "ack_required",
                          "active_time", "cookie", "refresh"}) {
    EXPECT_NE(Kind(hi, key), 0) << key << " is missing";
  }
  EXPECT_EQ(Text(hi, "source"), "Line1.Meter.Alarmed");
  EXPECT_EQ(Text(hi, "condition"), "LIMIT_EXCEEDED");
  EXPECT_EQ(Text(hi, "sub_condition"), "HI");
  EXPECT_EQ(Number(hi, "severity"), 600);
  EXPECT_EQ(Text(hi, "message"), "Line1.Meter.Alarmed Alarmed high");
  EXPECT_EQ(Text(hi, "event_type"), "condition");
  EXPECT_EQ(Text(hi, "state"), "active unacked");
  EXPECT_EQ(Number(hi, "new_state"), 3);  // enabled, active
  EXPECT_EQ(Text(hi, "ack_required"), "true");
  EXPECT_EQ(Text(hi, "refresh"), "true");
  EXPECT_TRUE(std::regex_match(Text(hi, "time"), kIsoTime)) << Text(hi, "time");
  EXPECT_TRUE(std::regex_match(Text(hi, "active_time"), kIsoTime)) << Text(hi, "active_time");

  // Acknowledged once; a second time it already is (a success, with the server's text).
  records = ClientJson({"ack", "Line1.Meter.Alarmed", "LIMIT_EXCEEDED", "--comment", "seen"},
                       &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Text(records[0], "acknowledged"), "true");
  EXPECT_EQ(Text(records[0], "error"), "0x00000000") << Text(records[0], "error_text");
  EXPECT_EQ(Text(records[0], "active_time"), Text(hi, "active_time"));
  EXPECT_TRUE(events.WaitForLine("LIMIT_EXCEEDED HI  severity 600  active acked", 60s))
      << events.Output();
  const Result again = Client({"ack", "Line1.Meter.Alarmed", "LIMIT_EXCEEDED"});
  EXPECT_EQ(again.status, 0) << again.err;
  const std::regex alreadyAcked(R"(Line1\.Meter\.Alarmed  LIMIT_EXCEEDED  .*\(0x00040200\)\n)");
  EXPECT_TRUE(std::regex_search(again.out, alreadyAcked)) << again.out;

  // An unknown condition is an error with the server's text.
  const Result unknown = Client({"ack", "Line1.Meter.Alarmed", "NO_SUCH"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Line1.Meter.Alarmed NO_SUCH: "), std::string::npos) << unknown.err;

  // The next crossing reaches the running events, which Ctrl-C ends cleanly.
  EXPECT_EQ(Client({"write", "Line1.Meter.Alarmed=95"}).status, 0);
  EXPECT_TRUE(events.WaitForLine("LIMIT_EXCEEDED HI_HI  severity 900  active unacked", 60s))
      << events.Output();
  events.Signal(SIGINT);
  EXPECT_EQ(events.Wait(30s), 0);

  // watch --alarms: the values, and the alarms beneath them (one line each without a terminal,
  // in the order they come). With no AE client left the server stopped evaluating the alarm, so
  // it comes anew: from the refresh or as it is evaluated again.
  Process watch({ClientProgram(), "watch", "Line1.Meter.Alarmed", "--alarms", "--rate", "100"});
  EXPECT_TRUE(watch.WaitForLine("LIMIT_EXCEEDED HI_HI  severity 900  active unacked", 60s))
      << watch.Output();
  if (watch.Output().find("Line1.Meter.Alarmed  95  Good") == std::string::npos) {
    EXPECT_TRUE(watch.WaitForLine("Line1.Meter.Alarmed  95  Good", 60s)) << watch.Output();
  }
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Wait(30s), 0);

  Configure({"delete", "item", "Line1.Meter.Alarmed"});
  Configure({"delete", "limit-alarm", "AlarmedLimits"});
}

}  // namespace
}  // namespace toolstest
