// Winsock's event selection over plain sockets. A socket bound to an event
// with WSAEventSelect records its network events as Windows does: each one
// once per occurrence, then not again until the call that re-enables it
// (FD_READ: a receive, or new data; FD_WRITE: a send that would block, and
// then room), and FD_CLOSE once for the socket, when the peer's close or a
// reset arrives.
//
// Sockets are descriptors here, so Winsock's receive and send calls are the C
// library's names. This file defines them: every recv, recvfrom, send and
// sendto of the process passes through here to the C library's own, and a
// selected socket re-enables its events as Windows' re-enabling calls do.
// The fortified inline recv of <sys/socket.h> would clash with the one
// defined here; __recv_chk is defined here instead.
#undef _FORTIFY_SOURCE

#include <winsock2.h>

#include "errors.hpp"
#include "guard.hpp"
#include "sync.hpp"
#include "unique_fd.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace koplatform {
namespace {

// The events that a selection may ask for: those that the modules use, and
// FD_WRITE. Others are refused rather than never reported.
constexpr long supported_events = FD_READ | FD_WRITE | FD_CLOSE;

// The C library's definition of a call that this file defines as well.
template <class Function> Function *next_definition(const char *name) {
  return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

// What Windows puts in iErrorCode[FD_CLOSE_BIT] for a connection that ended
// with an error: a dead network, or else an abort. A reset by the peer is
// recorded as an abort too (WSAECONNABORTED, not the WSAECONNRESET that a
// recv then fails with), and so are time-outs.
int close_error(int err) { return err == ENETDOWN ? WSAENETDOWN : WSAECONNABORTED; }

// What outlives a selection: a socket reports its close once, and FD_WRITE
// once until a send would block, whatever selections it goes through. Kept
// by descriptor, and known to be the same socket by its inode.
struct SocketMemory {
  ino_t inode = 0;
  bool close_recorded = false;
  bool was_connected = false;
  // Set when a record handed FD_WRITE over; a record that a new selection
  // dropped unreported does not count.
  bool write_reported = false;
};

class SocketBinding final : public EventSource {
public:
  SocketBinding(int fd, long mask, std::weak_ptr<Event> event, std::shared_ptr<SocketMemory> memory, UniqueFd changes)
      : fd_(fd), mask_(mask), event_(std::move(event)), memory_(std::move(memory)), changes_(std::move(changes)),
        enabled_(memory_->write_reported ? mask & ~FD_WRITE : mask) {
    int type = 0;
    int protocol = 0;
    socklen_t length = sizeof type;
    getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &length);
    length = sizeof protocol;
    getsockopt(fd_, SOL_SOCKET, SO_PROTOCOL, &protocol, &length);
    connection_ = type == SOCK_STREAM || type == SOCK_SEQPACKET;
    tcp_ = type == SOCK_STREAM && protocol == IPPROTO_TCP;
  }

  void progress() override {
    std::unique_lock guard(lock_);
    // Drained before the look, so that a change after it wakes the next wait.
    epoll_event drained[4];
    while (epoll_wait(changes_.get(), drained, 4, 0) > 0) {
    }
    const long found = look();
    recorded_ |= found;
    guard.unlock();
    if (found != 0) {
      if (auto event = event_.lock()) {
        event->set();
      }
    }
  }

  // The socket itself is not polled: it stays readable after a close or a
  // shutdown, which would wake every wait at once. What is polled is an
  // edge-triggered epoll set that wakes on each change of the socket's state.
  void wait_fds(PollSet &set) override { set.add(changes_.get(), POLLIN); }

  // Hands over the recorded events, with the error codes of those only, and
  // starts a new record.
  void take(WSANETWORKEVENTS &record) {
    progress();
    std::lock_guard guard(lock_);
    record.lNetworkEvents = recorded_;
    if ((recorded_ & FD_WRITE) != 0) {
      memory_->write_reported = true;
    }
    for (int bit = 0; bit < FD_MAX_EVENTS; ++bit) {
      if ((recorded_ & (1L << bit)) != 0) {
        record.iErrorCode[bit] = errors_[bit];
      }
    }
    recorded_ = 0;
  }

  // After a receive (FD_READ) or a send that would block (FD_WRITE): the
  // event may be recorded again, at once if its condition holds.
  void reenable(long events) {
    {
      std::lock_guard guard(lock_);
      enabled_ |= events & mask_;
      if ((events & FD_WRITE) != 0) {
        memory_->write_reported = false;
      }
    }
    progress();
  }

  bool expired() const { return event_.expired(); }
  std::shared_ptr<Event> event() const { return event_.lock(); }

private:
  // What the socket has to report now, among the enabled events; each event
  // found is disabled until its re-enabling call. FD_READ is also recorded
  // when more bytes have come in since the last look, as Windows records each
  // arrival of data whether or not earlier data was read. Runs under lock_.
  long look() {
    pollfd entry{fd_, POLLIN | POLLOUT | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) < 0 || (entry.revents & POLLNVAL) != 0) {
      return 0;
    }
    const short ready = entry.revents;
    long found = 0;
    if (connection_) {
      if ((enabled_ & FD_CLOSE) != 0 && !memory_->close_recorded) {
        const int err = (ready & POLLERR) != 0 ? pending_error() : 0;
        if (err != 0 || peer_closed(ready)) {
          found |= FD_CLOSE;
          errors_[FD_CLOSE_BIT] = err != 0 ? close_error(err) : 0;
          memory_->close_recorded = true;
        }
      }
      const int bytes = queued();
      const bool arrived = bytes > queued_seen_;
      queued_seen_ = bytes;
      if ((mask_ & FD_READ) != 0 && bytes > 0 && ((enabled_ & FD_READ) != 0 || arrived)) {
        found |= FD_READ;
        errors_[FD_READ_BIT] = 0;
      }
      if ((enabled_ & FD_WRITE) != 0 && (ready & POLLOUT) != 0 && connected()) {
        found |= FD_WRITE;
        errors_[FD_WRITE_BIT] = 0;
      }
    } else {
      if ((enabled_ & FD_READ) != 0 && (ready & (POLLIN | POLLERR)) != 0) {
        // A pending error (a refused datagram) is what the next receive
        // would fail with.
        const int err = (ready & POLLERR) != 0 ? pending_error() : 0;
        found |= FD_READ;
        errors_[FD_READ_BIT] = err != 0 ? static_cast<int>(error_from_errno(err)) : 0;
      }
      if ((enabled_ & FD_WRITE) != 0 && (ready & POLLOUT) != 0) {
        found |= FD_WRITE;
        errors_[FD_WRITE_BIT] = 0;
      }
    }
    enabled_ &= ~found;
    return found;
  }

