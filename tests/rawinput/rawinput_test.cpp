// The raw input source over evdev fixture devices, through SetupAPI, raw
// input and the window of the Win32 layer.
#include <windows.h>

#include <koinput/kopoll.h>
#include <koinput/rawinput.h>

#include "support/evdev_fixture.hpp"
#include "support/raw_window.hpp"
#include "support/reports.hpp"
#include "support/system_text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kotest::EvdevFixture;
using namespace std::chrono_literals;

// Filled by record_event on the thread that polls, which is the test's own thread, also while
// kopoll runs; the device threads below never touch it, so it needs no lock.
std::vector<koinput_event> events;
// Copies the whole event, so the assertions can read it after the poll has returned.
int record_event(const koinput_event *event) {
  events.push_back(*event);
  return 0;
}

input_event ev(uint16_t type, uint16_t code, int32_t value) { return EvdevFixture::ev(type, code, value); }

// Null while no such window exists. The tests use it to see from outside whether the source is
// running, and the last one calls it from a second thread.
HWND source_window() { return FindWindowA("RawInputCatcher", "RawInputMsgWindow"); }

// The fixture is a member, so the devices exist before SetUp and outlast TearDown: the source is
// stopped before they go. Tests add their devices first and then call start(), because the names
// and numbers they check are settled by rawinput_init.
class RawInputSource : public ::testing::Test {
protected:
  void SetUp() override { events.clear(); }
  // Runs after each test, including those that never started the source or already stopped it, so
  // rawinput_quit has to accept both.
  void TearDown() override { rawinput_quit(); }

  // Starts the source and checks that it said nothing.
  void start() {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(rawinput_init(record_event), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  EvdevFixture fixture;
};

// Keyboards and mice are counted separately from 0. Of the five devices added, the first and last
// become keyboards 0 and 1 and the mouse becomes mouse 0; the power button and the nameless
// keyboard take no number, so they leave no gap.
TEST_F(RawInputSource, DiscoveryNumbersKeyboardsAndMiceApart) {
  EXPECT_EQ(rawinput_keyboard_name(0), nullptr) << "nothing before the start";
  const unsigned first = fixture.add(kotest::keyboard_device("USB Keyboard", 0x413C, 0x2113));
  fixture.add(kotest::power_button_device("Power Button"));
  fixture.add(kotest::mouse_device("USB Optical Mouse"));
  kotest::EvdevDevice nameless = kotest::keyboard_device("");
  nameless.name.reset();
  fixture.add(nameless);
  const unsigned second = fixture.add(kotest::keyboard_device("USB Keyboard", 0x413C, 0x2113));
  start();

  EXPECT_STREQ(rawinput_keyboard_name(0), "USB Keyboard");
  EXPECT_STREQ(rawinput_keyboard_name(1), "USB Keyboard");
  EXPECT_EQ(rawinput_keyboard_name(2), nullptr) << "the keyboard without a description is left out";
  // The largest index checks the upper bound itself, not just the first entry past the end.
  EXPECT_EQ(rawinput_keyboard_name(UINT32_MAX), nullptr);
  EXPECT_STREQ(rawinput_mouse_name(0), "USB Optical Mouse");
  EXPECT_EQ(rawinput_mouse_name(1), nullptr);

  // Equal names, told apart by their numbers.
  fixture.key(second, KEY_Q, 1);
  // Pressed in the reverse of discovery order: the expected 1, then 0, can only come from the
  // device and not from the order of arrival.
  fixture.key(first, KEY_W, 1);
  rawinput_poll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].key.which, 1);
  EXPECT_EQ(events[0].key.key, KEY_Q);
  EXPECT_EQ(events[1].key.which, 0);
  EXPECT_EQ(events[1].key.key, KEY_W);
}

TEST_F(RawInputSource, TheWindowSitsAtTheCursor) {
  fixture.add(kotest::keyboard_device("Keyboard"));
  POINT cursor{};
  // Read before the start, since the window takes its place when it is created.
  ASSERT_TRUE(GetCursorPos(&cursor));
  start();
  const HWND window = source_window();
  ASSERT_NE(window, nullptr);
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(window, &rect));
  EXPECT_EQ(rect.left, cursor.x);
  EXPECT_EQ(rect.top, cursor.y);
  EXPECT_EQ(rect.right - rect.left, 1);
  EXPECT_EQ(rect.bottom - rect.top, 1);
}

