/*
 * Makes the folders, files and listening sockets behind the fixture devices, and cleans up the
 * folders. A DeviceRoot makes its folder first and then names it to the platform. Destruction runs
 * the other way round, so the platform is taken off the folder before the folder is deleted.
 */
#include "support/fixture_root.hpp"

#include <koplatform.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kotest {

TempDir::TempDir(const char *prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = std::move(pattern);
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

DeviceRoot::DeviceRoot(const char *prefix) : TempDir(prefix) {
  if (!path().empty()) {
    platform_set_device_root(path().c_str());
  }
}

DeviceRoot::~DeviceRoot() { platform_set_device_root(nullptr); }

void write_tree_file(const std::filesystem::path &path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

int listen_unix(const std::string &path, int type, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the closing NUL, so with its 108 bytes on Linux a path of 107
  // characters fits and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
    // close() may change errno, so the cause is saved for the caller.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

} // namespace kotest
