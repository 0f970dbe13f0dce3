// Data transfer through IDataObject: the clipboard formats of the server's OPC DA 1.0 byte
// streams and the global memory blocks (HGLOBAL) that carry them.
//
// The three formats are fixed numbers from the range of registered formats (0xC000 to 0xFFFF):
// every process of the system (server, broker peers, clients) knows the same number for each
// name, so a format carried between processes needs no registration round trip.
#pragma once

#include <cstddef>

#include "platform/com/olestr.h"
#include "platform/com/types.h"

using CLIPFORMAT = WORD;

constexpr CLIPFORMAT CF_OPCSTMFORMATDATA = 0xC1A0;
constexpr CLIPFORMAT CF_OPCSTMFORMATDATATIME = 0xC1A1;
constexpr CLIPFORMAT CF_OPCSTMFORMATWRITECOMPLETE = 0xC1A2;

// The number of a registered format by its name ("OPCSTMFORMATDATA", "OPCSTMFORMATDATATIME",
// "OPCSTMFORMATWRITECOMPLETE"); 0 for any other name, which this system never registers.
CLIPFORMAT RegisterClipboardFormat(LPCWSTR name);

// A movable block of memory as IDataObject hands it over. Blocks are fixed (flags 0): the
// handle is the block's address, locking returns it. Allocation failure can be injected like
// every allocation of the platform (taskmem.h).
using HGLOBAL = void*;
constexpr DWORD GMEM_FIXED = 0x0000;
constexpr DWORD GMEM_ZEROINIT = 0x0040;

// A block of `size` bytes (null when memory runs out); zeroed with GMEM_ZEROINIT.
HGLOBAL GlobalAlloc(DWORD flags, size_t size);
// Frees the block; null for success (the published convention), the block when it was invalid.
HGLOBAL GlobalFree(HGLOBAL block);
// The size the block was allocated with (0 for null).
size_t GlobalSize(HGLOBAL block);
void* GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);
