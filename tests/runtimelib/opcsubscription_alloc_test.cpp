// The subscription under allocation failure and failing tags: every call answers S_OK, or
// E_OUTOFMEMORY (or the tag's failure) with the subscription, its tags and its tasks as they were
// before the call.
//
// Allocations fail by the countdown of new_failure.h.
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <type_traits>

#include "platform/com/taskmem.h"
#include "platform/trace/assert.h"
#include "platform/trace/trace.h"
#include "runtimelib/opcsubscription.h"
#include "tests/runtimelib/engine_test_support.h"
#include "tests/runtimelib/new_failure.h"

namespace {

using namespace enginetest;
using namespace newfailure;

// A tag outside the scanner whose activation calls are not the subject here: its own allocations
// succeed, and each call can be told to fail.
class GuardedTag : public TestTag {
 public:
  std::atomic<bool> failActivate{false};
  std::atomic<bool> failDeactivate{false};
  std::atomic<bool> failRateChange{false};

  HRESULT ActivateItem(IOPCTKItem* item, DWORD propertyId, DWORD rate) override {
    NewFailurePause pause;
    if (failActivate) return E_OUTOFMEMORY;
    return TestTag::ActivateItem(item, propertyId, rate);
  }
  HRESULT DeactivateItem(IOPCTKItem* item, DWORD propertyId) override {
    NewFailurePause pause;
    if (failDeactivate) return E_OUTOFMEMORY;
    return TestTag::DeactivateItem(item, propertyId);
  }
  HRESULT ChangeItemRate(IOPCTKItem* item, DWORD propertyId, DWORD rate) override {
    NewFailurePause pause;
    if (failRateChange) return E_OUTOFMEMORY;
    return TestTag::ChangeItemRate(item, propertyId, rate);
  }
};

// A group whose recording of what it is sent is not the subject here either.
class GuardedGroup : public TestGroup {
 public:
  HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroupHandle, HRESULT masterQuality,
                       HRESULT masterError, DWORD count, const OPCTKItemState* items) override {
    NewFailurePause pause;
    return TestGroup::OnDataChange(transactionId, clientGroupHandle, masterQuality, masterError,
                                   count, items);
  }
};

constexpr DWORD kRate = 3600000;  // no tick comes due: the tests call Update themselves
constexpr DWORD kOtherRate = 7200000;

class SubscriptionAllocationTest : public ::testing::TestWithParam<DWORD> {
 protected:
  static Settings WithMethod(DWORD method) {
    Settings s;
    s.subscriptionUpdateMethod = method;
    return s;
  }
  SubscriptionAllocationTest() : engine(WithMethod(GetParam())) {}

  void SetUp() override {
    ASSERT_EQ(CreateComObject(&group), S_OK);
    for (int i = 0; i < 4; ++i) {
      ComPtr<GuardedTag> tag;
      ASSERT_EQ(CreateComObject(&tag), S_OK);
      ComPtr<TestItem> item;
      ASSERT_EQ(CreateComObject(&item, tag.Get(), 0, 100 + i, i + 1), S_OK);
      tags.push_back(tag);
      items.push_back(item);
    }
    Renew({}, false);
  }
  void TearDown() override {
    (void)engine.scanner->RemoveSubscription(subscription.Get());
    items.clear();
  }

