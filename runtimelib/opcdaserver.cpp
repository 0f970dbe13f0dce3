/*
 * Implements an OPC Data Access server on top of a scanner engine. COPCInternalServer keeps a
 * client's groups in two maps under m_ServerLock: handle to entry, and name to handle. It serves
 * IOPCServer, address-space browsing, item properties, IOPCBrowse and IOPCItemIO, and passes
 * IPersistFile calls on to the component's configuration. COPCGroupOwner is the object each group
 * is given: it forwards group management back to the server until Detach clears its pointer, and
 * passes tag, device, counting and update-time calls to the scanner and component. COPCServer is
 * the creatable form: FinalConstruct locks the DA subcomponent, calls Initialize and registers
 * itself, and its destructor undoes these steps in reverse order.
 */
#include "runtimelib/opcdaserver.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/broker/moduleexe.h"
#include "platform/com/filetime.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcconfiguration.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

// Declares the trace scope named by its first argument, labelled "OPCServer" plus the interface
// and method. Each server method then records its arguments and its returned HRESULT through it
// with Args and Result.
#define ZV_SERVER_CALL(trace, interface, method) ZV_OPC_CALL(trace, "OPCServer", interface, method)

namespace {


// Converts a wide string to UTF-8; in this file it is used only to build trace and log text.
std::string Utf8(LPCWSTR text) { return WideToUtf8(WideView(text)); }

// Frees task-memory arrays on a failing return unless released.
class TaskArrays {
 public:
  // Frees every block still recorded. After Release the list is empty, so the arrays survive and
  // belong to whoever they were handed to.
  ~TaskArrays() {
    for (void* block : m_Blocks) CoTaskMemFree(block);
  }
  // Allocates a zeroed array of count elements in COM task memory and records it for freeing.
  // Zeroing leaves each HRESULT slot at S_OK and each VARIANT at VT_EMPTY until it is filled.
  template <class T>
  T* Alloc(size_t count) {
    // A count of 0 still allocates one element, so a successful call never returns null.
    void* block = CoTaskMemAlloc(sizeof(T) * (count == 0 ? 1 : count));
    // A failed allocation is not recorded, but earlier blocks stay recorded. If Read's third array
    // fails, the first two are freed when the TaskArrays object goes out of scope.
    if (block == nullptr) return nullptr;
    std::memset(block, 0, sizeof(T) * (count == 0 ? 1 : count));
    m_Blocks.push_back(block);
    return static_cast<T*>(block);
  }
  // Gives up ownership of every recorded block without freeing any of them.
  void Release() { m_Blocks.clear(); }

 private:
  // Blocks allocated by Alloc since construction or the last Release, in allocation order.
  std::vector<void*> m_Blocks;
};

}  // namespace

// Each live COPCServer and each COPCClientGroup holds one of these process locks, so the process
// keeps running while either exists.
LONG LockModule() { return LockProcessModule(); }
LONG UnlockModule() { return UnlockProcessModule(); }
LONG GetModuleLockCount() { return GetProcessModuleLockCount(); }

// Returns the bias in minutes that is added to local time to get UTC, taken from the current local
// offset. UTC+1 (tm_gmtoff 3600) gives -60, and UTC-5 (-18000) gives 300. If localtime_r fails the
// bias is 0.
LONG CurrentTimeZoneBias() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<LONG>(-local.tm_gmtoff / 60);
}

// --- COPCGroupOwner ---

COPCGroupOwner::COPCGroupOwner(COPCInternalServer* server, IOPCTKScanner* scanner,
                               IOPCTKComponent* component, const OPCTKDASettings& settings)
    : m_Scanner(scanner), m_Component(component), m_Settings(settings), m_Server(server) {}

// Taking the write lock waits for any forwarded group call still running. After m_Server is null,
// AddGroup, RenameGroup, RemoveGroup and AddPublicGroup through this owner return E_FAIL, so
// groups that outlive the server cannot reach it.
void COPCGroupOwner::Detach() {
  CWriteLock lock(m_Lock);
  m_Server = nullptr;
}

// The time is kept as ticks in an atomic, so readers and SetLastUpdateTime need no lock; relaxed
// order is enough because only this one value is exchanged.
FILETIME COPCGroupOwner::GetLastUpdateTime() const {
  return TicksToFileTime(m_LastUpdateTime.load(std::memory_order_relaxed));
}

HRESULT COPCGroupOwner::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                 OPCHANDLE hClientGroup, LONG* pTimeBias,
                                 FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                                 DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) {
  // The owner's write lock is held across the whole server call, so calls through the owner run
  // one at a time and never overlap Detach.
  CWriteLock lock(m_Lock);
  if (m_Server == nullptr) return E_FAIL;
  return m_Server->AddGroup(szName, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias,
                            pPercentDeadband, dwLCID, phServerGroup, pRevisedUpdateRate, riid,
                            ppUnk);
}

HRESULT COPCGroupOwner::RenameGroup(OPCHANDLE hServerGroup, LPCWSTR szName) {
  CWriteLock lock(m_Lock);
  return m_Server == nullptr ? E_FAIL : m_Server->RenameGroup(hServerGroup, szName);
}

HRESULT COPCGroupOwner::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  CWriteLock lock(m_Lock);
  return m_Server == nullptr ? E_FAIL : m_Server->RemoveGroup(hServerGroup, bForce);
}

HRESULT COPCGroupOwner::AddPublicGroup(const COPCPublicGroupDefinition& definition) {
  CWriteLock lock(m_Lock);
  return m_Server == nullptr ? E_FAIL : m_Server->AddPublicGroup(definition);
}

