/*
 * Implements the toy server: counters that add, echo, hold and call back, their child objects, and
 * a monitor that reports and waits on process-wide counts. Every counter and child moves the
 * shared live count through LiveObject, and connection events move opened and closed. Each change
 * wakes the shared condition variable, which both Hold and WaitFor wait on. ToyClasses maps the
 * two CLSIDs to Create, which builds the objects.
 */
#include "tests/platform/broker/toy_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/platform/broker/toy.h"

namespace {

// What the monitor reports, for the whole process.
struct ServerCounts {
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  ToyCounts counts;
  uint64_t holdRelease = 0;  // raised by ReleaseHolds

  // Applies the change under the lock and notifies only after releasing it, so every waiter
  // rechecks its condition.
  template <class F>
  void Change(F&& change) {
    {
      std::lock_guard<std::mutex> guard(lock);
      change(counts);
    }
    changed.notify_all();
  }
};

// A function-local static, so the counts exist from first use and are shared by every object in
// the process.
ServerCounts& ServerState() {
  static ServerCounts counts;
  return counts;
}

// Counts itself among the live objects while it exists.
struct LiveObject {
  LiveObject() {
    ServerState().Change([](ToyCounts& c) { ++c.live; });
  }
  ~LiveObject() {
    ServerState().Change([](ToyCounts& c) { --c.live; });
  }
};

BSTR Text(const char16_t* text) { return SysAllocString(text); }

class CToyChild : public ComObject<IToyOther>, private LiveObject {
 public:
  HRESULT Name(BSTR* name) override {
    *name = Text(u"child");
    return S_OK;
  }
};

class CToyCounter : public ComObject<IToyCounter, IToyOther>, private LiveObject {
 public:
  // Stops and joins the ticker so its thread, which uses this, cannot outlive the counter.
  ~CToyCounter() override { StopTicker(); }

  // fetch_add returns the old value, so amount is added again to get the new total: with 5 stored,
  // Add(3) stores and returns 8.
  HRESULT Add(LONG amount, LONG* total) override {
    *total = m_Total.fetch_add(amount) + amount;
    return S_OK;
  }

  HRESULT Hold(DWORD timeoutMs) override {
    ServerCounts& server = ServerState();
    std::unique_lock<std::mutex> lock(server.lock);
    // Remembering the release generation means only a ReleaseHolds after this point frees the
    // call; an earlier one does not count.
    const uint64_t generation = server.holdRelease;
    ++server.counts.holding;
    server.changed.notify_all();
    const bool released = server.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                  [&] { return server.holdRelease != generation; });
    --server.counts.holding;
    server.changed.notify_all();
    return released ? S_OK : S_FALSE;
  }

