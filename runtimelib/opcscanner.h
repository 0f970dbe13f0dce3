// IOPCTKScanner and COPCScanner: the owner of the tags in use. The scanner hands out tags by item
// ID (creating them through the address space on first use and keeping them, dormant, for
// DormantTime after the last user leaves), decides when the engine runs (from the first
// subscription until ScannerStopDelay after the last), hands out the channels that poll tags at
// their rates, keeps pools of operations for synchronous reads and writes, takes values pushed in
// by item ID, and passes the engine's events to the alarms-and-events side. A driver derives its
// own scanner and overrides the factories and the start and stop hooks.
//
// Locks: the main lock guards the tag map, the dormant count, the subscription set and the
// channel map; the activation lock guards the activation count, the running flag and the stopper
// task, and is held while OnStart or OnStop runs and while the stopper is scheduled or cancelled;
// the operation pools, the scan-tag list and the component references have their own locks. A
// tag asks for its channel under its activation lock, so the scanner never takes a tag's
// activation lock or waits for a channel's cycle while it holds the main lock. Lock order:
// docs/engineering.md, "Lock order of the engine".
#pragma once

#include <map>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/event.h"
#include "runtimelib/opccomponent.h"

struct IOPCTKAddressSpace;
struct IOPCTKChannel;
struct IOPCTKConfiguration;
struct IOPCTKGroup;
struct IOPCTKReadOperation;
struct IOPCTKScanner;
struct IOPCTKSubscription;
struct IOPCTKTag;
struct IOPCTKWriteOperation;

// One value pushed in by item ID (PushData), fields in this order.
struct OPCTKTagData {
  LPCWSTR szItemID = nullptr;
  LPCWSTR szAccessPath = nullptr;  // null: empty
  DWORD dwPropertyID = 0;
  FILETIME ftTimeCollected{};
  FILETIME ftTimeStamp{};
  WORD wQuality = 0;
  VARIANT vValue{};
  HRESULT hrError = S_OK;
  DWORD dwReserved = 0;
};

// Counters the scanner answers for the diagnostic tree (GetCounter).
enum OPCTKScannerCounter : DWORD {
  OPCTK_COUNTER_TAGS = 0,             // "Tags": tags in the map, dormant ones included
  OPCTK_COUNTER_DORMANT_TAGS,         // "DormantTags"
  OPCTK_COUNTER_REQUESTED_TAGS,       // "RequestedTags": tags in use
  OPCTK_COUNTER_EXPIRED_TAGS,         // "ExpiredTags": value data expired
  OPCTK_COUNTER_GOOD_TAGS,            // "GoodTags": value quality GOOD
  OPCTK_COUNTER_BAD_TAGS,             // "BadTags": value quality BAD or no value yet
  OPCTK_COUNTER_BACKGROUND_EXPIRED_TAGS,  // "BackgroundExpiredTags": background and expired
  OPCTK_COUNTER_FOREGROUND_TAGS,      // "ForegroundTags"
  OPCTK_COUNTER_BACKGROUND_TAGS,      // "BackgroundTags"
  OPCTK_COUNTER_FOREGROUND_ONLY_TAGS, // "ForegroundOnlyTags"
  OPCTK_COUNTER_BACKGROUND_ONLY_TAGS, // "BackgroundOnlyTags"
  OPCTK_COUNTER_COUNT
};
// The counter's name in the diagnostic tree; null for an unknown ID.
const char* ScannerCounterName(DWORD counter);

// The scheduler of the scanner's component for channel cycles and subscription tasks (the DA
// scheduler); null without a component or while it is not running.
COPCThreadScheduler* ScannerDAScheduler(IOPCTKScanner* scanner);

struct IOPCTKScanner : IUnknown {
  static constexpr IID kIID{0xa1cbcb1a, 0x497d, 0x4a4d, {0xab, 0x1d, 0x1c, 0xab, 0x0d, 0x67, 0x8e, 0x29}};

  // --- Life ---
  // Keeps the component (source of the settings and schedulers). E_INVALIDARG for null.
  virtual HRESULT Initialize(IOPCTKComponent* component) = 0;
  // Copies the settings and starts the dormant collector; Stop ends everything Start began, stops
  // the engine if a delayed stop is pending, releases all channels, forgets the tags and lets go
  // of the component, the configuration and the address space (a new Initialize and
  // SetConfiguration come before the next Start). A driver whose operations hold resources
  // outside the engine's activation (open lines) lets them go here too.
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // One activation of the engine (one per subscription): the first starts it (OnStart); the
  // release of the last stops it after ScannerStopDelay. Activate returns OnStart's failure.
  virtual HRESULT Activate() = 0;
  virtual HRESULT Deactivate() = 0;
  virtual HRESULT IsRunning(BOOL* running) = 0;

