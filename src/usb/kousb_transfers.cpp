// Transfers: asynchronous ones kept in a list until their completion reaches
// the caller's callback through the module timer and kopoll, and synchronous
// ones with a time-out.
#include "usb/kousb_table.hpp"

#include <koinput/kotimer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kousb {
namespace {

constexpr unsigned int write_timeout = 20;   // ms, asynchronous interrupt writes
constexpr unsigned int control_timeout = 50; // ms, asynchronous control requests
constexpr unsigned int module_period = 1000; // us, the event-handling timer
constexpr uint8_t interrupt_type = LIBUSB_TRANSFER_TYPE_INTERRUPT;

int timer_id = -1;
libusb_transfer **transfers = nullptr;
uint32_t transfer_count = 0;
// Non-zero while a caller's transfer callback runs: libusb cannot handle
// events from inside its own event handling, so nothing may drain then.
int callbacks_running = 0;

int device_number(const libusb_transfer *transfer) {
  return static_cast<int>(reinterpret_cast<intptr_t>(transfer->user_data));
}

void *to_user_data(int device) { return reinterpret_cast<void *>(static_cast<intptr_t>(device)); }

void drop_transfer_slot(uint32_t at) {
  std::memmove(transfers + at, transfers + at + 1, (transfer_count - at - 1) * sizeof *transfers);
  --transfer_count;
  if (transfer_count == 0) {
    std::free(transfers);
    transfers = nullptr;
    return;
  }
  auto *shrunk = static_cast<libusb_transfer **>(std::realloc(transfers, transfer_count * sizeof *transfers));
  if (shrunk == nullptr) {
    report_failed("realloc", koreport::Where::in("remove_transfer"));
    return;
  }
  transfers = shrunk;
}

// Takes a transfer out of the list and frees it with its buffer. A slot that
// was closed and reopened meanwhile holds another handle: its count is not
// this transfer's.
void remove_transfer(libusb_transfer *transfer) {
  for (uint32_t i = 0; i < transfer_count; ++i) {
    if (transfers[i] != transfer) {
      continue;
    }
    drop_transfer_slot(i);
    const int number = device_number(transfer);
    if (static_cast<unsigned int>(number) < device_count && devices[number].handle == transfer->dev_handle) {
      --devices[number].pending;
    }
    std::free(transfer->buffer);
    libusb_free_transfer(transfer);
    return;
  }
}

int add_transfer(Device &device, libusb_transfer *transfer) {
  if (!append(transfers, transfer_count, transfer)) {
    return -1;
  }
  ++transfer_count;
  ++device.pending;
  return 0;
}

int submit_transfer(libusb_transfer *transfer) {
  if (const int error = libusb_submit_transfer(transfer); error != 0) {
    report_library_error("libusb_submit_transfer", libusb_strerror(error));
    remove_transfer(transfer);
    return -1;
  }
  return 0;
}

// A filled transfer into the list and to libusb; on any failure it is freed
// with its buffer.
int start_transfer(Device &device, libusb_transfer *transfer) {
  if (add_transfer(device, transfer) != 0) {
    std::free(transfer->buffer);
    libusb_free_transfer(transfer);
    return -1;
  }
  return submit_transfer(transfer);
}

struct StatusMap {
  libusb_transfer_status status;
  int result;
};
constexpr StatusMap status_map[] = {
    {LIBUSB_TRANSFER_TIMED_OUT, -1},
    {LIBUSB_TRANSFER_STALL, -2},
};
static_assert(std::size(status_map) == 2);

void LIBUSB_CALL usb_callback(libusb_transfer *transfer) {
  const int number = device_number(transfer);
  if (static_cast<unsigned int>(number) >= device_count) {
    report_message("invalid device");
    remove_transfer(transfer);
    return;
  }
  Device &device = devices[number];
  if (device.handle == nullptr || device.handle != transfer->dev_handle) {
    report_message("no such device");
    remove_transfer(transfer);
    return;
  }
  if (transfer->status == LIBUSB_TRANSFER_CANCELLED) {
    remove_transfer(transfer);
    return;
  }
  int status = transfer->actual_length;
  if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
    status = -3;
    for (const StatusMap &entry : status_map) {
      if (entry.status == transfer->status) {
        status = entry.result;
      }
    }
    if (status == -3) {
      std::fprintf(stderr, "libusb_transfer failed with status %s (endpoint=0x%02x)\n",
                   libusb_error_name(transfer->status), transfer->endpoint);
    }
  }
  const bool control = transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL;
  const bool in = control ? (transfer->buffer[0] & direction_in) != 0 : (transfer->endpoint & direction_in) != 0;
  ++callbacks_running;
  if (in && device.fp_read != nullptr) {
    const uint8_t *data = control ? libusb_control_transfer_get_data(transfer) : transfer->buffer;
    device.fp_read(device.user, transfer->endpoint, data, status);
  } else if (!in && device.fp_write != nullptr) {
    device.fp_write(device.user, transfer->endpoint, status);
  }
  --callbacks_running;
  remove_transfer(transfer);
}

