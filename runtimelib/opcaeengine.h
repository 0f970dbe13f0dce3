// The event engine of the AE subcomponent: the alarm items with their condition states, the
// alarm groups that feed them, and the event subscriptions that take the events.
//
// Alarm groups: one internal server (COPCInternalServer, no lock on the component) with two
// groups, "$LimitAlarms" and "$DigitalAlarms", whose items are the data items that have a limit
// or a digital alarm definition. Their data changes arrive on the DA scheduler's threads through
// an IOPCDataCallback sink; each record is handed to its alarm item, and the event an item makes
// goes to every registered subscription. The groups' subscriptions activate the tags like any
// client's, so the alarms are evaluated while only the AE side is locked. Start builds them (the
// subcomponent's start), Update makes them follow the tree after a configuration update (items
// whose data item left, or whose definition reference changed, go; new ones come), Stop removes
// them.
//
// Areas: every branch above an alarm source (a port, a device, a folder) is an area, named by its
// item ID; a source is in an area when its ID begins with the area's ID and ".". A branch with no
// alarm source below it is not an area.
//
// Threads and locks: m_WorkLock serialises Start, Update and Stop's removal of the groups (like
// the background-poll work lock, row C3b); m_Lock guards the server, groups, item maps and
// message format, held for short reads and changes only; m_SubscriberLock guards the registered
// subscriptions, held only to copy them. No lock of the engine is held while an item evaluates
// (the item's change lock is a leaf) or while a subscription is offered an event.
// Lock order: docs/engineering.md, "Lock order of the engine" (rows C5c and 1h).
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcalarm.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcdaserver.h"

// What the engine asks of an event subscription.
struct IOPCTKEventSubscriber : IUnknown {
  static constexpr IID kIID{0x3e6f1b0a, 0x52c4, 0x4f43, {0x9d, 0x0e, 0x7a, 0x61, 0xc2, 0x5b, 0x18, 0x93}};
  // One new event: the subscription buffers it when it is active and its filter passes it
  // (S_FALSE when it does not take it); E_FAIL when it cannot be copied (it is dropped).
  virtual HRESULT OfferEvent(const OPCTKEventRecord& event) = 0;
};

inline constexpr char16_t kLimitAlarmGroupName[] = u"$LimitAlarms";
inline constexpr char16_t kDigitalAlarmGroupName[] = u"$DigitalAlarms";

class COPCEventEngine {
 public:
  COPCEventEngine();
  ~COPCEventEngine();
  COPCEventEngine(const COPCEventEngine&) = delete;
  COPCEventEngine& operator=(const COPCEventEngine&) = delete;

  // Builds the alarm groups over the component's running engine.
  HRESULT Start(IOPCTKComponent* component);
  // Follows the tree (S_FALSE when not started).
  HRESULT Update();
  // Removes the alarm groups and forgets the alarm items.
  void Stop();
  bool IsStarted();

  // --- Subscriptions ---
  HRESULT AddSubscriber(IOPCTKEventSubscriber* subscriber);
  void RemoveSubscriber(IOPCTKEventSubscriber* subscriber);
  // Offers an event to every registered subscription; E_FAIL when one could not take it.
  HRESULT Publish(const OPCTKEventRecord& event);
  // An event of the engine (a tracked write, a simple notice). E_INVALIDARG for an unknown
  // category or type; S_FALSE when the engine is not started.
  HRESULT PublishEvent(const OPCTKEvent& event);
  // When an event was last offered (zero: never).
  FILETIME LastEventTime();

  // --- Conditions ---
  std::vector<COPCAlarmItemPtr> Items();
  // The item of a source and condition name; null when there is none.
  COPCAlarmItemPtr FindItem(WStringView source, WStringView conditionName);
  // The items of a source, or of every source below an area.
  std::vector<COPCAlarmItemPtr> ItemsOfSource(WStringView source);
  std::vector<COPCAlarmItemPtr> ItemsOfArea(WStringView area);
  // Every area (sorted), and whether a name is one.
  std::vector<WString> Areas();
  bool IsArea(WStringView area);
  static bool SourceInArea(WStringView source, WStringView area);

  // The events of a changed condition go to the subscriptions.
  HRESULT SetEnabled(const std::vector<COPCAlarmItemPtr>& items, BOOL enabled);

  // One data-change record of an alarm group.
  void OnItemValue(OPCHANDLE clientHandle, const VARIANT& value, WORD quality, HRESULT error,
                   const FILETIME& time);

  // The alarm groups' sizes (tests, diagnostics).
  size_t GroupItemCount(WStringView groupName);

 private:
  enum Kind { kLimit = 0, kDigital = 1 };
  using Key = std::pair<WString, int>;  // data item ID, kind
  struct Entry {
    OPCHANDLE clientHandle = 0;
    OPCHANDLE serverHandle = 0;
    COPCAlarmItemPtr item;
  };
  struct Group {
    OPCHANDLE serverHandle = 0;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
  };

  // The data items with alarm definitions now: key -> definition.
  HRESULT FindWanted(std::map<Key, ComPtr<IUnknown>>* wanted);
  HRESULT MakeGroup(COPCInternalServer* server, const char16_t* name, Group* group);
  HRESULT Follow();
  void RemoveGroups(COPCInternalServer* server, Group (&groups)[2]);

  CCriticalSection m_WorkLock;

  // Guarded by m_Lock.
  CCriticalSection m_Lock;
  ComPtr<COPCInternalServer> m_Server;
  ComPtr<IOPCTKScanner> m_Scanner;
  ComPtr<IOPCDataCallback> m_Sink;
  Group m_Groups[2];
  std::map<Key, Entry> m_Items;
  std::map<OPCHANDLE, COPCAlarmItemPtr> m_ByHandle;
  OPCHANDLE m_LastHandle = 0;
  WString m_MessageFormat;
  bool m_Started = false;

  // Guarded by m_SubscriberLock.
  CCriticalSection m_SubscriberLock;
  std::vector<ComPtr<IOPCTKEventSubscriber>> m_Subscribers;
  FILETIME m_LastEventTime{};
};
