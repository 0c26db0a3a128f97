/*
 * Translates key and mouse button codes to names and back through two arrays in which an entry's
 * position is its code. Code-to-name calls check the range and index an array; name-to-code calls
 * share one linear search over whole strings. The directions are not exact inverses, because some
 * names stand at several codes.
 */
#include <koinput/koinput_names.h>

#include <cstddef>
#include <iterator>
#include <cstring>

namespace {

// Missing or extra entries fail the size checks: the sizes are counted, not declared.
constexpr const char *key_names[] = {
    /*   0 */ "RESERVED", "ESCAPE", "1", "2", "3", "4", "5", "6", "7", "8",
    /*  10 */ "9", "0", "MINUS", "EQUALS", "BACKSPACE", "TAB", "q", "w", "e", "r",
    /*  20 */ "t", "y", "u", "i", "o", "p", "LEFTBRACKET", "RIGHTBRACKET", "RETURN", "LCTRL",
    /*  30 */ "a", "s", "d", "f", "g", "h", "j", "k", "l", "SEMICOLON",
    /*  40 */ "QUOTE", "BACKQUOTE", "LSHIFT", "BACKSLASH", "z", "x", "c", "v", "b", "n",
    /*  50 */ "m", "COMMA", "PERIOD", "SLASH", "RSHIFT", "KP_MULTIPLY", "LALT", "SPACE", "CAPSLOCK", "F1",
    /*  60 */ "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "NUMLOCK",
    /*  70 */ "SCROLLOCK", "KP7", "KP8", "KP9", "KP_MINUS", "KP4", "KP5", "KP6", "KP_PLUS", "KP1",
    /*  80 */ "KP2", "KP3", "KP0", "KP_PERIOD", "UNDEFINED", "ZENKAKUHANKAKU", "102ND", "F11", "F12", "RO",
    /*  90 */ "KATAKANA", "HIRAGANA", "HENKAN", "KATAKANAHIRAGANA", "MUHENKAN", "KPJPCOMMA", "KP_ENTER", "RCTRL", "KP_DIVIDE", "SYSRQ",
    /* 100 */ "RALT", "LINEFEED", "HOME", "UP", "PAGEUP", "LEFT", "RIGHT", "END", "DOWN", "PAGEDOWN",
    /* 110 */ "INSERT", "DELETE", "MACRO", "MUTE", "VOLUMEDOWN", "VOLUMEUP", "POWER", "KP_EQUAL", "KP_PLUSMINUS", "PAUSE",
    /* 120 */ "SCALE", "KP_COMMA", "HANGEUL", "HANJA", "YEN", "LSUPER", "RSUPER", "MENU", "STOP", "AGAIN",
    /* 130 */ "PROPS", "UNDO", "FRONT", "COPY", "OPEN", "PASTE", "FIND", "CUT", "HELP", "MENU",
    /* 140 */ "CALC", "SETUP", "SLEEP", "WAKEUP", "FILE", "SENDFILE", "DELETEFILE", "XFER", "PROG1", "PROG2",
    /* 150 */ "WWW", "MSDOS", "SCREENLOCK", "DIRECTION", "CYCLEWINDOWS", "MAIL", "BOOKMARKS", "COMPUTER", "BACK", "FORWARD",
    /* 160 */ "CLOSECD", "EJECTCD", "EJECTCLOSECD", "NEXTSONG", "PLAYPAUSE", "PREVIOUSSONG", "STOPCD", "RECORD", "REWIND", "PHONE",
    /* 170 */ "ISO", "CONFIG", "HOMEPAGE", "REFRESH", "EXIT", "MOVE", "EDIT", "SCROLLUP", "SCROLLDOWN", "KPLEFTPAREN",
    /* 180 */ "KPRIGHTPAREN", "NEW", "REDO", "F13", "F14", "F15", "F16", "F17", "F18", "F19",
    /* 190 */ "F20", "F21", "F22", "F23", "F24", "UNDEFINED", "UNDEFINED", "UNDEFINED", "UNDEFINED", "UNDEFINED",
    /* 200 */ "PLAYCD", "PAUSECD", "PROG3", "PROG4", "DASHBOARD", "SUSPEND", "CLOSE", "PLAY", "FASTFORWARD", "BASSBOOST",
    /* 210 */ "PRINT", "HP", "CAMERA", "SOUND", "QUESTION", "EMAIL", "CHAT", "SEARCH", "CONNECT", "FINANCE",
    /* 220 */ "SPORT", "SHOP", "ALTERASE", "CANCEL", "BRIGHTNESSDOWN", "BRIGHTNESSUP", "MEDIA", "SWITCHVIDEOMODE", "KBDILLUMTOGGLE", "KBDILLUMDOWN",
    /* 230 */ "KBDILLUMUP", "SEND", "REPLY", "FORWARDMAIL", "SAVE", "DOCUMENTS", "BATTERY", "BLUETOOTH", "WLAN", "UWB",
    /* 240 */ "UNKNOWN", "VIDEO_NEXT", "VIDEO_PREV", "BRIGHTNESS_CYCLE", "BRIGHTNESS_ZERO", "DISPLAY_OFF", "WIMAX", "RFKILL", "MICMUTE",
};
// Two swapped entries still pass this count, so an edit must also keep each name at its own index.
static_assert(std::size(key_names) == 249, "key codes 0 to 248");

// The SDL source reports wheel steps with these codes: 6 and 7 for the vertical wheel, 8 and 9 for
// the horizontal one.
constexpr const char *button_names[] = {
    "UNDEFINED",      "BUTTON_LEFT",      "BUTTON_MIDDLE", "BUTTON_RIGHT", "BUTTON_X1", "BUTTON_X2",
    "BUTTON_WHEELUP", "BUTTON_WHEELDOWN", "BUTTON_X3",     "BUTTON_X4",    "BUTTON_X5", "BUTTON_X6",
};
static_assert(std::size(button_names) == 12, "mouse button codes 0 to 11");

// The index of the first entry equal to `name`, or -1.
template <size_t N> int32_t first_equal(const char *const (&names)[N], const char *name) {
  for (size_t i = 0; i < N; ++i) {
    // strcmp needs a real string, so name must not be null.
    if (std::strcmp(names[i], name) == 0) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

} // namespace

extern "C" const char *koinput_key_name(uint16_t code) {
  // Code 0 wraps to 65535 and fails, 248 becomes 247 and passes, 249 becomes 248 and fails, so one
  // comparison sends 0 and everything past the table to entry 0.
  if (static_cast<uint16_t>(code - 1) <= 247) {
    return key_names[code];
  }
  return key_names[0];
}

extern "C" int32_t koinput_key_id(const char *name) {
  // Duplicates resolve to the lowest index: "MENU" stands at 127 and 139 and gives 127, and
  // "UNDEFINED" gives 84.
  const int32_t code = first_equal(key_names, name);
  // A miss becomes 0, which is also the code of "RESERVED"; the result alone cannot tell them
  // apart.
  return code < 0 ? 0 : code;
}

extern "C" const char *koinput_mouse_button_name(int32_t code) {
  // As unsigned, -1 becomes 4294967295, so this one comparison also rejects negative codes.
  if (static_cast<uint32_t>(code) <= 11) {
    return button_names[static_cast<size_t>(code)];
  }
  return nullptr;
}

extern "C" int32_t koinput_mouse_button_id(const char *name) {
  // The axis names come first: "x" and "y" read as 0 and 1, like buttons 0 and 1.
  if (std::strcmp(name, "x") == 0) {
    return 0;
  }
  if (std::strcmp(name, "y") == 0) {
    return 1;
  }
  // A miss stays -1 here, since 0 already answers for "x" and for "UNDEFINED".
  return first_equal(button_names, name);
}
