/*
 * Maps the three known format names to their fixed numbers, and builds global memory blocks on
 * malloc. Each block stores its size in a 16-byte header placed in front of the address handed
 * out.
 */
#include "platform/com/clipboard.h"

#include <cstdlib>
#include <cstring>

#include "platform/com/taskmem.h"

CLIPFORMAT RegisterClipboardFormat(LPCWSTR name) {
  if (name == nullptr) return 0;
  const WStringView view(name);
  // Names must match exactly, case included.
  if (view == u"OPCSTMFORMATDATA") return CF_OPCSTMFORMATDATA;
  if (view == u"OPCSTMFORMATDATATIME") return CF_OPCSTMFORMATDATATIME;
  if (view == u"OPCSTMFORMATWRITECOMPLETE") return CF_OPCSTMFORMATWRITECOMPLETE;
  return 0;
}

namespace {

// The block's size lives in a header in front of it; 16 bytes keep the data aligned for any type.
constexpr size_t kHeader = 16;

unsigned char* HeaderOf(HGLOBAL block) { return static_cast<unsigned char*>(block) - kHeader; }

}  // namespace

HGLOBAL GlobalAlloc(DWORD flags, size_t size) {
  // Refuses a size whose header would overflow and honours injected failure.
  // GlobalAlloc(GMEM_ZEROINIT, 10) mallocs 26 bytes and returns the address 16 bytes in;
  // GlobalSize then reads 10.
  if (size > SIZE_MAX - kHeader || AllocationShouldFail()) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof(size));
  if ((flags & GMEM_ZEROINIT) != 0) std::memset(raw + kHeader, 0, size);
  return raw + kHeader;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block != nullptr) std::free(HeaderOf(block));
  return nullptr;
}

size_t GlobalSize(HGLOBAL block) {
  if (block == nullptr) return 0;
  size_t size = 0;
  std::memcpy(&size, HeaderOf(block), sizeof(size));
  return size;
}

void* GlobalLock(HGLOBAL block) { return block; }

BOOL GlobalUnlock(HGLOBAL /*block*/) { return FALSE; }  // no lock count left: unlocked