// Eight evdev key events go in and six come out: value 1 is a press, 0 a release, and the two
// autorepeats (value 2) are dropped. Right Ctrl and Pause are included because their Windows scan
// codes are prefixed forms that share the code of left Ctrl; each must still come back as its own
// key.
TEST_F(RawInputSource, Keys) {
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  start();
  fixture.key(keyboard, KEY_A, 1);
  fixture.key(keyboard, KEY_A, 2);
  fixture.key(keyboard, KEY_A, 2);
  fixture.key(keyboard, KEY_A, 0);
  fixture.key(keyboard, KEY_RIGHTCTRL, 1);
  fixture.key(keyboard, KEY_PAUSE, 1);
  fixture.key(keyboard, KEY_LEFTCTRL, 1);
  fixture.key(keyboard, KEY_RIGHTCTRL, 0);
  EXPECT_EQ(rawinput_poll(), 0);
  // The numbers are evdev codes: 30 is A, 97 right Ctrl, 119 Pause and 29 left Ctrl. The last two
  // keys pressed are never released, so no release is expected for them.
  const std::pair<uint8_t, uint16_t> expected[] = {{key_down, 30}, {key_up, 30},  {key_down, 97},
                                                   {key_down, 119}, {key_down, 29}, {key_up, 97}};
  // Fatal on purpose: the loop indexes both arrays by the same count.
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].first) << i;
    EXPECT_EQ(events[i].key.key, expected[i].second) << i;
    EXPECT_EQ(events[i].key.which, 0) << i;
  }
}

// The nameless mouse gets no number and its motion and click vanish, so "Mouse" is 0 and the
// tablet is 1.
TEST_F(RawInputSource, MiceAndAnUnknownDevice) {
  kotest::EvdevDevice nameless = kotest::mouse_device("");
  nameless.name.reset();
  const unsigned unknown = fixture.add(nameless);
  const unsigned mouse = fixture.add(kotest::mouse_device("Mouse"));
  kotest::EvdevDevice tablet = kotest::mouse_device("Tablet");
  tablet.abs = {ABS_X, ABS_Y};
  const unsigned absolute = fixture.add(tablet);
  start();
  fixture.frame(unknown, {ev(EV_REL, REL_X, 1), ev(EV_KEY, BTN_LEFT, 1)});
  // One frame with both axes gives two motion events, one for each axis: (5, 0) and then (0, -3).
  fixture.frame(mouse, {ev(EV_REL, REL_X, 5), ev(EV_REL, REL_Y, -3)});
  // Wheel steps become a press and release of a button: 6 for this vertical step, 8 for this
  // horizontal one. The middle button, 2, is reported before them although it is written last in
  // the frame.
  fixture.frame(mouse, {ev(EV_REL, REL_WHEEL, 1), ev(EV_REL, REL_HWHEEL, -1), ev(EV_KEY, BTN_MIDDLE, 1)});
  // The absolute position yields no motion event; only the release of button 3 gets through.
  fixture.frame(absolute, {ev(EV_ABS, ABS_X, 100), ev(EV_ABS, ABS_Y, 100), ev(EV_KEY, BTN_RIGHT, 0)});
  rawinput_poll();
  // For a motion, a and b are the x and y steps; for a button, a is its number and b is not
  // compared.
  const struct {
    uint8_t kind;
    uint8_t which;
    int16_t a;
    int16_t b;
  } expected[] = {
      {mouse_motion, 0, 5, 0},           {mouse_motion, 0, 0, -3},        {mouse_button_down, 0, 2, 0},
      {mouse_button_down, 0, 6, 0},      {mouse_button_up, 0, 6, 0},      {mouse_button_down, 0, 8, 0},
      {mouse_button_up, 0, 8, 0},        {mouse_button_up, 1, 3, 0},
  };
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].kind) << i;
    EXPECT_EQ(events[i].common.which, expected[i].which) << i;
    if (events[i].kind == mouse_motion) {
      EXPECT_EQ(events[i].motion.xrel, expected[i].a) << i;
      EXPECT_EQ(events[i].motion.yrel, expected[i].b) << i;
    } else {
      EXPECT_EQ(events[i].button.button, expected[i].a) << i;
    }
  }
}

// A result of 1 makes kopoll return once its pass is over.
int stop_loop(int) { return 1; }
// Never expected to matter, but kopoll refuses a registration without a close callback.
int closed(int) { return 0; }