enum class Side { in, out };

struct EndpointSide {
  uint8_t type;
  uint16_t size;
};

// The checks every transfer operation makes on a non-zero endpoint address:
// false after the message. sync adds the size check of the synchronous
// operations.
bool get_endpoint(const Device &device, uint8_t endpoint, Side side, bool sync, uint32_t length, EndpointSide &out) {
  if (((endpoint & direction_in) != 0) != (side == Side::in)) {
    report_format({}, "%s: 0x%02x", "wrong direction for endpoint", endpoint);
    return false;
  }
  const int number = endpoint & LIBUSB_ENDPOINT_ADDRESS_MASK;
  if (number == 0) {
    report_format({}, "%s: 0x%02x", "invalid endpoint", endpoint);
    return false;
  }
  const Endpoint &entry = device.endpoints[number - 1];
  out = side == Side::in ? EndpointSide{entry.in_type, entry.in_size} : EndpointSide{entry.out_type, entry.out_size};
  if (out.type == 0) {
    report_format({}, "%s: 0x%02x", "no such endpoint", endpoint);
    return false;
  }
  if (sync && length > out.size) {
    report_message("incorrect transfer size");
    return false;
  }
  return true;
}

// The whole length of the control request in a caller's buffer, setup packet
// and data stage, or -1 when the buffer cannot hold it.
int control_length(const uint8_t *buffer, uint32_t length, koreport::Where where = {}) {
  if (length < LIBUSB_CONTROL_SETUP_SIZE || length < LIBUSB_CONTROL_SETUP_SIZE + uint32_t{le16(buffer + 6)}) {
    report_message("buffer too short for control request", where);
    return -1;
  }
  return LIBUSB_CONTROL_SETUP_SIZE + le16(buffer + 6);
}

bool have_buffer(const void *buffer, koreport::Where where = {}) {
  if (buffer == nullptr) {
    report_message("buffer is NULL", where);
    return false;
  }
  return true;
}

int transfer_timeout(Device &device, uint8_t endpoint, const EndpointSide *side, uint8_t *buffer, uint32_t length,
                     uint32_t timeout) {
  if (endpoint == 0) {
    const int count = libusb_control_transfer(device.handle, buffer[0], buffer[1], le16(buffer + 2), le16(buffer + 4),
                                              buffer + LIBUSB_CONTROL_SETUP_SIZE, le16(buffer + 6), timeout);
    if (count < 0) {
      report_library_error("libusb_control_transfer", libusb_strerror(count));
      return -1;
    }
    return count;
  }
  if (side->type != interrupt_type) {
    report_message("unsupported endpoint type");
    return -1;
  }
  int transferred = -1;
  const int error =
      libusb_interrupt_transfer(device.handle, endpoint, buffer, static_cast<int>(length), &transferred, timeout);
  if (error != 0 && error != LIBUSB_ERROR_TIMEOUT) {
    report_library_error("libusb_interrupt_transfer", libusb_strerror(error));
    return -1;
  }
  return transferred;
}

int timer_closed(int) { return 1; }

} // namespace

bool in_transfer_callback() { return callbacks_running > 0; }

// Cancels the device's transfers and waits for them to end. A transfer that
// completed before its cancellation reaches its callback, which may submit
// another: each round cancels what is in flight again.
void drain_transfers(int device) {
  while (devices[device].pending != 0) {
    for (uint32_t i = 0; i < transfer_count; ++i) {
      if (device_number(transfers[i]) == device) {
        libusb_cancel_transfer(transfers[i]);
      }
    }
    if (libusb_handle_events(context) != 0) {
      return;
    }
  }
}

// After the handle is closed: a wait cut short leaves transfers that libusb
// forgets with the handle. They will never complete, and a later device in
// the slot must not cancel them, so they are freed now.
void forget_transfers(int device) {
  for (uint32_t i = 0; i < transfer_count;) {
    if (device_number(transfers[i]) == device) {
      remove_transfer(transfers[i]);
    } else {
      ++i;
    }
  }
}

void end_module_timer() {
  if (timer_id >= 0) {
    kotimer_close(timer_id);
    timer_id = -1;
  }
}

} // namespace kousb

