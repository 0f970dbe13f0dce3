/*
 * Runs the pymodbus slave script as a child process on a serial device and tracks it by process
 * id. Start turns the options into command-line arguments and spawns the script with its stdout on
 * a pipe. It then waits for a "ready" line, or takes the script's "error: " line as the reason
 * when the script exits first. Stop sends SIGTERM, then SIGKILL, and reaps the child; the
 * destructor calls it.
 */
#include "tests/support/pymodbus_slave.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace zvtest {
namespace {

constexpr const char* kPython = "/usr/bin/python3.11";

// Gives comma-separated decimal numbers: {true, false} becomes "1,0", {0x1234} becomes "4660", and
// an empty table an empty argument.
template <class T>
std::string JoinValues(const std::vector<T>& values) {
  std::string text;
  for (const T& v : values) {
    if (!text.empty()) text += ',';
    text += std::to_string(static_cast<unsigned>(v));
  }
  return text;
}

// Waits up to `timeout` for the child to exit; true when it was reaped.
bool Reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD, no such child to wait for, also counts as reaped.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

PymodbusSlave::PymodbusSlave(std::string device, PymodbusOptions options)
    : m_Device(std::move(device)), m_Options(std::move(options)) {}

PymodbusSlave::~PymodbusSlave() { Stop(); }

bool PymodbusSlave::Start(std::chrono::milliseconds timeout) {
  // While a child is running, Start does nothing more and reports success.
  if (m_Pid > 0) return true;
  std::vector<std::string> args = {kPython,
                                   ZV_TEST_SUPPORT_DIR "/pymodbus_slave.py",
                                   "--device", m_Device,
                                   "--framer", m_Options.framer,
                                   "--station", std::to_string(m_Options.station),
                                   "--baud", std::to_string(m_Options.baud),
                                   "--holding", JoinValues(m_Options.holding),
                                   "--input", JoinValues(m_Options.input),
                                   "--coils", JoinValues(m_Options.coils),
                                   "--discrete", JoinValues(m_Options.discrete)};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive until posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    m_Error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end so that the script's exit shows up below as end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    m_Error = std::string("cannot run ") + kPython + ": " + strerror(rc);
    return false;
  }
  m_Pid = pid;

  // The script prints "ready" once the device is open; end of file means it gave up.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ready = false;
  while (!ready) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      m_Error = "no \"ready\" from the script in time";
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    // A poll that times out or fails loops back, where the deadline check ends the wait.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      m_Error = "the script ended before it was ready";
      // It names what it lacked (a Python module) on a line of its own.
      const size_t error = said.find("error: ");
      if (error != std::string::npos) {
        const size_t end = said.find('\n', error);
        // Keeps the text after "error: " up to its newline: with "error: " at 2 and the newline at
        // 18, the 9 characters from 9.
        m_Error = said.substr(error + 7, end == std::string::npos ? end : end - error - 7);
      }
      break;
    }
    said.append(buffer, static_cast<size_t>(n));
    // The whole output is searched each time, so a "ready\n" split across two reads is still
    // found.
    ready = said.find("ready\n") != std::string::npos;
  }
  close(out[0]);
  // A failed start stops any child left, so m_Pid is -1 again.
  if (!ready) Stop();
  return ready;
}

void PymodbusSlave::Stop() {
  if (m_Pid <= 0) return;
  kill(m_Pid, SIGTERM);
  // Up to 10 s for a clean exit, then SIGKILL and up to 60 s more.
  if (!Reap(m_Pid, std::chrono::seconds(10))) {
    kill(m_Pid, SIGKILL);
    Reap(m_Pid, std::chrono::seconds(60));
  }
  m_Pid = -1;
}

}  // namespace zvtest
