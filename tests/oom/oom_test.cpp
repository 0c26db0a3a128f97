// Fails each allocation that koinput makes in a run of the driver program,
// one run per allocation number, every number that the run reaches, each in
// a fresh process, several at a time. Every run must end by itself with
// status 0 (no signal: no crash, no std::terminate, no sanitizer finding),
// finish its steps, and answer each step with the normal result or a
// documented failure that koinput reported. Under AddressSanitizer the same
// runs also stop at any memory error or leak on a failure path: the driver's
// injector then sits on the sanitizer's allocator (see injector.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

struct DriverRun {
  int status = -1;
  bool timed_out = false;
  std::string output; // the driver's stderr and stdout
};

// A run that takes longer than this hangs.
constexpr auto run_limit = std::chrono::seconds(20);

DriverRun run_driver(size_t failing) {
  DriverRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.output = std::string("pipe2: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  const std::string number = std::to_string(failing);
  char *argv[] = {const_cast<char *>(OOM_DRIVER), const_cast<char *>(number.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, OOM_DRIVER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    run.output = std::string("posix_spawn: ") + std::strerror(spawned);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + run_limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) == 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    run.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

// What is wrong with a run; empty when nothing is.
std::string problems(const DriverRun &run) {
  std::string found;
  if (run.timed_out) {
    found += "did not end within the time limit\n";
  } else if (WIFSIGNALED(run.status)) {
    found += std::string("ended by signal ") + strsignal(WTERMSIG(run.status)) + "\n";
  } else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    found += "exit status " + std::to_string(WEXITSTATUS(run.status)) + "\n";
  }
  std::istringstream lines(run.output);
  bool reported = false;
  bool done = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@@ done ")) {
      done = true;
    } else if (line.starts_with("@@ result ")) {
      if (line.ends_with(" wrong")) {
        found += "neither the normal result nor a documented failure: " + line + "\n";
      } else if (line.ends_with(" failed") && !reported) {
        found += "a failure that nothing reported: " + line + "\n";
      }
    } else if (!line.starts_with("@@ ") && !line.starts_with("Timer resolution:")) {
      reported = true;
    }
  }
  if (!done && found.empty()) {
    found += "the steps did not finish\n";
  }
  return found;
}

size_t allocations_of(const DriverRun &run) {
  const size_t at = run.output.rfind("@@ done ");
  return at == std::string::npos ? 0 : std::stoul(run.output.substr(at + 8));
}

unsigned workers() {
  cpu_set_t cpus;
  const int available = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
  return static_cast<unsigned>(std::clamp(available, 2, 8));
}

TEST(AllocationFailure, EveryAllocationOfARunFailsInTurnAndIsReportedOrHarmless) {
  const DriverRun reference = run_driver(0);
  ASSERT_EQ(problems(reference), "") << reference.output;
  ASSERT_EQ(reference.output.find(" failed\n@@"), std::string::npos) << "a failure without injection:\n" << reference.output;
  const size_t total = allocations_of(reference);
  ASSERT_GT(total, 100u) << "the injector does not see koinput's allocations:\n" << reference.output;

  std::atomic<size_t> next{1};
  std::atomic<size_t> with_failure{0};
  std::mutex lock;
  std::vector<std::pair<size_t, std::string>> failures;
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers(); ++i) {
    pool.emplace_back([&] {
      for (size_t n = next++; n <= total; n = next++) {
        const DriverRun run = run_driver(n);
        if (run.output.find(" failed\n") != std::string::npos) {
          ++with_failure;
        }
        if (std::string found = problems(run); !found.empty()) {
          std::lock_guard guard(lock);
          failures.emplace_back(n, found + "--- output:\n" + run.output);
        }
      }
    });
  }
  for (std::thread &worker : pool) {
    worker.join();
  }
  std::sort(failures.begin(), failures.end());
  for (size_t i = 0; i < failures.size() && i < 5; ++i) {
    ADD_FAILURE() << "allocation " << failures[i].first << " of " << total << ":\n" << failures[i].second;
  }
  EXPECT_EQ(failures.size(), 0u) << "runs with a problem, of " << total;
  // The injected failures must show: most allocations are of calls that then fail.
  EXPECT_GT(with_failure.load(), total / 4) << "runs with a failed step, of " << total;
}

} // namespace
