/*
 * Implements CByteMessage over a std::vector<BYTE>. Writes overwrite at m_Position while it is
 * below the size and append at the size. Every read goes through ReadByteAt or ReadWordAt, which
 * check bounds against the vector's size, so the sequential readers move m_Position only after a
 * read succeeds. Byte order is decided in two places: CombineWord for reads and WriteWord's choice
 * of which half to write first. Growth failures become E_OUTOFMEMORY, whether they come from
 * AllocationShouldFail before an allocation or from a caught std::bad_alloc.
 */
#include "runtimelib/bytemessage.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "platform/com/taskmem.h"

CByteMessage::CByteMessage(bool bigEndian, size_t capacityHint) : m_BigEndian(bigEndian) {
  m_Bytes.reserve(capacityHint);
}

HRESULT CByteMessage::Create(size_t capacityHint, bool bigEndian,
                             std::unique_ptr<CByteMessage>* message) {
  if (message == nullptr) return E_POINTER;
  // The output is emptied first, so on every failure the caller holds no message. A
  // std::length_error from reserve, for a hint above the vector's max_size, is reported as
  // E_OUTOFMEMORY as well.
  message->reset();
  if (AllocationShouldFail()) return E_OUTOFMEMORY;
  try {
    *message = std::make_unique<CByteMessage>(bigEndian, capacityHint);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CByteMessage::SetPosition(size_t position) {
  // A position equal to the size is allowed; the next write then appends.
  if (position > m_Bytes.size()) return E_INVALIDARG;
  m_Position = position;
  return S_OK;
}

void CByteMessage::Clear() {
  m_Bytes.clear();
  m_Position = 0;
}

HRESULT CByteMessage::WriteByte(BYTE value) {
  if (m_Position < m_Bytes.size()) {
    m_Bytes[m_Position++] = value;
    return S_OK;
  }
  // Growing past the reserved capacity is an allocation.
  if (m_Bytes.size() == m_Bytes.capacity() && AllocationShouldFail()) return E_OUTOFMEMORY;
  try {
    m_Bytes.push_back(value);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ++m_Position;
  return S_OK;
}

HRESULT CByteMessage::WriteWord(WORD value) {
  const BYTE high = static_cast<BYTE>(value >> 8);
  const BYTE low = static_cast<BYTE>(value);
  // Room for both bytes first, so that a failure writes nothing.
  if (m_Position + 2 > m_Bytes.size()) {
    // Reserves ahead of the two WriteByte calls. With capacity 4, size 4 and position 4: needed is
    // 6, so it reserves max(6, 8) = 8. Both appends then find size below capacity and skip the
    // allocation check. Doubling keeps repeated appends amortized.
    const size_t needed = m_Position + 2;
    if (needed > m_Bytes.capacity()) {
      if (AllocationShouldFail()) return E_OUTOFMEMORY;
      try {
        m_Bytes.reserve(std::max(needed, 2 * m_Bytes.capacity()));
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
  }
  // 0x1234 is written as 12 then 34 in a big-endian message, and as 34 then 12 otherwise.
  HRESULT hr = WriteByte(m_BigEndian ? high : low);
  if (SUCCEEDED(hr)) hr = WriteByte(m_BigEndian ? low : high);
  return hr;
}

HRESULT CByteMessage::CopyFrom(CByteMessage& source, size_t count) {
  // The first test guards the subtraction against wrapping. With source size 10, position 7 and
  // count 4: 4 > 3, so the result is E_FAIL.
  if (source.m_Position > source.m_Bytes.size() ||
      count > source.m_Bytes.size() - source.m_Position) {
    return E_FAIL;
  }
  for (size_t i = 0; i < count; ++i) {
    const HRESULT hr = WriteByte(source.m_Bytes[source.m_Position]);
    if (FAILED(hr)) return hr;
    // The source position advances only after the write succeeds, so after a failure it still
    // points at the byte that was not copied.
    ++source.m_Position;
  }
  return S_OK;
}

HRESULT CByteMessage::ReadByte(BYTE* value) {
  const HRESULT hr = ReadByteAt(m_Position, value);
  if (SUCCEEDED(hr)) ++m_Position;
  return hr;
}

HRESULT CByteMessage::ReadWord(WORD* value) {
  const HRESULT hr = ReadWordAt(m_Position, value);
  if (SUCCEEDED(hr)) m_Position += 2;
  return hr;
}

HRESULT CByteMessage::ReadByteAt(size_t index, BYTE* value) const {
  if (value == nullptr) return E_POINTER;
  if (index >= m_Bytes.size()) return E_FAIL;
  *value = m_Bytes[index];
  return S_OK;
}

HRESULT CByteMessage::ReadWordAt(size_t index, WORD* value) const {
  if (value == nullptr) return E_POINTER;
  // Checking index >= size first keeps size - index from wrapping. With size 5 and index 4 the
  // remainder is 1, so the result is E_FAIL.
  if (index >= m_Bytes.size() || m_Bytes.size() - index < 2) return E_FAIL;
  *value = CombineWord(m_Bytes[index], m_Bytes[index + 1]);
  return S_OK;
}

WORD CByteMessage::CombineWord(BYTE first, BYTE second) const {
  // For the bytes 0x12, 0x34 this gives 0x1234 when big-endian and 0x3412 otherwise.
  return m_BigEndian ? static_cast<WORD>(first << 8 | second)
                     : static_cast<WORD>(second << 8 | first);
}

std::string CByteMessage::FormatText() const {
  std::string text = std::to_string(m_Bytes.size()) + ": ";
  // Each byte takes at most three characters: a blank and two digits.
  text.reserve(text.size() + 3 * m_Bytes.size());
  char hex[3];
  for (size_t i = 0; i < m_Bytes.size(); ++i) {
    if (i > 0) text += ' ';
    // The buffer holds two digits and the terminator.
    std::snprintf(hex, sizeof hex, "%02x", m_Bytes[i]);
    text += hex;
  }
  return text;
}
