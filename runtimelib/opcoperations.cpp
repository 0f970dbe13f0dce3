/*
 * Implements the preparation shared by read and write operations and the execution of each.
 * Prepare and PrepareTags fill m_Items, one slot per item in caller order, then group them in
 * m_RequestMap by tag and property, then ask each tag to register (PrepareRead or PrepareWrite). A
 * read Execute walks the request map, reads each pair once, caches it and copies it to the pair's
 * items. A write Execute walks the items, hands each value to its tag, lets the driver send them
 * (CompleteDeviceWrites), then caches and reports. Everything runs under m_Lock, and Execute needs
 * a Prepare with the same count.
 */
#include "runtimelib/opcoperations.h"

#include <algorithm>
#include <unordered_map>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

// --- COPCOperation ---

HRESULT COPCOperation::InitializeBase(IOPCTKScanner* scanner) {
  if (scanner == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  m_Scanner = scanner;
  return S_OK;
}

// Bad arguments are rejected before ClearBase runs, so they leave the earlier preparation in
// place; only an out-of-memory failure empties the operation.
HRESULT COPCOperation::PrepareFromGroup(const char* traceName, bool write, IOPCTKGroup* group,
                                        DWORD count, const OPCHANDLE* serverHandles) {
  CWriteLock lock(m_Lock);
  HRESULT hr = PrepareItemsFromGroup(traceName, group, count, serverHandles);
  if (SUCCEEDED(hr)) hr = RegisterTags(write);
  if (hr == E_OUTOFMEMORY) ClearBase();  // nothing half prepared is ever executed
  return hr;
}

HRESULT COPCOperation::PrepareFromTags(const char* traceName, bool write, DWORD count,
                                       IOPCTKTag* const* tags, const DWORD* propertyIds) {
  CWriteLock lock(m_Lock);
  HRESULT hr = PrepareItemsFromTags(traceName, count, tags, propertyIds);
  if (SUCCEEDED(hr)) hr = RegisterTags(write);
  if (hr == E_OUTOFMEMORY) ClearBase();
  return hr;
}

HRESULT COPCOperation::PreparedItemCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *count = static_cast<DWORD>(m_Items.size());
  return S_OK;
}

HRESULT COPCOperation::PrepareItemsFromGroup(const char* traceName, IOPCTKGroup* group,
                                             DWORD count, const OPCHANDLE* serverHandles) {
  if (count == 0) {
    ZV_TRACE(0, "%s: dwCount = 0", traceName);
    return E_INVALIDARG;
  }
  if (group == nullptr || serverHandles == nullptr) {
    ZV_TRACE(0, "%s: unexpected NULL argument", traceName);
    return E_INVALIDARG;
  }
  // The earlier preparation is dropped first, so a pooled operation never mixes items from two
  // batches.
  ClearBase();
  m_Group = group;
  // slot.tag is a raw pointer, so `held` keeps the reference GetTag returned alive until
  // BuildRequestMap copies it into the map; it is sized with m_Items so both index by item.
  std::vector<ComPtr<IOPCTKTag>> held;
  HRESULT hr = TryAllocate([&] {
    m_Items.resize(count);
    held.resize(count);
  });
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    ItemSlot& slot = m_Items[i];
    ComPtr<IOPCTKItem> item;
    hr = group->GetItem(serverHandles[i], item.ReleaseAndGetAddressOf());
    // The slot keeps a null tag, so BuildRequestMap skips it, and Execute reports prepareError for
    // it.
    if (FAILED(hr) || !item) {
      slot.prepareError = FAILED(hr) ? hr : OPC_E_INVALIDHANDLE;
      continue;
    }
    hr = item->GetTag(held[i].ReleaseAndGetAddressOf());
    if (FAILED(hr) || !held[i]) {
      slot.prepareError = FAILED(hr) ? hr : E_FAIL;
      continue;
    }
    (void)item->GetPropertyID(&slot.propertyId);
    (void)item->GetRequestedType(&slot.requestedType);
    slot.tag = held[i].Get();
  }
  return BuildRequestMap();  // the map takes its own references before `held` goes
}

