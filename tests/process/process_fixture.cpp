/*
 * Sets up and runs the process tests: SetUp makes the test process a subreaper, creates a
 * temporary folder with registry, runtime and data subfolders, points the three environment
 * variables at them, and writes a machine hive that sends the server's level 2 trace to a file of
 * the test. Servers are found by scanning /proc for the server executable whose environment holds
 * this test's runtime folder. TearDown kills and reaps them, prints the trace when the test
 * failed, restores the saved environment and removes the folder. RunServerProgram and StartClient
 * spawn the programs whose paths are compiled in.
 */
#include "tests/process/process_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

// Passed to posix_spawn so the server inherits the variables that SetUp set.
extern char** environ;

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Process state letter from /proc/<pid>/stat ('Z' for a zombie), 0 when there is no such
// process.
char ProcessState(pid_t pid) {
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself contain ')', so the last one is searched; the state
  // follows it after one space, as in "123 (prog) S 1" giving 'S'.
  const size_t close = stat.rfind(')');
  // An unreadable or too short stat, for example of a process that is gone, gives 0.
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

}  // namespace

void ServerProcessTest::SetUp() {
  // As subreaper the test adopts orphans, so a server whose starting client has already ended
  // still becomes its child and can be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "zv-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  m_Folder = pattern;
  ASSERT_EQ(::mkdir(RegistryFolder().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(RuntimeFolder().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(DataFolder().c_str(), 0700), 0);
  for (const char* name : {"ZUDARAVID_REGISTRY", "ZUDARAVID_RUNTIME_DIR", "ZUDARAVID_DATA_DIR"}) {
    const char* old = ::getenv(name);
    // "\x01" marks a variable that was unset, so TearDown can tell it from one that was set to an
    // empty value.
    m_SavedEnvironment.emplace_back(name, old == nullptr ? std::string("\x01") : old);
  }
  ::setenv("ZUDARAVID_REGISTRY", RegistryFolder().c_str(), 1);
  ::setenv("ZUDARAVID_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
  ::setenv("ZUDARAVID_DATA_DIR", DataFolder().c_str(), 1);
  // The server's trace goes to a file of the test (a detached server has no stderr).
  std::ofstream hive(RegistryFolder() + "/machine.reg");
  // Level 2 into TraceFile() is what TearDown prints when a test fails.
  hive << "Windows Registry Editor Version 5.00\n\n"
       << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n"
       << "\"TraceLevel\"=dword:00000002\n"
       << "\"TraceFile\"=\"" << TraceFile() << "\"\n";
}

void ServerProcessTest::TearDown() {
  // Killing and then waitpid reaps each server, which works because the subreaper setting made
  // them children of the test.
  for (pid_t pid : ServerPids()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (HasFailure()) std::fprintf(stderr, "--- server trace ---\n%s", ReadWhole(TraceFile()).c_str());
  for (const auto& [name, value] : m_SavedEnvironment) {
    if (value == "\x01") {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_Folder, ignored);
}

int ServerProcessTest::RunServerProgram(const std::vector<std::string>& arguments,
                                        std::string* errors) {
  const std::string errorFile = m_Folder + "/stderr.txt";
  // argv[0] is the program path; the const_casts are needed because posix_spawn takes char*, and
  // `arguments` outlives the spawn.
  std::vector<char*> argv{const_cast<char*>(ZV_SERVER_PROGRAM)};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr goes to a file that each run truncates, so `errors` holds only this run's
  // output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ZV_SERVER_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns -1, which no exit status or 128 + signal can give.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (errors != nullptr) *errors = ReadWhole(errorFile);
  // A signal is reported as 128 + its number, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServerProcessTest::RegisterServer() {
  std::string errors;
  ASSERT_EQ(RunServerProgram({"-RegServer"}, &errors), 0) << errors;
}

void ServerProcessTest::CreateDatabase() {
  const std::string command = std::string("'") + ZV_CONFIG_PROGRAM + "' init '" + DataFolder() +
                              "/ZudaraVid.db' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

bool ServerProcessTest::StartClient(ChildProcess* client, const std::string& progId,
                                    std::string* result, bool asNobody) {
  std::vector<std::string> arguments;
  if (asNobody) arguments.push_back("--as-nobody");
  arguments.push_back(progId);
  if (!client->Start(ZV_CLIENT_PROGRAM, arguments)) return false;
  // Up to 60 seconds for the first line, since creating the object may first start the server.
  return client->ReadLine(result, std::chrono::seconds(60));
}

std::vector<pid_t> ServerProcessTest::ServerPids() const {
  std::vector<pid_t> pids;
  // An environment entry must equal this exactly, which ties the process to this test's folder.
  const std::string marker = "ZUDARAVID_RUNTIME_DIR=" + RuntimeFolder();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only /proc entries that are wholly digits are processes.
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(base + "/exe", error);
    // Processes whose exe link cannot be read or is another program are skipped.
    if (error || exe != std::filesystem::path(ZV_SERVER_PROGRAM)) continue;
    const std::string environment = ReadWhole(base + "/environ");
    bool ours = false;
    // The environ file is a sequence of NUL-terminated entries; a last entry without a NUL ends
    // the loop.
    for (size_t at = 0; at < environment.size();) {
      const size_t end0 = environment.find('\0', at);
      const std::string item = environment.substr(at, end0 == std::string::npos ? end0 : end0 - at);
      if (item == marker) ours = true;
      if (end0 == std::string::npos) break;
      at = end0 + 1;
    }
    // A server that has ended but is not yet reaped still has a /proc entry and is left out as a
    // zombie.
    if (ours && ProcessState(static_cast<pid_t>(pid)) != 'Z') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

pid_t ServerProcessTest::WaitForOneServer(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const std::vector<pid_t> pids = ServerPids();
    // Only exactly one counts; zero or two servers keep the loop waiting until the deadline.
    if (pids.size() == 1) return pids[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

int ServerProcessTest::WaitForServerExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    // WNOHANG only polls, so the loop checks every 20 ms until the deadline.
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // waitpid fails for a process that is not a child of the test, and -1 is returned at once.
    if (ended < 0) return -1;  // not our child: it cannot be watched
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}
