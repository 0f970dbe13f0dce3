// Simulation signals: a source that answers a tag's reads and takes its writes instead of a
// device. IOPCTKSignalBaseType is what every signal class implements; IOPCTKSignal is the link a
// tag holds, whose signal can be replaced (a reload that changes a signal's type) while tags keep
// the link.
//
// Time base of the computed signals: t = the wall clock's FILETIME / 10^7 (seconds since
// 1601-01-01), and the period fraction r = fmod(t + φ/π, P) / P, in [0, 1) for a positive period.
// rand() is an integer uniform on 0 to 32767.
//
//   signal              value (stamped now, quality 0xC0)
//   read count          VT_I4: the read counter, incremented by every read before it is returned
//   write count         VT_I4: the write counter, incremented by every write
//   random              VT_R8: rand() / 32767 × A + B
//   ramp                VT_R8: r × A + B
//   sine                VT_R8: sin(t × 4 × atan(1) / P + φ) × A + B
//   square              VT_R8: (r ≥ D ? 1 : 0) × A + B
//   triangle            VT_R8: (r ≤ D ? r / D : (1 − r) / (1 − D)) × A + B
//   step                VT_R8: floor(r × N) / (N − 1) × A + B
//   logical random      VT_BOOL: rand() ≥ 16383.5
//   logical square      VT_BOOL: r ≥ D
//   textual random      VT_BSTR: L = trunc(rand() / 32767 × (maximum − minimum)) + minimum
//                       characters, each trunc(rand() / 32767 × 94 + 32)
//   textual enumerated  VT_BSTR: the word at index floor(r × n) of the selected list of n words
//   memory signals      the value, quality and timestamp last written (a logical memory stores
//                       the value as VT_BOOL, a textual memory as VT_BSTR); before the first
//                       write VT_EMPTY, quality 0x00 (bad) and a zero timestamp
//
// Parameters the formulas cannot use are accepted by the setters (a period, split or step count
// of zero, a negative period); a read whose parameters give no value (a result that is not finite,
// a fraction r that is not finite, a negative text length, a word index outside the list) answers
// DISP_E_OVERFLOW with quality 0x04 (bad, configuration error) rather than a made-up value.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>

#include "platform/com/filetime.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/lock_guards.h"
#include "platform/sync/wall_clock.h"

// Returned by a signal for any property other than the value (0): the tag then answers the
// property itself.
constexpr HRESULT OPCTK_E_SIGNAL_PROPERTY = OPC_E_DEADBANDNOTSUPPORTED;  // 0xC0040401

// Signal types of the SimulationSignals table.
constexpr LONG OPCTK_SIGNAL_READ_COUNT = 0;
constexpr LONG OPCTK_SIGNAL_WRITE_COUNT = 1;
constexpr LONG OPCTK_SIGNAL_RANDOM = 2;
constexpr LONG OPCTK_SIGNAL_RAMP = 3;
constexpr LONG OPCTK_SIGNAL_SINE = 4;
constexpr LONG OPCTK_SIGNAL_SQUARE = 5;
constexpr LONG OPCTK_SIGNAL_TRIANGLE = 6;
constexpr LONG OPCTK_SIGNAL_STEP = 7;

// Word lists of the textual enumerated signal.
constexpr LONG OPCTK_WORDS_NONE = 0;  // one empty word
constexpr LONG OPCTK_WORDS_DIGITS = 1;
constexpr LONG OPCTK_WORDS_DAYS = 2;
constexpr LONG OPCTK_WORDS_MONTHS = 3;
constexpr LONG OPCTK_WORDS_COLOURS = 4;

