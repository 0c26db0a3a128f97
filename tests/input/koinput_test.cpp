/*
 * Takes the input core through whole runs: joysticks are registered, koinput_init() starts it,
 * queries and periodic tasks use it, and koinput_quit() ends it. Fixtures, virtual SDL joysticks
 * and a haptic double stand in for hardware, and events land in the shared list delivered through
 * the capture callback. Registration has to come before the start, and a second start needs a quit
 * first. The plain tests at the end cover the event queue, the keyboard and mouse mode and the
 * grab, which live outside the Core fixture and set up their own state.
 */
#include <koinput/koinput.h>
#include <koinput/sdlinput.h>

#include "doubles/events.hpp"
#include "doubles/sdl_haptic.hpp"
#include "doubles/virtual_joystick.hpp"
#include "support/evdev_fixture.hpp"
#include "support/hid_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using test_events::capture;
using test_events::delivered;

// Gives each test a fresh list and haptic double, and checks after each one that the core has let
// go of SDL and of the haptic handles.
class Core : public ::testing::Test {
protected:
  void SetUp() override {
    sdl_haptic_double::reset();
    delivered.clear();
    // Set anew for each test, because one of them names a driver that does not exist.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
  }
  void TearDown() override {
    // Quits again even where the test has done so; a second quit must do no harm. SDL_WasInit(0)
    // gives the mask of all running subsystems, so 0 means that none was left on.
    koinput_quit();
    EXPECT_EQ(SDL_WasInit(0), 0u);
    EXPECT_EQ(sdl_haptic_double::open_handles(), 0);
    koinput_set_mkb_mode(0);
  }
  static void register_all(const std::vector<std::string> &names) {
    for (const std::string &name : names) {
      // A failed assertion leaves this helper only, and the calling test goes on.
      ASSERT_GE(koinput_register_joystick(name.c_str(), 0, nullptr), 0);
    }
  }
};

TEST_F(Core, JoystickListNamesNumbersAndTypes) {
  // Ten registered names take indices 0 to 9, and the SDL joystick attached below follows as 10.
  register_all({"X360 Controller", "Other Pad", "X360 Controller", "Microsoft X-Box One pad (Firmware 2015)",
                "PLAYSTATION(R)3 Controller Motion", "PS4 Controller", "PS4 Controller 2",
                "XBOX 360 For Windows (Controller)", "Caf\xe9 Pad", "Caf\xc3\xa9 Pad"});
  ASSERT_GE(virtual_joystick::attach({"Other Pad", false, 4, 0, 1, 2}), 0);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);

  struct Expected {
    const char *name;
    int number;
    int type;
  };
  // The number counts earlier entries with the same listed name, not the same given name: the Xbox
  // One pad is listed as "X360 Controller" after two others and so gets 2. The byte 0xE9 becomes
  // 0xC3 0xA9; a name that holds these two bytes already has each of them converted again.
  const Expected expected[] = {
      {"X360 Controller", 0, 3},
      {"Other Pad", 0, 0},
      {"X360 Controller", 1, 3},
      {"X360 Controller", 2, 4}, // an Xbox One pad under the Xbox 360 name keeps its own type
      {"Sony PLAYSTATION(R)3 Controller", 0, 1},
      {"PS4 Controller", 0, 2},
      {"PS4 Controller 2", 0, 0}, // whole names only
      {"XBOX 360 For Windows (Controller)", 0, 3},
      {"Caf\xc3\xa9 Pad", 0, 0},            // Latin-1 to UTF-8
      {"Caf\xc3\x83\xc2\xa9 Pad", 0, 0},    // every byte is taken as Latin-1
      {"Other Pad", 1, 0},                  // the SDL device after the external ones
  };
  for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(koinput_joystick_name(i), expected[i].name);
    EXPECT_EQ(koinput_joystick_number(i), expected[i].number);
    EXPECT_EQ(koinput_joystick_type(i), expected[i].type);
  }
  // Asks one past the end, since callers find the length of the list by the first null.
  EXPECT_EQ(koinput_joystick_name(static_cast<int>(std::size(expected))), nullptr);
  EXPECT_EQ(koinput_mouse_name(0), nullptr);
  EXPECT_EQ(koinput_keyboard_name(0), nullptr);
  uint16_t vendor = 0, product = 0;
  // Index 10 is the virtual joystick, attached with the ids 1 and 2; index 11 is past the list and
  // is refused.
  EXPECT_EQ(koinput_joystick_usb_ids(10, &vendor, &product), 0);
  EXPECT_EQ(vendor, 1);
  EXPECT_EQ(product, 2);
  EXPECT_EQ(koinput_joystick_usb_ids(11, &vendor, &product), -1);
}

