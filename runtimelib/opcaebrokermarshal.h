// How the records of the OPC AE calls travel through the object broker (opcae.capnp): the events
// of a sink's call-back, the event server's status and a condition's state. Built on the DA
// interfaces' marshalling (opcdabrokermarshal.h): strings, values, arrays and out-parameters
// travel as they do there.
#pragma once

#include "runtimelib/opcae.capnp.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcdabrokermarshal.h"

namespace opcdabroker {

// One event of an IOPCEventSink::OnEvent call; its strings and attribute values are task memory
// of its own on the receiving side.
template <>
struct WireElement<ONEVENTSTRUCT> {
  using Wire = opcae_wire::Event;
  static HRESULT Put(capnp::List<Wire>::Builder list, unsigned i, const ONEVENTSTRUCT& value);
  static HRESULT Get(capnp::List<Wire>::Reader list, unsigned i, ONEVENTSTRUCT* value);
  static void Free(ONEVENTSTRUCT* value);
};

// A class ID (TranslateToItemIDs' CLSID array).
template <>
struct WireElement<GUID> {
  using Wire = broker_wire::Guid;
  static HRESULT Put(capnp::List<Wire>::Builder list, unsigned i, const GUID& value) {
    GuidToWire(value, list[i]);
    return S_OK;
  }
  static HRESULT Get(capnp::List<Wire>::Reader list, unsigned i, GUID* value) {
    *value = GuidFromWire(list[i]);
    return S_OK;
  }
  static void Free(GUID*) {}
};

void EventServerStatusToWire(const OPCEVENTSERVERSTATUS& status,
                             opcae_wire::EventServerStatus::Builder out);
HRESULT EventServerStatusFromWire(opcae_wire::EventServerStatus::Reader in,
                                  OPCEVENTSERVERSTATUS* status);
void FreeEventServerStatus(OPCEVENTSERVERSTATUS* status);

// A condition's state: its sub-condition arrays have dwNumSCs elements, its attribute and error
// arrays dwNumEventAttrs (NULL stays NULL). On failure FromWire leaves the record owning nothing.
HRESULT ConditionStateToWire(const OPCCONDITIONSTATE& state,
                             opcae_wire::ConditionState::Builder out);
HRESULT ConditionStateFromWire(opcae_wire::ConditionState::Reader in, OPCCONDITIONSTATE* state);
// Frees what the record holds (not the record itself).
void FreeConditionStateMembers(OPCCONDITIONSTATE* state);

// The AE interface families, registered by RegisterOPCAEBrokerInterfaces.
void RegisterEventServerInterfaces();        // event server, area browser
void RegisterEventSubscriptionInterfaces();  // subscriptions, the client's event sink

}  // namespace opcdabroker
