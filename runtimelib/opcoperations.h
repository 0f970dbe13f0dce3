// Operations: one batch of device reads or writes over many (tag, property) pairs. An operation
// is prepared once for a set of items or tags and may be executed many times (a channel reuses
// its read operation every cycle). Preparing builds the request map, in which each (tag,
// property) pair appears once however many items ask for it, and asks every tag to register its
// device addresses with the operation (IOPCTKTag::PrepareRead / PrepareWrite). Executing reads
// each pair once through the tag (IOPCTKTag::ReadDevice), stores the result in the tag's cache
// and copies it to every item of the pair; or writes each item's value through the tag.
//
// A driver derives its operations from COPCReadOperation / COPCWriteOperation:
//  - Prepare and PrepareTags: call the base first (the tags register their addresses with the
//    driver's operation during it), then plan the device requests;
//  - read Execute: exchange the planned requests first, then call the base, during which each
//    tag's DeviceRead takes its values from the driver's operation;
//  - write Execute: call the base first, during which each tag's DeviceWrite puts its values
//    into the driver's operation, then exchange the requests.
// The tags receive the operation as an IUnknown* and query it for the driver's interface.
//
// An operation runs on one thread at a time; its lock is held for a whole Prepare or Execute.
// Lock order: docs/engineering.md, "Lock order of the engine".
// Operations are pooled by the scanner and reused; Clear drops the references of a finished one.
#pragma once

#include <vector>

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcitem.h"

struct IOPCTKGroup;
struct IOPCTKScanner;
struct IOPCTKTag;

// The quality of an item slot that no result has filled yet.
constexpr WORD kQualityNotFilled = 0xCDFE;

// Categories of the events a tracked write raises.
constexpr DWORD kWriteTrackingEventCategory = 0xEC00000A;
constexpr DWORD kWriteSimpleEventCategory = 0xEC000007;

struct IOPCTKOperation : IUnknown {
  static constexpr IID kIID{0x383c0bbd, 0x14c0, 0x428c, {0x92, 0x01, 0xc2, 0x02, 0x19, 0x0f, 0x75, 0xa6}};

  // The scanner the operation works for (settings, events). Before any Prepare.
  virtual HRESULT Initialize(IOPCTKScanner* scanner) = 0;
  // Prepares the operation for `count` items of a group, given by server handle. An unknown
  // handle's item keeps OPC_E_INVALIDHANDLE as its error and is not accessed; the results of
  // Execute are in handle order. E_INVALIDARG for 0 or null.
  virtual HRESULT Prepare(IOPCTKGroup* group, DWORD count, const OPCHANDLE* serverHandles) = 0;
  // Prepares the operation for `count` (tag, property) pairs, one item each, read in the tag's
  // canonical type. E_INVALIDARG for 0 or null.
  virtual HRESULT PrepareTags(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds) = 0;
  // Items prepared (the count Execute expects).
  virtual HRESULT GetItemCount(DWORD* count) = 0;
  // Drops the prepared items and their references (before the operation goes back to a pool).
  virtual HRESULT Clear() = 0;
};

struct IOPCTKReadOperation : IOPCTKOperation {
  using InterfaceBase = IOPCTKOperation;
  static constexpr IID kIID{0xc1d878c4, 0xfd9c, 0x498a, {0x91, 0xc8, 0x96, 0x80, 0xdd, 0x0b, 0x56, 0xda}};

  // Reads every prepared pair once and stores the results in the tags' caches; then fills the
  // item results, each value converted to its item's requested type. `count` must equal the
  // prepared item count. Any out array may be null (a channel needs none); values must hold
  // VT_EMPTY or a value, which is replaced. S_OK when every item succeeded, S_FALSE when some
  // failed (their errors say why).
  virtual HRESULT Execute(DWORD count, VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                          HRESULT* errors) = 0;
};

struct IOPCTKWriteOperation : IOPCTKOperation {
  using InterfaceBase = IOPCTKOperation;
  static constexpr IID kIID{0xabef732d, 0xecc2, 0x4e5d, {0x88, 0x4d, 0x91, 0xb3, 0x33, 0x7f, 0x9c, 0x1a}};

  // Writes each prepared item's value with its quality and timestamp (a zero timestamp: now).
  // A GOOD write goes to the device; any other quality only to the tag's cache. errors may be
  // null. S_OK when every item succeeded, S_FALSE when some failed.
  virtual HRESULT Execute(DWORD count, const VARIANT* values, const WORD* qualities,
                          const FILETIME* timeStamps, HRESULT* errors) = 0;
};

// What the read and write operations share: the item slots and the request map.
class COPCOperation {
 public:
  COPCOperation() = default;
  virtual ~COPCOperation() = default;
  COPCOperation(const COPCOperation&) = delete;
  COPCOperation& operator=(const COPCOperation&) = delete;

 protected:
  // One item of the batch.
  struct ItemSlot {
    IOPCTKTag* tag = nullptr;  // held by the request map; null for an item that failed to prepare
    DWORD propertyId = 0;
    VARTYPE requestedType = VT_EMPTY;
    HRESULT prepareError = S_OK;
  };
  // One (tag, property) pair and the items (indexes into m_Items) that ask for it.
  struct Request {
    DWORD propertyId;
    std::vector<LONG> items;
  };
  struct TagRequests {
    ComPtr<IOPCTKTag> tag;
    std::vector<Request> properties;
    HRESULT prepareResult;  // the tag's address registration; a failed tag is not accessed
  };

