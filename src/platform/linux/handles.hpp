// The handle table: every HANDLE that the Win32 subset gives out is a tagged
// index into one table of kernel objects. Each object type supplies its own
// row of operations, so waits and CloseHandle never switch on types.
#pragma once

#include <windows.h>

#include <poll.h>

#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace koplatform {

class PollSet;

class Object {
public:
  Object() = default;
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;
  virtual ~Object() = default;

  // True when a wait on the object would be satisfied now. Objects backed by
  // a file descriptor look at it here without blocking, so that work which
  // became ready (a pending read, an expired timer) is seen by every wait,
  // including a zero time-out test.
  virtual bool signalled() = 0;
  // What a successful wait consumes (auto-reset events, synchronization timers).
  virtual void satisfy() {}
  // Descriptors to poll while a wait on the object sleeps.
  virtual void wait_fds(PollSet &) {}
  // Whether the object can become signalled without any of its descriptors
  // becoming ready: SetEvent, or an operation that another thread completes
  // or cancels. A wait on such an object, and only such a wait, also polls
  // the descriptor through which other threads wake it.
  virtual bool signalled_without_descriptor() const { return true; }
  // Called once when the last handle to the object is closed, before it is freed.
  virtual void close() {}
};

// Descriptors that one sleeping wait polls. Reused per thread, so a wait
// allocates nothing once the set has grown to its working size.
class PollSet {
public:
  void clear() { fds_.clear(); }
  void add(int fd, short events) { fds_.push_back(pollfd{fd, events, 0}); }
  pollfd *data() { return fds_.data(); }
  nfds_t size() const { return fds_.size(); }

private:
  std::vector<pollfd> fds_;
};

// Puts the object into the table; nullptr (with ERROR_NOT_ENOUGH_MEMORY or
// ERROR_TOO_MANY_OPEN_FILES) when there is no room.
HANDLE handle_insert(std::shared_ptr<Object> object);
// The object behind a handle, or null with ERROR_INVALID_HANDLE. The
// pseudo-handles of the current process and thread give objects that are
// never signalled: their waits time out, and calls that want an event, a timer
// or a file refuse them.
std::shared_ptr<Object> handle_get(HANDLE handle);

// The lock of the table, which waits also hold while they look at objects:
// while it is held no handle is inserted or closed, so an object that a
// handle names stays alive without a reference of its own. Nothing done
// under it may call the other functions of the table. A global taken
// directly, as every wait and test takes it.
extern std::mutex handle_table_lock;
// Under handle_table_lock: the table's own reference to the object behind a
// handle, good until the lock is released, or null with ERROR_INVALID_HANDLE.
// The event loop tests every watched handle on each pass; this look costs
// no reference count.
const std::shared_ptr<Object> *handle_peek(HANDLE handle);

// Under handle_table_lock: the table's own reference to the object behind a
// handle when it is a T, else null with ERROR_INVALID_HANDLE. T is final, so
// that its exact type answers: cheaper than a dynamic cast.
template <class T> const std::shared_ptr<Object> *handle_peek_as(HANDLE handle) {
  static_assert(std::is_final_v<T>);
  const std::shared_ptr<Object> *object = handle_peek(handle);
  if (const Object *found = object != nullptr ? object->get() : nullptr;
      found != nullptr && typeid(*found) == typeid(T)) {
    return object;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// Under handle_table_lock: a reference to the object behind a handle when it is
// a T, else null with ERROR_INVALID_HANDLE, so that a call that needs two
// objects finds both under one hold of the lock.
template <class T> std::shared_ptr<T> handle_get_as_locked(HANDLE handle) {
  const std::shared_ptr<Object> *object = handle_peek_as<T>(handle);
  return object != nullptr ? std::static_pointer_cast<T>(*object) : nullptr;
}

// For a call that acts at once on one object (SetEvent, SetWaitableTimer):
// `act` on the T behind a handle, under handle_table_lock and without a
// reference of the call's own, else FALSE with ERROR_INVALID_HANDLE. `act`
// must not call the other functions of the table.
template <class T, class Act> BOOL handle_act_as(HANDLE handle, Act act) {
  std::lock_guard guard(handle_table_lock);
  const std::shared_ptr<Object> *object = handle_peek_as<T>(handle);
  return object != nullptr ? act(static_cast<T &>(**object)) : FALSE;
}

// The object behind a handle when it is a T, else null with ERROR_INVALID_HANDLE.
template <class T> std::shared_ptr<T> handle_get_as(HANDLE handle) {
  std::lock_guard guard(handle_table_lock);
  return handle_get_as_locked<T>(handle);
}

// The pseudo-handles of the current process and thread.
inline HANDLE current_process_handle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
inline HANDLE current_thread_handle() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

} // namespace koplatform
