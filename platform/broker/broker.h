// The object broker: objects of one process held and called by another, over Cap'n Proto RPC on
// Unix domain sockets, through the same C++ interfaces an in-process caller uses.
//
// A server process runs a CBrokerListener on a socket path with a table of classes; a client
// calls BrokerCreateInstance(path, clsid, iid, &pointer) and gets a proxy: an object that
// implements the interface and forwards each call. Interface pointers passed in calls (the
// client's call-back objects, the server's groups and enumerators) cross the same way, in both
// directions. Which interfaces can cross is decided by the interface registry (registry.h): each
// interface registers a stub (stub.h: serves calls on a local object) and a proxy (proxy.h:
// forwards calls to a remote one), both written against the interface's schema entry, which
// extends Unknown (broker.capnp).
//
// Objects and references
// - One capability per object and connection. The stub that serves it (CObjectStub) holds the
//   object's references: one per interface the peer uses. The capability lives while the peer
//   holds it; when the peer drops it, disconnects or dies (crash, SIGKILL: the socket closes),
//   the stub goes and its references are released. That is how the server learns that a client
//   let go.
// - A proxy (CProxyManager and one CInterfaceProxy per interface) counts its references locally.
//   QueryInterface for IUnknown always gives the manager itself, so identity holds across
//   interfaces; QueryInterface for an interface it has not used yet asks the remote object once
//   (Unknown.queryInterface) and keeps the interface proxy for the manager's life. The same
//   remote object received twice gives the same manager while it lives; one of this side's own
//   objects coming back gives the object itself, not a proxy.
// - The manager's last Release drops the capability (a message to the peer); it never waits.
// - A client's connection lives while the client holds a proxy from it: the release of its last
//   proxy closes it. The server side keeps a connection until the client closes it, breaks it,
//   or fails the call-back bound below.
//
// Threads
// - Each side has one event-loop thread (CBrokerRuntime): the listener owns one; all client
//   connections of a process share one that lives until the process ends. The loop thread alone
//   creates, copies and destroys capabilities, builds and reads messages, and runs
//   QueryInterface and AddRef on local objects for the peer. It never runs a call on a local
//   object, never takes a lock of the objects it serves, never waits, and never runs the last
//   Release of a local object (a stub's references are released on a worker thread; an interface
//   pointer a stub hands out is AddRef'd by its new stub before the sender's reference goes).
// - Every incoming call but QueryInterface runs on a worker thread of the runtime's pool: the
//   loop decodes the parameters into C++ values, a worker makes the call, and the loop encodes
//   the results. The worker hands its result back through a cross-thread promise that only the
//   loop consumes. At most `callsPerConnection` calls of one connection run at once; the rest
//   wait in arrival order, so one client cannot take every worker.
// - A call through a proxy runs from any thread but the loop's (there it fails with
//   RPC_E_CANTCALLOUT_ININPUTSYNCCALL): the caller posts it to the loop, which builds the
//   request from the caller's arguments, sends it, and on the answer writes the caller's
//   out-parameters; the caller waits meanwhile. A mutex of the call guards the caller's
//   arguments: once the caller gave up (the bound below), the loop no longer touches them.
//   Calls from a client's call-back into the server (SetActive, RemoveGroup from inside
//   OnDataChange) therefore work: the call-back runs on a client worker, the client's loop stays
//   free to carry the nested call.
//
// Call-backs: the bound
// - On the listener's side every call through a proxy (a call-back into a client) waits for its
//   turn: at most one is outstanding per connection, the others wait in order of arrival. The
//   thread that makes it waits at most `callbackTimeoutMs` in all (its turn and the answer).
//   Past that, the call answers RPC_E_TIMEOUT and the connection is closed at once: everything
//   the client held is released as if it had crashed, and the threads waiting for a turn on it
//   answer RPC_E_DISCONNECTED. Each connection has its own turn, so a client that stops
//   answering stalls nobody else's call-backs. A client's own calls to the server have no bound
//   (a device read may take its time). The rule has one consequence: a server call made from
//   inside a call-back must not itself call back the same client and wait for it (its turn
//   comes after the call-back that made it); such a cycle ends at the bound.
//
// What a peer may send (BrokerLimits, per connection, both directions)
// - A message larger than `traversalLimitWords` is refused from its segment table, before its
//   body is read, and the connection is closed; a message nested deeper than `nestingLimit`
//   fails when read. Calls whose parameters add up to more than `flowLimitWords` stop the
//   reading of further messages until some return.
//
// Errors of calls through a proxy, besides the method's own results:
//   RPC_E_DISCONNECTED      the connection is closed (the peer went, or this side closed it)
//   RPC_E_TIMEOUT           a call-back past the bound; the connection is closed
//   RPC_E_SERVERFAULT       the peer could not carry out the call (a message it could not read)
//   E_NOTIMPL               the peer does not serve that interface or method
//   RPC_E_CANTCALLOUT_ININPUTSYNCCALL   a call made from the event-loop thread
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

