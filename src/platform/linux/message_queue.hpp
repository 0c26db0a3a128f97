// The thread's message queue. Its messages are made by sources outside the
// window layer (raw input makes WM_INPUT): each source keeps what it has for
// the threads' windows until a thread takes it, and the queue asks the
// sources in the order they were added. Waits see the queue through
// message_queue_status and message_queue_wait_fds.
#pragma once

#include "handles.hpp"

#include <windows.h>

#include <atomic>

namespace koplatform {

// What a thread's queue holds of some kinds (QS_*): the kinds queued now, and
// those among them that came after the thread last looked at its queue. Only
// new input wakes a wait, as on Windows, so that input left in the queue does
// not keep every wait awake.
struct QueueStatus {
  UINT queued = 0;
  UINT fresh = 0;
};

class MessageSourceList;

// One kind of message for the thread's queue. Its messages always have a
// window: a thread's own messages (PeekMessageA with -1) never include them.
class MessageSource {
public:
  explicit MessageSource(UINT message) : message_(message) {}
  virtual ~MessageSource() = default;
  MessageSource(const MessageSource &) = delete;
  MessageSource &operator=(const MessageSource &) = delete;

  // The message number that the source makes.
  UINT message() const { return message_; }

  // What the source holds for the calling thread of the kinds among `flags`.
  // With `look` the thread looks at its queue (GetQueueStatus, PeekMessageA):
  // what is queued of those kinds stops being new.
  virtual QueueStatus status(UINT flags, bool look) = 0;
  // The descriptors to poll while a wait for input of those kinds sleeps.
  virtual void wait_fds(PollSet &set, UINT flags) = 0;
  // The oldest message for `window` (NULL: any window of the calling thread),
  // as PeekMessageA returns it; this is a look at the queue. With `remove` it
  // leaves the queue, and what it refers to stays readable until dispatched.
  virtual bool take(HWND window, bool remove, MSG &msg) = 0;
  // A message that the source made has been dispatched.
  virtual void dispatched(const MSG &msg) = 0;
  // The window is gone: its messages go, with whatever else the source keeps for it.
  virtual void window_destroyed(HWND window) = 0;

private:
  friend class MessageSourceList;
  const UINT message_;
  std::atomic<MessageSource *> next_{nullptr};
};

// Added for good by its owner on first use; a source that ends (in tests) is
// removed first, while no thread waits or looks at its queue.
void message_queue_add_source(MessageSource &source);
void message_queue_remove_source(MessageSource &source);

// What waits ask of the calling thread's queue.
QueueStatus message_queue_status(UINT flags, bool look);
void message_queue_wait_fds(PollSet &set, UINT flags);

// Called by DestroyWindow once the window is gone.
void message_queue_window_destroyed(HWND window);

} // namespace koplatform