  // --- Tags ---
  // The tag of an item ID and access path with one more usage; created on first use. A tag in
  // the map that was marked deleted (its item left the configuration) is replaced by a new one
  // made from the tree as it is now; the deleted tag stays with the items that hold it until
  // they release it. E_FAIL when MaxTags tags are in use, or the address space's error.
  virtual HRESULT RequestTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) = 0;
  // One usage less; at 0 the tag becomes dormant, or leaves at once when DormantTime is below
  // DormantCollectionRate. E_FAIL for a tag not in the map.
  virtual HRESULT ReleaseTag(IOPCTKTag* tag) = 0;
  // The tag in the map (dormant or not) without a usage; E_FAIL when absent.
  virtual HRESULT FindTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) = 0;
  // As FindTag, but S_FALSE (and null) when absent.
  virtual HRESULT LookupTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) = 0;
  // A counter of OPCTKScannerCounter; E_INVALIDARG for another ID.
  virtual HRESULT GetCounter(DWORD counter, LONG* value) = 0;

  // --- Subscriptions ---
  // Creates the subscription of a group, initialises it with the scanner and the group, and
  // counts it as one activation. The subscription's update method comes from the component.
  virtual HRESULT AddSubscription(IOPCTKGroup* owner, IOPCTKSubscription** subscription) = 0;
  // Closes the subscription (its tasks stop and its items leave their tags) and removes its
  // activation. E_FAIL, traced, for one the scanner does not hold.
  virtual HRESULT RemoveSubscription(IOPCTKSubscription* subscription) = 0;

  // --- Channels ---
  // A scanning channel of the key with room for one more (tag, property) pair, created when
  // none has room.
  virtual HRESULT GetChannel(WStringView key, DWORD rate, IOPCTKChannel** channel) = 0;
  // Stops the channel and removes it from the map; E_FAIL when not there.
  virtual HRESULT ReleaseChannel(IOPCTKChannel* channel) = 0;

  // A new operation from the scanner's factory, initialised with the scanner (a channel's read
  // operation, an asynchronous request's). The synchronous calls below use pooled ones.
  virtual HRESULT NewReadOperation(IOPCTKReadOperation** operation) = 0;
  virtual HRESULT NewWriteOperation(IOPCTKWriteOperation** operation) = 0;

  // --- Synchronous device access (an operation from the pool, prepared, executed, returned) ---
  // values must hold VT_EMPTY or a value (it is replaced); any of the four out arrays may be null.
  virtual HRESULT Read(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                       VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                       HRESULT* errors) = 0;
  // WriteVQT of property 0 with every quality GOOD and every timestamp zero (now).
  virtual HRESULT Write(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                        HRESULT* errors) = 0;
  virtual HRESULT WriteVQT(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                           const WORD* qualities, const FILETIME* timeStamps,
                           HRESULT* errors) = 0;

  // Stores each record in its tag's cache (checked write). S_FALSE when a record's tag is not in
  // the map or its store fails (the others are stored); E_INVALIDARG for 0 or null.
  virtual HRESULT PushData(DWORD count, const OPCTKTagData* records) = 0;

  // --- Scan gate: every channel cycle waits until it is open ---
  virtual HRESULT PauseScanning() = 0;
  virtual HRESULT ResumeScanning() = 0;
  virtual HRESULT WaitScanGate() = 0;

  // --- Direct scanning of tags not served by channels ---
  virtual HRESULT AddScanTag(IOPCTKTag* tag, DWORD rate) = 0;
  virtual HRESULT ChangeScanTagRate(IOPCTKTag* tag, DWORD rate) = 0;
  virtual HRESULT RemoveScanTag(IOPCTKTag* tag) = 0;

  // An event for the alarms-and-events side: type OPCTK_EVENT_SIMPLE, _TRACKING or _CONDITION
  // (any other E_INVALIDARG). S_FALSE when no component takes events.
  virtual HRESULT GenerateEvent(const OPCTKEvent& event) = 0;

  // --- Configuration and settings ---
  // S_FALSE without a component; otherwise asks the configuration to create its address space,
  // passes ShowPropertyNodes to it and keeps both. When it replaces another address space (a
  // full reload of the configuration), every tag of the map moves to the new tree
  // (IOPCTKMemoryAS::AdoptTag): a tag whose item ID is still there keeps working with the new
  // leaf's settings, the others are marked deleted.
  virtual HRESULT SetConfiguration(IOPCTKConfiguration* configuration) = 0;
  virtual HRESULT GetConfiguration(IOPCTKConfiguration** configuration) = 0;
  virtual HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) = 0;
  virtual HRESULT GetComponent(IOPCTKComponent** component) = 0;
  // The copies taken at Start (defaults before).
  virtual HRESULT GetTrackingWrites(DWORD* trackingWrites) = 0;
  virtual HRESULT GetWriteAutoUpdateCache(BOOL* autoUpdate) = 0;
};

