/*
 * Implements the simulation signals: a factory that builds a table signal from a parameter row, a
 * configurator that updates a link's signal in place or replaces it, the shared read and write
 * paths, the link's forwarding, and each signal's value formula. Every read enters
 * COPCSignalBaseType::Read, which clears the output, takes the signal's lock, reads the clock once
 * and presets good quality before the class's ReadValue runs. Writes reach WriteValue through
 * Write under the same lock. Computed results pass through SetDouble or NoValue, so a result that
 * is not finite becomes a configuration-error quality instead of a value.
 */
#include "runtimelib/opcsignal.h"

#include <random>
#include <span>
#include <string_view>

namespace {

constexpr WORD kQualityBad = 0x00;
constexpr WORD kQualityConfigError = 0x04;
constexpr WORD kQualityGood = 0xC0;

// rand() of the formulas ranges over 0 to 32767.
constexpr double kRandMax = 32767.0;

// Answer of a read whose parameters give no value.
HRESULT NoValue(WORD* quality) {
  *quality = kQualityConfigError;
  // The configuration-error quality set above is kept by Read, which only turns a still-good
  // quality into bad.
  return DISP_E_OVERFLOW;
}

HRESULT SetDouble(double result, WORD* quality, VARIANT* value) {
  // Infinity and NaN both land here: a zero period gives a NaN fraction, and a step count of 1
  // gives 0 / 0. In either case *value stays VT_EMPTY.
  if (!std::isfinite(result)) return NoValue(quality);
  value->dblVal = result;
  value->vt = VT_R8;
  return S_OK;
}

void SetBool(bool result, VARIANT* value) {
  value->boolVal = result ? VARIANT_TRUE : VARIANT_FALSE;
  value->vt = VT_BOOL;
}

// floor(r × n), the slot of r among n equal slots of a period. A product that rounds up to n for
// r just below 1 stays in the last slot.
double Slot(double r, double n) {
  const double slot = std::floor(r * n);
  // Example: r = 0.99999999999999994 and n = 3 gives r × n rounded to 3.0 and floor 3, which is
  // pulled back to slot 2. A NaN or negative r passes through unchanged for the caller to reject.
  return (r < 1.0 && n > 0.0 && slot >= n) ? n - 1.0 : slot;
}

// Counters wrap around at 2^31 as a 32-bit register would.
LONG Increment(LONG count) {
  // The addition is done unsigned, so 2147483647 + 1 becomes -2147483648.
  return static_cast<LONG>(static_cast<ULONG>(count) + 1u);
}

// One empty word, so the NONE list has n = 1 and every read returns an empty string.
constexpr std::u16string_view kNoWords[] = {u""};
constexpr std::u16string_view kDigits[] = {u"Zero", u"One", u"Two",   u"Three", u"Four",
                                           u"Five", u"Six", u"Seven", u"Eight", u"Nine"};
constexpr std::u16string_view kDays[] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                         u"Thursday", u"Friday", u"Saturday"};
constexpr std::u16string_view kMonths[] = {u"January", u"February", u"March",     u"April",
                                           u"May",     u"June",     u"July",      u"August",
                                           u"September", u"October", u"November", u"December"};
constexpr std::u16string_view kColours[] = {u"Black", u"Red",     u"Green",  u"Blue",
                                            u"Cyan",  u"Magenta", u"Yellow", u"White"};
// Indexed by the list selector (OPCTK_WORDS_*).
constexpr std::span<const std::u16string_view> kWordLists[] = {kNoWords, kDigits, kDays, kMonths,
                                                               kColours};

template <class T>
HRESULT Create(const CWallClock& clock, const OPCTKSignalParameters& parameters,
               IOPCTKSignalBaseType** signal) {
  ComPtr<T> object;
  // On any failure the ComPtr releases the half-built object, and *signal stays null as
  // CreateSignal set it.
  HRESULT hr = CreateComObject(&object, clock);
  if (FAILED(hr)) return hr;
  hr = object->SetParameters(parameters);
  if (FAILED(hr)) return hr;
  *signal = object.Detach();
  return S_OK;
}

}  // namespace