// Resolves an item ID to a scanner tag in two steps. The address space's LookupItem maps the ID to
// the tag's own item ID plus a property ID, then the scanner hands out the tag for that ID and
// access path. A tag obtained here is given back with ReleaseTag.
HRESULT COPCGroupOwner::ResolveItemID(LPCWSTR szItemID, LPCWSTR szAccessPath, IOPCTKTag** tag,
                                      DWORD* propertyId) {
  // Both outputs are cleared before any work, so every failure leaves a null tag and property 0.
  if (tag == nullptr || propertyId == nullptr) return E_POINTER;
  *tag = nullptr;
  *propertyId = 0;
  ComPtr<IOPCTKAddressSpace> addressSpace;
  ComPtr<IOPCTKAddressSpace2> items;
  HRESULT hr = m_Scanner->GetAddressSpace(addressSpace.ReleaseAndGetAddressOf());
  // A scanner that reports success but returns no address space is treated as a failure. The
  // address space must also offer IOPCTKAddressSpace2, otherwise As fails and its result is
  // returned.
  if (SUCCEEDED(hr) && !addressSpace) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = addressSpace.As(&items);
  if (FAILED(hr)) return hr;
  // The address space's lookup and the scanner's tag request let std::bad_alloc out.
  try {
    WString tagItemID;
    hr = items->LookupItem(WideView(szItemID), &tagItemID, propertyId);
    if (FAILED(hr)) return hr;
    return m_Scanner->RequestTag(tagItemID, WideView(szAccessPath), tag);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT COPCGroupOwner::ReleaseTag(IOPCTKTag* tag) { return m_Scanner->ReleaseTag(tag); }

// The arrays pass straight through to the scanner; their sizes and the filling of each slot are
// the scanner's to honour.
HRESULT COPCGroupOwner::ReadDevice(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds,
                                   VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                   HRESULT* errors) {
  return m_Scanner->Read(count, tags, propertyIds, values, qualities, timeStamps, errors);
}

HRESULT COPCGroupOwner::WriteDevice(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                                    const WORD* qualities, const FILETIME* timeStamps,
                                    HRESULT* errors) {
  return m_Scanner->WriteVQT(count, tags, values, qualities, timeStamps, errors);
}

// CopyTo gives the caller its own reference to the scanner.
HRESULT COPCGroupOwner::GetScanner(IOPCTKScanner** scanner) { return m_Scanner.CopyTo(scanner); }

HRESULT COPCGroupOwner::GetDASettings(OPCTKDASettings* settings) {
  if (settings == nullptr) return E_POINTER;
  *settings = m_Settings;
  return S_OK;
}

// Finds the process counter for a name and increments it, caching the counter by pointer value.
// Two different pointers to the same text get separate cache entries.
HRESULT COPCGroupOwner::CountCall(const char* counterName) {
  // Counter names are literals of the groups' code: each pointer is looked up once.
  static std::mutex s_Mutex;
  // Shared by every owner in the process and guarded by s_Mutex; entries are never removed.
  static std::unordered_map<const char*, ProcessCounter*> s_Counters;
  ProcessCounter* counter = nullptr;
  try {
    std::lock_guard lock(s_Mutex);
    // operator[] inserts a null entry for a pointer seen for the first time; the first caller
    // resolves it and later callers reuse it.
    ProcessCounter*& cached = s_Counters[counterName];
    if (cached == nullptr) cached = &GetProcessCounter(counterName);
    counter = cached;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;  // the call goes uncounted
  }
  // The increment runs outside the mutex, so the lock covers only the map lookup.
  counter->Increment();
  return S_OK;
}

// S_FALSE means the scanner supplied no component, so there is nothing to count against.
HRESULT COPCGroupOwner::CountAddedItems(DWORD requested, DWORD added, DWORD failed) {
  return m_Component ? m_Component->CountAddedItems(requested, added, failed) : S_FALSE;
}

// The value stored here is what GetStatus reports as the servers' last update time.
HRESULT COPCGroupOwner::SetLastUpdateTime(const FILETIME& time) {
  m_LastUpdateTime.store(FileTimeToTicks(time), std::memory_order_relaxed);
  return S_OK;
}

// --- COPCInternalServer: set-up and groups ---

COPCInternalServer::COPCInternalServer()
    : m_Shutdown(static_cast<IConnectionPointContainer*>(this)) {}

// Groups are released first, with the owner detached, so no group can call back into a server
// being destroyed; the shutdown connection point is closed afterwards.
COPCInternalServer::~COPCInternalServer() {
  ReleaseGroups();
  m_Shutdown.Close();
}

// Detach comes before the maps are emptied, so no group can add, rename or remove a group through
// the owner while RemoveAllGroups runs.
void COPCInternalServer::ReleaseGroups() {
  if (m_GroupOwner) m_GroupOwner->Detach();
  RemoveAllGroups();
}

// May succeed only once; a second call returns E_UNEXPECTED. The component is optional:
// GetComponent's result is ignored, and a null component only disables status and counting.
// Members are set only after the owner was created, so a failure leaves the server uninitialised
// and the call can be tried again.
HRESULT COPCInternalServer::Initialize(IOPCTKScanner* scanner, const OPCTKDASettings& settings) {
  if (scanner == nullptr) return E_INVALIDARG;
  if (m_Scanner) return E_UNEXPECTED;
  ComPtr<IOPCTKComponent> component;
  (void)scanner->GetComponent(component.ReleaseAndGetAddressOf());
  ComPtr<COPCGroupOwner> owner;
  // The owner keeps this server as a raw pointer; Detach in ReleaseGroups is what ends that link.
  const HRESULT hr = CreateComObject(&owner, this, scanner, component.Get(), settings);
  if (FAILED(hr)) return hr;
  m_Scanner = scanner;
  m_Component = std::move(component);
  m_Settings = settings;
  m_GroupOwner = std::move(owner);
  return S_OK;
}

// Returns E_FAIL before Initialize or when the scanner gives no address space. The address space
// must expose IOPCTKAddressSpace2 for As to succeed, and every browsing and property method
// depends on this.
HRESULT COPCInternalServer::AddressSpace(ComPtr<IOPCTKAddressSpace2>* addressSpace) {
  if (!m_Scanner) return E_FAIL;
  ComPtr<IOPCTKAddressSpace> base;
  HRESULT hr = m_Scanner->GetAddressSpace(base.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (!base) return E_FAIL;
  return base.As(addressSpace);
}

// Selects which format GenerateGroupNameLocked uses for names it makes up.
void COPCInternalServer::SetShortGroupNames(bool shortNames) {
  CWriteLock lock(m_ServerLock);
  m_ShortGroupNames = shortNames;
}

size_t COPCInternalServer::GroupCount() {
  CReadLock lock(m_ServerLock);
  return m_Groups.size();
}

// Copying the ComPtr gives the caller its own reference, so the group stays alive even if it is
// removed right after the lock is dropped.
HRESULT COPCInternalServer::GetGroup(OPCHANDLE hServerGroup, ComPtr<COPCGroup>* group) {
  CReadLock lock(m_ServerLock);
  auto found = m_Groups.find(hServerGroup);
  if (found == m_Groups.end()) return OPC_E_INVALIDHANDLE;
  *group = found->second.group;
  return S_OK;
}

// Before Initialize there is no owner, and the time is a zero FILETIME.
FILETIME COPCInternalServer::LastUpdateTime() const {
  return m_GroupOwner ? m_GroupOwner->GetLastUpdateTime() : FILETIME{};
}

// The caller must hold m_ServerLock for writing. The method tries the prefix followed by
// m_GroupNameCounter, then counter+1, and so on, until a name is not in m_GroupNames. With the
// counter at 3 and the names for 3 and 4 taken, the name ends in 5 and the counter becomes 4.
HRESULT COPCInternalServer::GenerateGroupNameLocked(WString* name) {
  const char16_t* format = m_ShortGroupNames ? kShortGroupNameFormat : kGroupNameFormat;
  // The format must end in the two characters "%d"; the name is built as prefix plus decimal
  // digits, not through a formatting call.
  const WString prefix(format, std::char_traits<char16_t>::length(format) - 2);  // before "%d"
  return TryAllocate([&] {
    for (LONG n = m_GroupNameCounter;; ++n) {
      const std::string digits = std::to_string(n);
      *name = prefix + WString(digits.begin(), digits.end());
      if (m_GroupNames.count(*name) == 0) break;
    }
    // The counter moves on by one, not to the name found.
    ++m_GroupNameCounter;
  });
}

// The caller must hold m_ServerLock for writing. The method returns the next handle after the last
// one issued, skipping 0 and any handle still in m_Groups. After 0xFFFFFFFF the counter wraps to
// 0, which is skipped, so the next candidate is 1.
OPCHANDLE COPCInternalServer::NextGroupHandleLocked() {
  for (;;) {
    if (++m_LastGroupHandle == 0) continue;
    if (m_Groups.count(m_LastGroupHandle) == 0) return m_LastGroupHandle;
  }
}

// Delete's result is ignored; callers use this only on groups they are discarding.
void COPCInternalServer::DeleteGroup(COPCGroup* group) { (void)group->Delete(); }

// Creates, registers and returns a private group. The group is initialised before it gets a
// handle, and it is entered in both maps together. Each later failure undoes exactly what was done
// before it, so the maps never hold a half-added group.
HRESULT COPCInternalServer::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                     OPCHANDLE hClientGroup, LONG* pTimeBias,
                                     FLOAT* pPercentDeadband, DWORD dwLCID,
                                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                     REFIID riid, LPUNKNOWN* ppUnk) {
  ZV_SERVER_CALL(trace, IOPCServer, AddGroup);
  trace.Args("szName = \"%s\", bActive = %d, dwRequestedUpdateRate = %u, hClientGroup = %u, "
             "dwLCID = 0x%08x",
             Utf8(szName).c_str(), static_cast<int>(bActive),
             static_cast<unsigned>(dwRequestedUpdateRate), static_cast<unsigned>(hClientGroup),
             static_cast<unsigned>(dwLCID));
  // Outputs are cleared before validation, so a caller sees zero and null on every failure path.
  if (phServerGroup != nullptr) *phServerGroup = 0;
  if (ppUnk != nullptr) *ppUnk = nullptr;
  if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = 0;
  if (phServerGroup == nullptr || ppUnk == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_AddGroup: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  // Without an owner (before Initialize) no group can be built.
  if (!m_GroupOwner) return trace.Result(E_FAIL);
  CWriteLock lock(m_ServerLock);
  // Written as a negated range test so that a NaN deadband also fails, since every comparison with
  // NaN is false.
  if (pPercentDeadband != nullptr && !(*pPercentDeadband >= 0.0f && *pPercentDeadband <= 100.0f)) {
    ZV_TRACE(1, "COPCInternalServer::_AddGroup: invalid pPercentDeadband (%f)",
             static_cast<double>(*pPercentDeadband));
    return trace.Result(E_INVALIDARG);
  }
  WString name;
  HRESULT hr = S_OK;
  // A null or empty name asks for a generated one; a supplied name must not belong to any existing
  // group.
  if (szName == nullptr || szName[0] == 0) {
    hr = GenerateGroupNameLocked(&name);
    if (FAILED(hr)) return trace.Result(hr);
    ZV_TRACE(3, "Generated group name \"%s\"", WideToUtf8(name).c_str());
  } else {
    if (m_GroupNames.count(WideView(szName)) != 0) {
      ZV_TRACE(1, "COPCInternalServer::_AddGroup: duplicate name \"%s\"", Utf8(szName).c_str());
      return trace.Result(OPC_E_DUPLICATENAME);
    }
    hr = TryAllocate([&] { name.assign(szName); });
    if (FAILED(hr)) return trace.Result(hr);
  }
  // Without a client bias the group takes the server's current local bias, for example 300 in
  // UTC-5.
  const LONG timeBias = pTimeBias != nullptr ? *pTimeBias : CurrentTimeZoneBias();
  const FLOAT deadband = pPercentDeadband != nullptr ? *pPercentDeadband : 0.0f;

  ComPtr<COPCGroup> group;
  hr = CreateGroup(&group);
  if (FAILED(hr)) return trace.Result(hr);
  DWORD revised = 0;
  hr = group->Initialize(m_GroupOwner.Get(), name, bActive, dwRequestedUpdateRate, hClientGroup,
                         timeBias, deadband, dwLCID, &revised);
  if (FAILED(hr)) return trace.Result(hr);
  // The handle is chosen only after Initialize succeeded, and under the same write lock as the map
  // insertion, so no other call can take it in between.
  const OPCHANDLE handle = NextGroupHandleLocked();
  group->SetServerHandle(handle);
  hr = TryAllocate([&] {
    // Both maps must stay consistent. If inserting the name throws, the handle entry just made is
    // erased and the exception is rethrown, so TryAllocate reports the failure.
    m_Groups[handle] = GroupEntry{group, name};
    try {
      m_GroupNames[name] = handle;
    } catch (...) {
      m_Groups.erase(handle);
      throw;
    }
  });
  if (FAILED(hr)) {
    // The group was never registered, so deleting it here is the whole cleanup.
    DeleteGroup(group.Get());
    return trace.Result(hr);
  }
  if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = revised;
  // On success the caller's pointer holds its own reference, obtained through the requested
  // interface.
  hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  if (FAILED(hr)) {
    // A failed QueryInterface reverses the registration: the name, then the handle entry, then the
    // group itself.
    m_GroupNames.erase(name);
    m_Groups.erase(handle);
    DeleteGroup(group.Get());
    if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = 0;
    return trace.Result(hr);
  }
  *phServerGroup = handle;
  // The client's interface, the server's maps and this function hold the group.
  const ULONG references = group->AddRef();
  group->Release();
  ZV_TRACE(4, "reference count %d", static_cast<int>(references - 1));
  // The group may revise the requested rate. Any difference is reported as OPC_S_UNSUPPORTEDRATE,
  // which is still a success.
  return trace.Result(revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK);
}

// A null or empty name is rejected. Renaming a group to its current name succeeds without change,
// while a name held by another group gives OPC_E_DUPLICATENAME.
HRESULT COPCInternalServer::RenameGroup(OPCHANDLE hServerGroup, LPCWSTR szName) {
  if (szName == nullptr || szName[0] == 0) return E_INVALIDARG;
  CWriteLock lock(m_ServerLock);
  auto group = m_Groups.find(hServerGroup);
  if (group == m_Groups.end()) return OPC_E_INVALIDHANDLE;
  auto taken = m_GroupNames.find(WideView(szName));
  if (taken != m_GroupNames.end()) {
    return taken->second == hServerGroup ? S_OK : OPC_E_DUPLICATENAME;
  }
  WString name;
  // The new name is entered before the old one is removed, so a failed allocation leaves the old
  // mapping untouched.
  HRESULT hr = TryAllocate([&] {
    name.assign(szName);
    m_GroupNames[name] = hServerGroup;
  });
  if (FAILED(hr)) return hr;
  // The old name is erased before the swap, while group->second.name still holds it; the old
  // string then goes with the local name.
  m_GroupNames.erase(group->second.name);
  group->second.name.swap(name);
  return S_OK;
}

// Unregisters the group and deletes it. The result is OPC_S_INUSE when bForce is FALSE and
// references remain after the server lets go of its own. A client still holding an interface
// leaves a count of 1, so the call reports OPC_S_INUSE.
HRESULT COPCInternalServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  ZV_SERVER_CALL(trace, IOPCServer, RemoveGroup);
  trace.Args("hServerGroup = %u, bForce = %d", static_cast<unsigned>(hServerGroup),
             static_cast<int>(bForce));
  ComPtr<COPCGroup> group;
  {
    CWriteLock lock(m_ServerLock);
    auto found = m_Groups.find(hServerGroup);
    if (found == m_Groups.end()) {
      ZV_TRACE(1, "COPCInternalServer::_RemoveGroup: invalid hServerGroup (%u)",
               static_cast<unsigned>(hServerGroup));
      return trace.Result(OPC_E_INVALIDHANDLE);
    }
    // Moving the ComPtr out means erasing the map entry does not release the group while the lock
    // is held.
    group = std::move(found->second.group);
    // Every group in m_Groups has exactly one entry in m_GroupNames under its current name.
    ZV_ASSERT(m_GroupNames.count(found->second.name) == 1);
    m_GroupNames.erase(found->second.name);
    m_Groups.erase(found);
    DeleteGroup(group.Get());
  }
  // Released outside the server lock: what the group lets go of may call back.
  const ULONG remaining = group.Detach()->Release();
  return trace.Result(!bForce && remaining > 0 ? OPC_S_INUSE : S_OK);
}

// The maps are emptied under the lock but the groups are deleted outside it. Each group's last
// server reference goes when the local map is destroyed at the end of the function, also outside
// the lock.
void COPCInternalServer::RemoveAllGroups() {
  std::map<OPCHANDLE, GroupEntry> groups;
  {
    CWriteLock lock(m_ServerLock);
    groups.swap(m_Groups);
    m_GroupNames.clear();
  }
  for (auto& [handle, entry] : groups) DeleteGroup(entry.group.Get());
}

// A missing name gives E_INVALIDARG, not a separate not-found code. Only public groups are looked
// up by GetPublicGroupByName, which is not available.
HRESULT COPCInternalServer::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  ZV_SERVER_CALL(trace, IOPCServer, GetGroupByName);
  trace.Args("szName = \"%s\"", Utf8(szName).c_str());
  if (ppUnk == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_GetGroupByName: unexpected NULL argument (ppUnk)");
    return trace.Result(E_INVALIDARG);
  }
  *ppUnk = nullptr;
  ComPtr<COPCGroup> group;
  {
    CReadLock lock(m_ServerLock);
    auto name = m_GroupNames.find(WideView(szName));
    // at() relies on the invariant that every name maps to a handle present in m_Groups. The group
    // is copied under the read lock and queried after the lock is dropped.
    if (name != m_GroupNames.end()) group = m_Groups.at(name->second).group;
  }
  if (!group) {
    ZV_TRACE(1, "COPCInternalServer::_GetGroupByName: szName not found");
    return trace.Result(E_INVALIDARG);
  }
  return trace.Result(group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk)));
}

