/*
 * Finds or starts the local server behind a registered class and creates an object in it through a
 * Unix socket. BrokerCoCreateInstance reads the class registration, user classes before machine
 * classes, picks a runtime folder and tries the server's socket. When nobody serves, it prepares
 * the folder, takes a per-AppID file lock so that one starter runs at a time, tries again, then
 * starts the LocalServer32 program detached. It then polls the socket every 20 ms until the server
 * answers, ends, or the start timeout runs out; socket and lock file are named by the AppID inside
 * that folder.
 */
#include "platform/broker/activation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/broker/socket.h"
#include "platform/registry/registry.h"
#include "platform/trace/trace.h"

namespace {

constexpr const char16_t* kUserClasses = u"Software\\Classes";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A REG_SZ of the class registration: the user's classes first, then the machine's.
bool ReadClassString(const WString& subKey, WStringView valueName, WString* value) {
  // HKEY_CURRENT_USER\Software\Classes\<subKey> is tried first; the machine's key is read only
  // when that read fails.
  return RegReadString(HKEY_CURRENT_USER, WString(kUserClasses) + u"\\" + subKey, valueName,
                       value) ||
         RegReadString(HKEY_CLASSES_ROOT, subKey, valueName, value);
}

void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Runs `program` in a session of its own, detached from this process: a grandchild, so that
// nobody here has to reap it, with its standard streams on /dev/null, the default signal
// handling and mask, and no other descriptor of this process. *pid is the program's process.
HRESULT StartDetached(const std::string& program, pid_t* pid) {
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int report[2];  // the grandchild's pid, then errno if exec failed; closed by a successful exec
  // O_CLOEXEC lets a successful execv close the write end, so the parent's read sees end of file
  // instead of an error number.
  if (::pipe2(report, O_CLOEXEC) != 0) return HResultFromErrno(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return HResultFromErrno(error);
  }
  // The child becomes a session leader, forks the grandchild, reports its pid and exits at once,
  // so the waitpid below returns quickly and the grandchild no longer has this process as parent.
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    // A failed second fork writes a negative pid and exits with status 1; the parent then takes
    // the report as ECHILD.
    if (grandchild != 0) {
      (void)!::write(report[1], &grandchild, sizeof(grandchild));
      ::_exit(grandchild < 0 ? 1 : 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(signal, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // Every other descriptor goes but the report pipe, which exec closes.
    const unsigned keep = static_cast<unsigned>(report[1]);
    // Skipped when the pipe is descriptor 3, where the range 3 to keep − 1 would be empty.
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0u, 0);
    ::execv(program.c_str(), argv);
    // Reached only when execv failed: the errno goes through the pipe and exit code 127 ends the
    // grandchild.
    const int error = errno;
    (void)!::write(report[1], &error, sizeof(error));
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaps the intermediate child, retrying on EINTR; its exit status is not examined.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  int execError = 0;
  ssize_t n;
  while ((n = ::read(report[0], &grandchild, sizeof(grandchild))) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof(grandchild)) && grandchild > 0) {
    // Waits until the grandchild either execs, which closes the pipe so the read returns 0, or
    // writes its errno.
    while ((n = ::read(report[0], &execError, sizeof(execError))) < 0 && errno == EINTR) {
    }
    // Anything short of a full errno, end of file included, counts as a successful exec.
    if (n != static_cast<ssize_t>(sizeof(execError))) execError = 0;
  } else {
    // No valid pid means the second fork failed or the child ended before reporting.
    execError = ECHILD;
  }
  ::close(report[0]);
  if (execError != 0) {
    ZV_TRACE(0, "Broker: cannot run the server %s: %s", program.c_str(), std::strerror(execError));
    return CO_E_SERVER_EXEC_FAILURE;
  }
  *pid = grandchild;
  return S_OK;
}

// Gone, or a zombie nobody has reaped yet (its parent, the init process, may be slow to).
bool ProcessEnded(pid_t pid) {
  // Signal 0 only probes: ESRCH means no such process, while EPERM or any other failure counts as
  // still running.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // An unreadable or empty stat file counts as still running, so the caller keeps waiting until
  // its deadline.
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof(stat) - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string text(stat, static_cast<size_t>(n));
  const size_t close = text.rfind(')');  // the state follows the command name's ") "
  // The command name may itself hold ')', hence rfind; for "123 (srv) Z 1 ..." the ')' is at index
  // 8 and the state text[10] is 'Z'.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

// Gives <folder>/<GuidToString(appId)>.socket; the lock path below differs only in its suffix.
std::string ServerSocketPath(const std::string& folder, REFGUID appId) {
  return folder + "/" + GuidToString(appId) + ".socket";
}

std::string ServerLockPath(const std::string& folder, REFGUID appId) {
  return folder + "/" + GuidToString(appId) + ".lock";
}

std::string UserRuntimeFolder() {
  std::string base = Environment("XDG_RUNTIME_DIR");
  // A missing or relative XDG_RUNTIME_DIR falls back to /run/user/<uid>; if that folder is absent,
  // the empty result means no runtime folder.
  if (base.empty() || base[0] != '/') base = "/run/user/" + std::to_string(::getuid());
  if (!IsFolder(base)) return std::string();
  // The zudaravid subfolder is neither checked nor made here; PreparePrivateFolder does that.
  return base + "/zudaravid";
}

// Order: ZUDARAVID_RUNTIME_DIR as given, then the service folder if it already holds this AppID's
// socket, then the user's folder.
std::string ClientRuntimeFolder(REFGUID appId) {
  const std::string configured = Environment("ZUDARAVID_RUNTIME_DIR");
  if (!configured.empty()) return configured;
  if (IsSocket(ServerSocketPath(kServiceRuntimeFolder, appId))) return kServiceRuntimeFolder;
  return UserRuntimeFolder();
}

HRESULT PreparePrivateFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return E_INVALIDARG;
  // An existing folder is accepted and checked below; mode 0700 applies only when the folder is
  // made here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    ZV_TRACE(0, "Broker: cannot make the folder %s: %s", folder.c_str(), std::strerror(error));
    return HResultFromErrno(error);
  }
  struct stat st;
  // lstat, not stat, so a symbolic link at the path fails the S_ISDIR check instead of being
  // followed.
  if (::lstat(folder.c_str(), &st) != 0) return HResultFromErrno(errno);
  // The owner must be the effective user and no group or other permission bit may be set; mode
  // 0750 fails, since 0750 & 0077 is 050.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    ZV_TRACE(0, "Broker: the folder %s is not a private folder of this user", folder.c_str());
    return E_ACCESSDENIED;
  }
  return S_OK;
}

