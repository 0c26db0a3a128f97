// The module's start-up and its timer, each in a process of its own: both
// happen once per process.
#include "usb_fixture.hpp"

#include "support/child_process.hpp"

#include <koinput/kopoll.h>
#include <koinput/kotimer.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace usbtest;
using namespace fake_libusb;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class ModuleTimer : public UsbTest {};

TEST_F(ModuleTimer, AFailedStartIsTriedAgainAndOneTimerServesAllDevices) {
  add(gamepad(1, {1}));
  add(gamepad(1, {2}));
  ASSERT_EQ(kousb_open_path("01:01"), 0);
  ASSERT_EQ(kousb_open_path("01:02"), 1);
  CaptureStderr();
  EXPECT_EQ(kousb_register(0, 1, record_read, record_write, ignore_close, nullptr), -1);
  EXPECT_EQ(kousb_poll(0, in_endpoint), -1); // nothing was recorded
  const std::string refused = GetCapturedStderr();
  EXPECT_NE(refused.find("timerres_begin: fp_register is NULL\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("kousb_poll: missing read callback\n"), std::string::npos) << refused;

  testing::internal::CaptureStdout();
  EXPECT_EQ(kousb_register(0, 1, record_read, record_write, ignore_close, kopoll_register_handle), 0);
  EXPECT_EQ(kousb_register(1, 2, record_read, record_write, ignore_close, kopoll_register_handle), 0);
  EXPECT_EQ(kousb_register(0, 3, record_read, record_write, ignore_close, kopoll_register_handle), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Timer resolution"), 0u);

  // Every other timer slot is still free.
  std::vector<int> timers;
  for (int id; (id = kotimer_start(0, 1000, ignore_close, ignore_close, kopoll_register_handle)) >= 0;) {
    timers.push_back(id);
  }
  EXPECT_EQ(timers.size(), KOTIMER_SLOTS - 1u);
  for (int id : timers) {
    kotimer_close(id);
  }

  // The running timer delivers completions of both devices through kopoll.
  script(0, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {1}});
  script(1, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {2}});
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  ASSERT_EQ(kousb_poll(1, in_endpoint), 0);
  while (calls.size() < 2) {
    kopoll();
  }
  EXPECT_EQ(calls[0].user, 3);
  EXPECT_EQ(calls[1].user, 2);

  // Events are handled every millisecond: about 100 times while a 100 ms
  // timer of our own runs out (loosely bounded, for a loaded machine).
  const kopoll_callback elapsed = [](int) { return 1; };
  const int window = kotimer_start(0, 100000, elapsed, ignore_close, kopoll_register_handle);
  ASSERT_GE(window, 0);
  const int before = polls();
  kopoll();
  const int handled = polls() - before;
  kotimer_close(window);
  EXPECT_GE(handled, 30);
  EXPECT_LE(handled, 120);
}

// The finaliser runs when the process exits: a child that exits with a device
// open and a read pending sees it drained and closed before libusb ends,
// without any callback.
TEST(ModuleEnd, DevicesAreClosedBeforeTheContextEnds) {
  const kotest::ChildOutcome child = kotest::run_in_child([]() -> int {
    dup2(STDERR_FILENO, STDOUT_FILENO); // whatever it prints is looked at
    add(gamepad());
    const kousb_read_callback heard = [](int, uint8_t, const uint8_t *, int) {
      return std::fprintf(stderr, "read callback\n");
    };
    const bool ready = kousb_open_path("01:04:02") == 0 &&
                       kousb_register(0, 0, heard, record_write, ignore_close, kopoll_register_handle) == 0 &&
                       kousb_poll(0, in_endpoint) == 0 && transfers_in_flight() == 1;
    std::fprintf(stderr, ready ? "ready\n" : "not ready\n");
    std::exit(0); // the finalisers are what this test is about
  });
  const std::string &output = child.err;
  EXPECT_TRUE(child.exited && child.code == 0) << output;
  EXPECT_NE(output.find("ready\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("not ready"), std::string::npos) << output;
  EXPECT_EQ(output.find("misuse"), std::string::npos) << output;
  EXPECT_EQ(output.find("read callback"), std::string::npos) << output;
}

// The initialiser runs before main: a failing libusb_init is seen by running
// this program again with the double told to fail it.
TEST(ModuleStart, AFailingContextEndsTheProcess) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string command = std::string("FAKE_LIBUSB_INIT_ERROR=-99 '") + self + "' --gtest_list_tests 2>&1";
  FILE *child = popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, child) != nullptr) {
    output += chunk;
  }
  const int status = pclose(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(output.find(" usbasync_init: libusb_init failed with error: Other error\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("ModuleStart"), std::string::npos) << "main ran: " << output;
}

} // namespace