struct IOPCTKSignalBaseType : IUnknown {
  static constexpr IID kIID{0xb9b72b56, 0x4f79, 0x484c, {0x86, 0x43, 0x15, 0x78, 0x0b, 0xbd, 0x50, 0x76}};
  // Property 0 only; any other property gives OPCTK_E_SIGNAL_PROPERTY and leaves the outputs
  // alone. *value must hold a valid value (VT_EMPTY at least); it is cleared first and holds the
  // signal's value on success. The timestamp and quality are set whenever the value was asked
  // for. E_POINTER for a null output.
  virtual HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) = 0;
  // Property 0 only (else OPCTK_E_SIGNAL_PROPERTY). E_INVALIDARG for a null timestamp or value.
  // Signals that compute their values take no writes: OPC_E_BADRIGHTS.
  virtual HRESULT Write(DWORD propertyId, const FILETIME* timeStamp, WORD quality,
                        const VARIANT* value) = 0;
};

struct IOPCTKSignal : IOPCTKSignalBaseType {
  using InterfaceBase = IOPCTKSignalBaseType;
  static constexpr IID kIID{0x886dc7a4, 0x0ca2, 0x4c0c, {0x99, 0x32, 0xad, 0x98, 0xba, 0xd6, 0x7c, 0x31}};
  // Read and Write (inherited) forward to the signal held. None held: E_FAIL for property 0 (a
  // read then gives quality 0x04, configuration error, stamped now) and OPCTK_E_SIGNAL_PROPERTY
  // for the others, which stay the tag's to answer.
  // Holds `signal` (none for null) in place of the one held before.
  virtual HRESULT SetSignal(IOPCTKSignalBaseType* signal) = 0;
  // A new reference to the signal held; none: null and S_FALSE.
  virtual HRESULT GetSignal(IOPCTKSignalBaseType** signal) = 0;
};

// Offset B and amplitude A.
struct IOPCTKLocatedSignal : IUnknown {
  static constexpr IID kIID{0xa45985ca, 0x355e, 0x4ac0, {0xbd, 0x80, 0x4a, 0x8b, 0x3a, 0x73, 0x2f, 0x04}};
  virtual HRESULT SetOffset(double offset) = 0;
  virtual HRESULT GetOffset(double* offset) = 0;
  virtual HRESULT SetAmplitude(double amplitude) = 0;
  virtual HRESULT GetAmplitude(double* amplitude) = 0;
};

// Period P in seconds and phase φ.
struct IOPCTKPeriodicSignal : IUnknown {
  static constexpr IID kIID{0x947ff03f, 0x955b, 0x4edf, {0x82, 0x9c, 0xd7, 0x69, 0x23, 0x90, 0x3e, 0xf2}};
  virtual HRESULT SetPeriod(double period) = 0;
  virtual HRESULT GetPeriod(double* period) = 0;
  virtual HRESULT SetPhase(double phase) = 0;
  virtual HRESULT GetPhase(double* phase) = 0;
};

// Split point D, a fraction of the period.
struct IOPCTKSplitSignal : IUnknown {
  static constexpr IID kIID{0xa0074ec6, 0x8e08, 0x4e77, {0xbe, 0xad, 0x0d, 0xc5, 0xf5, 0x0f, 0x88, 0xc4}};
  virtual HRESULT SetSplit(double split) = 0;
  virtual HRESULT GetSplit(double* split) = 0;
};

// Number of steps N.
struct IOPCTKStepSignal : IUnknown {
  static constexpr IID kIID{0x31936a13, 0x9394, 0x49f0, {0x87, 0x6c, 0xa0, 0xc1, 0xf6, 0x60, 0xac, 0xb9}};
  virtual HRESULT SetSteps(LONG steps) = 0;
  virtual HRESULT GetSteps(LONG* steps) = 0;
};

// The kinds of memory signal. Their stored value, quality and timestamp are written and read
// through Write and Read; the interfaces tell the kinds apart.
struct IOPCTKMemorySignal : IUnknown {
  static constexpr IID kIID{0xd1dd099f, 0x76c9, 0x4b03, {0xa1, 0x46, 0x13, 0x7d, 0xd0, 0x56, 0xf2, 0x10}};
};
struct IOPCTKLogicalMemorySignal : IUnknown {
  static constexpr IID kIID{0x34c9f211, 0xcb72, 0x4f60, {0x90, 0xd3, 0x66, 0x4e, 0x99, 0x35, 0x45, 0xf6}};
};
struct IOPCTKTextualMemorySignal : IUnknown {
  static constexpr IID kIID{0xc23a7be9, 0x419b, 0x447a, {0x83, 0xae, 0xec, 0x0b, 0x22, 0xbd, 0x24, 0xcf}};
};

