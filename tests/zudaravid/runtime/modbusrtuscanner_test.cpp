// The Modbus scanner: ports open on first use (and are tried again after a failure), device
// state objects are created once per device, closing and releasing forget them, the stop hook
// closes every port, and the end of a run closes them and forgets the device states even when
// the engine never ran.
#include "zudaravid/runtime/modbusrtuscanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/trace/trace.h"
#include "runtimelib/opcserialport.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/support/pty.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"
#include "zudaravid/runtime/modbusrtuplanning.h"
#include "zudaravid/runtime/modbusrtuserialport.h"

namespace {

using zvtest::AddDevice;
using zvtest::AddPort;

// The real serial calls; the next `failCloses` closes fail with EIO without closing.
class ClosingPlatform : public SerialPlatform {
 public:
  std::atomic<int> failCloses{0};
  std::atomic<int> closes{0};

  BOOL CloseHandle(HANDLE handle) override {
    ++closes;
    if (failCloses > 0) {
      --failCloses;
      m_Faked = true;
      return FALSE;
    }
    return SerialPlatform::CloseHandle(handle);
  }
  DWORD GetLastError() override {
    return m_Faked.exchange(false) ? EIO : SerialPlatform::GetLastError();
  }

 private:
  std::atomic<bool> m_Faked{false};
};

// A channel that says when someone asks for its exchange lock (and may then wait for it).
class CWatchedSerialIO : public CSerialIO {
 public:
  explicit CWatchedSerialIO(SerialPlatform& platform) : CSerialIO(platform) {}
  std::atomic<int> lockAsked{0};
  HRESULT Lock() override {
    ++lockAsked;
    return CSerialIO::Lock();
  }
};

// Counts the ports it opens and the state objects it makes; its stop hook is callable. With
// `watched` set, a port opens as a CWatchedSerialIO on its device (not configured).
class TestModbusScanner : public CZudaraVidScanner {
 public:
  explicit TestModbusScanner(SerialPlatform& platform) : m_Platform(platform) {}
  std::atomic<int> opens{0};
  std::atomic<int> states{0};
  std::atomic<bool> watched{false};
  using CZudaraVidScanner::OnStop;

 protected:
  HRESULT OpenPort(IZudaraVidPort* port, ISerialIO** channel) override {
    ++opens;
    if (!watched) return OpenModbusSerialPort(port, channel, m_Platform);
    ComPtr<IOPCTKSerialPort> serial;
    WString name;
    ComPtr<CWatchedSerialIO> created;
    HRESULT hr = port->QueryInterface(IOPCTKSerialPort::kIID, serial.ReleaseAndGetVoidAddressOf());
    if (SUCCEEDED(hr)) hr = serial->GetPortName(&name);
    if (SUCCEEDED(hr)) hr = CreateComObject(&created, m_Platform);
    if (SUCCEEDED(hr)) hr = created->Open(name.c_str());
    if (FAILED(hr)) return hr;
    *channel = created.Detach();
    return S_OK;
  }
  HRESULT CreateDeviceState(IZudaraVidDevice* device, IZudaraVidDeviceState** state) override {
    ++states;
    return CZudaraVidScanner::CreateDeviceState(device, state);
  }

 private:
  SerialPlatform& m_Platform;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&as), S_OK);
    ASSERT_EQ(CreateComObject(&scanner, platform), S_OK);
    a = AddPort(as.Get(), u"A", ptyA.SlaveNameW());
    b = AddPort(as.Get(), u"B", ptyB.SlaveNameW());
    ASSERT_TRUE(a && b);
  }

  zvtest::PtyPair ptyA, ptyB;
  ClosingPlatform platform;
  ComPtr<CZudaraVidMemoryAS> as;
  ComPtr<TestModbusScanner> scanner;
  ComPtr<CZudaraVidPort> a, b;
};

TEST_F(ScannerTest, APortOpensOnFirstUseAndOnceOnly) {
  ComPtr<ISerialIO> first, again;
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), first.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), again.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(first.Get(), again.Get());
  EXPECT_EQ(scanner->opens, 1);
  WString name;
  ASSERT_EQ(first->GetName(&name), S_OK);
  EXPECT_EQ(name, ptyA.SlaveNameW());
  EXPECT_EQ(scanner->GetSerialIO(a.Get(), nullptr), E_POINTER);
}

