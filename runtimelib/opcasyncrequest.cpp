/*
 * Runs a group's asynchronous reads, writes, refreshes and cancels as scheduled tasks and reports
 * their results. A request is filled by the Set calls and given IDs from two process-wide tables
 * by Activate. Schedule queues it, and a worker runs it through TaskRoutine and Run, which calls
 * the kind's Execute. Each Execute does its read or write, then a Send method deactivates the
 * request and hands a call-back to the group through its subscription. Cancel, Run and the Send
 * methods all end in Deactivate, whose active flag makes the IDs freed once whichever path ends
 * the request.
 */
#include "runtimelib/opcasyncrequest.h"

#include <new>
#include <utility>

#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcgroup.h"
#include "runtimelib/opcsubscription.h"
#include "runtimelib/opctag.h"
#include "runtimelib/threadscheduler.h"

namespace {

// Calls `send(group, clientGroupHandle)` as one delivery of the group's subscription.
template <class Send>
HRESULT Deliver(COPCGroup* group, Send&& send) {
  // The subscription is fetched for each delivery; without one, `send` is never called and E_FAIL
  // is returned, after the caller has already deactivated the request.
  const ComPtr<IOPCTKSubscription> subscription = group->GetSubscription();
  if (!subscription) return E_FAIL;
  // The lambda has no captures, so it converts to a plain function pointer; the context is the
  // address of `send`, which lives in the caller's frame, so it is only valid until Deliver
  // returns.
  return subscription->SendCallback(
      [](void* context, IOPCTKGroup*, OPCHANDLE clientGroup) -> HRESULT {
        return (*static_cast<Send*>(context))(clientGroup);
      },
      &send);
}

void ClearRecords(std::vector<OPCTKItemState>& records) {
  // Frees the VARIANTs that ReadRecords moved into the records; each reading Execute calls this
  // whether or not its call-back went out.
  for (OPCTKItemState& record : records) (void)VariantClear(&record.value);
}

// The master quality (S_FALSE when a record's quality is not GOOD) and master error (S_FALSE
// when a record failed) of a call-back.
void MasterResults(const std::vector<OPCTKItemState>& records, HRESULT* quality, HRESULT* error) {
  *quality = S_OK;
  *error = S_OK;
  // For example, qualities GOOD, BAD, GOOD with every error S_OK give quality S_FALSE and error
  // S_OK; an empty list leaves both S_OK.
  for (const OPCTKItemState& record : records) {
    if (!IsGoodQuality(record.quality)) *quality = S_FALSE;
    if (record.error != S_OK) *error = S_FALSE;
  }
}

}  // namespace

// --- COPCAsyncIDTable ---

COPCAsyncIDTable& COPCAsyncIDTable::TransactionIDs() {
  // Function-local statics, built on first use; transaction IDs and cancel IDs are numbered
  // independently.
  static COPCAsyncIDTable table;
  return table;
}

COPCAsyncIDTable& COPCAsyncIDTable::CancelIDs() {
  static COPCAsyncIDTable table;
  return table;
}

