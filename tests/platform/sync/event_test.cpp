#include "platform/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/wait.h"
#include "tests/platform/sync/wait_until.h"

namespace {

TEST(Event, ManualStaysSignalledAutoIsTakenByOneWait) {
  struct Case {
    BOOL manualReset;
    DWORD secondWait;
  };
  for (const Case& c : {Case{TRUE, WAIT_OBJECT_0}, Case{FALSE, WAIT_TIMEOUT}}) {
    SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
    CEvent event;
    ASSERT_TRUE(event.Create(c.manualReset));
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "created not signalled";
    ASSERT_TRUE(event.Set());
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), c.secondWait);
    ASSERT_TRUE(event.Set());
    ASSERT_TRUE(event.Reset());
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "reset";
  }
}

// Several threads block on the event; each Set of an auto-reset event lets exactly one through,
// one Set of a manual-reset event lets all through.
TEST(Event, SetReleasesBlockedWaits) {
  for (BOOL manualReset : {TRUE, FALSE}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    CEvent event;
    ASSERT_TRUE(event.Create(manualReset));
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        EXPECT_EQ(event.Wait(INFINITE), WAIT_OBJECT_0);
        ++released;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return event.GetHandle()->WaitCount() == 3; }));
    event.Set();
    if (manualReset) {
      EXPECT_TRUE(WaitUntil([&] { return released == 3; }));
    } else {
      for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(WaitUntil([&] { return released == expected; }));
        // The others stay blocked until the next Set.
        EXPECT_TRUE(WaitUntil([&] { return event.GetHandle()->WaitCount() == size_t(3 - expected); }));
        EXPECT_EQ(released, expected);
        if (expected < 3) event.Set();
      }
    }
    for (auto& t : waiters) t.join();
  }
}

// A pulse releases the waits in progress (all, or one for auto reset), leaves the event not
// signalled, and does nothing for a wait that begins afterwards.
TEST(Event, PulseReleasesOnlyWaitsInProgress) {
  struct Case {
    BOOL manualReset;
    int releasedByOnePulse;
  };
  for (const Case& c : {Case{TRUE, 3}, Case{FALSE, 1}}) {
    SCOPED_TRACE(c.manualReset ? "manual reset" : "auto reset");
    CEvent event;
    ASSERT_TRUE(event.Create(c.manualReset));
    ASSERT_TRUE(event.Pulse());
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "a pulse without waits is lost";

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        EXPECT_EQ(event.Wait(INFINITE), WAIT_OBJECT_0);
        ++released;
      });
    }
    ASSERT_TRUE(WaitUntil([&] { return event.GetHandle()->WaitCount() == 3; }));
    event.Pulse();
    ASSERT_TRUE(WaitUntil([&] { return released == c.releasedByOnePulse; }));
    EXPECT_EQ(event.GetHandle()->WaitCount(), size_t(3 - c.releasedByOnePulse));
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "not signalled after the pulse";
    while (released < 3) {
      event.Pulse();
      std::this_thread::yield();
    }
    for (auto& t : waiters) t.join();
  }
}

}  // namespace
