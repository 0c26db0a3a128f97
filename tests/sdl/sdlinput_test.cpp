#include <koinput/sdlinput.h>

#include "doubles/events.hpp"
#include "doubles/sdl_haptic.hpp"
#include "doubles/virtual_joystick.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using sdl_haptic_double::Op;
using virtual_joystick::attach;

using test_events::capture;
using test_events::delivered;

// The record starts out all zero, so bytes that a button event does not use have a known value
// when same() compares it.
koinput_event button(uint8_t kind, uint8_t which, uint8_t number) {
  koinput_event event{};
  event.jbutton.kind = kind;
  event.jbutton.which = which;
  event.jbutton.button = number;
  return event;
}

// The whole union is compared, unused bytes included. A delivered record therefore matches only if
// the source leaves nothing stray in the fields its kind does not use.
bool same(const koinput_event &a, const koinput_event &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Button and axis value are printed for every kind, whether or not the record has them. The text
// is meant for failure messages and for comparing lists of like records, not for decoding one.
std::string describe(const std::vector<koinput_event> &events) {
  std::string text;
  for (const koinput_event &event : events) {
    text += std::to_string(event.kind) + "/" + std::to_string(event.common.which) + "/" +
            std::to_string(event.jbutton.button) + "/" + std::to_string(event.jaxis.value) + " ";
  }
  return text;
}

class SdlInput : public ::testing::Test {
protected:
  void SetUp() override {
    sdl_haptic_double::reset();
    delivered.clear();
    // The dummy driver lets the window source start on a machine without a display. Tests that
    // need another driver overwrite the variable before they start the source.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
  }
  void TearDown() override {
    // Quitting comes first because it has to close the haptic devices still open; the count after
    // it turns a forgotten one into a failure of whichever test left it behind.
    sdlinput_quit();
    EXPECT_EQ(sdl_haptic_double::open_handles(), 0);
  }
  // Starts the source and drops what SDL reports about the devices' first state.
  void start(uint8_t source = 0) {
    // A failed assertion here leaves this helper but not the test, so the checks after start()
    // still run and may fail as a consequence.
    ASSERT_EQ(sdlinput_init(source, capture), 0);
    // Fetching before clearing matters: the first events would otherwise still wait in SDL's queue
    // and be counted with those the test causes.
    sdl_peep_events();
    delivered.clear();
  }
};

TEST_F(SdlInput, ExternalJoysticksComeFirstThenSdlDevicesInOrderWithNamesAndIds) {
  ASSERT_EQ(sdlinput_register_joystick("Ext Pad", KOINPUT_HAPTIC_RUMBLE, nullptr), 0);
  // The numbers after the name are buttons and hats, then the USB vendor and product. Devices must
  // be attached before start(), which is when the source lists them.
  ASSERT_GE(attach({"Virtual Pad", true, 15, 0, 0x045e, 0x028e}), 0);
  ASSERT_GE(attach({"Plain Stick", false, 12, 1, 0x1234, 0x5678}), 0);
  start();

  EXPECT_STREQ(sdlinput_joystick_name(0), "Ext Pad");
  EXPECT_STREQ(sdlinput_joystick_name(1), "Virtual Pad");
  EXPECT_STREQ(sdlinput_joystick_name(2), "Plain Stick");
  // Three devices take ids 0 to 2, so 3 is the first free place. A free place and a negative id
  // both give null rather than an error text.
  EXPECT_EQ(sdlinput_joystick_name(3), nullptr);
  EXPECT_EQ(sdlinput_joystick_name(-1), nullptr);
  EXPECT_EQ(sdlinput_joystick_haptic(0), KOINPUT_HAPTIC_RUMBLE);
  EXPECT_EQ(sdlinput_joystick_haptic(2), 0); // no haptic device
  EXPECT_EQ(sdlinput_joystick_haptic(3), -1);

  uint16_t vendor = 1, product = 1;
  ASSERT_EQ(sdlinput_joystick_usb_ids(1, &vendor, &product), 0);
  EXPECT_EQ(vendor, 0x045e);
  EXPECT_EQ(product, 0x028e);
  ASSERT_EQ(sdlinput_joystick_usb_ids(2, &vendor, &product), 0);
  EXPECT_EQ(vendor, 0x1234);
  EXPECT_EQ(product, 0x5678);
  // Both variables get a value that no device here has, so the checks below can tell that a failed
  // lookup leaves the caller's variables untouched.
  vendor = product = 7;
  EXPECT_EQ(sdlinput_joystick_usb_ids(3, &vendor, &product), -1);
  EXPECT_EQ(vendor, 7);
  EXPECT_EQ(product, 7);
  // Source 0 brings joysticks alone; the mouse and keyboard entries belong to the window source.
  EXPECT_EQ(sdlinput_mouse_name(0), nullptr);
}

TEST_F(SdlInput, RefusesANullCallback) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(sdlinput_init(0, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "callback cannot be NULL\n");
  // The refusal has to come before any SDL start-up, so that a failed call leaves nothing for the
  // caller to shut down.
  EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
}

TEST_F(SdlInput, TableOf256EntriesStopsRegistrationAndEnumeration) {
  for (int i = 0; i < SDLINPUT_TABLE_SIZE; ++i) {
    // The return value is the id the joystick will have. It counts up from 0, so the last one that
    // fits gets 255.
    ASSERT_EQ(sdlinput_register_joystick(("Ext " + std::to_string(i)).c_str(), 0, nullptr), i);
  }
  // The table is full with ids 0 to 255. The next registration is refused with -1 and must not
  // overwrite an entry.
  EXPECT_EQ(sdlinput_register_joystick("One too many", 0, nullptr), -1);
  ASSERT_GE(attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
  // A full table is no reason for the source to fail: start() still expects success, and the
  // attached stick is passed over.
  start();
  EXPECT_STREQ(sdlinput_joystick_name(255), "Ext 255");
  EXPECT_EQ(sdlinput_joystick_name(256), nullptr);
  EXPECT_EQ(SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(0)), nullptr); // never opened
}

TEST_F(SdlInput, MappingsFileInTheCurrentDirectoryMakesAJoystickAController) {
  // The joystick subsystem has to run before the source does, since the stick's GUID is needed to
  // write the mappings file that the source reads at start.
  ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK), 0);
  const int sdl_index = attach({"Plain Stick", false, 4, 0, 0x1234, 0x5678});
  ASSERT_GE(sdl_index, 0);
  // A GUID is printed as 32 hexadecimal digits, and the terminating zero makes 33.
  char guid[33];
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(sdl_index), guid, sizeof guid);
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("sdlinput_mappings_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // SDL takes only the lines of a mappings file that name its platform.
  std::ofstream(folder / "gamecontrollerdb.txt")
      << guid << ",Mapped Stick,a:b0,b:b1,x:b2,y:b3,platform:" << SDL_GetPlatform() << ",\n";
  // The stream above was a temporary object, so the file is already written out and closed here,
  // before the source looks for it.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  start();
  // The directory is put back before any check on the result. A failed start() returns to this
  // point too, so later tests do not inherit the folder.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(folder);
  // The name now comes from the mapping, not from the device, which shows that the stick was
  // opened as a controller.
  EXPECT_STREQ(sdlinput_joystick_name(0), "Mapped Stick");
}

