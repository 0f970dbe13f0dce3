// IOPCTKTag and COPCTag: the one shared object that stands for one data point, however many
// client items point at it. A tag caches the last value of the point (property 0) and of each
// item property, counts who uses it and at which rates, tells the scanner or its channel when it
// must be polled, and forwards device reads and writes to the driver, which derives its own tag
// from COPCTag and overrides the device hooks.
//
// Cache entries: per property a value, quality, value timestamp, collection time and error. A
// failure code never stands with GOOD quality in an entry; a write that brings one is stored as
// E_UNEXPECTED with BAD quality, an empty value and a zero timestamp (the items watching the
// property still receive the data as written). A success code stands with any quality: a read
// that succeeded with a quality other than GOOD (COMM_FAILURE from a device that did not answer,
// CONFIG_ERROR of a point that left the configuration) is cached with that quality, so that a
// cache read tells what the device read told the items.
//
// Locks (all re-entrant, none held while calling the scanner or a channel except as noted):
//  - state lock: device access (ReadDevice, WriteDevice) and identity;
//  - activation lock: the property info map, the requester counts, the channel;
//  - cache lock: the cache entries, the forced value, the usage count with its two times, and
//    the conversion settings (locales, conversion, strictness, fixed rate, scanned flag).
// The activation lock is held while a cache write stores the entry and then tells the items, and
// while the tag asks the scanner for a channel and queues pairs on it; the cache lock is never
// held while calling out. Lock order: docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcconversions.h"
#include "runtimelib/opcsignal.h"

struct IOPCTKAddressSpace;
struct IOPCTKChannel;
struct IOPCTKItem;
struct IOPCTKScanner;

// Property IDs the tag answers itself.
constexpr DWORD OPCTK_PROPERTY_VALUE = 0;             // the tag's value
constexpr DWORD OPC_PROPERTY_VALUE = 2;               // "Value"
constexpr DWORD OPC_PROPERTY_QUALITY = 3;             // "Quality"
constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;           // "Timestamp"
constexpr DWORD OPCTK_PROPERTY_USAGE_COUNT = 5002;    // "UsageCnt"
constexpr DWORD OPCTK_PROPERTY_DATA_EXPIRED = 5008;   // "DataExpired"

// Quality status bits and the quality of a forced value (GOOD, local override, limit constant).
constexpr WORD kQualityStatusMask = 0xC0;
constexpr WORD kQualityStatusUncertain = 0x40;
constexpr WORD kQualityForced = 0xDB;

constexpr bool IsGoodQuality(WORD quality) { return (quality & kQualityStatusMask) == 0xC0; }

struct IOPCTKTag : IUnknown {
  static constexpr IID kIID{0x87891eb4, 0xae71, 0x4339, {0x88, 0x6a, 0xda, 0xeb, 0x06, 0x4f, 0x0f, 0xe9}};

