// Running the tools as a person does: as processes with arguments, standard input and output.
//
//   toolstest::Result r = toolstest::RunProgram({toolstest::ConfigProgram(), "plant.db", "show"});
//   EXPECT_EQ(r.status, 0) << r.err;
//
//   toolstest::Process sim({toolstest::SimProgram(), "-e", "station 1"});
//   std::string line;
//   ASSERT_TRUE(sim.ReadLine(&line, 30s));   // "device /dev/pts/N"
//   sim.Signal(SIGTERM);
//   EXPECT_EQ(sim.Wait(30s), 0);
//
// A Process still running when it is destroyed is killed (by its process id) and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace toolstest {

using namespace std::chrono_literals;

std::string ConfigProgram();
std::string SimProgram();
std::string ClientProgram();
std::string ServerProgram();

struct Result {
  int status = -1;  // exit status; 128 + the signal when a signal ended it
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
Result RunProgram(const std::vector<std::string>& args, const std::string& input = "");

class Process {
 public:
  explicit Process(const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return m_Pid; }
  // The next line of its standard output (without the line end); false when none came within
  // `timeout` or the output ended.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  // Reads lines until one contains `text`; false when none did within `timeout`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Everything read from its standard output so far.
  const std::string& Output() const { return m_Seen; }
  void Signal(int signal);
  // Its exit status (128 + the signal that ended it), or -1 when it still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t m_Pid = -1;
  int m_Out = -1;
  std::string m_Buffer;
  std::string m_Seen;
  int m_Status = -1;
};

}  // namespace toolstest
