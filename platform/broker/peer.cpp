/*
 * Connects local COM-style objects to a peer over a two-party RPC connection, driven from one loop
 * thread. CPeerLink is the state that other threads share with a connection: it posts work to the
 * loop, hands out turns for outgoing calls in ticket order, and caps how many incoming calls run
 * on workers. CObjectStub is the capability the peer holds for one local object; it gains one
 * per-interface stub each time Export or the peer's QueryInterface adds an interface. CBrokerPeer
 * owns the RPC system and maps exports by identity and by hook, and imports by hook. Its
 * destructor tears these down in a fixed order and releases every held reference in a single
 * worker task.
 */
#include "platform/broker/peer.h"

#include "platform/broker/marshal.h"
#include "platform/broker/proxy.h"
#include "platform/broker/registry.h"
#include "platform/trace/trace.h"

// --- CPeerLink ---

CPeerLink::CPeerLink(std::shared_ptr<CLoopQueue> loop, CWorkerPool* workers, Settings settings)
    : m_Loop(std::move(loop)), m_Workers(workers), m_Settings(settings) {}

// The lambda holds a shared reference, so the link outlives the queued work. It reads m_Peer only
// when it runs on the loop, so the work gets null once the peer's destructor has cleared it.
bool CPeerLink::Post(kj::Function<void(CBrokerPeer* peer)> work) {
  return m_Loop->Post(
      [self = shared_from_this(), work = kj::mv(work)]() mutable { work(self->m_Peer); });
}

// Each serialised caller draws a ticket and waits until m_Serving reaches it; ReleaseTurn advances
// m_Serving. Example: callers drawing tickets 0, 1 and 2 run in that order, each after the
// previous one's ReleaseTurn. A closed link is refused even when calls are not serialised.
HRESULT CPeerLink::AcquireTurn(BrokerDeadline deadline) {
  std::unique_lock<std::mutex> lock(m_Lock);
  if (m_Closed) return RPC_E_DISCONNECTED;
  // No ticket is drawn here, and ReleaseTurn returns early in the same case, so both counters stay
  // untouched.
  if (!m_Settings.oneCallAtATime) return S_OK;
  const uint64_t ticket = m_NextTicket++;
  // Closing also satisfies the wait, so the notify_all in MarkClosed frees every waiter, whatever
  // its ticket.
  auto ready = [&] { return m_Closed || m_Serving == ticket; };
  if (deadline == BrokerDeadline::max()) {
    m_TurnChanged.wait(lock, ready);
  } else if (!m_TurnChanged.wait_until(lock, deadline, ready)) {
    // Abort locks m_Lock again through MarkClosed, so the lock must be dropped first. A timed-out
    // ticket is never served, but the abort closes the link, so later tickets stop waiting on
    // m_Closed.
    lock.unlock();
    ZV_TRACE(0, "Broker: a call-back waited past its bound for its turn; closing the connection");
    Abort(RPC_E_TIMEOUT);
    return RPC_E_TIMEOUT;
  }
  // A waiter woken by closing reports RPC_E_DISCONNECTED, and its caller must not call
  // ReleaseTurn.
  return m_Closed ? RPC_E_DISCONNECTED : S_OK;
}

// Must follow each successful AcquireTurn exactly once. Every waiter wants a different ticket, so
// all are woken and each rechecks its own ticket.
void CPeerLink::ReleaseTurn() {
  if (!m_Settings.oneCallAtATime) return;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_Serving;
  }
  m_TurnChanged.notify_all();
}

void CPeerLink::MarkClosed() {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Makes repeated closes, from Abort and from the destructor, notify only once.
    if (m_Closed) return;
    m_Closed = true;
  }
  m_TurnChanged.notify_all();
}

void CPeerLink::Abort(HRESULT reason) {
  // Closing the link first makes AcquireTurn and SubmitCall refuse at once on any thread; the
  // connection itself can only be closed later, on the loop. If the loop has ended, the post fails
  // and the lambda is dropped.
  MarkClosed();
  (void)Post([reason](CBrokerPeer* peer) {
    if (peer != nullptr) peer->Runtime().ClosePeer(*peer, reason);
  });
}

void CPeerLink::SubmitCall(kj::Function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    // Example: with callsPerConnection 16 and 16 calls running, the 17th call waits here. A worker
    // that finishes a call picks it up in RunCalls. Work arriving after close is also queued,
    // never run, and destroyed through TakeQueuedCalls.
    if (m_Closed || m_RunningCalls >= m_Settings.callsPerConnection) {
      m_QueuedCalls.push_back(kj::mv(work));
      return;
    }
    // The slot is counted under the lock before submitting, because workers decrement the count
    // concurrently in RunCalls.
    ++m_RunningCalls;
  }
  m_Workers->Submit(
      [self = shared_from_this(), work = kj::mv(work)]() mutable { self->RunCalls(kj::mv(work)); });
}