TEST_F(ScannerTest, APortThatDoesNotOpenIsTriedAgainByTheNextCall) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zv-scanner-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path line = dir / "line";
  std::filesystem::remove(line);
  auto late = AddPort(as.Get(), u"Late", Utf8ToWide(line.string()));
  ComPtr<ISerialIO> channel;
  EXPECT_EQ(scanner->GetSerialIO(late.Get(), channel.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_FALSE(channel);
  EXPECT_EQ(scanner->GetSerialIO(late.Get(), channel.ReleaseAndGetAddressOf()), E_FAIL);
  EXPECT_EQ(scanner->opens, 2) << "no entry was left: each call tries";
  std::filesystem::create_symlink(ptyA.SlaveName(), line);
  EXPECT_EQ(scanner->GetSerialIO(late.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(channel);
  EXPECT_EQ(scanner->ClosePort(late.Get()), S_OK);
  std::filesystem::remove_all(dir);
}

TEST_F(ScannerTest, ClosePortForgetsThePortAndTheNextUseOpensItAgain) {
  ComPtr<ISerialIO> first, second;
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), first.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(scanner->ClosePort(a.Get()), S_OK);
  EXPECT_EQ(scanner->ClosePort(a.Get()), E_INVALIDARG) << "closed already";
  EXPECT_EQ(scanner->ClosePort(b.Get()), E_INVALIDARG) << "never opened";
  // The device was released by the close, so it opens again (exclusive use).
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), second.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(scanner->opens, 2);
}

TEST_F(ScannerTest, ClosingWaitsForTheExchangeOnTheLine) {
  ComPtr<ISerialIO> channel;
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(channel->Lock(), S_OK);  // an exchange in progress
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(scanner->ClosePort(a.Get()), S_OK);
    closed = true;
  });
  // The close cannot happen while the exchange holds the line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed);
  EXPECT_EQ(platform.closes, 0);
  ASSERT_EQ(channel->Unlock(), S_OK);
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(platform.closes, 1);
}

// Closing a port whose line is busy waits for the exchange, and only that close waits: the
// other ports open and close meanwhile, whether the close comes from ClosePort or from the stop.
TEST_F(ScannerTest, WaitingToCloseABusyLineHoldsNoOtherPort) {
  zvtest::PtyPair ptyC;
  auto c = AddPort(as.Get(), u"C", ptyC.SlaveNameW());
  ASSERT_TRUE(c);
  scanner->watched = true;

  for (const char* how : {"ClosePort", "stop"}) {
    SCOPED_TRACE(how);
    const int closes = platform.closes;
    ComPtr<ISerialIO> busy;
    ASSERT_EQ(scanner->GetSerialIO(a.Get(), busy.ReleaseAndGetAddressOf()), S_OK);
    auto* watched = static_cast<CWatchedSerialIO*>(busy.Get());
    ASSERT_EQ(busy->Lock(), S_OK);  // an exchange in progress on A
    const int asked = watched->lockAsked;

    std::atomic<bool> closed{false};
    std::thread closer([&] {
      const HRESULT hr =
          std::string(how) == "stop" ? scanner->OnStop() : scanner->ClosePort(a.Get());
      EXPECT_EQ(hr, S_OK);
      closed = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return watched->lockAsked > asked; }))
        << "the close waits for A's line";

    // Meanwhile another port opens, and closes, without waiting for A.
    std::atomic<bool> served{false};
    std::thread other([&] {
      ComPtr<ISerialIO> channel;
      EXPECT_EQ(scanner->GetSerialIO(c.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
      EXPECT_EQ(scanner->ClosePort(c.Get()), S_OK);
      served = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return served.load(); }))
        << "port C waited for the exchange on port A";
    EXPECT_FALSE(closed);
    EXPECT_EQ(platform.closes, closes + 1) << "only C is closed so far";

    ASSERT_EQ(busy->Unlock(), S_OK);
    other.join();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(platform.closes, closes + 2);
    EXPECT_EQ(scanner->ClosePort(a.Get()), E_INVALIDARG);
  }
}

