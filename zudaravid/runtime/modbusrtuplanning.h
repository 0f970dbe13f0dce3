// Request planning: the driver's read and write operations turn the Modbus addresses their tags
// register into as few range requests as each device allows, run them with one worker per
// serial port (the devices of a port one after another), and hand each tag its values (reads)
// or take its values into the requests (writes).
//
//   CZudaraVidOperationQuery   port → CZudaraVidPortQuery
//   CZudaraVidPortQuery        device → CZudaraVidDeviceQuery
//   CZudaraVidDeviceQuery      the device's range queries (CZudaraVidRangeQuery) in plan order
//
// and the matching response tree, one CZudaraVidRangeResponse per exchanged range:
//
//   CZudaraVidOperationResponse → CZudaraVidPortResponse → CZudaraVidDeviceResponse
//
// Coalescing (per device and data kind; addresses 1-based, in ascending order): a range starts
// at the smallest address not yet covered and takes each following address a unless
//   - the block size B is not 0 and (start - 1) / B != (a - 1) / B (no range crosses a block),
//   - a - start >= the maximum items per request (a maximum of 0 counts as 1),
//   - a - end > the maximum gap (end: one past the range's last address).
// Gap items inside a read range are read and belong to no tag. Writes bridge no gap.
//
// Writes: the engine calls a tag's DeviceWrite only for items it lets through (GOOD quality,
// writeable, convertible), so an address registered while the operation prepared may never get
// a value. A write range therefore records which of its items were given values, and only those
// go on the wire: a range whose every item was given a value is sent as planned, the given parts
// of any other range are sent as ranges of their own, and a range given nothing is not sent.
// After the exchanges each written item learns whether the device took the request that carried
// its value; one that was not taken (no reply, an exception, a mismatch, a port that cannot be
// opened) fails the item with E_FAIL instead of reporting a write that did not happen.
//
// Threads: an operation runs on one thread at a time (the engine operation's lock). Running a
// query with several ports puts one task per port but the last on the component scheduler and
// serves the last port on the running thread. Then, for each task, the running thread either
// claims it (no pooled thread has taken it yet: it cancels the queued run and serves the port
// itself) or waits for the pooled thread that runs it. So it never waits for work that only a
// pooled thread could do: not when it is a pooled thread of the same scheduler itself (a direct
// scan of the component scheduler), not when every pooled thread is busy, and not when the
// scheduler stops with the task still queued. Each port fills its own port response, and the
// running thread joins them once every port is done, so the response tree is never shared
// while tasks run.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "runtimelib/opcgroup.h"
#include "runtimelib/opcoperations.h"
#include "runtimelib/opctag.h"
#include "zudaravid/runtime/modbusrtuinterfaces.h"
#include "zudaravid/runtime/modbusrtuoperations.h"

// One contiguous range of addresses: [m_Start, m_Start + m_Count).
struct CZudaraVidRange {
  WORD m_Start = 0;
  WORD m_Count = 0;
  friend bool operator==(const CZudaraVidRange&, const CZudaraVidRange&) = default;
};

// A device's limits for one data kind, as planning uses them.
struct CZudaraVidRangeLimits {
  WORD m_MaxCount = 0;   // items per request; 0 counts as 1
  WORD m_MaxGap = 0;     // unrequested items one request may bridge
  WORD m_BlockSize = 0;  // ranges never cross a block of this many addresses; 0: no blocks
};

// The distinct addresses one operation needs from one device in one data kind.
class CZudaraVidAddressSet {
 public:
  // Adds address .. address + count - 1 (addresses beyond 65535 are left out). E_OUTOFMEMORY.
  [[nodiscard]] HRESULT Add(WORD address, WORD count);
  bool IsEmpty() const { return m_Addresses.empty(); }
  // The ranges that cover the set under `limits` (see the header comment). E_OUTOFMEMORY.
  [[nodiscard]] HRESULT Coalesce(const CZudaraVidRangeLimits& limits,
                                 std::vector<CZudaraVidRange>* ranges) const;

 private:
  std::set<WORD> m_Addresses;
};

// ---- Responses ---------------------------------------------------------------------------------

class CZudaraVidDeviceResponse {
 public:
  // E_OUTOFMEMORY (the response is dropped).
  [[nodiscard]] HRESULT Append(std::unique_ptr<CZudaraVidRangeResponse> range);
  // The first range of `dataKind` that holds `address`; null when none.
  CZudaraVidRangeResponse* FindRange(DWORD dataKind, WORD address) const;
  const std::vector<std::unique_ptr<CZudaraVidRangeResponse>>& GetRanges() const {
    return m_Ranges;
  }

