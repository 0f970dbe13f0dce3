// From the channel to the wire and back: the Modbus scanner, its operations and tags over a real
// address-space tree, against libmodbus stations on pseudo-terminals. Two lines: A with stations
// 1, 2 and 5 to 9, B with stations 3, 4, 10 and 11. The stations' request logs show what the
// driver sent and when.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/trace/trace.h"
#include "runtimelib/opcquality.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"
#include "zudaravid/runtime/modbusrtuplanning.h"

namespace {

using namespace std::chrono_literals;
using zvtest::AddDevice;
using zvtest::AddPort;
using zvtest::DescribeVariant;
using zvtest::DeviceSetup;
using zvtest::ItemSetup;
using zvtest::LibmodbusBus;
using zvtest::LoggedRequest;
using zvtest::MakeItem;

constexpr DWORD H = kHoldingRegisters;

// One request as "function:wire address+count" (writes of one item: count 1).
std::string Request(const LoggedRequest& r) {
  // The frame starts with the station, so byte 1 is the function code and bytes 2–3 the big-endian
  // wire start address. For functions 5 and 6, bytes 4–5 carry the value rather than a quantity,
  // so the count is reported as 1. For example, a holding-register read of 8 registers from
  // address 0 is reported as "3:0+8".
  const int function = r.frame[1];
  const int address = r.frame[2] << 8 | r.frame[3];
  const int count = function == 5 || function == 6 ? 1 : r.frame[4] << 8 | r.frame[5];
  return std::to_string(function) + ":" + std::to_string(address) + "+" + std::to_string(count);
}

// Keeps the bus log's order, so a test can compare a station's whole sequence of requests, not
// just whether one is present.
std::vector<std::string> Requests(const LibmodbusBus& bus, int station) {
  std::vector<std::string> requests;
  for (const LoggedRequest& r : bus.Requests()) {
    if (r.station == station) requests.push_back(Request(r));
  }
  return requests;
}

// Collects the per-item outputs of one scanner Read so that a test can check error, quality,
// timestamp and described value together.
struct ItemResult {
  HRESULT error;
  WORD quality;
  FILETIME time;
  std::string value;  // DescribeVariant of the value in its canonical type
};

// Fixture with two lines, A and B, each a pseudo-terminal pair served by a libmodbus bus. The
// buses are declared before the engine, so they are built first and destroyed after it; the engine
// never outlives the stations it talks to.
class PollingTest : public ::testing::Test {
 protected:
  // A stop delay of 0 makes the engine stop as soon as its activation count drops to zero, unless
  // a derived fixture passes other settings.
  explicit PollingTest(const enginetest::Settings& settings = {.scannerStopDelay = 0})
      : engine{settings} {}

  void SetUp() override {
    // The stations must be listening before the ports are added, so the engine's first request on
    // a line finds a responder.
    busA.Start();
    busB.Start();
    portA = AddPort(engine.Tree(), u"A", ptyA.SlaveNameW());
    portB = AddPort(engine.Tree(), u"B", ptyB.SlaveNameW());
    // Every test uses at least one of these ports, so a failure here ends the test before any
    // device is attached to a null port.
    ASSERT_TRUE(portA && portB);
  }
  void TearDown() override {
    // Runs before the fixture members are destroyed, so each client item is deactivated while the
    // engine and the buses still exist. The results are discarded because TearDown has nothing to
    // report.
    for (auto& [tag, item] : m_Activated) (void)tag->DeactivateItem(item.Get(), 0);
    m_Activated.clear();
  }

  ComPtr<CZudaraVidDevice> Device(CZudaraVidPort* port, const WString& name,
                                  const DeviceSetup& setup) {
    // EXPECT rather than ASSERT lets a test keep going and report every failed device at once;
    // callers then get a null pointer.
    auto device = AddDevice(engine.Tree(), port, name, setup);
    EXPECT_TRUE(device);
    return device;
  }
  void Item(CZudaraVidDevice* device, const WString& name, const ItemSetup& setup) {
    // The item ID is printed on failure, so a single setup mistake among many items can be found.
    EXPECT_TRUE(MakeItem(engine.Tree(), device, name, setup)) << WideToUtf8(name);
  }

  std::vector<ComPtr<IOPCTKTag>> Tags(const std::vector<WString>& itemIDs) {
    std::vector<ComPtr<IOPCTKTag>> tags;
    for (const WString& id : itemIDs) {
      // One tag per ID, in the same order, so index i of any result lines up with itemIDs[i].
      tags.push_back(engine.Request(id));
      EXPECT_TRUE(tags.back()) << WideToUtf8(id);
    }
    return tags;
  }

  // A synchronous device read of the items' values.
  std::vector<ItemResult> Read(const std::vector<WString>& itemIDs, HRESULT expected = S_OK) {
    // Holds the tags alive across the scanner call; `raw` only borrows their pointers.
    auto tags = Tags(itemIDs);
    const size_t n = tags.size();
    std::vector<IOPCTKTag*> raw;
    for (auto& tag : tags) raw.push_back(tag.Get());
    std::vector<DWORD> properties(n, 0);
    std::vector<VARIANT> values(n);
    for (VARIANT& v : values) VariantInit(&v);
    // Qualities start at 0xFFFF and errors at E_UNEXPECTED, so a slot the scanner never fills
    // stands out from any real result.
    std::vector<WORD> qualities(n, 0xFFFF);
    std::vector<FILETIME> times(n);
    std::vector<HRESULT> errors(n, E_UNEXPECTED);
    EXPECT_EQ(engine.scanner->Read(static_cast<DWORD>(n), raw.data(), properties.data(),
                                   values.data(), qualities.data(), times.data(), errors.data()),
              expected);
    std::vector<ItemResult> results;
    for (size_t i = 0; i < n; ++i) {
      // The value is described before VariantClear releases it; after the clear, only the string
      // remains.
      results.push_back({errors[i], qualities[i], times[i], DescribeVariant(values[i])});
      (void)VariantClear(&values[i]);
    }
    return results;
  }

