// kohid over fixture hidraw devices: listing, opening, report lengths and
// report ids both ways, time-outs, the loop, and devices that go away. The
// path parsing and what holds on any system: kohid_system_test.cpp.
#include "common/windows/async_slot.hpp"
#include "hid/windows/kohid_path.hpp"
#include "io/loop_ticker.hpp"
#include "support/hid_fixture.hpp"
#include "support/reports.hpp"

#include <koinput/kohid.h>
#include <koinput/kopoll.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using kotest::HidDeviceSpec;
using kotest::vendor_descriptor;
using Bytes = std::vector<uint8_t>;

// Builds the path expected for a hidraw node. The node number is decimal and the interface number
// two hex digits, so interface 10 becomes "&mi_0a"; a negative interface number leaves the "&mi_"
// part out altogether.
std::string path_of(unsigned node, uint16_t vendor, uint16_t product, int interface_number) {
  char path[128];
  if (interface_number >= 0) {
    std::snprintf(path, sizeof path,
                  "\\\\?\\hid#vid_%04x&pid_%04x&mi_%02x#hidraw%u#{4d1e55b2-f16f-11cf-88cb-001111000030}", vendor,
                  product, static_cast<unsigned>(interface_number), node);
  } else {
    std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#hidraw%u#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  vendor, product, node);
  }
  return path;
}

// A copy of one list entry that owns its path, so it outlives the kohid list. The defaulted
// comparison covers every field, which lets a test compare whole lists, order included.
struct Listed {
  std::string path;
  uint16_t vendor, product, version;
  int interface_number;
  bool operator==(const Listed &) const = default;
};

// Copies the entries in the order kohid returned them and frees the list before returning, so
// callers have nothing to release. An empty result can also mean a failed listing; only stderr
// tells the two apart.
std::vector<Listed> listed(uint16_t vendor, uint16_t product) {
  std::vector<Listed> all;
  kohid_device_entry *list = kohid_enumerate(vendor, product);
  for (const kohid_device_entry *entry = list; entry != nullptr; entry = entry->next) {
    all.push_back({entry->path, entry->vendor_id, entry->product_id, entry->version_number, entry->interface_number});
  }
  kohid_free_device_list(list);
  return all;
}

// GoogleTest builds a new object for each test, so every test starts with its own fixture and adds
// the devices it needs.
class Kohid : public testing::Test {
protected:
  kotest::HidFixture fixture;
};

// Nodes 0, 1 and 2 have falling vendor and product ids, so the expected order is the reverse of
// the order in which they are added. Node 3 has a descriptor that cannot be parsed and must not
// show up.
TEST_F(Kohid, ListsSortedByPathWithIdsAndInterfaceNumbersAndLeavesNothingOpen) {
  // SetupAPI lists by node number; the paths sort the other way round.
  auto &a = fixture.add_hid(0, {.vendor = 0x2000,
                                .product = 0x0001,
                                .version = 0x0111,
                                .interface_number = 0x0a,
                                .descriptor = vendor_descriptor(8, 8)});
  auto &b = fixture.add_hid(1, {.vendor = 0x1000,
                                .product = 0x0003,
                                .version = 0x0222,
                                .interface_number = -1,
                                .descriptor = vendor_descriptor(8, 8)});
  auto &c = fixture.add_hid(2, {.vendor = 0x1000,
                                .product = 0x0002,
                                .version = 0x0333,
                                .interface_number = 1,
                                .descriptor = vendor_descriptor(8, 0)});
  // Interfaces that cannot be used are passed over without a word.
  fixture.add_hid(3, {.vendor = 0x1000, .product = 0x0002, .descriptor = {0x05, 0x01, 0xA1}});
  std::vector<Listed> all;
  // With vendor 0 the product id does not filter: no device here has product 0x9999, yet all three
  // usable ones are expected.
  EXPECT_EQ(stderr_of([&] { all = listed(0, 0x9999); }), "");
  // The device without an interface number is expected with version 0, although it was added with
  // 0x0222. Interface 0x0a comes back as 10, since the digits after "&mi_" are hex.
  const std::vector<Listed> expected{{path_of(2, 0x1000, 0x0002, 1), 0x1000, 0x0002, 0x0333, 1},
                                     {path_of(1, 0x1000, 0x0003, -1), 0x1000, 0x0003, 0, -1},
                                     {path_of(0, 0x2000, 0x0001, 10), 0x2000, 0x0001, 0x0111, 10}};
  EXPECT_EQ(all, expected);
  // Listing may open a device to ask for its ids, but must have closed each one by the time it
  // returns.
  for (kotest::HidDevice *device : {&a, &b, &c}) {
    EXPECT_FALSE(device->connected());
  }
  // The filters: the vendor alone, both ids, nothing of a vendor.
  EXPECT_EQ(listed(0x1000, 0), (std::vector<Listed>{expected[0], expected[1]}));
  EXPECT_EQ(listed(0x1000, 0x0003), (std::vector<Listed>{expected[1]}));
  EXPECT_TRUE(listed(0x3000, 0).empty());
  kohid_free_device_list(nullptr);
}

