/*
 * Implements a tag: one data point that sits at a position in an address space and keeps a cache
 * entry per property. It tracks which items are active on which properties and at what rates,
 * moves the tag between scanner-owned polling channels as those rates change, and reads or writes
 * the device, either really or through a simulation signal. Four locks split the state.
 * m_StateLock covers identity, simulation, deletion and device access. m_CacheLock covers cached
 * entries, forcing, conversion and usage. m_ActivationLock covers the property map, channel and
 * requester counts. m_PositionLock covers the position. Where two are held, m_ActivationLock is
 * taken before m_CacheLock, both in SetCachedValue and in PollStateLocked's callers. Each
 * activation change goes through FollowActivations. It compares the polling state before and after
 * the change, and then adjusts the scanner's scan-tag list and the channel.
 */
#include "runtimelib/opctag.h"

#include <algorithm>
#include <string>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/assert.h"
#include "platform/trace/counters.h"
#include "runtimelib/opcaccessrights.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcchannel.h"
#include "runtimelib/opcitem.h"
#include "runtimelib/opcmemoryas.h"
#include "runtimelib/opcmemorylock.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opcsubscription.h"

namespace {

// Looks the counter up by name once, on first use, and keeps the reference. SetCachedValue counts
// every call here, including calls that later fail.
ProcessCounter& TagCacheUpdates() {
  static ProcessCounter& counter = GetProcessCounter("TagCacheUpdates");
  return counter;
}

// Whether an error code and a quality may stand together in a cache entry: a failure never
// with GOOD quality (see the header).
bool ErrorAgreesWithQuality(HRESULT error, WORD quality) {
  // For example, S_OK agrees with any quality, E_FAIL with a BAD quality agrees, and E_FAIL with
  // GOOD quality does not.
  return SUCCEEDED(error) || !IsGoodQuality(quality);
}

// Writes the rate in decimal and widens each narrow digit to a wide character, so 250 becomes
// "250". The result forms the rate half of a channel key.
WString RateText(DWORD rate) {
  const std::string text = std::to_string(rate);
  return WString(text.begin(), text.end());
}

}  // namespace

// Only the conversion strictness needs an explicit start value here.
COPCTag::COPCTag() : m_ConversionStrictness(kDefaultConversionStrictness) {}

COPCTag::~COPCTag() = default;

// --- Identity and wiring ---

HRESULT COPCTag::SetScanner(IOPCTKScanner* scanner) {
  // Stored without a lock. While no scanner is set, FollowActivations changes nothing and
  // AttachToChannelLocked fails with E_FAIL.
  m_Scanner = scanner;
  return S_OK;
}

HRESULT COPCTag::GetScanner(IOPCTKScanner** scanner) {
  if (scanner == nullptr) return E_POINTER;
  return m_Scanner.CopyTo(scanner);
}

// All three copies are made before the lock is taken. An allocation failure therefore returns its
// HRESULT and leaves the old identity whole, and the locked section only moves strings.
HRESULT COPCTag::SetIdentity(WStringView itemID, WStringView accessPath, WStringView name) {
  WString newItemID, newAccessPath, newName;
  const HRESULT hr = TryAllocate([&] {
    newItemID = itemID;
    newAccessPath = accessPath;
    newName = name;
  });
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_StateLock);
  m_ItemID = std::move(newItemID);
  m_AccessPath = std::move(newAccessPath);
  m_Name = std::move(newName);
  return S_OK;
}

HRESULT COPCTag::GetItemID(WString* itemID) {
  if (itemID == nullptr) return E_POINTER;
  // TryAllocate turns an allocation failure during the copy into the returned HRESULT.
  return TryAllocate([&] { *itemID = m_ItemID; });
}

HRESULT COPCTag::GetAccessPath(WString* accessPath) {
  if (accessPath == nullptr) return E_POINTER;
  return TryAllocate([&] { *accessPath = m_AccessPath; });
}

HRESULT COPCTag::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  return TryAllocate([&] { *name = m_Name; });
}

HRESULT COPCTag::SetConversionLocales(DWORD readLocale, DWORD writeLocale) {
  // ChangeType and ScaleForRead use the read locale, and ScaleForWrite uses the write locale.
  CWriteLock lock(m_CacheLock);
  m_ReadLocale = readLocale;
  m_WriteLocale = writeLocale;
  return S_OK;
}

