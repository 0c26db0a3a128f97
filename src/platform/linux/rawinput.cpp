// Raw input over evdev. The input devices are the nodes listed under
// /sys/class/input; a registration opens the keyboards' or mice's nodes, and
// every SYN_REPORT frame read from them becomes RAWINPUT records that wait
// for the registered window until the thread takes them as WM_INPUT: raw input
// is a source of the thread's message queue.
#include "device_node.hpp"
#include "device_root.hpp"
#include "errors.hpp"
#include "evdev_catalogue.hpp"
#include "guard.hpp"
#include "hidraw.hpp"
#include "input_ids.hpp"
#include "message_queue.hpp"
#include "unique_fd.hpp"
#include "windows.hpp"

#include "common/windows/report.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace koplatform {
namespace {

// ---- evdev keys as set-1 make codes ----

struct Set1Code {
  uint8_t make_code; // 0: the key has no make code
  uint8_t prefix;    // 0, RI_KEY_E0 or RI_KEY_E1
};

struct KeyMakeCode {
  uint16_t key;
  uint8_t make_code;
  uint8_t prefix;
};

// Keys above the block where evdev numbers are the make codes themselves
// (KEY_ESC 0x01 to KEY_KPDOT 0x53), as PC keyboards send them.
constexpr KeyMakeCode extended_keys[] = {
    {KEY_102ND, 0x56, 0},
    {KEY_F11, 0x57, 0},
    {KEY_F12, 0x58, 0},
    {KEY_RO, 0x73, 0},
    {KEY_KATAKANA, 0x78, 0},
    {KEY_HIRAGANA, 0x77, 0},
    {KEY_HENKAN, 0x79, 0},
    {KEY_KATAKANAHIRAGANA, 0x70, 0},
    {KEY_MUHENKAN, 0x7B, 0},
    {KEY_KPJPCOMMA, 0x5C, 0},
    {KEY_KPEQUAL, 0x59, 0},
    {KEY_KPCOMMA, 0x7E, 0},
    {KEY_HANGEUL, 0xF2, 0},
    {KEY_HANJA, 0xF1, 0},
    {KEY_YEN, 0x7D, 0},
    {KEY_F13, 0x64, 0},
    {KEY_F14, 0x65, 0},
    {KEY_F15, 0x66, 0},
    {KEY_F16, 0x67, 0},
    {KEY_F17, 0x68, 0},
    {KEY_F18, 0x69, 0},
    {KEY_F19, 0x6A, 0},
    {KEY_F20, 0x6B, 0},
    {KEY_F21, 0x6C, 0},
    {KEY_F22, 0x6D, 0},
    {KEY_F23, 0x6E, 0},
    {KEY_F24, 0x76, 0},
    {KEY_KPENTER, 0x1C, RI_KEY_E0},
    {KEY_RIGHTCTRL, 0x1D, RI_KEY_E0},
    {KEY_KPSLASH, 0x35, RI_KEY_E0},
    {KEY_SYSRQ, 0x37, RI_KEY_E0}, // the Print Screen key of PC keyboards
    {KEY_PRINT, 0x37, RI_KEY_E0},
    {KEY_RIGHTALT, 0x38, RI_KEY_E0},
    {KEY_HOME, 0x47, RI_KEY_E0},
    {KEY_UP, 0x48, RI_KEY_E0},
    {KEY_PAGEUP, 0x49, RI_KEY_E0},
    {KEY_LEFT, 0x4B, RI_KEY_E0},
    {KEY_RIGHT, 0x4D, RI_KEY_E0},
    {KEY_END, 0x4F, RI_KEY_E0},
    {KEY_DOWN, 0x50, RI_KEY_E0},
    {KEY_PAGEDOWN, 0x51, RI_KEY_E0},
    {KEY_INSERT, 0x52, RI_KEY_E0},
    {KEY_DELETE, 0x53, RI_KEY_E0},
    {KEY_MUTE, 0x20, RI_KEY_E0},
    {KEY_VOLUMEDOWN, 0x2E, RI_KEY_E0},
    {KEY_VOLUMEUP, 0x30, RI_KEY_E0},
    {KEY_POWER, 0x5E, RI_KEY_E0},
    {KEY_LEFTMETA, 0x5B, RI_KEY_E0},
    {KEY_RIGHTMETA, 0x5C, RI_KEY_E0},
    {KEY_COMPOSE, 0x5D, RI_KEY_E0},
    {KEY_STOP, 0x24, RI_KEY_E0},
    {KEY_STOPCD, 0x24, RI_KEY_E0}, // media Stop, what keyboards' Stop keys send
    {KEY_CALC, 0x21, RI_KEY_E0},
    {KEY_SLEEP, 0x5F, RI_KEY_E0},
    {KEY_WAKEUP, 0x63, RI_KEY_E0},
    {KEY_MAIL, 0x6C, RI_KEY_E0},
    {KEY_BOOKMARKS, 0x66, RI_KEY_E0},
    {KEY_COMPUTER, 0x6B, RI_KEY_E0},
    {KEY_BACK, 0x6A, RI_KEY_E0},
    {KEY_FORWARD, 0x69, RI_KEY_E0},
    {KEY_NEXTSONG, 0x19, RI_KEY_E0},
    {KEY_PLAYPAUSE, 0x22, RI_KEY_E0},
    {KEY_PREVIOUSSONG, 0x10, RI_KEY_E0},
    {KEY_HOMEPAGE, 0x32, RI_KEY_E0},
    {KEY_REFRESH, 0x67, RI_KEY_E0},
    {KEY_SEARCH, 0x65, RI_KEY_E0},
    {KEY_MEDIA, 0x6D, RI_KEY_E0},
    // Pause sends E1 1D 45; the 45 would read as Num Lock, so only the E1 1D is kept.
    {KEY_PAUSE, 0x1D, RI_KEY_E1},
};
static_assert(std::size(extended_keys) == 68, "extended key entries");

constexpr uint16_t last_direct_key = KEY_KPDOT;
constexpr size_t set1_table_size = 256;

// Each evdev key has one entry, inside the table and above the direct block.
constexpr bool extended_keys_valid() {
  for (size_t i = 0; i < std::size(extended_keys); ++i) {
    if (extended_keys[i].key >= set1_table_size || extended_keys[i].key <= last_direct_key) {
      return false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (extended_keys[j].key == extended_keys[i].key) {
        return false;
      }
    }
  }
  return true;
}
static_assert(extended_keys_valid(), "one entry per evdev key, above KEY_KPDOT and below 256");

constexpr std::array<Set1Code, set1_table_size> make_set1_table() {
  std::array<Set1Code, set1_table_size> table{};
  for (uint16_t key = KEY_ESC; key <= last_direct_key; ++key) {
    table[key] = Set1Code{static_cast<uint8_t>(key), 0};
  }
  for (const KeyMakeCode &entry : extended_keys) {
    table[entry.key] = Set1Code{entry.make_code, entry.prefix};
  }
  return table;
}
constexpr std::array<Set1Code, set1_table_size> set1_table = make_set1_table();
static_assert(set1_table.size() == set1_table_size, "evdev keys 0 to 255");

// ---- the devices as raw input lists them ----

// Every device seen keeps its entry and handle, so handles stay valid and
// distinct for as long as the process runs.
struct RawDevice {
  unsigned event_number;
  DWORD type;
  unsigned vendor;
  unsigned product;
  std::string name;
};

constexpr uintptr_t device_handle_base = 0x20000;

HANDLE device_handle(size_t index) { return reinterpret_cast<HANDLE>(device_handle_base + index * 4); }

// ---- open nodes and their frames ----

struct AbsoluteAxis {
  int minimum = 0;
  int maximum = 0;
  LONG value = 0;