HRESULT COPCOperation::PrepareItemsFromTags(const char* traceName, DWORD count,
                                            IOPCTKTag* const* tags, const DWORD* propertyIds) {
  if (count == 0) {
    ZV_TRACE(0, "%s: dwCount = 0", traceName);
    return E_INVALIDARG;
  }
  if (tags == nullptr || propertyIds == nullptr) {
    ZV_TRACE(0, "%s: unexpected NULL argument", traceName);
    return E_INVALIDARG;
  }
  ClearBase();
  HRESULT hr = TryAllocate([&] { m_Items.resize(count); });
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < count; ++i) {
    // In builds without the assert, a null tag still gets its slot, marked E_INVALIDARG and left
    // out of the request map.
    ZV_ASSERT(tags[i] != NULL);
    m_Items[i].tag = tags[i];
    m_Items[i].propertyId = propertyIds[i];
    if (tags[i] == nullptr) m_Items[i].prepareError = E_INVALIDARG;
  }
  hr = BuildRequestMap();
  if (FAILED(hr)) return hr;
  // Zero when every tag was null; the slots stay prepared, each carrying its error.
  const DWORD NumProperties = PropertyCount();
  ZV_ASSERT(NumProperties != 0);
  return NumProperties != 0 ? S_OK : E_INVALIDARG;
}

HRESULT COPCOperation::BuildRequestMap() {
  return TryAllocate([this] { BuildRequestMapThrowing(); });
}

void COPCOperation::BuildRequestMapThrowing() {
  // Maps a tag to its index in m_RequestMap, so the vector keeps first-appearance order while
  // lookup stays hashed; a tag's properties are searched linearly. Example: items A.0, B.0, A.0,
  // A.5 give A{0:[0,2], 5:[3]}, B{0:[1]}. m_RequestMap is appended to, not cleared, so ClearBase
  // must run before.
  std::unordered_map<IOPCTKTag*, size_t> byTag;
  byTag.reserve(m_Items.size());
  for (size_t i = 0; i < m_Items.size(); ++i) {
    const ItemSlot& slot = m_Items[i];
    if (slot.tag == nullptr || FAILED(slot.prepareError)) continue;
    auto [position, inserted] = byTag.try_emplace(slot.tag, m_RequestMap.size());
    if (inserted) m_RequestMap.push_back(TagRequests{ComPtr<IOPCTKTag>(slot.tag), {}, S_OK});
    auto& properties = m_RequestMap[position->second].properties;
    auto request = std::find_if(properties.begin(), properties.end(),
                                [&](const Request& r) { return r.propertyId == slot.propertyId; });
    if (request == properties.end()) {
      properties.push_back(Request{slot.propertyId, {}});
      request = std::prev(properties.end());
    }
    request->items.push_back(static_cast<LONG>(i));
  }
}

// For the example above: 2 + 1 = 3.
DWORD COPCOperation::PropertyCount() const {
  DWORD count = 0;
  for (const TagRequests& entry : m_RequestMap) count += static_cast<DWORD>(entry.properties.size());
  return count;
}

HRESULT COPCOperation::RegisterTags(bool write) {
  // Reserving for the tag with the most properties means the push_back calls below never allocate,
  // so nothing outside TryAllocate can throw. Example: A with 2 properties and B with 1 reserve 2.
  size_t mostProperties = 0;
  for (const TagRequests& entry : m_RequestMap) {
    mostProperties = std::max(mostProperties, entry.properties.size());
  }
  const HRESULT hr = TryAllocate([&] { m_PropertyScratch.reserve(mostProperties); });
  if (FAILED(hr)) return hr;
  HRESULT result = S_OK;
  for (TagRequests& entry : m_RequestMap) {
    m_PropertyScratch.clear();
    for (const Request& request : entry.properties) m_PropertyScratch.push_back(request.propertyId);
    const DWORD count = static_cast<DWORD>(m_PropertyScratch.size());
    // The tags query this IUnknown for the driver's interface, so a driver's operation receives
    // the registrations.
    IUnknown* operation = OperationUnknown();
    entry.prepareResult = write
        ? entry.tag->PrepareWrite(operation, count, m_PropertyScratch.data())
        : entry.tag->PrepareRead(operation, count, m_PropertyScratch.data());
    if (FAILED(entry.prepareResult)) {
      // The tag cannot take part: its items carry the reason and it is not accessed.
      for (const Request& request : entry.properties) {
        for (LONG index : request.items) m_Items[index].prepareError = entry.prepareResult;
      }
      // S_FALSE still counts as success, so the callers keep the preparation; only the refusing
      // tags' items are failed.
      result = S_FALSE;
    }
  }
  return result;
}

