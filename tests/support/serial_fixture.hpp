// A serial port for tests: a pty whose slave appears as dev/<name> under a
// temporary device root, while the test plays the device on the master side.
#pragma once

#include "support/fixture_root.hpp"

#include <termios.h>

#include <string>

namespace kotest {

class SerialFixture {
public:
  // Lays out <tmp>/dev/<name> -> the pty's slave and makes <tmp> the device root.
  explicit SerialFixture(const std::string &name = "ttyS7");
  ~SerialFixture();
  SerialFixture(const SerialFixture &) = delete;
  SerialFixture &operator=(const SerialFixture &) = delete;

  // The device side.
  int master() const { return master_; }
  const std::string &root() const { return root_.path(); }
  // The port's line settings as the kernel holds them.
  termios line() const;
  void set_line(const termios &line) const;

  // Writes all of `data` to the port's reader.
  void send(const std::string &data) const;
  // What the port wrote: exactly `count` bytes, or fewer when `timeout_ms` passes first.
  std::string receive(size_t count, int timeout_ms = 2000) const;
  // Unplugs the port: the master side goes away.
  void hang_up();

private:
  DeviceRoot root_;
  int master_ = -1;
  int slave_ = -1; // kept open so that the line settings can be read at any time
};

} // namespace kotest
