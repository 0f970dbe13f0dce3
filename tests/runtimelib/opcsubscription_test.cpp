#include "runtimelib/opcsubscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/trace/trace.h"
#include "runtimelib/opcchannel.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The item ID of the test leaf "T<index>".
WString TagName(int index) {
  const std::string digits = std::to_string(index);
  return u"T" + WString(digits.begin(), digits.end());
}

// The (client handle, value) records of a delivery in handle order.
std::vector<std::pair<OPCHANDLE, LONG>> Sorted(const Delivery& delivery) {
  std::vector<std::pair<OPCHANDLE, LONG>> records;
  for (size_t i = 0; i < delivery.handles.size(); ++i) {
    records.emplace_back(delivery.handles[i], delivery.values[i]);
  }
  std::sort(records.begin(), records.end());
  return records;
}

// A group that notes when each call-back began and when it returned, and runs the test's code
// inside it as a client's call-back would. The hooks are set before the subscription is active.
class RecordingGroup : public TestGroup {
 public:
  struct Event {
    bool keepAlive;
    DWORD transactionId;
    Clock::time_point entered;
    Clock::time_point returned;  // noted just before the group returns: never later than that
  };
  // Called with the number of data changes (or keep-alives) the group received before this one.
  std::function<void(int)> onDataChange;
  std::function<void(int)> onKeepAlive;

  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle, HRESULT masterQuality,
                       HRESULT masterError, DWORD count, const OPCTKItemState* items) override {
    const Clock::time_point entered = Clock::now();
    const int index = m_DataChanges++;
    if (onDataChange) onDataChange(index);
    Note({false, transactionId, entered, Clock::now()});
    return TestGroup::OnDataChange(transactionId, clientGroupHandle, masterQuality, masterError,
                                   count, items);
  }
  HRESULT OnKeepAlive(OPCHANDLE clientGroupHandle) override {
    const Clock::time_point entered = Clock::now();
    const int index = m_KeepAliveCount++;
    if (onKeepAlive) onKeepAlive(index);
    Note({true, 0, entered, Clock::now()});
    return TestGroup::OnKeepAlive(clientGroupHandle);
  }

  std::vector<Event> Events() {
    std::lock_guard lock(m_EventMutex);
    return m_Events;
  }
  std::vector<Event> DataChanges() {
    std::vector<Event> changes;
    for (const Event& event : Events()) {
      if (!event.keepAlive) changes.push_back(event);
    }
    return changes;
  }

 private:
  void Note(const Event& event) {
    std::lock_guard lock(m_EventMutex);
    m_Events.push_back(event);
  }

  std::atomic<int> m_DataChanges{0};
  std::atomic<int> m_KeepAliveCount{0};
  std::mutex m_EventMutex;
  std::vector<Event> m_Events;
};

// Every data change began at least `rate` after the previous one returned.
void ExpectDataChangesApart(const std::vector<RecordingGroup::Event>& changes, size_t from,
                            milliseconds rate) {
  for (size_t i = from + 1; i < changes.size(); ++i) {
    EXPECT_GE(changes[i].entered - changes[i - 1].returned, rate) << "data change " << i;
  }
}

// Until `object` has no holder but the caller's one reference: after a subscription's removal,
// until the scheduler's task records (and with them any delivery in progress) have let it go.
bool WaitForSoleReference(IUnknown* object) {
  return WaitUntil([object] {
    object->AddRef();
    return object->Release() == 1;
  });
}

