// The evdev input devices that sysfs lists (/sys/class/input/eventN), with
// what SetupAPI and raw input both need of them. input_ids.hpp names them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace koplatform {

struct EvdevNode {
  unsigned event_number; // /dev/input/eventN
  std::optional<std::string> name; // nothing when sysfs gives none (unplugged meanwhile)
  unsigned vendor;                 // 0 when sysfs does not say
  unsigned product;
  bool keyboard; // has every letter key
  bool mouse;    // has relative X and Y axes
};

// The event nodes by ascending number. No folder: no input devices; one that
// cannot be read is thrown as its errno instead of passing for an empty one.
std::vector<EvdevNode> evdev_nodes();

} // namespace koplatform
