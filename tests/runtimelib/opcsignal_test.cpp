/*
 * Checks the signal classes against a settable clock and fixed random draws: computed waveforms,
 * random signals, memory signals, read and write counters, the COPCSignal link and
 * ConfigureSignal. Most tests build signals through CreateSignal, CreateComObject or
 * ConfigureSignal with the fixture's TestClock. They move that clock with At, then read property 0
 * through the Read and Write helpers and compare the HRESULT, quality, timestamp and variant.
 * Every signal in a SignalTest test shares that one clock, so the clock must be set before a read
 * for the read to see it. The last two tests run reader threads against one counter or one link,
 * to check counting and reconfiguration under concurrency.
 */
#include "runtimelib/opcsignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/com/variant_values.h"

namespace {

using namespace test_values;

// kPi serves both as a sine phase and as a periodic phase. The ramp, days and ConfigureSignal
// cases expect that phase to shift the time by one second, whatever the period.
constexpr double kPi = std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A point in time that is a whole number of periods (and of double periods, for the sine) of
// every period used here, so that t = kBase + x puts the period fraction at x / P.
constexpr ULONGLONG kBaseSeconds = 12'999'999'600;  // 420 × 30 952 380

// The wall clock of the signals, set by the test.
class TestClock : public CWallClock {
 public:
  // Signals call Now from reader threads in the concurrency tests. m_Ticks is atomic so those
  // loads are well defined alongside the test thread's stores.
  FILETIME Now() const override { return TicksToFileTime(m_Ticks.load()); }
  // kBase + `seconds`.
  void At(double seconds) {
    // Rounds to the nearest whole tick, so values such as 2.5 or 0.999 seconds become exact tick
    // counts and each period fraction comes out as the case chose.
    m_Ticks = kBaseSeconds * kFileTimeTicksPerSecond +
              static_cast<ULONGLONG>(std::llround(seconds * kFileTimeTicksPerSecond));
  }

