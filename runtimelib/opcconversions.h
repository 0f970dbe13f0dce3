// Scaling conversions between a device's raw range and the client's engineering-unit range.
// A tag may carry one; it applies to the tag's value (property 0) only.
//
// Reads (device → client): x = the value as a double, then
//   linear:      EU = (EU high − EU low) × (x − raw low) / (raw high − raw low) + EU low
//   square root: EU = (EU high − EU low) × √((x − raw low) / (raw high − raw low)) + EU low
//   none:        EU = x
// then clamped by the clamping mode: to the EU range, to the clamp limits, or not at all.
// Writes (client → device) apply the inverse (the square-root law squares the ratio) and are never
// clamped. Results are VT_R8.
//
// Values a formula cannot map are errors, never invented numbers: a square root of a negative
// ratio (a raw value on the wrong side of raw low, or a written value on the wrong side of EU low)
// is OPC_E_RANGE; a finite input whose result is not finite (overflow) is DISP_E_OVERFLOW. An
// input that is itself NaN or infinite (a float register can hold one) is the device's own value
// and goes through the formula as it is.
#pragma once

#include "platform/com/olestr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"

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
  // Both conversions take any value that converts to a double (OLE Automation rules) or a
  // one-dimensional array of such values, converted element by element into a new VT_R8 array
  // with the same lower bound and count. *out must hold a valid value (VT_EMPTY at least) and may
  // be `in`; it is replaced on success and unchanged on failure. Results: S_OK; E_INVALIDARG for
  // null pointers; the conversion error of a value (or of the first failing element) that does
  // not become a double; OPC_E_RANGE and DISP_E_OVERFLOW as above; DISP_E_BADVARTYPE for an
  // invalid value or array, and when the result array cannot be allocated.
  virtual HRESULT ClientToDevice(const VARIANT* clientValue, VARIANT* deviceValue) = 0;
  // Device value → client value (reads); clamped by the clamping mode.
  virtual HRESULT DeviceToClient(const VARIANT* deviceValue, VARIANT* clientValue) = 0;
  // The type of converted values: always VT_R8.
  virtual HRESULT GetDataType(VARTYPE* type) = 0;
  // Modes and types other than the constants above give E_INVALIDARG and change nothing.
  virtual HRESULT SetClampingMode(DWORD mode) = 0;
  virtual HRESULT GetClampingMode(DWORD* mode) = 0;
  virtual HRESULT SetConversionType(DWORD type) = 0;
  virtual HRESULT GetConversionType(DWORD* type) = 0;
};

struct IOPCTKClampingConversion : IUnknown {
  static constexpr IID kIID{0xa72560b3, 0xe2c5, 0x466f, {0x97, 0x42, 0x7a, 0xe1, 0x04, 0x6a, 0x9c, 0x83}};
  // high must be strictly greater than low (so no NaN), else E_INVALIDARG and unchanged.
  virtual HRESULT SetClampLimits(double low, double high) = 0;
};

struct IOPCTKRangeConversion : IUnknown {
  static constexpr IID kIID{0xfdd530c8, 0xca5b, 0x4a21, {0xb9, 0x6c, 0xd8, 0x45, 0x5c, 0xab, 0x7c, 0xa0}};
  // Equal bounds or a NaN give E_INVALIDARG and leave the range unchanged; high below low is an
  // inverted scale and is accepted.
  virtual HRESULT SetEURange(double low, double high) = 0;
  virtual HRESULT SetRawRange(double low, double high) = 0;
};

// What a configuration row says about a conversion, besides its name.
struct OPCTKConversionSettings {
  DWORD conversionType = OPCTK_CONVERSION_NONE;
  DWORD clampingMode = OPCTK_CLAMP_NONE;
  double euLow = 0.0;
  double euHigh = 1.0;
  double rawLow = 0.0;
  double rawHigh = 1.0;
  double clampLow = 0.0;
  double clampHigh = 1.0;
};

// Replaces all settings in one step, so that a conversion re-read from the configuration while
// tags use it never scales a value with half of the old and half of the new settings.
struct IOPCTKConversionSettings : IUnknown {
  static constexpr IID kIID{0x6ae62b3a, 0xc6bc, 0x4961, {0xbb, 0x73, 0xa1, 0x5c, 0x6d, 0xae, 0x4d, 0x63}};
  // Name and settings, all or nothing. E_INVALIDARG, with nothing changed, for an unknown type or mode, or for a
  // range or clamp limits that the type and mode use and that their setter would refuse (the EU
  // range is used by a type other than none and by clamping mode 1; the raw range by a type other
  // than none; the clamp limits by mode 2). A pair that is not used is taken when its setter would
  // take it and otherwise keeps its value: a configuration tool leaves unused limits at 0 and 0.
  virtual HRESULT SetSettings(WStringView name, const OPCTKConversionSettings& settings) = 0;
  // All settings in one step (the EU range of an analog item comes from here).
  virtual HRESULT GetSettings(OPCTKConversionSettings* settings) = 0;
};

// A scaling conversion. Created with type none, no clamping, and the ranges and clamp limits 0
// to 1. Free-threaded: every setting is read and written under m_Lock, and a conversion works on
// a copy of the settings taken in one go.
class COPCConversionBase
    : public ComObject<IOPCTKConversion, IOPCTKClampingConversion, IOPCTKRangeConversion,
                       IOPCTKConversionSettings> {
 public:
  // IOPCTKConversion
  HRESULT GetName(WString* name) override;
  HRESULT SetName(WStringView name) override;
  HRESULT ClientToDevice(const VARIANT* clientValue, VARIANT* deviceValue) override;
  HRESULT DeviceToClient(const VARIANT* deviceValue, VARIANT* clientValue) override;
  HRESULT GetDataType(VARTYPE* type) override;
  HRESULT SetClampingMode(DWORD mode) override;
  HRESULT GetClampingMode(DWORD* mode) override;
  HRESULT SetConversionType(DWORD type) override;
  HRESULT GetConversionType(DWORD* type) override;

  // IOPCTKClampingConversion
  HRESULT SetClampLimits(double low, double high) override;

  // IOPCTKRangeConversion
  HRESULT SetEURange(double low, double high) override;
  HRESULT SetRawRange(double low, double high) override;

  // IOPCTKConversionSettings
  HRESULT SetSettings(WStringView name, const OPCTKConversionSettings& settings) override;
  HRESULT GetSettings(OPCTKConversionSettings* settings) override;

 private:
  enum class Direction { ToClient, ToDevice };
  HRESULT Convert(Direction direction, const VARIANT* in, VARIANT* out);

  // Guards m_Name and m_Settings.
  CCriticalSection m_Lock;
  WString m_Name;
  OPCTKConversionSettings m_Settings;
};
