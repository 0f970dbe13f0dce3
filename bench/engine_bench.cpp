// Engine throughput in process: 100 000 tags on 100 channels of 1000, each tag's value changing
// every cycle, read by the channels' read operations from a driver that answers at once, stored
// in the tag caches, handed to one item per tag and delivered by 100 subscriptions of 1000 items
// to their groups. One thread drives the cycles, and rates are taken over its CPU time: per core.
//
// Reported beside each figure: the target (5 million item updates per second per core, no
// allocation per update for scalar values) and, from the same run, the baseline of the bare work
// every update needs (a scalar VARIANT copied and compared into a slot, 100 000 times).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_allocations.h"
#include "platform/sync/lock_guards.h"
#include "runtimelib/opcchannel.h"
#include "runtimelib/opcsubscription.h"
#include "tests/runtimelib/engine_test_support.h"

namespace {

using namespace enginetest;

constexpr int kTags = 100000;
constexpr int kPerChannel = 1000;
constexpr int kPerSubscription = 1000;
constexpr DWORD kRate = 3600000;  // the engine's own tasks stay idle: the benchmark drives cycles
constexpr double kTargetUpdatesPerSecond = 5e6;

// The driver: answers every read at once with the current cycle number.
std::atomic<LONG> g_Cycle{0};

class BenchTag : public COPCTag {
 protected:
  HRESULT DeviceRead(IUnknown*, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override {
    if (propertyId != 0) return OPC_E_INVALID_PID;
    value->vt = VT_I4;
    value->lVal = g_Cycle.load(std::memory_order_relaxed);
    *quality = OPC_QUALITY_GOOD;
    *timeStamp = TicksToFileTime(1 + static_cast<ULONGLONG>(value->lVal));
    return S_OK;
  }
};

// A client item with the change detection every item does (value, quality, error) and the
// hand-over to its subscription (update method 1) or its changed flag (method 0).
class BenchItem : public ComObject<IOPCTKItem> {
 public:
  BenchItem(IOPCTKTag* tag, OPCHANDLE handle, IOPCTKSubscription* subscription,
            IOPCTKActivation* requester)
      : m_Tag(tag), m_Handle(handle), m_Subscription(subscription), m_Requester(requester) {
    m_State.hClient = handle;
  }
  ~BenchItem() override { (void)VariantClear(&m_State.value); }

  HRESULT UpdateCache(const VARIANT* value, WORD quality, const FILETIME* timeStamp,
                      const FILETIME*, HRESULT error) override {
    CWriteLock lock(m_Lock);
    if (error == m_State.error && quality == m_State.quality && VariantEqual(*value, m_State.value)) {
      return S_FALSE;
    }
    (void)VariantCopy(&m_State.value, value);
    m_State.quality = quality;
    m_State.timeStamp = *timeStamp;
    m_State.error = error;
    m_Changed = m_Subscription->OnItemChanged(this, &m_State, &m_SlotHint) != S_OK;
    return S_OK;
  }
  HRESULT GetRequester(IOPCTKActivation** requester) override { return m_Requester.CopyTo(requester); }
  HRESULT GetTag(IOPCTKTag** tag) override { return m_Tag.CopyTo(tag); }
  HRESULT GetPropertyID(DWORD* id) override {
    *id = 0;
    return S_OK;
  }
  HRESULT GetActive(BOOL* active) override {
    *active = TRUE;
    return S_OK;
  }
  HRESULT GetRequestedType(VARTYPE* type) override {
    *type = VT_EMPTY;
    return S_OK;
  }
  HRESULT GetClientHandle(OPCHANDLE* handle) override {
    *handle = m_Handle;
    return S_OK;
  }
  HRESULT GetServerHandle(OPCHANDLE* handle) override {
    *handle = m_Handle;
    return S_OK;
  }
  HRESULT ReadCache(OPCTKItemState* state) override {
    CReadLock lock(m_Lock);
    return Copy(state);
  }
  HRESULT TakeChange(OPCTKItemState* state) override {
    CWriteLock lock(m_Lock);
    if (!m_Changed) return S_FALSE;
    m_Changed = false;
    return Copy(state);
  }
  HRESULT GetChanged(BOOL* changed) override {
    CReadLock lock(m_Lock);
    *changed = m_Changed;
    return S_OK;
  }
  HRESULT GetTimeUpdated(FILETIME* time) override {
    *time = FILETIME{};
    return S_OK;
  }
  HRESULT ResetTimeUpdated() override { return S_OK; }
  void Drop() {
    m_Subscription = nullptr;
    m_Requester = nullptr;
  }

 private:
  HRESULT Copy(OPCTKItemState* state) {
    state->hClient = m_State.hClient;
    state->quality = m_State.quality;
    state->timeStamp = m_State.timeStamp;
    state->error = m_State.error;
    return VariantCopy(&state->value, &m_State.value);
  }

