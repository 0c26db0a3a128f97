// Steam Controllers in a fixture root, wired and through the wireless
// receiver, started by the input core and read through the polling loop.
#include "doubles/virtual_joystick.hpp"
#include "pump.hpp"
#include "steam_events.hpp"
#include "support/hid_fixture.hpp"

#include <koinput/koinput.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace steam_test;
using hidinput_test::pump_for;
using hidinput_test::pump_until;
using kotest::HidDevice;
using kotest::HidDeviceSpec;

constexpr const char *name = "Valve Software Steam Controller";

HidDeviceSpec controller(uint16_t product, int interface_number) {
  HidDeviceSpec spec;
  spec.vendor = 0x28DE;
  spec.product = product;
  spec.interface_number = interface_number;
  spec.name = "Valve Software Steam Controller";
  spec.descriptor = kotest::vendor_descriptor(64, 64);
  return spec;
}

// A wired controller's other two interfaces: the keyboard and the mouse that
// its buttons can act as. The system keeps such collections to itself, so
// they cannot be opened and are not listed.
HidDeviceSpec wired_keyboard() {
  HidDeviceSpec spec = controller(0x1102, 0);
  spec.descriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
                     0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06,
                     0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
  return spec;
}
HidDeviceSpec wired_mouse() {
  HidDeviceSpec spec = controller(0x1102, 1);
  spec.descriptor = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
                     0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
                     0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
                     0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
  return spec;
}

class SteamController : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_GE(virtual_joystick::attach({"Fixture Pad", false, 4, 0, 0x1209, 0x0001}), 0);
    wired_keyboard_node = &fixture.add_hid(6, wired_keyboard());
    wired_mouse_node = &fixture.add_hid(7, wired_mouse());
    wired = &fixture.add_hid(0, controller(0x1102, 2));
    for (int i = 0; i < 5; ++i) {
      receiver.push_back(&fixture.add_hid(1 + i, controller(0x1142, i)));
    }
    ASSERT_EQ(koinput_init(0, record), 0);
    take();
  }
  void TearDown() override {
    koinput_quit();
    take();
  }
  // Sends the reports and runs the loop until `count` events came, then a
  // little longer to see that no more follow.
  std::vector<Event> play(HidDevice &device, const std::vector<std::vector<uint8_t>> &reports, size_t count) {
    std::vector<Event> events;
    for (const std::vector<uint8_t> &bytes : reports) {
      EXPECT_TRUE(device.send(bytes));
    }
    pump_until([&] {
      for (const Event &event : take()) {
        events.push_back(event);
      }
      return events.size() >= count;
    });
    pump_for(30);
    for (const Event &event : take()) {
      events.push_back(event);
    }
    return events;
  }

  kotest::HidFixture fixture;
  HidDevice *wired = nullptr;
  HidDevice *wired_keyboard_node = nullptr;
  HidDevice *wired_mouse_node = nullptr;
  std::vector<HidDevice *> receiver;
};

std::vector<uint8_t> bytes(const Report &report) { return {report.begin(), report.end()}; }

TEST_F(SteamController, EveryControllerInterfaceIsAJoystickBeforeOthers) {
  // The wired controller's controller interface, the receiver's 1 to 4, in path order.
  for (int index = 0; index < 5; ++index) {
    ASSERT_NE(koinput_joystick_name(index), nullptr) << index;
    EXPECT_STREQ(koinput_joystick_name(index), name) << index;
    EXPECT_EQ(koinput_joystick_number(index), index) << index;
    EXPECT_EQ(koinput_joystick_haptic(index), 0) << index;
  }
  // SDL's own devices follow.
  EXPECT_STREQ(koinput_joystick_name(5), "Fixture Pad");
  EXPECT_EQ(koinput_joystick_name(6), nullptr);
  EXPECT_TRUE(wired->connected());
  EXPECT_FALSE(wired_keyboard_node->connected());
  EXPECT_FALSE(wired_mouse_node->connected());
  EXPECT_FALSE(receiver[0]->connected());
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(receiver[i]->connected()) << i;
  }
  koinput_quit();
  EXPECT_FALSE(wired->connected());
  for (int i = 1; i < 5; ++i) {
    EXPECT_FALSE(receiver[i]->connected()) << i;
  }
}

