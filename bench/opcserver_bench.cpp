// The engine through the OPC objects: one client's server object with 100 groups of 1000 items
// (100 000 items over 100 000 tags of a memory tree), every tag's value changing at every read,
// the engine running by itself (channels and subscriptions on the DA scheduler at the groups'
// rate) and every change delivered by IOPCDataCallback::OnDataChange to an in-process sink that
// reads each record. Rates are item values delivered per second of the process's CPU time: per
// core, whatever the number of threads that did the work.
//
// Reported beside each figure: the targets (3 million item values per second per core; nothing
// allocated per value in the steady state beyond the call-back's own arrays, that is at most a
// handful of allocations per call-back; at most 1 KiB of resident memory per subscribed item:
// tag, item, caches and group entry) and, from the same run, the baseline of the bare work every
// value needs (a scalar VARIANT copied and compared into a slot, 100 000 times).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_allocations.h"
#include "runtimelib/opcdaserver.h"
#include "tests/runtimelib/opcgroup_test_support.h"

namespace {

using namespace grouptest;

constexpr int kGroups = 100;
constexpr int kPerGroup = 1000;
constexpr int kItems = kGroups * kPerGroup;
constexpr DWORD kRate = 200;  // ms: the groups' update rate and their tags' scan rate
constexpr double kTargetValuesPerSecond = 3e6;
constexpr double kTargetBytesPerItem = 1024;
// What a call-back may allocate: its own arrays (client handles, values, qualities, timestamps,
// errors).
constexpr double kCallbackArrays = 5;

// The spread of the repetitions, beside the mean and median.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A tag whose device answers a new value at every read.
class ChangingTag : public COPCMemoryTag {
 protected:
  HRESULT DeviceRead(IUnknown*, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                     VARIANT* value) override {
    if (propertyId != 0) return OPC_E_INVALID_PID;
    value->vt = VT_I4;
    value->lVal = ++m_Value;
    *quality = OPC_QUALITY_GOOD;
    *timeStamp = FileTimeNow();
    return S_OK;
  }

 private:
  LONG m_Value = 0;  // read by one channel cycle at a time
};

// The client's sink: reads every record, counts values and call-backs.
class CountingSink : public ComObject<IOPCDataCallback> {
 public:
  std::atomic<long long> values{0};
  std::atomic<long long> callbacks{0};
  std::atomic<long long> checksum{0};
  std::atomic<long long> perGroup[kGroups] = {};  // call-backs by client group handle

  HRESULT OnDataChange(DWORD, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD dwCount,
                       OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities, FILETIME*,
                       HRESULT*) override {
    long long sum = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
      sum += phClientItems[i] + pvValues[i].lVal + pwQualities[i];
    }
    checksum.fetch_add(sum, std::memory_order_relaxed);
    values.fetch_add(dwCount, std::memory_order_relaxed);
    callbacks.fetch_add(1, std::memory_order_relaxed);
    if (hGroup < kGroups) perGroup[hGroup].fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                         FILETIME*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override {
    return S_OK;
  }
  HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

struct Rig {
  GroupEngine engine{{.scannerStopDelay = 0}};
  ComPtr<COPCInternalServer> server;
  ComPtr<CountingSink> sink;
  std::vector<ComPtr<IOPCItemMgt>> groups;
  std::vector<OPCHANDLE> groupHandles;
  long residentBeforeItems = 0;
  long residentAfterItems = 0;