TEST_F(SdlInput, ClosingTheLastSdlDeviceEndsJoystickAndHapticSubsystemsExceptForTheWindowSource) {
  // The same steps run for the plain source and the window source. Both devices are attached again
  // in each round, because the round before ended with a quit.
  for (const uint8_t source : {0, 2}) {
    SCOPED_TRACE(source);
    sdl_haptic_double::support("Plain Stick", SDL_HAPTIC_LEFTRIGHT);
    ASSERT_GE(attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
    ASSERT_GE(attach({"Other Stick", false, 4, 0, 1, 3}), 0);
    start(source);
    sdlinput_joystick_close(0);
    // There are two SDL devices. If this repeated close were counted, the source would take both
    // for closed and end the haptic subsystem while the other stick is still in use; the check on
    // SDL_INIT_HAPTIC below would catch that.
    sdlinput_joystick_close(0); // counted once
    EXPECT_EQ(sdlinput_joystick_name(0), nullptr);
    EXPECT_EQ(sdlinput_joystick_haptic(0), 0);
    // Only the first stick supports haptics, so one close call is right, even though its joystick
    // was closed twice.
    EXPECT_EQ(sdl_haptic_double::calls_of(Op::close).size(), 1u);
    EXPECT_NE(SDL_WasInit(SDL_INIT_HAPTIC), 0u);
    sdlinput_joystick_close(1);
    // Both sides are truth values: the subsystem must be down for source 0 and still up for source
    // 2.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_HAPTIC) == 0, source == 0);
    EXPECT_EQ(sdlinput_joystick_name(1), nullptr);
    sdlinput_quit();
    // The next round again expects exactly one close call, so the recorded calls have to start
    // from nothing.
    sdl_haptic_double::reset();
  }
}

TEST_F(SdlInput, ClosingAnExternalJoystickLeavesSdlRunning) {
  ASSERT_EQ(sdlinput_register_joystick("Ext Pad", KOINPUT_HAPTIC_RUMBLE, nullptr), 0);
  start();
  sdlinput_joystick_close(0);
  EXPECT_EQ(sdlinput_joystick_name(0), nullptr);
  EXPECT_EQ(sdlinput_joystick_haptic(0), 0);
  // No SDL device is open at this point, yet the subsystem stays up: it ends when the last SDL
  // device is closed, and an external joystick is not one of them.
  EXPECT_NE(SDL_WasInit(SDL_INIT_HAPTIC), 0u);
  sdlinput_joystick_close(7); // outside the table: ignored
}

TEST_F(SdlInput, ClosingTheExternalJoystickFirstStillLetsTheLastSdlDeviceEndTheSubsystems) {
  // The external joystick is closed once after the start, and in the second round also before it.
  // Neither may change the count of open SDL devices.
  for (const bool before_start : {false, true}) {
    SCOPED_TRACE(before_start);
    // The second round gets id 0 again only because the quit at the end of the first one emptied
    // the table.
    ASSERT_EQ(sdlinput_register_joystick("Ext Pad", 0, nullptr), 0);
    ASSERT_GE(attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
    if (before_start) {
      sdlinput_joystick_close(0);
    }
    start();
    sdlinput_joystick_close(0);
    EXPECT_NE(SDL_WasInit(SDL_INIT_HAPTIC), 0u);
    // The stick keeps id 1 in both rounds. Closing the external joystick before the start frees
    // its entry but does not move later devices down.
    sdlinput_joystick_close(1);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_HAPTIC), 0u);
    sdlinput_quit();
  }
}