// Minimum and maximum length of the random texts.
struct IOPCTKTextualRandomSignal : IUnknown {
  static constexpr IID kIID{0x4938f9b7, 0x6b8d, 0x4573, {0xa2, 0x32, 0x7e, 0xce, 0x2f, 0xd2, 0xac, 0x56}};
  virtual HRESULT SetMinimumLength(LONG length) = 0;
  virtual HRESULT GetMinimumLength(LONG* length) = 0;
  virtual HRESULT SetMaximumLength(LONG length) = 0;
  virtual HRESULT GetMaximumLength(LONG* length) = 0;
};

// The word list (OPCTK_WORDS_*); any other selector gives E_INVALIDARG and changes nothing.
struct IOPCTKTextualEnumeratedSignal : IUnknown {
  static constexpr IID kIID{0x06e4e3df, 0x1456, 0x4fa7, {0x9c, 0xae, 0x3c, 0xd4, 0xc4, 0x05, 0x37, 0xc5}};
  virtual HRESULT SetList(LONG list) = 0;
  virtual HRESULT GetList(LONG* list) = 0;
};

// What a SimulationSignals row says about a signal: its type, and the parameters of which each
// type uses those its interfaces carry.
struct OPCTKSignalParameters {
  LONG type = OPCTK_SIGNAL_READ_COUNT;
  double offset = 0.0;     // B
  double amplitude = 0.0;  // A
  double period = 0.0;     // P, seconds
  double phase = 0.0;      // φ
  double split = 0.0;      // D
  LONG steps = 0;          // N
};

// Implemented by the signal classes of the SimulationSignals table, so that a re-read row
// updates the signal in place when its type stays.
struct IOPCTKSignalParameters : IUnknown {
  static constexpr IID kIID{0x056d364e, 0xc393, 0x401d, {0xaf, 0x03, 0x9b, 0xf3, 0x2d, 0x92, 0x78, 0xaf}};
  virtual HRESULT GetSignalType(LONG* type) = 0;
  // Sets every parameter the signal uses in one step; E_INVALIDARG (nothing changed) when
  // parameters.type is not the signal's type.
  virtual HRESULT SetParameters(const OPCTKSignalParameters& parameters) = 0;
};

// The source of rand(): integers uniform on 0 to 32767.
using OPCTKRandomDraw = std::function<int()>;
// A generator (std::mt19937) seeded from std::random_device, or with a fixed seed.
OPCTKRandomDraw MakeSignalRandom();
OPCTKRandomDraw MakeSignalRandom(uint32_t seed);

// A new signal of parameters.type with its parameters set, reading time from `clock` (which
// must outlive it). E_INVALIDARG and no signal for an unknown type; E_OUTOFMEMORY.
HRESULT CreateSignal(const OPCTKSignalParameters& parameters, IOPCTKSignalBaseType** signal,
                     const CWallClock& clock = SystemWallClock());

// Gives `link` a signal of `parameters`, keeping the link: a signal it holds that was made for
// the same type keeps its state (counters) and takes the new parameters in place; any other is
// replaced by a new signal. An unknown type leaves the link without a signal, so that its tags
// read a configuration error instead of values from a signal the configuration no longer has,
// and gives E_INVALIDARG. E_POINTER for a null link.
HRESULT ConfigureSignal(IOPCTKSignal* link, const OPCTKSignalParameters& parameters,
                        const CWallClock& clock = SystemWallClock());

// ---------------------------------------------------------------------------------------------
// Classes. Every signal has one lock, m_Lock, held while it computes a value, stores a write or
// changes a parameter; it guards every member of the signal classes below.

