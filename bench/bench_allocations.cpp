/*
 * Replaces the process's global operator new and delete with malloc and free, counting every new
 * in a relaxed atomic counter. While sampling is on, every sixteenth allocation in that count
 * stores its call stack in a fixed array of up to 4096 slots. PrintAllocationSites groups
 * identical stacks, prints the twelve most frequent and resets the slot counter for the next run.
 */
#include "bench/bench_allocations.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>
#include <vector>

namespace {

std::atomic<long long> g_Allocations{0};

constexpr long long kSampleEvery = 16;
constexpr int kSampleDepth = 12;
constexpr int kMaxSamples = 4096;
struct AllocationSample {
  void* frames[kSampleDepth];
  int depth;
};
std::atomic<bool> g_Sampling{false};
std::atomic<int> g_SampleCount{0};
AllocationSample g_Samples[kMaxSamples];
thread_local bool t_InSample = false;

void CountAllocation() {
  const long long n = g_Allocations.fetch_add(1, std::memory_order_relaxed);
  // Every allocation is counted, but only counts that are multiples of 16 are sampled (the 1st,
  // 17th, 33rd...); t_InSample keeps an allocation made inside backtrace from starting a nested
  // sample.
  if (!g_Sampling.load(std::memory_order_relaxed) || n % kSampleEvery != 0 || t_InSample) return;
  const int index = g_SampleCount.fetch_add(1, std::memory_order_relaxed);
  // The slot counter keeps rising past the array's end, so the index is checked here and clamped
  // again when printing.
  if (index >= kMaxSamples) return;
  t_InSample = true;  // backtrace may allocate on its first call
  g_Samples[index].depth = backtrace(g_Samples[index].frames, kSampleDepth);
  t_InSample = false;
}

}  // namespace

long long BenchAllocationCount() { return g_Allocations.load(); }

void SetAllocationSampling(bool on) { g_Sampling = on; }

void PrintAllocationSites() {
  // exchange(0) empties the samples for the next run; min caps a count that rose beyond the array.
  const int count = std::min(g_SampleCount.exchange(0), kMaxSamples);
  std::map<std::vector<void*>, int> stacks;
  for (int i = 0; i < count; ++i) {
    ++stacks[std::vector<void*>(g_Samples[i].frames, g_Samples[i].frames + g_Samples[i].depth)];
  }
  std::vector<std::pair<int, std::vector<void*>>> sorted;
  for (const auto& [frames, n] : stacks) sorted.emplace_back(n, frames);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::fprintf(stderr, "allocation sites: %d samples, one in %lld allocations\n", count,
               kSampleEvery);
  for (size_t i = 0; i < sorted.size() && i < 12; ++i) {
    std::fprintf(stderr, "-- %d samples\n", sorted[i].first);
    char** names =
        backtrace_symbols(sorted[i].second.data(), static_cast<int>(sorted[i].second.size()));
    // Frame 0 is skipped: it lies in the sampling code itself.
    for (size_t f = 1; f < sorted[i].second.size(); ++f) {
      std::fprintf(stderr, "   %s\n", names ? names[f] : "?");
    }
    std::free(names);
  }
}

void* operator new(std::size_t size) {
  CountAllocation();
  // A zero-byte request still gets a block, since malloc(0) may return null, which would be taken
  // as failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array forms forward to the single forms, so each allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// The replacements below hand malloc's blocks to free, which the compiler cannot tell apart from
// a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
