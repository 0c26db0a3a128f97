// Priorities and console control, each in a child process so that the test
// process keeps its own.
#include <windows.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace {

// Runs `body` in a child; its result is the child's exit status.
template <class Body> int in_child(Body body) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

int pipe_fds[2];

BOOL WINAPI record_ctrl(DWORD type) {
  const unsigned char record[2] = {static_cast<unsigned char>(type),
                                   static_cast<unsigned char>(syscall(SYS_gettid) != getpid())};
  [[maybe_unused]] ssize_t written = write(pipe_fds[1], record, sizeof record);
  return TRUE;
}

TEST(ConsoleCtrl, HangupReachesHandlersAsCloseOnTheirOwnThreadThenEndsTheProcess) {
  ASSERT_EQ(pipe(pipe_fds), 0);
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (!SetConsoleCtrlHandler(record_ctrl, TRUE)) _exit(1);
    const unsigned char ready = 0xFF;
    [[maybe_unused]] ssize_t written = write(pipe_fds[1], &ready, 1);
    for (;;) pause();
  }
  unsigned char ready = 0;
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  ASSERT_EQ(ready, 0xFF);
  kill(child, SIGHUP);
  unsigned char record[2] = {};
  ASSERT_EQ(read(pipe_fds[0], record, 2), 2);
  EXPECT_EQ(record[0], CTRL_CLOSE_EVENT);
  EXPECT_EQ(record[1], 1) << "the handler ran on the main thread";
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(ConsoleCtrl, RemovingAnUnknownHandlerFails) {
  EXPECT_FALSE(SetConsoleCtrlHandler(record_ctrl, FALSE));
  EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
}

} // namespace
