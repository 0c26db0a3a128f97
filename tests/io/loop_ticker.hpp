// A 5 ms periodic timer in the loop while it lives, so that kopoll returns
// regularly and a test can look at what its callbacks did; and the room left
// in the loop, for tests of what a failed registration leaves behind.
#pragma once

#include <windows.h>

#include <koinput/kopoll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace kotest {

// How many more handles the loop takes now: registrations are made until one
// is refused, then all are taken back. It captures stderr itself (for the
// refusal's report), so it is not called while a test captures it.
inline int loop_room() {
  std::vector<HANDLE> events;
  testing::internal::CaptureStderr();
  for (int tried = 0; tried <= KOPOLL_SLOTS; ++tried) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (kopoll_register_handle(event, 0, [](int) { return 1; }, nullptr, [](int) { return 0; }) != 0) {
      CloseHandle(event);
      break;
    }
    events.push_back(event);
  }
  testing::internal::GetCapturedStderr();
  for (HANDLE event : events) {
    kopoll_remove_handle(event);
    CloseHandle(event);
  }
  return static_cast<int>(events.size());
}

class LoopTicker {
public:
  LoopTicker() {
    timer_ = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    LARGE_INTEGER due{};
    due.QuadPart = -50000;
    SetWaitableTimer(timer_, &due, 5, nullptr, nullptr, FALSE);
    kopoll_register_handle(timer_, 0, &LoopTicker::tick, nullptr, &LoopTicker::closed);
  }
  ~LoopTicker() {
    kopoll_remove_handle(timer_);
    CloseHandle(timer_);
  }
  LoopTicker(const LoopTicker &) = delete;
  LoopTicker &operator=(const LoopTicker &) = delete;

  // Turns the loop until `done` holds or `ms` have passed.
  void run(const std::function<bool()> &done, int ms = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      kopoll();
    }
  }

private:
  static int tick(int) { return 1; }
  static int closed(int) { return 0; }
  HANDLE timer_;
};

} // namespace kotest