  // A synchronous write of values (`text` as `type`) with their qualities.
  std::vector<HRESULT> Write(const std::vector<WString>& itemIDs,
                             const std::vector<std::pair<VARTYPE, const char16_t*>>& values,
                             const std::vector<WORD>& qualities, HRESULT expected) {
    // Same shape as Read: one tag per ID, passed as borrowed pointers in the caller's order.
    auto tags = Tags(itemIDs);
    const size_t n = tags.size();
    std::vector<IOPCTKTag*> raw;
    for (auto& tag : tags) raw.push_back(tag.Get());
    std::vector<VARIANT> variants(n);
    for (size_t i = 0; i < n; ++i) {
      VariantInit(&variants[i]);
      // Builds each VARIANT from text in the requested type. For example, {VT_I2, u"-5"} becomes a
      // VT_I2 holding -5, which a later test expects to land on the wire as 0xFFFB.
      EXPECT_EQ(ParseInitialValue(values[i].second, values[i].first, &variants[i]), S_OK);
    }
    std::vector<FILETIME> times(n);
    std::vector<HRESULT> errors(n, E_UNEXPECTED);
    // Timestamps are left zero. The expected HRESULT is the call's overall result, while the
    // per-item outcomes are returned for the caller to check.
    EXPECT_EQ(engine.scanner->WriteVQT(static_cast<DWORD>(n), raw.data(), variants.data(),
                                       qualities.data(), times.data(), errors.data()),
              expected);
    for (VARIANT& v : variants) (void)VariantClear(&v);
    return errors;
  }

  // The tag's cache, described in its canonical type ("" while it holds nothing GOOD).
  static std::string Cached(IOPCTKTag* tag) {
    // Treating a failed call, a failed item error or any non-GOOD quality as "" lets WaitUntil
    // keep spinning until the poll has put a GOOD value in the cache.
    FILETIME collected{}, stamp{};
    WORD quality = 0;
    HRESULT error = E_FAIL;
    ComVariant value;
    if (FAILED(tag->GetCachedValue(0, &collected, &stamp, &quality, value.GetAddress(), &error)) ||
        FAILED(error) || quality != OPC_QUALITY_GOOD) {
      return "";
    }
    return DescribeVariant(value.Get());
  }

  // Activates the tag's value for a client item at `rate` ms, so that a channel polls it.
  void Activate(IOPCTKTag* tag, DWORD rate) {
    // Client handles are numbered from 1 by the activation count, so every item of a test gets a
    // distinct handle.
    ComPtr<enginetest::TestItem> item;
    ASSERT_EQ(CreateComObject(&item, tag, 0, static_cast<OPCHANDLE>(m_Activated.size() + 1)),
              S_OK);
    ComPtr<enginetest::TestRequester> requester;
    ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
    item->SetRequester(requester.Get());
    // Only success is required here, not S_OK exactly. The pair is recorded afterwards so TearDown
    // deactivates exactly the items that were activated.
    ASSERT_TRUE(SUCCEEDED(tag->ActivateItem(item.Get(), 0, rate)));
    m_Activated.emplace_back(ComPtr<IOPCTKTag>(tag), item);
  }

  zvtest::PtyPair ptyA, ptyB;
  // Line A answers stations 1, 2 and 5 to 9; a device on A configured with any other station gets
  // no reply.
  LibmodbusBus busA{ptyA.Master(), {1, 2, 5, 6, 7, 8, 9}};
  LibmodbusBus busB{ptyB.Master(), {3, 4, 10, 11}};
  zvtest::ModbusEngine engine;
  ComPtr<CZudaraVidPort> portA, portB;

