/*
 * Implements an OPC DA group: it checks each client call, keeps its items in m_Items keyed by
 * server handle under m_Lock, and mirrors the active ones into a scanner subscription. Batch
 * changes to that subscription run between LockItems and UnlockItems. Synchronous reads and writes
 * are served through the owner's device calls, and asynchronous requests are handed to the
 * scanner's scheduler. Results reach clients through two paths: the 2.0 sinks of m_DataCallback,
 * and the 1.0 stream advises of m_Advises. Initialize must succeed before the item and I/O methods
 * can work. Delete sets m_Deleted under m_Lock first, and every call-back path checks that flag
 * before it calls a client. Arrays for the caller live in a CTaskArray and are handed out only
 * once every element is filled.
 */
#include "runtimelib/opcgroup.h"

#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcasyncrequest.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opcsubscription.h"
#include "runtimelib/opctag.h"

namespace {

// Frees what one element of a task array holds before the array itself is freed. A VARIANT is
// cleared, an OPCITEMSTATE has its value cleared, and any other element type holds nothing that
// needs freeing.
template <class T>
void ClearElement(T& element) {
  // if constexpr drops the branches that do not match, so VariantClear is never compiled for
  // HRESULT, FLOAT or WORD arrays.
  if constexpr (std::is_same_v<T, VARIANT>) {
    (void)VariantClear(&element);
  } else if constexpr (std::is_same_v<T, OPCITEMSTATE>) {
    (void)VariantClear(&element.vDataValue);
  }
}

// An array in task memory for the caller, zeroed (VARIANTs are VT_EMPTY). Freed, with what its
// elements hold, unless it was handed out.
template <class T>
class CTaskArray {
 public:
  // On allocation failure m_Data stays null, and operator bool reports it. Every caller checks
  // that before it writes an element.
  explicit CTaskArray(DWORD count)
      : m_Count(count), m_Data(static_cast<T*>(CoTaskMemAlloc(sizeof(T) * count))) {
    // Zeroing makes each VARIANT VT_EMPTY and every handle and result field 0. Elements a method
    // never writes are then harmless to clear, and handed out as 0.
    if (m_Data != nullptr) std::memset(static_cast<void*>(m_Data), 0, sizeof(T) * count);
  }
  // Runs on every early return of the calling method, so a failed call frees both the array and
  // the VARIANTs already stored in it.
  ~CTaskArray() {
    if (m_Data == nullptr) return;
    // Every element is cleared, including those the method never filled. This relies on the
    // zeroing done in the constructor.
    for (DWORD i = 0; i < m_Count; ++i) ClearElement(m_Data[i]);
    CoTaskMemFree(m_Data);
  }
  CTaskArray(const CTaskArray&) = delete;
  CTaskArray& operator=(const CTaskArray&) = delete;

  // False only when CoTaskMemAlloc failed.
  explicit operator bool() const { return m_Data != nullptr; }
  T& operator[](DWORD index) const { return m_Data[index]; }
  T* Get() const { return m_Data; }
  // Ownership passes to the caller, and the destructor then does nothing. Callers do this last,
  // after every element is final.
  T* Release() { return std::exchange(m_Data, nullptr); }

 private:
  // Kept so the destructor knows how many elements to clear.
  const DWORD m_Count;
  T* m_Data;
};

// The result of a per-item method from its error array.
HRESULT BatchResult(const HRESULT* errors, DWORD count) {
  // A single failed element makes the whole call S_FALSE. For example, errors {S_OK,
  // OPC_E_INVALIDHANDLE} gives S_FALSE, while all-success or count 0 gives S_OK.
  for (DWORD i = 0; i < count; ++i) {
    if (FAILED(errors[i])) return S_FALSE;
  }
  return S_OK;
}

// Both ends are inclusive, so 0 and 100 are accepted. NaN fails both comparisons and is refused.
bool IsValidPercent(FLOAT percent) { return percent >= 0.0f && percent <= 100.0f; }

}  // namespace

// An item of an AddItems or ValidateItems batch on its way in.
struct COPCGroup::Candidate {
  // Null when CreateComObject failed for this definition; in that case error holds the failure.
  ComPtr<COPCItem> item;
  ComPtr<IOPCTKTag> tag;  // its usage goes back unless the item joined the group
  // Copied to the caller's error array at the same index. Success codes are normalised to S_OK
  // before they are stored here.
  HRESULT error = S_OK;
  bool entered = false;  // in the group and, when active, in the subscription
};

// The data call-back connection point gets the group as its container.
COPCGroup::COPCGroup() : m_DataCallback(static_cast<IConnectionPointContainer*>(this)) {}

COPCGroup::~COPCGroup() = default;

// IDataObject and IOPCAsyncIO are served by member objects, not by the group's own bases. Every
// other interface is left to ComObject.
HRESULT COPCGroup::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IDataObject || riid == IID_IOPCAsyncIO) {
    *ppv = riid == IID_IDataObject ? static_cast<void*>(static_cast<IDataObject*>(&m_DataObject))
                                   : static_cast<void*>(static_cast<IOPCAsyncIO*>(&m_AsyncIO));
    // The reference is counted on the group, because the member objects live inside it and must
    // not outlive it.
    AddRef();
    return S_OK;
  }
  return ComObject::QueryInterface(riid, ppv);
}

// --- Set-up and common parts ---

HRESULT COPCGroup::Initialize(IOPCTKServer* owner, WStringView name, BOOL active,
                              DWORD requestedUpdateRate, OPCHANDLE clientGroupHandle,
                              LONG timeBias, FLOAT percentDeadband, LCID lcid,
                              DWORD* revisedUpdateRate) {
  // Both the owner and the revised-rate pointer are required; a null either way changes nothing.
  if (owner == nullptr || revisedUpdateRate == nullptr) return E_INVALIDARG;
  *revisedUpdateRate = 0;
  {
    CReadLock lock(m_Lock);
    // A group is initialised once. A second call, or a call after Delete, gets E_FAIL before
    // anything is touched.
    if (m_Owner || m_Deleted) return E_FAIL;
  }
  // Settings, scanner and name are all fetched or copied before any state changes. A failure in
  // these steps leaves the group as it was.
  OPCTKDASettings settings;
  HRESULT hr = owner->GetDASettings(&settings);
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKScanner> scanner;
  hr = owner->GetScanner(scanner.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (!scanner) return E_FAIL;
  WString groupName;
  try {
    groupName.assign(name);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Must come before ReviseUpdateRate, which reads the default and minimum rates from these
  // settings.
  m_Settings = settings;
  const DWORD rate = ReviseUpdateRate(requestedUpdateRate);

  ComPtr<IOPCTKSubscription> subscription;
  // The group registers itself as the subscription's IOPCTKGroup; the subscription reports changes
  // and keep-alives back through that interface.
  hr = scanner->AddSubscription(static_cast<IOPCTKGroup*>(this),
                                subscription.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  (void)subscription->SetPercentDeadband(percentDeadband);
  // If the rate or activation fails, the subscription is taken back out of the scanner. No
  // half-set-up subscription stays registered.
  hr = subscription->SetUpdateRate(rate);
  if (SUCCEEDED(hr) && active) hr = subscription->SetActive(TRUE);
  if (FAILED(hr)) {
    (void)scanner->RemoveSubscription(subscription.Get());
    return hr;
  }
  {
    // All fields are published together under one write lock. m_Owner becoming non-null is what
    // later makes a second Initialize fail.
    CWriteLock lock(m_Lock);
    m_Owner = owner;
    m_Subscription = std::move(subscription);
    m_Name = std::move(groupName);
    m_ClientHandle = clientGroupHandle;
    m_TimeBias = timeBias;
    m_LCID = lcid;
  }
  *revisedUpdateRate = rate;
  // The revised rate is written only on success; on failure the caller sees the 0 stored at the
  // start.
  return S_OK;
}

// Read by SetName, which passes it to the owner's RenameGroup, and by GetState.
void COPCGroup::SetServerHandle(OPCHANDLE handle) {
  CWriteLock lock(m_Lock);
  m_ServerHandle = handle;
}

// Forwarded to the subscription. Before Initialize there is none, so the call gets E_FAIL.
HRESULT COPCGroup::SetServiceKind(BOOL background, BOOL foreground) {
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!subscription) return E_FAIL;
  return subscription->SetServiceKind(background, foreground);
}

// Rates are revised with no upper bound. With a minimum of 100, a request of 50 becomes 100, a
// request of 250 stays 250, and a request of 0 takes the default rate.
DWORD COPCGroup::ReviseUpdateRate(DWORD requested) const {
  if (requested == 0) return m_Settings.defaultUpdateRate;
  return requested < m_Settings.minUpdateRate ? m_Settings.minUpdateRate : requested;
}

// Returns a reference taken under the read lock. The caller can use it after the lock is gone,
// even if the member is swapped meanwhile.
ComPtr<IOPCTKServer> COPCGroup::Owner() {
  CReadLock lock(m_Lock);
  return m_Owner;
}

// Same as Owner: the caller's own reference keeps the subscription alive while it works with it.
ComPtr<IOPCTKSubscription> COPCGroup::Subscription() {
  CReadLock lock(m_Lock);
  return m_Subscription;
}

// Null for an unknown handle. The returned reference keeps the item alive even if another thread
// removes it from m_Items meanwhile.
ComPtr<COPCItem> COPCGroup::FindItem(OPCHANDLE serverHandle) {
  CReadLock lock(m_Lock);
  auto found = m_Items.find(serverHandle);
  return found == m_Items.end() ? nullptr : found->second;
}

bool COPCGroup::IsPublic() {
  CReadLock lock(m_Lock);
  return m_Public != FALSE;
}

// A call is counted only while the group has an owner; before Initialize nothing is counted.
void COPCGroup::CountCall(const char* counterName) {
  if (const ComPtr<IOPCTKServer> owner = Owner()) (void)owner->CountCall(counterName);
}

// The checks run in a fixed order, and the first failure is traced and returned: deleted, then
// public (only for calls that change items), then a zero count (only when countCondition is
// given), then each required pointer in the order listed. For example, Read with dwCount 0 and
// phServer null returns E_INVALIDARG with the count message.
HRESULT COPCGroup::CheckCall(const char* method, bool changesItems, DWORD count,
                             const char* countCondition,
                             std::initializer_list<RequiredArg> args) {
  if (m_Deleted) {
    ZV_TRACE(1, "%s: group deleted", method);
    return E_FAIL;
  }
  if (changesItems && IsPublic()) {
    ZV_TRACE(1, "%s: public group", method);
    // Adding or removing items is refused once MoveToPublic has made the group public. Calls that
    // pass changesItems false still run on a public group.
    return OPC_E_PUBLIC;
  }
  if (countCondition != nullptr && count == 0) {
    ZV_TRACE(1, "%s: %s", method, countCondition);
    return E_INVALIDARG;
  }
  for (const RequiredArg& arg : args) {
    if (arg.pointer == nullptr) {
      ZV_TRACE(1, "%s: %s", method, arg.condition);
      return E_INVALIDARG;
    }
  }
  return S_OK;
}

// --- IOPCItemMgt ---

HRESULT COPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
  // Adding and validating share one path; only the add flag differs.
  CountCall("OPCGroup_IOPCItemMgt_AddItems");
  return AddOrValidateItems(true, dwCount, pItemArray, ppAddResults, ppErrors);
}

// bBlobUpdate is not used. Validation builds and checks the items the same way, but never enters
// them into the group.
HRESULT COPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL /*bBlobUpdate*/,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCItemMgt_ValidateItems");
  return AddOrValidateItems(false, dwCount, pItemArray, ppValidationResults, ppErrors);
}

