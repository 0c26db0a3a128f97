// Runs the polling loop the way the program does, one timer period per turn,
// until a condition holds or a time runs out.
#pragma once

#include <functional>

namespace hidinput_test {

// True once `done` held after a turn; false after `timeout_ms` without it.
bool pump_until(const std::function<bool()> &done, int timeout_ms = 2000);
// Runs the loop for `ms`, for checking that nothing more arrives.
void pump_for(int ms);

} // namespace hidinput_test
