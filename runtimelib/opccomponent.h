// IOPCTKComponent and COPCComponent: the one object per process that owns the server: the
// settings, the three thread schedulers, the configuration (with its periodic online update),
// the address space the configuration builds, the scanner, and the DA and AE subcomponents that
// the server objects lock. The engine (scanner, channels, operations, subscriptions) reads the
// settings and schedulers through the interface; the server objects lock a subcomponent, ask for
// the status and count their calls.
//
// Settings are read when the component initialises (the first lock) from the machine hive's key
// SOFTWARE\<company name>\<description> (the driver's: SOFTWARE\Orvane\ZudaraVid DA and
// ZudaraVid AE): numbers and flags are REG_DWORD values (a flag is true when non-zero), texts
// REG_SZ. A value that is missing, or of another type, keeps the default below. Getters answer
// S_OK with the value in force. Times and rates are milliseconds. "DataLinkFile" and "FileName"
// (which database to load) are read again at every change check, so that pointing the server
// at another database reloads it while it runs; the others are read once per initialisation.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcguardedsettings.h"
#include "runtimelib/threadscheduler.h"

struct IOPCTKAddressSpace;
struct IOPCTKConfiguration;
struct IOPCTKScanner;
struct IOPCTKSubcomponent;

// Subcomponent IDs. No HDA subcomponent exists: its ID is valid for nothing.
constexpr DWORD OPCTK_SUBCOMPID_DA = 1;
constexpr DWORD OPCTK_SUBCOMPID_AE = 2;
constexpr DWORD OPCTK_SUBCOMPID_HDA = 3;

// The version the status reports.
constexpr WORD kComponentMajorVersion = 3;
constexpr WORD kComponentMinorVersion = 20;
constexpr WORD kComponentBuildNumber = 0;

// Defaults of the settings, in the order the component reads them.
constexpr BOOL kDefaultAlwaysForceUpdate = FALSE;
constexpr BOOL kDefaultAlwaysUpdateTimestamp = TRUE;
constexpr BOOL kDefaultShowPropertyNodes = FALSE;
inline constexpr char16_t kDefaultAlarmMessageFormat[] = u"%s %s";  // "DefaultAlarmMessageFormat"
constexpr DWORD kDefaultDormantTime = 600000;
constexpr DWORD kDefaultDormantCollectionRate = 10000;
constexpr DWORD kDefaultScannerStopDelay = 15000;
constexpr DWORD kDefaultMaxTags = 0x7FFFFFFF;
constexpr DWORD kDefaultScanRate = 50;
constexpr DWORD kDefaultBackgroundMinIdle = 200;
constexpr BOOL kDefaultBackgroundPoll = FALSE;
constexpr DWORD kDefaultBackgroundPollRate = 500;
constexpr DWORD kDefaultBackgroundPollDelay = 1000;
constexpr BOOL kDefaultPeriodicConfigurationUpdate = TRUE;
constexpr DWORD kDefaultConfigurationUpdateRate = 10000;
constexpr BOOL kDefaultNamesCaseSensitive = FALSE;
constexpr DWORD kDefaultConversionStrictness = 5;
constexpr DWORD kDefaultComponentNumThreads = 5;
constexpr DWORD kDefaultDAComponentNumThreads = 13;
constexpr DWORD kDefaultAEComponentNumThreads = 3;
constexpr DWORD kDefaultChannelMaxTags = 1000;
constexpr DWORD kDefaultSubscriptionUpdateMethod = 0;
constexpr BOOL kDefaultDebugWatchEnable = FALSE;
constexpr BOOL kDefaultWriteAutoUpdateCache = FALSE;
constexpr DWORD kDefaultTrackingWrites = 0;
constexpr BOOL kDefaultCreateCounters = FALSE;
constexpr BOOL kDefaultShowCounters = FALSE;
// Read after the table: how long the object broker waits for a client's call-back to return.
constexpr DWORD kDefaultCallbackTimeout = 30000;

