// Activation: creating an object of a registered class, wherever its server runs, starting the
// server when nobody serves the class yet.
//
// A class is registered in the registry hive (machine: HKEY_CLASSES_ROOT; one user:
// HKEY_CURRENT_USER\Software\Classes, which wins): its ProgID's "CLSID" subkey names the class,
// and the class's key "CLSID\{clsid}" holds "LocalServer32" (the server program) and the value
// "AppID". Every class of one AppID is served by one process, on one socket named from the AppID
// ("{APPID}.socket"), in the first of these folders that applies:
//   1. $ZUDARAVID_RUNTIME_DIR;
//   2. /run/zudaravid, when the system service's socket is there;
//   3. the user's runtime folder: $XDG_RUNTIME_DIR/zudaravid, else /run/user/<uid>/zudaravid.
// A folder that may be shared with other users (/tmp) is never used.
//
// Starting a server: the starter takes the lock file "{APPID}.lock" of the folder, connects once
// more (another starter may have won meanwhile), and otherwise runs the LocalServer32 program
// detached from itself (own session, standard streams on /dev/null, no other descriptors) and
// waits for it to listen. An exiting server takes the same lock while it stops accepting and
// removes its socket, so a starter sees either a server that still serves or none at all.
#pragma once

#include <string>

#include "platform/broker/broker.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/olestr.h"

// The server program could not be started, or ended before it listened.
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);
// The server is stopping: its class objects no longer create objects. Activation tries again.
constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80080008);
// A ProgID that is not registered.
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3);

// The folder of the system service's socket.
inline constexpr const char* kServiceRuntimeFolder = "/run/zudaravid";

// "{APPID}.socket" and "{APPID}.lock" in `folder`.
std::string ServerSocketPath(const std::string& folder, REFGUID appId);
std::string ServerLockPath(const std::string& folder, REFGUID appId);

// The user's runtime folder for servers: $XDG_RUNTIME_DIR/zudaravid, else
// /run/user/<uid>/zudaravid. Empty when neither base folder exists.
std::string UserRuntimeFolder();
// The folder a client finds the server of `appId` in (order above). Empty when none applies.
std::string ClientRuntimeFolder(REFGUID appId);

// Makes `folder` (and a missing parent) owned by this user with mode 0700, or checks that an
// existing one is a folder of this user that nobody else may enter. S_OK, or E_ACCESSDENIED for
// a folder of someone else or one others may enter; HResultFromErrno otherwise.
HRESULT PreparePrivateFolder(const std::string& folder);

// The class of a ProgID: the user's registration first, then the machine's. CO_E_CLASSSTRING
// when neither has it.
HRESULT BrokerCLSIDFromProgID(WStringView progId, CLSID* clsid);

struct BrokerClassRegistration {
  std::string localServer;  // the server program's path
  GUID appId = GUID_NULL;
};
// The registration of a class (user's first, then machine's). REGDB_E_CLASSNOTREG without a
// LocalServer32 or a valid AppID.
HRESULT BrokerGetClassRegistration(REFCLSID clsid, BrokerClassRegistration* registration);

// Creates an object of a registered class and answers its interface `iid` in *object (a proxy).
// Starts the server when nobody listens; waits at most `startTimeoutMs` for it. Besides the
// results of BrokerCreateInstance: REGDB_E_CLASSNOTREG, CO_E_SERVER_EXEC_FAILURE (the program
// cannot be run, ended before it listened, or did not listen in time), and E_ACCESSDENIED when
// the server refused this user (its credential check, or a socket folder this user may not
// enter).
[[nodiscard]] HRESULT BrokerCoCreateInstance(REFCLSID clsid, REFIID iid, void** object,
                                             DWORD startTimeoutMs = 30000);

// The server's rule for its peers: this process's user, root, or a member of this process's
// group (as primary or supplementary group).
bool AdmitSameUserOrGroup(const BrokerPeerCredentials& peer);

// The lock file that serialises starting and stopping a server. Released by the destructor.
class CServerStartLock {
 public:
  CServerStartLock() = default;
  ~CServerStartLock();
  CServerStartLock(const CServerStartLock&) = delete;
  CServerStartLock& operator=(const CServerStartLock&) = delete;

  // Opens (creating it 0600) and locks `path`, waiting at most `timeoutMs`. RPC_E_TIMEOUT when
  // it stayed locked; HResultFromErrno when it cannot be opened.
  HRESULT Acquire(const std::string& path, DWORD timeoutMs);
  void Release();

 private:
  int m_Fd = -1;
};
