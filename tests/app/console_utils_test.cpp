/*
 * Runs print_event, list_devices and choose_hid_device inside the test process and compares the
 * exact text they write to the captured stdout and stderr. The listing and event tests register
 * joysticks first, then call koinput_init, and end with koinput_quit, so that the next setup
 * numbers its joysticks from 0 again. The HID tests take their devices from a fixture, and
 * answer() supplies the typed number by pointing stdin at a file.
 */
#include "console_utils.hpp"

#include <koinput/kohid.h>
#include <koinput/koinput.h>
#include <koinput/koinput_names.h>

#include "doubles/virtual_joystick.hpp"
#include "support/hid_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// The payload stays zero, so a test sets just the fields it is about.
koinput_event zeroed(uint8_t kind, uint8_t which) {
  koinput_event event{};
  event.common.kind = kind;
  event.common.which = which;
  return event;
}

// GoogleTest allows one stdout capture at a time, so don't call this while another is open. EXPECT
// rather than ASSERT lets the function go on to close its capture even when print_event returns
// nonzero.
std::string printed(const koinput_event &event) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_event(&event), 0);
  return testing::internal::GetCapturedStdout();
}

TEST(ListDevices, PrintsTheThreeListsInOrder) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  // Both joysticks are added anew in each round, yet the expected list holds just two, so the
  // second round also checks that koinput_quit dropped those of the first.
  for (const uint8_t source : {KOINPUT_MKB_NONE, KOINPUT_MKB_SDL_WINDOW}) {
    ASSERT_GE(koinput_register_joystick("Ext Pad", 0, nullptr), 0);
    ASSERT_GE(virtual_joystick::attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
    ASSERT_EQ(koinput_init(source, print_event), 0);
    testing::internal::CaptureStdout();
    list_devices();
    const std::string out = testing::internal::GetCapturedStdout();
    koinput_quit();
    const std::string mkb =
        source == KOINPUT_MKB_NONE
            ? "Keyboards:\n  none\nMice:\n  none\n"
            : "Keyboards:\n  keyboard 0 is named Window Events\nMice:\n  mouse 0 is named Window Events\n";
    EXPECT_EQ(out, mkb + "Joysticks:\n  joystick 0 is named Ext Pad\n  joystick 1 is named Plain Stick\n");
  }
  // After the last koinput_quit, listing must still work and show each list as empty.
  testing::internal::CaptureStdout();
  list_devices();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Keyboards:\n  none\nMice:\n  none\nJoysticks:\n  none\n");
}

TEST(PrintEvent, OneLinePerEventAndEscapeStops) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_GE(koinput_register_joystick("Twin", 0, nullptr), 0);
  ASSERT_GE(koinput_register_joystick("Twin", 0, nullptr), 0);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_SDL_WINDOW, print_event), 0);
  const std::string keyboard = "Keyboard: Window Events (0) - ";
  const std::string mouse = "Mouse: Window Events (0) - ";

  // Releasing Escape must leave stop_flag at 0; pressing it sets the flag to 1.
  koinput_event escape = zeroed(key_up, 0);
  escape.key.key = 1;
  EXPECT_EQ(printed(escape), keyboard + "key up: ESCAPE\n");
  EXPECT_EQ(stop_flag, 0);
  escape.kind = key_down;
  EXPECT_EQ(printed(escape), keyboard + "key down: ESCAPE\n");
  EXPECT_EQ(stop_flag, 1);
  // stop_flag is a global that print_event doesn't clear here, so the test puts it back for
  // whatever runs later in this process.
  stop_flag = 0;

  // An axis that did not move gets no line: with xrel 0 and yrel -3 only y is printed, and with
  // xrel 5 as well the x line comes first.
  koinput_event motion = zeroed(mouse_motion, 0);
  motion.motion.yrel = -3;
  EXPECT_EQ(printed(motion), mouse + "axis y: -3\n");
  motion.motion.xrel = 5;
  EXPECT_EQ(printed(motion), mouse + "axis x: 5\n" + mouse + "axis y: -3\n");
  koinput_event button = zeroed(mouse_button_down, 0);
  button.button.button = 1;
  EXPECT_EQ(printed(button), mouse + "button down: " + koinput_mouse_button_name(1) + "\n");
  button.kind = mouse_button_up;
  button.button.button = 12; // no name: its code
  EXPECT_EQ(printed(button), mouse + "button up: 12\n");

  // Both joysticks are called Twin, so only the number in parentheses shows that which = 1 picked
  // the second.
  koinput_event axis = zeroed(joystick_axis, 1);
  axis.jaxis.axis = 3;
  axis.jaxis.value = -32768;
  EXPECT_EQ(printed(axis), "Joystick: Twin (1) - axis: 3 value: -32768\n");
  koinput_event pressed = zeroed(joystick_button_down, 0);
  pressed.jbutton.button = 7;
  EXPECT_EQ(printed(pressed), "Joystick: Twin (0) - button down: 7\n");
  pressed.kind = joystick_button_up;
  EXPECT_EQ(printed(pressed), "Joystick: Twin (0) - button up: 7\n");
  // Kinds without a printed form, known or not, give no output, and print_event still returns 0,
  // as printed() checks.
  for (const uint8_t kind : {uint8_t(joystick_hat), uint8_t(haptic_rumble), uint8_t(0), uint8_t(99)}) {
    EXPECT_EQ(printed(zeroed(kind, 0)), "") << int(kind);
  }
  koinput_quit();
}

// Answers the next scanf on stdin.
void answer(const std::string &text) {
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("koinput_answer_" + std::to_string(getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before freopen reads it.
  std::ofstream(path) << text;
  ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  // On POSIX the open stdin keeps the data readable after its name is gone.
  std::filesystem::remove(path);
}

TEST(ChooseHidDevice, ListsTheDevicesAndCopiesTheChosenPath) {
  kotest::HidFixture fixture;
  kotest::HidDeviceSpec spec;
  spec.descriptor = kotest::vendor_descriptor(8, 8);
  for (unsigned number = 0; number < 3; ++number) {
    spec.product = static_cast<uint16_t>(0x1100 + number);
    fixture.add_hid(number, spec);
  }
  // The expected listing comes from a separate enumeration, so the comparison also needs
  // choose_hid_device to list the devices in that same order.
  std::string paths[3];
  std::string listing = "Available HID devices:\n";
  kohid_device_entry *list = kohid_enumerate(0, 0);
  int i = 0;
  for (const kohid_device_entry *entry = list; entry != nullptr && i < 3; entry = entry->next, ++i) {
    // Copied into a std::string because the entries are freed before the paths are compared.
    paths[i] = entry->path;
    char line[512];
    std::snprintf(line, sizeof line, "%d VID 0x%04x PID 0x%04x PATH %s\n", i, entry->vendor_id, entry->product_id,
                  entry->path);
    listing += line;
  }
  kohid_free_device_list(list);
  ASSERT_EQ(i, 3);

  // Numbers beyond the range of int would wrap onto 0 and 2.
  for (const char *wrong : {"3\n", "-1\n", "x\n", "", "4294967296\n", "4294967298\n"}) {
    answer(wrong);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(choose_hid_device(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid choice.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), listing + "Select the HID device number: ");
  }
  answer("2\n");
  char *chosen = choose_hid_device();
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen, paths[2]);
  // The caller owns the returned path and releases it with free.
  std::free(chosen);
}

TEST(ChooseHidDevice, SaysSoWhenThereIsNoDevice) {
  kotest::HidFixture fixture;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(choose_hid_device(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No HID device detected!\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
