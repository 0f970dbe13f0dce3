/*
 * Tests how thread priority levels map to Linux nice values, counted from the process nice and
 * clamped to -20..19. It also checks that SetCurrentThreadPriority changes only the calling
 * thread.
 */
#include "platform/sync/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

TEST(ThreadPriority, LevelsMapToNiceValuesWithinRange) {
  struct Case {
    int priority, processNice, nice;
  };
  // HIGHEST is the process nice minus 10: at 5 it gives -5, and at -15 it gives -25, clamped to
  // -20. LOWEST plus 10 at 15 gives 25, clamped to 19. The level 7 maps as HIGHEST does.
  for (const Case& c : {Case{THREAD_PRIORITY_NORMAL, 0, 0}, Case{THREAD_PRIORITY_HIGHEST, 0, -10},
                        Case{THREAD_PRIORITY_ABOVE_NORMAL, 0, -5},
                        Case{THREAD_PRIORITY_LOWEST, 0, 10}, Case{THREAD_PRIORITY_HIGHEST, 5, -5},
                        Case{THREAD_PRIORITY_HIGHEST, -15, -20}, Case{THREAD_PRIORITY_LOWEST, 15, 19},
                        Case{THREAD_PRIORITY_TIME_CRITICAL, 0, -20},
                        Case{THREAD_PRIORITY_IDLE, 0, 19}, Case{7, 0, -10}}) {
    EXPECT_EQ(ThreadPriorityToNice(c.priority, c.processNice), c.nice)
        << c.priority << " at process nice " << c.processNice;
  }
}

// Lowering needs no privilege; the change applies to the calling thread only.
TEST(ThreadPriority, LoweringAppliesToTheCallingThread) {
  const int processNice = getpriority(PRIO_PROCESS, 0);
  int threadNice = 0;
  std::thread([&] {
    int error = -1;
    ASSERT_TRUE(SetCurrentThreadPriority(THREAD_PRIORITY_LOWEST, &error));
    EXPECT_EQ(error, 0);
    // getpriority with the thread id reads that thread's own nice, since Linux keeps nice per
    // thread.
    threadNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  }).join();
  EXPECT_EQ(threadNice, ThreadPriorityToNice(THREAD_PRIORITY_LOWEST, processNice));
  // The process nice read on the main thread is unchanged.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), processNice);
}

}  // namespace