  int pending_error() const {
    int err = 0;
    socklen_t length = sizeof err;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) == 0 ? err : 0;
  }

  int queued() const {
    int bytes = 0;
    return ioctl(fd_, FIONREAD, &bytes) == 0 ? bytes : 0;
  }

  int tcp_state() const {
    tcp_info info{};
    socklen_t length = sizeof info;
    return getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? int{info.tcpi_state} : int{TCP_CLOSE};
  }

  // The peer has closed or shut down its sending side. For TCP the state of
  // the connection tells this apart from a shutdown of our own, which leaves
  // the socket looking closed to poll: Windows records FD_CLOSE only on the
  // peer's close (CLOSE_WAIT and after). Other stream sockets show no such
  // difference; their hang-up is taken as the peer's.
  bool peer_closed(short ready) {
    if (!tcp_) {
      return (ready & (POLLRDHUP | POLLHUP)) != 0;
    }
    const int state = tcp_state();
    switch (state) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
      return true;
    case TCP_CLOSE:
      // Closed after having been connected: our shutdown, then the peer's.
      return memory_->was_connected;
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
      memory_->was_connected = true;
      return false;
    default:
      return false;
    }
  }

  bool connected() const {
    if (tcp_) {
      const int state = tcp_state();
      return state == TCP_ESTABLISHED || state == TCP_CLOSE_WAIT;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd_, reinterpret_cast<sockaddr *>(&peer), &length) == 0;
  }

  const int fd_;
  const long mask_;
  const std::weak_ptr<Event> event_;
  const std::shared_ptr<SocketMemory> memory_;
  const UniqueFd changes_;
  bool connection_ = false;
  bool tcp_ = false;
  std::mutex lock_;
  long enabled_;
  long recorded_ = 0;
  // The bytes waiting at the last look: more than that is new data.
  int queued_seen_ = 0;
  int errors_[FD_MAX_EVENTS] = {};
};

