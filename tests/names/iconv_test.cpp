// The conversions of device names, as the input core asks for them: against
// the C library's iconv on Linux and against our subset on Windows.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Result {
  size_t status;
  int error;
  std::string output;
  size_t in_left;
};

Result convert(const char *to, const char *from, const std::string &input, size_t room) {
  iconv_t converter = iconv_open(to, from);
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
  std::string buffer(room, '\0');
  char *in = const_cast<char *>(input.data());
  size_t in_left = input.size();
  char *out = buffer.data();
  size_t out_left = room;
  errno = 0;
  const size_t status = iconv(converter, &in, &in_left, &out, &out_left);
  const int error = errno;
  EXPECT_EQ(iconv_close(converter), 0);
  EXPECT_EQ(in, input.data() + (input.size() - in_left));
  buffer.resize(room - out_left);
  return {status, status == static_cast<size_t>(-1) ? error : 0, buffer, in_left};
}

constexpr size_t failed = static_cast<size_t>(-1);

TEST(Iconv, ConvertsWholeCharactersAndStopsBeforeOneThatFailsOrDoesNotFit) {
  struct Case {
    const char *to;
    const char *from;
    std::string input;
    size_t room;
    Result expected;
  };
  const Case cases[] = {
      {"UTF-8", "ISO-8859-1", "Caf\xe9", 16, {0, 0, "Caf\xc3\xa9", 0}},
      {"utf-8", "iso-8859-1", std::string("a\0b", 3), 16, {0, 0, std::string("a\0b", 3), 0}},
      // "é" needs two bytes and one is left: nothing of it is written.
      {"UTF-8", "ISO-8859-1", "Caf\xe9", 4, {failed, E2BIG, "Caf", 1}},
      {"ISO-8859-1", "UTF-8", "\xc3\xa9t\xc3\xa9", 16, {0, 0, "\xe9t\xe9", 0}},
      // "€" has no ISO-8859-1 form; a cut or invalid sequence is refused.
      {"ISO-8859-1", "UTF-8", "x\xe2\x82\xac", 16, {failed, EILSEQ, "x", 3}},
      {"ISO-8859-1", "UTF-8", "x\xc3", 16, {failed, EINVAL, "x", 1}},
      {"ISO-8859-1", "UTF-8", "x\xff", 16, {failed, EILSEQ, "x", 1}},
  };
  for (const Case &c : cases) {
    const Result result = convert(c.to, c.from, c.input, c.room);
    EXPECT_EQ(result.status, c.expected.status) << c.input;
    EXPECT_EQ(result.error, c.expected.error) << c.input;
    EXPECT_EQ(result.output, c.expected.output) << c.input;
    EXPECT_EQ(result.in_left, c.expected.in_left) << c.input;
  }
}

TEST(Iconv, UnknownEncodingsAreRefused) {
  errno = 0;
  EXPECT_EQ(iconv_open("UTF-8", "NO-SUCH-CODE"), reinterpret_cast<iconv_t>(-1));
  EXPECT_EQ(errno, EINVAL);
}

} // namespace
