// Wire efficiency of the Modbus driver's read planning. One RS-485 line (a pseudo-terminal) with
// three libmodbus stations that emulate the line's timing at 38400 baud: each reply is held back,
// from the request's first byte, for the time the request, the silence of 3.5 characters that
// ends it and the reply take on the wire (11 bits per character); the silence after the reply is
// the driver's own (it waits 4 characters and 1 ms after each reply). 500 tags of mixed types
// (coils, 16- and 32-bit registers) are read per cycle; most follow each other, about a third
// leave 1 to 3 addresses unused, and about 3 % start a new area 20 to 40 addresses further on
// (beyond the devices' gap of 10):
//
//   plan   one read operation over the 500 tags: the driver's coalesced requests;
//   naive  one read operation per tag: one request per tag;
//   bound  the wire time of the fewest requests the devices' limits allow (computed here,
//          independently of the driver, from the tags' addresses and the limits).
//
// Reported beside the figures, from the same run: requests per cycle and cycle time of each,
// the ratios, and the targets (plan within 1.10 x the bound; at least 10 x fewer requests than
// the naive poll).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtimelib/opcoperations.h"
#include "runtimelib/opcquality.h"
#include "tests/support/libmodbus_bus.h"
#include "tests/zudaravid/runtime/modbusrtutree.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kBaudRate = 38400;
constexpr int kTags = 500;
constexpr int kDevices = 3;
constexpr double kTargetToBound = 1.10;
constexpr double kTargetFewerRequests = 10.0;

// The devices' limits (the same for the three).
constexpr WORD kMaxRegisters = 125;
constexpr WORD kMaxCoils = 2000;
constexpr WORD kRegisterGap = 10;
constexpr WORD kBitGap = 16;

struct TagPlan {
  int device;  // 0..kDevices-1
  WString name;
  zvtest::ItemSetup item;
};

// 500 tags over three devices: 15 % coils, the rest 16-bit (half) and 32-bit registers. 64 % of
// the register tags follow the previous one directly, 33 % leave 1 to 3 registers unused and 3 %
// start a new area (coils likewise with gaps of 1 to 4 and 40).
std::vector<TagPlan> MakeTagMap() {
  std::mt19937 random(8);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  std::vector<TagPlan> tags;
  WORD nextRegister[kDevices] = {1, 1, 1};
  WORD nextCoil[kDevices] = {1, 1, 1};
  for (int i = 0; i < kTags; ++i) {
    const int device = i % kDevices;
    zvtest::ItemSetup item;
    if (chance(15)) {
      item = {kCoils, nextCoil[device], 1};
      const WORD gap = chance(67) ? 0 : chance(91) ? static_cast<WORD>(1 + random() % 4) : 40;
      nextCoil[device] = static_cast<WORD>(nextCoil[device] + 1 + gap);
    } else {
      static constexpr DWORD kCodes[] = {3, 3, 7, 7, 4, 10, 8, 4, 10, 3};
      const DWORD code = kCodes[random() % 10];
      item = {kHoldingRegisters, nextRegister[device], code};
      const WORD count = code == 4 || code == 8 || code == 10 ? 2 : 1;
      const WORD gap = chance(64)   ? 0
                       : chance(91) ? static_cast<WORD>(1 + random() % 3)
                                    : static_cast<WORD>(20 + random() % 21);
      nextRegister[device] = static_cast<WORD>(nextRegister[device] + count + gap);
    }
    WString name(u"T");
    name.append(Utf8ToWide(std::to_string(i)));
    tags.push_back({device, name, item});
  }
  return tags;
}

// Seconds one request and its reply take on the wire, with the silences of 3.5 characters after
// each.
double WireTime(size_t requestBytes, size_t replyBytes) {
  return (double(requestBytes + replyBytes) + 7.0) * 11.0 / kBaudRate;
}

// The fewest read requests that cover `addresses` under a maximum count and gap, and their
// wire time: each request reaches as far as the limits let it.
void Bound(const std::set<WORD>& addresses, WORD maxCount, WORD maxGap, bool coils,
           int* requests, double* seconds) {
  for (auto it = addresses.begin(); it != addresses.end();) {
    const int start = *it++;
    int end = start + 1;
    while (it != addresses.end() && *it - start < maxCount && *it - end <= maxGap) end = *it++ + 1;
    const int count = end - start;
    ++*requests;
    *seconds += WireTime(8, 5 + (coils ? (count + 7) / 8 : 2 * count));
  }
}