// Processor time of the calling thread alone: time asleep in a wait costs nothing, while a loop
// that keeps waking shows up. The seconds are widened before the multiplication so that the
// product is computed in 64 bits.
int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The device thread presses a key, unplugs the keyboard after 20 ms, stays silent for 300 ms,
// moves the mouse and then ends the loop. The motion shows that the loop still serves other
// devices after the loss.
TEST_F(RawInputSource, AnUnpluggedKeyboardIsReportedOnceAndTheLoopSleepsOn) {
  const unsigned gone = fixture.add(kotest::keyboard_device("Gone Keyboard"));
  const unsigned mouse = fixture.add(kotest::mouse_device("Mouse"));
  start();
  HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(kopoll_register_handle(stop, 7, stop_loop, nullptr, closed), 0);
  kopoll_set_rawinput_callback(rawinput_poll);

  ::testing::internal::CaptureStderr();
  std::thread device_side([&] {
    fixture.key(gone, KEY_Z, 1);
    // Lets the loop take the key before its device disappears.
    std::this_thread::sleep_for(20ms);
    fixture.unplug(gone);
    // The stretch in which the loop must sleep: one spinning on the dead device would burn about
    // 300 ms of processor time, well over the 100 ms allowed.
    std::this_thread::sleep_for(300ms);
    fixture.frame(mouse, {ev(EV_REL, REL_X, 4)});
    std::this_thread::sleep_for(20ms);
    SetEvent(stop);
  });
  const int64_t cpu_before = thread_cpu_ns();
  kopoll();
  const int64_t cpu_used = thread_cpu_ns() - cpu_before;
  device_side.join();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The loop's hook and slots are global and outlive the test, so they are taken back before the
  // handle is closed.
  kopoll_set_rawinput_callback(nullptr);
  kopoll_remove_handle(stop);
  CloseHandle(stop);

  EXPECT_LT(cpu_used, 100'000'000) << "the loop kept waking up";
  const std::string report = "event0 (Gone Keyboard) is gone";
  EXPECT_NE(errors.find(report), std::string::npos) << errors;
  // The first and last occurrence are the same, so the report was made exactly once.
  EXPECT_EQ(errors.find(report), errors.rfind(report)) << errors;
  // The key was still down when its keyboard went; no release is made up for it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, key_down);
  EXPECT_EQ(events[1].kind, mouse_motion);
  EXPECT_EQ(events[1].motion.xrel, 4);
}

// Globals, because the raw-input hook takes no argument that could carry them.
size_t wanted_events = 0;
HANDLE all_delivered = nullptr;
// The loop ignores the hook's result, so the hook cannot end it directly. It sets an event whose
// slot runs stop_loop instead; slots are dispatched after the hook, so the same pass can end the
// loop.
int poll_until_all_delivered() {
  rawinput_poll();
  if (events.size() >= wanted_events) {
    SetEvent(all_delivered);
  }
  return 0;
}

// Input that arrives while the callback pumps is new to the next wait, so
// the loop sleeps only when everything queued has been delivered.
TEST_F(RawInputSource, TheLoopDeliversEveryEventOfABurstWithoutStalling) {
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  const unsigned mouse = fixture.add(kotest::mouse_device("Mouse"));
  start();
  constexpr int rounds = 500;
  // Each round gives a press, a motion and a release: 500 rounds make 1500 events. Set before the
  // hook is installed, which reads it.
  wanted_events = 3 * rounds;
  all_delivered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE give_up = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(kopoll_register_handle(all_delivered, 1, stop_loop, nullptr, closed), 0);
  ASSERT_EQ(kopoll_register_handle(give_up, 2, stop_loop, nullptr, closed), 0);
  kopoll_set_rawinput_callback(poll_until_all_delivered);

  std::thread device_side([&] {
    for (int i = 0; i < rounds; ++i) {
      fixture.key(keyboard, KEY_A, 1);
      fixture.frame(mouse, {ev(EV_REL, REL_X, 1)});
      fixture.key(keyboard, KEY_A, 0);
      if (i % 50 == 0) {
        std::this_thread::sleep_for(1ms); // bursts with gaps, so the loop both sleeps and races the writer
      }
    }
  });
  HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Ends a stalled loop through give_up after 10 seconds, so the test fails on its checks instead
  // of hanging.
  std::thread watchdog([&] {
    if (WaitForSingleObject(finished, 10'000) == WAIT_TIMEOUT) {
      SetEvent(give_up);
    }
  });
  const auto start_time = std::chrono::steady_clock::now();
  kopoll();
  const auto took = std::chrono::steady_clock::now() - start_time;
  // Before the join, so that the watchdog leaves at once instead of sitting out its 10 seconds.
  SetEvent(finished);
  watchdog.join();
  device_side.join();
  kopoll_set_rawinput_callback(nullptr);
  kopoll_remove_handle(all_delivered);
  kopoll_remove_handle(give_up);
  // Closed only after both threads have ended and the slots are removed, as the watchdog waits on
  // one of these handles and may set another.
  for (HANDLE handle : {all_delivered, give_up, finished}) {
    CloseHandle(handle);
  }

  // Below the watchdog's 10 seconds, so a run that it had to end fails here too.
  EXPECT_LT(took, 5s) << "the loop stalled with input queued";
  // An exact count: a duplicate fails as well as a loss.
  ASSERT_EQ(events.size(), wanted_events);
  // Each device's events in their order; the two devices' interleave by time.
  std::vector<uint8_t> keyboard_kinds;
  size_t motions = 0;
  for (const koinput_event &event : events) {
    if (event.kind == mouse_motion) {
      ++motions;
    } else {
      keyboard_kinds.push_back(event.kind);
    }
  }
  // One motion for each frame: steps that queue up are not merged into larger ones.
  EXPECT_EQ(motions, size_t{rounds});
  ASSERT_EQ(keyboard_kinds.size(), size_t{2 * rounds});
  // Even places hold presses and odd ones releases, so any swap within the keyboard's events
  // shows.
  for (size_t i = 0; i < keyboard_kinds.size(); ++i) {
    EXPECT_EQ(keyboard_kinds[i], i % 2 == 0 ? key_down : key_up) << i;
  }
}

// With no source started, the poll still dispatches the thread's messages: the key reaches the
// test's own window as one WM_INPUT, and record_event, not yet registered, sees nothing.
TEST_F(RawInputSource, PollBeforeTheStartPumpsTheThreadsQueue) {
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  kotest::RawWindow window;
  // The list is shared by all such windows, so what came before the key is dropped.
  kotest::RawWindow::received().clear();
  fixture.key(keyboard, KEY_X, 1);
  EXPECT_EQ(rawinput_poll(), 0);
  EXPECT_EQ(kotest::RawWindow::received(), std::vector<UINT>{WM_INPUT});
  EXPECT_TRUE(events.empty());
  // Zero in both halves of the status: no raw input is left in the queue, neither new nor already
  // seen.
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), 0u);
}