// A worker drains the queue itself, so handing the next call over keeps m_RunningCalls unchanged;
// the count drops only when the worker stops.
void CPeerLink::RunCalls(kj::Function<void()> work) {
  for (;;) {
    {
      // Moved into a block-local, so the work's captures are destroyed on this worker before
      // m_Lock is taken.
      kj::Function<void()> running = kj::mv(work);
      running();
    }  // its references go here, on the worker
    std::lock_guard<std::mutex> lock(m_Lock);
    // After close the worker stops even with calls queued; those are left for the closing peer to
    // destroy unrun.
    if (m_Closed || m_QueuedCalls.empty()) {
      --m_RunningCalls;
      return;
    }
    work = kj::mv(m_QueuedCalls.front());
    m_QueuedCalls.pop_front();
  }
}

std::deque<kj::Function<void()>> CPeerLink::TakeQueuedCalls() {
  std::lock_guard<std::mutex> lock(m_Lock);
  // The caller destroys the returned work outside m_Lock.
  return std::move(m_QueuedCalls);
}

// --- CObjectStub ---

CObjectStub::CObjectStub(CBrokerPeer& peer, ComPtr<IUnknown> identity)
    : m_Peer(&peer), m_Identity(std::move(identity)) {}

CObjectStub::~CObjectStub() {
  // The peer's destructor nulls m_Peer on stubs still alive after the RPC system is gone, so their
  // later destruction does not reach a destroyed peer.
  if (m_Peer != nullptr) m_Peer->StubGone(*this);
}

capnp::Capability::Server::DispatchCallResult CObjectStub::dispatchCall(
    uint64_t interfaceId, uint16_t methodId,
    capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer> context) {
  // The Unknown interface is answered here, on the loop. Any other interface ID must have been
  // added through AddInterface, so the peer has to obtain an interface by export or QueryInterface
  // before calling it.
  if (interfaceId == capnp::typeId<broker_wire::Unknown>()) {
    if (methodId != 0) return internalUnimplemented("Unknown", interfaceId, methodId);
    return {QueryInterface(
                internalGetTypedContext<broker_wire::Unknown::QueryInterfaceParams,
                                        broker_wire::Unknown::QueryInterfaceResults>(context)),
            false};
  }
  for (auto& [id, stub] : m_Dispatch) {
    if (id == interfaceId) return stub->dispatchCall(interfaceId, methodId, context);
  }
  // An interface the peer never received this object as (or none this side knows).
  return internalUnimplemented("an interface not passed for this object", interfaceId);
}

kj::Promise<void> CObjectStub::QueryInterface(
    capnp::CallContext<broker_wire::Unknown::QueryInterfaceParams,
                       broker_wire::Unknown::QueryInterfaceResults>
        context) {
  // Only IUnknown or a registered IID is asked of the object; any other IID answers E_NOINTERFACE
  // without touching the object.
  const IID iid = GuidFromWire(context.getParams().getIid());
  auto results = context.getResults();
  HRESULT hr = E_NOINTERFACE;
  if (m_Peer == nullptr) {
    hr = RPC_E_DISCONNECTED;
  } else if (iid == IID_IUnknown || FindBrokerInterface(iid) != nullptr) {
    // On the loop thread: an object's QueryInterface takes no lock and never waits.
    ComPtr<IUnknown> object;
    hr = m_Identity->QueryInterface(iid, object.ReleaseAndGetVoidAddressOf());
    // The facet keeps its own reference, so `object` can be dropped. IUnknown adds nothing,
    // because the stub answers it itself.
    if (SUCCEEDED(hr)) hr = AddInterface(iid, object.Get());
    // `object` goes here: never the last reference, the stub holds one.
  }
  results.setHr(hr);
  // The answer is this same stub's capability, which now also dispatches the new interface.
  if (SUCCEEDED(hr)) results.setObject(thisCap().castAs<broker_wire::Unknown>());
  return kj::READY_NOW;
}

