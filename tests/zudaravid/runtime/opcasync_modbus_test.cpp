// Asynchronous device reads and the OPC DA 1.0 streams of a group over the Modbus driver,
// against a libmodbus station on a pseudo-terminal: what the station holds arrives in
// OnReadComplete and, decoded by the tests' own stream decoder, in the 1.0 streams of a read and
// of data changes; an asynchronous write reaches the station.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "runtimelib/opcgroup.h"
#include "tests/runtimelib/opcasync_test_support.h"
#include "tests/runtimelib/opcgroup_test_support.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using namespace grouptest;
using asynctest::AsyncSink;
using asynctest::Completion;
using asynctest::Decode;
using asynctest::DecodedStream;
using asynctest::Stream;
using asynctest::StreamSink;
using zvtest::ItemSetup;

// Client handles of the two items; the decoded callbacks and streams are matched against these,
// not against the server handles.
constexpr OPCHANDLE kCount = 1, kLevel = 2;

// Splits the float's IEEE bits over two registers, low word first: 500.0f has bits 0x43FA0000, so
// registers[0] gets 0x0000 and registers[1] gets 0x43FA. The tests rely on the driver reading
// Level back in this order with the device's default flags.
void PutFloat(uint16_t* registers, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  registers[0] = static_cast<uint16_t>(bits & 0xFFFF);
  registers[1] = static_cast<uint16_t>(bits >> 16);
}

class ModbusAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seeds station 1 before the bus starts, so the first data changes already carry Count 7 and
    // Level 50.
    bus.WithMapping(1, [](modbus_mapping_t& m) {
      m.tab_registers[0] = 7;
      PutFloat(&m.tab_registers[2], 500.0f);
    });
    bus.Start();
    // The driver's port opens the pseudo-terminal's slave side while the libmodbus station answers
    // on the master side.
    const auto port = zvtest::AddPort(engine.Tree(), u"A", pty.SlaveNameW());
    ASSERT_TRUE(port);
    const auto device = zvtest::AddDevice(engine.Tree(), port.Get(), u"D1", {.station = 1});
    ASSERT_TRUE(device);
    // Item address 1 is the station's tab_registers[0]; Level at address 3 spans tab_registers[2]
    // and [3], which is why the tests write r[0] and r[2].
    ASSERT_TRUE(zvtest::MakeItem(engine.Tree(), device.Get(), u"Count",
                                 ItemSetup{kHoldingRegisters, 1, 3}));
    const auto level = zvtest::MakeItem(engine.Tree(), device.Get(), u"Level",
                                        ItemSetup{kHoldingRegisters, 3, 10});
    ASSERT_TRUE(level);
    // Scales 0..1000 onto 0..100: the raw 500 becomes 50, 250 becomes 25 and 750 becomes 75.
    ASSERT_EQ(level->SetConversion(LinearConversion(0, 1000, 0, 100).Get(), TRUE), S_OK);
    ASSERT_EQ(CreateComObject(&server, engine.scanner.Get()), S_OK);
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    FLOAT deadband = 0.0f;
    // An active group with update rate 50 and client group handle 4; later checks expect hGroup
    // and hClientGroup to be 4.
    ASSERT_EQ(server->AddGroup(u"Async", TRUE, 50, 4, nullptr, &deadband, 0, &handle, &revised,
                               IID_IOPCItemMgt,
                               reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())),
              S_OK);
    const AddResult added =
        AddItems(group.Get(), {{u"A.D1.Count", kCount}, {u"A.D1.Level", kLevel}});
    ASSERT_EQ(added.hr, S_OK);
    // Server handles in the order given: handles[0] is Count, handles[1] is Level.
    handles = added.Handles();
  }
  void TearDown() override { server->RemoveAll(); }
  void SetRegisters(const std::function<void(uint16_t*)>& f) {
    bus.WithMapping(1, [&](modbus_mapping_t& m) { f(m.tab_registers); });
  }

  // Members are built in this order and destroyed in reverse: the bus needs pty.Master(), and the
  // engine stops its scanner before the bus and the pseudo-terminal go away.
  zvtest::PtyPair pty;
  zvtest::LibmodbusBus bus{pty.Master(), {1}};
  zvtest::ModbusEngine engine{{.scannerStopDelay = 0}};
  ComPtr<TestServer> server;
  ComPtr<IOPCItemMgt> group;
  std::vector<OPCHANDLE> handles;
};

