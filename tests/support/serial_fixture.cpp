/*
 * Plays a serial port with a pseudo-terminal: code that opens the link in the temporary device
 * root gets the slave, and the test reads and writes the master. The test's own slave descriptor
 * serves to read and change the line settings. Descriptors that were not opened stay at -1, which
 * the destructor skips.
 */
#include "support/serial_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kotest {

SerialFixture::SerialFixture(const std::string &name) : root_("koinput-serial-") {
  if (root_.path().empty()) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  std::filesystem::create_directories(root_.path() + "/dev");
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave cannot be opened until the master has been granted and unlocked.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
    return;
  }
  const std::string slave_name = ptsname(master_);
  slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    ADD_FAILURE() << "open " << slave_name << ": " << std::strerror(errno);
  }
  std::filesystem::create_symlink(slave_name, root_.path() + "/dev/" + name);
}

SerialFixture::~SerialFixture() {
  if (slave_ >= 0) {
    close(slave_);
  }
  if (master_ >= 0) {
    close(master_);
  }
}

termios SerialFixture::line() const {
  termios line{};
  EXPECT_EQ(tcgetattr(slave_, &line), 0) << std::strerror(errno);
  return line;
}

void SerialFixture::set_line(const termios &line) const {
  EXPECT_EQ(tcsetattr(slave_, TCSANOW, &line), 0) << std::strerror(errno);
}

void SerialFixture::send(const std::string &data) const {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the next one goes on from `done`; one interrupted
    // by a signal is tried again.
    const ssize_t sent = write(master_, data.data() + done, data.size() - done);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    ASSERT_GT(sent, 0) << std::strerror(errno);
    done += static_cast<size_t>(sent);
  }
}

std::string SerialFixture::receive(size_t count, int timeout_ms) const {
  using clock = std::chrono::steady_clock;
  // One deadline covers the whole call, so data arriving in small pieces does not extend the wait.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  while (data.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    pollfd entry{master_, POLLIN, 0};
    if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    char chunk[256];
    // Never reads past `count`: for 300 bytes the first read takes at most 256, and whatever
    // follows the 300 stays for the next call.
    const ssize_t got = read(master_, chunk, std::min(sizeof chunk, count - data.size()));
    if (got <= 0) {
      break;
    }
    data.append(chunk, static_cast<size_t>(got));
  }
  return data;
}

void SerialFixture::hang_up() {
  close(master_);
  // Keeps the destructor from closing the same number again, which may belong to another file by
  // then.
  master_ = -1;
}

} // namespace kotest