struct Selected {
  std::shared_ptr<SocketMemory> memory;
  std::shared_ptr<SocketBinding> binding;
};

struct Sockets {
  std::mutex lock;
  std::map<int, Selected> by_fd;
  // Whether any socket is selected: receives and sends of a process that
  // selects nothing go straight through.
  std::atomic<bool> any{false};
};
Sockets &sockets() {
  static auto *instance = new Sockets;
  return *instance;
}

std::shared_ptr<SocketBinding> binding_of(int fd) {
  Sockets &all = sockets();
  if (!all.any.load()) {
    return nullptr;
  }
  std::lock_guard guard(all.lock);
  const auto found = all.by_fd.find(fd);
  if (found == all.by_fd.end() || !found->second.binding || found->second.binding->expired()) {
    return nullptr;
  }
  return found->second.binding;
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

// An edge-triggered epoll set that becomes readable on every change of the
// socket: data, room to send, a shutdown, the connection's end.
UniqueFd watch_changes(int fd, long mask) {
  UniqueFd changes(epoll_create1(EPOLL_CLOEXEC));
  if (!changes) {
    return changes;
  }
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLRDHUP | EPOLLET | ((mask & FD_WRITE) != 0 ? uint32_t{EPOLLOUT} : 0U);
  watched.data.fd = fd;
  if (epoll_ctl(changes.get(), EPOLL_CTL_ADD, fd, &watched) != 0) {
    changes.reset();
  }
  return changes;
}

// A receive or a send on a selected socket: what happened before it is
// recorded first (the call may consume a pending error that a reset left),
// then the call re-enables what it re-enables. A failure is reported through
// WSAGetLastError as well as errno.
template <class Call> ssize_t observed(int fd, bool receive, Call call) {
  const std::shared_ptr<SocketBinding> binding = binding_of(fd);
  if (binding) {
    binding->progress();
  }
  const ssize_t result = call();
  if (result >= 0 && !binding) {
    return result;
  }
  const int err = result < 0 ? errno : 0;
  if (binding) {
    const bool would_block = result < 0 && (err == EAGAIN || err == EWOULDBLOCK);
    // Any receive, even a failing one, re-enables FD_READ; FD_WRITE comes
    // back only after a send that would block.
    if (receive || would_block) {
      binding->reenable(receive ? FD_READ : FD_WRITE);
    }
  }
  if (result < 0) {
    SetLastError(error_from_errno(err));
    errno = err;
  }
  return result;
}

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" ssize_t recv(int fd, void *buffer, size_t length, int flags) {
  static auto *const next = next_definition<decltype(recv)>("recv");
  return observed(fd, true, [&] { return next(fd, buffer, length, flags); });
}

extern "C" ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, sockaddr *from, socklen_t *from_length) {
  static auto *const next = next_definition<decltype(recvfrom)>("recvfrom");
  return observed(fd, true, [&] { return next(fd, buffer, length, flags, from, from_length); });
}

// What a fortified build calls instead of recv and recvfrom.
extern "C" ssize_t __recv_chk(int fd, void *buffer, size_t length, size_t buffer_length, int flags) {
  static auto *const next = next_definition<decltype(__recv_chk)>("__recv_chk");
  return observed(fd, true, [&] { return next(fd, buffer, length, buffer_length, flags); });
}

extern "C" ssize_t __recvfrom_chk(int fd, void *buffer, size_t length, size_t buffer_length, int flags,
                                  sockaddr *from, socklen_t *from_length) {
  static auto *const next = next_definition<decltype(__recvfrom_chk)>("__recvfrom_chk");
  return observed(fd, true, [&] { return next(fd, buffer, length, buffer_length, flags, from, from_length); });
}