 private:
  std::vector<std::unique_ptr<CZudaraVidRangeResponse>> m_Ranges;  // in exchange order
};

class CZudaraVidPortResponse {
 public:
  CZudaraVidPortResponse() = default;
  // The response of a port whose line could not be opened, or whose task could not run: it
  // holds no device responses, and its tags read COMM_FAILURE stamped with the time of the
  // attempt, like a suspended device's.
  CZudaraVidPortResponse(HRESULT lineError, const FILETIME& attempted)
      : m_LineError(lineError), m_Attempted(attempted) {}

  [[nodiscard]] HRESULT AddDeviceResponse(IZudaraVidDevice* device,
                                          std::unique_ptr<CZudaraVidDeviceResponse> response);
  CZudaraVidDeviceResponse* FindDevice(IZudaraVidDevice* device) const;
  HRESULT GetLineError() const { return m_LineError; }
  const FILETIME& GetAttemptTime() const { return m_Attempted; }

 private:
  const HRESULT m_LineError = S_OK;
  const FILETIME m_Attempted{};
  // Keyed by identity only: the query tree holds the devices.
  std::map<IZudaraVidDevice*, std::unique_ptr<CZudaraVidDeviceResponse>> m_Devices;
};

class CZudaraVidOperationResponse {
 public:
  [[nodiscard]] HRESULT AddPortResponse(IZudaraVidPort* port,
                                        std::unique_ptr<CZudaraVidPortResponse> response);
  CZudaraVidPortResponse* FindPort(IZudaraVidPort* port) const;
  // The device's response, found through the device's port; null when none.
  CZudaraVidDeviceResponse* FindDevice(IZudaraVidDevice* device) const;

 private:
  std::map<IZudaraVidPort*, std::unique_ptr<CZudaraVidPortResponse>> m_Ports;
};

// ---- Queries -----------------------------------------------------------------------------------

class CZudaraVidDeviceQuery {
 public:
  CZudaraVidDeviceQuery(DWORD requestType, IZudaraVidDevice* device, IZudaraVidPort* port);

  // Creates and initializes one range query per range of `dataKind` (a read range is framed
  // here, once). A failure is returned; the ranges planned before it stay.
  [[nodiscard]] HRESULT AddRanges(DWORD dataKind, const std::vector<CZudaraVidRange>& ranges);
  // The planned range queries, in plan order.
  std::vector<const CZudaraVidRangeQuery*> GetRangeQueries() const;

  // Write requests: puts `count` values from `address` on into the planned ranges of the kind
  // (the first range holding each address), and records them as given. E_FAIL when a range
  // does not hold an address.
  [[nodiscard]] HRESULT SetValues(DWORD dataKind, WORD address, WORD count, const WORD* words,
                                  const BOOL* coils);
  // Forgets the values given to the write ranges (before the next execution fills them again).
  void ResetValues();
  // Whether a write range was given the value of `address` in this execution.
  bool IsValueGiven(DWORD dataKind, WORD address) const;

  // Exchanges the ranges one after another (writes: only what was given values) and gives the
  // device response. A failing exchange is traced, its range has no response, and the result
  // is S_FALSE; a response that cannot be kept ends the run with E_OUTOFMEMORY.
  [[nodiscard]] HRESULT Perform(IZudaraVidPort* port, ISerialIO* channel,
                                IZudaraVidScanner* scanner,
                                std::unique_ptr<CZudaraVidDeviceResponse>* response);

  IZudaraVidDevice* GetDevice() const { return m_Device.Get(); }

 private:
  struct PlannedRange {
    std::unique_ptr<CZudaraVidRangeQuery> query;
    // Writes only: the value of each item and whether it was given one in this execution.
    std::vector<WORD> values;
    std::vector<bool> given;
  };

  PlannedRange* FindPlanned(DWORD dataKind, WORD address);
  const PlannedRange* FindPlanned(DWORD dataKind, WORD address) const;
  // Fills a write query for items [first, first + count) of the planned range.
  static HRESULT FillWrite(const PlannedRange& planned, CZudaraVidRangeQuery& query, size_t first,
                           size_t count);
  HRESULT ExchangeRange(CZudaraVidRangeQuery& query, IZudaraVidPort* port, ISerialIO* channel,
                        IZudaraVidScanner* scanner, CZudaraVidDeviceResponse& response,
                        HRESULT* result);

  const DWORD m_RequestType;
  ComPtr<IZudaraVidDevice> m_Device;
  ComPtr<IZudaraVidPort> m_Port;
  std::vector<PlannedRange> m_Ranges;  // in plan order
};

