// Winsock's event selection over plain sockets: a socket bound to an event
// with WSAEventSelect becomes that event's source, and what poll reports for
// it is recorded as Winsock network events.
#include <winsock2.h>

#include "errors.hpp"
#include "guard.hpp"
#include "sync.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <map>
#include <utility>

namespace koplatform {
namespace {

class SocketBinding final : public EventSource {
public:
  SocketBinding(int fd, long mask, std::weak_ptr<Event> event) : fd_(fd), mask_(mask), event_(std::move(event)) {}

  void progress() override {
    std::unique_lock guard(lock_);
    const long found = look();
    if ((found & ~recorded_) == 0) {
      return;
    }
    recorded_ |= found;
    guard.unlock();
    if (auto event = event_.lock()) {
      event->set();
    }
  }

  void wait_fds(PollSet &set) override {
    std::lock_guard guard(lock_);
    // A socket that has reported its close has nothing more to say; polling
    // it again would wake every wait at once.
    if (!close_reported_) {
      set.add(fd_, POLLIN | POLLRDHUP);
    }
  }

  // Hands over the recorded events and starts a new record.
  WSANETWORKEVENTS take() {
    progress();
    std::lock_guard guard(lock_);
    WSANETWORKEVENTS record{};
    record.lNetworkEvents = recorded_;
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
      record.iErrorCode[bit] = errors_[bit];
      errors_[bit] = 0;
    }
    recorded_ = 0;
    return record;
  }

  bool bound_to(const Event *event) {
    auto owner = event_.lock();
    return owner && owner.get() == event;
  }
  bool expired() const { return event_.expired(); }
  std::shared_ptr<Event> event() const { return event_.lock(); }

private:
  // What the socket has to report now, limited to the selected events. Runs
  // under lock_.
  long look() {
    if (close_reported_) {
      return 0;
    }
    pollfd entry{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) <= 0) {
      return 0;
    }
    long found = 0;
    if ((entry.revents & POLLNVAL) != 0) {
      found = FD_CLOSE;
      errors_[FD_CLOSE_BIT] = WSAENOTSOCK;
    } else if ((entry.revents & POLLERR) != 0) {
      int err = 0;
      socklen_t length = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length);
      if (err != 0) {
        // The pending error is what the next receive would fail with.
        found = FD_READ;
        errors_[FD_READ_BIT] = static_cast<int>(error_from_errno(err));
      }
    } else {
      char byte;
      const ssize_t peeked = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      const bool hung_up = (entry.revents & (POLLRDHUP | POLLHUP)) != 0;
      if (peeked > 0 || (peeked == 0 && !hung_up)) {
        found = FD_READ;
      } else if (peeked == 0) {
        found = FD_CLOSE;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        found = FD_CLOSE;
        errors_[FD_CLOSE_BIT] = static_cast<int>(error_from_errno(errno));
      }
    }
    found &= mask_;
    if ((found & FD_CLOSE) != 0) {
      close_reported_ = true;
    }
    return found;
  }

  const int fd_;
  const long mask_;
  const std::weak_ptr<Event> event_;
  std::mutex lock_;
  long recorded_ = 0;
  int errors_[FD_MAX_EVENTS] = {};
  bool close_reported_ = false;
};

struct Bindings {
  std::mutex lock;
  std::map<int, std::shared_ptr<SocketBinding>> by_fd;
};
Bindings &bindings() {
  static auto *instance = new Bindings;
  return *instance;
}

bool is_socket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

int socket_error(DWORD code) {
  SetLastError(code);
  return SOCKET_ERROR;
}

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" int WINAPI WSAEventSelect(SOCKET s, WSAEVENT handle, long network_events) try {
  const int fd = static_cast<int>(s);
  if (!is_socket(fd)) {
    return socket_error(WSAENOTSOCK);
  }
  auto event = handle_get_as<Event>(handle);
  if (network_events != 0 && !event) {
    return socket_error(WSAEINVAL);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return socket_error(error_from_errno(errno));
  }

  // Everything that allocates before anything changes.
  auto binding = network_events != 0 ? std::make_shared<SocketBinding>(fd, network_events, event) : nullptr;
  std::shared_ptr<SocketBinding> previous;
  {
    Bindings &all = bindings();
    std::lock_guard guard(all.lock);
    std::erase_if(all.by_fd, [](const auto &entry) { return entry.second->expired(); });
    if (auto found = all.by_fd.find(fd); found != all.by_fd.end()) {
      previous = std::exchange(found->second, binding);
      if (!binding) {
        all.by_fd.erase(found);
      }
    } else if (binding) {
      all.by_fd.emplace(fd, binding);
    }
    if (binding) {
      event->set_source(std::move(binding));
    }
  }
  // A new selection cancels the socket's earlier one.
  if (previous) {
    if (auto old_event = previous->event()) {
      old_event->clear_source(previous.get());
    }
  }
  return 0;
} catch (...) { return win32_failure(SOCKET_ERROR); }

extern "C" int WINAPI WSAEnumNetworkEvents(SOCKET s, WSAEVENT handle, LPWSANETWORKEVENTS network_events) try {
  const int fd = static_cast<int>(s);
  if (network_events == nullptr) {
    return socket_error(WSAEFAULT);
  }
  if (!is_socket(fd)) {
    return socket_error(WSAENOTSOCK);
  }
  std::shared_ptr<Event> event;
  if (handle != nullptr) {
    event = handle_get_as<Event>(handle);
    if (!event) {
      return socket_error(WSAEINVAL);
    }
  }
  std::shared_ptr<SocketBinding> binding;
  {
    Bindings &all = bindings();
    std::lock_guard guard(all.lock);
    if (auto found = all.by_fd.find(fd); found != all.by_fd.end() && !found->second->expired()) {
      binding = found->second;
    }
  }
  *network_events = binding ? binding->take() : WSANETWORKEVENTS{};
  if (event) {
    event->reset();
  }
  return 0;
} catch (...) { return win32_failure(SOCKET_ERROR); }

extern "C" BOOL WINAPI WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }

extern "C" int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
