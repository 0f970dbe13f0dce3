// The device state: the suspension rule on a clock of the test's own, the device lock (also
// across real exchanges with libmodbus stations), and the readings taken from the device.
#include "zudaravid/runtime/modbusrtudevicestate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/assert.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/support/pty.h"
#include "tests/zudaravid/runtime/modbusrtutestobjects.h"
#include "zudaravid/runtime/modbusrtuoperations.h"
#include "zudaravid/runtime/modbusrtuserialport.h"

namespace {

using namespace std::chrono_literals;
using zvtest::DeviceOptions;
using zvtest::MakeDevice;

// A state object on a clock that moves only when the test says so.
struct ClockedState {
  explicit ClockedState(const DeviceOptions& options) {
    EXPECT_EQ(CreateComObject(&state, [this] { return TicksToFileTime(ticks); }), S_OK);
    EXPECT_EQ(state->Initialize(MakeDevice(options).Get()), S_OK);
  }
  ULONGLONG ticks = 133'000'000'000'000'000ULL;
  ComPtr<CZudaraVidDeviceState> state;
};

TEST(DeviceState, SuspensionRule) {
  // Steps: "T" a timeout, "R" a reply, "+N" the clock moves N ticks of 100 ns, "S" suspended
  // now, "A" active now.
  struct Case {
    const char* name;
    DWORD timeoutsToSuspend, suspendPeriod;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"period 0 turns suspension off", 3, 0,
       {"T", "T", "T", "T", "T", "T", "T", "A", "+99999999", "A"}},
      {"one timeout suspends", 1, 1000, {"A", "T", "S"}},
      {"the third timeout in a row suspends", 3, 10000, {"T", "A", "T", "A", "T", "S"}},
      {"a reply between timeouts resets the count", 3, 10000,
       {"T", "T", "R", "T", "T", "A", "T", "S"}},
      {"asked one tick before its resume time", 2, 1000, {"T", "T", "+9999999", "S"}},
      {"asked exactly at its resume time: active, count at 0", 2, 1000,
       {"T", "T", "S", "+10000000", "A", "T", "A", "T", "S"}},
      {"asked long after its resume time", 2, 1000, {"T", "T", "+900000000", "A", "T", "A"}},
      {"asked again and again while suspended", 1, 5, {"T", "S", "S", "+49999", "S", "+1", "A"}},
      {"a limit of 0 never suspends", 0, 1000,
       {"T", "A", "T", "T", "T", "A", "+99999999", "T", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedState clocked({.timeoutsToSuspend = c.timeoutsToSuspend,
                          .suspendPeriod = c.suspendPeriod});
    CZudaraVidDeviceState& state = *clocked.state.Get();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::string& step = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " " << step);
      if (step == "T" || step == "R") {
        EXPECT_EQ(state.ReportTimeout(step == "T" ? TRUE : FALSE), S_OK);
      } else if (step[0] == '+') {
        clocked.ticks += std::stoull(step.substr(1));
      } else {
        EXPECT_EQ(state.IsSuspended(), step == "S" ? S_OK : S_FALSE);
      }
    }
  }
}

TEST(DeviceState, ReportingWhileSuspendedBreaksAnInvariant) {
  ClockedState clocked({.timeoutsToSuspend = 1, .suspendPeriod = 1000});
  ASSERT_EQ(clocked.state->ReportTimeout(TRUE), S_OK);
  AssertionRecorder recorder;
  EXPECT_EQ(clocked.state->ReportTimeout(FALSE), S_OK);
  EXPECT_EQ(recorder.Count("!m_Suspended"), 1u);
}

class CFailingDevice : public zvtest::CTestDevice {
 public:
  std::string failing;
  HRESULT GetTimeoutsToSuspend(DWORD* count) override {
    return failing == "TimeoutsToSuspend" ? E_ACCESSDENIED
                                          : zvtest::CTestDevice::GetTimeoutsToSuspend(count);
  }
  HRESULT GetSuspendPeriod(DWORD* ms) override {
    return failing == "SuspendPeriod" ? E_UNEXPECTED : zvtest::CTestDevice::GetSuspendPeriod(ms);
  }
};

TEST(DeviceState, InitializeReadsTheDevice) {
  ComPtr<CZudaraVidDeviceState> state;
  ASSERT_EQ(CreateComObject(&state), S_OK);
  {
    AssertionRecorder recorder;
    EXPECT_EQ(state->Initialize(nullptr), E_INVALIDARG);
    EXPECT_EQ(recorder.Count("Device != NULL"), 1u);
  }
  struct Case {
    const char* failing;
    HRESULT hr;
  };
  for (const Case& c : {Case{"TimeoutsToSuspend", E_ACCESSDENIED},
                        Case{"SuspendPeriod", E_UNEXPECTED}, Case{"", S_OK}}) {
    SCOPED_TRACE(c.failing);
    ComPtr<CFailingDevice> device;
    ASSERT_EQ(CreateComObject(&device), S_OK);
    device->failing = c.failing;
    EXPECT_EQ(state->Initialize(device.Get()), c.hr);
  }
}

