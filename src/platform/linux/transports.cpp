#include "transports.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace koplatform {
namespace {

char *rest_of(const Transfer &t) { return t.buffer + t.done; }
size_t left_of(const Transfer &t) { return t.length - t.done; }

void no_preparation(Transfer &, const OVERLAPPED *) {}

// An OVERLAPPED names where in a regular file the transfer starts, on any
// handle; a file transfer is done after one system call, as a disk's is.
void prepare_positioned(Transfer &t, const OVERLAPPED *overlapped) {
  if (overlapped != nullptr) {
    t.offset = static_cast<off_t>((ULONGLONG{overlapped->OffsetHigh} << 32) | overlapped->Offset);
  }
  t.fill = Transfer::Fill::first;
}

ssize_t move_plain(int fd, Transfer &t) {
  return t.write ? write(fd, rest_of(t), left_of(t)) : read(fd, rest_of(t), left_of(t));
}

ssize_t move_positioned(int fd, Transfer &t) {
  if (t.offset < 0) {
    return move_plain(fd, t);
  }
  const off_t position = t.offset + static_cast<off_t>(t.done);
  return t.write ? pwrite(fd, rest_of(t), left_of(t), position) : pread(fd, rest_of(t), left_of(t), position);
}

// A socket whose reader went away must fail the write, not raise SIGPIPE.
ssize_t move_socket(int fd, Transfer &t) {
  return t.write ? send(fd, rest_of(t), left_of(t), MSG_NOSIGNAL) : read(fd, rest_of(t), left_of(t));
}

// A pipe has no MSG_NOSIGNAL: SIGPIPE is held back for the write, and the one
// that a reader's absence raised is taken before it is let through again.
ssize_t write_without_sigpipe(int fd, const void *data, size_t size) {
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t written = write(fd, data, size);
  const int err = errno;
  if (written < 0 && err == EPIPE) {
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return written;
}

ssize_t move_pipe(int fd, Transfer &t) {
  return t.write ? write_without_sigpipe(fd, rest_of(t), left_of(t)) : read(fd, rest_of(t), left_of(t));
}

// The end of a regular file.
DWORD end_of_file(int, const Transfer &t) { return t.done > 0 ? ERROR_SUCCESS : ERROR_HANDLE_EOF; }

// A stream's end: the other end closed.
DWORD end_of_stream(int, const Transfer &) { return ERROR_DEVICE_NOT_CONNECTED; }

// A socket reads 0 for an empty packet too: only a hang-up ends it.
DWORD end_of_socket(int fd, const Transfer &) {
  pollfd entry{fd, POLLRDHUP, 0};
  const bool hung_up = poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP)) != 0;
  return hung_up ? ERROR_DEVICE_NOT_CONNECTED : ERROR_SUCCESS;
}

constexpr Transport regular_file{prepare_positioned, move_positioned, end_of_file};
constexpr Transport socket_node{no_preparation, move_socket, end_of_socket};
constexpr Transport pipe_node{no_preparation, move_pipe, end_of_stream};
constexpr Transport device_node{no_preparation, move_plain, end_of_stream};

} // namespace

const Transport &transport_for(mode_t mode) {
  return S_ISSOCK(mode)  ? socket_node
         : S_ISREG(mode) ? regular_file
         : S_ISFIFO(mode) ? pipe_node
                          : device_node;
}

} // namespace koplatform