TEST_F(Core, MouseAndKeyboardListsComeFromTheChosenSourceWithNumbers) {
  struct Listed {
    const char *name;
    int number;
  };
  struct Case {
    uint8_t source;
    std::vector<Listed> keyboards;
    std::vector<Listed> mice;
  };
  const Case cases[] = {
      {KOINPUT_MKB_RAWINPUT, {{"USB Keyboard", 0}, {"Caf\xc3\xa9 Keys", 0}, {"USB Keyboard", 1}}, {{"USB Mouse", 0}}},
      {KOINPUT_MKB_SDL_WINDOW, {{"Window Events", 0}}, {{"Window Events", 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.source));
    // Made anew for each source with the same four devices. The window source must ignore them and
    // list its single entry instead.
    kotest::EvdevFixture fixture;
    fixture.add(kotest::keyboard_device("USB Keyboard"));
    fixture.add(kotest::keyboard_device("Caf\xe9 Keys"));
    fixture.add(kotest::mouse_device("USB Mouse"));
    fixture.add(kotest::keyboard_device("USB Keyboard"));
    ASSERT_EQ(koinput_init(c.source, capture), 0);
    // Runs one index past the list on purpose. EXPECT_STREQ takes two null pointers as equal, so
    // the same line checks the end.
    for (int i = 0; i <= static_cast<int>(c.keyboards.size()); ++i) {
      const bool listed = i < static_cast<int>(c.keyboards.size());
      EXPECT_STREQ(koinput_keyboard_name(i), listed ? c.keyboards[i].name : nullptr) << i;
      EXPECT_EQ(koinput_keyboard_number(i), listed ? c.keyboards[i].number : 0) << i;
    }
    for (int i = 0; i <= static_cast<int>(c.mice.size()); ++i) {
      const bool listed = i < static_cast<int>(c.mice.size());
      EXPECT_STREQ(koinput_mouse_name(i), listed ? c.mice[i].name : nullptr) << i;
      EXPECT_EQ(koinput_mouse_number(i), listed ? c.mice[i].number : 0) << i;
    }
    // Needed inside the loop, as the next start would be refused while this one runs.
    koinput_quit();
    EXPECT_EQ(koinput_keyboard_name(0), nullptr);
    EXPECT_EQ(koinput_mouse_name(0), nullptr);
  }
}

TEST_F(Core, QueriesOutsideTheListsAndOutsideTheRunGiveNullAndZero) {
  register_all({"Pad", "Pad"});
  EXPECT_EQ(koinput_joystick_name(0), nullptr); // not started yet
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  // Shows that a number other than 0 is there to be read, so the zeros below mean something.
  EXPECT_EQ(koinput_joystick_number(1), 1);
  // An index cut down to 8 bits would turn 256 into 0 and find the first "Pad", so this value
  // catches a range check made too late.
  for (const int index : {-1, 256, 300}) {
    EXPECT_EQ(koinput_joystick_name(index), nullptr);
    EXPECT_EQ(koinput_joystick_number(index), 0);
    EXPECT_EQ(koinput_joystick_type(index), 0);
    EXPECT_EQ(koinput_mouse_name(index), nullptr);
    EXPECT_EQ(koinput_keyboard_number(index), 0);
    EXPECT_EQ(koinput_joystick_haptic(index), -1);
    // Returns nothing to check; the call only has to leave the core intact.
    koinput_joystick_set_used(index);
  }
  koinput_quit();
  EXPECT_EQ(koinput_joystick_name(0), nullptr);
  EXPECT_EQ(koinput_joystick_number(1), 0);
}

TEST_F(Core, AFullTableOf256JoysticksIsListedToTheLastIndex) {
  // All names are equal, so the number climbs with the index and its largest value, 255, is
  // reached as well.
  register_all(std::vector<std::string>(KOINPUT_MAX_DEVICES, "Pad"));
  EXPECT_EQ(koinput_register_joystick("One too many", 0, nullptr), -1);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  EXPECT_STREQ(koinput_joystick_name(255), "Pad");
  EXPECT_EQ(koinput_joystick_number(255), 255);
  EXPECT_EQ(koinput_joystick_name(256), nullptr);
}

TEST_F(Core, LongNamesAreCutAtACharacterBoundaryAndTerminated) {
  const std::string e9(1, '\xe9');
  struct Case {
    std::string name;
    std::string stored;
  };
  // 127 characters of two bytes make 254 bytes, the most that fit: one more would need 256, and a
  // stored name holds at most 255 and its terminator.
  std::string utf8_e9s;
  for (int i = 0; i < 127; ++i) {
    utf8_e9s += "\xc3\xa9";
  }
  // The limit counts bytes after the conversion to UTF-8. 254 letters and one two-byte character
  // come to 256, so the whole character goes and 254 bytes stay, rather than 255 with half a
  // character at the end.
  const Case cases[] = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(300, 'b'), std::string(255, 'b')},
      {std::string(254, 'c') + e9, std::string(254, 'c')},
      {std::string(200, '\xe9'), utf8_e9s},
      {"D", "D"}, // nothing of the longer names before it remains
  };
  for (const Case &c : cases) {
    register_all({c.name});
  }
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    EXPECT_EQ(koinput_joystick_name(i), cases[i].stored) << i;
  }
}

