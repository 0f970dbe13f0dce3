/*
 * Stands in for one remote object on the calling side. Its count is atomic so any thread can add
 * and release references, and its last release posts deletion to the loop. It builds a proxy for
 * each interface on first request and keeps it for its own life. Every remote call goes through
 * Invoke: it takes the link's turn, posts the send to the loop, waits for the result, and closes
 * the connection when the bound passes.
 */
#include "platform/broker/proxy.h"

#include "platform/broker/marshal.h"
#include "platform/broker/registry.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"

CProxyManager::CProxyManager(CBrokerPeer& peer, capnp::Capability::Client capability)
    : m_Link(peer.Link()),
      m_Hook(capnp::ClientHook::from(capability).get()),
      m_Capability(kj::mv(capability)) {}

CProxyManager::~CProxyManager() = default;

HRESULT CProxyManager::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // Interfaces already known are answered locally; an unregistered IID is refused without a round
  // trip.
  if (FindInterface(riid, ppv)) return S_OK;
  if (FindBrokerInterface(riid) == nullptr) return E_NOINTERFACE;
  // Ask the object once; the interface proxy stays for the manager's life.
  const HRESULT hr =
      Invoke([&riid](capnp::Capability::Client& object, const std::shared_ptr<CLoopCall>& call) {
        auto request = object.castAs<broker_wire::Unknown>().queryInterfaceRequest();
        GuidToWire(riid, request.initIid());
        return request.send().then(
            [call](capnp::Response<broker_wire::Unknown::QueryInterfaceResults>&& response) {
              std::lock_guard<std::mutex> lock(call->lock);
              // The remote object's HRESULT finishes the call, under the call's lock like every
              // Finish.
              call->Finish(response.getHr());
            });
      });
  if (FAILED(hr)) return hr;
  return MakeInterface(riid, ppv);
}

ULONG CProxyManager::AddRef() { return m_Refs.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CProxyManager::Release() {
  // The release ordering makes earlier writes through the object visible before it is deleted.
  const ULONG count = m_Refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // The loop forgets the manager and deletes it, dropping the capability there. Once the loop
    // has ended nothing else can reach the manager, and its capability is already gone.
    if (!m_Link->Post([this](CBrokerPeer* peer) {
          if (peer != nullptr) {
            peer->ProxyGone(this);
          } else {
            delete this;
          }
        })) {
      delete this;
    }
  }
  return count;
}

bool CProxyManager::TryAddRef() {
  ULONG count = m_Refs.load(std::memory_order_relaxed);
  // It never raises the count from zero. On failure, compare_exchange_weak reloads `count` and the
  // loop retries.
  while (count != 0) {
    if (m_Refs.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

CBrokerPeer& CProxyManager::Peer() {
  CBrokerPeer* peer = m_Link->PeerOnLoop();
  // Valid only on the loop thread while the peer is open.
  ZV_ASSERT(peer != nullptr);
  return *peer;
}

capnp::Capability::Client* CProxyManager::Capability() {
  return m_Capability ? &*m_Capability : nullptr;
}

HRESULT CProxyManager::AddInterface(REFIID iid, void** ppv) {
  if (FindInterface(iid, ppv)) return S_OK;
  return MakeInterface(iid, ppv);
}

bool CProxyManager::FindInterface(REFIID iid, void** ppv) {
  // The manager answers these two IIDs itself; every returned pointer carries a new reference.
  if (iid == IID_IUnknown || iid == IBrokerProxyManager::kIID) {
    *ppv = static_cast<IBrokerProxyManager*>(this);
    AddRef();
    return true;
  }
  std::lock_guard<std::mutex> lock(m_Lock);
  for (auto& [known, proxy] : m_Interfaces) {
    if (known == iid) {
      *ppv = proxy->AsInterface();
      AddRef();
      return true;
    }
  }
  return false;
}

HRESULT CProxyManager::MakeInterface(REFIID iid, void** ppv) {
  const BrokerInterfaceEntry* entry = FindBrokerInterface(iid);
  if (entry == nullptr) return E_NOINTERFACE;
  std::lock_guard<std::mutex> lock(m_Lock);
  for (auto& [known, proxy] : m_Interfaces) {
    // This check repeats under the lock, so two threads asking for the same IID get the same
    // proxy.
    if (known == iid) {  // another thread made it meanwhile
      *ppv = proxy->AsInterface();
      AddRef();
      return S_OK;
    }
  }
  std::unique_ptr<CInterfaceProxyBase> proxy(entry->makeProxy(*this));
  *ppv = proxy->AsInterface();
  m_Interfaces.emplace_back(iid, std::move(proxy));
  AddRef();
  return S_OK;
}

HRESULT CProxyManager::Invoke(Send send) {
  // Waiting here would block the loop that has to send the call and deliver its answer.
  if (CBrokerRuntime::IsAnyLoopThread()) {
    ZV_TRACE(0, "Broker: a remote call was made on an event-loop thread; refused");
    return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
  }
  const BrokerDeadline deadline = DeadlineAfter(m_Link->CallTimeoutMs());
  HRESULT hr = m_Link->AcquireTurn(deadline);
  if (FAILED(hr)) return hr;
  auto call = std::make_shared<CLoopCall>();
  // The caller holds a reference for the call, so `this` lives while the loop may use it; after
  // the caller gave up (call->abandoned), the loop touches neither `this` nor `send`.
  const bool posted = m_Link->Post([this, call, &send](CBrokerPeer* peer) {
    std::lock_guard<std::mutex> lock(call->lock);
    if (call->abandoned) return;
    capnp::Capability::Client* object = Capability();
    // A closed peer or a capability already dropped answers without sending.
    if (peer == nullptr || object == nullptr || peer->m_Closing) {
      call->Finish(RPC_E_DISCONNECTED);
      return;
    }
    kj::Promise<void> promise = nullptr;
    try {
      // Errors thrown while building the request finish the call at once, with no tracking.
      promise = send(*object, call);
    } catch (const BrokerCallRefused& refused) {
      call->Finish(refused.hr);
      return;
    } catch (const kj::Exception& exception) {
      call->Finish(HResultFromException(exception));
      return;
    }
    peer->Track(kj::mv(promise), call);
  });
  if (!posted) {
    hr = RPC_E_DISCONNECTED;
  } else {
    hr = WaitForLoopCall(*call, deadline);
    if (hr == RPC_E_TIMEOUT) {
      ZV_TRACE(0, "Broker: a call-back got no answer within its bound; closing the connection");
      // A call left unanswered closes the whole connection, which also frees the threads waiting
      // for a turn.
      m_Link->Abort(RPC_E_TIMEOUT);
    }
  }
  // Reached only after AcquireTurn succeeded, so each turn taken is given back once, even after a
  // timeout.
  m_Link->ReleaseTurn();
  return hr;
}