void BM_ReadCycle(benchmark::State& state) {
  // The line and its stations.
  zvtest::PtyPair pty;
  zvtest::LibmodbusBus bus(pty.Master(), {1, 2, 3}, 4000, 16, 4000, 16);
  bus.SetLineTiming(kBaudRate);
  bus.Start();
  zvtest::ModbusEngine engine;
  auto port = zvtest::AddPort(engine.Tree(), u"Line", pty.SlaveNameW(), kTransmissionRtu,
                              kBaudRate);
  std::vector<ComPtr<CZudaraVidDevice>> devices;
  for (int d = 0; d < kDevices; ++d) {
    WString name(u"D");
    name.push_back(static_cast<char16_t>(u'1' + d));
    devices.push_back(zvtest::AddDevice(
        engine.Tree(), port.Get(), name,
        {.station = static_cast<BYTE>(d + 1), .maxReadCoils = kMaxCoils,
         .maxReadHoldingRegisters = kMaxRegisters, .bitGap = kBitGap,
         .registerGap = kRegisterGap}));
    if (!devices.back()) return state.SkipWithError("device");
  }

  // The tags, and the bound from their addresses.
  std::vector<std::set<WORD>> registers(kDevices), coils(kDevices);
  std::vector<ComPtr<IOPCTKTag>> tags;
  for (const TagPlan& plan : MakeTagMap()) {
    if (!zvtest::MakeItem(engine.Tree(), devices[plan.device].Get(), plan.name, plan.item)) {
      return state.SkipWithError("item");
    }
    const WORD count = plan.item.code == 4 || plan.item.code == 8 || plan.item.code == 10 ? 2 : 1;
    for (WORD k = 0; k < count; ++k) {
      (plan.item.kind == kCoils ? coils : registers)[plan.device].insert(plan.item.address + k);
    }
    WString itemID(u"Line.D");
    itemID.push_back(static_cast<char16_t>(u'1' + plan.device));
    itemID.append(u".").append(plan.name);
    tags.push_back(engine.Request(itemID));
    if (!tags.back()) return state.SkipWithError("tag");
  }
  int boundRequests = 0;
  double boundSeconds = 0;
  for (int d = 0; d < kDevices; ++d) {
    Bound(registers[d], kMaxRegisters, kRegisterGap, false, &boundRequests, &boundSeconds);
    Bound(coils[d], kMaxCoils, kBitGap, true, &boundRequests, &boundSeconds);
  }

  // Our plan: one operation over every tag. The naive poll: one operation per tag.
  std::vector<IOPCTKTag*> raw;
  for (auto& tag : tags) raw.push_back(tag.Get());
  const std::vector<DWORD> properties(raw.size(), 0);
  ComPtr<IOPCTKReadOperation> plan;
  if (FAILED(engine.scanner->NewReadOperation(plan.ReleaseAndGetAddressOf())) ||
      FAILED(plan->PrepareTags(kTags, raw.data(), properties.data()))) {
    return state.SkipWithError("plan");
  }
  std::vector<ComPtr<IOPCTKReadOperation>> naive(kTags);
  for (int i = 0; i < kTags; ++i) {
    if (FAILED(engine.scanner->NewReadOperation(naive[i].ReleaseAndGetAddressOf())) ||
        FAILED(naive[i]->PrepareTags(1, &raw[i], &properties[i]))) {
      return state.SkipWithError("naive");
    }
  }
  std::vector<WORD> qualities(kTags);
  // One cycle first opens the line and settles the stations.
  (void)plan->Execute(kTags, nullptr, qualities.data(), nullptr, nullptr);

  double planSeconds = 0, naiveSeconds = 0;
  size_t planRequests = 0, naiveRequests = 0;
  for (auto _ : state) {
    bus.ClearRequests();
    const auto planStart = Clock::now();
    const HRESULT hr = plan->Execute(kTags, nullptr, qualities.data(), nullptr, nullptr);
    const auto planEnd = Clock::now();
    planRequests += bus.Requests().size();
    if (hr != S_OK || std::any_of(qualities.begin(), qualities.end(),
                                  [](WORD q) { return q != OPC_QUALITY_GOOD; })) {
      return state.SkipWithError("a tag of the plan was not read");
    }
    bus.ClearRequests();
    const auto naiveStart = Clock::now();
    for (auto& operation : naive) (void)operation->Execute(1, nullptr, nullptr, nullptr, nullptr);
    const auto naiveEnd = Clock::now();
    naiveRequests += bus.Requests().size();

    const double p = std::chrono::duration<double>(planEnd - planStart).count();
    const double n = std::chrono::duration<double>(naiveEnd - naiveStart).count();
    planSeconds += p;
    naiveSeconds += n;
    state.SetIterationTime(p + n);
  }
  const double cycles = static_cast<double>(state.iterations());
  const double planMs = planSeconds / cycles * 1000;
  const double naiveMs = naiveSeconds / cycles * 1000;
  const double planPerCycle = planRequests / cycles;
  const double naivePerCycle = naiveRequests / cycles;
  state.counters["plan_requests"] = planPerCycle;
  state.counters["plan_ms"] = planMs;
  state.counters["bound_requests"] = boundRequests;
  state.counters["bound_ms"] = boundSeconds * 1000;
  state.counters["naive_requests"] = naivePerCycle;
  state.counters["naive_ms"] = naiveMs;
  state.counters["plan_to_bound"] = planMs / (boundSeconds * 1000);
  state.counters["naive_to_plan_requests"] = naivePerCycle / planPerCycle;
  state.counters["naive_to_plan_ms"] = naiveMs / planMs;
  char label[160];
  std::snprintf(label, sizeof label,
                "%u baud; targets: plan_to_bound <= %.2f, naive_to_plan_requests >= %.0f",
                kBaudRate, kTargetToBound, kTargetFewerRequests);
  state.SetLabel(label);
}

BENCHMARK(BM_ReadCycle)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