// A thread that runs the calls handed to it, as the object broker runs a client's call on a
// server thread of its own while the thread that made the call-back waits for the client.
class ServerThread {
 public:
  ServerThread() : m_Thread([this] { Run(); }) {}
  ~ServerThread() {
    {
      std::lock_guard lock(m_Mutex);
      m_Quit = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
  }

  // Runs `call` there and waits for its answer; nothing when none came within the bound (the
  // call still runs to its end on the server thread).
  std::optional<HRESULT> Call(std::function<HRESULT()> call,
                              milliseconds bound = std::chrono::seconds(30)) {
    std::packaged_task<HRESULT()> task(std::move(call));
    std::future<HRESULT> answer = task.get_future();
    {
      std::lock_guard lock(m_Mutex);
      m_Calls.push_back(std::move(task));
    }
    m_Wake.notify_all();
    if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

 private:
  void Run() {
    std::unique_lock lock(m_Mutex);
    for (;;) {
      m_Wake.wait(lock, [this] { return m_Quit || !m_Calls.empty(); });
      if (m_Calls.empty()) return;
      std::packaged_task<HRESULT()> call = std::move(m_Calls.front());
      m_Calls.pop_front();
      lock.unlock();
      call();
      lock.lock();
    }
  }

  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  std::deque<std::packaged_task<HRESULT()>> m_Calls;
  bool m_Quit = false;
  std::thread m_Thread;
};

// A group whose subscription comes from the scanner, with items on tags T0..T3.
class SubscriptionTest : public ::testing::TestWithParam<DWORD> {
 protected:
  static Settings WithMethod(DWORD method) {
    Settings s;
    s.subscriptionUpdateMethod = method;
    return s;
  }
  SubscriptionTest() : engine(WithMethod(GetParam())) {}

  void SetUp() override {
    ASSERT_EQ(CreateComObject(&group), S_OK);
    ASSERT_EQ(engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()),
              S_OK);
    for (int i = 0; i < 4; ++i) {
      tags.push_back(engine.Request(Name(i)));
      // The channels' polls fail and leave the caches to the test's own writes.
      tags.back()->readResult = E_ABORT;
      items.push_back(MakeItem(subscription.Get(), tags.back().Get(), 100 + i));
    }
  }
  void TearDown() override {
    if (!subscription) return;
    (void)engine.scanner->RemoveSubscription(subscription.Get());
    items.clear();
    // The hooks of a delivery still in progress may use the test's state.
    EXPECT_TRUE(WaitForSoleReference(subscription.Get()));
  }
  static WString Name(int tag) { return TagName(tag); }
  static ComPtr<TestItem> MakeItem(IOPCTKSubscription* owner, IOPCTKTag* tag, OPCHANDLE handle) {
    ComPtr<TestItem> item;
    EXPECT_EQ(CreateComObject(&item, tag, 0, handle, handle - 99), S_OK);
    item->SetRequester(static_cast<COPCSubscription*>(owner));
    item->SetSubscription(owner);
    return item;
  }
  void Write(int tag, LONG value, WORD quality = OPC_QUALITY_GOOD) {
    const FILETIME now = FileTimeNow();
    VARIANT v = I4(value);
    ASSERT_EQ(tags[tag]->SetCachedValue(0, &now, &now, quality, &v, S_OK), S_OK);
  }

  Engine engine;
  ComPtr<RecordingGroup> group;
  ComPtr<IOPCTKSubscription> subscription;
  std::vector<ComPtr<TestTag>> tags;
  std::vector<ComPtr<TestItem>> items;
};

TEST_P(SubscriptionTest, DeliversExactlyTheChangedItemsAtItsRate) {
  constexpr DWORD kRate = 50;
  constexpr int kChained = 6;
  // The last value written to each tag; 0 while never written.
  auto written = std::make_shared<std::array<std::atomic<LONG>, 4>>();
  auto write = [this, written](int tag, LONG value) {
    (*written)[tag] = value;
    Write(tag, value);
  };
  // Inside each of the first call-backs, one tag changes and a written one is written again with
  // the value it has: the next call-back must carry exactly the changed item.
  group->onDataChange = [this, write, written](int index) {
    if (index >= kChained) return;
    write(index % 4, 1000 + index);
    const int again = (index + 1) % 4;
    if ((*written)[again] != 0) Write(again, (*written)[again]);
  };
  ASSERT_EQ(subscription->SetUpdateRate(kRate), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  // The items' tags are activated with the subscription as their requester, at its rate.
  DWORD rate = 0;
  ASSERT_EQ(tags[2]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, kRate);
  EXPECT_EQ(tags[2]->IsForeground(), S_OK);

  // Changes made while disabled wait for the next tick after the enable, so that they land in
  // one call-back however slow the machine is.
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  write(0, 10);
  write(2, 30);
  write(2, 31);  // the later value wins
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 1 + kChained; }));
  auto deliveries = group->Deliveries();
  EXPECT_EQ(deliveries[0].transactionId, 0u);
  EXPECT_EQ(Sorted(deliveries[0]), (std::vector<std::pair<OPCHANDLE, LONG>>{{100, 10}, {102, 31}}));
  EXPECT_EQ(deliveries[0].masterQuality, S_OK);
  EXPECT_EQ(deliveries[0].masterError, S_OK);
  EXPECT_EQ(group->lastClientGroupHandle, group->clientHandle);
  for (int k = 0; k < kChained; ++k) {
    const OPCHANDLE changed = 100 + k % 4;
    EXPECT_EQ(Sorted(deliveries[k + 1]),
              (std::vector<std::pair<OPCHANDLE, LONG>>{{changed, 1000 + k}}))
        << "call-back " << k + 1;
  }

  // A quality change is sent, an unchanged value is not.
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  Write(0, (*written)[0]);
  Write(3, (*written)[3], OPC_QUALITY_BAD);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 2 + kChained; }));
  deliveries = group->Deliveries();
  EXPECT_EQ(deliveries[1 + kChained].handles, (std::vector<OPCHANDLE>{103}));
  EXPECT_EQ(deliveries[1 + kChained].masterQuality, S_FALSE);

  // Removing an item deactivates its tag for the subscription, and its changes go nowhere.
  ASSERT_EQ(subscription->RemoveItem(items[2].Get()), S_OK);
  ASSERT_EQ(tags[2]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, INFINITE);
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  Write(2, 32);
  Write(1, 20);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 3 + kChained; }));
  EXPECT_EQ(group->Deliveries()[2 + kChained].handles, (std::vector<OPCHANDLE>{101}));

  // Never two data changes within the rate, counted from the end of one to the start of the next.
  const auto changes = group->DataChanges();
  EXPECT_EQ(changes.size(), 3u + kChained) << "no call-back without a change";
  ExpectDataChangesApart(changes, 0, milliseconds(kRate));
}

