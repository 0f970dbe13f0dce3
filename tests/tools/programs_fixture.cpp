/*
 * Starts the tools as child processes through posix_spawn, with their standard streams on
 * close-on-exec pipes. RunProgram writes all input up front, then drains output and error together
 * with poll until both reach end of file, then reaps the child and turns its wait status into
 * Result.status. Process keeps only the output pipe: ReadLine fills m_Buffer (bytes not yet
 * returned as lines) and m_Seen (everything read) in the same step, and WaitForLine builds on it.
 * Wait records the status in m_Status, which Signal and the destructor check so a reaped process
 * id is neither signalled nor killed again.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/tools/programs.h"

extern char** environ;

namespace toolstest {

namespace {

using Clock = std::chrono::steady_clock;

// Maps a wait status to the shell's convention: exit 3 gives 3, death by SIGTERM (15) gives 143,
// and any other status gives -1.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts `args` with its standard input, output and error on the given descriptors (-1: keep
// the test's own).
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
  // posix_spawn takes a null-terminated argv; the pointers borrow from the strings of `args`.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 in the child clears close-on-exec on the target, so the pipe ends survive exec as
  // descriptors 0, 1 and 2, while the O_CLOEXEC originals close.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  // argv[0] is taken as a path with no PATH search, and the child inherits the test's environment,
  // so a setenv made before the call reaches it.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) throw std::runtime_error(args[0] + ": " + std::strerror(rc));
  return pid;
}

// O_CLOEXEC keeps these ends out of any other child spawned meanwhile, so a stray writer copy
// cannot hold back a reader's end of file.
void Pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
}

}  // namespace

std::string ConfigProgram() { return ZV_CONFIG_PROGRAM; }
std::string SimProgram() { return ZV_SIM_PROGRAM; }
std::string ClientProgram() { return ZV_CLIENT_PROGRAM; }
std::string ServerProgram() { return ZV_SERVER_PROGRAM; }

Result RunProgram(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  Pipe(in);
  Pipe(out);
  Pipe(err);
  const pid_t pid = Spawn(args, in[0], out[1], err[1]);
  // The parent must close its copies of the child's ends; otherwise the output pipes never report
  // end of file and the loop below never ends.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is small: it fits the pipe, so it is written before the output is read.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    throw std::runtime_error(std::strerror(errno));
  }
  // Closing the write end gives the child end of file on its input.
  close(in[1]);
  Result result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  // Each pipe is read until read returns 0 or fails, in either order; polling both keeps a child
  // that fills its error pipe from stalling while output is read.
  while (open > 0) {
    // An interrupted poll retries; any other failure stops reading, and the child is still reaped
    // below.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  // The child is reaped only after both streams have closed; an interrupted wait is retried.
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(raw);
  return result;
}

// Standard input and error stay the test's own; only output is captured.
Process::Process(const std::vector<std::string>& args) {
  int out[2];
  Pipe(out);
  m_Pid = Spawn(args, -1, out[1], -1);
  close(out[1]);
  m_Out = out[0];
}

// A process that Wait never saw end is killed and reaped, so no child outlives the object.
Process::~Process() {
  if (m_Status < 0 && m_Pid > 0) {
    kill(m_Pid, SIGKILL);
    int raw = 0;
    waitpid(m_Pid, &raw, 0);
  }
  if (m_Out >= 0) close(m_Out);
}

// Complete lines are served from m_Buffer before any read. A trailing fragment without a newline
// stays buffered and is never returned, even after the output ends.
bool Process::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = m_Buffer.find('\n');
    if (end != std::string::npos) {
      *line = m_Buffer.substr(0, end);
      m_Buffer.erase(0, end + 1);
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || m_Out < 0) return false;
    pollfd fd{m_Out, POLLIN, 0};
    // A poll timeout or interruption loops back to recompute the time left, so the deadline
    // decides, not the poll.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(m_Out, buffer, sizeof buffer);
    // End of file or a read error closes the pipe for good; later calls then return false once the
    // buffer holds no full line.
    if (got <= 0) {
      close(m_Out);
      m_Out = -1;
      return false;
    }
    m_Buffer.append(buffer, static_cast<size_t>(got));
    m_Seen.append(buffer, static_cast<size_t>(got));
  }
}

// Lines that don't match are consumed here and survive only in Output().
bool Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!ReadLine(&line, left)) return false;
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void Process::Signal(int signal) {
  if (m_Status < 0) kill(m_Pid, signal);
}

// Polls with WNOHANG every 10 ms so that the timeout holds; once m_Status is set, later calls
// return it without waiting.
int Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (m_Status < 0) {
    int raw = 0;
    const pid_t done = waitpid(m_Pid, &raw, WNOHANG);
    if (done == m_Pid) {
      m_Status = StatusOf(raw);
      break;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return m_Status;
}

}  // namespace toolstest
