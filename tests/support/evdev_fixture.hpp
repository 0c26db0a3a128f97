// A temporary device root holding evdev input devices: sysfs entries with a
// name, ids and capability bits, and a node (a FIFO, or a Unix socket) that
// carries the struct input_event records the test writes.
#pragma once

#include "support/fixture_root.hpp"

#include <linux/input.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kotest {

struct EvdevDevice {
  std::optional<std::string> name; // no name file when empty
  unsigned vendor = 0x046D;
  unsigned product = 0xC31C;
  std::vector<unsigned> keys; // EV_KEY codes
  std::vector<unsigned> rels; // EV_REL codes
  std::vector<unsigned> abs;  // EV_ABS codes
  bool socket = false;        // the node is a listening stream socket instead of a FIFO
};

// A full keyboard (letters, digits, modifiers, the keys of a PC keyboard), a
// wheel mouse with five buttons, and a power button, which is neither.
EvdevDevice keyboard_device(const char *name, unsigned vendor = 0x046D, unsigned product = 0xC31C);
EvdevDevice mouse_device(const char *name, unsigned vendor = 0x046D, unsigned product = 0xC077);
EvdevDevice power_button_device(const char *name);

class EvdevFixture {
public:
  // Makes the tree and makes it the platform's device root.
  EvdevFixture();
  // Unplugs what is left, removes the tree and restores the root.
  ~EvdevFixture();
  EvdevFixture(const EvdevFixture &) = delete;
  EvdevFixture &operator=(const EvdevFixture &) = delete;

  // The new device's event number (0, 1, 2 in the order of adding).
  unsigned add(const EvdevDevice &device);
  // Writes events to the node; a socket node must have been opened already.
  void send(unsigned event_number, std::initializer_list<input_event> events);
  // One frame: the events and a SYN_REPORT.
  void frame(unsigned event_number, std::initializer_list<input_event> events);
  // Any bytes, for streams cut in the middle of an event and other bad input.
  void send_bytes(unsigned event_number, const void *bytes, size_t size);
  void key(unsigned event_number, uint16_t code, int32_t value) { frame(event_number, {ev(EV_KEY, code, value)}); }
  // The device goes away: node closed from the device's side, sysfs entry and node removed.
  void unplug(unsigned event_number);

  const std::string &root() const { return root_.path(); }
  static input_event ev(uint16_t type, uint16_t code, int32_t value);

private:
  struct Node {
    int writer = -1;   // the FIFO's write end, or the accepted connection
    int listener = -1; // for a socket node
  };
  int writer_of(unsigned event_number);
  void write_events(unsigned event_number, const std::vector<input_event> &events);

  DeviceRoot root_;
  unsigned next_number_ = 0;
  std::map<unsigned, Node> nodes_;
};

} // namespace kotest
