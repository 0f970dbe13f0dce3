/*
 * Finds, reads and rewrites hive files, and reports each failure as a Win32 code plus a per-thread
 * text set through Problem. LoadHive reads through ReadHive and takes no lock. ModifyHive creates
 * the hive's folder and holds an exclusive flock through HiveLock. Under that lock it re-reads
 * through ReadHive and runs the caller's change. Only when the change reports something changed
 * does SaveHive write a temporary file and rename it over the hive, using the old file's stat so
 * that mode and owner carry over.
 */
#include "platform/registry/hivefile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/registry/registry.h"

namespace {

thread_local std::string t_LastError;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A set, non-empty HOME wins even when that folder is missing; only otherwise is the password
// database asked. An empty answer makes HivePath return no user hive.
std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// Parent of a path: "/a/b" gives "/a", "/a" gives "/", and a bare "x" gives "."; MakeFolders stops
// its recursion at these last two.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

LONG Problem(LONG code, const std::string& text) {
  t_LastError = text;
  return code;
}

LONG SystemProblem(LONG general, const std::string& path, const char* doing, int error) {
  // Permission and read-only-filesystem errors become ERROR_ACCESS_DENIED so callers can tell them
  // apart; any other errno keeps the general code.
  const LONG code = (error == EACCES || error == EPERM || error == EROFS) ? ERROR_ACCESS_DENIED : general;
  return Problem(code, path + ": " + doing + ": " + std::strerror(error));
}

// Opens the hive file: ERROR_SUCCESS with *fd >= 0, or with *fd < 0 when there is no file.
LONG OpenHive(const std::string& path, int* fd) {
  *fd = -1;
  if (path.empty()) return ERROR_SUCCESS;  // no folder for it: an empty hive
  *fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // ENOENT is not an error: *fd stays negative and the caller treats the hive as empty.
  if (*fd < 0 && errno != ENOENT) return SystemProblem(ERROR_CANTREAD, path, "cannot open", errno);
  return ERROR_SUCCESS;
}

// The hive is reset first, so a missing file yields an empty hive of the right kind; *exists tells
// ModifyHive whether *info holds an old file's status.
LONG ReadHive(HiveKind kind, const std::string& path, Hive* hive, struct stat* info, bool* exists) {
  *hive = Hive(kind);
  *exists = false;
  int fd = -1;
  LONG rc = OpenHive(path, &fd);
  if (rc != ERROR_SUCCESS || fd < 0) return rc;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return SystemProblem(ERROR_CANTREAD, path, "cannot read", error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  // fstat runs on the descriptor just read, so mode, owner and time describe those bytes even if
  // the hive is renamed over meanwhile; errno is saved because close may change it.
  const int statResult = fstat(fd, info);
  const int statError = errno;
  close(fd);
  if (statResult != 0) return SystemProblem(ERROR_CANTREAD, path, "cannot stat", statError);
  *exists = true;

  std::string error;
  // ERROR_BADDB here stops ModifyHive before the change runs, so a malformed file is never
  // rewritten.
  if (!ParseHive(bytes, path, hive, &error)) return Problem(ERROR_BADDB, error);
  // Seconds and nanoseconds are summed: 10 s and 250000000 ns give a time point 10.25 s after the
  // epoch, then converted to a FILETIME.
  hive->modified = SystemClockToFileTime(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info->st_mtim.tv_sec) + std::chrono::nanoseconds(info->st_mtim.tv_nsec))));
  return ERROR_SUCCESS;
}

