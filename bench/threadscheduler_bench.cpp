// Thread scheduler: scheduling throughput, timer lateness and the scheduler's own CPU cost per task
// run, each reported beside its target and beside a baseline measured in the same run:
//   - HandOffFloor: one condition-variable hand-off between two busy threads;
//   - TimerHandOffFloor: a timed wake followed by a hand-off to a sleeping thread, 100 us apart:
//     the least a timer thread in front of a pool costs per run, and the lateness it adds;
//   - ScheduleThroughput: run-once tasks scheduled at once on the default pool of 13;
//   - PeriodicLateness: 1000 periodic tasks of 100 ms (and of 1 s) with phases spread evenly, so
//     one is due every 100 us (1 ms), on the default pool: how late runs start relative to their
//     due time (median, 90th and 99th percentile, maximum) and the CPU the process spends per run,
//     beside the timed wake + hand-off floor measured just before at the same spacing (own_cpu_us
//     is the difference: what the scheduler adds to the floor).
// Targets on the 2-core development machines: median lateness <= 0.5 ms, 99th percentile <= 5 ms,
// scheduler CPU per task run <= 20 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sync/wait.h"
#include "runtimelib/threadscheduler.h"

namespace {

constexpr DWORD kDefaultPool = 13;  // DAComponentNumThreads
constexpr double kTargetMedianMs = 0.5;
constexpr double kTargetP99Ms = 5.0;
constexpr double kTargetCpuUsPerRun = 20.0;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Percentile `p` (0..1) of `samples`, which it reorders.
double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  const size_t k = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + k, samples.end());
  return samples[k];
}

void ReportDistribution(benchmark::State& state, std::vector<double> latenessMs) {
  state.counters["samples"] = static_cast<double>(latenessMs.size());
  state.counters["late_p50_ms"] = Percentile(latenessMs, 0.50);
  state.counters["late_p90_ms"] = Percentile(latenessMs, 0.90);
  state.counters["late_p99_ms"] = Percentile(latenessMs, 0.99);
  state.counters["late_max_ms"] =
      latenessMs.empty() ? 0 : *std::max_element(latenessMs.begin(), latenessMs.end());
}

// Baseline: one hand-off across threads through a mutex and a condition variable, as CPU time of
// the process per hand-off.
void HandOffFloor(benchmark::State& state) {
  constexpr int kHandOffs = 20'000;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable cond;
    int turn = 0;  // guarded by mutex: even = ping's turn, odd = pong's
    auto player = [&](int parity) {
      for (int i = 0; i < kHandOffs / 2; ++i) {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return turn % 2 == parity; });
        ++turn;
        cond.notify_one();
      }
    };
    const double cpu = ProcessCpuSeconds();
    std::thread pong(player, 1);
    player(0);
    pong.join();
    state.counters["cpu_us_per_handoff"] = (ProcessCpuSeconds() - cpu) * 1e6 / kHandOffs;
  }
  state.SetLabel("baseline: busy ping-pong");
}
BENCHMARK(HandOffFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The least any timer thread in front of a pool can do per run: one thread sleeps until a
// monotonic deadline `spacing` after the last, then hands off to a second thread asleep on a
// condition variable. Returns the process CPU per cycle; `lateness` gets how late the second
// thread woke relative to each deadline.
double TimerHandOff(std::chrono::microseconds spacing, int cycles, std::vector<double>* lateness) {
  std::mutex mutex;
  std::condition_variable timerCond, workerCond;
  bool posted = false, quit = false;          // guarded by mutex
  std::chrono::steady_clock::time_point due;  // guarded by mutex
  lateness->reserve(static_cast<size_t>(cycles));
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      workerCond.wait(lock, [&] { return posted || quit; });
      if (!posted) return;
      posted = false;
      lateness->push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    }
  });
  const double cpu = ProcessCpuSeconds();
  auto deadline = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    deadline += spacing;
    std::unique_lock lock(mutex);
    while (timerCond.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    due = deadline;
    posted = true;
    lock.unlock();
    workerCond.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  workerCond.notify_one();
  worker.join();
  return (ProcessCpuSeconds() - cpu) * 1e6 / cycles;
}

