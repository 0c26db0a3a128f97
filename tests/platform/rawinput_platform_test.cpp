// Raw input of the Win32 layer over evdev fixture devices.
#include <windows.h>

#include <koinput/mkb_source.h>

#include "support/raw_window.hpp"
#include "support/reports.hpp"
#include "support/evdev_fixture.hpp"

#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

using kotest::EvdevFixture;
using kotest::RawWindow;
using namespace std::chrono_literals;

input_event ev(uint16_t type, uint16_t code, int32_t value) { return EvdevFixture::ev(type, code, value); }

// Asks twice: a null buffer makes the call return 0 and write the number of devices to count, then
// the second call fills a list of that size and returns how many entries it copied.
std::vector<RAWINPUTDEVICELIST> device_list() {
  UINT count = 0;
  EXPECT_EQ(GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)), 0u);
  std::vector<RAWINPUTDEVICELIST> list(count);
  EXPECT_EQ(GetRawInputDeviceList(list.data(), &count, sizeof(RAWINPUTDEVICELIST)), count);
  return list;
}

// Same two-step query as for the list. The size counts the terminator, which the last checks
// confirm and strip. The '?' fill makes a terminator that was never written show up, since a
// string filled with zeros would hide it.
std::string device_name(HANDLE device) {
  UINT size = 0;
  EXPECT_EQ(GetRawInputDeviceInfoA(device, RIDI_DEVICENAME, nullptr, &size), 0u);
  std::string name(size, '?');
  EXPECT_EQ(GetRawInputDeviceInfoA(device, RIDI_DEVICENAME, name.data(), &size), size);
  EXPECT_EQ(name.back(), '\0');
  name.pop_back();
  return name;
}

// CPU time of the calling thread, not elapsed time: a thread asleep in a wait adds next to
// nothing, while one that keeps waking up adds nearly all of the time that passes.
int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

TEST(RawInputDevices, ListedByKindInEventOrder) {
  EvdevFixture fixture;
  fixture.add(kotest::keyboard_device("Keyboard", 0x046D, 0xC31C));
  fixture.add(kotest::mouse_device("Mouse", 0x046D, 0xC077));
  fixture.add(kotest::power_button_device("Power Button"));
  kotest::EvdevDevice both = kotest::keyboard_device("Combo");
  // Relative axes on a keyboard make one evdev node both a keyboard and a mouse, so the four nodes
  // added here give five list entries.
  both.rels = {REL_X, REL_Y};
  fixture.add(both);

  const auto list = device_list();
  ASSERT_EQ(list.size(), 5u);
  // Entries follow the node numbers, and the combined node event3 fills the last two places, its
  // keyboard half first.
  const DWORD types[] = {RIM_TYPEKEYBOARD, RIM_TYPEMOUSE, RIM_TYPEHID, RIM_TYPEKEYBOARD, RIM_TYPEMOUSE};
  std::set<HANDLE> handles;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].dwType, types[i]) << i;
    handles.insert(list[i].hDevice);
  }
  EXPECT_EQ(handles.size(), 5u) << "every device has its own handle";
  // This enumerates a second time, so it shows that a handle belongs to the device and is not made
  // anew for each list.
  EXPECT_EQ(device_list()[2].hDevice, list[2].hDevice) << "handles are stable";

  // The name is put together from vendor and product as four hex digits each, the event node, and
  // a GUID that differs between keyboard, mouse and other devices.
  EXPECT_EQ(device_name(list[0].hDevice), "\\\\?\\INPUT#VID_046D&PID_C31C#event0#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}");
  EXPECT_EQ(device_name(list[1].hDevice), "\\\\?\\INPUT#VID_046D&PID_C077#event1#{378de44c-56ef-11d1-bc8c-00a0c91405dd}");
  EXPECT_EQ(device_name(list[2].hDevice), "\\\\?\\INPUT#VID_0000&PID_0001#event2#{4d1e55b2-f16f-11cf-88cb-001111000030}");
}

