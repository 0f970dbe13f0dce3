// A client's group over the Modbus driver, against a libmodbus station on a pseudo-terminal: the
// station's values arrive through OnDataChange with GOOD quality and COMM_FAILURE once it stops
// answering (and its device is suspended), the deadband of a scaled register, and writes reaching
// the station.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "runtimelib/opcgroup.h"
#include "tests/runtimelib/opcgroup_test_support.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using namespace grouptest;
using zvtest::ItemSetup;

constexpr OPCHANDLE kCount = 1, kLevel = 2, kCoil = 3;

// A 32-bit float in two registers, low word first (the device's default word order).
void PutFloat(uint16_t* registers, float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  registers[0] = static_cast<uint16_t>(bits & 0xFFFF);
  registers[1] = static_cast<uint16_t>(bits >> 16);
}
float GetFloat(const uint16_t* registers) {
  const uint32_t bits = registers[0] | static_cast<uint32_t>(registers[1]) << 16;
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

bool Near(const Record& record, double value) {
  return record.value.Type() != VT_EMPTY && std::fabs(AsDouble(record.value.Get()) - value) < 1e-4;
}

class ModbusGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus.WithMapping(1, [](modbus_mapping_t& m) {
      m.tab_registers[0] = 7;
      PutFloat(&m.tab_registers[2], 500.0f);
    });
    bus.Start();
    port = zvtest::AddPort(engine.Tree(), u"A", pty.SlaveNameW());
    ASSERT_TRUE(port);
    // A silent station reads BAD until its timeouts in a row suspend the device; its ranges then
    // read COMM_FAILURE without traffic, until the suspension ends.
    auto device = zvtest::AddDevice(engine.Tree(), port.Get(), u"D1",
                                    {.station = 1,
                                     .responseTimeout = 100,
                                     .writeTimeout = 100,
                                     .timeoutsToSuspend = 2,
                                     .suspendPeriod = 300});
    ASSERT_TRUE(device);
    ASSERT_TRUE(zvtest::MakeItem(engine.Tree(), device.Get(), u"Count", ItemSetup{kHoldingRegisters, 1, 3}));
    const auto level =
        zvtest::MakeItem(engine.Tree(), device.Get(), u"Level", ItemSetup{kHoldingRegisters, 3, 10});
    ASSERT_TRUE(level);
    // Raw 0..1000 on the device is 0..100 for the client: an analog item.
    ASSERT_EQ(level->SetConversion(LinearConversion(0, 1000, 0, 100).Get(), TRUE), S_OK);
    ASSERT_TRUE(zvtest::MakeItem(engine.Tree(), device.Get(), u"Coil", ItemSetup{kCoils, 1, 1}));

    ASSERT_EQ(CreateComObject(&server, engine.scanner.Get()), S_OK);
    ASSERT_EQ(CreateComObject(&sink), S_OK);
  }
  void TearDown() override { server->RemoveAll(); }

  void MakeGroup(DWORD rate, FLOAT deadband) {
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    ASSERT_EQ(server->AddGroup(u"Modbus", TRUE, rate, 9, nullptr, &deadband, 0, &handle, &revised,
                               IID_IOPCItemMgt,
                               reinterpret_cast<IUnknown**>(group.ReleaseAndGetAddressOf())),
              S_OK);
    ASSERT_NE(Advise(group.Get(), sink.Get()), 0u);
    const AddResult added = AddItems(
        group.Get(), {{u"A.D1.Count", kCount}, {u"A.D1.Level", kLevel}, {u"A.D1.Coil", kCoil}});
    ASSERT_EQ(added.hr, S_OK);
    handles = added.Handles();
  }
  void SetRegisters(const std::function<void(uint16_t*)>& f) {
    bus.WithMapping(1, [&](modbus_mapping_t& m) { f(m.tab_registers); });
  }
  // Waits until the tag of the item ID cached a value near `value` (the group's items have seen
  // it by then: a tag hands each value to its items before it caches it).
  bool Cached(const WString& itemID, double value) {
    ComPtr<IOPCTKTag> tag;
    if (engine.scanner->LookupTag(itemID, u"", tag.ReleaseAndGetAddressOf()) != S_OK) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      FILETIME collected{}, stamp{};
      WORD quality = 0;
      HRESULT error = S_OK;
      ComVariant cached;
      if (SUCCEEDED(tag->GetCachedValue(0, &collected, &stamp, &quality, cached.GetAddress(), &error)) &&
          cached.Type() != VT_EMPTY && std::fabs(AsDouble(cached.Get()) - value) < 1e-4) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  zvtest::PtyPair pty;
  zvtest::LibmodbusBus bus{pty.Master(), {1}};
  zvtest::ModbusEngine engine{{.scannerStopDelay = 0}};
  ComPtr<CZudaraVidPort> port;
  ComPtr<TestServer> server;
  ComPtr<TestSink> sink;
  ComPtr<IOPCItemMgt> group;
  std::vector<OPCHANDLE> handles;
};

