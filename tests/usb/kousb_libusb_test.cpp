// kousb on the machine's own libusb-1.0, without the double: the context
// exists from start-up and whatever USB devices the machine has are listed
// with their ids and well-formed paths.
#include <koinput/kousb.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(RealLibusb, DevicesAreListedWithTheirPaths) {
  CaptureStderr();
  usb_device_info *list = kousb_enumerate(0, 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  const std::regex path("[0-9a-f]{2}(:[0-9a-f]{2}){0,7}");
  for (usb_device_info *entry = list; entry != nullptr; ++entry) {
    EXPECT_TRUE(std::regex_match(entry->path, path)) << entry->path;
    // Opening by those ids finds the same devices.
    usb_device_info *same = kousb_enumerate(entry->vendor_id, entry->product_id);
    ASSERT_NE(same, nullptr);
    kousb_free_device_list(same);
    if (entry->next == 0) {
      break;
    }
  }
  kousb_free_device_list(list);
}

TEST(RealLibusb, AbsentDevicesAreNotFound) {
  CaptureStderr();
  EXPECT_EQ(kousb_open_path("ff:ff"), -1);
  EXPECT_EQ(kousb_close(0), 1);
  EXPECT_EQ(GetCapturedStderr(), "");
}

} // namespace
