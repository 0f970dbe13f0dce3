// The executable module of a server process: its class objects served on the broker's socket,
// the module lock count, the main loop and the delayed exit.
//
// Lifetime: every object a client holds counts as a lock on the module (Lock/Unlock, or
// LockProcessModule/UnlockProcessModule for objects that do not know the module). Once the
// count is 0 and stays so for `shutdownTimeoutMs` (counted from the last change, and from the
// start when no client ever came), the module takes the server's lock file, suspends its class
// objects (requests answer CO_E_SERVER_STOPPING), and, unless a lock was taken meanwhile,
// removes its socket, lets go of the lock file, pauses `pauseMs` and ends the loop. A lock taken
// meanwhile resumes the class objects and the wait starts again. A service (`service`) never
// ends for want of clients.
//
// SIGTERM and SIGINT end the loop too: the module first tells its clients (OnStopRequest), then
// gives them at most `stopGraceMs` to let go of what they hold, then stops serving (what they
// still hold is released) and ends with S_OK. BlockStopSignals must run before the process makes
// its first thread, so that the signals reach the main loop and no other thread.
//
// Threads: Run blocks the calling (main) thread; the idle monitor is a thread of the module's
// own; class objects and Lock/Unlock run on the broker's worker threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/broker/broker.h"

struct ModuleExeOptions {
  GUID appId = GUID_NULL;
  std::string folder;       // where the socket and the lock file live
  bool service = false;     // no exit for want of clients
  // Mode of the socket file (the folder's mode decides who may reach it).
  unsigned socketMode = 0660;
  DWORD shutdownTimeoutMs = 5000;
  DWORD pauseMs = 1000;
  DWORD stopGraceMs = 5000;
  // How long a call-back to a client may take (broker.h); INFINITE for no bound.
  DWORD callbackTimeoutMs = 30000;
  // Whom the listener admits (broker.h); unset: everybody who can reach the socket.
  std::function<bool(const BrokerPeerCredentials&)> admitPeer;
};

class CVirtualModuleExeBase {
 public:
  // The first module made is the process's module (below) while it lives.
  CVirtualModuleExeBase();
  virtual ~CVirtualModuleExeBase();
  CVirtualModuleExeBase(const CVirtualModuleExeBase&) = delete;
  CVirtualModuleExeBase& operator=(const CVirtualModuleExeBase&) = delete;

  // Blocks SIGTERM and SIGINT in the calling thread and every thread it makes afterwards.
  static void BlockStopSignals();

  // Any thread: the module lock count; answers the count after the change.
  LONG Lock();
  LONG Unlock();
  LONG GetLockCount() const { return m_LockCount.load(); }

  // Serves `classes` and runs the main loop until the module ends (above): S_OK. Fails before
  // serving when the socket cannot be made: HResultFromErrno(EADDRINUSE) when a server of the
  // same AppID listens already (a socket left by a server that died is replaced).
  [[nodiscard]] HRESULT Run(ModuleExeOptions options, std::vector<BrokerClass> classes);
  // Any thread: ends the main loop (the quit request).
  void PostQuit();

 protected:
  // Main thread, on SIGTERM or SIGINT, while the module still serves: tell the clients.
  virtual void OnStopRequest() {}

 private:
  void MonitorMain();
  // The idle exit: true when the module stopped serving and the loop may end.
  bool TryIdleExit();
  void WaitForNoLocks(DWORD timeoutMs);
  HRESULT Listen(std::vector<BrokerClass> classes);

  ModuleExeOptions m_Options;
  CBrokerListener m_Listener;
  std::atomic<LONG> m_LockCount{0};
  std::atomic<bool> m_Suspended{false};
  std::atomic<int> m_Creating{0};  // class object requests running

  std::mutex m_Lock;  // guards the members below
  std::condition_variable m_Changed;
  uint64_t m_Activity = 0;  // counts lock changes, so the monitor sees any since it looked
  bool m_Stopping = false;  // the loop is ending: the monitor ends too
  int m_QuitFd = -1;        // eventfd the main loop waits on (with the signals)
};

// The process's one module lock count, for objects that keep the process alive without knowing
// its module (a client's DA server object and its groups, which may outlive it): the lock count
// of the process's module, or of the process alone while it has none (a client that runs the
// engine in its own process, tests). A module made later takes over the count taken before it,
// and hands it back when it goes. Any thread; each answers the count after the change.
LONG LockProcessModule();
LONG UnlockProcessModule();
LONG GetProcessModuleLockCount();
