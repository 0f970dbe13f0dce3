// Background polling: the DA subcomponent keeps the tags of chosen items polled while no client
// asks for them, so that a client finds their values fresh in the cache.
//
// An item of the address space takes part when its item property "BackgroundPoll" (5006) is
// true. Its rate is its property "BackgroundPollRate" (5007) when the item has it and it is not
// 0, otherwise the subcomponent's "BackgroundPollRate" setting; an item without property 5006
// does not take part. The items are polled by one internal group per rate, named by
// "$BackgroundPoll_%010d" with the rate, of one internal server (COPCInternalServer: no lock on
// the component or the process, so background polling never keeps the server running); the
// groups' subscriptions activate the tags as background service.
//
// Start builds the server and the groups (the DA subcomponent's start-delay task calls it);
// when a step fails, everything it made is removed again. Update makes the groups follow the
// tree after a configuration update: items that newly take part are added, items that left the
// tree or no longer take part are removed, and groups of rates no item needs any more go.
// Stop removes the groups and the server.
//
// Threads: Start and Update run one at a time (m_WorkLock), on the component scheduler's or the
// updating thread; Stop may come on any thread at any time (the subcomponent stops under the
// component lock) and never waits for them: it takes the server and the groups away under
// m_Lock, a leaf held for short changes, and removes them. A Start or Update that finds the
// polling stopped when it is done removes what it made itself.
// Lock order: docs/engineering.md, "Lock order of the engine" (rows C3b and C5b).
#pragma once

#include <map>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcdaserver.h"
#include "runtimelib/opcsubcomponent.h"


// The name of the background-poll group of a rate.
WString BackgroundPollGroupName(DWORD rate);

class COPCBackgroundPoll {
 public:
  COPCBackgroundPoll() = default;
  ~COPCBackgroundPoll();
  COPCBackgroundPoll(const COPCBackgroundPoll&) = delete;
  COPCBackgroundPoll& operator=(const COPCBackgroundPoll&) = delete;

  // Builds the internal server over the DA subcomponent's engine and the groups of the items
  // that take part. S_FALSE when no item takes part (no group is made; Update may add some
  // later). A failure leaves nothing behind.
  HRESULT Start(IOPCTKDAComponent* daComponent);
  // Follows the tree after a configuration update (S_FALSE when polling is not started).
  HRESULT Update();
  // Removes the groups and the server.
  void Stop();

  // The rates that have a group now, and the item IDs a rate's group polls (tests, diagnostics).
  std::vector<DWORD> GetRates();
  std::vector<WString> GetItemIDs(DWORD rate);

 private:
  // One rate's group: its server handle, its item interface, and its items by item ID.
  struct PollGroup {
    OPCHANDLE serverHandle = 0;
    ComPtr<IOPCItemMgt> items;
    std::map<WString, OPCHANDLE> handles;
  };
  using PollGroups = std::map<DWORD, PollGroup>;
  // item ID -> rate, for every item that takes part.
  using Wanted = std::map<WString, DWORD>;

  // The items of the server's address space that take part now, with their rates.
  static HRESULT FindItems(COPCInternalServer* server, DWORD defaultRate, Wanted* wanted);
  // Makes the groups of `groups` follow `wanted` on `server`.
  static HRESULT Apply(COPCInternalServer* server, const Wanted& wanted, PollGroups* groups);

  CCriticalSection m_WorkLock;  // one Start or Update at a time

  // Guarded by m_Lock.
  CCriticalSection m_Lock;
  ComPtr<COPCInternalServer> m_Server;
  PollGroups m_Groups;
  DWORD m_DefaultRate = 0;
  ULONG m_Run = 0;  // moves on with every Stop
};

// The DA subcomponent with background polling: its hooks run COPCBackgroundPoll (the start-delay
// task starts it, the stop ends it, an applied configuration update makes it follow the tree).
class COPCBackgroundPollDAComponent : public COPCDAComponent {
 public:
  // The background polling (tests, diagnostics).
  COPCBackgroundPoll& GetBackgroundPoll() { return m_BackgroundPoll; }

 protected:
  HRESULT StartBackgroundPolling() override;
  HRESULT StopBackgroundPolling() override;
  HRESULT FollowBackgroundPolling(WORD status) override;

 private:
  COPCBackgroundPoll m_BackgroundPoll;
};