HRESULT COPCTag::GetConversionLocales(DWORD* readLocale, DWORD* writeLocale) {
  if (readLocale == nullptr || writeLocale == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *readLocale = m_ReadLocale;
  *writeLocale = m_WriteLocale;
  return S_OK;
}

HRESULT COPCTag::SetConversion(IOPCTKConversion* conversion, BOOL apply) {
  CWriteLock lock(m_CacheLock);
  // The conversion is used only while apply is TRUE. ScaleForRead and ScaleForWrite pick up both
  // fields under this same lock.
  m_Conversion = conversion;
  m_ApplyConversion = apply;
  return S_OK;
}

HRESULT COPCTag::SetSimulated(BOOL simulated, IOPCTKSignal* signal) {
  CWriteLock lock(m_StateLock);
  // While simulated, DeviceRead and DeviceWrite go to the signal. A simulated tag without a signal
  // reads CONFIG_ERROR quality and fails writes with E_FAIL.
  m_Simulated = simulated;
  m_Signal = signal;
  return S_OK;
}

HRESULT COPCTag::GetSimulated(BOOL* simulated) {
  if (simulated == nullptr) return E_POINTER;
  CReadLock lock(m_StateLock);
  *simulated = m_Simulated;
  return S_OK;
}

HRESULT COPCTag::SetForced(BOOL forced) {
  CWriteLock lock(m_CacheLock);
  // Forcing takes effect only in GetCachedValue. Even then it needs a non-empty forced value, and
  // it applies to the value property only.
  m_Forced = forced;
  return S_OK;
}

HRESULT COPCTag::GetForced(BOOL* forced) {
  if (forced == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *forced = m_Forced;
  return S_OK;
}

HRESULT COPCTag::SetForcedValue(const VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  CWriteLock lock(m_CacheLock);
  // A failed copy returns its error.
  return m_ForcedValue.CopyFrom(*value);
}

HRESULT COPCTag::GetForcedValue(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  return VariantCopy(value, &m_ForcedValue.Get());
}

HRESULT COPCTag::SetConversionStrictness(DWORD strictness) {
  CWriteLock lock(m_CacheLock);
  m_ConversionStrictness = strictness;
  return S_OK;
}

HRESULT COPCTag::GetConversionStrictness(DWORD* strictness) {
  if (strictness == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *strictness = m_ConversionStrictness;
  return S_OK;
}

HRESULT COPCTag::SetFixedRate(DWORD rate) {
  CWriteLock lock(m_CacheLock);
  // A non-zero fixed rate replaces the derived expiry rate, but only for the value property. Zero
  // means the expiry rate follows the activated rates.
  m_FixedRate = rate;
  return S_OK;
}

HRESULT COPCTag::GetFixedRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *rate = m_FixedRate;
  return S_OK;
}

HRESULT COPCTag::SetScannedByScanner(BOOL scanned) {
  CWriteLock lock(m_CacheLock);
  // When set, the value property is polled through the scanner's scan-tag list instead of a
  // channel. Setting it moves nothing itself: PollStateLocked reads it at the next activation
  // change.
  m_ScannedByScanner = scanned;
  return S_OK;
}

HRESULT COPCTag::GetScannedByScanner(BOOL* scanned) {
  if (scanned == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *scanned = m_ScannedByScanner;
  return S_OK;
}

HRESULT COPCTag::MarkDeleted() {
  {
    // Deletion is flagged first, so that later ReadDevice and WriteDevice calls refuse. Then the
    // value entry is replaced with an empty value at CONFIG_ERROR quality, time-stamped now.
    // SetCachedValue passes that entry on to every item watching the value property.
    CWriteLock lock(m_StateLock);  // no device access is in progress once the flag is seen
    m_Deleted = TRUE;
  }
  const FILETIME now = FileTimeNow();
  VARIANT empty;
  VariantInit(&empty);
  return SetCachedValue(OPCTK_PROPERTY_VALUE, &now, &now, OPC_QUALITY_CONFIG_ERROR, &empty, S_OK);
}

HRESULT COPCTag::IsDeleted(BOOL* deleted) {
  if (deleted == nullptr) return E_POINTER;
  *deleted = m_Deleted.load();
  return S_OK;
}

// --- Position and leaf metadata ---

HRESULT COPCTag::MakePosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                              IUnknown* const* path, std::shared_ptr<const Position>* position) {
  // A position needs an address space and a non-empty path with no null element, or the call fails
  // with E_INVALIDARG. This is why PositionLeaf never sees an empty path. memoryTree marks
  // positions in a COPCMemoryAS tree, and only those use the canonical-type cache in
  // GetCanonicalType.
  if (addressSpace == nullptr || count == 0 || path == nullptr) return E_INVALIDARG;
  for (DWORD i = 0; i < count; ++i) {
    if (path[i] == nullptr) return E_INVALIDARG;
  }
  return TryAllocate([&] {
    auto made = std::make_shared<Position>();
    made->addressSpace = addressSpace;
    made->path.assign(path, path + count);
    made->memoryTree = dynamic_cast<COPCMemoryAS*>(addressSpace) != nullptr;
    *position = std::move(made);
  });
}

// The position is built before the lock, so the allocation happens outside it. Opening twice fails
// with E_FAIL and keeps the first position.
HRESULT COPCTag::OpenPosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                              IUnknown* const* path) {
  std::shared_ptr<const Position> position;
  const HRESULT hr = MakePosition(addressSpace, count, path, &position);
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_PositionLock);
  if (m_Position) return E_FAIL;
  m_Position = std::move(position);
  return S_OK;
}

// Moving needs an open position, otherwise E_FAIL. The new position is built completely before the
// old one is replaced.
HRESULT COPCTag::MovePosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                              IUnknown* const* path) {
  std::shared_ptr<const Position> position;
  const HRESULT hr = MakePosition(addressSpace, count, path, &position);
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_PositionLock);
  if (!m_Position) return E_FAIL;
  m_Position.swap(position);  // the old one is released after the lock, with `position`
  return S_OK;
}

HRESULT COPCTag::ClosePosition() {
  // Declared before the lock, so it is destroyed after the lock is released. The closed position
  // is therefore freed outside m_PositionLock. Closing when nothing is open returns S_FALSE.
  std::shared_ptr<const Position> closed;
  CWriteLock lock(m_PositionLock);
  if (!m_Position) return S_FALSE;
  m_Position.swap(closed);
  return S_OK;
}

// Hands out a shared copy, so a caller can keep using a position that is moved or closed
// meanwhile.
std::shared_ptr<const COPCTag::Position> COPCTag::GetPosition() const {
  CReadLock lock(m_PositionLock);
  return m_Position;
}

// The leaf is the last path element. The view holds the position, which keeps the raw leaf pointer
// valid for as long as the view lives. The leaf is null only when no position is open.
COPCTag::LeafView COPCTag::PositionLeaf() const {
  LeafView view;
  view.position = GetPosition();
  if (view.position && !view.position->path.empty()) view.leaf = view.position->path.back().Get();
  return view;
}

// The value property uses the leaf's own rights, which are queried with property id 0. The OPC
// value, quality and timestamp properties get the AND of leaf and property rights. For example, a
// read-only leaf with a property reporting readable and writable yields readable only. On any
// failure the rights stay 0.
HRESULT COPCTag::GetAccessRights(DWORD propertyId, DWORD* rights) {
  if (rights == nullptr) return E_POINTER;
  *rights = 0;
  const LeafView view = PositionLeaf();
  if (view.leaf == nullptr) return E_FAIL;
  IOPCTKAddressSpace* addressSpace = view.position->addressSpace.Get();
  DWORD leafRights = 0;
  HRESULT hr = addressSpace->GetLeafAccessRights(view.leaf, 0, &leafRights);
  if (FAILED(hr)) return hr;
  if (propertyId == OPCTK_PROPERTY_VALUE) {
    *rights = leafRights;
    return S_OK;
  }
  DWORD propertyRights = 0;
  hr = addressSpace->GetLeafAccessRights(view.leaf, propertyId, &propertyRights);
  if (FAILED(hr)) return hr;
  // Value, quality and timestamp are views of the leaf's value: never more than its rights.
  const bool valueView = propertyId == OPC_PROPERTY_VALUE || propertyId == OPC_PROPERTY_QUALITY ||
                         propertyId == OPC_PROPERTY_TIMESTAMP;
  *rights = valueView ? (leafRights & propertyRights) : propertyRights;
  return S_OK;
}

