// The server process of the OPC broker tests and benchmarks: the peer program
// (opcdabroker_peer) serving its class table on a socket in a folder of its own, with its monitor
// on a connection of this process. A test reaches the server's objects through the broker, as a
// client in another process does:
//
//   PeerServer server;
//   ASSERT_TRUE(server.Start());
//   ComPtr<IOPCServer> opc;
//   ASSERT_EQ(server.CreateServer(&opc), S_OK);   // an IOPCServer proxy
//
// CreateServer is the entry a client suite written against the OPC interfaces uses to run
// through the broker: the class it creates is the table's DA server (the tests' recording server
// until the server object joins the table).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "runtimelib/opcda.h"
#include "tests/platform/broker/child_process.h"
#include "tests/runtimelib/opcdabroker/testpeer.h"

class PeerServer {
 public:
  // Generous: the machines are shared and slow; nothing waits this long when it works.
  static constexpr std::chrono::seconds kBound{60};

  PeerServer();
  ~PeerServer();  // Stop(), then removes the folder
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Starts `opcdabroker_peer serve` (or `mode`) with `extra` arguments and connects the monitor.
  bool Start(std::vector<std::string> extra = {}, const char* mode = "serve");
  // Starts another server program that prints "listening" once it serves on Socket() and serves
  // CLSID_TestMonitor, then connects the monitor.
  bool StartProgram(const std::string& program, const std::vector<std::string>& arguments);
  // Ends the server by closing its input: its exit status (0 when it stopped cleanly, with
  // nothing leaked under the sanitizers).
  int Stop();

  // An object of class `clsid` through the broker, as interface I.
  template <class I>
  HRESULT Create(REFCLSID clsid, ComPtr<I>* object) const {
    return Create(clsid, IidOf<I>(), object->ReleaseAndGetVoidAddressOf());
  }
  HRESULT Create(REFCLSID clsid, REFIID iid, void** object) const;
  HRESULT CreateServer(ComPtr<IOPCServer>* server, REFCLSID clsid = CLSID_RecordingServer) const {
    return Create(clsid, server);
  }

  const std::string& Socket() const { return m_Socket; }
  ITestMonitor* Monitor() const { return m_Monitor.Get(); }
  ChildProcess& Process() { return m_Process; }
  std::string LastCall() const;
  TestCounts Counts() const;
  // Polls the counts until `done` holds or the bound passes; the counts then.
  TestCounts WaitUntil(const std::function<bool(const TestCounts&)>& done) const;

  // A client program (`opcdabroker_peer client SOCKET scenario`) against this server.
  bool StartClient(ChildProcess& client, const char* scenario) const;

 private:
  std::string m_Dir;
  std::string m_Socket;
  ChildProcess m_Process;
  ComPtr<ITestMonitor> m_Monitor;
};
