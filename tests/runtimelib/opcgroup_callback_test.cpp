// Call-backs that re-enter: a client that changes or removes its group from inside OnDataChange,
// on the delivering thread or on another thread while the delivering thread waits (as the object
// broker delivers), gets its answer, and no call-back begins after the call returned. And clients
// that add and remove groups and items while the subscriptions deliver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/platform/sync/wait_until.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;
using enginetest::I4;

// The call a client makes from inside `OnDataChange`.
enum class Action { Deactivate, DeactivateItems, Remove, RemoveItems, ChangeRate, StopKeepAlive };

// `expected` is the HRESULT the call must return; `stopsDeliveries` says no call-back of the group
// may begin after the call returned; otherwise more than two call-backs must arrive.
struct CallbackCase {
  const char* name;
  Action action;
  bool otherThread;  // the call runs on another thread while the call-back waits for it
  HRESULT expected;
  bool stopsDeliveries;
};

class CallbackTest : public ::testing::TestWithParam<CallbackCase> {
 protected:
  // Both groups read Plant.Count at 10 ms; the fence group is advised here and keeps receiving
  // after the call, which shows time passed; the client group's sink is advised in the test, after
  // its hook is set.
  void SetUp() override {
    ASSERT_TRUE(engine.AddPlant());
    ASSERT_EQ(CreateComObject(&sink), S_OK);
    ASSERT_EQ(CreateComObject(&fenceSink), S_OK);
    // `groupHandle` receives the server handle that `Run` passes to `RemoveGroup`.
    group = engine.AddGroup(u"Client", TRUE, 10, 1, 0.0f, &groupHandle);
    fence = engine.AddGroup(u"Fence", TRUE, 10, 2);
    ASSERT_TRUE(group && fence);
    ASSERT_NE(Advise(fence.Get(), fenceSink.Get()), 0u);
    const AddResult added = AddItems(group.Get(), {{u"Plant.Count", 1}});
    ASSERT_EQ(added.hr, S_OK);
    // The server handle that DeactivateItems and RemoveItems act on.
    itemHandle = added.results[0].hServer;
    ASSERT_EQ(AddItems(fence.Get(), {{u"Plant.Count", 1}}).hr, S_OK);
  }

  // Changes the device's value until `condition` holds (a change a millisecond).
  bool KeepChangingUntil(const std::function<bool()>& condition) {
    // Each poll of `WaitUntil` first sets a new device value (101, 102, … from `m_Value` at 100),
    // so a change is always pending while the condition is checked.
    return WaitUntil([&] {
      engine.as->device->Set(u"Plant.Count", I4(++m_Value));
      return condition();
    });
  }

  // Makes the call of `action` on the client group and returns its HRESULT; E_UNEXPECTED for an
  // action the switch does not handle.
  HRESULT Run(Action action) {
    DWORD revised = 0;
    switch (action) {
      case Action::Deactivate: {
        // Only the active state is passed; the other null arguments leave the rest of the group
        // state as it was.
        BOOL inactive = FALSE;
        return As<IOPCGroupStateMgt>(group.Get())
            ->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr);
      }
      case Action::DeactivateItems:
        return SetActiveState(group.Get(), {itemHandle}, FALSE).hr;
      case Action::Remove:
        // Not forced: the cases expect OPC_S_INUSE, as `group` still holds a reference.
        return engine.server->RemoveGroup(groupHandle, FALSE);
      case Action::RemoveItems:
        return RemoveItems(group.Get(), {itemHandle}).hr;
      case Action::ChangeRate: {
        // 15 ms instead of 10: deliveries go on, so these cases expect more call-backs rather than
        // none after the call.
        DWORD rate = 15;
        return As<IOPCGroupStateMgt>(group.Get())
            ->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
      case Action::StopKeepAlive:
        // A keep-alive of 0 switches keep-alive off; deliveries of changed values go on.
        return As<IOPCGroupStateMgt2>(group.Get())->SetKeepAlive(0, &revised);
    }
    return E_UNEXPECTED;
  }

  GroupEngine engine;
  ComPtr<TestSink> sink, fenceSink;
  ComPtr<IOPCItemMgt> group, fence;
  OPCHANDLE groupHandle = 0;
  OPCHANDLE itemHandle = 0;

 private:
  LONG m_Value = 100;
};

