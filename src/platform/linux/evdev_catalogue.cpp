/*
 * Builds the list of input event nodes from sysfs, keeping no state between calls. For each event
 * number, the device's key and rel capability files are parsed into bit sets, and tests on those
 * bits class the node as keyboard, mouse, both or neither.
 */
#include "evdev_catalogue.hpp"

#include "device_root.hpp"
#include "sysfs.hpp"

#include <linux/input.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>

namespace koplatform {
namespace {

// A capability file: hexadecimal words of the machine's long, most significant first.
class Bits {
public:
  // Split by hand: a stream would take a failed allocation for the end of the text.
  explicit Bits(const std::string &text) {
    const char *at = text.c_str();
    for (;;) {
      char *end = nullptr;
      const unsigned long long word = std::strtoull(at, &end, 16);
      // strtoull skips the blanks between words and leaves end at its start when no digits follow,
      // so empty text gives no words.
      if (end == at) {
        break;
      }
      // Inserting at the front reverses the file's order: the text "3 0" becomes {0, 3}, which
      // sets bits 64 and 65.
      words_.insert(words_.begin(), word);
      at = end;
    }
  }
  bool has(unsigned bit) const {
    // Bit 70 is bit 6 of words_[1]; a bit beyond the words present reads as clear.
    const size_t word = bit / 64;
    return word < words_.size() && ((words_[word] >> (bit % 64)) & 1) != 0;
  }

private:
  std::vector<uint64_t> words_; // least significant first
};

constexpr uint16_t letter_keys[] = {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O,
                                    KEY_P, KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K,
                                    KEY_L, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M};
static_assert(std::size(letter_keys) == 26, "the letters");

// An attribute that gives no value counts as a device without capabilities of that kind.
Bits capability(const std::string &device, const char *kind) {
  return Bits(read_attribute_line(device + "/capabilities/" + kind).value_or(std::string()));
}

} // namespace

std::vector<EvdevNode> evdev_nodes() {
  std::vector<EvdevNode> nodes;
  for (const unsigned number : sysfs_class_members("/sys/class/input", "event")) {
    const std::string device = device_path("/sys/class/input/event" + std::to_string(number) + "/device");
    const Bits keys = capability(device, "key");
    const Bits rel = capability(device, "rel");
    nodes.push_back(EvdevNode{number, read_attribute_line(device + "/name"),
                              static_cast<unsigned>(read_hex(device + "/id/vendor").value_or(0)),
                              static_cast<unsigned>(read_hex(device + "/id/product").value_or(0)),
                              std::ranges::all_of(letter_keys, [&](uint16_t key) { return keys.has(key); }),
                              rel.has(REL_X) && rel.has(REL_Y)});
  }
  return nodes;
}

} // namespace koplatform