HRESULT COPCAsyncIDTable::Add(IOPCTKAsyncRequest* request, DWORD* id) {
  CWriteLock lock(m_Lock);
  // Only nonzero IDs are handed out, so 0xFFFFFFFF entries means every one is taken and the search
  // below would never end.
  if (m_Requests.size() >= 0xFFFFFFFFu) return E_FAIL;
  DWORD candidate = m_Last;
  // The search starts after the last ID given, not at the lowest free one; e.g. with m_Last
  // 0xFFFFFFFF the candidate wraps to 0, is skipped, and becomes 1, or 2 if 1 is still in use.
  do {
    ++candidate;
  } while (candidate == 0 || m_Requests.count(candidate) != 0);
  try {
    m_Requests.emplace(candidate, request);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // m_Last and *id change only after the insert succeeded, so a failed Add leaves the caller's id
  // as it was.
  m_Last = candidate;
  *id = candidate;
  return S_OK;
}

void COPCAsyncIDTable::Remove(DWORD id) {
  CWriteLock lock(m_Lock);
  m_Requests.erase(id);
}

HRESULT COPCAsyncIDTable::Lookup(DWORD id, IOPCTKAsyncRequest** request) {
  *request = nullptr;
  // The reference is taken while the lock is held, so a Remove cannot run between the find and the
  // AddRef.
  CReadLock lock(m_Lock);
  auto found = m_Requests.find(id);
  if (found == m_Requests.end()) return E_FAIL;
  *request = found->second;
  (*request)->AddRef();
  return S_OK;
}

// --- COPCAsyncRequest: set-up ---

void COPCAsyncRequest::Attach(COPCGroup* group) { m_Group = group; }

void COPCAsyncRequest::SetConnection(DWORD connection, CLIPFORMAT format) {
  m_Connection = connection;
  m_Format = format;
}

HRESULT COPCAsyncRequest::SetSource(DWORD source) {
  if (source != OPC_DS_CACHE && source != OPC_DS_DEVICE) {
    ZV_TRACE(1, "COPCAsyncRequest::SetSource: invalid Source (%d)", static_cast<int>(source));
    return E_INVALIDARG;
  }
  m_Source = source;
  return S_OK;
}

HRESULT COPCAsyncRequest::SetItems(DWORD count, const OPCHANDLE* handles, HRESULT* errors,
                                   DWORD* validCount) {
  *validCount = 0;
  try {
    // Reserving both vectors first means the push_backs below cannot throw, so an allocation
    // failure is reported before any handle is looked up.
    m_Handles.reserve(count);
    m_Positions.reserve(count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IOPCTKItem> item;
    // Each entry's result comes straight from the group's lookup; failed entries are skipped, so
    // handles {a, bad, c} give m_Handles {a, c} and m_Positions {0, 2}.
    errors[i] = m_Group->GetItem(handles[i], item.ReleaseAndGetAddressOf());
    if (FAILED(errors[i])) continue;
    m_Handles.push_back(handles[i]);  // within the capacity reserved
    m_Positions.push_back(i);
  }
  *validCount = static_cast<DWORD>(m_Handles.size());
  return S_OK;
}

HRESULT COPCAsyncRequest::Activate() {
  DWORD transactionId = 0;
  DWORD cancelId = 0;
  // The transaction ID is taken first; if the cancel ID or the pending-map step fails, what was
  // added is removed again, and cancelId stays 0 when its own Add failed.
  HRESULT hr = COPCAsyncIDTable::TransactionIDs().Add(this, &transactionId);
  if (FAILED(hr)) return hr;
  hr = COPCAsyncIDTable::CancelIDs().Add(this, &cancelId);
  if (SUCCEEDED(hr)) hr = m_Group->AddPendingRequest(cancelId, this);
  if (FAILED(hr)) {
    COPCAsyncIDTable::TransactionIDs().Remove(transactionId);
    if (cancelId != 0) COPCAsyncIDTable::CancelIDs().Remove(cancelId);
    return hr;
  }
  // IDs and the active flag are stored together only after every step succeeded, so Run, Cancel
  // and Deactivate treat a half-activated request as inactive.
  CWriteLock lock(m_Lock);
  m_TransactionId = transactionId;
  m_CancelId = cancelId;
  m_Active = true;
  return S_OK;
}

HRESULT COPCAsyncRequest::Schedule(COPCThreadScheduler* scheduler) {
  DWORD task = 0;
  {
    CWriteLock lock(m_Lock);
    m_Scheduler = scheduler;
    // The task can start before Schedule returns; it finds its handle under this lock.
    if (scheduler != nullptr &&
        scheduler->Schedule(&TaskRoutine, this, FILETIME{}, 0, &task, GetUnknown())) {
      m_Task = task;
      return S_OK;
    }
  }
  // The lock scope has ended, so Deactivate can take the write lock and undo what Activate added.
  ZV_TRACE(0, "COPCAsyncRequest::Schedule: Schedule failed");
  Deactivate();
  return E_FAIL;
}

void COPCAsyncRequest::Deactivate() {
  DWORD transactionId;
  DWORD cancelId;
  {
    CWriteLock lock(m_Lock);
    // Run, Cancel and each Send may all reach this; the flag lets only the first caller free the
    // IDs.
    if (!m_Active) return;
    m_Active = false;
    transactionId = m_TransactionId;
    cancelId = m_CancelId;
  }
  // The tables and the group are called after the request lock is released, so it is never held
  // while their locks are taken.
  COPCAsyncIDTable::TransactionIDs().Remove(transactionId);
  COPCAsyncIDTable::CancelIDs().Remove(cancelId);
  m_Group->RemovePendingRequest(cancelId);
}

// --- COPCAsyncRequest: running and cancelling ---

HRESULT COPCAsyncRequest::TaskRoutine(void* context) {
  TaskRoutineTrace trace("COPCAsyncRequest::TaskRoutine");
  // The context is the request pointer handed to the scheduler in Schedule.
  return trace.Result(static_cast<COPCAsyncRequest*>(context)->Run());
}

HRESULT COPCAsyncRequest::Run() {
  {
    CReadLock lock(m_Lock);
    // S_FALSE with no work and no call-back.
    if (!m_Active) return S_FALSE;  // cancelled, or its group removed
  }
  // When Execute reached a Send, the request is already inactive and the Deactivate below does
  // nothing; it matters for paths that return earlier, such as an allocation failure or a Cancel2
  // whose target was not cancelled.
  const HRESULT hr = Execute();
  Deactivate();  // a request that failed before its call-back still goes
  return hr;
}

HRESULT COPCAsyncRequest::Cancel() {
  DWORD task;
  COPCThreadScheduler* scheduler;
  {
    CReadLock lock(m_Lock);
    // A request that has ended or was never activated is reported as not cancelled.
    if (!m_Active) return S_FALSE;
    task = m_Task;
    scheduler = m_Scheduler;
  }
  // Never with wait: the run may be the call-back from inside which this cancel was asked.
  if (task == 0 || scheduler == nullptr || !scheduler->Cancel(task, FALSE)) return S_FALSE;
  // Deactivation happens only after the scheduler confirmed it removed the task, so a request
  // whose run has begun keeps its IDs until that run ends.
  Deactivate();
  return S_OK;
}

HRESULT COPCAsyncRequest::GetIDs(DWORD* transactionId, DWORD* cancelId,
                                 DWORD* clientTransactionId) {
  CReadLock lock(m_Lock);
  // Any out pointer may be null to skip that value.
  if (transactionId != nullptr) *transactionId = m_TransactionId;
  if (cancelId != nullptr) *cancelId = m_CancelId;
  if (clientTransactionId != nullptr) *clientTransactionId = m_ClientTransactionId;
  return S_OK;
}

// A plain pointer comparison against the group given to Attach.
bool COPCAsyncRequest::BelongsTo(const COPCGroup* group) { return m_Group.Get() == group; }

// --- COPCAsyncRequest: work and call-backs ---

HRESULT COPCAsyncRequest::TakeActiveItems() {
  try {
    // At run time the valid entries are replaced by the group's current active items; m_Positions
    // is left as SetItems made it.
    m_Handles = m_Group->GetActiveItemHandles();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCAsyncRequest::ReadRecords(OPCDATASOURCE source, const DWORD* maxAges,
                                      std::vector<OPCTKItemState>* records) {
  const DWORD count = static_cast<DWORD>(m_Handles.size());
  std::vector<OPCHANDLE> clientHandles;
  std::vector<VARIANT> values;
  std::vector<WORD> qualities;
  std::vector<FILETIME> timeStamps;
  std::vector<HRESULT> errors;
  try {
    records->resize(count);
    clientHandles.resize(count);
    values.resize(count);
    // Qualities start BAD and errors E_FAIL, so an entry that ReadItems leaves unset still reports
    // a failed, bad-quality read.
    qualities.assign(count, OPC_QUALITY_BAD);
    timeStamps.resize(count);
    errors.assign(count, E_FAIL);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Values start VT_EMPTY, so ClearRecords can free every record whether or not it was read.
  for (VARIANT& value : values) VariantInit(&value);
  HRESULT hr = S_OK;
  // With no entries the group is not called and the records list is empty.
  if (count != 0) {
    hr = m_Group->ReadItems(count, m_Handles.data(), source, maxAges, clientHandles.data(),
                            values.data(), qualities.data(), timeStamps.data(), errors.data());
  }
  for (DWORD i = 0; i < count; ++i) {
    OPCTKItemState& record = (*records)[i];
    record.hClient = clientHandles[i];
    // The VARIANT is copied bitwise, so its resources now belong to the record and `values` is
    // never cleared.
    record.value = values[i];  // taken over
    record.quality = qualities[i];
    record.timeStamp = timeStamps[i];
    // A failed ReadItems call replaces every entry's error: a call that returns hr sets each
    // record's error to hr.
    record.error = FAILED(hr) ? hr : errors[i];
  }
  return S_OK;  // a failed read is reported per item
}

HRESULT COPCAsyncRequest::SendReadComplete(std::vector<OPCTKItemState>& records) {
  HRESULT quality;
  HRESULT error;
  // The master results are worked out before deactivation and go to the group with the client's
  // transaction ID.
  MasterResults(records, &quality, &error);
  Deactivate();  // before the client hears of it: a completed request cannot be cancelled
  return Deliver(m_Group.Get(), [&](OPCHANDLE clientGroup) {
    return m_Group->SendReadComplete(m_ClientTransactionId, clientGroup, quality, error,
                                     static_cast<DWORD>(records.size()), records.data());
  });
}

HRESULT COPCAsyncRequest::SendRefresh(std::vector<OPCTKItemState>& records) {
  HRESULT quality;
  HRESULT error;
  MasterResults(records, &quality, &error);
  Deactivate();
  return Deliver(m_Group.Get(), [&](OPCHANDLE clientGroup) {
    // A refresh is reported through OnDataChange, with the same master quality and error a read
    // would have.
    return m_Group->OnDataChange(m_ClientTransactionId, clientGroup, quality, error,
                                 static_cast<DWORD>(records.size()), records.data());
  });
}

HRESULT COPCAsyncRequest::SendWriteComplete(const std::vector<HRESULT>& errors) {
  std::vector<OPCHANDLE> clientHandles;
  try {
    // Value-initialised, so an entry whose client-handle lookup fails is sent with handle 0.
    clientHandles.resize(m_Handles.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  HRESULT error = S_OK;
  for (size_t i = 0; i < m_Handles.size(); ++i) {
    (void)m_Group->GetClientHandle(m_Handles[i], &clientHandles[i]);
    // errors holds one result per entry of m_Handles, since WriteValues sizes it that way; any
    // result other than S_OK makes the master error S_FALSE.
    if (errors[i] != S_OK) error = S_FALSE;
  }
  Deactivate();
  return Deliver(m_Group.Get(), [&](OPCHANDLE clientGroup) {
    return m_Group->SendWriteComplete(m_ClientTransactionId, clientGroup, error,
                                      static_cast<DWORD>(errors.size()), clientHandles.data(),
                                      errors.data());
  });
}

HRESULT COPCAsyncRequest::SendStream(std::vector<OPCTKItemState>& records) {
  // The server transaction ID is read under the lock before Deactivate, and the 1.0 stream is
  // addressed by m_Connection rather than by the client's transaction ID.
  DWORD transactionId = 0;
  (void)GetIDs(&transactionId, nullptr, nullptr);
  Deactivate();
  return Deliver(m_Group.Get(), [&](OPCHANDLE clientGroup) {
    return m_Group->SendDataStream(m_Connection, transactionId, clientGroup,
                                   static_cast<DWORD>(records.size()), records.data());
  });
}

HRESULT COPCAsyncRequest::SendWriteStream(const std::vector<HRESULT>& errors) {
  DWORD transactionId = 0;
  (void)GetIDs(&transactionId, nullptr, nullptr);
  std::vector<OPCHANDLE> clientHandles;
  try {
    clientHandles.resize(m_Handles.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Client handles are gathered as in SendWriteComplete, but a write stream carries no master
  // error.
  for (size_t i = 0; i < m_Handles.size(); ++i) {
    (void)m_Group->GetClientHandle(m_Handles[i], &clientHandles[i]);
  }
  Deactivate();
  return Deliver(m_Group.Get(), [&](OPCHANDLE clientGroup) {
    return m_Group->SendWriteStream(m_Connection, transactionId, clientGroup,
                                    static_cast<DWORD>(errors.size()), clientHandles.data(),
                                    errors.data());
  });
}

// --- The kinds ---

HRESULT COPCAsyncRead::Execute() {
  std::vector<OPCTKItemState> records;
  // Reads from the source SetSource chose, with no max ages, and sends the records as a 1.0 data
  // stream.
  HRESULT hr = ReadRecords(static_cast<OPCDATASOURCE>(m_Source), nullptr, &records);
  if (SUCCEEDED(hr)) hr = SendStream(records);
  ClearRecords(records);
  return hr;
}

HRESULT COPCAsyncRefresh::Execute() {
  std::vector<OPCTKItemState> records;
  // A refresh reads the group's active items at run time, not entries given at set-up.
  HRESULT hr = TakeActiveItems();
  if (SUCCEEDED(hr)) hr = ReadRecords(static_cast<OPCDATASOURCE>(m_Source), nullptr, &records);
  if (SUCCEEDED(hr)) hr = SendStream(records);
  ClearRecords(records);
  return hr;
}

COPCAsyncWrite::~COPCAsyncWrite() {
  // Frees the copies that SetValues or SetItemVQTs made; it also runs for the write kinds derived
  // from this class.
  for (VARIANT& value : m_Values) (void)VariantClear(&value);
}

HRESULT COPCAsyncWrite::SetValues(const VARIANT* values) {
  try {
    m_Values.resize(m_Positions.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Every slot is initialised before any copy, so if a VariantCopy fails partway the destructor
  // can still clear all of them.
  for (VARIANT& value : m_Values) VariantInit(&value);
  for (size_t i = 0; i < m_Positions.size(); ++i) {
    // m_Positions maps valid entry i back to the client's array; positions {0, 2} copy values[0]
    // and values[2].
    const HRESULT hr = VariantCopy(&m_Values[i], &values[m_Positions[i]]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {

// Writes the request's values; every entry's result in `errors`.
HRESULT WriteValues(COPCGroup* group, const std::vector<OPCHANDLE>& handles,
                    const std::vector<VARIANT>& values, const WORD* qualities,
                    const FILETIME* timeStamps, std::vector<HRESULT>* errors) {
  std::vector<WORD> good;
  std::vector<FILETIME> none;
  try {
    errors->assign(handles.size(), E_FAIL);
    // Without caller qualities every entry is written as GOOD, and without time stamps each gets a
    // zero FILETIME.
    if (qualities == nullptr) good.assign(handles.size(), OPC_QUALITY_GOOD);
    if (timeStamps == nullptr) none.assign(handles.size(), FILETIME{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Nothing to write: errors stays empty and the result is S_OK.
  if (handles.empty()) return S_OK;
  const HRESULT hr = group->WriteItems(static_cast<DWORD>(handles.size()), handles.data(),
                                       values.data(), qualities != nullptr ? qualities : good.data(),
                                       timeStamps != nullptr ? timeStamps : none.data(),
                                       errors->data());
  // A failed WriteItems call becomes every entry's error, and S_OK is still returned so the write
  // call-back goes out.
  if (FAILED(hr)) errors->assign(handles.size(), hr);
  return S_OK;
}

}  // namespace

HRESULT COPCAsyncWrite::Execute() {
  std::vector<HRESULT> errors;
  // Writes values with no quality or time stamp and reports them as a 1.0 write stream.
  HRESULT hr = WriteValues(m_Group.Get(), m_Handles, m_Values, nullptr, nullptr, &errors);
  if (SUCCEEDED(hr)) hr = SendWriteStream(errors);
  return hr;
}

HRESULT COPCAsyncRead2::Execute() {
  std::vector<OPCTKItemState> records;
  // Reads from the device with no max ages and reports through SendReadComplete.
  HRESULT hr = ReadRecords(OPC_DS_DEVICE, nullptr, &records);
  if (SUCCEEDED(hr)) hr = SendReadComplete(records);
  ClearRecords(records);
  return hr;
}

HRESULT COPCAsyncWrite2::Execute() {
  std::vector<HRESULT> errors;
  HRESULT hr = WriteValues(m_Group.Get(), m_Handles, m_Values, nullptr, nullptr, &errors);
  if (SUCCEEDED(hr)) hr = SendWriteComplete(errors);
  return hr;
}

HRESULT COPCAsyncRefresh2::Execute() {
  std::vector<OPCTKItemState> records;
  HRESULT hr = TakeActiveItems();
  if (SUCCEEDED(hr)) hr = ReadRecords(static_cast<OPCDATASOURCE>(m_Source), nullptr, &records);
  if (SUCCEEDED(hr)) hr = SendRefresh(records);
  ClearRecords(records);
  return hr;
}

HRESULT COPCAsyncCancel2::CancelTarget(IOPCTKAsyncRequest* target) {
  (void)target->GetIDs(nullptr, nullptr, &m_TargetTransactionId);
  // Only S_OK counts as cancelled; S_FALSE means the target had started or ended.
  m_Cancelled = target->Cancel() == S_OK;
  return m_Cancelled ? S_OK : S_FALSE;
}

HRESULT COPCAsyncCancel2::Execute() {
  if (!m_Cancelled) return S_FALSE;  // the target had started: it sends its own call-back
  // Deactivates itself before telling the client, as the Send paths do.
  Deactivate();
  return Deliver(m_Group.Get(), [&](OPCHANDLE clientGroup) {
    return m_Group->SendCancelComplete(m_TargetTransactionId, clientGroup);
  });
}

HRESULT COPCAsync3ReadMaxAge::SetMaxAges(const DWORD* pdwMaxAges) {
  if (pdwMaxAges == nullptr) {
    ZV_TRACE(1, "COPCAsync3ReadMaxAge::SetMaxAges: pdwMaxAges = NULL");
    return E_INVALIDARG;
  }
  try {
    // The list is cleared first so a repeated call does not append; positions {1, 3} take
    // pdwMaxAges[1] and pdwMaxAges[3].
    m_MaxAges.clear();
    for (DWORD position : m_Positions) m_MaxAges.push_back(pdwMaxAges[position]);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT COPCAsync3ReadMaxAge::Execute() {
  std::vector<OPCTKItemState> records;
  // One MaxAge per valid entry, in the order of m_Handles.
  HRESULT hr = ReadRecords(OPC_DS_DEVICE, m_MaxAges.data(), &records);
  if (SUCCEEDED(hr)) hr = SendReadComplete(records);
  ClearRecords(records);
  return hr;
}

HRESULT COPCAsync3WriteVQT::SetItemVQTs(const OPCITEMVQT* pItemVQT) {
  if (pItemVQT == nullptr) {
    ZV_TRACE(1, "COPCAsync3WriteVQT::SetItemVQTs: pItemVQT = NULL");
    return E_INVALIDARG;
  }
  try {
    m_Values.resize(m_Positions.size());
    m_Qualities.resize(m_Positions.size());
    m_TimeStamps.resize(m_Positions.size());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (VARIANT& value : m_Values) VariantInit(&value);
  for (size_t i = 0; i < m_Positions.size(); ++i) {
    const OPCITEMVQT& vqt = pItemVQT[m_Positions[i]];
    VARIANT borrowed;
    // Each valid entry's VQT is split on its own; quality and time stamp go straight into this
    // entry's slots, and the value is copied with VariantCopy so m_Values holds its own copy.
    COPCGroup::SplitVQTs(1, &vqt, &borrowed, &m_Qualities[i], &m_TimeStamps[i]);
    const HRESULT hr = VariantCopy(&m_Values[i], &borrowed);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT COPCAsync3WriteVQT::Execute() {
  std::vector<HRESULT> errors;
  // The caller's qualities and time stamps are passed, so WriteValues does not substitute GOOD and
  // a zero time.
  HRESULT hr = WriteValues(m_Group.Get(), m_Handles, m_Values, m_Qualities.data(),
                           m_TimeStamps.data(), &errors);
  if (SUCCEEDED(hr)) hr = SendWriteComplete(errors);
  return hr;
}

HRESULT COPCAsync3RefreshMaxAge::Execute() {
  std::vector<OPCTKItemState> records;
  std::vector<DWORD> maxAges;
  HRESULT hr = TakeActiveItems();
  if (SUCCEEDED(hr)) {
    try {
      // Sized after TakeActiveItems, one MaxAge per active item: three active items and m_MaxAge
      // 500 give {500, 500, 500}.
      maxAges.assign(m_Handles.size(), m_MaxAge);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) hr = ReadRecords(OPC_DS_DEVICE, maxAges.data(), &records);
  if (SUCCEEDED(hr)) hr = SendRefresh(records);
  ClearRecords(records);
  return hr;
}

// --- COPCGroupAsIOPCAsyncIO ---

HRESULT COPCGroupAsIOPCAsyncIO::QueryInterface(REFIID riid, void** ppv) {
  // Delegating to the group gives the tear-off the group's identity.
  return m_Group->QueryInterface(riid, ppv);
}
// Reference counts go to the group, so a client holding this interface keeps the group alive.
ULONG COPCGroupAsIOPCAsyncIO::AddRef() { return m_Group->AddRef(); }
ULONG COPCGroupAsIOPCAsyncIO::Release() { return m_Group->Release(); }

HRESULT COPCGroupAsIOPCAsyncIO::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                                     OPCHANDLE* phServer, DWORD* pTransactionID,
                                     HRESULT** ppErrors) {
  // Each IOPCAsyncIO method passes its arguments unchanged to the group's matching AsyncIO method.
  return m_Group->AsyncIORead(dwConnection, dwSource, dwCount, phServer, pTransactionID, ppErrors);
}
HRESULT COPCGroupAsIOPCAsyncIO::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                                      VARIANT* pItemValues, DWORD* pTransactionID,
                                      HRESULT** ppErrors) {
  return m_Group->AsyncIOWrite(dwConnection, dwCount, phServer, pItemValues, pTransactionID,
                               ppErrors);
}
HRESULT COPCGroupAsIOPCAsyncIO::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource,
                                        DWORD* pTransactionID) {
  return m_Group->AsyncIORefresh(dwConnection, dwSource, pTransactionID);
}
HRESULT COPCGroupAsIOPCAsyncIO::Cancel(DWORD dwTransactionID) {
  return m_Group->AsyncIOCancel(dwTransactionID);
}