HRESULT BrokerCLSIDFromProgID(WStringView progId, CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = GUID_NULL;
  // Empty ProgIDs and ones holding a backslash are refused, so the lookup stays on the single key
  // <ProgID>\CLSID.
  if (progId.empty() || progId.find(u'\\') != WStringView::npos) return CO_E_CLASSSTRING;
  WString text;
  // The default value of <ProgID>\CLSID must hold a parseable GUID; any failure leaves *clsid at
  // GUID_NULL.
  if (!ReadClassString(WString(progId) + u"\\CLSID", u"", &text)) return CO_E_CLASSSTRING;
  const auto parsed = GuidFromString(WideToUtf8(text));
  if (!parsed) return CO_E_CLASSSTRING;
  *clsid = *parsed;
  return S_OK;
}

HRESULT BrokerGetClassRegistration(REFCLSID clsid, BrokerClassRegistration* registration) {
  const WString key = u"CLSID\\" + Utf8ToWide(GuidToString(clsid));
  WString server, appId;
  // A non-empty default value of LocalServer32 and an AppID value on the class key are both
  // required; otherwise the class counts as not registered.
  if (!ReadClassString(key + u"\\LocalServer32", u"", &server) || server.empty() ||
      !ReadClassString(key, u"AppID", &appId)) {
    return REGDB_E_CLASSNOTREG;
  }
  const auto parsed = GuidFromString(WideToUtf8(appId));
  if (!parsed) return REGDB_E_CLASSNOTREG;
  // *registration is written only on success.
  registration->localServer = WideToUtf8(server);
  registration->appId = *parsed;
  return S_OK;
}

