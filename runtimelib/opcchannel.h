// IOPCTKChannel and COPCChannel: a channel polls a set of (tag, property) pairs every rate ms
// with one read operation. Tags join and leave from any thread: AddTag and RemoveTag only queue
// the pair, and the cycle applies the queues at its start, so a pair added during a cycle is read
// from the next cycle on.
//
// Cycle (a periodic task on the DA scheduler, first run at once): wait on the scanner's scan
// gate; under the cycle lock apply the pending removals, then the pending additions; with no
// pairs left stop (StopRead: the read operation is released and the periodic task ends); rebuild
// the read operation when the pairs changed or a rebuild was requested; execute it.
//
// A stopped channel starts again by itself when a pair is queued on it (AddTag), so a tag that
// still holds it keeps being polled; the scanner hands out only scanning channels and restarts an
// idle one of a key before it makes another.
//
// Locks: the pending lock guards the two queues and the stopped mark; the cycle lock is held for
// a whole cycle and guards the active pairs and the read operation. Lock order:
// docs/engineering.md, "Lock order of the engine".
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/event.h"

struct IOPCTKReadOperation;
struct IOPCTKScanner;
struct IOPCTKTag;

// The smallest rate a channel polls at.
constexpr DWORD kChannelMinimumRate = 2;

struct IOPCTKChannel : IUnknown {
  static constexpr IID kIID{0xbdd0d471, 0xc858, 0x4636, {0xac, 0x7c, 0xf5, 0x78, 0x53, 0x36, 0xd3, 0x9e}};

  // Starts polling (StartScanTask); S_FALSE when already scanning. Needs the scanner.
  virtual HRESULT Start() = 0;
  virtual HRESULT SetScanner(IOPCTKScanner* scanner) = 0;
  // Rates below kChannelMinimumRate become kChannelMinimumRate; a scanning channel is
  // rescheduled at the new rate.
  virtual HRESULT SetRate(DWORD rate) = 0;
  virtual HRESULT SetName(WStringView name) = 0;
  virtual HRESULT GetRate(DWORD* rate) = 0;
  // The number of pairs polled now (queued ones not counted); S_FALSE when not scanning.
  virtual HRESULT GetTagCount(DWORD* count) = 0;
  // Queue a pair for addition (restarting a stopped channel) or removal at the next cycle.
  virtual HRESULT AddTag(IOPCTKTag* tag, DWORD propertyId) = 0;
  virtual HRESULT RemoveTag(IOPCTKTag* tag, DWORD propertyId) = 0;
  // Queue the removal of every pair of the tag.
  virtual HRESULT RemoveAllOfTag(IOPCTKTag* tag) = 0;
  // The next cycle rebuilds the read operation even without changes.
  virtual HRESULT RequestRebuild() = 0;
  // Executes the read operation once (under the cycle lock); S_FALSE when there is none.
  virtual HRESULT ExecuteRead() = 0;
  // Rebuilds the read operation from the active pairs (under the cycle lock).
  virtual HRESULT RebuildOperation() = 0;
  // Releases the read operation and marks the channel stopped; its periodic task ends.
  virtual HRESULT StopRead() = 0;
  // One cycle, as the periodic task runs it.
  virtual HRESULT Scan() = 0;
  virtual HRESULT StartScanTask() = 0;
  // Cancels the periodic task and waits for a cycle in progress (unless called from it).
  virtual HRESULT StopScanTask() = 0;
  virtual HRESULT GetName(WString* name) = 0;
  // S_OK while the periodic task is scheduled, S_FALSE otherwise.
  virtual HRESULT IsScanning() = 0;
  // Stops scanning and drops every pair, active and queued (the scanner's release).
  virtual HRESULT Shutdown() = 0;
};

class COPCChannel : public ComObject<IOPCTKChannel> {
 public:
  COPCChannel();
  ~COPCChannel() override;
  // Creates the rebuild event; E_OUTOFMEMORY when it cannot.
  HRESULT FinalConstruct();

  HRESULT Start() override;
  HRESULT SetScanner(IOPCTKScanner* scanner) override;
  HRESULT SetRate(DWORD rate) override;
  HRESULT SetName(WStringView name) override;
  HRESULT GetRate(DWORD* rate) override;
  HRESULT GetTagCount(DWORD* count) override;
  HRESULT AddTag(IOPCTKTag* tag, DWORD propertyId) override;
  HRESULT RemoveTag(IOPCTKTag* tag, DWORD propertyId) override;
  HRESULT RemoveAllOfTag(IOPCTKTag* tag) override;
  HRESULT RequestRebuild() override;
  HRESULT ExecuteRead() override;
  HRESULT RebuildOperation() override;
  HRESULT StopRead() override;
  HRESULT Scan() override;
  HRESULT StartScanTask() override;
  HRESULT StopScanTask() override;
  HRESULT GetName(WString* name) override;
  HRESULT IsScanning() override;
  HRESULT Shutdown() override;

 private:
  using Pair = std::pair<IOPCTKTag*, DWORD>;
  // An active pair and the reference the channel holds on its tag.
  struct ActivePair {
    Pair pair;
    ComPtr<IOPCTKTag> tag;
  };
  // A queued change: the pair, or every pair of the tag (kAllProperties).
  struct PendingChange {
    ComPtr<IOPCTKTag> tag;
    DWORD propertyId;
  };
  static constexpr DWORD kAllProperties = 0xFFFFFFFF;

  static HRESULT TaskRoutine(void* context);
  // Applies the queues to m_ActiveTags and says in *changed whether it changed; under the cycle
  // lock. E_OUTOFMEMORY, with the queues left for the next cycle, when the room for the additions
  // cannot be had.
  HRESULT ApplyPendingLocked(bool* changed);
  // The first active pair not before `pair`.
  std::vector<ActivePair>::iterator LowerBoundLocked(const Pair& pair);
  HRESULT StartScanTaskLocked();

  std::atomic<DWORD> m_Rate{kChannelMinimumRate};

  // Guarded by m_PendingLock.
  CCriticalSection m_PendingLock;
  ComPtr<IOPCTKScanner> m_Scanner;  // dropped by Shutdown
  WString m_Name;
  std::vector<PendingChange> m_PendingAdd;
  std::vector<PendingChange> m_PendingRemove;
  bool m_Stopped = false;      // StopRead ran and no pair was queued since
  DWORD m_ScanTaskHandle = 0;  // the periodic task, 0 when not scheduled

  // Guarded by m_CycleLock (held for a whole cycle).
  CCriticalSection m_CycleLock;
  // Sorted by (tag, property), each pair once. A vector, so that the room for a cycle's additions
  // is reserved before any of them is applied.
  std::vector<ActivePair> m_ActiveTags;
  ComPtr<IOPCTKReadOperation> m_ReadOperation;
  DWORD m_PreparedCount = 0;  // items of m_ReadOperation
  // Scratch storage of a cycle, kept to reuse its capacity.
  std::vector<PendingChange> m_ApplyAdd;
  std::vector<PendingChange> m_ApplyRemove;
  std::vector<IOPCTKTag*> m_RebuildTags;
  std::vector<DWORD> m_RebuildProperties;

  std::atomic<DWORD> m_ActiveCount{0};  // m_ActiveTags.size(), for GetTagCount without the lock
  std::atomic<bool> m_Scanning{false};
  CEvent m_RebuildEvent;  // manual reset: a rebuild was requested
};