TEST_F(SdlInput, WindowSourceHasOneKeyboardAndMouseAndItsWindowWithoutADisplay) {
  for (const char *driver : {"dummy", "offscreen"}) {
    SCOPED_TRACE(driver);
    // SetUp has already chosen the dummy driver. The variable is replaced before start(), since
    // the video subsystem reads it when it comes up.
    setenv("SDL_VIDEODRIVER", driver, 1);
    start(2);
    EXPECT_STREQ(sdlinput_mouse_name(0), "Window Events");
    EXPECT_STREQ(sdlinput_keyboard_name(0), "Window Events");
    EXPECT_EQ(sdlinput_mouse_name(1), nullptr);
    EXPECT_EQ(sdlinput_keyboard_name(1), nullptr);
    bool found = false;
    // The source does not hand out its window, so the test tries the first window ids and compares
    // titles. SDL returns null for an id that is not in use.
    for (Uint32 id = 1; id < 64 && !found; ++id) {
      SDL_Window *window = SDL_GetWindowFromID(id);
      found = window != nullptr && std::strcmp(SDL_GetWindowTitle(window), SDLINPUT_WINDOW_TITLE) == 0;
    }
    EXPECT_TRUE(found);
    sdlinput_quit();
    // After the quit the entry for the window's mouse must be gone, or a later source would seem
    // to have one.
    EXPECT_EQ(sdlinput_mouse_name(0), nullptr);
  }
}

TEST_F(SdlInput, WindowSourceWithoutAVideoDriverFailsWithSdlsText) {
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sdlinput_init(2, capture), -1);
  const std::string text = testing::internal::GetCapturedStderr();
  // Path and function are looked for separately, because the line number stands between them and
  // changes with each edit of the source file.
  EXPECT_NE(text.find("src/input/sdl/sdlinput:"), std::string::npos) << text;
  EXPECT_NE(text.find(" sdlinput_init: SDL_InitSubSystem failed with error: "), std::string::npos) << text;
}

// ---- events ----

TEST_F(SdlInput, PlainJoystickAxesButtonsAndHatsBecomeRecords) {
  // The external joystick takes id 0 and moves the stick to id 1. The virtual_joystick helper
  // still counts SDL's devices alone, so the same stick is number 0 there.
  ASSERT_EQ(sdlinput_register_joystick("Ext Pad", 0, nullptr), 0);
  ASSERT_GE(attach({"Plain Stick", false, 12, 1, 1, 2}), 0);
  start();
  SDL_Joystick *stick = virtual_joystick::opened(0);
  ASSERT_NE(stick, nullptr);

  // -32768 is the lowest value an axis can have. It must pass through unchanged, without being
  // negated or scaled on the way.
  SDL_JoystickSetVirtualAxis(stick, 2, -32768);
  SDL_JoystickSetVirtualButton(stick, 3, 1);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 2u) << describe(delivered);
  EXPECT_EQ(delivered[0].kind, joystick_axis);
  EXPECT_EQ(delivered[0].jaxis.which, 1);
  EXPECT_EQ(delivered[0].jaxis.axis, 2);
  EXPECT_EQ(delivered[0].jaxis.value, -32768);
  EXPECT_TRUE(same(delivered[1], button(joystick_button_down, 1, 3)));

  struct Step {
    uint8_t hat;
    std::vector<koinput_event> expected;
  };
  // Hats become buttons numbered after the real ones. The stick has 12 buttons, so up, right, down
  // and left are 12, 13, 14 and 15. The steps build on each other and must keep their order: going
  // from up to right-up presses 13 alone, since 12 is held already, and the centre then releases
  // both.
  const Step steps[] = {
      {SDL_HAT_UP, {button(joystick_button_down, 1, 12)}},
      {SDL_HAT_RIGHTUP, {button(joystick_button_down, 1, 13)}},
      {SDL_HAT_CENTERED, {button(joystick_button_up, 1, 12), button(joystick_button_up, 1, 13)}},
      {SDL_HAT_LEFTDOWN, {button(joystick_button_down, 1, 14), button(joystick_button_down, 1, 15)}},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(static_cast<int>(step.hat));
    // Each step is judged by the changes it causes itself, so the records of the step before are
    // dropped while the hat's held state lives on in the source.
    delivered.clear();
    SDL_JoystickSetVirtualHat(stick, 0, step.hat);
    sdl_peep_events();
    ASSERT_EQ(delivered.size(), step.expected.size()) << describe(delivered);
    for (size_t i = 0; i < step.expected.size(); ++i) {
      EXPECT_TRUE(same(delivered[i], step.expected[i])) << describe(delivered);
    }
  }
}

TEST_F(SdlInput, GameControllerGivesControllerEventsOnly) {
  ASSERT_GE(attach({"Virtual Pad", true, 15, 0, 1, 2}), 0);
  start();
  SDL_Joystick *pad = virtual_joystick::opened(0);
  ASSERT_NE(pad, nullptr);
  SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_B, 1);
  sdl_peep_events();
  // SDL raises a joystick event as well as a controller event for a pad it knows. A count of one
  // shows that the joystick's duplicate is left out.
  ASSERT_EQ(delivered.size(), 1u) << describe(delivered);
  EXPECT_TRUE(same(delivered[0], button(joystick_button_down, 0, SDL_CONTROLLER_BUTTON_B)));
  delivered.clear();
  SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTY, 1234);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 1u) << describe(delivered);
  EXPECT_EQ(delivered[0].kind, joystick_axis);
  EXPECT_EQ(delivered[0].jaxis.axis, SDL_CONTROLLER_AXIS_LEFTY);
  EXPECT_EQ(delivered[0].jaxis.value, 1234);
}

// The window source's window never has the focus (with the dummy driver
// nothing ever does): joystick and controller input must arrive all the same,
// whatever SDL's environment says.
TEST_F(SdlInput, JoystickInputArrivesWithoutFocusWhateverTheSource) {
  // The variable asks SDL to hold back joystick input while no window has the focus. The source
  // has to overrule it for the presses below to arrive.
  setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "0", 1);
  for (const uint8_t source : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(source));
    ASSERT_GE(attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
    ASSERT_GE(attach({"Virtual Pad", true, 15, 0, 1, 3}), 0);
    start(source);
    // Both presses are made before a single fetch, so the comparison also fixes the order in which
    // the two devices' events are handed on.
    SDL_JoystickSetVirtualButton(virtual_joystick::opened(0), 3, 1);
    SDL_JoystickSetVirtualButton(virtual_joystick::opened(1), SDL_CONTROLLER_BUTTON_B, 1);
    sdl_peep_events();
    // SDL queues the controller's event first.
    EXPECT_EQ(describe(delivered), describe({button(joystick_button_down, 1, SDL_CONTROLLER_BUTTON_B),
                                             button(joystick_button_down, 0, 3)}));
    sdlinput_quit();
    delivered.clear();
  }
}

