// A program run by a test in a process of its own, talked to through pipes: its stdin (closing
// it asks the program to end) and its stdout, read line by line. The program's stderr is the
// test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // Finish(), then SIGKILL if it does not end
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Start(const std::string& program, const std::vector<std::string>& arguments);
  // Reads stdout until a line equal to `line` (true) or the end of output or the timeout.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // Writes a line to the program's stdin.
  bool WriteLine(const std::string& line);
  // Reads the next line of stdout into *line: false at the end of output or the timeout.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  void Kill(int signal);
  // Closes stdin and waits up to `timeout` for the end: the exit status, 128 + signal when a
  // signal ended it, -1 when it did not end (it is then killed).
  int Finish(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  pid_t Pid() const { return m_Pid; }

 private:
  pid_t m_Pid = -1;
  int m_In = -1;   // the program's stdin
  int m_Out = -1;  // the program's stdout
  std::string m_Buffered;
};
