/*
 * Checks the tables that turn key and mouse button codes into names and names back into codes. The
 * key tests and the mouse tests share no state and can run in any order. Sample tables pin single
 * lookups and the results for unknown input, while one long literal pins the whole range of both
 * tables in code order. The reverse lookups then feed names from the forward functions back in, so
 * a changed name or a moved code shows up in more than one test.
 */
#include <koinput/koinput_names.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Codes past the last named one, 248, give "RESERVED" like code 0 and not a null pointer: 249 and
// 65535 pin both ends of that range.
TEST(KeyNames, CodeToName) {
  const struct {
    uint16_t code;
    const char *name;
  } cases[] = {
      {0, "RESERVED"},   {249, "RESERVED"}, {65535, "RESERVED"}, {1, "ESCAPE"},      {16, "q"},
      {84, "UNDEFINED"}, {197, "UNDEFINED"}, {127, "MENU"},      {139, "MENU"},      {97, "RCTRL"},
      {119, "PAUSE"},    {210, "PRINT"},     {226, "MEDIA"},     {248, "MICMUTE"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(koinput_key_name(c.code), c.name) << "code " << c.code;
  }
}

// Names are read back from text written by other programs: every spelling counts.
TEST(Names, EverySpelling) {
  // A name's position in this list is its code, counted from 0: the first row holds codes 0 to 9,
  // so "q" in the second row is 16. Dropping or adding a name shifts all that follow, so a gap has
  // to stay filled with UNDEFINED, as at 84 and 195 to 199.
  const std::string keys =
      "RESERVED ESCAPE 1 2 3 4 5 6 7 8 "
      "9 0 MINUS EQUALS BACKSPACE TAB q w e r "
      "t y u i o p LEFTBRACKET RIGHTBRACKET RETURN LCTRL "
      "a s d f g h j k l SEMICOLON "
      "QUOTE BACKQUOTE LSHIFT BACKSLASH z x c v b n "
      "m COMMA PERIOD SLASH RSHIFT KP_MULTIPLY LALT SPACE CAPSLOCK F1 "
      "F2 F3 F4 F5 F6 F7 F8 F9 F10 NUMLOCK "
      "SCROLLOCK KP7 KP8 KP9 KP_MINUS KP4 KP5 KP6 KP_PLUS KP1 "
      "KP2 KP3 KP0 KP_PERIOD UNDEFINED ZENKAKUHANKAKU 102ND F11 F12 RO "
      "KATAKANA HIRAGANA HENKAN KATAKANAHIRAGANA MUHENKAN KPJPCOMMA KP_ENTER RCTRL KP_DIVIDE SYSRQ "
      "RALT LINEFEED HOME UP PAGEUP LEFT RIGHT END DOWN PAGEDOWN "
      "INSERT DELETE MACRO MUTE VOLUMEDOWN VOLUMEUP POWER KP_EQUAL KP_PLUSMINUS PAUSE "
      "SCALE KP_COMMA HANGEUL HANJA YEN LSUPER RSUPER MENU STOP AGAIN "
      "PROPS UNDO FRONT COPY OPEN PASTE FIND CUT HELP MENU "
      "CALC SETUP SLEEP WAKEUP FILE SENDFILE DELETEFILE XFER PROG1 PROG2 "
      "WWW MSDOS SCREENLOCK DIRECTION CYCLEWINDOWS MAIL BOOKMARKS COMPUTER BACK FORWARD "
      "CLOSECD EJECTCD EJECTCLOSECD NEXTSONG PLAYPAUSE PREVIOUSSONG STOPCD RECORD REWIND PHONE "
      "ISO CONFIG HOMEPAGE REFRESH EXIT MOVE EDIT SCROLLUP SCROLLDOWN KPLEFTPAREN "
      "KPRIGHTPAREN NEW REDO F13 F14 F15 F16 F17 F18 F19 "
      "F20 F21 F22 F23 F24 UNDEFINED UNDEFINED UNDEFINED UNDEFINED UNDEFINED "
      "PLAYCD PAUSECD PROG3 PROG4 DASHBOARD SUSPEND CLOSE PLAY FASTFORWARD BASSBOOST "
      "PRINT HP CAMERA SOUND QUESTION EMAIL CHAT SEARCH CONNECT FINANCE "
      "SPORT SHOP ALTERASE CANCEL BRIGHTNESSDOWN BRIGHTNESSUP MEDIA SWITCHVIDEOMODE KBDILLUMTOGGLE KBDILLUMDOWN "
      "KBDILLUMUP SEND REPLY FORWARDMAIL SAVE DOCUMENTS BATTERY BLUETOOTH WLAN UWB "
      "UNKNOWN VIDEO_NEXT VIDEO_PREV BRIGHTNESS_CYCLE BRIGHTNESS_ZERO DISPLAY_OFF WIMAX RFKILL MICMUTE";
  std::string names;
  for (int code = 0; code <= 248; ++code) {
    // The separator goes before each name but the first, so the result has no trailing space and
    // can equal the literal exactly.
    names += (code == 0 ? "" : " ") + std::string(koinput_key_name(static_cast<uint16_t>(code)));
  }
  EXPECT_EQ(names, keys);

  const std::string buttons = "UNDEFINED BUTTON_LEFT BUTTON_MIDDLE BUTTON_RIGHT BUTTON_X1 BUTTON_X2 "
                              "BUTTON_WHEELUP BUTTON_WHEELDOWN BUTTON_X3 BUTTON_X4 BUTTON_X5 BUTTON_X6";
  names.clear();
  for (int32_t code = 0; code <= 11; ++code) {
    names += (code == 0 ? "" : " ") + std::string(koinput_mouse_button_name(code));
  }
  EXPECT_EQ(names, buttons);
}

// Matching is exact: "escape", "Q" and "MICMUTE " with its trailing space all miss. A miss gives
// 0, which is also the code of "RESERVED", so a caller can't tell the two apart by the result.
TEST(KeyNames, NameToCode) {
  const struct {
    const char *name;
    int32_t code;
  } cases[] = {
      {"ESCAPE", 1},  {"escape", 0}, {"Q", 0},         {"q", 16},         {"MENU", 127}, {"UNDEFINED", 84},
      {"RESERVED", 0}, {"", 0},      {"MICMUTE", 248}, {"MICMUTE ", 0},   {"F24", 194},  {"KP_ENTER", 96},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(koinput_key_id(c.name), c.code) << '"' << c.name << '"';
  }
}

// Every code's name reads back as the code, except where a name is shared:
// the search runs upwards, so the lowest code of a shared name wins.
TEST(KeyNames, RoundTrip) {
  for (int code = 0; code <= 248; ++code) {
    const char *name = koinput_key_name(static_cast<uint16_t>(code));
    ASSERT_NE(name, nullptr);
    // Code 197, for example, is named "UNDEFINED", and the search for that name stops at 84; 139
    // is "MENU", which is found at 127.
    const int expected = code == 139 ? 127 : (code >= 195 && code <= 199) ? 84 : code;
    EXPECT_EQ(koinput_key_id(name), expected) << code << " " << name;
  }
}

TEST(KeyNames, NamesFollowTheCaseRule) {
  // Letters are single lower-case characters, everything else upper case.
  for (int code = 0; code <= 248; ++code) {
    const std::string name = koinput_key_name(static_cast<uint16_t>(code));
    ASSERT_FALSE(name.empty());
    // One-character names, digits included, are skipped here; their spelling is pinned by the full
    // list in EverySpelling.
    if (name.size() > 1) {
      for (char c : name) {
        EXPECT_FALSE(c >= 'a' && c <= 'z') << code << " " << name;
      }
    }
  }
}

// Unlike key codes, a button code outside 0 to 11 gives a null pointer, so callers must check
// before using the name. The code is signed, hence the negative cases down to INT32_MIN.
TEST(MouseButtonNames, CodeToName) {
  EXPECT_STREQ(koinput_mouse_button_name(0), "UNDEFINED");
  EXPECT_STREQ(koinput_mouse_button_name(1), "BUTTON_LEFT");
  EXPECT_STREQ(koinput_mouse_button_name(6), "BUTTON_WHEELUP");
  EXPECT_STREQ(koinput_mouse_button_name(9), "BUTTON_X4");
  EXPECT_STREQ(koinput_mouse_button_name(11), "BUTTON_X6");
  EXPECT_EQ(koinput_mouse_button_name(12), nullptr);
  EXPECT_EQ(koinput_mouse_button_name(-1), nullptr);
  EXPECT_EQ(koinput_mouse_button_name(INT32_MIN), nullptr);
}

// Unknown names give -1 here, since 0 is a real result. Codes 0 and 1 are each reached by two
// names: "x" and "UNDEFINED" give 0, "y" and "BUTTON_LEFT" give 1. Case counts, so "X" misses.
TEST(MouseButtonNames, NameToCode) {
  const struct {
    const char *name;
    int32_t code;
  } cases[] = {
      {"x", 0},           {"y", 1},           {"UNDEFINED", 0},         {"BUTTON_LEFT", 1},
      {"BUTTON_MIDDLE", 2}, {"BUTTON_RIGHT", 3}, {"BUTTON_WHEELDOWN", 7}, {"BUTTON_X6", 11},
      {"X", -1},          {"button_left", -1}, {"", -1},                {"BUTTON_X7", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(koinput_mouse_button_id(c.name), c.code) << '"' << c.name << '"';
  }
  // Starts at 2 because the table above already covers the names of codes 0 and 1.
  for (int32_t code = 2; code <= 11; ++code) {
    EXPECT_EQ(koinput_mouse_button_id(koinput_mouse_button_name(code)), code);
  }
}

} // namespace