  // Windows' absolute mouse coordinates run from 0 to 65535.
  LONG normalised() const {
    if (maximum <= minimum) {
      return value;
    }
    const int64_t span = int64_t{maximum} - minimum;
    return static_cast<LONG>(std::clamp<int64_t>((int64_t{value} - minimum) * 65535 / span, 0, 65535));
  }
};

struct Frame {
  std::vector<RAWKEYBOARD> keys;
  LONG x = 0;
  LONG y = 0;
  USHORT buttons = 0;
  bool absolute = false;
  LONG wheel = 0;
  LONG hwheel = 0;
  LONG wheel_hi_res = 0;
  LONG hwheel_hi_res = 0;
  bool has_wheel_hi_res = false;
  bool has_hwheel_hi_res = false;

  // Keeps the key list's storage for the next frame.
  void clear() {
    std::vector<RAWKEYBOARD> kept = std::move(keys);
    kept.clear();
    *this = Frame{};
    keys = std::move(kept);
  }
};

struct Node {
  unsigned event_number = 0;
  std::string path;
  std::string name;
  UniqueFd fd;
  HANDLE keyboard = nullptr; // the raw devices it serves
  HANDLE mouse = nullptr;
  std::array<char, sizeof(input_event)> partial{};
  size_t partial_size = 0;
  bool dropping = false; // after SYN_DROPPED, until the next SYN_REPORT
  Frame frame;
  AbsoluteAxis abs_x;
  AbsoluteAxis abs_y;
};

void read_axis_range(int fd, unsigned axis, AbsoluteAxis &into) {
  input_absinfo info{};
  if (ioctl(fd, EVIOCGABS(axis), &info) == 0) {
    into = AbsoluteAxis{info.minimum, info.maximum, info.value};
  }
}

struct Waiting {
  uint64_t id;
  HWND target;
  std::thread::id thread; // the target's, which a window never changes
  int64_t time_us;        // when the device reported the frame
  RAWINPUT record;
};

// Records in the order they came, taken mostly from the front. The storage
// is kept once it has grown, so that a steady flow of input allocates nothing;
// what has been taken from the front is reclaimed once it is the larger part.
class Records {
public:
  using iterator = std::vector<Waiting>::iterator;
  iterator begin() { return records_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return records_.end(); }
  std::vector<Waiting>::const_iterator begin() const { return records_.begin() + static_cast<std::ptrdiff_t>(head_); }
  std::vector<Waiting>::const_iterator end() const { return records_.end(); }
  size_t size() const { return records_.size() - head_; }