TEST(RawInputDevices, CallErrors) {
  EvdevFixture fixture;
  fixture.add(kotest::keyboard_device("Keyboard"));
  fixture.add(kotest::mouse_device("Mouse"));
  // Room for one entry while two devices exist: the call must fail and overwrite count with the
  // needed 2, so that a caller can grow its buffer and ask again.
  UINT count = 1;
  RAWINPUTDEVICELIST one[1];
  EXPECT_EQ(GetRawInputDeviceList(one, &count, sizeof(RAWINPUTDEVICELIST)), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 2u);
  // The last argument has to match the size of the structure; a wrong one is refused even for a
  // pure count query with no buffer.
  EXPECT_EQ(GetRawInputDeviceList(nullptr, &count, 4), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  const HANDLE keyboard = device_list()[0].hDevice;
  char small[8];
  UINT size = sizeof small;
  EXPECT_EQ(GetRawInputDeviceInfoA(keyboard, RIDI_DEVICENAME, small, &size), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A failed call reports the full length needed. The helper has stripped the terminator from its
  // result, hence the 1 added here.
  EXPECT_EQ(size, device_name(keyboard).size() + 1);
  EXPECT_EQ(GetRawInputDeviceInfoA(reinterpret_cast<HANDLE>(0x4), RIDI_DEVICENAME, nullptr, &size),
            static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  RawWindow window(false);
  // Each row is an array of one entry, so that it decays to the pointer the call takes. The fields
  // are usage page, usage, flags and target window.
  const RAWINPUTDEVICE refused[][1] = {
      {{1, 4, 0, window.hwnd()}},                       // joysticks: evdev gives no HID reports
      {{1, 6, 0, nullptr}},                             // no target, no focus to follow
      {{1, 6, RIDEV_REMOVE, window.hwnd()}},            // a removal names no window
      {{1, 6, 0, reinterpret_cast<HWND>(0x12340)}},     // no such window
      {{1, 6, RIDEV_NOLEGACY | 0x8000, window.hwnd()}}, // unknown flag
  };
  for (const auto &entry : refused) {
    EXPECT_FALSE(RegisterRawInputDevices(entry, 1, sizeof(RAWINPUTDEVICE))) << entry[0].usUsage;
  }
}

// Members are built in the order they are declared: both devices exist before the window is made,
// and the window is destroyed before the fixture under it. The keyboard is added first and so is
// entry 0 of the device list.
class RawInputRecords : public ::testing::Test {
protected:
  EvdevFixture fixture;
  unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  unsigned mouse = fixture.add(kotest::mouse_device("Mouse"));
  RawWindow window;
};

TEST_F(RawInputRecords, KeysBecomeSet1MakeCodes) {
  // Sends the bare event without the report that ends a frame. The empty frame after the check
  // supplies that report and releases this key press as the first record.
  fixture.send(keyboard, {ev(EV_KEY, KEY_A, 1)});
  EXPECT_TRUE(window.take().empty()) << "nothing before the frame ends";
  fixture.frame(keyboard, {});
  // Value 2 is evdev's autorepeat. Set 1 has no separate code for it, so it must look like another
  // press.
  fixture.frame(keyboard, {ev(EV_KEY, KEY_A, 2)});
  // One frame may carry several keys; each becomes a record of its own, in the order of the
  // events.
  fixture.frame(keyboard, {ev(EV_KEY, KEY_A, 0), ev(EV_KEY, KEY_RIGHTCTRL, 1)});
  fixture.frame(keyboard, {ev(EV_KEY, KEY_PAUSE, 1), ev(EV_KEY, KEY_PAUSE, 0), ev(EV_KEY, KEY_MACRO, 1)});

  const auto records = window.take();
  // Right Ctrl and Pause share make code 0x1D and differ only in the E0 and E1 flags, so code and
  // flags have to be compared together. Seven key events give six records, as the last one is
  // dropped.
  const struct {
    USHORT make_code;
    USHORT flags;
    UINT message;
  } expected[] = {
      {0x1E, RI_KEY_MAKE, WM_KEYDOWN},              {0x1E, RI_KEY_MAKE, WM_KEYDOWN}, // the repeat is a further make
      {0x1E, RI_KEY_BREAK, WM_KEYUP},               {0x1D, RI_KEY_E0, WM_KEYDOWN},
      {0x1D, RI_KEY_E1, WM_KEYDOWN},                {0x1D, RI_KEY_E1 | RI_KEY_BREAK, WM_KEYUP},
  };
  ASSERT_EQ(records.size(), std::size(expected)) << "KEY_MACRO has no make code";
  const HANDLE device = device_list()[0].hDevice;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].header.dwType, static_cast<DWORD>(RIM_TYPEKEYBOARD));
    // The size is that of the header plus the keyboard part, not sizeof(RAWINPUT), whose union has
    // room for the larger mouse part.
    EXPECT_EQ(records[i].header.dwSize, sizeof(RAWINPUTHEADER) + sizeof(RAWKEYBOARD));
    EXPECT_EQ(records[i].header.hDevice, device);
    EXPECT_EQ(records[i].data.keyboard.MakeCode, expected[i].make_code) << i;
    EXPECT_EQ(records[i].data.keyboard.Flags, expected[i].flags) << i;
    EXPECT_EQ(records[i].data.keyboard.Message, expected[i].message) << i;
  }
}