TEST_F(SdlInput, WithoutAnOpenSdlDeviceJoystickEventsStayInSdlsQueue) {
  ASSERT_EQ(sdlinput_register_joystick("Ext Pad", 0, nullptr), 0);
  // Without an SDL device, source 0 fetches nothing at all, while source 2 still takes keyboard
  // and mouse events and leaves those of joysticks where they are.
  for (const uint8_t source : {0, 2}) {
    SCOPED_TRACE(source);
    start(source);
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_JOYBUTTONDOWN;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    event.type = SDL_KEYDOWN;
    event.key.keysym.scancode = SDL_SCANCODE_A;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    sdl_peep_events();
    // Peeking with a null array counts the waiting events of that type without removing them.
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_JOYBUTTONDOWN, SDL_JOYBUTTONDOWN), 1);
    const bool keyboard = source == 2;
    // The window source has taken the key press out of the queue; the plain source has left it
    // there, so one is still waiting.
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN), keyboard ? 0 : 1);
    ASSERT_EQ(delivered.size(), keyboard ? 1u : 0u);
    sdlinput_quit();
    delivered.clear();
    // The quit has emptied the table, so the external joystick is registered anew for the next
    // round. After the last round TearDown clears it away.
    ASSERT_EQ(sdlinput_register_joystick("Ext Pad", 0, nullptr), 0);
  }
}

SDL_Event device_event(Uint32 type, SDL_JoystickID instance) {
  SDL_Event event;
  SDL_zero(event);
  event.type = type;
  // Controller and joystick button events keep their device and button in different members of the
  // union, so the type decides which one is filled.
  if (type == SDL_CONTROLLERBUTTONDOWN) {
    event.cbutton.which = instance;
    event.cbutton.button = 1;
  } else {
    event.jbutton.which = instance;
    event.jbutton.button = 1;
  }
  return event;
}

TEST_F(SdlInput, EventsOfUnknownOrClosedDevicesAreDropped) {
  ASSERT_GE(attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
  ASSERT_GE(attach({"Virtual Pad", true, 15, 0, 1, 3}), 0);
  start();
  // The instance ids are read while both devices are open, because the pad is closed before its id
  // is used.
  const SDL_JoystickID stick = SDL_JoystickInstanceID(virtual_joystick::opened(0));
  const SDL_JoystickID pad = SDL_JoystickInstanceID(virtual_joystick::opened(1));
  sdlinput_joystick_close(1); // the stick stays open, so events are still fetched
  struct Case {
    const char *what;
    SDL_Event event;
  };
  // SDL's instance ids can grow past the table's size. With 256 places, stick + 256 falls on the
  // same place as the stick when the remainder is used, so a lookup must also compare the full id.
  // The negative id must not turn into an index at all.
  const Case cases[] = {
      {"closed controller", device_event(SDL_CONTROLLERBUTTONDOWN, pad)},
      {"closed controller's joystick", device_event(SDL_JOYBUTTONDOWN, pad)},
      {"never seen", device_event(SDL_JOYBUTTONDOWN, stick + 100)},
      {"same slot as the open stick", device_event(SDL_JOYBUTTONDOWN, stick + SDLINPUT_TABLE_SIZE)},
      {"negative", device_event(SDL_JOYBUTTONDOWN, -1)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // SDL_PushEvent takes a pointer to a modifiable event, and the table is const, hence the copy.
    SDL_Event event = c.event;
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    sdl_peep_events();
    EXPECT_TRUE(delivered.empty()) << describe(delivered);
    delivered.clear();
  }
  // The same kind of event with the open stick's id gets through, so the cases above were dropped
  // for their ids and not because events had stopped being fetched.
  SDL_Event open = device_event(SDL_JOYBUTTONDOWN, stick);
  ASSERT_EQ(SDL_PushEvent(&open), 1);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(same(delivered[0], button(joystick_button_down, 0, 1)));
}

void push_key(SDL_Scancode scancode) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_KEYDOWN;
  // The scancode is the one key field filled in. The key code in the delivered record has to come
  // from it, not from SDL's layout-dependent key symbol.
  event.key.keysym.scancode = scancode;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

// In SDL a positive y is a turn away from the user and a positive x a turn to the right. The
// source turns either into a press and release of a button.
void push_wheel(Sint32 x, Sint32 y) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_MOUSEWHEEL;
  event.wheel.x = x;
  event.wheel.y = y;
  ASSERT_EQ(SDL_PushEvent(&event), 1);
}

TEST_F(SdlInput, WindowSourceTranslatesKeyboardAndMouse) {
  start(2);
  push_key(SDL_SCANCODE_A);
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_KEYUP;
  event.key.keysym.scancode = SDL_SCANCODE_ESCAPE;
  SDL_PushEvent(&event);
  SDL_zero(event);
  event.type = SDL_MOUSEMOTION;
  // 70000 does not fit into 16 bits. Its low 16 bits are 70000 - 65536 = 4464, and that is what
  // the record carries.
  event.motion.xrel = 70000; // cut to 16 bits
  event.motion.yrel = -3;
  SDL_PushEvent(&event);
  SDL_zero(event);
  event.type = SDL_MOUSEBUTTONDOWN;
  event.button.button = SDL_BUTTON_RIGHT;
  SDL_PushEvent(&event);
  push_wheel(0, 1);
  // Both directions at once. The horizontal one wins, so this gives button 8 and no press of
  // button 6.
  push_wheel(-1, 1);
  push_wheel(0, 0); // no direction: nothing
  // The distance does not matter, just its sign: two steps down make one press and release of
  // button 7.
  push_wheel(0, -2);
  push_wheel(3, 0);
  sdl_peep_events();

  // Key down, key up, motion and button are four records. Four of the five wheel events add two
  // each, which makes 12.
  ASSERT_EQ(delivered.size(), 12u) << describe(delivered);
  EXPECT_EQ(delivered[0].kind, key_down);
  EXPECT_EQ(delivered[0].key.key, 30);
  EXPECT_EQ(delivered[1].kind, key_up);
  EXPECT_EQ(delivered[1].key.key, 1);
  EXPECT_EQ(delivered[2].kind, mouse_motion);
  EXPECT_EQ(delivered[2].motion.xrel, static_cast<int16_t>(70000 & 0xffff));
  EXPECT_EQ(delivered[2].motion.yrel, -3);
  EXPECT_EQ(delivered[3].kind, mouse_button_down);
  EXPECT_EQ(delivered[3].button.button, SDL_BUTTON_RIGHT);
  // The buttons in the order the wheel events were pushed: up, left, down, right. Each pair starts
  // at record 4 + 2 * i with the press, and the release follows directly.
  const uint8_t wheels[] = {6, 8, 7, 9};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(delivered[4 + 2 * i].kind, mouse_button_down);
    EXPECT_EQ(delivered[5 + 2 * i].kind, mouse_button_up);
    EXPECT_EQ(delivered[4 + 2 * i].button.button, wheels[i]);
    EXPECT_EQ(delivered[5 + 2 * i].button.button, wheels[i]);
  }
  // The window source has one keyboard and one mouse, each with id 0 in its own list.
  for (const koinput_event &record : delivered) {
    EXPECT_EQ(record.common.which, 0);
  }
}