TEST_P(SubscriptionTest, RateChangesFollowToTheTagsAndInactiveSendsNothing) {
  ASSERT_EQ(subscription->AddItem(items[0].Get()), S_OK);
  DWORD rate = 0;
  ASSERT_EQ(tags[0]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, INFINITE) << "inactive: no activation";
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  ASSERT_EQ(subscription->SetUpdateRate(30), S_OK);
  ASSERT_EQ(tags[0]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, 30u);
  ASSERT_EQ(subscription->SetActive(FALSE), S_OK);
  ASSERT_EQ(tags[0]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, INFINITE);
  EXPECT_EQ(subscription->Update(), S_FALSE) << "an inactive subscription sends nothing";
  EXPECT_EQ(subscription->Refresh(1), E_FAIL);
}

TEST_P(SubscriptionTest, SetUpdateRateChangesHowOftenDataIsDelivered) {
  constexpr int kSlowFrom = 2;  // the call-back that slows the rate down
  group->onDataChange = [this](int index) {
    // A client that slows its group down from inside a call-back.
    if (index == kSlowFrom) {
      EXPECT_EQ(subscription->SetUpdateRate(300), S_OK);
    }
    if (index < 5) Write(0, 100 + index);  // every tick finds a change
  };
  // At a rate of an hour no tick comes due while the test runs.
  ASSERT_EQ(subscription->SetUpdateRate(3600000), S_OK);
  ASSERT_EQ(subscription->AddItem(items[0].Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  Write(0, 1);
  ASSERT_EQ(subscription->SetUpdateRate(20), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 6; }))
      << "a rate of 20 ms delivers long before the hour is up";

  const auto changes = group->DataChanges();
  ExpectDataChangesApart(std::vector(changes.begin(), changes.begin() + kSlowFrom + 1), 0,
                         milliseconds(20));
  ExpectDataChangesApart(changes, kSlowFrom, milliseconds(300));
  DWORD rate = 0;
  ASSERT_EQ(tags[0]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, 300u);
  ASSERT_EQ(subscription->GetUpdateRate(&rate), S_OK);
  EXPECT_EQ(rate, 300u);
}