// Each call seeds from std::random_device, so separate signals draw different sequences. The
// seeded overload gives repeatable draws.
OPCTKRandomDraw MakeSignalRandom() { return MakeSignalRandom(std::random_device{}()); }

OPCTKRandomDraw MakeSignalRandom(uint32_t seed) {
  // The generator lives inside the mutable lambda, so each std::function copy carries its own
  // generator state.
  return [generator = std::mt19937(seed),
          distribution = std::uniform_int_distribution<int>(0, 32767)]() mutable {
    return distribution(generator);
  };
}

HRESULT CreateSignal(const OPCTKSignalParameters& parameters, IOPCTKSignalBaseType** signal,
                     const CWallClock& clock) {
  if (signal == nullptr) return E_POINTER;
  *signal = nullptr;
  switch (parameters.type) {
    case OPCTK_SIGNAL_READ_COUNT: return Create<COPCReadCountSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_WRITE_COUNT: return Create<COPCWriteCountSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_RANDOM: return Create<COPCRandomSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_RAMP: return Create<COPCRampSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_SINE: return Create<COPCSineSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_SQUARE: return Create<COPCSquareSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_TRIANGLE: return Create<COPCTriangleSignal>(clock, parameters, signal);
    case OPCTK_SIGNAL_STEP: return Create<COPCStepSignal>(clock, parameters, signal);
    default: return E_INVALIDARG;
  }
}

HRESULT ConfigureSignal(IOPCTKSignal* link, const OPCTKSignalParameters& parameters,
                        const CWallClock& clock) {
  if (link == nullptr) return E_POINTER;
  ComPtr<IOPCTKSignalBaseType> held;
  (void)link->GetSignal(held.ReleaseAndGetAddressOf());  // S_FALSE and null when none is held
  ComPtr<IOPCTKSignalParameters> typed;
  LONG type = 0;
  // Only a table signal of the same type is updated in place. A read count signal keeps its
  // counter; for example, a counter at 41 still reads 42 after new parameters.
  if (held && SUCCEEDED(held.As(&typed)) && SUCCEEDED(typed->GetSignalType(&type)) &&
      type == parameters.type) {
    return typed->SetParameters(parameters);
  }
  ComPtr<IOPCTKSignalBaseType> replacement;
  const HRESULT hr = CreateSignal(parameters, replacement.ReleaseAndGetAddressOf(), clock);
  // A SetParameters failure also returns here and leaves the link unchanged. Only E_INVALIDARG
  // goes on to clear the link.
  if (FAILED(hr) && hr != E_INVALIDARG) return hr;  // out of memory: keep what the link has
  (void)link->SetSignal(replacement.Get());         // none for an unknown type
  return hr;
}

// --- COPCSignalBaseType ------------------------------------------------------------------------

HRESULT COPCSignalBaseType::Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                                 VARIANT* value) {
  if (propertyId != 0) return OPCTK_E_SIGNAL_PROPERTY;
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  // Cleared before the lock is taken, so *value must already hold a valid VARIANT. A null output
  // was rejected above, before anything is touched.
  HRESULT hr = VariantClear(value);
  if (FAILED(hr)) return hr;
  CWriteLock lock(m_Lock);
  // One clock reading serves both as the default timestamp and as the time the formula is computed
  // at.
  const FILETIME now = m_Clock.Now();
  *timeStamp = now;
  *quality = kQualityGood;
  // Classes that store values, such as the memory signals, overwrite the preset timestamp and
  // quality with their stored ones.
  hr = ReadValue(now, timeStamp, quality, value);
  if (FAILED(hr)) {
    (void)VariantClear(value);  // what a failed read left behind, never a locked array
    if (*quality == kQualityGood) *quality = kQualityBad;
  }
  return hr;
}