TEST_F(RawInputRecords, MouseFrames) {
  // Motion on one axis adds up within a frame, 5 + 2 = 7 for x, and the button changes of the
  // frame share the same record as combined flags.
  fixture.frame(mouse, {ev(EV_REL, REL_X, 5), ev(EV_REL, REL_Y, -3), ev(EV_REL, REL_X, 2), ev(EV_KEY, BTN_LEFT, 1),
                        ev(EV_KEY, BTN_SIDE, 0)});
  // One notch is 120 units, so these are -240 and 120. A record has a single data field for both
  // wheels, so this frame has to split into two records.
  fixture.frame(mouse, {ev(EV_REL, REL_WHEEL, -2), ev(EV_REL, REL_HWHEEL, 1)});
  // With hi-res wheel events the detent event beside them must not count again.
  fixture.frame(mouse, {ev(EV_REL, REL_WHEEL_HI_RES, 60)});
  // Only the 60 counts here; adding the notch beside it would give 60 + 120 = 180.
  fixture.frame(mouse, {ev(EV_REL, REL_WHEEL_HI_RES, 60), ev(EV_REL, REL_WHEEL, 1)});
  // 1000 notches are 120000 units, beyond the 32767 that a SHORT holds. This frame has no hi-res
  // event, so its notches count although earlier frames of the same device had some.
  fixture.frame(mouse, {ev(EV_REL, REL_WHEEL, 1000)}); // saturates instead of wrapping
  // A repeat value is neither a press nor a release, and raw mouse flags have no bit for BTN_TASK.
  // The frame ends up empty and must give no record at all, which the count of six below confirms.
  fixture.frame(mouse, {ev(EV_KEY, BTN_RIGHT, 2), ev(EV_KEY, BTN_TASK, 1)}); // nothing a raw mouse carries

  const auto records = window.take();
  const struct {
    USHORT button_flags;
    SHORT button_data;
    LONG x;
    LONG y;
  } expected[] = {
      {RI_MOUSE_LEFT_BUTTON_DOWN | RI_MOUSE_BUTTON_4_UP, 0, 7, -3},
      {RI_MOUSE_WHEEL, -240, 0, 0},
      {RI_MOUSE_HWHEEL, 120, 0, 0},
      {RI_MOUSE_WHEEL, 60, 0, 0},
      {RI_MOUSE_WHEEL, 60, 0, 0},
      {RI_MOUSE_WHEEL, 32767, 0, 0},
  };
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    const RAWMOUSE &m = records[i].data.mouse;
    EXPECT_EQ(records[i].header.dwType, static_cast<DWORD>(RIM_TYPEMOUSE));
    EXPECT_EQ(m.usFlags, MOUSE_MOVE_RELATIVE);
    EXPECT_EQ(m.usButtonFlags, expected[i].button_flags) << i;
    // The field is unsigned in RAWMOUSE but carries a signed wheel distance; without the cast -240
    // would read as 65296.
    EXPECT_EQ(static_cast<SHORT>(m.usButtonData), expected[i].button_data) << i;
    EXPECT_EQ(m.lLastX, expected[i].x) << i;
    EXPECT_EQ(m.lLastY, expected[i].y) << i;
  }
}