// This server lists only its private groups. The private and all scopes enumerate them, the public
// scopes give none, and any other scope is rejected. Only IEnumUnknown and IEnumString are
// offered, and that is checked after the scope.
HRESULT COPCInternalServer::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid,
                                                  LPUNKNOWN* ppUnk) {
  ZV_SERVER_CALL(trace, IOPCServer, CreateGroupEnumerator);
  trace.Args("dwScope = %u", static_cast<unsigned>(dwScope));
  if (ppUnk == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_CreateGroupEnumerator: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *ppUnk = nullptr;
  bool privateGroups = false;
  switch (dwScope) {
    case OPC_ENUM_PRIVATE_CONNECTIONS:
    case OPC_ENUM_ALL_CONNECTIONS:
    case OPC_ENUM_PRIVATE:
    case OPC_ENUM_ALL:
      privateGroups = true;
      break;
    case OPC_ENUM_PUBLIC_CONNECTIONS:
    case OPC_ENUM_PUBLIC:
      break;
    default:
      ZV_TRACE(1, "COPCInternalServer::_CreateGroupEnumerator: invalid dwScope (%d)",
               static_cast<int>(dwScope));
      return trace.Result(E_INVALIDARG);
  }
  const bool asUnknown = riid == IID_IEnumUnknown;
  if (!asUnknown && riid != IID_IEnumString) return trace.Result(E_NOINTERFACE);
  std::vector<ComPtr<IUnknown>> groups;
  std::vector<WString> names;
  if (privateGroups) {
    HRESULT hr = TryAllocate([&] {
      CReadLock lock(m_ServerLock);
      for (const auto& [handle, entry] : m_Groups) {
        if (asUnknown) {
          // The cast through IOPCItemMgt picks one IUnknown of the group's several interfaces for
          // the ComPtr.
          groups.emplace_back(static_cast<IOPCItemMgt*>(entry.group.Get()));
        } else {
          names.push_back(entry.name);
        }
      }
    });
    if (FAILED(hr)) return trace.Result(hr);
  }
  // With nothing to list, the result is S_FALSE and ppUnk stays null; no empty enumerator is
  // created.
  if (groups.empty() && names.empty()) return trace.Result(S_FALSE);
  HRESULT hr = S_OK;
  if (asUnknown) {
    IEnumUnknown* enumerator = nullptr;
    hr = MakeEnumerator<COPCEnumGroupAsIEnumUnknown>(std::move(groups), &enumerator);
    *ppUnk = enumerator;
  } else {
    IEnumString* enumerator = nullptr;
    hr = MakeEnumerator<COPCEnumGroupAsIEnumString>(std::move(names), &enumerator);
    *ppUnk = enumerator;
  }
  return trace.Result(hr);
}

// dwLocale is only traced; the text comes from ErrorString in the server's locale.
HRESULT COPCInternalServer::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) {
  ZV_SERVER_CALL(trace, IOPCServer, GetErrorString);
  trace.Args("dwError = 0x%08x, dwLocale = 0x%08x", static_cast<unsigned>(dwError),
             static_cast<unsigned>(dwLocale));
  // The texts are the same in every locale: the server's own is used.
  return trace.Result(ErrorString(dwError, ppString));
}

// Returns a status struct in task memory, which the caller frees along with its vendor string. The
// component supplies times, state, bandwidth, version and vendor. The last update time and group
// count it reports are discarded in favour of this server's own.
HRESULT COPCInternalServer::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
  ZV_SERVER_CALL(trace, IOPCServer, GetStatus);
  if (ppServerStatus == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::IOPCServer::GetStatus: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *ppServerStatus = nullptr;
  if (!m_Component) return trace.Result(E_FAIL);
  auto* status = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
  if (status == nullptr) return trace.Result(E_OUTOFMEMORY);
  // Zeroing first means fields the component does not write, and szVendorInfo on a failure path,
  // are null or zero.
  std::memset(static_cast<void*>(status), 0, sizeof *status);
  FILETIME componentLastUpdate{};
  DWORD state = 0, componentGroups = 0, bandWidth = 0;
  WString vendor;
  HRESULT hr = m_Component->GetServerStatus(&status->ftStartTime, &status->ftCurrentTime,
                                            &componentLastUpdate, &state, &componentGroups,
                                            &bandWidth, &status->wMajorVersion,
                                            &status->wMinorVersion, &status->wBuildNumber,
                                            &vendor);
  if (SUCCEEDED(hr)) {
    status->szVendorInfo = TaskMemString(vendor);
    if (status->szVendorInfo == nullptr) hr = E_OUTOFMEMORY;
  }
  // On failure only the struct is freed. szVendorInfo is either null at this point or was never
  // allocated.
  if (FAILED(hr)) {
    CoTaskMemFree(status);
    return trace.Result(hr);
  }
  // This server's groups: when they last delivered, and how many there are.
  status->ftLastUpdateTime = LastUpdateTime();
  status->dwGroupCount = static_cast<DWORD>(GroupCount());
  status->dwServerState = static_cast<OPCSERVERSTATE>(state);
  status->dwBandWidth = bandWidth;
  status->wReserved = 0;
  *ppServerStatus = status;
  return trace.Result(S_OK);
}

