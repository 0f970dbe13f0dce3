// The client's test fixture: a plant as a person sets one up, shared by the suite's tests.
//
// Items (station 1, addresses as the configuration names them):
//   Line1.Meter.Count     holding 1, int16, -1234         Line1.Meter.Ticks     holding 20, uint16,
//   Line1.Meter.Level     holding 10, float, 12.5                               counts up every 100 ms
//   Line1.Meter.Pump      coil 1, true                    Line1.Meter.Setpoint  holding 30, int16
//   Line1.Meter.Pressure  input register 5, raw 500,      Line1.Meter.Other     holding 31, int16
//                         scaled 0..1000 -> 0..100: 50    Line1.Meter.Block.Speed holding 50, 7
// Holding register 40 holds 4242 with no item on it (a test adds one).
//
//   - a private folder holding the settings hive (ZUDARAVID_REGISTRY), the server's socket folder
//     (ZUDARAVID_RUNTIME_DIR) and its data folder (ZUDARAVID_DATA_DIR), set in this process's
//     environment so that every program the tests run inherits them;
//   - zudaravid-sim serving one station on a pseudo-terminal, linked at a stable path;
//   - the configuration database made with zudaravid-config, on the link;
//   - the server registered in the folder's hive: a command starts it by activation when it is
//     not running. No client stays between the tests' commands, so each command usually finds
//     the engine stopped by the one before and starts a new run of it.
//
// The test process is the reaper of its orphans, so the detached server becomes its child and
// is stopped and reaped when the suite ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/programs.h"

namespace toolstest {

// One field of a JSON object: its kind and its text (a string's own text, or the JSON of any
// other value).
struct JsonField {
  char kind = 0;  // 's' string, 'n' number, 'b' true/false, 'z' null, 'a' array, 'o' object
  std::string text;
};
using JsonRecord = std::map<std::string, JsonField>;

// Parses JSON lines, one object per line, with python3's json module (NaN and infinities, which
// JSON has not, are refused). False, with the reason in *error, when any line is not an object.
bool ParseJsonLines(const std::string& lines, std::vector<JsonRecord>* records, std::string* error);

// This process's children. A process that sets itself as the reaper of its orphans
// (PR_SET_CHILD_SUBREAPER) sees the detached servers its programs started among them.
std::vector<pid_t> ChildProcesses();

class ClientCommands : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  static std::string Folder();
  static std::string Database();
  static Process& Simulator();

  // Runs zudaravid-client with `args`.
  static Result Client(const std::vector<std::string>& args);
  // Runs it with --json and parses its output (a test failure when it is not JSON lines).
  static std::vector<JsonRecord> ClientJson(const std::vector<std::string>& args, int* status);
  // Runs zudaravid-config on the suite's database; the test fails when it refuses.
  static void Configure(const std::vector<std::string>& args);
};

}  // namespace toolstest
