#include "runtimelib/opcchannel.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "platform/com/taskmem.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

// A channel of the engine's scanner that the test drives cycle by cycle (not started).
ComPtr<IOPCTKChannel> ManualChannel(Engine& engine) {
  ComPtr<COPCChannel> channel;
  EXPECT_EQ(CreateComObject(&channel), S_OK);
  (void)channel->SetScanner(engine.scanner.Get());
  (void)channel->SetRate(1000);
  return ComPtr<IOPCTKChannel>(channel.Get());
}

TEST(ChannelTest, TagAddedDuringACycleIsReadFromTheNextCycleOn) {
  Engine engine;
  auto first = engine.Request(u"T0");
  auto second = engine.Request(u"T1");
  auto channel = ManualChannel(engine);
  ASSERT_EQ(channel->AddTag(first.Get(), 0), S_OK);

  CEvent inRead, release;
  ASSERT_TRUE(inRead.Create(TRUE));
  ASSERT_TRUE(release.Create(TRUE));
  first->onRead = [&] {
    inRead.Set();
    release.Wait(INFINITE);
  };
  std::thread cycle([&] { EXPECT_EQ(channel->Scan(), S_OK); });
  ASSERT_EQ(inRead.Wait(30000), WAIT_OBJECT_0);
  ASSERT_EQ(channel->AddTag(second.Get(), 0), S_OK);  // while the cycle reads
  release.Set();
  cycle.join();
  first->onRead = nullptr;
  EXPECT_EQ(first->deviceReads, 1);
  EXPECT_EQ(second->deviceReads, 0) << "not in the current cycle";

  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(first->deviceReads, 2);
  EXPECT_EQ(second->deviceReads, 1) << "from the next cycle on";
  EXPECT_EQ(first->prepareReads, 2) << "the change rebuilt the operation";
  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(first->prepareReads, 2) << "no change, no rebuild";
  ASSERT_EQ(channel->RequestRebuild(), S_OK);
  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(first->prepareReads, 3) << "rebuilt on request";
  ASSERT_EQ(channel->Shutdown(), S_OK);
}

TEST(ChannelTest, QueuedChangesApplyInOrderOfCalls) {
  Engine engine;
  auto tag = engine.Request(u"T0");
  auto channel = ManualChannel(engine);
  // Added then removed before a cycle: not polled.
  ASSERT_EQ(channel->AddTag(tag.Get(), 0), S_OK);
  ASSERT_EQ(channel->RemoveTag(tag.Get(), 0), S_OK);
  ASSERT_EQ(channel->AddTag(tag.Get(), 5002), S_OK);
  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(tag->deviceReads, 0);
  DWORD count = 0;
  (void)channel->GetTagCount(&count);
  EXPECT_EQ(count, 1u);
  // Removed then added again: polled.
  ASSERT_EQ(channel->RemoveTag(tag.Get(), 5002), S_OK);
  ASSERT_EQ(channel->AddTag(tag.Get(), 0), S_OK);
  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(tag->deviceReads, 1);
  ASSERT_EQ(channel->RemoveAllOfTag(tag.Get()), S_OK);
  ASSERT_EQ(channel->Scan(), S_FALSE) << "nothing left: the channel stops";
  EXPECT_EQ(channel->GetTagCount(&count), S_FALSE);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(channel->Shutdown(), S_OK);
}