// Flow: check the arguments, allocate both result arrays, prepare one candidate per definition,
// and, when adding, enter the valid candidates. Then release the tags of every candidate that did
// not join and fill the results. A batch-level failure returns no arrays at all; per-item failures
// show only in the error array.
HRESULT COPCGroup::AddOrValidateItems(bool add, DWORD dwCount, OPCITEMDEF* pItemArray,
                                      OPCITEMRESULT** ppResults, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::AddOrValidateItems";
  // Nulled first so the caller never sees stale pointers when the call fails.
  if (ppResults != nullptr) *ppResults = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, true, dwCount, "dwNumItems = 0",
                         {{pItemArray, "pItemArray = NULL"},
                          {ppResults, "ppResults = NULL"},
                          {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKServer> owner = Owner();
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!owner || !subscription) return E_FAIL;  // deleted meanwhile
  // Both arrays are allocated before any item is touched. Running out of memory here cannot leave
  // items in the group with no way to report them.
  CTaskArray<OPCITEMRESULT> results(dwCount);
  CTaskArray<HRESULT> errors(dwCount);
  if (!results || !errors) return E_OUTOFMEMORY;

  std::vector<Candidate> candidates;
  // For validation a null subscription is passed, so the items are initialised without being tied
  // to the subscription.
  hr = PrepareCandidates(owner.Get(), add ? subscription.Get() : nullptr, dwCount, pItemArray,
                         &candidates);
  // Entering runs only when preparation did not fail. Preparation fails only on E_OUTOFMEMORY,
  // which abandons the whole batch.
  if (SUCCEEDED(hr) && add) hr = EnterCandidates(subscription.Get(), &candidates);

  // Every usage that did not join the group goes back, whatever the outcome.
  DWORD added = 0;
  // Candidates that did not join are undone here: failed items, every item in a validation, and
  // every item when the batch failed. Each one drops its tag, and the tag's usage goes back to the
  // owner.
  for (Candidate& candidate : candidates) {
    if (candidate.entered) {
      ++added;
      continue;
    }
    if (candidate.item) (void)candidate.item->DetachTag();
    if (candidate.tag) (void)owner->ReleaseTag(candidate.tag.Get());
  }
  // On batch failure the cleanup above has already run. The result arrays are freed by their
  // destructors, and the caller gets neither.
  if (FAILED(hr)) return hr;

  for (DWORD i = 0; i < dwCount; ++i) {
    const Candidate& candidate = candidates[i];
    errors[i] = candidate.error;
    // A failed item keeps its zeroed result record; only its error is set.
    if (FAILED(candidate.error)) continue;
    OPCHANDLE handle = 0;
    // In a validation no handle was ever assigned, so hServer is reported as 0.
    if (add) (void)candidate.item->GetServerHandle(&handle);
    results[i].hServer = handle;
    results[i].vtCanonicalDataType = candidate.item->GetCanonicalType();
    results[i].dwAccessRights = candidate.item->GetAccessRights();
  }
  // Only adds are counted: requested, added, and failed (the difference). For example, 5 requested
  // with 3 entered gives 5, 3, 2.
  if (add) (void)owner->CountAddedItems(dwCount, added, dwCount - added);
  // S_FALSE when any item failed, even though the valid ones were added.
  hr = BatchResult(errors.Get(), dwCount);
  *ppResults = results.Release();
  *ppErrors = errors.Release();
  return hr;
}

// Resolves each definition to a new item and its tag. Any E_OUTOFMEMORY abandons the whole batch;
// every other failure stays on the candidate as its error, and the loop goes on.
HRESULT COPCGroup::PrepareCandidates(IOPCTKServer* owner, IOPCTKSubscription* subscription,
                                     DWORD count, const OPCITEMDEF* definitions,
                                     std::vector<Candidate>* candidates) {
  try {
    // Default candidates are created for all of them up front, so the caller's cleanup loop always
    // covers every index it might touch.
    candidates->resize(count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (DWORD i = 0; i < count; ++i) {
    Candidate& candidate = (*candidates)[i];
    const OPCITEMDEF& definition = definitions[i];
    HRESULT hr = CreateComObject(&candidate.item);
    DWORD propertyId = 0;
    if (SUCCEEDED(hr)) {
      // The tag reference stays on the candidate even if Initialize fails afterwards. The caller's
      // cleanup then returns its usage.
      hr = owner->ResolveItemID(definition.szItemID, definition.szAccessPath,
                                candidate.tag.ReleaseAndGetAddressOf(), &propertyId);
    }
    if (SUCCEEDED(hr)) {
      hr = candidate.item->Initialize(subscription, candidate.tag.Get(), propertyId, definition,
                                      m_Settings.alwaysForceUpdate,
                                      m_Settings.alwaysUpdateTimestamp);
    }
    // Candidates already prepared stay in the vector, so the caller still releases their tags.
    if (hr == E_OUTOFMEMORY) return hr;  // no partial result
    // Success codes such as S_FALSE are stored as S_OK.
    candidate.error = FAILED(hr) ? hr : S_OK;
  }
  return S_OK;
}

// With the subscription's items locked, each valid candidate gets a handle from the process-wide
// table, is stored in m_Items, and, if active, is added to the subscription. Per-item failures
// stay on the candidate. E_OUTOFMEMORY rolls back every item this batch entered. Finding the group
// deleted stops the loop and returns E_FAIL.
HRESULT COPCGroup::EnterCandidates(IOPCTKSubscription* subscription,
                                   std::vector<Candidate>* candidates) {
  COPCItemHandleTable& table = COPCItemHandleTable::Instance();
  // If locking fails, no candidate enters. The caller then releases every tag and returns the
  // failure.
  HRESULT hr = subscription->LockItems();
  if (FAILED(hr)) return hr;
  HRESULT outcome = S_OK;
  for (Candidate& candidate : *candidates) {
    if (FAILED(candidate.error)) continue;
    COPCItem* item = candidate.item.Get();
    OPCHANDLE handle = 0;
    // Failures other than E_OUTOFMEMORY mean no handle is free. That fails this item only, and the
    // batch goes on.
    hr = table.Add(item, &handle);
    if (FAILED(hr)) {
      if (hr == E_OUTOFMEMORY) {
        outcome = hr;
        break;
      }
      candidate.error = E_FAIL;  // no handle free
      continue;
    }
    // The handle is set on the item before the item becomes visible in m_Items.
    item->SetServerHandle(handle);
    bool deleted = false;
    {
      // Checking m_Deleted and inserting under the same write lock that Delete uses to set the
      // flag means an item is either seen by the deletion's removal or not inserted at all.
      CWriteLock lock(m_Lock);
      if (m_Deleted) {
        deleted = true;
      } else {
        try {
          m_Items.emplace(handle, candidate.item);
        } catch (const std::bad_alloc&) {
          hr = E_OUTOFMEMORY;
        }
      }
    }
    // The handle goes back to the table and the loop stops. Deletion gives E_FAIL; a failed map
    // insert gives E_OUTOFMEMORY, which then triggers the rollback below.
    if (deleted || FAILED(hr)) {
      (void)table.Remove(handle);
      outcome = deleted ? E_FAIL : hr;
      break;
    }
    BOOL active = FALSE;
    (void)item->GetActive(&active);
    // Inactive items live only in the group; only active ones are handed to the subscription.
    hr = active ? subscription->AddItem(item) : S_OK;
    // If the subscription refuses the item, it leaves m_Items and gives up its handle before the
    // error is recorded, so a failed candidate is never left half-entered.
    if (FAILED(hr)) {
      {
        CWriteLock lock(m_Lock);
        m_Items.erase(handle);
      }
      (void)table.Remove(handle);
      if (hr == E_OUTOFMEMORY) {
        outcome = hr;
        break;
      }
      candidate.error = hr;
      continue;
    }
    candidate.entered = true;
  }
  // The rollback runs in reverse of entering: subscription first, then m_Items, then the handle
  // table. Clearing entered makes the caller release these tags too.
  if (outcome == E_OUTOFMEMORY) {
    // Nothing of the batch stays: the items that joined leave again (which needs no memory).
    for (Candidate& candidate : *candidates) {
      if (!candidate.entered) continue;
      OPCHANDLE handle = 0;
      (void)candidate.item->GetServerHandle(&handle);
      BOOL active = FALSE;
      (void)candidate.item->GetActive(&active);
      if (active) (void)subscription->RemoveItem(candidate.item.Get());
      {
        CWriteLock lock(m_Lock);
        m_Items.erase(handle);
      }
      (void)table.Remove(handle);
      candidate.entered = false;
    }
  }
  // Deleted meanwhile (E_FAIL): the items that joined before are the deletion's to remove.
  if (FAILED(subscription->UnlockItems())) {
    ZV_TRACE(0, "COPCGroup::AddOrValidateItems: UnlockItems failed");
  }
  return outcome;
}

// Removal per handle: take the item out of the subscription if it is active, then out of m_Items
// and the handle table. Tags are released after the subscription is unlocked. If the subscription
// refuses, the item stays in the group with that error.
HRESULT COPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_RemoveItems";
  CountCall("OPCGroup_IOPCItemMgt_RemoveItems");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, true, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"}, {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKServer> owner = Owner();
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!owner || !subscription) return E_FAIL;
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  // Reserved up front so the push_back inside the locked loop cannot throw.
  std::vector<ComPtr<COPCItem>> removed;
  try {
    removed.reserve(dwCount);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  hr = subscription->LockItems();
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < dwCount; ++i) {
    // A handle listed twice is removed on its first occurrence. The second lookup then finds
    // nothing and gets OPC_E_INVALIDHANDLE.
    ComPtr<COPCItem> item = FindItem(phServer[i]);
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
      continue;
    }
    BOOL active = FALSE;
    (void)item->GetActive(&active);
    if (active) {
      hr = subscription->RemoveItem(item.Get());
      if (FAILED(hr)) {
        errors[i] = hr;  // its tag kept it
        continue;
      }
    }
    {
      CWriteLock lock(m_Lock);
      m_Items.erase(phServer[i]);
    }
    (void)COPCItemHandleTable::Instance().Remove(phServer[i]);
    removed.push_back(std::move(item));  // within the capacity reserved
  }
  (void)subscription->UnlockItems();
  // Tags go back to the owner outside the subscription lock. The removed vector keeps each item
  // alive until its tag is detached.
  for (const ComPtr<COPCItem>& item : removed) {
    const ComPtr<IOPCTKTag> tag = item->DetachTag();
    if (tag) (void)owner->ReleaseTag(tag.Get());
  }
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// Allowed on public groups. Items already in the wanted state are left alone and report S_OK from
// the zeroed array. Running out of memory undoes every activation made by this call and returns no
// error array. Deactivations already made are not undone.
HRESULT COPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                  HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_SetActiveState";
  CountCall("OPCGroup_IOPCItemMgt_SetActiveState");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"}, {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!subscription) return E_FAIL;
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  std::vector<COPCItem*> activated;  // to take back when memory runs out
  try {
    // Only activation can need the rollback list, so capacity is reserved only then. The push_back
    // in the loop then cannot throw.
    if (bActive) activated.reserve(dwCount);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Normalises any nonzero BOOL to TRUE so it compares equal to the item's own flag. For example,
  // bActive 5 becomes TRUE.
  const BOOL wanted = bActive ? TRUE : FALSE;
  HRESULT outcome = S_OK;
  hr = subscription->LockItems();
  if (FAILED(hr)) return hr;
  for (DWORD i = 0; i < dwCount; ++i) {
    ComPtr<COPCItem> item = FindItem(phServer[i]);
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
      continue;
    }
    BOOL active = FALSE;
    (void)item->GetActive(&active);
    if (active == wanted) continue;
    if (!wanted) {
      // Out of the active set first, so the item never sits there inactive.
      hr = subscription->RemoveItem(item.Get());
      // The item is flagged inactive only after the subscription let it go. A failed removal
      // leaves it active and reports the error.
      if (SUCCEEDED(hr)) item->SetActive(FALSE);
    } else {
      // The item is flagged active before it is added, and flagged back if AddItem fails, so a
      // failed item ends as it started.
      item->SetActive(TRUE);
      hr = subscription->AddItem(item.Get());
      if (FAILED(hr)) item->SetActive(FALSE);
    }
    if (hr == E_OUTOFMEMORY) {
      outcome = hr;
      break;
    }
    // A success code from the subscription is stored as S_OK.
    errors[i] = FAILED(hr) ? hr : S_OK;
    if (SUCCEEDED(hr) && wanted) activated.push_back(item.Get());  // the group holds it
  }
  if (outcome == E_OUTOFMEMORY) {
    // Only activation needs memory; its undo does not.
    for (COPCItem* item : activated) {
      (void)subscription->RemoveItem(item);
      item->SetActive(FALSE);
    }
  }
  (void)subscription->UnlockItems();
  // On E_OUTOFMEMORY the error array is freed by its destructor and not handed out.
  if (FAILED(outcome)) return outcome;
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// Allowed on public groups. Each known handle gets its client handle; unknown ones get
// OPC_E_INVALIDHANDLE, and the rest keep S_OK.
HRESULT COPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_SetClientHandles";
  CountCall("OPCGroup_IOPCItemMgt_SetClientHandles");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"},
                          {phClient, "phClient = NULL"},
                          {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < dwCount; ++i) {
    const ComPtr<COPCItem> item = FindItem(phServer[i]);
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
      continue;
    }
    item->SetClientHandle(phClient[i]);
  }
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// Whether a requested type is accepted is decided by each item's SetRequestedType, whose result
// becomes that entry's error.
HRESULT COPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                                VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_SetDataTypes";
  CountCall("OPCGroup_IOPCItemMgt_SetDatatypes");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"},
                          {pRequestedDatatypes, "pRequestedDataTypes = NULL"},
                          {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < dwCount; ++i) {
    const ComPtr<COPCItem> item = FindItem(phServer[i]);
    errors[i] = item ? item->SetRequestedType(pRequestedDatatypes[i]) : OPC_E_INVALIDHANDLE;
  }
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// Only IEnumOPCItemAttributes and IUnknown are accepted. An empty group returns S_FALSE with
// *ppUnk still null. The snapshot holds item references, so each Next call reports the items'
// attributes as they are at that moment, not as they were when the enumerator was made.
HRESULT COPCGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
  static constexpr const char* kMethod = "COPCGroup::_CreateEnumerator";
  CountCall("OPCGroup_IOPCItemMgt_CreateEnumerator");
  if (ppUnk != nullptr) *ppUnk = nullptr;
  HRESULT hr = CheckCall(kMethod, false, 0, nullptr, {{ppUnk, "ppUnk = NULL"}});
  if (FAILED(hr)) return hr;
  if (riid != IID_IEnumOPCItemAttributes && riid != IID_IUnknown) {
    ZV_TRACE(1, "COPCGroup::_CreateEnumerator: invalid riid");
    return E_INVALIDARG;
  }
  ComPtr<COPCEnumItem> enumerator;
  try {
    // make_shared, reserve, push_back and CreateComObject all sit in the try, so any bad_alloc
    // among them becomes E_OUTOFMEMORY.
    auto items = std::make_shared<std::vector<ComPtr<COPCItem>>>();
    {
      CReadLock lock(m_Lock);
      // Returning here releases the read lock through its guard.
      if (m_Items.empty()) return S_FALSE;
      items->reserve(m_Items.size());
      for (const auto& [handle, item] : m_Items) items->push_back(item);
    }
    hr = CreateComObject(&enumerator, std::move(items));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return hr;
  // The caller's reference comes from QueryInterface; the local enumerator reference is dropped on
  // return.
  return enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

// --- IOPCPublicGroupStateMgt ---

HRESULT COPCGroup::GetState(BOOL* pPublic) {
  // Reports whether MoveToPublic has succeeded on this group.
  CountCall("OPCGroup_IOPCPublicGroupStateMgt_GetState");
  HRESULT hr = CheckCall("COPCGroup::_GetState", false, 0, nullptr,
                         {{pPublic, "NULL argument (pPublic)"}});
  if (FAILED(hr)) return hr;
  *pPublic = IsPublic() ? TRUE : FALSE;
  return S_OK;
}

// Builds a definition from the group's name, time bias and items (ID, access path, active flag,
// requested type), plus the subscription's state. The owner registers it as a public group. The
// group is marked public only after AddPublicGroup succeeds, so a failure leaves it private and
// callable again.
HRESULT COPCGroup::MoveToPublic() {
  CountCall("OPCGroup_IOPCPublicGroupStateMgt_MoveToPublic");
  // A second call on an already-public group gets E_FAIL.
  if (m_Deleted || IsPublic()) return E_FAIL;
  const ComPtr<IOPCTKServer> owner = Owner();
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!owner || !subscription) return E_FAIL;
  COPCPublicGroupDefinition definition;
  try {
    {
      CReadLock lock(m_Lock);
      definition.m_Name = m_Name;
      definition.m_TimeBias = m_TimeBias;
      definition.m_Items.reserve(m_Items.size());
      for (const auto& [handle, item] : m_Items) {
        COPCPublicItemDefinition itemDefinition;
        itemDefinition.m_ItemID = item->GetItemID();
        itemDefinition.m_AccessPath = item->GetAccessPath();
        (void)item->GetActive(&itemDefinition.m_Active);
        (void)item->GetRequestedType(&itemDefinition.m_RequestedDataType);
        definition.m_Items.push_back(std::move(itemDefinition));
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The definition is always registered as public, whatever this group's own flag says.
  definition.m_Public = TRUE;
  (void)subscription->GetActive(&definition.m_Active);
  (void)subscription->GetUpdateRate(&definition.m_UpdateRate);
  (void)subscription->GetPercentDeadband(&definition.m_PercentDeadband);
  const HRESULT hr = owner->AddPublicGroup(definition);
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_Lock);
  m_Public = TRUE;
  return S_OK;
}

// --- IConnectionPointContainer ---

HRESULT COPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  // The only connection point is the data call-back. It is wrapped into a one-element snapshot
  // enumerator through MakeEnumerator.
  CountCall("OPCGroup_IConnectionPointContainer_EnumConnectionPoints");
  if (ppEnum != nullptr) *ppEnum = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_EnumConnectionPoints", false, 0, nullptr,
                         {{ppEnum, "ppEnum = NULL"}});
  if (FAILED(hr)) return hr;
  std::vector<ComPtr<IConnectionPoint>> points;
  try {
    points.emplace_back(&m_DataCallback);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // MakeEnumerator nulls *ppEnum itself, and reports E_OUTOFMEMORY if the snapshot or object
  // cannot be made.
  return MakeEnumerator<COPCEnumConnectionPoints>(std::move(points), ppEnum);
}

HRESULT COPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  CountCall("OPCGroup_IConnectionPointContainer_FindConnectionPoint");
  if (ppCP != nullptr) *ppCP = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_FindConnectionPoint", false, 0, nullptr,
                         {{ppCP, "ppCP = NULL"}});
  if (FAILED(hr)) return hr;
  // IOPCDataCallback is the only connection point, so any other IID gets CONNECT_E_NOCONNECTION.
  if (riid != IID_IOPCDataCallback) return CONNECT_E_NOCONNECTION;
  // The reference handed out is counted on the connection point, which lives inside the group.
  m_DataCallback.AddRef();
  *ppCP = &m_DataCallback;
  return S_OK;
}