HRESULT COPCTag::GetCanonicalType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = VT_EMPTY;
  const LeafView view = PositionLeaf();
  if (view.leaf == nullptr) return E_FAIL;
  const Position& position = *view.position;
  if (!position.memoryTree) return position.addressSpace->GetLeafCanonicalType(view.leaf, type);
  // Memory-tree positions cache the type as (generation + 1) << 16 | type. An odd generation means
  // a writer holds the tree. For example, with generation 4 and VT_R8 (5) the cache stores
  // 0x50005, and a later read at generation 4 finds 5 == 4 + 1 and hits. After a writer has moved
  // the generation to 6, the check fails. The + 1 keeps a zero-initialised cache from ever
  // matching.
  COPCMemoryTreeLock& tree = MemoryTreeLock();
  const uint64_t before = tree.Generation();
  const uint64_t kept = position.canonicalType.load(std::memory_order_acquire);
  if ((before & 1) == 0 && kept >> 16 == before + 1) {
    *type = static_cast<VARTYPE>(kept & 0xFFFF);
    return S_OK;
  }
  const HRESULT hr = position.addressSpace->GetLeafCanonicalType(view.leaf, type);
  // Kept only when no writer held the tree meanwhile.
  if (SUCCEEDED(hr) && (before & 1) == 0 && tree.Generation() == before) {
    position.canonicalType.store((before + 1) << 16 | *type, std::memory_order_release);
  }
  return hr;
}

// The type is reset to VT_EMPTY first, so a caller sees VT_EMPTY after any failure.
HRESULT COPCTag::GetDeviceType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = VT_EMPTY;
  const LeafView view = PositionLeaf();
  if (view.leaf == nullptr) return E_FAIL;
  return view.position->addressSpace->GetLeafDeviceType(view.leaf, type);
}

HRESULT COPCTag::GetPropertyType(DWORD propertyId, VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = VT_EMPTY;
  const LeafView view = PositionLeaf();
  if (view.leaf == nullptr) return E_FAIL;
  return view.position->addressSpace->GetLeafPropertyType(view.leaf, propertyId, type);
}

HRESULT COPCTag::GetPropertyValue(DWORD propertyId, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  const LeafView view = PositionLeaf();
  if (view.leaf == nullptr) return E_FAIL;
  return view.position->addressSpace->GetLeafPropertyValue(view.leaf, propertyId, value);
}

// With no leaf, the call returns E_FAIL and euType reads OPC_NOENUM.
HRESULT COPCTag::GetEUInfo(DWORD* euType, VARIANT* euInfo) {
  if (euType == nullptr || euInfo == nullptr) return E_POINTER;
  *euType = OPC_NOENUM;
  const LeafView view = PositionLeaf();
  if (view.leaf == nullptr) return E_FAIL;
  return view.position->addressSpace->GetLeafEUInfo(view.leaf, euType, euInfo);
}

HRESULT COPCTag::CanConvert(VARTYPE requested) {
  // VT_EMPTY asks for the tag's own type, which is always accepted. When the canonical type cannot
  // be learned, the answer is S_FALSE rather than an error.
  if (requested == VT_EMPTY) return S_OK;
  VARTYPE canonical = VT_EMPTY;
  if (FAILED(GetCanonicalType(&canonical))) return S_FALSE;
  if (canonical == requested) return S_OK;
  // Only an exact S_OK from VariantCanChangeType counts as convertible.
  return VariantCanChangeType(canonical, requested) == S_OK ? S_OK : S_FALSE;
}

HRESULT COPCTag::ChangeType(VARIANT* dest, const VARIANT* src, VARTYPE type) {
  if (dest == nullptr || src == nullptr) return E_POINTER;
  // VT_EMPTY or an unchanged type is a plain copy. Anything else is converted with the read locale
  // and flags 0.
  if (type == VT_EMPTY || type == src->vt) return VariantCopy(dest, src);
  return VariantChangeTypeByLocale(dest, src, m_ReadLocale, 0, type);
}

// --- Usage ---

HRESULT COPCTag::AddUsage(LONG delta, LONG* count) {
  CWriteLock lock(m_CacheLock);
  // The activation time is stamped only on the move from 0 to a positive count.
  if (delta > 0 && m_UsageCount == 0) m_ActivationTime = FileTimeNow();
  m_UsageCount += delta;
  ZV_ASSERT(m_UsageCount >= 0);
  // For example, a count of 1 with delta -2 reaches -1. The assertion fires, the count is clamped
  // to 0, and the release time is stamped. A delta of 0 stamps nothing.
  if (m_UsageCount < 0) m_UsageCount = 0;
  if (delta < 0 && m_UsageCount == 0) m_ReleaseTime = FileTimeNow();
  if (count != nullptr) *count = m_UsageCount;
  return S_OK;
}

HRESULT COPCTag::GetUsageCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *count = m_UsageCount;
  return S_OK;
}

HRESULT COPCTag::GetActivationTime(FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *time = m_ActivationTime;
  return S_OK;
}

HRESULT COPCTag::GetReleaseTime(FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  *time = m_ReleaseTime;
  return S_OK;
}

// --- Activation ---

DWORD COPCTag::RecomputeTagRateMinimum() const {
  // An empty map yields INFINITE. Callers hold m_ActivationLock.
  DWORD minimum = INFINITE;
  for (const auto& [id, info] : m_PropertyInfoMap) minimum = std::min(minimum, info.m_RateMinimum);
  return minimum;
}

void COPCTag::CountRequesterKinds(IOPCTKItem* item, int delta) {
  ComPtr<IOPCTKActivation> requester;
  // Items without a requester, or whose requester cannot report its kind, are not counted in
  // either direction.
  if (FAILED(item->GetRequester(requester.ReleaseAndGetAddressOf())) || !requester) return;
  BOOL background = FALSE;
  BOOL foreground = FALSE;
  if (FAILED(requester->GetServiceKind(&background, &foreground))) return;
  if (delta > 0) {
    // A requester may be background and foreground at once. Each counter's hook fires only on the
    // moves from 0 to 1 and from 1 to 0.
    if (background && ++m_BackgroundCount == 1) OnFirstBackgroundRequester();
    if (foreground && ++m_ForegroundCount == 1) OnFirstForegroundRequester();
  } else {
    if (background) {
      ZV_ASSERT(m_BackgroundCount > 0);
      if (m_BackgroundCount > 0 && --m_BackgroundCount == 0) OnLastBackgroundRequester();
    }
    if (foreground) {
      ZV_ASSERT(m_ForegroundCount > 0);
      if (m_ForegroundCount > 0 && --m_ForegroundCount == 0) OnLastForegroundRequester();
    }
  }
}