  HRESULT Echo(const VARIANT* value, BSTR text, VARIANT* valueOut, BSTR* textOut) override {
    VariantInit(valueOut);
    HRESULT hr = VariantCopy(valueOut, value);
    if (FAILED(hr)) return hr;
    *textOut = nullptr;
    // Copying by byte length keeps the exact bytes, including an odd trailing byte; a null text
    // stays null.
    if (text != nullptr) {
      *textOut = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
      if (*textOut == nullptr) {
        (void)VariantClear(valueOut);
        return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  }

  HRESULT Advise(IToyCallback* callback) override {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Callback = callback;
    return S_OK;
  }

  HRESULT Fire(DWORD count, DWORD* failures) override {
    *failures = 0;
    if (!CurrentCallback()) return CONNECT_E_NOCONNECTION;
    // From a thread of the counter's own, as an engine thread calls back.
    std::thread engine([&] {
      for (DWORD i = 0; i < count; ++i) {
        if (FAILED(Tick(i))) ++*failures;
      }
    });
    // The thread is joined before Fire returns, so capturing count and failures by reference stays
    // valid.
    engine.join();
    return S_OK;
  }

  HRESULT StartTicks(DWORD periodMs) override {
    // Any previous ticker is stopped and joined first, so at most one ticker runs; a period of 0
    // leaves it stopped.
    StopTicker();
    if (periodMs == 0) return S_OK;
    std::lock_guard<std::mutex> lock(m_Lock);
    m_StopTicks = false;
    m_Ticker = std::thread([this, periodMs] {
      for (DWORD sequence = 0;; ++sequence) {
        {
          std::unique_lock<std::mutex> wait(m_Lock);
          // The lock is dropped before Tick, which takes m_Lock again through CurrentCallback.
          if (m_TickerWake.wait_for(wait, std::chrono::milliseconds(periodMs),
                                    [&] { return m_StopTicks; })) {
            return;
          }
        }
        if (FAILED(Tick(sequence))) ServerState().Change([](ToyCounts& c) { ++c.tickFailures; });
      }
    });
    return S_OK;
  }

  HRESULT GetCallback(IToyCallback** callback) override {
    return CurrentCallback().CopyTo(callback);
  }

  HRESULT GetChild(IToyOther** child) override {
    std::lock_guard<std::mutex> lock(m_Lock);
    // The child is made once and kept, so every call returns the same object.
    if (!m_Child) {
      ComPtr<CToyChild> created;
      const HRESULT hr = CreateComObject(&created);
      if (FAILED(hr)) return hr;
      m_Child = created.Get();
    }
    return m_Child.CopyTo(child);
  }

  HRESULT Clone(IToyCounter** counter) override {
    ComPtr<CToyCounter> created;
    const HRESULT hr = CreateComObject(&created);
    if (SUCCEEDED(hr)) *counter = created.Detach();
    return hr;
  }

  HRESULT Name(BSTR* name) override {
    *name = Text(u"counter");
    return S_OK;
  }

 private:
  // Copies the pointer under the lock so the callback itself is used with the lock released.
  ComPtr<IToyCallback> CurrentCallback() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Callback;
  }

  HRESULT Tick(DWORD sequence) {
    ComPtr<IToyCallback> callback = CurrentCallback();
    if (!callback) return CONNECT_E_NOCONNECTION;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = static_cast<LONG>(sequence);
    return callback->OnTick(sequence, &value);
  }

  void StopTicker() {
    std::thread ticker;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_StopTicks = true;
      // The thread is moved out under the lock and joined after the lock is released, because the
      // ticker needs m_Lock to see m_StopTicks.
      ticker = std::move(m_Ticker);
    }
    m_TickerWake.notify_all();
    if (ticker.joinable()) ticker.join();
  }

  std::atomic<LONG> m_Total{0};
  std::mutex m_Lock;  // guards the members below
  std::condition_variable m_TickerWake;
  ComPtr<IToyCallback> m_Callback;
  ComPtr<IToyOther> m_Child;
  std::thread m_Ticker;
  bool m_StopTicks = false;
};

class CToyMonitor : public ComObject<IToyMonitor> {
 public:
  HRESULT Counts(ToyCounts* counts) override {
    ServerCounts& server = ServerState();
    std::lock_guard<std::mutex> lock(server.lock);
    *counts = server.counts;
    return S_OK;
  }

  HRESULT WaitFor(DWORD live, DWORD closed, DWORD timeoutMs, ToyCounts* counts) override {
    ServerCounts& server = ServerState();
    std::unique_lock<std::mutex> lock(server.lock);
    // live must match exactly, while closed only needs to reach the given number.
    const bool reached = server.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return server.counts.live == live && server.counts.closed >= closed;
    });
    *counts = server.counts;
    return reached ? S_OK : S_FALSE;
  }

  HRESULT ReleaseHolds() override {
    ServerCounts& server = ServerState();
    {
      std::lock_guard<std::mutex> lock(server.lock);
      // Bumping the generation frees every Hold that began before this call.
      ++server.holdRelease;
    }
    server.changed.notify_all();
    return S_OK;
  }
};

template <class T>
HRESULT Create(IUnknown** object) {
  ComPtr<T> created;
  const HRESULT hr = CreateComObject(&created);
  // Hands out the object's IUnknown with one reference, which Detach passes to the caller.
  if (SUCCEEDED(hr)) *object = ComPtr<IUnknown>(created->GetUnknown()).Detach();
  return hr;
}

}  // namespace

std::vector<BrokerClass> ToyClasses() {
  return {{CLSID_ToyCounter, Create<CToyCounter>}, {CLSID_ToyMonitor, Create<CToyMonitor>}};
}

// An open event counts once; a close counts once and records its reason as lastCloseReason.
void CountToyConnection(const BrokerConnectionEvent& event) {
  ServerState().Change([&](ToyCounts& c) {
    if (event.opened) {
      ++c.opened;
    } else {
      ++c.closed;
      c.lastCloseReason = event.reason;
    }
  });
}
