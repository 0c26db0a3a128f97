/*
 * Repeats kopoll() under a timer registered with the loop, so that the condition and the deadline
 * are looked at between turns even when no device has anything to say.
 */
#include "pump.hpp"

#include <koinput/kopoll.h>
#include <koinput/kotimer.h>

#include <gtest/gtest.h>

#include <chrono>

namespace hidinput_test {

namespace {

// Every firing ends the kopoll() call, as the program's timer does.
int end_turn(int) { return 1; }
int closed(int) { return 0; }

} // namespace

bool pump_until(const std::function<bool()> &done, int timeout_ms) {
  const int timer = kotimer_start(0, 2000, end_turn, closed, kopoll_register_handle);
  EXPECT_GE(timer, 0);
  if (timer < 0) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool result = false;
  // The condition is tested before the deadline, so one that holds already gives true without a
  // turn.
  while (!(result = done()) && std::chrono::steady_clock::now() < deadline) {
    kopoll();
  }
  kotimer_close(timer);
  return result;
}

void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

} // namespace hidinput_test
