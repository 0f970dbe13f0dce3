/*
 * Converts values between raw device units and engineering units, either linearly or by a
 * square-root law, and can clamp values going to the client. The name and settings live under a
 * read/write lock. Each setter checks its arguments before taking the write lock, and Convert
 * copies the settings under a read lock so that a single conversion works from one consistent set.
 * Scalars are coerced to double. One-dimensional arrays are converted element by element into a
 * new VT_R8 vector. The caller's variant is replaced only after the whole result has succeeded.
 */
#include "runtimelib/opcconversions.h"

#include <cmath>

#include "platform/sync/lock_guards.h"

namespace {

// Codes are unsigned, so this single comparison also refuses negative row values that were cast to
// large DWORDs.
bool IsKnownType(DWORD type) { return type <= OPCTK_CONVERSION_SQUARE_ROOT; }
bool IsKnownMode(DWORD mode) { return mode <= OPCTK_CLAMP_LIMITS; }

// The rule of the range setters: distinct bounds, no NaN (which compares unequal to itself, so it
// is tested apart). Inverted bounds are an inverted scale.
bool IsValidRange(double low, double high) {
  return !std::isnan(low) && !std::isnan(high) && low != high;
}
// The rule of the clamp limits setter; false for a NaN too.
bool IsValidClampLimits(double low, double high) { return high > low; }

// Maps one double through the settings. The square-root law is defined for ratios from 0 up
// only; a negative ratio has no value to give, so it is an error rather than a made-up number.
HRESULT ConvertDouble(const OPCTKConversionSettings& s, bool toClient, double in, double* out) {
  // Example: raw 0 to 4095 and EU 0 to 100; a raw 2047.5 gives a ratio of 0.5. Linear gives 50.
  // Square root toward the client gives sqrt(0.25 ratio) = 0.5, so a raw 1023.75 maps to 50.
  // Toward the device, an EU 50 gives a ratio of 0.5, which is squared to 0.25, giving a raw
  // 1023.75.
  double value = in;
  if (s.conversionType != OPCTK_CONVERSION_NONE) {
    const double fromLow = toClient ? s.rawLow : s.euLow;
    const double fromSpan = toClient ? s.rawHigh - s.rawLow : s.euHigh - s.euLow;
    const double toLow = toClient ? s.euLow : s.rawLow;
    const double toSpan = toClient ? s.euHigh - s.euLow : s.rawHigh - s.rawLow;
    double ratio = (in - fromLow) / fromSpan;
    if (s.conversionType == OPCTK_CONVERSION_SQUARE_ROOT) {
      if (ratio < 0.0) return OPC_E_RANGE;
      ratio = toClient ? std::sqrt(ratio) : ratio * ratio;
    }
    value = toSpan * ratio + toLow;
  }
  // Only values bound for the client are clamped; device-bound values are never clamped.
  if (toClient && s.clampingMode != OPCTK_CLAMP_NONE) {
    double a = s.clampLow, b = s.clampHigh;
    if (s.clampingMode == OPCTK_CLAMP_EU_RANGE) {
      a = s.euLow;
      b = s.euHigh;
    }
    // An inverted EU range clamps to the same interval; a NaN value stays NaN.
    const double lower = std::fmin(a, b), upper = std::fmax(a, b);
    if (value < lower) {
      value = lower;
    } else if (value > upper) {
      value = upper;
    }
  }
  // Only a finite input that became infinite or NaN is an error; an input that is already infinite
  // or NaN passes through.
  if (std::isfinite(in) && !std::isfinite(value)) return DISP_E_OVERFLOW;
  *out = value;
  return S_OK;
}

// Any type VariantChangeType cannot coerce to VT_R8 fails with its error code.
HRESULT ConvertScalar(const OPCTKConversionSettings& s, bool toClient, const VARIANT& in,
                      double* out) {
  ComVariant number;
  HRESULT hr = VariantChangeType(number.GetAddress(), &in, 0, VT_R8);
  if (FAILED(hr)) return hr;
  return ConvertDouble(s, toClient, number.Get().dblVal, out);
}

HRESULT ConvertArray(const OPCTKConversionSettings& s, bool toClient, const VARIANT& in,
                     VARIANT* out) {
  SAFEARRAY* from = in.parray;
  if (from == nullptr) {  // no array converts to no array
    out->parray = nullptr;
    out->vt = VT_ARRAY | VT_R8;
    return S_OK;
  }
  VARTYPE element = VT_EMPTY;
  // The declared element type must match the array's own type, and the array must have exactly one
  // dimension.
  if (FAILED(SafeArrayGetVartype(from, &element)) || element != (in.vt & ~VT_ARRAY) ||
      from->cDims != 1) {
    return DISP_E_BADVARTYPE;
  }
  const SAFEARRAYBOUND bound = from->rgsabound[0];
  // The new vector keeps the source's lower bound and length; an allocation failure is reported as
  // DISP_E_BADVARTYPE.
  SAFEARRAY* to = SafeArrayCreateVector(VT_R8, bound.lLbound, bound.cElements);
  if (to == nullptr) return DISP_E_BADVARTYPE;
  // The vector is written through pvData directly, because no one else can see it yet.
  auto* slots = static_cast<double*>(to->pvData);
  for (ULONG i = 0; i < bound.cElements; ++i) {
    const HRESULT hr = ConvertScalar(s, toClient, BorrowArrayElement(from, i), &slots[i]);
    if (FAILED(hr)) {
      (void)SafeArrayDestroy(to);  // never locked: it has not left this function
      return hr;
    }
  }
  out->parray = to;
  out->vt = VT_ARRAY | VT_R8;
  return S_OK;
}

}  // namespace