HRESULT CObjectStub::AddInterface(REFIID iid, IUnknown* object) {
  // A repeated IID adds nothing and still succeeds.
  if (iid == IID_IUnknown) return S_OK;  // answered by the object stub itself
  for (const Facet& facet : m_Facets) {
    if (facet.iid == iid) return S_OK;
  }
  const BrokerInterfaceEntry* entry = FindBrokerInterface(iid);
  if (entry == nullptr || m_Peer == nullptr) return E_NOINTERFACE;
  // The facet owns a reference of the object and the stub made for it. m_Dispatch keeps the stub's
  // raw pointer, which stays valid when m_Facets reallocates because the stub lives on the heap.
  Facet facet{iid, ComPtr<IUnknown>(object), entry->makeStub(*m_Peer, object)};
  // A schema ID already served keeps its first facet. Example: if facet A lists {base, A} and
  // facet B later lists {base, B}, only B's ID is added and base still dispatches to A.
  for (uint64_t id : entry->schemaIds) {
    bool served = false;
    for (const auto& dispatch : m_Dispatch) served = served || dispatch.first == id;
    if (!served) m_Dispatch.emplace_back(id, facet.stub.get());
  }
  m_Facets.push_back(std::move(facet));
  return S_OK;
}

std::vector<ComPtr<IUnknown>> CObjectStub::TakeReferences() {
  std::vector<ComPtr<IUnknown>> references;
  // One slot per facet, plus one for the identity. The facets' stubs stay in place with null
  // references.
  references.reserve(m_Facets.size() + 1);
  for (Facet& facet : m_Facets) references.push_back(std::move(facet.object));
  references.push_back(std::move(m_Identity));
  return references;
}

// --- CBrokerPeer ---

CBrokerPeer::CBrokerPeer(CBrokerRuntime& runtime, kj::Own<kj::AsyncIoStream> stream, Side side,
                         const BrokerLimits& limits, CPeerLink::Settings settings,
                         std::function<capnp::Capability::Client(CBrokerPeer&)> bootstrap,
                         std::function<void(HRESULT reason)> onClosed)
    : m_Runtime(runtime),
      m_Side(side),
      m_Link(std::make_shared<CPeerLink>(runtime.Queue(), &runtime.Workers(), settings)),
      m_OnClosed(std::move(onClosed)),
      m_Stream(kj::mv(stream)) {
  // Bounds each incoming message read on this connection.
  capnp::ReaderOptions options;
  options.traversalLimitInWords = limits.traversalLimitWords;
  options.nestingLimit = limits.nestingLimit;
  m_Network = kj::heap<capnp::TwoPartyVatNetwork>(*m_Stream, side, options);
  // The listening side answers the peer's bootstrap request with the capability made for this
  // peer; a client serves none.
  if (bootstrap) {
    m_Rpc = kj::heap(capnp::makeRpcServer(*m_Network, bootstrap(*this)));
  } else {
    m_Rpc = kj::heap(capnp::makeRpcClient(*m_Network));
  }
  m_Rpc->setFlowLimit(limits.flowLimitWords);
  // Failures of added tasks reach taskFailed.
  m_Tasks = kj::heap<kj::TaskSet>(*this);
  // From here on, posted work receives this peer.
  m_Link->m_Peer = this;
  // The peer closed the socket, died, or sent what this side refused.
  m_Tasks->add(m_Network->onDisconnect().then([this] { m_Runtime.ClosePeer(*this, S_OK); }));
}

CBrokerPeer::~CBrokerPeer() noexcept(false) {
  // Refuses new turns and calls on other threads before anything is torn down.
  m_Link->MarkClosed();
  // From here on, Export and Import refuse, SetCloseReason is ignored, and StubGone sends
  // references to m_Graveyard instead of a worker.
  m_Closing = true;
  m_Link->m_Peer = nullptr;
  // Outgoing calls end: their callers answer RPC_E_DISCONNECTED.
  m_Tasks = nullptr;
  for (auto& entry : m_Imports) entry.second->Disconnect();
  m_Imports.clear();
  m_Bootstrap.reset();
  // The peer's hold on this side's stubs goes with the RPC system: StubGone for each.
  m_Rpc = nullptr;
  // Stubs still alive give up their references here and are cut off from this peer.
  for (auto& entry : m_Exports) {
    for (ComPtr<IUnknown>& reference : entry.second->TakeReferences()) {
      m_Graveyard.push_back(std::move(reference));
    }
    entry.second->m_Peer = nullptr;
  }
  m_Exports.clear();
  m_ExportHooks.clear();
  // The network uses *m_Stream, so it goes first.
  m_Network = nullptr;
  m_Stream = nullptr;
  ZV_TRACE(2, "Broker: connection closed (0x%08x), releasing %zu references",
           static_cast<unsigned>(m_CloseReason), m_Graveyard.size());
  // One task releases everything the peer held, then tells the owner.
  m_Runtime.Workers().Submit([references = std::move(m_Graveyard),
                              queued = m_Link->TakeQueuedCalls(), onClosed = std::move(m_OnClosed),
                              reason = m_CloseReason]() mutable {
    queued.clear();
    references.clear();
    if (onClosed) onClosed(reason);
  });
}

