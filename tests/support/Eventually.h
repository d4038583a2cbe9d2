// Waiting in tests for a condition that other threads make true: polls it every few milliseconds until
// it holds or the time-out passes. Header-only; the test's thread.
#pragma once

#include <chrono>
#include <thread>

namespace brevant::test {

template <class P>
bool eventually(P pred, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace brevant::test