TEST_F(RawInputRecords, DroppedEventsLoseTheirFrameOnly) {
  // SYN_DROPPED spoils everything up to and including the next report: the 9 before it, the 8
  // after it and the Y of 4 in the following frame. The frame after that is whole again, so the
  // one record has x 0 and y 1; leaked motion would show up in either sum.
  fixture.send(mouse, {ev(EV_REL, REL_X, 9), ev(EV_SYN, SYN_DROPPED, 0), ev(EV_REL, REL_X, 8)});
  fixture.frame(mouse, {ev(EV_REL, REL_Y, 4)});
  fixture.frame(mouse, {ev(EV_REL, REL_Y, 1)});
  const auto records = window.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data.mouse.lLastX, 0);
  EXPECT_EQ(records[0].data.mouse.lLastY, 1);
}

TEST(RawInputNodes, AbsolutePointerOverASocketWithAnEventCutInTwo) {
  EvdevFixture fixture;
  kotest::EvdevDevice tablet = kotest::mouse_device("Tablet");
  tablet.abs = {ABS_X, ABS_Y};
  tablet.socket = true;
  const unsigned node = fixture.add(tablet);
  RawWindow window;
  // ABS_Y has not been sent yet, so the record's y is expected to be 0.
  fixture.frame(node, {ev(EV_ABS, ABS_X, 300), ev(EV_KEY, BTN_LEFT, 1)});
  auto records = window.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data.mouse.usFlags, MOUSE_MOVE_ABSOLUTE);
  EXPECT_EQ(records[0].data.mouse.usButtonFlags, RI_MOUSE_LEFT_BUTTON_DOWN);
  EXPECT_EQ(records[0].data.mouse.lLastX, 300) << "no range known: the value as it is";
  EXPECT_EQ(records[0].data.mouse.lLastY, 0);

  const input_event frame[] = {ev(EV_ABS, ABS_Y, 400), ev(EV_SYN, SYN_REPORT, 0)};
  const auto *bytes = reinterpret_cast<const char *>(frame);
  // The cut falls 5 bytes into the closing report. With the 24-byte events of 64-bit Linux that is
  // 29 bytes first and 19 later. The reader has a complete Y event by then but no end of frame, so
  // it must give no record and keep the 5 bytes to join with the rest.
  const size_t cut = sizeof(input_event) + 5;
  fixture.send_bytes(node, bytes, cut);
  EXPECT_TRUE(window.take().empty());
  fixture.send_bytes(node, bytes + cut, sizeof frame - cut);
  records = window.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].data.mouse.usFlags, MOUSE_MOVE_ABSOLUTE);
  // Button flags tell changes, not state: the left button is still down from the first frame, yet
  // nothing about it is repeated.
  EXPECT_EQ(records[0].data.mouse.usButtonFlags, 0);
  // The frame brought only Y, so x has to be remembered from the frame before.
  EXPECT_EQ(records[0].data.mouse.lLastX, 300) << "an absolute record carries both coordinates";
  EXPECT_EQ(records[0].data.mouse.lLastY, 400);
}