// Each call adds an activation, even for an item already active on the property. The item set
// lists each item once. The result is S_OK for the tag's first activation of any property and
// S_FALSE otherwise. Holding m_ActivationLock keeps the map and the channel changes in step.
HRESULT COPCTag::ActivateItem(IOPCTKItem* item, DWORD propertyId, DWORD rate) {
  ZV_ASSERT(item != NULL);
  ZV_ASSERT(rate != 0);
  if (item == nullptr || rate == 0) return E_INVALIDARG;
  CWriteLock lock(m_ActivationLock);
  const bool tagWasActive = !m_PropertyInfoMap.empty();
  const PollState before = PollStateLocked();

  // Everything this activation needs is allocated before anything changes.
  std::map<DWORD, PropertyInfo>::iterator found;
  bool created = false;
  HRESULT hr = TryAllocate([&] {
    std::tie(found, created) = m_PropertyInfoMap.try_emplace(propertyId);
  });
  if (FAILED(hr)) return hr;
  PropertyInfo& info = found->second;
  // An item that is already active keeps its single entry in the item set, so no slot is reserved
  // for it.
  const bool known = std::any_of(info.m_ItemSet.begin(), info.m_ItemSet.end(),
                                 [item](const ComPtr<IOPCTKItem>& p) { return p.Get() == item; });
  hr = TryAllocate([&] {
    info.m_Activations.reserve(info.m_Activations.size() + 1);
    if (!known) info.m_ItemSet.reserve(info.m_ItemSet.size() + 1);
  });
  if (FAILED(hr)) {
    // A property entry created by this call is removed, so a failed activation leaves the map as
    // it was.
    if (created) m_PropertyInfoMap.erase(found);
    return hr;
  }

  // For example, property minimum 1000, tag minimum 800 and rate 500 lower both to 500. Rate 900
  // would lower only the property minimum. These old values are kept for the rollback.
  const DWORD oldRateMinimum = info.m_RateMinimum;
  const DWORD oldTagMinimum = m_TagRateMinimum;
  info.m_Activations.push_back({item, rate});
  if (!known) info.m_ItemSet.emplace_back(item);
  if (rate < info.m_RateMinimum) {
    info.m_RateMinimum = rate;
    if (rate < m_TagRateMinimum) m_TagRateMinimum = rate;
  }

  // The property is reported as added only when this call created it. Further activations of a
  // known property change only rates.
  hr = FollowActivations(before, created ? propertyId : kNoProperty, kNoProperty);
  if (FAILED(hr)) {
    // Not polled: the activation is taken back, and the scanner and channel are as they were.
    info.m_Activations.pop_back();
    if (!known) info.m_ItemSet.pop_back();
    info.m_RateMinimum = oldRateMinimum;
    m_TagRateMinimum = oldTagMinimum;
    if (created) m_PropertyInfoMap.erase(found);
    return hr;
  }
  // Counted only after success. Each activation counts once, including repeated ones of the same
  // item, and DeactivateItem counts one down per removal.
  CountRequesterKinds(item, +1);
  return tagWasActive ? S_FALSE : S_OK;
}

// Removes the latest activation of the item. For example, with [A@100, B@200, A@50], deactivating
// A removes A@50. A stays in the item set and the property minimum becomes 100. An unknown
// property or item gives S_FALSE, and any other case gives S_OK.
HRESULT COPCTag::DeactivateItem(IOPCTKItem* item, DWORD propertyId) {
  ZV_ASSERT(item != NULL);
  if (item == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_ActivationLock);
  auto found = m_PropertyInfoMap.find(propertyId);
  if (found == m_PropertyInfoMap.end()) return S_FALSE;
  PropertyInfo& info = found->second;
  auto latest = std::find_if(info.m_Activations.rbegin(), info.m_Activations.rend(),
                             [item](const Activation& a) { return a.item == item; });
  if (latest == info.m_Activations.rend()) return S_FALSE;

  const PollState before = PollStateLocked();
  // std::next(latest).base() is the forward iterator to the same element the reverse iterator
  // named.
  info.m_Activations.erase(std::next(latest).base());
  const bool stillThere = std::any_of(info.m_Activations.begin(), info.m_Activations.end(),
                                      [item](const Activation& a) { return a.item == item; });
  // Keep the item referenced until the requester kinds are counted down.
  ComPtr<IOPCTKItem> holder(item);
  if (!stillThere) {
    std::erase_if(info.m_ItemSet, [item](const ComPtr<IOPCTKItem>& p) { return p.Get() == item; });
  }
  // Recomputed from the remaining activations, because removing the smallest rate can raise the
  // minimum.
  info.m_RateMinimum = INFINITE;
  for (const Activation& a : info.m_Activations) info.m_RateMinimum = std::min(info.m_RateMinimum, a.rate);
  const bool propertyLeft = info.m_Activations.empty();
  // When the property's last activation goes, its entry is erased and the property is reported to
  // FollowActivations as removed.
  if (propertyLeft) m_PropertyInfoMap.erase(found);
  m_TagRateMinimum = RecomputeTagRateMinimum();

  CountRequesterKinds(item, -1);
  // The activation is gone whatever the channel makes of it: a tag that cannot move to a slower
  // channel (memory ran out) stays on its faster one until its next change.
  (void)FollowActivations(before, kNoProperty, propertyLeft ? propertyId : kNoProperty);
  return S_OK;
}

// Changes the earliest activation of the item, found by a forward search, and recomputes both
// minimums. If the scanner or channel refuses, the old rate and minimums are restored. An unknown
// property or item gives S_FALSE.
HRESULT COPCTag::ChangeItemRate(IOPCTKItem* item, DWORD propertyId, DWORD rate) {
  ZV_ASSERT(item != NULL);
  ZV_ASSERT(rate != 0);
  if (item == nullptr || rate == 0) return E_INVALIDARG;
  CWriteLock lock(m_ActivationLock);
  auto found = m_PropertyInfoMap.find(propertyId);
  if (found == m_PropertyInfoMap.end()) return S_FALSE;
  PropertyInfo& info = found->second;
  auto earliest = std::find_if(info.m_Activations.begin(), info.m_Activations.end(),
                               [item](const Activation& a) { return a.item == item; });
  if (earliest == info.m_Activations.end()) return S_FALSE;
  const PollState before = PollStateLocked();
  const DWORD oldRate = earliest->rate;
  const DWORD oldRateMinimum = info.m_RateMinimum;
  const DWORD oldTagMinimum = m_TagRateMinimum;
  earliest->rate = rate;
  info.m_RateMinimum = INFINITE;
  for (const Activation& a : info.m_Activations) info.m_RateMinimum = std::min(info.m_RateMinimum, a.rate);
  m_TagRateMinimum = RecomputeTagRateMinimum();
  const HRESULT hr = FollowActivations(before, kNoProperty, kNoProperty);
  if (FAILED(hr)) {
    earliest->rate = oldRate;
    info.m_RateMinimum = oldRateMinimum;
    m_TagRateMinimum = oldTagMinimum;
    return hr;
  }
  return S_OK;
}