  // --- Identity and wiring (set once by the address space when it creates the tag) ---
  virtual HRESULT SetScanner(IOPCTKScanner* scanner) = 0;
  virtual HRESULT GetScanner(IOPCTKScanner** scanner) = 0;
  virtual HRESULT SetIdentity(WStringView itemID, WStringView accessPath, WStringView name) = 0;
  virtual HRESULT GetItemID(WString* itemID) = 0;
  virtual HRESULT GetAccessPath(WString* accessPath) = 0;
  virtual HRESULT GetName(WString* name) = 0;
  // Locales used when a value changes type: `readLocale` towards clients and the cache,
  // `writeLocale` towards the device. Low 16 bits an LCID; kConversionLocaleBoolAsOne asks that a
  // BOOL source become 0 or 1 rather than 0 or -1.
  virtual HRESULT SetConversionLocales(DWORD readLocale, DWORD writeLocale) = 0;
  virtual HRESULT GetConversionLocales(DWORD* readLocale, DWORD* writeLocale) = 0;
  // Optional scaling of the value (property 0 only); applied only while `apply` is set.
  virtual HRESULT SetConversion(IOPCTKConversion* conversion, BOOL apply) = 0;
  // While simulated, reads and writes go to the signal instead of the device.
  virtual HRESULT SetSimulated(BOOL simulated, IOPCTKSignal* signal) = 0;
  virtual HRESULT GetSimulated(BOOL* simulated) = 0;
  // A forced value overrides the device value of property 0 in cache reads while it is not empty.
  virtual HRESULT SetForced(BOOL forced) = 0;
  virtual HRESULT GetForced(BOOL* forced) = 0;
  virtual HRESULT SetForcedValue(const VARIANT* value) = 0;
  virtual HRESULT GetForcedValue(VARIANT* value) = 0;
  // Copied from the component setting ConversionStrictness.
  virtual HRESULT SetConversionStrictness(DWORD strictness) = 0;
  virtual HRESULT GetConversionStrictness(DWORD* strictness) = 0;
  // A scan rate the driver's tag fixes for its value; 0 means none.
  virtual HRESULT SetFixedRate(DWORD rate) = 0;
  virtual HRESULT GetFixedRate(DWORD* rate) = 0;
  // Polled directly by the scanner (its scan-tag list) instead of through a channel.
  virtual HRESULT SetScannedByScanner(BOOL scanned) = 0;
  virtual HRESULT GetScannedByScanner(BOOL* scanned) = 0;
  // The tag's point has left the configuration: sets the deleted flag and writes property 0 with
  // quality CONFIG_ERROR, timestamp now, an empty value and S_OK.
  virtual HRESULT MarkDeleted() = 0;
  virtual HRESULT IsDeleted(BOOL* deleted) = 0;