class COPCSignalBaseType : public ComObject<IOPCTKSignalBaseType> {
 public:
  // Time is read from `clock`, which must outlive the signal.
  explicit COPCSignalBaseType(const CWallClock& clock = SystemWallClock()) : m_Clock(clock) {}

  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) override;
  HRESULT Write(DWORD propertyId, const FILETIME* timeStamp, WORD quality,
                const VARIANT* value) override;

 protected:
  // Computes or copies the value, under m_Lock. *timeStamp and *quality come in as now and good
  // (0xC0), *value as VT_EMPTY. A failure is answered with the quality left here, or with bad
  // (0x00) when that was still good.
  virtual HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                            VARIANT* value) = 0;
  // Takes a write, under m_Lock. By default the signal takes none: OPC_E_BADRIGHTS.
  virtual HRESULT WriteValue(const FILETIME& timeStamp, WORD quality, const VARIANT& value);
  // Takes the parameters the class uses, under m_Lock; each class adds its own to its base's.
  virtual void ApplyParameters(const OPCTKSignalParameters&) {}

  // A parameter's setter and getter.
  template <class T>
  HRESULT SetParameter(T* field, T value) {
    CWriteLock lock(m_Lock);
    *field = value;
    return S_OK;
  }
  template <class T>
  HRESULT GetParameter(const T& field, T* value) {
    if (value == nullptr) return E_POINTER;
    CReadLock lock(m_Lock);
    *value = field;
    return S_OK;
  }

  CCriticalSection m_Lock;

 private:
  const CWallClock& m_Clock;
};

// The link a tag holds. Its lock guards only which signal it holds and is never held while the
// signal runs, so replacing a signal does not wait for a read.
class COPCSignal : public ComObject<IOPCTKSignal> {
 public:
  explicit COPCSignal(const CWallClock& clock = SystemWallClock()) : m_Clock(clock) {}

  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) override;
  HRESULT Write(DWORD propertyId, const FILETIME* timeStamp, WORD quality,
                const VARIANT* value) override;
  HRESULT SetSignal(IOPCTKSignalBaseType* signal) override;
  HRESULT GetSignal(IOPCTKSignalBaseType** signal) override;

 private:
  ComPtr<IOPCTKSignalBaseType> Held();

  const CWallClock& m_Clock;
  CCriticalSection m_Lock;  // guards m_Signal
  ComPtr<IOPCTKSignalBaseType> m_Signal;
};

// Parameter groups, mixed into a signal class.

class COPCLocatedSignal : public ComExtends<COPCSignalBaseType, IOPCTKLocatedSignal> {
 public:
  using ComExtends::ComExtends;
  HRESULT SetOffset(double offset) override;
  HRESULT GetOffset(double* offset) override;
  HRESULT SetAmplitude(double amplitude) override;
  HRESULT GetAmplitude(double* amplitude) override;

 protected:
  void ApplyParameters(const OPCTKSignalParameters& parameters) override;
  double m_Offset = 0.0;     // B
  double m_Amplitude = 0.0;  // A
};

template <class Base>
class COPCPeriodicSignalT : public ComExtends<Base, IOPCTKPeriodicSignal> {
 public:
  using ComExtends<Base, IOPCTKPeriodicSignal>::ComExtends;
  HRESULT SetPeriod(double period) override { return this->SetParameter(&m_Period, period); }
  HRESULT GetPeriod(double* period) override { return this->GetParameter(m_Period, period); }
  HRESULT SetPhase(double phase) override { return this->SetParameter(&m_Phase, phase); }
  HRESULT GetPhase(double* phase) override { return this->GetParameter(m_Phase, phase); }

 protected:
  void ApplyParameters(const OPCTKSignalParameters& parameters) override {
    Base::ApplyParameters(parameters);
    m_Period = parameters.period;
    m_Phase = parameters.phase;
  }
  // t: seconds since 1601-01-01.
  static double Seconds(const FILETIME& now) {
    return static_cast<double>(FileTimeToTicks(now)) /
           static_cast<double>(kFileTimeTicksPerSecond);
  }
  // The period fraction r at `now`, under m_Lock.
  double Fraction(const FILETIME& now) const {
    return std::fmod(Seconds(now) + m_Phase / std::numbers::pi, m_Period) / m_Period;
  }
  double m_Period = 0.0;  // P
  double m_Phase = 0.0;   // φ
};

