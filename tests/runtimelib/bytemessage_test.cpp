// The byte message: position, overwrite-or-append, byte order, copies and the frame text.
#include "runtimelib/bytemessage.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/com/taskmem.h"

namespace {

// Copies exactly the message's size in bytes from the start of its data; an empty message gives an
// empty vector.
std::vector<BYTE> Bytes(const CByteMessage& message) {
  return {message.GetData(), message.GetData() + message.GetSize()};
}

// Writes the bytes one at a time, so the position ends at the size. A failing write is reported
// through EXPECT, but the message is still returned.
CByteMessage Filled(std::vector<BYTE> bytes, bool bigEndian = true) {
  CByteMessage message(bigEndian);
  for (BYTE b : bytes) EXPECT_EQ(message.WriteByte(b), S_OK);
  return message;
}

TEST(ByteMessage, WritesOverwriteBelowTheSizeAndAppendAtIt) {
  // The 4 here is a capacity, not a size.
  CByteMessage message(true, 4);
  EXPECT_EQ(message.GetSize(), 0u);  // the capacity is only a hint
  ASSERT_EQ(message.WriteByte(0x01), S_OK);
  // Big-endian order, so 0x0203 is written as 02 03.
  ASSERT_EQ(message.WriteWord(0x0203), S_OK);
  EXPECT_EQ(Bytes(message), (std::vector<BYTE>{0x01, 0x02, 0x03}));
  EXPECT_EQ(message.GetPosition(), 3u);

  ASSERT_EQ(message.SetPosition(2), S_OK);
  // Writing at position 2 of a 3-byte message overwrites 0x03 with 0xAA and appends 0xBB, making
  // the size 4.
  ASSERT_EQ(message.WriteWord(0xAABB), S_OK);  // overwrites one byte, appends one
  EXPECT_EQ(Bytes(message), (std::vector<BYTE>{0x01, 0x02, 0xAA, 0xBB}));
  EXPECT_EQ(message.GetPosition(), 4u);

  EXPECT_EQ(message.SetPosition(4), S_OK);  // the size itself is a valid position
  // Valid positions run from 0 to the size. Out of range, the call gives E_INVALIDARG and the
  // position stays where it was.
  EXPECT_EQ(message.SetPosition(5), E_INVALIDARG);
  EXPECT_EQ(message.GetPosition(), 4u);

  message.Clear();
  EXPECT_EQ(message.GetSize(), 0u);
  EXPECT_EQ(message.GetPosition(), 0u);
}

TEST(ByteMessage, ByteOrderIsFixedAtCreation) {
  struct Case {
    bool bigEndian;
    std::vector<BYTE> bytes;
  };
  // The same word 0x1234 is stored as 12 34 or 34 12 depending on the order chosen at
  // construction. Reads then reverse it again.
  for (const Case& c : {Case{true, {0x12, 0x34}}, Case{false, {0x34, 0x12}}}) {
    SCOPED_TRACE(c.bigEndian ? "big-endian" : "little-endian");
    CByteMessage message(c.bigEndian);
    ASSERT_EQ(message.WriteWord(0x1234), S_OK);
    EXPECT_EQ(Bytes(message), c.bytes);
    WORD word = 0;
    // The write left the position at 2, so it is reset before reading the word back.
    message.ResetPosition();
    ASSERT_EQ(message.ReadWord(&word), S_OK);
    EXPECT_EQ(word, 0x1234);
    ASSERT_EQ(message.ReadWordAt(0, &word), S_OK);
    EXPECT_EQ(word, 0x1234);
  }
}

TEST(ByteMessage, ReadsStopAtTheEndAndIndexedReadsKeepThePosition) {
  CByteMessage message = Filled({0x10, 0x20, 0x30});
  BYTE byte = 0;
  WORD word = 0;
  ASSERT_EQ(message.SetPosition(1), S_OK);
  EXPECT_EQ(message.ReadByteAt(0, &byte), S_OK);
  EXPECT_EQ(byte, 0x10);
  // Reads the bytes at indexes 1 and 2 in big-endian order, giving 0x2030, without moving the
  // position.
  EXPECT_EQ(message.ReadWordAt(1, &word), S_OK);
  EXPECT_EQ(word, 0x2030);
  EXPECT_EQ(message.GetPosition(), 1u);

  // An index equal to the size is already past the end.
  EXPECT_EQ(message.ReadByteAt(3, &byte), E_FAIL);
  EXPECT_EQ(message.ReadWordAt(2, &word), E_FAIL);  // one byte short
  // An index at the top of size_t, where adding the word's width would wrap, also fails.
  EXPECT_EQ(message.ReadWordAt(SIZE_MAX, &word), E_FAIL);

  ASSERT_EQ(message.SetPosition(2), S_OK);
  EXPECT_EQ(message.ReadWord(&word), E_FAIL);
  EXPECT_EQ(message.GetPosition(), 2u);  // a failed read does not move
  EXPECT_EQ(message.ReadByte(&byte), S_OK);
  EXPECT_EQ(byte, 0x30);
  EXPECT_EQ(message.ReadByte(&byte), E_FAIL);
  EXPECT_EQ(message.GetPosition(), 3u);
}

TEST(ByteMessage, CopiesFromAnotherMessagesPosition) {
  CByteMessage source = Filled({1, 2, 3, 4, 5});
  CByteMessage target = Filled({9, 9, 9});
  ASSERT_EQ(source.SetPosition(1), S_OK);
  ASSERT_EQ(target.SetPosition(2), S_OK);
  // Copies 3 bytes from source position 1 (2, 3, 4) into target position 2: it overwrites the last
  // 9 and appends two bytes. Both positions advance by 3.
  ASSERT_EQ(target.CopyFrom(source, 3), S_OK);
  EXPECT_EQ(Bytes(target), (std::vector<BYTE>{9, 9, 2, 3, 4}));
  EXPECT_EQ(source.GetPosition(), 4u);
  EXPECT_EQ(target.GetPosition(), 5u);

  // With the source at 4 of 5, only one byte is left. The copy fails whole and changes neither
  // message.
  EXPECT_EQ(target.CopyFrom(source, 2), E_FAIL);  // only one byte left
  EXPECT_EQ(Bytes(target), (std::vector<BYTE>{9, 9, 2, 3, 4}));
  EXPECT_EQ(source.GetPosition(), 4u);
}

TEST(ByteMessage, FrameText) {
  struct Case {
    std::vector<BYTE> bytes;
    const char* text;
  };
  // The text is the byte count, ": ", then lowercase two-digit hex bytes separated by spaces. An
  // empty message gives "0: ".
  const Case cases[] = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}, "8: 01 03 00 00 00 01 84 0a"},
      {{0xFF}, "1: ff"},
      {{}, "0: "},
  };
  for (const Case& c : cases) EXPECT_EQ(Filled(c.bytes).FormatText(), c.text);
  std::vector<BYTE> many(300, 0xAB);
  const std::string text = Filled(many).FormatText();
  EXPECT_EQ(text.rfind("300: ab ab", 0), 0u);
  // 5 is the length of "300: ", and each byte adds "ab " except the last, which has no trailing
  // space: 5 + 900 - 1 = 904.
  EXPECT_EQ(text.size(), 5 + 300 * 3 - 1);
}