  void push_back(const Waiting &record) {
    if (head_ > 0 && head_ >= size()) {
      records_.erase(records_.begin(), begin());
      head_ = 0;
    }
    records_.push_back(record);
  }
  void pop_front() { erase(begin()); }
  void erase(iterator at) {
    if (at == begin()) {
      ++head_;
    } else {
      records_.erase(at);
    }
  }
  template <class Pred> void erase_if(Pred pred) { records_.erase(std::remove_if(begin(), end(), pred), end()); }

private:
  std::vector<Waiting> records_;
  size_t head_ = 0; // records before it have been taken
};

int64_t microseconds(const timeval &time) { return int64_t{time.tv_sec} * 1'000'000 + time.tv_usec; }

// Beyond this many waiting records the nodes are not read, so a thread that
// does not take its input holds the kernel's buffers, not ours, and nothing
// is lost in between.
constexpr size_t max_waiting = 4096;
// Taken records stay readable until dispatched; a taker that never
// dispatches loses the oldest ones first.
constexpr size_t max_taken = 64;

enum Usage : USHORT { usage_mouse = 2, usage_keyboard = 6 };
constexpr USHORT usage_page_generic = 1;

// The last record that existed when the thread last looked at its queue
// (PeekMessage, GetQueueStatus): as on Windows, a wait wakes for input that
// came after that, so that input left for a window nobody pumps does not
// keep every wait awake.
[[gnu::tls_model("initial-exec")]] thread_local uint64_t looked_up_to = 0; // initial-exec: see sync.cpp

class RawInput final : public MessageSource {
public:
  RawInput() : MessageSource(WM_INPUT) {}

  QueueStatus status(UINT flags, bool look) override {
    QueueStatus status;
    if ((flags & QS_RAWINPUT) == 0) {
      return status;
    }
    std::lock_guard guard(lock_);
    // New input already waiting is the whole answer: what the nodes hold
    // comes after it and could change nothing, so they are read only when
    // nothing new is known (each read of a node is a system call).
    status = queued_status();
    if (status.fresh == 0) {
      pump();
      status = queued_status();
    }
    if (look) {
      looked_up_to = last_id_;
    }
    return status;
  }

  // What waits for this thread's windows, new since its last look or not.
  QueueStatus queued_status() const {
    QueueStatus status;
    const std::thread::id self = std::this_thread::get_id();
    for (const Waiting &waiting : waiting_) {
      if (waiting.thread == self) {
        status.queued = QS_RAWINPUT;
        if (waiting.id > looked_up_to) {
          status.fresh = QS_RAWINPUT;
          break;
        }
      }
    }
    return status;
  }

  void wait_fds(PollSet &set, UINT flags) override {
    if ((flags & QS_RAWINPUT) == 0) {
      return;
    }
    std::lock_guard guard(lock_);
    if (waiting_.size() >= max_waiting) {
      return;
    }
    for (const Node &node : nodes_) {
      set.add(node.fd.get(), POLLIN);
    }
  }

