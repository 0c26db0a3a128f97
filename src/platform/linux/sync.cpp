#include "sync.hpp"

#include "clock.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "message_queue.hpp"
#include "unique_fd.hpp"

#include <pthread.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

namespace koplatform {
namespace {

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

// What a thread keeps for its waits: the eventfd, and the poll set, reused so
// that a wait allocates nothing once the set has grown to its working size.
// Owned through a pthread key that frees it at the thread's exit, not by a
// thread_local with a destructor: the C library aborts the process when it
// cannot allocate the registration of such a destructor, where a failed
// pthread_setspecific just fails the wait.
struct WaitState {
  UniqueFd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  PollSet set;
};

pthread_key_t wait_state_key() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    if (const int err = pthread_key_create(&created, [](void *state) { delete static_cast<WaitState *>(state); });
        err != 0) {
      throw_errno(err);
    }
    return created;
  }();
  return key;
}

thread_local WaitState *thread_wait_state = nullptr;

WaitState &wait_state() {
  if (thread_wait_state == nullptr) {
    auto state = std::make_unique<WaitState>();
    if (const int err = pthread_setspecific(wait_state_key(), state.get()); err != 0) {
      throw_errno(err);
    }
    thread_wait_state = state.release();
  }
  return *thread_wait_state;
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
  if (state_.load()) {
    return true;
  }
  // Most events have no source; the test of one that has none ends here.
  if (!has_source_.load()) {
    return false;
  }
  if (auto src = source()) {
    src->progress();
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

void wake_sleeping_waits() {
  if (sleeper_count.load() == 0) {
    return;
  }
  // A thread that never waited has no wake-up descriptor to skip.
  const int own = thread_wait_state != nullptr ? thread_wait_state->wake.get() : -1;
  std::lock_guard guard(sleepers().lock);
  for (int fd : sleepers().fds) {
    if (fd != own) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
    }
  }
}

namespace {

// Whether input of the given kinds came since the thread last looked.
bool input_came(UINT flags) { return flags != 0 && message_queue_status(flags, false).fresh != 0; }

// The object at an index of a wait's list, however the list holds it.
Object &object_at(std::shared_ptr<Object> const *objects, DWORD i) { return *objects[i]; }
Object &object_at(std::shared_ptr<Object> const *const *objects, DWORD i) { return **objects[i]; }

// The scans of the two kinds of wait: the result, or WAIT_TIMEOUT while the
// wait is not satisfied.
template <class List, class NewInput> DWORD scan_any(List objects, DWORD count, NewInput new_input) {
  for (DWORD i = 0; i < count; ++i) {
    Object &object = object_at(objects, i);
    if (object.signalled()) {
      object.satisfy();
      return WAIT_OBJECT_0 + i;
    }
  }
  return new_input() ? WAIT_OBJECT_0 + count : WAIT_TIMEOUT;
}

template <class List, class NewInput> DWORD scan_all(List objects, DWORD count, NewInput new_input) {
  // Every object is looked at, so that each one's pending work progresses.
  bool all = true;
  for (DWORD i = 0; i < count; ++i) {
    all = object_at(objects, i).signalled() && all;
  }
  if (!all || !new_input()) {
    return WAIT_TIMEOUT;
  }
  for (DWORD i = 0; i < count; ++i) {
    object_at(objects, i).satisfy();
  }
  return WAIT_OBJECT_0;
}

void add_wait_fds(std::shared_ptr<Object> const *objects, DWORD count, PollSet &set) {
  for (DWORD i = 0; i < count; ++i) {
    objects[i]->wait_fds(set);
  }
}

// The sleeping part of every wait. Scanning and satisfying happen under the
// handle table's lock, so that an auto-reset object is consumed by exactly
// one of several waits that see it. `first_scan` makes the first look and
// `scan` every later one; each gives the wait's result, or WAIT_TIMEOUT while
// the wait is not satisfied. `wait_fds` adds the descriptors that the wait
// polls while it sleeps.
template <class FirstScan, class Scan, class WaitFds>
DWORD wait_until(DWORD milliseconds, UINT input_flags, FirstScan first_scan, Scan scan, WaitFds wait_fds) {
  const bool forever = milliseconds == INFINITE;
  // A zero time-out is a test that never sleeps, so it reads no clock: the
  // event loop runs one for every watched slot on each dispatch.
  const bool test_only = milliseconds == 0;
  const int64_t deadline =
      forever || test_only ? 0 : monotonic_ns() + int64_t{1'000'000} * static_cast<int64_t>(milliseconds);
  const auto new_input = [&] { return input_came(input_flags); };
  WaitState *state = test_only ? nullptr : &wait_state();
  const int wake_fd = state != nullptr ? state->wake.get() : -1;
  // Listed before the first scan, so that a change made after the scan wakes the poll.
  SleeperRegistration registration(wake_fd);

  for (bool first = true;; first = false) {
    {
      std::lock_guard guard(handle_lock());
      const DWORD result = first ? first_scan(new_input) : scan(new_input);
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

    PollSet &set = state->set;
    set.clear();
    wait_fds(set);
    if (input_flags != 0) {
      message_queue_wait_fds(set, input_flags);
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

// A wait on handles. Its first scan looks at the objects through the table's
// own references, under the lock that the scan holds anyway, so that a test
// (the event loop makes one for each watched handle on every pass) takes no
// reference count; only a wait that goes to sleep takes references of its
// own. Waiting for all of an object twice has no meaning: Windows refuses it.
// Room for `most` handles, so that a test of one clears no room for more.
template <DWORD most>
DWORD wait_handles(const HANDLE *handles, DWORD count, DWORD milliseconds, UINT input_flags, bool all) {
  const auto scan = [&](auto list, auto new_input) {
    return all ? scan_all(list, count, new_input) : scan_any(list, count, new_input);
  };
  // References of the wait's own, taken only when it goes to sleep.
  std::optional<std::array<std::shared_ptr<Object>, most>> kept;
  const auto first_scan = [&](auto new_input) -> DWORD {
    std::array<std::shared_ptr<Object> const *, most> peeked;
    for (DWORD i = 0; i < count; ++i) {
      peeked[i] = handle_peek(handles[i]);
      if (peeked[i] == nullptr) {
        return WAIT_FAILED;
      }
    }
    for (DWORD i = 0; all && i < count; ++i) {
      if (std::any_of(peeked.begin(), peeked.begin() + i, [&](auto other) { return *other == *peeked[i]; })) {
        fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
    }
    const DWORD result = scan(peeked.data(), new_input);
    if (result == WAIT_TIMEOUT && milliseconds != 0) {
      kept.emplace();
      std::transform(peeked.begin(), peeked.begin() + count, kept->begin(), [](auto object) { return *object; });
    }
    return result;
  };
  if (milliseconds == 0) {
    // A test: one scan, with nothing to sleep on and no clock to read.
    std::lock_guard guard(handle_lock());
    return first_scan([&] { return input_came(input_flags); });
  }
  return wait_until(
      milliseconds, input_flags, first_scan, [&](auto new_input) { return scan(kept->data(), new_input); },
      [&](PollSet &set) { add_wait_fds(kept->data(), count, set); });
}

} // namespace

DWORD wait_any(std::shared_ptr<Object> const *objects, DWORD count, DWORD milliseconds, UINT input_flags) {
  const auto scan = [&](auto new_input) { return scan_any(objects, count, new_input); };
  return wait_until(milliseconds, input_flags, scan, scan,
                    [&](PollSet &set) { add_wait_fds(objects, count, set); });
}

} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) try {
  if (name != nullptr) {
    // Named objects are shared between processes on Windows; nothing here uses them.
    fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return handle_insert(std::make_shared<Event>(manual_reset != FALSE, initial_state != FALSE));
} catch (...) { return win32_failure(HANDLE{}); }

extern "C" BOOL WINAPI SetEvent(HANDLE handle) try {
  auto event = handle_get_as<Event>(handle);
  if (!event) {
    return FALSE;
  }
  event->set();
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI ResetEvent(HANDLE handle) try {
  auto event = handle_get_as<Event>(handle);
  if (!event) {
    return FALSE;
  }
  event->reset();
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) try {
  return wait_handles<1>(&handle, 1, milliseconds, 0, false);
} catch (...) { return win32_failure(DWORD{WAIT_FAILED}); }

extern "C" DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL wait_all,
                                                  DWORD milliseconds, DWORD wake_mask) try {
  if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return wait_handles<MAXIMUM_WAIT_OBJECTS>(handles, count, milliseconds, static_cast<UINT>(wake_mask),
                                           wait_all != FALSE);
} catch (...) { return win32_failure(DWORD{WAIT_FAILED}); }
