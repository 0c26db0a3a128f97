// Events and the wait engine shared by every waiting call.
#pragma once

#include "handles.hpp"

#include <atomic>
#include <mutex>

namespace koplatform {

// Something that can signal an event from outside the process: an overlapped
// operation in progress, a socket bound with WSAEventSelect.
class EventSource {
public:
  virtual ~EventSource() = default;
  // Looks at the descriptor without blocking and sets the event when the
  // operation is done or the socket has something to report.
  virtual void progress() = 0;
  virtual void wait_fds(PollSet &) = 0;
};

class Event final : public Object {
public:
  Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), state_(initial_state) {}

  bool signalled() override;
  void satisfy() override;
  void wait_fds(PollSet &set) override;
  void close() override;

  // Signalled, and the sleeping waits woken to look again.
  void set();
  // Signalled only: the caller wakes the waits (wake_sleeping_waits) once it
  // lets go of what they would take first.
  void mark_signalled() { state_.store(true); }
  void reset() { state_.store(false); }
  bool manual_reset() const { return manual_reset_; }

  // The source replaces any earlier one; clear_source only drops the given one.
  void set_source(std::shared_ptr<EventSource> source);
  void clear_source(const EventSource *source);
  std::shared_ptr<EventSource> source();

private:
  const bool manual_reset_;
  std::atomic<bool> state_;
  std::mutex source_lock_;
  std::shared_ptr<EventSource> source_;
  std::atomic<bool> has_source_{false};
};

// Wakes waits that sleep in other threads after an object changed state
// without any descriptor of theirs becoming ready.
void wake_sleeping_waits();

// Whether the calling thread's current look at its objects belongs to a wait
// that may sleep, rather than to a zero time-out test: such a wait polls
// next anyway, so a look should try what is there instead of trusting a
// would-block of a moment ago.
bool wait_may_sleep();

// Waits until one of the objects is signalled (the lowest index wins and only
// it is satisfied), new input of the given kinds is queued (result: count), or
// the time runs out (WAIT_TIMEOUT).
DWORD wait_any(std::shared_ptr<Object> const *objects, DWORD count, DWORD milliseconds, UINT input_flags);

} // namespace koplatform