// Baseline: the timed wake and hand-off above, 100 us apart.
void TimerHandOffFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> lateness;
    state.counters["cpu_us_per_cycle"] = TimerHandOff(std::chrono::microseconds(100), 20'000, &lateness);
    ReportDistribution(state, std::move(lateness));
  }
  state.SetLabel("baseline: timed wake + hand-off, 100 us apart");
}
BENCHMARK(TimerHandOffFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

HRESULT CountRun(void* context) {
  static_cast<std::atomic<int>*>(context)->fetch_add(1, std::memory_order_relaxed);
  return S_OK;
}

// Run-once tasks scheduled to start now, all at once, until every one has run.
void ScheduleThroughput(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  COPCThreadScheduler scheduler(kDefaultPool, 0);
  scheduler.Start();
  double cpuTotal = 0;
  for (auto _ : state) {
    std::atomic<int> ran{0};
    const double cpu = ProcessCpuSeconds();
    for (int i = 0; i < tasks; ++i) {
      scheduler.Schedule(&CountRun, &ran, FILETIME{0, 0}, 0, nullptr);
    }
    while (ran.load(std::memory_order_relaxed) < tasks) Sleep(1);
    cpuTotal += ProcessCpuSeconds() - cpu;
  }
  scheduler.Stop();
  state.SetItemsProcessed(state.iterations() * tasks);
  state.counters["cpu_us_per_task"] = cpuTotal * 1e6 / (static_cast<double>(state.iterations()) * tasks);
  state.counters["target_cpu_us"] = kTargetCpuUsPerRun;
}
BENCHMARK(ScheduleThroughput)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One periodic task of the lateness run: its first due time and period, and its samples (a task
// never runs on two threads at once, so its vector needs no lock).
struct PeriodicProbe {
  ULONGLONG first = 0;    // FILETIME ticks
  ULONGLONG period = 0;   // FILETIME ticks
  std::vector<double> lateness;
  int runs = 0;

  static HRESULT Routine(void* context) {
    auto* probe = static_cast<PeriodicProbe*>(context);
    const ULONGLONG now = FileTimeToTicks(FileTimeNow());
    // Lateness behind the latest due time that has passed.
    const ULONGLONG late = now < probe->first ? 0 : (now - probe->first) % probe->period;
    if (probe->lateness.size() < probe->lateness.capacity()) {
      probe->lateness.push_back(static_cast<double>(late) / kFileTimeTicksPerMs);
    }
    ++probe->runs;
    return S_OK;
  }
};

void PeriodicLateness(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const DWORD periodMs = static_cast<DWORD>(state.range(1));
  const int kMeasuredPeriods = static_cast<int>(state.range(2));
  constexpr int kWarmUpPeriods = 3;
  for (auto _ : state) {
    // The floor at the same spacing of due times, measured first: 2 s of cycles.
    const auto spacing = std::chrono::microseconds(periodMs * 1000 / static_cast<DWORD>(tasks));
    std::vector<double> floorLateness;
    const double floorCpuUs = TimerHandOff(
        spacing, static_cast<int>(std::chrono::seconds(2) / spacing), &floorLateness);

    COPCThreadScheduler scheduler(kDefaultPool, 0);
    scheduler.Start();
    std::vector<PeriodicProbe> probes(static_cast<size_t>(tasks));
    std::vector<DWORD> handles(probes.size());
    const FILETIME base = AddMilliseconds(FileTimeNow(), 100);
    for (size_t i = 0; i < probes.size(); ++i) {
      // Phases spread evenly over one period.
      const FILETIME first = TicksToFileTime(FileTimeToTicks(base) +
                                             i * periodMs * kFileTimeTicksPerMs / probes.size());
      probes[i].first = FileTimeToTicks(first);
      probes[i].period = periodMs * kFileTimeTicksPerMs;
      probes[i].lateness.reserve(static_cast<size_t>(kMeasuredPeriods + kWarmUpPeriods + 4));
      scheduler.Schedule(&PeriodicProbe::Routine, &probes[i], first, periodMs, &handles[i]);
    }
    Sleep(100 + kWarmUpPeriods * periodMs);
    const LONG completedBefore = scheduler.GetCompletedCount();
    const double cpu = ProcessCpuSeconds();
    Sleep(kMeasuredPeriods * periodMs);
    const double cpuUsed = ProcessCpuSeconds() - cpu;
    const LONG runs = scheduler.GetCompletedCount() - completedBefore;
    for (DWORD handle : handles) scheduler.Cancel(handle, TRUE);
    scheduler.Stop();

    std::vector<double> lateness;
    long missed = 0;
    for (auto& probe : probes) {
      // Skip the warm-up runs; the measured runs follow.
      const size_t skip = std::min<size_t>(kWarmUpPeriods, probe.lateness.size());
      lateness.insert(lateness.end(), probe.lateness.begin() + static_cast<long>(skip),
                      probe.lateness.end());
    }
    const double expectedRuns = static_cast<double>(tasks) * kMeasuredPeriods;
    missed = std::max<long>(0, static_cast<long>(expectedRuns) - runs);
    ReportDistribution(state, std::move(lateness));
    state.counters["runs_measured"] = runs;
    state.counters["runs_short"] = static_cast<double>(missed);
    const double cpuUsPerRun = cpuUsed * 1e6 / std::max<LONG>(runs, 1);
    state.counters["cpu_us_per_run"] = cpuUsPerRun;
    state.counters["floor_cpu_us"] = floorCpuUs;
    state.counters["own_cpu_us"] = cpuUsPerRun - floorCpuUs;
    state.counters["floor_p50_ms"] = Percentile(floorLateness, 0.50);
    state.counters["floor_p99_ms"] = Percentile(floorLateness, 0.99);
    state.counters["target_p50_ms"] = kTargetMedianMs;
    state.counters["target_p99_ms"] = kTargetP99Ms;
    state.counters["target_cpu_us"] = kTargetCpuUsPerRun;
  }
}
BENCHMARK(PeriodicLateness)
    ->Args({1000, 100, 50})  // tasks, period ms, measured periods
    ->Args({1000, 1000, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
