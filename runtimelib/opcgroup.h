// IOPCTKGroup: the engine's view of a client's group. The subscription delivers data changes and
// keep-alives through it, operations and asynchronous requests look items up by their server
// handle, and the server object that owns the group deletes it through it. The group itself makes
// the client call-backs (IOPCDataCallback, IDataObject advises).
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "runtimelib/opcitem.h"

struct IOPCTKGroup : IUnknown {
  static constexpr IID kIID{0xe51a43e3, 0xd69a, 0x415f, {0x97, 0x7c, 0x15, 0xd2, 0x2f, 0x5e, 0x5d, 0x49}};

  // One data-change call-back: transactionId 0 for ordinary change detection, the client's ID for
  // a refresh; the group's client handle; the master quality (S_OK when every record's quality is
  // GOOD, else S_FALSE) and master error (S_OK when every record's error is S_OK, else S_FALSE);
  // count records. Called from a DA scheduler thread, one call at a time per subscription; the
  // records are the caller's and stay valid for the call only. The client's answer, or the
  // failure to reach it, is the result.
  virtual HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle,
                               HRESULT masterQuality, HRESULT masterError, DWORD count,
                               const OPCTKItemState* items) = 0;
  // A keep-alive: a data-change call-back with no records, sent when nothing else was sent for
  // the keep-alive time.
  virtual HRESULT OnKeepAlive(OPCHANDLE clientGroupHandle) = 0;

  virtual HRESULT GetUpdateRate(DWORD* rate) = 0;
  virtual HRESULT GetActive(BOOL* active) = 0;
  virtual HRESULT GetPercentDeadband(FLOAT* percentDeadband) = 0;
  virtual HRESULT GetLCID(LCID* lcid) = 0;
  virtual HRESULT GetTimeBias(LONG* timeBias) = 0;
  virtual HRESULT GetClientHandle(OPCHANDLE* handle) = 0;
  virtual HRESULT GetName(WString* name) = 0;
  // The item of a server handle of this group; OPC_E_INVALIDHANDLE for any other handle.
  virtual HRESULT GetItem(OPCHANDLE serverHandle, IOPCTKItem** item) = 0;

  // The owner removes the group: it is deactivated, emptied of its items and marked deleted,
  // and it lets go of its subscription and its owner. From then on every interface call answers
  // E_FAIL and no call-back of the group begins; a call-back already under way (typically the
  // one from inside which the client asked for the removal) is not waited for, so this may be
  // called from inside a call-back, on its thread or another. S_FALSE when already deleted.
  virtual HRESULT Delete() = 0;
};