  UINT device_list(PRAWINPUTDEVICELIST list, PUINT count) {
    std::lock_guard guard(lock_);
    std::vector<RAWINPUTDEVICELIST> present;
    for (const EvdevNode &node : evdev_nodes()) {
      for_each_type(node, [&](DWORD type) { present.push_back({device_handle(known_index(node, type)), type}); });
    }
    const auto needed = static_cast<UINT>(present.size());
    if (list == nullptr) {
      *count = needed;
      return 0;
    }
    if (*count < needed) {
      *count = needed;
      fail(ERROR_INSUFFICIENT_BUFFER);
      return static_cast<UINT>(-1);
    }
    std::ranges::copy(present, list);
    return needed;
  }

  // The device's raw input name, or false with ERROR_INVALID_HANDLE.
  bool device_name(HANDLE device, std::string &name) {
    std::lock_guard guard(lock_);
    const auto value = reinterpret_cast<uintptr_t>(device);
    const size_t index = (value - device_handle_base) / 4;
    if (value < device_handle_base || value % 4 != 0 || index >= known_.size()) {
      fail(ERROR_INVALID_HANDLE);
      return false;
    }
    const RawDevice &known = known_[index];
    const char *guid = known.type == RIM_TYPEKEYBOARD ? keyboard_interface_guid
                       : known.type == RIM_TYPEMOUSE  ? mouse_interface_guid
                                                      : hid_interface_guid_text;
    name = input_raw_device_name(known.event_number, known.vendor, known.product, guid);
    return true;
  }

  BOOL register_devices(PCRAWINPUTDEVICE devices, UINT count) {
    for (UINT i = 0; i < count; ++i) {
      const RAWINPUTDEVICE &device = devices[i];
      const bool remove = (device.dwFlags & RIDEV_REMOVE) != 0;
      if (device.usUsagePage != usage_page_generic ||
          (device.usUsage != usage_mouse && device.usUsage != usage_keyboard)) {
        return fail(ERROR_NOT_SUPPORTED); // evdev gives no HID reports to pass on
      }
      if ((device.dwFlags & ~DWORD{RIDEV_REMOVE | RIDEV_NOLEGACY | RIDEV_INPUTSINK}) != 0 ||
          (remove && (device.hwndTarget != nullptr || device.dwFlags != RIDEV_REMOVE))) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      if (!remove && device.hwndTarget == nullptr) {
        return fail(ERROR_NOT_SUPPORTED); // there is no keyboard focus to follow
      }
      if (!remove && !window_exists(device.hwndTarget)) {
        return fail(ERROR_INVALID_WINDOW_HANDLE);
      }
    }
    std::lock_guard guard(lock_);
    HWND keyboard = keyboard_target_;
    HWND mouse = mouse_target_;
    for (UINT i = 0; i < count; ++i) {
      (devices[i].usUsage == usage_keyboard ? keyboard : mouse) = devices[i].hwndTarget;
    }
    apply_targets(keyboard, mouse);
    return TRUE;
  }

  bool take(HWND window, bool remove, MSG &msg) override {
    std::lock_guard guard(lock_);
    const std::thread::id self = std::this_thread::get_id();
    const auto matches = [&](const Waiting &waiting) {
      return window != nullptr ? waiting.target == window : waiting.thread == self;
    };
    // Records that the nodes still hold come after those waiting: while one
    // waiting matches, it is the answer and the nodes need not be read.
    auto found = std::ranges::find_if(waiting_, matches);
    if (found == waiting_.end()) {
      pump();
      found = std::ranges::find_if(waiting_, matches);
    }
    if (found != waiting_.end() && remove) {
      // The one step that may fail comes first: a record that cannot be
      // taken stays waiting, and new to the thread's next wait.
      if (taken_.size() >= max_taken) {
        taken_.pop_front();
      }
      taken_.push_back(*found);
    }
    looked_up_to = last_id_;
    if (found == waiting_.end()) {
      return false;
    }
    msg = MSG{found->target, WM_INPUT, RIM_INPUT, static_cast<LPARAM>(found->id), 0, POINT{0, 0}};
    if (remove) {
      waiting_.erase(found);
    }
    return true;
  }

