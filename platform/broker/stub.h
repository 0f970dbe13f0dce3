// Stubs: the servers of this process's objects for the peer (rules in broker.h).
//
// A stub for an interface derives from CInterfaceStub<I, Schema> and implements each method of
// the schema: decode the parameters on the loop thread, make the call on a worker with Run(),
// encode the results on the loop thread:
//
//   class CCounterStub final : public CInterfaceStub<ICounter, wire::Counter> {
//    public:
//     using CInterfaceStub::CInterfaceStub;
//     kj::Promise<void> add(AddContext context) override {
//       const LONG amount = context.getParams().getAmount();
//       struct Out { HRESULT hr; LONG total = 0; };
//       return Run(
//           context,
//           [object = Object(), amount] {                 // worker thread
//             Out out;
//             out.hr = object->Add(amount, &out.total);
//             return out;
//           },
//           [](wire::Counter::AddResults::Builder results, Out& out) {  // loop thread
//             results.setHr(out.hr);
//             results.setTotal(out.total);
//           });
//     }
//   };
#pragma once

#include <utility>

#include "platform/broker/peer.h"
#include "platform/com/unknown.h"

template <class I, class Schema>
class CInterfaceStub : public Schema::Server {
 public:
  using Interface = I;
  using Wire = Schema;

  // `object` stays alive while the stub does: its object stub holds a reference.
  CInterfaceStub(CBrokerPeer& peer, I* object) : m_Peer(peer), m_Object(object) {}

 protected:
  CBrokerPeer& Peer() { return m_Peer; }
  // A reference for a call: capture it in the work, which releases it on the worker.
  ComPtr<I> Object() const { return ComPtr<I>(m_Object); }

  template <class Context, class Work, class Reply>
  kj::Promise<void> Run(Context context, Work&& work, Reply&& reply) {
    return RunIncomingCall(m_Peer, kj::mv(context), std::forward<Work>(work),
                           std::forward<Reply>(reply));
  }

  // A proxy (or this side's own object) for an interface pointer parameter: null when the
  // parameter is not set.
  template <class T>
  HRESULT Import(bool present, capnp::Capability::Client capability, ComPtr<T>* object) {
    *object = nullptr;
    if (!present) return S_OK;
    return m_Peer.Import(kj::mv(capability), IidOf<T>(), object->ReleaseAndGetVoidAddressOf());
  }

  // Sets an interface pointer result through `set(capability)`, consuming the reference; a
  // null pointer leaves the field unset.
  template <class T, class Set>
  HRESULT Export(ComPtr<T>&& object, REFIID iid, Set&& set) {
    if (!object) return S_OK;
    capnp::Capability::Client capability = nullptr;
    const HRESULT hr = m_Peer.Export(ComPtr<IUnknown>(std::move(object)), iid, &capability);
    if (SUCCEEDED(hr)) set(kj::mv(capability));
    return hr;
  }

 private:
  CBrokerPeer& m_Peer;
  I* const m_Object;
};
