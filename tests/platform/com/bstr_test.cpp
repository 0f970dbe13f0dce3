/*
 * Exercises the length-prefixed string helpers. Allocation stores a DWORD byte count just before
 * the returned pointer and a zero code unit after the text, and length, view, reallocation and the
 * owning BStr holder all read that prefix. A null BSTR reads as the empty string in every reader
 * here. ScopedAllocationFailure makes chosen allocations fail, so each entry point can be seen
 * returning null or false while an earlier string stays intact.
 */
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/taskmem.h"

namespace {

// Reads the byte count stored in the four bytes just before the text pointer, using memcpy rather
// than a typed DWORD access.
DWORD PrefixOf(BSTR text) {
  DWORD prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(text) - sizeof(DWORD), sizeof(prefix));
  return prefix;
}

}  // namespace

TEST(BStr, LengthPrefixedAndZeroTerminated) {
  BSTR text = SysAllocString(u"abc");
  ASSERT_NE(text, nullptr);
  // Three code units of two bytes each give a prefix of 6. SysStringByteLen returns that as is,
  // and SysStringLen halves it to 3.
  EXPECT_EQ(PrefixOf(text), 6u);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(SysStringByteLen(text), 6u);
  EXPECT_EQ(text[3], u'\0');
  EXPECT_EQ(BStrView(text), u"abc");
  SysFreeString(text);

  // Embedded NULs are part of the text; the prefix, not the terminator, gives the length.
  text = SysAllocStringLen(u"a\0b", 3);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(BStrView(text), WStringView(u"a\0b", 3));
  SysFreeString(text);

  // Without a source the text is zero-filled.
  text = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(BStrView(text), WStringView(u"\0\0\0\0", 4));
  SysFreeString(text);

  text = SysAllocString(u"");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 0u);
  EXPECT_EQ(text[0], u'\0');
  SysFreeString(text);
}

TEST(BStr, OddByteLengthKeepsAWholeTerminator) {
  // A byte length of 3 is kept in full, while the character length is 3 / 2 = 1 by integer
  // division.
  BSTR text = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringByteLen(text), 3u);
  EXPECT_EQ(SysStringLen(text), 1u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  // Byte 3 fills the rest of the half-used second code unit with zero.
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(text[2], u'\0');  // the first whole code unit after the text
  SysFreeString(text);
}

TEST(BStr, NullIsTheEmptyString) {
  // A null source yields a null BSTR rather than an empty allocation, and SysFreeString accepts
  // null.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(BStrView(nullptr).empty());
  SysFreeString(nullptr);
}

TEST(BStr, RefusesLengthsThePrefixCannotHold) {
  // 0x7FFFFFFF code units double to 0xFFFFFFFE bytes, and adding the prefix and terminator passes
  // 32 bits; a byte length of 0xFFFFFFFF passes it with anything added. Both calls must return
  // null.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFF), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFF), nullptr);
}

TEST(BStr, ReallocationCopiesBeforeFreeing) {
  BSTR text = SysAllocString(u"abcdef");
  // The source points into the string being replaced, so its text has to be copied before the old
  // block is released; the result is cdef.
  ASSERT_TRUE(SysReAllocString(&text, text + 2));  // the source lies inside the old string
  EXPECT_EQ(BStrView(text), u"cdef");
  ASSERT_TRUE(SysReAllocStringLen(&text, text, 2));
  EXPECT_EQ(BStrView(text), u"cd");
  // A null source leaves a null string and still succeeds, while a null out-parameter is refused
  // with false.
  ASSERT_TRUE(SysReAllocString(&text, nullptr));
  EXPECT_EQ(text, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
  EXPECT_FALSE(SysReAllocStringLen(nullptr, u"x", 1));
}

TEST(BStr, AllocationFailureReturnsNullAndKeepsTheOldString) {
  {
    // Under (0, 1) no allocation is let through first and one fails, so the first allocation
    // inside the scope returns null.
    ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(SysAllocString(u"abc"), nullptr);
  }
  {
    ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(SysAllocStringLen(u"abc", 3), nullptr);
  }
  {
    ScopedAllocationFailure failure(0, 1);
    EXPECT_EQ(SysAllocStringByteLen("abc", 3), nullptr);
  }
  BSTR text = SysAllocString(u"old");
  {
    ScopedAllocationFailure failure(0, 1);
    // The failed reallocation returns false and leaves text pointing at the old string, which is
    // still freed afterwards.
    EXPECT_FALSE(SysReAllocString(&text, u"new"));
  }
  EXPECT_EQ(BStrView(text), u"old");
  SysFreeString(text);
}

TEST(BStr, HolderOwnsOneString) {
  BStr held = BStr::FromView(u"first");
  ASSERT_NE(held.Get(), nullptr);
  EXPECT_EQ(held.View(), u"first");
  EXPECT_EQ(held.Length(), 5u);

  // Attach frees the string held before and takes ownership of the one passed in.
  held.Attach(SysAllocString(u"second"));  // frees "first"
  EXPECT_EQ(held.View(), u"second");

  // Moving leaves the source holder null, so only one holder ever frees the string.
  BStr moved(std::move(held));
  EXPECT_EQ(held.Get(), nullptr);
  EXPECT_EQ(moved.View(), u"second");
  held = std::move(moved);
  EXPECT_EQ(held.View(), u"second");

  // An out-parameter receives a new string after the old one is freed.
  BSTR* out = held.ReleaseAndGetAddressOf();
  // ReleaseAndGetAddressOf frees the held string and hands back the emptied slot. A callee can
  // then write a new string there, which the holder owns.
  EXPECT_EQ(*out, nullptr);
  *out = SysAllocString(u"third");
  EXPECT_EQ(held.View(), u"third");

  // Detach hands ownership to the caller, which must free the string itself.
  BSTR detached = held.Detach();
  EXPECT_EQ(held.Get(), nullptr);
  SysFreeString(detached);

  // With the only allocation failing, FromView yields an empty holder instead of a string.
  ScopedAllocationFailure failure(0, 1);
  EXPECT_EQ(BStr::FromView(u"x").Get(), nullptr);
}