// m_Scanner and the scratch capacity stay, so a cleared operation can be prepared again without
// Initialize.
void COPCOperation::ClearBase() {
  m_Group = nullptr;
  m_Items.clear();
  m_RequestMap.clear();
}

// --- COPCReadOperation ---

IUnknown* COPCReadOperation::OperationUnknown() { return GetUnknown(); }

HRESULT COPCReadOperation::Initialize(IOPCTKScanner* scanner) { return InitializeBase(scanner); }

HRESULT COPCReadOperation::Prepare(IOPCTKGroup* group, DWORD count,
                                   const OPCHANDLE* serverHandles) {
  return PrepareFromGroup("COPCReadOperation::Prepare", false, group, count, serverHandles);
}

HRESULT COPCReadOperation::PrepareTags(DWORD count, IOPCTKTag* const* tags,
                                       const DWORD* propertyIds) {
  return PrepareFromTags("COPCReadOperation::PrepareTags", false, count, tags, propertyIds);
}

HRESULT COPCReadOperation::GetItemCount(DWORD* count) { return PreparedItemCount(count); }

HRESULT COPCReadOperation::Clear() {
  CWriteLock lock(m_Lock);
  ClearBase();
  (void)m_Value.Clear();
  return S_OK;
}

HRESULT COPCReadOperation::Execute(DWORD count, VARIANT* values, WORD* qualities,
                                   FILETIME* timeStamps, HRESULT* errors) {
  CWriteLock lock(m_Lock);
  // The caller's arrays are indexed by item, so any other count would index past one side.
  if (count != m_Items.size()) {
    ZV_TRACE(0, "COPCReadOperation::_Execute: Count mismatch");
    return E_FAIL;
  }
  // Sized once per preparation: later executions reuse the storage.
  const HRESULT sized = TryAllocate([&] {
    // Qualities restart at the "not filled" mark each time, so a slot no request reaches is found
    // at the end.
    m_Qualities.assign(count, kQualityNotFilled);
    m_TimeStamps.assign(count, FILETIME{});
    m_Errors.resize(count);
  });
  if (FAILED(sized)) return sized;
  // Items that never prepared keep their error; the others are overwritten by their pair's read
  // result.
  for (DWORD i = 0; i < count; ++i) m_Errors[i] = m_Items[i].prepareError;

  // One time for every cache update of this execution.
  const FILETIME now = FileTimeNow();
  IUnknown* operation = GetUnknown();
  for (const TagRequests& entry : m_RequestMap) {
    // Its items already carry the registration error from RegisterTags.
    if (FAILED(entry.prepareResult)) continue;
    IOPCTKTag* tag = entry.tag.Get();
    for (const Request& request : entry.properties) {
      FILETIME timeStamp{};
      WORD quality = kQualityNotFilled;
      (void)m_Value.Clear();
      const HRESULT TagReadResult =
          tag->ReadDevice(operation, request.propertyId, &timeStamp, &quality,
                          m_Value.GetAddress());
      // The "not filled" mark never leaves the operation: neither the cache nor an item sees it.
      if (SUCCEEDED(TagReadResult)) {
        // Debug builds stop on a tag that reports success without filling; release builds fall
        // back to BAD.
        ZV_ASSERT(quality != kQualityNotFilled && !IsZero(timeStamp));
        if (quality == kQualityNotFilled) quality = OPC_QUALITY_BAD;
      } else if (quality == kQualityNotFilled || IsGoodQuality(quality)) {
        quality = OPC_QUALITY_BAD;  // a failed read keeps only a quality that says it failed
      }
      // Other failures leave the cache untouched; a rights failure is cached with its error.
      if (SUCCEEDED(TagReadResult) || TagReadResult == OPC_E_BADRIGHTS) {
        (void)tag->SetCachedValue(request.propertyId, &now, &timeStamp, quality, &m_Value.Get(),
                                  TagReadResult);  // a cache that cannot keep it stays as it was
      }
      // Every item of the pair gets the same result. Example: pair A.0 with items [0,2] fills
      // slots 0 and 2 from one read.
      for (LONG index : request.items) {
        m_Errors[index] = TagReadResult;
        m_Qualities[index] = quality;
        m_TimeStamps[index] = timeStamp;
        if (values == nullptr) continue;
        if (FAILED(TagReadResult)) {
          (void)VariantClear(&values[index]);
          continue;
        }
        // Converted per item, since items of one pair may ask for different types; a failure marks
        // only that item BAD.
        const HRESULT hr = tag->ChangeType(&values[index], &m_Value.Get(),
                                           m_Items[index].requestedType);
        if (FAILED(hr)) {
          (void)VariantClear(&values[index]);
          m_Errors[index] = hr;
          m_Qualities[index] = OPC_QUALITY_BAD;
        }
      }
    }
  }

  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    // Catches slots no request reached, such as those with a preparation error.
    if (m_Qualities[i] == kQualityNotFilled) m_Qualities[i] = OPC_QUALITY_BAD;
    if (FAILED(m_Errors[i])) result = S_FALSE;
    if (qualities != nullptr) qualities[i] = m_Qualities[i];
    if (timeStamps != nullptr) timeStamps[i] = m_TimeStamps[i];
    if (errors != nullptr) errors[i] = m_Errors[i];
  }
  return result;
}

