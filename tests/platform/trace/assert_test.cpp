// Broken invariants: traced with their expression at level 0, recorded by a recorder, and
// fatal in a test run without one.
#include "platform/trace/assert.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/trace/trace.h"

namespace {

TEST(Assertions, RecorderCapturesTheExpressionAndTheTraceLine) {
  TraceCapture capture(0);
  AssertionRecorder recorder;
  int m_AddressCount = 300;
  const int line = __LINE__ + 1;
  ZV_ASSERT(m_AddressCount <= 256);

  EXPECT_EQ(recorder.Expressions(), std::vector<std::string>{"m_AddressCount <= 256"});
  EXPECT_EQ(recorder.Count("m_AddressCount <= 256"), 1u);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(records[0].text, "Assertion failed: m_AddressCount <= 256");
  EXPECT_STREQ(records[0].file, __FILE__);
  EXPECT_EQ(records[0].line, line);
}

TEST(Assertions, AHoldingInvariantIsEvaluatedOnceAndLeavesNoTrace) {
  TraceCapture capture;
  AssertionRecorder recorder;
  int evaluations = 0;
  ZV_ASSERT(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
  EXPECT_TRUE(recorder.Expressions().empty());
  EXPECT_TRUE(capture.Records().empty());
}

TEST(Assertions, RecorderSeesEveryThread) {
  AssertionRecorder recorder;
  std::thread other([] {
    void* m_Device = nullptr;
    ZV_ASSERT(m_Device != NULL);
  });
  other.join();
  EXPECT_EQ(recorder.Count("m_Device != NULL"), 1u);
}

// Test runs abort on a broken invariant that no recorder expects.
TEST(AssertionsDeathTest, WithoutARecorderTheTestRunAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetAssertionsAbort(true);
        int m_CommStateLock = 0;
        ZV_ASSERT(m_CommStateLock != 0);
      },
      "broken invariant: m_CommStateLock != 0");
}

// In the server a broken invariant is traced and execution goes on; nothing reaches a client.
TEST(Assertions, WithoutAbortExecutionGoesOn) {
  TraceCapture capture(0);
  SetAssertionsAbort(false);
  ZV_ASSERT(1 + 1 == 3);
  SetAssertionsAbort(true);
  EXPECT_EQ(capture.Texts(), std::vector<std::string>{"Assertion failed: 1 + 1 == 3"});
}

}  // namespace