TEST(ByteMessage, AllocationFailures) {
  std::unique_ptr<CByteMessage> message;
  {
    ScopedAllocationFailure fail(0, 1);
    // When creation fails, the out pointer is left null.
    EXPECT_EQ(CByteMessage::Create(8, true, &message), E_OUTOFMEMORY);
    EXPECT_EQ(message, nullptr);
  }
  // Capacity 2: the first two bytes fit without growing.
  ASSERT_EQ(CByteMessage::Create(2, true, &message), S_OK);
  {
    // Within the capacity nothing is allocated; growing past it is, and fails whole.
    ScopedAllocationFailure fail(0, 10);
    EXPECT_EQ(message->WriteByte(1), S_OK);
    // The byte at position 1 plus this word would need 3 bytes. Growth fails and nothing of the
    // word is written, as the contents after the block show.
    EXPECT_EQ(message->WriteWord(0x0203), E_OUTOFMEMORY);
    EXPECT_EQ(message->WriteByte(2), S_OK);
    // The size is now 2, equal to the capacity, so every further append must grow and fails.
    EXPECT_EQ(message->WriteByte(3), E_OUTOFMEMORY);
    EXPECT_EQ(message->WriteWord(0x0405), E_OUTOFMEMORY);
  }
  EXPECT_EQ(Bytes(*message), (std::vector<BYTE>{1, 2}));
  message->ResetPosition();
  {
    ScopedAllocationFailure fail(0, 10);
    // From position 0, the word overwrites both existing bytes, so no growth is needed.
    EXPECT_EQ(message->WriteWord(0x0708), S_OK);  // overwriting allocates nothing
  }
  EXPECT_EQ(Bytes(*message), (std::vector<BYTE>{7, 8}));
}

}  // namespace