using namespace kousb;

extern "C" int kousb_register(int device, int user, kousb_read_callback fp_read, kousb_write_callback fp_write,
                              kousb_close_callback fp_close, kopoll_register_fn fp_register) {
  Device *slot = open_device(device);
  if (slot == nullptr) {
    return -1;
  }
  if (timer_id < 0) {
    timer_id = kotimer_start(0, module_period, kousb_handle_events, timer_closed, fp_register);
    if (timer_id < 0) {
      return -1;
    }
  }
  slot->user = user;
  slot->fp_read = fp_read;
  slot->fp_write = fp_write;
  slot->fp_close = fp_close;
  return 0;
}

extern "C" int kousb_poll(int device, uint8_t endpoint) {
  Device *slot = open_device(device);
  EndpointSide side;
  if (slot == nullptr || !get_endpoint(*slot, endpoint, Side::in, false, 0, side)) {
    return -1;
  }
  if (slot->fp_read == nullptr) {
    report_message("missing read callback");
    return -1;
  }
  if (side.type != interrupt_type) {
    report_message("unsupported endpoint type");
    return -1;
  }
  uint8_t *buffer = nullptr;
  // One byte at least: a zero-length packet still needs a buffer to name.
  if (!zeroed(buffer, side.size != 0 ? side.size : 1)) {
    return -1;
  }
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) {
    report_failed("libusb_alloc_transfer");
    std::free(buffer);
    return -1;
  }
  libusb_fill_interrupt_transfer(transfer, slot->handle, endpoint, buffer, side.size, usb_callback,
                                 to_user_data(device), 0);
  return start_transfer(*slot, transfer);
}

extern "C" int kousb_write(int device, uint8_t endpoint, const uint8_t *buffer, uint32_t length) {
  Device *slot = open_device(device);
  if (slot == nullptr || !have_buffer(buffer)) {
    return -1;
  }
  uint32_t copied = length;
  EndpointSide side;
  if (endpoint != 0) {
    if (!get_endpoint(*slot, endpoint, Side::out, false, 0, side)) {
      return -1;
    }
  } else {
    const int whole = control_length(buffer, length);
    if (whole < 0) {
      return -1;
    }
    copied = static_cast<uint32_t>(whole);
  }
  if (slot->fp_write == nullptr) {
    report_message("missing write callback");
    return -1;
  }
  // A device-to-host request completes through the read callback.
  if (endpoint == 0 && (buffer[0] & direction_in) != 0 && slot->fp_read == nullptr) {
    report_message("missing read callback");
    return -1;
  }
  uint8_t *copy = nullptr;
  if (!zeroed(copy, copied != 0 ? copied : 1)) {
    return -1;
  }
  std::memcpy(copy, buffer, copied);
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) {
    report_failed("libusb_alloc_transfer");
    std::free(copy);
    return -1;
  }
  if (endpoint != 0) {
    libusb_fill_interrupt_transfer(transfer, slot->handle, endpoint, copy, static_cast<int>(length), usb_callback,
                                   to_user_data(device), write_timeout);
  } else {
    libusb_fill_control_transfer(transfer, slot->handle, copy, usb_callback, to_user_data(device), control_timeout);
  }
  return start_transfer(*slot, transfer);
}

extern "C" int kousb_read_timeout(int device, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t timeout) {
  Device *slot = open_device(device);
  EndpointSide side;
  if (slot == nullptr || !have_buffer(buffer) || !get_endpoint(*slot, endpoint, Side::in, true, length, side)) {
    return -1;
  }
  return transfer_timeout(*slot, endpoint, &side, buffer, length, timeout);
}

extern "C" int kousb_write_timeout(int device, uint8_t endpoint, uint8_t *buffer, uint32_t length, uint32_t timeout) {
  Device *slot = open_device(device);
  if (slot == nullptr || !have_buffer(buffer)) {
    return -1;
  }
  if (endpoint == 0) {
    return control_length(buffer, length) < 0 ? -1 : transfer_timeout(*slot, 0, nullptr, buffer, length, timeout);
  }
  EndpointSide side;
  if (!get_endpoint(*slot, endpoint, Side::out, true, length, side)) {
    return -1;
  }
  return transfer_timeout(*slot, endpoint, &side, buffer, length, timeout);
}

extern "C" int kousb_handle_events(int) {
  if (context == nullptr) {
    return -1;
  }
  timeval zero{0, 0};
  if (const int error = libusb_handle_events_timeout(context, &zero); error != 0) {
    report_library_error("libusb_handle_events_timeout", libusb_strerror(error));
    return -1;
  }
  return 0;
}