// --- IOPCServerPublicGroups ---

HRESULT COPCInternalServer::GetPublicGroupByName(LPCWSTR szName, REFIID /*riid*/,
                                                 LPUNKNOWN* ppUnk) {
  ZV_SERVER_CALL(trace, IOPCServerPublicGroups, GetPublicGroupByName);
  trace.Args("szName = \"%s\"", Utf8(szName).c_str());
  if (ppUnk != nullptr) *ppUnk = nullptr;
  return trace.Result(E_NOTIMPL);
}

// Always E_NOTIMPL; public groups are never removed through this interface.
HRESULT COPCInternalServer::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  ZV_SERVER_CALL(trace, IOPCServerPublicGroups, RemovePublicGroup);
  trace.Args("hServerGroup = %u, bForce = %d", static_cast<unsigned>(hServerGroup),
             static_cast<int>(bForce));
  return trace.Result(E_NOTIMPL);
}

// Appends a copy of the definition under the write lock. These definitions are kept apart from
// m_Groups, so the enumerators and lookups above do not list them.
HRESULT COPCInternalServer::AddPublicGroup(const COPCPublicGroupDefinition& definition) {
  CWriteLock lock(m_ServerLock);
  return TryAllocate([&] { m_PublicGroups.push_back(definition); });
}

// --- IConnectionPointContainer, shutdown ---

HRESULT COPCInternalServer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  ZV_SERVER_CALL(trace, IConnectionPointContainer, EnumConnectionPoints);
  if (ppEnum == nullptr) return trace.Result(E_POINTER);
  *ppEnum = nullptr;
  std::vector<ComPtr<IConnectionPoint>> points;
  HRESULT hr = TryAllocate([&] { points.emplace_back(&m_Shutdown); });
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(MakeEnumerator<COPCEnumConnectionPoints>(std::move(points), ppEnum));
}

// Any interface other than IID_IOPCShutdown gives CONNECT_E_NOCONNECTION. The AddRef is the
// reference handed to the caller through ppCP.
HRESULT COPCInternalServer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  ZV_SERVER_CALL(trace, IConnectionPointContainer, FindConnectionPoint);
  if (ppCP == nullptr) return trace.Result(E_POINTER);
  *ppCP = nullptr;
  if (riid != IID_IOPCShutdown) return trace.Result(CONNECT_E_NOCONNECTION);
  m_Shutdown.AddRef();
  *ppCP = &m_Shutdown;
  return trace.Result(S_OK);
}

// Sends the reason to every connected IOPCShutdown sink. It returns S_FALSE when none is
// connected. A sink's failure is logged with its cookie and the rest are still called, so the
// result is S_OK once at least one sink exists.
HRESULT COPCInternalServer::ShutdownRequest(WStringView reason) {
  const auto sinks = m_Shutdown.Sinks();
  if (!sinks || sinks->empty()) return S_FALSE;
  WString text;
  // The reason is copied into a WString because each sink takes a null-terminated pointer, which a
  // view need not provide.
  HRESULT hr = TryAllocate([&] { text.assign(reason); });
  if (FAILED(hr)) return hr;
  for (const auto& connection : *sinks) {
    hr = connection.sink->ShutdownRequest(text.c_str());
    if (FAILED(hr)) {
      ZV_TRACE_HR(1, hr, "IOPCShutdown::ShutdownRequest failed for connection %u",
                  static_cast<unsigned>(connection.cookie));
    }
  }
  return S_OK;
}

// --- IOPCBrowseServerAddressSpace ---

HRESULT COPCInternalServer::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
  ZV_SERVER_CALL(trace, IOPCBrowseServerAddressSpace, QueryOrganization);
  if (pNameSpaceType == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_QueryOrganization: pNameSpaceType = NULL");
    return trace.Result(E_INVALIDARG);
  }
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  DWORD organization = OPCTK_NS_HIERARCHICAL;
  if (SUCCEEDED(hr)) hr = addressSpace->GetOrganization(&organization);
  if (FAILED(hr)) return trace.Result(hr);
  *pNameSpaceType = static_cast<OPCNAMESPACETYPE>(organization);
  return trace.Result(S_OK);
}

// Moves this server's browse position up, down into a named branch, or to a full branch name. An
// empty name with OPC_BROWSE_TO goes to the root. A flat address space gives E_FAIL. The new
// position is built in `to` and stored only on success, so a failed move leaves the position
// unchanged.
HRESULT COPCInternalServer::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                 LPCWSTR szString) {
  ZV_SERVER_CALL(trace, IOPCBrowseServerAddressSpace, ChangeBrowsePosition);
  trace.Args("dwBrowseDirection = %u, szString = \"%s\"",
             static_cast<unsigned>(dwBrowseDirection), Utf8(szString).c_str());
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  DWORD organization = OPCTK_NS_HIERARCHICAL;
  if (SUCCEEDED(hr)) hr = addressSpace->GetOrganization(&organization);
  if (FAILED(hr)) return trace.Result(hr);
  if (organization == OPCTK_NS_FLAT) return trace.Result(E_FAIL);

  // m_BrowsePosition is per server object and shared by all of its callers; the write lock covers
  // the move and its store.
  CWriteLock lock(m_BrowseLock);
  COPCBranchPos to;
  switch (dwBrowseDirection) {
    case OPC_BROWSE_UP:
      hr = addressSpace->BrowseUp(m_BrowsePosition, &to);
      break;
    case OPC_BROWSE_DOWN:
      hr = szString == nullptr ? E_INVALIDARG
                               : addressSpace->BrowseDown(m_BrowsePosition, szString, &to);
      if (hr == E_INVALIDARG) ZV_TRACE(1, "COPCInternalServer::BrowseDown: invalid BranchName");
      break;
    case OPC_BROWSE_TO:
      if (szString == nullptr) {
        ZV_TRACE(1, "COPCInternalServer::_ChangeBrowsePosition: invalid argument");
        return trace.Result(E_INVALIDARG);
      }
      hr = szString[0] == 0 ? addressSpace->GetRootPosition(&to)
                            : addressSpace->BrowseTo(szString, &to);
      if (hr == E_INVALIDARG) {
        ZV_TRACE(1, "COPCInternalServer::BrowseTo: invalid FullBranchName");
      }
      break;
    default:
      ZV_TRACE(1, "COPCInternalServer::_ChangeBrowsePosition: invalid dwBrowseDirection (%d)",
               static_cast<int>(dwBrowseDirection));
      return trace.Result(E_INVALIDARG);
  }
  if (FAILED(hr)) return trace.Result(hr);
  m_BrowsePosition = std::move(to);
  return trace.Result(S_OK);
}

