/*
 * Keeps the items whose background-poll property is true read by internal groups, one group per
 * rate, on one internal server. FindItems browses the flat address space and turns each item's two
 * properties into a map of item ID to rate. Apply compares that map with the current groups: it
 * first removes items that left and groups that became empty, then creates groups and adds items
 * per rate. Start and Update run FindItems and then Apply under m_WorkLock on a private set of
 * groups, and publish it under m_Lock only if m_Run has not moved. Stop advances m_Run, takes the
 * server and the groups, and removes all groups, so a Start or Update still running cannot publish
 * over it.
 */
#include "runtimelib/opcbackgroundpoll.h"

#include <cstdio>
#include <new>
#include <utility>

#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcaddressspace.h"
#include "runtimelib/opcdaserver.h"
#include "runtimelib/opcscanner.h"

WString BackgroundPollGroupName(DWORD rate) {
  char name[32];
  // The rate is zero-padded to ten digits, so a rate of 500 gives "$BackgroundPoll_0000000500";
  // the 32-byte buffer holds the 16-character prefix, ten digits and the terminator.
  std::snprintf(name, sizeof name, "$BackgroundPoll_%010u", static_cast<unsigned>(rate));
  return Utf8ToWide(name);
}

// Destruction goes through Stop, so any groups still held are removed from the server.
COPCBackgroundPoll::~COPCBackgroundPoll() { Stop(); }

