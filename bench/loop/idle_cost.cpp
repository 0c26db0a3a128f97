// What it costs to keep a kopoll loop alive on one 10 ms timer: its 0.5 ms
// base tick wakes the thread 2000 times a second. Beside it, bare timerfd
// loops at the same rate: a periodic timer read in a blocking loop (the
// least a 2000 Hz wake-up can cost) and a one-shot timer polled and re-armed
// at an absolute time after each expiry (the base tick's scheme, without the
// layers between kopoll and the kernel).
#include "loop_summary.hpp"

#include <koinput/kopoll.h>
#include <koinput/kotimer.h>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int64_t tick_ns = 500'000;

struct Figures {
  double cpu_us_per_s;
  double wakeups_per_s; // voluntary context switches: each sleep of the loop's thread
  double cpu_ns_per_wakeup;
  double preempted;
};

std::map<std::string, Figures> results;

// Measures the calling thread while `body` runs until the deadline it is given.
template <class Body> void measure(benchmark::State &state, const std::string &name, Body body) {
  const loopbench::ThreadUsage usage_before = loopbench::thread_usage();
  const int64_t start = loopbench::clock_ns(CLOCK_MONOTONIC);
  body(start + static_cast<int64_t>(loopbench::run_seconds() * 1e9));
  const int64_t wall = loopbench::clock_ns(CLOCK_MONOTONIC) - start;
  const loopbench::ThreadUsage usage_after = loopbench::thread_usage();

  const double seconds = static_cast<double>(wall) / 1e9;
  const double cpu_us = static_cast<double>(usage_after.cpu_ns - usage_before.cpu_ns) / 1000.0;
  const double sleeps = static_cast<double>(usage_after.slept - usage_before.slept);
  const Figures figures{cpu_us / seconds, sleeps / seconds, sleeps > 0 ? cpu_us * 1000.0 / sleeps : NAN,
                        static_cast<double>(usage_after.preempted - usage_before.preempted)};
  results[name] = figures;
  state.counters["cpu_us_per_s"] = figures.cpu_us_per_s;
  state.counters["wakeups_per_s"] = figures.wakeups_per_s;
}

int kotimer_fired(int) { return 1; }
int kotimer_closed(int) { return 0; }

void BM_kopoll_idle(benchmark::State &state) {
  for (auto _ : state) {
    const int timer = kotimer_start(0, 10'000, kotimer_fired, kotimer_closed, kopoll_register_handle);
    if (timer < 0) {
      state.SkipWithError("kotimer_start failed");
      return;
    }
    measure(state, "kopoll", [](int64_t deadline) {
      while (loopbench::clock_ns(CLOCK_MONOTONIC) < deadline) {
        kopoll();
      }
    });
    kotimer_close(timer);
  }
}

void BM_timerfd_periodic(benchmark::State &state) {
  for (auto _ : state) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("timerfd_create failed");
      return;
    }
    measure(state, "timerfd periodic", [fd](int64_t deadline) {
      const int64_t first = loopbench::clock_ns(CLOCK_MONOTONIC) + tick_ns;
      const itimerspec setting{loopbench::timespec_of(tick_ns), loopbench::timespec_of(first)};
      timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
      while (loopbench::clock_ns(CLOCK_MONOTONIC) < deadline) {
        uint64_t expirations = 0;
        [[maybe_unused]] ssize_t got = read(fd, &expirations, sizeof expirations);
      }
    });
    close(fd);
  }
}

void BM_timerfd_rearmed(benchmark::State &state) {
  for (auto _ : state) {
    const int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("timerfd_create failed");
      return;
    }
    measure(state, "timerfd re-armed", [fd](int64_t deadline) {
      int64_t due = loopbench::clock_ns(CLOCK_REALTIME) + tick_ns;
      itimerspec setting{{0, 0}, loopbench::timespec_of(due)};
      timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
      pollfd entry{fd, POLLIN, 0};
      while (loopbench::clock_ns(CLOCK_MONOTONIC) < deadline) {
        poll(&entry, 1, -1);
        uint64_t expirations = 0;
        if (read(fd, &expirations, sizeof expirations) == sizeof expirations) {
          // Whole ticks since the last due time, as the base tick counts them.
          const int64_t now = loopbench::clock_ns(CLOCK_REALTIME);
          due += ((now - due) / tick_ns + 1) * tick_ns;
          setting.it_value = loopbench::timespec_of(due);
          timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
        }
      }
    });
    close(fd);
  }
}

BENCHMARK(BM_kopoll_idle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timerfd_periodic)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timerfd_rearmed)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_summary(const std::string &load_before) {
  loopbench::Table table(
      "idle cost: one 10 ms kotimer on a 2000 Hz base tick, beside bare 2000 Hz timerfd loops",
      {{"cpu_us_per_s", true}, {"wakeups_per_s", true}, {"ns_per_wakeup", true}, {"preempted", false}});
  for (const char *name : {"kopoll", "timerfd periodic", "timerfd re-armed"}) {
    const auto found = results.find(name);
    if (found != results.end()) {
      const Figures &f = found->second;
      table.add(name, {f.cpu_us_per_s, f.wakeups_per_s, f.cpu_ns_per_wakeup, f.preempted});
    }
  }
  table.add_ratio("kopoll", "timerfd periodic");
  table.add_ratio("kopoll", "timerfd re-armed");
  table.print();
  std::printf("cpu: user + system time of the loop's thread (getrusage) per second of wall time;\n"
              "wakeups: its voluntary context switches, one per sleep.\n");
  loopbench::print_load_average(load_before);
}

} // namespace

int main(int argc, char **argv) { return loopbench::run_benchmarks(argc, argv, nullptr, print_summary); }
