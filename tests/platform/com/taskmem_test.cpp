/*
 * Tests the task memory allocator and its failure injection. It covers CoTaskMemAlloc, Realloc and
 * Free, ScopedAllocationFailure's counts of allocations to let through and then to fail, and the
 * shared out-of-memory record that each failure path sets. Because that record is shared, the last
 * test clears it before each case.
 */
#include "platform/com/taskmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <vector>

TEST(TaskMemory, AllocReallocFree) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(16));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789abcdef", 16);
  // Growing the block to 64 bytes keeps its first 16 bytes.
  block = static_cast<char*>(CoTaskMemRealloc(block, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "0123456789abcdef", 16), 0);
  CoTaskMemFree(block);
  CoTaskMemFree(nullptr);
  // A zero-byte request still yields a non-null block, which must be freed.
  void* empty = CoTaskMemAlloc(0);
  EXPECT_NE(empty, nullptr);
  CoTaskMemFree(empty);
}

TEST(TaskMemory, InjectedFailuresFollowTheCountdown) {
  // Allocation n (1-based) fails for n = 3 and 4; the rest succeed.
  ScopedAllocationFailure failure(2, 2);
  std::vector<bool> results;
  for (int i = 0; i < 6; ++i) {
    void* p = CoTaskMemAlloc(8);
    results.push_back(p != nullptr);
    // Freeing a null result is accepted, so every iteration frees without checking.
    CoTaskMemFree(p);
  }
  EXPECT_EQ(results, (std::vector<bool>{true, true, false, false, true, true}));
}

TEST(TaskMemory, ReallocFailureKeepsTheBlock) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abc", 4);
  {
    ScopedAllocationFailure failure(0, 1);
    // A failed reallocation returns null but leaves the original block valid and unchanged.
    EXPECT_EQ(CoTaskMemRealloc(block, 4096), nullptr);
  }
  EXPECT_STREQ(block, "abc");
  CoTaskMemFree(block);
}

TEST(TaskMemory, InjectionEndsWithItsScope) {
  { ScopedAllocationFailure failure(0, 100); }
  void* p = CoTaskMemAlloc(8);
  EXPECT_NE(p, nullptr);
  CoTaskMemFree(p);
}

TEST(TaskMemory, EveryAllocationFailureIsRecordedAsOutOfMemory) {
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"injected task memory",
       [] {
         ScopedAllocationFailure failure(0, 1);
         EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
       }},
      {"TryAllocate, injected",
       [] {
         ScopedAllocationFailure failure(0, 1);
         EXPECT_EQ(TryAllocate([] {}), E_OUTOFMEMORY);
       }},
      {"TryAllocate, thrown", [] { EXPECT_EQ(TryAllocate([] { throw std::bad_alloc(); }), E_OUTOFMEMORY); }},
      // What operator new calls when it finds no memory, before it gives up.
      {"operator new's handler",
       [] {
         // The installed new-handler must throw std::bad_alloc, and calling it also sets the
         // record.
         std::new_handler handler = std::get_new_handler();
         ASSERT_NE(handler, nullptr);
         EXPECT_THROW(handler(), std::bad_alloc);
       }},
      {"a result handed on", [] { EXPECT_EQ(NoteOutOfMemory(E_OUTOFMEMORY), E_OUTOFMEMORY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the record before each case shows that the case itself set it.
    ClearOutOfMemoryRecordForTests();
    c.fail();
    EXPECT_TRUE(IsOutOfMemoryRecorded());
  }
  // Neither success nor another error records anything.
  ClearOutOfMemoryRecordForTests();
  CoTaskMemFree(CoTaskMemAlloc(8));
  EXPECT_EQ(TryAllocate([] {}), S_OK);
  // NoteOutOfMemory returns its argument unchanged and records only E_OUTOFMEMORY.
  EXPECT_EQ(NoteOutOfMemory(E_FAIL), E_FAIL);
  EXPECT_FALSE(IsOutOfMemoryRecorded());
}