TEST_P(SubscriptionTest, KeepAliveArrivesWhenNothingChanges) {
  ASSERT_EQ(subscription->SetUpdateRate(20), S_OK);
  ASSERT_EQ(subscription->AddItem(items[0].Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  TraceCapture capture(2);
  ASSERT_EQ(subscription->SetKeepAlive(30), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto&, int keepAlives) { return keepAlives >= 3; }));
  EXPECT_TRUE(group->Deliveries().empty());
  EXPECT_TRUE(WaitUntil([&] {
    return capture.Contains("COPCSubscription::KeepAliveTaskRoutine -> 0x00000000");
  }));
  ASSERT_EQ(subscription->SetKeepAlive(0), S_OK);
  DWORD keepAlive = 1;
  ASSERT_EQ(subscription->GetKeepAlive(&keepAlive), S_OK);
  EXPECT_EQ(keepAlive, 0u);
}

TEST_P(SubscriptionTest, EnableFlagHoldsChangesAndRefreshSendsEverything) {
  ASSERT_EQ(subscription->SetUpdateRate(20), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  Write(1, 5);
  EXPECT_EQ(subscription->Update(), S_FALSE);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return !d.empty(); }));
  EXPECT_EQ(group->Deliveries()[0].handles, (std::vector<OPCHANDLE>{101}))
      << "the change waited for the enable";

  ASSERT_EQ(subscription->Refresh(42), S_OK);
  auto deliveries = group->Deliveries();
  const Delivery& refresh = deliveries.back();
  EXPECT_EQ(refresh.transactionId, 42u);
  std::set<OPCHANDLE> handles(refresh.handles.begin(), refresh.handles.end());
  EXPECT_EQ(handles, (std::set<OPCHANDLE>{100, 101, 102, 103}));
}

// Items leaving and joining reuse each other's places: every change still reaches its own item's
// record and a removed item's change goes nowhere.
TEST_P(SubscriptionTest, RemovedAndReaddedItemsKeepTheirOwnChanges) {
  ASSERT_EQ(subscription->SetUpdateRate(20), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  for (int i = 0; i < 4; ++i) Write(i, 10 + i);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return !d.empty(); }));

  // The position item 1's changes were filed under (update method 1 hands one out).
  OPCTKItemState stray{};
  stray.hClient = 999;
  stray.value = I4(999);
  DWORD item1Hint = 0;
  const HRESULT queued = subscription->OnItemChanged(items[1].Get(), &stray, &item1Hint);
  EXPECT_EQ(queued, GetParam() == 1 ? S_OK : S_FALSE);

  // Item 2 comes back into the place item 1 left.
  ASSERT_EQ(subscription->RemoveItem(items[2].Get()), S_OK);
  ASSERT_EQ(subscription->RemoveItem(items[1].Get()), S_OK);
  ASSERT_EQ(subscription->AddItem(items[2].Get()), S_OK);
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  for (int i = 0; i < 4; ++i) Write(i, 20 + i);
  // A removed item's change is refused even with the position it once had.
  EXPECT_EQ(subscription->OnItemChanged(items[1].Get(), &stray, &item1Hint), S_FALSE);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 2; }));
  EXPECT_EQ(Sorted(group->Deliveries()[1]),
            (std::vector<std::pair<OPCHANDLE, LONG>>{{100, 20}, {102, 22}, {103, 23}}));
  DWORD count = 0;
  ASSERT_EQ(subscription->GetItemCount(&count), S_OK);
  EXPECT_EQ(count, 3u);
}

