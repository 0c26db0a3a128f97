// The descriptor walk over any configuration bytes, through the libusb
// double: an open either succeeds with a tree whose every view lies inside
// the configuration, or fails and leaves the slot free and the device closed.
// The first byte gives the number of configurations (1 to 3), among which the
// rest is shared out.
//
// koinput reports most malformed configurations, one line each: written
// through the fuzzing loop, they would cost more than the walk itself. Unless
// the command line says otherwise (-close_fd_mask=0 shows them), the fuzzer
// runs with libFuzzer's -close_fd_mask=2, which points the process's stderr
// at /dev/null while libFuzzer's own output and the sanitizers' reports go to
// the original; this file's check failures go there too.
#include <koinput/kousb.h>

#include "doubles/fake_libusb.hpp"
#include "doubles/usb_descriptors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using namespace fake_libusb;

// Reads every byte a view covers, so that the sanitizer sees a view that
// leaves its configuration.
unsigned touch(const uint8_t *descriptor, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; ++i) {
    sum += descriptor[i];
  }
  return sum;
}

// The stderr that libFuzzer found, kept before it may be closed.
int check_fd = STDERR_FILENO;

void check(bool condition, const char *what) {
  if (!condition) {
    dprintf(check_fd, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

unsigned walk(const usb_descriptors &d) {
  unsigned sum = 0;
  for (int i = 0; i < d.device[17]; ++i) {
    const usb_configuration &config = d.configurations[i];
    sum += touch(config.raw, config.raw[2] | config.raw[3] << 8);
    for (int j = 0; j < config.descriptor[4]; ++j) {
      const usb_interface &entry = config.interfaces[j];
      for (int k = 0; k < entry.nb_alt_settings; ++k) {
        const usb_alt_interface &alt = entry.alt_settings[k];
        sum += touch(alt.descriptor, alt.descriptor[0]);
        if (alt.hid_descriptor != nullptr) {
          sum += touch(alt.hid_descriptor, alt.hid_descriptor[0]);
        }
        for (int e = 0; e < alt.nb_endpoints; ++e) {
          sum += touch(alt.endpoints[e], alt.endpoints[e][0]);
        }
      }
    }
  }
  for (uint32_t i = 0; i < d.nb_others; ++i) {
    sum += touch(d.others[i].data, d.others[i].w_length);
  }
  return sum;
}

} // namespace

// libFuzzer reads its flags after this call, from the arguments as left here.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  if (const int kept = dup(STDERR_FILENO); kept >= 0) {
    check_fd = kept;
  }
  static std::vector<char *> arguments(*argv, *argv + *argc);
  static char quiet[] = "-close_fd_mask=2";
  if (std::none_of(arguments.begin(), arguments.end(),
                   [](std::string_view argument) { return argument.starts_with("-close_fd_mask="); })) {
    arguments.push_back(quiet);
  }
  *argc = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  DeviceSpec spec = gamepad();
  const size_t count = 1 + data[0] % 3;
  spec.device[17] = static_cast<uint8_t>(count);
  spec.configurations.clear();
  const size_t share = (size - 1) / count;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *from = data + 1 + i * share;
    spec.configurations.emplace_back(from, i + 1 == count ? data + size : from + share);
  }
  const int id = add(spec);
  const int slot = kousb_open_path("01:04:02");
  if (slot >= 0) {
    const usb_descriptors *d = kousb_get_usb_descriptors(slot);
    check(d != nullptr, "an open device has its tree");
    volatile unsigned sum = walk(*d);
    (void)sum;
    check(kousb_close(slot) == 1, "close");
  } else {
    check(kousb_get_usb_descriptors(0) == nullptr, "a failed open leaves the slot free");
  }
  check(device(id).open_handles == 0, "the device is closed");
  check(misuses() == 0, "libusb used correctly");
  check(reset(), "nothing of the open remains");
  return 0;
}
