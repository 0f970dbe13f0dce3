#include "platform/broker/moduleexe.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/broker/activation.h"
#include "platform/broker/socket.h"
#include "platform/trace/trace.h"

namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// How long the idle exit waits for a starter to let go of the lock file (a starter holds it
// while a new server starts: bounded by its own start time-out).
constexpr DWORD kExitLockTimeoutMs = 60000;

// The process's module and the count of locks taken while there is none. g_ProcessModuleLock
// guards both and is held across a lock change of the process's module, so the module cannot
// go in between (it is never taken under a module's own m_Lock).
std::mutex g_ProcessModuleLock;
CVirtualModuleExeBase* g_ProcessModule = nullptr;
LONG g_LocksWithoutModule = 0;

}  // namespace

CVirtualModuleExeBase::CVirtualModuleExeBase() {
  std::lock_guard<std::mutex> lock(g_ProcessModuleLock);
  if (g_ProcessModule != nullptr) return;
  g_ProcessModule = this;
  m_LockCount = std::exchange(g_LocksWithoutModule, 0);
}

CVirtualModuleExeBase::~CVirtualModuleExeBase() {
  std::lock_guard<std::mutex> lock(g_ProcessModuleLock);
  if (g_ProcessModule != this) return;
  g_ProcessModule = nullptr;
  g_LocksWithoutModule = m_LockCount.load();
}

LONG LockProcessModule() {
  std::lock_guard<std::mutex> lock(g_ProcessModuleLock);
  return g_ProcessModule != nullptr ? g_ProcessModule->Lock() : ++g_LocksWithoutModule;
}

LONG UnlockProcessModule() {
  std::lock_guard<std::mutex> lock(g_ProcessModuleLock);
  return g_ProcessModule != nullptr ? g_ProcessModule->Unlock() : --g_LocksWithoutModule;
}

LONG GetProcessModuleLockCount() {
  std::lock_guard<std::mutex> lock(g_ProcessModuleLock);
  return g_ProcessModule != nullptr ? g_ProcessModule->GetLockCount() : g_LocksWithoutModule;
}

void CVirtualModuleExeBase::BlockStopSignals() {
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

LONG CVirtualModuleExeBase::Lock() {
  const LONG count = ++m_LockCount;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Activity;
  }
  m_Changed.notify_all();
  return count;
}

LONG CVirtualModuleExeBase::Unlock() {
  const LONG count = --m_LockCount;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Activity;
  }
  m_Changed.notify_all();
  return count;
}

void CVirtualModuleExeBase::PostQuit() {
  std::lock_guard<std::mutex> lock(m_Lock);
  if (m_QuitFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(m_QuitFd, &one, sizeof(one));
  }
}

HRESULT CVirtualModuleExeBase::Listen(std::vector<BrokerClass> classes) {
  // Suspended class objects create nothing; m_Creating lets the idle exit see a request that
  // passed the check before it suspended them (both sides use sequentially consistent order).
  for (BrokerClass& entry : classes) {
    entry.create = [this, create = std::move(entry.create)](IUnknown** object) {
      ++m_Creating;
      HRESULT hr = CO_E_SERVER_STOPPING;
      if (!m_Suspended) hr = create(object);
      --m_Creating;
      return hr;
    };
  }
  BrokerListenerOptions options;
  options.socketPath = ServerSocketPath(m_Options.folder, m_Options.appId);
  options.classes = std::move(classes);
  options.admitPeer = m_Options.admitPeer;
  options.callbackTimeoutMs = m_Options.callbackTimeoutMs;
  HRESULT hr = m_Listener.Start(options);
  if (hr == HResultFromErrno(EADDRINUSE)) {
    // A socket nobody listens on is left by a server that died: take its place.
    int fd = -1;
    const HRESULT probe = ConnectToSocket(options.socketPath, &fd);
    if (SUCCEEDED(probe)) {
      ::close(fd);
      ZV_TRACE(0, "The server is running already on %s", options.socketPath.c_str());
      return hr;
    }
    if (probe != RPC_E_SERVER_UNAVAILABLE) return hr;
    ::unlink(options.socketPath.c_str());
    hr = m_Listener.Start(options);
  }
  if (FAILED(hr)) return hr;
  if (::chmod(options.socketPath.c_str(), m_Options.socketMode) != 0) {
    const int error = errno;
    ZV_TRACE(0, "Cannot set the mode of %s: %s", options.socketPath.c_str(), std::strerror(error));
    m_Listener.Stop();
    return HResultFromErrno(error);
  }
  return S_OK;
}

HRESULT CVirtualModuleExeBase::Run(ModuleExeOptions options, std::vector<BrokerClass> classes) {
  m_Options = std::move(options);
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  const int quitFd = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd < 0 || quitFd < 0) {
    const int error = errno;
    if (signalFd >= 0) ::close(signalFd);
    if (quitFd >= 0) ::close(quitFd);
    return HResultFromErrno(error);
  }
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_QuitFd = quitFd;
    m_Stopping = false;
  }
  HRESULT hr = Listen(std::move(classes));
  std::thread monitor;
  if (SUCCEEDED(hr) && !m_Options.service) monitor = std::thread([this] { MonitorMain(); });

  while (SUCCEEDED(hr)) {
    pollfd waits[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      hr = HResultFromErrno(errno);
      break;
    }
    if (waits[0].revents & POLLIN) {
      signalfd_siginfo info;
      (void)!::read(signalFd, &info, sizeof(info));
      ZV_TRACE(1, "Stop requested by signal %u", info.ssi_signo);
      OnStopRequest();
      WaitForNoLocks(m_Options.stopGraceMs);
      break;
    }
    if (waits[1].revents & POLLIN) break;
  }

  {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Stopping = true;
    m_QuitFd = -1;
  }
  m_Changed.notify_all();
  if (monitor.joinable()) monitor.join();
  m_Listener.Stop();  // what clients still hold is released here
  ::close(signalFd);
  ::close(quitFd);
  return hr;
}

void CVirtualModuleExeBase::WaitForNoLocks(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  m_Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [this] { return m_LockCount.load() <= 0; });
}

void CVirtualModuleExeBase::MonitorMain() {
  std::unique_lock<std::mutex> lock(m_Lock);
  uint64_t seen = m_Activity;
  const auto changed = [this, &seen] { return m_Stopping || m_Activity != seen; };
  for (;;) {
    if (m_Stopping) return;
    if (m_LockCount.load() > 0) {
      m_Changed.wait(lock, changed);
    } else if (!m_Changed.wait_for(lock, std::chrono::milliseconds(m_Options.shutdownTimeoutMs),
                                   changed)) {
      // No client and no change for the whole time.
      lock.unlock();
      const bool ended = TryIdleExit();
      lock.lock();
      if (ended) return;
    }
    seen = m_Activity;
  }
}

bool CVirtualModuleExeBase::TryIdleExit() {
  CServerStartLock startLock;
  const HRESULT hr =
      startLock.Acquire(ServerLockPath(m_Options.folder, m_Options.appId), kExitLockTimeoutMs);
  if (FAILED(hr)) return false;  // try again after the next idle time
  m_Suspended = true;
  if (m_LockCount.load() > 0 || m_Creating.load() > 0) {
    m_Suspended = false;
    return false;
  }
  ZV_TRACE(2, "No client for %u ms: the server ends", m_Options.shutdownTimeoutMs);
  // From here on nobody can reach the class objects: the socket goes before the lock file is
  // let go, so the next starter finds no server and starts a new one.
  m_Listener.Stop();
  startLock.Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(m_Options.pauseMs));
  PostQuit();
  return true;
}
