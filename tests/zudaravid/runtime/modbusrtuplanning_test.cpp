// Request planning without the wire: coalescing, the plans that operations make from their tags,
// and running a query whose port tasks cannot be scheduled. What goes on the wire is shown
// against libmodbus stations in modbusrtupolling_test.cpp.
#include "zudaravid/runtime/modbusrtuplanning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trace/trace.h"
#include "tests/zudaravid/runtime/modbusrtutestobjects.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using zvtest::AddDevice;
using zvtest::AddPort;
using zvtest::DeviceSetup;
using zvtest::ItemSetup;
using zvtest::MakeItem;
using zvtest::ModbusEngine;

std::vector<CZudaraVidRange> Coalesce(const std::vector<WORD>& addresses,
                                      const CZudaraVidRangeLimits& limits) {
  CZudaraVidAddressSet set;
  for (WORD a : addresses) EXPECT_EQ(set.Add(a, 1), S_OK);
  std::vector<CZudaraVidRange> ranges;
  EXPECT_EQ(set.Coalesce(limits, &ranges), S_OK);
  return ranges;
}

std::vector<WORD> Span(WORD first, WORD last) {
  std::vector<WORD> addresses;
  for (DWORD a = first; a <= last; ++a) addresses.push_back(static_cast<WORD>(a));
  return addresses;
}

TEST(AddressSetTest, CoalescingWithinTheDevicesLimits) {
  struct Case {
    const char* name;
    std::vector<WORD> addresses;
    CZudaraVidRangeLimits limits;  // maximum items, maximum gap, block size
    std::vector<CZudaraVidRange> ranges;
  };
  const Case cases[] = {
      {"five items bridged", {1, 2, 3, 9}, {100, 5, 0}, {{1, 9}}},
      {"six items not bridged", {1, 2, 3, 10}, {100, 5, 0}, {{1, 3}, {10, 1}}},
      {"125 and 5", Span(1, 130), {125, 0, 0}, {{1, 125}, {126, 5}}},
      {"the maximum exactly", {1, 125}, {125, 200, 0}, {{1, 125}}},
      {"one past the maximum", {1, 126}, {125, 200, 0}, {{1, 1}, {126, 1}}},
      {"a block boundary", {99, 101}, {125, 1000, 100}, {{99, 1}, {101, 1}}},
      {"inside one block", {1, 100}, {125, 1000, 100}, {{1, 100}}},
      {"block 101..200", {100, 101, 200}, {125, 1000, 100}, {{100, 1}, {101, 100}}},
      {"a maximum of 0 counts as 1", {1, 2, 3}, {0, 10, 0}, {{1, 1}, {2, 1}, {3, 1}}},
      {"writes bridge no gap", {5, 7}, {100, 0, 0}, {{5, 1}, {7, 1}}},
      {"contiguous writes", {5, 6, 7}, {100, 0, 0}, {{5, 3}}},
      {"the last address", {65534, 65535}, {125, 0, 0}, {{65534, 2}}},
      {"nothing", {}, {125, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Coalesce(c.addresses, c.limits), c.ranges);
  }
}

TEST(AddressSetTest, AddsEveryAddressOfACountOnce) {
  CZudaraVidAddressSet set;
  EXPECT_TRUE(set.IsEmpty());
  ASSERT_EQ(set.Add(10, 4), S_OK);
  ASSERT_EQ(set.Add(12, 4), S_OK);        // overlaps
  ASSERT_EQ(set.Add(65534, 5), S_OK);     // stops at the last address
  std::vector<CZudaraVidRange> ranges;
  ASSERT_EQ(set.Coalesce({1000, 0, 0}, &ranges), S_OK);
  EXPECT_EQ(ranges, (std::vector<CZudaraVidRange>{{10, 6}, {65534, 2}}));
}

// The plan an operation makes from its tags.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    portA = AddPort(engine.Tree(), u"A", u"/dev/null");
    portB = AddPort(engine.Tree(), u"B", u"/dev/null");
    ASSERT_TRUE(portA && portB);
    d1 = AddDevice(engine.Tree(), portA.Get(), u"D1", {.station = 1, .registerGap = 2});
    d2 = AddDevice(engine.Tree(), portA.Get(), u"D2", {.station = 2});
    d3 = AddDevice(engine.Tree(), portB.Get(), u"D3", {.station = 3});
    ASSERT_TRUE(d1 && d2 && d3);
  }

  // (kind, start, count) of each range query, device by device in `devices` order.
  static std::vector<std::string> Plan(const CZudaraVidOperationQuery* query,
                                       const std::vector<IZudaraVidDevice*>& devices) {
    std::vector<std::string> plan;
    for (IZudaraVidDevice* device : devices) {
      const CZudaraVidDeviceQuery* deviceQuery = query->FindDeviceQuery(device);
      if (deviceQuery == nullptr) continue;
      for (const CZudaraVidRangeQuery* range : deviceQuery->GetRangeQueries()) {
        plan.push_back(std::to_string(range->GetDataKind()) + ":" +
                       std::to_string(range->GetStartAddress()) + "+" +
                       std::to_string(range->GetCount()) + (range->GetFrame() ? " framed" : ""));
      }
    }
    return plan;
  }

  std::vector<ComPtr<IOPCTKTag>> Tags(const std::vector<std::u16string>& itemIDs) {
    std::vector<ComPtr<IOPCTKTag>> tags;
    for (const auto& id : itemIDs) {
      tags.push_back(engine.Request(id));
      EXPECT_TRUE(tags.back()) << WideToUtf8(id);
    }
    return tags;
  }

  ModbusEngine engine;
  ComPtr<CZudaraVidPort> portA, portB;
  ComPtr<CZudaraVidDevice> d1, d2, d3;
};

