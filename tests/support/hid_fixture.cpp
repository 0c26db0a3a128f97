/*
 * Builds a sysfs tree and device sockets under a temporary root, and runs the event loop with a
 * time limit. HidFixture lays out a hidraw device's files and links, then opens its listening
 * socket and hands it to a HidDevice, which closes it. Sending and receiving both go through
 * connection(), which takes waiting connections and keeps the newest. LoopRunner registers an
 * event and a timer with kopoll; either one ends the loop, and a flag tells run_armed() whether
 * the timer fired.
 */
#include "support/hid_fixture.hpp"

#include <windows.h>

#include <koinput/kopoll.h>
#include "support/fixture_root.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace kotest {
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path &path, std::span<const uint8_t> bytes) {
  write_tree_file(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

void write_text(const fs::path &path, const std::string &text) { write_tree_file(path, text); }

std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

int listen_at(const std::string &path, int type) {
  const int fd = listen_unix(path, type, 64);
  if (fd < 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
  }
  return fd;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

} // namespace

HidDevice::HidDevice(std::string node_path, std::vector<std::string> sysfs_paths, int listener)
    : node_path_(std::move(node_path)), sysfs_paths_(std::move(sysfs_paths)), listener_(listener) {}

HidDevice::~HidDevice() { unplug(); }

// The library opens and closes a device while listing it; the newest
// connection is the one that stays open.
void HidDevice::accept_pending() {
  if (listener_ < 0) {
    return;
  }
  // The zero timeout only asks whether a connection is queued, so accept4() is not left waiting on
  // an empty queue.
  while (wait_readable(listener_, 0)) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      break;
    }
    if (connection_ >= 0) {
      close(connection_);
    }
    connection_ = fd;
  }
}

// Returns at once when a connection is held or already queued; the wait is only for the first one.
// A held connection is returned even if its other end has closed, which connected() checks.
int HidDevice::connection(int timeout_ms) {
  accept_pending();
  if (connection_ < 0 && listener_ >= 0 && wait_readable(listener_, timeout_ms)) {
    accept_pending();
  }
  return connection_;
}

bool HidDevice::connected() {
  accept_pending();
  if (connection_ < 0) {
    return false;
  }
  pollfd entry{connection_, POLLIN, 0};
  // Nothing to report from poll() means an idle, open connection. Unread data alone also counts as
  // open; a hang-up or an error does not.
  return poll(&entry, 1, 0) == 0 || (entry.revents & (POLLHUP | POLLERR)) == 0;
}