// The caller holds m_ActivationLock. m_CacheLock is held only while the scanned flag is read.
// valueRate is INFINITE when the value is inactive. channelRate is the tag-wide minimum over all
// properties, scanner-polled value included.
COPCTag::PollState COPCTag::PollStateLocked() const {
  PollState state;
  {
    CReadLock lock(m_CacheLock);
    state.scanned = m_ScannedByScanner != FALSE;
  }
  auto value = m_PropertyInfoMap.find(OPCTK_PROPERTY_VALUE);
  state.valueActive = value != m_PropertyInfoMap.end();
  state.valueRate = state.valueActive ? value->second.m_RateMinimum : INFINITE;
  // A channel is needed when any active property is not left to the scanner. For example, with a
  // scanned tag whose only active property is the value, the answer is false. On an unscanned tag
  // the same value needs a channel.
  state.channelActive = std::any_of(m_PropertyInfoMap.begin(), m_PropertyInfoMap.end(),
                                    [&state](const auto& entry) {
                                      return !state.scanned || entry.first != OPCTK_PROPERTY_VALUE;
                                    });
  state.channelRate = m_TagRateMinimum;
  return state;
}

// Takes the state recorded before a change and the property added or removed by it, and brings the
// scanner list and channel in line with the state now. If the channel step fails, the scanner step
// is undone, so the caller can roll back its own change.
HRESULT COPCTag::FollowActivations(const PollState& before, DWORD addedProperty,
                                   DWORD removedProperty) {
  // Without a scanner there is neither a scan-tag list nor a channel to follow.
  if (!m_Scanner) return S_OK;
  const PollState now = PollStateLocked();

  // The value of a tag that the scanner polls itself is on the scanner's scan-tag list, at the
  // value's own rate; every other property goes to a channel as on any tag.
  enum { kNone, kAdded, kChanged } scanned = kNone;
  if (now.scanned) {
    if (addedProperty == OPCTK_PROPERTY_VALUE) {
      const HRESULT hr = m_Scanner->AddScanTag(this, now.valueRate);
      if (FAILED(hr)) return hr;
      scanned = kAdded;
    } else if (removedProperty == OPCTK_PROPERTY_VALUE) {
      (void)m_Scanner->RemoveScanTag(this);  // never fails for a tag on the list
    } else if (now.valueActive && now.valueRate != before.valueRate) {
      (void)m_Scanner->ChangeScanTagRate(this, now.valueRate);
      scanned = kChanged;
    }
    // Once the scanner has taken the value property, the channel is not told about it.
    if (addedProperty == OPCTK_PROPERTY_VALUE) addedProperty = kNoProperty;
    if (removedProperty == OPCTK_PROPERTY_VALUE) removedProperty = kNoProperty;
  }

  const HRESULT hr = FollowChannelLocked(now, addedProperty, removedProperty);
  if (FAILED(hr)) {
    // The channel is as it was; so is the scan-tag list then (neither step allocates).
    if (scanned == kAdded) (void)m_Scanner->RemoveScanTag(this);
    if (scanned == kChanged) (void)m_Scanner->ChangeScanTagRate(this, before.valueRate);
  }
  return hr;
}

// With nothing left to poll, the tag leaves its channel and is marked as needing one. Otherwise
// the removed pair goes first. The tag may then move to a channel at the new rate. The added pair
// is queued separately only when no move happened, because a move already carries every active
// property.
HRESULT COPCTag::FollowChannelLocked(const PollState& now, DWORD addedProperty,
                                     DWORD removedProperty) {
  if (!now.channelActive) {
    // Nothing left for a channel to poll: leave it.
    if (m_Channel) {
      if (removedProperty != kNoProperty) (void)m_Channel->RemoveTag(this, removedProperty);
      m_Channel = nullptr;
      m_NeedsChannel = TRUE;
    }
    return S_OK;
  }
  if (removedProperty != kNoProperty && m_Channel) {
    (void)m_Channel->RemoveTag(this, removedProperty);
  }
  bool reattached = false;
  const HRESULT hr = AttachToChannelLocked(now, &reattached);
  if (FAILED(hr)) return hr;
  if (!reattached && addedProperty != kNoProperty && m_Channel) {
    return m_Channel->AddTag(this, addedProperty);
  }
  return S_OK;
}

// --- Channel ---

HRESULT COPCTag::SetChannel(IOPCTKChannel* channel) {
  // Under m_ActivationLock, like every other channel change. A null channel marks the tag as
  // needing one.
  CWriteLock lock(m_ActivationLock);
  m_Channel = channel;
  m_NeedsChannel = channel == nullptr;
  return S_OK;
}

HRESULT COPCTag::GetChannel(IOPCTKChannel** channel) {
  if (channel == nullptr) return E_POINTER;
  CReadLock lock(m_ActivationLock);
  return m_Channel.CopyTo(channel);
}

// The key is "<leaf channel name>@<tag rate minimum>". For example, a leaf reporting "Line1" with
// a minimum of 250 gives "Line1@250". With no leaf, a failed lookup or an empty name, the key is
// "$$Default@250".
HRESULT COPCTag::GetChannelName(WString* name) {
  if (name == nullptr) return E_POINTER;
  DWORD rate;
  {
    CReadLock lock(m_ActivationLock);
    rate = m_TagRateMinimum;
  }
  WString base;
  const LeafView view = PositionLeaf();
  const bool named = view.leaf != nullptr &&
                     view.position->addressSpace->GetLeafChannelName(view.leaf, &base) == S_OK &&
                     !base.empty();
  return TryAllocate([&] { *name = (named ? base : WString(u"$$Default")) + u"@" + RateText(rate); });
}

