// Raising the process and its thread, with and without the right to: the
// rights are Linux's (RLIMIT_NICE, root), so is this file.
#include <windows.h>

#include <koinput/koprio.h>

#include "support/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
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
  const kotest::ChildOutcome child = kotest::run_in_child([privileged] {
    if (!privileged) {
      rlimit none{0, 0};
      setrlimit(RLIMIT_NICE, &none);
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        return 99;
      }
      // From the normal class, whatever this process was raised to before.
      SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
      SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    }
    const int first = koprio();
    const int second = koprio();
    const bool realtime = GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
    return (first + 1) | (second + 1) << 1 | realtime << 2;
  });
  EXPECT_TRUE(child.exited);
  const int code = child.code;
  EXPECT_NE(code, 99);
  Outcome outcome;
  outcome.err = child.err;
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