TEST_F(Core, RegistrationIsForBeforeTheStartOnly) {
  EXPECT_EQ(koinput_register_joystick("First", 0, nullptr), 0);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(koinput_register_joystick("Late", 0, nullptr), -1);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("src/input/koinput:"), std::string::npos) << text;
  EXPECT_NE(text.find(" koinput_register_joystick: this function can only be called before koinput_init\n"),
            std::string::npos)
      << text;
  // The refused name has taken no index either.
  EXPECT_EQ(koinput_joystick_name(1), nullptr);
}

TEST_F(Core, SecondInitIsRefusedAndChangesNothing) {
  register_all({"Pad"});
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  testing::internal::CaptureStderr();
  // Asks for another source than the running one. Had it taken effect, the window source would
  // list a mouse at index 0.
  EXPECT_EQ(koinput_init(KOINPUT_MKB_SDL_WINDOW, capture), -1);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find(" koinput_init: already initialised: koinput_quit must come first\n"), std::string::npos)
      << text;
  EXPECT_STREQ(koinput_joystick_name(0), "Pad");
  EXPECT_EQ(koinput_mouse_name(0), nullptr); // still source 0
}

// A failed start closes what it opened, the HID joysticks among them, and
// keeps the joysticks registered before it, so that a retry lists them again.
TEST_F(Core, FailedStartLeavesNothingStartedAndKeepsTheRegisteredJoysticks) {
  kotest::HidFixture fixture;
  kotest::HidDeviceSpec steam;
  steam.vendor = 0x28DE;
  steam.product = 0x1102;
  steam.descriptor = kotest::vendor_descriptor(64, 64);
  kotest::HidDevice &controller = fixture.add_hid(0, steam);
  sdl_haptic_double::support("Rumble Pad", SDL_HAPTIC_LEFTRIGHT);
  ASSERT_GE(virtual_joystick::attach({"Rumble Pad", false, 4, 0, 1, 2}), 0);
  register_all({"Pad"});
  testing::internal::CaptureStderr();
  // The first failure comes from the HID layer, which refuses the null callback. The second,
  // below, comes from SDL, which cannot start the video driver named.
  EXPECT_EQ(koinput_init(KOINPUT_MKB_NONE, nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" hidinput_init: callback is NULL\n"), std::string::npos);
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(koinput_init(KOINPUT_MKB_SDL_WINDOW, capture), -1);
  testing::internal::GetCapturedStderr();
  // Checked before the retry, since a start that failed halfway must already have closed the
  // controller, the haptic device and SDL by itself.
  EXPECT_EQ(SDL_WasInit(0), 0u);
  EXPECT_EQ(sdl_haptic_double::open_handles(), 0);
  EXPECT_FALSE(controller.connected());
  EXPECT_EQ(koinput_joystick_name(0), nullptr);
  // Index 1 proves two things at once: registration is open again, and "Pad" still holds index 0.
  EXPECT_EQ(koinput_register_joystick("Again", 0, nullptr), 1); // not initialised, "Pad" still registered
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  EXPECT_STREQ(koinput_joystick_name(0), "Pad");
  EXPECT_STREQ(koinput_joystick_name(1), "Again");
  EXPECT_STREQ(koinput_joystick_name(2), "Valve Software Steam Controller"); // once
  // If a failed attempt had left its HID joystick in the list, a second one would stand here.
  EXPECT_EQ(koinput_joystick_name(3), nullptr); // the virtual SDL device ended with SDL
  EXPECT_TRUE(controller.connected());
}

