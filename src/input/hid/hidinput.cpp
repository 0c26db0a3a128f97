#include <koinput/hidinput.h>
#include <koinput/kohid.h>
#include <koinput/kopoll.h>

#include "common/windows/report.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

// Slot i belongs to kohid device id i.
struct hidinput_slot {
  const hidinput_driver_ops *driver; // set exactly while in_use
  int32_t in_use;
  int32_t poll_requested;
  int32_t user;
  hidinput_write_callback write_cb;
  hidinput_close_callback close_cb;
};

constexpr int slot_count = 256;

hidinput_slot slots[slot_count];

// Constant-initialised, so drivers can register from their own initialisers
// whatever order those run in.
const hidinput_driver_ops **drivers = nullptr;
uint32_t driver_count = 0;

// The open slot that a caller names, or null once the reason is reported in
// the caller's name.
hidinput_slot *open_slot(int device, koreport::Where where = {}) {
  if (static_cast<unsigned int>(device) >= slot_count) {
    report_message("invalid device", where);
    return nullptr;
  }
  if (!slots[device].in_use) {
    report_message("no such device", where);
    return nullptr;
  }
  return &slots[device];
}

int read_callback(int device, const void *report, int count) {
  hidinput_slot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  slot->poll_requested = 0;
  if (count <= 0) {
    return 0;
  }
  return slot->driver->handle_report(device, report, count) < 0 ? -1 : 0;
}

int write_callback(int device, int transferred) {
  const hidinput_slot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  return slot->write_cb != nullptr ? slot->write_cb(slot->user, transferred) : 0;
}

int close_callback(int device) {
  hidinput_slot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  const int result = slot->close_cb != nullptr ? slot->close_cb(slot->user) : 0;
  slot->driver->close_device(device);
  *slot = hidinput_slot{};
  return result;
}

bool matches(const hidinput_match &match, const kohid_device_entry &device) {
  return match.vendor_id == device.vendor_id && match.product_id == device.product_id &&
         (match.interface_number == -1 || match.interface_number == device.interface_number);
}

// Hands the device to the driver and, once it is open, to the polling loop.
void offer(const hidinput_driver_ops *driver, const kohid_device_entry &device) {
  const int id = driver->open_device(&device);
  if (id < 0) {
    return;
  }
  if (id >= slot_count) {
    // A slot cannot follow such a device; give it back rather than lose it.
    report_message("invalid device", koreport::Where::in("hidinput_init"));
    driver->close_device(id);
    return;
  }
  slots[id] = hidinput_slot{driver, 1, 0, 0, nullptr, nullptr};
  if (kohid_register(id, id, read_callback, write_callback, close_callback, kopoll_register_handle) < 0) {
    driver->close_device(id);
    slots[id] = hidinput_slot{};
  }
}

bool complete(const hidinput_driver_ops &driver) {
  return driver.id_table != nullptr && driver.start != nullptr && driver.open_device != nullptr &&
         driver.handle_report != nullptr && driver.close_device != nullptr;
}

} // namespace

// Runs after main, before the device table closes what is still open.
[[gnu::destructor(104)]] static void hidinput_free_registry() {
  std::free(drivers);
  drivers = nullptr;
  driver_count = 0;
}

extern "C" int hidinput_register(const hidinput_driver_ops *driver) {
  // A driver without its table or an operation would only fail later, inside
  // hidinput_init or the polling loop, far from the mistake.
  if (driver == nullptr || !complete(*driver)) {
    report_message("driver is NULL or incomplete");
    return -1;
  }
  void *grown = std::realloc(drivers, (driver_count + 1) * sizeof *drivers);
  if (grown == nullptr) {
    report_failed("realloc");
    return -1;
  }
  drivers = static_cast<const hidinput_driver_ops **>(grown);
  drivers[driver_count++] = driver;
  return 0;
}

extern "C" int hidinput_init(koinput_event_callback callback) {
  if (callback == nullptr) {
    report_message("callback is NULL");
    return -1;
  }
  for (uint32_t i = 0; i < driver_count; ++i) {
    drivers[i]->start(callback);
  }
  kohid_device_entry *list = kohid_enumerate(0, 0);
  for (const kohid_device_entry *device = list; device != nullptr; device = device->next) {
    for (uint32_t i = 0; i < driver_count; ++i) {
      // Matching goes on after a success: a device that two entries match is
      // offered twice, and kohid refuses the second open.
      for (const hidinput_match *match = drivers[i]->id_table; match->vendor_id != 0; ++match) {
        if (matches(*match, *device)) {
          offer(drivers[i], *device);
        }
      }
    }
  }
  kohid_free_device_list(list);
  return 0;
}

extern "C" int hidinput_set_callbacks(int device, int user, hidinput_write_callback write_cb,
                                      hidinput_close_callback close_cb) {
  hidinput_slot *slot = open_slot(device);
  if (slot == nullptr) {
    return -1;
  }
  slot->user = user;
  slot->write_cb = write_cb;
  slot->close_cb = close_cb;
  return 0;
}

extern "C" int hidinput_poll(void) {
  int result = 0;
  for (int i = 0; i < slot_count; ++i) {
    hidinput_slot &slot = slots[i];
    if (!slot.in_use || slot.poll_requested) {
      continue;
    }
    if (kohid_poll(i) < 0) {
      result = -1;
    } else {
      slot.poll_requested = 1;
    }
  }
  return result;
}

extern "C" void hidinput_quit(void) {
  for (int i = 0; i < slot_count; ++i) {
    if (slots[i].in_use && slots[i].driver != nullptr) {
      slots[i].driver->close_device(i);
    }
    slots[i] = hidinput_slot{};
  }
}