// A top-level collection: usage page, usage, one 8-bit input report.
std::vector<uint8_t> collection_descriptor(uint8_t usage_page, uint8_t usage) {
  // Size 8 (0x75) times count 8 (0x95) makes an input payload of 8 bytes. The logical maximum of
  // 255 takes the two-byte item 0x26, because a single byte 0xFF would be read as -1.
  return {0x05, usage_page, 0x09, usage, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
          0x75, 0x08,       0x95, 0x08,  0x81, 0x02, 0xC0};
}

// A listing that fails is no list without devices: it says so.
TEST_F(Kohid, AListingThatFailsIsReportedNotTakenForNoDevices) {
  fixture.add_hid(0, {.descriptor = vendor_descriptor(8, 8)});
  // The link's target is its own name, so resolving it fails with a loop instead of finding a
  // device. That one entry makes the whole listing fail, though hidraw0 beside it is in order.
  std::filesystem::create_directory_symlink("hidraw1", fixture.root() + "/sys/class/hidraw/hidraw1");
  std::string out = stderr_of([] { EXPECT_EQ(kohid_enumerate(0, 0), nullptr); });
  EXPECT_NE(out.find("kohid_enumerate: SetupDiGetClassDevs failed with error: "), std::string::npos) << out;
  // Opening by ids searches the system's list as well, so it meets the same failure and reports it
  // under its own name. Without the message, -1 would look like a plain "no match".
  out = stderr_of([] { EXPECT_EQ(kohid_open_ids(0x28de, 0x1142), -1); });
  EXPECT_NE(out.find("kohid_open_ids: SetupDiGetClassDevs failed with error: "), std::string::npos) << out;
}

TEST_F(Kohid, KeyboardAndMouseCollectionsStayWithTheSystem) {
  // One device, three interfaces: keyboard, mouse and its own vendor collection.
  fixture.add_hid(0, {.interface_number = 0, .descriptor = collection_descriptor(0x01, 0x06)});
  fixture.add_hid(1, {.interface_number = 1, .descriptor = collection_descriptor(0x01, 0x02)});
  fixture.add_hid(2, {.interface_number = 2, .descriptor = collection_descriptor(0xFF, 0x01)});
  // Of the three interfaces only the vendor collection is left. The other two are hidden by their
  // usage, not by their ids, which all three share.
  const std::vector<Listed> all = listed(0, 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].interface_number, 2);
  // Asked for by path, they are refused as Windows refuses them.
  const std::string err = stderr_of([] {
    EXPECT_EQ(kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str()), -1);
  });
  EXPECT_NE(err.find("CreateFile failed with error: Access is denied.\n"), std::string::npos) << err;
  // A gamepad is no keyboard: it opens.
  fixture.add_hid(3, {.interface_number = 3, .descriptor = collection_descriptor(0x01, 0x05)});
  // The vendor collection and the gamepad; keyboard and mouse are still left out. The gamepad
  // shares usage page 0x01 with them, so the page alone must not decide.
  EXPECT_EQ(listed(0, 0).size(), 2u);
}