TEST_F(SteamController, ARecordedSequenceGivesExactlyItsEvents) {
  // Joystick 3: the receiver's interface 3.
  constexpr uint8_t which = 3;
  const Report first = with16(with16(report({{8, 0x80}, {10, 0x08}, {11, 255}}), 16, 100), 18, INT16_MIN);
  const Report both_flags = with16(with16(report({{8, 0x80}, {10, 0x4A}, {11, 255}}), 16, 100), 18, INT16_MIN);
  const Report bit_1_alone = with16(with16(report({{8, 0x80}, {10, 0x48}, {11, 255}}), 16, 100), 18, INT16_MIN);
  const Report pair_cleared = with16(with16(report({{8, 0x80}, {10, 0x40}, {11, 255}}), 16, -5), 18, 1);
  const Report pair_moved = with16(with16(report({{8, 0x80}, {10, 0x40}, {11, 255}}), 16, 7), 18, 1);
  std::vector<uint8_t> short_report = bytes(pair_moved);
  short_report.pop_back();
  Report wrong_header = pair_cleared;
  wrong_header[2] = 0x3C;
  wrong_header[3] = 0x01;

  const std::vector<Event> expected = {
      // The first report after the open is compared with an idle controller;
      // the pair selector being set in it lets axes 6 and 7 go.
      down(0, which), down(20, which), axis(0, 32767, which), axis(2, 100, which), axis(3, 32767, which),
      axis(6, 0, which), axis(7, 0, which),
      // Bit 6 changing hides bit 1 changing with it...
      down(17, which),
      // ...which is reported when it changes alone.
      up(22, which),
      // The selector cleared: both pairs carry the values.
      up(20, which), axis(2, -5, which), axis(3, -1, which), axis(6, -5, which), axis(7, -1, which),
      // Selector clear in both: axes 6 and 7 only.
      axis(6, 7, which),
  };
  const std::vector<Event> events =
      play(*receiver[3],
           {bytes(first), bytes(both_flags), bytes(bit_1_alone), bytes(pair_cleared), short_report,
            bytes(wrong_header), bytes(pair_moved), bytes(pair_moved)},
           expected.size());
  EXPECT_EQ(describe(events), describe(expected));

  // Another controller keeps its own previous report.
  EXPECT_EQ(describe(play(*wired, {bytes(report({{8, 0x80}}))}, 1)), describe({down(0, 0)}));
}

TEST_F(SteamController, EveryOpenStartsFromAnIdleController) {
  const Report held = report({{9, 0x01}, {12, 255}});
  const std::vector<Event> from_idle = {down(15, 0), axis(1, 32767, 0)};
  EXPECT_EQ(describe(play(*wired, {bytes(held)}, from_idle.size())), describe(from_idle));
  koinput_quit();
  ASSERT_EQ(koinput_init(0, record), 0);
  EXPECT_EQ(describe(play(*wired, {bytes(held)}, from_idle.size())), describe(from_idle));
}

// An event callback that shuts the core down on the first event of a report.
bool quit_seen = false;
int quit_at_first_event(const koinput_event *event) {
  record(event);
  if (!quit_seen) {
    quit_seen = true;
    koinput_quit();
  }
  return 0;
}

TEST_F(SteamController, NoEventFollowsAQuitFromTheCallbackAndTheNextOpenStartsIdle) {
  // Buttons 0 and 15 and four axes: six events from an idle controller.
  const Report held = with16(with16(report({{8, 0x80}, {9, 0x01}, {11, 255}, {12, 128}}), 20, 300), 22, -300);
  const std::vector<Event> from_idle = {down(0, 0),        down(15, 0),     axis(0, 32767, 0),
                                        axis(1, 16447, 0), axis(4, 300, 0), axis(5, 300, 0)};
  koinput_quit();
  quit_seen = false;
  ASSERT_EQ(koinput_init(0, quit_at_first_event), 0);
  ASSERT_TRUE(wired->send(bytes(held)));
  EXPECT_TRUE(pump_until([] { return quit_seen; }));
  pump_for(30);
  EXPECT_EQ(describe(take()), describe({down(0, 0)}));

  ASSERT_EQ(koinput_init(0, record), 0);
  EXPECT_EQ(describe(play(*wired, {bytes(held)}, from_idle.size())), describe(from_idle));
}

TEST(SteamControllerOpen, AControllerWithoutJoystickIsClosedAgain) {
  kotest::HidFixture fixture;
  HidDevice &wired = fixture.add_hid(0, controller(0x1102, 0));
  // A full joystick table leaves no index for the controller.
  for (int i = 0; i < KOINPUT_MAX_DEVICES; ++i) {
    ASSERT_EQ(koinput_register_joystick("Filler", 0, nullptr), i);
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(koinput_init(0, record), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(wired.connected());
  EXPECT_STREQ(koinput_joystick_name(0), "Filler");
  koinput_quit();
}

} // namespace
