// The client's connection to the DA server or to the event server: the server object of a
// ProgID, created through the object broker (which starts the server when nobody serves it yet),
// and the texts of result codes.
#pragma once

#include <string>

#include "platform/com/unknown.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcda.h"

namespace zvclient {

// The DA server's version-independent ProgID.
inline constexpr char kDefaultProgId[] = "Orvane.ZudaraVidDA";
// The event server's version-independent ProgID.
inline constexpr char kDefaultAeProgId[] = "Orvane.ZudaraVidAE";

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates the server object of `progId` and tells it the client's name.
  HRESULT Connect(const std::string& progId);
  // Creates the event server object of `progId` and tells it the client's name (after Connect:
  // the event server of a client that uses both).
  HRESULT ConnectEvents(const std::string& progId);
  IOPCServer* Server() const { return m_Server.Get(); }
  IOPCEventServer* EventServer() const { return m_EventServer.Get(); }
  const std::string& ProgId() const { return m_ProgId; }
  // Lets the server objects go (the server ends by itself once its last client has gone).
  void Release();

  // A code's text: the server's own (IOPCCommon::GetErrorString) when connected and it has
  // one, else the client's table of broker and activation failures, else the code's name; the
  // code's value follows in parentheses ("The item ID is not known (0xc0040007)").
  std::string ErrorText(HRESULT hr) const;

 private:
  // The connected server's IOPCCommon (NULL when the server has none).
  ComPtr<IOPCCommon> Common() const;

  ComPtr<IOPCServer> m_Server;
  ComPtr<IOPCEventServer> m_EventServer;
  std::string m_ProgId;
};

// The client's own text for a failure of the connection itself (activation, broker, socket);
// empty for other codes.
std::string TransportErrorText(HRESULT hr);

}  // namespace zvclient