TEST_F(RawInputRecords, QueuedInputWakesWaitsAndShowsInTheQueueStatus) {
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), 0u);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_RAWINPUT), WAIT_TIMEOUT);
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    fixture.key(keyboard, KEY_B, 1);
  });
  const auto start = std::chrono::steady_clock::now();
  // With no handles in the list, WAIT_OBJECT_0 plus a count of 0 means that input has come. The
  // time limit below shows that the input itself ended the wait, long before the 5 seconds were
  // over.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_RAWINPUT), WAIT_OBJECT_0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  writer.join();
  // Raw keyboard input does not count as QS_KEY. Asking for that other kind is also no look at the
  // raw input, which the wait two lines on still finds new.
  EXPECT_EQ(GetQueueStatus(QS_KEY), 0u);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, 0), WAIT_TIMEOUT) << "only when asked for";
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_RAWINPUT), WAIT_OBJECT_0) << "a wait is no look";

  // GetQueueStatus is a look: the input stays queued (high word) but is no
  // longer new (low word), and wakes no wait.
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(QS_RAWINPUT, QS_RAWINPUT)));
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), static_cast<DWORD>(MAKELONG(0, QS_RAWINPUT)));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_RAWINPUT), WAIT_TIMEOUT);

  // Another thread's waits do not see this thread's input.
  DWORD other = 0;
  // Input belongs to the queue of the thread that owns the window. The join comes before the
  // check, so the result is written by the time it is read.
  std::thread([&] { other = GetQueueStatus(QS_RAWINPUT); }).join();
  EXPECT_EQ(other, 0u);

  // PeekMessage is a look too, even one that leaves the input where it is.
  fixture.key(keyboard, KEY_B, 0);
  // One new record is enough to wake the wait again, although an older one that has been looked at
  // is still queued.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_RAWINPUT), WAIT_OBJECT_0);
  MSG msg;
  EXPECT_TRUE(PeekMessageA(&msg, window.hwnd(), 0, 0, PM_NOREMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_RAWINPUT), WAIT_TIMEOUT);
  fixture.key(keyboard, KEY_B, 1);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_RAWINPUT), WAIT_OBJECT_0);

  // Press, release and press are all still there: neither the waits nor the peek removed anything.
  // Taking them empties the queue, and both halves of the status drop to 0.
  EXPECT_EQ(window.take().size(), 3u);
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), 0u);
}

