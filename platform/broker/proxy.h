// Proxies: objects of this process that stand for objects of the peer (rules in broker.h).
//
// A proxy for an interface derives from CInterfaceProxy<I, Schema> and implements each method of
// I with Call():
//
//   class CCounterProxy final : public CInterfaceProxy<ICounter, wire::Counter> {
//    public:
//     using CInterfaceProxy::CInterfaceProxy;
//     HRESULT Add(LONG amount, LONG* total) override {
//       if (total == nullptr) return E_POINTER;       // checks a local caller relies on
//       return Call(
//           [&](wire::Counter::Client object) {       // loop thread: build the request
//             auto request = object.addRequest();
//             request.setAmount(amount);
//             return request;
//           },
//           [&](wire::Counter::AddResults::Reader results) {  // loop thread: read the answer
//             *total = results.getTotal();
//             return results.getHr();
//           });
//     }
//   };
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/broker/peer.h"
#include "platform/broker/runtime.h"
#include "platform/com/unknown.h"

// Thrown by a proxy's `build` to give up a call before it is sent (a parameter that cannot be
// marshalled): the call answers `hr`.
struct BrokerCallRefused {
  HRESULT hr;
};

// The private interface by which the broker recognises its own proxies (answered locally).
struct IBrokerProxyManager : IUnknown {
  static constexpr IID kIID{
      0xd1f06257, 0x84c5, 0x4b97, {0x96, 0x45, 0x35, 0x13, 0x2c, 0x07, 0xc9, 0x9a}};
};

class CProxyManager;

// What the manager keeps of each interface proxy.
class CInterfaceProxyBase {
 public:
  virtual ~CInterfaceProxyBase() = default;
  // The proxy as a pointer of its interface.
  virtual IUnknown* AsInterface() = 0;
};

// The identity of one remote object on one connection, and the owner of its interface proxies.
// Its count is local; its capability sits in a slot only the loop thread touches. It is deleted
// on the loop thread after its last Release (or on the releasing thread once the loop has
// ended), so the peer's table never points at a deleted manager.
class CProxyManager final : public IBrokerProxyManager {
 public:
  // Loop thread: a manager for `capability`, with no reference yet.
  CProxyManager(CBrokerPeer& peer, capnp::Capability::Client capability);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // Sends one call on the object's capability and waits for its answer (or the bound, broker.h).
  // `send` runs on the loop thread and returns the call's promise, which must finish `call`
  // (result under call->lock, and only while !call->abandoned) when the answer arrives.
  using Send = kj::Function<kj::Promise<void>(capnp::Capability::Client& object,
                                              const std::shared_ptr<CLoopCall>& call)>;
  HRESULT Invoke(Send send);

  // Loop thread.
  // A reference, unless the last one went already (the manager is on its way out).
  bool TryAddRef();
  // The interface proxy for `iid`, made without asking the peer (it sent the object as one).
  HRESULT AddInterface(REFIID iid, void** ppv);
  capnp::Capability::Client* Capability();
  const std::shared_ptr<CPeerLink>& Link() const { return m_Link; }
  // The connection, while it is open.
  CBrokerPeer& Peer();
  capnp::ClientHook* Hook() const { return m_Hook; }
  // The peer closed: drop the capability; calls answer RPC_E_DISCONNECTED from now on.
  void Disconnect() { m_Capability.reset(); }

 private:
  friend class CBrokerPeer;
  ~CProxyManager();
  // The interface proxy for `iid` if the manager has one: a new reference in *ppv.
  bool FindInterface(REFIID iid, void** ppv);
  HRESULT MakeInterface(REFIID iid, void** ppv);

  std::atomic<ULONG> m_Refs{0};
  const std::shared_ptr<CPeerLink> m_Link;
  capnp::ClientHook* const m_Hook;  // the peer table's key
  // Loop thread only. (std::optional rather than kj::Maybe: the sanitizer's one suppression
  // names kj::Maybe's storage, and a race on this slot must not hide behind it.)
  std::optional<capnp::Capability::Client> m_Capability;
  std::mutex m_Lock;  // guards m_Interfaces
  std::vector<std::pair<IID, std::unique_ptr<CInterfaceProxyBase>>> m_Interfaces;
};

// The base of the proxy for interface I whose schema is `Schema` (an interface extending
// Unknown). Reference counting and QueryInterface are the manager's.
template <class I, class Schema>
class CInterfaceProxy : public I, public CInterfaceProxyBase {
 public:
  using Interface = I;
  using Wire = Schema;

  explicit CInterfaceProxy(CProxyManager& manager) : m_Manager(manager) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return m_Manager.QueryInterface(riid, ppv);
  }
  ULONG AddRef() override { return m_Manager.AddRef(); }
  ULONG Release() override { return m_Manager.Release(); }
  IUnknown* AsInterface() override { return static_cast<I*>(this); }

 protected:
  // One call: `build(typename Schema::Client)` makes and fills the request, `read(results)`
  // takes the out-parameters and answers the method's HRESULT. Both run on the loop thread while
  // the caller waits, so they may use the caller's arguments by reference. Interface pointers
  // go through Export in `build` and Import in `read`.
  template <class Build, class Read>
  HRESULT Call(Build&& build, Read&& read) {
    return m_Manager.Invoke(
        [&build, &read](capnp::Capability::Client& object, const std::shared_ptr<CLoopCall>& call) {
          auto request = build(object.castAs<Schema>());
          return request.send().then([&read, call](auto&& response) {
            std::lock_guard<std::mutex> lock(call->lock);
            if (call->abandoned) return;
            call->Finish(read(response));
          });
        });
  }

  CProxyManager& Manager() { return m_Manager; }

  // In `build`: gives up the call with `hr` when it failed (a parameter that cannot travel).
  static void Check(HRESULT hr) {
    if (FAILED(hr)) throw BrokerCallRefused{hr};
  }

  // In `build`: sets an interface pointer parameter through `set(capability)`; a null pointer
  // leaves the field unset. The caller keeps its reference.
  template <class T, class Set>
  HRESULT Export(T* object, REFIID iid, Set&& set) {
    if (object == nullptr) return S_OK;
    capnp::Capability::Client capability = nullptr;
    const HRESULT hr = Peer().Export(ComPtr<IUnknown>(object), iid, &capability);
    if (SUCCEEDED(hr)) set(kj::mv(capability));
    return hr;
  }

  // In `read`: an interface pointer result, null when the field is not set.
  template <class T>
  HRESULT Import(bool present, capnp::Capability::Client capability, ComPtr<T>* object) {
    *object = nullptr;
    if (!present) return S_OK;
    return Peer().Import(kj::mv(capability), IidOf<T>(), object->ReleaseAndGetVoidAddressOf());
  }

 private:
  // The connection, in `build` and `read` (which run only while it is open).
  CBrokerPeer& Peer() { return m_Manager.Peer(); }

  CProxyManager& m_Manager;
};