 private:
  // Owns both the tag and its client item, so neither is released while still active.
  std::vector<std::pair<ComPtr<IOPCTKTag>, ComPtr<enginetest::TestItem>>> m_Activated;
};

TEST_F(PollingTest, ChannelsPollEveryDataTypeIntoTheCache) {
  // D1 and D2 use the default layout. D3 puts the high word first and D4 swaps the two bytes
  // inside each register. The expected values below show each of these settings.
  auto d1 = Device(portA.Get(), u"D1", {.station = 1});
  auto d2 = Device(portA.Get(), u"D2", {.station = 2});
  auto d3 = Device(portB.Get(), u"D3", {.station = 3, .wordOrder = TRUE});
  auto d4 = Device(portB.Get(), u"D4", {.station = 4, .byteSwap = TRUE});
  // Configured addresses are one above the table indices. Coil 3 is tab_bits[2], discrete input 5
  // is tab_input_bits[4], and holding register 1 is tab_registers[0].
  busA.WithMapping(1, [](modbus_mapping_t& m) {
    m.tab_bits[2] = 1;
    m.tab_input_bits[4] = 1;
    m.tab_input_registers[0] = 7;
    // In the default layout the low word comes first. I32 at 2 reads wire registers 1 and 2
    // (0x0001, 0x0002) as 0x00020001 = 131073. F32 at 7 reads 0x0000, 0x3FC0 as 0x3FC00000 = 1.5.
    const uint16_t holding[] = {0xFFFE, 0x0001, 0x0002, 0xFFFF, 0xFFFF, 0xFFFF, 0x0000, 0x3FC0};
    std::copy(std::begin(holding), std::end(holding), m.tab_registers);
    // String registers give their high byte first, so 0x4142, 0x4344, 0x4500 read as "ABCDE" for a
    // length of 5.
    m.tab_registers[9] = 0x4142;
    m.tab_registers[10] = 0x4344;
    m.tab_registers[11] = 0x4500;
    m.tab_registers[19] = 1;
    m.tab_registers[20] = 2;
    m.tab_registers[21] = 3;
    // The bit field takes 4 bits from bit 4 of 0x00A0: (0xA0 >> 4) & 0xF = 10.
    m.tab_registers[29] = 0x00A0;
    m.tab_registers[30] = 1;
  });
  busA.WithMapping(2, [](modbus_mapping_t& m) {
    // Two floats from 1 (0x3F800000 = 1 and 0xC0200000 = -2.5), then two U32 values: 0x0001,
    // 0x0000 gives 1, and 0x0000, 0x0001 gives 65536.
    const uint16_t holding[] = {0x0000, 0x3F80, 0x0000, 0xC020, 0x0001, 0x0000, 0x0000, 0x0001};
    std::copy(std::begin(holding), std::end(holding), m.tab_registers);
  });
  busB.WithMapping(3, [](modbus_mapping_t& m) {
    // With the high word first, 0x0001, 0x0002 is 65538, 0x3FC0, 0x0000 is 1.5, and 0xFFFF, 0xFFFE
    // is -2.
    const uint16_t holding[] = {0x0001, 0x0002, 0x3FC0, 0x0000, 0x0001, 0x0000,
                                0x0000, 0x0001, 0xFFFF, 0xFFFE};
    std::copy(std::begin(holding), std::end(holding), m.tab_registers);
  });
  busB.WithMapping(4, [](modbus_mapping_t& m) {
    // As the device keeps them: each register's bytes exchanged.
    const uint16_t holding[] = {0x3412, 0x4241, 0x4443, 0x0000, 0xC03F};
    std::copy(std::begin(holding), std::end(holding), m.tab_registers);
  });
  struct Expected {
    const char16_t* itemID;
    std::string value;
  };
  const Expected expected[] = {
      {u"A.D1.Coil", "VT_BOOL true"},
      {u"A.D1.Input", "VT_BOOL true"},
      {u"A.D1.IReg", "VT_I2 7"},
      {u"A.D1.I16", "VT_I2 -2"},
      {u"A.D1.I32", "VT_I4 131073"},
      {u"A.D1.U16", "VT_UI2 65535"},
      {u"A.D1.U32", "VT_UI4 4294967295"},
      {u"A.D1.F32", "VT_R4 1.5"},
      {u"A.D1.Str", "VT_BSTR ABCDE"},
      {u"A.D1.Vec", "VT_ARRAY|VT_I2 [0] 1,2,3"},
      {u"A.D1.Bits", "VT_UI2 10"},
      {u"A.D1.Bool", "VT_BOOL true"},
      {u"A.D2.F32V", "VT_ARRAY|VT_R4 [0] 1,-2.5"},
      {u"A.D2.U32V", "VT_ARRAY|VT_UI4 [0] 1,65536"},
      {u"B.D3.I32", "VT_I4 65538"},
      {u"B.D3.F32", "VT_R4 1.5"},
      {u"B.D3.U32", "VT_UI4 65536"},
      {u"B.D3.I32V", "VT_ARRAY|VT_I4 [0] 1,-2"},
      {u"B.D4.U16", "VT_UI2 4660"},
      {u"B.D4.Str", "VT_BSTR ABCD"},
      {u"B.D4.F32", "VT_R4 1.5"},
  };
  // The items share their addresses with the mapping above. I16, I32, U16, U32 and F32 cover
  // holding registers 1 to 8 with no hole, which is why a single 8-register request is expected.
  Item(d1.Get(), u"Coil", {kCoils, 3, 1});
  Item(d1.Get(), u"Input", {kDiscreteInputs, 5, 1});
  Item(d1.Get(), u"IReg", {kInputRegisters, 1, 3});
  Item(d1.Get(), u"I16", {H, 1, 3});
  Item(d1.Get(), u"I32", {H, 2, 4});
  Item(d1.Get(), u"U16", {H, 4, 7});
  Item(d1.Get(), u"U32", {H, 5, 8});
  Item(d1.Get(), u"F32", {H, 7, 10});
  Item(d1.Get(), u"Str", {.kind = H, .address = 10, .code = 16, .length = 5});
  Item(d1.Get(), u"Vec", {.kind = H, .address = 20, .code = 3, .elements = 3});
  Item(d1.Get(), u"Bits", {.kind = H, .address = 30, .code = 7, .bitField = TRUE,
                           .bitOffset = 4, .bitCount = 4});
  Item(d1.Get(), u"Bool", {H, 31, 1});
  Item(d2.Get(), u"F32V", {.kind = H, .address = 1, .code = 10, .elements = 2});
  Item(d2.Get(), u"U32V", {.kind = H, .address = 5, .code = 8, .elements = 2});
  Item(d3.Get(), u"I32", {H, 1, 4});
  Item(d3.Get(), u"F32", {H, 3, 10});
  Item(d3.Get(), u"U32", {H, 5, 8});
  Item(d3.Get(), u"I32V", {.kind = H, .address = 7, .code = 4, .elements = 2});
  Item(d4.Get(), u"U16", {H, 1, 7});
  Item(d4.Get(), u"Str", {.kind = H, .address = 2, .code = 16, .length = 4});
  Item(d4.Get(), u"F32", {H, 4, 10});

  // The engine must be active before items are activated, so that channels start polling them.
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  std::vector<ComPtr<IOPCTKTag>> tags;
  for (const Expected& e : expected) {
    tags.push_back(engine.Request(e.itemID));
    ASSERT_TRUE(tags.back());
    Activate(tags.back().Get(), 50);
  }
  // All tags must show their expected values together; a tag still empty or still wrong keeps the
  // wait going.
  const bool polled = WaitUntil([&] {
    for (size_t i = 0; i < tags.size(); ++i) {
      if (Cached(tags[i].Get()) != expected[i].value) return false;
    }
    return true;
  });
  EXPECT_TRUE(polled);
  // Repeats the comparison item by item, so a timeout names exactly which tags never reached their
  // value.
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(Cached(tags[i].Get()), expected[i].value) << WideToUtf8(expected[i].itemID);
  }
  // Each line was read range by range: station 1's holding registers in one request.
  const std::vector<std::string> station1 = Requests(busA, 1);
  // Holding registers 1 to 8 come in one request, and the string at 10 to 12 comes in another, as
  // wire "9+3". Register 9 lies between them and is not read.
  EXPECT_NE(std::find(station1.begin(), station1.end(), "3:0+8"), station1.end());
  EXPECT_NE(std::find(station1.begin(), station1.end(), "3:9+3"), station1.end());
  // Shows only that line B was polled at all; its ranges are not checked.
  EXPECT_EQ(busB.Requests().empty(), false);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

TEST_F(PollingTest, RequestsFollowEachDevicesLimits) {
  // Gap bridges up to five unused registers. Blocks allows a gap of 1000 but cuts ranges into
  // blocks of 100 registers. Single, with a limit of 0, reads one register per request.
  auto gap = Device(portA.Get(), u"Gap", {.station = 5, .registerGap = 5});
  auto large = Device(portA.Get(), u"Large", {.station = 6});
  auto blocks = Device(portA.Get(), u"Blocks", {.station = 7, .registerGap = 1000,
                                                .blockSize = 100});
  auto single = Device(portA.Get(), u"Single", {.station = 8, .maxReadHoldingRegisters = 0});
  for (const char16_t* name : {u"H1", u"H2", u"H3"}) {
    // name[1] - u'0' turns "H1" to "H3" into the addresses 1 to 3, giving the same three-register
    // run for holding and input registers.
    Item(gap.Get(), name, {H, static_cast<WORD>(name[1] - u'0'), 3});
    Item(gap.Get(), std::u16string(u"I") + (name + 1),
         {kInputRegisters, static_cast<WORD>(name[1] - u'0'), 3});
    Item(single.Get(), name, {H, static_cast<WORD>(name[1] - u'0'), 3});
  }
  Item(gap.Get(), u"H9", {H, 9, 3});                 // five registers between: bridged
  Item(gap.Get(), u"I10", {kInputRegisters, 10, 3});  // six between: not bridged
  // 130 registers exceed the 125 a single request carries here, so the vector is expected in two
  // requests that are joined into one value.
  Item(large.Get(), u"Vec", {.kind = H, .address = 1, .code = 3, .elements = 130});
  Item(blocks.Get(), u"H99", {H, 99, 3});
  Item(blocks.Get(), u"H101", {H, 101, 3});
  Item(single.Get(), u"I32", {H, 5, 4});
  // Station 6 holds 1 to 130 in order, so the joined vector shows any register lost or repeated at
  // the 125 boundary.
  busA.WithMapping(6, [](modbus_mapping_t& m) {
    for (int i = 0; i < 130; ++i) m.tab_registers[i] = static_cast<uint16_t>(i + 1);
  });
  busA.WithMapping(8, [](modbus_mapping_t& m) {
    // With the low word first, 0x0005, 0x0001 is 0x00010005 = 65541, read in two one-register
    // requests.
    m.tab_registers[4] = 0x0005;
    m.tab_registers[5] = 0x0001;
  });

  const std::vector<ItemResult> results =
      Read({u"A.Gap.H1", u"A.Gap.H2", u"A.Gap.H3", u"A.Gap.H9", u"A.Gap.I1", u"A.Gap.I2",
            u"A.Gap.I3", u"A.Gap.I10", u"A.Large.Vec", u"A.Blocks.H99", u"A.Blocks.H101",
            u"A.Single.H1", u"A.Single.H2", u"A.Single.H3", u"A.Single.I32"});
  // Every item of every device must come back GOOD, whatever splitting its device imposed.
  for (const ItemResult& r : results) {
    EXPECT_EQ(r.error, S_OK);
    EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);
  }
  std::string vector = "VT_ARRAY|VT_I2 [0] ";
  for (int i = 1; i <= 130; ++i) vector += (i > 1 ? "," : "") + std::to_string(i);
  // Index 8 is A.Large.Vec, in the order of the Read list above.
  EXPECT_EQ(results[8].value, vector) << "one value from two requests";
  // Index 14 is A.Single.I32.
  EXPECT_EQ(results[14].value, "VT_I4 65541") << "one value from two single requests";