  // --- Position in the address space and the leaf's metadata ---
  // Binds the tag to its leaf: `path` holds `count` nodes from the first level below the root
  // down to the leaf. E_INVALIDARG for a null address space, an empty or null path; E_FAIL when a
  // position is already open. ClosePosition releases it (S_FALSE when none was open).
  virtual HRESULT OpenPosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                               IUnknown* const* path) = 0;
  virtual HRESULT ClosePosition() = 0;
  // Rights of the value (0) or of a property; for properties 2, 3 and 4 the leaf's rights AND
  // the property's. Without a position: 0 and E_FAIL.
  virtual HRESULT GetAccessRights(DWORD propertyId, DWORD* rights) = 0;
  virtual HRESULT GetCanonicalType(VARTYPE* type) = 0;
  virtual HRESULT GetDeviceType(VARTYPE* type) = 0;
  virtual HRESULT GetPropertyType(DWORD propertyId, VARTYPE* type) = 0;
  virtual HRESULT GetPropertyValue(DWORD propertyId, VARIANT* value) = 0;
  virtual HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) = 0;
  // Whether a client may request `requested` for the value: S_OK when the canonical type can
  // convert to it (VT_EMPTY always can), S_FALSE when not.
  virtual HRESULT CanConvert(VARTYPE requested) = 0;
  // *dest = *src converted to `type` with the tag's read locale (VT_EMPTY: a plain copy). *dest
  // may be src; on failure *dest is unchanged.
  virtual HRESULT ChangeType(VARIANT* dest, const VARIANT* src, VARTYPE type) = 0;

  // --- Usage and activation ---
  // Adds delta (positive or negative) to the usage count and returns the new count; records the
  // activation time when the count leaves 0 and the release time when it returns to 0.
  virtual HRESULT AddUsage(LONG delta, LONG* count) = 0;
  virtual HRESULT GetUsageCount(LONG* count) = 0;
  virtual HRESULT GetActivationTime(FILETIME* time) = 0;
  virtual HRESULT GetReleaseTime(FILETIME* time) = 0;
  // One activation of `item` for the property at `rate` ms (not 0). The item's requester
  // (IOPCTKActivation) says which kinds of service it stands for. S_OK when this was the tag's
  // first activation, S_FALSE otherwise.
  virtual HRESULT ActivateItem(IOPCTKItem* item, DWORD propertyId, DWORD rate) = 0;
  // Removes one activation of the item for the property (the latest); S_FALSE when the item had
  // none.
  virtual HRESULT DeactivateItem(IOPCTKItem* item, DWORD propertyId) = 0;
  // Replaces the rate of one activation of the item (the earliest); S_FALSE when it had none.
  virtual HRESULT ChangeItemRate(IOPCTKItem* item, DWORD propertyId, DWORD rate) = 0;
  // Smallest rate requested over all properties, and of one property (INFINITE: none).
  virtual HRESULT GetTagRateMinimum(DWORD* rate) = 0;
  virtual HRESULT GetRateMinimum(DWORD propertyId, DWORD* rate) = 0;
  // S_OK when at least one activation's requester asked for foreground (background) service.
  virtual HRESULT IsForeground() = 0;
  virtual HRESULT IsBackground() = 0;

  // --- Channel ---
  virtual HRESULT SetChannel(IOPCTKChannel* channel) = 0;
  virtual HRESULT GetChannel(IOPCTKChannel** channel) = 0;
  // The key of the channel that polls the tag at its minimum rate: "$$Default@<rate>", or the
  // leaf's channel name, "@" and the rate.
  virtual HRESULT GetChannelName(WString* name) = 0;
  // Attaches the tag to the channel of its current key (leaving a channel of another rate and
  // registering every activated property with the new one).
  virtual HRESULT AttachToChannel() = 0;

  // --- Cache ---
  virtual HRESULT GetCachedValue(DWORD propertyId, FILETIME* timeCollected, FILETIME* timeStamp,
                                 WORD* quality, VARIANT* value, HRESULT* error) = 0;
  virtual HRESULT SetCachedValue(DWORD propertyId, const FILETIME* timeCollected,
                                 const FILETIME* timeStamp, WORD quality, const VARIANT* value,
                                 HRESULT error) = 0;
  // SetCachedValue only when the property is readable; OPC_E_BADRIGHTS otherwise.
  virtual HRESULT SetCachedValueChecked(DWORD propertyId, const FILETIME* timeCollected,
                                        const FILETIME* timeStamp, WORD quality,
                                        const VARIANT* value, HRESULT error) = 0;
  virtual HRESULT GetTimeCollected(DWORD propertyId, FILETIME* time) = 0;
  virtual HRESULT GetTimeStamp(DWORD propertyId, FILETIME* time) = 0;
  // S_OK (yes) or S_FALSE (no) by the stored quality's status bits; no entry counts as BAD.
  virtual HRESULT IsBad(DWORD propertyId) = 0;
  virtual HRESULT IsGood(DWORD propertyId) = 0;
  virtual HRESULT IsUncertain(DWORD propertyId) = 0;

  // --- Expiry ---
  // The fixed rate for property 0 when set, else twice the property's minimum rate (INFINITE
  // stays INFINITE).
  virtual HRESULT GetExpiryRate(DWORD propertyId, DWORD* rate) = 0;
  // Property 0: never collected, or collected at least one expiry rate ago.
  virtual HRESULT IsDataExpired(BOOL* expired) = 0;
  // Time left until the property's data expires: zero when expired or never collected, the
  // largest FILETIME when it never expires by rate.
  virtual HRESULT GetTimeToExpiry(DWORD propertyId, FILETIME* timeLeft) = 0;

  // --- Device access ---
  // `operation` is the read or write operation on whose behalf the access happens; a driver's
  // tag queries it for the driver's own operation interface. ReadDevice and WriteDevice take the
  // state lock and forward to the DeviceRead and DeviceWrite hooks; a deleted tag answers
  // E_INVALIDARG (read) or E_ABORT (write). ReadDevice scales a successful value of property 0
  // for the cache (ScaleForRead).
  virtual HRESULT ReadDevice(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp,
                             WORD* quality, VARIANT* value) = 0;
  virtual HRESULT WriteDevice(IUnknown* operation, DWORD propertyId, const VARIANT* value,
                              WORD quality, const FILETIME* timeStamp) = 0;
  // Called by an operation's preparation: the driver's tag registers the device addresses it will
  // read (write) for these properties with the operation. The base does nothing.
  virtual HRESULT PrepareRead(IUnknown* operation, DWORD count, const DWORD* propertyIds) = 0;
  virtual HRESULT PrepareWrite(IUnknown* operation, DWORD count, const DWORD* propertyIds) = 0;
  // Device value → cache value: the conversion (when applied), then the canonical type.
  virtual HRESULT ScaleForRead(VARIANT* value) = 0;
  // Client value → device value: the conversion (when applied), then the device type.
  virtual HRESULT ScaleForWrite(VARIANT* value) = 0;

  // Add one to "RequestedTag(Total)" / "ReleasedTag(Total)".
  virtual HRESULT CountRequest() = 0;
  virtual HRESULT CountRelease() = 0;
};