  // A new subscription (the previous one removed) with the items of `present`, so that every run
  // of a countdown starts from the same state and meets the same allocations.
  void Renew(const std::set<int>& present, bool active) {
    if (subscription) {
      ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
    }
    ASSERT_EQ(engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf()),
              S_OK);
    ASSERT_EQ(subscription->SetUpdateRate(kRate), S_OK);
    for (auto& item : items) {
      item->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
      item->SetSubscription(subscription.Get());
    }
    for (int i : present) ASSERT_EQ(subscription->AddItem(items[i].Get()), S_OK);
    ASSERT_EQ(subscription->SetActive(active), S_OK);
  }

  COPCThreadScheduler& Scheduler() { return *engine.component->GetDAScheduler(); }

  // Each tag's rate minimum (INFINITE: not activated).
  std::vector<DWORD> TagRates() {
    std::vector<DWORD> rates;
    for (auto& tag : tags) {
      DWORD rate = 0;
      EXPECT_EQ(tag->GetTagRateMinimum(&rate), S_OK);
      rates.push_back(rate);
    }
    return rates;
  }
  // The rates the tags have when the items of `present` are in an active subscription at `rate`.
  std::vector<DWORD> RatesFor(const std::set<int>& present, DWORD rate) {
    std::vector<DWORD> rates;
    for (int i = 0; i < static_cast<int>(tags.size()); ++i) {
      rates.push_back(present.count(i) != 0 ? rate : INFINITE);
    }
    return rates;
  }

  // The handles one data-change call-back carries after every tag changed: the items the
  // subscription holds, each at its own place. Activates the subscription for it when needed.
  std::set<OPCHANDLE> Delivered() {
    BOOL active = FALSE;
    EXPECT_EQ(subscription->GetActive(&active), S_OK);
    if (!active) {
      EXPECT_EQ(subscription->SetActive(TRUE), S_OK);
    }
    ++m_Round;
    for (size_t i = 0; i < tags.size(); ++i) {
      const FILETIME now = FileTimeNow();
      VARIANT v = I4(m_Round * 10 + static_cast<LONG>(i));
      EXPECT_EQ(tags[i]->SetCachedValue(0, &now, &now, OPC_QUALITY_GOOD, &v, S_OK), S_OK);
    }
    const size_t before = group->Deliveries().size();
    const HRESULT hr = subscription->Update();
    std::set<OPCHANDLE> handles;
    const auto deliveries = group->Deliveries();
    if (hr == S_OK && deliveries.size() == before + 1) {
      const Delivery& last = deliveries.back();
      for (size_t r = 0; r < last.handles.size(); ++r) {
        EXPECT_EQ(last.values[r], m_Round * 10 + static_cast<LONG>(last.handles[r] - 100))
            << "a record carries another item's value";
        EXPECT_TRUE(handles.insert(last.handles[r]).second) << "an item twice in one call-back";
      }
    }
    if (!active) {
      EXPECT_EQ(subscription->SetActive(FALSE), S_OK);
    }
    return handles;
  }
  static std::set<OPCHANDLE> Handles(const std::set<int>& present) {
    std::set<OPCHANDLE> handles;
    for (int i : present) handles.insert(100 + i);
    return handles;
  }
  DWORD ItemCount() {
    DWORD count = 0;
    EXPECT_EQ(subscription->GetItemCount(&count), S_OK);
    return count;
  }

  Engine engine;
  ComPtr<GuardedGroup> group;
  ComPtr<IOPCTKSubscription> subscription;
  std::vector<ComPtr<GuardedTag>> tags;
  std::vector<ComPtr<TestItem>> items;

 private:
  LONG m_Round = 0;
};

// A subscription is made whole or not at all: a failing allocation (the object, one of its
// events, the scanner's bookkeeping) answers E_OUTOFMEMORY with no subscription, and one that is
// made delivers its items.
TEST_P(SubscriptionAllocationTest, AddSubscriptionGivesAWorkingSubscriptionOrNone) {
  TraceCapture quiet(0);
  AssertionRecorder recorder;
  ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
  subscription = nullptr;
  ForEachAllocationFailure(
      [] {},
      [&] {
        return engine.scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf());
      },
      [&](HRESULT hr) {
        EXPECT_EQ(hr == S_OK, subscription != nullptr);
        if (hr != S_OK) return;
        ASSERT_EQ(subscription->SetUpdateRate(kRate), S_OK);
        items[0]->SetRequester(static_cast<COPCSubscription*>(subscription.Get()));
        items[0]->SetSubscription(subscription.Get());
        ASSERT_EQ(subscription->AddItem(items[0].Get()), S_OK);
        ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
        EXPECT_EQ(Delivered(), Handles({0}));
        ASSERT_EQ(engine.scanner->RemoveSubscription(subscription.Get()), S_OK);
        subscription = nullptr;
      });
  EXPECT_EQ(recorder.Expressions(), std::vector<std::string>{});
  Renew({}, false);  // for TearDown
}