  ComPtr<IOPCTKTag> m_Tag;
  OPCHANDLE m_Handle;
  ComPtr<IOPCTKSubscription> m_Subscription;
  ComPtr<IOPCTKActivation> m_Requester;
  CCriticalSection m_Lock;
  OPCTKItemState m_State{};
  bool m_Changed = false;
  DWORD m_SlotHint = 0;
};

struct Rig {
  ComPtr<TestComponent> component;
  ComPtr<TestScanner> scanner;
  std::vector<ComPtr<BenchTag>> tags;
  std::vector<ComPtr<IOPCTKChannel>> channels;
  std::vector<ComPtr<TestGroup>> groups;
  std::vector<ComPtr<IOPCTKSubscription>> subscriptions;
  std::vector<ComPtr<BenchItem>> items;

  explicit Rig(DWORD updateMethod) {
    (void)CreateComObject(&component, 1, 1);
    component->settings.subscriptionUpdateMethod = updateMethod;
    (void)CreateComObject(&scanner);
    (void)scanner->Initialize(component.Get());
    (void)scanner->Start();
    // Channels driven by the benchmark (never started).
    for (int c = 0; c < kTags / kPerChannel; ++c) {
      ComPtr<COPCChannel> channel;
      (void)CreateComObject(&channel);
      (void)channel->SetScanner(scanner.Get());
      (void)channel->SetRate(kRate);
      channels.emplace_back(channel.Get());
    }
    for (int s = 0; s < kTags / kPerSubscription; ++s) {
      ComPtr<TestGroup> group;
      (void)CreateComObject(&group);
      group->countOnly = true;
      ComPtr<IOPCTKSubscription> subscription;
      (void)scanner->AddSubscription(group.Get(), subscription.ReleaseAndGetAddressOf());
      (void)subscription->SetUpdateRate(kRate);
      (void)subscription->SetActive(TRUE);
      groups.push_back(group);
      subscriptions.push_back(subscription);
    }
    for (int i = 0; i < kTags; ++i) {
      ComPtr<BenchTag> tag;
      (void)CreateComObject(&tag);
      const std::string id = "Tag" + std::to_string(i);
      (void)tag->SetIdentity(WString(id.begin(), id.end()), u"", WString(id.begin(), id.end()));
      (void)tag->SetScanner(scanner.Get());
      // The tag's channel: activation queues its pair there instead of asking the scanner.
      (void)tag->SetChannel(channels[i / kPerChannel].Get());
      IOPCTKSubscription* subscription = subscriptions[i / kPerSubscription].Get();
      ComPtr<BenchItem> item;
      (void)CreateComObject(&item, tag.Get(), static_cast<OPCHANDLE>(i), subscription,
                            static_cast<COPCSubscription*>(subscription));
      (void)subscription->AddItem(item.Get());
      tags.push_back(tag);
      items.push_back(item);
    }
  }
  ~Rig() {
    for (auto& subscription : subscriptions) (void)scanner->RemoveSubscription(subscription.Get());
    for (auto& channel : channels) (void)channel->Shutdown();
    for (auto& item : items) item->Drop();
    (void)scanner->Stop();
  }

  // One cycle of every channel, then one tick of every subscription.
  void Cycle() {
    g_Cycle.fetch_add(1, std::memory_order_relaxed);
    for (auto& channel : channels) (void)channel->Scan();
    for (auto& subscription : subscriptions) (void)subscription->Update();
  }
  long long Delivered() const {
    long long total = 0;
    for (const auto& group : groups) total += group->recordsDelivered;
    return total;
  }
};

void ReportTargets(benchmark::State& state, long long updates, long long allocations) {
  state.counters["updates_per_s_per_core"] =
      benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
  state.counters["target_updates_per_s_per_core"] = kTargetUpdatesPerSecond;
  state.counters["allocations_per_update"] =
      updates == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(updates);
  state.counters["target_allocations_per_update"] = 0.0;
}

void BM_EngineCycle(benchmark::State& state) {
  Rig rig(static_cast<DWORD>(state.range(0)));
  // Two cycles to build the read operations and let every container reach its size.
  rig.Cycle();
  rig.Cycle();
  const long long deliveredBefore = rig.Delivered();
  const long long allocationsBefore = BenchAllocationCount();
  for (auto _ : state) rig.Cycle();
  const long long allocations = BenchAllocationCount() - allocationsBefore;
  const long long updates = rig.Delivered() - deliveredBefore;
  if (updates != static_cast<long long>(state.iterations()) * kTags) {
    state.SkipWithError("not every tag's change reached its subscription's group");
  }
  ReportTargets(state, updates, allocations);
}
BENCHMARK(BM_EngineCycle)->ArgName("update_method")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Baseline: the least every update needs, a scalar value copied and compared into its slot.
void BM_Baseline_CopyScalars(benchmark::State& state) {
  std::vector<VARIANT> slots(kTags);
  for (auto& slot : slots) VariantInit(&slot);
  LONG cycle = 0;
  const long long allocationsBefore = BenchAllocationCount();
  long long updates = 0;
  for (auto _ : state) {
    ++cycle;
    for (auto& slot : slots) {
      VARIANT value = I4(cycle);
      if (!VariantEqual(value, slot)) {
        (void)VariantCopy(&slot, &value);
        ++updates;
      }
    }
    benchmark::ClobberMemory();
  }
  ReportTargets(state, updates, BenchAllocationCount() - allocationsBefore);
}
BENCHMARK(BM_Baseline_CopyScalars)->Unit(benchmark::kMillisecond);

}  // namespace