  Rig() {
    engine.as->makeTag = [](std::shared_ptr<TestDevice>, ComPtr<IOPCTKTag>* tag) {
      ComPtr<ChangingTag> made;
      const HRESULT hr = CreateComObject(&made);
      *tag = made;
      return hr;
    };
    // The tree: one folder per group ("F<g>", so that each group's tags share a channel), with
    // the group's data items.
    ComPtr<IOPCTKMemoryBranch> root;
    (void)engine.as->GetRoot(root.ReleaseAndGetAddressOf());
    for (int g = 0; g < kGroups; ++g) {
      ComPtr<COPCMemoryFolder> folder;
      (void)CreateComObject(&folder);
      (void)folder->SetName(Name(u"F", g));
      (void)folder->SetAddressSpace(engine.as.Get());
      (void)root->AddChild(folder.Get());
      for (int i = 0; i < kPerGroup; ++i) {
        ComPtr<COPCMemoryDataItem> item;
        (void)CreateComObject(&item);
        (void)item->SetName(Name(u"I", i));
        (void)item->SetAddressSpace(engine.as.Get());
        (void)item->SetCanonicalDataType(VT_I4);
        (void)folder->AddChild(item.Get());
      }
    }
    (void)CreateComObject(&server);
    (void)server->Initialize(engine.scanner.Get(), engine.server->settings);
    (void)CreateComObject(&sink);
    residentBeforeItems = ResidentBytes();
    for (int g = 0; g < kGroups; ++g) {
      OPCHANDLE handle = 0;
      DWORD revised = 0;
      ComPtr<IOPCItemMgt> group;
      (void)server->AddGroup(nullptr, TRUE, kRate, static_cast<OPCHANDLE>(g), nullptr, nullptr, 0,
                             &handle, &revised, IID_IOPCItemMgt,
                             reinterpret_cast<LPUNKNOWN*>(group.ReleaseAndGetAddressOf()));
      (void)Advise(group.Get(), sink.Get());
      std::vector<WString> itemIDs(kPerGroup);
      std::vector<OPCITEMDEF> items(kPerGroup);
      for (int i = 0; i < kPerGroup; ++i) {
        itemIDs[i] = Name(u"F", g);
        itemIDs[i] += Name(u".I", i);
        items[i] = OPCITEMDEF{};
        items[i].szAccessPath = const_cast<LPWSTR>(u"");
        items[i].szItemID = const_cast<LPWSTR>(itemIDs[i].c_str());
        items[i].bActive = TRUE;
        items[i].hClient = static_cast<OPCHANDLE>(i);
      }
      OPCITEMRESULT* results = nullptr;
      HRESULT* errors = nullptr;
      if (group->AddItems(kPerGroup, items.data(), &results, &errors) != S_OK) std::abort();
      CoTaskMemFree(results);
      CoTaskMemFree(errors);
      groups.push_back(group);
      groupHandles.push_back(handle);
    }
    residentAfterItems = ResidentBytes();
  }
  ~Rig() {
    for (OPCHANDLE handle : groupHandles) (void)server->RemoveGroup(handle, TRUE);
  }

  // A prefix and a number (appended: GCC 12 warns wrongly on a literal added to a string).
  static WString Name(const char16_t* prefix, int n) {
    WString name(prefix);
    for (char digit : std::to_string(n)) name += static_cast<char16_t>(digit);
    return name;
  }
  // Waits until every group has made `count` call-backs. The groups start one after the other
  // while the rig is built, so a count of values alone could be reached by the first groups while
  // the last ones still make their first cycle (channel preparation, first cache entries).
  void WaitForEveryGroup(long long count) const {
    for (const auto& group : sink->perGroup) {
      while (group.load(std::memory_order_relaxed) < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // Waits until `count` more values were delivered.
  void WaitForValues(long long from, long long count) const {
    while (sink->values.load(std::memory_order_relaxed) < from + count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

void BM_ServerDelivery(benchmark::State& state) {
  Rig rig;
  // Warm-up: every group has delivered twice, so every container has reached its size.
  rig.WaitForEveryGroup(2);
  const long long valuesBefore = rig.sink->values.load();
  const long long callbacksBefore = rig.sink->callbacks.load();
  const long long allocationsBefore = BenchAllocationCount();
  const double cpuBefore = ProcessCpuSeconds();
  const bool sampling = std::getenv("ZV_BENCH_ALLOCATION_SITES") != nullptr;
  SetAllocationSampling(sampling);
  for (auto _ : state) rig.WaitForValues(rig.sink->values.load(), kItems);
  SetAllocationSampling(false);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  const long long allocations = BenchAllocationCount() - allocationsBefore;
  if (sampling) PrintAllocationSites();
  const long long values = rig.sink->values.load() - valuesBefore;
  const long long callbacks = rig.sink->callbacks.load() - callbacksBefore;
  state.counters["values_per_s_per_core"] = cpu > 0 ? static_cast<double>(values) / cpu : 0.0;
  state.counters["target_values_per_s_per_core"] = kTargetValuesPerSecond;
  state.counters["allocations_per_value"] =
      values == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(values);
  state.counters["target_allocations_per_value"] = 0;
  state.counters["allocations_per_callback"] =
      callbacks == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(callbacks);
  state.counters["target_allocations_per_callback"] = kCallbackArrays;
  state.counters["bytes_per_subscribed_item"] =
      static_cast<double>(rig.residentAfterItems - rig.residentBeforeItems) / kItems;
  state.counters["target_bytes_per_subscribed_item"] = kTargetBytesPerItem;
}
BENCHMARK(BM_ServerDelivery)
    ->Iterations(10)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Baseline: the least every value needs, a scalar copied and compared into its slot.
void BM_Baseline_CopyScalars(benchmark::State& state) {
  std::vector<VARIANT> slots(kItems);
  for (auto& slot : slots) VariantInit(&slot);
  LONG cycle = 0;
  long long values = 0;
  for (auto _ : state) {
    ++cycle;
    for (auto& slot : slots) {
      VARIANT value = enginetest::I4(cycle);
      if (!VariantEqual(value, slot)) {
        (void)VariantCopy(&slot, &value);
        ++values;
      }
    }
    benchmark::ClobberMemory();
  }
  state.counters["values_per_s_per_core"] =
      benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Baseline_CopyScalars)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->Unit(benchmark::kMillisecond);

}  // namespace