TEST_F(SdlInput, WheelMeetingOneFreeSlotWaitsForTheNextBatch) {
  start(2);
  // A batch holds 256 records, so 255 keys leave one free place, while a wheel event needs two.
  for (int i = 0; i < 255; ++i) {
    push_key(SDL_SCANCODE_B);
  }
  push_wheel(0, 1);
  // This key would fit into the free place. It must wait behind the wheel all the same, or the two
  // would arrive in the wrong order.
  push_key(SDL_SCANCODE_C);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 255u);
  for (const koinput_event &record : delivered) {
    ASSERT_EQ(record.key.key, 48);
  }
  delivered.clear();
  // Nothing new was pushed. The wheel's pair and then the key come from what the first fetch left
  // behind, so no event was lost.
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].kind, mouse_button_down);
  EXPECT_EQ(delivered[1].kind, mouse_button_up);
  EXPECT_EQ(delivered[2].key.key, 46);
}

TEST_F(SdlInput, MoreRecordsThanABatchHoldsLoseNoEvent) {
  start(2);
  for (int i = 0; i < 200; ++i) {
    // Alternating directions give neighbouring events different buttons, which makes a lost,
    // doubled or swapped event show up in the check below.
    push_wheel(0, i % 2 == 0 ? 1 : -1);
  }
  sdl_peep_events();
  // 200 wheel events make 400 records. The first batch takes 128 of the events and is full at 256;
  // the remaining 72 bring 144 records with the second fetch.
  EXPECT_EQ(delivered.size(), 256u);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 400u);
  for (size_t i = 0; i < delivered.size(); ++i) {
    // Two records belong to each event, so i / 2 is the event's number. Records 2 and 3 come from
    // event 1, a turn down, and carry button 7.
    ASSERT_EQ(delivered[i].button.button, (i / 2) % 2 == 0 ? 6 : 7) << i;
  }
}

// The hat number is left at 0, the first hat of the stick. A test that needs another one sets it
// afterwards.
SDL_Event hat_event(SDL_JoystickID instance, Uint8 value) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_JOYHATMOTION;
  event.jhat.which = instance;
  event.jhat.value = value;
  return event;
}

// An axis event turns into exactly one record, which makes it handy for filling a batch up to a
// chosen count.
SDL_Event axis_event(SDL_JoystickID instance) {
  SDL_Event event;
  SDL_zero(event);
  event.type = SDL_JOYAXISMOTION;
  event.jaxis.which = instance;
  event.jaxis.value = 5;
  return event;
}

