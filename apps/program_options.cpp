/*
 * Turns argv into a CommandLine that tells the program to run or to end with a given status. Words
 * are read from left to right, and the first --help, --version or bad word ends the reading, so
 * later ones are not looked at. Option values are kept by their index in the program's own table
 * and are not checked here; a program that refuses one calls refuse_command_line, which ends in
 * the same usage line and status.
 */
#include "program_options.hpp"

#include <cstdio>
#include <string_view>

namespace {

constexpr int usage_status = 2;

void print_usage(std::FILE *stream, const ProgramInfo &program) {
  std::fprintf(stream, "usage: %s [--help] [--version]", program.name);
  for (const ProgramOption &option : program.options) {
    std::fprintf(stream, " [%s %s]", option.name, option.value);
  }
  if (program.argument != nullptr) {
    std::fprintf(stream, " [%s]", program.argument);
  }
  std::fputc('\n', stream);
}

void print_help_item(const char *name, const char *value, const char *help) {
  // Holds 31 characters, and snprintf cuts what is longer. "--write HEX" has 11 and is padded to
  // 14; a longer text pushes its help to the right.
  char left[32];
  std::snprintf(left, sizeof left, "%s%s%s", name, value != nullptr ? " " : "", value != nullptr ? value : "");
  std::printf("  %-14s %s\n", left, help);
}

void print_help(const ProgramInfo &program) {
  print_usage(stdout, program);
  std::printf("\n%s\n\n", program.summary);
  if (program.argument != nullptr) {
    print_help_item(program.argument, nullptr, program.argument_help);
  }
  for (const ProgramOption &option : program.options) {
    print_help_item(option.name, option.value, option.help);
  }
  print_help_item("--help", nullptr, "print this help and exit");
  print_help_item("--version", nullptr, "print the version and exit");
}

int bad_command_line(const ProgramInfo &program) {
  print_usage(stderr, program);
  return usage_status;
}

} // namespace

CommandLine read_command_line(int argc, char *argv[], const ProgramInfo &program) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--help") {
      print_help(program);
      line.status = 0;
      return line;
    }
    if (word == "--version") {
      std::printf("%s (koinput) %s\n", program.name, KOINPUT_VERSION);
      line.status = 0;
      return line;
    }
    // A lone "-" and an empty word count as the argument, not as options.
    if (!word.starts_with("-") || word == "-") {
      if (line.argument != nullptr || program.argument == nullptr) {
        line.status = bad_command_line(program);
        return line;
      }
      line.argument = argv[i];
      continue;
    }
    // "--name VALUE" or "--name=VALUE".
    const std::string_view name = word.substr(0, word.find('='));
    // For "--write=00ff" the name is the first 7 characters and the value starts at offset 8.
    // Without '=' the name is the whole word and this is null; "--write=" gives an empty value,
    // which still counts as given.
    const char *inline_value = name.size() < word.size() ? argv[i] + name.size() + 1 : nullptr;
    int index = 0;
    while (index < static_cast<int>(program.options.size()) && name != program.options[index].name) {
      ++index;
    }
    // The second test keeps the index inside `values`, even if a program's table is longer.
    if (index == static_cast<int>(program.options.size()) || index >= max_program_options) {
      line.status = bad_command_line(program);
      return line;
    }
    if (inline_value != nullptr) {
      line.values[index] = inline_value;
    } else if (i + 1 < argc) {
      // The next word is taken whatever it looks like, so "--write --help" stores "--help" as the
      // value; the increment keeps the loop from reading it again.
      line.values[index] = argv[++i];
    } else {
      line.status = bad_command_line(program);
      return line;
    }
  }
  return line;
}

int refuse_command_line(const ProgramInfo &program, const char *problem) {
  std::fprintf(stderr, "%s: %s\n", program.name, problem);
  return bad_command_line(program);
}
