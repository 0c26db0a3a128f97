// koinput_event_test and koinput_hid_test as processes, looking at fixture
// devices that this test plays.
#include "program_run.hpp"

#include "support/evdev_fixture.hpp"
#include "support/hid_fixture.hpp"
#include "support/reports.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kotest::EvdevFixture;
using program_run::Invocation;
using program_run::Line;
using program_run::Result;

constexpr const char *timer_line = "Timer resolution: min=";

std::vector<std::string> texts(const Result &result) {
  std::vector<std::string> lines;
  for (const Line &line : result.lines) {
    lines.push_back(line.text);
  }
  return lines;
}

// The lines from the first one that starts with `first` on.
std::vector<std::string> lines_from(const Result &result, const std::string &first) {
  const std::vector<std::string> all = texts(result);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind(first, 0) == 0) {
      return {all.begin() + static_cast<std::ptrdiff_t>(i), all.end()};
    }
  }
  return {};
}

Invocation event_test(const EvdevFixture &fixture, std::vector<std::string> arguments) {
  Invocation invocation(KOINPUT_EVENT_TEST_PROGRAM, std::move(arguments));
  invocation.environment = {{"KOINPUT_TEST_DEVICE_ROOT", fixture.root()}};
  invocation.limit_ms = 30000;
  return invocation;
}

// Interrupts the program once its loop runs.
void interrupt_when_running(pid_t pid, const Line &line) {
  if (line.text.rfind(timer_line, 0) == 0) {
    kill(pid, SIGINT);
  }
}

// Raw input (the default source) sees the fixture keyboard and mouse; the
// events come out in the order the devices sent them, and Escape ends the run.
TEST(EventTool, PrintsTheEventsInOrderUntilEscape) {
  EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Fixture Keyboard"));
  const unsigned mouse = fixture.add(kotest::mouse_device("Fixture Mouse"));
  Invocation invocation = event_test(fixture, {});
  invocation.on_line = [&](pid_t, const Line &line) {
    using kotest::EvdevFixture;
    if (line.text.rfind(timer_line, 0) == 0) {
      fixture.frame(mouse, {EvdevFixture::ev(EV_REL, REL_X, 5), EvdevFixture::ev(EV_REL, REL_Y, -3)});
    } else if (line.text == "Mouse: Fixture Mouse (0) - axis y: -3") {
      fixture.key(keyboard, KEY_A, 1);
      fixture.key(keyboard, KEY_A, 0);
      fixture.key(keyboard, KEY_ESC, 1);
    }
  };
  const Result result = program_run::run(invocation);
  const std::vector<std::string> lines = texts(result);
  ASSERT_GE(lines.size(), 5u) << result.out << result.err;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"Keyboards:", "  keyboard 0 is named Fixture Keyboard", "Mice:",
                                      "  mouse 0 is named Fixture Mouse", "Joysticks:"}));
  EXPECT_EQ(lines_from(result, "Mouse:"), (std::vector<std::string>{
                                              "Mouse: Fixture Mouse (0) - axis x: 5",
                                              "Mouse: Fixture Mouse (0) - axis y: -3",
                                              "Keyboard: Fixture Keyboard (0) - key down: a",
                                              "Keyboard: Fixture Keyboard (0) - key up: a",
                                              "Keyboard: Fixture Keyboard (0) - key down: ESCAPE",
                                              "Exiting",
                                          }))
      << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

// The argument picks the keyboard and mouse source: 0 opens none, 2 the SDL
// window's (on SDL's dummy video driver); Ctrl-C ends the run like Escape.
TEST(EventTool, TheArgumentPicksTheSourceAndCtrlCEndsTheRun) {
  struct Case {
    const char *source;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"0", {"Keyboards:", "  none", "Mice:", "  none", "Joysticks:"}},
      {"2", {"Keyboards:", "  keyboard 0 is named Window Events", "Mice:", "  mouse 0 is named Window Events",
             "Joysticks:"}},
  };
  EvdevFixture fixture;
  fixture.add(kotest::keyboard_device("Fixture Keyboard"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    Invocation invocation = event_test(fixture, {c.source});
    invocation.environment.emplace_back("SDL_VIDEODRIVER", "dummy");
    invocation.on_line = interrupt_when_running;
    const Result result = program_run::run(invocation);
    const std::vector<std::string> lines = texts(result);
    ASSERT_GE(lines.size(), c.listed.size()) << result.out << result.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(c.listed.size())),
              c.listed);
    EXPECT_EQ(lines.back(), "Exiting");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
  }
}

// Whether this process may take away its children's override of file modes
// (root needs CAP_SETPCAP for that; anyone else has no override).
bool can_drop_file_overrides() {
  if (geteuid() != 0) {
    return true;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> CAP_SETPCAP) & 1) != 0;
    }
  }
  return false;
}

// The program starts without the capabilities that let root open any file,
// so that a node's mode refuses it as it refuses a user.
bool drop_file_overrides() {
  return geteuid() != 0 ||
         (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
          prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0);
}

