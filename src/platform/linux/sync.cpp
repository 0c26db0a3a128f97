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
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

namespace koplatform {
namespace {

// What a thread keeps for its waits: the eventfd through which another
// thread wakes it, and the poll set, reused so that a wait allocates nothing
// once the set has grown to its working size. Owned through a pthread key
// that frees it at the thread's exit, not by a thread_local with a
// destructor: the C library aborts the process when it cannot allocate the
// registration of such a destructor, where a failed pthread_setspecific just
// fails the wait.
struct WaitState {
  UniqueFd wake{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  PollSet set;
  // The references of a sleeping wait on handles, reused as the poll set is.
  std::vector<std::shared_ptr<Object>> kept;
  // How many waits of the thread may sleep with `wake` in their poll set.
  // Written only by the thread itself; wakers read it under the list's lock.
  std::atomic<int> listed{0};
};

// Every thread's wait state, for the wakers to find those that sleep. The
// lock is taken when a thread's state comes and goes, and by a waker only
// while some other thread sleeps: a wait itself never takes it.
struct WaitStates {
  std::mutex lock;
  std::vector<WaitState *> all;
};
WaitStates &wait_states() {
  static auto *instance = new WaitStates;
  return *instance;
}
// How many waits are listed as sleeping: a change with nobody asleep costs
// one load.
std::atomic<int> sleeper_count{0};

void forget_wait_state(void *state) {
  {
    WaitStates &states = wait_states();
    std::lock_guard guard(states.lock);
    std::erase(states.all, static_cast<WaitState *>(state));
  }
  delete static_cast<WaitState *>(state);
}

pthread_key_t wait_state_key() {
  static const pthread_key_t key = [] {
    pthread_key_t created;
    if (const int err = pthread_key_create(&created, forget_wait_state); err != 0) {
      throw_errno(err);
    }
    return created;
  }();
  return key;
}

// Initial-exec, as every thread-local of the library: it is linked, never
// loaded later, and each wait and test reads these without a call to find them.
[[gnu::tls_model("initial-exec")]] thread_local WaitState *thread_wait_state = nullptr;
// Set while a wait that may sleep runs: see wait_may_sleep().
[[gnu::tls_model("initial-exec")]] thread_local bool thread_wait_may_sleep = false;

WaitState &wait_state() {
  if (thread_wait_state == nullptr) {
    auto state = std::make_unique<WaitState>();
    WaitStates &states = wait_states();
    std::lock_guard guard(states.lock);
    states.all.push_back(state.get());
    if (const int err = pthread_setspecific(wait_state_key(), state.get()); err != 0) {
      states.all.pop_back();
      throw_errno(err);
    }
    thread_wait_state = state.release();
  }
  return *thread_wait_state;
}

// Lists the thread as sleeping for as long as it lives. Listed before the
// wait's first scan, so that a change made after that scan wakes the poll: a
// waker that misses the count has made its change before the scan looks.
class SleeperListing {
public:
  explicit SleeperListing(WaitState &state) : state_(state) {
    state_.listed.store(state_.listed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    sleeper_count.fetch_add(1); // publishes `listed` to the wakers that count it
  }
  ~SleeperListing() {
    state_.listed.store(state_.listed.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    sleeper_count.fetch_sub(1);
  }
  SleeperListing(const SleeperListing &) = delete;
  SleeperListing &operator=(const SleeperListing &) = delete;

private:
  WaitState &state_;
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
  mark_signalled();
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
  // The thread's own wait, when a change comes from within its scan, needs
  // no waking: only other sleepers take the list's lock.
  const WaitState *own = thread_wait_state;
  const int own_listed = own != nullptr ? own->listed.load(std::memory_order_relaxed) : 0;
  if (sleeper_count.load() == own_listed) {
    return;
  }
  WaitStates &states = wait_states();
  std::lock_guard guard(states.lock);
  for (const WaitState *state : states.all) {
    if (state != own && state->listed.load(std::memory_order_relaxed) > 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(state->wake.get(), &one, sizeof one);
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

// Whether another thread may signal one of the objects without a descriptor
// of theirs showing it: then the wait must be woken through its eventfd.
template <class List> bool wakeable_by_others(List objects, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    if (object_at(objects, i).signalled_without_descriptor()) {
      return true;
    }
  }
  return false;
}

// The part of a wait that may sleep, made before its first scan: the
// time-out runs from there, and a wait that other threads may have to wake
// is listed as a sleeper from there on. Scanning and satisfying happen under
// the handle table's lock, so that an auto-reset object is consumed by
// exactly one of several waits that see it. A zero time-out is a test that
// never sleeps and makes none of this: it reads no clock, as the event loop
// runs one for every watched slot on each dispatch.
class Sleeper {
public:
  Sleeper(DWORD milliseconds, UINT input_flags, bool wakeable)
      : forever_(milliseconds == INFINITE),
        deadline_(forever_ ? 0 : monotonic_ns() + int64_t{1'000'000} * static_cast<int64_t>(milliseconds)),
        input_flags_(input_flags), state_(wait_state()) {
    if (wakeable) {
      listing_.emplace(state_);
    }
    thread_wait_may_sleep = true;
  }
  ~Sleeper() {
    thread_wait_may_sleep = false;
    state_.kept.clear();
  }
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;

  // Under the handle table's lock: references of the wait's own to what the
  // table's entries hold, kept until the wait ends.
  std::shared_ptr<Object> const *keep(std::shared_ptr<Object> const *const *objects, DWORD count) {
    std::transform(objects, objects + count, std::back_inserter(state_.kept), [](auto object) { return *object; });
    return state_.kept.data();
  }

  // After a first scan that left the wait unsatisfied: polls the wait's
  // descriptors, which `wait_fds` adds, and scans again until `scan` gives
  // the result (WAIT_TIMEOUT while the wait is not satisfied) or the time
  // runs out.
  template <class Scan, class WaitFds> DWORD sleep(Scan scan, WaitFds wait_fds) {
    const bool wakeable = listing_.has_value();
    for (;;) {
      timespec timeout{};
      timespec *timeout_ptr = nullptr;
      if (!forever_) {
        const int64_t left = deadline_ - monotonic_ns();
        if (left <= 0) {
          return WAIT_TIMEOUT;
        }
        timeout = timespec_from_ns(left);
        timeout_ptr = &timeout;
      }

      PollSet &set = state_.set;
      set.clear();
      wait_fds(set);
      if (input_flags_ != 0) {
        message_queue_wait_fds(set, input_flags_);
      }
      if (wakeable) {
        set.add(state_.wake.get(), POLLIN);
      }
      const int ready = ppoll(set.data(), set.size(), timeout_ptr, nullptr);
      if (ready < 0 && errno != EINTR) {
        fail_errno();
        return WAIT_FAILED;
      }
      if (wakeable && ready > 0 && (set.data()[set.size() - 1].revents & POLLIN) != 0) {
        uint64_t drained;
        [[maybe_unused]] ssize_t got = read(state_.wake.get(), &drained, sizeof drained);
      }

      std::lock_guard guard(handle_table_lock);
      if (const DWORD result = scan(); result != WAIT_TIMEOUT) {
        return result;
      }
    }
  }

private:
  const bool forever_;
  const int64_t deadline_;
  const UINT input_flags_;
  WaitState &state_;
  std::optional<SleeperListing> listing_;
};

// A wait on handles. Its first scan looks at the objects through the table's
// own references, under the lock that the scan holds anyway, so that a test
// (the event loop makes one for each watched handle on every pass) takes no
// reference count; only a wait that goes to sleep takes references of its
// own. Waiting for all of an object twice has no meaning: Windows refuses it.
// Room for `most` handles, so that a test of one clears no room for more.
template <DWORD most>
DWORD wait_handles(const HANDLE *handles, DWORD count, DWORD milliseconds, UINT input_flags, bool all) {
  const auto new_input = [&] { return input_came(input_flags); };
  const auto scan = [&](auto list) {
    return all ? scan_all(list, count, new_input) : scan_any(list, count, new_input);
  };
  std::array<std::shared_ptr<Object> const *, most> peeked;
  std::unique_lock guard(handle_table_lock);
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
  if (milliseconds == 0) {
    return scan(peeked.data());
  }
  Sleeper sleeper(milliseconds, input_flags, wakeable_by_others(peeked.data(), count));
  if (const DWORD result = scan(peeked.data()); result != WAIT_TIMEOUT) {
    return result;
  }
  std::shared_ptr<Object> const *kept = sleeper.keep(peeked.data(), count);
  guard.unlock();
  return sleeper.sleep([&] { return scan(kept); }, [&](PollSet &set) { add_wait_fds(kept, count, set); });
}

// A zero time-out test of one handle, the kind that the event loop makes for
// every watched slot on each pass: one look under the lock, nothing more.
DWORD test_handle(HANDLE handle) {
  std::lock_guard guard(handle_table_lock);
  const std::shared_ptr<Object> *object = handle_peek(handle);
  if (object == nullptr) {
    return WAIT_FAILED;
  }
  return scan_any(&object, 1, [] { return false; });
}

} // namespace

bool wait_may_sleep() { return thread_wait_may_sleep; }

DWORD wait_any(std::shared_ptr<Object> const *objects, DWORD count, DWORD milliseconds, UINT input_flags) {
  const auto scan = [&] { return scan_any(objects, count, [&] { return input_came(input_flags); }); };
  if (milliseconds == 0) {
    std::lock_guard guard(handle_table_lock);
    return scan();
  }
  Sleeper sleeper(milliseconds, input_flags, wakeable_by_others(objects, count));
  {
    std::lock_guard guard(handle_table_lock);
    if (const DWORD result = scan(); result != WAIT_TIMEOUT) {
      return result;
    }
  }
  return sleeper.sleep(scan, [&](PollSet &set) { add_wait_fds(objects, count, set); });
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
  // The sleepers are woken once the table's lock is let go: each takes it
  // first thing.
  const BOOL found = handle_act_as<Event>(handle, [](Event &event) {
    event.mark_signalled();
    return TRUE;
  });
  if (found) {
    wake_sleeping_waits();
  }
  return found;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI ResetEvent(HANDLE handle) try {
  return handle_act_as<Event>(handle, [](Event &event) {
    event.reset();
    return TRUE;
  });
} catch (...) { return win32_failure(FALSE); }

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) try {
  return milliseconds == 0 ? test_handle(handle) : wait_handles<1>(&handle, 1, milliseconds, 0, false);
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
