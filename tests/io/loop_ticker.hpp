// A 5 ms periodic timer in the loop while it lives, so that kopoll returns
// regularly and a test can look at what its callbacks did.
#pragma once

#include <windows.h>

#include <koinput/kopoll.h>

#include <chrono>
#include <functional>

namespace kotest {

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
