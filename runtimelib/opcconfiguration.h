// IOPCTKConfiguration: the part of the configuration (the loaded database and the address space
// built from it) that the scanner uses. Loading, online updates and the table accessors belong to
// the configuration itself.
#pragma once

#include "platform/com/unknown.h"

struct IOPCTKAddressSpace;

struct IOPCTKConfiguration : IUnknown {
  static constexpr IID kIID{0x91b6ca2e, 0xf40d, 0x4872, {0x9a, 0xd5, 0xba, 0xc2, 0x19, 0x3e, 0x47, 0x0c}};

  // Creates the configuration's address space (filled from the loaded rows) and keeps it; a
  // second call replaces it. E_OUTOFMEMORY, or the failure of building it.
  virtual HRESULT CreateAddressSpace() = 0;
  // The address space made by CreateAddressSpace; E_FAIL (and null) before it.
  virtual HRESULT GetAddressSpace(IOPCTKAddressSpace** addressSpace) = 0;
};