TEST_P(SubscriptionTest, AddAndRemoveRules) {
  TraceCapture capture;
  ASSERT_EQ(subscription->AddItem(items[0].Get()), S_OK);
  EXPECT_EQ(subscription->AddItem(items[0].Get()), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("COPCSubscription::AddItem: duplicate Item"));
  items[1]->SetActive(FALSE);
  EXPECT_EQ(subscription->AddItem(items[1].Get()), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("COPCSubscription::AddItem: Item not active"));
  EXPECT_EQ(subscription->RemoveItem(items[2].Get()), E_INVALIDARG);
  EXPECT_TRUE(capture.Contains("COPCSubscription::RemoveItem: Item not found"));
  DWORD count = 0;
  ASSERT_EQ(subscription->GetItemCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  // Background requesters are counted as such by the tags.
  ASSERT_EQ(subscription->SetServiceKind(TRUE, FALSE), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  EXPECT_EQ(tags[0]->IsBackground(), S_OK);
  EXPECT_EQ(tags[0]->IsForeground(), S_FALSE);
}

// The group's removal takes the subscription's activations off its tags, and the channel stops
// reading them while it goes on reading a tag another group still watches.
TEST_P(SubscriptionTest, ARemovedSubscriptionReleasesItsTags) {
  ComPtr<RecordingGroup> otherGroup;
  ASSERT_EQ(CreateComObject(&otherGroup), S_OK);
  ComPtr<IOPCTKSubscription> other;
  ASSERT_EQ(engine.scanner->AddSubscription(otherGroup.Get(), other.ReleaseAndGetAddressOf()),
            S_OK);
  ComPtr<TestTag> clock = engine.Request(Name(4));
  ComPtr<TestItem> clockItem = MakeItem(other.Get(), clock.Get(), 200);
  ASSERT_EQ(other->SetUpdateRate(20), S_OK);
  ASSERT_EQ(other->AddItem(clockItem.Get()), S_OK);
  ASSERT_EQ(other->SetActive(TRUE), S_OK);

  ASSERT_EQ(subscription->SetUpdateRate(20), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(tags.begin(), tags.end(),
                       [](const auto& tag) { return tag->deviceReads > 0; });
  })) << "the tags are polled";
  ComPtr<IOPCTKChannel> channel, clockChannel;
  ASSERT_EQ(tags[0]->GetChannel(channel.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(clock->GetChannel(clockChannel.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(channel, clockChannel) << "one channel reads them all, so its cycles can be counted";

  ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
  for (auto& tag : tags) {
    DWORD rate = 0;
    ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
    EXPECT_EQ(rate, INFINITE);
    EXPECT_EQ(tag->IsForeground(), S_FALSE);
  }
  // A few cycles for the channel to drop the pairs, then a few more that must not read them.
  auto cyclesFrom = [&](int reads, int more) {
    return WaitUntil([&] { return clock->deviceReads >= reads + more; });
  };
  ASSERT_TRUE(cyclesFrom(clock->deviceReads, 3));
  std::vector<int> readsAfter;
  for (auto& tag : tags) readsAfter.push_back(tag->deviceReads);
  ASSERT_TRUE(cyclesFrom(clock->deviceReads, 3));
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i]->deviceReads, readsAfter[i]) << i;

  ASSERT_EQ(engine.scanner->RemoveSubscription(other.Get()), S_OK);
  ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), E_FAIL) << "removed once";
  clockItem = nullptr;
  items.clear();
  EXPECT_TRUE(WaitForSoleReference(other.Get()));
  EXPECT_TRUE(WaitForSoleReference(subscription.Get()));
  subscription = nullptr;  // nothing left for TearDown
}

INSTANTIATE_TEST_SUITE_P(UpdateMethods, SubscriptionTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "Method" + std::to_string(info.param); });

// --- Call-backs that change their own group ---