// --- COPCWriteOperation ---

// What happened to one written item; each has its report message.
enum class COPCWriteOperation::Outcome {
  Succeeded,
  Failed,
  DeviceType,
  CanonicalType,
  NotWriteable,
  EmptyValue,
  FailedError,
};

namespace {

// `outcome` must be an Outcome value, since the table is indexed without a bounds check.
const char16_t* WriteMessage(int outcome) {
  static const char16_t* const kMessages[] = {
      u"Write operation succeeded.",
      u"Write operation failed.",
      u"Unable to convert the value into the device data type.",
      u"Unable to convert the value into the canonical data type.",
      u"An attempt was made to write into non-writeable item.",
      u"Incorrect empty value specified.",
      u"FAILED Error field specified.",
  };
  return kMessages[outcome];
}

}  // namespace

IUnknown* COPCWriteOperation::OperationUnknown() { return GetUnknown(); }

HRESULT COPCWriteOperation::Initialize(IOPCTKScanner* scanner) {
  HRESULT hr = InitializeBase(scanner);
  if (FAILED(hr)) return hr;
  // The defaults stay in effect when the scanner does not supply a setting.
  DWORD tracking = kDefaultTrackingWrites;
  BOOL autoUpdate = kDefaultWriteAutoUpdateCache;
  (void)scanner->GetTrackingWrites(&tracking);
  (void)scanner->GetWriteAutoUpdateCache(&autoUpdate);
  // The scanner calls above run without m_Lock; the lock covers only storing the two settings.
  CWriteLock lock(m_Lock);
  m_TrackingWrites = tracking;
  m_WriteAutoUpdateCache = autoUpdate;
  return S_OK;
}

HRESULT COPCWriteOperation::Prepare(IOPCTKGroup* group, DWORD count,
                                    const OPCHANDLE* serverHandles) {
  return PrepareFromGroup("COPCWriteOperation::Prepare", true, group, count, serverHandles);
}

HRESULT COPCWriteOperation::PrepareTags(DWORD count, IOPCTKTag* const* tags,
                                        const DWORD* propertyIds) {
  return PrepareFromTags("COPCWriteOperation::PrepareTags", true, count, tags, propertyIds);
}

HRESULT COPCWriteOperation::GetItemCount(DWORD* count) { return PreparedItemCount(count); }

HRESULT COPCWriteOperation::Clear() {
  CWriteLock lock(m_Lock);
  ClearBase();
  return S_OK;
}