void CBrokerPeer::SetCloseReason(HRESULT reason) {
  // Before destruction each call replaces the reason; once closing, it stays fixed.
  if (!m_Closing) m_CloseReason = reason;
}

capnp::Capability::Client CBrokerPeer::Bootstrap() {
  // Asked once per connection; later calls return the cached capability.
  if (m_Bootstrap) return *m_Bootstrap;
  capnp::MallocMessageBuilder message;
  auto vatId = message.initRoot<capnp::rpc::twoparty::VatId>();
  // The VatId names the other side: a client asks the server, and the other way round.
  vatId.setSide(m_Side == Side::CLIENT ? Side::SERVER : Side::CLIENT);
  capnp::Capability::Client bootstrap = m_Rpc->bootstrap(vatId);
  m_Bootstrap = bootstrap;
  return bootstrap;
}

HRESULT CBrokerPeer::Export(ComPtr<IUnknown>&& object, REFIID iid,
                            capnp::Capability::Client* capability) {
  *capability = nullptr;
  // A null object gives a null capability.
  if (!object) return S_OK;
  // On every failure below, the caller's reference is released on a worker rather than here.
  if (m_Closing) {
    ReleaseOnWorker(std::move(object));
    return RPC_E_DISCONNECTED;
  }
  // One of this connection's proxies goes back as the peer's own object. (A proxy's references
  // may go anywhere: their last release only posts to the loop.)
  ComPtr<IBrokerProxyManager> proxy;
  if (SUCCEEDED(
          object->QueryInterface(IBrokerProxyManager::kIID, proxy.ReleaseAndGetVoidAddressOf()))) {
    auto* manager = static_cast<CProxyManager*>(proxy.Get());
    // Only a proxy of this same link is unwrapped. A proxy from another connection is exported
    // like any local object.
    if (manager->Link() == m_Link) {
      capnp::Capability::Client* own = manager->Capability();
      *capability = own != nullptr ? *own
                                   : capnp::Capability::Client(KJ_EXCEPTION(
                                         DISCONNECTED, "the object's connection has closed"));
      return S_OK;
    }
  }
  if (iid != IID_IUnknown && FindBrokerInterface(iid) == nullptr) {
    ReleaseOnWorker(std::move(object));
    return E_NOINTERFACE;
  }
  ComPtr<IUnknown> identity;
  // The IUnknown pointer is the object's identity, so every interface of one object maps to one
  // stub.
  HRESULT hr = object->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddressOf());
  if (FAILED(hr)) {
    ReleaseOnWorker(std::move(object));
    return hr;
  }
  capnp::Capability::Client client = nullptr;
  CObjectStub* stub = nullptr;
  if (auto found = m_Exports.find(identity.Get()); found != m_Exports.end()) {
    stub = found->second;
    client = stub->Capability();
  } else {
    auto server = kj::heap<CObjectStub>(*this, identity);
    stub = server.get();
    client = capnp::Capability::Client(kj::mv(server));
    // The hook lets Import recognise this capability when the peer sends it back.
    stub->m_Hook = capnp::ClientHook::from(client).get();
    m_Exports.emplace(identity.Get(), stub);
    m_ExportHooks.emplace(stub->m_Hook, stub);
  }
  hr = stub->AddInterface(iid, object.Get());
  if (FAILED(hr)) {
    // If the stub was created just above, it is destroyed with `client` on return and gives its
    // references up through StubGone.
    ReleaseOnWorker(std::move(object), std::move(identity));
    return hr;  // a new stub goes with `client`, its references to a worker
  }
  *capability = kj::mv(client);
  return S_OK;  // `object` and `identity` go here: the stub holds its own references
}