TEST_F(ScannerTest, StoppingClosesEveryPortAndAFailedCloseStillLeavesTheMap) {
  ComPtr<ISerialIO> channelA, channelB;
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), channelA.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(scanner->GetSerialIO(b.Get(), channelB.ReleaseAndGetAddressOf()), S_OK);
  {
    TraceCapture trace(0);
    EXPECT_EQ(scanner->OnStop(), S_OK);
    EXPECT_FALSE(trace.Contains("failure in CZudaraVidScanner::Stop"));
  }
  EXPECT_EQ(platform.closes, 2);
  EXPECT_EQ(scanner->ClosePort(a.Get()), E_INVALIDARG) << "the map is empty";

  ASSERT_EQ(scanner->GetSerialIO(a.Get(), channelA.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(scanner->GetSerialIO(b.Get(), channelB.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(scanner->opens, 4) << "both opened again after the stop";
  platform.failCloses = 1;
  TraceCapture trace(0);
  EXPECT_EQ(scanner->OnStop(), S_FALSE);
  EXPECT_EQ(trace.Count("failure in CZudaraVidScanner::Stop"), 1u);
  EXPECT_EQ(scanner->ClosePort(a.Get()), E_INVALIDARG);
  EXPECT_EQ(scanner->ClosePort(b.Get()), E_INVALIDARG);
}

// A line opened while the engine never ran (a read outside any activation) is closed by the
// end of the run all the same: the device is free for whoever opens it next. The device states
// go with the run.
TEST_F(ScannerTest, TheEndOfARunClosesThePortsOpenedWithoutTheEngineAndForgetsTheDevices) {
  auto device = AddDevice(as.Get(), a.Get(), u"D", {});
  ASSERT_TRUE(device);
  ComPtr<ISerialIO> channel;
  ASSERT_EQ(scanner->GetSerialIO(a.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IZudaraVidDeviceState> state;
  ASSERT_EQ(scanner->GetDeviceState(device.Get(), state.ReleaseAndGetAddressOf()), S_OK);
  BOOL running = TRUE;
  ASSERT_EQ(scanner->IsRunning(&running), S_OK);
  ASSERT_FALSE(running);
  {
    // Held elsewhere, the line is busy for a second opener.
    ComPtr<CSerialIO> other;
    ASSERT_EQ(CreateComObject(&other, platform), S_OK);
    EXPECT_TRUE(FAILED(other->Open(ptyA.SlaveNameW().c_str())));
  }

  EXPECT_EQ(scanner->Stop(), S_OK);
  EXPECT_EQ(platform.closes, 1);
  EXPECT_EQ(scanner->ClosePort(a.Get()), E_INVALIDARG) << "the map is empty";
  EXPECT_EQ(scanner->ReleaseDeviceState(device.Get()), E_INVALIDARG) << "the states went too";
  ComPtr<CSerialIO> next;
  ASSERT_EQ(CreateComObject(&next, platform), S_OK);
  EXPECT_EQ(next->Open(ptyA.SlaveNameW().c_str()), S_OK) << "the line is free again";

  // A close that fails is traced and answered, and the port leaves the map all the same.
  ASSERT_EQ(scanner->GetSerialIO(b.Get(), channel.ReleaseAndGetAddressOf()), S_OK);
  platform.failCloses = 1;
  TraceCapture trace(0);
  EXPECT_EQ(scanner->Stop(), S_FALSE);
  EXPECT_EQ(trace.Count("failure in CZudaraVidScanner::Stop"), 1u);
  EXPECT_EQ(scanner->ClosePort(b.Get()), E_INVALIDARG);
}

TEST_F(ScannerTest, ADeviceStateIsMadeOnceAndReleasingItStartsAfresh) {
  auto device = AddDevice(as.Get(), a.Get(), u"D",
                          {.timeoutsToSuspend = 2, .suspendPeriod = 60000});
  ASSERT_TRUE(device);
  ComPtr<IZudaraVidDeviceState> first, again;
  ASSERT_EQ(scanner->GetDeviceState(device.Get(), first.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(scanner->GetDeviceState(device.Get(), again.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(first.Get(), again.Get());
  EXPECT_EQ(scanner->states, 1);
  ASSERT_EQ(first->ReportTimeout(TRUE), S_OK);  // one of the two that suspend

  EXPECT_EQ(scanner->ReleaseDeviceState(device.Get()), S_OK);
  EXPECT_EQ(scanner->ReleaseDeviceState(device.Get()), E_INVALIDARG);
  ComPtr<IZudaraVidDeviceState> fresh;
  ASSERT_EQ(scanner->GetDeviceState(device.Get(), fresh.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_NE(fresh.Get(), first.Get());
  ASSERT_EQ(fresh->ReportTimeout(TRUE), S_OK);
  EXPECT_EQ(fresh->IsSuspended(), S_FALSE) << "the count began again at 0";
  ASSERT_EQ(fresh->ReportTimeout(TRUE), S_OK);
  EXPECT_EQ(fresh->IsSuspended(), S_OK);
  EXPECT_EQ(scanner->GetDeviceState(device.Get(), nullptr), E_POINTER);
}

TEST(ModbusScannerTest, MakesTheModbusOperationsAndKeepsTheModbusAddressSpace) {
  zvtest::ModbusEngine engine;
  ComPtr<IOPCTKReadOperation> read;
  ComPtr<IOPCTKWriteOperation> write;
  ASSERT_EQ(engine.scanner->NewReadOperation(read.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(engine.scanner->NewWriteOperation(write.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IZudaraVidReadOperation> modbusRead;
  ComPtr<IZudaraVidWriteOperation> modbusWrite;
  EXPECT_EQ(read.As(&modbusRead), S_OK);
  EXPECT_EQ(write.As(&modbusWrite), S_OK);
  ComPtr<IOPCTKMemoryAS> kept;
  ASSERT_EQ(engine.scanner->GetModbusAddressSpace(kept.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(IsSameObject(kept.Get(), engine.as->GetUnknown()));
}

}  // namespace