bool HidDevice::send(std::span<const uint8_t> report, int timeout_ms) {
  const int fd = connection(timeout_ms);
  // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE that
  // would end the test program.
  return fd >= 0 && ::send(fd, report.data(), report.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(report.size());
}

std::optional<std::vector<uint8_t>> HidDevice::receive(int timeout_ms) {
  const int fd = connection(timeout_ms);
  if (fd < 0 || !wait_readable(fd, timeout_ms)) {
    return std::nullopt;
  }
  std::vector<uint8_t> report(65536);
  const ssize_t n = recv(fd, report.data(), report.size(), 0);
  if (n <= 0) {
    return std::nullopt;
  }
  report.resize(static_cast<size_t>(n));
  return report;
}

// Can be called again, as the destructor does after a test's own call: closed descriptors become
// -1, and the listener also marks whether the node and sysfs entries are still to be removed.
void HidDevice::unplug() {
  if (connection_ >= 0) {
    close(connection_);
    connection_ = -1;
  }
  if (listener_ >= 0) {
    close(listener_);
    listener_ = -1;
    std::error_code ignored;
    fs::remove(node_path_, ignored);
    for (const std::string &path : sysfs_paths_) {
      fs::remove_all(path, ignored);
    }
  }
}

HidFixture::HidFixture() : root_("koinput-hid-") {
  if (root_.path().empty()) {
    throw std::runtime_error("mkdtemp failed");
  }
  fs::create_directories(root_.path() + "/dev");
  fs::create_directories(root_.path() + "/sys/class/hidraw");
  fs::create_directories(root_.path() + "/sys/class/input");
}

// Devices go first, because unplug() removes paths inside the folder that root_ deletes
// afterwards.
HidFixture::~HidFixture() { devices_.clear(); }

HidDevice &HidFixture::add_hid(unsigned number, const HidDeviceSpec &spec) {
  const std::string node = "hidraw" + std::to_string(number);
  const std::string ids = hex(spec.vendor, 4) + ":" + hex(spec.product, 4);
  const bool usb = spec.interface_number >= 0;
  // Real trees: .../usb1/1-N/1-N:1.M/0003:VVVV:PPPP.NNNN/hidraw/hidrawN, or a
  // virtual (uhid) parent for devices that are not on USB.
  std::string top;
  fs::path hid_dir;
  if (usb) {
    // Number 0 with interface 0 and ids 28de:1142 gives usb1/1-1/1-1:1.0/0003:28de:1142.0001; the
    // port and the last part both use number + 1.
    const std::string port = "1-" + std::to_string(number + 1);
    top = root_.path() + "/sys/devices/pci0000:00/usb1/" + port;
    write_text(top + "/bcdDevice", hex(spec.version, 4) + "\n");
    write_text(top + "/idVendor", hex(spec.vendor, 4) + "\n");
    write_text(top + "/idProduct", hex(spec.product, 4) + "\n");
    const fs::path interface = top + "/" + port + ":1." + std::to_string(spec.interface_number);
    write_text(interface / "bInterfaceNumber", hex(static_cast<unsigned>(spec.interface_number), 2) + "\n");
    hid_dir = interface / ("0003:" + ids + "." + hex(number + 1, 4));
  } else {
    top = root_.path() + "/sys/devices/virtual/misc/uhid/0005:" + ids + "." + hex(number + 1, 4);
    hid_dir = top;
  }
  char hid_id[64];
  // The same ids give HID_ID=0003:000028DE:00001142 here, in upper case and eight digits, unlike
  // the folder name.
  std::snprintf(hid_id, sizeof hid_id, "HID_ID=%04X:%08X:%08X\n", usb ? 3u : 5u, unsigned{spec.vendor},
                unsigned{spec.product});
  write_text(hid_dir / "uevent", "DRIVER=hid-generic\n" + std::string(hid_id) + "HID_NAME=" + spec.name +
                                     "\nHID_PHYS=fixture\nHID_UNIQ=\nMODALIAS=hid:fixture\n");
  write_bytes(hid_dir / "report_descriptor", spec.descriptor);
  const fs::path class_dir = hid_dir / "hidraw" / node;
  write_text(class_dir / "dev", "243:" + std::to_string(number) + "\n");
  // A relative target starts from the folder that holds the link, so this one leads back up to
  // hid_dir. The dev file has to be written before it, since that creates class_dir.
  fs::create_directory_symlink("../..", class_dir / "device");
  const std::string link = root_.path() + "/sys/class/hidraw/" + node;
  fs::create_directory_symlink(fs::relative(class_dir, root_.path() + "/sys/class/hidraw"), link);

  const std::string node_path = root_.path() + "/dev/" + node;
  const int listener = listen_at(node_path, spec.stream ? SOCK_STREAM : SOCK_SEQPACKET);
  // The link and the top folder cover all the sysfs entries made above, so unplug() needs no other
  // paths. The vector holds pointers, so the returned reference stays valid when more devices are
  // added.
  devices_.push_back(std::make_unique<HidDevice>(node_path, std::vector<std::string>{link, top}, listener));
  return *devices_.back();
}

void HidFixture::add_input(unsigned number, const std::string &name, uint16_t vendor, uint16_t product) {
  // As sysfs shows it: eventN's "device" is the input device folder.
  const std::string input = root_.path() + "/sys/devices/virtual/input/input" + std::to_string(number);
  write_text(input + "/name", name + "\n");
  write_text(input + "/id/vendor", hex(vendor, 4) + "\n");
  write_text(input + "/id/product", hex(product, 4) + "\n");
  const fs::path event_dir = input + "/event" + std::to_string(number);
  fs::create_directories(event_dir);
  fs::create_directory_symlink("..", event_dir / "device");
  fs::create_directory_symlink(fs::relative(event_dir, root_.path() + "/sys/class/input"),
                               root_.path() + "/sys/class/input/event" + std::to_string(number));
}

void HidFixture::write_file(const std::string &relative, std::span<const uint8_t> bytes) {
  write_bytes(root_.path() + "/" + relative, bytes);
}

std::vector<uint8_t> vendor_descriptor(unsigned input_bytes, unsigned output_bytes, uint8_t report_id) {
  std::vector<uint8_t> d;
  // Appended item by item (GCC's -O3 array-bounds check misreads vector::insert of short lists).
  const auto add = [&](std::initializer_list<uint8_t> bytes) {
    for (const uint8_t byte : bytes) {
      d.push_back(byte);
    }
  };
  add({0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01}); // Usage Page (vendor 0xFF00), Usage 1, Collection (Application)
  if (report_id != 0) {
    add({0x85, report_id}); // Report ID
  }
  // The maximum takes two data bytes because a single 0xFF would read as -1. Range and field size
  // carry over to both reports below, while a usage is used up by each Input or Output and is
  // therefore added again.
  add({0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08}); // logical 0..255, 8-bit fields
  for (const auto &[count, tag] : {std::pair{input_bytes, uint8_t{0x81}}, std::pair{output_bytes, uint8_t{0x91}}}) {
    if (count != 0) { // Report Count, Usage 1, Input or Output (Data, Var, Abs)
      // The count goes in low byte first: 300 (0x012C) becomes 0x2C, 0x01, so a size must fit in
      // 16 bits.
      add({0x96, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), 0x09, 0x01, tag, 0x02});
    }
  }
  add({0xC0}); // End Collection
  return d;
}

} // namespace kotest

