// IOPCTKComponent: what the engine (scanner, channels, operations, subscriptions) needs of the
// component that owns it: the settings it copies, the three thread schedulers, and the entry
// through which the engine's events reach the alarms-and-events side.
//
// The component reads its settings once when it initialises; a missing value keeps the default
// below. Getters answer S_OK with the value in force. Times and rates are milliseconds, flags are
// BOOL (true when non-zero).
#pragma once

#include "platform/com/filetime.h"
#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "runtimelib/threadscheduler.h"

struct IOPCTKScanner;

// Defaults of the settings, in the order the component reads them.
constexpr BOOL kDefaultAlwaysForceUpdate = FALSE;
constexpr BOOL kDefaultAlwaysUpdateTimestamp = TRUE;
constexpr BOOL kDefaultShowPropertyNodes = FALSE;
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