  void dispatched(const MSG &msg) override {
    std::lock_guard guard(lock_);
    taken_.erase_if([&](const Waiting &taken) { return taken.id == static_cast<uint64_t>(msg.lParam); });
  }

  void window_destroyed(HWND window) override {
    std::lock_guard guard(lock_);
    waiting_.erase_if([&](const Waiting &waiting) { return waiting.target == window; });
    for (HWND *target : {&keyboard_target_, &mouse_target_}) {
      if (*target == window) {
        *target = nullptr;
      }
    }
    // Only closes: a window's end must not fail for want of memory.
    std::erase_if(nodes_, [this](const Node &node) {
      return !((node.keyboard != nullptr && keyboard_target_ != nullptr) ||
               (node.mouse != nullptr && mouse_target_ != nullptr));
    });
  }

  // The record (whole, or its header) behind a WM_INPUT message.
  UINT data(HRAWINPUT input, UINT command, LPVOID data, PUINT size) {
    std::lock_guard guard(lock_);
    const auto id = reinterpret_cast<uintptr_t>(input);
    const auto same = [&](const Waiting &entry) { return entry.id == id; };
    // The record being dispatched is mostly the one taken last.
    const Waiting *found = nullptr;
    const auto newest = std::make_reverse_iterator(taken_.end());
    const auto oldest = std::make_reverse_iterator(taken_.begin());
    if (const auto taken = std::find_if(newest, oldest, same); taken != oldest) {
      found = &*taken;
    } else if (const auto waiting = std::ranges::find_if(waiting_, same); waiting != waiting_.end()) {
      found = &*waiting;
    }
    if (found == nullptr) {
      fail(ERROR_INVALID_HANDLE);
      return static_cast<UINT>(-1);
    }
    const UINT length = command == RID_HEADER ? sizeof(RAWINPUTHEADER) : found->record.header.dwSize;
    if (data == nullptr) {
      *size = length;
      return 0;
    }
    if (*size < length) {
      *size = length;
      fail(ERROR_INSUFFICIENT_BUFFER);
      return static_cast<UINT>(-1);
    }
    std::memcpy(data, &found->record, length);
    return length;
  }

private:
  template <class F> static void for_each_type(const EvdevNode &node, F &&f) {
    if (node.keyboard) {
      f(RIM_TYPEKEYBOARD);
    }
    if (node.mouse) {
      f(RIM_TYPEMOUSE);
    }
    if (!node.keyboard && !node.mouse) {
      f(RIM_TYPEHID);
    }
  }

  size_t known_index(const EvdevNode &node, DWORD type) {
    const auto same = [&](const RawDevice &known) {
      return known.event_number == node.event_number && known.type == type && known.vendor == node.vendor &&
             known.product == node.product && known.name == node.name.value_or(std::string());
    };
    const auto found = std::ranges::find_if(known_, same);
    if (found != known_.end()) {
      return static_cast<size_t>(found - known_.begin());
    }
    known_.push_back(RawDevice{node.event_number, type, node.vendor, node.product, node.name.value_or(std::string())});
    return known_.size() - 1;
  }

  // Makes these the registrations' windows: opens the nodes they need, closes
  // the ones they no longer need. Everything that may fail comes first, so
  // that a failure leaves the registrations and the open nodes as they were;
  // with no window left nothing is scanned, so a removal always succeeds.
  void apply_targets(HWND keyboard_target, HWND mouse_target) {
    const std::thread::id keyboard_thread = window_thread(keyboard_target);
    const std::thread::id mouse_thread = window_thread(mouse_target);
    std::vector<Node> kept;
    if (keyboard_target != nullptr || mouse_target != nullptr) {
      const std::vector<EvdevNode> present_nodes = evdev_nodes();
      kept.reserve(present_nodes.size());
      for (const EvdevNode &present : present_nodes) {
        const bool wanted = (present.keyboard && keyboard_target != nullptr) || (present.mouse && mouse_target != nullptr);
        if (!wanted) {
          continue;
        }
        // A node open already is left without a descriptor here and moved over below.
        Node node;
        node.event_number = present.event_number;
        if (std::ranges::find(nodes_, present.event_number, &Node::event_number) == nodes_.end()) {
          node.path = device_path("/dev/input/event" + std::to_string(present.event_number));
          node.name = present.name.value_or(std::string());
          if (const int err = open_device_node(node.path, O_RDONLY, node.fd); err != 0) {
            // Keyboards and mice are the group input's alone: say so, not only "Permission denied".
            const bool refused = err == EACCES || err == EPERM;
            report_format({}, "cannot open %s (%s): %s%s", node.path.c_str(), node.name.c_str(), std::strerror(err),
                          refused ? "; reading keyboards and mice takes the group input: sudo usermod -aG input "
                                    "$USER, then log in again (README, \"Device permissions\")"
                                  : "");
            continue;
          }
          read_axis_range(node.fd.get(), ABS_X, node.abs_x);
          read_axis_range(node.fd.get(), ABS_Y, node.abs_y);
        }
        node.keyboard = present.keyboard ? device_handle(known_index(present, RIM_TYPEKEYBOARD)) : nullptr;
        node.mouse = present.mouse ? device_handle(known_index(present, RIM_TYPEMOUSE)) : nullptr;
        kept.push_back(std::move(node));
      }
    }
    for (Node &node : kept) {
      if (!node.fd) {
        Node &open = *std::ranges::find(nodes_, node.event_number, &Node::event_number);
        std::swap(open.keyboard, node.keyboard);
        std::swap(open.mouse, node.mouse);
        node = std::move(open);
      }
    }
    nodes_ = std::move(kept);
    keyboard_target_ = keyboard_target;
    mouse_target_ = mouse_target;
    keyboard_thread_ = keyboard_thread;
    mouse_thread_ = mouse_thread;
  }