namespace kotest {
namespace {
// The loop's callbacks get only an int, so the timer callback finds its runner here; a second live
// runner would replace the first.
LoopRunner *current_runner = nullptr;
}

LoopRunner::LoopRunner()
    : stop_event_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), timer_(CreateWaitableTimerA(nullptr, FALSE, nullptr)) {
  if (stop_event_ == nullptr || timer_ == nullptr ||
      kopoll_register_handle(stop_event_, 0, &LoopRunner::on_stop, nullptr, &LoopRunner::on_stop) != 0 ||
      kopoll_register_handle(timer_, 0, &LoopRunner::on_timer, nullptr, &LoopRunner::on_stop) != 0) {
    throw std::runtime_error("cannot set up the loop runner");
  }
  current_runner = this;
}

LoopRunner::~LoopRunner() {
  kopoll_remove_handle(stop_event_);
  kopoll_remove_handle(timer_);
  CloseHandle(stop_event_);
  CloseHandle(timer_);
  current_runner = nullptr;
}

// The event stays set until a wait takes it, so a stop() made before the loop starts waiting is
// not lost.
void LoopRunner::stop() { SetEvent(stop_event_); }

int LoopRunner::on_stop(int) { return 1; }

int LoopRunner::on_timer(int) {
  current_runner->timed_out_ = true;
  return 1;
}

bool LoopRunner::run(unsigned timeout_ms) {
  arm(timeout_ms);
  return run_armed();
}

void LoopRunner::arm(unsigned timeout_ms) {
  timed_out_ = false;
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns: 2000 ms gives -20000000.
  due.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000;
  SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
}

bool LoopRunner::run_armed() {
  kopoll();
  // Without this, the timer of a run that was stopped early could still fire in a later loop.
  CancelWaitableTimer(timer_);
  return !timed_out_;
}

} // namespace kotest
