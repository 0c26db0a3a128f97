// How closely a 10 ms kotimer, driven by kopoll, keeps its schedule, beside a
// bare absolute timerfd (the kernel's limit) and libuv's repeating timer.
// Each firing's lateness is measured against start + k * 10 ms on the clock
// that drives the timer: the wall clock for kotimer (its base tick follows
// GetSystemTimeAsFileTime), the monotonic clock for the other two.
#include "loop_summary.hpp"

#include <koinput/kopoll.h>
#include <koinput/kotimer.h>

#include <sys/timerfd.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// One period in two units, for the schedule and for kotimer_start(); the literal 10 ms in
// uv_timer_start() has to change with them.
constexpr int64_t period_ns = 10'000'000;
constexpr unsigned int period_us = 10'000;

// The ideal schedule and each firing's distance from it.
class Schedule {
public:
  Schedule(int64_t start_ns, int64_t firings) : start_ns_(start_ns), firings_(firings) {
    // Reserved up front so that recording a firing does not reallocate in the middle of the timed
    // run.
    lateness_ns_.reserve(static_cast<size_t>(firings));
  }
  // A firing seen at `now` that completes `periods` periods since the last
  // one (more than 1 when the timer itself reports overruns).
  void fire(int64_t now, uint64_t periods = 1) {
    // Counted before the lateness is taken, so the first firing is due at start + 10 ms. If four
    // periods are done and a read reports 3, the count becomes 7 and the firing is measured
    // against start + 70 ms, the latest of the three due times.
    periods_ += static_cast<int64_t>(periods);
    lateness_ns_.push_back(now - (start_ns_ + periods_ * period_ns));
  }
  bool done() const { return periods_ >= firings_; }
  const std::vector<int64_t> &lateness_ns() const { return lateness_ns_; }
  // Three periods in one firing add 2 here. Callers that leave periods at 1 keep this at 0; their
  // delays show up as lateness instead.
  int64_t missed() const { return periods_ - static_cast<int64_t>(lateness_ns_.size()); }

private:
  int64_t start_ns_;
  int64_t firings_;
  int64_t periods_ = 0;
  std::vector<int64_t> lateness_ns_;
};

struct Figures {
  double median_us;
  double p99_us;
  double max_us;
  double drift_us; // lateness of the last firing: how far off the schedule the run ended
  double firings;
  double missed;
  double preempted;
};

// Sorts a copy, because drift_us needs the last firing in order of arrival. With no firings the
// times are NaN, which the table prints as "-".
Figures summarise(const Schedule &schedule, long preempted) {
  std::vector<int64_t> sorted = schedule.lateness_ns();
  if (sorted.empty()) {
    return Figures{NAN, NAN, NAN, NAN, 0, static_cast<double>(schedule.missed()), static_cast<double>(preempted)};
  }
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // Nearest rank, turned into an index: 1000 firings give ceil(990) - 1 = 989, and a single one
  // gives 0.
  const size_t p99 = std::min(n - 1, static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1);
  const auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  return Figures{us(sorted[n / 2]),
                 us(sorted[p99]),
                 us(sorted[n - 1]),
                 us(schedule.lateness_ns().back()),
                 static_cast<double>(n),
                 static_cast<double>(schedule.missed()),
                 static_cast<double>(preempted)};
}

std::map<std::string, Figures> results;
double wall_clock_slew_us = NAN;

// 10 s give 1000 firings; the floor of 1 keeps a run shorter than half a period from ending with
// none.
int64_t firing_count() { return std::max<int64_t>(1, std::llround(loopbench::run_seconds() * 1e9 / period_ns)); }

void publish(benchmark::State &state, const std::string &name, const Schedule &schedule, long preempted) {
  const Figures figures = summarise(schedule, preempted);
  results[name] = figures;
  state.counters["median_us"] = figures.median_us;
  state.counters["p99_us"] = figures.p99_us;
  state.counters["max_us"] = figures.max_us;
  state.counters["drift_us"] = figures.drift_us;
  state.counters["missed"] = figures.missed;
}

// The kotimer callback receives an int and no pointer, so the schedule reaches it through this
// global, set before the timer starts and cleared after it is closed.
Schedule *kotimer_schedule = nullptr;

// Returns 1 so that each firing ends the kopoll() call, as the test program's main loop does.
int kotimer_fired(int) {
  kotimer_schedule->fire(loopbench::clock_ns(CLOCK_REALTIME));
  return 1;
}

int kotimer_closed(int) { return 0; }