TEST_F(RawInputSource, QuitLeavesNoWindowAndNoNames) {
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  fixture.add(kotest::mouse_device("Mouse"));
  start();
  rawinput_quit();
  EXPECT_EQ(source_window(), nullptr);
  EXPECT_EQ(rawinput_keyboard_name(0), nullptr);
  EXPECT_EQ(rawinput_mouse_name(0), nullptr);
  // The source no longer listens, so this key must not turn up now or after the restart below,
  // where exactly one event is expected.
  fixture.key(keyboard, KEY_A, 1);
  rawinput_poll();
  EXPECT_TRUE(events.empty());

  // And again, with a keyboard plugged in meanwhile (a FIFO, unlike evdev,
  // would keep the key written while nobody listened).
  fixture.unplug(keyboard);
  const unsigned replugged = fixture.add(kotest::keyboard_device("Other Keyboard"));
  start();
  EXPECT_NE(source_window(), nullptr);
  EXPECT_STREQ(rawinput_mouse_name(0), "Mouse");
  EXPECT_STREQ(rawinput_keyboard_name(0), "Other Keyboard");
  fixture.key(replugged, KEY_B, 1);
  rawinput_poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key.key, KEY_B);
}

// Started again without a stop: the first window, class and names give way
// instead of making the second start fail to register its class.
TEST_F(RawInputSource, ASecondStartReplacesTheFirst) {
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  start();
  start();
  EXPECT_STREQ(rawinput_keyboard_name(0), "Keyboard");
  // The second start rebuilds the list; appending to it would show the same keyboard again as
  // number 1.
  EXPECT_EQ(rawinput_keyboard_name(1), nullptr);
  fixture.key(keyboard, KEY_A, 1);
  rawinput_poll();
  // One event, not two: the first start's window no longer receives input.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key.key, KEY_A);
}

TEST_F(RawInputSource, RefusedCallback) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rawinput_init(nullptr), -1);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The number after the file name is matched by pattern, so the test does not depend on where the
  // report stands in the source.
  EXPECT_TRUE(std::regex_match(errors, std::regex("src/input/windows/rawinput:[0-9]+ rawinput_init: callback is NULL\n")))
      << errors;
  EXPECT_EQ(source_window(), nullptr);
}

