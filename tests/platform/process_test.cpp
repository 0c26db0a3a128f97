// Priorities and console control, each in a child process so that the test
// process keeps its own.
#include <windows.h>

#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
    // A level within the class is never refused: it reads back as set, and
    // the thread gets as much of it as the system allows.
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) return 3;
    if (GetThreadPriority(GetCurrentThread()) != THREAD_PRIORITY_TIME_CRITICAL) return 4;
    if (getpriority(PRIO_PROCESS, 0) != 0) return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A class reaches every thread of the process, each at its own level: the
// threads here were started before the class was set. Run in a fresh process,
// as a forked child of a process with libusb's thread may not start threads.
TEST(Priority, TheClassAppliesToEveryThreadAtItsOwnLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Worker {
          std::atomic<pid_t> tid{0};
          std::atomic<bool> stop{false};
          std::thread thread;
        };
        auto start = [](Worker &worker, int level) {
          worker.thread = std::thread([&worker, level] {
            SetThreadPriority(GetCurrentThread(), level);
            worker.tid = static_cast<pid_t>(syscall(SYS_gettid));
            while (!worker.stop) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          });
          while (worker.tid == 0) {
            std::this_thread::yield();
          }
        };
        Worker plain;
        Worker lowest;
        start(plain, THREAD_PRIORITY_NORMAL);
        start(lowest, THREAD_PRIORITY_LOWEST);
        int status = 0;
        if (!SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS)) status = 1;
        else if (getpriority(PRIO_PROCESS, 0) != 10) status = 2;
        else if (getpriority(PRIO_PROCESS, static_cast<id_t>(plain.tid.load())) != 10) status = 3;
        else if (getpriority(PRIO_PROCESS, static_cast<id_t>(lowest.tid.load())) != 14) status = 4;
        plain.stop = lowest.stop = true;
        plain.thread.join();
        lowest.thread.join();
        std::fprintf(stderr, "status %d\n", status);
        std::exit(status);
      },
      testing::ExitedWithCode(0), "status 0");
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
