// The demo as CI runs it: no terminal, ended by its update count, on the programs of this build.
// It must show every item's live value and leave neither a process nor its run folder behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/tools/clienttest.h"

namespace toolstest {
namespace {

TEST(Demo, RunsWithoutATerminalAndLeavesNothingBehind) {
  // The server the demo's client starts is detached from it: as the reaper of orphans, this
  // process sees it among its children if it outlives the demo.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ::setenv("ZV_DEMO_BUILD_DIR", ZV_BINARY_DIR, 1);
  const Result demo = RunProgram({"/bin/bash", ZV_DEMO_SCRIPT, "--count", "8", "--rate", "200"});
  ::unsetenv("ZV_DEMO_BUILD_DIR");
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;

  // The first updates are every item's first value, one line each.
  std::istringstream lines(demo.out);
  int values = 0;
  std::string last, run;
  const std::regex value(R"(\d{4}-\d\d-\d\dT[\d:.]+Z  Line1\.[\w.]+  \S+  Good)");
  const std::regex link(R"(demo: starting the simulator: .* on (.*)/line1)");
  for (std::string line; std::getline(lines, line); last = line) {
    if (std::regex_match(line, value)) ++values;
    std::smatch found;
    if (std::regex_match(line, found, link)) run = found[1];
  }
  EXPECT_EQ(values, 8) << demo.out;
  for (const char* expected : {"  Line1.Meter.Total  70000  Good\n", "  Line1.Tank.Pump  true  Good\n",
                               "  Line1.Meter.Pressure  ", "  Line1.Tank.Process.Level  "}) {
    EXPECT_NE(demo.out.find(expected), std::string::npos) << expected << "\n" << demo.out;
  }
  EXPECT_EQ(last, "demo: stopped");

  ASSERT_FALSE(run.empty()) << demo.out;
  EXPECT_FALSE(std::filesystem::exists(run)) << run;
  // Whatever ended is reaped; nothing may still run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (ChildProcesses().empty()) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(ChildProcesses().empty()) << "a process of the demo is still running";
}

}  // namespace
}  // namespace toolstest