// Results of remote calls (their published values).
constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105);
constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108);
constexpr HRESULT RPC_E_CANTCALLOUT_ININPUTSYNCCALL = MakeHResult(0x8001010D);
constexpr HRESULT RPC_E_TIMEOUT = MakeHResult(0x8001011F);
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE): nobody listens on the socket.
constexpr HRESULT RPC_E_SERVER_UNAVAILABLE = MakeHResult(0x800706BA);

// Bounds on what the peer of a connection may send.
struct BrokerLimits {
  // Largest message, in 8-byte words: 16 MiB. One OPC call carries at most a few hundred bytes
  // per item (an item ID, a value, a quality and a time); this admits 100 000 items with item
  // IDs of 40 characters in one call, and stays well below the library's 64 MiB default.
  uint64_t traversalLimitWords = 2 * 1024 * 1024;
  // Deepest pointer nesting in a message. An OPC call needs about 6 levels around its values
  // and each VT_VARIANT array level 2 more (kMaxVariantDepth, marshal.h); 32 leaves room and
  // bounds the reader's recursion at half the library's default.
  int nestingLimit = 32;
  // Parameters of calls in flight on one connection, in words: 32 MiB, two calls of the
  // largest size. Past it the connection's further messages wait, so one client holds at most
  // this much plus one message of the server's memory. Kept well above what calls normally
  // have in flight, since call-back answers wait behind the limit too.
  size_t flowLimitWords = 4 * 1024 * 1024;
};

// A class the listener can create: `create` makes a new object and answers it with one
// reference (called on a worker thread, once per request).
struct BrokerClass {
  CLSID clsid;
  std::function<HRESULT(IUnknown** object)> create;
};

// A connection of the listener opened or closed.
struct BrokerConnectionEvent {
  uint64_t id = 0;
  bool opened = false;
  // Why it closed: S_OK when the client's side ended it (closed it, died, or sent what it may
  // not: the socket cannot tell these apart), RPC_E_TIMEOUT after the call-back bound, E_ABORT
  // when the listener stopped.
  HRESULT reason = S_OK;
  size_t liveConnections = 0;  // connections open after this event
};

// Who is at the other end of a connection, as the kernel saw it when the peer connected.
struct BrokerPeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

struct BrokerListenerOptions {
  std::string socketPath;
  std::vector<BrokerClass> classes;
  // The call-back bound (see above), in milliseconds; INFINITE for none.
  DWORD callbackTimeoutMs = 30000;
  size_t callsPerConnection = 16;
  BrokerLimits limits;
  // Told of each connection opened and closed, on a worker thread, after a closed connection's
  // objects were released. Keep it short: it holds up a worker.
  std::function<void(const BrokerConnectionEvent&)> onConnection;
  // Decides, on the loop thread, whether a newly connected peer may use the listener's classes;
  // a refused peer's creation requests answer E_ACCESSDENIED. Unset: every peer may.
  std::function<bool(const BrokerPeerCredentials&)> admitPeer;
};

class CBrokerRuntime;

// Serves objects on a Unix domain socket.
class CBrokerListener {
 public:
  CBrokerListener();
  ~CBrokerListener();  // Stop()
  CBrokerListener(const CBrokerListener&) = delete;
  CBrokerListener& operator=(const CBrokerListener&) = delete;

  // Creates the socket and serves connections on it. E_INVALIDARG for an empty or too long
  // path; E_UNEXPECTED when already started; 0x80070000 | errno when the socket cannot be made
  // (the path exists, a folder is missing or not writable), traced with the errno's text.
  [[nodiscard]] HRESULT Start(BrokerListenerOptions options);
  // Stops listening, removes the socket, closes every connection (releasing what each held)
  // and joins the broker's threads. Calls still running on workers are waited for.
  void Stop();

  size_t ConnectionCount() const;

 private:
  struct State;
  std::unique_ptr<State> m_State;
};

// Connects to the listener on `socketPath`, creates an object of class `clsid` there and answers
// a proxy for its interface `iid` in *object. Results: the class factory's, or the object's
// QueryInterface's; REGDB_E_CLASSNOTREG when the listener has no such class; E_NOINTERFACE
// when `iid` is not a registered interface; RPC_E_SERVER_UNAVAILABLE when nobody listens; and
// the errors of calls above. `limits` bound what this connection accepts from the server.
[[nodiscard]] HRESULT BrokerCreateInstance(const std::string& socketPath, REFCLSID clsid,
                                           REFIID iid, void** object,
                                           const BrokerLimits& limits = {});
