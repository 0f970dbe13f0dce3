// The OPC DA client suite: what a client sees of the DA server through its interfaces alone,
// over a real configuration database and a libmodbus station on a pseudo-terminal.
//
// The suite gets its server from a ClientSuiteServerSource, so that the same tests run against
// the server object in this process and, through the object broker, against the server process:
//
//   class BrokerSource : public ClientSuiteServerSource { ... CreateServer connects ... };
//   BrokerSource broker;
//   INSTANTIATE_TEST_SUITE_P(Broker, ClientSuite, ::testing::Values(&broker), SourceName);
//
// The environment the server reads is written before the first server is made and stays for the
// whole run: the settings hive in the folder named by ZUDARAVID_REGISTRY (the database's file,
// short rates and delays, background polling on), the configuration database (sql/schema.sql)
// and the station on the pseudo-terminal's far end. What the tests check on the station and the
// database they read from the station's tables and the database file, never from the server's
// memory. Every test releases what it made, so the server's component stops between tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/com/unknown.h"
#include "runtimelib/opcda.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/support/pty.h"

// Where the suite's servers come from.
struct ClientSuiteServerSource {
  virtual ~ClientSuiteServerSource() = default;
  virtual std::string Name() const = 0;
  // A new server object (a new connection), as a client makes one.
  virtual HRESULT CreateServer(IOPCServer** server) = 0;
  // Asks the server to tell its clients that it shuts down ("Service being stopped"), as the
  // process does when it is told to stop. The server keeps running.
  virtual HRESULT RequestShutdown(const char16_t* reason) = 0;
};

namespace clientsuite {

// The configuration's item IDs and where their values lie on the station (wire addresses).
inline constexpr char16_t kCount[] = u"Line.Meter.Count";    // holding register 0, 16-bit signed
inline constexpr char16_t kLevel[] = u"Line.Meter.Level";    // holding registers 2-3, float,
                                                             // raw 0..1000 is 0..100
inline constexpr char16_t kCoil[] = u"Line.Meter.Coil";      // coil 0
inline constexpr char16_t kSpeed[] = u"Line.Meter.Block.Speed";  // holding register 10
inline constexpr char16_t kPolled[] = u"Line.Meter.Polled";  // holding register 20, polled in
                                                             // the background
inline constexpr int kCountRegister = 0, kLevelRegister = 2, kSpeedRegister = 10,
                     kPolledRegister = 20;
// The settings the suite writes.
inline constexpr DWORD kDefaultUpdateRate = 100;
inline constexpr DWORD kBackgroundPollRate = 50;

// The process-wide environment of the suite (made once, before the first server).
class Environment {
 public:
  static Environment& Get();

  zvtest::LibmodbusBus& Bus() { return *m_Bus; }
  const std::filesystem::path& Database() const { return m_Database; }

  void PutFloat(int address, float value);
  float GetFloat(int address);
  void PutRegister(int address, uint16_t value);
  uint16_t GetRegister(int address);
  bool GetCoil(int address);
  // Requests the station received for a holding register address (the log is cleared here).
  size_t ReadsOf(int address);
  void ClearRequests() { m_Bus->ClearRequests(); }

 private:
  Environment();
  std::filesystem::path m_Folder;
  std::filesystem::path m_Database;
  std::unique_ptr<zvtest::PtyPair> m_Pty;
  std::unique_ptr<zvtest::LibmodbusBus> m_Bus;
};

}  // namespace clientsuite

class ClientSuite : public ::testing::TestWithParam<ClientSuiteServerSource*> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Another server object of the same source.
  ComPtr<IOPCServer> NewServer();

  clientsuite::Environment& env = clientsuite::Environment::Get();
  ComPtr<IOPCServer> server;
};

inline std::string SourceName(const ::testing::TestParamInfo<ClientSuiteServerSource*>& info) {
  return info.param->Name();
}