HRESULT CBrokerPeer::Import(capnp::Capability::Client capability, REFIID iid, void** object) {
  *object = nullptr;
  if (m_Closing) return RPC_E_DISCONNECTED;
  capnp::ClientHook* hook = capnp::ClientHook::from(capability).get();
  // A null capability gives a null pointer and S_OK.
  if (hook->isNull()) return S_OK;
  if (hook->isError()) return RPC_E_DISCONNECTED;
  // One of this side's objects, back from the peer.
  if (auto own = m_ExportHooks.find(hook); own != m_ExportHooks.end()) {
    return own->second->Identity()->QueryInterface(iid, object);
  }
  if (auto found = m_Imports.find(hook); found != m_Imports.end()) {
    CProxyManager* manager = found->second;
    // TryAddRef fails only once the count has reached zero, when the manager is already posted for
    // deletion.
    if (manager->TryAddRef()) {
      const HRESULT hr = manager->AddInterface(iid, object);
      manager->Release();
      return hr;
    }
    // That one is on its way out: a new manager takes its place in the table.
  }
  if (iid != IID_IUnknown && FindBrokerInterface(iid) == nullptr) return E_NOINTERFACE;
  auto* manager = new CProxyManager(*this, kj::mv(capability));
  // This replaces a dying manager in the table. ProxyGone erases only its own entry, so the new
  // one stays.
  m_Imports[hook] = manager;
  // The extra reference keeps the manager alive while AddInterface adds one for the returned
  // pointer.
  manager->AddRef();
  const HRESULT hr = manager->AddInterface(iid, object);
  manager->Release();  // on failure the last: the manager goes through ProxyGone
  return hr;
}

void CBrokerPeer::Track(kj::Promise<void> promise, std::shared_ptr<CLoopCall> call) {
  // The deferred Finish runs when the promise chain is destroyed, on success, failure or
  // cancellation alike. After the promise has already finished `call`, this Finish changes
  // nothing.
  auto finishOnExit = kj::defer([call] {
    std::lock_guard<std::mutex> lock(call->lock);
    call->Finish(RPC_E_DISCONNECTED);  // ignored when the call finished
  });
  m_Tasks->add(promise
                   .then([] {},
                         [call](kj::Exception&& exception) {
                           ZV_TRACE(2, "Broker: a call failed: %s",
                                    exception.getDescription().cStr());
                           std::lock_guard<std::mutex> lock(call->lock);
                           call->Finish(HResultFromException(exception));
                         })
                   .attach(kj::mv(finishOnExit)));
}

void CBrokerPeer::taskFailed(kj::Exception&& exception) {
  ZV_TRACE(1, "Broker: a connection task failed: %s", exception.getDescription().cStr());
}

void CBrokerPeer::StubGone(CObjectStub& stub) {
  // Each erase checks the stored pointer, so an entry that now belongs to a newer stub for the
  // same identity or hook stays.
  if (auto found = m_Exports.find(stub.Identity());
      found != m_Exports.end() && found->second == &stub) {
    m_Exports.erase(found);
  }
  if (auto found = m_ExportHooks.find(stub.m_Hook);
      found != m_ExportHooks.end() && found->second == &stub) {
    m_ExportHooks.erase(found);
  }
  std::vector<ComPtr<IUnknown>> references = stub.TakeReferences();
  // During destruction the references join the single release task.
  if (m_Closing) {
    for (ComPtr<IUnknown>& reference : references) m_Graveyard.push_back(std::move(reference));
  } else {
    ReleaseOnWorker(std::move(references));
  }
}

void CBrokerPeer::ProxyGone(CProxyManager* manager) {
  if (auto found = m_Imports.find(manager->Hook());
      found != m_Imports.end() && found->second == manager) {
    m_Imports.erase(found);
  }
  // Deleting here drops the capability on the loop.
  delete manager;  // its capability goes here, on the loop
  // A client's connection lives while the client holds a proxy from it.
  if (m_Side == Side::CLIENT && m_Imports.empty() && !m_Activating) {
    m_Runtime.ClosePeer(*this, S_OK);
  }
}

void CBrokerPeer::EndActivation() {
  m_Activating = false;
  // An activation that produced no proxy closes the client connection here.
  if (m_Side == Side::CLIENT && m_Imports.empty()) m_Runtime.ClosePeer(*this, S_OK);
}

// `second` may be null; clearing a null reference does nothing.
void CBrokerPeer::ReleaseOnWorker(ComPtr<IUnknown> first, ComPtr<IUnknown> second) {
  std::vector<ComPtr<IUnknown>> references;
  references.push_back(std::move(first));
  references.push_back(std::move(second));
  ReleaseOnWorker(std::move(references));
}

void CBrokerPeer::ReleaseOnWorker(std::vector<ComPtr<IUnknown>> references) {
  m_Runtime.Workers().Submit(
      [references = std::move(references)]() mutable { references.clear(); });
}
