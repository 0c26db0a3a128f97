// The HID joystick driver layer with a driver of the test's own, over
// fixture hidraw devices opened through kohid and read through kopoll.
#include "pump.hpp"
#include "support/hid_fixture.hpp"

#include <koinput/hidinput.h>
#include <koinput/kohid.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using hidinput_test::pump_for;
using hidinput_test::pump_until;
using kotest::HidDevice;
using kotest::HidDeviceSpec;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint16_t vendor = 0x1209; // ids of no real device

// What the probe driver saw.
struct Open {
  // One call of probe_open: what the layer offered, and the id that kohid gave back, or -1 where
  // the open was refused.
  uint16_t product;
  int interface_number;
  int result;
};
// The layer calls a driver through plain function pointers, so the probe functions have no object
// to write to and share this record instead. SetUp empties it, which makes the counts and the
// order of entries those of one test.
struct Seen {
  int starts = 0;
  std::vector<Open> opens;
  std::vector<std::pair<int, std::vector<uint8_t>>> reports;
  std::vector<int> closes;
};
Seen seen;

// The zero entry ends the table. The third value is the interface wanted: 2 takes interface 2
// only, while -1 takes whatever the device has, a missing number included. A device on interface 2
// with product 0x0002 therefore matches two entries and is offered twice.
constexpr hidinput_match probe_ids[] = {
    {vendor, 0x0001, -1}, {vendor, 0x0002, 2}, {vendor, 0x0002, 2}, // listed twice on purpose
    {vendor, 0x0004, 0},  {vendor, 0x0005, -1}, {vendor, 0x0010, -1}, {0, 0, 0},
};

int probe_start(koinput_event_callback) {
  ++seen.starts;
  return 0;
}
// Opens through kohid and hands its id on unchanged, since the layer knows the device by that id
// from then on. A failed open is noted as well, so opens has one entry for each offer and not for
// each success.
int probe_open(const kohid_device_entry *device) {
  const int id = kohid_open_path(device->path);
  seen.opens.push_back({device->product_id, device->interface_number, id});
  return id;
}
// Copies the bytes, so that a test can compare them after the call has returned and the layer's
// buffer may hold something else.
int probe_report(int id, const void *report, int count) {
  const auto *bytes = static_cast<const uint8_t *>(report);
  seen.reports.emplace_back(id, std::vector<uint8_t>(bytes, bytes + count));
  return 0;
}
// Noted before the close, so the order of closes is the order of the layer's calls whatever kohid
// answers.
int probe_close(int id) {
  seen.closes.push_back(id);
  return kohid_close(id);
}
constexpr hidinput_driver_ops probe_driver = {probe_ids, probe_start, probe_open, probe_report, probe_close};

// A driver that answers with an id the layer has no slot for.
constexpr hidinput_match liar_ids[] = {{vendor, 0x0020, -1}, {0, 0, 0}};
std::vector<int> liar_closes;
int liar_start(koinput_event_callback) { return 0; }
// 300 is not negative, so it counts as a successful open, yet it lies beyond the ids 0 to 255. No
// kohid device stands behind it, which is why liar_close only takes note and closes nothing.
int liar_open(const kohid_device_entry *) { return 300; }
int liar_close(int id) {
  liar_closes.push_back(id);
  return 0;
}
constexpr hidinput_driver_ops liar_driver = {liar_ids, liar_start, liar_open, probe_report, liar_close};

std::vector<std::pair<int, int>> writes;
int record_write(int user, int transferred) {
  writes.emplace_back(user, transferred);
  return 0;
}
// Present because callbacks are given as a pair. The failure is noted without ending the test, so
// the other checks still run.
int record_close(int) {
  ADD_FAILURE() << "the polling loop never closes a device through the layer";
  return 0;
}

HidDeviceSpec spec(uint16_t product, int interface_number) {
  HidDeviceSpec result;
  result.vendor = vendor;
  result.product = product;
  result.interface_number = interface_number;
  result.descriptor = kotest::vendor_descriptor(8, 8);
  return result;
}

int ignore_event(const koinput_event *) { return 0; }

class Hidinput : public testing::Test {
protected:
  // The static local is set once in a process, even when the suite is set up again, as in a
  // repeated run; a later set-up only looks at the remembered result. The second registration is
  // tried only if the first succeeded.
  static void SetUpTestSuite() {
    // Drivers register once per process, before the layer starts.
    static const bool registered = hidinput_register(&probe_driver) == 0 && hidinput_register(&liar_driver) == 0;
    ASSERT_TRUE(registered);
  }
  void SetUp() override {
    seen = {};
    liar_closes.clear();
    writes.clear();
  }
  // Runs before the fixture member is destroyed, so devices are closed while the fixture's root
  // still stands.
  void TearDown() override { hidinput_quit(); }
  // The ids that the layer holds open now: those it takes callbacks for.
  static std::vector<int> open_ids() {
    // Asks by trying: the call gives 0 for an open id and -1 with a message otherwise, so stderr
    // is captured to keep some 250 expected messages out of the output. It overwrites the
    // callbacks and user value of each open device with null and 0, so call it only once a test
    // needs them no more.
    std::vector<int> ids;
    CaptureStderr();
    for (int id = 0; id < 256; ++id) {
      if (hidinput_set_callbacks(id, 0, nullptr, nullptr) == 0) {
        ids.push_back(id);
      }
    }
    GetCapturedStderr();
    return ids;
  }
  kotest::HidFixture fixture;
};