  // Reads what the nodes have, without blocking; a node that is gone is
  // reported once and dropped, so no wait polls it again.
  void pump() {
    const size_t old = waiting_.size();
    const bool several = nodes_.size() > 1;
    std::erase_if(nodes_, [this](Node &node) { return !read_node(node); });
    // Nodes are read one after the other; the frames' own times give the
    // order in which the devices reported them, and records of the same time
    // keep the order they were read in, which their ids tell. Sorted in
    // place: a stable sort would take a buffer on every pump. One node's
    // records are in order already.
    if (several) {
      std::sort(waiting_.begin() + static_cast<std::ptrdiff_t>(old), waiting_.end(), [](const Waiting &a, const Waiting &b) {
        return a.time_us != b.time_us ? a.time_us < b.time_us : a.id < b.id;
      });
    }
  }

  // False when the node is gone.
  bool read_node(Node &node) {
    std::array<input_event, 64> events;
    auto *bytes = reinterpret_cast<char *>(events.data());
    while (waiting_.size() < max_waiting) {
      std::memcpy(bytes, node.partial.data(), node.partial_size);
      const ssize_t got = ::read(node.fd.get(), bytes + node.partial_size, sizeof events - node.partial_size);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      }
      if (got <= 0) {
        report_format({}, "%s (%s) is gone: %s", node.path.c_str(), node.name.c_str(),
                      got == 0 ? "end of file" : std::strerror(errno));
        return false;
      }
      const size_t asked = sizeof events - node.partial_size;
      const size_t total = node.partial_size + static_cast<size_t>(got);
      const size_t whole = total / sizeof(input_event);
      for (size_t i = 0; i < whole; ++i) {
        try {
          add_event(node, events[i]);
        } catch (const std::bad_alloc &) {
          drop_frame(node, events[i]);
        }
      }
      node.partial_size = total % sizeof(input_event);
      std::memcpy(node.partial.data(), bytes + whole * sizeof(input_event), node.partial_size);
      // A node is a stream: a read that got less than it asked for took all
      // there was, and another would only fail with EAGAIN. The next pump
      // reads what comes after.
      if (static_cast<size_t>(got) < asked) {
        return true;
      }
    }
    return true;
  }

  // A frame that cannot be recorded whole is reported and dropped, as the
  // kernel drops one that overflows its buffer: what the frame still sends,
  // up to its SYN_REPORT, is skipped, and the frames after it come through.
  static void drop_frame(Node &node, const input_event &failed) {
    report_format({}, "%s (%s): input dropped: out of memory", node.path.c_str(), node.name.c_str());
    node.frame.clear();
    node.dropping = !(failed.type == EV_SYN && failed.code == SYN_REPORT);
  }

  void add_event(Node &node, const input_event &event) {
    Frame &frame = node.frame;
    if (event.type == EV_SYN) {
      if (event.code == SYN_REPORT && !node.dropping) {
        end_frame(node, microseconds(event.time));
      }
      if (event.code == SYN_REPORT || event.code == SYN_DROPPED) {
        node.dropping = event.code == SYN_DROPPED;
        frame.clear();
      }
      return;
    }
    if (node.dropping) {
      return;
    }
    switch (event.type) {
    case EV_KEY:
      if (event.code >= BTN_LEFT && event.code <= BTN_EXTRA) {
        add_button(frame, event.code, event.value);
      } else if (event.code < set1_table_size && set1_table[event.code].make_code != 0) {
        const Set1Code code = set1_table[event.code];
        RAWKEYBOARD key{};
        key.MakeCode = code.make_code;
        key.Flags = static_cast<USHORT>(code.prefix | (event.value == 0 ? RI_KEY_BREAK : RI_KEY_MAKE));
        key.Message = event.value == 0 ? WM_KEYUP : WM_KEYDOWN;
        frame.keys.push_back(key);
      }
      break;
    case EV_REL:
      add_motion(frame, event.code, event.value);
      break;
    case EV_ABS:
      if (event.code == ABS_X || event.code == ABS_Y) {
        (event.code == ABS_X ? node.abs_x : node.abs_y).value = event.value;
        frame.absolute = true;
      }
      break;
    default:
      break;
    }
  }

  static void add_button(Frame &frame, uint16_t code, int32_t value) {
    // Down and up flags of left, right, middle, 4 and 5, in evdev's order of BTN_LEFT to BTN_EXTRA.
    static constexpr std::array<USHORT, 5> down = {RI_MOUSE_LEFT_BUTTON_DOWN, RI_MOUSE_RIGHT_BUTTON_DOWN,
                                                   RI_MOUSE_MIDDLE_BUTTON_DOWN, RI_MOUSE_BUTTON_4_DOWN,
                                                   RI_MOUSE_BUTTON_5_DOWN};
    const USHORT flag = down[code - BTN_LEFT];
    if (value == 1) {
      frame.buttons |= flag;
    } else if (value == 0) {
      frame.buttons |= static_cast<USHORT>(flag << 1); // each up flag follows its down flag
    }
  }

  static void add_motion(Frame &frame, uint16_t code, int32_t value) {
    switch (code) {
    case REL_X:
      frame.x += value;
      break;
    case REL_Y:
      frame.y += value;
      break;
    case REL_WHEEL:
      frame.wheel += value;
      break;
    case REL_HWHEEL:
      frame.hwheel += value;
      break;
    case REL_WHEEL_HI_RES:
      frame.wheel_hi_res += value;
      frame.has_wheel_hi_res = true;
      break;
    case REL_HWHEEL_HI_RES:
      frame.hwheel_hi_res += value;
      frame.has_hwheel_hi_res = true;
      break;
    default:
      break;
    }
  }

  void end_frame(Node &node, int64_t time_us) {
    const Frame &frame = node.frame;
    if (node.keyboard != nullptr && keyboard_target_ != nullptr) {
      for (const RAWKEYBOARD &key : frame.keys) {
        RAWINPUT record{};
        record.data.keyboard = key;
        queue(keyboard_target_, keyboard_thread_, node.keyboard, RIM_TYPEKEYBOARD, sizeof(RAWKEYBOARD), time_us, record);
      }
    }
    if (node.mouse == nullptr || mouse_target_ == nullptr) {
      return;
    }
    USHORT buttons = frame.buttons;
    if (frame.absolute) {
      queue_mouse(node, time_us, MOUSE_MOVE_ABSOLUTE, node.abs_x.normalised(), node.abs_y.normalised(), buttons, 0);
      buttons = 0;
    }
    if (frame.x != 0 || frame.y != 0 || buttons != 0) {
      queue_mouse(node, time_us, MOUSE_MOVE_RELATIVE, frame.x, frame.y, buttons, 0);
    }
    // Hi-res wheels count in 120ths of a detent already; the kernel sends
    // the detent events beside them, which must not count twice.
    const LONG wheel = frame.has_wheel_hi_res ? frame.wheel_hi_res : frame.wheel * WHEEL_DELTA;
    const LONG hwheel = frame.has_hwheel_hi_res ? frame.hwheel_hi_res : frame.hwheel * WHEEL_DELTA;
    if (wheel != 0) {
      queue_mouse(node, time_us, MOUSE_MOVE_RELATIVE, 0, 0, RI_MOUSE_WHEEL, wheel);
    }
    if (hwheel != 0) {
      queue_mouse(node, time_us, MOUSE_MOVE_RELATIVE, 0, 0, RI_MOUSE_HWHEEL, hwheel);
    }
  }