TEST_F(Kohid, AnInterfaceOpenHereIsNeitherListedNorFoundByIds) {
  fixture.add_hid(0,
                  {.vendor = 0x28de, .product = 0x1142, .interface_number = 2, .descriptor = vendor_descriptor(8, 8)});
  fixture.add_hid(1,
                  {.vendor = 0x28de, .product = 0x1142, .interface_number = 3, .descriptor = vendor_descriptor(8, 8)});
  const int first = kohid_open_path(path_of(0, 0x28de, 0x1142, 2).c_str());
  ASSERT_GE(first, 0);
  int second = -1;
  // An interface that is already open here counts as absent, not as an error, so none of these
  // calls may write to stderr, not even the last one, which finds nothing left to open.
  const std::string quiet = stderr_of([&] {
    EXPECT_EQ(listed(0, 0).size(), 1u);
    // The first match in system order that can be opened.
    second = kohid_open_ids(0x28de, 0x1142);
    EXPECT_EQ(kohid_open_ids(0, 0), -1);
  });
  EXPECT_EQ(quiet, "");
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  // The ids of both interfaces are equal, so only the path kept in the slot shows that the second
  // one, node 1, was opened.
  EXPECT_EQ(std::string(async_slot(second)->path), path_of(1, 0x28de, 0x1142, 3));
  // Both interfaces are open now, so a further search by the same ids finds no candidate.
  EXPECT_EQ(kohid_open_ids(0x28de, 0x1142), -1);
  EXPECT_EQ(kohid_close(second), 0);
  EXPECT_EQ(kohid_close(first), 0);
}

TEST_F(Kohid, OpenByIdsTakesTheFirstMatchInSystemOrderNotInPathOrder) {
  // Node 0 comes first from SetupAPI, node 1 first by path (&mi_02 < &mi_03).
  fixture.add_hid(0,
                  {.vendor = 0x28de, .product = 0x1142, .interface_number = 3, .descriptor = vendor_descriptor(8, 8)});
  fixture.add_hid(1,
                  {.vendor = 0x28de, .product = 0x1142, .interface_number = 2, .descriptor = vendor_descriptor(8, 8)});
  // Checks the premise: if path order and node order agreed, the test would pass whichever of them
  // kohid used.
  ASSERT_LT(path_of(1, 0x28de, 0x1142, 2), path_of(0, 0x28de, 0x1142, 3));
  const int device = kohid_open_ids(0x28de, 0x1142);
  ASSERT_GE(device, 0);
  EXPECT_EQ(std::string(async_slot(device)->path), path_of(0, 0x28de, 0x1142, 3));
  EXPECT_EQ(kohid_close(device), 0);
}

TEST_F(Kohid, HidInfoOfOpenInvalidAndClosedIds) {
  fixture.add_hid(4, {.vendor = 0x057e, .product = 0x2009, .version = 0x0210, .descriptor = vendor_descriptor(8, 8)});
  // The path must carry the interface number of the device behind the node; the spec above leaves
  // it at its default, which the 0 here matches.
  const int device = kohid_open_path(path_of(4, 0x057e, 0x2009, 0).c_str());
  ASSERT_GE(device, 0);
  const kohid_hid_info *info = kohid_get_hid_info(device);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->vendor_id, 0x057e);
  EXPECT_EQ(info->product_id, 0x2009);
  EXPECT_EQ(info->version_number, 0x0210);
  unsigned int input_length = 0;
  unsigned int output_length = 0;
  EXPECT_EQ(kohid_get_report_lengths(device, &input_length, &output_length), 0);
  EXPECT_EQ(input_length, 9u); // the report id byte counted, as Windows does
  EXPECT_EQ(output_length, 9u);
  EXPECT_EQ(kohid_poll(device), 0);
  EXPECT_EQ(kohid_close(device), 0);
  // 256 and -1 lie outside the range of ids and are "invalid". The closed device's id is in range
  // but its slot is free, hence "no such device". The loop must come after the close for this to
  // hold.
  for (const int id : {256, -1, device}) {
    const std::string expected = (id == device ? "no such device (" : "invalid device (") + std::to_string(id) + ")\n";
    std::string message = stderr_of([&] { EXPECT_EQ(kohid_get_hid_info(id), nullptr); });
    EXPECT_NE(message.find("src/hid/windows/kohid:"), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" kohid_get_hid_info: " + expected)) << message;
    message = stderr_of([&] { EXPECT_EQ(kohid_get_report_lengths(id, &input_length, &output_length), -1); });
    EXPECT_TRUE(message.ends_with(" kohid_get_report_lengths: " + expected)) << message;
  }
}

