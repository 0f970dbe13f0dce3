// What the DA server and the event server have in common: the error texts they hand to clients
// (OPCErrorText), IOPCCommon (COPCCommon: locale, client name, error strings), and the trace and
// counting of each interface call (COPCCallTrace).
//
// Error texts: the OPC codes have fixed texts of their own (the table in opccommon.cpp); one
// code, 0xC0040203, means an unknown property ID to the DA server and an unknown area name to the
// event server, so the text depends on the kind of server. Other codes get the system's text for
// the common platform results (E_FAIL, E_INVALIDARG, ...); a code without any text is E_FAIL.
// No text depends on the locale.
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/sync/critical_section.h"
#include "platform/trace/counters.h"
#include "runtimelib/opcda.h"

// The kind of server an object serves (the texts of shared codes differ).
constexpr DWORD OPCTK_SERVER_KIND_DA = 1;
constexpr DWORD OPCTK_SERVER_KIND_AE = 2;

// The text of `code` for a server of `kind`: S_OK with the text, E_FAIL when there is none,
// E_OUTOFMEMORY.
HRESULT OPCErrorText(HRESULT code, DWORD kind, WString* text);

// The trace of one interface call: counts the call on the process counter of its name
// ("OPCServer_IOPCServer_AddGroup"), traces the method's name on entry (level 4) and
// "<method> -> 0x%08x" with its result on exit (level 4; level 1 for a failure). Arguments go in
// with Args (level 5).
class COPCCallTrace {
 public:
  COPCCallTrace(ProcessCounter& counter, const char* method);
  ~COPCCallTrace();
  COPCCallTrace(const COPCCallTrace&) = delete;
  COPCCallTrace& operator=(const COPCCallTrace&) = delete;

  void Args(const char* format, ...) __attribute__((format(printf, 2, 3)));
  HRESULT Result(HRESULT hr) {
    m_Result = hr;
    return hr;
  }

 private:
  const char* const m_Method;
  HRESULT m_Result = S_OK;
};

// Counts and traces a call of interface method `Interface::Method` of a server whose counters
// begin with `prefix` ("OPCServer"): the counter is looked up once per call site.
#define ZV_OPC_CALL(trace, prefix, interface, method)                                   \
  static ProcessCounterRef zv_call_counter_(prefix "_" #interface "_" #method);          \
  COPCCallTrace trace(*zv_call_counter_.operator->(), #interface "::" #method)

// IOPCCommon of a server object. The object that derives from it lists it among its interfaces
// (ComObject<..., COPCCommon, ...>).
//
// Locale: LOCALE_SYSTEM_DEFAULT until the client sets one of the two available locale IDs
// (LOCALE_SYSTEM_DEFAULT and LOCALE_NEUTRAL). Client name: "$NotAssigned" until set.
// Locks: m_CommonLock guards the locale and the client name, held for short reads and changes;
// it is the last lock of its object.
class COPCCommon : public IOPCCommon {
 public:
  explicit COPCCommon(DWORD kind = OPCTK_SERVER_KIND_DA);

  // IOPCCommon
  HRESULT SetLocaleID(LCID dwLcid) override;
  HRESULT GetLocaleID(LCID* pdwLcid) override;
  HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
  HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
  HRESULT SetClientName(LPCWSTR szName) override;

  DWORD GetServerKind() const { return m_Kind; }
  LCID GetLCID() const;
  WString GetClientName() const;

 protected:
  // The event server says so before its first call.
  void SetServerKind(DWORD kind) { m_Kind = kind; }
  // The text of a code for this kind of server in task memory; E_INVALIDARG for a NULL pointer,
  // E_FAIL for a code without text.
  HRESULT ErrorString(HRESULT code, LPWSTR* ppString);

 private:
  DWORD m_Kind;  // set before the first call
  mutable CCriticalSection m_CommonLock;
  LCID m_LCID = LOCALE_SYSTEM_DEFAULT;  // guarded by m_CommonLock
  WString m_ClientName;                 // guarded by m_CommonLock
};