TEST(HidinputRegister, RefusesAMissingOrIncompleteDriver) {
  constexpr hidinput_driver_ops no_reports = {probe_ids, probe_start, probe_open, nullptr, probe_close};
  constexpr hidinput_driver_ops no_table = {nullptr, probe_start, probe_open, probe_report, probe_close};
  // The cast gives the list one element type; a bare nullptr beside two pointers would not
  // compile.
  for (const hidinput_driver_ops *driver : {static_cast<const hidinput_driver_ops *>(nullptr), &no_reports, &no_table}) {
    CaptureStderr();
    EXPECT_EQ(hidinput_register(driver), -1);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("src/input/hid/hidinput:"));
  }
}

TEST_F(Hidinput, InitWithoutCallbackStartsNothing) {
  HidDevice &device = fixture.add_hid(0, spec(0x0001, 0));
  CaptureStderr();
  EXPECT_EQ(hidinput_init(nullptr), -1);
  const std::string errors = GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("src/input/hid/hidinput:"));
  EXPECT_THAT(errors, HasSubstr(" hidinput_init: callback is NULL\n"));
  // No start and no open show that the missing callback is found before a driver is touched.
  EXPECT_EQ(seen.starts, 0);
  EXPECT_TRUE(seen.opens.empty());
  EXPECT_FALSE(device.connected());
}

TEST_F(Hidinput, OffersEachDeviceToEveryMatchingEntry) {
  HidDevice &any_interface = fixture.add_hid(0, spec(0x0001, 3));
  HidDevice &wrong_interface = fixture.add_hid(1, spec(0x0002, 1));
  fixture.add_hid(2, spec(0x0002, 2)); // listed twice
  HidDevice &unknown = fixture.add_hid(3, spec(0x0003, 2));
  HidDevice &not_usb_wanted_0 = fixture.add_hid(4, spec(0x0004, -1));
  HidDevice &not_usb_any = fixture.add_hid(5, spec(0x0005, -1));

  CaptureStderr();
  ASSERT_EQ(hidinput_init(ignore_event), 0);
  const std::string errors = GetCapturedStderr();
  EXPECT_EQ(seen.starts, 1);
  // In list order (by path); the second offer of the device listed twice
  // fails because it is open already, and the first open stays.
  std::vector<std::pair<uint16_t, int>> offered;
  for (const Open &open : seen.opens) {
    offered.emplace_back(open.product, open.interface_number);
  }
  // An assertion rather than an expectation, because the lines below index opens up to 3.
  ASSERT_EQ(offered, (std::vector<std::pair<uint16_t, int>>{{0x0001, 3}, {0x0002, 2}, {0x0002, 2}, {0x0005, -1}}))
      << errors;
  EXPECT_GE(seen.opens[0].result, 0);
  EXPECT_GE(seen.opens[1].result, 0);
  EXPECT_EQ(seen.opens[2].result, -1);
  EXPECT_GE(seen.opens[3].result, 0);
  EXPECT_THAT(errors, HasSubstr("device already opened"));
  EXPECT_TRUE(any_interface.connected());
  // (The refused second open connected to the device node before it was
  // refused, so the fixture's side of listed_twice is that closed connection;
  // open_ids() below shows the first open still in force.)
  EXPECT_TRUE(not_usb_any.connected());
  EXPECT_FALSE(wrong_interface.connected());
  EXPECT_FALSE(unknown.connected());
  EXPECT_FALSE(not_usb_wanted_0.connected());

  // Entry 2 is left out because it is the refused second open. Sorting is needed to compare with
  // open_ids(), which counts upwards, and with the closes at shut-down.
  std::vector<int> opened = {seen.opens[0].result, seen.opens[1].result, seen.opens[3].result};
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(open_ids(), opened);
  EXPECT_EQ(hidinput_poll(), 0);

  // Shut-down closes through the driver in id order, and only once.
  hidinput_quit();
  EXPECT_EQ(seen.closes, opened);
  EXPECT_FALSE(any_interface.connected());
  EXPECT_FALSE(not_usb_any.connected());
  EXPECT_TRUE(open_ids().empty());
  hidinput_quit();
  EXPECT_EQ(seen.closes, opened);
  EXPECT_EQ(hidinput_poll(), 0);
}

TEST_F(Hidinput, AnIdWithoutSlotIsGivenBackToTheDriver) {
  fixture.add_hid(0, spec(0x0020, 0));
  CaptureStderr();
  // The start succeeds although the only device could not be kept: one bad device does not stop
  // the layer. The id goes back through the driver's own close, exactly once.
  ASSERT_EQ(hidinput_init(ignore_event), 0);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr(" hidinput_init: invalid device\n"));
  EXPECT_EQ(liar_closes, std::vector<int>{300});
  EXPECT_TRUE(open_ids().empty());
}

