#include <gtest/gtest.h>

#include "platform/trace/assert.h"

int main(int argc, char** argv) {
  // A broken invariant anywhere in a test run is a failure, unless the test records it.
  SetAssertionsAbort(true);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
