// One connection of the broker (either side): its RPC system, the stubs of this side's objects
// the peer holds (exports) and the proxies of the peer's objects this side holds (imports).
// Threading and lifetime rules are in broker.h.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/broker/broker.capnp.h"
#include "platform/broker/broker.h"
#include "platform/broker/runtime.h"
#include "platform/broker/tsan.h"
#include "platform/com/unknown.h"

class CBrokerPeer;
class CObjectStub;
class CProxyManager;

// What a peer's proxies and admitted calls share with it from other threads; owned jointly by
// the peer and every proxy and queued call of it. The peer pointer is set and cleared on the
// loop thread only; everything else is guarded by m_Lock.
class CPeerLink : public std::enable_shared_from_this<CPeerLink> {
 public:
  struct Settings {
    DWORD callTimeoutMs = INFINITE;  // bound of a call through a proxy of this peer
    bool oneCallAtATime = false;     // at most one call through its proxies outstanding
    size_t callsPerConnection = 16;  // incoming calls run at once
  };

  CPeerLink(std::shared_ptr<CLoopQueue> loop, CWorkerPool* workers, Settings settings);

  // Runs `work` on the loop thread with the peer, or with null when it has closed meanwhile.
  // False when the loop has ended (`work` is destroyed unrun on the calling thread).
  bool Post(kj::Function<void(CBrokerPeer* peer)> work);

  DWORD CallTimeoutMs() const { return m_Settings.callTimeoutMs; }
  // Loop thread only: the peer, or null once it has closed.
  CBrokerPeer* PeerOnLoop() const { return m_Peer; }

  // The turn of a call through a proxy: waits until it is the caller's (in order of arrival),
  // the connection closes (RPC_E_DISCONNECTED) or the deadline passes (RPC_E_TIMEOUT, and the
  // connection is closed). Free when calls are not serialised.
  HRESULT AcquireTurn(BrokerDeadline deadline);
  void ReleaseTurn();

  // Closes the peer from any thread: refuses new work now, wakes the threads waiting for a turn,
  // and has the loop close the connection (`reason` as its closing result).
  void Abort(HRESULT reason);

  // Loop thread: runs an incoming call's work on a worker, or queues it while the connection
  // has `callsPerConnection` calls running. Queued work is destroyed unrun if the peer closes.
  void SubmitCall(kj::Function<void()> work);

 private:
  friend class CBrokerPeer;
  friend class CBrokerRuntime;
  void RunCalls(kj::Function<void()> work);  // worker thread
  // Refuses work from now on and wakes the threads waiting for a turn. Idempotent.
  void MarkClosed();
  // Loop thread, from the closing peer: the calls still queued, to be destroyed unrun.
  std::deque<kj::Function<void()>> TakeQueuedCalls();

  const std::shared_ptr<CLoopQueue> m_Loop;
  CWorkerPool* const m_Workers;  // lives while any worker or the loop runs
  const Settings m_Settings;
  CBrokerPeer* m_Peer = nullptr;  // loop thread only

  std::mutex m_Lock;  // guards the members below
  std::condition_variable m_TurnChanged;
  bool m_Closed = false;
  uint64_t m_NextTicket = 0;
  uint64_t m_Serving = 0;
  size_t m_RunningCalls = 0;
  std::deque<kj::Function<void()>> m_QueuedCalls;
};

// The stub of one local object on one connection: the capability the peer holds for it. It
// holds a reference for each interface the peer uses and dispatches each call to that
// interface's stub; Unknown.queryInterface it answers itself, on the loop thread.
class CObjectStub final : public capnp::Capability::Server {
 public:
  CObjectStub(CBrokerPeer& peer, ComPtr<IUnknown> identity);
  ~CObjectStub();

  DispatchCallResult dispatchCall(
      uint64_t interfaceId, uint16_t methodId,
      capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) override;

  IUnknown* Identity() const { return m_Identity.Get(); }
  // Serves interface `iid` of the object through `object` (a pointer of that interface), unless
  // it is served already. E_NOINTERFACE when the interface is not registered.
  HRESULT AddInterface(REFIID iid, IUnknown* object);
  capnp::Capability::Client Capability() { return thisCap(); }

 private:
  friend class CBrokerPeer;
  kj::Promise<void> QueryInterface(capnp::CallContext<broker_wire::Unknown::QueryInterfaceParams,
                                                      broker_wire::Unknown::QueryInterfaceResults>
                                       context);
  // The references this stub holds, handed over for release on a worker thread.
  std::vector<ComPtr<IUnknown>> TakeReferences();

  struct Facet {
    IID iid;
    ComPtr<IUnknown> object;
    kj::Own<capnp::Capability::Server> stub;
  };
  CBrokerPeer* m_Peer;  // null once the peer has closed
  ComPtr<IUnknown> m_Identity;
  std::vector<Facet> m_Facets;
  std::vector<std::pair<uint64_t, capnp::Capability::Server*>> m_Dispatch;  // schema ID → stub
  capnp::ClientHook* m_Hook = nullptr;  // identity of this stub's capability on the loop
};

// A connection. Created, used and destroyed on its runtime's loop thread.
class CBrokerPeer final : public kj::TaskSet::ErrorHandler {
 public:
  using Side = capnp::rpc::twoparty::Side;