// An item joins whole or not at all: after a failure the item set, the change records and the
// tag are as before, and the item can join later.
TEST_P(SubscriptionAllocationTest, AddItemJoinsWholeOrNotAtAll) {
  TraceCapture quiet(0);
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    ForEachAllocationFailure(
        [&] { Renew({0, 1}, active); }, [&] { return subscription->AddItem(items[2].Get()); },
        [&](HRESULT hr) {
          const std::set<int> present = hr == S_OK ? std::set<int>{0, 1, 2} : std::set<int>{0, 1};
          EXPECT_EQ(ItemCount(), present.size());
          EXPECT_EQ(TagRates(), RatesFor(active ? present : std::set<int>{}, kRate));
          EXPECT_EQ(Delivered(), Handles(present));
          if (hr == S_OK) {
            ASSERT_EQ(subscription->RemoveItem(items[2].Get()), S_OK);
          }
          EXPECT_EQ(Delivered(), Handles({0, 1}));
          EXPECT_EQ(TagRates(), RatesFor(active ? std::set<int>{0, 1} : std::set<int>{}, kRate));
        });
  }
}

// A batch as AddItems makes it: the item set locked once, one item after another. The items
// that failed left nothing; the others are there, each at its own place.
TEST_P(SubscriptionAllocationTest, ABatchOfAddItemKeepsExactlyTheItemsThatJoined) {
  TraceCapture quiet(0);
  for (const bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    std::vector<HRESULT> results;
    ForEachAllocationFailure(
        [&] {
          results.clear();
          Renew({}, active);
        },
        [&] {
          EXPECT_EQ(subscription->LockItems(), S_OK);
          for (auto& item : items) results.push_back(subscription->AddItem(item.Get()));
          EXPECT_EQ(subscription->UnlockItems(), S_OK);
          HRESULT batch = S_OK;
          for (HRESULT hr : results) {
            if (hr != S_OK) batch = hr == E_OUTOFMEMORY && batch == S_OK ? E_OUTOFMEMORY : E_FAIL;
          }
          return batch;
        },
        [&](HRESULT) {
          std::set<int> present;
          for (int i = 0; i < static_cast<int>(results.size()); ++i) {
            if (results[i] == S_OK) present.insert(i);
          }
          EXPECT_EQ(ItemCount(), present.size());
          EXPECT_EQ(TagRates(), RatesFor(active ? present : std::set<int>{}, kRate));
          EXPECT_EQ(Delivered(), Handles(present));
          for (int i : present) ASSERT_EQ(subscription->RemoveItem(items[i].Get()), S_OK);
          EXPECT_EQ(ItemCount(), 0u);
          EXPECT_EQ(TagRates(), RatesFor({}, kRate));
        });
  }
}

