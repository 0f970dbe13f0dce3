// Marshalling of the object model's common types to and from their wire form (broker.capnp).
//
// HRESULT travels as its own 32 bits (broker_wire::HResult is Int32) and needs no function.
// Every function here runs on the thread that owns the message being read or built, which for
// RPC messages is the event-loop thread (broker.h).
#pragma once

#include <cstdint>

#include "platform/broker/broker.capnp.h"
#include "platform/com/bstr.h"
#include "platform/com/filetime.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"

// Deepest nesting of VT_VARIANT arrays a value may have to be sent: a value nested deeper is
// refused by the sender (E_INVALIDARG) rather than by the receiver's nesting limit.
constexpr int kMaxVariantDepth = 8;

void GuidToWire(const GUID& guid, broker_wire::Guid::Builder out);
GUID GuidFromWire(broker_wire::Guid::Reader in);

constexpr uint64_t FileTimeToWire(const FILETIME& time) { return FileTimeToTicks(time); }
constexpr FILETIME FileTimeFromWire(uint64_t ticks) { return TicksToFileTime(ticks); }

// A BSTR, null or not, with every byte of its text.
void BStrToWire(BSTR text, broker_wire::BStr::Builder out);
// A new BSTR in *text (null for a null string). E_OUTOFMEMORY (and *text null) when it cannot be
// allocated; E_INVALIDARG for a member this side does not know.
HRESULT BStrFromWire(broker_wire::BStr::Reader in, BSTR* text);

// The value of `value`. DISP_E_BADVARTYPE for a type a VARIANT may not hold here (variant.h);
// E_INVALIDARG for VT_VARIANT arrays nested deeper than kMaxVariantDepth. On failure `out` holds
// a partial value that must not be sent.
HRESULT VariantToWire(const VARIANT& value, broker_wire::Variant::Builder out);
// A new value in *value, which must own nothing (it is overwritten, not cleared). On failure
// *value is VT_EMPTY: DISP_E_BADVARTYPE for a member or element type this side does not know,
// E_INVALIDARG for array bounds a SAFEARRAY cannot have or nesting deeper than
// kMaxVariantDepth, E_OUTOFMEMORY. A message past the reader's limits throws (kj); *value is
// then VT_EMPTY too, and what was decoded so far is freed.
HRESULT VariantFromWire(broker_wire::Variant::Reader in, VARIANT* value);
