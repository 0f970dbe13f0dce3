/*
 * Supplies the error texts the servers hand to clients, and implements IOPCCommon and the per-call
 * trace. OPCErrorText searches the OPC table first and the system table second, taking the first
 * row whose code matches and whose kind is 0 or the caller's server kind. COPCCommon::ErrorString
 * copies that text into task memory for GetErrorString. COPCCallTrace counts a call when it is
 * built and traces on destruction whatever result was last passed to Result, so each IOPCCommon
 * method returns through trace.Result. The locale and the client name are read and changed under
 * m_CommonLock.
 */
#include "runtimelib/opccommon.h"

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <cstdio>
#include <new>

#include "platform/com/taskmem.h"
#include "platform/sync/lock_guards.h"
#include "platform/trace/trace.h"

namespace {

// One row of a text table: a result code, the kind of server the text applies to, and the text
// itself.
struct ErrorTextEntry {
  HRESULT code;
  DWORD kind;  // 0: every kind of server
  const char16_t* text;
};

// The OPC codes' own texts.
constexpr ErrorTextEntry kOPCErrorTexts[] = {
    {OPC_E_INVALIDHANDLE, 0, u"The value of the handle is invalid."},
    {OPC_E_BADTYPE, 0,
     u"The server cannot convert the data between the requested data type and the canonical "
     u"data type."},
    {OPC_E_PUBLIC, 0, u"The requested operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, 0, u"The Items AccessRights do not allow the operation."},
    {OPC_E_UNKNOWNITEMID, 0, u"The item is no longer available in the server address space."},
    {OPC_E_INVALIDITEMID, 0, u"The item definition doesn't conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, 0, u"The filter string was not valid."},
    {OPC_E_UNKNOWNPATH, 0, u"The item's access path is not known to the server."},
    {OPC_E_RANGE, 0, u"The value was out of range."},
    {OPC_E_DUPLICATENAME, 0, u"Duplicate name not allowed."},
    {OPC_E_INVALIDCONFIGFILE, 0, u"The server's configuration file is an invalid format."},
    {OPC_E_NOTFOUND, 0, u"The server could not locate the requested object."},
    {OPC_E_INVALID_PID, OPCTK_SERVER_KIND_DA,
     u"The server does not recognize the passed property ID."},
    {OPC_E_INVALIDBRANCHNAME, OPCTK_SERVER_KIND_AE,
     u"The string was not recognized as an area name."},
    {OPC_E_INVALIDTIME, 0, u"The time does not match the latest active time."},
    {OPC_E_BUSY, 0, u"A refresh is currently in progress."},
    {OPC_E_NOINFO, 0, u"Information is not available."},
    {OPC_S_UNSUPPORTEDRATE, 0,
     u"The server does not support the requested data rate but will use the closest available "
     u"rate."},
    {OPC_S_CLAMP, 0, u"A value passed to WRITE was accepted but the output was clamped."},
    {OPC_S_INUSE, 0,
     u"The operation cannot be completed because the object still has references that exist."},
    {OPC_S_ALREADYACKED, 0, u"The condition has already been acknowleged."},
    {OPC_S_INVALIDBUFFERTIME, 0, u"The buffer time parameter was invalid."},
    {OPC_S_INVALIDMAXSIZE, 0, u"The max size parameter was invalid."},
};

// The system's texts of the common platform results (what a client sees for a result that is not
// an OPC code).
constexpr ErrorTextEntry kSystemErrorTexts[] = {
    {S_OK, 0, u"The operation completed successfully."},
    {S_FALSE, 0, u"The operation completed with nothing to do."},
    {E_NOTIMPL, 0, u"Not implemented."},
    {E_NOINTERFACE, 0, u"No such interface supported."},
    {E_POINTER, 0, u"Invalid pointer."},
    {E_ABORT, 0, u"Operation aborted."},
    {E_FAIL, 0, u"Unspecified error."},
    {E_UNEXPECTED, 0, u"Catastrophic failure."},
    {E_ACCESSDENIED, 0, u"Access is denied."},
    {E_HANDLE, 0, u"The handle is invalid."},
    {E_OUTOFMEMORY, 0, u"Not enough memory is available to complete this operation."},
    {E_INVALIDARG, 0, u"The parameter is incorrect."},
    {DISP_E_TYPEMISMATCH, 0, u"Type mismatch."},
    {DISP_E_BADVARTYPE, 0, u"Bad variable type."},
    {DISP_E_OVERFLOW, 0, u"Out of present range."},
    {DISP_E_DIVBYZERO, 0, u"Division by zero."},
    {DISP_E_BADINDEX, 0, u"Invalid index."},
    {CONNECT_E_NOCONNECTION, 0, u"The client has no call-back connection."},
    {CONNECT_E_ADVISELIMIT, 0, u"The connection point takes no further connections."},
    {CONNECT_E_CANNOTCONNECT, 0,
     u"The object cannot be connected: it does not offer the call-back interface."},
    {CLASS_E_NOAGGREGATION, 0, u"Class does not support aggregation."},
    {CLASS_E_CLASSNOTAVAILABLE, 0, u"The class is not available."},
    {REGDB_E_CLASSNOTREG, 0, u"Class not registered."},
};

// Linear scan that returns the first matching row, so the order of rows decides between a kind-0
// row and a kind-specific row for the same code. For example, OPC_E_INVALID_PID asked for by an AE
// server matches no OPC row (its row is DA only) and no system row, so the caller gets nullptr.
const char16_t* FindText(const ErrorTextEntry* begin, const ErrorTextEntry* end, HRESULT code,
                         DWORD kind) {
  for (const ErrorTextEntry* entry = begin; entry != end; ++entry) {
    if (entry->code == code && (entry->kind == 0 || entry->kind == kind)) return entry->text;
  }
  return nullptr;
}

}  // namespace

// The OPC table is searched first, so a code listed there never falls through to a system text.
// The assignment runs inside TryAllocate, and its result is returned as the call's result.
HRESULT OPCErrorText(HRESULT code, DWORD kind, WString* text) {
  if (text == nullptr) return E_POINTER;
  const char16_t* found =
      FindText(std::begin(kOPCErrorTexts), std::end(kOPCErrorTexts), code, kind);
  if (found == nullptr) {
    found = FindText(std::begin(kSystemErrorTexts), std::end(kSystemErrorTexts), code, kind);
  }
  // Neither table has the code: E_FAIL, and *text is left as it was.
  if (found == nullptr) return E_FAIL;
  return TryAllocate([&] { text->assign(found); });
}

// --- COPCCallTrace ---

COPCCallTrace::COPCCallTrace(ProcessCounter& counter, const char* method) : m_Method(method) {
  // The count is taken on construction, so every call is counted, including one that fails its
  // argument checks.
  counter.Increment();
  ZV_TRACE(4, "%s", method);
}

COPCCallTrace::~COPCCallTrace() {
  // m_Result starts as S_OK, so a path that returns without trace.Result is traced at level 4 as a
  // success.
  ZV_TRACE_HR(FAILED(m_Result) ? 1 : 4, m_Result, "%s -> 0x%08x", m_Method,
              static_cast<unsigned>(m_Result));
}

void COPCCallTrace::Args(const char* format, ...) {
  OTraceMsg message;
  // When level 5 is off, BeginTrace fails and nothing is formatted, so Args costs little on a
  // quiet trace.
  if (!message.BeginTrace(5, __FILE__, __LINE__)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts the arguments to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  message.TraceMsg("%s: %s", m_Method, text);
}

// --- COPCCommon ---

COPCCommon::COPCCommon(DWORD kind) : m_Kind(kind), m_ClientName(u"$NotAssigned") {}

LCID COPCCommon::GetLCID() const {
  // Returns a copy of the value taken under m_CommonLock.
  CReadLock lock(m_CommonLock);
  return m_LCID;
}

WString COPCCommon::GetClientName() const {
  // The name is copied while the lock is held, so the caller keeps a whole string even if
  // SetClientName swaps in another one afterwards.
  CReadLock lock(m_CommonLock);
  return m_ClientName;
}

namespace {

// The locale IDs a client may choose.
constexpr LCID kAvailableLocales[] = {LOCALE_SYSTEM_DEFAULT, LOCALE_NEUTRAL};

// Counts and traces a call of IOPCCommon::<method> on the counter of this kind of server.
#define ZV_COMMON_CALL(trace, method)                                                        \
  static ProcessCounterRef zv_da_counter_("OPCServer_IOPCCommon_" #method);                  \
  static ProcessCounterRef zv_ae_counter_("OPCEventServer_IOPCCommon_" #method);             \
  COPCCallTrace trace(                                                                       \
      *(m_Kind == OPCTK_SERVER_KIND_AE ? zv_ae_counter_ : zv_da_counter_).operator->(),      \
      "IOPCCommon::" #method)

}  // namespace

HRESULT COPCCommon::SetLocaleID(LCID dwLcid) {
  ZV_COMMON_CALL(trace, SetLocaleID);
  trace.Args("dwLcid = 0x%08x", static_cast<unsigned>(dwLcid));
  // Only the IDs in kAvailableLocales are accepted. The check comes before the write lock, so a
  // rejected ID leaves m_LCID untouched and takes no lock.
  if (std::find(std::begin(kAvailableLocales), std::end(kAvailableLocales), dwLcid) ==
      std::end(kAvailableLocales)) {
    ZV_TRACE(1, "COPCServer::_SetLocaleID: invalid LocaleID (0x%08x)",
             static_cast<unsigned>(dwLcid));
    return trace.Result(E_INVALIDARG);
  }
  CWriteLock lock(m_CommonLock);
  m_LCID = dwLcid;
  return trace.Result(S_OK);
}

HRESULT COPCCommon::GetLocaleID(LCID* pdwLcid) {
  ZV_COMMON_CALL(trace, GetLocaleID);
  // A NULL out pointer is reported as E_INVALIDARG, not E_POINTER.
  if (pdwLcid == nullptr) {
    ZV_TRACE(1, "COPCServer::_GetLocaleID: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  *pdwLcid = GetLCID();
  return trace.Result(S_OK);
}

HRESULT COPCCommon::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
  ZV_COMMON_CALL(trace, QueryAvailableLocaleIDs);
  // Each out pointer that is given is cleared first, so even the E_INVALIDARG path leaves no stale
  // count or array behind.
  if (pdwCount != nullptr) *pdwCount = 0;
  if (pdwLcid != nullptr) *pdwLcid = nullptr;
  if (pdwCount == nullptr || pdwLcid == nullptr) {
    ZV_TRACE(1, "COPCServer::_QueryAvailableLocaleIDs: unexpected NULL argument");
    return trace.Result(E_INVALIDARG);
  }
  constexpr size_t count = std::size(kAvailableLocales);
  if (count == 0) return trace.Result(E_FAIL);
  // CoTaskMemAlloc gives the caller an array it frees with CoTaskMemFree. With the two locales
  // this is 2 * sizeof(LCID) bytes.
  auto* locales = static_cast<LCID*>(CoTaskMemAlloc(sizeof(LCID) * count));
  if (locales == nullptr) return trace.Result(E_OUTOFMEMORY);
  std::copy(std::begin(kAvailableLocales), std::end(kAvailableLocales), locales);
  *pdwCount = static_cast<DWORD>(count);
  *pdwLcid = locales;
  return trace.Result(S_OK);
}

HRESULT COPCCommon::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
  ZV_COMMON_CALL(trace, GetErrorString);
  trace.Args("dwError = 0x%08x", static_cast<unsigned>(dwError));
  // The lookup goes through ErrorString, which a derived server can also call without counting or
  // tracing a call.
  return trace.Result(ErrorString(dwError, ppString));
}

HRESULT COPCCommon::ErrorString(HRESULT code, LPWSTR* ppString) {
  if (ppString == nullptr) {
    ZV_TRACE(1, "COPCServer::_GetErrorString: unexpected NULL argument");
    return E_INVALIDARG;
  }
  *ppString = nullptr;
  WString text;
  const HRESULT hr = OPCErrorText(code, m_Kind, &text);
  if (FAILED(hr)) return hr;
  *ppString = TaskMemString(text);
  // A NULL from TaskMemString is the only sign that the copy could not be made, so it becomes
  // E_OUTOFMEMORY.
  return *ppString != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT COPCCommon::SetClientName(LPCWSTR szName) {
  ZV_COMMON_CALL(trace, SetClientName);
  trace.Args("szName = \"%s\"", WideToUtf8(WideView(szName)).c_str());
  WString name;
  // The copy is built before the lock is taken, so a failed allocation leaves the old name in
  // place. After the swap the old string sits in `name` and is freed when the function returns,
  // after the lock (declared later) has already been released.
  HRESULT hr = TryAllocate([&] { name.assign(WideView(szName)); });
  if (FAILED(hr)) return trace.Result(hr);
  CWriteLock lock(m_CommonLock);
  m_ClientName.swap(name);
  return trace.Result(S_OK);
}