TEST_F(Core, ReleasingUnusedJoysticksClosesThemInTheSdlSourceAndKeepsNumbersAndTypes) {
  // An earlier run with more joysticks, whose numbers the entries keep.
  register_all(std::vector<std::string>(5, "Pad"));
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  // A quit, unlike a failed start, forgets the registered joysticks: the next run registers from
  // index 0 again.
  koinput_quit();
  sdl_haptic_double::support("Rumble Pad", SDL_HAPTIC_LEFTRIGHT);
  register_all({"X360 Controller", "X360 Controller", "Ext 2"});
  ASSERT_GE(virtual_joystick::attach({"Rumble Pad", false, 4, 0, 1, 2}), 0);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  // Only index 2 is marked as used, so the release must close 0, 1 and the SDL joystick at 3,
  // whose haptic handle is counted below.
  koinput_joystick_set_used(2);
  koinput_release_unused();
  EXPECT_EQ(koinput_joystick_name(0), nullptr); // the list now ends at 0
  EXPECT_EQ(koinput_joystick_name(1), nullptr);
  EXPECT_STREQ(koinput_joystick_name(2), "Ext 2");
  EXPECT_EQ(koinput_joystick_name(3), nullptr);
  EXPECT_EQ(sdlinput_joystick_name(1), nullptr);
  EXPECT_STREQ(sdlinput_joystick_name(2), "Ext 2");
  EXPECT_EQ(sdlinput_joystick_name(3), nullptr);
  EXPECT_EQ(sdl_haptic_double::open_handles(), 0);
  // A released joystick keeps what the list said of it, as long as the run lasts.
  EXPECT_EQ(koinput_joystick_number(1), 1);
  EXPECT_EQ(koinput_joystick_type(1), KOINPUT_JOYSTICK_XBOX360);
  // The earlier run left the number 4 at this index. It must not show through, as this run lists
  // only four joysticks.
  EXPECT_EQ(koinput_joystick_number(4), 0); // not listed in this run
  koinput_quit();
  EXPECT_EQ(koinput_joystick_number(1), 0);
}

TEST_F(Core, PeriodicTaskDeliversSdlEventsAndHapticsPassThrough) {
  sdl_haptic_double::support("Rumble Pad", SDL_HAPTIC_LEFTRIGHT);
  ASSERT_GE(virtual_joystick::attach({"Rumble Pad", false, 4, 0, 1, 2}), 0);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, capture), 0);
  // SDL first reports the newly attached device; this task takes those events out, so that the
  // list holds only the button press afterwards.
  EXPECT_EQ(koinput_periodic_task(), 0);
  delivered.clear();
  SDL_JoystickSetVirtualButton(virtual_joystick::opened(0), 2, 1);
  EXPECT_EQ(koinput_periodic_task(), 0);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].kind, joystick_button_down);
  EXPECT_EQ(delivered[0].jbutton.button, 2);

  EXPECT_EQ(koinput_joystick_haptic(0), KOINPUT_HAPTIC_RUMBLE);
  koinput_event rumble{};
  rumble.rumble.kind = haptic_rumble;
  rumble.rumble.strong = 0x7fff;
  // Forgets the haptic calls made by the start, so that the one update counted below is the one
  // from this rumble.
  sdl_haptic_double::reset();
  EXPECT_EQ(koinput_joystick_set_haptic(&rumble), 0);
  const auto updates = sdl_haptic_double::calls_of(sdl_haptic_double::Op::update);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].effect.leftright.large_magnitude, 0x7fff);
}