TEST_F(Kohid, OpenPathNamesTheCallThatFailedAndClosesTheDevice) {
  // The descriptor stops after the collection item's prefix, without its data byte. The device can
  // be opened, but its descriptor cannot be parsed, so the failure comes one step after
  // CreateFile.
  auto &broken = fixture.add_hid(0, {.descriptor = {0x05, 0x01, 0xA1}});
  auto &gone = fixture.add_hid(1, {.descriptor = vendor_descriptor(8, 8)});
  fixture.add_hid(2, {.vendor = 0x28de, .product = 0x1142, .descriptor = vendor_descriptor(8, 8)});
  // The node stays but sysfs no longer describes it.
  std::filesystem::remove(fixture.root() + "/sys/class/hidraw/hidraw1");
  const std::string not_found = " async_open_path: CreateFile failed with error: The system cannot find the file "
                                "specified.\n";
  struct Case {
    std::string path;
    kotest::HidDevice *device;
    std::string message;
  };
  // The first case fails after the device was opened, so there the check below shows that the
  // failed open closed it again. In the other cases CreateFile itself refuses the path.
  for (const Case &c : {Case{path_of(0, 0x28de, 0x1142, 0), &broken, " open_path: HidD_GetPreparsedData\n"},
                        // A device that went away, and a path whose ids are not
                        // those of the device behind its node: neither is there.
                        Case{path_of(1, 0x28de, 0x1142, 0), &gone, not_found},
                        Case{path_of(2, 0x1234, 0x5678, 3), nullptr, not_found},
                        // A node that is not there.
                        Case{path_of(9, 1, 2, 0), nullptr, not_found}}) {
    const std::string message = stderr_of([&] { EXPECT_EQ(kohid_open_path(c.path.c_str()), -1); });
    EXPECT_TRUE(message.ends_with(c.message)) << message;
    if (c.device != nullptr) {
      EXPECT_FALSE(c.device->connected());
    }
  }
}

// The payload sizes leave out the report id byte, so the lengths kohid works with are one greater:
// input 20 means an input report length of 21.
struct ReportCase {
  const char *name;
  uint8_t report_id;      // 0: no numbered reports
  unsigned input, output; // payload bytes
};

class KohidReports : public Kohid, public testing::WithParamInterface<ReportCase> {
protected:
  // What the device sends as hidraw would give it: the id byte only when reports are numbered.
  Bytes device_report(uint8_t seed) const {
    // For seed 1 with report id 5 and 20 payload bytes this gives 5, 1, 2, ... 20, which is 21
    // bytes; without numbered reports it is the payload alone. Different seeds make reports that
    // can be told apart.
    Bytes report;
    if (GetParam().report_id != 0) {
      report.push_back(GetParam().report_id);
    }
    for (unsigned i = 0; i < GetParam().input; ++i) {
      report.push_back(static_cast<uint8_t>(seed + i));
    }
    return report;
  }
};