HRESULT COPCWriteOperation::Execute(DWORD count, const VARIANT* values, const WORD* qualities,
                                    const FILETIME* timeStamps, HRESULT* errors) {
  CWriteLock lock(m_Lock);
  if (count != m_Items.size()) {
    ZV_TRACE(0, "COPCWriteOperation::_Execute: Count mismatch");
    return E_FAIL;
  }
  // All three inputs are needed per item; only `errors` may be null.
  if (values == nullptr || qualities == nullptr || timeStamps == nullptr) return E_INVALIDARG;
  const FILETIME now = FileTimeNow();
  const HRESULT sized = TryAllocate([&] {
    m_Pending.resize(count);
    // An item that fails before WriteItem keeps FailedError, and its report says so.
    m_Outcomes.assign(count, Outcome::FailedError);
    m_Results.resize(count);
  });
  if (FAILED(sized)) return sized;  // nothing written
  // Every value goes to its tag first; what the devices made of them is known only after the
  // driver has sent them, and only then is a written value cached or reported.
  for (DWORD i = 0; i < count; ++i) {
    const ItemSlot& slot = m_Items[i];
    PendingWrite& pending = m_Pending[i];
    // Clears what the previous execution left in the reused slot.
    pending.toDevice = false;
    (void)pending.deviceValue.Clear();
    HRESULT hr = slot.prepareError;
    if (SUCCEEDED(hr)) {
      hr = WriteItem(slot, values[i], qualities[i], timeStamps[i], now, &m_Outcomes[i], &pending);
    }
    m_Results[i] = hr;
  }
  // Called once, after every item, even when no item went to a device.
  const HRESULT sent = CompleteDeviceWrites(count, m_Results.data());

  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    const ItemSlot& slot = m_Items[i];
    PendingWrite& pending = m_Pending[i];
    if (pending.toDevice) {
      // A failed send overrides the result of every item that went to a device, including those
      // the driver marked as taken.
      if (FAILED(sent)) m_Results[i] = sent;
      if (FAILED(m_Results[i])) {
        m_Outcomes[i] = Outcome::Failed;
      } else if (m_WriteAutoUpdateCache) {
        UpdateCacheWithWritten(slot, &pending, now, &m_Outcomes[i]);
      }
    }
    // A slot without a tag (unknown handle) is not reported.
    if (slot.tag != nullptr) ReportWrite(slot.tag, m_Results[i], m_Outcomes[i], now);
    if (errors != nullptr) errors[i] = m_Results[i];
    if (FAILED(m_Results[i])) result = S_FALSE;
  }
  // A failed send is returned itself instead of S_FALSE.
  return FAILED(sent) ? sent : result;
}

