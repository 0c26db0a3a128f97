// The device table's slot, for the modules that keep their own facts in it:
// kohid (write_size, hid_info; reads read_capacity) and koserial (handle and
// the saved settings).
#pragma once

#include <windows.h>

#include <koinput/async.h>
#include <koinput/hid_info.h>

// A write's copy. The buffer stays with its entry once the write is over, so
// that later writes of no greater length allocate nothing.
struct AsyncWrite {
  void *buffer;
  unsigned int length;
  unsigned int capacity;
};

struct AsyncSlot {
  HANDLE handle;
  char *path;
  OVERLAPPED read_overlapped; // hEvent: the read event
  void *read_buffer;
  unsigned int read_size;
  unsigned int read_count;
  unsigned int read_capacity;
  OVERLAPPED write_overlapped; // hEvent: the write event
  AsyncWrite write_queue[2];   // 0: in flight, 1: waiting
  unsigned int write_queue_count;
  unsigned int write_size;
  int user;
  async_read_callback fp_read;
  async_write_callback fp_write;
  async_close_callback fp_close;
  kohid_hid_info hid_info;
  bool dcb_saved;
  DCB saved_dcb;
  bool timeouts_saved;
  COMMTIMEOUTS saved_timeouts;
};

// The slot of a device id, open or not; null for an id outside the table.
AsyncSlot *async_slot(int device);