TEST_F(Hidinput, ReportsReachTheDriverWithTheirDevice) {
  fixture.add_hid(0, spec(0x0001, 0));
  HidDevice &second = fixture.add_hid(1, spec(0x0005, 0));
  ASSERT_EQ(hidinput_init(ignore_event), 0);
  ASSERT_EQ(seen.opens.size(), 2u);
  const int second_id = seen.opens[1].result;

  // The two reports are each other's reverse, so a swapped order or a mixed-up buffer shows in the
  // comparison.
  const std::vector<uint8_t> first_report = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> second_report = {8, 7, 6, 5, 4, 3, 2, 1};
  // An empty report reaches no driver.
  ASSERT_TRUE(second.send({}));
  ASSERT_TRUE(second.send(first_report));
  ASSERT_TRUE(second.send(second_report));
  // Waits for two or more, so that a surplus report fails the count below instead of being missed;
  // the short pump after it gives such a report time to arrive.
  ASSERT_TRUE(pump_until([] { return seen.reports.size() >= 2; }));
  pump_for(20);
  ASSERT_EQ(seen.reports.size(), 2u);
  EXPECT_EQ(seen.reports[0], std::make_pair(second_id, first_report));
  EXPECT_EQ(seen.reports[1], std::make_pair(second_id, second_report));
  EXPECT_EQ(hidinput_poll(), 0);
}

TEST_F(Hidinput, WriteCompletionsGoToTheNamedCallback) {
  HidDevice &named = fixture.add_hid(0, spec(0x0001, 0));
  HidDevice &unnamed = fixture.add_hid(1, spec(0x0005, 0));
  ASSERT_EQ(hidinput_init(ignore_event), 0);
  ASSERT_EQ(seen.opens.size(), 2u);
  const int named_id = seen.opens[0].result;
  const int unnamed_id = seen.opens[1].result;
  ASSERT_EQ(hidinput_set_callbacks(named_id, 41, record_write, record_close), 0);
  // Replacing the callbacks replaces the user value too.
  ASSERT_EQ(hidinput_set_callbacks(named_id, 42, record_write, record_close), 0);

  // The leading 0 is the report number that hidraw expects before the data. It counts as
  // transferred, which is why 9 is expected for 8 bytes of data.
  const uint8_t report[9] = {0, 9, 8, 7, 6, 5, 4, 3, 2};
  // The device without callbacks is written first. Its completion must not reach record_write, so
  // one entry is expected in the end, with the user value 42 and not 41.
  ASSERT_GE(kohid_write(unnamed_id, report, sizeof report), 0);
  ASSERT_GE(kohid_write(named_id, report, sizeof report), 0);
  ASSERT_TRUE(pump_until([] { return !writes.empty(); }));
  pump_for(50);
  EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{42, 9}}));
  EXPECT_TRUE(named.receive().has_value());
  EXPECT_TRUE(unnamed.receive().has_value());
}

TEST_F(Hidinput, SetCallbacksNeedsAnOpenDevice) {
  // Nothing is started in this test, so 5 is a valid id with no device behind it. 256 and -1 lie
  // just outside the range at either end and get the other message.
  const struct {
    int id;
    const char *message;
  } cases[] = {{5, " hidinput_set_callbacks: no such device\n"},
               {256, " hidinput_set_callbacks: invalid device\n"},
               {-1, " hidinput_set_callbacks: invalid device\n"}};
  for (const auto &c : cases) {
    CaptureStderr();
    EXPECT_EQ(hidinput_set_callbacks(c.id, 1, record_write, record_close), -1) << c.id;
    const std::string errors = GetCapturedStderr();
    EXPECT_THAT(errors, HasSubstr("src/input/hid/hidinput:")) << c.id;
    EXPECT_THAT(errors, HasSubstr(c.message)) << c.id;
  }
}

TEST_F(Hidinput, DevicesThePollingLoopCannotTakeAreClosed) {
  // Each device needs two of the loop's 63 slots, so some of these cannot
  // be registered.
  constexpr unsigned count = 40;
  for (unsigned i = 0; i < count; ++i) {
    fixture.add_hid(i, spec(0x0010, 0));
  }
  CaptureStderr();
  ASSERT_EQ(hidinput_init(ignore_event), 0);
  GetCapturedStderr();
  // Each device is offered and opened even after the loop has run out of room; the surplus is
  // closed afterwards.
  ASSERT_EQ(seen.opens.size(), count);
  const std::vector<int> kept = open_ids();
  ASSERT_FALSE(seen.closes.empty());
  EXPECT_FALSE(kept.empty());
  // With two slots each, at most 31 devices fit into 63, so 9 or more of the 40 must be closed.
  // The sum shows that no device is lost between the two lists.
  EXPECT_EQ(kept.size() + seen.closes.size(), count);
  for (const int closed : seen.closes) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), closed), 0) << closed;
  }
}

} // namespace
