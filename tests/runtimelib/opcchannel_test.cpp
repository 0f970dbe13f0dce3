#include "runtimelib/opcchannel.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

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

TEST(ChannelTest, ScanGateHoldsCycles) {
  Engine engine;
  auto tag = engine.Request(u"T0");
  auto channel = ManualChannel(engine);
  ASSERT_EQ(channel->AddTag(tag.Get(), 0), S_OK);
  ASSERT_EQ(engine.scanner->PauseScanning(), S_OK);
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    (void)channel->Scan();
    done = true;
  });
  // The cycle cannot pass the closed gate; opening it lets the read happen.
  EXPECT_EQ(tag->deviceReads, 0);
  ASSERT_EQ(engine.scanner->ResumeScanning(), S_OK);
  cycle.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(tag->deviceReads, 1);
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