// Someone else's class of the same name: the source cannot have its window,
// so it does not start, and leaves that class alone.
TEST_F(RawInputSource, WindowSetUpFails) {
  fixture.add(kotest::keyboard_device("Keyboard"));
  WNDCLASSEXA taken{};
  taken.cbSize = sizeof taken;
  taken.lpfnWndProc = DefWindowProcA;
  // The program's own module: class names are kept per module, so the clash needs the same one.
  taken.hInstance = GetModuleHandleA(nullptr);
  taken.lpszClassName = "RawInputCatcher";
  ASSERT_NE(RegisterClassExA(&taken), 0);
  const std::string report = stderr_of([] { EXPECT_EQ(rawinput_init(record_event), -1); });
  EXPECT_EQ(message_of(report),
            "init_event_queue: RegisterClassEx failed with error: " + system_text(ERROR_CLASS_ALREADY_EXISTS) + "\n");
  EXPECT_EQ(source_window(), nullptr);
  // The failed start keeps no names either, although a keyboard was there to be found.
  EXPECT_EQ(rawinput_keyboard_name(0), nullptr);
  // Stopping after the failed start must not unregister a class the source never registered; the
  // next line succeeds only if it is still there. It also frees the name for other tests in this
  // process.
  rawinput_quit();
  EXPECT_TRUE(UnregisterClassA("RawInputCatcher", GetModuleHandleA(nullptr))) << "the source left it alone";
}

// A keyboard unplugged after the source listed it, before the source's window
// receives input: it is reported and left out, and the numbers close up. The
// moment is caught through a device whose name is a FIFO that this test
// serves: each listing of the devices waits for it, and the first listing
// after the window exists is the registration's.
TEST_F(RawInputSource, AKeyboardGoneBeforeTheRegistrationIsLeftOutWithAReport) {
  // Listed first, so that the registration waits for it before it looks at the keyboards.
  const unsigned decoy = fixture.add(kotest::power_button_device("Decoy"));
  const unsigned gone = fixture.add(kotest::keyboard_device("Gone Keyboard"));
  const unsigned stays = fixture.add(kotest::keyboard_device("Staying Keyboard"));
  const std::string name_file = fixture.root() + "/sys/class/input/event" + std::to_string(decoy) + "/device/name";
  // mkfifo fails on an existing path, so the plain file goes first.
  ASSERT_EQ(unlink(name_file.c_str()), 0);
  ASSERT_EQ(mkfifo(name_file.c_str(), 0600), 0);
  // Atomic because the server reads it while this thread sets it. The plain flag below is written
  // by the server alone and read here only after the join.
  std::atomic<bool> finished{false};
  bool unplugged_at_registration = false;
  std::thread server([&] {
    // A listing may close the name before the write: that is no failure here,
    // the open alone is the cue, so the write must not raise SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked for this thread only; a write without a reader then fails with EPIPE instead of
    // ending the program.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      const int fd = open(name_file.c_str(), O_WRONLY | O_CLOEXEC); // until a listing opens it
      if (fd < 0 || finished) {
        if (fd >= 0) {
          close(fd);
        }
        return;
      }
      // Discovery lists the devices before the window exists and passes unchanged. At the first
      // listing with a window, the reader is still waiting for the name, so the keyboard is gone
      // before the listing moves on.
      if (!unplugged_at_registration && source_window() != nullptr) {
        fixture.unplug(gone);
        unplugged_at_registration = true;
      }
      const ssize_t written = write(fd, "Decoy", 5);
      EXPECT_TRUE(written == 5 || (written < 0 && errno == EPIPE)) << std::strerror(errno);
      // Gives the reader its end of file, and makes the next open wait for the next listing.
      close(fd);
    }
  });
  const std::string reports = stderr_of([] { EXPECT_EQ(rawinput_init(record_event), 0); });
  // Set before the open below, which releases the server from its own open: it then finds the flag
  // and returns. O_NONBLOCK lets the reading side open without waiting for a writer.
  finished = true;
  const int unblock = open(name_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  server.join();
  // Kept open until the server has ended, since the server's open needs a reader to return.
  close(unblock);
  ASSERT_EQ(unlink(name_file.c_str()), 0);
  // A plain file again: nobody serves the FIFO any more, and a later listing would block on it.
  kotest::write_tree_file(name_file, "Decoy");

  ASSERT_TRUE(unplugged_at_registration);
  EXPECT_EQ(message_of(reports), "init_event_queue: the keyboard Gone Keyboard is gone\n") << reports;
  EXPECT_STREQ(rawinput_keyboard_name(0), "Staying Keyboard");
  EXPECT_EQ(rawinput_keyboard_name(1), nullptr);
  fixture.key(stays, KEY_S, 1);
  rawinput_poll();
  ASSERT_EQ(events.size(), 1u);
  // The events follow the closed-up numbering too: the second keyboard added now reports as 0.
  EXPECT_EQ(events[0].key.which, 0);
  EXPECT_EQ(events[0].key.key, KEY_S);
}

} // namespace
