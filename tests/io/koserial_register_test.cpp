// A serial port registered with the loop before its read size is set: a
// reader is refused and may register once the size is set; a writer needs
// no read size.
#include <windows.h>

#include <koinput/koserial.h>
#include <koinput/kopoll.h>

#include "io/loop_ticker.hpp"
#include "support/reports.hpp"
#include "support/serial_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> reads;
int on_read(int, const void *buffer, int count) {
  reads.emplace_back(static_cast<const char *>(buffer), static_cast<size_t>(count));
  return 0;
}
int on_close(int) { return 0; }

TEST(KoserialRegister, AReaderWaitsForItsReadSizeAndAWriterNeedsNone) {
  kotest::SerialFixture port("ttyS7");
  kotest::LoopTicker loop;
  const int device = koserial_open("ttyS7", 115200);
  ASSERT_GE(device, 0);
  const int room = kotest::loop_room();
  const std::string refused =
      stderr_of([&] { EXPECT_EQ(koserial_register(device, 1, on_read, nullptr, on_close, kopoll_register_handle), -1); });
  EXPECT_EQ(message_of(refused), "start_overlapped_read: the read buffer is NULL\n");
  EXPECT_EQ(kotest::loop_room(), room);

  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(koserial_register(device, 1, nullptr, nullptr, on_close, kopoll_register_handle), 0); }),
            "");
  EXPECT_EQ(koserial_write(device, "w", 1), 1);
  EXPECT_EQ(port.receive(1), "w");

  ASSERT_EQ(koserial_set_read_size(device, 3), 0);
  ASSERT_EQ(koserial_register(device, 1, on_read, nullptr, on_close, kopoll_register_handle), 0);
  port.send("abc");
  loop.run([] { return !reads.empty(); });
  EXPECT_EQ(reads, std::vector<std::string>{"abc"});
  EXPECT_EQ(koserial_close(device), 0);
}

} // namespace