TEST_F(ModbusAsyncTest, ADeviceReadCompletesWithTheStationsValues) {
  ComPtr<AsyncSink> sink;
  ASSERT_EQ(CreateComObject(&sink), S_OK);
  ASSERT_NE(grouptest::Advise(group.Get(), sink.Get()), 0u);
  // The registers change after Advise and before the read, so a device read must return 1234 and
  // 25 rather than the seeded 7 and 50.
  SetRegisters([](uint16_t* r) {
    r[0] = 1234;
    PutFloat(&r[2], 250.0f);
  });
  const auto async = As<IOPCAsyncIO2>(group.Get());
  DWORD cancelId = 0;
  HRESULT* errors = nullptr;
  // Transaction 808 must come back unchanged in OnReadComplete.
  ASSERT_EQ(async->Read(2, handles.data(), 808, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kRead));
  const Completion read = sink->OfKind(Completion::kRead)[0];
  EXPECT_EQ(read.transactionId, 808u);
  EXPECT_EQ(read.hGroup, 4u);
  EXPECT_EQ(read.masterQuality, S_OK);
  EXPECT_EQ(read.masterError, S_OK);
  ASSERT_EQ(read.clientHandles, (std::vector<OPCHANDLE>{kCount, kLevel}));
  EXPECT_EQ(read.values[0], 1234);
  EXPECT_NEAR(read.values[1], 25.0, 1e-4);

  // Only Count is written; the station's register 0 must then hold 321.
  VARIANT value = enginetest::I4(321);
  ASSERT_EQ(async->Write(1, &handles[0], &value, 809, &cancelId, &errors), S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(sink->WaitForKind(Completion::kWrite));
  EXPECT_EQ(sink->OfKind(Completion::kWrite)[0].errors[0], S_OK);
  bus.WithMapping(1, [](modbus_mapping_t& m) { EXPECT_EQ(m.tab_registers[0], 321); });
}

// Every stream the server sends, decoded, carries the station's values.
TEST_F(ModbusAsyncTest, TheStreamsCarryTheStationsValues) {
  const auto data = As<IDataObject>(group.Get());
  const auto asyncIO = As<IOPCAsyncIO>(group.Get());
  ComPtr<StreamSink> changes, reads;
  ASSERT_EQ(CreateComObject(&changes), S_OK);
  ASSERT_EQ(CreateComObject(&reads), S_OK);
  // Data changes go to the plain format and 1.0 reads to the timed one, so each sink sees one kind
  // of stream.
  FORMATETC plain = asynctest::Format(CF_OPCSTMFORMATDATA);
  FORMATETC timed = asynctest::Format(CF_OPCSTMFORMATDATATIME);
  DWORD changeConnection = 0, readConnection = 0;
  ASSERT_EQ(data->DAdvise(&plain, 0, changes.Get(), &changeConnection), S_OK);
  ASSERT_EQ(data->DAdvise(&timed, 0, reads.Get(), &readConnection), S_OK);

  // Data changes: the first one carries 7 and 50, a later one the new register.
  auto carries = [](const std::vector<Stream>& streams, OPCHANDLE item, double value) {
    // True when any item in any decoded stream has this client handle and a value within 1e-4 of
    // the expected one.
    for (const Stream& stream : streams) {
      for (const auto& decoded : Decode(stream).items) {
        if (decoded.hClient == item && std::fabs(decoded.number - value) < 1e-4) return true;
      }
    }
    return false;
  };
  // WaitFor checks the predicate against the streams collected so far, so a value that already
  // arrived counts.
  ASSERT_TRUE(changes->streams.WaitFor([&](const auto& s) { return carries(s, kCount, 7); }));
  ASSERT_TRUE(changes->streams.WaitFor([&](const auto& s) { return carries(s, kLevel, 50); }));
  SetRegisters([](uint16_t* r) { r[0] = 99; });
  ASSERT_TRUE(changes->streams.WaitFor([&](const auto& s) { return carries(s, kCount, 99); }));
  // Data-change streams carry transaction ID 0, the group's client handle and good quality; Count
  // arrives as VT_I2, the scaled Level as VT_R4.
  for (const Stream& stream : changes->streams.Items()) {
    const DecodedStream decoded = Decode(stream);
    EXPECT_EQ(decoded.transactionId, 0u);
    EXPECT_EQ(decoded.hClientGroup, 4u);
    EXPECT_EQ(decoded.status, S_OK);
    for (const auto& item : decoded.items) {
      EXPECT_EQ(item.quality, OPC_QUALITY_GOOD);
      EXPECT_EQ(item.vt, item.hClient == kCount ? VT_I2 : VT_R4);
    }
  }

  // A 1.0 device read: the server's transaction ID, the station's values.
  SetRegisters([](uint16_t* r) {
    r[0] = 4321;
    PutFloat(&r[2], 750.0f);
  });
  DWORD transactionId = 0;
  HRESULT* errors = nullptr;
  // The server fills transactionId, and the read's stream goes to the sink behind readConnection.
  ASSERT_EQ(asyncIO->Read(readConnection, OPC_DS_DEVICE, 2, handles.data(), &transactionId,
                          &errors),
            S_OK);
  CoTaskMemFree(errors);
  ASSERT_TRUE(reads->streams.WaitFor([&](const std::vector<Stream>& streams) {
    for (const Stream& stream : streams) {
      if (Decode(stream).transactionId == transactionId) return true;
    }
    return false;
  }));
  for (const Stream& stream : reads->streams.Items()) {
    const DecodedStream decoded = Decode(stream);
    // Streams of other transactions are skipped, so only the device read's stream is checked.
    if (decoded.transactionId != transactionId) continue;
    ASSERT_EQ(decoded.itemCount, 2u);
    EXPECT_EQ(decoded.items[0].hClient, kCount);
    EXPECT_EQ(decoded.items[0].number, 4321);
    EXPECT_NEAR(decoded.items[1].number, 75.0, 1e-4);
    // The timed format carries a time stamp per item, which must be set.
    EXPECT_NE(decoded.items[0].timeStamp, 0u);
  }
}

}  // namespace