class CZudaraVidPortQuery {
 public:
  CZudaraVidPortQuery(DWORD requestType, IZudaraVidPort* port);

  // The device's query, created on first use. E_OUTOFMEMORY.
  [[nodiscard]] HRESULT GetDeviceQuery(IZudaraVidDevice* device, CZudaraVidDeviceQuery** query);
  CZudaraVidDeviceQuery* FindDeviceQuery(IZudaraVidDevice* device) const;
  std::vector<CZudaraVidDeviceQuery*> GetDeviceQueries() const;

  // The port task: gets the port's serial channel from the scanner (a failure is returned and
  // there is no response), then serves the devices one after another. A failing device is
  // traced, the others go on, and the result is S_FALSE.
  [[nodiscard]] HRESULT Perform(IZudaraVidScanner* scanner,
                                std::unique_ptr<CZudaraVidPortResponse>* response);

  IZudaraVidPort* GetPort() const { return m_Port.Get(); }

 private:
  const DWORD m_RequestType;
  ComPtr<IZudaraVidPort> m_Port;
  std::map<IZudaraVidDevice*, std::unique_ptr<CZudaraVidDeviceQuery>> m_Devices;
};

class CZudaraVidOperationQuery {
 public:
  explicit CZudaraVidOperationQuery(DWORD requestType);
  ~CZudaraVidOperationQuery();

  DWORD GetRequestType() const { return m_RequestType; }
  // The port's query, created on first use. E_OUTOFMEMORY.
  [[nodiscard]] HRESULT GetPortQuery(IZudaraVidPort* port, CZudaraVidPortQuery** query);
  // The device's query, found through the device's port; null when none.
  CZudaraVidDeviceQuery* FindDeviceQuery(IZudaraVidDevice* device) const;
  // Every device query, port by port.
  std::vector<CZudaraVidDeviceQuery*> GetDeviceQueries() const;

  // Runs the query and gives a new operation response, with one port response per port (see
  // the header comment for the threads). The result is the same whatever the number of ports:
  // S_OK when every port task succeeded; S_FALSE when one did not (its line did not open, a
  // device of it failed, or its task could not be scheduled, which is traced "failure in
  // CZudaraVidOperationQuery::Perform"); a port left without a response of its own gets a
  // failure response, so its tags read COMM_FAILURE. E_OUTOFMEMORY when the response tree
  // cannot be made.
  [[nodiscard]] HRESULT Perform(IZudaraVidScanner* scanner,
                                std::unique_ptr<CZudaraVidOperationResponse>* response);

 private:
  class PortTask;
  static HRESULT TaskRoutine(void* context);

  const DWORD m_RequestType;
  std::map<IZudaraVidPort*, std::unique_ptr<CZudaraVidPortQuery>> m_Ports;
};

// ---- Operations --------------------------------------------------------------------------------

// What the read and write operations share: the address maps, the planning and the query.
// Every member is guarded by the engine operation's lock (COPCOperation::m_Lock).
class CZudaraVidOperationBase {
 public:
  // The plan of the last Prepare (null when none, or when planning failed); while the operation
  // is idle.
  const CZudaraVidOperationQuery* GetOperationQuery() const { return m_OperationQuery.get(); }

 protected:
  struct DeviceAddresses {
    ComPtr<IZudaraVidDevice> device;
    CZudaraVidAddressSet addresses;
  };
  using AddressMap = std::map<IZudaraVidDevice*, DeviceAddresses>;

  static HRESULT AddAddresses(AddressMap& map, IZudaraVidDevice* device, WORD address,
                              WORD count);
  // The engine's scanner as the driver's scanner (null when there is none or it is not one).
  static ComPtr<IZudaraVidScanner> DriverScanner(IOPCTKScanner* scanner);
  // After the engine's preparation (`prepared`, returned when it failed): a new operation query
  // of `requestType` with each (kind, address map) planned in the order given. The maps are
  // emptied, as the plan holds what it needs of the devices. A planning failure leaves no query
  // and is returned.
  HRESULT PlanQuery(HRESULT prepared, DWORD requestType,
                    std::initializer_list<std::pair<DWORD, AddressMap*>> kinds);

  std::unique_ptr<CZudaraVidOperationQuery> m_OperationQuery;

 private:
  // Plans one kind of `map` into the operation query: port and device queries, limits,
  // coalescing, range queries.
  HRESULT PlanKind(DWORD dataKind, const AddressMap& map);
};