HRESULT COPCSignalBaseType::Write(DWORD propertyId, const FILETIME* timeStamp, WORD quality,
                                  const VARIANT* value) {
  if (propertyId != 0) return OPCTK_E_SIGNAL_PROPERTY;
  // Null arguments give E_INVALIDARG here, while Read gives E_POINTER for null arguments.
  if (timeStamp == nullptr || value == nullptr) return E_INVALIDARG;
  CWriteLock lock(m_Lock);
  return WriteValue(*timeStamp, quality, *value);
}

HRESULT COPCSignalBaseType::WriteValue(const FILETIME&, WORD, const VARIANT&) {
  return OPC_E_BADRIGHTS;
}

// --- COPCSignal --------------------------------------------------------------------------------

ComPtr<IOPCTKSignalBaseType> COPCSignal::Held() {
  CReadLock lock(m_Lock);
  // Returns a counted copy, so the signal stays alive after the lock is dropped even if SetSignal
  // swaps it away during the call.
  return m_Signal;
}

HRESULT COPCSignal::Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) {
  if (ComPtr<IOPCTKSignalBaseType> signal = Held()) {
    return signal->Read(propertyId, timeStamp, quality, value);
  }
  // Other properties are the tag's to answer, with or without a signal.
  if (propertyId != 0) return OPCTK_E_SIGNAL_PROPERTY;
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  // A link without a signal still clears the value, so the caller sees VT_EMPTY with the
  // configuration-error quality set below.
  const HRESULT hr = VariantClear(value);
  if (FAILED(hr)) return hr;
  *timeStamp = m_Clock.Now();
  *quality = kQualityConfigError;
  return E_FAIL;
}

HRESULT COPCSignal::Write(DWORD propertyId, const FILETIME* timeStamp, WORD quality,
                          const VARIANT* value) {
  if (ComPtr<IOPCTKSignalBaseType> signal = Held()) {
    return signal->Write(propertyId, timeStamp, quality, value);
  }
  return propertyId != 0 ? OPCTK_E_SIGNAL_PROPERTY : E_FAIL;
}

HRESULT COPCSignal::SetSignal(IOPCTKSignalBaseType* signal) {
  ComPtr<IOPCTKSignalBaseType> previous(signal);
  {
    CWriteLock lock(m_Lock);
    // After the swap, previous holds the old signal and m_Signal holds the new one.
    m_Signal.Swap(previous);
  }
  return S_OK;  // the previous signal is released here, outside the lock
}

HRESULT COPCSignal::GetSignal(IOPCTKSignalBaseType** signal) {
  if (signal == nullptr) return E_POINTER;
  const ComPtr<IOPCTKSignalBaseType> held = Held();
  (void)held.CopyTo(signal);
  // S_FALSE tells ConfigureSignal that the link has no signal to update in place.
  return held ? S_OK : S_FALSE;
}

// --- Parameter groups --------------------------------------------------------------------------

HRESULT COPCLocatedSignal::SetOffset(double offset) { return SetParameter(&m_Offset, offset); }
HRESULT COPCLocatedSignal::GetOffset(double* offset) { return GetParameter(m_Offset, offset); }
HRESULT COPCLocatedSignal::SetAmplitude(double amplitude) {
  return SetParameter(&m_Amplitude, amplitude);
}
HRESULT COPCLocatedSignal::GetAmplitude(double* amplitude) {
  return GetParameter(m_Amplitude, amplitude);
}

void COPCLocatedSignal::ApplyParameters(const OPCTKSignalParameters& parameters) {
  // The base runs first, then this class adds its own fields, so a chain such as step, periodic,
  // located collects every parameter in one SetParameters call under the lock.
  ComExtends::ApplyParameters(parameters);
  m_Offset = parameters.offset;
  m_Amplitude = parameters.amplitude;
}

// --- Signals of the SimulationSignals table ----------------------------------------------------