  // Wire addresses are one below the configured ones.
  const std::vector<std::string> gapRequests = Requests(busA, 5);
  // Input registers 1–3 and 10 leave six registers between them, so they stay apart as "4:0+3" and
  // "4:9+1". Holding registers 1–3 and 9 leave five, so they become one request, "3:0+9". The
  // input requests come first in the log.
  EXPECT_EQ(gapRequests, (std::vector<std::string>{"4:0+3", "4:9+1", "3:0+9"}));
  EXPECT_EQ(Requests(busA, 6), (std::vector<std::string>{"3:0+125", "3:125+5"}));
  // 99 and 101 sit one register apart, well within the gap of 1000, yet they are sent separately
  // because the block size of 100 divides them.
  EXPECT_EQ(Requests(busA, 7), (std::vector<std::string>{"3:98+1", "3:100+1"}));
  // Wire register 3 (configured 4) belongs to no item on Single, so it is never requested.
  EXPECT_EQ(Requests(busA, 8),
            (std::vector<std::string>{"3:0+1", "3:1+1", "3:2+1", "3:4+1", "3:5+1"}));

  // A prepared read sends the same frames again on its next execution.
  busA.ClearRequests();
  // Blocks' two items are read again alone; the log was cleared, so only this read's frames
  // remain.
  Read({u"A.Blocks.H99", u"A.Blocks.H101"});
  EXPECT_EQ(Requests(busA, 7), (std::vector<std::string>{"3:98+1", "3:100+1"}));
}

TEST_F(PollingTest, PortsArePolledAtTheSameTimeButTheDevicesOfAPortInTurn) {
  auto d1 = Device(portA.Get(), u"D1", {.station = 1});
  auto d2 = Device(portA.Get(), u"D2", {.station = 2});
  auto d3 = Device(portB.Get(), u"D3", {.station = 3});
  auto d4 = Device(portB.Get(), u"D4", {.station = 4});
  for (auto* device : {d1.Get(), d2.Get(), d3.Get(), d4.Get()}) Item(device, u"H", {H, 1, 3});
  // A 400 ms delay per reply makes each request long enough that sequential and parallel handling
  // can be told apart by timestamps.
  for (int station : {1, 2}) busA.SetBehaviour(station, {.delayMs = 400});
  for (int station : {3, 4}) busB.SetBehaviour(station, {.delayMs = 400});

  // Captures trace lines so the test can count routine names in them afterwards.
  TraceCapture trace(5);
  const std::vector<ItemResult> results = Read({u"A.D1.H", u"A.D2.H", u"B.D3.H", u"B.D4.H"});
  for (const ItemResult& r : results) EXPECT_EQ(r.quality, OPC_QUALITY_GOOD);

  const std::vector<LoggedRequest> a = busA.Requests();
  const std::vector<LoggedRequest> b = busB.Requests();
  // Each line carries exactly one request per device, since each device has a single item.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  // One device's request is sent only after the other's reply has been written.
  EXPECT_GE(a[1].received, a[0].answered);
  EXPECT_GE(b[1].received, b[0].answered);
  // The two lines worked at the same time.
  bool overlap = false;
  for (const LoggedRequest& x : a) {
    for (const LoggedRequest& y : b) {
      // Two intervals, each from received to answered, overlap when the later start comes before
      // the earlier end.
      overlap = overlap || std::max(x.received, y.received) < std::min(x.answered, y.answered);
    }
  }
  EXPECT_TRUE(overlap);
  // One port is served on the reading thread, the other by a task on the component scheduler.
  EXPECT_EQ(trace.Count("CZudaraVidOperationQuery::TaskRoutine"), 1u);
  // A task traces its result after it has signalled the read, which may have returned already.
  EXPECT_TRUE(WaitUntil([&] {
    return trace.Count("CZudaraVidOperationQuery::TaskRoutine -> 0x00000000") == 1;
  }));
  // The capture must also hold at least one line of 80 dashes.
  EXPECT_GE(trace.Count(std::string(80, '-')), 1u);
}

