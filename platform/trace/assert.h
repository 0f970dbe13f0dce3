// Broken invariants. A failed ZV_ASSERT traces "Assertion failed: <expression>" at level 0 with
// its source location and execution goes on; it is never reported to a client. Test runs switch
// on aborting so that a broken invariant fails the run, and tests that break an invariant on
// purpose record it with AssertionRecorder.
#pragma once

#include <string>
#include <vector>

void AssertionFailed(const char* expression, const char* file, int line);

// When set, a failed assertion aborts the process after tracing (unless a recorder is active).
void SetAssertionsAbort(bool abort);

#define ZV_ASSERT(expr)                                                     \
  do {                                                                      \
    if (!(expr)) ::AssertionFailed(#expr, __FILE__, __LINE__);              \
  } while (0)

// Records failed assertions of every thread instead of aborting, while it lives.
class AssertionRecorder {
 public:
  AssertionRecorder();
  ~AssertionRecorder();
  AssertionRecorder(const AssertionRecorder&) = delete;
  AssertionRecorder& operator=(const AssertionRecorder&) = delete;

  std::vector<std::string> Expressions() const;
  size_t Count(const std::string& expression) const;
};
