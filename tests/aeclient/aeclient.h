// The OPC AE client suite: what a client sees of the event server through its interfaces alone,
// over a real configuration database and a libmodbus station on a pseudo-terminal.
//
// The suite gets its servers from an AEClientServerSource, so that the same tests run against the
// server objects in this process and, through the object broker, against a server process:
//
//   INSTANTIATE_TEST_SUITE_P(InProcess, AEClientSuite, ::testing::Values(&source), SourceName);
//
// The environment is written before the first server is made and stays for the whole run: the
// settings hive (the database, short rates, write tracking on), the database with a limit alarm
// on a register and a digital alarm on a coil, and the station on the pseudo-terminal's far end.
// Every test releases what it made, so the component stops between tests and each test starts
// with fresh conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "runtimelib/opcae.h"
#include "runtimelib/opcda.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/support/pty.h"

namespace zvtest {
class ModbusDatabase;
}

struct AEClientServerSource {
  virtual ~AEClientServerSource() = default;
  virtual std::string Name() const = 0;
  virtual HRESULT CreateEventServer(IOPCEventServer** server) = 0;
  // A DA server of the same process (to write items, whose tracking makes events).
  virtual HRESULT CreateDAServer(IOPCServer** server) = 0;
  // Makes the server apply the rows changed in its database now (its periodic update is off).
  virtual HRESULT UpdateConfiguration() = 0;
  // True when the server runs in this process, so that its traces can be captured here.
  virtual bool ServerInThisProcess() const = 0;
};

// Expects the server to have traced `text` while `capture` was on, where the server's traces can
// be seen (in process); elsewhere the call's result alone is checked.
#define EXPECT_SERVER_TRACE(capture, text)                         \
  do {                                                             \
    if (GetParam()->ServerInThisProcess()) {                       \
      EXPECT_TRUE((capture).Contains(text)) << (text);             \
    }                                                              \
  } while (false)

namespace aeclient {

// Item IDs and where their values lie on the station.
inline constexpr char16_t kLevel[] = u"Line.Meter.Tank.Level";  // holding register 0, limit alarm
inline constexpr char16_t kPump[] = u"Line.Meter.Pump";         // coil 0, digital alarm
inline constexpr char16_t kPlain[] = u"Line.Meter.Plain";       // holding register 5, no alarm
inline constexpr int kLevelRegister = 0, kPumpCoil = 0, kPlainRegister = 5;
inline constexpr char16_t kLimitCondition[] = u"LIMIT_EXCEEDED";
inline constexpr char16_t kDigitalCondition[] = u"DIGITAL_EXCEPTION";

class Environment {
 public:
  static Environment& Get();
  zvtest::LibmodbusBus& Bus() { return *m_Bus; }
  // The server's database, written as the configuration tool writes it.
  zvtest::ModbusDatabase& Database() { return *m_Database; }
  void PutRegister(int address, uint16_t value);
  void PutCoil(int address, bool value);

 private:
  Environment();
  std::filesystem::path m_Folder;
  // Never destroyed: its objects would outlive the engine's process-wide statics at exit.
  zvtest::ModbusDatabase* m_Database = nullptr;
  std::unique_ptr<zvtest::PtyPair> m_Pty;
  std::unique_ptr<zvtest::LibmodbusBus> m_Bus;
};

// One event as the sink saw it.
struct SeenEvent {
  WORD changeMask = 0;
  WORD newState = 0;
  std::u16string source, message, condition, subCondition, actor;
  DWORD eventType = 0, category = 0, severity = 0;
  BOOL ackRequired = FALSE;
  FILETIME activeTime{};
  std::vector<ComVariant> attributes;
};

// One OnEvent call.
struct SeenCall {
  OPCHANDLE clientHandle = 0;
  BOOL refresh = FALSE;
  BOOL lastRefresh = FALSE;
  std::vector<SeenEvent> events;
};

// The client's IOPCEventSink: keeps every call; can hold calls back until released.
class EventSink : public ComObject<IOPCEventSink> {
 public:
  HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                  ONEVENTSTRUCT* pEvents) override;

  // Waits (generously) until `done` holds for the calls so far.
  bool WaitFor(const std::function<bool(const std::vector<SeenCall>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for a condition event of `source` (from the `from`th event on) and returns its index
  // in Events(), or -1.
  int WaitForEvent(const std::u16string& source, size_t from,
                   const std::function<bool(const SeenEvent&)>& match = nullptr);
  std::vector<SeenCall> Calls();
  std::vector<const SeenEvent*> EventsOf(const std::vector<SeenCall>& calls);
  size_t EventCount();
  SeenEvent Event(size_t index);

  // Holds every later call in OnEvent until Unhold.
  void Hold();
  void Unhold();
  bool WaitHeld();

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<SeenCall> m_Calls;
  bool m_Hold = false;
  bool m_Held = false;
};

}  // namespace aeclient

class AEClientSuite : public ::testing::TestWithParam<AEClientServerSource*> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An active subscription with a sink advised, returning all attributes of the limit and
  // digital categories.
  void Subscribe(DWORD bufferTime = 50, DWORD maxSize = 0);
  // Waits until the condition of a source has evaluated a good value (its quality is good).
  void WaitEvaluated(const char16_t* source, const char16_t* condition);
  OPCCONDITIONSTATE* ConditionState(const char16_t* source, const char16_t* condition);
  static void FreeConditionState(OPCCONDITIONSTATE* state);

  aeclient::Environment& env = aeclient::Environment::Get();
  ComPtr<IOPCEventServer> server;
  ComPtr<IOPCEventSubscriptionMgt> subscription;
  ComPtr<aeclient::EventSink> sink;
  DWORD cookie = 0;
  ComPtr<IConnectionPoint> point;
};

inline std::string SourceName(const ::testing::TestParamInfo<AEClientServerSource*>& info) {
  return info.param->Name();
}