// A keyboard that the user may not read is named with what to do about it;
// the other devices work.
TEST(EventTool, AKeyboardWithoutPermissionIsNamedWithTheFix) {
  if (!can_drop_file_overrides()) {
    GTEST_SKIP() << "running as root without CAP_SETPCAP: every node can be opened";
  }
  EvdevFixture fixture;
  const unsigned locked = fixture.add(kotest::keyboard_device("Locked Keyboard"));
  const unsigned mouse = fixture.add(kotest::mouse_device("Fixture Mouse"));
  const std::string node = fixture.root() + "/dev/input/event" + std::to_string(locked);
  ASSERT_EQ(chmod(node.c_str(), 0), 0);
  Invocation invocation = event_test(fixture, {"1"});
  invocation.in_child = drop_file_overrides;
  invocation.on_line = [&](pid_t pid, const Line &line) {
    if (line.text.rfind(timer_line, 0) == 0) {
      fixture.frame(mouse, {EvdevFixture::ev(EV_REL, REL_X, 2)});
    } else if (line.text == "Mouse: Fixture Mouse (0) - axis x: 2") {
      kill(pid, SIGINT);
    }
  };
  const Result result = program_run::run(invocation);
  EXPECT_EQ(message_of(result.err), "apply_targets: cannot open " + node +
                            " (Locked Keyboard): Permission denied; reading keyboards and mice takes the group "
                            "input: sudo usermod -aG input $USER, then log in again (README, \"Device "
                            "permissions\")\n");
  EXPECT_EQ(lines_from(result, "Mouse:"),
            (std::vector<std::string>{"Mouse: Fixture Mouse (0) - axis x: 2", "Exiting"}))
      << result.out;
  EXPECT_EQ(result.exit_status, 0);
}

// The chosen device's ids, version and report lengths; the report given to
// --write reaches the device zero-padded to the output report length; a
// report from the device is printed in hex; Ctrl-C ends the run.
TEST(HidTool, PrintsTheDeviceAndItsReportsAndWritesOne) {
  kotest::HidFixture fixture;
  kotest::HidDeviceSpec spec;
  spec.vendor = 0x1234;
  spec.product = 0x5678;
  spec.version = 0x0110;
  spec.descriptor = kotest::vendor_descriptor(4, 3);
  kotest::HidDevice &device = fixture.add_hid(0, spec);
  std::optional<std::vector<uint8_t>> written;
  Invocation invocation(KOINPUT_HID_TEST_PROGRAM, {"--write", "00A1b2"});
  invocation.environment = {{"KOINPUT_TEST_DEVICE_ROOT", fixture.root()}};
  invocation.input = "0\n";
  invocation.limit_ms = 30000;
  invocation.on_line = [&](pid_t pid, const Line &line) {
    if (line.text.rfind(timer_line, 0) == 0) {
      written = device.receive();
      const uint8_t report[] = {0x01, 0x02, 0xfe, 0xff};
      EXPECT_TRUE(device.send(report));
    } else if (line.text.rfind("Report (", 0) == 0) {
      kill(pid, SIGINT);
    }
  };
  const Result result = program_run::run(invocation);
  const std::vector<std::string> lines = texts(result);
  ASSERT_EQ(lines.size(), 9u) << result.out << result.err;
  EXPECT_EQ(lines[0], "Available HID devices:");
  const std::string listed = "0 VID 0x1234 PID 0x5678 PATH ";
  ASSERT_EQ(lines[1].rfind(listed, 0), 0u) << lines[1];
  const std::string path = lines[1].substr(listed.size());
  EXPECT_NE(path.find("hidraw0"), std::string::npos) << path;
  EXPECT_EQ(lines[2], "Select the HID device number: Opened " + path);
  EXPECT_EQ(lines[3], "VID 0x1234 PID 0x5678 version 0x0110");
  EXPECT_EQ(lines[4], "Report lengths: input 5, output 4 (report id byte included)");
  EXPECT_EQ(lines[5], "Wrote (4 bytes): 00 a1 b2 00");
  EXPECT_EQ(lines[6].rfind(timer_line, 0), 0u) << lines[6];
  EXPECT_EQ(lines[7], "Report (4 bytes): 01 02 fe ff");
  EXPECT_EQ(lines[8], "Exiting");
  EXPECT_EQ(written, (std::vector<uint8_t>{0x00, 0xa1, 0xb2, 0x00}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
}

// What the HID test refuses ends it with status -1 and the library's or the
// chooser's message, before anything is read or written.
TEST(HidTool, NoDeviceOrAReportTheDeviceCannotTakeEndsWithStatusMinusOne) {
  kotest::HidFixture fixture;
  kotest::HidDeviceSpec spec;
  spec.descriptor = kotest::vendor_descriptor(4, 0); // no output reports
  kotest::HidDevice &device = fixture.add_hid(0, spec);
  struct Case {
    std::vector<std::string> arguments;
    const char *input;
    bool unplugged;
    const char *error; // the end of stderr
  };
  const Case cases[] = {
      {{}, "1\n", false, "Invalid choice.\n"},
      {{"--write", "0001"}, "0\n", false, "the device has no HID OUT endpoint\n"},
      {{}, "0\n", true, "No HID device detected!\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    if (c.unplugged) {
      device.unplug();
    }
    Invocation invocation(KOINPUT_HID_TEST_PROGRAM, c.arguments);
    invocation.environment = {{"KOINPUT_TEST_DEVICE_ROOT", fixture.root()}};
    invocation.input = c.input;
    invocation.limit_ms = 30000;
    const Result result = program_run::run(invocation);
    const std::string error = c.error;
    ASSERT_GE(result.err.size(), error.size()) << result.err;
    EXPECT_EQ(result.err.substr(result.err.size() - error.size()), error) << result.err;
    EXPECT_EQ(result.exit_status, 255);
    EXPECT_EQ(result.out.find("Report ("), std::string::npos) << result.out;
  }
}

} // namespace
