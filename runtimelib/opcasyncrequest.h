// Asynchronous requests of a group: IOPCAsyncIO2, IOPCAsyncIO3 and the OPC DA 1.0 IOPCAsyncIO.
// A client call sets a request up (validates it, keeps the valid entries), activates it
// (allocates its server transaction ID and cancel ID and enters it in the group's pending map)
// and schedules it on the DA scheduler; a worker runs it: the work of its kind, then it leaves
// the pending map and frees its IDs, then it sends its call-back through the group's
// subscription (which counts it for the keep-alive). A request leaves the map before its
// call-back, so a client that is told of a request's completion can no longer cancel it.
//
// Cancel: a request whose task has not started is taken off the scheduler and deactivated (and
// Cancel2 then sends OnCancelComplete); one that has started is not stopped and sends its own
// call-back, with no OnCancelComplete.
//
// Locks: the ID tables have a critical section each (leaves); a request's lock guards its IDs,
// task and active flag and is held only to read or change them.
#pragma once

#include <unordered_map>
#include <vector>

#include "platform/com/clipboard.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "runtimelib/opcda.h"
#include "runtimelib/opcitem.h"

class COPCGroup;
class COPCThreadScheduler;

struct IOPCTKAsyncRequest : IUnknown {
  static constexpr IID kIID{0x5c3f7a2e, 0x4b8d, 0x4e61, {0x9a, 0x1f, 0x2d, 0x6b, 0x83, 0xc4, 0x17, 0xe5}};
  // The work of the request and its call-back; on a DA scheduler worker.
  virtual HRESULT Run() = 0;
  // Takes the request off the scheduler if its task has not started, and deactivates it: S_OK.
  // S_FALSE when it has started or ended (it then delivers its own call-back).
  virtual HRESULT Cancel() = 0;
  // The server transaction ID, the cancel ID (0 before activation) and the client's ID.
  virtual HRESULT GetIDs(DWORD* transactionId, DWORD* cancelId, DWORD* clientTransactionId) = 0;
  // Whether the request belongs to `group`.
  virtual bool BelongsTo(const COPCGroup* group) = 0;
};

// A process-wide table of request IDs: the next ID is the last plus one, 0 and IDs in use are
// skipped; each maps to its request (not held: a request frees its IDs before it goes).
class COPCAsyncIDTable {
 public:
  static COPCAsyncIDTable& TransactionIDs();
  static COPCAsyncIDTable& CancelIDs();

  HRESULT Add(IOPCTKAsyncRequest* request, DWORD* id);
  void Remove(DWORD id);
  // The request of an ID with a reference; E_FAIL when the ID is not in use.
  HRESULT Lookup(DWORD id, IOPCTKAsyncRequest** request);

 private:
  CCriticalSection m_Lock;  // guards what follows; a leaf
  std::unordered_map<DWORD, IOPCTKAsyncRequest*> m_Requests;
  DWORD m_Last = 0;
};

// The base of the ten request kinds.
class COPCAsyncRequest : public ComObject<IOPCTKAsyncRequest> {
 public:
  // Set-up, in this order.
  void Attach(COPCGroup* group);
  void SetClientTransactionID(DWORD id) { m_ClientTransactionId = id; }
  // The 1.0 advise the results go to, with its stream format.
  void SetConnection(DWORD connection, CLIPFORMAT format);
  // OPC_DS_CACHE or OPC_DS_DEVICE; E_INVALIDARG, traced, for anything else.
  HRESULT SetSource(DWORD source);
  // Resolves the handles through the group: unknown ones get OPC_E_INVALIDHANDLE in `errors`
  // and are left out, valid ones S_OK. *validCount receives the number kept.
  HRESULT SetItems(DWORD count, const OPCHANDLE* handles, HRESULT* errors, DWORD* validCount);
  // Allocates both IDs and enters the request in the group's pending map.
  HRESULT Activate();
  // Queues the request's task on `scheduler` to run at once; on failure the request is
  // deactivated and the result is E_FAIL.
  HRESULT Schedule(COPCThreadScheduler* scheduler);

  HRESULT Run() override;
  HRESULT Cancel() override;
  HRESULT GetIDs(DWORD* transactionId, DWORD* cancelId, DWORD* clientTransactionId) override;
  bool BelongsTo(const COPCGroup* group) override;

 protected:
  // The work and the call-back of the kind. Called by Run, which has deactivated the request
  // when Complete() is reached (see the header comment).
  virtual HRESULT Execute() = 0;
  // Frees the IDs and leaves the pending map; once.
  void Deactivate();

