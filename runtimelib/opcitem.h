// IOPCTKItem: what the engine needs of a client item. An item is one client's view of one
// (tag, property) inside one group; it keeps its own cache of the last value reported to the
// client. The tag hands every cache write of the property to each active item (UpdateCache); the
// item decides whether that is a change, and if so marks itself changed and, under update method
// 1, hands the change to its subscription (IOPCTKSubscription::OnItemChanged).
#pragma once

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "runtimelib/opcda.h"

struct IOPCTKActivation;
struct IOPCTKTag;

// The state of one item as delivered to a client: client handle, value, quality, value timestamp
// and error. The VARIANT is owned by whoever holds the record (clear it before dropping it).
struct OPCTKItemState {
  OPCHANDLE hClient = 0;
  VARIANT value{};
  WORD quality = 0;
  FILETIME timeStamp{};
  HRESULT error = S_OK;
};

struct IOPCTKItem : IUnknown {
  static constexpr IID kIID{0x8685cfa6, 0xb41f, 0x4897, {0x96, 0xf4, 0xaa, 0x47, 0xfd, 0x7e, 0xd7, 0x46}};

  // A new cache entry of the item's (tag, property): value, quality, value timestamp, update
  // timestamp (the time the tag collected it) and error, exactly as the tag received them. Called
  // by the tag under its activation lock: the item takes only its own lock and the subscription's
  // change lock, and calls nothing of the tag but ChangeType. When it counts as a change, an
  // active item hands its new cache to its subscription (IOPCTKSubscription::OnItemChanged) and
  // keeps itself flagged changed unless the subscription queued it. S_OK for a change, S_FALSE
  // otherwise.
  virtual HRESULT UpdateCache(const VARIANT* value, WORD quality, const FILETIME* timeStamp,
                              const FILETIME* timeUpdated, HRESULT error) = 0;

  // The requester the item activates its tag for (its group's subscription).
  virtual HRESULT GetRequester(IOPCTKActivation** requester) = 0;
  virtual HRESULT GetTag(IOPCTKTag** tag) = 0;
  virtual HRESULT GetPropertyID(DWORD* propertyId) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  // VT_EMPTY: the tag's canonical type.
  virtual HRESULT GetRequestedType(VARTYPE* type) = 0;
  virtual HRESULT GetClientHandle(OPCHANDLE* handle) = 0;
  virtual HRESULT GetServerHandle(OPCHANDLE* handle) = 0;

  // The item cache as the client would get it (client handle included). The value is copied into
  // state->value, which must hold a value or VT_EMPTY.
  virtual HRESULT ReadCache(OPCTKItemState* state) = 0;
  // When the changed flag is set: clears it, copies the cache as ReadCache does and answers S_OK;
  // otherwise S_FALSE and *state is left alone.
  virtual HRESULT TakeChange(OPCTKItemState* state) = 0;
  virtual HRESULT GetChanged(BOOL* changed) = 0;
  // The last time the item's cache took a new value or timestamp (zero: never, or reset).
  virtual HRESULT GetTimeUpdated(FILETIME* time) = 0;
  // Forgets that time, so the next update counts as the first (a subscription does this when the
  // item joins it).
  virtual HRESULT ResetTimeUpdated() = 0;
};
