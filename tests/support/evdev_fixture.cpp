/*
 * Builds a fake device root on disk and plays the kernel's side of the evdev devices in it. Adding
 * a device writes its sysfs attributes, creates its node and records the open descriptors in
 * nodes_ under the event number; the sending calls look that number up again. They all end in
 * send_bytes, which gets its descriptor from writer_of. Unplugging closes the descriptors and
 * deletes the files, and the destructor does this for whatever is still plugged in.
 */
#include "support/evdev_fixture.hpp"

#include "support/fixture_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kotest {
namespace {

namespace fs = std::filesystem;

// As sysfs shows an attribute: one line.
void write_file(const fs::path &path, const std::string &text) { write_tree_file(path, text + '\n'); }

// As the kernel prints capability bitmaps: hexadecimal longs, most significant first.
std::string bitmap(const std::vector<unsigned> &bits) {
  // One zero word from the start, so that an empty list prints as "0" and not as an empty line.
  std::vector<unsigned long> words(1, 0);
  for (unsigned bit : bits) {
    // Codes 272 to 276, the five mouse buttons, fall in word 4 at bits 16 to 20, which prints as
    // "1f0000 0 0 0 0".
    if (bit / 64 >= words.size()) {
      words.resize(bit / 64 + 1, 0);
    }
    words[bit / 64] |= 1UL << (bit % 64);
  }
  std::string text;
  for (size_t i = words.size(); i-- > 0;) {
    char word[20];
    std::snprintf(word, sizeof word, "%lx", words[i]);
    text += text.empty() ? "" : " ";
    text += word;
  }
  return text;
}

// Both ends are included.
std::vector<unsigned> range(unsigned first, unsigned last) {
  std::vector<unsigned> codes;
  for (unsigned code = first; code <= last; ++code) {
    codes.push_back(code);
  }
  return codes;
}

} // namespace

EvdevDevice keyboard_device(const char *name, unsigned vendor, unsigned product) {
  // The range ends below 0x100, where the button codes begin, so no mouse button is set.
  EvdevDevice device{name, vendor, product, range(KEY_ESC, KEY_MICMUTE), {}, {}};
  return device;
}

EvdevDevice mouse_device(const char *name, unsigned vendor, unsigned product) {
  return EvdevDevice{name, vendor, product, range(BTN_LEFT, BTN_EXTRA), {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}, {}};
}

EvdevDevice power_button_device(const char *name) {
  return EvdevDevice{name, 0, 0x0001, {KEY_POWER}, {}, {}};
}

EvdevFixture::EvdevFixture() : root_("koevdev.") {
  if (root_.path().empty()) {
    throw std::runtime_error("mkdtemp failed");
  }
  fs::create_directories(root_.path() + "/dev/input");
  fs::create_directories(root_.path() + "/sys/class/input");
}

EvdevFixture::~EvdevFixture() {
  // Each unplug erases its entry, so the loop takes the new first one until the map is empty.
  // root_ is destroyed only after this body.
  while (!nodes_.empty()) {
    unplug(nodes_.begin()->first);
  }
}

unsigned EvdevFixture::add(const EvdevDevice &device) {
  // A number is not given out again after an unplug.
  const unsigned number = next_number_++;
  const std::string event = "event" + std::to_string(number);
  const fs::path sys = root_.path() + "/sys/class/input/" + event + "/device";
  if (device.name) {
    write_file(sys / "name", *device.name);
  }
  char id[8];
  std::snprintf(id, sizeof id, "%04x", device.vendor);
  write_file(sys / "id/vendor", id);
  std::snprintf(id, sizeof id, "%04x", device.product);
  write_file(sys / "id/product", id);
  write_file(sys / "id/bustype", "0003");
  std::vector<unsigned> types = {EV_SYN};
  // A type bit is set only when the device has codes of that type: a mouse with keys and rels gets
  // bits 0, 1 and 2, so "7".
  for (auto [codes, type] : {std::pair{&device.keys, EV_KEY}, {&device.rels, EV_REL}, {&device.abs, EV_ABS}}) {
    if (!codes->empty()) {
      types.push_back(type);
    }
  }
  write_file(sys / "capabilities/ev", bitmap(types));
  write_file(sys / "capabilities/key", bitmap(device.keys));
  write_file(sys / "capabilities/rel", bitmap(device.rels));
  write_file(sys / "capabilities/abs", bitmap(device.abs));

  // The node comes after the attributes, so a reader that reacts to the node finds them complete.
  const std::string path = root_.path() + "/dev/input/" + event;
  Node node;
  if (device.socket) {
    node.listener = listen_unix(path, SOCK_STREAM, 4);
    if (node.listener < 0) {
      throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
  } else {
    if (mkfifo(path.c_str(), 0600) != 0) {
      throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    }
    // Read and write: the FIFO stays open from the device's side without a reader.
    node.writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  // From here nodes_ owns the descriptors, and unplug closes them.
  nodes_[number] = node;
  return number;
}

int EvdevFixture::writer_of(unsigned event_number) {
  const auto found = nodes_.find(event_number);
  if (found == nodes_.end()) {
    ADD_FAILURE() << "event" << event_number << " is not plugged in";
    return -1;
  }
  Node &node = found->second;
  // A FIFO has its writer since add. A socket gets one at the first send, by accepting the waiting
  // connection, and keeps it for later sends.
  if (node.writer < 0 && node.listener >= 0) {
    node.writer = accept4(node.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (node.writer < 0) {
      ADD_FAILURE() << "nobody opened event" << event_number;
      return -1;
    }
    // Blocking again, so that a write into a full socket buffer waits for the reader instead of
    // failing with EAGAIN.
    const int flags = fcntl(node.writer, F_GETFL);
    fcntl(node.writer, F_SETFL, flags & ~O_NONBLOCK);
  }
  return node.writer;
}

input_event EvdevFixture::ev(uint16_t type, uint16_t code, int32_t value) {
  input_event event{};
  gettimeofday(&event.time, nullptr);
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

void EvdevFixture::send(unsigned event_number, std::initializer_list<input_event> events) {
  write_events(event_number, std::vector<input_event>(events));
}

void EvdevFixture::frame(unsigned event_number, std::initializer_list<input_event> events) {
  std::vector<input_event> all(events);
  all.push_back(ev(EV_SYN, SYN_REPORT, 0));
  write_events(event_number, all);
}

void EvdevFixture::write_events(unsigned event_number, const std::vector<input_event> &events) {
  send_bytes(event_number, events.data(), events.size() * sizeof(input_event));
}

void EvdevFixture::send_bytes(unsigned event_number, const void *bytes, size_t size) {
  const int fd = writer_of(event_number);
  if (fd < 0) {
    return;
  }
  // A failed assertion returns from this function only; the calling test goes on.
  ASSERT_EQ(write(fd, bytes, size), static_cast<ssize_t>(size)) << std::strerror(errno);
}

void EvdevFixture::unplug(unsigned event_number) {
  const auto found = nodes_.find(event_number);
  // Unplugging twice, or an unknown number, does nothing.
  if (found == nodes_.end()) {
    return;
  }
  for (int fd : {found->second.writer, found->second.listener}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  nodes_.erase(found);
  const std::string event = "event" + std::to_string(event_number);
  // The error_code overloads report failure without throwing a filesystem error, which matters
  // because the destructor comes through here.
  std::error_code ignored;
  fs::remove(root_.path() + "/dev/input/" + event, ignored);
  fs::remove_all(root_.path() + "/sys/class/input/" + event, ignored);
}

} // namespace kotest
