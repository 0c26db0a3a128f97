/*
 * Starts, stops and queries whichever keyboard and mouse source the input core picked, and turns
 * raw scancodes into key codes. Init records the choice in mkb_source, and the later grab, quit
 * and name calls branch on it. Scancode lookup uses none of that state: it reads two tables built
 * at compile time from short pair lists.
 */
#include <windows.h>

#include <koinput/kopoll.h>
#include <koinput/mkb_source.h>
#include <koinput/rawinput.h>
#include <koinput/sdlinput.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace {

struct ScancodeKey {
  uint8_t make_code;
  uint8_t key;
};

// Make codes sent with the E0 prefix.
constexpr ScancodeKey e0_keys[] = {
    {0x10, 165}, {0x19, 163}, {0x1C, 96},  {0x1D, 97},  {0x20, 113}, {0x21, 140}, {0x22, 164}, {0x24, 128},
    {0x2E, 114}, {0x30, 115}, {0x32, 172}, {0x35, 98},  {0x37, 210}, {0x38, 100}, {0x47, 102}, {0x48, 103},
    {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110}, {0x53, 111},
    {0x5B, 125}, {0x5C, 126}, {0x5D, 127}, {0x5E, 116}, {0x5F, 142}, {0x63, 143}, {0x65, 217}, {0x66, 156},
    {0x67, 173}, {0x69, 159}, {0x6A, 158}, {0x6B, 157}, {0x6C, 155}, {0x6D, 226},
};
static_assert(std::size(e0_keys) == 38, "E0 make codes");

// Make codes above 0x53 without a prefix; below that, set 1 and the key codes agree.
constexpr ScancodeKey plain_keys[] = {
    {0x54, 210}, {0x56, 86},  {0x57, 87},  {0x58, 88},  {0x59, 117}, {0x5C, 95},  {0x64, 183}, {0x65, 184},
    {0x66, 185}, {0x67, 186}, {0x68, 187}, {0x69, 188}, {0x6A, 189}, {0x6B, 190}, {0x6C, 191}, {0x6D, 192},
    {0x6E, 193}, {0x70, 93},  {0x73, 89},  {0x76, 194}, {0x77, 91},  {0x78, 90},  {0x79, 92},  {0x7B, 94},
    {0x7D, 124}, {0x7E, 121}, {0xF1, 123}, {0xF2, 122},
};
static_assert(std::size(plain_keys) == 28, "plain make codes above 0x53");

using ScancodeTable = std::array<uint8_t, 256>;

// A repeated make code would let make_table overwrite the earlier pair unnoticed; here it stops
// the build instead.
template <size_t N> constexpr bool make_codes_unique(const ScancodeKey (&entries)[N]) {
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (entries[j].make_code == entries[i].make_code) {
        return false;
      }
    }
  }
  return true;
}
static_assert(make_codes_unique(e0_keys) && make_codes_unique(plain_keys), "one key per make code");

template <size_t N> constexpr ScancodeTable make_table(const ScancodeKey (&entries)[N]) {
  // Zero-filled, so a make code without a pair gives 0, no key.
  ScancodeTable table{};
  for (const ScancodeKey &entry : entries) {
    table[entry.make_code] = entry.key;
  }
  return table;
}

constexpr ScancodeTable e0_table = make_table(e0_keys);
constexpr ScancodeTable plain_table = make_table(plain_keys);
static_assert(e0_table.size() == 256 && plain_table.size() == 256, "one entry per make code");

constexpr uint16_t pause_key = 119;
constexpr uint16_t pause_make_code = 0x1D;
constexpr uint16_t last_identity_code = 0x53;

} // namespace

