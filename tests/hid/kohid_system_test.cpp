// kohid on whatever HID devices the system has, perhaps none, and its
// refusals: what holds with or without devices, on our layer and under Wine.
#include <koinput/kohid.h>

#include "hid/windows/kohid_path.hpp"
#include "support/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(KohidPath, InterfaceNumberIsTheHexAfterMi) {
  const std::pair<const char *, int> cases[] = {
      {"\\\\?\\hid#vid_28de&pid_1142&mi_01#hidraw5#{x}", 1},
      {"\\\\?\\hid#vid_28de&pid_1142&mi_0a#hidraw5#{x}", 10},
      {"&MI_02&mi_0A", 10}, // the first lower-case "&mi_" counts
      {"&mi_7#", 7},
      {"&mi_", -1},
      {"&mi_g1", -1},
      {"&mi_-1", -1}, // no sign, no blanks, no "0x": digits only
      {"&mi_ 1", -1},
      {"\\\\?\\hid#vid_057e&pid_2009#hidraw0#{x}", -1},
  };
  for (const auto &[path, number] : cases) {
    EXPECT_EQ(kohid_interface_number(path), number) << path;
  }
}

// Every listed device is sorted by path, matches the filter, and opens with
// the ids it was listed with, or is refused with one report line (another
// program may hold it). Wine offers two virtual devices; a Linux machine may
// have none.
TEST(KohidSystem, EveryListedDeviceOpensOrIsRefusedWithAReport) {
  std::vector<kohid_device_entry> all;
  std::vector<std::string> paths;
  kohid_device_entry *list = kohid_enumerate(0, 0);
  for (const kohid_device_entry *entry = list; entry != nullptr; entry = entry->next) {
    all.push_back(*entry);
    paths.emplace_back(entry->path);
  }
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(all[i].interface_number, kohid_interface_number(paths[i].c_str()));
    int device = -1;
    const std::string report = stderr_of([&] { device = kohid_open_path(paths[i].c_str()); });
    if (device >= 0) {
      EXPECT_EQ(report, "");
      const kohid_hid_info *info = kohid_get_hid_info(device);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->vendor_id, all[i].vendor_id);
      EXPECT_EQ(info->product_id, all[i].product_id);
      EXPECT_EQ(info->version_number, all[i].version_number);
      unsigned int input_length = 0;
      unsigned int output_length = 0;
      EXPECT_EQ(kohid_get_report_lengths(device, &input_length, &output_length), 0);
      // A direction the device lacks is refused before any I/O.
      unsigned char buffer[64] = {};
      if (output_length == 0) {
        EXPECT_TRUE(stderr_of([&] { EXPECT_EQ(kohid_write(device, buffer, 1), -1); })
                        .ends_with(" kohid_write: the device has no HID OUT endpoint\n"));
      }
      if (input_length == 0) {
        EXPECT_TRUE(stderr_of([&] { EXPECT_EQ(kohid_read_timeout(device, buffer, sizeof buffer, 10), -1); })
                        .ends_with(" kohid_read_timeout: the device has no HID IN endpoint\n"));
      }
      EXPECT_EQ(kohid_close(device), 0);
    } else {
      EXPECT_TRUE(report.ends_with("\n")) << report;
      EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    }
  }
  // The vendor filter keeps that vendor's entries only.
  if (!all.empty()) {
    kohid_device_entry *same = kohid_enumerate(all[0].vendor_id, 0);
    size_t count = 0;
    for (const kohid_device_entry *entry = same; entry != nullptr; entry = entry->next, ++count) {
      EXPECT_EQ(entry->vendor_id, all[0].vendor_id);
    }
    EXPECT_EQ(count, static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const kohid_device_entry &e) {
                return e.vendor_id == all[0].vendor_id;
              })));
    kohid_free_device_list(same);
  }
  kohid_free_device_list(list);
  kohid_free_device_list(nullptr);
}

TEST(KohidSystem, APathThatNamesNoDeviceIsRefusedWithTheSystemsReason) {
  const std::string message = stderr_of([] {
    EXPECT_EQ(kohid_open_path("\\\\?\\hid#vid_0001&pid_0002#koinput-none#{4d1e55b2-f16f-11cf-88cb-001111000030}"), -1);
  });
  EXPECT_NE(message.find(" async_open_path: CreateFile failed with error: "), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
  EXPECT_EQ(stderr_of([] { EXPECT_EQ(kohid_open_ids(0x0001, 0x0002), -1); }), "") << "no match is no error";
}

TEST(KohidSystem, InvalidAndFreeIdsAreReported) {
  unsigned int input_length = 0;
  unsigned int output_length = 0;
  struct Case {
    int id;
    const char *expected;
  };
  for (const Case c : {Case{256, "invalid device (256)\n"}, Case{-1, "invalid device (-1)\n"},
                       Case{200, "no such device (200)\n"}}) {
    const int id = c.id;
    const std::string expected = c.expected;
    std::string message = stderr_of([&] { EXPECT_EQ(kohid_get_hid_info(id), nullptr); });
    EXPECT_NE(message.find("src/hid/windows/kohid:"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" kohid_get_hid_info: " + expected)) << message;
    message = stderr_of([&] { EXPECT_EQ(kohid_get_report_lengths(id, &input_length, &output_length), -1); });
    EXPECT_TRUE(message.ends_with(" kohid_get_report_lengths: " + expected)) << message;
  }
}

} // namespace
