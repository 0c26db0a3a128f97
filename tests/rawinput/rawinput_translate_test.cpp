// One record at a time through the source's translation, with a small device table.
#include "input/windows/rawinput_translate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The callback handed to rawinput_translate carries no user pointer in its signature, so the
// records it gets are gathered in this file-level vector. SetUp empties it before each test, and a
// test that checks several records in turn must empty it again between them.
std::vector<koinput_event> events;
int record_event(const koinput_event *event) {
  events.push_back(*event);
  return 0;
}

// Device handles are plain numbers here. No device is opened; a record belongs to a table entry
// when both hold the same value.
HANDLE handle(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The tables hold two keyboards and two mice, and the position in its table is the id a device
// reports: handle 0x24 is mice[1], so its events must carry which 1, and handle 0x10 is
// keyboards[0], so its events carry which 0.
class Translation : public ::testing::Test {
protected:
  void SetUp() override { events.clear(); }

  // A size of 0 means the length written in the record's own header. Passing another size imitates
  // a buffer that was cut short while the header still claims the full length, so a length of zero
  // itself cannot be tried through this helper.
  void send(const RAWINPUT &record, size_t size = 0) {
    rawinput_translate(&record, size != 0 ? size : record.header.dwSize, keyboards, 2, mice, 2, record_event);
  }
  // The wheel distance is signed for the caller's ease but travels in an unsigned field. The cast
  // keeps the bits, so -240 is stored as 0xFF10 and has to be read back as a signed 16-bit number.
  static RAWINPUT mouse_record(HANDLE device, USHORT flags, LONG x, LONG y, USHORT buttons, SHORT data) {
    RAWINPUT record{};
    record.header = {RIM_TYPEMOUSE, sizeof(RAWINPUTHEADER) + sizeof(RAWMOUSE), device, RIM_INPUT};
    record.data.mouse.usFlags = flags;
    record.data.mouse.lLastX = x;
    record.data.mouse.lLastY = y;
    record.data.mouse.usButtonFlags = buttons;
    record.data.mouse.usButtonData = static_cast<USHORT>(data);
    return record;
  }
  static RAWINPUT key_record(HANDLE device, USHORT make_code, USHORT flags) {
    RAWINPUT record{};
    // The length covers the header and the keyboard part alone. It is smaller than
    // sizeof(RAWINPUT), whose union has room for the larger mouse part.
    record.header = {RIM_TYPEKEYBOARD, sizeof(RAWINPUTHEADER) + sizeof(RAWKEYBOARD), device, RIM_INPUT};
    record.data.keyboard.MakeCode = make_code;
    record.data.keyboard.Flags = flags;
    return record;
  }

  // Each keyboard entry points at its own row, so a test can read the pressed state of a key
  // directly, as in states[1][97].
  uint8_t states[2][256] = {};
  rawinput_keyboard_entry keyboards[2] = {{handle(0x10), nullptr, states[0]}, {handle(0x14), nullptr, states[1]}};
  rawinput_mouse_entry mice[2] = {{handle(0x20), nullptr}, {handle(0x24), nullptr}};
};

// One shape serves all kinds of events. For buttons and keys the second number is not compared,
// and the tables write 0 there.
struct Expected {
  uint8_t kind;
  int16_t a; // xrel, button or key
  int16_t b; // yrel
};

void expect_events(const std::vector<Expected> &expected, uint8_t which) {
  // A wrong count ends this helper before the loop could index past the shorter list. It does not
  // end the calling test, which goes on with its next step.
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const koinput_event &e = events[i];
    EXPECT_EQ(e.kind, expected[i].kind) << i;
    EXPECT_EQ(e.common.which, which) << i;
    // The received kind picks the fields to compare. If it differs from the expected kind, the
    // check above has already recorded the failure. Whatever is neither motion nor button is
    // compared as a key.
    switch (e.kind) {
    case mouse_motion:
      EXPECT_EQ(e.motion.xrel, expected[i].a) << i;
      EXPECT_EQ(e.motion.yrel, expected[i].b) << i;
      break;
    case mouse_button_down:
    case mouse_button_up:
      EXPECT_EQ(e.button.button, expected[i].a) << i;
      break;
    default:
      EXPECT_EQ(e.key.key, expected[i].a) << i;
    }
  }
}