HRESULT BrokerCoCreateInstance(REFCLSID clsid, REFIID iid, void** object, DWORD startTimeoutMs) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  BrokerClassRegistration registration;
  HRESULT hr = BrokerGetClassRegistration(clsid, &registration);
  if (FAILED(hr)) return hr;
  // Read separately so the start path below knows whether the folder came from the environment.
  const std::string configured = Environment("ZUDARAVID_RUNTIME_DIR");
  const std::string folder = ClientRuntimeFolder(registration.appId);
  if (folder.empty()) {
    ZV_TRACE(0, "Broker: no runtime folder for the server of %s", GuidToString(clsid).c_str());
    return CO_E_SERVER_EXEC_FAILURE;
  }
  const std::string socket = ServerSocketPath(folder, registration.appId);
  // One deadline covers both the lock wait and the server start; left() gives the milliseconds
  // remaining, never negative.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
  const auto left = [&deadline] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
    return static_cast<DWORD>(std::max<long long>(ms, 0));
  };
  // No server, or one that is ending (it may close a connection before it answered).
  const auto unserved = [](HRESULT result) {
    return result == RPC_E_SERVER_UNAVAILABLE || result == CO_E_SERVER_STOPPING ||
           result == RPC_E_DISCONNECTED;
  };

  hr = BrokerCreateInstance(socket, clsid, iid, object);
  // A socket this user may not reach is the server refusing the user, as its credential check
  // does.
  if (hr == HResultFromErrno(EACCES)) return E_ACCESSDENIED;
  if (!unserved(hr)) return hr;

  // Nobody serves: start the server, unless another starter does so meanwhile. The system
  // service is started by the system alone; a folder named by ZUDARAVID_RUNTIME_DIR is made
  // when missing and otherwise taken as it is; the user's own folder must be private.
  if (configured.empty() && folder == kServiceRuntimeFolder) return hr;
  // A configured folder is made with mode 0700 if missing, with no ownership or mode check.
  if (!configured.empty()) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return HResultFromErrno(errno);
  } else {
    hr = PreparePrivateFolder(folder);
    if (FAILED(hr)) return hr;
  }
  CServerStartLock lock;
  // The lock serializes starters of this AppID across processes and waits only for the time left.
  hr = lock.Acquire(ServerLockPath(folder, registration.appId), left());
  if (FAILED(hr)) return hr;
  // Tried again under the lock, since a starter that held it first may have brought the server up
  // meanwhile.
  hr = BrokerCreateInstance(socket, clsid, iid, object);
  if (!unserved(hr)) return hr;
  pid_t server = -1;
  ZV_TRACE(2, "Broker: starting %s", registration.localServer.c_str());
  hr = StartDetached(registration.localServer, &server);
  if (FAILED(hr)) return hr;
  // Success, or any failure other than the unserved ones, ends the loop at once.
  for (;;) {
    hr = BrokerCreateInstance(socket, clsid, iid, object);
    if (!unserved(hr)) return hr;
    // A server that exits before serving is caught here instead of waiting out the timeout.
    if (ProcessEnded(server)) {
      ZV_TRACE(0, "Broker: the server %s ended before it served", registration.localServer.c_str());
      return CO_E_SERVER_EXEC_FAILURE;
    }
    // The deadline is checked only after an attempt, so a zero timeout still tries once.
    if (left() == 0) {
      ZV_TRACE(0, "Broker: the server %s did not serve in time", registration.localServer.c_str());
      return CO_E_SERVER_EXEC_FAILURE;
    }
    SleepMs(20);
  }
}

bool AdmitSameUserOrGroup(const BrokerPeerCredentials& peer) {
  // Root and this process's effective user are admitted; otherwise the peer's primary or
  // supplementary groups must include this process's effective group.
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  const gid_t group = ::getegid();
  return peer.gid == group ||
         std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

// Releases on destruction, so the lock in BrokerCoCreateInstance is held until that function
// returns.
CServerStartLock::~CServerStartLock() { Release(); }

HRESULT CServerStartLock::Acquire(const std::string& path, DWORD timeoutMs) {
  // Releasing first makes a repeated Acquire drop any lock already held.
  Release();
  // O_NOFOLLOW makes a symbolic link at the lock path fail to open.
  m_Fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_Fd < 0) {
    const int error = errno;
    ZV_TRACE(0, "Broker: cannot open the lock file %s: %s", path.c_str(), std::strerror(error));
    return HResultFromErrno(error);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The non-blocking flock is retried every 10 ms until the deadline, EINTR counting like a held
  // lock; a zero timeout tries once.
  while (::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      // On failure the descriptor is closed, so m_Fd is −1 again.
      Release();
      return HResultFromErrno(error);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Release();
      ZV_TRACE(0, "Broker: the lock file %s stayed locked", path.c_str());
      return RPC_E_TIMEOUT;
    }
    SleepMs(10);
  }
  return S_OK;
}

// An m_Fd of −1 means no lock is held, so Release may be called any number of times.
void CServerStartLock::Release() {
  if (m_Fd >= 0) {
    ::close(m_Fd);  // closing the descriptor releases the lock
    m_Fd = -1;
  }
}
