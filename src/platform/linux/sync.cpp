#include "sync.hpp"

#include "clock.hpp"
#include "errors.hpp"
#include "unique_fd.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

namespace koplatform {
namespace {

// Scanning and satisfying happen under one lock, so that an auto-reset
// object is consumed by exactly one of several waits that see it.
std::mutex &scan_lock() {
  static auto *lock = new std::mutex;
  return *lock;
}

std::atomic<InputQueue *> input_queue{nullptr};

// Each thread that sleeps in a wait owns an eventfd, listed while it sleeps,
// through which a change made by another thread wakes it.
struct Sleepers {
  std::mutex lock;
  std::vector<int> fds;
};
Sleepers &sleepers() {
  static auto *instance = new Sleepers;
  return *instance;
}
std::atomic<int> sleeper_count{0};

int thread_wake_fd() {
  thread_local UniqueFd fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return fd.get();
}

class SleeperRegistration {
public:
  explicit SleeperRegistration(int fd) : fd_(fd) {
    if (fd_ < 0) {
      return;
    }
    std::lock_guard guard(sleepers().lock);
    sleepers().fds.push_back(fd_);
    sleeper_count.fetch_add(1);
  }
  ~SleeperRegistration() {
    if (fd_ < 0) {
      return;
    }
    std::lock_guard guard(sleepers().lock);
    auto &fds = sleepers().fds;
    fds.erase(std::find(fds.begin(), fds.end(), fd_));
    sleeper_count.fetch_sub(1);
  }
  SleeperRegistration(const SleeperRegistration &) = delete;
  SleeperRegistration &operator=(const SleeperRegistration &) = delete;

private:
  int fd_;
};

} // namespace

bool Event::signalled() {
  if (!state_.load()) {
    if (auto src = source()) {
      src->progress();
    }
  }
  return state_.load();
}

void Event::satisfy() {
  if (!manual_reset_) {
    state_.store(false);
  }
}

void Event::wait_fds(PollSet &set) {
  if (auto src = source()) {
    src->wait_fds(set);
  }
}

void Event::close() {
  std::lock_guard guard(source_lock_);
  source_.reset();
  has_source_.store(false);
}

void Event::set() {
  state_.store(true);
  wake_sleeping_waits();
}

void Event::set_source(std::shared_ptr<EventSource> source) {
  std::lock_guard guard(source_lock_);
  source_ = std::move(source);
  has_source_.store(source_ != nullptr);
}

void Event::clear_source(const EventSource *source) {
  std::lock_guard guard(source_lock_);
  if (source_.get() == source) {
    source_.reset();
    has_source_.store(false);
  }
}

std::shared_ptr<EventSource> Event::source() {
  // Most events have no source: they need not take the lock to learn it.
  if (!has_source_.load()) {
    return nullptr;
  }
  std::lock_guard guard(source_lock_);
  return source_;
}

void set_input_queue(InputQueue *queue) { input_queue.store(queue); }

void wake_sleeping_waits() {
  if (sleeper_count.load() == 0) {
    return;
  }
  const int own = thread_wake_fd();
  std::lock_guard guard(sleepers().lock);
  for (int fd : sleepers().fds) {
    if (fd != own) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
    }
  }
}