  HRESULT InitializeBase(IOPCTKScanner* scanner);
  // Prepare and PrepareTags of both operations, under m_Lock: fill m_Items and m_RequestMap
  // (traceName begins the trace lines of bad arguments), then let the tags register for a read
  // or a write (RegisterTags). When memory runs out the operation is left without items.
  HRESULT PrepareFromGroup(const char* traceName, bool write, IOPCTKGroup* group, DWORD count,
                           const OPCHANDLE* serverHandles);
  HRESULT PrepareFromTags(const char* traceName, bool write, DWORD count, IOPCTKTag* const* tags,
                          const DWORD* propertyIds);
  // GetItemCount of both operations.
  HRESULT PreparedItemCount(DWORD* count);
  void ClearBase();
  // The operation as the tags receive it.
  virtual IUnknown* OperationUnknown() = 0;
  // Number of (tag, property) pairs in the request map.
  DWORD PropertyCount() const;

  CCriticalSection m_Lock;  // held for a whole Prepare, Execute or Clear
  ComPtr<IOPCTKScanner> m_Scanner;
  ComPtr<IOPCTKGroup> m_Group;
  std::vector<ItemSlot> m_Items;
  std::vector<TagRequests> m_RequestMap;  // by tag, in order of first appearance
  std::vector<DWORD> m_PropertyScratch;   // the property IDs of one tag during registration

 private:
  HRESULT PrepareItemsFromGroup(const char* traceName, IOPCTKGroup* group, DWORD count,
                                const OPCHANDLE* serverHandles);
  HRESULT PrepareItemsFromTags(const char* traceName, DWORD count, IOPCTKTag* const* tags,
                               const DWORD* propertyIds);
  // Fills m_RequestMap from m_Items; E_OUTOFMEMORY when memory runs out (the caller clears).
  HRESULT BuildRequestMap();
  void BuildRequestMapThrowing();
  // Asks each tag of the request map to register its addresses (PrepareRead or PrepareWrite);
  // the items of a tag that refuses carry its error. S_FALSE when some tag refused.
  HRESULT RegisterTags(bool write);
};

class COPCReadOperation : public ComObject<IOPCTKReadOperation>, public COPCOperation {
 public:
  COPCReadOperation() = default;

  HRESULT Initialize(IOPCTKScanner* scanner) override;
  HRESULT Prepare(IOPCTKGroup* group, DWORD count, const OPCHANDLE* serverHandles) override;
  HRESULT PrepareTags(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds) override;
  HRESULT GetItemCount(DWORD* count) override;
  HRESULT Clear() override;
  HRESULT Execute(DWORD count, VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                  HRESULT* errors) override;

 protected:
  IUnknown* OperationUnknown() override;

 private:
  // Per-item results of the last Execute, reused from one execution to the next.
  std::vector<WORD> m_Qualities;
  std::vector<FILETIME> m_TimeStamps;
  std::vector<HRESULT> m_Errors;
  ComVariant m_Value;  // the value of the pair being read
};

class COPCWriteOperation : public ComObject<IOPCTKWriteOperation>, public COPCOperation {
 public:
  COPCWriteOperation() = default;

  HRESULT Initialize(IOPCTKScanner* scanner) override;
  HRESULT Prepare(IOPCTKGroup* group, DWORD count, const OPCHANDLE* serverHandles) override;
  HRESULT PrepareTags(DWORD count, IOPCTKTag* const* tags, const DWORD* propertyIds) override;
  HRESULT GetItemCount(DWORD* count) override;
  HRESULT Clear() override;
  HRESULT Execute(DWORD count, const VARIANT* values, const WORD* qualities,
                  const FILETIME* timeStamps, HRESULT* errors) override;

 protected:
  // Whether a write of this property on a forced tag replaces the forced value (TRUE) or goes to
  // the device (FALSE). The forced value stands for property 0 only.
  virtual BOOL WriteReplacesForcedValue(DWORD propertyId) { return propertyId == 0; }
  IUnknown* OperationUnknown() override;

  // Called by Execute, under m_Lock, once every tag has been given its value (WriteDevice) and
  // before any written value is cached or reported: a driver whose tags only stage their values
  // sends them here. It fails the items its devices did not take by setting their entry of
  // `results` (one per item, successes for the items that went to a device). A failure returned
  // fails every item that went to a device and becomes Execute's result. The engine's own tags
  // write at once: nothing to do.
  virtual HRESULT CompleteDeviceWrites(DWORD count, HRESULT* results) {
    (void)count;
    (void)results;
    return S_OK;
  }
  // Whether item `index` of the running Execute was handed to its tag's WriteDevice (neither
  // refused before, nor a forced value, nor a value of bad quality for the cache only).
  bool WentToDevice(DWORD index) const { return m_Pending[index].toDevice; }

 private:
  enum class Outcome;
  // One item of the running Execute: whether it went to a device, and the value it was given.
  struct PendingWrite {
    bool toDevice = false;
    ComVariant deviceValue;
  };
  HRESULT WriteItem(const ItemSlot& slot, const VARIANT& value, WORD quality,
                    const FILETIME& timeStamp, const FILETIME& now, Outcome* outcome,
                    PendingWrite* pending);
  // With WriteAutoUpdateCache: caches the value a device took, as a read would bring it back.
  void UpdateCacheWithWritten(const ItemSlot& slot, PendingWrite* pending, const FILETIME& now,
                              Outcome* outcome);
  void ReportWrite(IOPCTKTag* tag, HRESULT result, Outcome outcome, const FILETIME& now);

  DWORD m_TrackingWrites = 0;
  BOOL m_WriteAutoUpdateCache = FALSE;
  // Per item of the running Execute, reused from one execution to the next.
  std::vector<PendingWrite> m_Pending;
  std::vector<Outcome> m_Outcomes;
  std::vector<HRESULT> m_Results;
};
