// Line timing of Modbus on a serial line. Times are single-precision seconds, as the driver
// keeps them; a time becomes milliseconds only where a wait or a timeout is set, and is then
// truncated.
#pragma once

#include "platform/com/hresult.h"
#include "platform/com/types.h"

// Seconds one character of `bitsPerCharacter` bits takes at `baudRate`: bits / baud. A line
// without a speed (0 baud) has no timing: 0.
float CharacterTime(DWORD baudRate, DWORD bitsPerCharacter);

// characterTime × characters, but never less than the minimum RTU frame time.
float FrameTime(float characterTime, float characters);

// The setting "MinimumRTUFrameTimeout" (milliseconds; absent means 0), retained for the whole
// process as value / 1000 seconds. Set when the component loads its settings, read by every
// port's worker.
void SetMinimumRTUFrameTimeout(DWORD milliseconds);
float GetMinimumRTUFrameTime();

// The silence an RTU exchange keeps after each reply, in milliseconds:
// truncate(FrameTime(CharacterTime(baud, 10), 4) × 1000 + 1); 5 ms at 9600 baud.
DWORD RtuInterFrameWait(DWORD baudRate);

// The read interval timeout of a port's channel, in milliseconds, truncated: ASCII (mode 0)
// (characterTime + 1 s) × 1000; RTU (mode 1) (FrameTime(characterTime, 256) + characterTime)
// × 1000. Another mode: E_FAIL.
[[nodiscard]] HRESULT InterCharacterTimeout(DWORD transmissionMode, float characterTime,
                                            DWORD* milliseconds);
