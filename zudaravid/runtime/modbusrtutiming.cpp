#include "zudaravid/runtime/modbusrtutiming.h"

#include <algorithm>
#include <atomic>

#include "zudaravid/runtime/modbusrtuinterfaces.h"

namespace {

std::atomic<float> g_MinimumRTUFrameTime{0.0f};

// Seconds to whole milliseconds, truncated. The seconds are single precision, so a whole number
// of milliseconds is often held slightly below itself (0.02f is 0.0199999996). The product is
// taken in double precision, where that shortfall survives the multiplication and the
// truncation drops it: a 20 ms minimum frame time plus the 1 ms the inter-frame wait adds is
// 20.9999996 and waits 20 ms. In float the product would round to exactly 21 first. Kept below
// MAXDWORD, which a timeout reads as "return at once".
DWORD TruncateToMilliseconds(double seconds, double addMilliseconds = 0.0) {
  const double ms = static_cast<double>(seconds) * 1000.0 + addMilliseconds;
  return static_cast<DWORD>(std::clamp(ms, 0.0, 4294967294.0));
}

}  // namespace

float CharacterTime(DWORD baudRate, DWORD bitsPerCharacter) {
  if (baudRate == 0) return 0.0f;
  return static_cast<float>(bitsPerCharacter) / static_cast<float>(baudRate);
}

float FrameTime(float characterTime, float characters) {
  return std::max(characterTime * characters, GetMinimumRTUFrameTime());
}

void SetMinimumRTUFrameTimeout(DWORD milliseconds) {
  g_MinimumRTUFrameTime.store(static_cast<float>(milliseconds) / 1000.0f);
}

float GetMinimumRTUFrameTime() { return g_MinimumRTUFrameTime.load(); }

DWORD RtuInterFrameWait(DWORD baudRate) {
  return TruncateToMilliseconds(FrameTime(CharacterTime(baudRate, 10), 4.0f), 1.0);
}

HRESULT InterCharacterTimeout(DWORD transmissionMode, float characterTime, DWORD* milliseconds) {
  if (milliseconds == nullptr) return E_POINTER;
  switch (transmissionMode) {
    case kTransmissionAscii:
      *milliseconds = TruncateToMilliseconds(static_cast<double>(characterTime) + 1.0);
      return S_OK;
    case kTransmissionRtu:
      *milliseconds = TruncateToMilliseconds(
          static_cast<double>(FrameTime(characterTime, 256.0f)) + characterTime);
      return S_OK;
    default:
      return E_FAIL;
  }
}