TEST_F(PlanTest, AReadPlansEachDeviceAndKindInOrderAndFramesOnce) {
  auto tree = engine.Tree();
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"H1", {kHoldingRegisters, 1, 4}));   // 1-2
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"H5", {kHoldingRegisters, 5, 3}));   // gap 2 bridged
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"C7", {kCoils, 7, 1}));
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"I2", {kInputRegisters, 2, 3}));
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"X3", {kDiscreteInputs, 3, 1}));
  ASSERT_TRUE(MakeItem(tree, d2.Get(), u"H9", {kHoldingRegisters, 9, 3}));
  ASSERT_TRUE(MakeItem(tree, d3.Get(), u"H9", {kHoldingRegisters, 9, 3}));
  auto tags = Tags({u"A.D1.H5", u"A.D1.H1", u"A.D1.C7", u"A.D1.I2", u"A.D1.X3", u"A.D2.H9",
                    u"B.D3.H9"});
  std::vector<IOPCTKTag*> raw;
  for (auto& tag : tags) raw.push_back(tag.Get());
  const std::vector<DWORD> properties(raw.size(), 0);

  ComPtr<IOPCTKReadOperation> operation;
  ASSERT_EQ(engine.scanner->NewReadOperation(operation.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(operation->PrepareTags(static_cast<DWORD>(raw.size()), raw.data(), properties.data()),
            S_OK);
  auto* read = dynamic_cast<CZudaraVidReadOperation*>(operation.Get());
  ASSERT_NE(read, nullptr);
  const CZudaraVidOperationQuery* query = read->GetOperationQuery();
  ASSERT_NE(query, nullptr);
  // Discrete inputs, input registers, coils, holding registers.
  EXPECT_EQ(Plan(query, {d1.Get(), d2.Get(), d3.Get()}),
            (std::vector<std::string>{"1:3+1 framed", "3:2+1 framed", "0:7+1 framed",
                                      "4:1+5 framed", "4:9+1 framed", "4:9+1 framed"}));
  EXPECT_EQ(query->GetDeviceQueries().size(), 3u);
  ASSERT_EQ(operation->Clear(), S_OK);
  EXPECT_EQ(read->GetOperationQuery(), nullptr);
}

TEST_F(PlanTest, AWritePlansOnlyWhatTagsWriteWithoutGaps) {
  auto tree = engine.Tree();
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"H5", {kHoldingRegisters, 5, 3}));
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"H7", {kHoldingRegisters, 7, 3}));
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"C1", {kCoils, 1, 1}));
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"C2", {kCoils, 2, 1}));
  ASSERT_TRUE(MakeItem(tree, d1.Get(), u"IR", {kInputRegisters, 6, 3}));
  auto tags = Tags({u"A.D1.H5", u"A.D1.H7", u"A.D1.C1", u"A.D1.C2", u"A.D1.IR"});
  std::vector<IOPCTKTag*> raw;
  for (auto& tag : tags) raw.push_back(tag.Get());
  const std::vector<DWORD> properties(raw.size(), 0);

  ComPtr<IOPCTKWriteOperation> operation;
  ASSERT_EQ(engine.scanner->NewWriteOperation(operation.ReleaseAndGetAddressOf()), S_OK);
  // The input register refuses: the others are planned.
  EXPECT_EQ(operation->PrepareTags(static_cast<DWORD>(raw.size()), raw.data(), properties.data()),
            S_FALSE);
  auto* write = dynamic_cast<CZudaraVidWriteOperation*>(operation.Get());
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(Plan(write->GetOperationQuery(), {d1.Get()}),
            (std::vector<std::string>{"0:1+2", "4:5+1", "4:7+1"}))
      << "coils first; writes bridge no gap; write frames are built at each exchange";
}