class COPCTag : public ComObject<IOPCTKTag> {
 public:
  // A position in the address space: the address space and the path nodes from the first level
  // below the root down to the leaf.
  struct Position {
    ComPtr<IOPCTKAddressSpace> addressSpace;
    std::vector<ComPtr<IUnknown>> path;
    // A memory address space keeps its leaves' types under the memory tree lock, so the leaf's
    // canonical type can be kept here while the tree's write generation stays the same: every
    // value read needs it, and asking the tree costs its lock. Packed as
    // (generation + 1) << 16 | type; 0 when nothing is kept. A new position starts empty.
    bool memoryTree = false;
    mutable std::atomic<uint64_t> canonicalType{0};
  };

  COPCTag();
  ~COPCTag() override;

  // IOPCTKTag
  HRESULT SetScanner(IOPCTKScanner* scanner) override;
  HRESULT GetScanner(IOPCTKScanner** scanner) override;
  HRESULT SetIdentity(WStringView itemID, WStringView accessPath, WStringView name) override;
  HRESULT GetItemID(WString* itemID) override;
  HRESULT GetAccessPath(WString* accessPath) override;
  HRESULT GetName(WString* name) override;
  HRESULT SetConversionLocales(DWORD readLocale, DWORD writeLocale) override;
  HRESULT GetConversionLocales(DWORD* readLocale, DWORD* writeLocale) override;
  HRESULT SetConversion(IOPCTKConversion* conversion, BOOL apply) override;
  HRESULT SetSimulated(BOOL simulated, IOPCTKSignal* signal) override;
  HRESULT GetSimulated(BOOL* simulated) override;
  HRESULT SetForced(BOOL forced) override;
  HRESULT GetForced(BOOL* forced) override;
  HRESULT SetForcedValue(const VARIANT* value) override;
  HRESULT GetForcedValue(VARIANT* value) override;
  HRESULT SetConversionStrictness(DWORD strictness) override;
  HRESULT GetConversionStrictness(DWORD* strictness) override;
  HRESULT SetFixedRate(DWORD rate) override;
  HRESULT GetFixedRate(DWORD* rate) override;
  HRESULT SetScannedByScanner(BOOL scanned) override;
  HRESULT GetScannedByScanner(BOOL* scanned) override;
  HRESULT MarkDeleted() override;
  HRESULT IsDeleted(BOOL* deleted) override;

