#include <koinput/koinput_names.h>

#include <gtest/gtest.h>

#include <string>

namespace {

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
    const int expected = code == 139 ? 127 : (code >= 195 && code <= 199) ? 84 : code;
    EXPECT_EQ(koinput_key_id(name), expected) << code << " " << name;
  }
}

TEST(KeyNames, NamesFollowTheCaseRule) {
  // Letters are single lower-case characters, everything else upper case.
  for (int code = 0; code <= 248; ++code) {
    const std::string name = koinput_key_name(static_cast<uint16_t>(code));
    ASSERT_FALSE(name.empty());
    if (name.size() > 1) {
      for (char c : name) {
        EXPECT_FALSE(c >= 'a' && c <= 'z') << code << " " << name;
      }
    }
  }
}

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
  for (int32_t code = 2; code <= 11; ++code) {
    EXPECT_EQ(koinput_mouse_button_id(koinput_mouse_button_name(code)), code);
  }
}

} // namespace