// Lists item IDs at the current browse position. The position is copied under the read lock, so
// the address space works without holding m_BrowseLock.
HRESULT COPCInternalServer::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                             LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                             DWORD dwAccessRightsFilter,
                                             LPENUMSTRING* ppIEnumString) {
  ZV_SERVER_CALL(trace, IOPCBrowseServerAddressSpace, BrowseOPCItemIDs);
  trace.Args("dwBrowseFilterType = %u, szFilterCriteria = \"%s\", vtDataTypeFilter = %u, "
             "dwAccessRightsFilter = %u",
             static_cast<unsigned>(dwBrowseFilterType), Utf8(szFilterCriteria).c_str(),
             static_cast<unsigned>(vtDataTypeFilter), static_cast<unsigned>(dwAccessRightsFilter));
  if (ppIEnumString == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_BrowseOPCItemIDs: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *ppIEnumString = nullptr;
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  COPCBranchPos position;
  {
    CReadLock lock(m_BrowseLock);
    hr = TryAllocate([&] { position = m_BrowsePosition; });
  }
  if (FAILED(hr)) return trace.Result(hr);
  std::vector<WString> itemIDs;
  // The address space may throw std::bad_alloc; it is turned into E_OUTOFMEMORY here, as in the
  // other browse calls.
  try {
    hr = addressSpace->BrowseItemIDs(position, dwBrowseFilterType, WideView(szFilterCriteria),
                                     vtDataTypeFilter, dwAccessRightsFilter, &itemIDs);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return trace.Result(hr);
  const bool empty = itemIDs.empty();
  hr = MakeEnumerator<COPCEnumString>(std::move(itemIDs), ppIEnumString);
  if (FAILED(hr)) return trace.Result(hr);
  // Nothing to list is a success with an empty enumerator.
  return trace.Result(empty ? S_FALSE : S_OK);
}

// Asks the address space for the full item ID of a child of the current position. The result is a
// task-memory string the caller frees. E_INVALIDARG from the address space is logged as an unknown
// child.
HRESULT COPCInternalServer::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
  ZV_SERVER_CALL(trace, IOPCBrowseServerAddressSpace, GetItemID);
  trace.Args("szItemDataID = \"%s\"", Utf8(szItemDataID).c_str());
  if (szItemID == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_GetItemID: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *szItemID = nullptr;
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  COPCBranchPos position;
  {
    CReadLock lock(m_BrowseLock);
    hr = TryAllocate([&] { position = m_BrowsePosition; });
  }
  if (FAILED(hr)) return trace.Result(hr);
  WString itemID;
  try {
    hr = addressSpace->GetChildItemID(position, WideView(szItemDataID), &itemID);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (hr == E_INVALIDARG) {
    ZV_TRACE(1, "COPCInternalServer::_GetItemID: invalid szItemDataID \"%s\"",
             Utf8(szItemDataID).c_str());
  }
  if (FAILED(hr)) return trace.Result(hr);
  *szItemID = TaskMemString(itemID);
  return trace.Result(*szItemID != nullptr ? S_OK : E_OUTOFMEMORY);
}

// Lists the access paths for an item. The address space's own success code, such as S_FALSE, is
// returned unless building the enumerator fails.
HRESULT COPCInternalServer::BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) {
  ZV_SERVER_CALL(trace, IOPCBrowseServerAddressSpace, BrowseAccessPaths);
  trace.Args("szItemID = \"%s\"", Utf8(szItemID).c_str());
  if (ppIEnumString == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_BrowseAccessPaths: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *ppIEnumString = nullptr;
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  std::vector<WString> paths;
  try {
    hr = addressSpace->BrowseAccessPaths(WideView(szItemID), &paths);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return trace.Result(hr);
  const HRESULT made = MakeEnumerator<COPCEnumString>(std::move(paths), ppIEnumString);
  return trace.Result(FAILED(made) ? made : hr);
}

// --- IPersistFile: the component's configuration ---

namespace {

// The configuration's IPersistFile (S_FALSE and null without a configuration).
HRESULT ConfigurationFile(IOPCTKComponent* component, ComPtr<IPersistFile>* file) {
  if (component == nullptr) return E_FAIL;
  ComPtr<IOPCTKConfiguration> configuration;
  HRESULT hr = component->GetConfiguration(configuration.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  if (!configuration) return E_FAIL;
  return configuration.As(file);
}

}  // namespace

// Each IPersistFile method locates the configuration's IPersistFile afresh and forwards to it; if
// that lookup fails, its error is returned.
HRESULT COPCInternalServer::GetClassID(CLSID* classID) {
  ZV_SERVER_CALL(trace, IPersistFile, GetClassID);
  ComPtr<IPersistFile> file;
  HRESULT hr = ConfigurationFile(m_Component.Get(), &file);
  return trace.Result(FAILED(hr) ? hr : file->GetClassID(classID));
}

HRESULT COPCInternalServer::IsDirty() {
  ZV_SERVER_CALL(trace, IPersistFile, IsDirty);
  ComPtr<IPersistFile> file;
  HRESULT hr = ConfigurationFile(m_Component.Get(), &file);
  return trace.Result(FAILED(hr) ? hr : file->IsDirty());
}

// Loading goes to the component's configuration, so it changes what every server on that component
// serves.
HRESULT COPCInternalServer::Load(LPCOLESTR fileName, DWORD mode) {
  ZV_SERVER_CALL(trace, IPersistFile, Load);
  trace.Args("fileName = \"%s\", mode = %u", Utf8(fileName).c_str(), static_cast<unsigned>(mode));
  ComPtr<IPersistFile> file;
  HRESULT hr = ConfigurationFile(m_Component.Get(), &file);
  return trace.Result(FAILED(hr) ? hr : file->Load(fileName, mode));
}

HRESULT COPCInternalServer::Save(LPCOLESTR fileName, BOOL remember) {
  ZV_SERVER_CALL(trace, IPersistFile, Save);
  ComPtr<IPersistFile> file;
  HRESULT hr = ConfigurationFile(m_Component.Get(), &file);
  return trace.Result(FAILED(hr) ? hr : file->Save(fileName, remember));
}

HRESULT COPCInternalServer::SaveCompleted(LPCOLESTR fileName) {
  ZV_SERVER_CALL(trace, IPersistFile, SaveCompleted);
  ComPtr<IPersistFile> file;
  HRESULT hr = ConfigurationFile(m_Component.Get(), &file);
  return trace.Result(FAILED(hr) ? hr : file->SaveCompleted(fileName));
}

HRESULT COPCInternalServer::GetCurFile(LPOLESTR* fileName) {
  ZV_SERVER_CALL(trace, IPersistFile, GetCurFile);
  ComPtr<IPersistFile> file;
  HRESULT hr = ConfigurationFile(m_Component.Get(), &file);
  return trace.Result(FAILED(hr) ? hr : file->GetCurFile(fileName));
}

// --- IOPCItemProperties ---

HRESULT COPCInternalServer::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                                     DWORD** ppPropertyIDs,
                                                     LPWSTR** ppDescriptions,
                                                     VARTYPE** ppvtDataTypes) {
  ZV_SERVER_CALL(trace, IOPCItemProperties, QueryAvailableProperties);
  trace.Args("szItemID = \"%s\"", Utf8(szItemID).c_str());
  if (pdwCount != nullptr) *pdwCount = 0;
  if (ppPropertyIDs != nullptr) *ppPropertyIDs = nullptr;
  if (ppDescriptions != nullptr) *ppDescriptions = nullptr;
  if (ppvtDataTypes != nullptr) *ppvtDataTypes = nullptr;
  if (szItemID == nullptr || pdwCount == nullptr || ppPropertyIDs == nullptr ||
      ppDescriptions == nullptr || ppvtDataTypes == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_GetItemProperties: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(addressSpace->QueryAvailableProperties(szItemID, pdwCount, ppPropertyIDs,
                                                             ppDescriptions, ppvtDataTypes));
}

// The scanner is passed along so that property values can be read from the device. A zero dwCount
// is rejected.
HRESULT COPCInternalServer::GetItemProperties(LPWSTR szItemID, DWORD dwCount,
                                              DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                              HRESULT** ppErrors) {
  ZV_SERVER_CALL(trace, IOPCItemProperties, GetItemProperties);
  trace.Args("szItemID = \"%s\", dwCount = %u", Utf8(szItemID).c_str(),
             static_cast<unsigned>(dwCount));
  if (ppvData != nullptr) *ppvData = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (szItemID == nullptr || dwCount == 0 || pdwPropertyIDs == nullptr || ppvData == nullptr ||
      ppErrors == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_GetItemProperties: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(addressSpace->GetItemProperties(m_Scanner.Get(), szItemID, dwCount,
                                                      pdwPropertyIDs, ppvData, ppErrors));
}

// Maps each property of an item to the item ID that exposes it, if any; the arrays come back from
// the address space unchanged.
HRESULT COPCInternalServer::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                          LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
  ZV_SERVER_CALL(trace, IOPCItemProperties, LookupItemIDs);
  trace.Args("szItemID = \"%s\", dwCount = %u", Utf8(szItemID).c_str(),
             static_cast<unsigned>(dwCount));
  if (ppszNewItemIDs != nullptr) *ppszNewItemIDs = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (szItemID == nullptr || dwCount == 0 || pdwPropertyIDs == nullptr ||
      ppszNewItemIDs == nullptr || ppErrors == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_GetItemProperties: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  return trace.Result(
      addressSpace->LookupItemIDs(szItemID, dwCount, pdwPropertyIDs, ppszNewItemIDs, ppErrors));
}

// --- IOPCBrowse ---

namespace {

// Frees each record's strings and clears its variant, then the array. The struct is reset to
// empty, so a second call and a call on a zeroed struct are both harmless.
void FreeItemProperties(OPCITEMPROPERTIES* properties) {
  for (DWORD i = 0; properties->pItemProperties != nullptr && i < properties->dwNumProperties;
       ++i) {
    OPCITEMPROPERTY& property = properties->pItemProperties[i];
    CoTaskMemFree(property.szItemID);
    CoTaskMemFree(property.szDescription);
    (void)VariantClear(&property.vValue);
  }
  CoTaskMemFree(properties->pItemProperties);
  properties->pItemProperties = nullptr;
  properties->dwNumProperties = 0;
}

// Frees an element's two strings and its property records; the element itself lies in the caller's
// array.
void FreeBrowseElement(OPCBROWSEELEMENT* element) {
  CoTaskMemFree(element->szName);
  CoTaskMemFree(element->szItemID);
  FreeItemProperties(&element->ItemProperties);
}

}  // namespace

// Builds one item's OPCITEMPROPERTIES. With count 0 it takes every available property; otherwise
// it takes the listed IDs in order. IDs the item lacks get OPC_E_INVALID_PID. With withValues,
// each record takes the value and error read for it. A failing HRESULT frees the struct and is
// returned; per-record failures give S_FALSE, also stored in hrErrorID. For available {1, 2, 5000}
// and requested {2, 9}, record 0 matches index 1 and record 1 fails, so the result is S_FALSE.
HRESULT COPCInternalServer::FillItemProperties(IOPCTKAddressSpace2* addressSpace, LPCWSTR itemID,
                                               BOOL withValues, DWORD count,
                                               const DWORD* propertyIds,
                                               OPCITEMPROPERTIES* properties) {
  *properties = OPCITEMPROPERTIES{};
  // Every property the item has, with descriptions and types.
  DWORD available = 0;
  DWORD* availableIds = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* types = nullptr;
  HRESULT hr = addressSpace->QueryAvailableProperties(itemID, &available, &availableIds,
                                                      &descriptions, &types);
  // A failed query is recorded in the struct too, so callers that keep going, like GetProperties,
  // still report it per item.
  if (FAILED(hr)) {
    properties->hrErrorID = hr;
    return hr;
  }
  // Frees the arrays from QueryAvailableProperties on every return path after this point.
  struct Freer {
    DWORD count;
    DWORD* ids;
    LPWSTR* descriptions;
    VARTYPE* types;
    ~Freer() {
      for (DWORD i = 0; descriptions != nullptr && i < count; ++i) CoTaskMemFree(descriptions[i]);
      CoTaskMemFree(ids);
      CoTaskMemFree(descriptions);
      CoTaskMemFree(types);
    }
  } freer{available, availableIds, descriptions, types};

  const DWORD wanted = count == 0 ? available : count;
  const DWORD* wantedIds = count == 0 ? availableIds : propertyIds;
  // An item with no properties, asked for all of them, gives an empty struct and S_OK.
  if (wanted == 0) return S_OK;
  auto* records = static_cast<OPCITEMPROPERTY*>(CoTaskMemAlloc(sizeof(OPCITEMPROPERTY) * wanted));
  if (records == nullptr) return E_OUTOFMEMORY;
  std::memset(static_cast<void*>(records), 0, sizeof(OPCITEMPROPERTY) * wanted);
  properties->pItemProperties = records;
  properties->dwNumProperties = wanted;

  LPWSTR* newItemIDs = nullptr;
  HRESULT* idErrors = nullptr;
  VARIANT* values = nullptr;
  HRESULT* valueErrors = nullptr;
  // A failure from either lookup skips the loop and takes the failure path below. The per-record
  // arrays are indexed in the same order as wantedIds.
  hr = addressSpace->LookupItemIDs(itemID, wanted, wantedIds, &newItemIDs, &idErrors);
  if (SUCCEEDED(hr) && withValues) {
    hr = addressSpace->GetItemProperties(m_Scanner.Get(), itemID, wanted, wantedIds, &values,
                                         &valueErrors);
  }
  bool anyFailed = false;
  for (DWORD i = 0; SUCCEEDED(hr) && i < wanted; ++i) {
    OPCITEMPROPERTY& record = records[i];
    record.dwPropertyID = wantedIds[i];
    // Each record's variant is initialised before any skip, so FreeItemProperties can clear every
    // record safely.
    VariantInit(&record.vValue);
    DWORD index = 0;
    while (index < available && availableIds[index] != wantedIds[i]) ++index;
    if (index == available) {
      record.hrErrorID = OPC_E_INVALID_PID;
      anyFailed = true;
      continue;
    }
    record.vtDataType = types[index];
    record.szDescription = TaskMemString(WideView(descriptions[index]));
    if (record.szDescription == nullptr) hr = E_OUTOFMEMORY;
    // Properties without an item ID of their own (1 to 6) leave it null.
    if (SUCCEEDED(idErrors[i])) record.szItemID = std::exchange(newItemIDs[i], nullptr);
    if (withValues) {
      record.hrErrorID = valueErrors[i];
      // The variant is moved bitwise and its source reset, so clearing values afterwards cannot
      // free what the record now owns.
      record.vValue = values[i];
      VariantInit(&values[i]);
      if (FAILED(valueErrors[i])) anyFailed = true;
    }
  }
  // Frees what was not moved into records: unused item ID strings, cleared variants, then the
  // arrays.
  for (DWORD i = 0; newItemIDs != nullptr && i < wanted; ++i) CoTaskMemFree(newItemIDs[i]);
  for (DWORD i = 0; values != nullptr && i < wanted; ++i) (void)VariantClear(&values[i]);
  CoTaskMemFree(newItemIDs);
  CoTaskMemFree(idErrors);
  CoTaskMemFree(values);
  CoTaskMemFree(valueErrors);
  if (FAILED(hr)) {
    FreeItemProperties(properties);
    return hr;
  }
  if (anyFailed) properties->hrErrorID = S_FALSE;
  return anyFailed ? S_FALSE : S_OK;
}

// Returns one OPCITEMPROPERTIES per item ID in task memory, with null IDs treated as empty. Only
// E_OUTOFMEMORY aborts the whole call. Any other per-item result other than S_OK makes the overall
// result S_FALSE, and the details stay in each item's hrErrorID.
HRESULT COPCInternalServer::GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs,
                                          BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                                          DWORD* pdwPropertyIDs,
                                          OPCITEMPROPERTIES** ppItemProperties) {
  ZV_SERVER_CALL(trace, IOPCBrowse, GetProperties);
  trace.Args("dwItemCount = %u, bReturnPropertyValues = %d, dwPropertyCount = %u",
             static_cast<unsigned>(dwItemCount), static_cast<int>(bReturnPropertyValues),
             static_cast<unsigned>(dwPropertyCount));
  if (ppItemProperties != nullptr) *ppItemProperties = nullptr;
  if (dwItemCount == 0 || pszItemIDs == nullptr || ppItemProperties == nullptr ||
      (dwPropertyCount != 0 && pdwPropertyIDs == nullptr)) {
    ZV_TRACE(1, "COPCInternalServer::_GetProperties: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  auto* items =
      static_cast<OPCITEMPROPERTIES*>(CoTaskMemAlloc(sizeof(OPCITEMPROPERTIES) * dwItemCount));
  if (items == nullptr) return trace.Result(E_OUTOFMEMORY);
  std::memset(static_cast<void*>(items), 0, sizeof(OPCITEMPROPERTIES) * dwItemCount);
  HRESULT result = S_OK;
  for (DWORD i = 0; i < dwItemCount; ++i) {
    hr = FillItemProperties(addressSpace.Get(), pszItemIDs[i] != nullptr ? pszItemIDs[i] : u"",
                            bReturnPropertyValues, dwPropertyCount, pdwPropertyIDs, &items[i]);
    if (hr == E_OUTOFMEMORY) {
      // Item i is included. FillItemProperties leaves a failed record empty, and freeing an empty
      // or zeroed record does nothing.
      for (DWORD j = 0; j <= i; ++j) FreeItemProperties(&items[j]);
      CoTaskMemFree(items);
      return trace.Result(E_OUTOFMEMORY);
    }
    if (hr != S_OK) result = S_FALSE;
  }
  *ppItemProperties = items;
  return trace.Result(result);
}

// Browses the children of szItemID in pages. The continuation point is read from the caller and
// replaced on success by the address space's next one, or by null when it is empty. Properties are
// filled only for elements that are items, and only when some are asked for. A failure after
// browsing frees everything built here and leaves the caller's continuation point untouched.
HRESULT COPCInternalServer::Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint,
                                   DWORD dwMaxElementsReturned, OPCBROWSEFILTER dwBrowseFilter,
                                   LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                                   BOOL bReturnAllProperties, BOOL bReturnPropertyValues,
                                   DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                   BOOL* pbMoreElements, DWORD* pdwCount,
                                   OPCBROWSEELEMENT** ppBrowseElements) {
  ZV_SERVER_CALL(trace, IOPCBrowse, Browse);
  trace.Args("szItemID = \"%s\", dwMaxElementsReturned = %u, dwBrowseFilter = %u, "
             "szElementNameFilter = \"%s\", bReturnAllProperties = %d, "
             "bReturnPropertyValues = %d, dwPropertyCount = %u",
             Utf8(szItemID).c_str(), static_cast<unsigned>(dwMaxElementsReturned),
             static_cast<unsigned>(dwBrowseFilter), Utf8(szElementNameFilter).c_str(),
             static_cast<int>(bReturnAllProperties), static_cast<int>(bReturnPropertyValues),
             static_cast<unsigned>(dwPropertyCount));
  if (pbMoreElements != nullptr) *pbMoreElements = FALSE;
  if (pdwCount != nullptr) *pdwCount = 0;
  if (ppBrowseElements != nullptr) *ppBrowseElements = nullptr;
  if (pszContinuationPoint == nullptr || pbMoreElements == nullptr || pdwCount == nullptr ||
      ppBrowseElements == nullptr || (dwPropertyCount != 0 && pdwPropertyIDs == nullptr)) {
    ZV_TRACE(1, "COPCInternalServer::_Browse: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  ComPtr<IOPCTKAddressSpace2> addressSpace;
  HRESULT hr = AddressSpace(&addressSpace);
  if (FAILED(hr)) return trace.Result(hr);
  WString continuation;
  BOOL more = FALSE;
  std::vector<COPCBrowseElement> elements;
  try {
    continuation.assign(WideView(*pszContinuationPoint));
    hr = addressSpace->Browse(WideView(szItemID), &continuation, dwMaxElementsReturned,
                              dwBrowseFilter, WideView(szElementNameFilter),
                              WideView(szVendorFilter), &more, &elements);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return trace.Result(hr);

  LPWSTR nextPoint = nullptr;
  if (!continuation.empty()) {
    nextPoint = TaskMemString(continuation);
    if (nextPoint == nullptr) return trace.Result(E_OUTOFMEMORY);
  }
  const DWORD count = static_cast<DWORD>(elements.size());
  OPCBROWSEELEMENT* records = nullptr;
  if (count != 0) {
    records = static_cast<OPCBROWSEELEMENT*>(CoTaskMemAlloc(sizeof(OPCBROWSEELEMENT) * count));
    if (records == nullptr) {
      CoTaskMemFree(nextPoint);
      return trace.Result(E_OUTOFMEMORY);
    }
    std::memset(static_cast<void*>(records), 0, sizeof(OPCBROWSEELEMENT) * count);
  }
  // bReturnAllProperties wins over dwPropertyCount: it passes a count of 0, which asks
  // FillItemProperties for every available property.
  const bool withProperties = bReturnAllProperties || dwPropertyCount != 0;
  for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
    const COPCBrowseElement& element = elements[i];
    OPCBROWSEELEMENT& record = records[i];
    record.szName = TaskMemString(element.m_Name);
    record.szItemID = TaskMemString(element.m_ItemID);
    record.dwFlagValue = (element.m_HasChildren ? OPC_BROWSE_HASCHILDREN : 0) |
                         (element.m_IsItem ? OPC_BROWSE_ISITEM : 0);
    if (record.szName == nullptr || record.szItemID == nullptr) hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && withProperties && element.m_IsItem) {
      const HRESULT filled = FillItemProperties(
          addressSpace.Get(), record.szItemID, bReturnPropertyValues,
          bReturnAllProperties ? 0 : dwPropertyCount, pdwPropertyIDs, &record.ItemProperties);
      // Any other property failure stays in the element's own hrErrorID and does not fail the
      // browse.
      if (filled == E_OUTOFMEMORY) hr = E_OUTOFMEMORY;
    }
  }
  if (FAILED(hr)) {
    // Records are zeroed, so those the loop never reached are freed harmlessly.
    for (DWORD i = 0; i < count; ++i) FreeBrowseElement(&records[i]);
    CoTaskMemFree(records);
    CoTaskMemFree(nextPoint);
    return trace.Result(hr);
  }
  // The point passed in was the caller's; the next one replaces it.
  CoTaskMemFree(*pszContinuationPoint);
  *pszContinuationPoint = nextPoint;
  *pbMoreElements = more;
  *pdwCount = count;
  *ppBrowseElements = records;
  return trace.Result(S_OK);
}

// --- IOPCItemIO ---

namespace {

// Maps an item's error of the temporary group to what IOPCItemIO reports.
HRESULT ItemIOError(HRESULT error, LPCWSTR itemID, bool write) {
  if (SUCCEEDED(error)) return error;
  if (itemID == nullptr || itemID[0] == 0) return OPC_E_INVALIDITEMID;
  if (error == OPC_E_BADTYPE || error == OPC_E_BADRIGHTS) return error;
  if (write && error == DISP_E_OVERFLOW) return error;
  return OPC_E_UNKNOWNITEMID;
}

}  // namespace

// Reads item IDs without a client group. A temporary active group is created with a generated
// name. Each ID becomes an item whose client handle is its index. Items that were added are read
// with their own MaxAge, the group is removed again, and the results are placed back by index.
// Items that failed get a mapped error and an empty value, and any such failure makes the result
// S_FALSE.
HRESULT COPCInternalServer::Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge,
                                 VARIANT** ppvValues, WORD** ppwQualities,
                                 FILETIME** ppftTimeStamps, HRESULT** ppErrors) {
  ZV_SERVER_CALL(trace, IOPCItemIO, Read);
  trace.Args("dwCount = %u", static_cast<unsigned>(dwCount));
  if (ppvValues != nullptr) *ppvValues = nullptr;
  if (ppwQualities != nullptr) *ppwQualities = nullptr;
  if (ppftTimeStamps != nullptr) *ppftTimeStamps = nullptr;
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (dwCount == 0 || pszItemIDs == nullptr || pdwMaxAge == nullptr || ppvValues == nullptr ||
      ppwQualities == nullptr || ppftTimeStamps == nullptr || ppErrors == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_Read: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  TaskArrays arrays;
  auto* values = arrays.Alloc<VARIANT>(dwCount);
  auto* qualities = arrays.Alloc<WORD>(dwCount);
  auto* timeStamps = arrays.Alloc<FILETIME>(dwCount);
  auto* errors = arrays.Alloc<HRESULT>(dwCount);
  if (values == nullptr || qualities == nullptr || timeStamps == nullptr || errors == nullptr) {
    return trace.Result(E_OUTOFMEMORY);
  }
  // Every output variant starts empty, so the failure path can clear all of them, including ones
  // never filled.
  for (DWORD i = 0; i < dwCount; ++i) VariantInit(&values[i]);

  // 1. A temporary group with a generated name.
  OPCHANDLE groupHandle = 0;
  DWORD revised = 0;
  ComPtr<IOPCItemMgt> group;
  // The group uses a requested rate of 50, client handle 0, the current local time bias and no
  // deadband; its revised rate is not used.
  HRESULT hr = AddGroup(nullptr, TRUE, 50, 0, nullptr, nullptr, GetLCID(), &groupHandle, &revised,
                        IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(group.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return trace.Result(hr);
  // 2. One item per ID, its client handle its index.
  std::vector<OPCITEMDEF> definitions(dwCount);
  for (DWORD i = 0; i < dwCount; ++i) {
    definitions[i] = OPCITEMDEF{};
    definitions[i].szAccessPath = const_cast<LPWSTR>(u"");
    definitions[i].szItemID = const_cast<LPWSTR>(pszItemIDs[i] != nullptr ? pszItemIDs[i] : u"");
    definitions[i].bActive = TRUE;
    definitions[i].hClient = i;
    definitions[i].vtRequestedDataType = VT_EMPTY;
  }
  OPCITEMRESULT* added = nullptr;
  HRESULT* addErrors = nullptr;
  hr = group->AddItems(dwCount, definitions.data(), &added, &addErrors);
  if (SUCCEEDED(hr)) {
    // 3. The items that were added are read by their MaxAge.
    std::vector<OPCHANDLE> handles;
    std::vector<DWORD> maxAges;
    std::vector<DWORD> indexes;
    for (DWORD i = 0; i < dwCount; ++i) {
      // Every item gets an error from AddItems here; items that were added have it replaced by
      // their read result below.
      errors[i] = ItemIOError(addErrors[i], pszItemIDs[i], false);
      if (SUCCEEDED(addErrors[i])) {
        handles.push_back(added[i].hServer);
        maxAges.push_back(pdwMaxAge[i]);
        indexes.push_back(i);
      }
    }
    if (!handles.empty()) {
      ComPtr<IOPCSyncIO2> sync;
      VARIANT* readValues = nullptr;
      WORD* readQualities = nullptr;
      FILETIME* readTimeStamps = nullptr;
      HRESULT* readErrors = nullptr;
      hr = group.As(&sync);
      if (SUCCEEDED(hr)) {
        hr = sync->ReadMaxAge(static_cast<DWORD>(handles.size()), handles.data(), maxAges.data(),
                              &readValues, &readQualities, &readTimeStamps, &readErrors);
      }
      if (SUCCEEDED(hr)) {
        for (size_t k = 0; k < indexes.size(); ++k) {
          const DWORD i = indexes[k];
          // Values are copied bitwise, so the variant contents now belong to values. readValues is
          // only freed afterwards, never cleared, so nothing is freed twice.
          values[i] = readValues[k];
          qualities[i] = readQualities[k];
          timeStamps[i] = readTimeStamps[k];
          errors[i] = ItemIOError(readErrors[k], pszItemIDs[i], false);
        }
      }
      CoTaskMemFree(readValues);
      CoTaskMemFree(readQualities);
      CoTaskMemFree(readTimeStamps);
      CoTaskMemFree(readErrors);
    }
  }
  CoTaskMemFree(added);
  CoTaskMemFree(addErrors);
  // 5. The temporary group goes.
  group.Reset();
  (void)RemoveGroup(groupHandle, FALSE);
  // A failing AddItems, interface query or ReadMaxAge fails the whole call; the variants are
  // cleared and TaskArrays frees the arrays.
  if (FAILED(hr)) {
    for (DWORD i = 0; i < dwCount; ++i) (void)VariantClear(&values[i]);
    return trace.Result(hr);
  }
  HRESULT result = S_OK;
  for (DWORD i = 0; i < dwCount; ++i) {
    if (FAILED(errors[i])) result = S_FALSE;
  }
  // Ownership of the four arrays passes to the caller, who must free them and clear the variants.
  arrays.Release();
  *ppvValues = values;
  *ppwQualities = qualities;
  *ppftTimeStamps = timeStamps;
  *ppErrors = errors;
  return trace.Result(result);
}

// Writes values, qualities and timestamps to item IDs through a temporary group, in the same steps
// as Read. Write errors are mapped with the write rules, so overflow is reported as
// DISP_E_OVERFLOW.
HRESULT COPCInternalServer::WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT,
                                     HRESULT** ppErrors) {
  ZV_SERVER_CALL(trace, IOPCItemIO, WriteVQT);
  trace.Args("dwCount = %u", static_cast<unsigned>(dwCount));
  if (ppErrors != nullptr) *ppErrors = nullptr;
  if (dwCount == 0 || pszItemIDs == nullptr || pItemVQT == nullptr || ppErrors == nullptr) {
    ZV_TRACE(1, "COPCInternalServer::_WriteVQT: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  TaskArrays arrays;
  auto* errors = arrays.Alloc<HRESULT>(dwCount);
  if (errors == nullptr) return trace.Result(E_OUTOFMEMORY);

  OPCHANDLE groupHandle = 0;
  DWORD revised = 0;
  ComPtr<IOPCItemMgt> group;
  HRESULT hr = AddGroup(nullptr, TRUE, 50, 0, nullptr, nullptr, GetLCID(), &groupHandle, &revised,
                        IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(group.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return trace.Result(hr);
  std::vector<OPCITEMDEF> definitions(dwCount);
  for (DWORD i = 0; i < dwCount; ++i) {
    // OPCITEMDEF is value-initialised, so vtRequestedDataType is VT_EMPTY, as Read sets
    // explicitly.
    definitions[i] = OPCITEMDEF{};
    definitions[i].szAccessPath = const_cast<LPWSTR>(u"");
    definitions[i].szItemID = const_cast<LPWSTR>(pszItemIDs[i] != nullptr ? pszItemIDs[i] : u"");
    definitions[i].bActive = TRUE;
    definitions[i].hClient = i;
  }
  OPCITEMRESULT* added = nullptr;
  HRESULT* addErrors = nullptr;
  hr = group->AddItems(dwCount, definitions.data(), &added, &addErrors);
  if (SUCCEEDED(hr)) {
    std::vector<OPCHANDLE> handles;
    std::vector<OPCITEMVQT> vqts;
    std::vector<DWORD> indexes;
    for (DWORD i = 0; i < dwCount; ++i) {
      errors[i] = ItemIOError(addErrors[i], pszItemIDs[i], true);
      if (SUCCEEDED(addErrors[i])) {
        handles.push_back(added[i].hServer);
        vqts.push_back(pItemVQT[i]);  // a shallow copy: the values stay the caller's
        indexes.push_back(i);
      }
    }
    if (!handles.empty()) {
      ComPtr<IOPCSyncIO2> sync;
      HRESULT* writeErrors = nullptr;
      hr = group.As(&sync);
      if (SUCCEEDED(hr)) {
        hr = sync->WriteVQT(static_cast<DWORD>(handles.size()), handles.data(), vqts.data(),
                            &writeErrors);
      }
      if (SUCCEEDED(hr)) {
        for (size_t k = 0; k < indexes.size(); ++k) {
          errors[indexes[k]] = ItemIOError(writeErrors[k], pszItemIDs[indexes[k]], true);
        }
      }
      CoTaskMemFree(writeErrors);
    }
  }
  CoTaskMemFree(added);
  CoTaskMemFree(addErrors);
  group.Reset();
  (void)RemoveGroup(groupHandle, FALSE);
  // On failure only the errors array exists, and TaskArrays frees it.
  if (FAILED(hr)) return trace.Result(hr);
  HRESULT result = S_OK;
  for (DWORD i = 0; i < dwCount; ++i) {
    if (FAILED(errors[i])) result = S_FALSE;
  }
  arrays.Release();
  *ppErrors = errors;
  return trace.Result(result);
}

// --- IOPCTKServer: the engine services are the group owner's ---

HRESULT COPCInternalServer::ResolveItemID(LPCWSTR szItemID, LPCWSTR szAccessPath, IOPCTKTag** tag,
                                          DWORD* propertyId) {
  // These engine calls go through the group owner; before Initialize there is none and each
  // returns E_FAIL.
  if (!m_GroupOwner) return E_FAIL;
  return m_GroupOwner->ResolveItemID(szItemID, szAccessPath, tag, propertyId);
}

HRESULT COPCInternalServer::ReleaseTag(IOPCTKTag* tag) {
  return m_GroupOwner ? m_GroupOwner->ReleaseTag(tag) : E_FAIL;
}

HRESULT COPCInternalServer::ReadDevice(DWORD count, IOPCTKTag* const* tags,
                                       const DWORD* propertyIds, VARIANT* values,
                                       WORD* qualities, FILETIME* timeStamps, HRESULT* errors) {
  if (!m_GroupOwner) return E_FAIL;
  return m_GroupOwner->ReadDevice(count, tags, propertyIds, values, qualities, timeStamps, errors);
}

HRESULT COPCInternalServer::WriteDevice(DWORD count, IOPCTKTag* const* tags, const VARIANT* values,
                                        const WORD* qualities, const FILETIME* timeStamps,
                                        HRESULT* errors) {
  if (!m_GroupOwner) return E_FAIL;
  return m_GroupOwner->WriteDevice(count, tags, values, qualities, timeStamps, errors);
}

// Unlike the calls above, this one reads m_Scanner directly and needs no owner.
HRESULT COPCInternalServer::GetScanner(IOPCTKScanner** scanner) {
  return m_Scanner.CopyTo(scanner);
}

HRESULT COPCInternalServer::GetDASettings(OPCTKDASettings* settings) {
  if (settings == nullptr) return E_POINTER;
  *settings = m_Settings;
  return S_OK;
}

// Counting goes through the owner's shared counter cache.
HRESULT COPCInternalServer::CountCall(const char* counterName) {
  return m_GroupOwner ? m_GroupOwner->CountCall(counterName) : E_FAIL;
}

HRESULT COPCInternalServer::CountAddedItems(DWORD requested, DWORD added, DWORD failed) {
  return m_GroupOwner ? m_GroupOwner->CountAddedItems(requested, added, failed) : E_FAIL;
}

HRESULT COPCInternalServer::SetLastUpdateTime(const FILETIME& time) {
  return m_GroupOwner ? m_GroupOwner->SetLastUpdateTime(time) : E_FAIL;
}

// --- COPCServer ---

namespace {

// A group of a client's server: the client may keep it after it released the server, and the
// process must not end under it.
class COPCClientGroup : public COPCGroup {
 public:
  // Each client group holds a module lock for its whole life, independent of the server's own
  // lock.
  COPCClientGroup() { LockModule(); }
  ~COPCClientGroup() override { UnlockModule(); }
};

}  // namespace

// Used by AddGroup: this server's groups are COPCClientGroup objects, so each one keeps the
// process alive.
HRESULT COPCServer::CreateGroup(ComPtr<COPCGroup>* group) {
  ComPtr<COPCClientGroup> created;
  const HRESULT hr = CreateComObject(&created);
  *group = std::move(created);
  return hr;
}

// Connects a new server to its component in order: locate the component, lock its DA subcomponent,
// get the DA interface, configuration, scanner and settings, Initialize, then register with the
// subcomponent. Each step's failure returns at once. The destructor undoes only what was recorded:
// m_LockedComponent, m_DAComponent and m_ModuleLocked.
HRESULT COPCServer::FinalConstruct() {
  CLSID id{};
  HRESULT hr = GetComponentID(&id);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "GetComponentID() failed");
    return hr;
  }
  ComPtr<IOPCTKComponent> component;
  hr = RequestComponent(id, component.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && !component) hr = E_FAIL;
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "RequestComponent() failed");
    return hr;
  }
  ComPtr<IOPCTKSubcomponent> subcomponent;
  hr = component->LockSubcomponent(OPCTK_SUBCOMPID_DA, subcomponent.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "LockComponent() failed");
    return hr;
  }
  m_LockedComponent = component;  // the destructor unlocks from here on
  ComPtr<IOPCTKDAComponent> daComponent;
  // A subcomponent call that returns success but no object counts as a failure.
  hr = subcomponent ? subcomponent.As(&daComponent) : E_FAIL;
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "LockComponent() failed");
    return hr;
  }
  // The configuration the component loaded is the one this server serves.
  ComPtr<IOPCTKConfiguration> configuration;
  hr = component->GetConfiguration(configuration.ReleaseAndGetAddressOf());
  // A missing configuration fails construction, although only its presence is checked here.
  if (SUCCEEDED(hr) && !configuration) hr = E_FAIL;
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "RefreshConfiguration() failed");
    return hr;
  }
  ComPtr<IOPCTKScanner> scanner;
  hr = component->GetScanner(scanner.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr) && !scanner) hr = E_FAIL;
  OPCTKDASettings settings;
  if (SUCCEEDED(hr)) hr = daComponent->GetDASettings(&settings);
  // Initialize creates the group owner from the scanner and the DA settings; it must succeed
  // before the server is registered.
  if (SUCCEEDED(hr)) hr = Initialize(scanner.Get(), settings);
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "GetScanner() failed");
    return hr;
  }
  // Registration comes last, after the server is fully set up. m_DAComponent is kept only on
  // success, so the destructor removes only a server that was actually added.
  hr = daComponent->AddServer(static_cast<IOPCTKDAServer*>(this));
  if (FAILED(hr)) {
    ZV_TRACE_HR(0, hr, "AddServer() failed");
    return hr;
  }
  m_DAComponent = std::move(daComponent);
  // The module lock is taken only after every step succeeded, and the flag tells the destructor
  // whether to release it.
  LockModule();
  m_ModuleLocked = true;
  return S_OK;
}

COPCServer::~COPCServer() {
  // Out of the subcomponent's set first: it takes references to the servers in its set.
  if (m_DAComponent) (void)m_DAComponent->RemoveServer(static_cast<IOPCTKDAServer*>(this));
  m_DAComponent.Reset();
  // The groups leave while the engine still runs; then the DA lock goes.
  ReleaseGroups();
  // The subcomponent is unlocked only if the lock was taken in FinalConstruct.
  if (m_LockedComponent) (void)m_LockedComponent->UnlockSubcomponent(OPCTK_SUBCOMPID_DA);
  m_LockedComponent.Reset();
  if (m_ModuleLocked) UnlockModule();
}

// The count is read under the read lock and truncated to DWORD.
HRESULT COPCServer::GetGroupCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<DWORD>(GroupCount());
  return S_OK;
}

// Reports the time last stored through the group owner's SetLastUpdateTime.
HRESULT COPCServer::GetLastUpdateTime(FILETIME* time) {
  if (time == nullptr) return E_POINTER;
  *time = LastUpdateTime();
  return S_OK;
}

// The qualified call picks the base class's implementation explicitly.
HRESULT COPCServer::ShutdownRequest(WStringView reason) {
  return COPCInternalServer::ShutdownRequest(reason);
}
