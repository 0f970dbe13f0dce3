/*
 * Starts a program with posix_spawn, with one pipe as its stdin and another as its stdout, and
 * lets a test write lines to it and read lines back under deadlines. Bytes read past the last full
 * line wait in m_Buffered between calls, so ReadLine and WaitForLine share one stream, and a line
 * that WaitForLine skips is gone. Start must succeed first; until then the other calls return
 * false or -1. Finish closes stdin, reaps the child, and kills it if it outlives the timeout; the
 * destructor does this with 30 seconds when a child is still recorded.
 */
#include "tests/platform/broker/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

// Passed to posix_spawn so the child gets the test's environment.
extern char** environ;

ChildProcess::~ChildProcess() {
  if (m_Pid > 0) Finish(std::chrono::seconds(30));
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 onto fds 0 and 1 makes
  // copies without that flag, which the program keeps.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  // posix_spawn takes char* const[], hence the const_casts; the pointers stay valid for the call
  // because program and arguments outlive it, and argv must end with nullptr.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = ::posix_spawn(&m_Pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent then closes the child's ends, so that when the child closes its stdout, read
  // returns 0 here and ReadLine sees the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    // No child exists, so Finish and the destructor must not wait on this pid.
    m_Pid = -1;
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  m_In = in[1];
  m_Out = out[0];
  return true;
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative remaining time is clamped to zero; ReadLine still returns a line that is already
    // buffered, then fails.
    if (!ReadLine(&got, std::max(left, std::chrono::milliseconds(0)))) return false;
    if (got == line) return true;
  }
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (m_In < 0) return false;
  const std::string text = line + "\n";
  return ::write(m_In, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come out before any poll, so one read of "a\nb\n" serves two calls; "a\nb"
    // gives "a" and keeps "b".
    if (const size_t end = m_Buffered.find('\n'); end != std::string::npos) {
      *line = m_Buffered.substr(0, end);
      m_Buffered.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || m_Out < 0) return false;
    pollfd p{m_Out, POLLIN, 0};
    // On a poll timeout or error the loop recomputes the time left, which ends the call once it
    // reaches zero.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(m_Out, buffer, sizeof(buffer));
    if (n <= 0) return false;  // the program's output ended
    m_Buffered.append(buffer, static_cast<size_t>(n));
  }
}

void ChildProcess::Kill(int signal) {
  if (m_Pid > 0) ::kill(m_Pid, signal);
}

int ChildProcess::Finish(std::chrono::milliseconds timeout) {
  if (m_Pid <= 0) return -1;
  if (m_In >= 0) {
    ::close(m_In);
    m_In = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t ended = 0;
  // Polls every 20 ms until the child is reaped or the deadline passes; a waitpid error also ends
  // the loop.
  while ((ended = ::waitpid(m_Pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Example: a child ended by SIGTERM (15) yields 143. If it was not reaped in time, it gets
  // SIGKILL and a blocking waitpid, so no zombie is left.
  int result = -1;
  if (ended == m_Pid) {
    result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    ::kill(m_Pid, SIGKILL);
    ::waitpid(m_Pid, &status, 0);
  }
  m_Pid = -1;
  if (m_Out >= 0) {
    ::close(m_Out);
    m_Out = -1;
  }
  return result;
}