void BM_kotimer(benchmark::State &state) {
  for (auto _ : state) {
    const long preempted = loopbench::thread_usage().preempted;
    // Distance between the two clocks, read again after the run. If the wall clock gains 50 us on
    // the monotonic one in between, the difference is +50 us, which helps to tell a clock
    // adjustment from a late timer.
    const int64_t slew_before = loopbench::clock_ns(CLOCK_REALTIME) - loopbench::clock_ns(CLOCK_MONOTONIC);
    // The start is read before kotimer_start(), so the time taken to start the timer counts as
    // lateness.
    Schedule schedule(loopbench::clock_ns(CLOCK_REALTIME), firing_count());
    kotimer_schedule = &schedule;
    const int timer = kotimer_start(0, period_us, kotimer_fired, kotimer_closed, kopoll_register_handle);
    if (timer < 0) {
      state.SkipWithError("kotimer_start failed");
      return;
    }
    while (!schedule.done()) {
      kopoll();
    }
    kotimer_close(timer);
    kotimer_schedule = nullptr;
    const int64_t slew_after = loopbench::clock_ns(CLOCK_REALTIME) - loopbench::clock_ns(CLOCK_MONOTONIC);
    wall_clock_slew_us = static_cast<double>(slew_after - slew_before) / 1000.0;
    publish(state, "kotimer", schedule, loopbench::thread_usage().preempted - preempted);
  }
}

void BM_timerfd_absolute(benchmark::State &state) {
  for (auto _ : state) {
    const long preempted = loopbench::thread_usage().preempted;
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("timerfd_create failed");
      return;
    }
    const int64_t start = loopbench::clock_ns(CLOCK_MONOTONIC);
    Schedule schedule(start, firing_count());
    const int64_t first = start + period_ns;
    // A periodic absolute timer: the kernel keeps the schedule, reads report overruns.
    const itimerspec setting{loopbench::timespec_of(period_ns), loopbench::timespec_of(first)};
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr);
    while (!schedule.done()) {
      uint64_t expirations = 0;
      // The descriptor is blocking: read() sleeps until an expiry and returns the number since the
      // last read. A failed read adds no firing and the loop tries again.
      if (read(fd, &expirations, sizeof expirations) == sizeof expirations) {
        schedule.fire(loopbench::clock_ns(CLOCK_MONOTONIC), expirations);
      }
    }
    close(fd);
    publish(state, "timerfd", schedule, loopbench::thread_usage().preempted - preempted);
  }
}

void libuv_fired(uv_timer_t *timer) {
  auto *schedule = static_cast<Schedule *>(timer->data);
  schedule->fire(loopbench::clock_ns(CLOCK_MONOTONIC));
  // Stopping the timer leaves the loop without active handles, which is what lets the first
  // uv_run() return.
  if (schedule->done()) {
    uv_timer_stop(timer);
  }
}

void BM_libuv_repeat(benchmark::State &state) {
  for (auto _ : state) {
    const long preempted = loopbench::thread_usage().preempted;
    uv_loop_t loop;
    uv_loop_init(&loop);
    uv_timer_t timer;
    uv_timer_init(&loop, &timer);
    // libuv schedules from its cached loop time: refresh it right before starting.
    uv_update_time(&loop);
    Schedule schedule(loopbench::clock_ns(CLOCK_MONOTONIC), firing_count());
    timer.data = &schedule;
    // libuv re-arms a repeating timer from its loop time at the firing, not from the previous due
    // time, so small delays add up and show in drift_us.
    uv_timer_start(&timer, libuv_fired, 10, 10);
    uv_run(&loop, UV_RUN_DEFAULT);
    // A close completes inside the loop: the second uv_run() finishes it, so that uv_loop_close()
    // finds no open handle and timer can go out of scope.
    uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    publish(state, "libuv", schedule, loopbench::thread_usage().preempted - preempted);
  }
}

BENCHMARK(BM_kotimer)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timerfd_absolute)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_libuv_repeat)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_summary(const std::string &load_before) {
  loopbench::Table table("timer accuracy: 10 ms period for " + std::to_string(firing_count()) +
                             " firings, lateness against start + k*10 ms",
                         {{"median_us", true},
                          {"p99_us", true},
                          {"max_us", true},
                          {"drift_us", true},
                          {"firings", false},
                          {"missed", false},
                          {"preempted", false}});
  // A benchmark left out by the command line has no entry and gets no row; a ratio that needs it
  // then reads "n/a".
  for (const char *name : {"kotimer", "timerfd", "libuv"}) {
    const auto found = results.find(name);
    if (found != results.end()) {
      const Figures &f = found->second;
      table.add(name, {f.median_us, f.p99_us, f.max_us, f.drift_us, f.firings, f.missed, f.preempted});
    }
  }
  table.add_ratio("kotimer", "timerfd");
  table.add_ratio("kotimer", "libuv");
  table.print();
  std::printf("drift: lateness of the last firing; missed: periods that passed without a firing of their own;\n"
              "preempted: involuntary context switches of the loop's thread during the run.\n"
              "wall clock against monotonic clock over the kotimer run: %+.1f us\n",
              wall_clock_slew_us);
  loopbench::print_load_average(load_before);
}

} // namespace

int main(int argc, char **argv) { return loopbench::run_benchmarks(argc, argv, nullptr, print_summary); }
