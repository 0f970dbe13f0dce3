/*
 * Reports failed assertions. Each one is traced first. Then it is either recorded while an
 * AssertionRecorder lives, or, when aborting is switched on, printed to stderr before the process
 * aborts. Recorders nest by a count and share one record list.
 */
#include "platform/trace/assert.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/trace/trace.h"

namespace {

std::atomic<bool> g_Abort{false};
std::mutex g_RecorderMutex;
int g_Recorders = 0;                    // guarded by g_RecorderMutex
std::vector<std::string> g_Recorded;    // guarded by g_RecorderMutex

}  // namespace

void SetAssertionsAbort(bool abort) { g_Abort.store(abort); }

void AssertionFailed(const char* expression, const char* file, int line) {
  OTraceMsg msg;
  if (msg.BeginTrace(0, file, line)) msg.TraceMsg("Assertion failed: %s", expression);
  {
    std::lock_guard lock(g_RecorderMutex);
    // While any recorder lives, a failure is recorded and never aborts, even when aborting is
    // switched on.
    if (g_Recorders > 0) {
      g_Recorded.emplace_back(expression);
      return;
    }
  }
  if (g_Abort.load()) {
    std::fprintf(stderr, "%s:%d: broken invariant: %s\n", file, line, expression);
    std::abort();
  }
}

AssertionRecorder::AssertionRecorder() {
  std::lock_guard lock(g_RecorderMutex);
  // Only the outermost recorder clears the list, so a nested recorder also sees what the outer one
  // has already recorded.
  if (g_Recorders++ == 0) g_Recorded.clear();
}

AssertionRecorder::~AssertionRecorder() {
  std::lock_guard lock(g_RecorderMutex);
  --g_Recorders;
}

std::vector<std::string> AssertionRecorder::Expressions() const {
  std::lock_guard lock(g_RecorderMutex);
  return g_Recorded;
}

size_t AssertionRecorder::Count(const std::string& expression) const {
  std::lock_guard lock(g_RecorderMutex);
  return static_cast<size_t>(std::count(g_Recorded.begin(), g_Recorded.end(), expression));
}
