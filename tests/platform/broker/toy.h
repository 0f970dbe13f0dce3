// The broker tests' toy interfaces (schema in toy.capnp), their stubs and proxies, and the
// classes a toy server offers (toy_server.h).
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct IToyCallback : IUnknown {
  static constexpr IID kIID{
      0x9199be06, 0x11ab, 0x426a, {0xb8, 0x2e, 0x9f, 0x22, 0x89, 0x4d, 0x99, 0xd2}};
  virtual HRESULT OnTick(DWORD sequence, const VARIANT* value) = 0;
};

// Answered by the counter itself and by its child object.
struct IToyOther : IUnknown {
  static constexpr IID kIID{
      0x215cce55, 0xd0e6, 0x4e0f, {0xa1, 0xa7, 0x96, 0x03, 0x51, 0xfc, 0xcb, 0xd8}};
  virtual HRESULT Name(BSTR* name) = 0;
};

struct IToyCounter : IUnknown {
  static constexpr IID kIID{
      0xea2faa38, 0x7614, 0x43a1, {0xab, 0xcb, 0x41, 0x32, 0x93, 0x90, 0x19, 0x82}};
  virtual HRESULT Add(LONG amount, LONG* total) = 0;
  // Blocks until the monitor releases holds (S_OK) or `timeoutMs` passes (S_FALSE).
  virtual HRESULT Hold(DWORD timeoutMs) = 0;
  // Copies of the value and the text.
  virtual HRESULT Echo(const VARIANT* value, BSTR text, VARIANT* valueOut, BSTR* textOut) = 0;
  // Keeps the call-back (null drops it).
  virtual HRESULT Advise(IToyCallback* callback) = 0;
  // Calls OnTick `count` times from a thread of the counter's own, and answers when done.
  virtual HRESULT Fire(DWORD count, DWORD* failures) = 0;
  // A thread of the counter's own calls OnTick every `periodMs` (0 stops it).
  virtual HRESULT StartTicks(DWORD periodMs) = 0;
  virtual HRESULT GetCallback(IToyCallback** callback) = 0;
  // The counter's one child object, the same each time (the counter keeps it).
  virtual HRESULT GetChild(IToyOther** child) = 0;
  // A new counter, held by the caller alone.
  virtual HRESULT Clone(IToyCounter** counter) = 0;
};

struct ToyCounts {
  DWORD live = 0;     // counters and children alive in the server
  DWORD holding = 0;  // Hold calls waiting
  DWORD opened = 0;   // connections opened
  DWORD closed = 0;   // connections closed (their objects released)
  HRESULT lastCloseReason = S_OK;
  DWORD tickFailures = 0;  // OnTick calls that failed
};

struct IToyMonitor : IUnknown {
  static constexpr IID kIID{
      0xb6214f83, 0xaab5, 0x4d4d, {0xbf, 0xdf, 0xde, 0xa2, 0x02, 0x86, 0x24, 0x4c}};
  virtual HRESULT Counts(ToyCounts* counts) = 0;
  // Waits until `live` objects are alive and at least `closed` connections closed: S_OK, or
  // S_FALSE after `timeoutMs`; the counts then.
  virtual HRESULT WaitFor(DWORD live, DWORD closed, DWORD timeoutMs, ToyCounts* counts) = 0;
  virtual HRESULT ReleaseHolds() = 0;
};

// Registered nowhere.
constexpr IID IID_IToyUnregistered{
    0xa9c3d457, 0xc355, 0x421e, {0x9e, 0x9c, 0x61, 0xd0, 0x25, 0xcd, 0xa7, 0xd2}};

constexpr CLSID CLSID_ToyCounter{
    0x7da01815, 0x8dff, 0x44b6, {0xaf, 0xde, 0xe0, 0xd3, 0x52, 0x10, 0x4e, 0x11}};
constexpr CLSID CLSID_ToyMonitor{
    0x7da01815, 0x8dff, 0x44b6, {0xaf, 0xde, 0xe0, 0xd3, 0x52, 0x10, 0x4e, 0x12}};

// Registers the stubs and proxies of the four interfaces.
void RegisterToyInterfaces();