extern "C" uint16_t mkb_scancode_to_key(uint16_t flags, uint16_t make_code) {
  // The tables end at index 255, so this check must precede the lookups.
  if (make_code > 0xFF) {
    return 0;
  }
  // The prefix decides the key: 0x1D is 29 (LCTRL) alone, 97 (RCTRL) with E0 and 119 (PAUSE) with
  // E1.
  if ((flags & RI_KEY_E0) != 0) {
    return e0_table[make_code];
  }
  if ((flags & RI_KEY_E1) != 0) {
    return make_code == pause_make_code ? pause_key : 0;
  }
  // plain_table holds 0 for these codes, so they must return here: 0x1E is 30, the key "a".
  if (make_code <= last_identity_code) {
    return make_code;
  }
  return plain_table[make_code];
}

namespace {

uint8_t mkb_source;

// ShowCursor moves a display counter; the cursor shows while it is 0 or more.
// A few steps bring it to the wanted side however far it was moved before.
void show_cursor(bool visible) {
  for (int step = 0; step < 10; ++step) {
    // ShowCursor returns the counter after its step: hiding from 2 gives 1, 0, -1 and stops at the
    // third call.
    const int counter = ShowCursor(visible ? TRUE : FALSE);
    if (visible ? counter >= 0 : counter < 0) {
      return;
    }
  }
}

void release_cursor() {
  ClipCursor(nullptr);
  show_cursor(true);
}

// Finding the window for source 2 also turns on SDL's relative mouse mode, so this belongs only to
// the start of a grab.
HWND source_window() {
  if (mkb_source == 1) {
    return FindWindowA("RawInputCatcher", "RawInputMsgWindow");
  }
  if (mkb_source == 2) {
    sdlinput_set_relative_mouse(1);
    return FindWindowA(nullptr, SDLINPUT_WINDOW_TITLE);
  }
  return nullptr;
}

} // namespace

extern "C" int mkb_source_init(uint8_t source, koinput_event_callback callback) {
  if (callback == nullptr) {
    std::fputs("callback cannot be NULL\n", stderr);
    return -1;
  }
  // The SDL source always serves the joysticks; with source 2 also the keyboard and mouse.
  if (sdlinput_init(source, callback) < 0) {
    return -1;
  }
  // Set before raw input starts, so that mkb_source_quit_keeping also calls rawinput_quit after a
  // failed rawinput_init. Nothing is undone here; that call does the undoing.
  mkb_source = source;
  if (source == 1 && rawinput_init(callback) < 0) {
    return -1;
  }
  // Without the raw input window this pumps the thread's whole message queue.
  kopoll_set_rawinput_callback(rawinput_poll);
  return 0;
}

extern "C" void mkb_source_quit(void) { mkb_source_quit_keeping(0); }

extern "C" void mkb_source_quit_keeping(int kept) {
  release_cursor();
  // Relative mode is switched off while SDL still runs, since sdlinput_quit_keeping ends with
  // SDL_Quit.
  if (mkb_source == 2) {
    sdlinput_set_relative_mouse(0);
  }
  if (mkb_source == 1) {
    rawinput_quit();
  }
  sdlinput_quit_keeping(kept);
}

extern "C" void mkb_source_grab(int mode) {
  if (mode != 1) {
    release_cursor();
    if (mkb_source == 2) {
      sdlinput_set_relative_mouse(0);
    }
    return;
  }
  HWND window = source_window();
  if (window == nullptr) {
    return;
  }
  // Restoring activates the window, and the rectangle is read only afterwards because a minimized
  // window does not report its place on the screen.
  ShowWindow(window, SW_MINIMIZE);
  ShowWindow(window, SW_RESTORE);
  RECT rect;
  if (GetWindowRect(window, &rect)) {
    ClipCursor(&rect);
  }
  show_cursor(false);
}

extern "C" const char *mkb_source_mouse_name(int index) {
  if (mkb_source == 1) {
    return rawinput_mouse_name(index);
  }
  // Source 0 has no devices, so every index gives null.
  return mkb_source == 2 ? sdlinput_mouse_name(index) : nullptr;
}

extern "C" const char *mkb_source_keyboard_name(int index) {
  if (mkb_source == 1) {
    return rawinput_keyboard_name(index);
  }
  return mkb_source == 2 ? sdlinput_keyboard_name(index) : nullptr;
}