TEST_F(RawInputRecords, RecordLivesUntilDispatched) {
  fixture.key(keyboard, KEY_C, 1);
  MSG msg;
  // A null window means any window of this thread, and the message range picks out WM_INPUT. The
  // message stays queued for the removing peek further down.
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_INPUT, WM_INPUT, PM_NOREMOVE));
  EXPECT_EQ(msg.hwnd, window.hwnd());
  EXPECT_EQ(msg.wParam, static_cast<WPARAM>(RIM_INPUT));
  // Registered raw input must not bring ordinary key messages with it, and a filter that leaves
  // WM_INPUT out must not return it or remove it.
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_KEYDOWN, WM_KEYUP, PM_REMOVE));
  // Takes the message off the queue; the record behind lParam has to outlive that, as the reads
  // below all come after it.
  ASSERT_TRUE(PeekMessageA(&msg, window.hwnd(), 0, 0, PM_REMOVE));
  const auto input = reinterpret_cast<HRAWINPUT>(msg.lParam);

  UINT size = 0;
  EXPECT_EQ(GetRawInputData(input, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)), 0u);
  EXPECT_EQ(size, sizeof(RAWINPUTHEADER) + sizeof(RAWKEYBOARD));
  RAWINPUTHEADER header{};
  size = sizeof header;
  // Reading does not use the record up: the size, the header and the failing calls all go through
  // the same handle.
  EXPECT_EQ(GetRawInputData(input, RID_HEADER, &header, &size, sizeof(RAWINPUTHEADER)), sizeof header);
  EXPECT_EQ(header.dwType, static_cast<DWORD>(RIM_TYPEKEYBOARD));
  RAWINPUT record{};
  // The buffer is large enough, but the size given covers just the header, and it is the stated
  // size that must decide.
  size = sizeof(RAWINPUTHEADER);
  EXPECT_EQ(GetRawInputData(input, RID_INPUT, &record, &size, sizeof(RAWINPUTHEADER)), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetRawInputData(input, RID_INPUT, nullptr, &size, 8), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The list of received messages is shared by the whole class, so it is emptied to leave only
  // what the dispatch delivers.
  kotest::RawWindow::received().clear();
  DispatchMessageA(&msg);
  EXPECT_EQ(kotest::RawWindow::received(), std::vector<UINT>{WM_INPUT});
  // Even the size query that worked before the dispatch fails now, so a handler must read its
  // record before it returns.
  EXPECT_EQ(GetRawInputData(input, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)), static_cast<UINT>(-1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(RawInputRegistration, RemovalAndDestroyedWindowsStopTheRecords) {
  EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  const unsigned mouse = fixture.add(kotest::mouse_device("Mouse"));
  RawWindow window;
  // A removal names the usage, here 6 for keyboards, and leaves the target null. The mouse
  // registration must survive it, so the key below gives no record and the motion gives one.
  const RAWINPUTDEVICE no_keyboards[] = {{1, 6, RIDEV_REMOVE, nullptr}};
  ASSERT_TRUE(RegisterRawInputDevices(no_keyboards, 1, sizeof(RAWINPUTDEVICE)));
  fixture.key(keyboard, KEY_D, 1);
  fixture.frame(mouse, {ev(EV_REL, REL_X, 1)});
  const auto records = window.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].header.dwType, static_cast<DWORD>(RIM_TYPEMOUSE));

  {
    RawWindow doomed(false);
    // A usage has one target at a time, so registering mice for this window takes them away from
    // the first one.
    const RAWINPUTDEVICE mice[] = {{1, 2, 0, doomed.hwnd()}};
    ASSERT_TRUE(RegisterRawInputDevices(mice, 1, sizeof(RAWINPUTDEVICE)));
    fixture.frame(mouse, {ev(EV_REL, REL_X, 1)});
    MSG msg;
    // Peeking without removal leaves the record queued, so the window is destroyed with input
    // pending, which the check after the block needs.
    EXPECT_TRUE(PeekMessageA(&msg, doomed.hwnd(), 0, 0, PM_NOREMOVE)) << "the newer registration took the mice";
    EXPECT_TRUE(DestroyWindow(doomed.hwnd()));
  }
  MSG msg;
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) << "a destroyed window's records go with it";
  // The mice do not fall back to the first window when their newer target is gone; no window is
  // registered for them any more.
  fixture.frame(mouse, {ev(EV_REL, REL_X, 1)});
  EXPECT_EQ(GetQueueStatus(QS_RAWINPUT), 0u) << "and its registration too";
  EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(window.take().empty());
}

TEST(RawInputNodes, AVanishedDeviceIsReportedOnceAndNoLongerPolled) {
  EvdevFixture fixture;
  const unsigned gone = fixture.add(kotest::keyboard_device("Gone Keyboard"));
  const unsigned stays = fixture.add(kotest::mouse_device("Mouse"));
  RawWindow window;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ::testing::internal::CaptureStderr();
  // The 300 ms between the unplugging and the event are the time under test: if the dead node were
  // still polled, its end of file would be ready at once, again and again.
  std::thread unplugger([&] {
    std::this_thread::sleep_for(20ms);
    fixture.unplug(gone);
    std::this_thread::sleep_for(300ms);
    SetEvent(event);
  });
  const int64_t cpu_before = thread_cpu_ns();
  DWORD result;
  // With one handle in the list, WAIT_OBJECT_0 + 1 means woken by input and WAIT_OBJECT_0 means
  // the event. Wakeups by input are skipped here, so a busy loop shows in the CPU time rather than
  // in the result.
  do {
    result = MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_RAWINPUT);
  } while (result == WAIT_OBJECT_0 + 1);
  const int64_t cpu_used = thread_cpu_ns() - cpu_before;
  unplugger.join();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // The wait lasts about 320 ms. Spinning through it would cost most of that, sleeping far less
  // than this limit of 100 ms.
  EXPECT_LT(cpu_used, 100'000'000) << "the wait kept waking up";
  // One report line of the common form.
  EXPECT_TRUE(errors.starts_with("src/platform/linux/rawinput:")) << errors;
  // The fixture's node is a FIFO: its end reads as the end of the file.
  EXPECT_EQ(message_of(errors), "read_node: " + fixture.root() + "/dev/input/event0 (Gone Keyboard) is gone: end of file\n")
      << errors;

  fixture.frame(stays, {ev(EV_REL, REL_Y, 2)});
  EXPECT_EQ(window.take().size(), 1u) << "the other devices go on";
  CloseHandle(event);
}

