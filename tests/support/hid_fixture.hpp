// A temporary device root with hidraw devices laid out as sysfs shows them
// (class links to device folders, uevent HID_ID, report_descriptor, the USB
// interface's bInterfaceNumber and the USB device's bcdDevice up the tree)
// and /dev nodes that are SOCK_SEQPACKET sockets served by the test: one
// packet is one report, both ways. evdev entries can be added for the
// all-classes device listing.
#pragma once

#include "support/fixture_root.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kotest {

struct HidDeviceSpec {
  uint16_t vendor = 0x28de;
  uint16_t product = 0x1142;
  uint16_t version = 0x0100;
  int interface_number = 0; // -1: not a USB device (no interface, no bcdDevice)
  std::string name = "Fixture HID device";
  std::vector<uint8_t> descriptor;
  // The node as a stream socket, which keeps no report's length: it is read
  // as a character node is, whatever is there up to the room given.
  bool stream = false;
};

// The device side of one hidraw node.
class HidDevice {
public:
  HidDevice(std::string node_path, std::vector<std::string> sysfs_paths, int listener);
  ~HidDevice();
  HidDevice(const HidDevice &) = delete;
  HidDevice &operator=(const HidDevice &) = delete;

  // Sends one report to the newest connection, waiting up to `timeout_ms` for one.
  bool send(std::span<const uint8_t> report, int timeout_ms = 2000);
  // The next report written by the library, or nothing after `timeout_ms`.
  std::optional<std::vector<uint8_t>> receive(int timeout_ms = 2000);
  // True when a connection is open now (accepting any that wait).
  bool connected();
  // The device goes away: connection and node closed, sysfs entries removed.
  void unplug();
  // The connected socket, for benchmarks that drive it directly (-1: none after `timeout_ms`).
  int connection(int timeout_ms);

private:
  void accept_pending();

  std::string node_path_;
  std::vector<std::string> sysfs_paths_;
  int listener_;
  int connection_ = -1;
};

class HidFixture {
public:
  // Makes the root and makes it the platform's device root.
  HidFixture();
  // Restores the default root and removes everything.
  ~HidFixture();
  HidFixture(const HidFixture &) = delete;
  HidFixture &operator=(const HidFixture &) = delete;

  const std::string &root() const { return root_.path(); }
  // /dev/hidraw<number> with its sysfs entries.
  HidDevice &add_hid(unsigned number, const HidDeviceSpec &spec);
  // /sys/class/input/event<number> with the evdev device's name and ids.
  void add_input(unsigned number, const std::string &name, uint16_t vendor, uint16_t product);
  // Writes a file under the root (for the odd case that a test lays out itself).
  void write_file(const std::string &relative, std::span<const uint8_t> bytes);

private:
  DeviceRoot root_;
  std::vector<std::unique_ptr<HidDevice>> devices_;
};

// Report descriptors for tests: a vendor-defined collection with one input
// and one output report of the given payload sizes (0: none), without report
// ids or, for a non-zero `report_id`, with that id on both.
std::vector<uint8_t> vendor_descriptor(unsigned input_bytes, unsigned output_bytes, uint8_t report_id = 0);

} // namespace kotest

namespace kotest {

// Runs kopoll until a callback calls stop() or the time runs out, through an
// event and a waitable timer registered with the loop. One at a time.
class LoopRunner {
public:
  LoopRunner();
  ~LoopRunner();
  LoopRunner(const LoopRunner &) = delete;
  LoopRunner &operator=(const LoopRunner &) = delete;

  // From within a callback of the loop: the current run() ends after this pass.
  void stop();
  // True when stopped, false when `timeout_ms` passed first.
  bool run(unsigned timeout_ms);
  // run() in two steps, for a caller that times the loop alone: the guard
  // timer is set first, the loop runs on the next call.
  void arm(unsigned timeout_ms);
  bool run_armed();

private:
  static int on_stop(int user);
  static int on_timer(int user);
  void *stop_event_;
  void *timer_;
  bool timed_out_ = false;
};

} // namespace kotest