TEST_F(SdlInput, FullBatchDeliversHatRecordsUnconverted) {
  ASSERT_GE(attach({"Plain Stick", false, 4, 1, 1, 2}), 0);
  start();
  const SDL_JoystickID instance = SDL_JoystickInstanceID(virtual_joystick::opened(0));
  // 256 events fill the batch by themselves: no hat is converted.
  for (int i = 0; i < 256; ++i) {
    // Hat events sit at the odd places, so records 1 and 255 must be hats. Converting any of them
    // would need room that a batch of 256 events does not have.
    SDL_Event event = i % 2 == 0 ? axis_event(instance) : hat_event(instance, SDL_HAT_UP);
    ASSERT_EQ(SDL_PushEvent(&event), 1);
  }
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 256u);
  EXPECT_EQ(delivered[1].kind, joystick_hat);
  EXPECT_EQ(delivered[255].kind, joystick_hat);

  // 255 records and a hat that needs two presses: the first press fills the
  // batch, the hat record follows it and the hat keeps its old state.
  delivered.clear();
  // 254 axis events and the hat make 255 records, which leaves a single free place for the
  // conversion.
  for (int i = 0; i < 254; ++i) {
    SDL_Event event = axis_event(instance);
    SDL_PushEvent(&event);
  }
  SDL_Event diagonal = hat_event(instance, SDL_HAT_RIGHTUP);
  SDL_PushEvent(&diagonal);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 256u);
  // The stick has four buttons, so up is 4 and right is 5. The press of 4 takes the hat's place at
  // 254 and pushes the hat record to 255, and no room is left for the press of 5.
  EXPECT_TRUE(same(delivered[254], button(joystick_button_down, 0, 4)));
  EXPECT_EQ(delivered[255].kind, joystick_hat);
  EXPECT_EQ(delivered[255].jhat.value, SDL_HAT_RIGHTUP);

  delivered.clear();
  // The same position is sent again with an empty batch. Because the hat's state was not updated,
  // both presses come now, and 4 is reported a second time. Had the state been stored, this event
  // would bring nothing and the press of 5 would be lost for good.
  SDL_PushEvent(&diagonal);
  sdl_peep_events();
  ASSERT_EQ(delivered.size(), 2u) << describe(delivered);
  EXPECT_TRUE(same(delivered[0], button(joystick_button_down, 0, 4)));
  EXPECT_TRUE(same(delivered[1], button(joystick_button_down, 0, 5)));
}

TEST_F(SdlInput, HatWithoutStatePressesEveryTimeAndNeverReleases) {
  ASSERT_GE(attach({"Plain Stick", false, 4, 1, 1, 2}), 0);
  start();
  const SDL_JoystickID instance = SDL_JoystickInstanceID(virtual_joystick::opened(0));
  SDL_Event event = hat_event(instance, SDL_HAT_DOWN);
  // The source keeps state for the hats a stick has. This number lies beyond them, so there is
  // nothing to compare a new position with.
  event.jhat.hat = 1; // the stick has one hat
  SDL_PushEvent(&event);
  SDL_PushEvent(&event);
  event.jhat.value = SDL_HAT_CENTERED;
  SDL_PushEvent(&event);
  sdl_peep_events();
  // Two presses from three events: the repeated position counts as a new press, and the return to
  // the centre releases nothing.
  ASSERT_EQ(delivered.size(), 2u) << describe(delivered);
  // Four real buttons, four more for hat 0, then down as the third direction, so 4 + 4 + 2 = 10.
  EXPECT_TRUE(same(delivered[0], button(joystick_button_down, 0, 4 + 4 + 2)));
  EXPECT_TRUE(same(delivered[1], delivered[0]));
}

TEST(SdlKeyCode, ScancodesTranslateByTheTable) {
  struct Case {
    uint16_t scancode;
    uint8_t key;
  };
  // The pairs fix single entries across the range. 282 still has a key of its own, while 283 and
  // 65535 both give 240, the same answer as scancode 0, so a large scancode must not be used as an
  // index unchecked. Some scancodes give 0 instead, and the two answers are not interchangeable.
  const Case cases[] = {{0, 240},   {1, 0},     {4, 30},    {29, 44},   {30, 2},    {39, 11},    {40, 28},   {49, 43},
                        {50, 43},   {57, 58},   {67, 68},   {68, 87},   {70, 210},  {83, 69},    {88, 96},   {98, 82},
                        {99, 83},   {100, 86},  {101, 125}, {104, 183}, {115, 194}, {116, 0},    {126, 136}, {129, 114},
                        {133, 121}, {155, 223}, {183, 180}, {224, 29},  {231, 126}, {258, 163},  {262, 113}, {263, 0},
                        {274, 156}, {275, 224}, {277, 227}, {282, 142}, {283, 240}, {65535, 240}};
  for (const Case &c : cases) {
    EXPECT_EQ(sdlinput_key_code(c.scancode), c.key) << c.scancode;
  }
}

// ---- haptics ----

SDL_HapticEffect zero_effect(Uint16 type) {
  SDL_HapticEffect effect;
  // The union is cleared as a whole, including bytes that the chosen effect type does not use,
  // because same_effect() compares all of them.
  std::memset(&effect, 0, sizeof effect);
  effect.type = type;
  return effect;
}

// The state an effect has when it is created: no force, and a length without end so that it lasts
// until it is updated. Rumble has no direction field; the other families get the steering axis.
SDL_HapticEffect idle(Uint16 type) {
  SDL_HapticEffect effect = zero_effect(type);
  if (type == SDL_HAPTIC_LEFTRIGHT) {
    effect.leftright.length = SDL_HAPTIC_INFINITY;
  } else {
    // Constant effects are filled through the condition member as well. Both structures begin with
    // type, direction and length in the same layout, so the values land in the right fields.
    effect.condition.direction.type = SDL_HAPTIC_STEERING_AXIS;
    effect.condition.length = SDL_HAPTIC_INFINITY;
  }
  return effect;
}

