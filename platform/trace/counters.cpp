#include "platform/trace/counters.h"

#include <deque>
#include <mutex>

namespace {

std::mutex g_Mutex;
std::deque<ProcessCounter>& Counters() {  // deque: elements never move
  static std::deque<ProcessCounter> counters;
  return counters;
}

}  // namespace

ProcessCounter& GetProcessCounter(const std::string& name) {
  std::lock_guard lock(g_Mutex);
  for (auto& counter : Counters()) {
    if (counter.Name() == name) return counter;
  }
  return Counters().emplace_back(name);
}

std::vector<std::pair<std::string, LONGLONG>> SnapshotProcessCounters() {
  std::lock_guard lock(g_Mutex);
  std::vector<std::pair<std::string, LONGLONG>> result;
  for (const auto& counter : Counters()) result.emplace_back(counter.Name(), counter.Value());
  return result;
}