// Reads one report with a time-out, then two more through the loop, and expects the same bytes as
// the device sent either way. The parameter decides whether an id byte is among them.
TEST_P(KohidReports, ReadsComeWithTheReportIdOnlyWhenNumbered) {
  auto &device =
      fixture.add_hid(0, {.descriptor = vendor_descriptor(GetParam().input, GetParam().output, GetParam().report_id)});
  const int id = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(id, 0);
  // Windows' input report length: the payload and the id byte.
  const unsigned length = GetParam().input + 1;
  const Bytes sent = device_report(1);
  ASSERT_TRUE(device.send(sent));
  Bytes got(length + 8, 0xEE);
  // The length asked for includes the id byte in both cases. Unnumbered, 65 are asked for and 64
  // come back; numbered, 21 are asked for and 21 come back, the first being the id.
  const int n = kohid_read_timeout(id, got.data(), length, 1000);
  // Without numbered reports, the leading 0 is removed: one byte less.
  ASSERT_EQ(n, static_cast<int>(GetParam().report_id != 0 ? length : length - 1));
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, sent);

  // The same through the loop.
  static std::vector<Bytes> delivered;
  // The callbacks capture nothing and reach the test's objects through statics. These outlive one
  // run of the test body, which runs once per parameter, so they are set afresh each time.
  static kotest::LoopRunner *runner;
  delivered.clear();
  kotest::LoopRunner loop;
  runner = &loop;
  const auto on_read = [](int user, const void *buffer, int count) {
    EXPECT_EQ(user, 77);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    delivered.emplace_back(bytes, bytes + count);
    // Stopping after each report lets the run below return as soon as its report has arrived, so
    // each sent report is matched by one run.
    runner->stop();
    return 0;
  };
  const auto on_close = [](int) { return 0; };
  // 77 is the caller's own number, not the device id; on_read checks that it is passed back
  // unchanged.
  ASSERT_EQ(kohid_register(id, 77, on_read, nullptr, on_close, kopoll_register_handle), 0);
  for (uint8_t seed : {10, 20}) {
    ASSERT_TRUE(device.send(device_report(seed)));
    ASSERT_TRUE(loop.run(2000));
  }
  EXPECT_EQ(delivered, (std::vector<Bytes>{device_report(10), device_report(20)}));
  EXPECT_EQ(kohid_close(id), 0);
}

TEST_P(KohidReports, WritesArePaddedToTheOutputReportLength) {
  auto &device =
      fixture.add_hid(0, {.descriptor = vendor_descriptor(GetParam().input, GetParam().output, GetParam().report_id)});
  const int id = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(id, 0);
  // The caller's buffer holds a whole output report; the length given is shorter.
  Bytes report(GetParam().output + 1, 0);
  // The id byte leads the buffer even without numbered reports, where it is 0. The size is thus 33
  // bytes for the unnumbered case and 8 for the numbered one.
  report[0] = GetParam().report_id;
  report[1] = 0x42;
  // Only 2 bytes are given as the length, but the result is the whole report, 33 or 8. The buffer
  // must really be that large, as the rest of the report is expected from it.
  EXPECT_EQ(kohid_write_timeout(id, report.data(), 2, 1000), static_cast<int>(report.size()));
  EXPECT_EQ(device.receive(), report);
  // Through the loop: done at once, or reported to the write callback.
  kotest::LoopRunner loop;
  static kotest::LoopRunner *runner;
  static int written;
  runner = &loop;
  // Neither a byte count nor the -1 of a failure, so a callback that never ran cannot pass for a
  // finished write.
  written = -2;
  const auto on_write = [](int, int transferred) {
    written = transferred;
    runner->stop();
    return 0;
  };
  ASSERT_EQ(kohid_register(
                id, 0, nullptr, on_write, [](int) { return 0; }, kopoll_register_handle),
            0);
  // A changed payload byte makes sure that the second receive sees the second write and not the
  // first one again.
  report[1] = 0x43;
  // A result of 0 means the write is pending and its count comes through on_write, so the loop has
  // to run. Any other result must already be the full count; a -1 fails the comparison in the else
  // branch.
  const int result = kohid_write(id, report.data(), 2);
  if (result == 0) {
    ASSERT_TRUE(loop.run(2000));
    EXPECT_EQ(written, static_cast<int>(report.size()));
  } else {
    EXPECT_EQ(result, static_cast<int>(report.size()));
  }
  EXPECT_EQ(device.receive(), report);
  EXPECT_EQ(kohid_close(id), 0);
}

// The names end up in the test names. The sizes give report lengths of 65 in and 33 out for
// "unnumbered", 21 in and 8 out for "numbered".
INSTANTIATE_TEST_SUITE_P(Kohid, KohidReports,
                         testing::Values(ReportCase{"unnumbered", 0, 64, 32}, ReportCase{"numbered", 5, 20, 7}),
                         [](const auto &info) { return std::string(info.param.name); });