template <class Base>
class COPCSplitSignalT : public ComExtends<Base, IOPCTKSplitSignal> {
 public:
  using ComExtends<Base, IOPCTKSplitSignal>::ComExtends;
  HRESULT SetSplit(double split) override { return this->SetParameter(&m_Split, split); }
  HRESULT GetSplit(double* split) override { return this->GetParameter(m_Split, split); }

 protected:
  void ApplyParameters(const OPCTKSignalParameters& parameters) override {
    Base::ApplyParameters(parameters);
    m_Split = parameters.split;
  }
  double m_Split = 0.0;  // D
};

class COPCPeriodicSignal : public COPCPeriodicSignalT<COPCLocatedSignal> {
 public:
  using COPCPeriodicSignalT::COPCPeriodicSignalT;
};

class COPCSplitSignal : public COPCSplitSignalT<COPCPeriodicSignal> {
 public:
  using COPCSplitSignalT::COPCSplitSignalT;
};

// A signal of the SimulationSignals table, of type kType.
template <class Base, LONG kType>
class COPCTableSignalT : public ComExtends<Base, IOPCTKSignalParameters> {
 public:
  using ComExtends<Base, IOPCTKSignalParameters>::ComExtends;
  HRESULT GetSignalType(LONG* type) override {
    if (type == nullptr) return E_POINTER;
    *type = kType;
    return S_OK;
  }
  HRESULT SetParameters(const OPCTKSignalParameters& parameters) override {
    if (parameters.type != kType) return E_INVALIDARG;
    CWriteLock lock(this->m_Lock);
    this->ApplyParameters(parameters);
    return S_OK;
  }
};

// A signal that draws rand().
template <class Base>
class COPCRandomDrawT : public Base {
 public:
  using Base::Base;
  // Replaces the source of rand() (tests fix the draws or the seed).
  void SetRandom(OPCTKRandomDraw draw) {
    CWriteLock lock(this->m_Lock);
    m_Draw = std::move(draw);
  }

 protected:
  int Draw() { return m_Draw(); }  // under m_Lock

 private:
  OPCTKRandomDraw m_Draw = MakeSignalRandom();
};

// The signals of the SimulationSignals table.

class COPCReadCountSignal : public COPCTableSignalT<COPCSignalBaseType, OPCTK_SIGNAL_READ_COUNT> {
 public:
  using COPCTableSignalT::COPCTableSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
  // A VT_I4 sets the counter; any other type gives E_FAIL.
  HRESULT WriteValue(const FILETIME& timeStamp, WORD quality, const VARIANT& value) override;

 private:
  LONG m_Count = 0;
};

class COPCWriteCountSignal
    : public COPCTableSignalT<COPCSignalBaseType, OPCTK_SIGNAL_WRITE_COUNT> {
 public:
  using COPCTableSignalT::COPCTableSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
  // Counts the write; the value is ignored.
  HRESULT WriteValue(const FILETIME& timeStamp, WORD quality, const VARIANT& value) override;

 private:
  LONG m_Count = 0;
};