// Creates the folder and the folders above it.
LONG MakeFolders(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return ERROR_SUCCESS;
    return SystemProblem(ERROR_CANTWRITE, folder, "cannot create folder", ENOTDIR);
  }
  // Parents are made first; EEXIST from mkdir is accepted because another process may create the
  // folder between the stat and the mkdir.
  if (folder != "/" && folder != ".") {
    LONG rc = MakeFolders(Folder(folder));
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    return SystemProblem(ERROR_CANTWRITE, folder, "cannot create folder", errno);
  }
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the hive file atomically; `previous` (the replaced file's status, or null) gives the
// new file the old one's mode and owner.
LONG SaveHive(const std::string& path, const Hive& hive, const struct stat* previous) {
  const std::string temporary = path + ".tmp";
  const std::string bytes = SerializeHive(hive);
  unlink(temporary.c_str());  // left over by a writer that died; we hold the lock
  // O_EXCL refuses a file that appeared after the unlink instead of writing into it; the old mode
  // is then copied by fchmod, not left to the umask.
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SystemProblem(ERROR_CANTWRITE, temporary, "cannot create", errno);
  if (previous != nullptr) {
    (void)fchmod(fd, previous->st_mode & 07777);
    // Keeps the owner when root changes a hive that belongs to the service's user; fails
    // harmlessly for anyone else.
    if (previous->st_uid != geteuid() || previous->st_gid != getegid()) {
      (void)fchown(fd, previous->st_uid, previous->st_gid);
    }
  }
  const char* doing = nullptr;
  int failure = 0;
  // Records only the first failing step with its errno, so later steps are skipped and the report
  // names the real cause.
  auto fail = [&](const char* what) {
    doing = what;
    failure = errno;
  };
  if (!WriteAll(fd, bytes)) {
    fail("cannot write");
  } else if (fsync(fd) != 0) {
    fail("cannot sync");
  }
  // close can report a delayed write error, but it never replaces an earlier one.
  if (close(fd) != 0 && doing == nullptr) fail("cannot close");
  if (doing == nullptr && rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace the hive");
  if (doing != nullptr) {
    unlink(temporary.c_str());
    return SystemProblem(ERROR_CANTWRITE, path, doing, failure);
  }
  // The rename is durable once the folder is.
  int folder = open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)fsync(folder);
    close(folder);
  }
  return ERROR_SUCCESS;
}

// Holds the exclusive lock of a hive while it lives.
class HiveLock {
 public:
  explicit HiveLock(const std::string& path) : m_Path(path + ".lock") {}
  ~HiveLock() {
    if (m_Fd >= 0) close(m_Fd);  // releases the flock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

  LONG Acquire() {
    // Read-only is enough for flock, so a lock file that root created does not lock out the
    // service's user.
    m_Fd = open(m_Path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (m_Fd < 0) return SystemProblem(ERROR_CANTWRITE, m_Path, "cannot open the lock file", errno);
    // Blocks until the lock is free; an interruption by a signal restarts the wait.
    while (flock(m_Fd, LOCK_EX) != 0) {
      if (errno != EINTR) return SystemProblem(ERROR_CANTWRITE, m_Path, "cannot lock", errno);
    }
    return ERROR_SUCCESS;
  }

 private:
  std::string m_Path;
  int m_Fd = -1;
};

}  // namespace

// With neither variable set and HOME=/home/u, the user hive is /home/u/.config/zudaravid/user.reg;
// the machine hive never looks at HOME.
std::string HivePath(HiveKind kind) {
  const char* file = kind == HiveKind::Machine ? "machine.reg" : "user.reg";
  const std::string shared = Env("ZUDARAVID_REGISTRY");
  if (!shared.empty()) return shared + "/" + file;
  if (kind == HiveKind::Machine) return std::string("/etc/zudaravid/") + file;
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/zudaravid/" + file;
}

LONG LoadHive(HiveKind kind, Hive* hive) {
  t_LastError.clear();
  struct stat info {};
  bool exists = false;
  return ReadHive(kind, HivePath(kind), hive, &info, &exists);
}

LONG ModifyHive(HiveKind kind, const std::function<LONG(Hive& hive, bool* changed)>& change) {
  t_LastError.clear();
  const std::string path = HivePath(kind);
  if (path.empty()) return Problem(ERROR_CANTWRITE, "user hive: no home folder to keep it in");
  LONG rc = MakeFolders(Folder(path));
  if (rc != ERROR_SUCCESS) return rc;
  // The lock is taken after the folder exists, since the lock file lives beside the hive. It is
  // held until return, across the re-read, the change and the save.
  HiveLock lock(path);
  rc = lock.Acquire();
  if (rc != ERROR_SUCCESS) return rc;

  Hive hive(kind);
  struct stat info {};
  bool exists = false;
  rc = ReadHive(kind, path, &hive, &info, &exists);
  if (rc != ERROR_SUCCESS) return rc;
  bool changed = false;
  rc = change(hive, &changed);
  // A failing change, or one that leaves *changed false, writes nothing.
  if (rc != ERROR_SUCCESS || !changed) return rc;
  return SaveHive(path, hive, exists ? &info : nullptr);
}

std::string LastHiveError() { return t_LastError; }