 private:
  // Starts at kBase, so a signal read before any call to At sees a period fraction of 0.
  std::atomic<ULONGLONG> m_Ticks{kBaseSeconds * kFileTimeTicksPerSecond};
};

// Fills a parameter row; the fields a signal type does not use are left at their zero defaults.
OPCTKSignalParameters Parameters(LONG type, double offset, double amplitude, double period = 0,
                                 double phase = 0, double split = 0, LONG steps = 0) {
  OPCTKSignalParameters p;
  p.type = type;
  p.offset = offset;
  p.amplitude = amplitude;
  p.period = period;
  p.phase = phase;
  p.split = split;
  p.steps = steps;
  return p;
}

// Uses EXPECT rather than ASSERT because a fatal assertion cannot sit in a function that returns a
// value. On failure the test goes on with whatever CreateSignal left in the pointer.
ComPtr<IOPCTKSignalBaseType> MakeSignal(const OPCTKSignalParameters& parameters,
                                        const CWallClock& clock) {
  ComPtr<IOPCTKSignalBaseType> signal;
  EXPECT_EQ(CreateSignal(parameters, signal.ReleaseAndGetAddressOf(), clock), S_OK);
  return signal;
}

// Creates one concrete class bound to the given clock, recording a failure rather than stopping
// the test.
template <class T>
ComPtr<T> MakeObject(const CWallClock& clock) {
  ComPtr<T> object;
  EXPECT_EQ(CreateComObject(&object, clock), S_OK);
  return object;
}

// One read of the value.
struct Reading {
  // These defaults are never produced by a successful read (E_UNEXPECTED, quality 0xFFFF), so a
  // field the signal failed to set shows up in the checks.
  HRESULT hr = E_UNEXPECTED;
  FILETIME timeStamp{};
  WORD quality = 0xFFFF;
  ComVariant value;
};

// Reads property 0, the signal's value. Other property numbers are answered with
// OPCTK_E_SIGNAL_PROPERTY, as the interface test checks.
Reading Read(IOPCTKSignalBaseType* signal) {
  Reading r;
  r.value = Str(u"previous");  // a read replaces whatever the caller's value held
  r.hr = signal->Read(0, &r.timeStamp, &r.quality, r.value.GetAddress());
  return r;
}

// Writes property 0 with good quality and a zero timestamp unless the caller passes others. The
// memory test checks that both are stored as given.
HRESULT Write(IOPCTKSignalBaseType* signal, const VARIANT& value, WORD quality = 0xC0,
              FILETIME timeStamp = FILETIME{}) {
  return signal->Write(0, &timeStamp, quality, &value);
}

// A source of rand() that hands out fixed draws, in order.
OPCTKRandomDraw Draws(std::vector<int> draws) {
  // Each call returns the next draw. Asking past the end fails the test and then returns 0, so a
  // signal that draws more than the case planned is caught without reading out of range.
  return [draws = std::move(draws), next = size_t{0}]() mutable {
    EXPECT_LT(next, draws.size()) << "more draws than the test provided";
    return next < draws.size() ? draws[next++] : 0;
  };
}

// Holds one settable clock per test, passed to every signal the test makes.
class SignalTest : public ::testing::Test {
 protected:
  TestClock m_Clock;
};

// The computed signals of the table at chosen points of their period, stamped now and good.
TEST_F(SignalTest, ComputedSignalsFollowTheirFormulas) {
  struct Case {
    const char* what;
    OPCTKSignalParameters parameters;
    double x;  // seconds after kBase
    double expected;
  };
  // Worked values use offset B, amplitude A and period P at kBase + x. The ramp gives B + A × r
  // with r = x / P, so x = 2.5 gives 10 + 100 × 0.25 = 35. The sine gives B + A × sin(pi x / P +
  // phase), so x = 2 gives 1 + 2 × sin(pi/2) = 3.
  const auto ramp = Parameters(OPCTK_SIGNAL_RAMP, 10, 100, 10);
  const auto rampPhase = Parameters(OPCTK_SIGNAL_RAMP, 10, 100, 10, kPi);
  const auto sine = Parameters(OPCTK_SIGNAL_SINE, 1, 2, 4);
  const auto sinePhase = Parameters(OPCTK_SIGNAL_SINE, 1, 2, 4, kPi / 2);
  // Square is B below the split fraction and B + A from it on: x = 2 has r = 0.2, giving -1, and x
  // = 2.5 reaches 0.25, giving 1. Triangle rises from B to B + A over [0, split] and falls back
  // over [split, 1]. At x = 6.25, r = 0.625 and (1 − 0.625) / 0.75 = 0.5, so the value is 4.
  const auto square = Parameters(OPCTK_SIGNAL_SQUARE, -1, 2, 10, 0, 0.25);
  const auto triangle = Parameters(OPCTK_SIGNAL_TRIANGLE, 0, 8, 10, 0, 0.25);
  // x = 12.5 wraps to r = 0.25 in the next period. A phase of pi turns 2.5 s into 3.5 s, so r =
  // 0.35 and the ramp reads 10 + 35 = 45.
  const Case cases[] = {
      {"ramp at the period's start", ramp, 0, 10},
      {"ramp a quarter in", ramp, 2.5, 35},
      {"ramp near the end", ramp, 9.5, 105},
      {"ramp in the next period", ramp, 12.5, 35},
      {"ramp: a phase of pi moves r by one second", rampPhase, 2.5, 45},
      {"sine at 0", sine, 0, 1},
      {"sine: pi t / P reaches pi/2 at t = P/2", sine, 2, 3},
      {"sine at 3P/2", sine, 6, -1},
      {"sine: the phase adds to the angle", sinePhase, 0, 3},
      {"square below the split", square, 2, -1},
      {"square at the split", square, 2.5, 1},
      {"square after the split", square, 9, 1},
      {"triangle at 0", triangle, 0, 0},
      {"triangle rising", triangle, 1.25, 4},
      {"triangle at the split", triangle, 2.5, 8},
      {"triangle falling", triangle, 6.25, 4},
      {"triangle at the next start", triangle, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh signal per case, so no case depends on one before it.
    const ComPtr<IOPCTKSignalBaseType> signal = MakeSignal(c.parameters, m_Clock);
    m_Clock.At(c.x);
    const Reading r = Read(signal.Get());
    ASSERT_EQ(r.hr, S_OK) << HResultToString(r.hr);
    EXPECT_EQ(r.quality, 0xC0);
    // Computed signals stamp each read with the clock's current time.
    EXPECT_EQ(r.timeStamp, m_Clock.Now());
    ASSERT_EQ(r.value.Type(), VT_R8);
    // A tolerance is needed because the sine and the period fractions go through floating point.
    EXPECT_NEAR(r.value.Get().dblVal, c.expected, 1e-6);
  }
}

// With N steps, the value at step k = floor(r × N) is B + A × k / (N − 1). With N = 5 and P = 5
// each second is one step. Second 1 gives 2 + 8 × 1/4 = 4, second 4 reaches B + A = 10, and second
// 5 starts the next period at B.
TEST_F(SignalTest, StepSignalClimbsInNStepsOverOnePeriod) {
  const double b = 2, a = 8;
  const ComPtr<IOPCTKSignalBaseType> signal =
      MakeSignal(Parameters(OPCTK_SIGNAL_STEP, b, a, 5, 0, 0, 5), m_Clock);
  const double expected[] = {b, b + a / 4, b + a / 2, b + 3 * a / 4, b + a, b};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Three points inside each second check that the value holds for the whole step, including
    // 0.999, just before the next step.
    for (double within : {0.0, 0.5, 0.999}) {
      m_Clock.At(i + within);
      const Reading r = Read(signal.Get());
      ASSERT_EQ(r.hr, S_OK);
      ASSERT_EQ(r.value.Type(), VT_R8);
      EXPECT_DOUBLE_EQ(r.value.Get().dblVal, expected[i]) << "at " << i + within;
    }
  }
}

// Each list word by word, one per second with the period set to the list's length, and once
// around again.
TEST_F(SignalTest, TextualEnumeratedSignalStepsThroughItsList) {
  struct Case {
    LONG list;
    std::vector<std::u16string> words;
  };
  // OPCTK_WORDS_NONE is a one-entry list holding the empty string, so every read gives an empty
  // BSTR.
  const Case cases[] = {
      {OPCTK_WORDS_NONE, {u""}},
      {OPCTK_WORDS_DIGITS,
       {u"Zero", u"One", u"Two", u"Three", u"Four", u"Five", u"Six", u"Seven", u"Eight",
        u"Nine"}},
      {OPCTK_WORDS_DAYS,
       {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"}},
      {OPCTK_WORDS_MONTHS,
       {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August",
        u"September", u"October", u"November", u"December"}},
      {OPCTK_WORDS_COLOURS,
       {u"Black", u"Red", u"Green", u"Blue", u"Cyan", u"Magenta", u"Yellow", u"White"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const auto signal = MakeObject<COPCTextualEnumeratedSignal>(m_Clock);
    ASSERT_EQ(signal->SetList(c.list), S_OK);
    // With a period of n seconds for n words, each word lasts one second. Reading at i + 0.5 stays
    // clear of the boundaries, and 2n reads check the wrap back to the first word.
    const double n = static_cast<double>(c.words.size());
    ASSERT_EQ(signal->SetPeriod(n), S_OK);
    for (size_t i = 0; i < 2 * c.words.size(); ++i) {
      m_Clock.At(i + 0.5);
      const Reading r = Read(signal.Get());
      ASSERT_EQ(r.hr, S_OK);
      EXPECT_EQ(r.quality, 0xC0);
      ASSERT_EQ(r.value.Type(), VT_BSTR);
      EXPECT_EQ(BStrView(r.value.Get().bstrVal), c.words[i % c.words.size()]) << i;
    }
  }

  // The days with period 7 s and a phase of pi: one second ahead.
  const auto days = MakeObject<COPCTextualEnumeratedSignal>(m_Clock);
  ASSERT_EQ(days->SetList(OPCTK_WORDS_DAYS), S_OK);
  ASSERT_EQ(days->SetPeriod(7), S_OK);
  ASSERT_EQ(days->SetPhase(kPi), S_OK);
  // The phase adds one second. At 0.5 s the index is that of 1.5 s, which is Monday; at 6.5 s it
  // is 7.5 s, which wraps to Sunday.
  m_Clock.At(0.5);
  EXPECT_EQ(BStrView(Read(days.Get()).value.Get().bstrVal), u"Monday");
  m_Clock.At(6.5);
  EXPECT_EQ(BStrView(Read(days.Get()).value.Get().bstrVal), u"Sunday");

  LONG list = -1;
  // Out-of-range lists are refused and leave the earlier list in place, as GetList then shows.
  for (LONG bad : {-1, 5, 100}) EXPECT_EQ(days->SetList(bad), E_INVALIDARG) << bad;
  ASSERT_EQ(days->GetList(&list), S_OK);
  EXPECT_EQ(list, OPCTK_WORDS_DAYS);
}

// The signals that draw rand(), from fixed draws.
TEST_F(SignalTest, RandomSignalsFromTheirDraws) {
  // A random signal gives B + A × draw / 32767, so draw 0 is B and draw 32767 is B + A.
  auto random = [&](double offset, double amplitude) {
    auto signal = MakeObject<COPCRandomSignal>(m_Clock);
    EXPECT_EQ(signal->SetParameters(Parameters(OPCTK_SIGNAL_RANDOM, offset, amplitude)), S_OK);
    return signal;
  };
  struct Case {
    const char* what;
    std::function<ComPtr<IOPCTKSignalBaseType>(OPCTKRandomDraw)> make;
    std::vector<int> draws;
    HRESULT hr;
    std::string expected;  // Describe of the value
  };
  // Each factory waits for the case's draws, then injects them with SetRandom before any read.
  const auto located = [&](double offset, double amplitude) {
    return [=, this](OPCTKRandomDraw draws) {
      auto signal = random(offset, amplitude);
      signal->SetRandom(std::move(draws));
      return ComPtr<IOPCTKSignalBaseType>(signal);
    };
  };
  const auto logical = [&](OPCTKRandomDraw draws) {
    auto signal = MakeObject<COPCLogicalRandomSignal>(m_Clock);
    signal->SetRandom(std::move(draws));
    return ComPtr<IOPCTKSignalBaseType>(signal);
  };
  // The first draw picks the length from minimum to maximum, truncated. With 2 and 6, draw 32767
  // gives 6 and draw 0 gives 2; with 0 and 3, draw 32766 gives 2.9999, so 2; with 5 and 2, draw
  // 32767 gives 2. Each later draw picks a character from ' ' at 0 to '~' at 32767, truncated, so
  // 16384 is 'O' and 349 is '!'.
  const auto text = [&](LONG minimum, LONG maximum) {
    return [=, this](OPCTKRandomDraw draws) {
      auto signal = MakeObject<COPCTextualRandomSignal>(m_Clock);
      EXPECT_EQ(signal->SetMinimumLength(minimum), S_OK);
      EXPECT_EQ(signal->SetMaximumLength(maximum), S_OK);
      signal->SetRandom(std::move(draws));
      return ComPtr<IOPCTKSignalBaseType>(signal);
    };
  };
  // Logical random is true only above half of 32767, that is 16383.5, so 16383 is false and 16384
  // is true; true reads as -1. An infinite result and a negative text length answer
  // DISP_E_OVERFLOW instead of a value.
  const Case cases[] = {
      {"random: draw 0 is B", located(10, 2), {0}, S_OK, "R8 10"},
      {"random: draw 32767 is B + A", located(10, 2), {32767}, S_OK, "R8 12"},
      {"random: a draw in between", located(0, 32767), {1234}, S_OK, "R8 1234"},
      {"random: an infinite amplitude", located(0, kInf), {1}, DISP_E_OVERFLOW, ""},
      {"logical random: 0", logical, {0}, S_OK, "BOOL 0"},
      {"logical random: 16383 is below 16383.5", logical, {16383}, S_OK, "BOOL 0"},
      {"logical random: 16384", logical, {16384}, S_OK, "BOOL -1"},
      {"logical random: 32767", logical, {32767}, S_OK, "BOOL -1"},
      {"text: the longest, each character from its draw", text(2, 6),
       {32767, 0, 32767, 16384, 349, 698, 1046}, S_OK, "BSTR \" ~O!\"#\""},
      {"text: the shortest", text(2, 6), {0, 32767, 32767}, S_OK, "BSTR \"~~\""},
      {"text: a length truncated towards zero", text(0, 3), {32766, 100, 100}, S_OK,
       "BSTR \"  \""},
      {"text: maximum below minimum", text(5, 2), {32767, 0, 0}, S_OK, "BSTR \"  \""},
      {"text: empty", text(0, 0), {0}, S_OK, "BSTR \"\""},
      {"text: a negative length", text(-3, -3), {0}, DISP_E_OVERFLOW, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The draws are moved into the new signal, so each case starts from its own first draw.
    const ComPtr<IOPCTKSignalBaseType> signal = c.make(Draws(c.draws));
    const Reading r = Read(signal.Get());
    EXPECT_EQ(r.hr, c.hr) << HResultToString(r.hr);
    // Even a failed read stamps the current time.
    EXPECT_EQ(r.timeStamp, m_Clock.Now());
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(r.quality, 0xC0);
      EXPECT_EQ(Describe(r.value.Get()), c.expected);
    } else {
      // A failed computation reads as quality 0x04 with an empty value, replacing the string that
      // Read put in beforehand.
      EXPECT_EQ(r.quality, 0x04);
      EXPECT_EQ(r.value.Type(), VT_EMPTY);
    }
  }
}

// Two generators with the same seed must give the same sequence, within 0 to 32767. An unseeded
// generator must differ from seed 42 at least once in 10000 draws.
TEST(SignalRandom, SeededGeneratorsRepeatAndStayInRange) {
  OPCTKRandomDraw a = MakeSignalRandom(42), b = MakeSignalRandom(42), other = MakeSignalRandom();
  int differences = 0;
  for (int i = 0; i < 10000; ++i) {
    const int x = a();
    ASSERT_EQ(x, b());
    ASSERT_GE(x, 0);
    ASSERT_LE(x, 32767);
    const int y = other();
    ASSERT_GE(y, 0);
    ASSERT_LE(y, 32767);
    differences += x != y;
  }
  EXPECT_GT(differences, 0);
}

// A read counter increments before answering, so the first read is 1. Writing an I4 sets the
// count, so the next read is one more than the value written.
TEST_F(SignalTest, CountSignals) {
  const ComPtr<IOPCTKSignalBaseType> reads =
      MakeSignal(Parameters(OPCTK_SIGNAL_READ_COUNT, 0, 0), m_Clock);
  for (LONG expected : {1, 2, 3}) {
    const Reading r = Read(reads.Get());
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(Describe(r.value.Get()), "I4 " + std::to_string(expected));
    EXPECT_EQ(r.quality, 0xC0);
    EXPECT_EQ(r.timeStamp, m_Clock.Now());
  }
  EXPECT_EQ(Write(reads.Get(), I4(41).Get()), S_OK);
  EXPECT_EQ(Describe(Read(reads.Get()).value.Get()), "I4 42");
  // Only VT_I4 writes are taken. Any other type fails with E_FAIL and leaves the count as it was,
  // so the next read is 43.
  for (const ComVariant& wrong : {R8(7), I2(7), Str(u"7"), Empty()}) {
    EXPECT_EQ(Write(reads.Get(), wrong.Get()), E_FAIL) << Describe(wrong.Get());
  }
  EXPECT_EQ(Describe(Read(reads.Get()).value.Get()), "I4 43");
  // Incrementing past LONG's maximum wraps to its minimum rather than failing.
  EXPECT_EQ(Write(reads.Get(), I4(std::numeric_limits<LONG>::max()).Get()), S_OK);
  EXPECT_EQ(Describe(Read(reads.Get()).value.Get()), "I4 " + std::to_string(std::numeric_limits<LONG>::min()));

  // A write counter counts writes of any type and ignores the value written; reads leave it
  // unchanged.
  const ComPtr<IOPCTKSignalBaseType> writes =
      MakeSignal(Parameters(OPCTK_SIGNAL_WRITE_COUNT, 0, 0), m_Clock);
  EXPECT_EQ(Describe(Read(writes.Get()).value.Get()), "I4 0");
  EXPECT_EQ(Write(writes.Get(), Str(u"ignored").Get()), S_OK);
  EXPECT_EQ(Write(writes.Get(), I4(100).Get()), S_OK);
  EXPECT_EQ(Describe(Read(writes.Get()).value.Get()), "I4 2");
  EXPECT_EQ(Describe(Read(writes.Get()).value.Get()), "I4 2");  // reads do not count
}

// Memory signals give back what was written: value (in their type), quality and timestamp.
TEST_F(SignalTest, MemorySignalsStoreWhatIsWritten) {
  struct Case {
    const char* what;
    std::function<ComPtr<IOPCTKSignalBaseType>()> make;
    ComVariant written;
    std::string stored;
    ComVariant refused;
    HRESULT refusal;
  };
  // Each case writes one value with its own quality and timestamp, then tries a value its class
  // refuses. Memory refuses VT_UNKNOWN, logical memory refuses a string it cannot convert, and
  // textual memory refuses an array. Logical memory stores 5 as true (-1), and textual memory
  // stores 2.5 as the text "2.5".
  Case cases[] = {
      {"memory", [&] { return ComPtr<IOPCTKSignalBaseType>(MakeObject<COPCMemorySignal>(m_Clock)); },
       Arr(VT_I2, 1, {I2(5), I2(6)}), "ARRAY|I2 [1: I2 5, I2 6]", Make(VT_UNKNOWN, "", 0),
       DISP_E_BADVARTYPE},
      {"logical memory",
       [&] { return ComPtr<IOPCTKSignalBaseType>(MakeObject<COPCLogicalMemorySignal>(m_Clock)); },
       I4(5), "BOOL -1", Str(u"maybe"), DISP_E_TYPEMISMATCH},
      {"textual memory",
       [&] { return ComPtr<IOPCTKSignalBaseType>(MakeObject<COPCTextualMemorySignal>(m_Clock)); },
       R8(2.5), "BSTR \"2.5\"", Arr(VT_I4, {I4(1)}), DISP_E_TYPEMISMATCH},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ComPtr<IOPCTKSignalBaseType> signal = c.make();
    // Before any write, a memory signal reads as empty, with quality 0 and a zero timestamp.
    Reading r = Read(signal.Get());
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.value.Type(), VT_EMPTY);
    EXPECT_EQ(r.quality, 0x00);
    EXPECT_TRUE(IsZero(r.timeStamp));

    const FILETIME written = TicksToFileTime(123456789);
    ASSERT_EQ(Write(signal.Get(), c.written.Get(), 0xDB, written), S_OK);
    m_Clock.At(100);  // reads do not restamp stored values
    r = Read(signal.Get());
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(Describe(r.value.Get()), c.stored);
    EXPECT_EQ(r.quality, 0xDB);
    EXPECT_EQ(r.timeStamp, written);

    // The refused write returns its error and leaves value, quality and timestamp as stored.
    EXPECT_EQ(Write(signal.Get(), c.refused.Get(), 0xC0, FILETIME{}), c.refusal);
    r = Read(signal.Get());
    EXPECT_EQ(Describe(r.value.Get()), c.stored);
    EXPECT_EQ(r.quality, 0xDB);
    EXPECT_EQ(r.timeStamp, written);
  }
}

// Every class: property 0 only, the interfaces of its parameter groups, and whether it takes
// writes.
TEST_F(SignalTest, EveryClassAnswersItsPropertyAndInterfaces) {
  // One bit per parameter interface; kTable stands for IOPCTKSignalParameters.
  enum : unsigned {
    kLocated = 1,
    kPeriodic = 2,
    kSplit = 4,
    kStep = 8,
    kMemory = 16,
    kLogicalMemory = 32,
    kTextualRandom = 64,
    kTextualMemory = 128,
    kEnumerated = 256,
    kTable = 512,
  };
  struct Case {
    const char* name;
    std::function<ComPtr<IOPCTKSignalBaseType>()> make;
    unsigned interfaces;
    HRESULT write;  // of a VT_I4
  };
  // Turns a null pointer of a class into a maker for that class. The pointer only carries the type
  // T into the generic lambda.
  const auto of = [&]<class T>(T*) {
    return [&] { return ComPtr<IOPCTKSignalBaseType>(MakeObject<T>(m_Clock)); };
  };
  // Computed and random signals refuse writes with OPC_E_BADRIGHTS; counters and memory signals
  // take them.
  const Case cases[] = {
      {"read count", of((COPCReadCountSignal*)nullptr), kTable, S_OK},
      {"write count", of((COPCWriteCountSignal*)nullptr), kTable, S_OK},
      {"random", of((COPCRandomSignal*)nullptr), kTable | kLocated, OPC_E_BADRIGHTS},
      {"ramp", of((COPCRampSignal*)nullptr), kTable | kLocated | kPeriodic, OPC_E_BADRIGHTS},
      {"sine", of((COPCSineSignal*)nullptr), kTable | kLocated | kPeriodic, OPC_E_BADRIGHTS},
      {"square", of((COPCSquareSignal*)nullptr), kTable | kLocated | kPeriodic | kSplit,
       OPC_E_BADRIGHTS},
      {"triangle", of((COPCTriangleSignal*)nullptr), kTable | kLocated | kPeriodic | kSplit,
       OPC_E_BADRIGHTS},
      {"step", of((COPCStepSignal*)nullptr), kTable | kLocated | kPeriodic | kStep,
       OPC_E_BADRIGHTS},
      {"memory", of((COPCMemorySignal*)nullptr), kMemory, S_OK},
      {"logical random", of((COPCLogicalRandomSignal*)nullptr), 0, OPC_E_BADRIGHTS},
      {"logical square", of((COPCLogicalSquareSignal*)nullptr), kPeriodic | kSplit,
       OPC_E_BADRIGHTS},
      {"logical memory", of((COPCLogicalMemorySignal*)nullptr), kLogicalMemory, S_OK},
      {"textual random", of((COPCTextualRandomSignal*)nullptr), kTextualRandom, OPC_E_BADRIGHTS},
      {"textual memory", of((COPCTextualMemorySignal*)nullptr), kTextualMemory, S_OK},
      {"textual enumerated", of((COPCTextualEnumeratedSignal*)nullptr), kPeriodic | kEnumerated,
       OPC_E_BADRIGHTS},
  };
  const std::pair<unsigned, IID> iids[] = {
      {kLocated, IOPCTKLocatedSignal::kIID},
      {kPeriodic, IOPCTKPeriodicSignal::kIID},
      {kSplit, IOPCTKSplitSignal::kIID},
      {kStep, IOPCTKStepSignal::kIID},
      {kMemory, IOPCTKMemorySignal::kIID},
      {kLogicalMemory, IOPCTKLogicalMemorySignal::kIID},
      {kTextualRandom, IOPCTKTextualRandomSignal::kIID},
      {kTextualMemory, IOPCTKTextualMemorySignal::kIID},
      {kEnumerated, IOPCTKTextualEnumeratedSignal::kIID},
      {kTable, IOPCTKSignalParameters::kIID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ComPtr<IOPCTKSignalBaseType> signal = c.make();
    for (const auto& [bit, iid] : iids) {
      ComPtr<IUnknown> answer;
      // Each interface must answer S_OK or E_NOINTERFACE as the mask says, and a granted interface
      // must be the same COM object as the signal.
      const HRESULT hr = signal->QueryInterface(iid, answer.ReleaseAndGetVoidAddressOf());
      EXPECT_EQ(hr, (c.interfaces & bit) ? S_OK : E_NOINTERFACE) << "interface bit " << bit;
      if (answer) {
        EXPECT_TRUE(IsSameObject(answer.Get(), signal.Get()));
      }
    }
    // Plain signals do not expose IOPCTKSignal, the link's interface.
    ComPtr<IOPCTKSignal> notALink;
    EXPECT_EQ(signal.As(&notALink), E_NOINTERFACE);

    // Another property: the tag answers it; nothing is touched.
    FILETIME timeStamp = TicksToFileTime(7);
    WORD quality = 0x1234;
    ComVariant value = I4(9);
    EXPECT_EQ(signal->Read(5002, &timeStamp, &quality, value.GetAddress()),
              OPCTK_E_SIGNAL_PROPERTY);
    EXPECT_EQ(FileTimeToTicks(timeStamp), 7u);
    EXPECT_EQ(quality, 0x1234);
    EXPECT_EQ(Describe(value.Get()), "I4 9");
    EXPECT_EQ(signal->Write(2, &timeStamp, 0xC0, &value.Get()), OPCTK_E_SIGNAL_PROPERTY);

    EXPECT_EQ(Write(signal.Get(), I4(1).Get()), c.write);
    // Null output pointers on a read give E_POINTER, while null inputs on a write give
    // E_INVALIDARG.
    EXPECT_EQ(signal->Read(0, nullptr, &quality, value.GetAddress()), E_POINTER);
    EXPECT_EQ(signal->Read(0, &timeStamp, nullptr, value.GetAddress()), E_POINTER);
    EXPECT_EQ(signal->Read(0, &timeStamp, &quality, nullptr), E_POINTER);
    EXPECT_EQ(signal->Write(0, nullptr, 0xC0, &value.Get()), E_INVALIDARG);
    EXPECT_EQ(signal->Write(0, &timeStamp, 0xC0, nullptr), E_INVALIDARG);
  }
}

// Periods, splits and step counts that make a formula divide by zero are accepted; the read
// then answers a configuration error instead of a value that is not finite.
TEST_F(SignalTest, ParametersWithoutAFiniteValue) {
  // Logical square is false below the split and true from it on. With period 10 and split 0.5, x =
  // 4.5 is false and x = 5 is true; period 0 gives no finite fraction.
  const auto logicalSquare = [&](double period, double split) {
    auto signal = MakeObject<COPCLogicalSquareSignal>(m_Clock);
    EXPECT_EQ(signal->SetPeriod(period), S_OK);
    EXPECT_EQ(signal->SetSplit(split), S_OK);
    return ComPtr<IOPCTKSignalBaseType>(signal);
  };
  // Both a zero and a negative period make the enumerated list answer DISP_E_OVERFLOW.
  const auto enumerated = [&](double period) {
    auto signal = MakeObject<COPCTextualEnumeratedSignal>(m_Clock);
    EXPECT_EQ(signal->SetList(OPCTK_WORDS_DAYS), S_OK);
    EXPECT_EQ(signal->SetPeriod(period), S_OK);
    return ComPtr<IOPCTKSignalBaseType>(signal);
  };
  // A negative period is kept as given: the ramp at 2.5 s reads 0 + 10 × (2.5 / −10) = -2.5. With
  // split 0, a square is always at or past the split, so it reads B + A = 2.
  const auto table = [&](const OPCTKSignalParameters& p) { return MakeSignal(p, m_Clock); };
  struct Case {
    const char* what;
    ComPtr<IOPCTKSignalBaseType> signal;
    double x;
    HRESULT hr;
    std::string expected;
  };
  // Period 0 divides by zero. Triangle with split 0 divides 0 by 0 only at r = 0; after that it
  // falls as (1 − r) / 1, so x = 5 gives 8 × 0.5 = 4. Split 1 rises as r / 1, also 4. One step
  // divides by N − 1 = 0, while no steps gives B + A × 0 / −1 = B.
  const Case cases[] = {
      {"ramp, period 0", table(Parameters(OPCTK_SIGNAL_RAMP, 1, 1, 0)), 1.5, DISP_E_OVERFLOW, ""},
      {"sine, period 0", table(Parameters(OPCTK_SIGNAL_SINE, 1, 1, 0)), 1.5, DISP_E_OVERFLOW, ""},
      {"square, period 0", table(Parameters(OPCTK_SIGNAL_SQUARE, 1, 1, 0, 0, 0.5)), 1.5,
       DISP_E_OVERFLOW, ""},
      {"triangle, split 0 at r = 0", table(Parameters(OPCTK_SIGNAL_TRIANGLE, 1, 1, 10, 0, 0)), 0,
       DISP_E_OVERFLOW, ""},
      {"triangle, split 0 after r = 0", table(Parameters(OPCTK_SIGNAL_TRIANGLE, 0, 8, 10, 0, 0)),
       5, S_OK, "R8 4"},
      {"triangle, split 1", table(Parameters(OPCTK_SIGNAL_TRIANGLE, 0, 8, 10, 0, 1)), 5, S_OK,
       "R8 4"},
      {"step, one step", table(Parameters(OPCTK_SIGNAL_STEP, 1, 1, 10, 0, 0, 1)), 5,
       DISP_E_OVERFLOW, ""},
      {"step, no steps: always B", table(Parameters(OPCTK_SIGNAL_STEP, 3, 1, 10, 0, 0, 0)), 5,
       S_OK, "R8 3"},
      {"square, split 0: always high", table(Parameters(OPCTK_SIGNAL_SQUARE, 1, 1, 10, 0, 0)), 0,
       S_OK, "R8 2"},
      {"logical square, period 0", logicalSquare(0, 0.5), 1.5, DISP_E_OVERFLOW, ""},
      {"logical square below the split", logicalSquare(10, 0.5), 4.5, S_OK, "BOOL 0"},
      {"logical square at the split", logicalSquare(10, 0.5), 5, S_OK, "BOOL -1"},
      {"textual enumerated, period 0", enumerated(0), 1.5, DISP_E_OVERFLOW, ""},
      {"textual enumerated, negative period", enumerated(-7), 1.5, DISP_E_OVERFLOW, ""},
      {"ramp, negative period", table(Parameters(OPCTK_SIGNAL_RAMP, 0, 10, -10)), 2.5, S_OK,
       "R8 -2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every signal was made when the array was built, so only the clock is set per case.
    m_Clock.At(c.x);
    const Reading r = Read(c.signal.Get());
    EXPECT_EQ(r.hr, c.hr) << HResultToString(r.hr);
    EXPECT_EQ(r.timeStamp, m_Clock.Now());
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(r.quality, 0xC0);
      EXPECT_EQ(Describe(r.value.Get()), c.expected);
    } else {
      EXPECT_EQ(r.quality, 0x04);
      EXPECT_EQ(r.value.Type(), VT_EMPTY);
    }
  }
}

TEST_F(SignalTest, CreateSignalMakesTheClassOfEachType) {
  // Types READ_COUNT to STEP each create a class whose GetSignalType reports that type.
  // SetParameters with the next type, wrapping at 8, is refused.
  for (LONG type = OPCTK_SIGNAL_READ_COUNT; type <= OPCTK_SIGNAL_STEP; ++type) {
    SCOPED_TRACE(type);
    const ComPtr<IOPCTKSignalBaseType> signal =
        MakeSignal(Parameters(type, 1, 2, 3, 4, 0.5, 6), m_Clock);
    ComPtr<IOPCTKSignalParameters> typed;
    ASSERT_EQ(signal.As(&typed), S_OK);
    LONG actual = -1;
    ASSERT_EQ(typed->GetSignalType(&actual), S_OK);
    EXPECT_EQ(actual, type);
    EXPECT_EQ(typed->SetParameters(Parameters((type + 1) % 8, 0, 0)), E_INVALIDARG);
  }
  for (LONG type : {-1, 8, 100}) {
    // The out pointer starts non-null, so the check can see that a failed CreateSignal resets it
    // to null.
    IOPCTKSignalBaseType* signal = reinterpret_cast<IOPCTKSignalBaseType*>(1);
    EXPECT_EQ(CreateSignal(Parameters(type, 0, 0), &signal, m_Clock), E_INVALIDARG) << type;
    EXPECT_EQ(signal, nullptr);
  }
}

TEST_F(SignalTest, LinkForwardsToTheSignalItHolds) {
  ComPtr<COPCSignal> link = MakeObject<COPCSignal>(m_Clock);
  ComPtr<IOPCTKSignalBaseType> held;
  // An empty link answers S_FALSE and a null signal.
  EXPECT_EQ(link->GetSignal(held.ReleaseAndGetAddressOf()), S_FALSE);
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(link->GetSignal(nullptr), E_POINTER);

  // Without a signal: a configuration error, stamped now.
  m_Clock.At(3);
  Reading r = Read(link.Get());
  EXPECT_EQ(r.hr, E_FAIL);
  EXPECT_EQ(r.quality, 0x04);
  EXPECT_EQ(r.timeStamp, m_Clock.Now());
  EXPECT_EQ(r.value.Type(), VT_EMPTY);
  EXPECT_EQ(Write(link.Get(), I4(1).Get()), E_FAIL);
  {
    // Other properties stay the tag's, with or without a signal.
    FILETIME timeStamp = TicksToFileTime(7);
    WORD quality = 0x1234;
    ComVariant value = I4(9);
    EXPECT_EQ(link->Read(5002, &timeStamp, &quality, value.GetAddress()),
              OPCTK_E_SIGNAL_PROPERTY);
    EXPECT_EQ(FileTimeToTicks(timeStamp), 7u);
    EXPECT_EQ(quality, 0x1234);
    EXPECT_EQ(link->Write(5002, &timeStamp, 0xC0, &value.Get()), OPCTK_E_SIGNAL_PROPERTY);
  }

  // Once a signal is set, reads and writes of property 0 go to it. The link's read is the
  // counter's first, and writing 10 makes the counter's own next read 11.
  const ComPtr<IOPCTKSignalBaseType> counter =
      MakeSignal(Parameters(OPCTK_SIGNAL_READ_COUNT, 0, 0), m_Clock);
  ASSERT_EQ(link->SetSignal(counter.Get()), S_OK);
  ASSERT_EQ(link->GetSignal(held.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(held, counter);
  EXPECT_EQ(Describe(Read(link.Get()).value.Get()), "I4 1");
  EXPECT_EQ(Write(link.Get(), I4(10).Get()), S_OK);
  EXPECT_EQ(Describe(Read(counter.Get()).value.Get()), "I4 11");
  FILETIME timeStamp{};
  WORD quality = 0;
  ComVariant value;
  // With a signal held, other properties are still refused by the link.
  EXPECT_EQ(link->Read(3, &timeStamp, &quality, value.GetAddress()), OPCTK_E_SIGNAL_PROPERTY);

  // The link is a signal too.
  ComPtr<IOPCTKSignalBaseType> base;
  ASSERT_EQ(link.As(&base), S_OK);
  EXPECT_TRUE(IsSameObject(base.Get(), link->GetUnknown()));

  // Setting null releases the signal and brings back the no-signal error.
  ASSERT_EQ(link->SetSignal(nullptr), S_OK);
  EXPECT_EQ(Read(link.Get()).hr, E_FAIL);
}

// A re-read row: the same type keeps the signal (and its counter) and sets its parameters; a
// different type replaces it inside the same link; an unknown type leaves none.
TEST_F(SignalTest, ConfigureSignalKeepsTheLink) {
  ComPtr<COPCSignal> link = MakeObject<COPCSignal>(m_Clock);
  // GetSignal's result is ignored because an empty link answers S_FALSE with a null pointer, which
  // is what the checks compare.
  auto held = [&] {
    ComPtr<IOPCTKSignalBaseType> signal;
    (void)link->GetSignal(signal.ReleaseAndGetAddressOf());
    return signal;
  };
  // Same type again: the counter keeps its three reads despite the new offset and amplitude, so
  // the next read is 4.
  ASSERT_EQ(ConfigureSignal(link.Get(), Parameters(OPCTK_SIGNAL_READ_COUNT, 0, 0), m_Clock), S_OK);
  const ComPtr<IOPCTKSignalBaseType> counter = held();
  for (int i = 0; i < 3; ++i) (void)Read(link.Get());
  ASSERT_EQ(ConfigureSignal(link.Get(), Parameters(OPCTK_SIGNAL_READ_COUNT, 5, 5), m_Clock), S_OK);
  EXPECT_EQ(held(), counter);
  EXPECT_EQ(Describe(Read(link.Get()).value.Get()), "I4 4");

  // A different type puts a new ramp in the same link. At 2.5 s it reads 10 + 100 × 0.25 = 35.
  ASSERT_EQ(ConfigureSignal(link.Get(), Parameters(OPCTK_SIGNAL_RAMP, 10, 100, 10), m_Clock),
            S_OK);
  const ComPtr<IOPCTKSignalBaseType> ramp = held();
  EXPECT_NE(ramp, counter);
  m_Clock.At(2.5);
  EXPECT_EQ(Describe(Read(link.Get()).value.Get()), "R8 35");
  // The ramp type again: the same object takes period 5 and phase pi, so 2.5 s moves to 3.5 s and
  // the value is 0 + 10 × 0.7.
  ASSERT_EQ(ConfigureSignal(link.Get(), Parameters(OPCTK_SIGNAL_RAMP, 0, 10, 5, kPi), m_Clock),
            S_OK);
  EXPECT_EQ(held(), ramp);
  ComPtr<IOPCTKPeriodicSignal> periodic;
  ASSERT_EQ(ramp.As(&periodic), S_OK);
  double period = 0, phase = 0;
  ASSERT_EQ(periodic->GetPeriod(&period), S_OK);
  ASSERT_EQ(periodic->GetPhase(&phase), S_OK);
  EXPECT_EQ(period, 5);
  EXPECT_EQ(phase, kPi);
  EXPECT_DOUBLE_EQ(Read(link.Get()).value.Get().dblVal, 7.0);  // r = (2.5 + 1) / 5

  // An unknown type fails and leaves the link without a signal, so reads answer quality 0x04.
  EXPECT_EQ(ConfigureSignal(link.Get(), Parameters(9, 0, 0), m_Clock), E_INVALIDARG);
  EXPECT_EQ(held(), nullptr);
  EXPECT_EQ(Read(link.Get()).quality, 0x04);

  // A signal made by other means is replaced.
  ASSERT_EQ(link->SetSignal(MakeObject<COPCMemorySignal>(m_Clock).Get()), S_OK);
  ASSERT_EQ(ConfigureSignal(link.Get(), Parameters(OPCTK_SIGNAL_WRITE_COUNT, 0, 0), m_Clock),
            S_OK);
  EXPECT_EQ(Write(link.Get(), I4(1).Get()), S_OK);
  EXPECT_EQ(Describe(Read(link.Get()).value.Get()), "I4 1");

  // A null link is refused with E_POINTER.
  EXPECT_EQ(ConfigureSignal(nullptr, Parameters(OPCTK_SIGNAL_RAMP, 0, 0), m_Clock), E_POINTER);
}

// Setters accept values the formulas cannot use, such as period 0 and no steps. The read answers
// for them, as ParametersWithoutAFiniteValue checks.
TEST_F(SignalTest, ParameterGettersAndSetters) {
  const auto step = MakeObject<COPCStepSignal>(m_Clock);
  ASSERT_EQ(step->SetParameters(Parameters(OPCTK_SIGNAL_STEP, 1, 2, 3, 4, 5, 6)), S_OK);
  double value = 0;
  LONG steps = 0;
  EXPECT_EQ(step->GetOffset(&value), S_OK);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(step->GetAmplitude(&value), S_OK);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(step->GetPeriod(&value), S_OK);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(step->GetPhase(&value), S_OK);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(step->GetSteps(&steps), S_OK);
  EXPECT_EQ(steps, 6);
  EXPECT_EQ(step->SetOffset(-1), S_OK);
  EXPECT_EQ(step->SetAmplitude(-2), S_OK);
  EXPECT_EQ(step->SetPeriod(0), S_OK);
  EXPECT_EQ(step->SetPhase(-4), S_OK);
  EXPECT_EQ(step->SetSteps(0), S_OK);
  EXPECT_EQ(step->GetOffset(&value), S_OK);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(step->GetSteps(&steps), S_OK);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(step->GetOffset(nullptr), E_POINTER);
  EXPECT_EQ(step->GetSteps(nullptr), E_POINTER);

  const auto square = MakeObject<COPCSquareSignal>(m_Clock);
  EXPECT_EQ(square->SetSplit(0.75), S_OK);
  EXPECT_EQ(square->GetSplit(&value), S_OK);
  EXPECT_EQ(value, 0.75);

  // A new textual random signal starts with a minimum length of 0.
  const auto text = MakeObject<COPCTextualRandomSignal>(m_Clock);
  LONG length = -1;
  EXPECT_EQ(text->GetMinimumLength(&length), S_OK);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(text->SetMinimumLength(3), S_OK);
  EXPECT_EQ(text->SetMaximumLength(8), S_OK);
  EXPECT_EQ(text->GetMinimumLength(&length), S_OK);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(text->GetMaximumLength(&length), S_OK);
  EXPECT_EQ(length, 8);
}

// Many readers of one counter: every read gets its own number.
TEST_F(SignalTest, ConcurrentReadsCountEachRead) {
  const ComPtr<IOPCTKSignalBaseType> counter =
      MakeSignal(Parameters(OPCTK_SIGNAL_READ_COUNT, 0, 0), m_Clock);
  constexpr int kThreads = 4, kReads = 500;
  // One vector per thread, so the threads never push into the same vector.
  std::vector<std::vector<LONG>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) seen[t].push_back(Read(counter.Get()).value.Get().lVal);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<LONG> all;
  for (const auto& values : seen) all.insert(all.end(), values.begin(), values.end());
  std::sort(all.begin(), all.end());
  // The sorted readings must be exactly 1 to 2000; a gap or a repeat means two reads were not
  // counted one apart.
  for (int i = 0; i < kThreads * kReads; ++i) ASSERT_EQ(all[i], i + 1);
}

// Reads through a link while the configuration changes the signal's type and parameters: every
// read succeeds with one whole signal's value; parameters set in one step are never half seen.
TEST_F(SignalTest, ReadsWhileTheLinkIsReconfigured) {
  m_Clock.At(5);  // r = 0.5 for a period of 10
  ComPtr<COPCSignal> link = MakeObject<COPCSignal>(m_Clock);
  const auto low = Parameters(OPCTK_SIGNAL_RAMP, 0, 0, 10);       // 0
  const auto high = Parameters(OPCTK_SIGNAL_RAMP, 100, 200, 10);  // 200; a mix gives 100
  const auto counter = Parameters(OPCTK_SIGNAL_READ_COUNT, 0, 0);
  ASSERT_EQ(ConfigureSignal(link.Get(), low, m_Clock), S_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Reading r = Read(link.Get());
        const VARIANT& v = r.value.Get();
        // A read counts as whole only if it is a counter value above 0 or a ramp value of exactly
        // 0 or 200. A ramp mixing one row's offset with the other's amplitude reads 100 and counts
        // as bad, as does any failed read.
        const bool whole = r.hr == S_OK && ((v.vt == VT_I4 && v.lVal > 0) ||
                                            (v.vt == VT_R8 && (v.dblVal == 0 || v.dblVal == 200)));
        if (!whole) ++bad;
        ++reads;
      }
    });
  }
  // Changes go on until the readers have read plenty alongside them.
  for (int i = 0; i < 20000 || reads < 20000; ++i) {
    // Every tenth change switches to the counter type, and the next switches back to a ramp. Type
    // changes are thus mixed with parameter changes on the same ramp.
    const OPCTKSignalParameters& next = i % 10 == 9 ? counter : (i % 2 ? high : low);
    ASSERT_EQ(ConfigureSignal(link.Get(), next, m_Clock), S_OK);
  }
  // The readers stop only after the last change has returned, so every change overlapped some
  // reads.
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
