/*
 * Suite-wide fixture for tests that drive the client, configuration and server programs against a
 * simulated Modbus station. SetUpTestSuite makes this process a child subreaper and builds a
 * temporary folder with registry, runtime and data directories. It points the ZUDARAVID_*
 * variables at them, starts the simulator on a link device and configures items that match the
 * simulator's registers. TearDownTestSuite stops the simulator and any leftover children, then
 * restores the environment and removes the folder. Every helper goes through g_Suite, so they work
 * only between those two calls.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/tools/clienttest.h"

namespace toolstest {

namespace {

// Prints each object's members as "KIND KEY\tTEXT" lines and an empty line after each object.
constexpr char kJsonLinesScript[] = R"(
import json, sys
def refuse(constant):
    raise ValueError("not JSON: " + constant)
for number, line in enumerate(sys.stdin, 1):
    try:
        record = json.loads(line, parse_constant=refuse)
    except ValueError as error:
        sys.exit("line %d: %s: %r" % (number, error, line))
    if not isinstance(record, dict):
        sys.exit("line %d is not an object: %r" % (number, line))
    for key, value in record.items():
        if isinstance(value, str):
            kind, text = "s", value.replace("\n", "\\n")
        elif isinstance(value, bool):
            kind, text = "b", json.dumps(value)
        elif value is None:
            kind, text = "z", "null"
        elif isinstance(value, (int, float)):
            kind, text = "n", json.dumps(value)
        elif isinstance(value, list):
            kind, text = "a", json.dumps(value)
        else:
            kind, text = "o", json.dumps(value)
        print(kind + " " + key + "\t" + text)
    print()
)";

// The station: one meter with values of several kinds, and registers the tests write or add
// items for later.
constexpr const char* kStation[] = {
    "station 1",
    "holding 1 int16 const -1234",
    "holding 10 float const 12.5",
    "coil 1 const 1",
    "input-register 5 uint16 const 500",
    "holding 20 counter 0 1 100ms",
    "holding 30 int16 const 0",
    "holding 31 int16 const 0",
    "holding 40 int16 const 4242",
    "holding 50 uint16 const 7",
};

// State shared by the whole suite: the temporary folder, the running simulator and the environment
// values to restore.
struct Suite {
  std::string folder;
  std::unique_ptr<Process> simulator;
  // Each entry holds a variable name and its previous value, or "\x01" when it was unset, so
  // teardown can tell unset from empty.
  std::vector<std::pair<std::string, std::string>> savedEnvironment;
};
Suite* g_Suite = nullptr;

// A missing or unreadable file gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Collects this process's direct children from each thread's children file under /proc; if the
// directory cannot be read, the list is empty.
std::vector<pid_t> ChildProcesses() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::istringstream in(ReadWhole(task.path().string() + "/children"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

// The helper's exit status decides validity, and its stderr message becomes the error; a line
// {"n":3,"s":"a"} comes back as "n n\t3" and "s s\ta", then an empty line.
bool ParseJsonLines(const std::string& lines, std::vector<JsonRecord>* records, std::string* error) {
  const Result parsed = RunProgram({"/usr/bin/python3", "-c", kJsonLinesScript}, lines);
  if (parsed.status != 0) {
    *error = parsed.err;
    return false;
  }
  records->clear();
  JsonRecord record;
  std::istringstream in(parsed.out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      // An empty line closes the current object, so an object with no members still gives an empty
      // record.
      records->push_back(std::move(record));
      record.clear();
      continue;
    }
    const size_t tab = line.find('\t');
    if (line.size() < 2 || tab == std::string::npos) {
      *error = "unexpected helper output: " + line;
      return false;
    }
    // The kind is the first character, the key runs from index 2 to the tab, and the text follows
    // it: "n count\t3" gives key count, kind n, text 3.
    record[line.substr(2, tab - 2)] = JsonField{line[0], line.substr(tab + 1)};
  }
  return true;
}

void ClientCommands::SetUpTestSuite() {
  // As subreaper, this process inherits servers that detach from the client, so teardown can find
  // and reap them through ChildProcesses.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  g_Suite = new Suite;
  std::string pattern = (std::filesystem::temp_directory_path() / "zv-client-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern becomes the name of the folder it created.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  g_Suite->folder = pattern;
  for (const char* sub : {"/registry", "/run", "/data"}) {
    ASSERT_EQ(::mkdir((pattern + sub).c_str(), 0700), 0);
  }
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"ZUDARAVID_REGISTRY", pattern + "/registry"},
                                    {"ZUDARAVID_RUNTIME_DIR", pattern + "/run"},
                                    {"ZUDARAVID_DATA_DIR", pattern + "/data"}}) {
    const char* old = ::getenv(name.c_str());
    g_Suite->savedEnvironment.emplace_back(name, old == nullptr ? std::string("\x01") : old);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The server's trace goes to a file (a detached server has no stderr); it looks for
  // configuration changes twice a second.
  std::ofstream(pattern + "/registry/machine.reg")
      << "Windows Registry Editor Version 5.00\n\n"
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE]\n"
      << "\"TraceLevel\"=dword:00000000\n"
      << "\"TraceFile\"=\"" << pattern << "/trace.log\"\n"
      << "\"ConfigurationUpdateRate\"=dword:000001f4\n";

  // The simulator serves the -e station lines on a device at line1 in the folder, the same path
  // the configured port opens.
  std::vector<std::string> simulator{SimProgram(), "--link", pattern + "/line1"};
  for (const char* line : kStation) {
    simulator.push_back("-e");
    simulator.push_back(line);
  }
  g_Suite->simulator = std::make_unique<Process>(simulator);
  ASSERT_TRUE(g_Suite->simulator->WaitForLine("link ", 30s)) << g_Suite->simulator->Output();

  // init must come before the add commands, which all work on the same database.
  Configure({"init"});
  Configure({"add", "port", "Line1", "--device", pattern + "/line1"});
  Configure({"add", "device", "Line1.Meter", "--station", "1"});
  Configure({"add", "folder", "Line1.Meter.Block"});
  Configure({"add", "item", "Line1.Meter.Count", "--kind", "holding-register", "--address", "1",
             "--type", "int16"});
  Configure({"add", "item", "Line1.Meter.Level", "--kind", "holding-register", "--address", "10",
             "--type", "float"});
  Configure({"add", "item", "Line1.Meter.Pump", "--kind", "coil", "--address", "1", "--type",
             "bool"});
  Configure({"add", "conversion", "Percent", "--raw-low", "0", "--raw-high", "1000", "--eu-low",
             "0", "--eu-high", "100"});
  // Pressure reads input register 5, which the station holds at 500, through the Percent
  // conversion.
  Configure({"add", "item", "Line1.Meter.Pressure", "--kind", "input-register", "--address", "5",
             "--type", "uint16", "--conversion", "Percent"});
  Configure({"add", "item", "Line1.Meter.Ticks", "--kind", "holding-register", "--address", "20",
             "--type", "uint16"});
  Configure({"add", "item", "Line1.Meter.Setpoint", "--kind", "holding-register", "--address",
             "30", "--type", "int16"});
  Configure({"add", "item", "Line1.Meter.Other", "--kind", "holding-register", "--address", "31",
             "--type", "int16"});
  Configure({"add", "item", "Line1.Meter.Block.Speed", "--kind", "holding-register",
             "--address", "50", "--type", "uint16"});

  const Result registered = RunProgram({ServerProgram(), "-RegServer"});
  ASSERT_EQ(registered.status, 0) << registered.err;
}

void ClientCommands::TearDownTestSuite() {
  if (g_Suite == nullptr) return;
  if (g_Suite->simulator) {
    // The simulator is stopped first, so the loops below see only servers.
    g_Suite->simulator->Signal(SIGTERM);
    EXPECT_EQ(g_Suite->simulator->Wait(30s), 0);
    g_Suite->simulator.reset();
  }
  // What is left are servers this suite started: asked to stop, given time, then killed.
  for (const pid_t pid : ChildProcesses()) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ChildProcesses().empty() && std::chrono::steady_clock::now() < deadline) {
    // Exited children are reaped each round, since a zombie still shows up in the children lists.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(20ms);
  }
  // Whatever is still running after 30 s is killed and waited for.
  for (const pid_t pid : ChildProcesses()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // The trace is printed only when a test failed, as the record of what the detached servers did.
  if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
    std::fprintf(stderr, "--- server trace ---\n%s",
                 ReadWhole(g_Suite->folder + "/trace.log").c_str());
  }
  for (const auto& [name, value] : g_Suite->savedEnvironment) {
    // "\x01" marks a variable that was unset before the suite.
    if (value == "\x01") {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::error_code ignored;
  // Errors are ignored, so a folder that is only partly removed does not fail teardown.
  std::filesystem::remove_all(g_Suite->folder, ignored);
  delete g_Suite;
  g_Suite = nullptr;
}

// These dereference g_Suite, so they work only after SetUpTestSuite.
std::string ClientCommands::Folder() { return g_Suite->folder; }
std::string ClientCommands::Database() { return g_Suite->folder + "/data/ZudaraVid.db"; }
Process& ClientCommands::Simulator() { return *g_Suite->simulator; }

Result ClientCommands::Client(const std::vector<std::string>& args) {
  std::vector<std::string> command{ClientProgram()};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(command);
}

std::vector<JsonRecord> ClientCommands::ClientJson(const std::vector<std::string>& args,
                                                  int* status) {
  std::vector<std::string> command{"--json"};
  command.insert(command.end(), args.begin(), args.end());
  const Result result = Client(command);
  *status = result.status;
  std::vector<JsonRecord> records;
  std::string error;
  // The client's output must be JSON lines; when it is not, the check fails without stopping the
  // test and shows both streams.
  EXPECT_TRUE(ParseJsonLines(result.out, &records, &error))
      << error << "\noutput:\n" << result.out << "\nerrors:\n" << result.err;
  return records;
}

void ClientCommands::Configure(const std::vector<std::string>& args) {
  std::vector<std::string> command{ConfigProgram()};
  // The database follows the program for most commands but comes after init's arguments:
  // {"add","port",...} runs program, database, add, port, ..., while {"init"} runs program, init,
  // database.
  if (args.empty() || args[0] != "init") command.push_back(Database());
  command.insert(command.end(), args.begin(), args.end());
  if (!args.empty() && args[0] == "init") command.push_back(Database());
  const Result result = RunProgram(command);
  ASSERT_EQ(result.status, 0) << result.err;
}

}  // namespace toolstest
