// Raising the process and its thread, with and without the right to.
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
  const std::string once = "koprio: failed to set priority class\n";
  const std::string thread = "koprio: failed to set thread priority\n";
  // Both calls print the same two reports.
  size_t count = 0;
  for (size_t at = outcome.err.find(once); at != std::string::npos; at = outcome.err.find(once, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << outcome.err;
  EXPECT_NE(outcome.err.find(thread), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.rfind("src/prio/windows/koprio:", 0), 0u) << outcome.err;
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