  // Reads the valid entries (or, for refreshes, the group's active items) into records.
  HRESULT ReadRecords(OPCDATASOURCE source, const DWORD* maxAges,
                      std::vector<OPCTKItemState>* records);
  // The server handles of the group's active items, in place of the entries (refreshes).
  HRESULT TakeActiveItems();
  // The call-backs, each through the subscription.
  HRESULT SendReadComplete(std::vector<OPCTKItemState>& records);
  HRESULT SendRefresh(std::vector<OPCTKItemState>& records);
  HRESULT SendWriteComplete(const std::vector<HRESULT>& errors);
  HRESULT SendStream(std::vector<OPCTKItemState>& records);
  HRESULT SendWriteStream(const std::vector<HRESULT>& errors);

  ComPtr<COPCGroup> m_Group;
  DWORD m_Source = OPC_DS_CACHE;
  DWORD m_Connection = 0;
  CLIPFORMAT m_Format = 0;
  DWORD m_ClientTransactionId = 0;
  // The valid entries: server handles, and their positions in the client's arrays.
  std::vector<OPCHANDLE> m_Handles;
  std::vector<DWORD> m_Positions;

  CCriticalSection m_Lock;  // guards what follows
  DWORD m_TransactionId = 0;
  DWORD m_CancelId = 0;
  DWORD m_Task = 0;
  COPCThreadScheduler* m_Scheduler = nullptr;
  bool m_Active = false;

 private:
  static HRESULT TaskRoutine(void* context);
};

// OPC DA 1.0 (IOPCAsyncIO): results as streams to one advise.
class COPCAsyncRead : public COPCAsyncRequest {
 protected:
  HRESULT Execute() override;
};
class COPCAsyncWrite : public COPCAsyncRequest {
 public:
  // Copies the values of the valid entries (after SetItems).
  HRESULT SetValues(const VARIANT* values);
  ~COPCAsyncWrite() override;

 protected:
  HRESULT Execute() override;
  std::vector<VARIANT> m_Values;
};
class COPCAsyncRefresh : public COPCAsyncRequest {
 protected:
  HRESULT Execute() override;
};

// OPC DA 2.0 (IOPCAsyncIO2): results through IOPCDataCallback.
class COPCAsyncRead2 : public COPCAsyncRequest {
 protected:
  HRESULT Execute() override;
};
class COPCAsyncWrite2 : public COPCAsyncWrite {
 protected:
  HRESULT Execute() override;
};
class COPCAsyncRefresh2 : public COPCAsyncRequest {
 protected:
  HRESULT Execute() override;
};
// The target is taken off the scheduler when the cancel is asked for (a queued request would
// otherwise mostly start before a cancel queued behind it); the run sends OnCancelComplete when
// that succeeded.
class COPCAsyncCancel2 : public COPCAsyncRequest {
 public:
  // Cancels the target now; S_OK when it had not started.
  HRESULT CancelTarget(IOPCTKAsyncRequest* target);

 protected:
  HRESULT Execute() override;
  bool m_Cancelled = false;
  DWORD m_TargetTransactionId = 0;  // the client's
};

// OPC DA 3.0 (IOPCAsyncIO3).
class COPCAsync3ReadMaxAge : public COPCAsyncRequest {
 public:
  // The MaxAge of each valid entry (after SetItems); E_INVALIDARG, traced, for NULL.
  HRESULT SetMaxAges(const DWORD* pdwMaxAges);

 protected:
  HRESULT Execute() override;
  std::vector<DWORD> m_MaxAges;
};
class COPCAsync3WriteVQT : public COPCAsyncWrite {
 public:
  // The VQT records of the valid entries (after SetItems); E_INVALIDARG, traced, for NULL.
  HRESULT SetItemVQTs(const OPCITEMVQT* pItemVQT);

 protected:
  HRESULT Execute() override;
  std::vector<WORD> m_Qualities;
  std::vector<FILETIME> m_TimeStamps;
};
class COPCAsync3RefreshMaxAge : public COPCAsyncRequest {
 public:
  void SetMaxAge(DWORD maxAge) { m_MaxAge = maxAge; }

 protected:
  HRESULT Execute() override;
  DWORD m_MaxAge = 0;
};

// The group's IOPCAsyncIO: a tear-off that lives inside the group and shares its reference
// count and identity; every method goes to the group.
class COPCGroupAsIOPCAsyncIO final : public IOPCAsyncIO {
 public:
  explicit COPCGroupAsIOPCAsyncIO(COPCGroup* group) : m_Group(group) {}
  COPCGroupAsIOPCAsyncIO(const COPCGroupAsIOPCAsyncIO&) = delete;
  COPCGroupAsIOPCAsyncIO& operator=(const COPCGroupAsIOPCAsyncIO&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
               DWORD* pTransactionID, HRESULT** ppErrors) override;
  HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                DWORD* pTransactionID, HRESULT** ppErrors) override;
  HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override;
  HRESULT Cancel(DWORD dwTransactionID) override;

 private:
  COPCGroup* const m_Group;
};
