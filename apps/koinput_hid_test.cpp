// koinput_hid_test: lists the HID devices, opens the one chosen, prints its
// ids, version and report lengths, optionally writes one output report, then
// prints every input report in hex as it arrives until Ctrl-C or the console
// closes.
#include "console_run.hpp"
#include "console_utils.hpp"
#include "program_options.hpp"

#include <koinput/kohid.h>
#include <koinput/kopoll.h>

// SDL's entry glue hands main its arguments in UTF-8 where it needs to.
#include <SDL_main.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned int write_timeout_ms = 1000;

unsigned int output_length; // of the open device

constexpr ProgramOption options[] = {
    {"--write", "HEX", "send this output report first: its bytes in hex, the report id (0 for none) first"},
};

constexpr ProgramInfo program_info{
    "koinput_hid_test",
    "Lists the HID devices, opens the one chosen, prints its ids, version and report lengths, then every\n"
    "input report in hex as it arrives, until Ctrl-C or the console closes.",
    options,
    nullptr,
    nullptr};

// Pairs of hex digits; false for anything else, or for no byte at all.
bool parse_hex(std::string_view text, std::vector<unsigned char> &bytes) {
  if (text.empty() || text.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned int byte = 0;
    const char *end = text.data() + i + 2;
    if (std::from_chars(text.data() + i, end, byte, 16).ptr != end) {
      return false;
    }
    bytes.push_back(static_cast<unsigned char>(byte));
  }
  return true;
}

void print_hex(const char *heading, const unsigned char *bytes, size_t count) {
  std::printf("%s (%zu bytes):", heading, count);
  for (size_t i = 0; i < count; ++i) {
    std::printf(" %02x", bytes[i]);
  }
  std::printf("\n");
  std::fflush(stdout);
}

int print_report(int, const void *buffer, int count) {
  print_hex("Report", static_cast<const unsigned char *>(buffer), static_cast<size_t>(count));
  return 0;
}

void no_turn() {}

// Opens the chosen device and prints what it is; -1 when it cannot be used.
int open_device(const char *path) {
  const int device = kohid_open_path(path);
  if (device < 0) {
    return -1;
  }
  const kohid_hid_info *info = kohid_get_hid_info(device);
  unsigned int input_length = 0;
  if (info == nullptr || kohid_get_report_lengths(device, &input_length, &output_length) < 0) {
    kohid_close(device);
    return -1;
  }
  std::printf("Opened %s\n", path);
  std::printf("VID 0x%04x PID 0x%04x version 0x%04x\n", info->vendor_id, info->product_id, info->version_number);
  std::printf("Report lengths: input %u, output %u (report id byte included)\n", input_length, output_length);
  std::fflush(stdout);
  return device;
}

// The device takes whole output reports: a shorter one goes out zero-padded.
int write_report(int device, std::vector<unsigned char> report) {
  if (report.size() < output_length) {
    report.resize(output_length, 0);
  }
  const int written = kohid_write_timeout(device, report.data(), static_cast<unsigned int>(report.size()),
                                          write_timeout_ms);
  if (written < 0) {
    return -1;
  }
  print_hex("Wrote", report.data(), static_cast<size_t>(written));
  return 0;
}

} // namespace

int main(int argc, char *argv[]) {
  const CommandLine line = read_command_line(argc, argv, program_info);
  if (line.status >= 0) {
    return line.status;
  }
  std::vector<unsigned char> report;
  const char *write_hex = line.values[0];
  if (write_hex != nullptr && !parse_hex(write_hex, report)) {
    return refuse_command_line(program_info, "--write takes the report's bytes as pairs of hex digits, such as 00ff01");
  }
  install_handlers();
  char *path = choose_hid_device();
  if (path == nullptr) {
    return -1;
  }
  const int device = open_device(path);
  std::free(path);
  if (device < 0) {
    return -1;
  }
  if ((!report.empty() && write_report(device, report) < 0) ||
      kohid_register(device, 0, print_report, nullptr, nullptr, kopoll_register_handle) < 0) {
    kohid_close(device);
    return -1;
  }
  run_turns(no_turn);
  kohid_close(device);
  std::printf("Exiting\n");
  std::fflush(stdout);
  return 0;
}
