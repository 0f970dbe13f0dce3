// Allocation failure for the engine's tests. The platform's countdown (taskmem.h) covers task
// memory, objects, events and scheduler records; to make std::bad_alloc come from any container
// of a call as well, this test executable replaces the global operator new
// (new_failure_fixture.cpp): on a thread that asks for it, each operator new is one more
// allocation of the countdown; everywhere else it is the next definition in the process (the
// sanitizer's or the standard library's), whose deletes stay in place. A failure of the
// countdown is recorded as the process running out of memory; the record is cleared before each
// test of the executable.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/com/hresult.h"
#include "platform/com/taskmem.h"

namespace newfailure {

// Set while this thread's operator new takes part in the countdown.
extern thread_local bool t_NewMayFail;

// The countdown for the platform's allocations and this thread's operator new: after
// `succeedFirst` allocations the next `failCount` fail.
class ScopedNewFailure {
 public:
  ScopedNewFailure(size_t succeedFirst, size_t failCount) : m_Platform(succeedFirst, failCount) {
    t_NewMayFail = true;
  }
  ~ScopedNewFailure() { t_NewMayFail = false; }
  ScopedNewFailure(const ScopedNewFailure&) = delete;
  ScopedNewFailure& operator=(const ScopedNewFailure&) = delete;

  // Whether the run reached failing allocation n of a countdown (n, 1): otherwise the failure is
  // still ahead among the next n + 1. Ends the countdown either way.
  bool Reached(size_t n) {
    t_NewMayFail = false;
    for (size_t i = 0; i <= n; ++i) {
      if (AllocationShouldFail()) return false;
    }
    return true;
  }

 private:
  ScopedAllocationFailure m_Platform;
};

// Lets this thread's operator new succeed for its lifetime.
class NewFailurePause {
 public:
  NewFailurePause() : m_Saved(std::exchange(t_NewMayFail, false)) {}
  ~NewFailurePause() { t_NewMayFail = m_Saved; }

 private:
  bool m_Saved;
};

// Runs `operation` with allocation n failing, for n = 0, 1, 2 ... until a run no longer reaches
// the failing allocation. `prepare` runs before and `check` (with the result) after each run,
// both without failures. Each run must answer one of `allowed` or E_OUTOFMEMORY; the last one
// not E_OUTOFMEMORY.
template <class Prepare, class Operation, class Check>
void ForEachAllocationFailure(Prepare prepare, Operation operation, Check check,
                              std::initializer_list<HRESULT> allowed = {S_OK}) {
  for (size_t n = 0;; ++n) {
    ASSERT_LT(n, 20000u) << "the operation never ran to its end";
    prepare();
    HRESULT hr;
    bool reached;
    {
      ScopedNewFailure failure(n, 1);
      hr = operation();
      reached = failure.Reached(n);
    }
    const bool known = hr == E_OUTOFMEMORY || std::find(allowed.begin(), allowed.end(), hr) !=
                                                  allowed.end();
    ASSERT_TRUE(known) << "allocation " << n << ": " << HResultToString(hr);
    SCOPED_TRACE("allocation " + std::to_string(n));
    check(hr);
    if (::testing::Test::HasFatalFailure()) return;
    if (!reached) {
      EXPECT_NE(hr, E_OUTOFMEMORY) << "no allocation failed, yet the call did";
      EXPECT_GT(n, 0u) << "the call allocated nothing";
      return;
    }
  }
}

}  // namespace newfailure
