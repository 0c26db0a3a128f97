// Priorities and console control, each in a child process so that the test
// process keeps its own.
#include <windows.h>

#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Runs `body` in a child; its result is the child's exit status (128 and the
// signal's number when a signal ended it). What the child wrote on stderr is
// passed on, for a failure to read.
template <class Body> int in_child(Body body) {
  const kotest::ChildOutcome child = kotest::run_in_child(body);
  std::fputs(child.err.c_str(), stderr);
  return child.exited ? child.code : 128 + child.code;
}

// Leaves the child without the right to raise its priority.
void drop_privilege() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_NICE, &none);
  if (geteuid() == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(99);
    }
  }
}

TEST(Priority, ClassesAndThreadLevelsReadBack) {
  const int status = in_child([] {
    if (!SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS)) return 1;
    if (GetPriorityClass(GetCurrentProcess()) != BELOW_NORMAL_PRIORITY_CLASS) return 2;
    if (getpriority(PRIO_PROCESS, 0) != 10) return 3;
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) return 4;
    if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_LOWEST) return 5;
    if (SetPriorityClass(GetCurrentProcess(), 0x1234)) return 6;
    if (SetPriorityClass(reinterpret_cast<HANDLE>(8), NORMAL_PRIORITY_CLASS)) return 7;
    if (GetThreadPriority(reinterpret_cast<HANDLE>(8)) != THREAD_PRIORITY_ERROR_RETURN) return 8;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Priority, WithoutTheRightTheHighestAllowedClassIsGranted) {
  const int status = in_child([] {
    drop_privilege();
    if (!SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS)) return 1;
    if (GetPriorityClass(GetCurrentProcess()) != NORMAL_PRIORITY_CLASS) return 2;
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) return 3;
    if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_NORMAL) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Tells on stderr what it got and where, for the death test to match.
BOOL WINAPI record_ctrl(DWORD type) {
  std::fprintf(stderr, "event %lu on %s\n", static_cast<unsigned long>(type), syscall(SYS_gettid) != getpid() ? "its own thread" : "main");
  return TRUE;
}

TEST(ConsoleCtrl, HangupReachesHandlersAsCloseOnTheirOwnThreadThenEndsTheProcess) {
  // The child runs in a fresh process: the library's own threads (libusb's)
  // make a plain fork unsafe for a child that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!SetConsoleCtrlHandler(record_ctrl, TRUE)) {
          std::exit(1);
        }
        kill(getpid(), SIGHUP);
        for (;;) {
          pause();
        }
      },
      testing::KilledBySignal(SIGHUP), "event 2 on its own thread");
}

TEST(ConsoleCtrl, RemovingAnUnknownHandlerFails) {
  EXPECT_FALSE(SetConsoleCtrlHandler(record_ctrl, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
}

} // namespace
