// A HID-like device node for these tests: a SOCK_SEQPACKET socket at
// <root>/<relative> (one packet per report, both ways) that the test serves.
#pragma once

#include "support/fixture_root.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kotest {

class PacketNode {
public:
  explicit PacketNode(const std::string &relative = "dev/hidraw0") : dir_("koinput-node-") {
    if (dir_.path().empty()) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    path_ = dir_.path() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    listener_ = listen_unix(path_, SOCK_SEQPACKET, 8);
    if (listener_ < 0) {
      ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
    }
  }
  ~PacketNode() {
    unplug();
    if (listener_ >= 0) {
      close(listener_);
    }
  }
  PacketNode(const PacketNode &) = delete;
  PacketNode &operator=(const PacketNode &) = delete;

  const std::string &root() const { return dir_.path(); }
  const std::string &path() const { return path_; }
  int peer() const { return peer_; }

  // A file beside the node, such as a sysfs attribute.
  void add_file(const std::string &relative, const std::string &content) const {
    write_tree_file(dir_.path() + "/" + relative, content);
  }

  // Takes the connection that an open made.
  void accept_peer() {
    pollfd entry{listener_, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 2000), 1) << "nobody connected to " << path_;
    peer_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer_, 0) << std::strerror(errno);
  }

  void send(const std::string &packet) const {
    ASSERT_EQ(::send(peer_, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
  }

  // One packet the device received, or "<none>" when none came in time.
  std::string receive(int timeout_ms = 2000) const {
    pollfd entry{peer_, POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) != 1) {
      return "<none>";
    }
    char packet[4096];
    const ssize_t got = recv(peer_, packet, sizeof packet, 0);
    return got >= 0 ? std::string(packet, static_cast<size_t>(got)) : "<none>";
  }

  // The device goes away: its end of the connection closes.
  void unplug() {
    if (peer_ >= 0) {
      close(peer_);
      peer_ = -1;
    }
  }

private:
  TempDir dir_;
  std::string path_;
  int listener_ = -1;
  int peer_ = -1;
};

} // namespace kotest
