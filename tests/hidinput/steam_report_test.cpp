// The Steam Controller driver's report decoding, through its handle_report
// operation on a device entry of its own that no joystick owns.
#include "steam_events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace steam_test;

// An entry that this program never opens: the low 8 bits of "no joystick".
constexpr int device = 250;
// Each event expected in this file carries this joystick number, since the device is never opened
// and so never gets one.
constexpr uint8_t which = 0xFF;

int handle(const Report &bytes, int count = STEAM_CONTROLLER_REPORT_SIZE) {
  return steam_controller_driver.handle_report(device, bytes.data(), count);
}

class SteamReport : public ::testing::Test {
protected:
  void SetUp() override {
    // Gives the driver its callback before the first report. The driver keeps the last report of
    // each device from one test to the next, so an all-zero report follows to make a known start,
    // and take() drops the events which that return may give.
    steam_controller_driver.start(record);
    // Back to an idle controller whatever the previous test left.
    ASSERT_EQ(handle(report()), 0);
    take();
  }
  // The events that going from `from` to `to` gives.
  std::vector<Event> step(const Report &from, const Report &to) {
    // The first report only becomes the one to compare with, and its events are thrown away; what
    // is returned is the difference between the two.
    EXPECT_EQ(handle(from), 0);
    take();
    EXPECT_EQ(handle(to), 0);
    return take();
  }
};

struct Step {
  const char *name;
  Report from;
  Report to;
  std::vector<Event> events;
};

std::vector<uint8_t> as_bytes(const Report &bytes) { return {bytes.begin(), bytes.end()}; }

Event d(uint8_t button) { return down(button, which); }
Event u(uint8_t button) { return up(button, which); }
Event a(uint8_t number, int16_t value) { return axis(number, value, which); }

// Bit 3 of byte 10 is button 20 and also selects the axis pair that the values at 16 and 18 move.
// The last of these reports copies this one, so this must be defined first.
const Report pair_set = report({{10, 0x08}});
const Report moved = with16(with16(report(), 16, 1000), 18, 2000);
const Report moved_set = with16(with16(pair_set, 16, 1000), 18, 2000);

// Buttons count from the top bit of byte 8: 0x80 there is button 0, 0x01 is 7, and 0x01 in byte 10
// is 23. Byte axes grow to value * 32767 / 255 with the fraction dropped, so 128 gives 16447 and 3
// gives 385. Axes 3, 5 and 7 are negated; INT16_MIN has no positive twin and becomes INT16_MAX.
TEST_F(SteamReport, ChangesBecomeEventsInOrder) {
  // When the selector changes, values that stayed the same can still give events: setting it sends
  // 0 on axes 6 and 7, and clearing it makes both pairs report.
  const std::vector<Step> steps = {
      {"identical", moved, moved, {}},
      {"button bits, first to last", report(), report({{8, 0x81}, {9, 0x01}, {10, 0x01}}),
       {d(0), d(7), d(15), d(23)}},
      {"release", report({{8, 0x40}, {9, 0x80}}), report({{9, 0x80}}), {u(1)}},
      {"bit 6 hides bit 1 changing with it", report(), report({{10, 0x42}}), {d(17)}},
      {"also on release", report({{10, 0x42}}), report(), {u(17)}},
      {"bit 1 alone is reported", report({{10, 0x40}}), report({{10, 0x42}}), {d(22)}},
      {"byte axes scaled", report({{11, 0}, {12, 1}}), report({{11, 255}, {12, 128}}), {a(0, 32767), a(1, 16447)}},
      {"byte axis back to 0", report({{11, 7}}), report(), {a(0, 0)}},
      {"pair clear in both: axes 6 and 7", report(), moved, {a(6, 1000), a(7, -2000)}},
      {"pair set in both: axes 2 and 3", pair_set, moved_set, {a(2, 1000), a(3, -2000)}},
      {"pair being set: 2 and 3 take the values, 6 and 7 let go", report(), moved_set,
       {d(20), a(2, 1000), a(3, -2000), a(6, 0), a(7, 0)}},
      {"pair being set, values unchanged", moved, moved_set, {d(20), a(6, 0), a(7, 0)}},
      {"pair being cleared: both pairs report", pair_set, moved,
       {u(20), a(2, 1000), a(3, -2000), a(6, 1000), a(7, -2000)}},
      {"extremes and negation", report(),
       with16(with16(with16(with16(report(), 16, INT16_MIN), 18, INT16_MIN), 20, INT16_MIN), 22, INT16_MIN),
       {a(4, INT16_MIN), a(5, INT16_MAX), a(6, INT16_MIN), a(7, INT16_MAX)}},
      {"negated one", report(), with16(with16(report(), 18, 1), 22, -1), {a(5, 1), a(7, -1)}},
      {"unexamined bytes", report(), report({{0, 9}, {1, 9}, {4, 9}, {7, 9}, {13, 9}, {15, 9}, {24, 9}, {63, 9}}), {}},
      {"everything at once", with16(pair_set, 20, 5),
       with16(with16(with16(report({{8, 0x01}, {11, 3}, {12, 4}}), 16, 11), 18, 22), 22, 33),
       {d(7), u(20), a(0, 385), a(1, 513), a(2, 11), a(3, -22), a(4, 0), a(5, -33), a(6, 11), a(7, -22)}},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(describe(step(s.from, s.to)), describe(s.events)) << s.name;
  }
}

TEST_F(SteamReport, RejectedReportsSendNothingAndAreForgotten) {
  const Report held = report({{8, 0x80}, {11, 40}});
  ASSERT_EQ(handle(held), 0);
  take();
  // Differs from the held report in bytes 8, 9, 11 and 12, so taking it by mistake would give
  // events at once.
  const Report changed = report({{9, 0xFF}, {12, 9}});
  std::vector<uint8_t> longer(changed.begin(), changed.end());
  longer.push_back(0);
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
  } rejected[] = {
      {"63 bytes", {changed.begin(), changed.end() - 1}},
      {"65 bytes", longer},
      {"header swapped", as_bytes(report({{2, 0x3C}, {3, 0x01}, {9, 0xFF}}))},
      {"header zero", as_bytes(report({{2, 0}, {3, 0}, {9, 0xFF}}))},
  };
  for (const auto &r : rejected) {
    // Calls the driver directly, because handle() takes a report of the full size only.
    EXPECT_EQ(steam_controller_driver.handle_report(device, r.bytes.data(), static_cast<int>(r.bytes.size())), -1)
        << r.name;
    EXPECT_EQ(describe(take()), "") << r.name;
    // The report kept is still the one before.
    EXPECT_EQ(handle(held), 0);
    EXPECT_EQ(describe(take()), "") << r.name;
  }
}

TEST_F(SteamReport, DevicesOutsideTheTableAreRefused) {
  const Report pressed = report({{8, 0x80}});
  // 256 is the first id past the table. The report presses button 0, so a device taken by mistake
  // would also leave an event.
  for (const int id : {-1, 256, 100000}) {
    EXPECT_EQ(steam_controller_driver.handle_report(id, pressed.data(), 64), -1) << id;
    EXPECT_EQ(steam_controller_driver.close_device(id), -1) << id;
  }
  EXPECT_EQ(describe(take()), "");
}

} // namespace
