// Scaling conversions between a device's raw range and the client's engineering-unit range.
// A tag may carry one; it applies to the tag's value (property 0) only.
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

// Conversion types and clamping modes.
constexpr DWORD OPCTK_CONVERSION_NONE = 0;
constexpr DWORD OPCTK_CONVERSION_LINEAR = 1;
constexpr DWORD OPCTK_CONVERSION_SQUARE_ROOT = 2;
constexpr DWORD OPCTK_CLAMP_NONE = 0;
constexpr DWORD OPCTK_CLAMP_EU_RANGE = 1;
constexpr DWORD OPCTK_CLAMP_LIMITS = 2;

struct IOPCTKConversion : IUnknown {
  static constexpr IID kIID{0x9c2d4353, 0xe3b9, 0x4106, {0xa1, 0x72, 0xfb, 0x93, 0xf5, 0xc2, 0xfc, 0x5a}};
  virtual HRESULT GetName(WString* name) = 0;
  virtual HRESULT SetName(WStringView name) = 0;
  // Client value → device value (writes); never clamped.
  virtual HRESULT ClientToDevice(const VARIANT* clientValue, VARIANT* deviceValue) = 0;
  // Device value → client value (reads); clamped by the clamping mode.
  virtual HRESULT DeviceToClient(const VARIANT* deviceValue, VARIANT* clientValue) = 0;
  // The type of converted values: always VT_R8.
  virtual HRESULT GetDataType(VARTYPE* type) = 0;
  virtual HRESULT SetClampingMode(DWORD mode) = 0;
  virtual HRESULT GetClampingMode(DWORD* mode) = 0;
  virtual HRESULT SetConversionType(DWORD type) = 0;
  virtual HRESULT GetConversionType(DWORD* type) = 0;
};

struct IOPCTKClampingConversion : IUnknown {
  static constexpr IID kIID{0xa72560b3, 0xe2c5, 0x466f, {0x97, 0x42, 0x7a, 0xe1, 0x04, 0x6a, 0x9c, 0x83}};
  // high must be strictly greater than low, else E_INVALIDARG.
  virtual HRESULT SetClampLimits(double low, double high) = 0;
};

struct IOPCTKRangeConversion : IUnknown {
  static constexpr IID kIID{0xfdd530c8, 0xca5b, 0x4a21, {0xb9, 0x6c, 0xd8, 0x45, 0x5c, 0xab, 0x7c, 0xa0}};
  // Equal bounds or a NaN give E_INVALIDARG and leave the range unchanged; high below low is an
  // inverted scale and is accepted.
  virtual HRESULT SetEURange(double low, double high) = 0;
  virtual HRESULT SetRawRange(double low, double high) = 0;
};