class COPCScanner : public ComObject<IOPCTKScanner> {
 public:
  COPCScanner();
  ~COPCScanner() override;
  // Creates the scan gate, open; E_OUTOFMEMORY when it cannot.
  HRESULT FinalConstruct();

  // IOPCTKScanner
  HRESULT Initialize(IOPCTKComponent* component) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT Activate() override;
  HRESULT Deactivate() override;
  HRESULT IsRunning(BOOL* running) override;
  HRESULT RequestTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) override;
  HRESULT ReleaseTag(IOPCTKTag* tag) override;
  HRESULT FindTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) override;
  HRESULT LookupTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag) override;
  HRESULT GetCounter(DWORD counter, LONG* value) override;
  HRESULT AddSubscription(IOPCTKGroup* owner, IOPCTKSubscription** subscription) override;
  HRESULT RemoveSubscription(IOPCTKSubscription* subscription) override;
  HRESULT GetChannel(WStringView key, DWORD rate, IOPCTKChannel** channel) override;
  HRESULT ReleaseChannel(IOPCTKChannel* channel) override;
  HRESULT NewReadOperation(IOPCTKReadOperation** operation) override;
  HRESULT NewWriteOperation(IOPCTKWriteOperation** operation) override;
  HRESULT Read(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds, VARIANT* values,
               WORD* qualities, FILETIME* timeStamps, HRESULT* errors) override;
  HRESULT Write(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                HRESULT* errors) override;
  HRESULT WriteVQT(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                   const WORD* qualities, const FILETIME* timeStamps, HRESULT* errors) override;
  HRESULT PushData(DWORD count, const OPCTKTagData* records) override;
  HRESULT PauseScanning() override;
  HRESULT ResumeScanning() override;
  HRESULT WaitScanGate() override;
  HRESULT AddScanTag(IOPCTKTag* tag, DWORD rate) override;
  HRESULT ChangeScanTagRate(IOPCTKTag* tag, DWORD rate) override;
  HRESULT RemoveScanTag(IOPCTKTag* tag) override;
  HRESULT GenerateEvent(const OPCTKEvent& event) override;
  HRESULT SetConfiguration(IOPCTKConfiguration* configuration) override;
  HRESULT GetConfiguration(IOPCTKConfiguration** configuration) override;
  HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) override;
  HRESULT GetComponent(IOPCTKComponent** component) override;
  HRESULT GetTrackingWrites(DWORD* trackingWrites) override;
  HRESULT GetWriteAutoUpdateCache(BOOL* autoUpdate) override;

 protected:
  // Factories and hooks a driver overrides, in this order. The base operations, channel and
  // subscription are the engine's own; the base CreateTag asks the address space; the base
  // OnStart and OnStop do nothing. OnStart and OnStop run under the activation lock.
  virtual HRESULT CreateReadOperation(IOPCTKReadOperation** operation);
  virtual HRESULT CreateWriteOperation(IOPCTKWriteOperation** operation);
  virtual HRESULT CreateChannel(IOPCTKChannel** channel);
  virtual HRESULT CreateSubscription(IOPCTKSubscription** subscription);
  virtual HRESULT CreateTag(WStringView itemID, WStringView accessPath, IOPCTKTag** tag);
  virtual HRESULT OnStart() { return S_OK; }
  virtual HRESULT OnStop() { return S_OK; }

  // The scanner counts one activation of its own from Start to Stop (call before Start).
  void SetAlwaysActive(BOOL alwaysActive) { m_AlwaysActive = alwaysActive; }

 private:
  struct TagKey {
    WString itemID;
    WString accessPath;
    auto operator<=>(const TagKey&) const = default;
  };
  using TagMap = std::map<TagKey, ComPtr<IOPCTKTag>>;

  static HRESULT CollectorTaskRoutine(void* context);
  static HRESULT StopperTaskRoutine(void* context);
  static HRESULT ScanTagTaskRoutine(void* context);
  HRESULT CollectDormantTags();
  HRESULT RunStopper();
  HRESULT ScanTags();
  // Under the activation lock.
  HRESULT StopEngineLocked();
  // The key of an item ID and access path; E_OUTOFMEMORY when the strings cannot be copied.
  static HRESULT MakeKey(WStringView itemID, WStringView accessPath, TagKey* key);
  // The tag's entry, found by its name or else by its pointer (which never needs memory).
  TagMap::iterator FindTagLocked(IOPCTKTag* tag);
  // Takes the channel out of the channel map (null when it is not there).
  ComPtr<IOPCTKChannel> RemoveChannelLocked(IOPCTKChannel* channel);
  HRESULT AcquireReadOperation(ComPtr<IOPCTKReadOperation>* operation);
  void ReturnReadOperation(ComPtr<IOPCTKReadOperation> operation);
  HRESULT AcquireWriteOperation(ComPtr<IOPCTKWriteOperation>* operation);
  void ReturnWriteOperation(ComPtr<IOPCTKWriteOperation> operation);
  // The component scheduler with a reference to the component that owns it, held while the
  // scheduler is used; both empty without a component.
  struct SchedulerRef {
    ComPtr<IOPCTKComponent> component;
    COPCThreadScheduler* scheduler = nullptr;
  };
  SchedulerRef ComponentScheduler();
  // The component, configuration and address space, read under m_ComponentLock.
  ComPtr<IOPCTKComponent> Component();
  ComPtr<IOPCTKAddressSpace> AddressSpace();
  void RescheduleScanTaskLocked();
  // Moves the tags of the map to a new tree (a full reload), with no lock held.
  void AdoptTags(IOPCTKAddressSpace* addressSpace);

  // Guarded by m_ComponentLock, a leaf: taken only to read or replace these references. Set by
  // Initialize (m_Component, dropped again by Stop while client threads and channel cycles may
  // still ask for it) and SetConfiguration.
  CCriticalSection m_ComponentLock;
  ComPtr<IOPCTKComponent> m_Component;
  ComPtr<IOPCTKConfiguration> m_Configuration;
  ComPtr<IOPCTKAddressSpace> m_AddressSpace;

  BOOL m_AlwaysActive = FALSE;  // set before Start

  // Copies of the settings, taken by Start; read without a lock (written before tasks run).
  std::atomic<DWORD> m_DormantTime{kDefaultDormantTime};
  std::atomic<DWORD> m_DormantCollectionRate{kDefaultDormantCollectionRate};
  std::atomic<DWORD> m_ScannerStopDelay{kDefaultScannerStopDelay};
  std::atomic<DWORD> m_MaxTags{kDefaultMaxTags};
  std::atomic<DWORD> m_ChannelMaxTags{kDefaultChannelMaxTags};
  std::atomic<DWORD> m_TrackingWrites{kDefaultTrackingWrites};
  std::atomic<BOOL> m_WriteAutoUpdateCache{kDefaultWriteAutoUpdateCache};
  FILETIME m_StartTime{};

  // Guarded by m_MainLock. m_RetiredTags: deleted tags that a request of their item ID
  // replaced in the map, kept until their last user releases them.
  CCriticalSection m_MainLock;
  TagMap m_TagMap;
  std::map<IOPCTKTag*, ComPtr<IOPCTKTag>> m_RetiredTags;
  LONG m_DormantTagCount = 0;
  std::map<IOPCTKSubscription*, ComPtr<IOPCTKSubscription>> m_Subscriptions;
  std::map<WString, std::vector<ComPtr<IOPCTKChannel>>> m_ChannelMap;
  DWORD m_CollectorTaskHandle = 0;

  // Guarded by m_ActivationLock.
  CCriticalSection m_ActivationLock;
  LONG m_ActivateCount = 0;
  BOOL m_Running = FALSE;
  DWORD m_StopperTaskHandle = 0;  // the one stopper that may stop the engine, 0 for none

  // Guarded by m_PoolLock.
  CCriticalSection m_PoolLock;
  std::vector<ComPtr<IOPCTKReadOperation>> m_ReadOperationPool;
  std::vector<ComPtr<IOPCTKWriteOperation>> m_WriteOperationPool;

  // Guarded by m_ScanTagLock.
  CCriticalSection m_ScanTagLock;
  std::map<IOPCTKTag*, std::pair<ComPtr<IOPCTKTag>, DWORD>> m_ScanTags;  // tag → (tag, rate)
  DWORD m_ScanTagMinimum = INFINITE;
  DWORD m_ScanTaskHandle = 0;

  // Open (signalled) unless scanning is paused. Manual reset.
  CEvent m_ScanGate;
};