bool same_effect(const SDL_HapticEffect &a, const SDL_HapticEffect &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(SdlInput, EachSupportedFamilyGetsOneIdleInfiniteEffect) {
  // The bits are listed out of order and include a sine effect, so the test shows that neither the
  // order nor the extra ability influences what is created.
  sdl_haptic_double::support("Full Pad", SDL_HAPTIC_DAMPER | SDL_HAPTIC_SINE | SDL_HAPTIC_LEFTRIGHT |
                                             SDL_HAPTIC_SPRING | SDL_HAPTIC_CONSTANT);
  sdl_haptic_double::support("Rumble Pad", SDL_HAPTIC_LEFTRIGHT);
  sdl_haptic_double::support("Sine Pad", SDL_HAPTIC_SINE);
  ASSERT_GE(attach({"Full Pad", false, 4, 0, 1, 2}), 0);
  ASSERT_GE(attach({"Rumble Pad", true, 15, 0, 1, 3}), 0);
  ASSERT_GE(attach({"Sine Pad", false, 4, 0, 1, 4}), 0);
  start();

  // Rumble 1, constant 2, spring 4 and damper 8 add up to 15. The sine ability has no bit of its
  // own and leaves no trace.
  EXPECT_EQ(sdlinput_joystick_haptic(0), 15);
  EXPECT_EQ(sdlinput_joystick_haptic(1), 1);
  EXPECT_EQ(sdlinput_joystick_haptic(2), 0);
  const std::vector<sdl_haptic_double::Call> created = sdl_haptic_double::calls_of(Op::new_effect);
  // Four effects for the first pad and one for the rumble pad. The sine pad gets none.
  ASSERT_EQ(created.size(), 5u);
  // Effects are created in the order of their bits, from 1 to 8, so created[i] belongs to bits[i].
  const Uint16 order[] = {SDL_HAPTIC_LEFTRIGHT, SDL_HAPTIC_CONSTANT, SDL_HAPTIC_SPRING, SDL_HAPTIC_DAMPER};
  const int bits[] = {1, 2, 4, 8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(created[i].joystick, "Full Pad");
    EXPECT_TRUE(same_effect(created[i].effect, idle(order[i]))) << i;
    EXPECT_EQ(sdlinput_effect_id(0, bits[i]), created[i].id);
  }
  EXPECT_EQ(created[4].joystick, "Rumble Pad");
  // An effect is looked up by one family bit. 3 joins two families and 16 names none, and both
  // give -1.
  EXPECT_EQ(sdlinput_effect_id(0, 3), -1);
  EXPECT_EQ(sdlinput_effect_id(0, 16), -1);
  EXPECT_EQ(sdl_haptic_double::calls_of(Op::run).size(), 0u); // created, not run
  const std::vector<sdl_haptic_double::Call> closed = sdl_haptic_double::calls_of(Op::close);
  ASSERT_EQ(closed.size(), 1u); // the device without any of the four families, at once
  EXPECT_EQ(closed[0].joystick, "Sine Pad");
}

TEST_F(SdlInput, FamilyThatCannotBeCreatedIsLeftOut) {
  sdl_haptic_double::support("Full Pad",
                             SDL_HAPTIC_LEFTRIGHT | SDL_HAPTIC_CONSTANT | SDL_HAPTIC_SPRING | SDL_HAPTIC_DAMPER);
  // Creating the spring effect fails while the other three succeed. The source must report it and
  // go on with the damper, which comes after it.
  sdl_haptic_double::fail(Op::new_effect, SDL_HAPTIC_SPRING);
  ASSERT_GE(attach({"Full Pad", false, 4, 0, 1, 2}), 0);
  // The effects are created inside start(), so the capture has to be running before that call.
  testing::internal::CaptureStderr();
  start();
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find(" open_haptic: SDL_HapticNewEffect failed with error: recorded haptic failure\n"),
            std::string::npos)
      << text;
  // The missing 4 tells a caller that spring commands will have no effect on this device, so the
  // mask reflects what was created and not what the device claims.
  EXPECT_EQ(sdlinput_joystick_haptic(0), 1 | 2 | 8);
}

// Every field gets a different value, so a mix-up of left and right or of centre and deadband
// cannot go unnoticed. The two saturations lie above 0x7fff and would turn negative if they were
// handled as signed.
koinput_event condition(uint8_t kind, uint8_t which) {
  return test_events::condition(kind, which, 0xfff1, 0xfff2, -1234, 4321, -77, 99);
}

TEST_F(SdlInput, CommandsUpdateAndRunTheirFamilysEffectWithExactFields) {
  sdl_haptic_double::support("Full Pad",
                             SDL_HAPTIC_LEFTRIGHT | SDL_HAPTIC_CONSTANT | SDL_HAPTIC_SPRING | SDL_HAPTIC_DAMPER);
  ASSERT_GE(attach({"Full Pad", false, 4, 0, 1, 2}), 0);
  start();

  struct Case {
    const char *what;
    koinput_event command;
    SDL_HapticEffect effect;
    // The family bit is used to look up which effect the command must have reached.
    int bit;
  };
  std::vector<Case> cases;
  {
    koinput_event command{};
    command.rumble.kind = haptic_rumble;
    command.rumble.weak = 0x1111;
    command.rumble.strong = 0x7fff;
    // Rumble is built from a zeroed effect and not from idle(), so its expected length is 0
    // instead of infinite. The strong motor is SDL's large magnitude and the weak one the small.
    SDL_HapticEffect effect = zero_effect(SDL_HAPTIC_LEFTRIGHT);
    effect.leftright.large_magnitude = 0x7fff;
    effect.leftright.small_magnitude = 0x1111;
    cases.push_back({"rumble", command, effect, 1});
  }
  // Level 0 takes the same path as any other level: the effect is updated and run again, not
  // stopped.
  for (const int16_t level : {int16_t(-8192), int16_t(0)}) {
    koinput_event command{};
    command.constant.kind = haptic_constant;
    command.constant.level = level;
    SDL_HapticEffect effect = idle(SDL_HAPTIC_CONSTANT);
    effect.constant.level = level;
    cases.push_back({"constant", command, effect, 2});
  }
  for (const uint8_t kind : {uint8_t(haptic_spring), uint8_t(haptic_damper)}) {
    SDL_HapticEffect effect = idle(kind == haptic_spring ? SDL_HAPTIC_SPRING : SDL_HAPTIC_DAMPER);
    effect.condition.left_sat[0] = 0xfff1;
    effect.condition.right_sat[0] = 0xfff2;
    effect.condition.left_coeff[0] = -1234;
    effect.condition.right_coeff[0] = 4321;
    // The command carries a centre of -77 and a deadband of 99 in both cases. For a damper they
    // must be left out, and those fields stay 0.
    if (kind == haptic_spring) {
      effect.condition.center[0] = -77;
      effect.condition.deadband[0] = 99;
    }
    cases.push_back(
        {kind == haptic_spring ? "spring" : "damper", condition(kind, 0), effect, kind == haptic_spring ? 4 : 8});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // This drops the calls that created the effects and those of the case before, so the list
    // below holds just what one command causes. The effects themselves stay usable.
    sdl_haptic_double::reset();
    EXPECT_EQ(sdlinput_joystick_set_haptic(&c.command), 0);
    const auto &calls = sdl_haptic_double::calls();
    ASSERT_EQ(calls.size(), 2u);
    // The update must come before the run, or the device would start playing the old values.
    EXPECT_EQ(calls[0].op, Op::update);
    EXPECT_EQ(calls[0].id, sdlinput_effect_id(0, c.bit));
    EXPECT_TRUE(same_effect(calls[0].effect, c.effect));
    EXPECT_EQ(calls[1].op, Op::run);
    EXPECT_EQ(calls[1].id, calls[0].id);
    EXPECT_EQ(calls[1].iterations, 1u);
  }
}