HRESULT COPCWriteOperation::WriteItem(const ItemSlot& slot, const VARIANT& value, WORD quality,
                                      const FILETIME& timeStamp, const FILETIME& now,
                                      Outcome* outcome, PendingWrite* pending) {
  IOPCTKTag* tag = slot.tag;
  const DWORD propertyId = slot.propertyId;
  // Rights stay 0 when GetAccessRights fails, so the item is treated as not writeable.
  DWORD rights = 0;
  (void)tag->GetAccessRights(propertyId, &rights);
  if ((rights & OPC_WRITEABLE) == 0) {
    *outcome = Outcome::NotWriteable;
    return OPC_E_BADRIGHTS;
  }
  const bool good = IsGoodQuality(quality);
  // VT_EMPTY is accepted only with a non-GOOD quality, where it goes to the cache without
  // conversion.
  if (value.vt == VT_EMPTY && good) {
    *outcome = Outcome::EmptyValue;
    return E_INVALIDARG;
  }
  const FILETIME& written = IsZero(timeStamp) ? now : timeStamp;

  BOOL forced = FALSE;
  (void)tag->GetForced(&forced);
  // A forced tag's value is replaced in the canonical type; the device is not written and toDevice
  // stays false.
  if (forced && WriteReplacesForcedValue(propertyId)) {
    ComVariant canonicalValue;
    VARTYPE canonical = VT_EMPTY;
    (void)tag->GetCanonicalType(&canonical);
    HRESULT hr = tag->ChangeType(canonicalValue.GetAddress(), &value, canonical);
    if (FAILED(hr)) {
      *outcome = Outcome::CanonicalType;
      return hr;
    }
    hr = tag->SetForcedValue(&canonicalValue.Get());
    *outcome = SUCCEEDED(hr) ? Outcome::Succeeded : Outcome::Failed;
    return hr;
  }

  // The value property is converted to the canonical type; any other property is passed with
  // VT_EMPTY as the target.
  if (!good) {
    // Not a device value: the quality (and value) go to the cache and the watching items only.
    ComVariant cacheValue;
    VARTYPE canonical = VT_EMPTY;
    if (propertyId == OPCTK_PROPERTY_VALUE) (void)tag->GetCanonicalType(&canonical);
    HRESULT hr = value.vt == VT_EMPTY ? S_OK
                                      : tag->ChangeType(cacheValue.GetAddress(), &value, canonical);
    if (FAILED(hr)) {
      *outcome = Outcome::CanonicalType;
      return hr;
    }
    hr = tag->SetCachedValueChecked(propertyId, &now, &written, quality, &cacheValue.Get(), S_OK);
    *outcome = SUCCEEDED(hr) ? Outcome::Succeeded : Outcome::Failed;
    return hr;
  }

  // Kept in the pending slot so UpdateCacheWithWritten caches the exact value sent; only property
  // 0 is scaled.
  ComVariant& deviceValue = pending->deviceValue;
  HRESULT hr = deviceValue.CopyFrom(value);
  if (SUCCEEDED(hr) && propertyId == OPCTK_PROPERTY_VALUE) {
    hr = tag->ScaleForWrite(deviceValue.GetAddress());
  }
  if (FAILED(hr)) {
    *outcome = Outcome::DeviceType;
    return hr;
  }
  hr = tag->WriteDevice(OperationUnknown(), propertyId, &deviceValue.Get(), quality, &written);
  if (FAILED(hr)) {
    *outcome = Outcome::Failed;
    return hr;
  }
  // Set only after WriteDevice succeeded, which is what makes the item take part in the send and
  // the cache update.
  pending->toDevice = true;
  *outcome = Outcome::Succeeded;
  return hr;
}

void COPCWriteOperation::UpdateCacheWithWritten(const ItemSlot& slot, PendingWrite* pending,
                                                const FILETIME& now, Outcome* outcome) {
  IOPCTKTag* tag = slot.tag;
  ComVariant& readBack = pending->deviceValue;  // no longer needed as it was sent
  // ScaleForRead turns the sent value back into what a read would return, cached GOOD at now; when
  // that fails, the outcome changes but the item's result stays a success.
  if (slot.propertyId != OPCTK_PROPERTY_VALUE || SUCCEEDED(tag->ScaleForRead(readBack.GetAddress()))) {
    (void)tag->SetCachedValue(slot.propertyId, &now, &now, OPC_QUALITY_GOOD, &readBack.Get(), S_OK);
  } else {
    *outcome = Outcome::CanonicalType;
  }
}

void COPCWriteOperation::ReportWrite(IOPCTKTag* tag, HRESULT result, Outcome outcome,
                                     const FILETIME& now) {
  // Value 1 raises tracking events, 2 simple events, 3 both; any other value raises none.
  const bool tracking = m_TrackingWrites == 1 || m_TrackingWrites == 3;
  const bool simple = m_TrackingWrites == 2 || m_TrackingWrites == 3;
  if (!tracking && !simple) return;
  WString source;
  (void)tag->GetName(&source);
  OPCTKEvent event;
  event.source = source;
  event.message = WriteMessage(static_cast<int>(outcome));
  event.time = now;
  // S_OK gives 100, any other success code (such as S_FALSE) 200, a failure 500.
  event.severity = result == S_OK ? 100 : SUCCEEDED(result) ? 200 : 500;
  if (tracking) {
    event.eventType = OPCTK_EVENT_TRACKING;
    event.category = kWriteTrackingEventCategory;
    (void)m_Scanner->GenerateEvent(event);  // the AE side's business from here
  }
  if (simple) {
    event.eventType = OPCTK_EVENT_SIMPLE;
    event.category = kWriteSimpleEventCategory;
    (void)m_Scanner->GenerateEvent(event);
  }
}