TEST_F(PollingTest, ASuspendedDeviceGivesCommFailureWithoutTraffic) {
  // A single timeout of 200 ms suspends the station for its suspend period. Station 10 is then
  // made silent, so the first read is bound to time out.
  auto quiet = Device(portB.Get(), u"Quiet", {.station = 10, .responseTimeout = 200,
                                              .timeoutsToSuspend = 1, .suspendPeriod = 600000});
  auto d3 = Device(portB.Get(), u"D3", {.station = 3});
  Item(quiet.Get(), u"H", {H, 1, 3});
  Item(d3.Get(), u"H", {H, 1, 3});
  busB.SetBehaviour(10, {.silent = true});

  // The first read sends one request to station 10, gets no reply and leaves the device suspended.
  std::vector<ItemResult> results = Read({u"B.Quiet.H", u"B.D3.H"});
  EXPECT_EQ(results[0].quality, OPC_QUALITY_BAD) << "no reply: a frame error";
  EXPECT_EQ(results[0].value, "VT_EMPTY");
  EXPECT_EQ(results[1].quality, OPC_QUALITY_GOOD);
  ASSERT_EQ(Requests(busB, 10).size(), 1u);

  // While the device is suspended, its tags get S_OK with COMM_FAILURE, an empty value and a
  // non-zero timestamp, and nothing is sent to it.
  results = Read({u"B.Quiet.H", u"B.D3.H"});
  EXPECT_EQ(results[0].error, S_OK);
  EXPECT_EQ(results[0].quality, OPC_QUALITY_COMM_FAILURE);
  EXPECT_EQ(results[0].value, "VT_EMPTY");
  EXPECT_FALSE(IsZero(results[0].time));
  EXPECT_EQ(results[1].quality, OPC_QUALITY_GOOD) << "the other device of the line";
  EXPECT_EQ(Requests(busB, 10).size(), 1u) << "nothing was sent to the suspended device";
  // Station 3 on the same line was asked on both reads, so the suspension did not hold up the
  // other device.
  EXPECT_EQ(Requests(busB, 3).size(), 2u);
}