TEST_F(Translation, MouseRecords) {
  // Most rows use the second mouse, so a translation that reported id 0 for everything would fail.
  // The numbers to follow: 0x12345 keeps its low 16 bits, 0x2345; a turn of -240 is two steps of
  // 120 yet gives one press and release of button 7; and -1 is already enough for a horizontal
  // press.
  const struct {
    const char *what;
    RAWINPUT record;
    std::vector<Expected> expected;
  } cases[] = {
      {"motion, x then y", mouse_record(handle(0x24), 0, 5, -3, 0, 0),
       {{mouse_motion, 5, 0}, {mouse_motion, 0, -3}}},
      {"no motion", mouse_record(handle(0x24), 0, 0, 0, 0, 0), {}},
      {"low 16 bits", mouse_record(handle(0x24), 0, 0x12345, 0, 0, 0), {{mouse_motion, 0x2345, 0}}},
      {"absolute: buttons only", mouse_record(handle(0x24), MOUSE_MOVE_ABSOLUTE, 30000, 20000, 0x0001 | 0x0008, 0),
       {{mouse_button_down, 1, 0}, {mouse_button_up, 3, 0}}},
      {"every button, in bit order", mouse_record(handle(0x24), 0, 0, 0, 0x03FF, 0),
       {{mouse_button_down, 1, 0}, {mouse_button_up, 1, 0}, {mouse_button_down, 3, 0}, {mouse_button_up, 3, 0},
        {mouse_button_down, 2, 0}, {mouse_button_up, 2, 0}, {mouse_button_down, 4, 0}, {mouse_button_up, 4, 0},
        {mouse_button_down, 5, 0}, {mouse_button_up, 5, 0}}},
      {"wheel up", mouse_record(handle(0x24), 0, 0, 0, RI_MOUSE_WHEEL, 120),
       {{mouse_button_down, 6, 0}, {mouse_button_up, 6, 0}}},
      {"wheel down, two detents: one press", mouse_record(handle(0x24), 0, 0, 0, RI_MOUSE_WHEEL, -240),
       {{mouse_button_down, 7, 0}, {mouse_button_up, 7, 0}}},
      {"horizontal right", mouse_record(handle(0x24), 0, 0, 0, RI_MOUSE_HWHEEL, 120),
       {{mouse_button_down, 9, 0}, {mouse_button_up, 9, 0}}},
      {"horizontal left", mouse_record(handle(0x24), 0, 0, 0, RI_MOUSE_HWHEEL, -1),
       {{mouse_button_down, 8, 0}, {mouse_button_up, 8, 0}}},
      {"wheel 0 ends the record", mouse_record(handle(0x24), 0, 1, 0, RI_MOUSE_WHEEL | RI_MOUSE_HWHEEL, 0),
       {{mouse_motion, 1, 0}}},
      {"unknown mouse", mouse_record(handle(0x28), 0, 5, 5, 0x0001, 0), {}},
      {"a keyboard's handle", mouse_record(handle(0x10), 0, 5, 5, 0x0001, 0), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, not once per row, so each row has to drop the events of
    // the row before it.
    events.clear();
    send(c.record);
    expect_events(c.expected, 1);
  }
}

// Eight records lead to five events. The prefix flag takes part in choosing the key: code 0x1D
// gives 97 with E0, 119 with E1 and 29 with neither.
TEST_F(Translation, KeyRecords) {
  const HANDLE second = handle(0x14);
  send(key_record(second, 0x1D, RI_KEY_E0)); // right Ctrl
  // Key 97 is already marked as pressed in this keyboard's row, so the second press yields no
  // event.
  send(key_record(second, 0x1D, RI_KEY_E0)); // its repeat
  send(key_record(second, 0x1D, RI_KEY_E1)); // Pause
  send(key_record(second, 0x1D, 0));         // left Ctrl
  send(key_record(second, 0x2A, RI_KEY_E0)); // E0 2A names no key
  // The release clears the mark for key 97. That is why the press after it is reported again,
  // unlike the repeat above.
  send(key_record(second, 0x1D, RI_KEY_E0 | RI_KEY_BREAK));
  send(key_record(second, 0x1D, RI_KEY_E0));
  send(key_record(second, 0x0100, 0)); // beyond the tables
  expect_events({{key_down, 97, 0}, {key_down, 119, 0}, {key_down, 29, 0}, {key_up, 97, 0}, {key_down, 97, 0}}, 1);
  // The last record for key 97 was a press, so its mark must still be set at the end.
  EXPECT_EQ(states[1][97], 1);
  EXPECT_EQ(states[0][97], 0) << "each keyboard has its own key state";

  events.clear();
  // Key 97 is still held on the second keyboard. A shared state would swallow this press as a
  // repeat; with separate rows it arrives, carrying id 0.
  send(key_record(handle(0x10), 0x1D, RI_KEY_E0));
  expect_events({{key_down, 97, 0}}, 0);
}

TEST_F(Translation, RecordsThatCannotBeRead) {
  RAWINPUT record = key_record(handle(0x10), 0x1E, 0);
  // One byte short of a complete keyboard record, although the header still states the full
  // length. The size argument has to win.
  send(record, sizeof(RAWINPUTHEADER) + sizeof(RAWKEYBOARD) - 1);
  // Here not even the header is complete, so its type field must not be relied on.
  send(record, sizeof(RAWINPUTHEADER) - 1);
  RAWINPUT short_mouse = mouse_record(handle(0x20), 0, 1, 1, 0, 0);
  send(short_mouse, sizeof(RAWINPUTHEADER) + sizeof(RAWKEYBOARD)); // long enough for a key, not a mouse
  RAWINPUT hid = record;
  // Everything but the type is a valid key press from a known keyboard, so the type alone must
  // make the translation drop it.
  hid.header.dwType = RIM_TYPEHID;
  send(hid);
  EXPECT_TRUE(events.empty());
  // The same key record at its full length gives one event, which shows that the silence before
  // came from the sizes and the type, not from the device or the key.
  send(record);
  EXPECT_EQ(events.size(), 1u);
}

// The leading prefix goes, each '#' before the brace becomes a backslash, and the text ends at the
// '{', also losing a '#' directly in front of it. A name with nothing between prefix and brace
// gives an empty string, not null.
TEST(InstanceIds, FromRawInputNames) {
  const struct {
    const char *name;
    const char *id;
  } cases[] = {
      {"\\\\?\\HID#VID_1234&PID_5678&MI_00#7&2A1B&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}",
       "HID\\VID_1234&PID_5678&MI_00\\7&2A1B&0&0000"},
      {"\\\\?\\INPUT#VID_046D&PID_C31C#event3#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", "INPUT\\VID_046D&PID_C31C\\event3"},
      {"\\??\\ACPI#PNP0303#4&1d4e8a6&0", "ACPI\\PNP0303\\4&1d4e8a6&0"}, // no interface part
      {"A#B{#C", "A\\B"},                                               // '#' after the '{' stays
      {"\\\\?\\{guid}", ""},
      {"\\\\?\\", ""},
      {"", ""},
  };
  for (const auto &c : cases) {
    // The function wants writable characters, so each literal is copied first. The copy also has
    // to outlive the comparison, since the result may point into it.
    std::string buffer = c.name;
    EXPECT_STREQ(rawinput_name_to_instance_id(buffer.data()), c.id) << c.name;
  }
}

// The two accepted names differ in device and interface class but share the start "Root#RDP_". The
// row without the underscore shows that a looser match on "RDP" would be wrong.
TEST(RawInputNames, RemoteDesktopDevices) {
  const struct {
    const char *name;
    bool remote;
  } cases[] = {
      {"\\\\?\\Root#RDP_KBD#0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", true},
      {"\\\\?\\Root#RDP_MOU#0000#{378de44c-56ef-11d1-bc8c-00a0c91405dd}", true},
      {"\\\\?\\ROOT#RDP_KBD#0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", false}, // the search minds case
      {"\\\\?\\Root#RDPKBD#0000", false},
      {"\\\\?\\HID#VID_046D&PID_C31C#7&2A1B&0&0000#{884b96c3-56ef-11d1-bc8c-00a0c91405dd}", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(rawinput_is_remote_desktop(c.name), c.remote) << c.name;
  }
}

} // namespace