// The component's counters (GetCounter IDs 0 to kComponentCounterCount - 1). The named ones are
// counted by the component and the server objects; the others are free for diagnostics that
// count through AddToCounter, and read 0 until something does.
enum OPCTKComponentCounter : DWORD {
  OPCTK_COUNTER_ITEMS_REQUESTED = 0,  // items asked for by AddItems calls
  OPCTK_COUNTER_ITEMS_ADDED = 1,      // ... of which added
  OPCTK_COUNTER_ITEMS_FAILED = 2,     // ... of which refused
  OPCTK_COUNTER_DATACHANGE_CALLS = 3, // IOPCDataCallback::OnDataChange calls made
  OPCTK_COUNTER_DATACHANGE_ITEMS = 4, // item records those calls carried
};
constexpr DWORD kComponentCounterCount = 235;

// Event types of OPCTKEvent (bit values, as the alarms-and-events interfaces number them).
constexpr DWORD OPCTK_EVENT_SIMPLE = 1;
constexpr DWORD OPCTK_EVENT_TRACKING = 2;
constexpr DWORD OPCTK_EVENT_CONDITION = 4;

// One event the engine raises (a tracked write, a simple notice, a condition change). Strings are
// borrowed for the duration of the call that carries the record.
struct OPCTKEvent {
  DWORD eventType = OPCTK_EVENT_SIMPLE;  // OPCTK_EVENT_SIMPLE, _TRACKING or _CONDITION
  DWORD category = 0;                    // event category ID
  DWORD severity = 0;                    // 1..1000
  WStringView source;                    // the tag's name for tag events
  WStringView message;
  FILETIME time{};                       // when it happened (UTC)
  WStringView actor;                     // who caused it (tracking events); may be empty
};

struct IOPCTKComponent : IUnknown {
  static constexpr IID kIID{0xd6910a3b, 0x53b3, 0x46fd, {0xb0, 0x49, 0x08, 0x9e, 0x13, 0x44, 0x64, 0x0a}};