HRESULT COPCReadCountSignal::ReadValue(const FILETIME&, FILETIME*, WORD*, VARIANT* value) {
  // Incremented before the value is returned, so the first read gives 1. After a write of 10, the
  // next read gives 11.
  m_Count = Increment(m_Count);
  value->lVal = m_Count;
  value->vt = VT_I4;
  return S_OK;
}

HRESULT COPCReadCountSignal::WriteValue(const FILETIME&, WORD, const VARIANT& value) {
  // Only an exact VT_I4 is taken; no type conversion is attempted.
  if (value.vt != VT_I4) return E_FAIL;
  m_Count = value.lVal;
  return S_OK;
}

HRESULT COPCWriteCountSignal::ReadValue(const FILETIME&, FILETIME*, WORD*, VARIANT* value) {
  // Reading does not change the counter; only WriteValue advances it.
  value->lVal = m_Count;
  value->vt = VT_I4;
  return S_OK;
}

HRESULT COPCWriteCountSignal::WriteValue(const FILETIME&, WORD, const VARIANT&) {
  m_Count = Increment(m_Count);
  return S_OK;
}

HRESULT COPCRandomSignal::ReadValue(const FILETIME&, FILETIME*, WORD* quality, VARIANT* value) {
  // Draw 0 gives B, and draw 32767 gives A + B.
  return SetDouble(Draw() / kRandMax * m_Amplitude + m_Offset, quality, value);
}

HRESULT COPCRampSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality, VARIANT* value) {
  // r rises linearly from 0 toward 1 over each period P, so the value climbs from B toward A + B
  // and then drops back to B.
  return SetDouble(Fraction(now) * m_Amplitude + m_Offset, quality, value);
}

HRESULT COPCSineSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality, VARIANT* value) {
  // The argument is π t / P + φ, written t × 4 × atan(1) / P + φ.
  const double angle = Seconds(now) * std::numbers::pi / m_Period + m_Phase;
  // The angle advances by π per period P, so one full sine cycle takes 2P seconds while Fraction's
  // r repeats every P.
  return SetDouble(std::sin(angle) * m_Amplitude + m_Offset, quality, value);
}

HRESULT COPCSquareSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality,
                                    VARIANT* value) {
  const double r = Fraction(now);
  if (!std::isfinite(r)) return NoValue(quality);  // a NaN would compare as "below the split"
  return SetDouble((r >= m_Split ? 1.0 : 0.0) * m_Amplitude + m_Offset, quality, value);
}

HRESULT COPCTriangleSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality,
                                      VARIANT* value) {
  const double r = Fraction(now);
  // Example: D = 0.25 and r = 0.5 gives (1 − 0.5) / 0.75 ≈ 0.667. With D = 0, r = 0 gives 0 / 0,
  // which SetDouble answers as no value.
  const double shape = r <= m_Split ? r / m_Split : (1.0 - r) / (1.0 - m_Split);
  return SetDouble(shape * m_Amplitude + m_Offset, quality, value);
}

HRESULT COPCStepSignal::SetSteps(LONG steps) { return SetParameter(&m_Steps, steps); }
HRESULT COPCStepSignal::GetSteps(LONG* steps) { return GetParameter(m_Steps, steps); }

void COPCStepSignal::ApplyParameters(const OPCTKSignalParameters& parameters) {
  ComExtends::ApplyParameters(parameters);
  m_Steps = parameters.steps;
}

HRESULT COPCStepSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality,
                                  VARIANT* value) {
  const double n = m_Steps;
  // Example: N = 4 and r = 0.6 gives slot 2, so 2 / 3 × A + B. The last quarter of the period,
  // slot 3, reaches A + B.
  return SetDouble(Slot(Fraction(now), n) / (n - 1.0) * m_Amplitude + m_Offset, quality, value);
}

// --- Signals of the engine's internal tags -----------------------------------------------------