TEST_F(PollingTest, AnExceptionGivesBadToTheTagsOfItsRangeOnly) {
  // At most 4 registers per request: registers 1..7 go in 1..4 and 5..7; the string (3..6) is
  // split across both.
  auto d = Device(portB.Get(), u"D", {.station = 11, .maxReadHoldingRegisters = 4});
  // First is a 32-bit value at 1–2. Split, 8 characters at two per register, covers 3 to 6. Last
  // is at 7, so holding registers 1 to 7 form one run before the limit of 4 cuts it.
  Item(d.Get(), u"First", {H, 1, 4});
  Item(d.Get(), u"Split", {.kind = H, .address = 3, .code = 16, .length = 8});
  Item(d.Get(), u"Last", {H, 7, 3});
  Item(d.Get(), u"Input", {kInputRegisters, 5, 3});
  busB.WithMapping(11, [](modbus_mapping_t& m) {
    // With the low word first, 9 at register 1 and 0 at register 2 read as VT_I4 9.
    m.tab_registers[0] = 9;
    m.tab_input_registers[4] = 4;
  });
  // The exception is meant to hit only the second holding-register request. The input-register
  // read and the first range still answer normally.
  busB.SetBehaviour(11, {.exceptionCode = 2}, 3, 4);  // the range 5..7

  const std::vector<ItemResult> results =
      Read({u"B.D.First", u"B.D.Split", u"B.D.Last", u"B.D.Input"});
  EXPECT_EQ(results[0].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(results[0].value, "VT_I4 9");
  EXPECT_EQ(results[1].quality, OPC_QUALITY_BAD) << "the worst of its two ranges";
  EXPECT_EQ(results[1].value, "VT_EMPTY");
  // Split's timestamp comes from its later range, which is read after First's range.
  EXPECT_GT(results[1].time, results[0].time) << "the later of its two ranges";
  EXPECT_EQ(results[2].quality, OPC_QUALITY_BAD);
  EXPECT_EQ(results[2].value, "VT_EMPTY");
  EXPECT_EQ(results[3].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(results[3].value, "VT_I2 4");
  // The input-register request goes out first, then the two holding-register ranges in address
  // order.
  EXPECT_EQ(Requests(busB, 11), (std::vector<std::string>{"4:4+1", "3:0+4", "3:4+3"}));
}

TEST_F(PollingTest, APortThatCannotBeOpenedIsTriedAgainAndWorksOnceItExists) {
  // The process ID keeps parallel runs from sharing a directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zv-polling-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path line = dir / "line";
  // The line must not exist at the start, so the port cannot open however a previous run ended.
  std::filesystem::remove(line);
  zvtest::PtyPair ptyC;
  LibmodbusBus busC(ptyC.Master(), {1});
  busC.WithMapping(1, [](modbus_mapping_t& m) { m.tab_registers[0] = 42; });
  busC.Start();
  // Port C names a path that only becomes a terminal once the symlink is created below.
  auto portC = AddPort(engine.Tree(), u"C", Utf8ToWide(line.string()));
  auto late = Device(portC.Get(), u"Late", {.station = 1});
  auto d1 = Device(portA.Get(), u"D1", {.station = 1});
  Item(late.Get(), u"H", {H, 1, 3});
  Item(d1.Get(), u"H", {H, 1, 3});
  busA.WithMapping(1, [](modbus_mapping_t& m) { m.tab_registers[0] = 7; });

  // Alone or beside another port, a port whose line cannot be opened gives its tags no value and
  // COMM_FAILURE, like a suspended device, never their last values as if the line had answered.
  std::vector<ItemResult> results = Read({u"C.Late.H"});
  EXPECT_EQ(results[0].error, S_OK);
  EXPECT_EQ(results[0].quality, OPC_QUALITY_COMM_FAILURE);
  EXPECT_EQ(results[0].value, "VT_EMPTY");
  EXPECT_FALSE(IsZero(results[0].time));
  results = Read({u"C.Late.H", u"A.D1.H"});
  EXPECT_EQ(results[0].quality, OPC_QUALITY_COMM_FAILURE);
  EXPECT_EQ(results[0].value, "VT_EMPTY");
  EXPECT_EQ(results[1].error, S_OK);
  EXPECT_EQ(results[1].value, "VT_I2 7");

  // From here the path resolves to C's pseudo-terminal, and the next read is expected to open it
  // and reach station 1.
  std::filesystem::create_symlink(ptyC.SlaveName(), line);
  results = Read({u"C.Late.H", u"A.D1.H"});
  EXPECT_EQ(results[0].error, S_OK);
  EXPECT_EQ(results[0].quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(results[0].value, "VT_I2 42");
  (void)engine.scanner->ClosePort(portC.Get());
  std::filesystem::remove_all(dir);
}

// The engine stops through its activation count, at once or after its stop delay (by the
// stopper task on the component scheduler): the stop closes every port it opened, and the
// devices are free for anyone else. The next read opens them again.
TEST(EngineStopTest, StoppingTheEngineClosesItsPorts) {
  // Whether the device is held by an exclusive user now.
  auto held = [](const std::string& device) {
    // A device that cannot be opened at all also counts as held.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return true;
    // Taking an exclusive non-blocking flock fails while another descriptor holds one. The test's
    // own descriptor is closed at once, so the probe never holds the device itself.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
  };
  // Both a zero delay (immediate stop) and a 200 ms delay (stop by the stopper task) must end with
  // the ports released.
  for (const DWORD delay : {0u, 200u}) {
    SCOPED_TRACE(delay);
    // These locals hide the fixture's names; this test has no fixture and builds its own engine
    // per delay.
    zvtest::PtyPair ptyA, ptyB;
    LibmodbusBus busA{ptyA.Master(), {1}};
    LibmodbusBus busB{ptyB.Master(), {2}};
    busA.WithMapping(1, [](modbus_mapping_t& m) { m.tab_registers[0] = 11; });
    busB.WithMapping(2, [](modbus_mapping_t& m) { m.tab_registers[0] = 22; });
    busA.Start();
    busB.Start();
    zvtest::ModbusEngine engine({.scannerStopDelay = delay});
    auto portA = AddPort(engine.Tree(), u"A", ptyA.SlaveNameW());
    auto portB = AddPort(engine.Tree(), u"B", ptyB.SlaveNameW());
    ASSERT_TRUE(portA && portB);
    auto d1 = AddDevice(engine.Tree(), portA.Get(), u"D1", {.station = 1});
    auto d2 = AddDevice(engine.Tree(), portB.Get(), u"D2", {.station = 2});
    ASSERT_TRUE(d1 && d2);
    ASSERT_TRUE(MakeItem(engine.Tree(), d1.Get(), u"H", {H, 1, 3}));
    ASSERT_TRUE(MakeItem(engine.Tree(), d2.Get(), u"H", {H, 1, 3}));
    ComPtr<IOPCTKTag> tags[] = {engine.Request(u"A.D1.H"), engine.Request(u"B.D2.H")};
    ASSERT_TRUE(tags[0] && tags[1]);
    auto read = [&] {
      IOPCTKTag* raw[] = {tags[0].Get(), tags[1].Get()};
      const DWORD properties[] = {0, 0};
      VARIANT values[2];
      for (VARIANT& v : values) VariantInit(&v);
      WORD qualities[2] = {};
      FILETIME times[2] = {};
      HRESULT errors[2] = {E_UNEXPECTED, E_UNEXPECTED};
      EXPECT_EQ(engine.scanner->Read(2, raw, properties, values, qualities, times, errors), S_OK);
      std::vector<std::string> described;
      for (VARIANT& v : values) {
        described.push_back(DescribeVariant(v));
        (void)VariantClear(&v);
      }
      return described;
    };

    // Activation raises the count, so the reads below run on a started engine that opens both
    // ports.
    ASSERT_EQ(engine.scanner->Activate(), S_OK);  // a subscription starts the engine
    EXPECT_EQ(read(), (std::vector<std::string>{"VT_I2 11", "VT_I2 22"}));
    EXPECT_TRUE(held(ptyA.SlaveName()));
    EXPECT_TRUE(held(ptyB.SlaveName()));
    ASSERT_EQ(engine.scanner->Deactivate(), S_OK);  // and the last one going stops it
    // With a delay, the stop happens later on the scheduler, so the release is awaited rather than
    // checked at once.
    EXPECT_TRUE(WaitUntil([&] { return !held(ptyA.SlaveName()) && !held(ptyB.SlaveName()); }))
        << "the ports stay open after the engine stopped";
    EXPECT_EQ(engine.scanner->ClosePort(portA.Get()), E_INVALIDARG) << "nothing left to close";

    // A read after the stop opens both ports again and still gets the stations' values.
    EXPECT_EQ(read(), (std::vector<std::string>{"VT_I2 11", "VT_I2 22"})) << "opened again";
    EXPECT_TRUE(held(ptyA.SlaveName()));
  }
}

// ---- Writes ------------------------------------------------------------------------------------

TEST_F(PollingTest, WritesBridgeNoGap) {
  // H5 and H7 leave register 6 between them, which no item covers.
  auto d = Device(portA.Get(), u"D", {.station = 9});
  Item(d.Get(), u"H5", {H, 5, 3});
  Item(d.Get(), u"H7", {H, 7, 3});
  // Two values, -5 and 7, go to H5 and H7.
  Write({u"A.D.H5", u"A.D.H7"}, {{VT_I2, u"-5"}, {VT_I2, u"7"}},
        {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD}, S_OK);
  // Each value goes in a single-register write, "6:4+1" and "6:6+1", rather than one
  // multi-register write spanning the gap.
  EXPECT_EQ(Requests(busA, 9), (std::vector<std::string>{"6:4+1", "6:6+1"}));
  busA.WithMapping(9, [](modbus_mapping_t& m) {
    EXPECT_EQ(m.tab_registers[4], 0xFFFB);
    // The register in the gap keeps its 0.
    EXPECT_EQ(m.tab_registers[5], 0);
    EXPECT_EQ(m.tab_registers[6], 7);
  });
}

TEST_F(PollingTest, OnlyValuesTheTagsGaveGoOnTheWire) {
  auto d = Device(portA.Get(), u"D", {.station = 9});
  // W10 is 32 bits over 10 and 11, and W12 and W13 follow, so 10 to 13 form one run of four
  // registers. C1 and C2 are neighbouring coils.
  Item(d.Get(), u"W10", {H, 10, 4});   // 10, 11
  Item(d.Get(), u"W12", {H, 12, 3});
  Item(d.Get(), u"W13", {H, 13, 3});
  Item(d.Get(), u"C1", {kCoils, 1, 1});
  Item(d.Get(), u"C2", {kCoils, 2, 1});
  const uint16_t old[] = {0x1111, 0x2222, 0x3333, 0x4444};
  busA.WithMapping(9, [&](modbus_mapping_t& m) {
    // Registers 10 to 13 (wire 9 to 12) start with distinct old values, so any register written
    // without being asked shows up.
    std::copy(std::begin(old), std::end(old), m.tab_registers + 9);
    m.tab_bits[1] = 1;
  });
  const std::vector<WString> items = {u"A.D.W10", u"A.D.W12", u"A.D.W13", u"A.D.C1", u"A.D.C2"};

  struct Case {
    const char* name;
    std::vector<std::pair<VARTYPE, const char16_t*>> values;
    std::vector<WORD> qualities;
    HRESULT result;
    std::vector<std::string> requests;
    std::vector<uint16_t> registers;  // 10 to 13 afterwards
    std::vector<uint8_t> coils;       // 1 and 2 afterwards
  };
  // The cases run in order on the same station. Each case's expected registers and coils include
  // whatever the previous case left.
  const Case cases[] = {
      {"every value", {{VT_I4, u"65538"}, {VT_I2, u"3"}, {VT_I2, u"4"}, {VT_BOOL, u"True"},
                       {VT_BOOL, u"False"}},
       {0xC0, 0xC0, 0xC0, 0xC0, 0xC0}, S_OK, {"15:0+2", "16:9+4"},
       {0x0002, 0x0001, 3, 4}, {1, 0}},
      // A value that is not GOOD goes to the cache only; its register keeps what it had.
      {"a value of bad quality", {{VT_I4, u"5"}, {VT_I2, u"6"}, {VT_I2, u"7"}, {VT_BOOL, u"False"},
                                  {VT_BOOL, u"True"}},
       {0xC0, 0x00, 0xC0, 0xC0, 0x00}, S_OK, {"5:0+1", "16:9+2", "6:12+1"},
       {5, 0, 3, 7}, {0, 0}},
      // A value the engine cannot convert never reaches the device.
      {"a refused value", {{VT_BSTR, u"x"}, {VT_I2, u"8"}, {VT_I2, u"9"}, {VT_BOOL, u"True"},
                           {VT_BOOL, u"True"}},
       {0xC0, 0xC0, 0xC0, 0xC0, 0xC0}, S_FALSE, {"15:0+2", "16:11+2"},
       {5, 0, 8, 9}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log leaves only this case's requests to compare.
    busA.ClearRequests();
    const std::vector<HRESULT> errors = Write(items, c.values, c.qualities, c.result);
    EXPECT_EQ(Requests(busA, 9), c.requests);
    busA.WithMapping(9, [&](modbus_mapping_t& m) {
      EXPECT_EQ(std::vector<uint16_t>(m.tab_registers + 9, m.tab_registers + 13), c.registers);
      EXPECT_EQ(std::vector<uint8_t>(m.tab_bits, m.tab_bits + 2), c.coils);
    });
    // Index 0 is skipped because the refused value fails its own item in the third case; every
    // other item must succeed in every case.
    for (size_t i = 1; i < errors.size(); ++i) EXPECT_EQ(errors[i], S_OK) << i;
  }
}

// A port whose line cannot be opened fails the writes to its devices item by item, whether it
// is the write's only port or one of several: the call answers S_FALSE either way, and the
// other port's values still go out.
TEST_F(PollingTest, AWriteToAPortThatCannotBeOpenedFailsItsItemsOnly) {
  // The path is meant to name no device, so the port can never open.
  auto portC = AddPort(engine.Tree(), u"C", u"/dev/zv-no-such-line");
  ASSERT_TRUE(portC);
  auto late = Device(portC.Get(), u"Late", {.station = 1});
  auto d1 = Device(portA.Get(), u"D1", {.station = 1});
  Item(late.Get(), u"H", {H, 1, 3});
  Item(d1.Get(), u"H", {H, 1, 3});

  std::vector<HRESULT> errors = Write({u"C.Late.H"}, {{VT_I2, u"5"}}, {OPC_QUALITY_GOOD}, S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL})) << "alone";
  errors = Write({u"C.Late.H", u"A.D1.H"}, {{VT_I2, u"5"}, {VT_I2, u"6"}},
                 {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD}, S_FALSE);
  // The item on the unopened port fails while the item on A succeeds, and A's register shows the
  // 6.
  EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL, S_OK})) << "beside another port";
  busA.WithMapping(1, [](modbus_mapping_t& m) { EXPECT_EQ(m.tab_registers[0], 6); });
}

