// Request planning without the wire: coalescing, the plans that operations make from their tags,
// and running a query whose port tasks cannot be scheduled. What goes on the wire is shown
// against libmodbus stations in modbusrtupolling_test.cpp.
#include "zudaravid/runtime/modbusrtuplanning.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/trace/trace.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/zudaravid/runtime/modbusrtutestobjects.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using namespace std::chrono_literals;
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

// A query over ports run for a scanner that belongs to no component: one port is served on the
// calling thread, the tasks of the others cannot be scheduled. The outcome is the same with one
// port failing alone as with several: S_FALSE, and a response for every port, so that its tags
// read COMM_FAILURE.
TEST(OperationQueryTest, PortTasksThatCannotBeScheduledAreTraced) {
  ComPtr<CZudaraVidMemoryAS> as;
  ASSERT_EQ(CreateComObject(&as), S_OK);
  auto a = AddPort(as.Get(), u"A", u"/dev/null");
  auto b = AddPort(as.Get(), u"B", u"/dev/null");
  ASSERT_TRUE(a && b);
  ComPtr<zvtest::CTestScanner> scanner;  // its GetSerialIO answers E_NOTIMPL
  ASSERT_EQ(CreateComObject(&scanner), S_OK);

  CZudaraVidOperationQuery query(CZudaraVidRangeData::Read);
  CZudaraVidPortQuery* portQuery = nullptr;
  ASSERT_EQ(query.GetPortQuery(a.Get(), &portQuery), S_OK);
  {
    TraceCapture trace(0);
    std::unique_ptr<CZudaraVidOperationResponse> response;
    EXPECT_EQ(query.Perform(scanner.Get(), &response), S_FALSE)
        << "one port: its task runs here; its line did not open";
    EXPECT_FALSE(trace.Contains("failure in CZudaraVidOperationQuery::Perform"));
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
  EXPECT_EQ(trace.Count("failure in CZudaraVidOperationQuery::Perform"), 1u)
      << "one task was to be scheduled";
  ASSERT_TRUE(response);
  for (CZudaraVidPort* port : {a.Get(), b.Get()}) {
    const CZudaraVidPortResponse* portResponse = response->FindPort(port);
    ASSERT_NE(portResponse, nullptr);
    EXPECT_TRUE(FAILED(portResponse->GetLineError()));
    EXPECT_FALSE(IsZero(portResponse->GetAttemptTime()));
  }
}

// The Modbus scanner over a component of its own, whose ports need no line: each port's channel
// is a channel that was never opened, and the port tasks serve no device. It records, for every
// port task, the thread that asked for the port's channel; `onServe` runs there first.
class CFanOutScanner : public CZudaraVidScanner {
 public:
  std::function<void()> onServe;

  std::map<IZudaraVidPort*, std::vector<std::thread::id>> Served() {
    std::lock_guard lock(m_Mutex);
    return m_Served;
  }

  HRESULT GetSerialIO(IZudaraVidPort* port, ISerialIO** channel) override {
    {
      std::lock_guard lock(m_Mutex);
      m_Served[port].push_back(std::this_thread::get_id());
    }
    if (onServe) onServe();
    return CZudaraVidScanner::GetSerialIO(port, channel);
  }

 protected:
  HRESULT OpenPort(IZudaraVidPort*, ISerialIO** channel) override {
    ComPtr<CSerialIO> unopened;
    const HRESULT hr = CreateComObject(&unopened);
    if (SUCCEEDED(hr)) *channel = unopened.Detach();
    return hr;
  }

 private:
  std::mutex m_Mutex;
  std::map<IZudaraVidPort*, std::vector<std::thread::id>> m_Served;  // guarded by m_Mutex
};

class FanOutTest : public ::testing::Test {
 protected:
  // `threads` pooled threads on the component scheduler.
  void Make(DWORD threads) {
    ASSERT_EQ(CreateComObject(&component, threads, 1), S_OK);
    ASSERT_EQ(CreateComObject(&scanner), S_OK);
    ASSERT_EQ(scanner->Initialize(component.Get()), S_OK);
  }
  COPCThreadScheduler& Scheduler() { return *component->GetComponentScheduler(); }

  // A read query over `count` new ports.
  std::unique_ptr<CZudaraVidOperationQuery> Query(size_t count) {
    auto query = std::make_unique<CZudaraVidOperationQuery>(CZudaraVidRangeData::Read);
    for (size_t i = 0; i < count; ++i) {
      ports.push_back(zvtest::MakePort(kTransmissionRtu));
      CZudaraVidPortQuery* portQuery = nullptr;
      EXPECT_EQ(query->GetPortQuery(ports.back().Get(), &portQuery), S_OK);
    }
    return query;
  }

  // Holds one pooled thread of the component scheduler until Release.
  struct Blocker {
    CEvent started, release;
    Blocker() {
      started.Create(TRUE);
      release.Create(TRUE);
    }
    static HRESULT Routine(void* context) {
      auto* self = static_cast<Blocker*>(context);
      self->started.Set();
      return self->release.Wait(INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
    }
  };
  void Block(Blocker& blocker) {
    ASSERT_TRUE(Scheduler().Schedule(&Blocker::Routine, &blocker, FILETIME{}, 0, nullptr));
    ASSERT_EQ(blocker.started.Wait(60000), WAIT_OBJECT_0);
  }

  // Every port of `query`'s ports served exactly once, on `thread` when it is given.
  void ExpectServedOnce(const std::vector<ComPtr<zvtest::CTestPort>>& served,
                        std::optional<std::thread::id> thread = std::nullopt) {
    const auto log = scanner->Served();
    for (const auto& port : served) {
      auto found = log.find(port.Get());
      ASSERT_NE(found, log.end());
      ASSERT_EQ(found->second.size(), 1u);
      if (thread) {
        EXPECT_EQ(found->second[0], *thread);
      }
    }
  }

  // A task queued behind everything scheduled so far has run. (A flag, not an event: the task
  // must not touch anything of this frame once the wait may have returned.)
  void Drain() {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(Scheduler().Schedule(
        [](void* context) {
          static_cast<std::atomic<bool>*>(context)->store(true);
          return S_OK;
        },
        &ran, FILETIME{}, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return ran.load(); }, 60s));
  }

  ComPtr<enginetest::TestComponent> component;
  ComPtr<CFanOutScanner> scanner;
  std::vector<ComPtr<zvtest::CTestPort>> ports;
};

TEST_F(FanOutTest, PortsRunOnPooledThreadsAndTheLastOnTheCallingThread) {
  Make(4);
  auto query = Query(3);
  // Every port waits until all three are being served: they can only finish together.
  std::atomic<int> serving{0};
  scanner->onServe = [&] {
    ++serving;
    EXPECT_TRUE(WaitUntil([&] { return serving.load() == 3; }, 60s)) << "ports served in turn";
  };
  std::unique_ptr<CZudaraVidOperationResponse> response;
  ASSERT_EQ(query->Perform(scanner.Get(), &response), S_OK);
  ExpectServedOnce(ports);
  std::set<std::thread::id> threads;
  for (const auto& [port, served] : scanner->Served()) threads.insert(served[0]);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
  for (const auto& port : ports) EXPECT_NE(response->FindPort(port.Get()), nullptr);
}

// No pooled thread is free: the calling thread serves every port itself instead of waiting for
// tasks that no thread can run, and the tasks it took over never run later.
TEST_F(FanOutTest, EveryPooledThreadBusy) {
  Make(1);
  Blocker blocker;
  Block(blocker);
  auto query = Query(3);
  std::unique_ptr<CZudaraVidOperationResponse> response;
  ASSERT_EQ(query->Perform(scanner.Get(), &response), S_OK);
  ExpectServedOnce(ports, std::this_thread::get_id());
  blocker.release.Set();
  Drain();
  ExpectServedOnce(ports);
}

// The operation runs on a pooled thread of the component scheduler itself (as a direct scan
// does), on every one of them at once: nothing is left to run the port tasks but the waiters.
TEST_F(FanOutTest, FromEveryPooledThreadAtOnce) {
  Make(2);
  struct Run {
    CFanOutScanner* scanner;
    std::unique_ptr<CZudaraVidOperationQuery> query;
    std::atomic<int>* arrived;
    std::atomic<HRESULT> result{E_UNEXPECTED};
    std::atomic<bool> done{false};
  };
  std::atomic<int> arrived{0};
  Run runs[2];
  for (Run& run : runs) {
    run.scanner = scanner.Get();
    run.query = Query(3);
    run.arrived = &arrived;
  }
  const auto routine = [](void* context) {
    auto* run = static_cast<Run*>(context);
    // Both pooled threads are taken before either operation schedules its port tasks.
    ++*run->arrived;
    (void)WaitUntil([run] { return run->arrived->load() == 2; }, 60s);
    std::unique_ptr<CZudaraVidOperationResponse> response;
    run->result = run->query->Perform(run->scanner, &response);
    run->done = true;
    return S_OK;
  };
  for (Run& run : runs) {
    ASSERT_TRUE(Scheduler().Schedule(routine, &run, FILETIME{}, 0, nullptr));
  }
  for (Run& run : runs) {
    ASSERT_TRUE(WaitUntil([&] { return run.done.load(); }, 60s))
        << "an operation waits for its port tasks";
    EXPECT_EQ(run.result.load(), S_OK);
  }
  ExpectServedOnce(ports);
}

// The scheduler stops while port tasks are queued: they will never run there, and the calling
// thread serves their ports. Started again, the scheduler does not run them either.
TEST_F(FanOutTest, TheSchedulerStopsWithPortTasksQueued) {
  Make(1);
  // The only pooled thread waits until the tasks are queued, then stops its own scheduler.
  struct Stopper {
    COPCThreadScheduler* scheduler;
    CEvent started, queued, stopped;
  } stopper{&Scheduler(), {}, {}, {}};
  ASSERT_TRUE(stopper.started.Create(TRUE) && stopper.queued.Create(TRUE) &&
              stopper.stopped.Create(TRUE));
  ASSERT_TRUE(Scheduler().Schedule(
      [](void* context) {
        auto* self = static_cast<Stopper*>(context);
        self->started.Set();
        if (self->queued.Wait(60000) != WAIT_OBJECT_0) return E_FAIL;
        self->scheduler->Stop();
        self->stopped.Set();
        return S_OK;
      },
      &stopper, FILETIME{}, 0, nullptr));
  ASSERT_EQ(stopper.started.Wait(60000), WAIT_OBJECT_0);

  // The calling thread serves its own port after the others' tasks were queued.
  const std::thread::id self = std::this_thread::get_id();
  scanner->onServe = [&] {
    if (std::this_thread::get_id() != self || stopper.queued.Wait(0) == WAIT_OBJECT_0) return;
    stopper.queued.Set();
    EXPECT_EQ(stopper.stopped.Wait(60000), WAIT_OBJECT_0);
  };
  auto query = Query(3);
  std::unique_ptr<CZudaraVidOperationResponse> response;
  ASSERT_EQ(query->Perform(scanner.Get(), &response), S_OK);
  ExpectServedOnce(ports, self);

  ASSERT_TRUE(Scheduler().Start());
  Drain();
  ExpectServedOnce(ports);
}

}  // namespace