HRESULT COPCConversionBase::GetName(WString* name) {
  if (name == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *name = m_Name;
  return S_OK;
}

HRESULT COPCConversionBase::SetName(WStringView name) {
  CWriteLock lock(m_Lock);
  m_Name.assign(name);
  return S_OK;
}

HRESULT COPCConversionBase::ClientToDevice(const VARIANT* clientValue, VARIANT* deviceValue) {
  return Convert(Direction::ToDevice, clientValue, deviceValue);
}

HRESULT COPCConversionBase::DeviceToClient(const VARIANT* deviceValue, VARIANT* clientValue) {
  return Convert(Direction::ToClient, deviceValue, clientValue);
}

HRESULT COPCConversionBase::Convert(Direction direction, const VARIANT* in, VARIANT* out) {
  // Null arguments give E_INVALIDARG here, not E_POINTER.
  if (in == nullptr || out == nullptr) return E_INVALIDARG;
  if (!IsValidVariantType(in->vt)) return DISP_E_BADVARTYPE;
  OPCTKConversionSettings settings;
  {
    CReadLock lock(m_Lock);
    // Working on a copy means a concurrent SetSettings cannot mix old and new values within one
    // conversion.
    settings = m_Settings;
  }
  const bool toClient = direction == Direction::ToClient;
  VARIANT result;
  VariantInit(&result);
  HRESULT hr;
  if (in->vt & VT_ARRAY) {
    hr = ConvertArray(settings, toClient, *in, &result);
  } else {
    hr = ConvertScalar(settings, toClient, *in, &result.dblVal);
    if (SUCCEEDED(hr)) result.vt = VT_R8;
  }
  if (FAILED(hr)) return hr;
  // *out may be *in: it is replaced only now that the result is complete.
  return ReplaceVariant(out, &result);
}

HRESULT COPCConversionBase::GetDataType(VARTYPE* type) {
  if (type == nullptr) return E_POINTER;
  *type = VT_R8;
  return S_OK;
}

HRESULT COPCConversionBase::SetClampingMode(DWORD mode) {
  // Each setter rejects bad input before locking, so a refused call changes nothing.
  if (!IsKnownMode(mode)) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  m_Settings.clampingMode = mode;
  return S_OK;
}

HRESULT COPCConversionBase::GetClampingMode(DWORD* mode) {
  if (mode == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *mode = m_Settings.clampingMode;
  return S_OK;
}

HRESULT COPCConversionBase::SetConversionType(DWORD type) {
  if (!IsKnownType(type)) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  m_Settings.conversionType = type;
  return S_OK;
}

HRESULT COPCConversionBase::GetConversionType(DWORD* type) {
  if (type == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *type = m_Settings.conversionType;
  return S_OK;
}

HRESULT COPCConversionBase::SetClampLimits(double low, double high) {
  if (!IsValidClampLimits(low, high)) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  m_Settings.clampLow = low;
  m_Settings.clampHigh = high;
  return S_OK;
}

HRESULT COPCConversionBase::SetEURange(double low, double high) {
  if (!IsValidRange(low, high)) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  m_Settings.euLow = low;
  m_Settings.euHigh = high;
  return S_OK;
}

HRESULT COPCConversionBase::SetRawRange(double low, double high) {
  if (!IsValidRange(low, high)) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  m_Settings.rawLow = low;
  m_Settings.rawHigh = high;
  return S_OK;
}

// Only ranges that the type or mode uses must be valid. An invalid range that is not in use is
// skipped and the stored one kept. Example: type NONE, mode NONE and EU 5 to 5 is accepted, but
// the EU range is not stored.
HRESULT COPCConversionBase::SetSettings(WStringView name,
                                        const OPCTKConversionSettings& settings) {
  const DWORD type = settings.conversionType, mode = settings.clampingMode;
  if (!IsKnownType(type) || !IsKnownMode(mode)) return E_INVALIDARG;
  const bool euValid = IsValidRange(settings.euLow, settings.euHigh);
  const bool rawValid = IsValidRange(settings.rawLow, settings.rawHigh);
  const bool clampValid = IsValidClampLimits(settings.clampLow, settings.clampHigh);
  const bool scales = type != OPCTK_CONVERSION_NONE;
  if ((!euValid && (scales || mode == OPCTK_CLAMP_EU_RANGE)) || (!rawValid && scales) ||
      (!clampValid && mode == OPCTK_CLAMP_LIMITS)) {
    return E_INVALIDARG;
  }
  // The name and all fields change under one write lock, so readers see all of the change or none
  // of it.
  CWriteLock lock(m_Lock);
  m_Name.assign(name);
  m_Settings.conversionType = type;
  m_Settings.clampingMode = mode;
  if (euValid) {
    m_Settings.euLow = settings.euLow;
    m_Settings.euHigh = settings.euHigh;
  }
  if (rawValid) {
    m_Settings.rawLow = settings.rawLow;
    m_Settings.rawHigh = settings.rawHigh;
  }
  if (clampValid) {
    m_Settings.clampLow = settings.clampLow;
    m_Settings.clampHigh = settings.clampHigh;
  }
  return S_OK;
}

HRESULT COPCConversionBase::GetSettings(OPCTKConversionSettings* settings) {
  if (settings == nullptr) return E_POINTER;
  CReadLock lock(m_Lock);
  *settings = m_Settings;
  return S_OK;
}