// Pushes axis motion events with the values first, first + 1, ... for the
// open SDL joystick of SDL device 0.
void push_axis_values(int first, int count) {
  // SDL events name a joystick by its instance id, which is not the device index, so it is looked
  // up from the open handle.
  const SDL_JoystickID instance = SDL_JoystickInstanceID(virtual_joystick::opened(0));
  for (int value = first; value < first + count; ++value) {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_JOYAXISMOTION;
    event.jaxis.which = instance;
    event.jaxis.value = static_cast<Sint16>(value);
    // SDL_PushEvent gives 1 for a queued event, 0 for a filtered one and a negative value on
    // failure, so only 1 will do.
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }
}

// What an event callback does with the first record once armed.
enum class OnFirst { quit, quit_and_start_again };
// The callback is a plain function and can capture nothing, so the test tells it what to do
// through these two variables.
OnFirst on_first;
bool armed;
int quit_on_first(const koinput_event *event) {
  capture(event);
  if (armed) {
    // Disarmed before the quit, so that only the first record acts. A new start uses capture
    // itself, so a record left over from the old batch would still land in the list and be
    // counted.
    armed = false;
    koinput_quit();
    if (on_first == OnFirst::quit_and_start_again) {
      koinput_init(KOINPUT_MKB_NONE, capture);
    }
  }
  return 0;
}

TEST_F(Core, NoSdlRecordFollowsAQuitFromTheCallback) {
  // The second case is the harder one: after the callback returns the core is running again, so a
  // check of the running state alone would let the values 2 to 5 through.
  for (const OnFirst what : {OnFirst::quit, OnFirst::quit_and_start_again}) {
    SCOPED_TRACE(static_cast<int>(what));
    on_first = what;
    ASSERT_GE(virtual_joystick::attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
    ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, quit_on_first), 0);
    koinput_periodic_task(); // what SDL tells of the new device
    delivered.clear();
    push_axis_values(1, 5);
    // Armed only now, since an event about the new device would otherwise use up the one shot.
    armed = true;
    koinput_periodic_task();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].jaxis.value, 1);
    koinput_periodic_task(); // nothing of the old batch is left over either
    EXPECT_EQ(delivered.size(), 1u);
    // Ends the run that the second case leaves behind. The virtual joystick goes with SDL, which
    // is why each pass attaches its own.
    koinput_quit();
  }
}

int run_task_again(const koinput_event *event) {
  capture(event);
  // Runs inside the periodic task that delivers the event. This inner call must take nothing from
  // SDL's queue and leave the rest to the outer one.
  koinput_periodic_task();
  return 0;
}

TEST_F(Core, PeriodicTaskFromTheCallbackIsRefusedAndEveryEventArrivesOnceInOrder) {
  ASSERT_GE(virtual_joystick::attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_NONE, run_task_again), 0);
  koinput_periodic_task();
  delivered.clear();
  push_axis_values(0, 300); // more than one batch: leftovers wait for the next
  testing::internal::CaptureStderr();
  // Two calls, because 300 events do not fit into one batch; together they must deliver the values
  // 0 to 299 without a gap or a repeat.
  koinput_periodic_task();
  koinput_periodic_task();
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("src/input/sdl/sdlinput:"), std::string::npos) << text;
  EXPECT_NE(text.find(" sdl_peep_events: called from within the event callback; ignored\n"), std::string::npos)
      << text;
  ASSERT_EQ(delivered.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(delivered[i].jaxis.value, i);
  }
}

// Puts the tag into one field and its complement into the next, so that 1 goes with 0xFFFE.
// Records that got mixed or shifted in the queue no longer match.
koinput_event numbered(uint8_t kind, uint8_t which, uint16_t tag) {
  return test_events::condition(kind, which, tag, static_cast<uint16_t>(~tag), -1, 2, -3, 4);
}