TEST_F(ModbusGroupTest, TheStationsValuesArriveAndASilentStationIsACommFailure) {
  MakeGroup(50, 0.0f);
  ASSERT_GE(sink->WaitForRecord(kCount, [](const Record& r) { return Near(r, 7); }), 0);
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return Near(r, 50); }), 0);
  ASSERT_GE(sink->WaitForRecord(kCoil, [](const Record& r) { return r.value.Type() == VT_BOOL; }), 0);
  for (const Callback& callback : sink->Callbacks()) {
    EXPECT_EQ(callback.hGroup, 9u);
    EXPECT_EQ(callback.transactionId, 0u);
    for (const Record& record : callback.records) {
      EXPECT_EQ(record.quality, OPC_QUALITY_GOOD);
      EXPECT_EQ(record.error, S_OK);
    }
  }
  const Callback first = CopyCallback(sink->Callbacks()[0]);
  ASSERT_NE(first.Find(kCount), nullptr);
  EXPECT_EQ(first.Find(kCount)->value.Type(), VT_I2);

  SetRegisters([](uint16_t* r) { r[0] = 1234; });
  ASSERT_GE(sink->WaitForRecord(kCount, [](const Record& r) { return Near(r, 1234); }), 0);

  const size_t before = sink->Count();
  bus.SetBehaviour(1, {.silent = true});
  const long silent = sink->WaitForRecord(
      kCount, [](const Record& r) { return r.quality == OPC_QUALITY_COMM_FAILURE; }, before);
  ASSERT_GE(silent, 0);
  const Callback failure = CopyCallback(sink->Callbacks()[silent]);
  EXPECT_EQ(failure.masterQuality, S_FALSE);
  ASSERT_NE(failure.Find(kLevel), nullptr);
  EXPECT_EQ(failure.Find(kLevel)->quality, OPC_QUALITY_COMM_FAILURE);
  // The cache keeps what the device read told the items.
  const ReadResult cached = Read(As<IOPCSyncIO>(group.Get()).Get(), OPC_DS_CACHE, {handles[0]});
  ASSERT_EQ(cached.hr, S_OK);
  EXPECT_EQ(cached.entries[0].quality, OPC_QUALITY_COMM_FAILURE);

  bus.SetBehaviour(1, {});
  ASSERT_GE(sink->WaitForRecord(
                kCount, [](const Record& r) { return r.quality == OPC_QUALITY_GOOD && Near(r, 1234); },
                silent + 1),
            0);
}

// A register scaled to 0..100 with a 10 % deadband: 50 -> 60 is not reported, 50 -> 60.01 is;
// a change of quality is reported whatever the value.
TEST_F(ModbusGroupTest, TheDeadbandOfAScaledRegister) {
  MakeGroup(20, 10.0f);
  ASSERT_GE(sink->WaitForRecord(kLevel, [](const Record& r) { return Near(r, 50); }), 0);
  SetRegisters([](uint16_t* r) { PutFloat(&r[2], 600.0f); });
  ASSERT_TRUE(Cached(u"A.D1.Level", 60));
  SetRegisters([](uint16_t* r) { PutFloat(&r[2], 600.1f); });
  const long moved = sink->WaitForRecord(kLevel, [](const Record& r) { return Near(r, 60.01); });
  ASSERT_GE(moved, 0);
  std::vector<double> received;
  for (const Callback& callback : sink->Callbacks()) {
    if (const Record* record = callback.Find(kLevel)) received.push_back(AsDouble(record->value.Get()));
  }
  ASSERT_EQ(received.size(), 2u) << "60 was reported";
  bus.SetBehaviour(1, {.silent = true});
  ASSERT_GE(sink->WaitForRecord(
                kLevel, [](const Record& r) { return r.quality == OPC_QUALITY_COMM_FAILURE; }, moved + 1),
            0);
}

// Write and WriteVQT reach the station: a register, a scaled float (written in raw units) and a
// coil.
TEST_F(ModbusGroupTest, WritesReachTheStation) {
  MakeGroup(1000, 0.0f);
  const auto sync = As<IOPCSyncIO2>(group.Get());
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  const ItemErrors written = Write(sync.Get(), {handles[0], handles[2]}, {enginetest::I4(42), on});
  EXPECT_EQ(written.hr, S_OK);
  OPCITEMVQT level{};
  level.vDataValue = R8(25.0);
  level.bTimeStampSpecified = TRUE;
  level.ftTimeStamp = FileTimeNow();
  EXPECT_EQ(WriteVQT(sync.Get(), {handles[1]}, {level}).hr, S_OK);
  bus.WithMapping(1, [](modbus_mapping_t& m) {
    EXPECT_EQ(m.tab_registers[0], 42);
    EXPECT_FLOAT_EQ(GetFloat(&m.tab_registers[2]), 250.0f);
    EXPECT_EQ(m.tab_bits[0], 1);
  });
  // A device read brings the written values back, each in its client's units.
  const ReadResult read = ReadMaxAge(sync.Get(), handles, {0, 0, 0});
  ASSERT_EQ(read.hr, S_OK);
  EXPECT_EQ(AsDouble(read.entries[0].value.Get()), 42.0);
  EXPECT_NEAR(AsDouble(read.entries[1].value.Get()), 25.0, 1e-4);
  EXPECT_EQ(read.entries[2].value.Get().boolVal, VARIANT_TRUE);
}

}  // namespace