  // --- Life ---
  // The first lock of any subcomponent initialises the component: it reads the settings, starts
  // the three schedulers and Start()s (loads the configuration, starts the scanner and the
  // periodic update). The last unlock Stop()s it; a later lock initialises it again. Clients
  // call only LockSubcomponent and UnlockSubcomponent; the other three are the component's steps.
  virtual HRESULT Initialize() = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // One lock of subcomponent `id` (OPCTK_SUBCOMPID_DA or _AE), which is handed out with a new
  // reference (`subcomponent` may be null). S_OK when this call initialised the component,
  // S_FALSE when it was running already. E_INVALIDARG for another ID (OPCTK_SUBCOMPID_HDA too:
  // there is no such subcomponent), changing nothing. A failed initialisation or subcomponent
  // start is returned, and the state is OPC_STATUS_FAILED.
  virtual HRESULT LockSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) = 0;
  // Gives a lock back: the subcomponent stops with its last lock, the component with the last
  // lock of all. E_INVALIDARG for an ID that is not locked (a broken invariant is traced).
  virtual HRESULT UnlockSubcomponent(DWORD id) = 0;
  // The subcomponent of an ID without a lock (a new reference). E_INVALIDARG for an unknown ID.
  virtual HRESULT GetSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) = 0;

  // --- Configuration ---
  // Builds a new configuration with its address space, loads it from the configured database
  // and makes it the current one (at start, and for an update of status 2); a failure leaves
  // the previous configuration and tree in use.
  virtual HRESULT ReloadConfiguration() = 0;
  // Applies a change check's answer: _ONLINE_CONF_STATUS_CHANGED applies the rows changed since
  // the last load to the live tree, _ONLINE_CONF_STATUS_NEW_SOURCE reloads everything
  // (ReloadConfiguration). E_NOINTERFACE without a configuration, E_INVALIDARG for another status.
  virtual HRESULT UpdateConfiguration(WORD status) = 0;
  // One run of the periodic update: asks the configuration whether the database changed and
  // applies the answer. S_FALSE when nothing changed.
  virtual HRESULT Update() = 0;
  // The current configuration and its address space (new references; S_FALSE and null while
  // there is none). Both are replaced by a full reload: hold them for one call, not for ever.
  virtual HRESULT GetConfiguration(IOPCTKConfiguration** configuration) = 0;
  virtual HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) = 0;

  // --- Status ---
  // Every pointer must be given (E_INVALIDARG, traced, otherwise). The start time of the last
  // start, now, the DA subcomponent's last data delivery time and group count, GetState, the
  // band width (0xFFFFFFFF: not measured), the version and the vendor text "<company>
  // <description>, Debug".
  virtual HRESULT GetServerStatus(FILETIME* startTime, FILETIME* currentTime,
                                  FILETIME* lastUpdateTime, DWORD* serverState,
                                  DWORD* groupCount, DWORD* bandWidth, WORD* majorVersion,
                                  WORD* minorVersion, WORD* buildNumber,
                                  WString* vendorInfo) = 0;
  // An OPCSERVERSTATE: OPC_STATUS_NOCONFIG until the first start, OPC_STATUS_RUNNING while
  // started, OPC_STATUS_FAILED after a failed start, and OPC_STATUS_FAILED whatever the stored
  // state once an out-of-memory error was recorded in the process (RecordOutOfMemory in
  // platform/com/taskmem.h).
  virtual HRESULT GetState(DWORD* state) = 0;
  // Now (UTC).
  virtual HRESULT GetTime(FILETIME* now) = 0;
  virtual HRESULT GetBandWidth(DWORD* bandWidth) = 0;

  // Settings ("AlwaysForceUpdate" ... "ShowCounters"), one getter each.
  virtual HRESULT GetAlwaysForceUpdate(BOOL* value) = 0;
  virtual HRESULT GetAlwaysUpdateTimestamp(BOOL* value) = 0;
  virtual HRESULT GetShowPropertyNodes(BOOL* value) = 0;
  virtual HRESULT GetDormantTime(DWORD* value) = 0;
  virtual HRESULT GetDormantCollectionRate(DWORD* value) = 0;
  virtual HRESULT GetScannerStopDelay(DWORD* value) = 0;
  virtual HRESULT GetMaxTags(DWORD* value) = 0;
  virtual HRESULT GetScanRate(DWORD* value) = 0;
  virtual HRESULT GetBackgroundMinIdle(DWORD* value) = 0;
  virtual HRESULT GetBackgroundPoll(BOOL* value) = 0;
  virtual HRESULT GetBackgroundPollRate(DWORD* value) = 0;
  virtual HRESULT GetBackgroundPollDelay(DWORD* value) = 0;
  virtual HRESULT GetPeriodicConfigurationUpdate(BOOL* value) = 0;
  virtual HRESULT GetConfigurationUpdateRate(DWORD* value) = 0;
  virtual HRESULT GetNamesCaseSensitive(BOOL* value) = 0;
  virtual HRESULT GetConversionStrictness(DWORD* value) = 0;
  virtual HRESULT GetComponentNumThreads(DWORD* value) = 0;
  virtual HRESULT GetDAComponentNumThreads(DWORD* value) = 0;
  virtual HRESULT GetAEComponentNumThreads(DWORD* value) = 0;
  virtual HRESULT GetChannelMaxTags(DWORD* value) = 0;
  virtual HRESULT GetSubscriptionUpdateMethod(DWORD* value) = 0;
  virtual HRESULT GetDebugWatchEnable(BOOL* value) = 0;
  virtual HRESULT GetWriteAutoUpdateCache(BOOL* value) = 0;
  virtual HRESULT GetTrackingWrites(DWORD* value) = 0;
  virtual HRESULT GetCreateCounters(BOOL* value) = 0;
  virtual HRESULT GetShowCounters(BOOL* value) = 0;
  virtual HRESULT GetDefaultAlarmMessageFormat(WString* value) = 0;
  // "CallbackTimeout": for the object broker's call-backs to clients.
  virtual HRESULT GetCallbackTimeout(DWORD* value) = 0;
  // Any further value of the settings key, read now: S_OK with the value; S_FALSE, leaving
  // *value as it was, when the value is missing or of another type. E_POINTER for null.
  virtual HRESULT GetRegistryDWORD(WStringView name, DWORD* value) = 0;
  virtual HRESULT GetRegistryFlag(WStringView name, BOOL* value) = 0;

  // --- Identity (the driver's component answers its own) ---
  virtual HRESULT GetCompanyName(WString* name) = 0;
  virtual HRESULT GetDescription(WString* description) = 0;
  virtual HRESULT GetProductName(WString* name) = 0;
  virtual HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) = 0;

  // --- Diagnostics ---
  // A counter of OPCTKComponentCounter (0 to kComponentCounterCount - 1); E_INVALIDARG for
  // another ID.
  virtual HRESULT GetCounter(DWORD id, LONG* value) = 0;
  // Sets every counter to 0 and notes the time (GetCountersClearedTime).
  virtual HRESULT ClearCounters() = 0;
  virtual HRESULT GetCountersClearedTime(FILETIME* time) = 0;
  // Adds to a counter; E_INVALIDARG for an ID out of range.
  virtual HRESULT AddToCounter(DWORD id, LONG delta) = 0;
  // One AddItems call: the items asked for, added and refused.
  virtual HRESULT CountAddedItems(DWORD requested, DWORD added, DWORD failed) = 0;
  // One OnDataChange call-back made to a client, with its number of item records; Stop traces
  // the totals.
  virtual HRESULT CountDataChange(DWORD itemCount) = 0;

  // Asks every connected DA client to disconnect (IOPCShutdown::ShutdownRequest with `reason`,
  // through the server objects registered with the DA subcomponent). S_FALSE when there was
  // nobody to ask.
  virtual HRESULT ShutdownRequest(WStringView reason) = 0;

  // The three schedulers, started while the component runs (null before it initialises and after
  // it stops). The component scheduler carries the scanner's collector, stopper and scan-tag
  // tasks; the DA scheduler channel cycles and subscription tasks; the AE scheduler event work.
  // The pointer stays valid while the caller holds a reference to the component and the
  // component runs.
  virtual COPCThreadScheduler* GetComponentScheduler() = 0;
  virtual COPCThreadScheduler* GetDAScheduler() = 0;
  virtual COPCThreadScheduler* GetAEScheduler() = 0;

  // The configuration source the component loads now: the data link file when the setting
  // "DataLinkFile" is set, else the database file ("FileName", or its default). The
  // configuration's change check compares it with the file it loaded; the answer is the value
  // read with the settings, so the call takes no lock that a caller of the configuration holds.
  virtual HRESULT GetConfigurationFileName(WString* fileName) = 0;

  // Hands an event to the alarms-and-events side, which sends it to the event subscriptions
  // that accept it. S_OK when handed over; S_FALSE when there is no AE side to take it.
  virtual HRESULT PublishEvent(const OPCTKEvent& event) = 0;

  // The component's scanner (a new reference); S_FALSE and null while it has none. The address
  // space's ports and devices reach it from here to leave it when they leave the tree.
  virtual HRESULT GetScanner(IOPCTKScanner** scanner) = 0;
};