HRESULT COPCBackgroundPoll::FindItems(COPCInternalServer* server, DWORD defaultRate,
                                      Wanted* wanted) {
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = server->AddressSpace(&addressSpace);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKScanner> scanner;
  hr = server->GetScanner(scanner.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  try {
    COPCBranchPos root;
    hr = addressSpace->GetRootPosition(&root);
    std::vector<WString> itemIDs;
    if (SUCCEEDED(hr)) {
      // One flat browse with no filter lists the item IDs under the root; a failure of either the
      // root lookup or the browse ends the search with that code.
      hr = addressSpace->BrowseItemIDs(root, OPCTK_BROWSE_TYPE_FLAT, u"", VT_EMPTY, 0, &itemIDs);
    }
    if (FAILED(hr)) return hr;
    static const DWORD kProperties[] = {OPCTK_PROPERTY_BACKGROUND_POLL,
                                        OPCTK_PROPERTY_BACKGROUND_POLL_RATE};
    for (const WString& itemID : itemIDs) {
      VARIANT* values = nullptr;
      HRESULT* errors = nullptr;
      // Both properties are read in one call, giving two-element task-memory arrays of values and
      // per-property errors.
      hr = addressSpace->GetItemProperties(scanner.Get(), itemID.c_str(), 2, kProperties, &values,
                                           &errors);
      // Only memory exhaustion aborts the search; any other failure for one item just leaves that
      // item out.
      if (hr == E_OUTOFMEMORY) return hr;
      if (SUCCEEDED(hr)) {
        // Without property 5006 (OPC_E_INVALID_PID) the item does not take part.
        const bool polled = SUCCEEDED(errors[0]) && values[0].vt == VT_BOOL &&
                            values[0].boolVal != VARIANT_FALSE;
        // The rate falls back to the default unless the second property is a positive VT_I4: lVal
        // 0 or -5 gives defaultRate, and lVal 250 gives 250.
        DWORD rate = defaultRate;
        if (SUCCEEDED(errors[1]) && values[1].vt == VT_I4 && values[1].lVal > 0) {
          rate = static_cast<DWORD>(values[1].lVal);
        }
        (void)VariantClear(&values[0]);
        (void)VariantClear(&values[1]);
        // The map holds at most one rate per item ID.
        if (polled) (*wanted)[itemID] = rate;
      }
      CoTaskMemFree(values);
      CoTaskMemFree(errors);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCBackgroundPoll::Apply(COPCInternalServer* server, const Wanted& wanted,
                                  PollGroups* groups) {
  try {
    // Items that left, or moved to another rate, go first.
    for (auto group = groups->begin(); group != groups->end();) {
      // Collects the handles of this group's items that are no longer wanted or whose wanted rate
      // differs; an item moved from 1000 to 500 leaves group 1000 here and joins 500 in the second
      // pass.
      std::vector<OPCHANDLE> leaving;
      for (auto item = group->second.handles.begin(); item != group->second.handles.end();) {
        auto still = wanted.find(item->first);
        if (still == wanted.end() || still->second != group->first) {
          leaving.push_back(item->second);
          // The handle map drops the item before RemoveItems runs, and that call's result is
          // ignored.
          item = group->second.handles.erase(item);
        } else {
          ++item;
        }
      }
      if (!leaving.empty()) {
        HRESULT* errors = nullptr;
        (void)group->second.items->RemoveItems(static_cast<DWORD>(leaving.size()), leaving.data(),
                                               &errors);
        CoTaskMemFree(errors);
      }
      // A group left with no items is released and removed from the server, so rates that no item
      // needs disappear.
      if (group->second.handles.empty()) {
        group->second.items.Reset();
        (void)server->RemoveGroup(group->second.serverHandle, TRUE);
        group = groups->erase(group);
      } else {
        ++group;
      }
    }
    // Then the items that are new, by rate.
    std::map<DWORD, std::vector<const WString*>> joining;
    for (const auto& [itemID, rate] : wanted) {
      auto group = groups->find(rate);
      // After the first pass every item still held sits in the group of its wanted rate, so an
      // item is joining exactly when its rate has no group or that group does not hold it.
      if (group == groups->end() || group->second.handles.count(itemID) == 0) {
        joining[rate].push_back(&itemID);
      }
    }
    for (const auto& [rate, itemIDs] : joining) {
      // operator[] creates an empty PollGroup for a new rate; its null items pointer marks that
      // the server group must still be made.
      PollGroup& group = (*groups)[rate];
      if (!group.items) {
        DWORD revised = 0;
        // Requests an active group updating at the rate; the revised rate the server returns is
        // not used.
        HRESULT hr = server->AddGroup(BackgroundPollGroupName(rate).c_str(), TRUE, rate, 0,
                                      nullptr, nullptr, LOCALE_SYSTEM_DEFAULT,
                                      &group.serverHandle, &revised, IID_IOPCItemMgt,
                                      reinterpret_cast<LPUNKNOWN*>(group.items.ReleaseAndGetAddressOf()));
        ComPtr<COPCGroup> created;
        if (SUCCEEDED(hr)) hr = server->GetGroup(group.serverHandle, &created);
        if (SUCCEEDED(hr)) hr = created->SetServiceKind(TRUE, FALSE);
        // A failure in any of the three steps undoes the new group: the interface is released, the
        // server group is removed if it was made, and the map entry is erased, so `groups` never
        // keeps a group without a server side.
        if (FAILED(hr)) {
          ZV_TRACE_HR(0, hr, "Cannot make the background-poll group of rate %u",
                      static_cast<unsigned>(rate));
          if (group.items) {
            group.items.Reset();
            (void)server->RemoveGroup(group.serverHandle, TRUE);
          }
          groups->erase(rate);
          return hr;
        }
      }
      std::vector<OPCITEMDEF> definitions(itemIDs.size());
      for (size_t i = 0; i < itemIDs.size(); ++i) {
        definitions[i] = OPCITEMDEF{};
        definitions[i].szAccessPath = const_cast<LPWSTR>(u"");
        definitions[i].szItemID = const_cast<LPWSTR>(itemIDs[i]->c_str());
        definitions[i].bActive = TRUE;
        // The client handle is the index into itemIDs, so the results and errors are matched back
        // by position i.
        definitions[i].hClient = static_cast<OPCHANDLE>(i);
      }
      OPCITEMRESULT* results = nullptr;
      HRESULT* errors = nullptr;
      const HRESULT hr = group.items->AddItems(static_cast<DWORD>(definitions.size()),
                                               definitions.data(), &results, &errors);
      if (SUCCEEDED(hr)) {
        for (size_t i = 0; i < itemIDs.size(); ++i) {
          if (SUCCEEDED(errors[i])) {
            // Only items the server accepted get a handle; a refused item stays out of the map and
            // is tried again on the next Apply.
            group.handles[*itemIDs[i]] = results[i].hServer;
          } else {
            ZV_TRACE_HR(1, errors[i], "Background polling cannot poll \"%s\"",
                        WideToUtf8(*itemIDs[i]).c_str());
          }
        }
      }
      CoTaskMemFree(results);
      CoTaskMemFree(errors);
      // A failed AddItems stops the remaining rates; groups already filled stay in `groups`.
      if (FAILED(hr)) return hr;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCBackgroundPoll::Start(IOPCTKDAComponent* daComponent) {
  if (daComponent == nullptr) return E_INVALIDARG;
  // m_WorkLock serialises Start and Update, while m_Lock is held only briefly, so Stop never waits
  // for this work.
  CWriteLock work(m_WorkLock);
  ULONG run = 0;
  {
    CWriteLock lock(m_Lock);
    if (m_Server) return S_FALSE;  // started already
    // Snapshot of m_Run; if Stop runs before the publish below, the counter no longer matches.
    run = m_Run;
  }
  ComPtr<IOPCTKComponent> component;
  ComPtr<IOPCTKScanner> scanner;
  OPCTKDASettings settings;
  DWORD defaultRate = 0;
  HRESULT hr = daComponent->GetComponent(component.ReleaseAndGetAddressOf());
  // A success code with a null out pointer is treated as failure.
  if (SUCCEEDED(hr) && !component) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = component->GetScanner(scanner.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && !scanner) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = daComponent->GetDASettings(&settings);
  if (SUCCEEDED(hr)) hr = daComponent->GetBackgroundPollRate(&defaultRate);
  ComPtr<COPCInternalServer> server;
  if (SUCCEEDED(hr)) hr = CreateComObject(&server);
  if (SUCCEEDED(hr)) hr = server->Initialize(scanner.Get(), settings);
  Wanted wanted;
  if (SUCCEEDED(hr)) hr = FindItems(server.Get(), defaultRate, &wanted);
  PollGroups groups;
  if (SUCCEEDED(hr)) hr = Apply(server.Get(), wanted, &groups);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "Background polling could not start");
    // Removes any groups Apply made on the new server before returning the error.
    if (server) server->RemoveAllGroups();
    return hr;
  }
  {
    CWriteLock lock(m_Lock);
    // Publishes only if no Stop came in between; publishing resets the local server, so the check
    // below finds nothing to undo.
    if (run == m_Run) {
      m_Server = server;
      m_Groups.swap(groups);
      m_DefaultRate = defaultRate;
      server.Reset();
    }
  }
  // Stopped while it started: what it made goes again.
  if (server) {
    server->RemoveAllGroups();
    return S_FALSE;
  }
  // No item taking part gives S_FALSE, but the server is kept so that Update can add groups later.
  return wanted.empty() ? S_FALSE : S_OK;
}

HRESULT COPCBackgroundPoll::Update() {
  CWriteLock work(m_WorkLock);
  ComPtr<COPCInternalServer> server;
  PollGroups groups;
  DWORD defaultRate = 0;
  ULONG run = 0;
  {
    CWriteLock lock(m_Lock);
    if (!m_Server) return S_FALSE;
    server = m_Server;
    // Apply works on a copy of the groups outside m_Lock; if the copy cannot be allocated, its
    // failure code is returned.
    HRESULT hr = TryAllocate([&] { groups = m_Groups; });
    if (FAILED(hr)) return hr;
    defaultRate = m_DefaultRate;
    run = m_Run;
  }
  Wanted wanted;
  HRESULT hr = FindItems(server.Get(), defaultRate, &wanted);
  if (SUCCEEDED(hr)) hr = Apply(server.Get(), wanted, &groups);
  if (FAILED(hr)) ZV_TRACE_HR(0, hr, "Background polling could not follow the configuration");
  // What was applied is what the groups hold now, whole or in part.
  CWriteLock lock(m_Lock);
  // The copy is stored even after a failure, because Apply changes the server's groups as it goes;
  // after a Stop in between, the copy is dropped.
  if (run == m_Run) m_Groups.swap(groups);
  return hr;
}

void COPCBackgroundPoll::Stop() {
  ComPtr<COPCInternalServer> server;
  PollGroups groups;
  {
    CWriteLock lock(m_Lock);
    // Advancing m_Run keeps any Start or Update in progress from publishing into the emptied
    // state.
    ++m_Run;
    server.Swap(m_Server);
    groups.swap(m_Groups);
  }
  // The group interfaces are released before RemoveAllGroups, both outside m_Lock.
  groups.clear();
  if (server) server->RemoveAllGroups();
}

std::vector<DWORD> COPCBackgroundPoll::GetRates() {
  CReadLock lock(m_Lock);
  std::vector<DWORD> rates;
  // The rates come out in ascending order, the order of the map.
  for (const auto& [rate, group] : m_Groups) rates.push_back(rate);
  return rates;
}

std::vector<WString> COPCBackgroundPoll::GetItemIDs(DWORD rate) {
  CReadLock lock(m_Lock);
  std::vector<WString> itemIDs;
  auto group = m_Groups.find(rate);
  if (group != m_Groups.end()) {
    // The item IDs come out in map order; a rate without a group gives an empty vector.
    for (const auto& [itemID, handle] : group->second.handles) itemIDs.push_back(itemID);
  }
  return itemIDs;
}

// --- COPCBackgroundPollDAComponent ---

HRESULT COPCBackgroundPollDAComponent::StartBackgroundPolling() {
  // Passes this subcomponent, from which Start reads the component, the DA settings and the
  // default rate.
  return m_BackgroundPoll.Start(this);
}

HRESULT COPCBackgroundPollDAComponent::StopBackgroundPolling() {
  m_BackgroundPoll.Stop();
  return S_OK;
}

HRESULT COPCBackgroundPollDAComponent::FollowBackgroundPolling(WORD /*status*/) {
  // Both kinds of update are followed alike: the tree is read again.
  return m_BackgroundPoll.Update();
}
