// The raw input source with its allocations failed one at a time (the
// injector replaces malloc in this program alone): a poll that cannot take
// a message says so, and the input waits, new to the loop's next wait.
#include <windows.h>

#include <koinput/rawinput.h>

#include "oom/injector.hpp"
#include "support/evdev_fixture.hpp"
#include "support/reports.hpp"
#include "support/system_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Kept without allocating: the callback runs while allocations fail.
std::vector<koinput_event> events;
int record_event(const koinput_event *event) {
  if (events.size() < events.capacity()) {
    events.push_back(*event);
  }
  return 0;
}

// True when input new to the thread waits, as the loop's wait sees it.
bool input_waits() { return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_RAWINPUT) == WAIT_OBJECT_0; }

TEST(RawInputAllocation, APollThatCannotTakeAMessageSaysSoAndTheInputWaitsForTheNext) {
  kotest::EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  events.reserve(16);
  ASSERT_EQ(rawinput_init(record_event), 0);
  bool failed_once = false;
  for (size_t number = 1;; ++number) {
    SCOPED_TRACE(number);
    events.clear();
    fixture.key(keyboard, KEY_A, number % 2);
    ASSERT_TRUE(input_waits());
    const size_t before = oom::allocations();
    oom::fail_allocation(before + number);
    int result = 0;
    const std::string reports = stderr_of([&] {
      const oom::Armed armed;
      result = rawinput_poll();
    });
    oom::fail_allocation(0);
    if (oom::allocations() < before + number) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(events.size(), 1u);
      break; // the poll made fewer allocations than that: all have been failed in turn
    }
    if (result == 0) {
      EXPECT_EQ(events.size(), 1u) << reports;
      continue;
    }
    failed_once = true;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(message_of(reports), "rawinput_poll: PeekMessage failed with error: " +
                                       system_text(ERROR_NOT_ENOUGH_MEMORY) + "\n");
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(input_waits()) << "the loop would sleep with the key queued";
    EXPECT_EQ(rawinput_poll(), 0);
    EXPECT_EQ(events.size(), 1u);
  }
  EXPECT_TRUE(failed_once);
  rawinput_quit();
}

} // namespace