// The settings the component reads, with their defaults.
struct COPCComponentSettings {
  BOOL alwaysForceUpdate = kDefaultAlwaysForceUpdate;
  BOOL alwaysUpdateTimestamp = kDefaultAlwaysUpdateTimestamp;
  BOOL showPropertyNodes = kDefaultShowPropertyNodes;
  WString defaultAlarmMessageFormat = kDefaultAlarmMessageFormat;
  DWORD dormantTime = kDefaultDormantTime;
  DWORD dormantCollectionRate = kDefaultDormantCollectionRate;
  DWORD scannerStopDelay = kDefaultScannerStopDelay;
  DWORD maxTags = kDefaultMaxTags;
  DWORD scanRate = kDefaultScanRate;
  DWORD backgroundMinIdle = kDefaultBackgroundMinIdle;
  BOOL backgroundPoll = kDefaultBackgroundPoll;
  DWORD backgroundPollRate = kDefaultBackgroundPollRate;
  DWORD backgroundPollDelay = kDefaultBackgroundPollDelay;
  BOOL periodicConfigurationUpdate = kDefaultPeriodicConfigurationUpdate;
  DWORD configurationUpdateRate = kDefaultConfigurationUpdateRate;
  BOOL namesCaseSensitive = kDefaultNamesCaseSensitive;
  DWORD conversionStrictness = kDefaultConversionStrictness;
  DWORD componentNumThreads = kDefaultComponentNumThreads;
  DWORD daComponentNumThreads = kDefaultDAComponentNumThreads;
  DWORD aeComponentNumThreads = kDefaultAEComponentNumThreads;
  DWORD channelMaxTags = kDefaultChannelMaxTags;
  DWORD subscriptionUpdateMethod = kDefaultSubscriptionUpdateMethod;
  BOOL debugWatchEnable = kDefaultDebugWatchEnable;
  BOOL writeAutoUpdateCache = kDefaultWriteAutoUpdateCache;
  DWORD trackingWrites = kDefaultTrackingWrites;
  BOOL createCounters = kDefaultCreateCounters;
  BOOL showCounters = kDefaultShowCounters;
  DWORD callbackTimeout = kDefaultCallbackTimeout;
};