extern "C" ssize_t send(int fd, const void *buffer, size_t length, int flags) {
  static auto *const next = next_definition<decltype(send)>("send");
  return observed(fd, false, [&] { return next(fd, buffer, length, flags); });
}

extern "C" ssize_t sendto(int fd, const void *buffer, size_t length, int flags, const sockaddr *to,
                          socklen_t to_length) {
  static auto *const next = next_definition<decltype(sendto)>("sendto");
  return observed(fd, false, [&] { return next(fd, buffer, length, flags, to, to_length); });
}

extern "C" int WINAPI WSAEventSelect(SOCKET s, WSAEVENT handle, long network_events) try {
  const int fd = static_cast<int>(s);
  struct stat status {};
  if (!is_socket(fd) || fstat(fd, &status) != 0) {
    return socket_error(WSAENOTSOCK);
  }
  if ((network_events & ~supported_events) != 0) {
    return socket_error(WSAEINVAL);
  }
  auto event = handle_get_as<Event>(handle);
  if (network_events != 0 && !event) {
    return socket_error(WSAEINVAL);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return socket_error(error_from_errno(errno));
  }
  UniqueFd changes;
  if (network_events != 0) {
    changes = watch_changes(fd, network_events);
    if (!changes) {
      return socket_error(error_from_errno(errno));
    }
  }

  std::shared_ptr<SocketBinding> previous;
  std::shared_ptr<SocketBinding> binding;
  try {
    Sockets &all = sockets();
    std::lock_guard guard(all.lock);
    Selected &selected = all.by_fd[fd];
    if (!selected.memory || selected.memory->inode != status.st_ino) {
      selected.memory = std::make_shared<SocketMemory>();
      selected.memory->inode = status.st_ino;
    }
    if (network_events != 0) {
      binding = std::make_shared<SocketBinding>(fd, network_events, event, selected.memory, std::move(changes));
    }
    previous = std::exchange(selected.binding, binding);
    all.any.store(true);
  } catch (const std::bad_alloc &) {
    return socket_error(WSAENOBUFS);
  }
  // A new selection cancels the socket's earlier one and its record.
  if (previous) {
    if (auto old_event = previous->event()) {
      old_event->clear_source(previous.get());
    }
  }
  if (binding) {
    event->set_source(binding);
    // What has already happened is recorded at once.
    binding->progress();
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
    // Reset before the record is taken: an event recorded meanwhile sets it again.
    event->reset();
  }
  network_events->lNetworkEvents = 0;
  if (const std::shared_ptr<SocketBinding> binding = binding_of(fd)) {
    binding->take(*network_events);
  }
  return 0;
} catch (...) { return win32_failure(SOCKET_ERROR); }

extern "C" int WINAPI closesocket(SOCKET s) {
  const int fd = static_cast<int>(s);
  if (!is_socket(fd)) {
    return socket_error(WSAENOTSOCK);
  }
  Selected selected;
  {
    Sockets &all = sockets();
    std::lock_guard guard(all.lock);
    if (const auto found = all.by_fd.find(fd); found != all.by_fd.end()) {
      selected = std::move(found->second);
      all.by_fd.erase(found);
    }
    all.any.store(!all.by_fd.empty());
  }
  if (selected.binding) {
    if (auto event = selected.binding->event()) {
      event->clear_source(selected.binding.get());
    }
  }
  if (close(fd) != 0) {
    return socket_error(error_from_errno(errno));
  }
  return 0;
}

extern "C" int WINAPI WSAStartup(WORD version, LPWSADATA data) {
  if (data == nullptr) {
    return WSAEFAULT;
  }
  *data = WSADATA{};
  data->wVersion = version;
  data->wHighVersion = 0x0202;
  return 0;
}

extern "C" int WINAPI WSACleanup(void) { return 0; }

extern "C" BOOL WINAPI WSACloseEvent(WSAEVENT event) { return CloseHandle(event); }

extern "C" int WINAPI WSAGetLastError(void) { return static_cast<int>(GetLastError()); }