TEST(RawInputNodes, ANodeThatCannotBeOpenedIsReportedAndTheOthersWork) {
  EvdevFixture fixture;
  const unsigned missing = fixture.add(kotest::keyboard_device("Locked Keyboard"));
  const unsigned mouse = fixture.add(kotest::mouse_device("Mouse"));
  const std::string node = fixture.root() + "/dev/input/event" + std::to_string(missing);
  // The node vanishes after the fixture has added it, so the device is still known by name but
  // opening it fails.
  ASSERT_EQ(unlink(node.c_str()), 0);
  ::testing::internal::CaptureStderr();
  {
    // Making the window registers for raw input and opens the nodes, so the capture has to be
    // running before this line and can end right after it.
    RawWindow window;
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(errors.starts_with("src/platform/linux/rawinput:")) << errors;
    EXPECT_EQ(message_of(errors), "apply_targets: cannot open " + node + " (Locked Keyboard): No such file or directory\n");
    fixture.frame(mouse, {ev(EV_REL, REL_X, 3)});
    EXPECT_EQ(window.take().size(), 1u);
  }
}

// The layer's evdev-to-set-1 table and the source's set-1-to-key tables are
// written apart; a wrong entry in either shows as a key that comes back as
// another. Two evdev keys are the same physical key under another evdev name.
TEST(RawInputKeys, EveryTranslatedKeyComesBackAsItself) {
  // Maps the second evdev name of a key to the one that comes back from its make code, as a make
  // code can lead back to just one of the two.
  const std::map<uint16_t, uint16_t> same_key = {{KEY_SYSRQ, KEY_PRINT}, {KEY_STOPCD, KEY_STOP}};
  EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Keyboard"));
  RawWindow window;
  std::set<uint16_t> translated;
  for (uint16_t key = 0; key < KEY_CNT; ++key) {
    if (key >= BTN_MISC && key < KEY_OK) {
      continue; // buttons are mouse business
    }
    // Press and release go in one frame, so no key stays down for the next round and each
    // translated key gives exactly two records.
    fixture.frame(keyboard, {ev(EV_KEY, key, 1), ev(EV_KEY, key, 0)});
    const auto records = window.take();
    // Keys without a make code are passed over here; whether one is missing by mistake shows in
    // the reverse check at the end.
    if (records.empty()) {
      continue;
    }
    ASSERT_EQ(records.size(), 2u) << key;
    const RAWKEYBOARD &make = records[0].data.keyboard;
    const auto found = same_key.find(key);
    const uint16_t expected = found != same_key.end() ? found->second : key;
    // For example KEY_A, evdev key 30, gives make code 0x1E with no prefix flag, which must lead
    // back to 30.
    EXPECT_EQ(mkb_scancode_to_key(make.Flags, make.MakeCode), expected)
        << "evdev key " << key << " make code " << make.MakeCode << " flags " << make.Flags;
    // The release has to repeat the E0 or E1 flag of its press, or it would name another key.
    EXPECT_EQ(records[1].data.keyboard.Flags, make.Flags | RI_KEY_BREAK);
    // Stores the name that comes back rather than the one sent, because the reverse check looks up
    // names of that sort.
    translated.insert(expected);
  }
  // And the other way: every key that a make code names is reachable from evdev.
  for (uint16_t flags : {0, RI_KEY_E0, RI_KEY_E1}) {
    for (uint16_t make_code = 0; make_code <= 0xFF; ++make_code) {
      // A result of 0 means that the make code names no key under these flags, so there is nothing
      // to reach.
      const uint16_t key = mkb_scancode_to_key(flags, make_code);
      EXPECT_TRUE(key == 0 || translated.contains(key)) << "key " << key << " from make code " << make_code;
    }
  }
}

} // namespace
