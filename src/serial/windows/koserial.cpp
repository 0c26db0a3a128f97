/*
 * Opens a port by building its device path, handing it to async_open_path and then replacing the
 * port's time-outs and line settings, with the earlier values kept in the device's AsyncSlot.
 * koserial_close writes those values back while the handle is still open and leaves the rest to
 * async_close. The other public functions pass their arguments straight on, so a koserial id is an
 * async device id and this module holds no state of its own.
 */
#include <windows.h>

#include <koinput/async.h>
#include <koinput/koserial.h>

#include "common/windows/async_slot.hpp"
#include "common/windows/report.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Saves the port's time-outs and settings, then sets no time-outs (a read
// waits for every byte asked for) and 8N1 at the given rate; every other
// member of the DCB keeps the port's value. 0, or -1 with the device closed.
int set_serial_params(int device, unsigned int baudrate) {
  AsyncSlot &slot = *async_slot(device);
  const auto failed = [device](const char *call, koreport::Where where = {}) {
    report_last_error(call, where);
    async_close(device);
    return -1;
  };
  if (!GetCommTimeouts(slot.handle, &slot.saved_timeouts)) {
    return failed("GetCommTimeouts");
  }
  // Set only after the read succeeded, so koserial_close does not write back time-outs that were
  // never fetched; dcb_saved follows the same rule.
  slot.timeouts_saved = true;
  COMMTIMEOUTS timeouts{};
  if (!SetCommTimeouts(slot.handle, &timeouts)) {
    return failed("SetCommTimeouts");
  }
  slot.saved_dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(slot.handle, &slot.saved_dcb)) {
    return failed("GetCommState");
  }
  slot.dcb_saved = true;
  // Changes go into a copy, because saved_dcb must stay as read for koserial_close to restore it.
  DCB dcb = slot.saved_dcb;
  dcb.BaudRate = baudrate;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (!SetCommState(slot.handle, &dcb)) {
    return failed("SetCommState");
  }
  return 0;
}

} // namespace

extern "C" int koserial_open(const char *port, unsigned int baudrate) {
  if (port == nullptr) {
    report_message("the port name is NULL");
    return -1;
  }
  // A caller's name must not reach a file outside the device directory.
  if (std::strpbrk(port, "/\\") != nullptr || std::strstr(port, "..") != nullptr) {
    report_format({}, "invalid port name (%s): '/', '\\' and \"..\" are not allowed", port);
    return -1;
  }
  // Four characters for the device prefix and one for the terminator: "COM3" needs 4 + 5 = 9
  // bytes.
  const size_t size = std::strlen(port) + 5;
  auto *path = static_cast<char *>(std::malloc(size));
  if (path == nullptr) {
    report_failed("malloc");
    return -1;
  }
  std::snprintf(path, size, "\\\\.\\%s", port);
  const int device = async_open_path(path, 1);
  std::free(path);
  if (device < 0) {
    return -1;
  }
  // set_serial_params has already closed the device when it fails, so closing it here would be a
  // second close.
  if (set_serial_params(device, baudrate) < 0) {
    return -1;
  }
  return device;
}

extern "C" int koserial_close(int device) {
  Sleep(10);
  // A free slot has nothing saved; async_close reports it.
  if (AsyncSlot *slot = async_slot(device); slot != nullptr) {
    // A failed restore is only reported: the close still goes ahead, and its result alone is
    // returned.
    if (slot->dcb_saved && !SetCommState(slot->handle, &slot->saved_dcb)) {
      report_last_error("SetCommState");
    }
    if (slot->timeouts_saved && !SetCommTimeouts(slot->handle, &slot->saved_timeouts)) {
      report_last_error("SetCommTimeouts");
    }
  }
  return async_close(device);
}

extern "C" int koserial_set_read_size(int device, unsigned int size) { return async_set_read_size(device, size); }

extern "C" int koserial_register(int device, int user, async_read_callback fp_read, async_write_callback fp_write,
                                 async_close_callback fp_close, kopoll_register_fn fp_register) {
  return async_register(device, user, fp_read, fp_write, fp_close, fp_register);
}

extern "C" int koserial_read_timeout(int device, void *buffer, unsigned int count, unsigned int timeout) {
  return async_read_timeout(device, buffer, count, timeout);
}

extern "C" int koserial_write_timeout(int device, const void *buffer, unsigned int count, unsigned int timeout) {
  return async_write_timeout(device, buffer, count, timeout);
}

extern "C" int koserial_write(int device, const void *buffer, unsigned int count) {
  return async_write(device, buffer, count);
}