  // `bootstrap` is what the other side gets when it asks for this side's bootstrap capability
  // (the listener's activator); null for a client. `onClosed` runs on a worker thread once the
  // connection's references are released.
  CBrokerPeer(CBrokerRuntime& runtime, kj::Own<kj::AsyncIoStream> stream, Side side,
              const BrokerLimits& limits, CPeerLink::Settings settings,
              std::function<capnp::Capability::Client(CBrokerPeer&)> bootstrap,
              std::function<void(HRESULT reason)> onClosed);
  ~CBrokerPeer() noexcept(false);

  CBrokerRuntime& Runtime() { return m_Runtime; }
  const std::shared_ptr<CPeerLink>& Link() const { return m_Link; }
  // The other side's bootstrap capability.
  capnp::Capability::Client Bootstrap();

  // The capability for interface `iid` of `object` (a pointer of that interface): the peer's own
  // object when it is one of this connection's proxies, otherwise this side's stub for the
  // object, created on first use. The caller's reference is consumed: released here when the
  // stub holds its own (never the last), or on a worker thread. E_NOINTERFACE when `iid` is not
  // registered; a null object gives a null capability.
  HRESULT Export(ComPtr<IUnknown>&& object, REFIID iid, capnp::Capability::Client* capability);
  // An interface pointer for a capability the peer sent as interface `iid`: this side's own
  // object when it comes back, otherwise a proxy (the same manager for the same remote object).
  // E_NOINTERFACE when `iid` is not registered here.
  HRESULT Import(capnp::Capability::Client capability, REFIID iid, void** object);

  // Loop thread: tracks an outgoing call whose promise ends it. The promise must finish `call`
  // itself on success; failures and cancellation (the peer closing) finish it with their error.
  void Track(kj::Promise<void> promise, std::shared_ptr<CLoopCall> call);

  // Between the two, a client connection stays open with no proxy (it is being activated);
  // after the second it lives on its proxies alone.
  void BeginActivation() { m_Activating = true; }
  void EndActivation();

 private:
  friend class CBrokerRuntime;
  friend class CObjectStub;
  friend class CProxyManager;
  void taskFailed(kj::Exception&& exception) override;
  // The first reason given wins; the destructor reports it.
  void SetCloseReason(HRESULT reason);
  // A stub going: forget it and hand its references to a worker.
  void StubGone(CObjectStub& stub);
  // A proxy manager whose last reference went (loop thread): forget it, then delete it.
  void ProxyGone(CProxyManager* manager);
  void ReleaseOnWorker(std::vector<ComPtr<IUnknown>> references);
  void ReleaseOnWorker(ComPtr<IUnknown> first, ComPtr<IUnknown> second = nullptr);

  CBrokerRuntime& m_Runtime;
  const Side m_Side;
  std::shared_ptr<CPeerLink> m_Link;
  std::function<void(HRESULT)> m_OnClosed;
  HRESULT m_CloseReason = S_OK;
  bool m_Closing = false;
  bool m_Activating = false;
  std::vector<ComPtr<IUnknown>> m_Graveyard;  // references released when the peer is gone

  std::unordered_map<IUnknown*, CObjectStub*> m_Exports;  // by identity
  std::unordered_map<capnp::ClientHook*, CObjectStub*> m_ExportHooks;
  std::unordered_map<capnp::ClientHook*, CProxyManager*> m_Imports;  // by the peer's object

  kj::Own<kj::AsyncIoStream> m_Stream;
  kj::Own<capnp::TwoPartyVatNetwork> m_Network;
  kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> m_Rpc;
  std::optional<capnp::Capability::Client> m_Bootstrap;
  kj::Own<kj::TaskSet> m_Tasks;
};

// Runs one incoming call: `work` (returning a result by value) on a worker thread, then
// `reply(results builder, result&)` on the loop thread. The work must own what it uses (it
// captures decoded parameters and a reference of the object, released on the worker); the
// reply must pass interface pointers of the result on through CBrokerPeer::Export, which
// consumes them. A call whose connection closes meanwhile still runs to its end on the worker;
// its result is then dropped there.
template <class Context, class Work, class Reply>
kj::Promise<void> RunIncomingCall(CBrokerPeer& peer, Context context, Work&& work, Reply&& reply) {
  using Result = decltype(work());
  struct Box {
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> done;
    std::optional<Result> result;  // not kj::Maybe: see the suppression in the tests' tsan.supp
  };
  auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
  auto box = std::make_shared<Box>();
  box->done = kj::mv(paf.fulfiller);
  peer.Link()->SubmitCall([box, work = kj::fwd<Work>(work)]() mutable {
    try {
      box->result.emplace(work());
    } catch (...) {
      // Interface methods answer HRESULTs; only a failing allocation of the C++ library gets here.
      TsanRelease(box.get());
      box->done->reject(KJ_EXCEPTION(FAILED, "the call failed on the server"));
      return;
    }
    TsanRelease(box.get());
    box->done->fulfill();
  });
  return paf.promise.then(
      [box, context, reply = kj::fwd<Reply>(reply)]() mutable {
        TsanAcquire(box.get());
        if (box->result) reply(context.getResults(), *box->result);
      },
      [box](kj::Exception&& exception) -> void {
        TsanAcquire(box.get());
        kj::throwFatalException(kj::mv(exception));
      });
}