// The other calls that need memory: each leaves the subscription, its tags and its tasks as they
// were when it fails, and as asked when it succeeds.
TEST_P(SubscriptionAllocationTest, StateChangesAreWholeOrNone) {
  TraceCapture quiet(0);
  const std::set<int> all{0, 1, 2, 3};
  // The subscription's tasks: the update task while active, the keep-alive task while set.
  auto expectTasks = [&](bool active, bool keepAlive) {
    EXPECT_EQ(Scheduler().GetScheduledCount(), (active ? 1 : 0) + (keepAlive ? 1 : 0));
  };
  auto expectActive = [&](bool active, DWORD rate) {
    BOOL state = !active;
    EXPECT_EQ(subscription->GetActive(&state), S_OK);
    EXPECT_EQ(state, active ? TRUE : FALSE);
    EXPECT_EQ(TagRates(), RatesFor(active ? all : std::set<int>{}, rate));
  };

  {
    SCOPED_TRACE("SetActive(TRUE)");
    ForEachAllocationFailure(
        [&] { Renew(all, false); }, [&] { return subscription->SetActive(TRUE); },
        [&](HRESULT hr) {
          expectActive(hr == S_OK, kRate);
          expectTasks(hr == S_OK, false);
          EXPECT_EQ(Delivered(), Handles(all));
        });
  }
  {
    SCOPED_TRACE("SetUpdateRate");
    ForEachAllocationFailure(
        [&] { Renew(all, true); }, [&] { return subscription->SetUpdateRate(kOtherRate); },
        [&](HRESULT hr) {
          DWORD rate = 0;
          EXPECT_EQ(subscription->GetUpdateRate(&rate), S_OK);
          EXPECT_EQ(rate, hr == S_OK ? kOtherRate : kRate);
          expectActive(true, rate);
          expectTasks(true, false);
        });
  }
  {
    SCOPED_TRACE("SetKeepAlive from 0");
    ForEachAllocationFailure(
        [&] {
          Renew(all, true);
          ASSERT_EQ(subscription->SetKeepAlive(0), S_OK);
        },
        [&] { return subscription->SetKeepAlive(kOtherRate); },
        [&](HRESULT hr) {
          DWORD keepAlive = 0;
          EXPECT_EQ(subscription->GetKeepAlive(&keepAlive), S_OK);
          EXPECT_EQ(keepAlive, hr == S_OK ? kOtherRate : 0u);
          expectTasks(true, keepAlive != 0);
        });
  }
  {
    // A keep-alive that is set moves its task in place: changing it needs no memory.
    SCOPED_TRACE("SetKeepAlive from " + std::to_string(kRate));
    Renew(all, true);
    ASSERT_EQ(subscription->SetKeepAlive(kRate), S_OK);
    {
      ScopedNewFailure failure(0, 1000000);
      EXPECT_EQ(subscription->SetKeepAlive(kOtherRate), S_OK);
    }
    DWORD keepAlive = 0;
    EXPECT_EQ(subscription->GetKeepAlive(&keepAlive), S_OK);
    EXPECT_EQ(keepAlive, kOtherRate);
    expectTasks(true, true);
  }
}

// Stopping needs no memory of its own: with every allocation failing, an item leaves, the
// keep-alive and the subscription stop, and the subscription closes.
TEST_P(SubscriptionAllocationTest, StoppingNeedsNoMemory) {
  Renew({0, 1, 2, 3}, true);
  ASSERT_EQ(subscription->SetKeepAlive(kRate), S_OK);
  {
    ScopedNewFailure failure(0, 1000000);
    EXPECT_EQ(subscription->RemoveItem(items[3].Get()), S_OK);
    EXPECT_EQ(subscription->SetKeepAlive(0), S_OK);
    EXPECT_EQ(subscription->SetActive(FALSE), S_OK);
    EXPECT_EQ(subscription->SetActive(TRUE), E_OUTOFMEMORY);
    EXPECT_EQ(subscription->Close(), S_OK);
  }
  EXPECT_EQ(TagRates(), RatesFor({}, kRate));
  EXPECT_EQ(Scheduler().GetScheduledCount(), 0);
  EXPECT_EQ(ItemCount(), 0u);
}

// The first tick and the first refresh of a subscription make room for its records. When they
// cannot, they take nothing: the changes go with the next tick.
TEST_P(SubscriptionAllocationTest, ADeliveryWithoutMemoryTakesNothing) {
  TraceCapture quiet(0);
  const std::set<int> all{0, 1, 2, 3};
  LONG round = 0;  // the items keep their caches from one subscription to the next
  auto changeEvenTags = [&] {
    ++round;
    for (size_t i = 0; i < tags.size(); i += 2) {
      const FILETIME now = FileTimeNow();
      VARIANT v = I4(round * 10 + static_cast<LONG>(i));
      ASSERT_EQ(tags[i]->SetCachedValue(0, &now, &now, OPC_QUALITY_GOOD, &v, S_OK), S_OK);
    }
  };
  auto lastHandles = [&] {
    const auto deliveries = group->Deliveries();
    return deliveries.empty() ? std::set<OPCHANDLE>{}
                              : std::set<OPCHANDLE>(deliveries.back().handles.begin(),
                                                    deliveries.back().handles.end());
  };
  size_t before = 0;
  {
    SCOPED_TRACE("Update");
    ForEachAllocationFailure(
        [&] {
          Renew(all, true);
          changeEvenTags();
          before = group->Deliveries().size();
        },
        [&] { return subscription->Update(); },
        [&](HRESULT hr) {
          ASSERT_EQ(group->Deliveries().size(), before + (hr == S_OK ? 1 : 0));
          if (hr != S_OK) {
            ASSERT_EQ(subscription->Update(), S_OK) << "the changes were kept";
          }
          EXPECT_EQ(lastHandles(), Handles({0, 2}));
        });
  }
  {
    SCOPED_TRACE("Refresh");
    ForEachAllocationFailure(
        [&] {
          Renew(all, true);
          before = group->Deliveries().size();
        },
        [&] { return subscription->Refresh(7); },
        [&](HRESULT hr) {
          const auto deliveries = group->Deliveries();
          ASSERT_EQ(deliveries.size(), before + (hr == S_OK ? 1 : 0));
          if (hr == S_OK) {
            EXPECT_EQ(deliveries.back().transactionId, 7u);
            EXPECT_EQ(lastHandles(), Handles(all));
          }
        });
  }
}

