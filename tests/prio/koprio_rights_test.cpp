// Raising the process and its thread, with and without the right to: the
// rights are Linux's (RLIMIT_NICE, root), so is this file.
#include <windows.h>

#include <koinput/koprio.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Runs koprio twice in a child (so that this process keeps its priority) and
// returns what the child wrote on stderr and both results.
struct Outcome {
  std::string err;
  int first = -2;
  int second = -2;
};

Outcome run_koprio(bool privileged) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 2);
    if (!privileged) {
      rlimit none{0, 0};
      setrlimit(RLIMIT_NICE, &none);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(99);
      }
      // From the normal class, whatever this process was raised to before.
      SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    }
    const int first = koprio();
    const int second = koprio();
    const bool realtime = GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
    _exit((first + 1) | (second + 1) << 1 | realtime << 2);
  }
  close(out[1]);
  Outcome outcome;
  char buffer[512];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
    outcome.err.append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 99);
  outcome.first = (code & 1) - 1;
  outcome.second = ((code >> 1) & 1) - 1;
  return outcome;
}

TEST(Koprio, GrantedClassIsReportedButNotAnError) {
  const Outcome outcome = run_koprio(false);
  EXPECT_EQ(outcome.first, 0);
  EXPECT_EQ(outcome.second, 0);
  // Each call reports the lower class, and only that: the thread's level
  // within the class reads back as set, as on Windows.
  const std::string line = "koprio: failed to set priority class\n";
  const size_t prefix = std::string("src/prio/windows/koprio:").size();
  ASSERT_EQ(outcome.err.rfind("src/prio/windows/koprio:", 0), 0u) << outcome.err;
  size_t count = 0;
  for (size_t at = 0; at < outcome.err.size(); ++count) {
    const size_t end = outcome.err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << outcome.err;
    const std::string report = outcome.err.substr(at, end + 1 - at);
    EXPECT_EQ(report.rfind("src/prio/windows/koprio:", 0), 0u) << report;
    EXPECT_EQ(report.find(line, prefix), report.size() - line.size()) << report;
    at = end + 1;
  }
  EXPECT_EQ(count, 2u) << outcome.err;
}

TEST(Koprio, WithTheRightEverythingIsRaisedSilently) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "raising the priority needs root here";
  }
  const Outcome outcome = run_koprio(true);
  EXPECT_EQ(outcome.first, 0);
  EXPECT_EQ(outcome.second, 0);
  EXPECT_EQ(outcome.err, "");
}

} // namespace