// --- IOPCSyncIO, IOPCSyncIO2 ---

HRESULT COPCGroup::ReadEntriesFromDevice(IOPCTKServer* owner, const std::vector<Entry>& entries,
                                         VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                         HRESULT* errors) {
  // Entries are grouped by (tag, property) pair, and one ReadDevice call covers every pair. For
  // example, entries A, B, A, where A and B share tag T with property 0, make one pair, and pairOf
  // is {0, 0, 0}. Results are then spread back to each entry's index and converted to that entry's
  // requested type.
  if (entries.empty()) return S_OK;
  // One read per (tag, property) pair, however many entries share it.
  std::vector<ComPtr<IOPCTKTag>> tags;
  // A raw pointer array parallel to tags, for ReadDevice's signature; tags holds the references
  // that keep them alive.
  std::vector<IOPCTKTag*> rawTags;
  std::vector<DWORD> propertyIds;
  // Maps each entry to its pair index. SIZE_MAX means the item had no tag when it was looked at.
  std::vector<size_t> pairOf(entries.size());
  std::vector<VARIANT> pairValues;
  std::vector<WORD> pairQualities;
  std::vector<FILETIME> pairTimeStamps;
  std::vector<HRESULT> pairErrors;
  try {
    std::map<std::pair<IOPCTKTag*, DWORD>, size_t> pairs;
    for (size_t e = 0; e < entries.size(); ++e) {
      ComPtr<IOPCTKTag> tag = entries[e].item->Tag();
      DWORD propertyId = 0;
      (void)entries[e].item->GetPropertyID(&propertyId);
      if (!tag) {
        pairOf[e] = SIZE_MAX;  // removed from the group meanwhile
        continue;
      }
      // emplace returns the existing index when the pair was already seen. For a new pair the
      // index is tags.size() taken before the push, so it matches the position in every parallel
      // vector.
      auto [found, inserted] = pairs.emplace(std::make_pair(tag.Get(), propertyId), tags.size());
      if (inserted) {
        rawTags.push_back(tag.Get());
        propertyIds.push_back(propertyId);
        tags.push_back(std::move(tag));
      }
      pairOf[e] = found->second;
    }
    pairValues.resize(tags.size());
    // Pairs that ReadDevice does not fill read as failed, with bad quality, zero time and E_FAIL.
    pairQualities.assign(tags.size(), OPC_QUALITY_BAD);
    pairTimeStamps.assign(tags.size(), FILETIME{});
    pairErrors.assign(tags.size(), E_FAIL);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Every pair value starts VT_EMPTY, so the final clear is correct whatever ReadDevice filled in.
  for (VARIANT& value : pairValues) VariantInit(&value);
  if (!tags.empty()) {
    const HRESULT hr = owner->ReadDevice(static_cast<DWORD>(tags.size()), rawTags.data(),
                                         propertyIds.data(), pairValues.data(),
                                         pairQualities.data(), pairTimeStamps.data(),
                                         pairErrors.data());
    if (FAILED(hr)) {
      // A failure of the whole call becomes every pair's error. Qualities stay bad, as defaulted.
      for (HRESULT& error : pairErrors) error = hr;
    }
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    const DWORD index = entries[e].index;
    (void)VariantClear(&values[index]);
    const size_t pair = pairOf[e];
    if (pair == SIZE_MAX) {
      qualities[index] = OPC_QUALITY_BAD;
      timeStamps[index] = FILETIME{};
      errors[index] = OPC_E_INVALIDHANDLE;
      continue;
    }
    qualities[index] = pairQualities[pair];  // never GOOD for a failed read
    timeStamps[index] = pairTimeStamps[pair];
    errors[index] = pairErrors[pair];
    if (FAILED(errors[index])) continue;
    // Any success code from the device is stored as S_OK.
    errors[index] = S_OK;  // the client knows success as S_OK only
    const VARIANT& value = pairValues[pair];
    if (value.vt == VT_EMPTY) continue;  // no data (a device that did not answer)
    VARTYPE requested = VT_EMPTY;
    (void)entries[e].item->GetRequestedType(&requested);
    // The converted value is written straight into the caller's slot. The pair's own value is
    // still cleared below, so pairs keep nothing after the call.
    const HRESULT converted = tags[pair]->ChangeType(&values[index], &value, requested);
    // A conversion failure turns the entry's quality bad and its error into the conversion's
    // result, even though the device read itself succeeded.
    if (FAILED(converted)) {
      qualities[index] = OPC_QUALITY_BAD;
      errors[index] = converted;
    }
  }
  for (VARIANT& value : pairValues) (void)VariantClear(&value);
  // Returns S_OK even when ReadDevice failed; each entry carries its own outcome.
  return S_OK;
}

// Shared by Read (a source, no max ages) and ReadMaxAge (device source with max ages). For each
// handle it checks the handle, reports the client handle, and checks read rights. Then it either
// serves the value from the item's cache or queues the entry for one batched device read at the
// end.
HRESULT COPCGroup::ReadItems(DWORD count, const OPCHANDLE* handles, OPCDATASOURCE source,
                             const DWORD* maxAges, OPCHANDLE* clientHandles, VARIANT* values,
                             WORD* qualities, FILETIME* timeStamps, HRESULT* errors) {
  const ComPtr<IOPCTKServer> owner = Owner();
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!owner || !subscription) return E_FAIL;
  BOOL groupActive = FALSE;
  (void)subscription->GetActive(&groupActive);
  // The current time is taken once, so every max-age test in the batch compares against the same
  // moment.
  const ULONGLONG now = FileTimeToTicks(FileTimeNow());
  std::vector<Entry> deviceEntries;
  try {
    deviceEntries.reserve(count);
    // One cache buffer serves all items. Each value is detached out of it before the next item is
    // read.
    COPCItem::Cache cache;
    for (DWORD i = 0; i < count; ++i) {
      const ComPtr<COPCItem> item = FindItem(handles[i]);
      if (!item) {
        errors[i] = OPC_E_INVALIDHANDLE;
        continue;
      }
      if (clientHandles != nullptr) (void)item->GetClientHandle(&clientHandles[i]);
      // Rights are checked before the source is chosen, so a write-only item fails even for cache
      // reads.
      if ((item->GetAccessRights() & OPC_READABLE) == 0) {
        errors[i] = OPC_E_BADRIGHTS;
        continue;
      }
      // A plain device read skips the cache entirely.
      if (maxAges == nullptr && source == OPC_DS_DEVICE) {
        deviceEntries.push_back({item, i});
        continue;
      }
      item->ReadFullCache(&cache);
      if (maxAges != nullptr) {
        // The cache serves when it is no older than the entry's MaxAge; else the device.
        const ULONGLONG updated = FileTimeToTicks(cache.timeUpdated);
        // The cache serves only when it has data, a nonzero update time, and is no older than the
        // entry's MaxAge. For example, with MaxAge 5 a value updated 3 ms ago serves, while MaxAge
        // 2 sends that entry to the device. MaxAge 0 goes to the device unless the update happened
        // at exactly this tick.
        if (!cache.hasData || updated == 0 ||
            updated + ULONGLONG{maxAges[i]} * kFileTimeTicksPerMs < now) {
          deviceEntries.push_back({item, i});
          continue;
        }
      }
      (void)VariantClear(&values[i]);
      timeStamps[i] = cache.timeStamp;
      qualities[i] = cache.quality;
      errors[i] = cache.error;
      // Detach moves the value out of the cache buffer into the caller's slot, leaving the buffer
      // empty for the next item.
      values[i] = cache.value.Detach();
      // For plain cache reads only: if the group or the item is inactive, the cached value and
      // time are still returned, but the quality becomes OUT_OF_SERVICE.
      if (maxAges == nullptr) {
        BOOL itemActive = FALSE;
        (void)item->GetActive(&itemActive);
        if (!groupActive || !itemActive) qualities[i] = OPC_QUALITY_OUT_OF_SERVICE;
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The queued entries are read in one batch. Slots already filled from the cache are not touched.
  return ReadEntriesFromDevice(owner.Get(), deviceEntries, values, qualities, timeStamps, errors);
}

// The source must be cache or device. The values go into OPCITEMSTATE records in task memory, with
// one error per handle.
HRESULT COPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                        OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_Read";
  CountCall("OPCGroup_IOPCSyncIO_Read");
  if (ppItemValues != nullptr) *ppItemValues = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {ppItemValues, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE) {
    ZV_TRACE(1, "COPCGroup::_Read: invalid dwSource (%d)", static_cast<int>(dwSource));
    return E_INVALIDARG;
  }
  // Synchronous Read, ReadMaxAge, Write and WriteVQT of this group all take m_IOLock exclusively,
  // so they run one after another.
  CWriteLock io(m_IOLock);
  CTaskArray<OPCITEMSTATE> states(dwCount);
  CTaskArray<HRESULT> errors(dwCount);
  std::vector<OPCHANDLE> clientHandles;
  std::vector<VARIANT> values;
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  if (!states || !errors) return E_OUTOFMEMORY;
  try {
    clientHandles.resize(dwCount);
    values.resize(dwCount);
    qualities.resize(dwCount);
    timeStamps.resize(dwCount);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Empty values are required, because ReadItems clears each slot before filling it.
  for (VARIANT& value : values) VariantInit(&value);
  hr = ReadItems(dwCount, phServer, dwSource, nullptr, clientHandles.data(), values.data(),
                 qualities.data(), timeStamps.data(), errors.Get());
  // The values move into the states whatever ReadItems returned, so the states' destructor frees
  // them on every path. Unknown handles report client handle 0.
  for (DWORD i = 0; i < dwCount; ++i) {
    OPCITEMSTATE& state = states[i];
    state.hClient = clientHandles[i];
    state.vDataValue = values[i];  // taken over
    state.wQuality = qualities[i];
    state.ftTimeStamp = timeStamps[i];
  }
  if (FAILED(hr)) return hr;  // the states' values are freed with them
  hr = BatchResult(errors.Get(), dwCount);
  *ppItemValues = states.Release();
  *ppErrors = errors.Release();
  return hr;
}

// The arrays are allocated in task memory and filled directly. Each entry is served from the cache
// when it is fresh enough for its MaxAge, otherwise from the device.
HRESULT COPCGroup::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                              VARIANT** ppvValues, WORD** ppwQualities,
                              FILETIME** ppftTimeStamps, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_ReadMaxAge";
  CountCall("OPCGroup_IOPCSyncIO2_ReadMaxAge");
  if (ppvValues != nullptr) *ppvValues = nullptr;
  if (ppwQualities != nullptr) *ppwQualities = nullptr;
  if (ppftTimeStamps != nullptr) *ppftTimeStamps = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pdwMaxAge, "pdwMaxAge = NULL"},
                          {ppvValues, "unexpected NULL argument"},
                          {ppwQualities, "unexpected NULL argument"},
                          {ppftTimeStamps, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  CWriteLock io(m_IOLock);
  CTaskArray<VARIANT> values(dwCount);
  CTaskArray<WORD> qualities(dwCount);
  CTaskArray<FILETIME> timeStamps(dwCount);
  CTaskArray<HRESULT> errors(dwCount);
  if (!values || !qualities || !timeStamps || !errors) return E_OUTOFMEMORY;
  hr = ReadItems(dwCount, phServer, OPC_DS_DEVICE, pdwMaxAge, nullptr, values.Get(),
                 qualities.Get(), timeStamps.Get(), errors.Get());
  // The values read so far are cleared by the VARIANT array's destructor, and no array is handed
  // out.
  if (FAILED(hr)) return hr;
  hr = BatchResult(errors.Get(), dwCount);
  *ppvValues = values.Release();
  *ppwQualities = qualities.Release();
  *ppftTimeStamps = timeStamps.Release();
  *ppErrors = errors.Release();
  return hr;
}

// All entries whose items still have a tag are written in one WriteDevice call through parallel
// arrays. indexes maps each written entry back to its position in the caller's results.
HRESULT COPCGroup::WriteEntries(IOPCTKServer* owner, const std::vector<Entry>& entries,
                                const VARIANT* values, const WORD* qualities,
                                const FILETIME* timeStamps, HRESULT* errors) {
  std::vector<ComPtr<IOPCTKTag>> tags;
  std::vector<IOPCTKTag*> rawTags;
  std::vector<DWORD> indexes;        // the entries' result positions
  std::vector<VARIANT> entryValues;  // borrowed from the caller's values: never cleared
  std::vector<WORD> entryQualities;
  std::vector<FILETIME> entryTimeStamps;
  std::vector<HRESULT> entryErrors;
  try {
    for (const Entry& entry : entries) {
      ComPtr<IOPCTKTag> tag = entry.item->Tag();
      if (!tag) {
        errors[entry.index] = OPC_E_INVALIDHANDLE;  // removed from the group meanwhile
        continue;
      }
      rawTags.push_back(tag.Get());
      tags.push_back(std::move(tag));
      indexes.push_back(entry.index);
      // A shallow copy of the VARIANT struct. The value still belongs to the caller and is only
      // read here.
      entryValues.push_back(values[entry.index]);
      entryQualities.push_back(qualities[entry.index]);
      entryTimeStamps.push_back(timeStamps[entry.index]);
    }
    // Entries WriteDevice does not fill report E_FAIL.
    entryErrors.assign(tags.size(), E_FAIL);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // When every entry was refused, nothing is written and the errors already set stand.
  if (tags.empty()) return S_OK;
  const HRESULT hr = owner->WriteDevice(static_cast<DWORD>(tags.size()), rawTags.data(),
                                        entryValues.data(), entryQualities.data(),
                                        entryTimeStamps.data(), entryErrors.data());
  // A failure of the whole call becomes every written entry's error.
  for (size_t e = 0; e < tags.size(); ++e) errors[indexes[e]] = FAILED(hr) ? hr : entryErrors[e];
  // S_OK here means the batch ran; each entry's outcome is in errors.
  return S_OK;
}

// Items bound to a property ID are refused with OPC_E_BADRIGHTS. Only items with property ID 0
// reach the device write.
HRESULT COPCGroup::WriteItems(DWORD count, const OPCHANDLE* handles, const VARIANT* values,
                              const WORD* qualities, const FILETIME* timeStamps,
                              HRESULT* errors) {
  const ComPtr<IOPCTKServer> owner = Owner();
  if (!owner) return E_FAIL;
  std::vector<Entry> entries;
  try {
    entries.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<COPCItem> item = FindItem(handles[i]);
      DWORD propertyId = 0;
      if (item) (void)item->GetPropertyID(&propertyId);
      if (!item) {
        errors[i] = OPC_E_INVALIDHANDLE;
      } else if (propertyId != 0) {
        errors[i] = OPC_E_BADRIGHTS;  // item properties are read only
      } else {
        entries.push_back({std::move(item), i});
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return WriteEntries(owner.Get(), entries, values, qualities, timeStamps, errors);
}

// Plain writes carry no quality or time, so every value is written as GOOD quality with a zero
// time stamp.
HRESULT COPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_Write";
  CountCall("OPCGroup_IOPCSyncIO_Write");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pItemValues, "pItemValues = NULL"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  CWriteLock io(m_IOLock);
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  try {
    qualities.assign(dwCount, OPC_QUALITY_GOOD);
    timeStamps.assign(dwCount, FILETIME{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  hr = WriteItems(dwCount, phServer, pItemValues, qualities.data(), timeStamps.data(),
                  errors.Get());
  if (FAILED(hr)) return hr;
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// The VQT records are split into parallel value, quality and time arrays, so WriteItems serves
// both kinds of write.
HRESULT COPCGroup::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                            HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_WriteVQT";
  CountCall("OPCGroup_IOPCSyncIO2_WriteVQT");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pItemVQT, "pItemVQT = NULL"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  CWriteLock io(m_IOLock);
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  std::vector<VARIANT> values;  // borrowed from the caller's records: never cleared
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  try {
    values.resize(dwCount);
    qualities.resize(dwCount);
    timeStamps.resize(dwCount);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  SplitVQTs(dwCount, pItemVQT, values.data(), qualities.data(), timeStamps.data());
  hr = WriteItems(dwCount, phServer, values.data(), qualities.data(), timeStamps.data(),
                  errors.Get());
  if (FAILED(hr)) return hr;
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// An unspecified quality becomes GOOD and an unspecified time stamp becomes zero. Values are
// shallow copies that stay the caller's.
void COPCGroup::SplitVQTs(DWORD count, const OPCITEMVQT* vqts, VARIANT* values,
                          WORD* qualities, FILETIME* timeStamps) {
  for (DWORD i = 0; i < count; ++i) {
    const OPCITEMVQT& vqt = vqts[i];
    values[i] = vqt.vDataValue;
    qualities[i] = vqt.bQualitySpecified ? vqt.wQuality : OPC_QUALITY_GOOD;
    timeStamps[i] = vqt.bTimeStampSpecified ? vqt.ftTimeStamp : FILETIME{};
  }
}

// --- IOPCItemDeadbandMgt ---

HRESULT COPCGroup::SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband,
                                   HRESULT** ppErrors) {
  // Each deadband must be within 0..100. A bad value fails only its own entry; the others are
  // still set.
  static constexpr const char* kMethod = "COPCGroup::_SetItemDeadband";
  CountCall("OPCGroup_IOPCItemDeadbandMgt_SetItemDeadband");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"},
                          {pPercentDeadband, "pPercentDeadband = NULL"},
                          {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < dwCount; ++i) {
    const ComPtr<COPCItem> item = FindItem(phServer[i]);
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
    } else if (!IsValidPercent(pPercentDeadband[i])) {
      errors[i] = E_INVALIDARG;  // NaN included: it would hide every change
    } else {
      item->SetDeadband(pPercentDeadband[i]);
    }
  }
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// An item whose deadband is negative has none set and gets OPC_E_DEADBANDNOTSET. Failed entries
// keep deadband 0 from the zeroed array.
HRESULT COPCGroup::GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                   FLOAT** ppPercentDeadband, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_GetItemDeadband";
  CountCall("OPCGroup_IOPCItemDeadbandMgt_GetItemDeadband");
  if (ppPercentDeadband != nullptr) *ppPercentDeadband = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"},
                          {ppPercentDeadband, "ppPercentDeadband = NULL"},
                          {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  CTaskArray<FLOAT> deadbands(dwCount);
  CTaskArray<HRESULT> errors(dwCount);
  if (!deadbands || !errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < dwCount; ++i) {
    const ComPtr<COPCItem> item = FindItem(phServer[i]);
    // For an unknown handle the placeholder is never used, because the handle check comes first.
    const FLOAT deadband = item ? item->GetDeadband() : COPCItem::kDeadbandNotSet;
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
    } else if (deadband < 0.0f) {
      errors[i] = OPC_E_DEADBANDNOTSET;
    } else {
      deadbands[i] = deadband;
    }
  }
  hr = BatchResult(errors.Get(), dwCount);
  *ppPercentDeadband = deadbands.Release();
  *ppErrors = errors.Release();
  return hr;
}

// Clearing a deadband that was never set is reported as OPC_E_DEADBANDNOTSET, not as success.
HRESULT COPCGroup::ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
  static constexpr const char* kMethod = "COPCGroup::_ClearItemDeadband";
  CountCall("OPCGroup_IOPCItemDeadbandMgt_ClearItemDeadband");
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall(kMethod, false, dwCount, "dwCount = 0",
                         {{phServer, "phServer = NULL"}, {ppErrors, "ppErrors = NULL"}});
  if (FAILED(hr)) return hr;
  CTaskArray<HRESULT> errors(dwCount);
  if (!errors) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < dwCount; ++i) {
    const ComPtr<COPCItem> item = FindItem(phServer[i]);
    if (!item) {
      errors[i] = OPC_E_INVALIDHANDLE;
    } else if (item->GetDeadband() < 0.0f) {
      errors[i] = OPC_E_DEADBANDNOTSET;
    } else {
      item->SetDeadband(COPCItem::kDeadbandNotSet);
    }
  }
  hr = BatchResult(errors.Get(), dwCount);
  *ppErrors = errors.Release();
  return hr;
}

// --- IOPCGroupStateMgt, IOPCGroupStateMgt2 ---

HRESULT COPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, LCID* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
  // All eight out pointers are required; ppName is nulled first so a failed call never hands out a
  // stale string.
  CountCall("OPCGroup_IOPCGroupStateMgt_GetState");
  if (ppName != nullptr) *ppName = nullptr;
  static constexpr const char* kNull = "NULL argument";
  HRESULT hr = CheckCall("COPCGroup::_GetState", false, 0, nullptr,
                         {{pUpdateRate, kNull},
                          {pActive, kNull},
                          {ppName, kNull},
                          {pTimeBias, kNull},
                          {pPercentDeadband, kNull},
                          {pLCID, kNull},
                          {phClientGroup, kNull},
                          {phServerGroup, kNull}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!subscription) return E_FAIL;
  LPWSTR name = nullptr;
  {
    // The name copy and the group's own fields are read under one read lock, so they come from the
    // same moment. The rate, active flag and deadband come from the subscription afterwards.
    CReadLock lock(m_Lock);
    name = TaskMemString(m_Name);
    *pTimeBias = m_TimeBias;
    *pLCID = m_LCID;
    *phClientGroup = m_ClientHandle;
    *phServerGroup = m_ServerHandle;
  }
  // The other out values have already been written when this returns E_OUTOFMEMORY, but no name is
  // handed out.
  if (name == nullptr) return E_OUTOFMEMORY;
  (void)subscription->GetUpdateRate(pUpdateRate);
  (void)subscription->GetActive(pActive);
  (void)subscription->GetPercentDeadband(pPercentDeadband);
  *ppName = name;
  return S_OK;
}

// Each pointer except pRevisedUpdateRate is optional, and null means leave that setting alone. The
// deadband is validated before anything changes. The steps then apply in order: rate, time bias,
// deadband, LCID, client handle, then activation. A later failure leaves the earlier changes in
// place.
HRESULT COPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate,
                            BOOL* pActive, LONG* pTimeBias, FLOAT* pPercentDeadband,
                            LCID* pLCID, OPCHANDLE* phClientGroup) {
  CountCall("OPCGroup_IOPCGroupStateMgt_SetState");
  HRESULT hr = CheckCall("COPCGroup::_SetState", false, 0, nullptr,
                         {{pRevisedUpdateRate, "pRevisedUpdateRate = NULL"}});
  if (FAILED(hr)) return hr;
  if (pPercentDeadband != nullptr && !IsValidPercent(*pPercentDeadband)) {
    ZV_TRACE(1, "COPCGroup::_SetState: invalid pPercentDeadband");
    return E_INVALIDARG;
  }
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!subscription) return E_FAIL;
  if (pRequestedUpdateRate != nullptr) {
    // The rate is revised as in Initialize. With a minimum of 100, a request of 50 is stored as
    // 100.
    hr = subscription->SetUpdateRate(ReviseUpdateRate(*pRequestedUpdateRate));
    if (FAILED(hr)) return hr;
  }
  if (pTimeBias != nullptr) {
    CWriteLock lock(m_Lock);
    m_TimeBias = *pTimeBias;
  }
  if (pPercentDeadband != nullptr) {
    hr = subscription->SetPercentDeadband(*pPercentDeadband);
    if (FAILED(hr)) return hr;
  }
  if (pLCID != nullptr) {
    CWriteLock lock(m_Lock);
    m_LCID = *pLCID;  // stored as given
  }
  if (phClientGroup != nullptr) {
    CWriteLock lock(m_Lock);
    m_ClientHandle = *phClientGroup;
  }
  // The revised rate is read before activation, so a failure to activate still leaves the new rate
  // in force, though it is not reported.
  DWORD revised = 0;
  (void)subscription->GetUpdateRate(&revised);
  if (pActive != nullptr) {
    hr = subscription->SetActive(*pActive ? TRUE : FALSE);
    if (FAILED(hr)) return hr;
  }
  *pRevisedUpdateRate = revised;
  // For example, requesting 50 with a minimum of 100 gives revised 100 and OPC_S_UNSUPPORTEDRATE.
  // Without a requested rate the result is S_OK.
  return pRequestedUpdateRate != nullptr && revised != *pRequestedUpdateRate
             ? OPC_S_UNSUPPORTEDRATE
             : S_OK;
}

// Null or empty names are refused. The owner renames the group first, and the local name changes
// only if that succeeded, so a refused rename leaves m_Name as it was.
HRESULT COPCGroup::SetName(LPCWSTR szName) {
  CountCall("OPCGroup_IOPCGroupStateMgt_SetName");
  HRESULT hr = CheckCall("COPCGroup::_SetName", false, 0, nullptr, {});
  if (FAILED(hr)) return hr;
  if (szName == nullptr || szName[0] == 0) {
    ZV_TRACE(1, "COPCGroup::_SetState: invalid szName");
    return E_INVALIDARG;
  }
  WString name;
  try {
    name.assign(szName);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Serialises renames, so two of them cannot interleave between the owner's rename and the local
  // swap and leave the names out of step.
  CWriteLock renaming(m_NameLock);
  const ComPtr<IOPCTKServer> owner = Owner();
  if (!owner) return E_FAIL;
  OPCHANDLE serverHandle = 0;
  {
    CReadLock lock(m_Lock);
    serverHandle = m_ServerHandle;
  }
  hr = owner->RenameGroup(serverHandle, szName);
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_Lock);
  // The old name moves into the local and is freed on return.
  m_Name.swap(name);
  return S_OK;
}

// Creates an inactive group through the owner, with the same rate, deadband, time bias, LCID and
// client handle. It then adds this group's items to it in one AddItems call. A changed rate, a
// missing interface or a failed AddItems removes the new group again. Per-item failures inside
// AddItems do not fail the clone.
HRESULT COPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  CountCall("OPCGroup_IOPCGroupStateMgt_CloneGroup");
  if (ppUnk != nullptr) *ppUnk = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_CloneGroup", false, 0, nullptr, {{ppUnk, "ppUnk = NULL"}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKServer> owner = Owner();
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!owner || !subscription) return E_FAIL;

  // The rate and deadband come from the subscription; a failed getter leaves 0.
  DWORD rate = 0;
  FLOAT deadband = 0.0f;
  (void)subscription->GetUpdateRate(&rate);
  (void)subscription->GetPercentDeadband(&deadband);
  LONG timeBias = 0;
  LCID lcid = 0;
  OPCHANDLE clientHandle = 0;
  // The items' definitions, with their strings, for one AddItems call on the copy.
  std::vector<ComPtr<COPCItem>> items;
  std::vector<OPCITEMDEF> definitions;
  try {
    {
      // Item references are copied under the read lock, and the definitions are built after it is
      // released.
      CReadLock lock(m_Lock);
      timeBias = m_TimeBias;
      lcid = m_LCID;
      clientHandle = m_ClientHandle;
      items.reserve(m_Items.size());
      for (const auto& [handle, item] : m_Items) items.push_back(item);
    }
    definitions.reserve(items.size());
    for (const ComPtr<COPCItem>& item : items) {
      OPCITEMDEF definition{};
      definition.szAccessPath = const_cast<LPWSTR>(item->GetAccessPath().c_str());
      definition.szItemID = const_cast<LPWSTR>(item->GetItemID().c_str());
      (void)item->GetActive(&definition.bActive);
      (void)item->GetClientHandle(&definition.hClient);
      (void)item->GetRequestedType(&definition.vtRequestedDataType);
      definitions.push_back(definition);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }

  OPCHANDLE cloneHandle = 0;
  DWORD revised = 0;
  ComPtr<IUnknown> clone;
  // The clone is always created inactive, whatever this group's state is.
  hr = owner->AddGroup(szName, FALSE, rate, clientHandle, &timeBias, &deadband, lcid,
                       &cloneHandle, &revised, IID_IUnknown, clone.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> result;
  // A clone whose rate the owner revised differs from this group, so it counts as a failure.
  if (revised != rate) {
    hr = E_FAIL;
  } else {
    hr = clone->QueryInterface(riid, result.ReleaseAndGetVoidAddressOf());
    // A QueryInterface result of E_INVALIDARG is reported as E_NOINTERFACE.
    if (hr == E_INVALIDARG) hr = E_NOINTERFACE;
  }
  // A group without items needs no AddItems call.
  if (SUCCEEDED(hr) && !definitions.empty()) {
    ComPtr<IOPCItemMgt> itemMgt;
    hr = clone->QueryInterface(IID_IOPCItemMgt, itemMgt.ReleaseAndGetVoidAddressOf());
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    if (SUCCEEDED(hr)) {
      hr = itemMgt->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &results,
                             &errors);
    }
    // The per-item results are not passed on to the caller. Freeing null is allowed when AddItems
    // failed before allocating them.
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
  }
  if (FAILED(hr)) {
    // The local references are dropped before the owner removes the clone group.
    result.Reset();
    clone.Reset();
    (void)owner->RemoveGroup(cloneHandle, TRUE);
    return hr;
  }
  *ppUnk = result.Detach();
  return S_OK;
}

// The revised time is 0, which turns keep-alive off, or the requested time, except that 1 becomes
// 2. For example, request 1 while current is 0 stores 2 and returns OPC_S_UNSUPPORTEDRATE. The
// subscription is called only when the time changes.
HRESULT COPCGroup::SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) {
  CountCall("OPCGroup_IOPCGroupStateMgt2_SetKeepAlive");
  if (pdwRevisedKeepAliveTime != nullptr) *pdwRevisedKeepAliveTime = 0;
  HRESULT hr = CheckCall("COPCGroup::_SetKeepAlive", false, 0, nullptr,
                         {{pdwRevisedKeepAliveTime, "pdwRevisedKeepAliveTime = NULL"}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!subscription) return E_FAIL;
  DWORD current = 0;
  (void)subscription->GetKeepAlive(&current);
  // 0 switches it off; 1 ms is too short to be kept and becomes 2.
  const DWORD revised = dwKeepAliveTime == 1 && current != 1 ? 2 : dwKeepAliveTime;
  if (revised != current) {
    hr = subscription->SetKeepAlive(revised);
    if (FAILED(hr)) return hr;
  }
  *pdwRevisedKeepAliveTime = revised;
  return revised != dwKeepAliveTime ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

// Forwarded to the subscription; *pdwKeepAliveTime stays 0 when the group has none.
HRESULT COPCGroup::GetKeepAlive(DWORD* pdwKeepAliveTime) {
  CountCall("OPCGroup_IOPCGroupStateMgt2_GetKeepAlive");
  if (pdwKeepAliveTime != nullptr) *pdwKeepAliveTime = 0;
  HRESULT hr = CheckCall("COPCGroup::_GetKeepAlive", false, 0, nullptr,
                         {{pdwKeepAliveTime, "pdwKeepAliveTime = NULL"}});
  if (FAILED(hr)) return hr;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  if (!subscription) return E_FAIL;
  return subscription->GetKeepAlive(pdwKeepAliveTime);
}

// --- IOPCTKGroup ---

HRESULT COPCGroup::SendDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle,
                                  HRESULT masterQuality, HRESULT masterError, DWORD count,
                                  OPCHANDLE* clientHandles, VARIANT* values, WORD* qualities,
                                  FILETIME* timeStamps, HRESULT* errors) {
  // The sinks are taken as a snapshot before the deletion check, so the loop runs without holding
  // the connection point's state. Every sink gets the same arrays, and the first failure is the
  // one returned.
  const auto sinks = m_DataCallback.Sinks();
  // S_FALSE when no 2.0 client is connected; the data is simply dropped.
  if (!sinks || sinks->empty()) return S_FALSE;
  // The last check before the client is called: nothing begins once the removal returned.
  if (m_Deleted) return S_FALSE;
  HRESULT result = S_OK;
  for (const auto& connection : *sinks) {
    const HRESULT hr =
        connection.sink->OnDataChange(transactionId, clientGroupHandle, masterQuality,
                                      masterError, count, clientHandles, values, qualities,
                                      timeStamps, errors);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;  // the other sinks still get it
  }
  return result;
}

// Called with the subscription's records. Streams go to the 1.0 advises first. The records are
// then turned into parallel arrays for the 2.0 sinks, with the VARIANTs borrowed as shallow copies
// that are never cleared here.
HRESULT COPCGroup::OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle,
                                HRESULT masterQuality, HRESULT masterError, DWORD count,
                                const OPCTKItemState* items) {
  if (m_Deleted) return S_FALSE;
  // One change set for every client form: the 1.0 advises get it as streams (data changes
  // only: a refresh with the client's ID is a 2.0 call-back), the 2.0 sinks as arrays.
  if (transactionId == 0 && count != 0) SendDataChangeStreams(clientGroupHandle, count, items);
  // Checked after the streams, so 1.0 advises are served even when no 2.0 sink is connected.
  if (!m_DataCallback.IsConnected()) return S_FALSE;
  // The call-back's arrays; the values are borrowed from the records.
  std::vector<OPCHANDLE> clientHandles;
  std::vector<VARIANT> values;
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  std::vector<HRESULT> errors;
  try {
    clientHandles.resize(count);
    values.resize(count);
    qualities.resize(count);
    timeStamps.resize(count);
    errors.resize(count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (DWORD i = 0; i < count; ++i) {
    clientHandles[i] = items[i].hClient;
    values[i] = items[i].value;
    qualities[i] = items[i].quality;
    timeStamps[i] = items[i].timeStamp;
    errors[i] = items[i].error;
  }
  // Only a change with items updates the owner's last-update time; an empty keep-alive change does
  // not.
  if (count != 0) {
    if (const ComPtr<IOPCTKServer> owner = Owner()) (void)owner->SetLastUpdateTime(FileTimeNow());
  }
  return SendDataChange(transactionId, clientGroupHandle, masterQuality, masterError, count,
                        clientHandles.data(), values.data(), qualities.data(), timeStamps.data(),
                        errors.data());
}

// A keep-alive is an empty data change with transaction 0 and null arrays.
HRESULT COPCGroup::OnKeepAlive(OPCHANDLE clientGroupHandle) {
  if (m_Deleted) return S_FALSE;
  return SendDataChange(0, clientGroupHandle, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr,
                        nullptr);
}

// The group keeps no rate of its own; this and the next two getters forward to the subscription
// and return E_FAIL when there is none.
HRESULT COPCGroup::GetUpdateRate(DWORD* rate) {
  if (rate == nullptr) return E_POINTER;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  return subscription ? subscription->GetUpdateRate(rate) : E_FAIL;
}

HRESULT COPCGroup::GetActive(BOOL* active) {
  if (active == nullptr) return E_POINTER;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  return subscription ? subscription->GetActive(active) : E_FAIL;
}

HRESULT COPCGroup::GetPercentDeadband(FLOAT* percentDeadband) {
  if (percentDeadband == nullptr) return E_POINTER;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  return subscription ? subscription->GetPercentDeadband(percentDeadband) : E_FAIL;
}

HRESULT COPCGroup::GetLCID(LCID* lcid) {
  if (lcid == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *lcid = m_LCID;
  return S_OK;
}

HRESULT COPCGroup::GetTimeBias(LONG* timeBias) {
  if (timeBias == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *timeBias = m_TimeBias;
  return S_OK;
}

HRESULT COPCGroup::GetClientHandle(OPCHANDLE* handle) {
  if (handle == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *handle = m_ClientHandle;
  return S_OK;
}

// The lock sits inside the try, so its guard is released when the string copy throws.
HRESULT COPCGroup::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  try {
    CReadLock lock(m_Lock);
    *name = m_Name;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// The caller gets its own reference; an unknown handle leaves *item null.
HRESULT COPCGroup::GetItem(OPCHANDLE serverHandle, IOPCTKItem** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  const ComPtr<COPCItem> found = FindItem(serverHandle);
  if (!found) return OPC_E_INVALIDHANDLE;
  *item = found.Get();
  (*item)->AddRef();
  return S_OK;
}

// Swapping the whole map out under the lock empties m_Items at once, so later lookups find
// nothing. Active items then leave the subscription and every handle goes back to the table. Tags
// are released only after the subscription is unlocked. If locking failed, removal still runs, and
// no unlock is attempted.
void COPCGroup::RemoveAllItems(IOPCTKServer* owner, IOPCTKSubscription* subscription) {
  std::map<OPCHANDLE, ComPtr<COPCItem>> items;
  const bool locked = SUCCEEDED(subscription->LockItems());
  {
    CWriteLock lock(m_Lock);
    items.swap(m_Items);
  }
  COPCItemHandleTable& table = COPCItemHandleTable::Instance();
  for (const auto& [handle, item] : items) {
    BOOL active = FALSE;
    (void)item->GetActive(&active);
    if (active) (void)subscription->RemoveItem(item.Get());
    (void)table.Remove(handle);
  }
  if (locked && FAILED(subscription->UnlockItems())) {
    ZV_TRACE(0, "COPCGroup::RemoveAllItems: UnlockItems failed");
  }
  for (const auto& [handle, item] : items) {
    const ComPtr<IOPCTKTag> tag = item->DetachTag();
    // owner may be null here; the tag is then only detached.
    if (tag && owner != nullptr) (void)owner->ReleaseTag(tag.Get());
  }
}

// A second call returns S_FALSE. The steps run in order: mark the group deleted, deactivate the
// subscription, remove all items, and drop the subscription from the scanner (or close it when no
// scanner is available). Then the connection points close and pending requests are cancelled.
HRESULT COPCGroup::Delete() {
  ComPtr<IOPCTKServer> owner;
  ComPtr<IOPCTKSubscription> subscription;
  {
    CWriteLock lock(m_Lock);
    if (m_Deleted) return S_FALSE;
    // Set under m_Lock, the same lock EnterCandidates checks it under, so no batch can enter items
    // after this point.
    m_Deleted = true;
    owner = m_Owner;
    subscription = m_Subscription;
  }
  if (subscription) {
    // Inactive first, so that no delivery begins while the items leave.
    (void)subscription->SetActive(FALSE);
    RemoveAllItems(owner.Get(), subscription.Get());
    ComPtr<IOPCTKScanner> scanner;
    if (owner && SUCCEEDED(owner->GetScanner(scanner.ReleaseAndGetAddressOf())) && scanner) {
      (void)scanner->RemoveSubscription(subscription.Get());
    } else {
      (void)subscription->Close();
    }
  }
  m_DataCallback.Close();
  m_Advises.Close();
  // Requests not yet started are cancelled; one that runs finds the group deleted before it
  // calls the client.
  std::map<DWORD, ComPtr<IOPCTKAsyncRequest>> pending;
  {
    // The pending map is copied so each Cancel runs without m_PendingLock held.
    CWriteLock lock(m_PendingLock);
    pending = m_Pending;
  }
  for (const auto& [cancelId, request] : pending) (void)request->Cancel();
  {
    CWriteLock lock(m_Lock);
    m_Owner.Swap(owner);                // released with the locals, after the lock
    m_Subscription.Swap(subscription);
  }
  return S_OK;
}

// --- Asynchronous requests (IOPCAsyncIO2, IOPCAsyncIO3, IOPCAsyncIO) ---

ComPtr<IOPCTKSubscription> COPCGroup::GetSubscription() { return Subscription(); }

// Handles of the active items only, in map order. reserve can throw bad_alloc, which the caller
// catches.
std::vector<OPCHANDLE> COPCGroup::GetActiveItemHandles() {
  std::vector<OPCHANDLE> handles;
  CReadLock lock(m_Lock);
  handles.reserve(m_Items.size());
  for (const auto& [handle, item] : m_Items) {
    BOOL active = FALSE;
    (void)item->GetActive(&active);
    if (active) handles.push_back(handle);
  }
  return handles;
}

// A refresh needs an active group and at least one active item in it.
bool COPCGroup::CanRefresh() {
  BOOL active = FALSE;
  (void)GetActive(&active);
  if (!active) return false;
  CReadLock lock(m_Lock);
  for (const auto& [handle, item] : m_Items) {
    BOOL active = FALSE;
    (void)item->GetActive(&active);
    if (active) return true;
  }
  return false;
}

// Zeroes the client handle first, so an unknown handle reports 0 with OPC_E_INVALIDHANDLE.
HRESULT COPCGroup::GetClientHandle(OPCHANDLE serverHandle, OPCHANDLE* clientHandle) {
  *clientHandle = 0;
  const ComPtr<COPCItem> item = FindItem(serverHandle);
  if (!item) return OPC_E_INVALIDHANDLE;
  return item->GetClientHandle(clientHandle);
}

// Keyed by cancel ID. std::map::emplace leaves an existing entry for the same ID in place.
HRESULT COPCGroup::AddPendingRequest(DWORD cancelId, IOPCTKAsyncRequest* request) {
  CWriteLock lock(m_PendingLock);
  try {
    m_Pending.emplace(cancelId, request);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// An unknown ID is ignored. Because removed is declared before the guard, it is destroyed after
// it.
void COPCGroup::RemovePendingRequest(DWORD cancelId) {
  ComPtr<IOPCTKAsyncRequest> removed;  // released after the lock
  CWriteLock lock(m_PendingLock);
  auto found = m_Pending.find(cancelId);
  if (found == m_Pending.end()) return;
  removed = std::move(found->second);
  m_Pending.erase(found);
}

// Activates the request and schedules it on the scanner's DA scheduler. 1.0 clients get the
// transaction ID and 2.0/3.0 clients the cancel ID. *id is written only when both steps succeed.
HRESULT COPCGroup::ActivateAndSchedule(COPCAsyncRequest* request, DWORD* id, bool oneDotZero) {
  ComPtr<IOPCTKScanner> scanner;
  if (const ComPtr<IOPCTKServer> owner = Owner()) {
    (void)owner->GetScanner(scanner.ReleaseAndGetAddressOf());
  }
  COPCThreadScheduler* scheduler = scanner ? ScannerDAScheduler(scanner.Get()) : nullptr;
  if (scheduler == nullptr) return E_FAIL;
  HRESULT hr = request->Activate();
  if (FAILED(hr)) return hr;
  DWORD transactionId = 0;
  DWORD cancelId = 0;
  (void)request->GetIDs(&transactionId, &cancelId, nullptr);
  hr = request->Schedule(scheduler);
  if (FAILED(hr)) return hr;
  *id = oneDotZero ? transactionId : cancelId;
  return S_OK;
}

// The advise connection's format decides which 1.0 calls it can serve: writes need the
// write-complete format, while reads and refreshes need a data-stream format. Any other pairing
// gets CONNECT_E_NOCONNECTION.
HRESULT COPCGroup::CheckConnection(DWORD connection, bool write, CLIPFORMAT* format) {
  HRESULT hr = m_Advises.GetFormat(connection, format);
  if (FAILED(hr)) return hr;
  const bool suits = write ? *format == CF_OPCSTMFORMATWRITECOMPLETE : IsDataStreamFormat(*format);
  return suits ? S_OK : CONNECT_E_NOCONNECTION;
}

// Common path of the item-based asynchronous calls. It attaches the request, checks the 2.0 sink,
// lets the request check the handles and fill errors, sets the call's parameters, and schedules
// the request. With no valid handle nothing is scheduled, *id stays 0, and the error array comes
// back with S_FALSE.
template <class Parameters>
HRESULT COPCGroup::StartItemRequest(COPCAsyncRequest* request, DWORD count, OPCHANDLE* handles,
                                    DWORD transactionId, DWORD* id, HRESULT** ppErrors,
                                    Parameters&& parameters, bool oneDotZero) {
  request->Attach(this);
  if (!oneDotZero) {
    request->SetClientTransactionID(transactionId);
    // 2.0/3.0 results go to the data call-back, so a sink is required. 1.0 requests checked their
    // advise connection beforehand.
    if (!m_DataCallback.IsConnected()) return CONNECT_E_NOCONNECTION;
  }
  CTaskArray<HRESULT> errors(count);
  if (!errors) return E_OUTOFMEMORY;
  DWORD valid = 0;
  HRESULT hr = request->SetItems(count, handles, errors.Get(), &valid);
  // The parameters are set only when the request accepted the handles.
  if (SUCCEEDED(hr)) hr = parameters();
  if (FAILED(hr)) return hr;
  if (valid != 0) {
    hr = ActivateAndSchedule(request, id, oneDotZero);
    if (FAILED(hr)) return hr;
  }
  // For example, 3 handles with 1 invalid schedules a request for the other 2, and the call
  // returns S_FALSE with the error array.
  hr = BatchResult(errors.Get(), count);
  *ppErrors = errors.Release();
  return hr;
}

HRESULT COPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                        DWORD* pdwCancelID, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCAsyncIO2_Read");
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_Read", false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pdwCancelID, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsyncRead2> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  // A plain read needs no parameters beyond the items.
  return StartItemRequest(request.Get(), dwCount, phServer, dwTransactionID, pdwCancelID,
                          ppErrors, [] { return S_OK; });
}

HRESULT COPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCAsyncIO2_Write");
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_Write", false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pItemValues, "pItemValues = NULL"},
                          {pdwCancelID, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsyncWrite2> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  // The lambda runs inside StartItemRequest while request is still alive, so capturing it by
  // reference is enough.
  return StartItemRequest(request.Get(), dwCount, phServer, dwTransactionID, pdwCancelID,
                          ppErrors, [&] { return request->SetValues(pItemValues); });
}

HRESULT COPCGroup::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                              DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCAsyncIO3_ReadMaxAge");
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_Read", false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pdwCancelID, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsync3ReadMaxAge> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  return StartItemRequest(request.Get(), dwCount, phServer, dwTransactionID, pdwCancelID,
                          ppErrors, [&] { return request->SetMaxAges(pdwMaxAge); });
}

HRESULT COPCGroup::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                            DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCAsyncIO3_WriteVQT");
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall("COPCGroup::_Write", false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pdwCancelID, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsync3WriteVQT> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  return StartItemRequest(request.Get(), dwCount, phServer, dwTransactionID, pdwCancelID,
                          ppErrors, [&] { return request->SetItemVQTs(pItemVQT); });
}

// Not item-based: it needs an active group with an active item (else E_FAIL) and a connected sink.
// The source is then set and the request scheduled, returning its cancel ID.
HRESULT COPCGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
  CountCall("OPCGroup_IOPCAsyncIO2_Refresh2");
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  HRESULT hr = CheckCall("COPCGroup::_Refresh2", false, 0, nullptr,
                         {{pdwCancelID, "pdwCancelID = NULL"}});
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsyncRefresh2> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  request->Attach(this);
  request->SetClientTransactionID(dwTransactionID);
  if (!CanRefresh()) return E_FAIL;
  if (!m_DataCallback.IsConnected()) return CONNECT_E_NOCONNECTION;
  hr = request->SetSource(dwSource);
  if (FAILED(hr)) return hr;
  return ActivateAndSchedule(request.Get(), pdwCancelID, false);
}

// Like Refresh2, but the request carries one MaxAge for all items instead of a source.
HRESULT COPCGroup::RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) {
  CountCall("OPCGroup_IOPCAsyncIO3_RefreshMaxAge");
  if (pdwCancelID != nullptr) *pdwCancelID = 0;
  HRESULT hr = CheckCall("COPCGroup::_RefreshMaxAge", false, 0, nullptr,
                         {{pdwCancelID, "pdwCancelID = NULL"}});
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsync3RefreshMaxAge> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  request->Attach(this);
  request->SetClientTransactionID(dwTransactionID);
  if (!CanRefresh()) return E_FAIL;
  if (!m_DataCallback.IsConnected()) return CONNECT_E_NOCONNECTION;
  request->SetMaxAge(dwMaxAge);
  return ActivateAndSchedule(request.Get(), pdwCancelID, false);
}

// Finds the pending request by cancel ID, then schedules a separate cancel request aimed at it.
// The cancel request's own ID is not reported.
HRESULT COPCGroup::Cancel2(DWORD dwCancelID) {
  CountCall("OPCGroup_IOPCAsyncIO2_Cancel2");
  HRESULT hr = CheckCall("COPCGroup::_Cancel2", false, 0, nullptr, {});
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKAsyncRequest> target;
  {
    CReadLock lock(m_PendingLock);
    auto found = m_Pending.find(dwCancelID);
    if (found != m_Pending.end()) target = found->second;
  }
  if (!target) {
    ZV_TRACE(1, "COPCGroup::_Cancel2: unknown dwCancelID (%u)", dwCancelID);
    return E_FAIL;
  }
  if (!m_DataCallback.IsConnected()) return CONNECT_E_NOCONNECTION;
  ComPtr<COPCAsyncCancel2> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  request->Attach(this);
  (void)request->CancelTarget(target.Get());
  DWORD id = 0;
  return ActivateAndSchedule(request.Get(), &id, false);
}

// Enabling and disabling require a connected 2.0 sink and are forwarded to the subscription.
HRESULT COPCGroup::SetEnable(BOOL bEnable) {
  CountCall("OPCGroup_IOPCAsyncIO2_SetEnable");
  HRESULT hr = CheckCall("COPCGroup::_SetEnable", false, 0, nullptr, {});
  if (FAILED(hr)) return hr;
  if (!m_DataCallback.IsConnected()) return CONNECT_E_NOCONNECTION;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  return subscription ? subscription->SetEnable(bEnable) : E_FAIL;
}

HRESULT COPCGroup::GetEnable(BOOL* pbEnable) {
  CountCall("OPCGroup_IOPCAsyncIO2_GetEnable");
  if (pbEnable != nullptr) *pbEnable = FALSE;
  HRESULT hr = CheckCall("COPCGroup::_GetEnable", false, 0, nullptr,
                         {{pbEnable, "pbEnable = NULL"}});
  if (FAILED(hr)) return hr;
  if (!m_DataCallback.IsConnected()) return CONNECT_E_NOCONNECTION;
  const ComPtr<IOPCTKSubscription> subscription = Subscription();
  return subscription ? subscription->GetEnable(pbEnable) : E_FAIL;
}

// 1.0 read: the connection must be a data-stream advise. The request carries that connection and
// format so its result can go back as a stream, and the caller gets the transaction ID.
HRESULT COPCGroup::AsyncIORead(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                               OPCHANDLE* phServer, DWORD* pTransactionID, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCAsyncIO_Read");
  if (pTransactionID != nullptr) *pTransactionID = 0;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall("COPCGroupAsIOPCAsyncIO::_Read", false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pTransactionID, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  CLIPFORMAT format = 0;
  hr = CheckConnection(dwConnection, false, &format);
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsyncRead> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  request->SetConnection(dwConnection, format);
  hr = request->SetSource(dwSource);
  if (FAILED(hr)) return hr;
  return StartItemRequest(request.Get(), dwCount, phServer, 0, pTransactionID, ppErrors,
                          [] { return S_OK; }, true);
}

// 1.0 write: the connection must use the write-complete format.
HRESULT COPCGroup::AsyncIOWrite(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                                VARIANT* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors) {
  CountCall("OPCGroup_IOPCAsyncIO_Write");
  if (pTransactionID != nullptr) *pTransactionID = 0;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  HRESULT hr = CheckCall("COPCGroupAsIOPCAsyncIO::_Write", false, dwCount, "dwCount = 0",
                         {{phServer, "unexpected NULL argument"},
                          {pItemValues, "ppItemValues = NULL"},
                          {pTransactionID, "unexpected NULL argument"},
                          {ppErrors, "unexpected NULL argument"}});
  if (FAILED(hr)) return hr;
  CLIPFORMAT format = 0;
  hr = CheckConnection(dwConnection, true, &format);
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsyncWrite> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  request->SetConnection(dwConnection, format);
  return StartItemRequest(request.Get(), dwCount, phServer, 0, pTransactionID, ppErrors,
                          [&] { return request->SetValues(pItemValues); }, true);
}

// 1.0 refresh: the connection and source are checked before the group's refresh condition.
HRESULT COPCGroup::AsyncIORefresh(DWORD dwConnection, OPCDATASOURCE dwSource,
                                  DWORD* pTransactionID) {
  CountCall("OPCGroup_IOPCAsyncIO_Refresh");
  if (pTransactionID != nullptr) *pTransactionID = 0;
  HRESULT hr = CheckCall("COPCGroupAsIOPCAsyncIO::_Refresh", false, 0, nullptr,
                         {{pTransactionID, "pTransactionID = NULL"}});
  if (FAILED(hr)) return hr;
  CLIPFORMAT format = 0;
  hr = CheckConnection(dwConnection, false, &format);
  if (FAILED(hr)) return hr;
  ComPtr<COPCAsyncRefresh> request;
  hr = CreateComObject(&request);
  if (FAILED(hr)) return hr;
  request->Attach(this);
  request->SetConnection(dwConnection, format);
  hr = request->SetSource(dwSource);
  if (FAILED(hr)) return hr;
  if (!CanRefresh()) return E_FAIL;
  return ActivateAndSchedule(request.Get(), pTransactionID, true);
}

// The request is looked up in the global transaction ID table and must belong to this group. Only
// an exact S_OK from Cancel counts as cancelled; any other result is E_FAIL.
HRESULT COPCGroup::AsyncIOCancel(DWORD dwTransactionID) {
  CountCall("OPCGroup_IOPCAsyncIO_Cancel");
  HRESULT hr = CheckCall("COPCGroupAsIOPCAsyncIO::_Cancel", false, 0, nullptr, {});
  if (FAILED(hr)) return hr;
  ComPtr<IOPCTKAsyncRequest> request;
  if (FAILED(COPCAsyncIDTable::TransactionIDs().Lookup(dwTransactionID,
                                                        request.ReleaseAndGetAddressOf())) ||
      !request->BelongsTo(this)) {
    return E_FAIL;
  }
  // 1.0 has no cancel call-back: the request is taken off the scheduler here, or, when it has
  // started, it completes and sends its stream.
  return request->Cancel() == S_OK ? S_OK : E_FAIL;
}

// --- Call-backs of the requests ---

HRESULT COPCGroup::SendReadComplete(DWORD transactionId, OPCHANDLE clientGroupHandle,
                                    HRESULT masterQuality, HRESULT masterError, DWORD count,
                                    const OPCTKItemState* items) {
  // The arrays are built before the sinks are checked. The values are shallow copies borrowed from
  // the records.
  std::vector<OPCHANDLE> clientHandles;
  std::vector<VARIANT> values;
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  std::vector<HRESULT> errors;
  try {
    for (DWORD i = 0; i < count; ++i) {
      clientHandles.push_back(items[i].hClient);
      values.push_back(items[i].value);  // borrowed
      qualities.push_back(items[i].quality);
      timeStamps.push_back(items[i].timeStamp);
      errors.push_back(items[i].error);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const auto sinks = m_DataCallback.Sinks();
  // Reads end silently when no sink is connected or the group is deleted.
  if (!sinks || sinks->empty() || m_Deleted) return S_FALSE;
  HRESULT result = S_OK;
  for (const auto& connection : *sinks) {
    const HRESULT hr = connection.sink->OnReadComplete(
        transactionId, clientGroupHandle, masterQuality, masterError, count, clientHandles.data(),
        values.data(), qualities.data(), timeStamps.data(), errors.data());
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// The const_casts only satisfy the sink's signature; the arrays are passed on unchanged.
HRESULT COPCGroup::SendWriteComplete(DWORD transactionId, OPCHANDLE clientGroupHandle,
                                     HRESULT masterError, DWORD count,
                                     const OPCHANDLE* clientHandles, const HRESULT* errors) {
  const auto sinks = m_DataCallback.Sinks();
  if (!sinks || sinks->empty() || m_Deleted) return S_FALSE;
  HRESULT result = S_OK;
  for (const auto& connection : *sinks) {
    const HRESULT hr = connection.sink->OnWriteComplete(
        transactionId, clientGroupHandle, masterError, count,
        const_cast<OPCHANDLE*>(clientHandles), const_cast<HRESULT*>(errors));
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// Each sink is told, and the first failure is returned.
HRESULT COPCGroup::SendCancelComplete(DWORD transactionId, OPCHANDLE clientGroupHandle) {
  const auto sinks = m_DataCallback.Sinks();
  if (!sinks || sinks->empty() || m_Deleted) return S_FALSE;
  HRESULT result = S_OK;
  for (const auto& connection : *sinks) {
    const HRESULT hr = connection.sink->OnCancelComplete(transactionId, clientGroupHandle);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

// The block is sent as HGLOBAL content, with no release object. The group keeps ownership and
// frees the block once OnDataChange returns.
void COPCGroup::SendBlock(IAdviseSink* sink, CLIPFORMAT format, HGLOBAL block) {
  FORMATETC formatEtc{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  medium.tymed = TYMED_HGLOBAL;
  medium.hGlobal = block;
  medium.pUnkForRelease = nullptr;
  sink->OnDataChange(&formatEtc, &medium);  // the sink's answer is not asked for
  (void)GlobalFree(block);
}

// Only the first advise with this connection and a data-stream format gets the stream. A build
// failure is returned without anything being sent.
HRESULT COPCGroup::SendDataStream(DWORD connection, DWORD transactionId,
                                  OPCHANDLE clientGroupHandle, DWORD count,
                                  const OPCTKItemState* items) {
  const auto advises = m_Advises.Snapshot();
  if (!advises || m_Deleted) return S_FALSE;
  for (const CSIDataAdviseHolder::Advise& advise : *advises) {
    if (advise.connection != connection || !IsDataStreamFormat(advise.format.cfFormat)) continue;
    HGLOBAL block = nullptr;
    const HRESULT hr = BuildDataStream(advise.format.cfFormat, clientGroupHandle, transactionId,
                                       count, items, &block);
    if (FAILED(hr)) return hr;
    SendBlock(advise.sink.Get(), advise.format.cfFormat, block);
    return S_OK;
  }
  return S_FALSE;  // unadvised meanwhile
}

// Only the first advise with this connection and the write-complete format gets the stream.
HRESULT COPCGroup::SendWriteStream(DWORD connection, DWORD transactionId,
                                   OPCHANDLE clientGroupHandle, DWORD count,
                                   const OPCHANDLE* clientHandles, const HRESULT* errors) {
  const auto advises = m_Advises.Snapshot();
  if (!advises || m_Deleted) return S_FALSE;
  for (const CSIDataAdviseHolder::Advise& advise : *advises) {
    if (advise.connection != connection ||
        advise.format.cfFormat != CF_OPCSTMFORMATWRITECOMPLETE) {
      continue;
    }
    HGLOBAL block = nullptr;
    const HRESULT hr = BuildWriteCompleteStream(clientGroupHandle, transactionId, count,
                                                clientHandles, errors, &block);
    if (FAILED(hr)) return hr;
    SendBlock(advise.sink.Get(), CF_OPCSTMFORMATWRITECOMPLETE, block);
    return S_OK;
  }
  return S_FALSE;
}

// Every data-stream advise gets its own stream, built in its own format with transaction 0. A
// build failure skips only that advise.
void COPCGroup::SendDataChangeStreams(OPCHANDLE clientGroupHandle, DWORD count,
                                      const OPCTKItemState* items) {
  const auto advises = m_Advises.Snapshot();
  if (!advises) return;
  for (const CSIDataAdviseHolder::Advise& advise : *advises) {
    // The deletion check runs per advise, so a deletion stops the sends still to come in this
    // loop.
    if (!IsDataStreamFormat(advise.format.cfFormat) || m_Deleted) continue;
    HGLOBAL block = nullptr;
    if (FAILED(BuildDataStream(advise.format.cfFormat, clientGroupHandle, 0, count, items,
                               &block))) {
      ZV_TRACE(0, "COPCGroup::OnDataChange: no memory for a data stream");
      continue;
    }
    SendBlock(advise.sink.Get(), advise.format.cfFormat, block);
  }
}

// --- IDataObject ---

HRESULT COPCGroup::DataObjectGetData(FORMATETC* format, STGMEDIUM* medium, bool here) {
  // GetData allocates a new block, while GetDataHere writes into the caller's HGLOBAL. Both stream
  // the cached values of the active items.
  CountCall(here ? "OPCGroup_IDataObject_GetDataHere" : "OPCGroup_IDataObject_GetData");
  // Only GetData owns the medium; GetDataHere leaves the caller's medium as given.
  if (!here && medium != nullptr) *medium = STGMEDIUM{};
  if (format == nullptr || medium == nullptr) {
    ZV_TRACE(1, "COPCSubscription::%s: unexpected NULL argument", here ? "GetDataHere" : "GetData");
    return E_INVALIDARG;
  }
  if (m_Deleted) return E_FAIL;
  HRESULT hr = CheckFormatEtc(*format, true);
  if (FAILED(hr)) return hr;
  if (!IsDataStreamFormat(format->cfFormat)) return DV_E_FORMATETC;
  // GetDataHere needs an existing HGLOBAL to write into.
  if (here && (medium->tymed != TYMED_HGLOBAL || medium->hGlobal == nullptr)) return DV_E_TYMED;
  std::vector<OPCHANDLE> handles;
  std::vector<OPCTKItemState> records;
  try {
    handles = GetActiveItemHandles();
    records.resize(handles.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  size_t count = 0;
  for (OPCHANDLE handle : handles) {
    const ComPtr<COPCItem> item = FindItem(handle);
    // count grows only on a successful read, so the records stay packed at the front. Items
    // removed meanwhile are skipped.
    if (item && SUCCEEDED(item->ReadCache(&records[count]))) ++count;
  }
  OPCHANDLE clientGroup = 0;
  (void)GetClientHandle(&clientGroup);
  const size_t size = DataStreamSize(format->cfFormat, static_cast<DWORD>(count), records.data());
  // GMEM_FIXED memory needs no handle translation: GlobalLock returns the block's own address.
  HGLOBAL block = here ? medium->hGlobal : GlobalAlloc(GMEM_FIXED, size);
  if (block == nullptr) {
    hr = E_OUTOFMEMORY;
  } else if (here && GlobalSize(block) < size) {
    hr = STG_E_MEDIUMFULL;
  } else {
    WriteDataStream(format->cfFormat, clientGroup, 0, static_cast<DWORD>(count), records.data(),
                    static_cast<BYTE*>(GlobalLock(block)));
    (void)GlobalUnlock(block);
    if (!here) {
      medium->tymed = TYMED_HGLOBAL;
      medium->hGlobal = block;
      medium->pUnkForRelease = nullptr;
    }
  }
  // Each record's value is cleared on every path, whether or not the stream was written.
  for (OPCTKItemState& record : records) (void)VariantClear(&record.value);
  return hr;
}

HRESULT COPCGroup::DataObjectQueryGetData(FORMATETC* format) {
  CountCall("OPCGroup_IDataObject_QueryGetData");
  if (format == nullptr) {
    ZV_TRACE(1, "COPCSubscription::QueryGetData: unexpected NULL argument");
    return E_INVALIDARG;
  }
  if (m_Deleted) return E_FAIL;
  return CheckFormatEtc(*format, false);
}

// The canonical form is the given one with no target device, reported as DATA_S_SAMEFORMATETC.
HRESULT COPCGroup::DataObjectGetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) {
  CountCall("OPCGroup_IDataObject_GetCanonicalFormatEtc");
  if (in == nullptr || out == nullptr) {
    ZV_TRACE(1, "COPCSubscription::GetCanonicalFormatEtc: unexpected NULL argument");
    return E_INVALIDARG;
  }
  if (m_Deleted) return E_FAIL;
  const HRESULT hr = CheckFormatEtc(*in, false);
  if (FAILED(hr)) return hr;
  *out = *in;
  out->ptd = nullptr;
  return DATA_S_SAMEFORMATETC;
}

HRESULT COPCGroup::DataObjectSetData() {
  CountCall("OPCGroup_IDataObject_SetData");
  return E_NOTIMPL;
}

// Arguments are checked first, so a bad direction gets E_INVALIDARG rather than E_NOTIMPL.
HRESULT COPCGroup::DataObjectEnumFormatEtc(DWORD direction, IEnumFORMATETC** ppenum) {
  CountCall("OPCGroup_IDataObject_EnumFormatEtc");
  if (ppenum == nullptr || (direction != DATADIR_GET && direction != DATADIR_SET)) {
    ZV_TRACE(1, "COPCSubscription::EnumFormatEtc: invalid argument");
    return E_INVALIDARG;
  }
  *ppenum = nullptr;
  return E_NOTIMPL;
}

// The format is checked before the advise is stored; the connection number comes from m_Advises.
HRESULT COPCGroup::DataObjectDAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink,
                                     DWORD* connection) {
  CountCall("OPCGroup_IDataObject_DAdvise");
  if (connection != nullptr) *connection = 0;
  if (format == nullptr || sink == nullptr || connection == nullptr) {
    ZV_TRACE(1, "COPCSubscription::DAdvise: unexpected NULL argument");
    return E_INVALIDARG;
  }
  if (m_Deleted) return E_FAIL;
  const HRESULT hr = CheckFormatEtc(*format, true);
  if (FAILED(hr)) return hr;
  return m_Advises.AddAdvise(*format, advf, sink, connection);
}

HRESULT COPCGroup::DataObjectDUnadvise(DWORD connection) {
  CountCall("OPCGroup_IDataObject_DUnadvise");
  if (m_Deleted) return E_FAIL;
  return m_Advises.RemoveAdvise(connection);
}

HRESULT COPCGroup::DataObjectEnumDAdvise(IEnumSTATDATA** ppenum) {
  CountCall("OPCGroup_IDataObject_EnumDAdvise");
  if (ppenum == nullptr) {
    ZV_TRACE(1, "COPCSubscription::EnumDAdvise: unexpected NULL argument");
    return E_INVALIDARG;
  }
  *ppenum = nullptr;
  if (m_Deleted) return E_FAIL;
  return m_Advises.EnumAdvise(ppenum);
}

// --- COPCEnumItem ---

COPCEnumItem::COPCEnumItem(Snapshot items, size_t position)
    : m_Items(std::move(items)), m_Position(m_Items->size(), position) {}

// Each call allocates a task-memory array sized to the items taken. celt 0 returns S_OK with a
// null array, and running past the end returns S_FALSE. For example, 5 items at position 3 with
// celt 4 yields 2 records, *pceltFetched 2, and S_FALSE.
HRESULT COPCEnumItem::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
  if (pceltFetched != nullptr) *pceltFetched = 0;
  if (ppItemArray == nullptr) return E_INVALIDARG;
  *ppItemArray = nullptr;
  if (celt > 1 && pceltFetched == nullptr) return E_INVALIDARG;
  size_t first = 0;
  const size_t taken = m_Position.Take(celt, &first);
  if (taken == 0) return celt == 0 ? S_OK : S_FALSE;
  // Sized to the number taken, never to celt.
  auto* records = static_cast<OPCITEMATTRIBUTES*>(CoTaskMemAlloc(sizeof(OPCITEMATTRIBUTES) * taken));
  if (records == nullptr) {
    // The position is given back, so the items are not lost to the failed call.
    m_Position.GiveBack(first);
    return E_OUTOFMEMORY;
  }
  // Zeroed records make the cleanup below correct for records never filled.
  std::memset(static_cast<void*>(records), 0, sizeof(OPCITEMATTRIBUTES) * taken);
  bool failed = false;
  // Filling stops at the first record that ran out of memory.
  for (size_t i = 0; i < taken && !failed; ++i) {
    COPCItem* item = (*m_Items)[first + i].Get();
    OPCITEMATTRIBUTES& record = records[i];
    record.szAccessPath = TaskMemString(item->GetAccessPath());
    record.szItemID = TaskMemString(item->GetItemID());
    (void)item->GetActive(&record.bActive);
    (void)item->GetClientHandle(&record.hClient);
    (void)item->GetServerHandle(&record.hServer);
    record.dwAccessRights = item->GetAccessRights();
    (void)item->GetRequestedType(&record.vtRequestedDataType);
    record.vtCanonicalDataType = item->GetCanonicalType();
    record.dwEUType = static_cast<OPCEUTYPE>(item->GetEUType());
    // Only E_OUTOFMEMORY from GetEUInfo counts as failure; other results leave the record as
    // filled.
    failed = record.szAccessPath == nullptr || record.szItemID == nullptr ||
             item->GetEUInfo(&record.vEUInfo) == E_OUTOFMEMORY;
  }
  if (failed) {
    // Every record's strings and EU info are freed, not only the failing one.
    for (size_t i = 0; i < taken; ++i) {
      CoTaskMemFree(records[i].szAccessPath);
      CoTaskMemFree(records[i].szItemID);
      (void)VariantClear(&records[i].vEUInfo);
    }
    CoTaskMemFree(records);
    // Given back so a retry receives the same items.
    m_Position.GiveBack(first);
    return E_OUTOFMEMORY;
  }
  *ppItemArray = records;
  if (pceltFetched != nullptr) *pceltFetched = static_cast<ULONG>(taken);
  return taken == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItem::Skip(ULONG celt) { return m_Position.Skip(celt); }

HRESULT COPCEnumItem::Reset() {
  m_Position.Reset();
  return S_OK;
}

// The clone shares the item snapshot and starts at this enumerator's current position.
HRESULT COPCEnumItem::Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) {
  if (ppEnumItemAttributes == nullptr) return E_INVALIDARG;
  *ppEnumItemAttributes = nullptr;
  ComPtr<COPCEnumItem> clone;
  const HRESULT hr = CreateComObject(&clone, m_Items, m_Position.Get());
  if (FAILED(hr)) return hr;
  *ppEnumItemAttributes = clone.Detach();
  return S_OK;
}
