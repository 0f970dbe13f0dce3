/*
 * Implements a client item's value cache and the process-wide table of item server handles.
 * Initialize binds an item to its tag and subscription and fixes its identity, canonical type and
 * EU range. The tag then pushes each reading through UpdateCache, which converts it to the
 * requested type, decides with the deadband helpers above whether it is a change, stores it and
 * offers it to the subscription. Changes are drained with TakeChange or read with ReadCache and
 * ReadFullCache, each under the item lock m_Lock. The handle table maps server handles to items
 * without holding references.
 */
#include "runtimelib/opcitem.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "platform/sync/lock_guards.h"
#include "runtimelib/opcsubscription.h"
#include "runtimelib/opctag.h"

namespace {

// The base types a client may request (VT_ARRAY of them too).
bool IsRequestableBaseType(VARTYPE base) {
  switch (base) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_RECORD:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool ToDouble(const VARIANT& value, double* result) {
  if (value.vt == VT_R8) {
    *result = value.dblVal;
    return true;
  }
  // On success converted is a VT_R8, which owns no resources, so it needs no VariantClear.
  VARIANT converted;
  VariantInit(&converted);
  if (FAILED(VariantChangeType(&converted, &value, 0, VT_R8))) return false;
  *result = converted.dblVal;
  return true;
}

// Whether a move from `before` to `after` exceeds `threshold`; NaN counts as a value of its own.
bool Exceeds(double before, double after, double threshold) {
  // Two NaNs count as no move, while 1.0 to NaN (or back) always counts as a change, whatever the
  // threshold.
  if (std::isnan(before) || std::isnan(after)) return std::isnan(before) != std::isnan(after);
  return std::fabs(after - before) > threshold;
}

bool ArrayBounds(SAFEARRAY* array, LONG* lower, ULONG* count) {
  LONG upper = -1;
  if (array == nullptr || FAILED(SafeArrayGetLBound(array, 1, lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return false;
  }
  *count = upper >= *lower ? static_cast<ULONG>(upper - *lower + 1) : 0;
  return true;
}

// The deadband test: an empty cache counts as 0.0; arrays of the same bounds compare element by
// element, arrays of other bounds (or an array against a scalar) have changed.
bool DeadbandExceeded(const VARIANT& cached, const VARIANT& value, double threshold) {
  const bool cachedArray = (cached.vt & VT_ARRAY) != 0;
  const bool valueArray = (value.vt & VT_ARRAY) != 0;
  if (cachedArray || valueArray) {
    LONG cachedLower = 0, valueLower = 0;
    ULONG cachedCount = 0, valueCount = 0;
    // Any of these mismatches is reported as a change without looking at the elements: a scalar
    // against an array, unreadable bounds, or different lower bound or length.
    if (!cachedArray || !valueArray || !ArrayBounds(cached.parray, &cachedLower, &cachedCount) ||
        !ArrayBounds(value.parray, &valueLower, &valueCount) || cachedLower != valueLower ||
        cachedCount != valueCount) {
      return true;
    }
    for (ULONG i = 0; i < valueCount; ++i) {
      double before = 0.0, after = 0.0;
      // An element on either side that does not convert to a double is skipped, so it can never
      // make the array count as changed.
      if (ToDouble(BorrowArrayElement(cached.parray, i), &before) &&
          ToDouble(BorrowArrayElement(value.parray, i), &after) &&
          Exceeds(before, after, threshold)) {
        return true;
      }
    }
    return false;
  }
  double before = 0.0, after = 0.0;
  // An empty cache compares as 0.0, so a first value of 3.0 against threshold 2.0 is a change. A
  // cached or new value that does not convert is never a change by deadband.
  if (cached.vt != VT_EMPTY && !ToDouble(cached, &before)) return false;
  if (!ToDouble(value, &after)) return false;
  return Exceeds(before, after, threshold);
}

}  // namespace

COPCItem::COPCItem() {
  VariantInit(&m_Value);
  VariantInit(&m_Scratch);
}

COPCItem::~COPCItem() {
  (void)VariantClear(&m_Value);
  (void)VariantClear(&m_Scratch);
}

HRESULT COPCItem::Initialize(IOPCTKSubscription* subscription, IOPCTKTag* tag, DWORD propertyId,
                             const OPCITEMDEF& definition, BOOL forceUpdate,
                             BOOL updateTimestamp) {
  if (tag == nullptr) return E_INVALIDARG;
  {
    // The subscription's activation interface is obtained before any member is touched, so a
    // failing QueryInterface returns with the item unchanged.
    ComPtr<IOPCTKActivation> requester;
    if (subscription != nullptr) {
      const HRESULT hr = subscription->QueryInterface(IOPCTKActivation::kIID,
                                                      requester.ReleaseAndGetVoidAddressOf());
      if (FAILED(hr)) return hr;
    }
    CWriteLock lock(m_Lock);
    m_Tag = tag;
    m_PropertyId = propertyId;
    m_Subscription = subscription;
    m_Requester = std::move(requester);
    try {
      m_ItemID = WideView(definition.szItemID);
      m_AccessPath = WideView(definition.szAccessPath);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    m_ClientHandle = definition.hClient;
    m_ForceUpdate = forceUpdate;
    m_UpdateTimestamp = updateTimestamp;
  }
  // m_Active is atomic and lives outside m_Lock, so it is set after the lock scope closes.
  m_Active = definition.bActive ? TRUE : FALSE;

  // Property 0 is the tag's own value and uses its canonical type; any other property uses that
  // property's type.
  HRESULT hr = propertyId == 0 ? tag->GetCanonicalType(&m_CanonicalType)
                               : tag->GetPropertyType(propertyId, &m_CanonicalType);
  if (FAILED(hr)) return hr;
  hr = tag->GetAccessRights(propertyId, &m_AccessRights);
  if (FAILED(hr)) return hr;
  // CheckRequestedType takes m_Lock itself (through Tag), so it runs outside the lock scopes.
  // m_RequestedType stays VT_EMPTY unless the check passes.
  hr = CheckRequestedType(definition.vtRequestedDataType);
  if (FAILED(hr)) return hr;
  {
    CWriteLock lock(m_Lock);
    m_RequestedType = definition.vtRequestedDataType;
  }
  if (propertyId != 0) return S_OK;  // an item property has no EU information of its own

  // Analog only with EU information of two doubles (low, high) at bounds 0 and 1.
  DWORD euType = OPC_NOENUM;
  ComVariant euInfo;
  hr = tag->GetEUInfo(&euType, euInfo.GetAddress());
  if (FAILED(hr)) return hr;
  m_EUInfo = EUInfo{};
  m_EUInfo.type = euType;
  if (euType == OPC_ANALOG) {
    LONG lower = 0;
    ULONG count = 0;
    // The range is taken only from a VT_R8 array with lower bound 0 and exactly two elements;
    // anything else demotes the item to OPC_NOENUM, which makes UpdateCache use VariantEqual.
    if (euInfo.Type() == (VT_ARRAY | VT_R8) && ArrayBounds(euInfo.Get().parray, &lower, &count) &&
        lower == 0 && count == 2) {
      m_EUInfo.low = BorrowArrayElement(euInfo.Get().parray, 0).dblVal;
      m_EUInfo.high = BorrowArrayElement(euInfo.Get().parray, 1).dblVal;
    } else {
      m_EUInfo.type = OPC_NOENUM;  // no range: no deadband applies
    }
  }
  return S_OK;
}

HRESULT COPCItem::CheckRequestedType(VARTYPE requested) {
  // VT_TYPEMASK strips VT_ARRAY, so an array of a listed base type passes this test.
  if ((requested & VT_VECTOR) != 0 || !IsRequestableBaseType(requested & VT_TYPEMASK)) {
    return OPC_E_BADTYPE;
  }
  const ComPtr<IOPCTKTag> tag = Tag();
  if (!tag) return E_POINTER;
  if (m_PropertyId == 0) return tag->CanConvert(requested) == S_OK ? S_OK : OPC_E_BADTYPE;
  // An item property: its own type against the request.
  if (requested == VT_EMPTY || m_CanonicalType == VT_EMPTY || requested == m_CanonicalType) {
    return S_OK;
  }
  return VariantCanChangeType(m_CanonicalType, requested) == S_OK ? S_OK : OPC_E_BADTYPE;
}

HRESULT COPCItem::SetRequestedType(VARTYPE requested) {
  const HRESULT hr = CheckRequestedType(requested);
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_Lock);
  m_RequestedType = requested;
  // An example: with requested VT_EMPTY and canonical VT_R4, the cache is converted back to VT_R4.
  const VARTYPE target = requested != VT_EMPTY ? requested : m_CanonicalType;
  // There is nothing to convert without data, after an error, with an empty value or when the
  // value already has the target type. The cache is left as it is.
  if (!m_Tag || !m_HasData || FAILED(m_Error) || m_Value.vt == VT_EMPTY || target == VT_EMPTY ||
      m_Value.vt == target) {
    return S_OK;
  }
  const HRESULT converted = m_Tag->ChangeType(&m_Value, &m_Value, target);
  // A failed conversion leaves the cache holding the error with quality BAD, as UpdateCache would.
  // m_Changed is not touched here.
  if (FAILED(converted)) {
    (void)VariantClear(&m_Value);
    m_Quality = OPC_QUALITY_BAD;
    m_Error = converted;
  }
  return S_OK;
}

void COPCItem::SetServerHandle(OPCHANDLE handle) { m_ServerHandle = handle; }

void COPCItem::SetClientHandle(OPCHANDLE handle) {
  CWriteLock lock(m_Lock);
  m_ClientHandle = handle;
}

void COPCItem::SetActive(BOOL active) { m_Active = active ? TRUE : FALSE; }

FLOAT COPCItem::GetDeadband() {
  CReadLock lock(m_Lock);
  return m_Deadband;
}

void COPCItem::SetDeadband(FLOAT percentDeadband) {
  CWriteLock lock(m_Lock);
  m_Deadband = percentDeadband;
}

HRESULT COPCItem::GetEUInfo(VARIANT* euInfo) {
  if (euInfo == nullptr) return E_POINTER;
  HRESULT hr = VariantClear(euInfo);
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKTag> tag = Tag();
  if (!tag || m_PropertyId != 0) return S_OK;
  DWORD euType = OPC_NOENUM;
  return tag->GetEUInfo(&euType, euInfo);
}

ComPtr<IOPCTKTag> COPCItem::Tag() {
  CReadLock lock(m_Lock);
  return m_Tag;
}

ComPtr<IOPCTKTag> COPCItem::DetachTag() {
  ComPtr<IOPCTKTag> tag;
  // These locals are declared before the lock guard, so they are destroyed after it. The Release
  // calls therefore run once m_Lock is free.
  ComPtr<IOPCTKSubscription> subscription;  // released after the lock
  ComPtr<IOPCTKActivation> requester;
  CWriteLock lock(m_Lock);
  tag = std::move(m_Tag);
  subscription = std::move(m_Subscription);
  requester = std::move(m_Requester);
  return tag;
}

void COPCItem::ReadFullCache(Cache* cache) {
  CReadLock lock(m_Lock);
  cache->quality = m_Quality;
  cache->timeStamp = m_TimeStamp;
  cache->timeUpdated = m_TimeUpdated;
  cache->error = m_Error;
  cache->hasData = m_HasData;
  const HRESULT hr = cache->value.CopyFrom(m_Value);
  // A copy failure is reported through cache->error with an empty value, while quality keeps the
  // cached value.
  if (FAILED(hr)) {
    (void)cache->value.Clear();
    cache->error = hr;
  }
}

FLOAT COPCItem::EffectiveDeadbandLocked() {
  // A non-negative item deadband wins. kDeadbandNotSet (-1) defers to the group, but with no
  // subscription the -1 comes back and ValueChangedLocked clamps it to 0.
  if (m_Deadband >= 0.0f || !m_Subscription) return m_Deadband;
  FLOAT group = 0.0f;
  (void)m_Subscription->GetPercentDeadband(&group);
  return group;
}

bool COPCItem::ValueChangedLocked(const VARIANT& value) {
  if (m_EUInfo.type != OPC_ANALOG) return !VariantEqual(value, m_Value);
  const double deadband = std::max(EffectiveDeadbandLocked(), 0.0f);
  // An example: a deadband of 2.5 with an EU range 0..200 gives a threshold of 5.0. A move from
  // 100 to 104 is no change, and from 100 to 106 is a change.
  const double threshold = deadband / 100.0 * std::fabs(m_EUInfo.high - m_EUInfo.low);
  return DeadbandExceeded(m_Value, value, threshold);
}

HRESULT COPCItem::UpdateCache(const VARIANT* value, WORD quality, const FILETIME* timeStamp,
                              const FILETIME* timeUpdated, HRESULT error) {
  if (value == nullptr || timeStamp == nullptr || timeUpdated == nullptr) return E_POINTER;
  // Normalizing here also keeps the error != m_Error test below from firing on two different
  // success codes.
  if (SUCCEEDED(error)) error = S_OK;  // the client knows success as S_OK only
  CWriteLock lock(m_Lock);
  if (!m_Tag) return S_FALSE;  // the item has left its group

  // The value in the client's type; an empty value (no data) stays empty.
  const VARIANT* received = value;
  // Conversion goes into m_Scratch so the cache stays intact until the change decision is made. A
  // failed conversion turns the update into that error.
  if (SUCCEEDED(error) && m_RequestedType != VT_EMPTY && value->vt != VT_EMPTY &&
      value->vt != m_RequestedType) {
    const HRESULT hr = m_Tag->ChangeType(&m_Scratch, value, m_RequestedType);
    if (FAILED(hr)) {
      error = hr;
    } else {
      received = &m_Scratch;
    }
  }
  if (FAILED(error)) quality = OPC_QUALITY_BAD;

  // This must be computed before the update-timestamp branch overwrites m_TimeUpdated. Otherwise a
  // time reset by ResetTimeUpdated would be lost and the first update would not be forced.
  const bool first = !m_HasData || IsZero(m_TimeUpdated);
  if (m_UpdateTimestamp) {
    m_TimeStamp = *timeStamp;
    m_TimeUpdated = *timeUpdated;
  }
  bool changed;
  // Quality is compared as a whole WORD, so a change of substatus or limit bits alone is a change.
  if (m_ForceUpdate || first || error != m_Error || quality != m_Quality) {
    changed = true;
  } else if (FAILED(error) || (quality & OPC_QUALITY_MASK) == OPC_QUALITY_BAD) {
    changed = false;
  } else {
    changed = ValueChangedLocked(*received);
  }
  if (!changed) return S_FALSE;

  m_TimeStamp = *timeStamp;
  m_TimeUpdated = *timeUpdated;
  m_Quality = quality;
  m_Error = error;
  if (FAILED(error)) {
    (void)VariantClear(&m_Value);
  } else if (received == &m_Scratch) {
    // After the swap m_Scratch holds the previous cache value; the destructor clears it too.
    std::swap(m_Value, m_Scratch);  // the old value is cleared by the next conversion
  } else {
    const HRESULT hr = VariantCopy(&m_Value, received);
    if (FAILED(hr)) {
      (void)VariantClear(&m_Value);
      m_Quality = OPC_QUALITY_BAD;
      m_Error = hr;
    }
  }
  m_HasData = true;
  m_Changed = true;
  if (m_Active && m_Subscription) {
    OPCTKItemState state;
    state.hClient = m_ClientHandle;
    // The VARIANT is copied bitwise and must not be cleared through state.
    state.value = m_Value;  // borrowed: the subscription copies it
    state.quality = m_Quality;
    state.timeStamp = m_TimeStamp;
    state.error = m_Error;
    // S_OK means the subscription queued the change, so the flag is cleared. Any other answer
    // leaves it set for a later TakeChange.
    if (m_Subscription->OnItemChanged(this, &state, &m_SlotHint) == S_OK) m_Changed = false;
  }
  return S_OK;
}

HRESULT COPCItem::GetRequester(IOPCTKActivation** requester) {
  if (requester == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  return m_Requester.CopyTo(requester);
}

HRESULT COPCItem::GetTag(IOPCTKTag** tag) {
  if (tag == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  if (!m_Tag) {
    *tag = nullptr;
    return E_POINTER;
  }
  return m_Tag.CopyTo(tag);
}

HRESULT COPCItem::GetPropertyID(DWORD* propertyId) {
  if (propertyId == nullptr) return E_POINTER;
  *propertyId = m_PropertyId;
  return S_OK;
}

HRESULT COPCItem::GetActive(BOOL* active) {
  if (active == nullptr) return E_POINTER;
  *active = m_Active;
  return S_OK;
}

HRESULT COPCItem::GetRequestedType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *type = m_RequestedType;
  return S_OK;
}

HRESULT COPCItem::GetClientHandle(OPCHANDLE* handle) {
  if (handle == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *handle = m_ClientHandle;
  return S_OK;
}

HRESULT COPCItem::GetServerHandle(OPCHANDLE* handle) {
  if (handle == nullptr) return E_POINTER;
  *handle = m_ServerHandle;
  return S_OK;
}

HRESULT COPCItem::CopyStateLocked(OPCTKItemState* state) {
  state->hClient = m_ClientHandle;
  state->quality = m_Quality;
  state->timeStamp = m_TimeStamp;
  state->error = m_Error;
  // VariantCopy frees the destination first, which is why state->value must already hold a valid
  // variant or VT_EMPTY.
  const HRESULT hr = VariantCopy(&state->value, &m_Value);
  if (FAILED(hr)) {
    (void)VariantClear(&state->value);
    state->quality = OPC_QUALITY_BAD;
    state->error = hr;
  }
  return hr;
}

HRESULT COPCItem::ReadCache(OPCTKItemState* state) {
  if (state == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  (void)CopyStateLocked(state);  // a copy failure is the record's error
  return S_OK;
}

HRESULT COPCItem::TakeChange(OPCTKItemState* state) {
  if (state == nullptr) return E_POINTER;
  // A write lock makes clearing the flag and copying one step, so an UpdateCache cannot slip in
  // between and have its change lost.
  CWriteLock lock(m_Lock);
  if (!m_Changed) return S_FALSE;
  m_Changed = false;
  (void)CopyStateLocked(state);
  return S_OK;
}

HRESULT COPCItem::GetChanged(BOOL* changed) {
  if (changed == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *changed = m_Changed ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCItem::GetTimeUpdated(FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *time = m_TimeUpdated;
  return S_OK;
}

HRESULT COPCItem::ResetTimeUpdated() {
  CWriteLock lock(m_Lock);
  m_TimeUpdated = FILETIME{};
  return S_OK;
}

// --- COPCItemHandleTable ---

COPCItemHandleTable& COPCItemHandleTable::Instance() {
  // A function-local static is initialised once, even with concurrent first calls.
  static COPCItemHandleTable table;
  return table;
}

HRESULT COPCItemHandleTable::Add(IOPCTKItem* item, OPCHANDLE* handle) {
  if (item == nullptr || handle == nullptr) return E_INVALIDARG;
  *handle = 0;
  CWriteLock lock(m_Lock);
  // 0 is never handed out, so at most 0xFFFFFFFF handles can exist. This check keeps the search
  // loop below from spinning forever.
  if (m_Items.size() >= 0xFFFFFFFFu) return E_FAIL;  // every handle but 0 is in use
  OPCHANDLE candidate = m_LastHandle;
  // An example: with the last handle 0xFFFFFFFF, the increment wraps to 0, which is skipped,
  // giving 1. If 1 is taken, 2 is tried, and so on.
  do {
    ++candidate;
  } while (candidate == 0 || m_Items.count(candidate) != 0);
  try {
    m_Items.emplace(candidate, item);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // m_LastHandle advances only after emplace succeeds, so an out-of-memory failure consumes no
  // handle.
  m_LastHandle = candidate;
  *handle = candidate;
  return S_OK;
}

HRESULT COPCItemHandleTable::Remove(OPCHANDLE handle) {
  CWriteLock lock(m_Lock);
  return m_Items.erase(handle) != 0 ? S_OK : S_FALSE;
}

HRESULT COPCItemHandleTable::Lookup(OPCHANDLE handle, IOPCTKItem** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  CReadLock lock(m_Lock);
  auto found = m_Items.find(handle);
  if (found == m_Items.end()) return OPC_E_INVALIDHANDLE;
  *item = found->second;
  (*item)->AddRef();
  return S_OK;
}
