// The thread's message queue: PeekMessageA, DispatchMessageA and
// GetQueueStatus over the sources that make its messages.
#include "message_queue.hpp"

#include "errors.hpp"
#include "guard.hpp"
#include "windows.hpp"

#include <mutex>
#include <type_traits>

namespace koplatform {

// The sources in the order they were added. Readers follow the links without
// a lock, since every wait asks the queue; only adding and removing take one.
class MessageSourceList {
public:
  void add(MessageSource &source) {
    std::lock_guard guard(lock_);
    source.next_.store(nullptr); // the last one now, though it may have been listed before
    std::atomic<MessageSource *> *link = &first_;
    while (MessageSource *next = link->load()) {
      link = &next->next_;
    }
    link->store(&source);
  }

  // The removed source keeps its own link, so that a reader standing on it goes on.
  void remove(MessageSource &source) {
    std::lock_guard guard(lock_);
    for (std::atomic<MessageSource *> *link = &first_; MessageSource *at = link->load(); link = &at->next_) {
      if (at == &source) {
        link->store(source.next_.load());
        return;
      }
    }
  }

  // The first source for which `f` is true, or null.
  template <class F> MessageSource *find(F &&f) {
    for (MessageSource *at = first_.load(); at != nullptr; at = at->next_.load()) {
      if (f(*at)) {
        return at;
      }
    }
    return nullptr;
  }

  template <class F> void for_each(F &&f) {
    find([&](MessageSource &source) {
      f(source);
      return false;
    });
  }

private:
  std::mutex lock_;
  std::atomic<MessageSource *> first_{nullptr};
};

namespace {

// Constant-initialised and trivially destroyed, so that adding a source
// allocates nothing and waits that run after static destructors still find it.
constinit MessageSourceList sources;
static_assert(std::is_trivially_destructible_v<MessageSourceList>);

} // namespace

void message_queue_add_source(MessageSource &source) { sources.add(source); }
void message_queue_remove_source(MessageSource &source) { sources.remove(source); }

QueueStatus message_queue_status(UINT flags, bool look) {
  QueueStatus status;
  sources.for_each([&](MessageSource &source) {
    const QueueStatus own = source.status(flags, look);
    status.queued |= own.queued;
    status.fresh |= own.fresh;
  });
  return status;
}

void message_queue_wait_fds(PollSet &set, UINT flags) {
  sources.for_each([&](MessageSource &source) { source.wait_fds(set, flags); });
}

void message_queue_window_destroyed(HWND window) {
  sources.for_each([&](MessageSource &source) { source.window_destroyed(window); });
}

} // namespace koplatform

using namespace koplatform;

extern "C" BOOL WINAPI PeekMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) try {
  if (msg == nullptr) {
    return fail(ERROR_NOACCESS);
  }
  const auto thread_messages = reinterpret_cast<HWND>(-1);
  if (window != nullptr && window != thread_messages && !window_of_this_thread(window)) {
    return fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  // Every source's messages have a window: the thread's own messages are none of them.
  if (window == thread_messages) {
    return FALSE;
  }
  const bool any_message = filter_min == 0 && filter_max == 0;
  const MessageSource *taken = sources.find([&](MessageSource &source) {
    const bool wanted = any_message || (filter_min <= source.message() && source.message() <= filter_max);
    return wanted && source.take(window, (remove & PM_REMOVE) != 0, *msg);
  });
  return taken != nullptr ? TRUE : FALSE;
} catch (...) { return win32_failure(FALSE); }

extern "C" BOOL WINAPI TranslateMessage(const MSG *) { return FALSE; }

extern "C" LRESULT WINAPI DispatchMessageA(const MSG *msg) try {
  if (msg == nullptr) {
    fail(ERROR_NOACCESS);
    return 0;
  }
  if (msg->hwnd == nullptr) {
    return 0; // a thread message has no procedure to go to
  }
  const WNDPROC procedure = window_procedure(msg->hwnd);
  const LRESULT result = procedure != nullptr ? procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
  sources.for_each([&](MessageSource &source) {
    if (source.message() == msg->message) {
      source.dispatched(*msg);
    }
  });
  return result;
} catch (...) { return win32_failure(LRESULT{0}); }

extern "C" DWORD WINAPI GetQueueStatus(UINT flags) try {
  const QueueStatus status = message_queue_status(flags, true);
  // The kinds queued now in the high word, those new since the thread last
  // looked in the low word. This is a look: they are no longer new after it.
  return static_cast<DWORD>(MAKELONG(status.fresh, status.queued));
} catch (...) { return win32_failure(DWORD{0}); }
