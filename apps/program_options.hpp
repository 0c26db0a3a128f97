// The command line of the console programs: --help, --version, each
// program's own options and its one optional argument.
#pragma once

#include <span>

struct ProgramOption {
  const char *name;  // such as "--write"
  const char *value; // the name of its value in the usage ("HEX")
  const char *help;
};

struct ProgramInfo {
  const char *name;
  const char *summary; // the help's paragraph
  std::span<const ProgramOption> options;
  const char *argument;      // the optional argument's name in the usage; null when there is none
  const char *argument_help; // what it means
};

// The most options a program has.
inline constexpr int max_program_options = 4;

struct CommandLine {
  int status = -1;                 // the exit status when the program ends here; -1: run
  const char *argument = nullptr;  // the optional argument when given
  const char *values[max_program_options] = {}; // by option index: its value; null: absent
};

// Reads the arguments. --help prints the help on stdout and --version the
// version, both with status 0; an unknown option, a missing value or a
// second argument print the usage line on stderr, with status 2.
CommandLine read_command_line(int argc, char *argv[], const ProgramInfo &program);
// For a value that the program refuses: `problem` on a line of its own (after
// the program's name), the usage line, both on stderr; returns status 2.
int refuse_command_line(const ProgramInfo &program, const char *problem);
