// The spread of a benchmark figure over its iterations (each iteration one measurement of the
// figure and of its baseline, taken side by side): counters NAME_min, NAME_median and NAME_max
// beside the figure, so a report shows how far one run of a shared machine can be trusted.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

inline void ReportSpread(benchmark::State& state, const std::string& name,
                         std::vector<double> values) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median =
      n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  state.counters[name + "_min"] = values.front();
  state.counters[name + "_median"] = median;
  state.counters[name + "_max"] = values.back();
}