// One device has no output reports and the other no input reports. Each refusal is checked by its
// message, and by its lack of effect on the device or the loop.
TEST_F(Kohid, MissingReportDirectionsAreRefusedBeforeAnyIo) {
  auto &no_output = fixture.add_hid(0, {.descriptor = vendor_descriptor(8, 0)});
  fixture.add_hid(1, {.descriptor = vendor_descriptor(0, 8)});
  const int reader = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  const int writer = kohid_open_path(path_of(1, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  Bytes buffer(16, 0);
  const std::string out = stderr_of([&] {
    EXPECT_EQ(kohid_write(reader, buffer.data(), 9), -1);
    EXPECT_EQ(kohid_write_timeout(reader, buffer.data(), 9, 100), -1);
    EXPECT_EQ(kohid_read_timeout(writer, buffer.data(), 9, 100), -1);
  });
  EXPECT_NE(out.find(" kohid_write: the device has no HID OUT endpoint\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" kohid_write_timeout: the device has no HID OUT endpoint\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" kohid_read_timeout: the device has no HID IN endpoint\n"), std::string::npos) << out;
  // Waits briefly for output that must not come: both refused writes ended before anything reached
  // the device.
  EXPECT_FALSE(no_output.receive(50).has_value());
  // A reader would never hear from a device without input reports; a writer registers.
  const auto on_read = [](int, const void *, int) { return 0; };
  const auto on_close = [](int) { return 0; };
  // The free room in the loop is noted first, because a refused registration must not use up a
  // place, while the accepted one below takes exactly one.
  const int room = kotest::loop_room();
  EXPECT_TRUE(stderr_of([&] { EXPECT_EQ(kohid_register(writer, 0, on_read, nullptr, on_close, kopoll_register_handle), -1); })
                  .ends_with(" kohid_register: the device has no HID IN endpoint\n"));
  EXPECT_EQ(kotest::loop_room(), room);
  // The same device registers once no read callback is given: the missing input direction matters
  // only to a caller who wants to read.
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(kohid_register(writer, 0, nullptr, nullptr, on_close, kopoll_register_handle), 0); }),
            "");
  EXPECT_EQ(kotest::loop_room(), room - 1);
  // A closed id in range has no report lengths either.
  EXPECT_EQ(kohid_close(writer), 0);
  // This device could be written to while it was open. With the id closed, its output length
  // counts as none, so the write is refused with the endpoint message.
  EXPECT_NE(stderr_of([&] { EXPECT_EQ(kohid_write(writer, buffer.data(), 9), -1); }).find("no HID OUT endpoint"),
            std::string::npos);
  EXPECT_EQ(kohid_close(reader), 0);
}

TEST_F(Kohid, AReadIntoLessThanAnInputReportFailsAndTheReportWaitsForTheNext) {
  auto &device = fixture.add_hid(0, {.descriptor = vendor_descriptor(8, 0)});
  const int id = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(id, 0);
  // The payload itself starts with 0. Only the id byte that was put in front may be removed, so
  // this 0 must still be there in the 8 bytes read below.
  const Bytes report{0, 0xAA, 2, 3, 4, 5, 6, 7};
  ASSERT_TRUE(device.send(report));
  Bytes buffer(9, 0xEE);
  // Room for the payload but not for the report id of the 9-byte input report.
  const std::string out = stderr_of([&] { EXPECT_EQ(kohid_read_timeout(id, buffer.data(), 8, 100), -1); });
  EXPECT_TRUE(out.ends_with(" async_read_timeout: ReadFile failed with error: The supplied user buffer is not valid "
                            "for the requested operation.\n"))
      << out;
  // The full-length read gets the report that the failed one did not take: 9 bytes asked for, 8
  // returned once the id byte is removed.
  ASSERT_EQ(kohid_read_timeout(id, buffer.data(), 9, 1000), 8);
  buffer.resize(8);
  EXPECT_EQ(buffer, report);
  EXPECT_EQ(kohid_close(id), 0);
}

TEST_F(Kohid, ReadTimeOutReturnsZeroWithItsMessage) {
  fixture.add_hid(0, {.descriptor = vendor_descriptor(16, 0)});
  const int id = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(id, 0);
  Bytes buffer(17);
  // A time-out gives 0 and a message, which sets it apart from the -1 of a failed read. 17 is the
  // 16-byte payload and the id byte.
  const std::string out = stderr_of([&] { EXPECT_EQ(kohid_read_timeout(id, buffer.data(), 17, 50), 0); });
  EXPECT_TRUE(out.ends_with("ReadFile failed: timeout expired.\n")) << out;
  EXPECT_EQ(kohid_close(id), 0);
}