// The folder of the server's data (the default configuration database): the environment
// variable ZUDARAVID_DATA_DIR when it is set and not empty, else /var/lib/zudaravid.
std::string ServerDataFolder();

// What a thread scheduler could not do when the component made it: 0xC0040406.
constexpr HRESULT OPCTK_E_SCHEDULER_START = static_cast<HRESULT>(0xC0040406);

// The component. Construction (FinalConstruct) makes the DA and AE subcomponents and the
// scanner through the factories and sets the state to OPC_STATUS_NOCONFIG; the first
// subcomponent lock initialises it (settings, schedulers, Start: the configuration, the scanner,
// the periodic update "COPCComponent::TaskRoutine"), the last unlock stops it. The first
// initialisation also registers the process's trace source (the product name and the settings
// key) when the process has none yet.
//
// Configuration updates. The periodic update asks the current configuration whether the
// database changed (CheckForChanges reads the database without the configuration's lock) and
// applies the answer: status 1 loads the changed rows into the live configuration and tree (the
// configuration's load reads the database holding only its own load lock, so lookups and
// browsing go on); status 2 builds a new configuration and tree from the configured database
// outside every lock clients take and swaps them in at the end (the swap takes the state lock
// for a pointer exchange; the scanner then moves every tag whose item ID the new tree still has
// to its new leaf and marks the others deleted, and the old tree lets its ports and devices go).
// A failed update is traced and leaves the configuration and tree that were in use. After each
// applied update the started subcomponents hear of it (OnConfigurationUpdated).
//
// Stopping. Stop cancels the update task without waiting, stops the scanner, and hands the
// configuration and the schedulers to a retired list that is finished (the configuration let
// go, the schedulers stopped and destroyed, which waits for a run of the update task still in
// progress) after the component lock is left. The next initialisation finishes what is left
// first, so a new run never overlaps the end of the last one. An update that was running when
// the component stopped finds its run over when it comes to swap and drops what it built.
//
// Locks (docs/engineering.md, "Lock order of the engine", rows C1 to C4):
//   m_Lock        the component lock: lock counts, Initialize/Start/Stop, subcomponent start
//                 and stop. Held by clients' LockSubcomponent/UnlockSubcomponent; the update
//                 task never takes it.
//   m_FinishLock  held while retired runs are finished (waits for the update task).
//   m_UpdateLock  one configuration update or reload at a time, database reads included.
//   m_StateLock   a leaf: state, start time, run number, schedulers, configuration, task handle.
// The settings have their own leaf lock (CGuardedSettings).
class COPCComponent : public ComObject<IOPCTKComponent> {
 public:
  COPCComponent();
  ~COPCComponent() override;
  HRESULT FinalConstruct();

