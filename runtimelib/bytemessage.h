// A growable byte buffer with a current position and a byte order fixed at creation: the form
// of every Modbus request, frame and reply.
//
// Writing at a position below the size overwrites, at the size appends; either way the position
// advances. A 16-bit word is two bytes, the high byte first in a big-endian message, the low
// byte first otherwise. Reads never go past the size: a read that would fails and leaves the
// position where it was.
//
// Not thread-safe: a message belongs to the range that created it and is used by one thread at
// a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/com/types.h"

class CByteMessage {
 public:
  // An empty message; `capacityHint` bytes are reserved (a hint only: the size starts at 0).
  explicit CByteMessage(bool bigEndian = true, size_t capacityHint = 0);

  // The same through the platform's allocator: E_OUTOFMEMORY when the allocation fails
  // (injectable in tests).
  [[nodiscard]] static HRESULT Create(size_t capacityHint, bool bigEndian,
                                      std::unique_ptr<CByteMessage>* message);

  bool IsBigEndian() const { return m_BigEndian; }
  size_t GetSize() const { return m_Bytes.size(); }
  size_t GetPosition() const { return m_Position; }
  // E_INVALIDARG beyond the size.
  [[nodiscard]] HRESULT SetPosition(size_t position);
  void ResetPosition() { m_Position = 0; }
  // Empties the message; the position returns to 0.
  void Clear();

  // Overwrite or append at the position, then advance. E_OUTOFMEMORY when the message cannot
  // grow (nothing is written then).
  [[nodiscard]] HRESULT WriteByte(BYTE value);
  [[nodiscard]] HRESULT WriteWord(WORD value);
  // Copies `count` bytes from `source` at its position to this message at this position; both
  // positions advance. E_FAIL when the source holds fewer bytes from its position (nothing is
  // copied then).
  [[nodiscard]] HRESULT CopyFrom(CByteMessage& source, size_t count);

  // Read at the position and advance; E_FAIL past the end.
  [[nodiscard]] HRESULT ReadByte(BYTE* value);
  [[nodiscard]] HRESULT ReadWord(WORD* value);
  // Read at an index; the position does not move. E_FAIL past the end.
  [[nodiscard]] HRESULT ReadByteAt(size_t index, BYTE* value) const;
  [[nodiscard]] HRESULT ReadWordAt(size_t index, WORD* value) const;

  const BYTE* GetData() const { return m_Bytes.data(); }

  // The frame text of trace lines: the size in decimal, ": ", then each byte as two lowercase
  // hexadecimal digits, separated by single blanks ("8: 01 03 00 00 00 01 84 0a").
  std::string FormatText() const;

 private:
  WORD CombineWord(BYTE first, BYTE second) const;

  std::vector<BYTE> m_Bytes;
  size_t m_Position = 0;
  bool m_BigEndian;
};