class CZudaraVidReadOperation : public ComExtends<COPCReadOperation, IZudaraVidReadOperation>,
                                public CZudaraVidOperationBase {
 public:
  // IOPCTKOperation, IOPCTKReadOperation. Prepare and PrepareTags empty the address maps, run
  // the engine's preparation (during which the tags register their addresses) and plan the
  // kinds in the order discrete inputs, input registers, coils, holding registers; a planning
  // failure leaves no query and is returned. Execute runs the query (a failure is returned),
  // keeps its response in place of the previous one, then runs the engine's execution, during
  // which the tags take their values.
  HRESULT Prepare(IOPCTKGroup* group, DWORD count, const OPCHANDLE* serverHandles) override;
  HRESULT PrepareTags(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds) override;
  HRESULT Clear() override;
  HRESULT Execute(DWORD count, VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                  HRESULT* errors) override;

  // IZudaraVidReadOperation
  HRESULT AddDiscreteInputAddresses(IZudaraVidDevice* device, WORD address, WORD count) override;
  HRESULT AddInputRegisterAddresses(IZudaraVidDevice* device, WORD address, WORD count) override;
  HRESULT GetRegisterValues(IZudaraVidDevice* device, DWORD dataKind, WORD address, WORD count,
                            FILETIME* timestamp, WORD* quality, WORD* words) override;
  HRESULT GetCoilValues(IZudaraVidDevice* device, DWORD dataKind, WORD address, WORD count,
                        FILETIME* timestamp, WORD* quality, BOOL* values) override;
  HRESULT AddCoilAddresses(IZudaraVidDevice* device, WORD address, WORD count) override;
  HRESULT AddHoldingRegisterAddresses(IZudaraVidDevice* device, WORD address,
                                      WORD count) override;

 private:
  HRESULT PrepareQuery(HRESULT prepared);
  void Forget();
  // The walk of GetRegisterValues and GetCoilValues over the ranges that hold the addresses.
  HRESULT TakeValues(IZudaraVidDevice* device, DWORD dataKind, WORD address, WORD count,
                     FILETIME* timestamp, WORD* quality, WORD* words, BOOL* values);

  // Guarded by m_Lock. The address maps live from the start of a Prepare to its planning.
  AddressMap m_DiscreteInputs;
  AddressMap m_InputRegisters;
  AddressMap m_Coils;
  AddressMap m_HoldingRegisters;
  std::unique_ptr<CZudaraVidOperationResponse> m_OperationResponse;  // of the last Execute
};

class CZudaraVidWriteOperation : public ComExtends<COPCWriteOperation, IZudaraVidWriteOperation>,
                                 public CZudaraVidOperationBase {
 public:
  // IOPCTKOperation, IOPCTKWriteOperation. Prepare and PrepareTags as for reads, planning coils
  // then holding registers. Execute runs the engine's execution, during which the tags put their
  // values and then the query runs (CompleteDeviceWrites), before any written value is cached or
  // reported; only a failure of the run replaces the engine's result, and a written item whose
  // request the device did not take fails with E_FAIL (the result is then S_FALSE).
  HRESULT Prepare(IOPCTKGroup* group, DWORD count, const OPCHANDLE* serverHandles) override;
  HRESULT PrepareTags(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds) override;
  HRESULT Clear() override;
  HRESULT Execute(DWORD count, const VARIANT* values, const WORD* qualities,
                  const FILETIME* timeStamps, HRESULT* errors) override;

  // IZudaraVidWriteOperation
  HRESULT AddCoilAddresses(IZudaraVidDevice* device, WORD address, WORD count) override;
  HRESULT AddHoldingRegisterAddresses(IZudaraVidDevice* device, WORD address,
                                      WORD count) override;
  HRESULT SetRegisterValues(IZudaraVidDevice* device, DWORD dataKind, WORD address, WORD count,
                            const WORD* words) override;
  HRESULT SetCoilValues(IZudaraVidDevice* device, DWORD dataKind, WORD address, WORD count,
                        const BOOL* values) override;

 private:
  HRESULT CompleteDeviceWrites(DWORD count, HRESULT* results) override;
  HRESULT PrepareQuery(HRESULT prepared);
  void Forget();
  HRESULT PutValues(IZudaraVidDevice* device, DWORD dataKind, WORD address, WORD count,
                    const WORD* words, const BOOL* coils);
  // Whether the device took every request that carried a value of the tag (S_OK), or some
  // request failed (E_FAIL); S_FALSE when no value of the tag went out in this execution.
  HRESULT WriteOutcome(IOPCTKTag* tag, const CZudaraVidOperationResponse& response) const;

  // Guarded by m_Lock; they live from the start of a Prepare to its planning.
  AddressMap m_Coils;
  AddressMap m_HoldingRegisters;
};