class COPCRandomSignal
    : public COPCRandomDrawT<COPCTableSignalT<COPCLocatedSignal, OPCTK_SIGNAL_RANDOM>> {
 public:
  using COPCRandomDrawT::COPCRandomDrawT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCRampSignal : public COPCTableSignalT<COPCPeriodicSignal, OPCTK_SIGNAL_RAMP> {
 public:
  using COPCTableSignalT::COPCTableSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCSineSignal : public COPCTableSignalT<COPCPeriodicSignal, OPCTK_SIGNAL_SINE> {
 public:
  using COPCTableSignalT::COPCTableSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCSquareSignal : public COPCTableSignalT<COPCSplitSignal, OPCTK_SIGNAL_SQUARE> {
 public:
  using COPCTableSignalT::COPCTableSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCTriangleSignal : public COPCTableSignalT<COPCSplitSignal, OPCTK_SIGNAL_TRIANGLE> {
 public:
  using COPCTableSignalT::COPCTableSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCStepSignal
    : public ComExtends<COPCTableSignalT<COPCPeriodicSignal, OPCTK_SIGNAL_STEP>, IOPCTKStepSignal> {
 public:
  using ComExtends::ComExtends;
  HRESULT SetSteps(LONG steps) override;
  HRESULT GetSteps(LONG* steps) override;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
  void ApplyParameters(const OPCTKSignalParameters& parameters) override;

 private:
  LONG m_Steps = 0;  // N
};

// The signals the engine makes for its internal tags.

// Stores what is written: the value converted to kStoredType (VT_EMPTY: as it is), its quality
// and timestamp. A value that does not convert is refused with its conversion error.
template <class Interface, VARTYPE kStoredType>
class COPCStoredSignalT : public ComExtends<COPCSignalBaseType, Interface> {
 public:
  using ComExtends<COPCSignalBaseType, Interface>::ComExtends;

 protected:
  HRESULT ReadValue(const FILETIME&, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override {
    HRESULT hr = VariantCopy(value, &m_Value.Get());
    if (FAILED(hr)) return hr;
    *timeStamp = m_TimeStamp;
    *quality = m_Quality;
    return S_OK;
  }
  HRESULT WriteValue(const FILETIME& timeStamp, WORD quality, const VARIANT& value) override {
    const HRESULT hr = kStoredType == VT_EMPTY
                           ? m_Value.CopyFrom(value)
                           : VariantChangeType(m_Value.GetAddress(), &value, 0, kStoredType);
    if (FAILED(hr)) return hr;  // the stored value is unchanged
    m_TimeStamp = timeStamp;
    m_Quality = quality;
    return S_OK;
  }

 private:
  ComVariant m_Value;
  WORD m_Quality = 0x00;    // bad until the first write
  FILETIME m_TimeStamp{};   // never
};

class COPCMemorySignal : public COPCStoredSignalT<IOPCTKMemorySignal, VT_EMPTY> {
 public:
  using COPCStoredSignalT::COPCStoredSignalT;
};

class COPCLogicalMemorySignal : public COPCStoredSignalT<IOPCTKLogicalMemorySignal, VT_BOOL> {
 public:
  using COPCStoredSignalT::COPCStoredSignalT;
};

class COPCTextualMemorySignal : public COPCStoredSignalT<IOPCTKTextualMemorySignal, VT_BSTR> {
 public:
  using COPCStoredSignalT::COPCStoredSignalT;
};

class COPCLogicalRandomSignal : public COPCRandomDrawT<COPCSignalBaseType> {
 public:
  using COPCRandomDrawT::COPCRandomDrawT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCLogicalSquareSignal
    : public COPCSplitSignalT<COPCPeriodicSignalT<COPCSignalBaseType>> {
 public:
  using COPCSplitSignalT::COPCSplitSignalT;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;
};

class COPCTextualRandomSignal
    : public COPCRandomDrawT<ComExtends<COPCSignalBaseType, IOPCTKTextualRandomSignal>> {
 public:
  using COPCRandomDrawT::COPCRandomDrawT;
  HRESULT SetMinimumLength(LONG length) override;
  HRESULT GetMinimumLength(LONG* length) override;
  HRESULT SetMaximumLength(LONG length) override;
  HRESULT GetMaximumLength(LONG* length) override;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;

 private:
  LONG m_MinimumLength = 0;
  LONG m_MaximumLength = 0;
};

class COPCTextualEnumeratedSignal
    : public ComExtends<COPCPeriodicSignalT<COPCSignalBaseType>, IOPCTKTextualEnumeratedSignal> {
 public:
  using ComExtends::ComExtends;
  HRESULT SetList(LONG list) override;
  HRESULT GetList(LONG* list) override;

 protected:
  HRESULT ReadValue(const FILETIME& now, FILETIME* timeStamp, WORD* quality,
                    VARIANT* value) override;

 private:
  LONG m_List = OPCTK_WORDS_NONE;
};