  HRESULT OpenPosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                       IUnknown* const* path) override;
  HRESULT ClosePosition() override;
  HRESULT GetAccessRights(DWORD propertyId, DWORD* rights) override;
  HRESULT GetCanonicalType(VARTYPE* type) override;
  HRESULT GetDeviceType(VARTYPE* type) override;
  HRESULT GetPropertyType(DWORD propertyId, VARTYPE* type) override;
  HRESULT GetPropertyValue(DWORD propertyId, VARIANT* value) override;
  HRESULT GetEUInfo(DWORD* euType, VARIANT* euInfo) override;
  HRESULT CanConvert(VARTYPE requested) override;
  HRESULT ChangeType(VARIANT* dest, const VARIANT* src, VARTYPE type) override;

  HRESULT AddUsage(LONG delta, LONG* count) override;
  HRESULT GetUsageCount(LONG* count) override;
  HRESULT GetActivationTime(FILETIME* time) override;
  HRESULT GetReleaseTime(FILETIME* time) override;
  HRESULT ActivateItem(IOPCTKItem* item, DWORD propertyId, DWORD rate) override;
  HRESULT DeactivateItem(IOPCTKItem* item, DWORD propertyId) override;
  HRESULT ChangeItemRate(IOPCTKItem* item, DWORD propertyId, DWORD rate) override;
  HRESULT GetTagRateMinimum(DWORD* rate) override;
  HRESULT GetRateMinimum(DWORD propertyId, DWORD* rate) override;
  HRESULT IsForeground() override;
  HRESULT IsBackground() override;

  HRESULT SetChannel(IOPCTKChannel* channel) override;
  HRESULT GetChannel(IOPCTKChannel** channel) override;
  HRESULT GetChannelName(WString* name) override;
  HRESULT AttachToChannel() override;

  HRESULT GetCachedValue(DWORD propertyId, FILETIME* timeCollected, FILETIME* timeStamp,
                         WORD* quality, VARIANT* value, HRESULT* error) override;
  HRESULT SetCachedValue(DWORD propertyId, const FILETIME* timeCollected,
                         const FILETIME* timeStamp, WORD quality, const VARIANT* value,
                         HRESULT error) override;
  HRESULT SetCachedValueChecked(DWORD propertyId, const FILETIME* timeCollected,
                                const FILETIME* timeStamp, WORD quality, const VARIANT* value,
                                HRESULT error) override;
  HRESULT GetTimeCollected(DWORD propertyId, FILETIME* time) override;
  HRESULT GetTimeStamp(DWORD propertyId, FILETIME* time) override;
  HRESULT IsBad(DWORD propertyId) override;
  HRESULT IsGood(DWORD propertyId) override;
  HRESULT IsUncertain(DWORD propertyId) override;

  HRESULT GetExpiryRate(DWORD propertyId, DWORD* rate) override;
  HRESULT IsDataExpired(BOOL* expired) override;
  HRESULT GetTimeToExpiry(DWORD propertyId, FILETIME* timeLeft) override;

  HRESULT ReadDevice(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override;
  HRESULT WriteDevice(IUnknown* operation, DWORD propertyId, const VARIANT* value, WORD quality,
                      const FILETIME* timeStamp) override;
  HRESULT PrepareRead(IUnknown* operation, DWORD count, const DWORD* propertyIds) override;
  HRESULT PrepareWrite(IUnknown* operation, DWORD count, const DWORD* propertyIds) override;
  HRESULT ScaleForRead(VARIANT* value) override;
  HRESULT ScaleForWrite(VARIANT* value) override;

  HRESULT CountRequest() override;
  HRESULT CountRelease() override;

 protected:
  // Device hooks, called by ReadDevice and WriteDevice under the state lock. The base serves
  // simulation, properties 5002 and 5008 and the leaf's other properties, and answers
  // OPC_E_INVALID_PID for the value, which a device tag reads or writes itself.
  virtual HRESULT DeviceRead(IUnknown* operation, DWORD propertyId, FILETIME* timeStamp,
                             WORD* quality, VARIANT* value);
  virtual HRESULT DeviceWrite(IUnknown* operation, DWORD propertyId, const VARIANT* value,
                              WORD quality, const FILETIME* timeStamp);
  // Called under the activation lock when the first (last) requester of a kind arrives (leaves).
  virtual void OnFirstBackgroundRequester() {}
  virtual void OnFirstForegroundRequester() {}
  virtual void OnLastBackgroundRequester() {}
  virtual void OnLastForegroundRequester() {}

  // The open position. A full reload of the configuration moves a live tag to its leaf in the new tree (MovePosition), so a reader takes
  // the position once and keeps the snapshot for its call; null when no position is open.
  std::shared_ptr<const Position> GetPosition() const;
  // Replaces the open position with the leaf at `path` in `addressSpace` (the tag's item ID in
  // a new tree). E_INVALIDARG as OpenPosition; E_FAIL when no position is open; E_OUTOFMEMORY.
  HRESULT MovePosition(IOPCTKAddressSpace* addressSpace, DWORD count, IUnknown* const* path);

 private:
  struct CacheEntry {
    FILETIME timeStamp{};
    WORD quality = 0;
    ComVariant value;
    FILETIME timeCollected{};
    HRESULT error = S_OK;
  };
  // One activation: the item and the rate it asked for.
  struct Activation {
    IOPCTKItem* item;
    DWORD rate;
  };
  struct PropertyInfo {
    std::vector<ComPtr<IOPCTKItem>> m_ItemSet;  // each item once; notified on every cache write
    std::vector<Activation> m_Activations;      // one entry per activation, in arrival order
    DWORD m_RateMinimum = INFINITE;
  };

  // Who polls what, read from the activations.
  struct PollState {
    bool scanned = false;          // the scanner polls the value (its scan-tag list)
    bool valueActive = false;      // property 0 has an activation
    DWORD valueRate = INFINITE;    // property 0's minimum rate
    bool channelActive = false;    // some property is for a channel: any, or any but the value
                                   // of a tag that the scanner polls
    DWORD channelRate = INFINITE;  // the rate of the tag's channel: m_TagRateMinimum
  };

  // With m_ActivationLock held.
  DWORD RecomputeTagRateMinimum() const;
  void CountRequesterKinds(IOPCTKItem* item, int delta);
  PollState PollStateLocked() const;
  // After the activations changed (they were as `before` says): keeps the scanner's scan-tag
  // list and the channel in step. `addedProperty` / `removedProperty` name a property that gained
  // its first / lost its last activation (or none: kNoProperty). On failure (memory ran out) the
  // scan-tag list and the channel are as they were.
  HRESULT FollowActivations(const PollState& before, DWORD addedProperty, DWORD removedProperty);
  HRESULT FollowChannelLocked(const PollState& now, DWORD addedProperty, DWORD removedProperty);
  // Moves the tag to the channel of its key unless its channel has the rate already; every
  // channel property is queued on the new channel before the old one lets go.
  HRESULT AttachToChannelLocked(const PollState& state, bool* reattached);
  // The position and its leaf (both null when none is open).
  struct LeafView {
    std::shared_ptr<const Position> position;
    IUnknown* leaf = nullptr;
  };
  LeafView PositionLeaf() const;
  static HRESULT MakePosition(IOPCTKAddressSpace* addressSpace, DWORD count,
                              IUnknown* const* path, std::shared_ptr<const Position>* position);
  FILETIME TimeToExpiry(DWORD propertyId, const FILETIME& now);

  static constexpr DWORD kNoProperty = 0xFFFFFFFF;

  // Written once at creation (SetScanner, SetIdentity), before the tag is shared; read without a
  // lock afterwards.
  ComPtr<IOPCTKScanner> m_Scanner;
  WString m_ItemID;
  WString m_AccessPath;
  WString m_Name;
  // The position, replaced whole (OpenPosition, MovePosition, ClosePosition). Guarded by
  // m_PositionLock, a leaf taken only to copy or replace the pointer.
  mutable CCriticalSection m_PositionLock;
  std::shared_ptr<const Position> m_Position;

  // Guarded by m_StateLock (held for a whole device access). m_Deleted is also read without it.
  mutable CCriticalSection m_StateLock;
  BOOL m_Simulated = FALSE;
  ComPtr<IOPCTKSignal> m_Signal;
  std::atomic<BOOL> m_Deleted{FALSE};

  // Guarded by m_ActivationLock (taken before m_CacheLock).
  mutable CCriticalSection m_ActivationLock;
  std::map<DWORD, PropertyInfo> m_PropertyInfoMap;
  DWORD m_TagRateMinimum = INFINITE;
  DWORD m_ForegroundCount = 0;
  DWORD m_BackgroundCount = 0;
  ComPtr<IOPCTKChannel> m_Channel;
  BOOL m_NeedsChannel = TRUE;

  // Guarded by m_CacheLock.
  mutable CCriticalSection m_CacheLock;
  std::map<DWORD, CacheEntry> m_Cache;
  BOOL m_Forced = FALSE;
  ComVariant m_ForcedValue;
  ComPtr<IOPCTKConversion> m_Conversion;
  // Written under m_CacheLock, read without it on the read path (no lock when nothing applies).
  std::atomic<DWORD> m_ReadLocale{0};
  std::atomic<DWORD> m_WriteLocale{0};
  std::atomic<BOOL> m_ApplyConversion{FALSE};
  DWORD m_ConversionStrictness;
  DWORD m_FixedRate = 0;
  BOOL m_ScannedByScanner = FALSE;
  LONG m_UsageCount = 0;
  FILETIME m_ActivationTime{};
  FILETIME m_ReleaseTime{};
};
