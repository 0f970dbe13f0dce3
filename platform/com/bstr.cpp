#include "platform/com/bstr.h"

#include <cstring>

#include "platform/com/taskmem.h"

namespace {

constexpr size_t kPrefixBytes = sizeof(DWORD);
// Longest text in bytes: the prefix is a DWORD, and a length that passes through signed
// arithmetic in callers must stay positive.
constexpr UINT kMaxBytes = 0x7FFFFFF0;

DWORD* PrefixOf(BSTR text) {
  return reinterpret_cast<DWORD*>(reinterpret_cast<char*>(text) - kPrefixBytes);
}

// A string of `bytes` bytes, zero-filled, or null when memory runs out or the size is too large.
BSTR AllocateBytes(UINT bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Text, then one zero byte for an odd length, then the two-byte terminator.
  const size_t total = kPrefixBytes + bytes + (bytes & 1) + sizeof(OLECHAR);
  auto* block = static_cast<char*>(CoTaskMemAlloc(total));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, total);
  const DWORD prefix = bytes;
  std::memcpy(block, &prefix, sizeof(prefix));
  return reinterpret_cast<BSTR>(block + kPrefixBytes);
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  const size_t length = WideLength(text);
  if (length > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  BSTR result = AllocateBytes(length * static_cast<UINT>(sizeof(OLECHAR)));
  if (result != nullptr && text != nullptr) std::memcpy(result, text, length * sizeof(OLECHAR));
  return result;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
  BSTR result = AllocateBytes(length);
  if (result != nullptr && bytes != nullptr) std::memcpy(result, bytes, length);
  return result;
}

void SysFreeString(BSTR text) {
  if (text != nullptr) CoTaskMemFree(PrefixOf(text));
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (target == nullptr) return FALSE;
  if (text == nullptr) {
    SysFreeString(*target);
    *target = nullptr;
    return TRUE;
  }
  const size_t length = WideLength(text);
  if (length > kMaxBytes / sizeof(OLECHAR)) return FALSE;
  return SysReAllocStringLen(target, text, static_cast<UINT>(length));
}

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (target == nullptr) return FALSE;
  // Copy before freeing: `text` may live inside the old string.
  BSTR copy = SysAllocStringLen(text, length);
  if (copy == nullptr) return FALSE;
  SysFreeString(*target);
  *target = copy;
  return TRUE;
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  DWORD bytes;
  std::memcpy(&bytes, PrefixOf(text), sizeof(bytes));
  return bytes;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }
