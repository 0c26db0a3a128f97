// The program that the allocation-failure test runs once per allocation: it
// drives koinput over fixture devices (the loop and a timer, HID listing,
// opening, reads and writes, a socket in the loop, a serial port and a
// steady stream through it, raw input start and stop, a console handler) and says on stderr, around each step,
// what the step gave:
//
//   @@ step NAME
//   ... whatever koinput reported ...
//   @@ result NAME ok | failed | wrong
//
// "failed" is a failure that koinput returned as documented; "wrong" is a
// result that is neither the normal one nor a documented failure. The last
// line is "@@ done N", N the allocations that koinput made.
//
//   oom_driver [N]   fails koinput's N-th allocation (none without N)
#include "injector.hpp"
#include "support/evdev_fixture.hpp"
#include "support/hid_fixture.hpp"
#include "support/serial_fixture.hpp"

#include <windows.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <koinput/kohid.h>
#include <koinput/kopoll.h>
#include <koinput/koserial.h>
#include <koinput/kotimer.h>
#include <koinput/rawinput.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

enum class Outcome { ok, failed, wrong };

// Runs one step: its body returns what came of it.
template <class F> bool step(const char *name, F &&body) {
  std::fprintf(stderr, "@@ step %s\n", name);
  const Outcome outcome = body();
  std::fprintf(stderr, "@@ result %s %s\n", name,
               outcome == Outcome::ok ? "ok" : outcome == Outcome::failed ? "failed" : "wrong");
  return outcome == Outcome::ok;
}

// koinput's own work, counted and perhaps failed by the injector.
template <class F> auto koinput(F &&call) {
  const oom::Armed armed;
  return call();
}

int ticks = 0;
int on_tick(int) {
  ++ticks;
  return 1;
}
int on_close(int) { return 0; }

// Runs the loop until `done` or about two seconds of timer ticks.
template <class Done> bool loop_until(Done done) {
  for (int turn = 0; turn < 1000 && !done(); ++turn) {
    koinput([] { kopoll(); });
  }
  return done();
}

// Callbacks run inside koinput's calls: they keep what they get without allocating.
uint8_t delivered[64];
int delivered_count = -1;
int on_read(int, const void *buffer, int count) {
  delivered_count = std::min(count, static_cast<int>(sizeof delivered));
  std::memcpy(delivered, buffer, static_cast<size_t>(delivered_count));
  return 1;
}

int socket_reads = 0;
int on_socket_read(int) {
  ++socket_reads;
  return 1;
}

// The allocation that this run fails, 0 for none.
size_t failing_allocation = 0;

int keys_seen = 0;
int on_input(const koinput_event *event) {
  keys_seen += event->kind == key_down ? 1 : 0;
  return 0;
}

BOOL WINAPI on_console(DWORD) { return TRUE; }

constexpr uint16_t vendor = 0x28de;
constexpr uint16_t product = 0x1142;
constexpr const char *hid_path = "\\\\?\\hid#vid_28de&pid_1142&mi_00#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const Bytes report{1, 2, 3, 4, 5, 6, 7, 8};
// An output report as written: the id byte 0, then 8 bytes of payload.
const Bytes output_report{0, 9, 8, 7, 6, 5, 4, 3, 2};

void hid_steps() {
  kotest::HidFixture fixture;
  kotest::HidDevice &device = fixture.add_hid(0, {.vendor = vendor,
                                                  .product = product,
                                                  .interface_number = 0,
                                                  .descriptor = kotest::vendor_descriptor(8, 8)});
  step("hid_enumerate", [] {
    kohid_device_entry *list = koinput([] { return kohid_enumerate(0, 0); });
    const bool listed = list != nullptr && list->next == nullptr && list->vendor_id == vendor &&
                        list->product_id == product && list->interface_number == 0 &&
                        std::strcmp(list->path, hid_path) == 0;
    const bool empty = list == nullptr;
    koinput([list] { kohid_free_device_list(list); });
    return listed ? Outcome::ok : empty ? Outcome::failed : Outcome::wrong;
  });

  int id = -1;
  if (step("hid_open_path", [&] {
        id = koinput([] { return kohid_open_path(hid_path); });
        return id >= 0 ? Outcome::ok : Outcome::failed;
      })) {
    if (step("hid_register", [&] {
          return koinput([&] { return kohid_register(id, 7, on_read, nullptr, on_close, kopoll_register_handle); }) ==
                         0
                     ? Outcome::ok
                     : Outcome::failed;
        })) {
      step("hid_read", [&] {
        delivered_count = -1;
        if (!device.send(report)) {
          return Outcome::wrong;
        }
        // A read that failed is reported and stops the reading: nothing comes.
        if (!loop_until([] { return delivered_count >= 0; })) {
          return Outcome::failed;
        }
        return Bytes(delivered, delivered + delivered_count) == report ? Outcome::ok : Outcome::wrong;
      });
      step("hid_write", [&] {
        const int written = koinput([&] { return kohid_write(id, output_report.data(), 9); });
        if (written < 0) {
          return Outcome::failed;
        }
        // Queued: it goes out when the loop sees the write event.
        if (written == 0) {
          const int until = ticks + 20;
          loop_until([until] { return ticks >= until; });
        }
        return device.receive() == output_report ? Outcome::ok : written == 0 ? Outcome::failed : Outcome::wrong;
      });
    }
    step("hid_close", [&] { return koinput([&] { return kohid_close(id); }) == 0 ? Outcome::ok : Outcome::wrong; });
  }

  if (step("hid_open_ids", [&] {
        id = koinput([] { return kohid_open_ids(vendor, product); });
        return id >= 0 ? Outcome::ok : Outcome::failed;
      })) {
    step("hid_read_timeout", [&] {
      if (!device.send(report)) {
        return Outcome::wrong;
      }
      Bytes got(16, 0xEE);
      const int n = koinput([&] { return kohid_read_timeout(id, got.data(), 9, 1000); });
      got.resize(static_cast<size_t>(n < 0 ? 0 : n));
      return n < 0 ? Outcome::failed : got == report ? Outcome::ok : Outcome::wrong;
    });
    step("hid_write_timeout", [&] {
      // Shorter than the output report: sent padded to its length.
      const int n = koinput([&] { return kohid_write_timeout(id, output_report.data(), 2, 1000); });
      if (n < 0) {
        return Outcome::failed;
      }
      Bytes padded(9, 0);
      padded[1] = output_report[1];
      return n == 9 && device.receive() == padded ? Outcome::ok : Outcome::wrong;
    });
    step("hid_close", [&] { return koinput([&] { return kohid_close(id); }) == 0 ? Outcome::ok : Outcome::wrong; });
  }
}

// A socket watched by the loop, as the Winsock event selection binds it.
void socket_steps() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return;
  }
  if (step("socket_register", [&] {
        return koinput([&] { return kopoll_register_fd(pair[0], 3, on_socket_read, nullptr, on_close); }) == 0
                   ? Outcome::ok
                   : Outcome::failed;
      })) {
    step("socket_read", [&] {
      socket_reads = 0;
      if (write(pair[1], "x", 1) != 1) {
        return Outcome::wrong;
      }
      return loop_until([] { return socket_reads > 0; }) ? Outcome::ok : Outcome::failed;
    });
    koinput([&] { kopoll_remove_fd(pair[0]); });
  }
  close(pair[0]);
  close(pair[1]);
}

// A steady stream through the loop: once it runs, its reads and writes
// allocate nothing.
Outcome serial_stream(kotest::SerialFixture &port, int id) {
  constexpr int warm_up = 10;
  constexpr int counted = 30;
  size_t before = 0;
  for (int turn = 0; turn < warm_up + counted; ++turn) {
    if (turn == warm_up) {
      before = oom::allocations();
    }
    delivered_count = -1;
    if (koinput([&] { return koserial_write(id, "pong", 4); }) < 0) {
      return Outcome::failed;
    }
    if (turn < warm_up) {
      // The loop sleeps with the read pending, as a slow machine makes it
      // do at any turn: the wait's own lists grow to that size here.
      const int until = ticks + 2;
      loop_until([until] { return ticks >= until; });
    }
    port.send("ping");
    if (!loop_until([] { return delivered_count >= 0; })) {
      return Outcome::failed;
    }
    if (Bytes(delivered, delivered + delivered_count) != Bytes{'p', 'i', 'n', 'g'} || port.receive(4) != "pong") {
      return Outcome::wrong;
    }
  }
  const size_t made = oom::allocations() - before;
  if (made != 0) {
    std::fprintf(stderr, "%zu allocations in %d round trips\n", made, counted);
    return Outcome::wrong;
  }
  return Outcome::ok;
}

void serial_steps(bool timed) {
  kotest::SerialFixture port("ttyS7");
  int id = -1;
  if (step("serial_open", [&] {
        id = koinput([] { return koserial_open("ttyS7", 115200); });
        return id >= 0 ? Outcome::ok : Outcome::failed;
      })) {
    step("serial_write", [&] {
      const int n = koinput([&] { return koserial_write_timeout(id, "ping", 4, 1000); });
      return n < 0 ? Outcome::failed : n == 4 && port.receive(4) == "ping" ? Outcome::ok : Outcome::wrong;
    });
    // The loop returns at the timer's ticks.
    if (timed && step("serial_register", [&] {
          return koinput([&] {
                   return koserial_set_read_size(id, 4) == 0 ? koserial_register(id, 5, on_read, nullptr, on_close,
                                                                                 kopoll_register_handle)
                                                             : -1;
                 }) >= 0
                     ? Outcome::ok
                     : Outcome::failed;
        })) {
      step("serial_stream", [&] { return serial_stream(port, id); });
    }
    step("serial_close", [&] { return koinput([&] { return koserial_close(id); }) == 0 ? Outcome::ok : Outcome::wrong; });
  }
}

// Presses and releases a key `count` times, each polled for until it arrives.
bool press_keys(kotest::EvdevFixture &fixture, unsigned keyboard, int count) {
  for (int i = 0; i < count; ++i) {
    const int seen = keys_seen;
    fixture.key(keyboard, KEY_A, 1);
    fixture.key(keyboard, KEY_A, 0);
    for (int turn = 0; turn < 200 && keys_seen == seen; ++turn) {
      koinput([] { return rawinput_poll(); });
      if (keys_seen == seen) {
        Sleep(1);
      }
    }
    if (keys_seen == seen) {
      return false;
    }
  }
  return true;
}

void rawinput_steps() {
  kotest::EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Fixture Keyboard"));
  fixture.add(kotest::mouse_device("Fixture Mouse"));
  if (step("rawinput_init", [] {
        const int started = koinput([] { return rawinput_init(on_input); });
        if (started < 0) {
          return Outcome::failed;
        }
        // Started without a device, or without its window: each is reported.
        const bool both = rawinput_keyboard_name(0) != nullptr && rawinput_mouse_name(0) != nullptr;
        const bool window = FindWindowA("RawInputCatcher", "RawInputMsgWindow") != nullptr;
        return both && window && std::strcmp(rawinput_keyboard_name(0), "Fixture Keyboard") == 0 ? Outcome::ok
                                                                                                 : Outcome::failed;
      })) {
    step("rawinput_poll", [&] {
      keys_seen = 0;
      return press_keys(fixture, keyboard, 1) && keys_seen == 1 ? Outcome::ok : Outcome::failed;
    });
    // Once the queue has grown to its working size, keys pass without
    // allocating, with a keyboard and a mouse open.
    step("rawinput_steady", [&] {
      if (!press_keys(fixture, keyboard, 4)) {
        return Outcome::failed;
      }
      const size_t before = oom::allocations();
      const bool passed = press_keys(fixture, keyboard, 16);
      const size_t made = oom::allocations() - before;
      if (made == 0) {
        return passed ? Outcome::ok : Outcome::failed;
      }
      std::fprintf(stderr, "%zu allocations while 16 keys passed\n", made);
      // A failure injected before may have kept the queue from growing.
      return failing_allocation != 0 && failing_allocation <= before ? Outcome::failed : Outcome::wrong;
    });
  }
  step("rawinput_quit", [] {
    koinput([] { rawinput_quit(); });
    return rawinput_keyboard_name(0) == nullptr ? Outcome::ok : Outcome::wrong;
  });
}

} // namespace

int main(int argc, char **argv) {
  failing_allocation = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
  oom::fail_allocation(failing_allocation);

  step("console_handler", [] {
    const BOOL added = koinput([] { return SetConsoleCtrlHandler(on_console, TRUE); });
    const DWORD error = GetLastError();
    // Whatever came of it, the calling thread takes SIGHUP as before.
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, SIGHUP)) {
      return Outcome::wrong;
    }
    if (added) {
      return Outcome::ok;
    }
    std::fprintf(stderr, "SetConsoleCtrlHandler failed: %lu\n", static_cast<unsigned long>(error));
    return error == ERROR_NOT_ENOUGH_MEMORY ? Outcome::failed : Outcome::wrong;
  });

  int timer = -1;
  const bool timed = step("timer_start", [&] {
    timer = koinput([] { return kotimer_start(0, 2000, on_tick, on_close, kopoll_register_handle); });
    return timer >= 0 ? Outcome::ok : Outcome::failed;
  });
  if (timed) {
    step("loop", [] { return loop_until([] { return ticks >= 3; }) ? Outcome::ok : Outcome::wrong; });
    hid_steps();
    socket_steps();
  }
  serial_steps(timed);
  rawinput_steps();
  if (timed) {
    step("timer_close", [&] { return koinput([&] { return kotimer_close(timer); }) == 1 ? Outcome::ok : Outcome::wrong; });
  }
  std::fprintf(stderr, "@@ done %zu\n", oom::allocations());
  return 0;
}