namespace {

// The sleeping part of every wait: `scan` looks at the objects and the queue
// under the scan lock and gives the wait's result, or WAIT_TIMEOUT while the
// wait is not satisfied.
template <class Scan>
DWORD wait_until(std::shared_ptr<Object> const *objects, DWORD count, DWORD milliseconds, UINT input_flags,
                 Scan scan) {
  const bool forever = milliseconds == INFINITE;
  // A zero time-out is a test that never sleeps, so it reads no clock: the
  // event loop runs one for every watched slot on each dispatch.
  const bool test_only = milliseconds == 0;
  const int64_t deadline =
      forever || test_only ? 0 : monotonic_ns() + int64_t{1'000'000} * static_cast<int64_t>(milliseconds);
  InputQueue *input = input_flags != 0 ? input_queue.load() : nullptr;
  const auto new_input = [&] { return input != nullptr && input->status(input_flags, false).fresh != 0; };
  const int wake_fd = test_only ? -1 : thread_wake_fd();
  // Listed before the first scan, so that a change made after the scan wakes the poll.
  SleeperRegistration registration(wake_fd);
  thread_local PollSet set;

  for (;;) {
    {
      std::lock_guard guard(scan_lock());
      const DWORD result = scan(new_input);
      if (result != WAIT_TIMEOUT) {
        return result;
      }
    }
    if (test_only) {
      return WAIT_TIMEOUT;
    }

    timespec timeout{};
    timespec *timeout_ptr = nullptr;
    if (!forever) {
      const int64_t left = deadline - monotonic_ns();
      if (left <= 0) {
        return WAIT_TIMEOUT;
      }
      timeout = timespec_from_ns(left);
      timeout_ptr = &timeout;
    }

    set.clear();
    for (DWORD i = 0; i < count; ++i) {
      objects[i]->wait_fds(set);
    }
    if (input != nullptr) {
      input->wait_fds(set, input_flags);
    }
    if (wake_fd >= 0) {
      set.add(wake_fd, POLLIN);
    }
    const int ready = ppoll(set.data(), set.size(), timeout_ptr, nullptr);
    if (ready < 0 && errno != EINTR) {
      fail_errno();
      return WAIT_FAILED;
    }
    if (wake_fd >= 0 && ready > 0 && (set.data()[set.size() - 1].revents & POLLIN) != 0) {
      uint64_t drained;
      [[maybe_unused]] ssize_t got = read(wake_fd, &drained, sizeof drained);
    }
  }
}

} // namespace

DWORD wait_any(std::shared_ptr<Object> const *objects, DWORD count, DWORD milliseconds, UINT input_flags) {
  return wait_until(objects, count, milliseconds, input_flags, [&](auto new_input) -> DWORD {
    for (DWORD i = 0; i < count; ++i) {
      if (objects[i]->signalled()) {
        objects[i]->satisfy();
        return WAIT_OBJECT_0 + i;
      }
    }
    return new_input() ? WAIT_OBJECT_0 + count : WAIT_TIMEOUT;
  });
}

DWORD wait_all(std::shared_ptr<Object> const *objects, DWORD count, DWORD milliseconds, UINT input_flags) {
  return wait_until(objects, count, milliseconds, input_flags, [&](auto new_input) -> DWORD {
    // Every object is looked at, so that each one's pending work progresses.
    bool all = true;
    for (DWORD i = 0; i < count; ++i) {
      all = objects[i]->signalled() && all;
    }
    if (!all || !new_input()) {
      return WAIT_TIMEOUT;
    }
    for (DWORD i = 0; i < count; ++i) {
      objects[i]->satisfy();
    }
    return WAIT_OBJECT_0;
  });
}

} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  if (name != nullptr) {
    // Named objects are shared between processes on Windows; nothing here uses them.
    fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return handle_insert(std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE));
}

extern "C" BOOL WINAPI SetEvent(HANDLE handle) {
  auto event = handle_get_as<Event>(handle);
  if (!event) {
    return FALSE;
  }
  event->set();
  return TRUE;
}

extern "C" BOOL WINAPI ResetEvent(HANDLE handle) {
  auto event = handle_get_as<Event>(handle);
  if (!event) {
    return FALSE;
  }
  event->reset();
  return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<Object> object = handle_get(handle);
  if (!object) {
    return WAIT_FAILED;
  }
  return wait_any(&object, 1, milliseconds, 0);
}

extern "C" DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                                                  DWORD milliseconds, DWORD wake_mask) {
  if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::array<std::shared_ptr<Object>, MAXIMUM_WAIT_OBJECTS> objects;
  for (DWORD i = 0; i < count; ++i) {
    objects[i] = handle_get(handles[i]);
    if (!objects[i]) {
      return WAIT_FAILED;
    }
  }
  const auto input_flags = static_cast<UINT>(wake_mask);
  if (wait_all == FALSE) {
    return wait_any(objects.data(), count, milliseconds, input_flags);
  }
  // Waiting for all of an object twice has no meaning; Windows refuses it.
  for (DWORD i = 0; i < count; ++i) {
    if (std::find(objects.begin(), objects.begin() + i, objects[i]) != objects.begin() + i) {
      fail(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
  }
  return koplatform::wait_all(objects.data(), count, milliseconds, input_flags);
}

extern "C" DWORD WINAPI GetQueueStatus(UINT flags) {
  InputQueue *input = input_queue.load();
  const QueueStatus status = input != nullptr ? input->status(flags, true) : QueueStatus{};
  // The kinds queued now in the high word, those new since the thread last
  // looked in the low word. This is a look: they are no longer new after it.
  return static_cast<DWORD>(MAKELONG(status.fresh, status.queued));
}
