// Waitable timers on our layer: which kernel clock each kind of due time
// counts on.
#include <windows.h>

#include "platform/waitable_timer.hpp"

#include <gtest/gtest.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Our layer on Linux: which kernel clock each kind of due time counts on.
// On Windows an absolute due time follows changes of the wall clock, while a
// relative one and a timer's period ignore them. Stepping the clock of a
// shared machine is no test fixture, so this reads the kernel's own account
// of each armed timer descriptor (/proc/self/fdinfo) instead.
struct ArmedTimerfd {
  int clock;
  unsigned flags; // TFD_TIMER_ABSTIME
  double value;   // seconds left
  double interval;
};

std::set<int> timer_descriptors() {
  std::set<int> fds;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[timerfd]") {
      fds.insert(std::stoi(entry.path().filename()));
    }
  }
  return fds;
}

std::vector<ArmedTimerfd> armed(const std::set<int> &fds) {
  std::vector<ArmedTimerfd> result;
  for (int fd : fds) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    ArmedTimerfd timer{};
    unsigned long long value_s = 0, value_ns = 0, interval_s = 0, interval_ns = 0;
    for (std::string line; std::getline(info, line);) {
      std::sscanf(line.c_str(), "clockid: %d", &timer.clock);
      std::sscanf(line.c_str(), "settime flags: %o", &timer.flags);
      std::sscanf(line.c_str(), "it_value: (%llu, %llu)", &value_s, &value_ns);
      std::sscanf(line.c_str(), "it_interval: (%llu, %llu)", &interval_s, &interval_ns);
    }
    timer.value = static_cast<double>(value_s) + static_cast<double>(value_ns) / 1e9;
    timer.interval = static_cast<double>(interval_s) + static_cast<double>(interval_ns) / 1e9;
    if (value_s != 0 || value_ns != 0) {
      result.push_back(timer);
    }
  }
  return result;
}

TEST(TimerClocks, OnlyAbsoluteDueTimesCountOnTheWallClock) {
  const std::set<int> before = timer_descriptors();
  TimerHandle timer(false);
  std::set<int> own;
  std::ranges::set_difference(timer_descriptors(), before, std::inserter(own, own.end()));
  ASSERT_FALSE(own.empty());

  const struct {
    LONGLONG due;
    LONG period;
    bool wall;
    double interval;
  } cases[] = {
      {-10'000 * ms, 0, false, 0},
      {-10'000 * ms, 50, false, 0.05},
      {now_filetime() + 10'000 * ms, 0, true, 0},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(timer.set(c.due, c.period)) << c.due;
    const auto timers = armed(own);
    ASSERT_EQ(timers.size(), 1u) << c.due;
    EXPECT_EQ(timers[0].clock == CLOCK_REALTIME, c.wall) << c.due << " clock " << timers[0].clock;
    EXPECT_EQ(timers[0].flags, c.wall ? unsigned{TFD_TIMER_ABSTIME} : 0u) << c.due;
    EXPECT_NEAR(timers[0].value, 10.0, 1.0) << c.due;
    EXPECT_NEAR(timers[0].interval, c.interval, 0.001) << c.due;
  }

  // After an absolute first expiry, the period runs off the wall clock.
  ASSERT_TRUE(timer.set(now_filetime() + 20 * ms, 1000));
  ASSERT_EQ(WaitForSingleObject(timer.handle, 2000), WAIT_OBJECT_0);
  const auto timers = armed(own);
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_NE(timers[0].clock, CLOCK_REALTIME);
  EXPECT_NEAR(timers[0].value, 1.0, 0.1);
  EXPECT_NEAR(timers[0].interval, 1.0, 0.001);
}

} // namespace