// Tags of their own, outside the scanner: no channel runs, so every task on the DA scheduler is
// the subscription's, and its counts tell when a run is in progress and when all have ended.
class SubscriptionCallBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateComObject(&group), S_OK);
    ASSERT_EQ(engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()),
              S_OK);
    ASSERT_EQ(CreateComObject(&tag), S_OK);
    ASSERT_EQ(CreateComObject(&item, tag.Get(), 0, 100, 1), S_OK);
    item->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
    item->SetSubscription(subscription.Get());
    ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  }
  void TearDown() override {
    (void)engine.scanner->RemoveSubscription(subscription.Get());
    item = nullptr;
    // The hooks of a delivery still in progress may use the test's state.
    EXPECT_TRUE(WaitForSoleReference(subscription.Get()));
  }
  void Write(LONG value) {
    const FILETIME now = FileTimeNow();
    VARIANT v = I4(value);
    ASSERT_EQ(tag->SetCachedValue(0, &now, &now, OPC_QUALITY_GOOD, &v, S_OK), S_OK);
  }
  COPCThreadScheduler& Scheduler() { return *engine.component->GetDAScheduler(); }
  // Until the subscription has no task left and none runs.
  bool WaitForNoTasks() {
    return WaitUntil([&] {
      return Scheduler().GetScheduledCount() == 0 && Scheduler().GetRunningCount() == 0;
    });
  }

  Engine engine;
  ComPtr<RecordingGroup> group;
  ComPtr<IOPCTKSubscription> subscription;
  ComPtr<TestTag> tag;
  ComPtr<TestItem> item;
};