TEST_F(PollingTest, AWriteTheDeviceDidNotTakeFailsItsItem) {
  // The 300 ms response timeout bounds how long the write waits on the silent station.
  auto d = Device(portA.Get(), u"D", {.station = 9, .responseTimeout = 300});
  auto other = Device(portA.Get(), u"Other", {.station = 1});
  Item(d.Get(), u"H5", {H, 5, 3});
  Item(d.Get(), u"C1", {kCoils, 1, 1});
  Item(other.Get(), u"H5", {H, 5, 3});
  const std::vector<WString> items = {u"A.D.H5", u"A.D.C1", u"A.Other.H5"};
  const std::vector<std::pair<VARTYPE, const char16_t*>> values = {
      {VT_I2, u"1"}, {VT_BOOL, u"True"}, {VT_I2, u"2"}};
  const std::vector<WORD> good(3, OPC_QUALITY_GOOD);

  // Station 9 is meant to refuse only its single-register writes. H5 fails while C1, a coil write,
  // succeeds, and the other station is unaffected.
  busA.SetBehaviour(9, {.exceptionCode = 4}, 6);
  std::vector<HRESULT> errors = Write(items, values, good, S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL, S_OK, S_OK})) << "an exception";
  // When the station is silent, every item of station 9 fails, but Other on the same line still
  // succeeds.
  busA.SetBehaviour(9, {.silent = true});
  errors = Write(items, values, good, S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL, E_FAIL, S_OK})) << "no reply";
  // With normal behaviour restored, all three writes succeed and the call answers S_OK.
  busA.SetBehaviour(9, {});
  errors = Write(items, values, good, S_OK);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
}

// Writes reported as events and cached as written: both wait for the device's answer.
class ReportedWriteTest : public PollingTest {
 protected:
  // The cache is updated from writes, and tracking events are enabled, as TrackingEvents below
  // requires.
  ReportedWriteTest()
      : PollingTest({.scannerStopDelay = 0, .writeAutoUpdateCache = TRUE, .trackingWrites = 3}) {}

