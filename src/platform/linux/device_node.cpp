#include "device_node.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace koplatform {
namespace {

int connect_node(const std::string &path, UniqueFd &out) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return ENAMETOOLONG;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) {
      return errno;
    }
    // Connected while blocking: a peer whose backlog is full is waited for,
    // not taken for a device that is not there.
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
      if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        return errno;
      }
      out = std::move(fd);
      return 0;
    }
    if (errno != EPROTOTYPE) {
      return errno == ECONNREFUSED ? ENOENT : errno;
    }
  }
  return EPROTOTYPE;
}

bool is_socket(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace

int open_device_node(const std::string &path, int access, UniqueFd &out) {
  UniqueFd fd(open(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd) {
    out = std::move(fd);
    return 0;
  }
  // ENXIO also comes from a FIFO without a reader or a device without its
  // hardware: only a socket is connected to.
  const int err = errno;
  return err == ENXIO && is_socket(path) ? connect_node(path, out) : err;
}

} // namespace koplatform
