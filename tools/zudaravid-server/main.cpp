// zudaravid-server: the data server program. Registers its classes, or serves them until no
// client has held any of its objects for a while (or, as the system service, until it is
// stopped).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/trace/trace.h"
#include "zudaravid/runtime/modbusrtulocalserver.h"

namespace {

// Printed as is by --help or -h, which then exits with 0 at once; the switches it lists are the
// ones the argument loop in main recognizes.
constexpr const char* kUsage =
    "Usage: zudaravid-server [OPTION]\n"
    "Serves the ZudaraVid DA server, AE server and manager classes to local clients. A client\n"
    "that creates one of them starts the server when it is not running; the server ends 5\n"
    "seconds after its last client let go.\n"
    "\n"
    "  -RegServer            register the classes for every user of this machine\n"
    "  -UnregServer          remove that registration\n"
    "  -RegServerPerUser     register the classes for the current user only\n"
    "  -UnregServerPerUser   remove that registration\n"
    "  --service             run as the system service: keep running without clients, until\n"
    "                        SIGTERM\n"
    "  --help                show this help and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "The registration switches may start with '-' or '/' and are accepted in any letter case.\n"
    "Environment: ZUDARAVID_REGISTRY (settings and registration folder), ZUDARAVID_RUNTIME_DIR\n"
    "(socket folder), ZUDARAVID_DATA_DIR (folder of the default configuration database).\n";

// Serve is the default when no registration switch is given; Register and RegisterPerUser, and
// likewise the two Unregister actions, share one branch in main and differ only in the per-user
// flag they pass.
enum class Action { Serve, Register, Unregister, RegisterPerUser, UnregisterPerUser };

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which
// it does not accept.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The registration switch an argument names ("-RegServer", "/regserver", ...), if any.
bool RegistrationSwitch(const std::string& argument, Action* action) {
  // A prefix alone ("-" or "/") is no switch; "--regserver" loses only its first '-', becomes
  // "-regserver", matches nothing and ends up among the unknown arguments.
  if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) return false;
  // Only the first character is dropped before case folding, so "/RegServer", "-REGSERVER" and
  // "-regserver" all yield "regserver".
  const std::string name = Lower(argument.substr(1));
  if (name == "regserver") *action = Action::Register;
  else if (name == "unregserver") *action = Action::Unregister;
  else if (name == "regserverperuser") *action = Action::RegisterPerUser;
  else if (name == "unregserverperuser") *action = Action::UnregisterPerUser;
  else return false;
  // The action is written only on a match, so a false return leaves the caller's variable as it
  // was.
  return true;
}

// The path of the running executable, read from /proc/self/exe, for the registration to record;
// empty when readlink fails or returns nothing.
std::string ProgramPath() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  // readlink writes no terminating NUL, so the string is built from exactly n bytes.
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// Turns an HRESULT into the exit status: 0 when SUCCEEDED, else 1 after a line on stderr naming
// the step and HResultToString's text for the code.
int Report(const char* what, HRESULT hr) {
  if (SUCCEEDED(hr)) return 0;
  std::fprintf(stderr, "zudaravid-server: %s failed: %s\n", what, HResultToString(hr).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that the stop signals reach the main loop only.
  CVirtualModuleExeBase::BlockStopSignals();

  Action action = Action::Serve;
  bool service = false;
  std::vector<std::string> unknown;
  // --help and --version end the program at the point they appear, so "x --help" prints the usage
  // without warning about "x", and later arguments are never looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("zudaravid-server %s\n", ZV_VERSION);
      return 0;
    }
    // The flag only reaches RunServer; given together with a registration switch it is accepted
    // and has no effect.
    if (argument == "--service") {
      service = true;
      continue;
    }
    // Left uninitialized; it is read only after RegistrationSwitch returned true and so wrote it.
    Action found;
    if (RegistrationSwitch(argument, &found)) {
      // The first registration switch decides, as the first one is acted on.
      if (action == Action::Serve) action = found;
      continue;
    }
    // Unknown arguments are not fatal: they are warned about after the loop and the chosen action
    // still runs.
    unknown.push_back(argument);
  }
  for (const std::string& argument : unknown) {
    std::fprintf(stderr, "zudaravid-server: warning: '%s' is not understood and is ignored\n",
                 argument.c_str());
  }

  // Registered before the module is made and unregistered after the inner block below ends, so the
  // module's whole life, its destructor included, lies between the two calls.
  RegisterTraceSource(u"ZudaraVid", u"SOFTWARE\\Orvane\\ZudaraVid DA and ZudaraVid AE");
  int status = 0;
  {
    CZudaraVidModule module;
    switch (action) {
      case Action::Register:
      case Action::RegisterPerUser: {
        // An empty path becomes E_FAIL, so Report prints "registration failed" and the status is 1
        // without RegisterServer being called.
        const std::string path = ProgramPath();
        status = Report("registration",
                        path.empty() ? E_FAIL
                                     : module.RegisterServer(action == Action::RegisterPerUser,
                                                             path));
        break;
      }
      case Action::Unregister:
      case Action::UnregisterPerUser:
        // Unregistration needs no program path, only the per-user flag.
        status = Report("unregistration",
                    module.UnregisterServer(action == Action::UnregisterPerUser));
        break;
      case Action::Serve:
        status = Report("serving", module.RunServer(service));
        break;
    }
  }
  UnregisterTraceSource();
  // 0 when the chosen action succeeded, 1 when Report printed a failure.
  return status;
}