TEST_P(CallbackTest, TheCallReturnsAndNoCallBackBeginsAfterIt) {
  const CallbackCase& c = GetParam();
  // Atomic because the call-back or the other thread writes them while the test thread polls;
  // `returned` is read only after `done` is seen true.
  std::atomic<bool> done{false};
  std::atomic<HRESULT> result{E_UNEXPECTED};
  Clock::time_point returned{};
  std::atomic<int> runs{0};
  // Acts inside the second call-back (index 1) only, and only once, because `runs` counts every
  // entry at that index.
  sink->inside = [&](const Callback&, size_t index) {
    if (index != 1 || runs++ != 0) return;  // from inside the second call-back, once
    if (c.otherThread) {
      // The delivering thread blocks in `join` while the call runs elsewhere, as when the object
      // broker delivers.
      std::thread other([&] { result = Run(c.action); });
      other.join();
    } else {
      result = Run(c.action);
    }
    // Taken right after the call returned; every later entry time is compared against it.
    returned = Clock::now();
    done = true;
  };
  // Advised only after `inside` is set, so the hook sees every call-back from the first.
  ASSERT_NE(Advise(group.Get(), sink.Get()), 0u);
  ASSERT_TRUE(KeepChangingUntil([&] { return done.load(); }));
  EXPECT_EQ(result.load(), c.expected);

  // Time passes and values change: the fence group keeps receiving them.
  const size_t fenceBefore = fenceSink->Count();
  // Five more fence call-backs show that values kept changing and were delivered after the call.
  ASSERT_TRUE(KeepChangingUntil([&] { return fenceSink->Count() >= fenceBefore + 5; }));
  const auto callbacks = sink->Callbacks();
  // For the stopping cases each recorded entry time must be no later than `returned`; for the
  // others more than the two call-backs before the call must arrive.
  if (c.stopsDeliveries) {
    for (size_t i = 0; i < callbacks.size(); ++i) {
      EXPECT_LE(callbacks[i].entered, returned) << "call-back " << i << " began after the call";
    }
  } else {
    EXPECT_GT(callbacks.size(), 2u);
  }
  // After a removal the group object answers E_FAIL, and only the fence group remains in the
  // server.
  if (c.action == Action::Remove) {
    DWORD revised = 0;
    EXPECT_EQ(As<IOPCGroupStateMgt>(group.Get())
                  ->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_FAIL);
    EXPECT_EQ(engine.server->GroupCount(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackTest,
    ::testing::Values(
        CallbackCase{"DeactivateHere", Action::Deactivate, false, S_OK, true},
        CallbackCase{"DeactivateElsewhere", Action::Deactivate, true, S_OK, true},
        CallbackCase{"DeactivateItemsElsewhere", Action::DeactivateItems, true, S_OK, true},
        CallbackCase{"RemoveHere", Action::Remove, false, OPC_S_INUSE, true},
        CallbackCase{"RemoveElsewhere", Action::Remove, true, OPC_S_INUSE, true},
        CallbackCase{"RemoveItemsElsewhere", Action::RemoveItems, true, S_OK, true},
        CallbackCase{"ChangeRateElsewhere", Action::ChangeRate, true, S_OK, false},
        CallbackCase{"StopKeepAliveElsewhere", Action::StopKeepAlive, true, S_OK, false}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return std::string(info.param.name); });

// Clients add and remove groups and items, change states and read while the subscriptions
// deliver and the device keeps changing (the ThreadSanitizer run checks the locking).
TEST(GroupConcurrencyTest, ClientsChangeGroupsWhileSubscriptionsDeliver) {
  // A device thread changes two values every millisecond while three clients each run 15 rounds on
  // their own group.
  GroupEngine engine;
  ASSERT_TRUE(engine.AddPlant());
  std::atomic<bool> stop{false};
  std::thread device([&] {
    for (LONG value = 0; !stop; ++value) {
      engine.as->device->Set(u"Plant.Count", I4(value));
      engine.as->device->Set(u"Plant.Level", R8(value % 1000));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::atomic<int> failures{0};
  auto client = [&](int index) {
    auto check = [&](HRESULT hr) {
      if (FAILED(hr)) ++failures;
    };
    for (int round = 0; round < 15; ++round) {
      std::string text = std::to_string(index);
      text += '_';
      text += std::to_string(round);
      OPCHANDLE handle = 0;
      const ComPtr<IOPCItemMgt> group =
          engine.AddGroup(WString(text.begin(), text.end()), TRUE, 2 + index, 1, 0.0f, &handle);
      if (!group) {
        ++failures;
        continue;
      }
      ComPtr<TestSink> sink;
      check(CreateComObject(&sink));
      if (Advise(group.Get(), sink.Get()) == 0) ++failures;
      const AddResult added = AddItems(
          group.Get(), {{u"Plant.Count", 1}, {u"Plant.Level", 2}, {u"Plant.Count", 3, FALSE}});
      check(added.hr);
      if (added.results.size() != 3) continue;
      (void)sink->WaitFor([](const std::vector<Callback>& callbacks) { return !callbacks.empty(); },
                          std::chrono::seconds(5));
      // Activates the first item and the inactive third one.
      check(SetActiveState(group.Get(), {added.results[0].hServer, added.results[2].hServer}, TRUE).hr);
      // MaxAge 0 reads the device, 10 a recent cache, INFINITE the cache.
      check(ReadMaxAge(As<IOPCSyncIO2>(group.Get()).Get(), added.Handles(), {0, 10, INFINITE}).hr);
      DWORD rate = 5, revised = 0;
      check(As<IOPCGroupStateMgt>(group.Get())
                ->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr));
      check(RemoveItems(group.Get(), {added.results[1].hServer}).hr);
      // Forced removal, while `group` still holds a reference.
      check(engine.server->RemoveGroup(handle, TRUE));
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) clients.emplace_back(client, i);
  for (std::thread& thread : clients) thread.join();
  // Set only after every client joined, so values keep changing for every round.
  stop = true;
  device.join();
  // No call failed, no group is left, and the Plant.Count tag's usage is back to 0 after every
  // item that used it was removed.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(engine.server->GroupCount(), 0u);
  LONG usage = -1;
  ASSERT_EQ(engine.Tag(u"Plant.Count")->GetUsageCount(&usage), S_OK);
  EXPECT_EQ(usage, 0);
}

}  // namespace