  // IOPCTKComponent: life
  HRESULT Initialize() override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT LockSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) override;
  HRESULT UnlockSubcomponent(DWORD id) override;
  HRESULT GetSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent) override;

  // Configuration
  HRESULT ReloadConfiguration() override;
  HRESULT UpdateConfiguration(WORD status) override;
  HRESULT Update() override;
  HRESULT GetConfiguration(IOPCTKConfiguration** configuration) override;
  HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) override;
  HRESULT GetConfigurationFileName(WString* fileName) override;

  // Status
  HRESULT GetServerStatus(FILETIME* startTime, FILETIME* currentTime, FILETIME* lastUpdateTime,
                          DWORD* serverState, DWORD* groupCount, DWORD* bandWidth,
                          WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                          WString* vendorInfo) override;
  HRESULT GetState(DWORD* state) override;
  HRESULT GetTime(FILETIME* now) override;
  HRESULT GetBandWidth(DWORD* bandWidth) override;

  // Settings
  HRESULT GetAlwaysForceUpdate(BOOL* value) override;
  HRESULT GetAlwaysUpdateTimestamp(BOOL* value) override;
  HRESULT GetShowPropertyNodes(BOOL* value) override;
  HRESULT GetDormantTime(DWORD* value) override;
  HRESULT GetDormantCollectionRate(DWORD* value) override;
  HRESULT GetScannerStopDelay(DWORD* value) override;
  HRESULT GetMaxTags(DWORD* value) override;
  HRESULT GetScanRate(DWORD* value) override;
  HRESULT GetBackgroundMinIdle(DWORD* value) override;
  HRESULT GetBackgroundPoll(BOOL* value) override;
  HRESULT GetBackgroundPollRate(DWORD* value) override;
  HRESULT GetBackgroundPollDelay(DWORD* value) override;
  HRESULT GetPeriodicConfigurationUpdate(BOOL* value) override;
  HRESULT GetConfigurationUpdateRate(DWORD* value) override;
  HRESULT GetNamesCaseSensitive(BOOL* value) override;
  HRESULT GetConversionStrictness(DWORD* value) override;
  HRESULT GetComponentNumThreads(DWORD* value) override;
  HRESULT GetDAComponentNumThreads(DWORD* value) override;
  HRESULT GetAEComponentNumThreads(DWORD* value) override;
  HRESULT GetChannelMaxTags(DWORD* value) override;
  HRESULT GetSubscriptionUpdateMethod(DWORD* value) override;
  HRESULT GetDebugWatchEnable(BOOL* value) override;
  HRESULT GetWriteAutoUpdateCache(BOOL* value) override;
  HRESULT GetTrackingWrites(DWORD* value) override;
  HRESULT GetCreateCounters(BOOL* value) override;
  HRESULT GetShowCounters(BOOL* value) override;
  HRESULT GetDefaultAlarmMessageFormat(WString* value) override;
  HRESULT GetCallbackTimeout(DWORD* value) override;
  HRESULT GetRegistryDWORD(WStringView name, DWORD* value) override;
  HRESULT GetRegistryFlag(WStringView name, BOOL* value) override;

  // Identity: "Trelvix", "OPC-DA & OPC-AE Server Toolkit", "VARAzuzazAvovuzi"; version 3.20.0.
  HRESULT GetCompanyName(WString* name) override;
  HRESULT GetDescription(WString* description) override;
  HRESULT GetProductName(WString* name) override;
  HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) override;

  // Diagnostics
  HRESULT GetCounter(DWORD id, LONG* value) override;
  HRESULT ClearCounters() override;
  HRESULT GetCountersClearedTime(FILETIME* time) override;
  HRESULT AddToCounter(DWORD id, LONG delta) override;
  HRESULT CountAddedItems(DWORD requested, DWORD added, DWORD failed) override;
  HRESULT CountDataChange(DWORD itemCount) override;

  // Engine
  COPCThreadScheduler* GetComponentScheduler() override;
  COPCThreadScheduler* GetDAScheduler() override;
  COPCThreadScheduler* GetAEScheduler() override;
  HRESULT PublishEvent(const OPCTKEvent& event) override;
  HRESULT GetScanner(IOPCTKScanner** scanner) override;
  HRESULT ShutdownRequest(WStringView reason) override;

  // The settings key below HKEY_LOCAL_MACHINE: SOFTWARE\<company name>\<description>.
  WString GetSettingsKey();
  // The lock counts of the subcomponents (diagnostics and tests).
  LONG GetLockCount(DWORD id);

 protected:
  // Factories a driver overrides: the base makes a COPCConfiguration, a COPCScanner, and the
  // COPCDAComponent (ID 1) and COPCAEComponent (ID 2); another ID is E_INVALIDARG.
  virtual HRESULT CreateConfiguration(IOPCTKConfiguration** configuration);
  virtual HRESULT CreateScanner(IOPCTKScanner** scanner);
  virtual HRESULT CreateSubcomponent(DWORD id, IOPCTKSubcomponent** subcomponent);
  // Reads the driver's own settings after the table (from the same key); the base has none.
  virtual HRESULT ReadDriverSettings() { return S_OK; }
  // Starts a scheduler the component made (tests make one fail).
  virtual BOOL StartScheduler(COPCThreadScheduler* scheduler) { return scheduler->Start(); }

  // Loads `configuration` from the configured source: the data link file "DataLinkFile" when
  // the setting is there and the configuration offers IPersistLinkFile; otherwise, when it
  // offers IPersistFile, the database file "FileName", or DefaultDatabaseFile(); S_FALSE with
  // neither interface. The configuration's load result.
  HRESULT LoadConfiguration(IOPCTKConfiguration* configuration);
  // <ServerDataFolder()>/<product name>.db.
  WString DefaultDatabaseFile();

  // Reads a DWORD (a flag: non-zero) or a string of the settings key; false when it is missing
  // or of another type.
  bool ReadSettingDWORD(WStringView name, DWORD* value);
  bool ReadSettingString(WStringView name, WString* value);

 private:
  // What a stop hands over to be finished after the component lock is left.
  struct RetiredRun {
    ComPtr<IOPCTKConfiguration> configuration;
    std::array<std::unique_ptr<COPCThreadScheduler>, 3> schedulers;
  };
  enum SchedulerIndex { kComponentScheduler = 0, kDAScheduler = 1, kAEScheduler = 2 };

  static HRESULT TaskRoutine(void* context);
  // The configuration source now: the kind (OPCTK_SOURCE_DATA_LINK_FILE or
  // OPCTK_SOURCE_DATABASE_FILE) and the file.
  void ConfigurationSource(DWORD* kind, WString* fileName);
  HRESULT ReadSettings();
  HRESULT CreateSchedulers();
  // With m_Lock held: the stop's steps that must be under it; the rest goes to m_Retired.
  void StopLocked();
  // Finishes the retired runs (outside m_Lock, or from Initialize before a new run).
  void FinishStops();
  // Makes `configuration` the current one if the run `run` is still the current run; with a
  // running scanner, the scanner takes it and its tags move to the new tree, and the previous
  // configuration's tree lets go of what it held. With m_UpdateLock held.
  HRESULT NewConfiguration(IOPCTKConfiguration* configuration, unsigned long long run);
  // Whether the configuration was loaded from the source the settings name now.
  bool LoadsCurrentSource(IOPCTKConfiguration* configuration);
  // Tells the started subcomponents of an applied update. With m_UpdateLock held.
  void NotifyUpdated(WORD status);
  ComPtr<IOPCTKConfiguration> CurrentConfiguration();
  ComPtr<IOPCTKSubcomponent> Subcomponent(DWORD id);
  void SetState(DWORD state);

  template <class T>
  HRESULT Setting(T COPCComponentSettings::*field, T* value) {
    if (value == nullptr) return E_POINTER;
    *value = m_Settings.GetSettings().*field;
    return S_OK;
  }

  // Set by FinalConstruct, never replaced: the subcomponents (ID → subcomponent) and the scanner.
  std::map<DWORD, ComPtr<IOPCTKSubcomponent>> m_Subcomponents;
  ComPtr<IOPCTKScanner> m_Scanner;

  CGuardedSettings<COPCComponentSettings> m_Settings;
  // Read with the settings; never traced or handed out.
  CGuardedSettings<WString> m_DatabasePassword;

  // Guarded by m_Lock.
  CCriticalSection m_Lock;
  std::array<LONG, OPCTK_SUBCOMPID_HDA + 1> m_LockCounts{};  // by subcomponent ID
  // Initialize registered the process's trace source (none was there), which the destructor
  // removes again.
  bool m_RegisteredTrace = false;

  CCriticalSection m_FinishLock;
  CCriticalSection m_UpdateLock;

  // Guarded by m_StateLock (a leaf: nothing is called while it is held).
  mutable CCriticalSection m_StateLock;
  DWORD m_State = OPC_STATUS_NOCONFIG;
  FILETIME m_StartTime{};
  unsigned long long m_Run = 0;  // moves on at every start and stop
  bool m_Running = false;
  std::array<std::unique_ptr<COPCThreadScheduler>, 3> m_Schedulers;
  ComPtr<IOPCTKConfiguration> m_Configuration;
  DWORD m_UpdateTaskHandle = 0;
  std::vector<RetiredRun> m_Retired;
  FILETIME m_CountersCleared{};

  std::array<std::atomic<LONG>, kComponentCounterCount> m_Counters{};
};

