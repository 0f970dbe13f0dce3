/*
 * Turns the tag addresses of an OPC read or write operation into batched Modbus range requests,
 * runs them port by port, and maps the replies back to tag values and write results. Prepare
 * gathers addresses per device and data kind into address sets. PlanKind coalesces those sets
 * under each device's limits into range queries, held in a tree of operation, port and device
 * queries. Execute performs that tree: each port but the last runs as a scheduler task, the last
 * on the calling thread, and the replies come back as a matching tree of operation, port, device
 * and range responses. Reads look their values up in that response tree; writes record the given
 * values per planned range, send only those, and judge each item by whether its device took the
 * request.
 */
#include "zudaravid/runtime/modbusrtuplanning.h"

#include <algorithm>
#include <new>

#include "platform/sync/event.h"
#include "platform/sync/lock_guards.h"
#include "platform/sync/wait.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opccomponent.h"
#include "runtimelib/opcquality.h"
#include "runtimelib/opcscanner.h"
#include "runtimelib/opctag.h"

namespace {

// Highest 16-bit Modbus address; loops stop here, so a start plus a count that runs past it is
// clipped instead of wrapping the WORD back to 0.
constexpr DWORD kLastAddress = 0xFFFF;
// Set in the function code byte of a reply when the device answers with an exception.
constexpr BYTE kExceptionBit = 0x80;

// A new object, or null when memory runs out (or its failure is injected).
template <class T, class... Args>
std::unique_ptr<T> New(Args&&... args) {
  // Checked first so tests can make any allocation here fail; the nothrow new turns a real
  // shortage into null as well, and callers map null to E_OUTOFMEMORY.
  if (AllocationShouldFail()) return nullptr;
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// Whether the device took a write request: the exchange succeeded and the reply is no
// exception (validation has already matched the station, function and echo).
bool WriteTaken(const CZudaraVidRangeResponse& response) {
  // The reply's second byte is the function code (the first is the station), hence the size check
  // before it is read.
  const CByteMessage* reply = response.GetMessage();
  return response.GetState() == CZudaraVidRangeResponse::ResponseOk && reply != nullptr &&
         reply->GetSize() >= 2 && (reply->GetData()[1] & kExceptionBit) == 0;
}

}  // namespace

// ---- CZudaraVidAddressSet ----------------------------------------------------------------------

HRESULT CZudaraVidAddressSet::Add(WORD address, WORD count) {
  try {
    // The bound is computed in DWORD so address + count cannot wrap; for example, address 0xFFFE
    // with count 5 inserts only 0xFFFE and 0xFFFF. A count of 0 inserts nothing, and an address
    // that is already present stays in once.
    for (DWORD a = address; a < DWORD{address} + count && a <= kLastAddress; ++a) {
      m_Addresses.insert(static_cast<WORD>(a));
    }
  } catch (const std::bad_alloc&) {
    // Addresses inserted before the failure stay in the set.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Builds ranges greedily from the lowest address: each range starts at the next unused address and
// takes in following addresses until one would break a limit. Every address therefore lands in
// exactly one range, and the ranges come out ascending and disjoint. Addresses inside a gap are
// covered by the range even though nobody asked for them. The merging relies on the set yielding
// each address once, in ascending order.
HRESULT CZudaraVidAddressSet::Coalesce(const CZudaraVidRangeLimits& limits,
                                       std::vector<CZudaraVidRange>* ranges) const {
  if (ranges == nullptr) return E_POINTER;
  ranges->clear();
  // A maximum count of 0 means one address per range.
  const DWORD maxCount = limits.m_MaxCount == 0 ? 1 : limits.m_MaxCount;
  const DWORD maxGap = limits.m_MaxGap;
  // A block size of 0 means no block boundaries.
  const DWORD block = limits.m_BlockSize;
  try {
    for (auto it = m_Addresses.begin(); it != m_Addresses.end();) {
      const DWORD start = *it++;
      DWORD end = start + 1;  // one past the range's last address
      for (; it != m_Addresses.end(); ++it) {
        const DWORD a = *it;
        // Blocks are counted from address 1: with a block size of 16, addresses 1 to 16 share
        // block 0 and 17 starts block 1, so a range that starts at 5 stops before 17.
        if (block != 0 && (start - 1) / block != (a - 1) / block) break;
        // Taking a would make the range a - start + 1 items long; with maxCount 10 and start 100,
        // address 110 starts a new range.
        if (a - start >= maxCount) break;
        // a - end is the number of unrequested addresses between the range's last address and a.
        // With maxGap 2, a range that ends at 10 (end 11) takes 13 (a gap of 2) and grows to count
        // 4 from start 10, but it would not take 14.
        if (a - end > maxGap) break;
        end = a + 1;
      }
      ranges->push_back({static_cast<WORD>(start), static_cast<WORD>(end - start)});
    }
  } catch (const std::bad_alloc&) {
    // On failure, ranges may hold the ranges built so far.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---- Responses ---------------------------------------------------------------------------------

HRESULT CZudaraVidDeviceResponse::Append(std::unique_ptr<CZudaraVidRangeResponse> range) {
  // Null is refused so that FindRange can dereference every stored range.
  if (!range) return E_POINTER;
  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  try {
    m_Ranges.push_back(std::move(range));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Searches the ranges linearly in the order they were appended; the first range of the right kind
// whose span holds the address wins. start + count is summed in DWORD, so a range that ends at
// 0xFFFF still matches its last address.
CZudaraVidRangeResponse* CZudaraVidDeviceResponse::FindRange(DWORD dataKind, WORD address) const {
  for (const auto& range : m_Ranges) {
    const DWORD start = range->GetStartAddress();
    if (range->GetDataKind() == dataKind && address >= start &&
        address < start + range->GetCount()) {
      return range.get();
    }
  }
  return nullptr;
}

HRESULT CZudaraVidPortResponse::AddDeviceResponse(
    IZudaraVidDevice* device, std::unique_ptr<CZudaraVidDeviceResponse> response) {
  if (device == nullptr || !response) return E_POINTER;
  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  try {
    // Assignment replaces, and destroys, any response stored earlier for the same device.
    m_Devices[device] = std::move(response);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CZudaraVidDeviceResponse* CZudaraVidPortResponse::FindDevice(IZudaraVidDevice* device) const {
  auto found = m_Devices.find(device);
  return found == m_Devices.end() ? nullptr : found->second.get();
}

HRESULT CZudaraVidOperationResponse::AddPortResponse(
    IZudaraVidPort* port, std::unique_ptr<CZudaraVidPortResponse> response) {
  if (port == nullptr || !response) return E_POINTER;
  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  try {
    // Replaces any response stored earlier for the same port.
    m_Ports[port] = std::move(response);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CZudaraVidPortResponse* CZudaraVidOperationResponse::FindPort(IZudaraVidPort* port) const {
  auto found = m_Ports.find(port);
  return found == m_Ports.end() ? nullptr : found->second.get();
}

// Responses are keyed by port first, so the device is asked for its port. A device whose port call
// fails, or whose port has no response, yields null.
CZudaraVidDeviceResponse* CZudaraVidOperationResponse::FindDevice(IZudaraVidDevice* device) const {
  ComPtr<IZudaraVidPort> port;
  if (device == nullptr || FAILED(device->GetPort(port.ReleaseAndGetAddressOf()))) return nullptr;
  const CZudaraVidPortResponse* portResponse = FindPort(port.Get());
  return portResponse == nullptr ? nullptr : portResponse->FindDevice(device);
}

// ---- CZudaraVidDeviceQuery ---------------------------------------------------------------------

CZudaraVidDeviceQuery::CZudaraVidDeviceQuery(DWORD requestType, IZudaraVidDevice* device,
                                             IZudaraVidPort* port)
    : m_RequestType(requestType), m_Device(device), m_Port(port) {}

// Plans one range query per range, each initialized for this device and port. For writes, each
// planned range also gets a value and a given flag per address, starting at zero and false; for
// reads both stay empty, which IsValueGiven relies on. A failure stops the loop and leaves the
// ranges added before it in place.
HRESULT CZudaraVidDeviceQuery::AddRanges(DWORD dataKind,
                                         const std::vector<CZudaraVidRange>& ranges) {
  for (const CZudaraVidRange& range : ranges) {
    PlannedRange planned;
    planned.query =
        New<CZudaraVidRangeQuery>(m_RequestType, dataKind, range.m_Start, range.m_Count);
    if (!planned.query) return E_OUTOFMEMORY;
    const HRESULT hr = planned.query->Initialize(m_Device.Get(), m_Port.Get());
    if (FAILED(hr)) return hr;  // the range query goes with `planned`
    try {
      if (m_RequestType == CZudaraVidRangeData::Write) {
        planned.values.assign(range.m_Count, 0);
        planned.given.assign(range.m_Count, false);
      }
      m_Ranges.push_back(std::move(planned));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// The pointers stay owned by this query and remain valid while it keeps its ranges.
std::vector<const CZudaraVidRangeQuery*> CZudaraVidDeviceQuery::GetRangeQueries() const {
  std::vector<const CZudaraVidRangeQuery*> queries;
  for (const PlannedRange& planned : m_Ranges) queries.push_back(planned.query.get());
  return queries;
}

// Returns the first planned range of the kind whose span holds the address, matched the same way
// as FindRange on responses.
const CZudaraVidDeviceQuery::PlannedRange* CZudaraVidDeviceQuery::FindPlanned(DWORD dataKind,
                                                                              WORD address) const {
  for (const PlannedRange& planned : m_Ranges) {
    const DWORD start = planned.query->GetStartAddress();
    if (planned.query->GetDataKind() == dataKind && address >= start &&
        address < start + planned.query->GetCount()) {
      return &planned;
    }
  }
  return nullptr;
}

CZudaraVidDeviceQuery::PlannedRange* CZudaraVidDeviceQuery::FindPlanned(DWORD dataKind,
                                                                        WORD address) {
  // The mutable overload reuses the const search; casting the const away is allowed because this
  // object is itself non-const here.
  return const_cast<PlannedRange*>(std::as_const(*this).FindPlanned(dataKind, address));
}

// Records values for a run of addresses that may cross several planned ranges, splitting the run
// at range ends. For example, with ranges 100–109 and 110–119, address 105 with count 10 fills
// offsets 5–9 of the first range (n = 5) and offsets 0–4 of the second. Words are used when given,
// otherwise coils as 1 or 0. An address with no planned range fails with E_FAIL and keeps the
// values recorded before it.
HRESULT CZudaraVidDeviceQuery::SetValues(DWORD dataKind, WORD address, WORD count,
                                         const WORD* words, const BOOL* coils) {
  // Only write queries have value slots.
  if (m_RequestType != CZudaraVidRangeData::Write) return E_FAIL;
  // Both pointers being null is refused only when there is something to copy; a count of 0
  // succeeds at once.
  if (count > 0 && words == nullptr && coils == nullptr) return E_POINTER;
  for (DWORD done = 0; done < count;) {
    const DWORD a = DWORD{address} + done;
    // An address past 0xFFFF has no range.
    PlannedRange* planned = a > kLastAddress ? nullptr : FindPlanned(dataKind, static_cast<WORD>(a));
    if (planned == nullptr) return E_FAIL;
    const DWORD offset = a - planned->query->GetStartAddress();
    // Takes whichever is shorter: what is left of the run, or what is left of this range.
    const DWORD n = std::min<DWORD>(count - done, planned->query->GetCount() - offset);
    for (DWORD k = 0; k < n; ++k) {
      planned->values[offset + k] = words != nullptr ? words[done + k] : (coils[done + k] ? 1 : 0);
      planned->given[offset + k] = true;
    }
    done += n;
  }
  return S_OK;
}

// Clears only the given flags; stale values stay in place but are never sent, because Perform
// sends only given items.
void CZudaraVidDeviceQuery::ResetValues() {
  for (PlannedRange& planned : m_Ranges) std::fill(planned.given.begin(), planned.given.end(), false);
}

bool CZudaraVidDeviceQuery::IsValueGiven(DWORD dataKind, WORD address) const {
  const PlannedRange* planned = FindPlanned(dataKind, address);
  // The empty check covers read queries, which keep no flags; the null check covers addresses
  // without a planned range.
  return planned != nullptr && !planned->given.empty() &&
         planned->given[address - planned->query->GetStartAddress()];
}

// Copies count values, starting at offset first of a planned write range, into query, which spans
// exactly those addresses. Registers are passed straight from the stored words; coils need a BOOL
// copy because values are kept as WORDs.
HRESULT CZudaraVidDeviceQuery::FillWrite(const PlannedRange& planned, CZudaraVidRangeQuery& query,
                                         size_t first, size_t count) {
  const auto address = static_cast<WORD>(planned.query->GetStartAddress() + first);
  const auto number = static_cast<WORD>(count);
  if (planned.query->GetDataKind() != kCoils) {
    return query.SetRegisterValues(address, number, planned.values.data() + first);
  }
  std::vector<BOOL> coils;
  try {
    coils.assign(planned.values.begin() + static_cast<long>(first),
                 planned.values.begin() + static_cast<long>(first + count));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return query.SetCoilValues(address, number, coils.data());
}

// Exchanges one range and stores its response. An exchange failure is traced and sets *result to
// S_FALSE but returns S_OK, so the caller goes on with the next range; only a failure to store the
// response is returned.
HRESULT CZudaraVidDeviceQuery::ExchangeRange(CZudaraVidRangeQuery& query, IZudaraVidPort* port,
                                             ISerialIO* channel, IZudaraVidScanner* scanner,
                                             CZudaraVidDeviceResponse& response,
                                             HRESULT* result) {
  std::unique_ptr<CZudaraVidRangeResponse> range;
  const HRESULT hr = query.Exchange(port, m_Device.Get(), channel, scanner, &range);
  if (FAILED(hr)) {
    // A timeout is not a failure here (its response says so); this range has no response.
    ZV_TRACE_HR(0, hr, "failure in CZudaraVidDeviceQuery::Perform");
    *result = S_FALSE;
    return S_OK;
  }
  return response.Append(std::move(range));
}

HRESULT CZudaraVidDeviceQuery::Perform(IZudaraVidPort* port, ISerialIO* channel,
                                       IZudaraVidScanner* scanner,
                                       std::unique_ptr<CZudaraVidDeviceResponse>* response) {
  if (response == nullptr) return E_POINTER;
  // Cleared first so a failed call leaves no stale response; the new response is handed over only
  // at the end.
  response->reset();
  auto created = New<CZudaraVidDeviceResponse>();
  if (!created) return E_OUTOFMEMORY;
  HRESULT result = S_OK;
  HRESULT hr = S_OK;
  // Ranges are exchanged in planning order over the given channel.
  for (PlannedRange& planned : m_Ranges) {
    if (m_RequestType != CZudaraVidRangeData::Write) {
      hr = ExchangeRange(*planned.query, port, channel, scanner, *created, &result);
      if (FAILED(hr)) return hr;
      continue;
    }
    // Only items given a value go on the wire: the whole range when every item has one, else
    // each run of given items as a request of its own.
    const size_t items = planned.given.size();
    // For example, given flags true, true, false, true make two requests: addresses start and
    // start+1, then start+3 alone. With all four flags true, count equals items and the planned
    // query itself goes out.
    for (size_t k = 0; k < items;) {
      if (!planned.given[k]) {
        ++k;
        continue;
      }
      const size_t first = k;
      while (k < items && planned.given[k]) ++k;
      const size_t count = k - first;
      std::unique_ptr<CZudaraVidRangeQuery> part;
      CZudaraVidRangeQuery* query = planned.query.get();
      hr = S_OK;
      // A run shorter than the range needs a query of its own, which part owns for this iteration
      // only.
      if (count != items) {
        part = New<CZudaraVidRangeQuery>(
            CZudaraVidRangeData::Write, planned.query->GetDataKind(),
            static_cast<WORD>(planned.query->GetStartAddress() + first), static_cast<WORD>(count));
        query = part.get();
        hr = part ? part->Initialize(m_Device.Get(), port) : E_OUTOFMEMORY;
      }
      if (SUCCEEDED(hr)) hr = FillWrite(planned, *query, first, count);
      // A run that cannot be built is traced and skipped, and the device's result becomes S_FALSE;
      // k is already past the run.
      if (FAILED(hr)) {
        ZV_TRACE_HR(0, hr, "failure in CZudaraVidDeviceQuery::Perform");
        result = S_FALSE;
        continue;
      }
      hr = ExchangeRange(*query, port, channel, scanner, *created, &result);
      if (FAILED(hr)) return hr;
    }
  }
  *response = std::move(created);
  // S_FALSE when any range was skipped or failed its exchange; the response is set either way.
  return result;
}

// ---- CZudaraVidPortQuery -----------------------------------------------------------------------

CZudaraVidPortQuery::CZudaraVidPortQuery(DWORD requestType, IZudaraVidPort* port)
    : m_RequestType(requestType), m_Port(port) {}

// Finds or creates the query for a device, keyed by the device pointer; when creation fails,
// *query is null.
HRESULT CZudaraVidPortQuery::GetDeviceQuery(IZudaraVidDevice* device,
                                            CZudaraVidDeviceQuery** query) {
  if (device == nullptr || query == nullptr) return E_POINTER;
  *query = FindDeviceQuery(device);
  if (*query != nullptr) return S_OK;
  auto created = New<CZudaraVidDeviceQuery>(m_RequestType, device, m_Port.Get());
  if (!created) return E_OUTOFMEMORY;
  try {
    *query = created.get();
    // *query is set before the move because created is empty afterwards; the catch resets it.
    m_Devices.emplace(device, std::move(created));
  } catch (const std::bad_alloc&) {
    *query = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CZudaraVidDeviceQuery* CZudaraVidPortQuery::FindDeviceQuery(IZudaraVidDevice* device) const {
  auto found = m_Devices.find(device);
  return found == m_Devices.end() ? nullptr : found->second.get();
}

std::vector<CZudaraVidDeviceQuery*> CZudaraVidPortQuery::GetDeviceQueries() const {
  std::vector<CZudaraVidDeviceQuery*> queries;
  for (const auto& [device, query] : m_Devices) queries.push_back(query.get());
  return queries;
}

// Opens the port's serial channel through the scanner, then runs each device query over it in map
// order. A device that fails is traced, leaves no device response and sets the result to S_FALSE,
// while the other devices still run.
HRESULT CZudaraVidPortQuery::Perform(IZudaraVidScanner* scanner,
                                     std::unique_ptr<CZudaraVidPortResponse>* response) {
  if (scanner == nullptr || response == nullptr) return E_POINTER;
  response->reset();
  ComPtr<ISerialIO> channel;
  // Taken before the line is opened, so a failure response carries the time the line was tried.
  const FILETIME attempted = FileTimeNow();
  HRESULT hr = scanner->GetSerialIO(m_Port.Get(), channel.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    // The port's tags must not keep showing their last good values as if the line answered.
    *response = New<CZudaraVidPortResponse>(hr, attempted);
    return hr;
  }
  auto created = New<CZudaraVidPortResponse>();
  if (!created) return E_OUTOFMEMORY;
  HRESULT result = S_OK;
  for (auto& [device, query] : m_Devices) {
    std::unique_ptr<CZudaraVidDeviceResponse> deviceResponse;
    hr = query->Perform(m_Port.Get(), channel.Get(), scanner, &deviceResponse);
    // A device response is kept only when its query succeeded, S_FALSE included.
    if (SUCCEEDED(hr)) hr = created->AddDeviceResponse(device, std::move(deviceResponse));
    if (FAILED(hr)) {
      ZV_TRACE_HR(0, hr, "failure in CZudaraVidPortQuery::Perform");
      result = S_FALSE;
    }
  }
  *response = std::move(created);
  return result;
}

// ---- CZudaraVidOperationQuery ------------------------------------------------------------------

// One port's task. It is shared by the running thread and by the scheduler's record of the task
// (as the task's owner), so it lives until both have let go of it. Whoever claims it runs the
// port: a pooled thread that gets to it, or the running thread
// when no pooled thread has taken it yet. A pooled thread that finds it claimed does nothing;
// the running thread waits only for a task that a pooled thread is running, never for one that
// is still queued.
class CZudaraVidOperationQuery::PortTask : public ComObject<IUnknown> {
 public:
  PortTask(IZudaraVidScanner* scanner, CZudaraVidPortQuery* portQuery)
      : m_Scanner(scanner), m_PortQuery(portQuery) {}

  // If the completion event cannot be created, the task fails construction and is not scheduled.
  HRESULT FinalConstruct() { return m_Done.Create(TRUE) ? S_OK : E_OUTOFMEMORY; }

  // True for the first caller only: that one runs the port.
  bool Claim() {
    bool expected = false;
    // The compare-exchange turns false into true only once, and every later caller gets false. The
    // pooled thread and the running thread can race here, and exactly one of them runs the port.
    return m_Claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // The port task, then the completion for a running thread that waits for it.
  void Run() {
    // The result and the response are written before the event is set, so the waiting thread sees
    // them once WaitDone returns.
    m_Result = m_PortQuery->Perform(m_Scanner, &m_Response);
    (void)m_Done.Set();  // the event exists: made by FinalConstruct
  }
  // Returns once Run has ended on the thread that claimed the task.
  void WaitDone() {
    // The event is manual reset, so it stays set and any later wait also returns at once.
    const DWORD waited = m_Done.Wait(INFINITE);
    ZV_ASSERT(waited == WAIT_OBJECT_0);
  }

  // After WaitDone, or on the thread that ran it.
  HRESULT GetResult() const { return m_Result; }
  // Moves the response out, so a second call yields null.
  std::unique_ptr<CZudaraVidPortResponse> TakeResponse() { return std::move(m_Response); }

  // The running thread's own: the scheduler's handle of the task, 0 when it was not scheduled.
  DWORD m_Handle = 0;

 private:
  // Read by the claimer only; the running thread keeps both alive until the task has ended.
  IZudaraVidScanner* const m_Scanner;
  CZudaraVidPortQuery* const m_PortQuery;
  std::atomic<bool> m_Claimed{false};
  CEvent m_Done;  // manual reset, set when Run has ended
  // Written by the claimer before m_Done is set; read by the running thread after that.
  std::unique_ptr<CZudaraVidPortResponse> m_Response;
  // Stays E_FAIL until Run stores Perform's result.
  HRESULT m_Result = E_FAIL;
};

CZudaraVidOperationQuery::CZudaraVidOperationQuery(DWORD requestType)
    : m_RequestType(requestType) {}

CZudaraVidOperationQuery::~CZudaraVidOperationQuery() = default;

// Uses the same find-or-create pattern as GetDeviceQuery, with one port query per port pointer.
HRESULT CZudaraVidOperationQuery::GetPortQuery(IZudaraVidPort* port, CZudaraVidPortQuery** query) {
  if (port == nullptr || query == nullptr) return E_POINTER;
  auto found = m_Ports.find(port);
  if (found != m_Ports.end()) {
    *query = found->second.get();
    return S_OK;
  }
  *query = nullptr;
  auto created = New<CZudaraVidPortQuery>(m_RequestType, port);
  if (!created) return E_OUTOFMEMORY;
  try {
    *query = created.get();
    m_Ports.emplace(port, std::move(created));
  } catch (const std::bad_alloc&) {
    *query = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Finds a device's plan through its port; returns null when the device is null, its port cannot be
// obtained, or nothing was planned for it.
CZudaraVidDeviceQuery* CZudaraVidOperationQuery::FindDeviceQuery(IZudaraVidDevice* device) const {
  ComPtr<IZudaraVidPort> port;
  if (device == nullptr || FAILED(device->GetPort(port.ReleaseAndGetAddressOf()))) return nullptr;
  auto found = m_Ports.find(port.Get());
  return found == m_Ports.end() ? nullptr : found->second->FindDeviceQuery(device);
}

// Flattens the device queries of all ports in map order; the write operation uses this to reset
// values before each execution.
std::vector<CZudaraVidDeviceQuery*> CZudaraVidOperationQuery::GetDeviceQueries() const {
  std::vector<CZudaraVidDeviceQuery*> queries;
  for (const auto& [port, portQuery] : m_Ports) {
    (void)port;
    for (CZudaraVidDeviceQuery* query : portQuery->GetDeviceQueries()) queries.push_back(query);
  }
  return queries;
}

// Runs on a pooled thread, with the task passed as the scheduler context.
HRESULT CZudaraVidOperationQuery::TaskRoutine(void* context) {
  TaskRoutineTrace trace("CZudaraVidOperationQuery::TaskRoutine");
  auto* task = static_cast<PortTask*>(context);  // kept alive as the task's owner
  // Taken over by the running thread: it runs the port itself.
  if (!task->Claim()) return trace.Result(S_FALSE);
  task->Run();
  return trace.Result(task->GetResult());
}

// Runs every port query once and gathers one response per port, running ports in parallel when a
// scheduler is available.
HRESULT CZudaraVidOperationQuery::Perform(IZudaraVidScanner* scanner,
                                          std::unique_ptr<CZudaraVidOperationResponse>* response) {
  if (scanner == nullptr || response == nullptr) return E_POINTER;
  response->reset();
  auto created = New<CZudaraVidOperationResponse>();
  if (!created) return E_OUTOFMEMORY;
  // Timestamp for the failure responses of ports that made no response of their own.
  const FILETIME started = FileTimeNow();

  // The ports in a fixed order; the last one is served on this thread, the others by tasks on
  // the component scheduler of the scanner's component (held while the engine runs; the
  // reference taken here keeps it for the whole run).
  std::vector<CZudaraVidPortQuery*> ports;
  std::vector<ComPtr<PortTask>> tasks;
  try {
    ports.reserve(m_Ports.size());
    for (const auto& [port, portQuery] : m_Ports) ports.push_back(portQuery.get());
    // For example, with three ports, tasks 0 and 1 serve ports 0 and 1, and port 2 is served here.
    // With one port there is no task and no scheduler lookup.
    tasks.resize(ports.empty() ? 0 : ports.size() - 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  COPCThreadScheduler* scheduler = nullptr;
  ComPtr<IOPCTKScanner> engineScanner;
  ComPtr<IOPCTKComponent> component;
  // The scheduler is looked up only when there are tasks. Without a scheduler, every task slot is
  // cleared; those ports are not run and get failure responses instead.
  if (!tasks.empty() &&
      SUCCEEDED(scanner->QueryInterface(IOPCTKScanner::kIID,
                                        engineScanner.ReleaseAndGetVoidAddressOf())) &&
      SUCCEEDED(engineScanner->GetComponent(component.ReleaseAndGetAddressOf())) && component) {
    scheduler = component->GetComponentScheduler();
  }

  // Each port's outcome: its response and the port task's result. A port left without a
  // response (its task could not be scheduled, or failed before it made one) gets a failure
  // response stamped now, so that its tags read COMM_FAILURE rather than keep their last values;
  // a port whose line did not open has made one of its own.
  HRESULT result = S_OK;
  HRESULT kept = S_OK;  // a response that could not be kept fails the run
  const auto finish = [&](CZudaraVidPortQuery* portQuery, HRESULT hr,
                          std::unique_ptr<CZudaraVidPortResponse> portResponse) {
    // Any result other than S_OK, S_FALSE included, makes the whole run S_FALSE.
    if (hr != S_OK) result = S_FALSE;
    if (!portResponse) {
      // A success code with no response still counts as a failure: S_FALSE with null yields a
      // response carrying E_FAIL.
      portResponse = New<CZudaraVidPortResponse>(FAILED(hr) ? hr : E_FAIL, started);
      if (!portResponse) {
        // kept records the failure, and the other ports still finish.
        kept = E_OUTOFMEMORY;
        return;
      }
    }
    const HRESULT added = created->AddPortResponse(portQuery->GetPort(), std::move(portResponse));
    if (FAILED(added)) kept = added;
  };

  // Each task is created and queued at once, so pooled threads can start on it while this thread
  // serves the last port. A task that cannot be created or scheduled is dropped here.
  for (size_t i = 0; i < tasks.size(); ++i) {
    ComPtr<PortTask>& task = tasks[i];
    if (scheduler == nullptr || FAILED(CreateComObject(&task, scanner, ports[i])) ||
        !scheduler->Schedule(&TaskRoutine, task.Get(), FILETIME{}, 0, &task->m_Handle,
                             task.Get())) {
      ZV_TRACE(0, "failure in CZudaraVidOperationQuery::Perform");
      task = nullptr;
    }
  }

  if (!ports.empty()) {
    std::unique_ptr<CZudaraVidPortResponse> portResponse;
    // The last port is served between queuing and collecting, so it overlaps with the pooled
    // threads.
    const HRESULT hr = ports.back()->Perform(scanner, &portResponse);
    finish(ports.back(), hr, std::move(portResponse));
  }

  // Tasks are collected in port order; each one ends here, either claimed and run by this thread
  // or waited for.
  for (size_t i = 0; i < tasks.size(); ++i) {
    ComPtr<PortTask>& task = tasks[i];
    if (!task) {
      finish(ports[i], E_FAIL, nullptr);
      continue;
    }
    if (task->Claim()) {
      // No pooled thread has taken it (all busy, or the scheduler stopped before it ran): it is
      // run here instead of waited for, and its queued run is dropped. A run that started in
      // the meantime finds the task claimed and does nothing.
      (void)scheduler->Cancel(task->m_Handle, FALSE);
      task->Run();
    } else {
      task->WaitDone();  // a pooled thread is running it
    }
    // After either branch the task has ended, so its result and response can be read.
    finish(ports[i], task->GetResult(), task->TakeResponse());
  }
  *response = std::move(created);
  // An allocation or storage failure overrides S_FALSE; *response is set in every one of these
  // cases.
  return FAILED(kept) ? kept : result;
}

// ---- CZudaraVidOperationBase -------------------------------------------------------------------

ComPtr<IZudaraVidScanner> CZudaraVidOperationBase::DriverScanner(IOPCTKScanner* scanner) {
  // Returns null when the engine scanner is null or does not expose the driver interface.
  ComPtr<IZudaraVidScanner> driverScanner;
  if (scanner != nullptr) {
    (void)scanner->QueryInterface(IZudaraVidScanner::kIID,
                                  driverScanner.ReleaseAndGetVoidAddressOf());
  }
  return driverScanner;
}

// operator[] makes an entry for a new device and the device pointer is kept in it for PlanKind.
// Addresses accumulate until the map is cleared.
HRESULT CZudaraVidOperationBase::AddAddresses(AddressMap& map, IZudaraVidDevice* device,
                                              WORD address, WORD count) {
  if (device == nullptr) return E_INVALIDARG;
  try {
    DeviceAddresses& entry = map[device];
    if (!entry.device) entry.device = device;
    return entry.addresses.Add(address, count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Builds a fresh plan when the base Prepare succeeded, with one pass of PlanKind per data kind in
// the order given. After planning starts, every map is cleared even if a kind fails, and any
// failure drops the whole plan. On success the base Prepare's code is returned unchanged.
HRESULT CZudaraVidOperationBase::PlanQuery(
    HRESULT prepared, DWORD requestType,
    std::initializer_list<std::pair<DWORD, AddressMap*>> kinds) {
  // Returns before the maps are cleared; Forget empties them at the next Prepare.
  if (FAILED(prepared)) return prepared;
  m_OperationQuery = New<CZudaraVidOperationQuery>(requestType);
  if (!m_OperationQuery) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  for (const auto& [kind, map] : kinds) {
    if (SUCCEEDED(hr)) hr = PlanKind(kind, *map);
    map->clear();  // built again at the next Prepare
  }
  if (FAILED(hr)) {
    m_OperationQuery.reset();
    return hr;
  }
  return prepared;
}

// For each device with addresses of this kind, this ensures its port and device queries exist,
// fetches its read or write limits, coalesces the addresses and plans the ranges. Write limits
// supply no gap, so writes use m_MaxGap as CZudaraVidRangeLimits sets it. The first failure ends
// planning, and PlanQuery then drops what was built.
HRESULT CZudaraVidOperationBase::PlanKind(DWORD dataKind, const AddressMap& map) {
  const bool read = m_OperationQuery->GetRequestType() == CZudaraVidRangeData::Read;
  for (const auto& [key, entry] : map) {
    (void)key;
    if (entry.addresses.IsEmpty()) continue;
    IZudaraVidDevice* device = entry.device.Get();
    ComPtr<IZudaraVidPort> port;
    HRESULT hr = device->GetPort(port.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    // A device without a port cannot be planned.
    if (!port) return E_FAIL;
    CZudaraVidPortQuery* portQuery = nullptr;
    hr = m_OperationQuery->GetPortQuery(port.Get(), &portQuery);
    if (FAILED(hr)) return hr;
    CZudaraVidDeviceQuery* deviceQuery = nullptr;
    hr = portQuery->GetDeviceQuery(device, &deviceQuery);
    if (FAILED(hr)) return hr;

    CZudaraVidRangeLimits limits;
    hr = read ? device->GetReadLimits(dataKind, &limits.m_MaxCount, &limits.m_MaxGap,
                                      &limits.m_BlockSize)
              : device->GetWriteLimits(dataKind, &limits.m_MaxCount, &limits.m_BlockSize);
    if (FAILED(hr)) return hr;
    std::vector<CZudaraVidRange> ranges;
    hr = entry.addresses.Coalesce(limits, &ranges);
    if (FAILED(hr)) return hr;
    hr = deviceQuery->AddRanges(dataKind, ranges);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- CZudaraVidReadOperation -------------------------------------------------------------------

void CZudaraVidReadOperation::Forget() {
  // Drops the gathered addresses, the plan and the last response, so nothing from an earlier
  // Prepare survives.
  m_DiscreteInputs.clear();
  m_InputRegisters.clear();
  m_Coils.clear();
  m_HoldingRegisters.clear();
  m_OperationResponse.reset();
  m_OperationQuery.reset();
}

HRESULT CZudaraVidReadOperation::PrepareQuery(HRESULT prepared) {
  // Reads plan all four Modbus data kinds, in this order.
  return PlanQuery(prepared, CZudaraVidRangeData::Read,
                   {{kDiscreteInputs, &m_DiscreteInputs},
                    {kInputRegisters, &m_InputRegisters},
                    {kCoils, &m_Coils},
                    {kHoldingRegisters, &m_HoldingRegisters}});
}

HRESULT CZudaraVidReadOperation::Prepare(IOPCTKGroup* group, DWORD count,
                                         const OPCHANDLE* serverHandles) {
  // Forget runs before the base Prepare, then PrepareQuery plans from whatever the maps hold.
  CWriteLock lock(m_Lock);
  Forget();
  return PrepareQuery(COPCReadOperation::Prepare(group, count, serverHandles));
}

HRESULT CZudaraVidReadOperation::PrepareTags(DWORD count, IOPCTKTag* const* tags,
                                             const DWORD* propertyIds) {
  CWriteLock lock(m_Lock);
  Forget();
  return PrepareQuery(COPCReadOperation::PrepareTags(count, tags, propertyIds));
}

HRESULT CZudaraVidReadOperation::Clear() {
  CWriteLock lock(m_Lock);
  Forget();
  return COPCReadOperation::Clear();
}

HRESULT CZudaraVidReadOperation::Execute(DWORD count, VARIANT* values, WORD* qualities,
                                         FILETIME* timeStamps, HRESULT* errors) {
  CWriteLock lock(m_Lock);
  // A count the engine refuses sends nothing (the engine traces it).
  if (count != m_Items.size()) {
    return COPCReadOperation::Execute(count, values, qualities, timeStamps, errors);
  }
  ComPtr<IZudaraVidScanner> scanner = DriverScanner(m_Scanner.Get());
  // Without a plan (after a failed Prepare or none at all) or a driver scanner, nothing is read.
  if (!m_OperationQuery || !scanner) return E_FAIL;
  // The old response is dropped before the exchange, so no stale values remain if Perform yields
  // nothing.
  m_OperationResponse.reset();
  std::unique_ptr<CZudaraVidOperationResponse> response;
  const HRESULT hr = m_OperationQuery->Perform(scanner.Get(), &response);
  m_OperationResponse = std::move(response);
  // A port whose line cannot be opened fails only its own tags (they read COMM_FAILURE), whether
  // it is the operation's only port or one of several; without any response nothing is read.
  if (FAILED(hr) && !m_OperationResponse) return hr;
  return COPCReadOperation::Execute(count, values, qualities, timeStamps, errors);
}

HRESULT CZudaraVidReadOperation::AddDiscreteInputAddresses(IZudaraVidDevice* device, WORD address,
                                                           WORD count) {
  CWriteLock lock(m_Lock);
  return AddAddresses(m_DiscreteInputs, device, address, count);
}

HRESULT CZudaraVidReadOperation::AddInputRegisterAddresses(IZudaraVidDevice* device, WORD address,
                                                           WORD count) {
  CWriteLock lock(m_Lock);
  return AddAddresses(m_InputRegisters, device, address, count);
}

HRESULT CZudaraVidReadOperation::AddCoilAddresses(IZudaraVidDevice* device, WORD address,
                                                  WORD count) {
  CWriteLock lock(m_Lock);
  return AddAddresses(m_Coils, device, address, count);
}

HRESULT CZudaraVidReadOperation::AddHoldingRegisterAddresses(IZudaraVidDevice* device,
                                                             WORD address, WORD count) {
  CWriteLock lock(m_Lock);
  return AddAddresses(m_HoldingRegisters, device, address, count);
}

// Copies register values for a tag's addresses from the last read response, through TakeValues.
HRESULT CZudaraVidReadOperation::GetRegisterValues(IZudaraVidDevice* device, DWORD dataKind,
                                                   WORD address, WORD count, FILETIME* timestamp,
                                                   WORD* quality, WORD* words) {
  if (count > 0 && words == nullptr) return E_POINTER;
  return TakeValues(device, dataKind, address, count, timestamp, quality, words, nullptr);
}

HRESULT CZudaraVidReadOperation::GetCoilValues(IZudaraVidDevice* device, DWORD dataKind,
                                               WORD address, WORD count, FILETIME* timestamp,
                                               WORD* quality, BOOL* values) {
  if (count > 0 && values == nullptr) return E_POINTER;
  return TakeValues(device, dataKind, address, count, timestamp, quality, nullptr, values);
}

// Collects values for count addresses starting at address; they may span several ranges of the
// device's response. The result is S_FALSE when some range brought no values or the device's port
// could not open its line, and E_FAIL when any address lies outside every range.
HRESULT CZudaraVidReadOperation::TakeValues(IZudaraVidDevice* device, DWORD dataKind,
                                            WORD address, WORD count, FILETIME* timestamp,
                                            WORD* quality, WORD* words, BOOL* values) {
  if (device == nullptr || timestamp == nullptr || quality == nullptr) return E_POINTER;
  *timestamp = FILETIME{};
  *quality = OPC_QUALITY_GOOD;
  // The byte-swap flag is asked of the device only for registers.
  BOOL swapBytes = FALSE;
  if (words != nullptr) {
    const HRESULT hr = device->GetParameterFlag2(&swapBytes);
    if (FAILED(hr)) return hr;
  }
  CWriteLock lock(m_Lock);
  const CZudaraVidDeviceResponse* deviceResponse =
      m_OperationResponse ? m_OperationResponse->FindDevice(device) : nullptr;
  // A device without a response is checked against its port's line error, so the tags of a port
  // whose line failed read COMM_FAILURE instead of failing outright.
  if (deviceResponse == nullptr && m_OperationResponse) {
    ComPtr<IZudaraVidPort> port;
    const CZudaraVidPortResponse* portResponse =
        SUCCEEDED(device->GetPort(port.ReleaseAndGetAddressOf()))
            ? m_OperationResponse->FindPort(port.Get())
            : nullptr;
    if (portResponse != nullptr && FAILED(portResponse->GetLineError())) {
      *timestamp = portResponse->GetAttemptTime();
      *quality = OPC_QUALITY_COMM_FAILURE;
      return S_FALSE;  // no values
    }
  }
  HRESULT result = S_OK;
  for (DWORD done = 0; done < count;) {
    const DWORD a = DWORD{address} + done;
    CZudaraVidRangeResponse* range =
        deviceResponse == nullptr || a > kLastAddress
            ? nullptr
            : deviceResponse->FindRange(dataKind, static_cast<WORD>(a));
    if (range == nullptr) return E_FAIL;
    const auto n = static_cast<WORD>(
        std::min<DWORD>(count - done, range->GetStartAddress() + range->GetCount() - a));
    FILETIME when{};
    WORD rangeQuality = OPC_QUALITY_GOOD;
    const HRESULT hr =
        words != nullptr
            ? range->GetRegisterValues(static_cast<WORD>(a), n, swapBytes, &when, &rangeQuality,
                                       words + done)
            : range->GetCoilValues(static_cast<WORD>(a), n, &when, &rangeQuality, values + done);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) result = S_FALSE;  // this range brought no values
    // A value split across ranges carries the worst quality and the latest time of them.
    if (when > *timestamp) *timestamp = when;
    // OPC quality codes rank lower as worse (bad below uncertain below good), so the minimum is
    // the worst quality.
    if (rangeQuality < *quality) *quality = rangeQuality;
    done += n;
  }
  return result;
}

// ---- CZudaraVidWriteOperation ------------------------------------------------------------------

void CZudaraVidWriteOperation::Forget() {
  // Keeps no response, since CompleteDeviceWrites uses its own.
  m_Coils.clear();
  m_HoldingRegisters.clear();
  m_OperationQuery.reset();
}

HRESULT CZudaraVidWriteOperation::PrepareQuery(HRESULT prepared) {
  // Writes plan only coils and holding registers, the Modbus kinds that can be written.
  return PlanQuery(prepared, CZudaraVidRangeData::Write,
                   {{kCoils, &m_Coils}, {kHoldingRegisters, &m_HoldingRegisters}});
}

HRESULT CZudaraVidWriteOperation::Prepare(IOPCTKGroup* group, DWORD count,
                                          const OPCHANDLE* serverHandles) {
  CWriteLock lock(m_Lock);
  Forget();
  return PrepareQuery(COPCWriteOperation::Prepare(group, count, serverHandles));
}

HRESULT CZudaraVidWriteOperation::PrepareTags(DWORD count, IOPCTKTag* const* tags,
                                              const DWORD* propertyIds) {
  CWriteLock lock(m_Lock);
  Forget();
  return PrepareQuery(COPCWriteOperation::PrepareTags(count, tags, propertyIds));
}

HRESULT CZudaraVidWriteOperation::Clear() {
  CWriteLock lock(m_Lock);
  Forget();
  return COPCWriteOperation::Clear();
}

HRESULT CZudaraVidWriteOperation::Execute(DWORD count, const VARIANT* values,
                                          const WORD* qualities, const FILETIME* timeStamps,
                                          HRESULT* errors) {
  CWriteLock lock(m_Lock);
  // A count the engine refuses, or a missing array, goes straight to the base, which handles it.
  if (count != m_Items.size() || values == nullptr || qualities == nullptr ||
      timeStamps == nullptr) {
    return COPCWriteOperation::Execute(count, values, qualities, timeStamps, errors);
  }
  // Only checks for a scanner; CompleteDeviceWrites fetches it again.
  if (!m_OperationQuery || !DriverScanner(m_Scanner.Get())) return E_FAIL;
  // Only the values of this execution may go out.
  for (CZudaraVidDeviceQuery* query : m_OperationQuery->GetDeviceQueries()) query->ResetValues();
  return COPCWriteOperation::Execute(count, values, qualities, timeStamps, errors);
}

// Sends the values recorded for this execution, then judges each value item by its device's reply.
// If Perform fails outright, results are left as they were and its error is returned. The response
// is used only here and is not kept.
HRESULT CZudaraVidWriteOperation::CompleteDeviceWrites(DWORD count, HRESULT* results) {
  ComPtr<IZudaraVidScanner> scanner = DriverScanner(m_Scanner.Get());
  if (!scanner) return E_FAIL;
  std::unique_ptr<CZudaraVidOperationResponse> response;
  const HRESULT hr = m_OperationQuery->Perform(scanner.Get(), &response);
  if (FAILED(hr)) return hr;
  // A value that went to a device succeeded only if the device took its request.
  for (DWORD i = 0; i < count; ++i) {
    const ItemSlot& slot = m_Items[i];
    // Items that never went to a device, other properties, and items that already failed keep
    // their result.
    if (!WentToDevice(i) || slot.propertyId != OPCTK_PROPERTY_VALUE || FAILED(results[i])) {
      continue;
    }
    // Only E_FAIL overrides a result; S_FALSE, where the outcome cannot be judged, keeps the
    // item's result.
    if (WriteOutcome(slot.tag, *response) == E_FAIL) results[i] = E_FAIL;
  }
  return S_OK;
}

// Returns S_OK when every given address of the tag lies in a range whose request the device took,
// and E_FAIL at the first given address whose range is missing or was refused. Returns S_FALSE
// when the tag is not a driver tag, has no address or plan, or had none of its addresses given a
// value. For example, a tag at 40 with number 2 whose address 40 was taken but whose address 41
// has no range yields E_FAIL.
HRESULT CZudaraVidWriteOperation::WriteOutcome(IOPCTKTag* tag,
                                               const CZudaraVidOperationResponse& response) const {
  ComPtr<IZudaraVidTag> modbusTag;
  if (FAILED(tag->QueryInterface(IZudaraVidTag::kIID, modbusTag.ReleaseAndGetVoidAddressOf()))) {
    return S_FALSE;
  }
  ComPtr<IZudaraVidDevice> device;
  DWORD kind = 0;
  WORD address = 0, number = 0;
  if (FAILED(modbusTag->GetDeviceAddress(device.ReleaseAndGetAddressOf(), &kind, &address,
                                         &number))) {
    return S_FALSE;
  }
  const CZudaraVidDeviceQuery* query = m_OperationQuery->FindDeviceQuery(device.Get());
  if (query == nullptr) return S_FALSE;
  const CZudaraVidDeviceResponse* deviceResponse = response.FindDevice(device.Get());
  HRESULT outcome = S_FALSE;
  // Addresses past 0xFFFF are not checked.
  for (DWORD k = 0; k < number && DWORD{address} + k <= kLastAddress; ++k) {
    const auto a = static_cast<WORD>(address + k);
    // Addresses not given in this execution were not sent, so they say nothing about the outcome.
    if (!query->IsValueGiven(kind, a)) continue;
    const CZudaraVidRangeResponse* range =
        deviceResponse == nullptr ? nullptr : deviceResponse->FindRange(kind, a);
    if (range == nullptr || !WriteTaken(*range)) return E_FAIL;
    outcome = S_OK;
  }
  return outcome;
}

HRESULT CZudaraVidWriteOperation::AddCoilAddresses(IZudaraVidDevice* device, WORD address,
                                                   WORD count) {
  CWriteLock lock(m_Lock);
  return AddAddresses(m_Coils, device, address, count);
}

HRESULT CZudaraVidWriteOperation::AddHoldingRegisterAddresses(IZudaraVidDevice* device,
                                                              WORD address, WORD count) {
  CWriteLock lock(m_Lock);
  return AddAddresses(m_HoldingRegisters, device, address, count);
}

HRESULT CZudaraVidWriteOperation::SetRegisterValues(IZudaraVidDevice* device, DWORD dataKind,
                                                    WORD address, WORD count, const WORD* words) {
  if (count > 0 && words == nullptr) return E_POINTER;
  return PutValues(device, dataKind, address, count, words, nullptr);
}

HRESULT CZudaraVidWriteOperation::SetCoilValues(IZudaraVidDevice* device, DWORD dataKind,
                                                WORD address, WORD count, const BOOL* values) {
  if (count > 0 && values == nullptr) return E_POINTER;
  return PutValues(device, dataKind, address, count, nullptr, values);
}

// Records values into the device's plan; they go out only when the operation is performed.
HRESULT CZudaraVidWriteOperation::PutValues(IZudaraVidDevice* device, DWORD dataKind,
                                            WORD address, WORD count, const WORD* words,
                                            const BOOL* coils) {
  if (device == nullptr) return E_POINTER;
  // With nothing to record, this returns before taking the lock or needing a plan.
  if (count == 0) return S_OK;
  CWriteLock lock(m_Lock);
  CZudaraVidDeviceQuery* query =
      m_OperationQuery ? m_OperationQuery->FindDeviceQuery(device) : nullptr;
  // A device that was not planned for this operation cannot take values.
  if (query == nullptr) return E_FAIL;
  return query->SetValues(dataKind, address, count, words, coils);
}
