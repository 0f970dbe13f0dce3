// The server side of the OPC broker tests, served by the peer program (opcdabroker_peer.cpp) in a
// process of its own:
//   CLSID_RecordingServer  a DA server of the tests' own: every server interface, answering
//                          known values and recording the arguments of each call as a line of
//                          text (ITestMonitor::LastCall), so that a test sees what crossed;
//   CLSID_GroupHost        an IOPCServer whose groups are real COPCGroups over the group tests'
//                          engine (a memory tree over a test device, tests/runtimelib/
//                          opcgroup_test_support.h), removed when the host goes;
//   CLSID_BenchHost        a group host for the benchmark (ITestMonitor::Fire);
//   CLSID_TestMonitor      what the tests ask of the server process (ITestMonitor).
// and the ITestMonitor interface with its stub and proxy.
#pragma once

#include <string>
#include <vector>

#include "platform/broker/broker.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct TestCounts {
  DWORD groups = 0;  // groups the engine's owner holds (every host's)
  DWORD hosts = 0;   // group hosts alive
  DWORD opened = 0;  // connections opened
  DWORD closed = 0;  // connections closed (their objects released)
  HRESULT lastCloseReason = S_OK;
  DWORD holding = 0;  // calls held in the server (IOPCItemIO::Read of the item "hold")
};

struct ITestMonitor : IUnknown {
  static constexpr IID kIID{
      0x3c0e8a25, 0x6f7b, 0x4f0c, {0x9a, 0x41, 0x58, 0xd2, 0x3e, 0x7c, 0x1b, 0x90}};
  // The arguments of the last call a recording server received, as text.
  virtual HRESULT LastCall(std::string* call) = 0;
  virtual HRESULT Counts(TestCounts* counts) = 0;
  // Sets the test device's value of a data item ("Plant.Count").
  virtual HRESULT SetDeviceValue(const std::string& itemID, const VARIANT& value) = 0;
  // Calls ShutdownRequest on every sink advised to a recording server: how many, how many failed.
  virtual HRESULT Shutdown(LPCWSTR reason, DWORD* sinks, DWORD* failures) = 0;
  // Lets every held call go.
  virtual HRESULT ReleaseHolds() = 0;
  // A thread of the server adds 1 to the item's device value every period (0 stops it).
  virtual HRESULT StartTicking(const std::string& itemID, DWORD periodMs) = 0;
  // Delivers `cycles` data changes of kBenchItems values to every group of the bench hosts, as
  // the subscriptions would: 4 threads, each group's records at once. `local`: to groups of the
  // server's own with a sink in the same process instead. The time it took and the values the
  // sinks accepted.
  virtual HRESULT Fire(DWORD cycles, bool local, double* seconds, ULONGLONG* values) = 0;
};

constexpr CLSID CLSID_RecordingServer{
    0x5b9e5f02, 0x1c7a, 0x4e0d, {0x8b, 0x6f, 0x20, 0x71, 0x93, 0xaa, 0x4c, 0x01}};
constexpr CLSID CLSID_GroupHost{
    0x5b9e5f02, 0x1c7a, 0x4e0d, {0x8b, 0x6f, 0x20, 0x71, 0x93, 0xaa, 0x4c, 0x02}};
// A group host that also keeps its groups for the benchmark's deliveries (ITestMonitor::Fire).
constexpr CLSID CLSID_BenchHost{
    0x5b9e5f02, 0x1c7a, 0x4e0d, {0x8b, 0x6f, 0x20, 0x71, 0x93, 0xaa, 0x4c, 0x04}};
constexpr CLSID CLSID_TestMonitor{
    0x5b9e5f02, 0x1c7a, 0x4e0d, {0x8b, 0x6f, 0x20, 0x71, 0x93, 0xaa, 0x4c, 0x03}};

// Data changes per group and cycle of ITestMonitor::Fire.
constexpr DWORD kBenchItems = 1000;

// Registers the OPC DA interfaces and ITestMonitor with the broker.
void RegisterTestPeerInterfaces();

// The peer's class table; the DA server's own class joins it once it exists.
std::vector<BrokerClass> TestPeerClasses();
// Counts a connection opened or closed (the listener's onConnection).
void CountTestConnection(const BrokerConnectionEvent& event);
// The engine the group hosts' groups live in: made before the listener starts, ended after it
// stopped.
void StartTestEngine();
void StopTestEngine();