TEST(CoreQueue, HoldsAtMost255EventsInOrderAcrossTheWrap) {
  koinput_event out[KOINPUT_QUEUE_CAPACITY + 1];
  // The queue belongs to the whole program and may hold events from before, so it is emptied
  // first.
  while (koinput_queue_pop(out, 16) > 0) {
  }
  for (uint16_t i = 0; i < KOINPUT_QUEUE_CAPACITY; ++i) {
    const koinput_event event = numbered(haptic_spring, 1, i);
    ASSERT_EQ(koinput_queue_push(&event), 0) << i;
  }
  const koinput_event extra = numbered(haptic_spring, 1, 999);
  // All 255 places are taken, so one more push is refused; the later comparisons show that it
  // replaced nothing.
  EXPECT_EQ(koinput_queue_push(&extra), -1);
  ASSERT_EQ(koinput_queue_pop(out, 10), 10);
  for (uint16_t i = 0; i < 10; ++i) {
    const koinput_event expected = numbered(haptic_spring, 1, i);
    EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof expected), 0) << i;
  }
  // Ten more fit now; they land across the end of the ring.
  for (uint16_t i = 0; i < 10; ++i) {
    const koinput_event event = numbered(haptic_spring, 1, static_cast<uint16_t>(1000 + i));
    ASSERT_EQ(koinput_queue_push(&event), 0);
  }
  EXPECT_EQ(koinput_queue_push(&extra), -1);
  // Asks for one more than can be there and gets 255: the 245 left from the first filling and the
  // ten new ones.
  ASSERT_EQ(koinput_queue_pop(out, KOINPUT_QUEUE_CAPACITY + 1), KOINPUT_QUEUE_CAPACITY);
  for (int i = 0; i < KOINPUT_QUEUE_CAPACITY; ++i) {
    // The first ten were taken out, so places 0 to 244 hold the tags 10 to 254, and places 245 to
    // 254 hold 1000 to 1009.
    const uint16_t tag = static_cast<uint16_t>(i < 245 ? i + 10 : 1000 + i - 245);
    EXPECT_EQ(out[i].spring.left_saturation, tag) << i;
    EXPECT_EQ(out[i].spring.deadband, 4);
  }
  EXPECT_EQ(koinput_queue_pop(out, 1), 0);
}

TEST(CoreMode, ModeOneReportsKeyboardsAndMiceAsDeviceZero) {
  struct Case {
    int mode;
    uint8_t kind;
    uint8_t device;
  };
  // Mode 1 folds keyboard and mouse events into device 0. Joystick and haptic events keep their
  // device 3, and so does everything tried in modes 0 and 2.
  const Case cases[] = {{1, key_down, 0},      {1, mouse_button_up, 0}, {1, joystick_axis, 3},
                        {1, haptic_rumble, 3}, {0, key_down, 3},        {2, mouse_motion, 3}};
  for (const Case &c : cases) {
    koinput_set_mkb_mode(c.mode);
    EXPECT_EQ(koinput_get_mkb_mode(), c.mode);
    koinput_event event{};
    event.common.kind = c.kind;
    event.common.which = 3;
    EXPECT_EQ(koinput_event_device(&event), c.device) << c.mode << " " << int(c.kind);
  }
  // The mode outlives the test, and no fixture puts it back here.
  koinput_set_mkb_mode(0);
}

TEST(CoreGrab, ToggleGrabsThenReleases) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(koinput_init(KOINPUT_MKB_SDL_WINDOW, capture), 0);
  koinput_grab_toggle();
  // The relative mouse mode of SDL tells whether the mouse is grabbed. Each state is read while
  // the core runs and judged after the quit.
  const bool relative_after_grab = SDL_GetRelativeMouseMode() == SDL_TRUE;
  koinput_grab_toggle();
  const bool relative_after_release = SDL_GetRelativeMouseMode() == SDL_TRUE;
  koinput_grab();
  const bool relative_after_plain_grab = SDL_GetRelativeMouseMode() == SDL_TRUE;
  koinput_grab_toggle(); // the plain grab counts as grabbed
  const bool relative_after_second_toggle = SDL_GetRelativeMouseMode() == SDL_TRUE;
  koinput_quit();
  EXPECT_TRUE(relative_after_grab);
  EXPECT_FALSE(relative_after_release);
  EXPECT_TRUE(relative_after_plain_grab);
  EXPECT_FALSE(relative_after_second_toggle);
}

} // namespace