TEST(DeviceState, CreationFailsWithoutMemoryForTheLock) {
  ComPtr<CZudaraVidDeviceState> state;
  // The object itself, then its semaphore.
  for (size_t failAt : {0u, 1u}) {
    ScopedAllocationFailure fail(failAt, 1);
    EXPECT_EQ(CreateComObject(&state), E_OUTOFMEMORY);
  }
  EXPECT_EQ(CreateComObject(&state), S_OK);
}

TEST(DeviceState, DeviceLockIsHeldByOneAtATime) {
  ComPtr<CZudaraVidDeviceState> state;
  ASSERT_EQ(CreateComObject(&state), S_OK);
  EXPECT_EQ(state->Unlock(), E_FAIL);  // not held
  ASSERT_EQ(state->Lock(), S_OK);

  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_EQ(state->Lock(), S_OK);
    acquired = true;
    EXPECT_EQ(state->Unlock(), S_OK);
  });
  // While held here, the other thread does not get it.
  const auto held = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - held < 100ms) {
    EXPECT_FALSE(acquired);
    std::this_thread::yield();
  }
  ASSERT_EQ(state->Unlock(), S_OK);
  other.join();
  EXPECT_TRUE(acquired);
  ASSERT_EQ(state->Lock(), S_OK);  // released again by the other thread
  ASSERT_EQ(state->Unlock(), S_OK);
}

// One device reached over two lines at once (a libmodbus station on each, answering after a
// pause): its exchanges never overlap on the wire, since each holds the device lock from its
// request to its reply, whichever line it uses. The stations' logs tell when each request
// arrived and when its reply went out.
TEST(DeviceState, ExchangesOfOneDeviceNeverOverlap) {
  zvtest::PtyPair ptys[2];
  zvtest::LibmodbusBus buses[2] = {{ptys[0].Master(), {1}}, {ptys[1].Master(), {1}}};
  ComPtr<zvtest::CTestPort> ports[2];
  ComPtr<ISerialIO> channels[2];
  for (int line = 0; line < 2; ++line) {
    buses[line].WithMapping(1, [line](modbus_mapping_t& m) {
      m.tab_registers[0] = static_cast<uint16_t>(0x100 + line);
    });
    buses[line].SetBehaviour(1, {.delayMs = 10});
    buses[line].Start();
    ports[line] = zvtest::MakePort(kTransmissionRtu, ptys[line].SlaveNameW());
    ASSERT_EQ(OpenModbusSerialPort(ports[line].Get(), channels[line].ReleaseAndGetAddressOf()),
              S_OK);
  }
  auto device = MakeDevice();
  ComPtr<zvtest::CTestScanner> scanner;  // one state object for the device
  ASSERT_EQ(CreateComObject(&scanner), S_OK);

  constexpr int kExchanges = 12;
  std::vector<std::thread> threads;
  for (int line = 0; line < 2; ++line) {
    threads.emplace_back([&, line] {
      CZudaraVidRangeQuery query(CZudaraVidRangeData::Read, kHoldingRegisters, 1, 1);
      ASSERT_EQ(query.Initialize(device.Get(), ports[line].Get()), S_OK);
      for (int i = 0; i < kExchanges; ++i) {
        std::unique_ptr<CZudaraVidRangeResponse> response;
        ASSERT_EQ(query.Exchange(ports[line].Get(), device.Get(), channels[line].Get(),
                                 scanner.Get(), &response),
                  S_OK);
        WORD word = 0, quality = 0;
        FILETIME when{};
        ASSERT_EQ(response->GetRegisterValues(1, 1, FALSE, &when, &quality, &word), S_OK);
        EXPECT_EQ(word, 0x100 + line);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<zvtest::LoggedRequest> log;
  for (const zvtest::LibmodbusBus& bus : buses) {
    ASSERT_TRUE(bus.WaitForRequests(kExchanges, 60s));
    for (const zvtest::LoggedRequest& r : bus.Requests()) log.push_back(r);
  }
  ASSERT_EQ(log.size(), 2u * kExchanges);
  std::sort(log.begin(), log.end(),
            [](const auto& x, const auto& y) { return x.received < y.received; });
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_GE(log[i].received, log[i - 1].answered)
        << "request " << i << " came while the one before was still being answered";
  }
}

}  // namespace
