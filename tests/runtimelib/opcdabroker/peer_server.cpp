/*
 * Runs the peer program as a child process that serves on a socket file inside a fresh temporary
 * folder, and reaches its objects through the broker. StartProgram launches the child, waits for
 * its "listening" line, and then creates the monitor object over that socket. Counts, LastCall and
 * WaitUntil all query that monitor, so each needs a successful start first. Stop releases any held
 * server calls before finishing the process.
 */
#include "tests/runtimelib/opcdabroker/peer_server.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "platform/broker/broker.h"

PeerServer::PeerServer() {
  char pattern[] = "/tmp/zv-opcbroker-XXXXXX";
  // mkdtemp replaces the XXXXXX in place. On failure m_Dir stays empty, so Start and StartProgram
  // return false and the destructor removes nothing.
  if (::mkdtemp(pattern) != nullptr) m_Dir = pattern;
  m_Socket = m_Dir + "/server.sock";
}

PeerServer::~PeerServer() {
  (void)Stop();
  if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
}

bool PeerServer::Start(std::vector<std::string> extra, const char* mode) {
  if (m_Dir.empty()) return false;
  std::vector<std::string> arguments{mode, m_Socket};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return StartProgram(OPCDABROKER_PEER, arguments);
}

bool PeerServer::StartProgram(const std::string& program,
                              const std::vector<std::string>& arguments) {
  if (m_Dir.empty()) return false;
  if (!m_Process.Start(program, arguments)) return false;
  if (!m_Process.WaitForLine("listening", kBound)) return false;
  return SUCCEEDED(Create(CLSID_TestMonitor, &m_Monitor));
}

int PeerServer::Stop() {
  // Without a started process (pid 0 or less), this returns -1 and leaves the monitor alone.
  if (m_Process.Pid() <= 0) return -1;
  // Waking every call parked in the server's Hold comes first; otherwise such a call keeps waiting
  // up to its own bound while the process is being finished.
  if (m_Monitor) (void)m_Monitor->ReleaseHolds();
  m_Monitor = nullptr;
  return m_Process.Finish();
}

HRESULT PeerServer::Create(REFCLSID clsid, REFIID iid, void** object) const {
  return BrokerCreateInstance(m_Socket, clsid, iid, object);
}

std::string PeerServer::LastCall() const {
  std::string call;
  if (FAILED(m_Monitor->LastCall(&call))) return "(no answer)";
  return call;
}

TestCounts PeerServer::Counts() const {
  TestCounts counts;
  (void)m_Monitor->Counts(&counts);
  return counts;
}

TestCounts PeerServer::WaitUntil(const std::function<bool(const TestCounts&)>& done) const {
  // The poll runs every 10 ms and evaluates done once more after each fetch. If the deadline
  // passes, the last counts come back whether or not done holds.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  TestCounts counts = Counts();
  while (!done(counts) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    counts = Counts();
  }
  return counts;
}

bool PeerServer::StartClient(ChildProcess& client, const char* scenario) const {
  return client.Start(OPCDABROKER_PEER, {"client", m_Socket, scenario});
}