// A tag that refuses a call: the subscription undoes what it did before it and answers the tag's
// failure, and works once the tag does again.
TEST_P(SubscriptionAllocationTest, ATagThatFailsLeavesTheSubscriptionAsItWas) {
  TraceCapture quiet(0);
  const std::set<int> all{0, 1, 2, 3};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(subscription->AddItem(items[i].Get()), S_OK);
  const std::set<int> first{0, 1, 2};

  // Activation of the whole set, the third tag refusing: the first two are deactivated again.
  tags[2]->failActivate = true;
  EXPECT_EQ(subscription->SetActive(TRUE), E_OUTOFMEMORY);
  BOOL active = TRUE;
  ASSERT_EQ(subscription->GetActive(&active), S_OK);
  EXPECT_FALSE(active);
  EXPECT_EQ(TagRates(), RatesFor({}, kRate));
  EXPECT_EQ(Scheduler().GetScheduledCount(), 0);
  tags[2]->failActivate = false;
  ASSERT_EQ(subscription->SetActive(TRUE), S_OK);
  EXPECT_EQ(TagRates(), RatesFor(first, kRate));

  // An item whose tag refuses to join.
  tags[3]->failActivate = true;
  EXPECT_EQ(subscription->AddItem(items[3].Get()), E_OUTOFMEMORY);
  EXPECT_EQ(ItemCount(), 3u);
  EXPECT_EQ(Delivered(), Handles(first));
  tags[3]->failActivate = false;
  ASSERT_EQ(subscription->AddItem(items[3].Get()), S_OK);
  EXPECT_EQ(Delivered(), Handles(all));

  // A rate the third tag refuses: the others go back to the old rate.
  tags[2]->failRateChange = true;
  EXPECT_EQ(subscription->SetUpdateRate(kOtherRate), E_OUTOFMEMORY);
  DWORD rate = 0;
  ASSERT_EQ(subscription->GetUpdateRate(&rate), S_OK);
  EXPECT_EQ(rate, kRate);
  EXPECT_EQ(TagRates(), RatesFor(all, kRate));
  EXPECT_EQ(Scheduler().GetScheduledCount(), 1) << "the task at the new rate is gone";
  tags[2]->failRateChange = false;

  // Deactivations refused: the item stays, the subscription stays active with every tag.
  tags[1]->failDeactivate = true;
  EXPECT_EQ(subscription->RemoveItem(items[1].Get()), E_OUTOFMEMORY);
  EXPECT_EQ(ItemCount(), 4u);
  EXPECT_EQ(subscription->SetActive(FALSE), E_OUTOFMEMORY);
  ASSERT_EQ(subscription->GetActive(&active), S_OK);
  EXPECT_TRUE(active);
  EXPECT_EQ(TagRates(), RatesFor(all, kRate));
  EXPECT_EQ(Delivered(), Handles(all));
  tags[1]->failDeactivate = false;
  ASSERT_EQ(subscription->SetActive(FALSE), S_OK);
  EXPECT_EQ(TagRates(), RatesFor({}, kRate));
}

INSTANTIATE_TEST_SUITE_P(UpdateMethods, SubscriptionAllocationTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return "Method" + std::to_string(info.param); });

}  // namespace