TEST_F(PlanTest, ADeviceWithoutAPortFailsThePlanning) {
  // A device node that hangs below a plain folder: GetPort has no port to give.
  ComPtr<COPCMemoryFolder> folder;
  ASSERT_EQ(CreateComObject(&folder), S_OK);
  ASSERT_EQ(folder->SetName(u"F"), S_OK);
  ASSERT_EQ(folder->SetAddressSpace(engine.Tree()), S_OK);
  ComPtr<IOPCTKMemoryBranch> root;
  ASSERT_EQ(engine.Tree()->GetRoot(root.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(root->AddChild(folder.Get()), S_OK);
  auto orphan = AddDevice(engine.Tree(), folder.Get(), u"D");
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(MakeItem(engine.Tree(), orphan.Get(), u"H", {kHoldingRegisters, 1, 3}));
  auto tags = Tags({u"F.D.H"});
  IOPCTKTag* raw = tags[0].Get();
  const DWORD property = 0;
  ComPtr<IOPCTKReadOperation> operation;
  ASSERT_EQ(engine.scanner->NewReadOperation(operation.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(operation->PrepareTags(1, &raw, &property), E_NOINTERFACE);
  EXPECT_EQ(dynamic_cast<CZudaraVidReadOperation*>(operation.Get())->GetOperationQuery(), nullptr);
  EXPECT_EQ(operation->Execute(1, nullptr, nullptr, nullptr, nullptr), E_FAIL)
      << "no plan, no exchange";
}

// A query over two ports run for a scanner that belongs to no component: the port tasks cannot
// be scheduled.
TEST(OperationQueryTest, PortTasksThatCannotBeScheduledAreTraced) {
  ComPtr<CZudaraVidMemoryAS> as;
  ASSERT_EQ(CreateComObject(&as), S_OK);
  auto a = AddPort(as.Get(), u"A", u"/dev/null");
  auto b = AddPort(as.Get(), u"B", u"/dev/null");
  ASSERT_TRUE(a && b);
  ComPtr<zvtest::CTestScanner> scanner;
  ASSERT_EQ(CreateComObject(&scanner), S_OK);

  CZudaraVidOperationQuery query(CZudaraVidRangeData::Read);
  CZudaraVidPortQuery* portQuery = nullptr;
  ASSERT_EQ(query.GetPortQuery(a.Get(), &portQuery), S_OK);
  {
    TraceCapture trace(0);
    std::unique_ptr<CZudaraVidOperationResponse> response;
    EXPECT_EQ(query.Perform(scanner.Get(), &response), E_NOTIMPL)
        << "one port: its task runs here and its result is the query's";
    ASSERT_TRUE(response);
    const CZudaraVidPortResponse* port = response->FindPort(a.Get());
    ASSERT_NE(port, nullptr) << "a port without its line still answers for its tags";
    EXPECT_EQ(port->GetLineError(), E_NOTIMPL);
    EXPECT_FALSE(IsZero(port->GetAttemptTime()));
  }
  ASSERT_EQ(query.GetPortQuery(b.Get(), &portQuery), S_OK);
  TraceCapture trace(0);
  std::unique_ptr<CZudaraVidOperationResponse> response;
  EXPECT_EQ(query.Perform(scanner.Get(), &response), S_FALSE);
  EXPECT_EQ(trace.Count("failure in CZudaraVidOperationQuery::Perform"), 2u);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->FindPort(a.Get()), nullptr);
  EXPECT_EQ(response->FindPort(b.Get()), nullptr);
}

}  // namespace