  void queue_mouse(const Node &node, int64_t time_us, USHORT flags, LONG x, LONG y, USHORT buttons, LONG wheel) {
    RAWINPUT record{};
    RAWMOUSE &mouse = record.data.mouse;
    mouse.usFlags = flags;
    mouse.usButtonFlags = buttons;
    mouse.usButtonData = static_cast<USHORT>(static_cast<int16_t>(std::clamp<LONG>(wheel, INT16_MIN, INT16_MAX)));
    mouse.lLastX = x;
    mouse.lLastY = y;
    queue(mouse_target_, mouse_thread_, node.mouse, RIM_TYPEMOUSE, sizeof(RAWMOUSE), time_us, record);
  }

  void queue(HWND target, std::thread::id thread, HANDLE device, DWORD type, size_t data_size, int64_t time_us,
             RAWINPUT &record) {
    record.header = RAWINPUTHEADER{type, static_cast<DWORD>(sizeof(RAWINPUTHEADER) + data_size), device, RIM_INPUT};
    waiting_.push_back(Waiting{++last_id_, target, thread, time_us, record});
  }

  std::mutex lock_;
  std::vector<RawDevice> known_;
  std::vector<Node> nodes_;
  HWND keyboard_target_ = nullptr;
  HWND mouse_target_ = nullptr;
  std::thread::id keyboard_thread_;
  std::thread::id mouse_thread_;
  Records waiting_;
  Records taken_;
  uint64_t last_id_ = 0;
};

// A source of the thread's message queue from first use; never destroyed,
// since waits may run after static destructors.
RawInput &raw_input() {
  static RawInput *instance = [] {
    auto created = std::make_unique<RawInput>();
    message_queue_add_source(*created);
    return created.release();
  }();
  return *instance;
}

} // namespace

} // namespace koplatform

using namespace koplatform;

extern "C" UINT WINAPI GetRawInputDeviceList(PRAWINPUTDEVICELIST list, PUINT count, UINT entry_size) try {
  if (count == nullptr) {
    fail(ERROR_NOACCESS);
    return static_cast<UINT>(-1);
  }
  if (entry_size != sizeof(RAWINPUTDEVICELIST)) {
    fail(ERROR_INVALID_PARAMETER);
    return static_cast<UINT>(-1);
  }
  return raw_input().device_list(list, count);
} catch (...) { return win32_failure(static_cast<UINT>(-1)); }

extern "C" UINT WINAPI GetRawInputDeviceInfoA(HANDLE device, UINT command, LPVOID data, PUINT size) try {
  if (size == nullptr) {
    fail(ERROR_NOACCESS);
    return static_cast<UINT>(-1);
  }
  if (command != RIDI_DEVICENAME) {
    fail(ERROR_NOT_SUPPORTED);
    return static_cast<UINT>(-1);
  }
  std::string name;
  if (!raw_input().device_name(device, name)) {
    return static_cast<UINT>(-1);
  }
  const auto needed = static_cast<UINT>(name.size() + 1);
  if (data == nullptr) {
    *size = needed;
    return 0;
  }
  if (*size < needed) {
    *size = needed;
    fail(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<UINT>(-1);
  }
  std::memcpy(data, name.c_str(), needed);
  return needed;
} catch (...) { return win32_failure(static_cast<UINT>(-1)); }

extern "C" BOOL WINAPI RegisterRawInputDevices(PCRAWINPUTDEVICE devices, UINT count, UINT entry_size) try {
  if (entry_size != sizeof(RAWINPUTDEVICE) || count == 0) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (devices == nullptr) {
    return fail(ERROR_NOACCESS);
  }
  return raw_input().register_devices(devices, count);
} catch (...) { return win32_failure(FALSE); }

extern "C" UINT WINAPI GetRawInputData(HRAWINPUT input, UINT command, LPVOID data, PUINT size, UINT header_size) try {
  if (size == nullptr) {
    fail(ERROR_NOACCESS);
    return static_cast<UINT>(-1);
  }
  if (header_size != sizeof(RAWINPUTHEADER) || (command != RID_INPUT && command != RID_HEADER)) {
    fail(ERROR_INVALID_PARAMETER);
    return static_cast<UINT>(-1);
  }
  return raw_input().data(input, command, data, size);
} catch (...) { return win32_failure(static_cast<UINT>(-1)); }
