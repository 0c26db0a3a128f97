#include "console_run.hpp"

#include "console_utils.hpp"

#include <windows.h>

#include <koinput/kopoll.h>
#include <koinput/kotimer.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned int timer_period_us = 10000;

void signal_handler(int) { stop_flag = 1; }

// Runs on the thread that the system makes for console events. For a close,
// log-off or shut-down it gives the main loop time to shut the library down
// before the process is ended; Ctrl-C and Ctrl-Break go on to the next
// handler and arrive as SIGINT.
BOOL WINAPI console_ctrl_handler(DWORD type) {
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    stop_flag = 1;
    Sleep(10000);
    return TRUE;
  }
  return FALSE;
}

// Each period of the timer ends one wait of the polling loop.
int timer_read(int) { return 1; }

int timer_close(int) {
  stop_flag = 1;
  return 1;
}

} // namespace

void install_handlers() {
  std::signal(SIGINT, signal_handler);
  std::signal(SIGTERM, signal_handler);
  if (!SetConsoleCtrlHandler(console_ctrl_handler, TRUE)) {
    std::fputs("SetConsoleCtrlHandler failed\n", stderr);
    std::exit(-1);
  }
}

void run_turns(void (*turn)()) {
  const int timer_id = kotimer_start(42, timer_period_us, timer_read, timer_close, kopoll_register_handle);
  if (timer_id < 0) {
    stop_flag = 1;
  }
  // The timer module's resolution line says that the loop runs: out with it now.
  std::fflush(stdout);
  while (!stop_flag) {
    kopoll();
    turn();
  }
  if (timer_id >= 0) {
    kotimer_close(timer_id);
  }
}