TEST(ChannelTest, EmptyChannelStopsAndStartsAgainWhenATagArrives) {
  Engine engine;
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  auto tag = engine.Request(u"T0");
  ComPtr<IOPCTKChannel> channel;
  ASSERT_EQ(engine.scanner->GetChannel(u"$$Default@5", 5, channel.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return channel->IsScanning() == S_FALSE; }))
      << "a scanning channel without pairs stops at its next cycle";
  ASSERT_EQ(channel->AddTag(tag.Get(), 0), S_OK);
  EXPECT_EQ(channel->IsScanning(), S_OK) << "restarted by the new pair";
  EXPECT_TRUE(WaitUntil([&] { return tag->deviceReads > 0; }));
  ASSERT_EQ(channel->RemoveTag(tag.Get(), 0), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return channel->IsScanning() == S_FALSE; }));

  // The scanner restarts an idle channel of the key rather than making another.
  ComPtr<IOPCTKChannel> again;
  ASSERT_EQ(engine.scanner->GetChannel(u"$$Default@5", 5, again.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(again.Get(), channel.Get());
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

TEST(ChannelTest, RateIsNeverBelowTwoMilliseconds) {
  ComPtr<COPCChannel> channel;
  ASSERT_EQ(CreateComObject(&channel), S_OK);
  DWORD rate = 0;
  for (auto [requested, expected] : {std::pair<DWORD, DWORD>{0, 2}, {1, 2}, {2, 2}, {250, 250}}) {
    ASSERT_EQ(channel->SetRate(requested), S_OK);
    ASSERT_EQ(channel->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, expected) << requested;
  }
}

// A scanner that says when a cycle has come to its scan gate and when it has passed it.
class GateScanner : public TestScanner {
 public:
  GateScanner() {
    atGate.Create(TRUE);
    passedGate.Create(TRUE);
  }
  HRESULT WaitScanGate() override {
    atGate.Set();
    const HRESULT hr = TestScanner::WaitScanGate();
    passedGate.Set();
    return hr;
  }
  CEvent atGate;
  CEvent passedGate;
};

TEST(ChannelTest, ScanGateHoldsCycles) {
  Engine engine;
  auto tag = engine.Request(u"T0");
  ComPtr<GateScanner> gate;
  ASSERT_EQ(CreateComObject(&gate), S_OK);
  ASSERT_EQ(gate->Initialize(engine.component.Get()), S_OK);
  ComPtr<COPCChannel> channel;
  ASSERT_EQ(CreateComObject(&channel), S_OK);
  ASSERT_EQ(channel->SetScanner(gate.Get()), S_OK);
  ASSERT_EQ(channel->AddTag(tag.Get(), 0), S_OK);
  ASSERT_EQ(gate->PauseScanning(), S_OK);
  std::thread cycle([&] { EXPECT_EQ(channel->Scan(), S_OK); });
  // The cycle is at the closed gate: it stays there (a gate that lets it through would be
  // passed at once) and reads nothing.
  ASSERT_EQ(gate->atGate.Wait(30'000), WAIT_OBJECT_0);
  EXPECT_EQ(gate->passedGate.Wait(200), WAIT_TIMEOUT) << "passed the closed gate";
  EXPECT_EQ(tag->deviceReads, 0);
  // Opening the gate lets the read happen.
  ASSERT_EQ(gate->ResumeScanning(), S_OK);
  cycle.join();
  EXPECT_EQ(gate->passedGate.Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(tag->deviceReads, 1);
  ASSERT_EQ(channel->Shutdown(), S_OK);
}

// Memory running out while pairs are queued or applied: a queue call that fails queued nothing,
// and a cycle that cannot make room for its additions applies none of them and reads nothing
// new; the queued pairs wait for the next cycle, which reads them.
TEST(ChannelTest, QueuesAndCyclesUnderAllocationFailures) {
  Engine engine;
  auto first = engine.Request(u"T0");
  auto second = engine.Request(u"T1");
  auto channel = ManualChannel(engine);
  {
    ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(channel->AddTag(first.Get(), 0), E_OUTOFMEMORY);
  }
  ASSERT_EQ(channel->AddTag(second.Get(), 0), S_OK);
  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(first->deviceReads, 0) << "the failed addition was queued";
  EXPECT_EQ(second->deviceReads, 1);

  ASSERT_EQ(channel->AddTag(first.Get(), 0), S_OK);
  {
    ScopedAllocationFailure failure(0, 2);
    EXPECT_EQ(channel->RemoveTag(second.Get(), 0), E_OUTOFMEMORY);
    EXPECT_EQ(channel->Scan(), E_OUTOFMEMORY) << "no room for the addition";
  }
  EXPECT_EQ(first->deviceReads, 0);
  EXPECT_EQ(second->deviceReads, 1) << "a failed cycle reads nothing";
  ASSERT_EQ(channel->Scan(), S_OK);
  EXPECT_EQ(first->deviceReads, 1) << "the addition waited for this cycle";
  EXPECT_EQ(second->deviceReads, 2) << "the failed removal did not withdraw the pair";
  DWORD count = 0;
  ASSERT_EQ(channel->GetTagCount(&count), S_FALSE) << "a manual channel does not scan";
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(channel->Shutdown(), S_OK);
}

// Channels cycle every 2 ms while other threads activate and deactivate tags (run under TSan).
TEST(ChannelConcurrencyTest, ChannelsCycleWhileTagsComeAndGo) {
  Engine engine({}, 16);
  ASSERT_EQ(engine.scanner->Activate(), S_OK);
  ComPtr<TestRequester> requester;
  ASSERT_EQ(CreateComObject(&requester, FALSE, TRUE), S_OK);
  std::vector<ComPtr<TestTag>> tags;
  for (int i = 0; i < 16; ++i) {
    const std::string id = "T" + std::to_string(i);
    tags.push_back(engine.Request(WString(id.begin(), id.end())));
    tags.back()->SetDeviceValue(i);
  }
  // A long-lived activation keeps one channel busy the whole time.
  ComPtr<TestItem> steady;
  ASSERT_EQ(CreateComObject(&steady, tags[0].Get(), 0, 999), S_OK);
  steady->SetRequester(requester.Get());
  ASSERT_EQ(tags[0]->ActivateItem(steady.Get(), 0, 2), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int round = 0; round < 150; ++round) {
        auto& tag = tags[random() % tags.size()];
        ComPtr<TestItem> item;
        (void)CreateComObject(&item, tag.Get(), 0, round);
        item->SetRequester(requester.Get());
        const DWORD rate = 2 + random() % 3;
        (void)tag->ActivateItem(item.Get(), 0, rate);
        if (round % 5 == 0) std::this_thread::yield();
        (void)tag->DeactivateItem(item.Get(), 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(WaitUntil([&] { return steady->updates > 3; }));
  ASSERT_EQ(tags[0]->DeactivateItem(steady.Get(), 0), S_OK);
  ASSERT_EQ(engine.scanner->Deactivate(), S_OK);
}

}  // namespace