  // The message and severity of the tracking events, in order (each write also has its simple
  // event twin).
  std::vector<std::pair<WString, DWORD>> TrackingEvents() {
    // Only the tracking events are kept; their simple event twins are filtered out.
    std::vector<std::pair<WString, DWORD>> events;
    for (const auto& event : engine.component->Events()) {
      if (event.eventType == OPCTK_EVENT_TRACKING) events.emplace_back(event.message, event.severity);
    }
    return events;
  }
};

TEST_F(ReportedWriteTest, ARefusedWriteIsReportedFailedAndLeavesTheCache) {
  auto d = Device(portA.Get(), u"D", {.station = 9, .responseTimeout = 300});
  Item(d.Get(), u"H5", {H, 5, 3});
  Item(d.Get(), u"H6", {H, 6, 3});
  busA.WithMapping(9, [](modbus_mapping_t& m) { m.tab_registers[4] = 11; });
  auto tags = Tags({u"A.D.H5", u"A.D.H6"});
  // The read puts 11 in H5's cache, so the test can see whether a refused write replaces it.
  EXPECT_EQ(Read({u"A.D.H5"})[0].value, "VT_I2 11");

  // Station 9 refuses the first write request (one register each: H5 and H6 are one range).
  busA.SetBehaviour(9, {.exceptionCode = 4}, 16);
  std::vector<HRESULT> errors =
      Write({u"A.D.H5", u"A.D.H6"}, {{VT_I2, u"1"}, {VT_I2, u"2"}},
            {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD}, S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{E_FAIL, E_FAIL}));
  EXPECT_EQ(Cached(tags[0].Get()), "VT_I2 11") << "the device never took 1";
  const std::pair<WString, DWORD> failed{u"Write operation failed.", 500};
  // A failed write gives one event per item, with severity 500.
  EXPECT_EQ(TrackingEvents(), (std::vector<std::pair<WString, DWORD>>{failed, failed}));

  busA.SetBehaviour(9, {});
  errors = Write({u"A.D.H5", u"A.D.H6"}, {{VT_I2, u"3"}, {VT_I2, u"4"}},
                 {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD}, S_OK);
  // Once the device accepts the writes, the cache holds the written values, and each item adds a
  // success event with severity 100.
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(Cached(tags[0].Get()), "VT_I2 3");
  EXPECT_EQ(Cached(tags[1].Get()), "VT_I2 4");
  const std::pair<WString, DWORD> succeeded{u"Write operation succeeded.", 100};
  EXPECT_EQ(TrackingEvents(),
            (std::vector<std::pair<WString, DWORD>>{failed, failed, succeeded, succeeded}));
}

TEST_F(PollingTest, TheByteSwapAppliesToReadsOnly) {
  // Station 4 on line B with byte swapping turned on.
  auto d = Device(portB.Get(), u"D", {.station = 4, .byteSwap = TRUE});
  Item(d.Get(), u"U16", {H, 1, 7});
  // 4660 = 0x1234 is written without swapping, as the register check shows.
  Write({u"B.D.U16"}, {{VT_UI2, u"4660"}}, {OPC_QUALITY_GOOD}, S_OK);
  busB.WithMapping(4, [](modbus_mapping_t& m) { EXPECT_EQ(m.tab_registers[0], 0x1234); });
  // Reading swaps the bytes of 0x1234, giving 0x3412 = 13330.
  EXPECT_EQ(Read({u"B.D.U16"})[0].value, "VT_UI2 13330") << "0x3412";
}

// ---- Out of memory -----------------------------------------------------------------------------

TEST_F(PollingTest, EveryAllocationFailureOfAReadEndsCleanly) {
  // One holding-register item and one coil item on two devices of the same port, so a read
  // involves both the port query and the device queries.
  auto d1 = Device(portA.Get(), u"D1", {.station = 1});
  auto d2 = Device(portA.Get(), u"D2", {.station = 2});
  Item(d1.Get(), u"H", {H, 1, 4});
  Item(d2.Get(), u"C", {kCoils, 1, 1});
  // Register 2 = 1 with the low word first gives the I32 at 1 the value 65536.
  busA.WithMapping(1, [](modbus_mapping_t& m) { m.tab_registers[1] = 1; });
  busA.WithMapping(2, [](modbus_mapping_t& m) { m.tab_bits[0] = 1; });
  auto tags = Tags({u"A.D1.H", u"A.D2.C"});
  IOPCTKTag* raw[] = {tags[0].Get(), tags[1].Get()};
  const DWORD properties[] = {0, 0};

  // The trace capture lets the test confirm afterwards that failures were hit inside both query
  // types.
  TraceCapture trace(0);
  bool complete = false;
  // Each round moves the injected allocation failure to a later point in PrepareTags and Execute.
  // The loop ends when a round completes with both items GOOD, or after 500 rounds.
  for (size_t succeed = 0; succeed < 500 && !complete; ++succeed) {
    SCOPED_TRACE(succeed);
    // A fresh operation each round, so state left by a failed round cannot carry over.
    ComPtr<IOPCTKReadOperation> operation;
    ASSERT_EQ(engine.scanner->NewReadOperation(operation.ReleaseAndGetAddressOf()), S_OK);
    HRESULT errors[2] = {E_UNEXPECTED, E_UNEXPECTED};
    WORD qualities[2] = {0, 0};
    HRESULT hr;
    {
      // The failure is scoped to preparing and executing the read and ends before the checks
      // below.
      ScopedAllocationFailure failure(succeed, 1);
      hr = operation->PrepareTags(2, raw, properties);
      if (SUCCEEDED(hr)) hr = operation->Execute(2, nullptr, qualities, nullptr, errors);
    }
    // Any other result, or a crash or leak on the way out, means some allocation point lacks a
    // clean error path.
    ASSERT_TRUE(hr == S_OK || hr == S_FALSE || hr == E_OUTOFMEMORY || hr == E_FAIL)
        << std::hex << hr;
    complete = hr == S_OK && qualities[0] == OPC_QUALITY_GOOD && qualities[1] == OPC_QUALITY_GOOD;
  }
  // Reaching a complete read shows that the loop moved the failure past every allocation of the
  // read.
  EXPECT_TRUE(complete) << "a run without a failure reads both";
  // Allocation failures must have occurred inside both the device query and the port query, not
  // just in preparation.
  EXPECT_GT(trace.Count("failure in CZudaraVidDeviceQuery::Perform"), 0u);
  EXPECT_GT(trace.Count("failure in CZudaraVidPortQuery::Perform"), 0u);
}

}  // namespace
