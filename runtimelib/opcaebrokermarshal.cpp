/*
 * Converts the three OPC AE records (an event, the event server's status and a condition's state)
 * between their in-memory form and the opcae wire messages, and frees what a received record owns.
 * The writers copy scalars and strings first and the arrays last, stopping at the first array that
 * cannot be written. The event and condition-state readers take scalars and counts first, then
 * strings, then arrays sized by those counts, and on any failure free what they already placed, so
 * the record owns nothing. The Free functions release arrays with the record's own counts, so a
 * record's counts must match its arrays.
 */
#include "runtimelib/opcaebrokermarshal.h"

#include <initializer_list>
#include <utility>

namespace opcdabroker {

namespace {

// Frees one string through the LPWSTR element rules, so a record's strings are released the same
// way as the strings of any other received array.
void FreeString(LPWSTR* text) { WireElement<LPWSTR>::Free(text); }

// Reads each received string into its slot, stopping at the first that cannot be read.
HRESULT ReadStrings(std::initializer_list<std::pair<broker_wire::BStr::Reader, LPWSTR*>> strings) {
  for (const auto& [in, slot] : strings) {
    // Slots after a failed read are left untouched; callers free the whole record on failure.
    const HRESULT hr = WStrFromWire(in, slot);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// A received list as a task-memory array of `count` elements, handed to *out (NULL when unset).
template <class T, class Reader>
HRESULT ReadArray(bool present, Reader list, size_t count, T** out) {
  CWireArray<T> array;
  // *out takes whatever the array holds even when GetArray failed, so anything partly read sits in
  // the record, where the record's Free releases it.
  const HRESULT hr = GetArray(present, list, count, &array);
  *out = array.Detach();
  return hr;
}

// Frees an array of `count` elements the record holds.
template <class T>
void FreeArray(T** data, size_t count) {
  // NULL is skipped and the pointer is reset to NULL after freeing, so freeing the same record
  // twice releases nothing the second time. Each element is freed before the block that holds
  // them.
  if (*data == nullptr) return;
  for (size_t i = 0; i < count; ++i) WireElement<T>::Free(&(*data)[i]);
  CoTaskMemFree(std::exchange(*data, nullptr));
}

}  // namespace

// Scalars and strings are written first and the attribute list last; only the list's PutArray
// result is returned, with every field before it already written.
HRESULT WireElement<ONEVENTSTRUCT>::Put(capnp::List<Wire>::Builder list, unsigned i,
                                        const ONEVENTSTRUCT& value) {
  auto out = list[i];
  out.setChangeMask(value.wChangeMask);
  out.setNewState(value.wNewState);
  WStrToWire(value.szSource, out.initSource());
  out.setTime(FileTimeToWire(value.ftTime));
  WStrToWire(value.szMessage, out.initMessage());
  out.setEventType(value.dwEventType);
  out.setEventCategory(value.dwEventCategory);
  out.setSeverity(value.dwSeverity);
  WStrToWire(value.szConditionName, out.initConditionName());
  WStrToWire(value.szSubconditionName, out.initSubconditionName());
  out.setQuality(value.wQuality);
  out.setReserved(value.wReserved);
  out.setAckRequired(value.bAckRequired);
  out.setActiveTime(FileTimeToWire(value.ftActiveTime));
  out.setCookie(value.dwCookie);
  // The count travels as its own field next to the list; the receiver sizes the attribute array by
  // this field, not by the list.
  out.setNumEventAttrs(value.dwNumEventAttrs);
  WStrToWire(value.szActorID, out.initActorID());
  return PutArray(value.pEventAttributes, value.dwNumEventAttrs,
                  [&](unsigned n) { return out.initEventAttributes(n); });
}

HRESULT WireElement<ONEVENTSTRUCT>::Get(capnp::List<Wire>::Reader list, unsigned i,
                                        ONEVENTSTRUCT* value) {
  auto in = list[i];
  value->wChangeMask = in.getChangeMask();
  value->wNewState = in.getNewState();
  value->ftTime = FileTimeFromWire(in.getTime());
  value->dwEventType = in.getEventType();
  value->dwEventCategory = in.getEventCategory();
  value->dwSeverity = in.getSeverity();
  value->wQuality = in.getQuality();
  value->wReserved = in.getReserved();
  value->bAckRequired = in.getAckRequired();
  value->ftActiveTime = FileTimeFromWire(in.getActiveTime());
  value->dwCookie = in.getCookie();
  // The count is stored before any string or array is read, so a Free on failure releases the
  // attribute array with the same count used to read it.
  value->dwNumEventAttrs = in.getNumEventAttrs();
  HRESULT hr = ReadStrings({{in.getSource(), &value->szSource},
                            {in.getMessage(), &value->szMessage},
                            {in.getConditionName(), &value->szConditionName},
                            {in.getSubconditionName(), &value->szSubconditionName},
                            {in.getActorID(), &value->szActorID}});
  if (SUCCEEDED(hr)) {
    hr = ReadArray(in.hasEventAttributes(), in.getEventAttributes(), value->dwNumEventAttrs,
                   &value->pEventAttributes);
  }
  // On any failure the partly filled event is freed, so the caller is left nothing to release.
  if (FAILED(hr)) Free(value);
  return hr;
}

// Frees the members only, not the ONEVENTSTRUCT itself.
void WireElement<ONEVENTSTRUCT>::Free(ONEVENTSTRUCT* value) {
  FreeString(&value->szSource);
  FreeString(&value->szMessage);
  FreeString(&value->szConditionName);
  FreeString(&value->szSubconditionName);
  FreeString(&value->szActorID);
  FreeArray(&value->pEventAttributes, value->dwNumEventAttrs);
}

// The status has no list, and nothing here reports failure.
void EventServerStatusToWire(const OPCEVENTSERVERSTATUS& status,
                             opcae_wire::EventServerStatus::Builder out) {
  out.setStartTime(FileTimeToWire(status.ftStartTime));
  out.setCurrentTime(FileTimeToWire(status.ftCurrentTime));
  out.setLastUpdateTime(FileTimeToWire(status.ftLastUpdateTime));
  out.setServerState(status.dwServerState);
  out.setMajorVersion(status.wMajorVersion);
  out.setMinorVersion(status.wMinorVersion);
  out.setBuildNumber(status.wBuildNumber);
  out.setReserved(status.wReserved);
  WStrToWire(status.szVendorInfo, out.initVendorInfo());
}

HRESULT EventServerStatusFromWire(opcae_wire::EventServerStatus::Reader in,
                                  OPCEVENTSERVERSTATUS* status) {
  status->ftStartTime = FileTimeFromWire(in.getStartTime());
  status->ftCurrentTime = FileTimeFromWire(in.getCurrentTime());
  status->ftLastUpdateTime = FileTimeFromWire(in.getLastUpdateTime());
  // The wire holds the state as a plain number; the cast takes it back without checking it against
  // the enumeration's values.
  status->dwServerState = static_cast<OPCEVENTSERVERSTATE>(in.getServerState());
  status->wMajorVersion = in.getMajorVersion();
  status->wMinorVersion = in.getMinorVersion();
  status->wBuildNumber = in.getBuildNumber();
  status->wReserved = in.getReserved();
  // Only the vendor string can fail; its result is returned as is, with no cleanup here, so the
  // caller releases the record with FreeEventServerStatus.
  return WStrFromWire(in.getVendorInfo(), &status->szVendorInfo);
}

void FreeEventServerStatus(OPCEVENTSERVERSTATUS* status) { FreeString(&status->szVendorInfo); }

HRESULT ConditionStateToWire(const OPCCONDITIONSTATE& state,
                             opcae_wire::ConditionState::Builder out) {
  out.setState(state.wState);
  out.setReserved1(state.wReserved1);
  WStrToWire(state.szActiveSubCondition, out.initActiveSubCondition());
  WStrToWire(state.szASCDefinition, out.initAscDefinition());
  out.setAscSeverity(state.dwASCSeverity);
  WStrToWire(state.szASCDescription, out.initAscDescription());
  out.setQuality(state.wQuality);
  out.setReserved2(state.wReserved2);
  out.setLastAckTime(FileTimeToWire(state.ftLastAckTime));
  out.setSubCondLastActive(FileTimeToWire(state.ftSubCondLastActive));
  out.setCondLastActive(FileTimeToWire(state.ftCondLastActive));
  out.setCondLastInactive(FileTimeToWire(state.ftCondLastInactive));
  WStrToWire(state.szAcknowledgerID, out.initAcknowledgerID());
  WStrToWire(state.szComment, out.initComment());
  // Four sub-condition lists use dwNumSCs and two attribute lists use dwNumEventAttrs; for
  // example, 2 sub-conditions and 3 attributes give four 2-element lists and two 3-element lists.
  const DWORD scs = state.dwNumSCs;
  const DWORD attrs = state.dwNumEventAttrs;
  out.setNumSCs(scs);
  out.setNumEventAttrs(attrs);
  // Lists are written in order; the first failure stops the rest, which stay unset in the message.
  HRESULT hr = PutArray(state.pszSCNames, scs, [&](unsigned n) { return out.initScNames(n); });
  if (SUCCEEDED(hr))
    hr =
        PutArray(state.pszSCDefinitions, scs, [&](unsigned n) { return out.initScDefinitions(n); });
  if (SUCCEEDED(hr))
    hr = PutArray(state.pdwSCSeverities, scs, [&](unsigned n) { return out.initScSeverities(n); });
  if (SUCCEEDED(hr)) {
    hr = PutArray(state.pszSCDescriptions, scs,
                  [&](unsigned n) { return out.initScDescriptions(n); });
  }
  if (SUCCEEDED(hr)) {
    hr = PutArray(state.pEventAttributes, attrs,
                  [&](unsigned n) { return out.initEventAttributes(n); });
  }
  if (SUCCEEDED(hr))
    hr = PutArray(state.pErrors, attrs, [&](unsigned n) { return out.initErrors(n); });
  return hr;
}

HRESULT ConditionStateFromWire(opcae_wire::ConditionState::Reader in, OPCCONDITIONSTATE* state) {
  state->wState = in.getState();
  state->wReserved1 = in.getReserved1();
  state->dwASCSeverity = in.getAscSeverity();
  state->wQuality = in.getQuality();
  state->wReserved2 = in.getReserved2();
  state->ftLastAckTime = FileTimeFromWire(in.getLastAckTime());
  state->ftSubCondLastActive = FileTimeFromWire(in.getSubCondLastActive());
  state->ftCondLastActive = FileTimeFromWire(in.getCondLastActive());
  state->ftCondLastInactive = FileTimeFromWire(in.getCondLastInactive());
  // Both counts are set before anything is read, so FreeConditionStateMembers on failure frees
  // each array with the count it was read with.
  state->dwNumSCs = in.getNumSCs();
  state->dwNumEventAttrs = in.getNumEventAttrs();
  const DWORD scs = state->dwNumSCs;
  const DWORD attrs = state->dwNumEventAttrs;
  HRESULT hr = ReadStrings({{in.getActiveSubCondition(), &state->szActiveSubCondition},
                            {in.getAscDefinition(), &state->szASCDefinition},
                            {in.getAscDescription(), &state->szASCDescription},
                            {in.getAcknowledgerID(), &state->szAcknowledgerID},
                            {in.getComment(), &state->szComment}});
  // ReadArray sets each pointer even when its read fails, so anything partly read is already in
  // the record when the cleanup below runs.
  if (SUCCEEDED(hr)) hr = ReadArray(in.hasScNames(), in.getScNames(), scs, &state->pszSCNames);
  if (SUCCEEDED(hr)) {
    hr = ReadArray(in.hasScDefinitions(), in.getScDefinitions(), scs, &state->pszSCDefinitions);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadArray(in.hasScSeverities(), in.getScSeverities(), scs, &state->pdwSCSeverities);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadArray(in.hasScDescriptions(), in.getScDescriptions(), scs, &state->pszSCDescriptions);
  }
  if (SUCCEEDED(hr)) {
    hr = ReadArray(in.hasEventAttributes(), in.getEventAttributes(), attrs,
                   &state->pEventAttributes);
  }
  if (SUCCEEDED(hr)) hr = ReadArray(in.hasErrors(), in.getErrors(), attrs, &state->pErrors);
  if (FAILED(hr)) FreeConditionStateMembers(state);
  return hr;
}

void FreeConditionStateMembers(OPCCONDITIONSTATE* state) {
  FreeString(&state->szActiveSubCondition);
  FreeString(&state->szASCDefinition);
  FreeString(&state->szASCDescription);
  FreeString(&state->szAcknowledgerID);
  FreeString(&state->szComment);
  // Arrays are freed with the record's current counts, so a count must not change between reading
  // an array and freeing it.
  FreeArray(&state->pszSCNames, state->dwNumSCs);
  FreeArray(&state->pszSCDefinitions, state->dwNumSCs);
  FreeArray(&state->pdwSCSeverities, state->dwNumSCs);
  FreeArray(&state->pszSCDescriptions, state->dwNumSCs);
  FreeArray(&state->pEventAttributes, state->dwNumEventAttrs);
  FreeArray(&state->pErrors, state->dwNumEventAttrs);
}

}  // namespace opcdabroker
