// Waiting on a condition in tests, with a bound generous enough for a loaded shared machine.
#pragma once

#include <chrono>
#include <thread>

// Polls `condition` every millisecond until it holds (true) or `bound` passes (false).
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
