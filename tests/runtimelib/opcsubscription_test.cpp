#include "runtimelib/opcsubscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/trace/trace.h"
#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

// The (client handle, value) records of a delivery in handle order.
std::vector<std::pair<OPCHANDLE, LONG>> Sorted(const Delivery& delivery) {
  std::vector<std::pair<OPCHANDLE, LONG>> records;
  for (size_t i = 0; i < delivery.handles.size(); ++i) {
    records.emplace_back(delivery.handles[i], delivery.values[i]);
  }
  std::sort(records.begin(), records.end());
  return records;
}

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
      const std::string id = "T" + std::to_string(i);
      tags.push_back(engine.Request(WString(id.begin(), id.end())));
      // The channels' polls fail and leave the caches to the test's own writes.
      tags.back()->readResult = E_ABORT;
      ComPtr<TestItem> item;
      ASSERT_EQ(CreateComObject(&item, tags.back().Get(), 0, 100 + i, i + 1), S_OK);
      item->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
      item->SetSubscription(subscription.Get());
      items.push_back(item);
    }
  }
  void TearDown() override {
    (void)engine.scanner->RemoveSubscription(subscription.Get());
    items.clear();
  }
  void Write(int tag, LONG value, WORD quality = OPC_QUALITY_GOOD) {
    const FILETIME now = FileTimeNow();
    VARIANT v = I4(value);
    ASSERT_EQ(tags[tag]->SetCachedValue(0, &now, &now, quality, &v, S_OK), S_OK);
  }

  Engine engine;
  ComPtr<TestGroup> group;
  ComPtr<IOPCTKSubscription> subscription;
  std::vector<ComPtr<TestTag>> tags;
  std::vector<ComPtr<TestItem>> items;
};

TEST_P(SubscriptionTest, DeliversExactlyTheChangedItemsAtItsRate) {
  ASSERT_EQ(subscription->SetUpdateRate(20), S_OK);
  for (auto& item : items) ASSERT_EQ(subscription->AddItem(item.Get()), S_OK);
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  // The items' tags are activated with the subscription as their requester, at its rate.
  DWORD rate = 0;
  ASSERT_EQ(tags[2]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, 20u);
  EXPECT_EQ(tags[2]->IsForeground(), S_OK);

  // Changes made while disabled wait for the next tick after the enable, so that they land in
  // one call-back however slow the machine is.
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  Write(0, 10);
  Write(2, 30);
  Write(2, 31);  // the later value wins
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return !d.empty(); }));
  auto deliveries = group->Deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].transactionId, 0u);
  EXPECT_EQ(Sorted(deliveries[0]), (std::vector<std::pair<OPCHANDLE, LONG>>{{100, 10}, {102, 31}}));
  EXPECT_EQ(deliveries[0].masterQuality, S_OK);
  EXPECT_EQ(deliveries[0].masterError, S_OK);
  EXPECT_EQ(group->lastClientGroupHandle, group->clientHandle);

  // Unchanged values are not sent again; a quality change is.
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  Write(0, 10);
  Write(3, 40, OPC_QUALITY_BAD);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 2; }));
  deliveries = group->Deliveries();
  EXPECT_EQ(deliveries[1].handles, (std::vector<OPCHANDLE>{103}));
  EXPECT_EQ(deliveries[1].masterQuality, S_FALSE);

  // Removing an item deactivates its tag for the subscription.
  ASSERT_EQ(subscription->RemoveItem(items[2].Get()), S_OK);
  ASSERT_EQ(tags[2]->GetTagRateMinimum(&rate), S_OK);
  EXPECT_EQ(rate, INFINITE);
  ASSERT_EQ(subscription->SetEnable(FALSE), S_OK);
  Write(2, 32);
  Write(1, 20);
  ASSERT_EQ(subscription->SetEnable(TRUE), S_OK);
  ASSERT_TRUE(group->WaitFor([](const auto& d, int) { return d.size() >= 3; }));
  EXPECT_EQ(group->Deliveries()[2].handles, (std::vector<OPCHANDLE>{101}));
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

INSTANTIATE_TEST_SUITE_P(UpdateMethods, SubscriptionTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "Method" + std::to_string(info.param); });

}  // namespace