// A keep-alive that comes due while a data change is being sent is not sent after it: the
// keep-alive time counts from the end of the last call-back of any kind.
TEST_F(SubscriptionCallBackTest, KeepAliveOnlyAfterAQuietKeepAliveTime) {
  constexpr DWORD kKeepAlive = 50;
  bool keepAliveWaited = false;
  group->onDataChange = [&](int) {
    // Until the keep-alive task runs, held up by this delivery.
    keepAliveWaited = WaitUntil([&] { return Scheduler().GetRunningCount() >= 1; });
  };
  ASSERT_EQ(subscription->SetUpdateRate(3600000), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  ASSERT_EQ(subscription->SetKeepAlive(kKeepAlive), S_OK);
  Write(1);
  ASSERT_EQ(subscription->Update(), S_OK);
  ASSERT_TRUE(keepAliveWaited);
  const auto changeEnded = group->DataChanges().at(0).returned;
  ASSERT_TRUE(WaitUntil([&] {
    const auto events = group->Events();
    return std::count_if(events.begin(), events.end(), [&](const auto& e) {
             return e.keepAlive && e.entered > changeEnded;
           }) >= 2;
  }));

  const auto events = group->Events();
  for (size_t i = 1; i < events.size(); ++i) {
    if (!events[i].keepAlive) continue;
    EXPECT_GE(events[i].entered - events[i - 1].returned, milliseconds(kKeepAlive))
        << "call-back " << i
        << (events[i - 1].keepAlive ? " after a keep-alive" : " after a data change");
  }
}

// What a call-back does, each on a server thread of its own while the call-back waits for it.
enum class Step { Deactivate, KeepAliveOff, Remove };

struct StopCase {
  const char* name;
  bool fromKeepAlive;  // the call-back is a keep-alive, else a data change
  std::vector<Step> steps;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SubscriptionStopTest : public SubscriptionCallBackTest,
                             public ::testing::WithParamInterface<StopCase> {
 protected:
  // Runs the case's steps on the server thread, each waited for as the call-back would wait for
  // its client; once, from the first call-back of the case's kind.
  void Act() {
    if (acted.exchange(true)) return;
    const StopCase& c = GetParam();
    // A keep-alive comes due meanwhile and waits for this delivery: a stop must not wait for it.
    if (!c.fromKeepAlive) {
      concurrentKeepAlive = WaitUntil([&] { return Scheduler().GetRunningCount() >= 2; });
    }
    for (Step step : c.steps) {
      switch (step) {
        case Step::Deactivate:
          answers.push_back(server.Call([&] { return subscription->SetActive(FALSE); }));
          deactivated = true;
          break;
        case Step::KeepAliveOff:
          answers.push_back(server.Call([&] { return subscription->SetKeepAlive(0); }));
          keepAliveOff = true;
          break;
        case Step::Remove:
          answers.push_back(
              server.Call([&] { return engine.scanner->RemoveSubscription(subscription.Get()); }));
          removed = true;
          break;
      }
    }
    done = true;
  }

  ServerThread server;
  std::atomic<bool> acted{false}, done{false}, concurrentKeepAlive{false};
  std::atomic<bool> deactivated{false}, keepAliveOff{false}, removed{false};
  std::atomic<int> late{0};  // call-backs that began after the call that stopped them returned
  std::vector<std::optional<HRESULT>> answers;  // written by Act, read once `done` is set
};

// Stopping from inside a call-back never waits for the delivery that makes the call-back: through
// the broker the client's calls come back on other threads while the delivering thread waits for
// the client. Each call returns, and once it has returned nothing it stopped is delivered.
TEST_P(SubscriptionStopTest, CallsFromInsideACallBackReturnAndStopDeliveries) {
  const StopCase& c = GetParam();
  group->onDataChange = [this, &c](int) {
    if (removed || deactivated) ++late;
    if (!c.fromKeepAlive) Act();
  };
  group->onKeepAlive = [this, &c](int) {
    if (removed || keepAliveOff) ++late;
    if (c.fromKeepAlive) Act();
  };

  ASSERT_EQ(subscription->SetUpdateRate(c.fromKeepAlive ? 3600000 : 20), S_OK);
  ASSERT_EQ(subscription->SetKeepAlive(20), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  if (!c.fromKeepAlive) Write(1);
  // Bounded by the calls' own bounds: each of them gives up after 30 s.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, std::chrono::seconds(120)));
  ASSERT_EQ(answers.size(), c.steps.size());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    ASSERT_TRUE(answers[i].has_value()) << "call " << i << " waited for the call-back making it";
    EXPECT_EQ(*answers[i], S_OK) << "call " << i;
  }
  if (!c.fromKeepAlive) {
    EXPECT_TRUE(concurrentKeepAlive) << "no keep-alive ran during the call-back";
  }

  // Whatever was not removed from inside is removed now; then no task is left to deliver.
  if (!removed) {
    ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
  }
  ASSERT_TRUE(WaitForNoTasks());
  EXPECT_EQ(late, 0) << "a call-back began after the call that stopped it returned";
  // The subscription let go of the group: only the test holds it.
  EXPECT_TRUE(WaitForSoleReference(group.Get()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubscriptionStopTest,
    ::testing::Values(
        StopCase{"DataChangeDeactivatesStopsKeepAliveAndRemoves", false,
                 {Step::Deactivate, Step::KeepAliveOff, Step::Remove}},
        StopCase{"DataChangeDeactivates", false, {Step::Deactivate}},
        StopCase{"DataChangeStopsKeepAlive", false, {Step::KeepAliveOff}},
        StopCase{"DataChangeRemoves", false, {Step::Remove}},
        StopCase{"KeepAliveStopsKeepAlive", true, {Step::KeepAliveOff}},
        StopCase{"KeepAliveRemoves", true, {Step::Remove}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Threads ---

// Update method 1 while channels poll changing values and other threads switch the subscription
// on and off, change its rate and keep-alive and move an item out and in. Every record reaches
// its own item, deliveries go on afterwards, and the removal leaves no activation behind.
TEST(SubscriptionThreads, Method1UnderChannelCyclesWithStateChangesFromOtherThreads) {
  std::atomic<LONG> polls{0};  // outlives the engine, whose channels count on it
  Settings settings;
  settings.subscriptionUpdateMethod = 1;
  Engine engine(settings);
  ComPtr<RecordingGroup> group;
  ASSERT_EQ(CreateComObject(&group), S_OK);
  ComPtr<IOPCTKSubscription> subscription;
  ASSERT_EQ(engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()),
            S_OK);

  constexpr int kTags = 6;
  std::vector<ComPtr<TestTag>> tags;
  std::vector<ComPtr<TestItem>> items;
  for (int i = 0; i < kTags; ++i) {
    tags.push_back(engine.Request(TagName(i)));
    TestTag* tag = tags.back().Get();
    // Every poll reads a new value that names its tag.
    tag->onRead = [tag, i, &polls] { tag->SetDeviceValue(i * 1000000 + ++polls); };
    ComPtr<TestItem> item;
    ASSERT_EQ(CreateComObject(&item, tag, 0, 100 + i, i + 1), S_OK);
    item->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
    item->SetSubscription(subscription.Get());
    items.push_back(item);
  }
  ASSERT_EQ(subscription->SetUpdateRate(10), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);

  // Each thread changes one thing every few milliseconds (often enough to meet the ticks, seldom
  // enough to let some come due) until all have done their rounds and deliveries were made.
  std::atomic<bool> stop{false};
  std::atomic<int> finishedRounds{0};
  auto repeat = [&](std::function<void(int)> body) {
    return std::thread([&, body] {
      for (int i = 0; !stop || i <= 60; ++i) {
        body(i);
        if (i == 60) ++finishedRounds;
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(repeat([&](int i) {
    if (i % 20 < 2) (void)subscription->SetActive(i % 20 == 0 ? FALSE : TRUE);
  }));
  threads.push_back(repeat([&](int i) {
    static constexpr DWORD kRates[] = {2, 4, 6};
    if (i % 10 == 0) (void)subscription->SetUpdateRate(kRates[(i / 10) % 3]);
  }));
  threads.push_back(repeat([&](int i) { (void)subscription->SetKeepAlive(i % 2 == 0 ? 7 : 0); }));
  threads.push_back(repeat([&](int i) {
    (void)subscription->LockItems();
    IOPCTKItem* churned = items[0].Get();
    (void)(i % 2 == 0 ? subscription->RemoveItem(churned) : subscription->AddItem(churned));
    (void)subscription->UnlockItems();
  }));
  const bool worked =
      WaitUntil([&] { return finishedRounds == 4 && group->Deliveries().size() >= 20; });
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(worked) << group->Deliveries().size() << " deliveries";

  // A settled state: active at 10 ms with every item; deliveries go on.
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  ASSERT_EQ(subscription->SetUpdateRate(10), S_OK);
  ASSERT_EQ(subscription->SetKeepAlive(0), S_OK);
  DWORD count = 0;
  ASSERT_EQ(subscription->GetItemCount(&count), S_OK);
  if (count < kTags) {
    ASSERT_EQ(subscription->AddItem(items[0].Get()), S_OK);
  }
  const size_t before = group->Deliveries().size();
  ASSERT_TRUE(group->WaitFor([&](const auto& d, int) { return d.size() >= before + 3; }));

  int misfiled = 0;
  for (const Delivery& delivery : group->Deliveries()) {
    std::set<OPCHANDLE> seen;
    for (size_t r = 0; r < delivery.handles.size(); ++r) {
      const OPCHANDLE handle = delivery.handles[r];
      const bool ours = handle >= 100 && handle < 100 + kTags;
      if (!ours || !seen.insert(handle).second ||
          delivery.values[r] / 1000000 != static_cast<LONG>(handle - 100)) {
        ++misfiled;
      }
    }
  }
  EXPECT_EQ(misfiled, 0) << "a record reached another item, or an item twice in one call-back";
  for (auto& tag : tags) {
    DWORD rate = 0;
    ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
    EXPECT_EQ(rate, 10u) << "one activation per item, at the rate in force";
  }

  ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
  for (auto& tag : tags) {
    DWORD rate = 0;
    ASSERT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
    EXPECT_EQ(rate, INFINITE) << "an activation outlived the subscription";
    EXPECT_EQ(tag->IsForeground(), S_FALSE);
  }
  items.clear();
  EXPECT_TRUE(WaitForSoleReference(subscription.Get()));
}

}  // namespace