TEST_F(SdlInput, CommandsThatHaveNothingToPlayCallNothing) {
  sdl_haptic_double::support("Rumble Pad", SDL_HAPTIC_LEFTRIGHT);
  ASSERT_GE(attach({"Rumble Pad", false, 4, 0, 1, 2}), 0);
  start();
  // Starting the source has already created the rumble effect. Those calls are dropped so that an
  // empty list really means that the commands did nothing.
  sdl_haptic_double::reset();
  const koinput_event spring = condition(haptic_spring, 0);
  // A family the device lacks is not an error. The command is passed over and the result is 0, the
  // same as for a record that is no haptic command.
  EXPECT_EQ(sdlinput_joystick_set_haptic(&spring), 0);
  koinput_event axis{};
  axis.jaxis.kind = joystick_axis;
  EXPECT_EQ(sdlinput_joystick_set_haptic(&axis), 0);
  EXPECT_TRUE(sdl_haptic_double::calls().empty());
}

// The callback gets the command and nothing else, so the result it should return and the commands
// it has seen are kept at file level.
int external_result;
std::vector<koinput_event> external_commands;
int external_player(const koinput_event *command) {
  external_commands.push_back(*command);
  return external_result;
}

TEST_F(SdlInput, ExternalJoysticksPlayThroughTheirCallback) {
  external_commands.clear();
  ASSERT_EQ(sdlinput_register_joystick("No Player", 1, nullptr), 0);
  ASSERT_EQ(sdlinput_register_joystick("Player", 1, external_player), 1);
  start();
  koinput_event rumble{};
  rumble.rumble.kind = haptic_rumble;
  rumble.rumble.which = 1;
  rumble.rumble.strong = 0x4000;
  // The callback's result goes back to the caller unchanged. The 7 shows that it is not reduced to
  // success or failure.
  for (const int result : {0, -1, 7}) {
    external_result = result;
    EXPECT_EQ(sdlinput_joystick_set_haptic(&rumble), result);
  }
  ASSERT_EQ(external_commands.size(), 3u);
  EXPECT_TRUE(same(external_commands[0], rumble));

  // Id 0 is a registered joystick without a callback, and 200 is an entry nobody has taken. Both
  // fail with -1, but the messages differ, so the two situations can be told apart.
  rumble.rumble.which = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sdlinput_joystick_set_haptic(&rumble), -1);
  rumble.rumble.which = 200;
  EXPECT_EQ(sdlinput_joystick_set_haptic(&rumble), -1);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find(" sdlinput_joystick_set_haptic: External joystick has no haptic callback.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" sdlinput_joystick_set_haptic: Invalid joystick id.\n"), std::string::npos) << text;

  sdlinput_joystick_close(1); // a closed external joystick plays nothing any more
  rumble.rumble.which = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sdlinput_joystick_set_haptic(&rumble), -1);
  testing::internal::GetCapturedStderr();
  // The count is still three: none of the failed commands reached the callback, not even the one
  // for the joystick that used to have it.
  EXPECT_EQ(external_commands.size(), 3u);
}

TEST_F(SdlInput, FailedUpdateOrRunIsReportedWithSdlsText) {
  sdl_haptic_double::support("Rumble Pad", SDL_HAPTIC_LEFTRIGHT);
  ASSERT_GE(attach({"Rumble Pad", false, 4, 0, 1, 2}), 0);
  start();
  koinput_event rumble{};
  rumble.rumble.kind = haptic_rumble;
  rumble.rumble.weak = 1;
  struct Case {
    Op failing;
    const char *text;
    size_t calls;
  };
  // The last number is how many haptic calls are made. A failed update ends the command at once,
  // so the effect is not run with stale values and one call is recorded. A failed run comes after
  // a successful update, which makes two.
  const Case cases[] = {
      {Op::update, " sdlinput_joystick_set_haptic: SDL_HapticUpdateEffect failed with error: recorded haptic failure\n",
       1},
      {Op::run, " sdlinput_joystick_set_haptic: SDL_HapticRunEffect failed with error: recorded haptic failure\n", 2},
  };
  for (const Case &c : cases) {
    // The failure set up for the previous case has to be gone, because in the second case the
    // update must succeed for the run to be reached.
    sdl_haptic_double::reset();
    sdl_haptic_double::fail(c.failing);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sdlinput_joystick_set_haptic(&rumble), -1);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_EQ(sdl_haptic_double::calls().size(), c.calls);
  }
}

} // namespace