HRESULT COPCLogicalRandomSignal::ReadValue(const FILETIME&, FILETIME*, WORD*, VARIANT* value) {
  // The threshold splits 0 to 32767 into two halves of 16384 draws each: 0 to 16383 reads false,
  // and 16384 to 32767 reads true.
  SetBool(Draw() >= 16383.5, value);
  return S_OK;
}

HRESULT COPCLogicalSquareSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality,
                                           VARIANT* value) {
  const double r = Fraction(now);
  if (!std::isfinite(r)) return NoValue(quality);
  // A period of zero gives a NaN fraction, which the check above turns into no value instead of
  // false.
  SetBool(r >= m_Split, value);
  return S_OK;
}

HRESULT COPCTextualRandomSignal::SetMinimumLength(LONG length) {
  return SetParameter(&m_MinimumLength, length);
}
HRESULT COPCTextualRandomSignal::GetMinimumLength(LONG* length) {
  return GetParameter(m_MinimumLength, length);
}
HRESULT COPCTextualRandomSignal::SetMaximumLength(LONG length) {
  return SetParameter(&m_MaximumLength, length);
}
HRESULT COPCTextualRandomSignal::GetMaximumLength(LONG* length) {
  return GetParameter(m_MaximumLength, length);
}

HRESULT COPCTextualRandomSignal::ReadValue(const FILETIME&, FILETIME*, WORD* quality,
                                           VARIANT* value) {
  const double span = static_cast<double>(m_MaximumLength) - m_MinimumLength;
  // Example: minimum 3, maximum 8 and draw 16383 gives trunc(2.4999) + 3 = 5 characters. When the
  // maximum is below the minimum, span is negative and the length falls below the minimum.
  const double length = std::trunc(Draw() / kRandMax * span) + m_MinimumLength;
  if (length < 0.0) return NoValue(quality);  // a minimum below 0
  const auto count = static_cast<UINT>(length);
  // Allocated uninitialised at the exact length; the loop below fills every character.
  BSTR text = SysAllocStringLen(nullptr, count);
  if (text == nullptr) return E_OUTOFMEMORY;
  for (UINT i = 0; i < count; ++i) {
    // Each character takes its own draw. Draw 0 gives code 32, and only draw 32767 reaches 126.
    text[i] = static_cast<OLECHAR>(std::trunc(Draw() / kRandMax * 94.0 + 32.0));
  }
  value->bstrVal = text;
  value->vt = VT_BSTR;
  return S_OK;
}

HRESULT COPCTextualEnumeratedSignal::SetList(LONG list) {
  // Keeping the selector within the five lists is what makes the kWordLists index in ReadValue in
  // range.
  if (list < OPCTK_WORDS_NONE || list > OPCTK_WORDS_COLOURS) return E_INVALIDARG;
  return SetParameter(&m_List, list);
}

HRESULT COPCTextualEnumeratedSignal::GetList(LONG* list) { return GetParameter(m_List, list); }

HRESULT COPCTextualEnumeratedSignal::ReadValue(const FILETIME& now, FILETIME*, WORD* quality,
                                               VARIANT* value) {
  const std::span<const std::u16string_view> words = kWordLists[m_List];
  // Example: the days list has n = 7, so r = 0.5 gives floor(3.5) = 3, the fourth word.
  const double index = Slot(Fraction(now), static_cast<double>(words.size()));
  // Not finite for a zero period, negative for a negative one.
  if (!(index >= 0.0 && index < static_cast<double>(words.size()))) return NoValue(quality);
  const std::u16string_view word = words[static_cast<size_t>(index)];
  // The length is passed explicitly, so the empty word of the NONE list yields a valid empty BSTR.
  BSTR text = SysAllocStringLen(word.data(), static_cast<UINT>(word.size()));
  if (text == nullptr) return E_OUTOFMEMORY;
  value->bstrVal = text;
  value->vt = VT_BSTR;
  return S_OK;
}
