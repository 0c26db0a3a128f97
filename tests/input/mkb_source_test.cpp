/*
 * Drives the mkb_source calls through their three init values: 0 leaves only joysticks, 1 names
 * raw input devices one by one, 2 serves one keyboard and mouse from window events. A test starts
 * at most one source, on SDL's dummy video driver, then checks device names or the cursor's
 * display counter. Shutdown belongs to TearDown, which also expects SDL to have nothing left
 * initialized and the cursor to be visible.
 */
#include <windows.h>

#include <koinput/mkb_source.h>
#include <koinput/sdlinput.h>

#include "doubles/virtual_joystick.hpp"
#include "support/evdev_fixture.hpp"


#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int ignore(const koinput_event *) { return 0; }

// The cursor's display counter, read by one step up and one back down.
int cursor_counter() {
  // ShowCursor returns the counter after its step, so up and then down gives the starting value:
  // from -5 it goes to -4 and returns -5.
  ShowCursor(TRUE);
  return ShowCursor(FALSE);
}

class Dispatch : public ::testing::Test {
protected:
  void SetUp() override { setenv("SDL_VIDEODRIVER", "dummy", 1); }
  // Runs after a refused init and after a test that has already quit, so mkb_source_quit has to
  // accept both.
  void TearDown() override {
    mkb_source_quit();
    EXPECT_EQ(SDL_WasInit(0), 0u);
    EXPECT_GE(cursor_counter(), 0); // released
  }
};

TEST_F(Dispatch, RefusesANullCallbackBeforeStartingAnything) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(mkb_source_init(0, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "callback cannot be NULL\n");
  EXPECT_EQ(SDL_WasInit(0), 0u);
}

TEST_F(Dispatch, WithoutKeyboardMouseSourceOnlyJoysticksAreThere) {
  ASSERT_GE(virtual_joystick::attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
  ASSERT_EQ(mkb_source_init(0, ignore), 0);
  EXPECT_EQ(mkb_source_mouse_name(0), nullptr);
  EXPECT_EQ(mkb_source_keyboard_name(0), nullptr);
  EXPECT_STREQ(sdlinput_joystick_name(0), "Plain Stick");
  const int before = cursor_counter();
  mkb_source_grab(1); // no window to grab
  EXPECT_EQ(cursor_counter(), before);
}

TEST_F(Dispatch, WindowSourceServesOneKeyboardAndMouse) {
  ASSERT_EQ(mkb_source_init(2, ignore), 0);
  EXPECT_STREQ(mkb_source_mouse_name(0), "Window Events");
  EXPECT_STREQ(mkb_source_keyboard_name(0), "Window Events");
  EXPECT_EQ(mkb_source_mouse_name(1), nullptr);
  EXPECT_EQ(mkb_source_keyboard_name(1), nullptr);
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(Dispatch, ReleaseOfAVisibleCursorTakesOneStep) {
  ASSERT_EQ(mkb_source_init(0, ignore), 0);
  const int before = cursor_counter();
  ASSERT_GE(before, 0);
  mkb_source_grab(0);
  EXPECT_EQ(cursor_counter(), before + 1);
}

TEST_F(Dispatch, ReleaseBringsAHiddenCursorBackWithinTenSteps) {
  ASSERT_EQ(mkb_source_init(0, ignore), 0);
  // The condition itself lowers the counter; from 0 it stops when the fifth call returns -5.
  for (int i = 0; i < 100 && ShowCursor(FALSE) > -5; ++i) {
  }
  ASSERT_EQ(cursor_counter(), -5);
  mkb_source_grab(0);
  EXPECT_EQ(cursor_counter(), 0);
}

TEST_F(Dispatch, RawInputSourceNamesItsDevicesAndGrabsIntoItsWindow) {
  kotest::EvdevFixture fixture;
  fixture.add(kotest::keyboard_device("USB Keyboard"));
  fixture.add(kotest::mouse_device("USB Optical Mouse"));
  // Two devices may share a name: each keeps its own index, so 2 is the first past the end.
  fixture.add(kotest::keyboard_device("USB Keyboard"));
  ASSERT_GE(virtual_joystick::attach({"Plain Stick", false, 4, 0, 1, 2}), 0);
  ASSERT_EQ(mkb_source_init(1, ignore), 0);
  EXPECT_STREQ(mkb_source_keyboard_name(0), "USB Keyboard");
  EXPECT_STREQ(mkb_source_keyboard_name(1), "USB Keyboard");
  EXPECT_EQ(mkb_source_keyboard_name(2), nullptr);
  EXPECT_EQ(mkb_source_keyboard_name(-1), nullptr);
  EXPECT_STREQ(mkb_source_mouse_name(0), "USB Optical Mouse");
  EXPECT_EQ(mkb_source_mouse_name(1), nullptr);
  EXPECT_STREQ(sdlinput_joystick_name(0), "Plain Stick");

  mkb_source_grab(1);
  EXPECT_LT(cursor_counter(), 0);
  mkb_source_grab(0);
  EXPECT_GE(cursor_counter(), 0);
  mkb_source_quit();
  EXPECT_EQ(FindWindowA("RawInputCatcher", "RawInputMsgWindow"), nullptr);
}

} // namespace
