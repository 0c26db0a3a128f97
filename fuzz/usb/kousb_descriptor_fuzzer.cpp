// The descriptor walk over any configuration bytes, through the libusb
// double: an open either succeeds with a tree whose every view lies inside
// the configuration, or fails and leaves the slot free and the device closed.
// The first byte gives the number of configurations (1 to 3), among which the
// rest is shared out.
#include <koinput/kousb.h>

#include "doubles/fake_libusb.hpp"
#include "doubles/usb_descriptors.hpp"

#include <cstdio>
#include <cstdlib>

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

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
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
