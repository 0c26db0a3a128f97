// The command line of the three programs: --help, --version and what they
// refuse, all before anything is opened.
#include "program_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The usage text ends with its own newline, which the comparisons below rely on.
struct Program {
  const char *path;
  const char *name;
  const char *usage;
};

constexpr Program haptic{KOINPUT_HAPTIC_TEST_PRODUCT, "koinput_haptic_test",
                         "usage: koinput_haptic_test [--help] [--version]\n"};
constexpr Program event{KOINPUT_EVENT_TEST_PRODUCT, "koinput_event_test",
                        "usage: koinput_event_test [--help] [--version] [SOURCE]\n"};
constexpr Program hid{KOINPUT_HID_TEST_PRODUCT, "koinput_hid_test",
                      "usage: koinput_hid_test [--help] [--version] [--write HEX]\n"};

enum class Expect { help, version, usage };

// The program is held by reference, so it must outlive the case; the constexpr objects above do.
struct Case {
  const Program &program;
  std::vector<std::string> arguments;
  Expect expect;
  const char *problem = nullptr; // the line before the usage line, after the program's name
};

// Order on the command line matters: --help after a valid --write or SOURCE still gives help, but
// after --bogus the refusal wins. The word after --write is taken as its value even when it starts
// with a dash, so -1 is reported as bad hex and not as an unknown option. An odd number of digits,
// as in abc, and an empty value are refused too.
const Case cases[] = {
    {haptic, {"--help"}, Expect::help},
    {event, {"--help"}, Expect::help},
    {hid, {"--help"}, Expect::help},
    {hid, {"--write=00ff", "--help"}, Expect::help},
    {event, {"2", "--help"}, Expect::help},
    {haptic, {"--version"}, Expect::version},
    {event, {"--version"}, Expect::version},
    {hid, {"--version"}, Expect::version},
    {haptic, {"--bogus"}, Expect::usage},
    {event, {"-x"}, Expect::usage},
    {hid, {"--writer", "00"}, Expect::usage},
    {hid, {"--bogus", "--help"}, Expect::usage},
    {haptic, {"0"}, Expect::usage},
    {event, {"1", "2"}, Expect::usage},
    {hid, {"extra"}, Expect::usage},
    {hid, {"--write"}, Expect::usage},
    {event, {"3"}, Expect::usage, "SOURCE must be 0, 1 or 2"},
    {event, {"x"}, Expect::usage, "SOURCE must be 0, 1 or 2"},
    {hid, {"--write", "0g"}, Expect::usage, "--write takes the report's bytes as pairs of hex digits, such as 00ff01"},
    {hid, {"--write=abc"}, Expect::usage, "--write takes the report's bytes as pairs of hex digits, such as 00ff01"},
    {hid, {"--write", "0x"}, Expect::usage, "--write takes the report's bytes as pairs of hex digits, such as 00ff01"},
    {hid, {"--write", "-1"}, Expect::usage, "--write takes the report's bytes as pairs of hex digits, such as 00ff01"},
    {hid, {"--write="}, Expect::usage, "--write takes the report's bytes as pairs of hex digits, such as 00ff01"},
};

TEST(ProgramOptions, HelpVersionAndRefusals) {
  for (const Case &c : cases) {
    // Rebuilds the command line, such as "koinput_hid_test --write 0g", so that a failure names
    // the case it came from.
    std::string shown = c.program.name;
    for (const std::string &argument : c.arguments) {
      shown += " " + argument;
    }
    SCOPED_TRACE(shown);
    program_run::Invocation invocation(c.program.path, c.arguments);
    invocation.limit_ms = 30000;
    const program_run::Result result = program_run::run(invocation);
    switch (c.expect) {
    case Expect::help:
      // rfind with position 0 can match only at the start, so this is a prefix test. The extra
      // newline requires a blank line between the usage and the option descriptions.
      EXPECT_EQ(result.out.rfind(std::string(c.program.usage) + "\n", 0), 0u) << result.out;
      EXPECT_NE(result.out.find("  --help "), std::string::npos) << result.out;
      EXPECT_NE(result.out.find("  --version "), std::string::npos) << result.out;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_status, 0);
      break;
    case Expect::version:
      // KOINPUT_VERSION has to be a string literal, since it is joined to its neighbours at
      // compile time.
      EXPECT_EQ(result.out, std::string(c.program.name) + " (koinput) " KOINPUT_VERSION "\n");
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exit_status, 0);
      break;
    case Expect::usage:
      EXPECT_EQ(result.out, "");
      // Without a problem text, stderr must hold the usage line alone. With one, {event, {"3"}}
      // expects "koinput_event_test: SOURCE must be 0, 1 or 2" on a line before it.
      EXPECT_EQ(result.err, (c.problem != nullptr ? std::string(c.program.name) + ": " + c.problem + "\n" : "") +
                                c.program.usage);
      // Refused arguments end with status 2, which keeps them apart from the 0 of help and
      // version.
      EXPECT_EQ(result.exit_status, 2);
      break;
    }
  }
}

} // namespace
