// kohid with its allocations failed one at a time (the injector replaces
// malloc in this program alone): an open either fails, says so and leaves
// nothing open, or gives a device that is whole.
#include "common/windows/async_slot.hpp"
#include "oom/injector.hpp"
#include "support/hid_fixture.hpp"
#include "support/reports.hpp"

#include <koinput/kohid.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char *path = "\\\\?\\hid#vid_28de&pid_1142&mi_00#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}";

bool nothing_open() {
  for (int device = 0; device < ASYNC_MAX_DEVICES; ++device) {
    if (async_slot(device)->handle != INVALID_HANDLE_VALUE) {
      return false;
    }
  }
  return true;
}

TEST(KohidAllocation, EachFailedAllocationOfAnOpenFailsItWithAReportOrLeavesTheDeviceWhole) {
  kotest::HidFixture fixture;
  kotest::HidDevice &device = fixture.add_hid(0, {.descriptor = kotest::vendor_descriptor(8, 8)});
  bool failed_once = false;
  for (size_t number = 1;; ++number) {
    SCOPED_TRACE(number);
    const size_t before = oom::allocations();
    oom::fail_allocation(before + number);
    int id = -1;
    const std::string reports = stderr_of([&] {
      const oom::Armed armed;
      id = kohid_open_path(path);
    });
    oom::fail_allocation(0);
    const bool injected = oom::allocations() >= before + number;
    if (id < 0) {
      failed_once = true;
      EXPECT_TRUE(injected);
      EXPECT_NE(reports, "");
      EXPECT_TRUE(nothing_open());
      EXPECT_FALSE(device.connected());
      continue;
    }
    // The reads that a registration starts need the buffer of a whole input report.
    unsigned int input_length = 0;
    unsigned int output_length = 0;
    ASSERT_EQ(kohid_get_report_lengths(id, &input_length, &output_length), 0);
    EXPECT_EQ(input_length, 9u);
    EXPECT_EQ(output_length, 9u);
    EXPECT_EQ(async_slot(id)->read_capacity, 9u) << reports;
    EXPECT_EQ(kohid_close(id), 0);
    if (!injected) {
      break; // the open made fewer allocations than that: all have been failed in turn
    }
  }
  EXPECT_TRUE(failed_once);
}

} // namespace
