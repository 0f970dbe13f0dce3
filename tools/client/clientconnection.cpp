/*
 * Holds the client's server objects: Connect and ConnectEvents create them by ProgID through the
 * broker and give each the client's name, and Release, also run by the destructor, drops both.
 * ErrorText turns a result code into text and asks whichever server is held for its own wording
 * through Common, so the same code can read differently once a server is connected.
 */
#include "tools/client/clientconnection.h"

#include <cstring>

#include "platform/broker/activation.h"
#include "platform/com/olestr.h"
#include "platform/com/taskmem.h"
#include "tools/client/clientformat.h"
#include "zudaravid/runtime/modbusrtulocalserver.h"

namespace zvclient {

namespace {

constexpr char16_t kClientName[] = u"zudaravid-client";

}  // namespace

Connection::Connection() { RegisterZudaraVidBrokerInterfaces(); }

Connection::~Connection() { Release(); }

namespace {

// Creates the object of `progId` as interface I.
template <class I>
HRESULT CreateByProgId(const std::string& progId, ComPtr<I>* object) {
  CLSID clsid;
  HRESULT hr = BrokerCLSIDFromProgID(Utf8ToWide(progId), &clsid);
  // Resolving the ProgID can fail before anything is created, and then `object` keeps what it
  // held; once it succeeds, ReleaseAndGetVoidAddressOf drops the old object first, so a second
  // Connect replaces the earlier server.
  if (SUCCEEDED(hr)) {
    hr = BrokerCoCreateInstance(clsid, IidOf<I>(), object->ReleaseAndGetVoidAddressOf());
  }
  return hr;
}

}  // namespace

HRESULT Connection::Connect(const std::string& progId) {
  // Stored before the attempt, so ProgId() names the server even when creation fails.
  m_ProgId = progId;
  const HRESULT hr = CreateByProgId(progId, &m_Server);
  if (FAILED(hr)) return hr;
  // The name only shows in the server's diagnostics: a failure here changes nothing.
  if (const ComPtr<IOPCCommon> common = Common()) (void)common->SetClientName(kClientName);
  return S_OK;
}

HRESULT Connection::ConnectEvents(const std::string& progId) {
  // Kept only when no DA server is held, so in a client that uses both ProgId() stays that of the
  // DA server.
  if (!m_Server) m_ProgId = progId;
  const HRESULT hr = CreateByProgId(progId, &m_EventServer);
  if (FAILED(hr)) return hr;
  if (const ComPtr<IOPCCommon> common = Common()) (void)common->SetClientName(kClientName);
  return S_OK;
}

void Connection::Release() {
  m_Server = nullptr;
  m_EventServer = nullptr;
}

ComPtr<IOPCCommon> Connection::Common() const {
  ComPtr<IOPCCommon> common;
  // The DA server is asked first, the event server only when no DA server is held; a failed
  // QueryInterface leaves `common` null.
  IUnknown* server = m_Server ? static_cast<IUnknown*>(m_Server.Get()) : m_EventServer.Get();
  if (server != nullptr) {
    (void)server->QueryInterface(IID_IOPCCommon, common.ReleaseAndGetVoidAddressOf());
  }
  return common;
}

std::string Connection::ErrorText(HRESULT hr) const {
  std::string text = TransportErrorText(hr);
  // The client's transport texts come first: the server is asked only for codes they leave empty,
  // and its buffer is freed whether or not text came back.
  const ComPtr<IOPCCommon> common = text.empty() ? Common() : nullptr;
  if (common) {
    LPWSTR serverText = nullptr;
    if (SUCCEEDED(common->GetErrorString(hr, &serverText)) && serverText != nullptr) {
      text = WideToUtf8(WideView(serverText));
    }
    CoTaskMemFree(serverText);
  }
  // Without a server the failure is the connection's: its system calls carry their errno (once
  // connected, 0x8007xxxx codes are the server's Win32-style codes, E_INVALIDARG and the like).
  const bool connected = m_Server || m_EventServer;
  // Example: 0x80070002 with no server held gives errno 2 and its strerror text; low words of 4096
  // and above are not taken as errno values.
  if (text.empty() && !connected && (static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) {
    const int error = static_cast<int>(static_cast<uint32_t>(hr) & 0xFFFFu);
    if (error > 0 && error < 4096) text = std::strerror(error);
  }
  // Last resorts: the code's symbolic name, then a generic text chosen by the failure bit.
  if (text.empty()) text = HResultName(hr);
  if (text.empty()) text = FAILED(hr) ? "Unknown error" : "Success";
  return text + " (" + HexCode(hr) + ")";
}

std::string TransportErrorText(HRESULT hr) {
  switch (hr) {
    case CO_E_CLASSSTRING: return "The server's ProgID is not registered";
    case REGDB_E_CLASSNOTREG: return "The server's class is not registered (no program for it)";
    case CO_E_SERVER_EXEC_FAILURE:
      return "The server program could not be started, or ended before it answered";
    case CO_E_SERVER_STOPPING: return "The server is stopping";
    case RPC_E_DISCONNECTED: return "The connection to the server was lost";
    case RPC_E_SERVER_UNAVAILABLE: return "The server is not available";
    case RPC_E_TIMEOUT: return "The server did not answer in time";
    case RPC_E_SERVERFAULT: return "The server failed while it handled the call";
    case E_ACCESSDENIED: return "Access denied";
    // Empty for every other code, which lets ErrorText go on to the server's text.
    default: return {};
  }
}

}  // namespace zvclient