// Takes the current polling state under the lock.
HRESULT COPCTag::AttachToChannel() {
  CWriteLock lock(m_ActivationLock);
  bool reattached = false;
  return AttachToChannelLocked(PollStateLocked(), &reattached);
}

// The current channel is kept when its rate equals the tag's rate raised to at least
// kChannelMinimumRate. A tag whose rate is below that floor therefore stays on a channel at the
// floor. S_FALSE means there is nothing to poll, and any current channel is left as it is.
HRESULT COPCTag::AttachToChannelLocked(const PollState& state, bool* reattached) {
  *reattached = false;
  if (!m_Scanner) return E_FAIL;
  if (m_Channel) {
    DWORD channelRate = 0;
    if (SUCCEEDED(m_Channel->GetRate(&channelRate)) &&
        channelRate == std::max(state.channelRate, kChannelMinimumRate)) {
      return S_OK;
    }
  }
  if (!state.channelActive) return S_FALSE;
  // The new channel takes every pair before the old one lets go of them: a failure on the way
  // leaves the tag where it was.
  WString key;
  HRESULT hr = GetChannelName(&key);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKChannel> channel;
  hr = m_Scanner->GetChannel(key, state.channelRate, channel.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // The scanner returned the current channel, so there is nothing to move. reattached stays false,
  // and FollowChannelLocked queues the added pair itself.
  if (channel == m_Channel) return S_OK;
  for (const auto& [propertyId, info] : m_PropertyInfoMap) {
    if (state.scanned && propertyId == OPCTK_PROPERTY_VALUE) continue;  // the scanner's
    hr = channel->AddTag(this, propertyId);
    if (FAILED(hr)) {
      (void)channel->RemoveAllOfTag(this);  // withdraws the pairs just queued
      return hr;
    }
  }
  // The old channel lets go only after the new one holds every pair.
  if (m_Channel) (void)m_Channel->RemoveAllOfTag(this);
  m_Channel = channel;
  m_NeedsChannel = FALSE;
  *reattached = true;
  return S_OK;
}

HRESULT COPCTag::GetTagRateMinimum(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  CReadLock lock(m_ActivationLock);
  *rate = m_TagRateMinimum;
  return S_OK;
}

// An inactive property reads as INFINITE.
HRESULT COPCTag::GetRateMinimum(DWORD propertyId, DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  CReadLock lock(m_ActivationLock);
  auto found = m_PropertyInfoMap.find(propertyId);
  *rate = found == m_PropertyInfoMap.end() ? INFINITE : found->second.m_RateMinimum;
  return S_OK;
}

// S_OK while any foreground requester is counted, otherwise S_FALSE.
HRESULT COPCTag::IsForeground() {
  CReadLock lock(m_ActivationLock);
  return m_ForegroundCount != 0 ? S_OK : S_FALSE;
}

HRESULT COPCTag::IsBackground() {
  CReadLock lock(m_ActivationLock);
  return m_BackgroundCount != 0 ? S_OK : S_FALSE;
}

// --- Cache ---

HRESULT COPCTag::GetCachedValue(DWORD propertyId, FILETIME* timeCollected, FILETIME* timeStamp,
                                WORD* quality, VARIANT* value, HRESULT* error) {
  // The checks run in a fixed order: read rights, then forcing, then a missing entry, then the
  // stored entry. The per-property outcome goes to *error, and the method itself returns S_OK once
  // the pointers are valid. For example, an unreadable property gives BAD quality, zero times and
  // OPC_E_BADRIGHTS.
  ZV_ASSERT(timeCollected != NULL && timeStamp != NULL && quality != NULL && value != NULL &&
            error != NULL);
  if (timeCollected == nullptr || timeStamp == nullptr || quality == nullptr || value == nullptr ||
      error == nullptr) {
    return E_POINTER;
  }
  // Rights are checked before m_CacheLock is taken. GetAccessRights uses only the position lock
  // and the address space.
  DWORD rights = 0;
  (void)GetAccessRights(propertyId, &rights);  // a failure leaves no rights
  if ((rights & OPC_READABLE) == 0) {
    *timeCollected = FILETIME{};
    *timeStamp = FILETIME{};
    *quality = OPC_QUALITY_BAD;
    *error = OPC_E_BADRIGHTS;
    (void)VariantClear(value);
    return S_OK;
  }

  CReadLock lock(m_CacheLock);
  // A forced value is time-stamped now at kQualityForced. *error carries the outcome of copying
  // it.
  if (m_Forced && m_ForcedValue.Type() != VT_EMPTY && propertyId == OPCTK_PROPERTY_VALUE) {
    const FILETIME now = FileTimeNow();
    *timeCollected = now;
    *timeStamp = now;
    *quality = kQualityForced;
    *error = VariantCopy(value, &m_ForcedValue.Get());
    return S_OK;
  }
  // A property never written reads as BAD with E_FAIL. Its timestamp is now, and its collection
  // time is zero.
  auto found = m_Cache.find(propertyId);
  if (found == m_Cache.end()) {
    *timeCollected = FILETIME{};
    *timeStamp = FileTimeNow();
    *quality = OPC_QUALITY_BAD;
    *error = E_FAIL;
    (void)VariantClear(value);
    return S_OK;
  }
  const CacheEntry& entry = found->second;
  *timeCollected = entry.timeCollected;
  *timeStamp = entry.timeStamp;
  *quality = entry.quality;
  *error = entry.error;
  // A failed entry hands out no value. A failed copy of a good entry turns the copy's error into
  // *error.
  if (SUCCEEDED(entry.error)) {
    const HRESULT hr = VariantCopy(value, &entry.value.Get());
    if (FAILED(hr)) *error = hr;
  } else {
    (void)VariantClear(value);
  }
  return S_OK;
}

// Writes one property's entry and passes the data to each item watching that property.
// m_ActivationLock is held throughout, so the item set cannot change while items are told. A
// missing entry that cannot be created returns before any item is told.
HRESULT COPCTag::SetCachedValue(DWORD propertyId, const FILETIME* timeCollected,
                                const FILETIME* timeStamp, WORD quality, const VARIANT* value,
                                HRESULT error) {
  ZV_ASSERT(timeCollected != NULL && timeStamp != NULL && value != NULL);
  if (timeCollected == nullptr || timeStamp == nullptr || value == nullptr) return E_POINTER;
  TagCacheUpdates().Increment();
  // When the error and quality disagree, the entry is stored as BAD with E_UNEXPECTED, an empty
  // value and a zero timestamp. The collection time is still written, so expiry restarts. For
  // example, E_FAIL with GOOD quality leaves a BAD entry, while the items still get E_FAIL with
  // GOOD.
  const bool agrees = ErrorAgreesWithQuality(error, quality);
  // Everything the entry needs is allocated before it changes: a write that cannot be kept
  // (memory ran out) changes nothing and tells no item.
  ComVariant stored;
  if (agrees) {
    const HRESULT hr = stored.CopyFrom(*value);
    if (FAILED(hr)) return hr;
  }

  CWriteLock activation(m_ActivationLock);
  {
    CWriteLock cache(m_CacheLock);
    auto found = m_Cache.find(propertyId);
    if (found == m_Cache.end()) {
      const HRESULT hr = TryAllocate([&] { found = m_Cache.try_emplace(propertyId).first; });
      if (FAILED(hr)) return hr;
    }
    CacheEntry& entry = found->second;
    entry.timeCollected = *timeCollected;
    if (agrees) {
      entry.timeStamp = *timeStamp;
      entry.quality = quality;
      entry.error = error;
      entry.value = std::move(stored);
    } else {
      entry.timeStamp = FILETIME{};
      entry.quality = OPC_QUALITY_BAD;
      (void)entry.value.Clear();
      entry.error = E_UNEXPECTED;
    }
  }
  // The watching items receive the data as written, whatever the entry made of it.
  auto watched = m_PropertyInfoMap.find(propertyId);
  if (watched != m_PropertyInfoMap.end()) {
    for (const ComPtr<IOPCTKItem>& item : watched->second.m_ItemSet) {
      (void)item->UpdateCache(value, quality, timeStamp, timeCollected, error);  // the item's own
    }
  }
  return S_OK;
}

// Refuses an unreadable property with OPC_E_BADRIGHTS before anything is written or told.
HRESULT COPCTag::SetCachedValueChecked(DWORD propertyId, const FILETIME* timeCollected,
                                       const FILETIME* timeStamp, WORD quality,
                                       const VARIANT* value, HRESULT error) {
  DWORD rights = 0;
  (void)GetAccessRights(propertyId, &rights);
  if ((rights & OPC_READABLE) == 0) return OPC_E_BADRIGHTS;
  return SetCachedValue(propertyId, timeCollected, timeStamp, quality, value, error);
}

// No entry reads as zero, and TimeToExpiry treats a zero collection time as already expired.
HRESULT COPCTag::GetTimeCollected(DWORD propertyId, FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  auto found = m_Cache.find(propertyId);
  *time = found == m_Cache.end() ? FILETIME{} : found->second.timeCollected;
  return S_OK;
}

HRESULT COPCTag::GetTimeStamp(DWORD propertyId, FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  CReadLock lock(m_CacheLock);
  auto found = m_Cache.find(propertyId);
  *time = found == m_Cache.end() ? FILETIME{} : found->second.timeStamp;
  return S_OK;
}

HRESULT COPCTag::IsBad(DWORD propertyId) {
  CReadLock lock(m_CacheLock);
  auto found = m_Cache.find(propertyId);
  // A property never written counts as bad. IsGood and IsUncertain answer S_FALSE for it.
  if (found == m_Cache.end()) return S_OK;
  // Bad is the quality class whose status bits are all zero.
  return (found->second.quality & kQualityStatusMask) == 0 ? S_OK : S_FALSE;
}

HRESULT COPCTag::IsGood(DWORD propertyId) {
  CReadLock lock(m_CacheLock);
  auto found = m_Cache.find(propertyId);
  if (found == m_Cache.end()) return S_FALSE;
  return IsGoodQuality(found->second.quality) ? S_OK : S_FALSE;
}

HRESULT COPCTag::IsUncertain(DWORD propertyId) {
  CReadLock lock(m_CacheLock);
  auto found = m_Cache.find(propertyId);
  if (found == m_Cache.end()) return S_FALSE;
  return (found->second.quality & kQualityStatusMask) == kQualityStatusUncertain ? S_OK : S_FALSE;
}

// --- Expiry ---

HRESULT COPCTag::GetExpiryRate(DWORD propertyId, DWORD* rate) {
  // A fixed rate applies only to the value property. Otherwise the expiry rate is twice the
  // property's activated minimum. For example, 1000 gives 2000, and 0x80000000 would give
  // 0x100000000, which is capped at INFINITE - 1 so that a finite rate never reads as
  // never-expiring. An inactive property gets INFINITE.
  if (rate == nullptr) return E_POINTER;
  if (propertyId == OPCTK_PROPERTY_VALUE) {
    CReadLock lock(m_CacheLock);
    if (m_FixedRate != 0) {
      *rate = m_FixedRate;
      return S_OK;
    }
  }
  DWORD minimum = INFINITE;
  (void)GetRateMinimum(propertyId, &minimum);
  *rate = minimum == INFINITE ? INFINITE
                              : static_cast<DWORD>(std::min<ULONGLONG>(2ULL * minimum, INFINITE - 1));
  return S_OK;
}

// Returns the time left as a FILETIME duration. Zero means expired or never collected, and all-one
// ticks mean no expiry. For example, collected at T with a rate of 2000 ms and now at T + 1500 ms
// leaves 500 ms worth of ticks. At T + 2000 ms the result is zero, because only a strictly later
// expiry counts.
FILETIME COPCTag::TimeToExpiry(DWORD propertyId, const FILETIME& now) {
  DWORD rate = INFINITE;
  (void)GetExpiryRate(propertyId, &rate);
  FILETIME collected{};
  (void)GetTimeCollected(propertyId, &collected);
  if (IsZero(collected)) return FILETIME{};
  if (rate == INFINITE) return TicksToFileTime(~0ULL);
  const ULONGLONG expiry = FileTimeToTicks(collected) + ULONGLONG{rate} * kFileTimeTicksPerMs;
  const ULONGLONG current = FileTimeToTicks(now);
  return expiry > current ? TicksToFileTime(expiry - current) : FILETIME{};
}

// Considers the value property only.
HRESULT COPCTag::IsDataExpired(BOOL* expired) {
  if (expired == nullptr) return E_POINTER;
  *expired = IsZero(TimeToExpiry(OPCTK_PROPERTY_VALUE, FileTimeNow())) ? TRUE : FALSE;
  return S_OK;
}

HRESULT COPCTag::GetTimeToExpiry(DWORD propertyId, FILETIME* timeLeft) {
  if (timeLeft == nullptr) return E_POINTER;
  *timeLeft = TimeToExpiry(propertyId, FileTimeNow());
  return S_OK;
}

// --- Device access ---

HRESULT COPCTag::ReadDevice(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp,
                            WORD* quality, VARIANT* value) {
  // Holds the state write lock for the whole device read. This serialises reads and writes on this
  // tag with each other and with MarkDeleted. A deleted tag refuses with E_INVALIDARG. Only a
  // non-empty value property is scaled, and a scaling failure replaces the read's success code.
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  CWriteLock lock(m_StateLock);
  if (m_Deleted) return E_INVALIDARG;
  HRESULT hr = DeviceRead(operation, propertyId, timeStamp, quality, value);
  if (SUCCEEDED(hr) && propertyId == OPCTK_PROPERTY_VALUE && value->vt != VT_EMPTY) {
    const HRESULT scaled = ScaleForRead(value);
    if (FAILED(scaled)) hr = scaled;
  }
  return hr;
}

// No scaling happens here: ScaleForWrite is a separate step. A deleted tag refuses with E_ABORT.
HRESULT COPCTag::WriteDevice(IUnknown* operation, DWORD propertyId, const VARIANT* value,
                             WORD quality, const FILETIME* timeStamp) {
  if (value == nullptr || timeStamp == nullptr) return E_POINTER;
  CWriteLock lock(m_StateLock);
  if (m_Deleted) return E_ABORT;
  return DeviceWrite(operation, propertyId, value, quality, timeStamp);
}

// Accept every request and do nothing.
HRESULT COPCTag::PrepareRead(IUnknown*, DWORD, const DWORD*) { return S_OK; }

HRESULT COPCTag::PrepareWrite(IUnknown*, DWORD, const DWORD*) { return S_OK; }

// Runs under the state lock taken by ReadDevice. OPCTK_E_SIGNAL_PROPERTY from the signal means it
// does not serve the property, and the built-in properties below answer instead. A simulated tag
// without a signal reports CONFIG_ERROR with S_OK and leaves the value untouched.
HRESULT COPCTag::DeviceRead(IUnknown*, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                            VARIANT* value) {
  if (m_Simulated) {
    if (!m_Signal) {
      *quality = OPC_QUALITY_CONFIG_ERROR;
      *timeStamp = FileTimeNow();
      return S_OK;
    }
    const HRESULT hr = m_Signal->Read(propertyId, timeStamp, quality, value);
    if (hr != OPCTK_E_SIGNAL_PROPERTY) return hr;
  }
  // The value property has no built-in source apart from the signal.
  if (propertyId == OPCTK_PROPERTY_VALUE) return OPC_E_INVALID_PID;

  HRESULT hr = S_OK;
  if (propertyId == OPCTK_PROPERTY_USAGE_COUNT) {
    LONG count = 0;
    (void)GetUsageCount(&count);
    (void)VariantClear(value);
    value->vt = VT_I4;
    value->lVal = count;
  } else if (propertyId == OPCTK_PROPERTY_DATA_EXPIRED) {
    BOOL expired = FALSE;
    (void)IsDataExpired(&expired);
    (void)VariantClear(value);
    value->vt = VT_BOOL;
    value->boolVal = expired ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    hr = GetPropertyValue(propertyId, value);
    if (FAILED(hr)) return hr;
  }
  *quality = OPC_QUALITY_GOOD;
  *timeStamp = FileTimeNow();
  return hr;
}

// Only a simulated tag with a signal accepts writes. A simulated tag without one fails with
// E_FAIL, and any other tag fails with OPC_E_INVALID_PID.
HRESULT COPCTag::DeviceWrite(IUnknown*, DWORD propertyId, const VARIANT* value, WORD quality,
                             const FILETIME* timeStamp) {
  if (m_Simulated) {
    if (!m_Signal) return E_FAIL;
    return m_Signal->Write(propertyId, timeStamp, quality, value);
  }
  return OPC_E_INVALID_PID;
}

// Applies the client conversion, if one is enabled, then coerces the result to the canonical type
// with the read locale. For example, a raw VT_I2 converted to VT_R8, on a tag whose canonical type
// is VT_R4, ends as VT_R4. An unknown canonical type leaves the converted value as it is. The
// conversion's result replaces the value only after the old one is cleared.
HRESULT COPCTag::ScaleForRead(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  ComPtr<IOPCTKConversion> conversion;
  if (m_ApplyConversion) {  // every device value passes here: no lock without a conversion
    CReadLock lock(m_CacheLock);
    if (m_ApplyConversion) conversion = m_Conversion;
  }
  const DWORD locale = m_ReadLocale;
  if (conversion) {
    ComVariant scaled;
    const HRESULT hr = conversion->DeviceToClient(value, scaled.GetAddress());
    if (FAILED(hr)) return hr;
    (void)VariantClear(value);
    *value = scaled.Detach();
  }
  VARTYPE canonical = VT_EMPTY;
  if (FAILED(GetCanonicalType(&canonical)) || canonical == VT_EMPTY || canonical == value->vt) {
    return S_OK;
  }
  return VariantChangeTypeByLocale(value, value, locale, 0, canonical);
}

// The write direction of ScaleForRead. It always takes the lock, converts from client to device,
// and then coerces to the device type with the write locale.
HRESULT COPCTag::ScaleForWrite(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  ComPtr<IOPCTKConversion> conversion;
  {
    CReadLock lock(m_CacheLock);
    if (m_ApplyConversion) conversion = m_Conversion;
  }
  const DWORD locale = m_WriteLocale;
  if (conversion) {
    ComVariant scaled;
    const HRESULT hr = conversion->ClientToDevice(value, scaled.GetAddress());
    if (FAILED(hr)) return hr;
    (void)VariantClear(value);
    *value = scaled.Detach();
  }
  VARTYPE deviceType = VT_EMPTY;
  if (FAILED(GetDeviceType(&deviceType)) || deviceType == VT_EMPTY || deviceType == value->vt) {
    return S_OK;
  }
  return VariantChangeTypeByLocale(value, value, locale, 0, deviceType);
}

// Process-wide counters, each looked up once by name. The result is always S_OK.
HRESULT COPCTag::CountRequest() {
  static ProcessCounter& counter = GetProcessCounter("RequestedTag(Total)");
  counter.Increment();
  return S_OK;
}

HRESULT COPCTag::CountRelease() {
  static ProcessCounter& counter = GetProcessCounter("ReleasedTag(Total)");
  counter.Increment();
  return S_OK;
}
