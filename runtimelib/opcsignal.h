// Simulation signals: a source that answers a tag's reads and takes its writes instead of a
// device. IOPCTKSignalBaseType is what every signal class implements; IOPCTKSignal is the link a
// tag holds, whose signal can be replaced (a reload that changes a signal's type) while tags keep
// the link.
#pragma once

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// Returned by a signal for any property other than the value (0): the tag then answers the
// property itself.
constexpr HRESULT OPCTK_E_SIGNAL_PROPERTY = OPC_E_DEADBANDNOTSUPPORTED;  // 0xC0040401

struct IOPCTKSignalBaseType : IUnknown {
  static constexpr IID kIID{0xb9b72b56, 0x4f79, 0x484c, {0x86, 0x43, 0x15, 0x78, 0x0b, 0xbd, 0x50, 0x76}};
  virtual HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) = 0;
  virtual HRESULT Write(DWORD propertyId, const FILETIME* timeStamp, WORD quality,
                        const VARIANT* value) = 0;
};

struct IOPCTKSignal : IOPCTKSignalBaseType {
  using InterfaceBase = IOPCTKSignalBaseType;
  static constexpr IID kIID{0x886dc7a4, 0x0ca2, 0x4c0c, {0x99, 0x32, 0xad, 0x98, 0xba, 0xd6, 0x7c, 0x31}};
  // Read and Write (inherited) forward to the signal held; none held: E_FAIL.
  virtual HRESULT SetSignal(IOPCTKSignalBaseType* signal) = 0;
  virtual HRESULT GetSignal(IOPCTKSignalBaseType** signal) = 0;
};