TEST_F(Kohid, UnplugDuringAStandingReadIsReportedOnceAndReadingStops) {
  auto &device = fixture.add_hid(0, {.descriptor = vendor_descriptor(8, 8)});
  const int id = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(id, 0);
  static int reads;
  reads = 0;
  // Registering with a read callback starts the standing read, so it is already waiting when the
  // device is unplugged below.
  ASSERT_EQ(kohid_register(
                id, 0, [](int, const void *, int) { return ++reads, 0; }, nullptr, [](int) { return 0; },
                kopoll_register_handle),
            0);
  kotest::LoopRunner loop;
  ASSERT_TRUE(device.connected());
  device.unplug();
  // The failed read ends one pass of the loop; after it the loop sleeps.
  const std::string out = stderr_of([&] {
    loop.run(300);
    // The second run must time out. If kohid started another read on the lost device, that read
    // would fail too and wake the loop again.
    EXPECT_FALSE(loop.run(200));
  });
  // The failure goes to stderr only; the read callback is not called for it.
  EXPECT_EQ(reads, 0);
  // One report, whatever the loop did in the remaining time.
  size_t count = 0;
  // Counts the places where the text occurs, each search starting one character past the last hit.
  // A read that was repeated after the failure would add to the count.
  for (size_t at = out.find("failed with error"); at != std::string::npos; at = out.find("failed with error", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << out;
  EXPECT_EQ(stderr_of([&] { EXPECT_EQ(kohid_close(id), 0); }), "");
}

// Reports shorter or longer than the input report reach kohid's readers as
// whole ones, by a read with a time-out and through the loop; a device that
// keeps sending long reports is reported once.
TEST_F(Kohid, ReportsOfAnyLengthArriveAsWholeInputReports) {
  auto &device = fixture.add_hid(0, {.descriptor = vendor_descriptor(8, 0)});
  const int id = kohid_open_path(path_of(0, 0x28de, 0x1142, 0).c_str());
  ASSERT_GE(id, 0);
  ASSERT_TRUE(device.send(Bytes{1, 2, 3}));
  // The 0xEE filling shows that the zeros expected after the 3 sent bytes were written by the read
  // and were not there before.
  Bytes got(9, 0xEE);
  ASSERT_EQ(kohid_read_timeout(id, got.data(), 9, 1000), 8);
  got.resize(8);
  EXPECT_EQ(got, (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));

  static std::vector<Bytes> delivered;
  static kotest::LoopRunner *runner;
  delivered.clear();
  kotest::LoopRunner loop;
  runner = &loop;
  const auto on_read = [](int, const void *buffer, int count) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    delivered.emplace_back(bytes, bytes + count);
    runner->stop();
    return 0;
  };
  ASSERT_EQ(kohid_register(id, 0, on_read, nullptr, [](int) { return 0; }, kopoll_register_handle), 0);
  Bytes long_report(200);
  // The values run from 1 to 200 without wrapping, so the bytes that arrive show that the front of
  // the report is kept and the tail dropped.
  for (size_t i = 0; i < long_report.size(); ++i) {
    long_report[i] = static_cast<uint8_t>(i + 1);
  }
  // Both rounds run inside one capture, so a second message about cutting would show up in out. A
  // failed ASSERT leaves only this lambda; the checks after it still run.
  const std::string out = stderr_of([&] {
    for (int n = 0; n < 2; ++n) {
      ASSERT_TRUE(device.send(long_report));
      ASSERT_TRUE(loop.run(2000));
    }
  });
  // The input report length is 9 with the id byte, which leaves 8 payload bytes, 1 to 8.
  const Bytes cut(long_report.begin(), long_report.begin() + 8);
  EXPECT_EQ(delivered, (std::vector<Bytes>{cut, cut}));
  // The message counts the id byte that is put in front of unnumbered reports, so the 200 bytes
  // sent appear as 201. The comparison is for the whole text, so a second message would fail it.
  EXPECT_EQ(message_of(out), "take_report: " + fixture.root() +
                                 "/dev/hidraw0: a report of 201 bytes cut to the input report length, 9; later ones "
                                 "of this handle are cut without a word\n");
  EXPECT_EQ(kohid_close(id), 0);
}

} // namespace
