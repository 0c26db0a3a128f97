// kousb over the libusb double: enumeration and paths, opening and claiming,
// the descriptor tree and its walk, transfers through the module timer and
// kopoll, and closing.
#include "usb_fixture.hpp"

#include <koinput/kopoll.h>

#include <array>
#include <cstring>
#include <string>

namespace {

using namespace usbtest;
using namespace fake_libusb;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The report text after the location prefix "src/usb/kousb_<part>:<line> ".
std::string without_lines(const std::string &text) {
  // Walks the text one line at a time and keeps each newline, so the pieces join back into the
  // same text less the prefixes. Lines that do not start with the prefix pass through unchanged.
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The newline belongs to the line it ends. A last line without one runs to the end of the
    // text, which also ends the loop because at then equals the size.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    if (line.starts_with("src/usb/kousb_")) {
      // Cuts up to and including the first space, so "src/usb/kousb_x:12 make_path: text" becomes
      // "make_path: text". With no space, find gives npos, npos + 1 wraps to 0 and nothing is
      // erased.
      line.erase(0, line.find(' ') + 1);
    }
    out += line;
    at = end;
  }
  return out;
}

// Runs the action with stderr captured and returns what it wrote, without locations, so that
// expected messages survive changes of line numbers. Captures of one stream cannot nest: the
// action must not capture stderr itself.
std::string quietly(const auto &action) {
  CaptureStderr();
  action();
  return without_lines(GetCapturedStderr());
}

// Copies raw memory into a Bytes so that EXPECT_EQ compares contents and prints them on failure.
// The caller must know that length bytes are readable at data.
Bytes bytes_of(const uint8_t *data, size_t length) { return Bytes(data, data + length); }

class Enumeration : public UsbTest {};

// The product number filters only when a vendor is given too. With vendor 0 the product is ignored
// and the whole list comes back, as the second case shows.
TEST_F(Enumeration, FiltersByVendorAndOnlyWithAVendorByProduct) {
  add(gamepad(1, {4, 2}));
  DeviceSpec other = gamepad(1, {5});
  // Same bus and vendor as the first gamepad but another product, so the product filter alone
  // tells the two apart.
  other.device = device_descriptor({vendor, 0x1102});
  add(other);
  // No port numbers, so the path is the bus alone: "03".
  DeviceSpec foreign = gamepad(3, {});
  foreign.device = device_descriptor({0x045e, 0x028e});
  add(foreign);

  struct Case {
    uint16_t vendor, product;
    std::vector<std::string> expected; // "vvvv:pppp path"
  };
  const Case cases[] = {
      {0, 0, {"28de:1142 01:04:02", "28de:1102 01:05", "045e:028e 03"}},
      {0, 0x1142, {"28de:1142 01:04:02", "28de:1102 01:05", "045e:028e 03"}},
      {vendor, 0, {"28de:1142 01:04:02", "28de:1102 01:05"}},
      {vendor, 0x1102, {"28de:1102 01:05"}},
      {0x1234, 0, {}},
  };
  for (const Case &c : cases) {
    usb_device_info *list = kousb_enumerate(c.vendor, c.product);
    std::vector<std::string> seen;
    // The list is one contiguous array, not linked nodes: the next entry is at entry + 1 and a
    // nonzero next only says that there is one. The null test covers an empty list; incrementing
    // never gives null, so the break on next == 0 is what ends the walk.
    for (usb_device_info *entry = list; entry != nullptr; ++entry) {
      char text[64];
      std::snprintf(text, sizeof text, "%04x:%04x %s", entry->vendor_id, entry->product_id, entry->path);
      seen.push_back(text);
      if (entry->next == 0) {
        break;
      }
    }
    EXPECT_EQ(seen, c.expected) << std::hex << c.vendor << ":" << c.product;
    // No match gives a null list, not a list with an empty entry. The free that follows is
    // therefore also called with null, in the 0x1234 case.
    EXPECT_EQ(list == nullptr, c.expected.empty());
    kousb_free_device_list(list);
  }
}

TEST_F(Enumeration, PathsHoldTheBusAndUpToSevenPorts) {
  // Bus and ports are written as two hex digits each, joined by colons. Seven ports give eight
  // groups, here from 12 to ab, which is 23 characters and a terminator.
  add(gamepad(0x12, {1, 2, 3, 4, 5, 6, 0xab}));
  DeviceSpec broken = gamepad(2, {1});
  // This failure belongs to the one device, unlike fail(), which the tests use for calls that are
  // not tied to a device. The first device can still be listed normally.
  broken.failures["libusb_get_port_numbers"] = LIBUSB_ERROR_OVERFLOW;
  add(broken);
  usb_device_info *list = nullptr;
  EXPECT_EQ(quietly([&] { list = kousb_enumerate(0, 0); }),
            "make_path: libusb_get_port_numbers failed with error: Overflow\n");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list[0].path, "12:01:02:03:04:05:06:ab");
  // A next of 0 on the first entry shows that the device without a path was left out and did not
  // end up in the list with an empty one.
  EXPECT_EQ(list[0].next, 0);
  kousb_free_device_list(list);
}

TEST_F(Enumeration, DeviceListFailureIsReportedByEachCaller) {
  add(gamepad());
  // The failure stays in force for the rest of the test, so one setting serves all three callers.
  // Each must report it under its own name.
  fail("libusb_get_device_list", LIBUSB_ERROR_NO_MEM);
  const std::string text = ": libusb_get_device_list failed with error: Insufficient memory\n";
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_enumerate(0, 0), nullptr); }), "kousb_enumerate" + text);
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_ids(vendor, product), -1); }), "kousb_open_ids" + text);
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_path("01:04:02"), -1); }), "kousb_open_path" + text);
  // The device list would still fail here, yet only the path message appears: the null check comes
  // before any listing.
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_path(nullptr), -1); }), "kousb_open_path: path is NULL\n");
}

class Opening : public UsbTest {};

// Opening by ids skips devices that are already open, so repeating the same call reaches the next
// identical device. When none is left the call returns -1 without a message, since not finding a
// device is no error to report.
TEST_F(Opening, IdenticalDevicesOpenInTurnIntoTheLowestFreeSlots) {
  const int first = add(gamepad(1, {4, 2}));
  const int second = add(gamepad(1, {4, 3}));
  EXPECT_EQ(quietly([] {
              EXPECT_EQ(kousb_open_ids(vendor, product), 0);
              EXPECT_EQ(kousb_open_ids(vendor, product), 1);
              EXPECT_EQ(kousb_open_ids(vendor, product), -1);
              EXPECT_EQ(kousb_open_ids(vendor, 0), -1); // ids match exactly: 0 is no wildcard
            }),
            "");
  // One handle and one reset each show that the later, refused opens did not touch the devices
  // already held. Both interfaces of each gamepad are claimed, not just the HID one.
  for (int id : {first, second}) {
    EXPECT_EQ(device(id).open_handles, 1);
    EXPECT_EQ(device(id).resets, 1);
    EXPECT_EQ(device(id).claimed, (std::set<int>{0, 1}));
  }
  EXPECT_EQ(kousb_close(0), 1);
  EXPECT_EQ(device(first).claimed, std::set<int>{});
  // Interfaces are released in ascending order before the handle is closed.
  EXPECT_EQ(device(first).released, (std::vector<int>{0, 1}));
  EXPECT_EQ(device(first).open_handles, 0);
  // The freed slot is the lowest again, and the closed device can be reopened.
  EXPECT_EQ(kousb_open_path("01:04:02"), 0);
}

TEST_F(Opening, APathAlreadyOpenIsRefusedSilently) {
  add(gamepad(1, {4, 2}));
  EXPECT_EQ(kousb_open_path("01:04:02"), 0);
  // The first open fails because the device is in use, the second because "01:04" names another
  // place in the tree: paths are compared whole, so a prefix of an open device's path does not
  // match it.
  EXPECT_EQ(quietly([] {
              EXPECT_EQ(kousb_open_path("01:04:02"), -1);
              EXPECT_EQ(kousb_open_path("01:04"), -1);
            }),
            "");
}

TEST_F(Opening, AnUnconfiguredDeviceIsSetToConfigurationOne) {
  DeviceSpec unconfigured = gamepad(1, {1});
  // libusb reports configuration 0 for a device in the unconfigured state, the one case in which
  // the open sets a configuration.
  unconfigured.configuration = 0;
  const int fresh = add(unconfigured);
  const int configured = add(gamepad(1, {2}));
  ASSERT_EQ(kousb_open_path("01:01"), 0);
  ASSERT_EQ(kousb_open_path("01:02"), 1);
  EXPECT_EQ(device(fresh).set_configurations, std::vector<int>{1});
  // A device already in a configuration must be left in it; setting it again would show up in this
  // list.
  EXPECT_EQ(device(configured).set_configurations, std::vector<int>{});
}

// The search by ids meets the failing device first. It has to undo whatever that attempt did,
// report it and go on to the second device, which then takes slot 0 because the failed attempt
// gave it back.
TEST_F(Opening, AFailedClaimLeavesTheSlotFreeAndTheSearchGoesOn) {
  struct Case {
    const char *call;
    // The configuration the device starts in. It is 0 only for the libusb_set_configuration case,
    // because that call is not made for a configured device and its failure would otherwise go
    // unnoticed.
    int configuration;
    std::string message;
  };
  // The cases follow the steps of an open. libusb_get_device returns a pointer and has no error
  // code, so its message ends without an error text. A missing configuration descriptor makes the
  // claim fail without any message.
  const Case cases[] = {
      {"libusb_open", 1, "claim_device: libusb_open failed with error: Access denied (insufficient permissions)\n"},
      {"libusb_reset_device", 1,
       "claim_device: libusb_reset_device failed with error: Access denied (insufficient permissions)\n"},
      {"libusb_get_configuration", 1,
       "claim_device: libusb_get_configuration failed with error: Access denied (insufficient permissions)\n"},
      {"libusb_set_configuration", 0,
       "claim_device: libusb_set_configuration failed with error: Access denied (insufficient permissions)\n"},
      {"libusb_claim_interface", 1,
       "handle_interfaces: libusb_claim_interface failed with error: Access denied (insufficient permissions)\n"},
      {"libusb_get_device", 1, "handle_interfaces: libusb_get_device failed\n"},
      {"libusb_get_config_descriptor", 1, ""},
  };
  for (const Case &c : cases) {
    DeviceSpec failing = gamepad(1, {1});
    failing.configuration = c.configuration;
    failing.failures[c.call] = LIBUSB_ERROR_ACCESS;
    const int bad = add(failing);
    const int good = add(gamepad(1, {2}));
    EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_ids(vendor, product), 0); }), c.message);
    EXPECT_EQ(device(bad).open_handles, 0) << c.call;
    EXPECT_EQ(device(bad).claimed, std::set<int>{}) << c.call;
    EXPECT_EQ(device(good).open_handles, 1) << c.call;
    // Nothing of the failed attempt remains: its path opens once it works.
    device(bad).spec.failures.clear();
    // Slot 1, because the good device still holds slot 0.
    EXPECT_EQ(kousb_open_path("01:01"), 1) << c.call;
    // Run by hand between cases so that the next one starts without devices and with slot 0 free,
    // which its expected slot numbers rely on. The framework calls it once more after the test
    // body.
    TearDown();
  }
}

// The first release that fails ends the releasing; the device is closed all
// the same.
TEST_F(Opening, AFailedReleaseIsReportedAndTheDeviceStillCloses) {
  const int id = add(gamepad());
  ASSERT_EQ(kousb_open_path("01:04:02"), 0);
  // Set after the open, so that only the release during the close meets it. The close still
  // answers 1.
  device(id).spec.failures["libusb_release_interface"] = LIBUSB_ERROR_NO_DEVICE;
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_close(0), 1); }),
            "handle_interfaces: libusb_release_interface failed with error: No such device (it may have been "
            "disconnected)\n");
  EXPECT_EQ(device(id).open_handles, 0);
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_get_usb_descriptors(0), nullptr); }),
            "kousb_get_usb_descriptors: no such device\n");
}

// The table has 256 slots, numbered 0 to 255. Closing a free slot inside the range succeeds
// silently; only numbers outside it, 256 and -1 here, return -1 with a message.
TEST_F(Opening, CloseTakesEveryNumberOfTheTable) {
  EXPECT_EQ(quietly([] {
              EXPECT_EQ(kousb_close(5), 1);
              EXPECT_EQ(kousb_close(255), 1);
              EXPECT_EQ(kousb_close(256), -1);
              EXPECT_EQ(kousb_close(-1), -1);
            }),
            "kousb_close: invalid device\nkousb_close: invalid device\n");
}

class Descriptors : public UsbTest {};

TEST_F(Descriptors, TheTreeHoldsEveryDescriptorOfTheDevice) {
  DeviceSpec with_name = gamepad();
  // The gamepad's configuration is given a string of its own, so that the order in which
  // configuration and interface strings are fetched can be seen below.
  with_name.configurations[0][6] = 5; // iConfiguration
  with_name.strings[5] = string_descriptor("Default");
  const int id = add(with_name);
  ASSERT_EQ(kousb_open_path("01:04:02"), 0);
  const usb_descriptors *d = kousb_get_usb_descriptors(0);
  ASSERT_NE(d, nullptr);
  const DeviceSpec &spec = device(id).spec;
  EXPECT_EQ(bytes_of(d->device, sizeof d->device), spec.device);
  // A string descriptor of 4 bytes, type 3, holding one language in little-endian order: 0x09,
  // 0x04 is 0x0409. That number returns as the index of the string requests checked below.
  EXPECT_EQ(bytes_of(d->lang_id0, 4), (Bytes{4, 3, 0x09, 0x04}));

  const Bytes &config = spec.configurations[0];
  const usb_configuration &c = d->configurations[0];
  EXPECT_EQ(bytes_of(c.raw, config.size()), config);
  // The tree points into the raw copy of the configuration instead of copying each descriptor, so
  // the checks below compare addresses. Such pointers are good only as long as raw is.
  EXPECT_EQ(c.descriptor, c.raw);
  const usb_interface &hid = c.interfaces[0];
  ASSERT_EQ(hid.nb_alt_settings, 1);
  // The offsets add up from the descriptor lengths: 9 for the configuration, 9 for the interface,
  // 9 for the HID descriptor, then 7 for each endpoint, giving 9, 18, 27 and 34. The second
  // interface starts at 41, and its second alternate setting 9 bytes later at 50.
  EXPECT_EQ(hid.alt_settings[0].descriptor, c.raw + 9);
  EXPECT_EQ(hid.alt_settings[0].hid_descriptor, c.raw + 18);
  ASSERT_EQ(hid.alt_settings[0].nb_endpoints, 2);
  EXPECT_EQ(hid.alt_settings[0].endpoints[0], c.raw + 27);
  EXPECT_EQ(hid.alt_settings[0].endpoints[1], c.raw + 34);
  const usb_interface &vendor_interface = c.interfaces[1];
  ASSERT_EQ(vendor_interface.nb_alt_settings, 2);
  EXPECT_EQ(vendor_interface.alt_settings[0].nb_endpoints, 0);
  EXPECT_EQ(vendor_interface.alt_settings[0].hid_descriptor, nullptr);
  EXPECT_EQ(vendor_interface.alt_settings[1].descriptor, c.raw + 50);
  ASSERT_EQ(vendor_interface.alt_settings[1].nb_endpoints, 1);
  // Byte 2 of an endpoint descriptor is its address, with the direction in the top bit.
  EXPECT_EQ(vendor_interface.alt_settings[1].endpoints[0][2], bulk_endpoint);

  // Manufacturer, product and serial, the configuration's string once every
  // configuration is read, the interface's string, then the report
  // descriptor, each with the request that fetched it.
  struct Other {
    // The wValue and wIndex of the GET_DESCRIPTOR request. The high byte of value is the
    // descriptor type and the low byte its index, so 0x0301 is string 1 and 0x2200 is report
    // descriptor 0. The index is the language for strings and the interface number for reports.
    uint16_t value, index;
    Bytes data;
  };
  const Other expected[] = {{0x0301, 0x0409, spec.strings.at(1)}, {0x0302, 0x0409, spec.strings.at(2)},
                            {0x0303, 0x0409, spec.strings.at(3)}, {0x0305, 0x0409, spec.strings.at(5)},
                            {0x0304, 0x0409, spec.strings.at(4)}, {0x2200, 0, spec.reports.at(0)}};
  // An assertion, not an expectation: the loop below indexes others by the expected count and must
  // not run past what was fetched.
  ASSERT_EQ(d->nb_others, std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const usb_other_descriptor &o = d->others[i];
    EXPECT_EQ(o.w_value, expected[i].value) << i;
    EXPECT_EQ(o.w_index, expected[i].index) << i;
    EXPECT_EQ(o.w_length, expected[i].data.size()) << i;
    EXPECT_EQ(bytes_of(o.data, o.w_length), expected[i].data) << i;
  }
  EXPECT_EQ(d->others[5].w_length, report_length);
}

// The report descriptor is the first class descriptor listed with a length,
// asked of the HID interface by its number; the others are not fetched.
TEST_F(Descriptors, AHidInterfaceFetchesItsFirstClassDescriptorWithALength) {
  DeviceSpec spec = gamepad();
  // Six fixed bytes and three entries of 3 bytes each make 15. The entries are type 0x23 with
  // length 0, the report descriptor with length 40 and type 0x23 with length 7. The first is
  // passed over for having no length, the second is fetched and the third must not be.
  const Bytes three_listed = {15, LIBUSB_DT_HID, 0x11, 0x01, 0, 3, 0x23, 0, 0, LIBUSB_DT_REPORT, 40, 0, 0x23, 7, 0};
  // The HID interface is number 1, behind a vendor interface, so a request that always named
  // interface 0 would be caught by the w_index check. Its HID descriptor lies after 9 + 9 + 9
  // bytes, at offset 27.
  spec.configurations = {configuration_descriptor(
      2, {interface_descriptor(0, 0, 0, LIBUSB_CLASS_VENDOR_SPEC), interface_descriptor(1, 0, 1, LIBUSB_CLASS_HID),
          three_listed, endpoint_descriptor(in_endpoint, LIBUSB_TRANSFER_TYPE_INTERRUPT, 64)})};
  spec.reports = {{1, Bytes(30, 0x05)}}; // shorter than listed: the count received is kept
  const int id = add(spec);
  ASSERT_EQ(kousb_open_path("01:04:02"), 0);
  const usb_descriptors *d = kousb_get_usb_descriptors(0);
  const usb_configuration &c = d->configurations[0];
  EXPECT_EQ(c.interfaces[0].alt_settings[0].hid_descriptor, nullptr);
  EXPECT_EQ(c.interfaces[1].alt_settings[0].hid_descriptor, c.raw + 27);
  // The report descriptor is fetched after all strings, hence the last entry.
  const usb_other_descriptor &report = d->others[d->nb_others - 1];
  EXPECT_EQ(report.w_value, 0x2200);
  EXPECT_EQ(report.w_index, 1);
  EXPECT_EQ(report.w_length, 30);
  std::vector<Request> class_requests;
  for (const Request &r : device(id).requests) {
    // Request type 0x81 is device to host, standard, addressed to an interface. Strings and
    // configurations are asked of the device with 0x80, so this picks out the HID class
    // descriptors.
    if (r.request_type == 0x81) {
      class_requests.push_back(r);
    }
  }
  ASSERT_EQ(class_requests.size(), 1u);
  EXPECT_EQ(class_requests[0].request, LIBUSB_REQUEST_GET_DESCRIPTOR);
  // The request asks for the 40 bytes that the HID descriptor lists, although only 30 come back.
  EXPECT_EQ(class_requests[0].length, 40);
}

// A number outside the table and a free slot inside it both give null, but with different
// messages.
TEST_F(Descriptors, LookupsOfBadNumbersAndFreeSlotsAreRefused) {
  EXPECT_EQ(quietly([] {
              EXPECT_EQ(kousb_get_usb_descriptors(256), nullptr);
              EXPECT_EQ(kousb_get_usb_descriptors(-1), nullptr);
              EXPECT_EQ(kousb_get_usb_descriptors(0), nullptr);
            }),
            "kousb_get_usb_descriptors: invalid device\nkousb_get_usb_descriptors: invalid device\n"
            "kousb_get_usb_descriptors: no such device\n");
}

TEST_F(Descriptors, WithoutLanguagesStringsAreAskedInLanguageZero) {
  DeviceSpec spec = gamepad();
  // String 0 is the list of languages. Without it the request stalls, which is reported but does
  // not fail the open: a device may have no languages at all.
  spec.strings.erase(0);
  const int id = add(spec);
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_path("01:04:02"), 0); }),
            "get_lang_id_0: libusb_control_transfer failed with error: Pipe error\n");
  const usb_descriptors *d = kousb_get_usb_descriptors(0);
  EXPECT_EQ(bytes_of(d->lang_id0, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(d->others[0].w_index, 0);
  for (const Request &r : device(id).requests) {
    // Any string request except the one for the language list itself, whose index in the low byte
    // is 0.
    if (r.value >> 8 == LIBUSB_DT_STRING && (r.value & 0xff) != 0) {
      EXPECT_EQ(r.index, 0) << std::hex << r.value;
    }
  }
}

TEST_F(Descriptors, AStringCutShortIsAskedAgainForItsLength) {
  DeviceSpec spec = gamepad();
  // The device answers the first, 255-byte request with only 2 bytes. Those are the string's
  // length and type, which is enough to ask again for the exact length.
  spec.long_request_reply = 2;
  const int id = add(spec);
  ASSERT_EQ(kousb_open_path("01:04:02"), 0);
  const usb_other_descriptor &manufacturer = kousb_get_usb_descriptors(0)->others[0];
  EXPECT_EQ(bytes_of(manufacturer.data, manufacturer.w_length), string_descriptor("Valve"));
  std::vector<uint16_t> lengths;
  for (const Request &r : device(id).requests) {
    if (r.value == 0x0301) {
      lengths.push_back(r.length);
    }
  }
  // Five characters of two bytes and the 2-byte header make 12. Other devices answer the 255-byte
  // request in full and need no second one.
  EXPECT_EQ(lengths, (std::vector<uint16_t>{255, 12}));
}

TEST_F(Descriptors, OtherDescriptorTypesAreReportedAndSkipped) {
  DeviceSpec spec = gamepad();
  // An interface association descriptor, which stands before the first interface. It has to be
  // skipped without being taken for something that belongs to an interface.
  const Bytes association = {8, 0x0b, 0, 2, 3, 0, 0, 0};
  const Bytes class_specific = {5, 0x24, 1, 2, 3};
  const Bytes not_hid = {3, LIBUSB_DT_HID, 0}; // another class's own type 0x21: not read
  spec.configurations = {
      configuration_descriptor(1, {association, interface_descriptor(0, 0, 1, LIBUSB_CLASS_COMM), class_specific,
                                   not_hid, endpoint_descriptor(0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 16)})};
  add(spec);
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_path("01:04:02"), 0); }),
            "unhandled descriptor type: 0x0b\nunhandled descriptor type: 0x24\n");
  // The walk steps over what it does not know by its length, so the endpoint behind the skipped
  // descriptors is still counted. The type 0x21 descriptor leaves no trace and no message, because
  // the interface is not of the HID class.
  const usb_alt_interface &alt = kousb_get_usb_descriptors(0)->configurations[0].interfaces[0].alt_settings[0];
  EXPECT_EQ(alt.nb_endpoints, 1);
  EXPECT_EQ(alt.hid_descriptor, nullptr);
}

// Every way the probe can fail closes the device again and frees the slot.
TEST_F(Descriptors, AFailedProbeLeavesTheSlotFree) {
  const Bytes in = endpoint_descriptor(0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8);
  const Bytes hid_interface = interface_descriptor(0, 0, 1, LIBUSB_CLASS_HID);
  Bytes too_long = configuration_descriptor(1, {hid_interface, in});
  too_long.pop_back(); // the endpoint now runs one byte past wTotalLength
  too_long[2] = static_cast<uint8_t>(too_long.size());
  // wTotalLength keeps its full value while the device sends 3 bytes less, so this fails when the
  // configuration is read, before its descriptors are walked.
  Bytes cut = configuration_descriptor(1, {hid_interface, in});
  cut.resize(cut.size() - 3); // fewer bytes than wTotalLength
  Bytes hid_lists_more = hid_descriptor(10);
  hid_lists_more[5] = 2; // two class descriptors in a 9-byte descriptor
  // The counts of alternate settings and endpoints are 8-bit.
  Bytes settings = {9, LIBUSB_DT_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
  // Copied while settings still holds only the 9-byte configuration header; the loop then fills
  // the two in parallel.
  Bytes endpoints = settings;
  endpoints.insert(endpoints.end(), hid_interface.begin(), hid_interface.end());
  // 256 is one more than an 8-bit count can hold. The alternate settings are numbered 0 to 255 in
  // order, so their numbers are valid and only the count is refused.
  for (int i = 0; i < 256; ++i) {
    const Bytes alt = interface_descriptor(0, static_cast<uint8_t>(i), 0, 3);
    settings.insert(settings.end(), alt.begin(), alt.end());
    endpoints.insert(endpoints.end(), in.begin(), in.end());
  }
  // wTotalLength is little-endian in bytes 2 and 3. The settings take 9 + 256 * 9 = 2313 bytes,
  // stored as 0x09, 0x09; the endpoints take 18 + 256 * 7 = 1810, stored as 0x12, 0x07.
  for (Bytes *config : {&settings, &endpoints}) {
    (*config)[2] = static_cast<uint8_t>(config->size());
    (*config)[3] = static_cast<uint8_t>(config->size() >> 8);
  }
  struct Case {
    const char *name;
    Bytes config;
    std::string message;
  };
  // Each configuration breaks one rule of the walk. A length of 0 would keep it from ever
  // advancing, a length past the end would read beyond the buffer, and an endpoint needs an
  // interface to belong to. With bNumInterfaces 1 the only valid interface number is 0, and
  // alternate setting 1 is refused unless setting 0 came first.
  const Case cases[] = {
      {"256 alternate settings", settings, "probe_interface: too many alternate settings\n"},
      {"256 endpoints", endpoints, "probe_endpoint: too many endpoints\n"},
      {"interface number at bNumInterfaces", configuration_descriptor(1, {interface_descriptor(1, 0, 0, 3)}),
       "probe_interface: bad interface number\n"},
      {"zero length", configuration_descriptor(1, {hid_interface, Bytes{0, 5}}),
       "probe_configurations: bad descriptor length\n"},
      {"past wTotalLength", too_long, "probe_configurations: bad descriptor length\n"},
      {"configuration cut short", cut, "get_configurations: bad descriptor length\n"},
      {"wTotalLength below bLength", Bytes{9, 2, 5, 0, 1, 1, 0, 0x80, 50},
       "get_configurations: bad descriptor length\n"},
      {"short interface", configuration_descriptor(1, {Bytes{5, 4, 0, 0, 0}}),
       "probe_configurations: bad descriptor length\n"},
      {"short endpoint", configuration_descriptor(1, {hid_interface, Bytes{4, 5, 0x81, 3}}),
       "probe_configurations: bad descriptor length\n"},
      {"HID list past its descriptor", configuration_descriptor(1, {hid_interface, hid_lists_more}),
       "probe_configurations: bad descriptor length\n"},
      {"endpoint before any interface", configuration_descriptor(1, {in, hid_interface}),
       "get_interface: missing interface\n"},
      {"alternate setting without its predecessor", configuration_descriptor(1, {interface_descriptor(0, 1, 1, 3), in}),
       "get_interface: bad alternative interface number\n"},
  };
  for (const Case &c : cases) {
    DeviceSpec spec = gamepad();
    spec.configurations = {c.config};
    const int id = add(spec);
    // Exactly one message is expected: the probe stops at the first bad descriptor.
    EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_path("01:04:02"), -1); }), c.message) << c.name;
    EXPECT_EQ(device(id).open_handles, 0) << c.name;
    EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_get_usb_descriptors(0), nullptr); }),
              "kousb_get_usb_descriptors: no such device\n")
        << c.name;
    TearDown();
  }
}

TEST_F(Descriptors, FailedRequestsFailTheOpen) {
  struct Case {
    uint16_t value;
    int configurations;
    std::string message;
  };
  const std::string failed = ": libusb_control_transfer failed with error: Input/Output Error\n";
  // The first number is the wValue of the request that fails: the device descriptor, string 2,
  // configuration 0 and the report descriptor. The last case fails through its configuration count
  // instead, so its wValue of 0 stands for no request.
  const Case cases[] = {
      {0x0100, 1, "get_device" + failed},
      {0x0302, 1, "get_string_descriptor" + failed},
      {0x0200, 1, "get_configurations" + failed},
      {0x2200, 1, "probe_hid" + failed},
      {0, 0, "get_descriptors: device has no configuration\n"},
  };
  for (const Case &c : cases) {
    DeviceSpec spec = gamepad();
    spec.descriptor_failures[c.value] = LIBUSB_ERROR_IO;
    // Byte 17 of the device descriptor is bNumConfigurations.
    spec.device[17] = static_cast<uint8_t>(c.configurations);
    const int id = add(spec);
    EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_open_ids(vendor, product), -1); }), c.message) << std::hex << c.value;
    EXPECT_EQ(device(id).open_handles, 0);
    TearDown();
  }
}

// ---- Transfers

class Transfers : public UsbTest {
protected:
  // Opens the gamepad into slot 0 but registers no callbacks, so that tests can check what is
  // refused without them. Tests that need callbacks call registered() first.
  void SetUp() override {
    device_id = add(gamepad());
    ASSERT_EQ(kousb_open_path("01:04:02"), 0);
  }
  // Registers slot 0 with user value 42, which the callbacks receive back. Either callback may be
  // passed as null to see what is refused without it.
  void registered(kousb_read_callback read = record_read, kousb_write_callback write = record_write) {
    testing::internal::CaptureStdout(); // the base tick's resolution line, once
    ASSERT_EQ(kousb_register(0, 42, read, write, ignore_close, kopoll_register_handle), 0);
    testing::internal::GetCapturedStdout();
  }
  // kopoll until a callback has run: the module timer handles the events.
  void poll_until_called(size_t count = 1) {
    // count is the total in calls, not a number of further calls, so a second round waits for 2
    // unless calls was cleared. If no callback ever comes, the loop does not end.
    while (calls.size() < count) {
      kopoll();
    }
  }
  // The double's number for the device. The module knows the same device as slot 0, and the two
  // numberings are independent.
  int device_id = 0;
};

TEST_F(Transfers, EndpointChecksRefuseBeforeAnythingIsSubmitted) {
  registered();
  uint8_t buffer[80] = {};
  struct Case {
    const char *name;
    int result;
    std::string message;
  };
  // The capture must start before the table, because building the table is what makes the calls. A
  // braced list is evaluated from left to right, so the messages come in the order of the cases
  // and can be compared as one text.
  CaptureStderr();
  // The sizes lie one past what each endpoint takes: 65 for the IN endpoint of 64 bytes and 33 for
  // the OUT endpoint of 32. The buffer has 80, so it is the endpoint that refuses them.
  const Case cases[] = {
      {"poll OUT", kousb_poll(0, out_endpoint), "get_endpoint: wrong direction for endpoint: 0x02\n"},
      {"poll 0x80", kousb_poll(0, 0x80), "get_endpoint: invalid endpoint: 0x80\n"},
      {"poll absent", kousb_poll(0, 0x85), "get_endpoint: no such endpoint: 0x85\n"},
      {"poll bulk", kousb_poll(0, bulk_endpoint), "kousb_poll: unsupported endpoint type\n"},
      {"write IN", kousb_write(0, in_endpoint, buffer, 4), "get_endpoint: wrong direction for endpoint: 0x81\n"},
      {"write absent", kousb_write(0, 0x05, buffer, 4), "get_endpoint: no such endpoint: 0x05\n"},
      {"read control", kousb_read_timeout(0, 0, buffer, 8, 10), "get_endpoint: wrong direction for endpoint: 0x00\n"},
      {"read too long", kousb_read_timeout(0, in_endpoint, buffer, 65, 10), "get_endpoint: incorrect transfer size\n"},
      {"read bulk", kousb_read_timeout(0, bulk_endpoint, buffer, 8, 10),
       "transfer_timeout: unsupported endpoint type\n"},
      {"write too long", kousb_write_timeout(0, out_endpoint, buffer, 33, 10),
       "get_endpoint: incorrect transfer size\n"},
      {"poll bad device", kousb_poll(256, in_endpoint), "kousb_poll: invalid device\n"},
      {"write free slot", kousb_write(3, out_endpoint, buffer, 4), "kousb_write: no such device\n"},
      {"read free slot", kousb_read_timeout(7, in_endpoint, buffer, 4, 10), "kousb_read_timeout: no such device\n"},
      {"write_timeout bad device", kousb_write_timeout(-1, out_endpoint, buffer, 4, 10),
       "kousb_write_timeout: invalid device\n"},
      {"register free slot", kousb_register(9, 0, record_read, record_write, ignore_close, kopoll_register_handle),
       "kousb_register: no such device\n"},
      {"null buffer", kousb_write(0, out_endpoint, nullptr, 4), "kousb_write: buffer is NULL\n"},
  };
  std::string expected;
  for (const Case &c : cases) {
    EXPECT_EQ(c.result, -1) << c.name;
    expected += c.message;
  }
  EXPECT_EQ(without_lines(GetCapturedStderr()), expected);
  EXPECT_EQ(transfers_allocated(), 0u);
  EXPECT_TRUE(device(device_id).writes.empty());
}

TEST_F(Transfers, CallbacksMustBeRegisteredForWhatCompletesThroughThem) {
  // A control request whose top bit in the first byte says device to host. It is started with
  // kousb_write, but its result would come to the read callback.
  const uint8_t setup_in[8] = {0x80, 6, 2, 3, 0x09, 0x04, 0, 0};
  EXPECT_EQ(quietly([&] {
              EXPECT_EQ(kousb_poll(0, in_endpoint), -1);
              EXPECT_EQ(kousb_write(0, out_endpoint, setup_in, 4), -1);
            }),
            "kousb_poll: missing read callback\nkousb_write: missing write callback\n");
  // Registering without a read callback is accepted. The lack is reported only when a request
  // needs it, even though a write callback is there and the function is kousb_write.
  registered(nullptr, record_write);
  EXPECT_EQ(quietly([&] { EXPECT_EQ(kousb_write(0, 0, setup_in, sizeof setup_in), -1); }),
            "kousb_write: missing read callback\n");
  EXPECT_EQ(transfers_allocated(), 0u);
}

TEST_F(Transfers, AControlRequestMustFitItsBuffer) {
  registered();
  // Eight setup bytes and the 4 data bytes announced by wLength at offset 6 make 12. A buffer of 7
  // cannot hold the setup itself, and 11 is one byte short of the data.
  const uint8_t setup[12] = {0x40, 1, 0, 0, 0, 0, 4, 0, 1, 2, 3, 4}; // wLength 4
  EXPECT_EQ(quietly([&] {
              EXPECT_EQ(kousb_write(0, 0, setup, 7), -1);
              EXPECT_EQ(kousb_write(0, 0, setup, 11), -1);
              EXPECT_EQ(kousb_write_timeout(0, 0, const_cast<uint8_t *>(setup), 11, 10), -1);
            }),
            "kousb_write: buffer too short for control request\nkousb_write: buffer too short for control request\n"
            "kousb_write_timeout: buffer too short for control request\n");
  EXPECT_TRUE(device(device_id).writes.empty());
  EXPECT_EQ(kousb_write(0, 0, setup, sizeof setup), 0);
  // The synchronous call returns the bytes of the data stage, 4, without the 8 of the setup; the
  // asynchronous one returns 0 for a request accepted. The cast is needed because the synchronous
  // call takes a writable buffer, in which it stores the answer to IN requests.
  EXPECT_EQ(kousb_write_timeout(0, 0, const_cast<uint8_t *>(setup), sizeof setup, 10), 4);
  poll_until_called();
  EXPECT_EQ(device(device_id).writes.size(), 2u);
}

TEST_F(Transfers, EachCompletionStatusReachesItsCallback) {
  registered();
  struct Case {
    const char *name;
    uint8_t endpoint;
    libusb_transfer_status status;
    bool unplug;
    char kind;
    int expected;
    std::string message;
  };
  // A completed transfer gives its byte count, a time-out -1, a stall -2 and everything else -3.
  // Only the last group is also reported on stderr, since callers can tell the first two apart by
  // the number.
  const Case cases[] = {
      {"read of 8 bytes", in_endpoint, LIBUSB_TRANSFER_COMPLETED, false, 'r', 8, ""},
      {"write timed out", out_endpoint, LIBUSB_TRANSFER_TIMED_OUT, false, 'w', -1, ""},
      {"read stalled", in_endpoint, LIBUSB_TRANSFER_STALL, false, 'r', -2, ""},
      {"write overflow", out_endpoint, LIBUSB_TRANSFER_OVERFLOW, false, 'w', -3,
       "libusb_transfer failed with status LIBUSB_TRANSFER_OVERFLOW (endpoint=0x02)\n"},
      {"read unplugged", in_endpoint, LIBUSB_TRANSFER_COMPLETED, true, 'r', -3,
       "libusb_transfer failed with status LIBUSB_TRANSFER_NO_DEVICE (endpoint=0x81)\n"},
  };
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Case &c : cases) {
    calls.clear();
    uint8_t out[4] = {9, 8, 7, 6};
    const std::string message = quietly([&] {
      EXPECT_EQ(c.kind == 'r' ? kousb_poll(0, c.endpoint) : kousb_write(0, c.endpoint, out, sizeof out), 0);
      out[0] = 0; // the module sends its own copy
      // Unplugging decides the outcome by itself, so the status in that case's row is not used. In
      // the other cases the completion is scripted after the submission, while the transfer is
      // already pending.
      if (c.unplug) {
        unplug(device_id);
      } else {
        script(device_id, c.endpoint, Completion{c.status, data});
      }
      poll_until_called();
    });
    EXPECT_EQ(message, c.message) << c.name;
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].kind, c.kind) << c.name;
    EXPECT_EQ(calls[0].user, 42) << c.name;
    EXPECT_EQ(calls[0].endpoint, c.endpoint) << c.name;
    EXPECT_EQ(calls[0].status, c.expected) << c.name;
    if (c.expected > 0) {
      EXPECT_EQ(calls[0].data, data) << c.name;
    }
    if (c.kind == 'w') {
      // The device got the first byte as 9 although the caller's buffer was changed to 0 right
      // after the call.
      EXPECT_EQ(device(device_id).writes.back().second, (Bytes{9, 8, 7, 6})) << c.name;
    }
    EXPECT_EQ(transfers_allocated(), 0u) << c.name;
  }
}

TEST_F(Transfers, ControlRequestsCompleteThroughTheCallbackOfTheirDirection) {
  registered();
  // GET_DESCRIPTOR of string 2: its data stage comes to the read callback.
  const uint8_t get_string[8] = {0x80, 6, 2, 3, 0x09, 0x04, 64, 0};
  uint8_t request[8 + 64] = {};
  std::memcpy(request, get_string, 8);
  ASSERT_EQ(kousb_write(0, 0, request, sizeof request), 0);
  // A vendor request with 3 bytes of data goes to the write callback.
  const uint8_t vendor_out[11] = {0x41, 0x09, 0x34, 0x12, 1, 0, 3, 0, 0xaa, 0xbb, 0xcc};
  ASSERT_EQ(kousb_write(0, 0, vendor_out, sizeof vendor_out), 0);
  poll_until_called(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, 'r');
  EXPECT_EQ(calls[0].endpoint, 0);
  // The callback receives the data stage alone, without the 8 setup bytes in front. The answer is
  // 8 bytes long although the request allowed 64.
  EXPECT_EQ(calls[0].data, string_descriptor("Pad"));
  EXPECT_EQ(calls[1].kind, 'w');
  EXPECT_EQ(calls[1].status, 3);
  // The device sees the setup and the data, 11 bytes, while the status passed to the callback
  // counts only the 3 data bytes.
  EXPECT_EQ(device(device_id).writes.back().second, Bytes(vendor_out, vendor_out + sizeof vendor_out));
}

TEST_F(Transfers, SynchronousTransfersReturnTheirCounts) {
  // Nothing is registered in this test: synchronous transfers return their result directly and
  // need no callbacks.
  uint8_t buffer[64] = {};
  script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {5, 6, 7}});
  EXPECT_EQ(kousb_read_timeout(0, in_endpoint, buffer, 64, 10), 3);
  EXPECT_EQ(bytes_of(buffer, 3), (Bytes{5, 6, 7}));
  EXPECT_EQ(kousb_read_timeout(0, in_endpoint, buffer, 64, 10), 0); // nothing arrives
  script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_TIMED_OUT, {1, 2}});
  EXPECT_EQ(kousb_read_timeout(0, in_endpoint, buffer, 64, 10), 2); // part came before the time-out
  EXPECT_EQ(kousb_write_timeout(0, out_endpoint, buffer, 32, 10), 32);
  uint8_t get_product[8 + 32] = {0x80, 6, 2, 3, 0x09, 0x04, 32, 0};
  // The answer is stored behind the setup in the same buffer, which is why 8 bytes are reserved in
  // front and the data is read from get_product + 8. The returned 8 is the descriptor's own
  // length, 2 + 3 * 2, not the setup size.
  EXPECT_EQ(kousb_write_timeout(0, 0, get_product, sizeof get_product, 100), 8);
  EXPECT_EQ(bytes_of(get_product + 8, 8), string_descriptor("Pad"));
  script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_STALL, {}});
  uint8_t vendor_in[8 + 4] = {0xc0, 1, 0, 0, 0, 0, 4, 0};
  // A time-out counts as a short or empty read, but a stall is an error: both kinds of transfer
  // return -1 and name the libusb function that failed.
  EXPECT_EQ(quietly([&] {
              EXPECT_EQ(kousb_read_timeout(0, in_endpoint, buffer, 64, 10), -1);
              EXPECT_EQ(kousb_write_timeout(0, 0, vendor_in, sizeof vendor_in, 10), -1); // not scripted: stalls
            }),
            "transfer_timeout: libusb_interrupt_transfer failed with error: Pipe error\n"
            "transfer_timeout: libusb_control_transfer failed with error: Pipe error\n");
}

TEST_F(Transfers, AReadCallbackMayReadAgain) {
  // Static because the callback is a plain function pointer, so its lambda cannot capture
  // anything. It is reset separately since a static is initialised only once in a process.
  static int reads = 0;
  reads = 0;
  registered(
      [](int user, uint8_t endpoint, const uint8_t *data, int status) {
        record_read(user, endpoint, data, status);
        // The first two calls submit another read and the third does not, which gives three reads
        // for the three scripted completions and leaves nothing in flight.
        if (++reads < 3) {
          EXPECT_EQ(kousb_poll(0, endpoint), 0);
        }
        return 0;
      },
      record_write);
  // The completions queue up on the endpoint and each read takes the next one, so the third call
  // must carry the byte 3.
  for (uint8_t i = 1; i <= 3; ++i) {
    script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {i}});
  }
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  poll_until_called(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].data, Bytes{3});
  EXPECT_EQ(transfers_in_flight(), 0u);
}

TEST_F(Transfers, CloseCancelsPendingTransfersWithoutACallback) {
  registered();
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  // The temporary array is gone at the end of this statement while the write is still pending,
  // which works because the module keeps its own copy of the data.
  ASSERT_EQ(kousb_write(0, out_endpoint, std::array<uint8_t, 2>{1, 2}.data(), 2), 0);
  // No events have been handled since the two submissions, so both must still be pending when the
  // close starts.
  EXPECT_EQ(transfers_in_flight(), 2u);
  EXPECT_EQ(kousb_close(0), 1);
  // Both were cancelled before the device could take them; nobody hears of it.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(device(device_id).writes.empty());
  EXPECT_EQ(transfers_in_flight(), 0u);
  EXPECT_EQ(transfers_allocated(), 0u);
  EXPECT_EQ(device(device_id).open_handles, 0);
}

// A wait cut short (by a signal, say) leaves transfers in flight, which
// libusb forgets when the handle closes: they are freed with the device, and
// the slot serves again.
TEST_F(Transfers, ACloseWhoseWaitFailsFreesTheTransfersLibusbForgets) {
  registered();
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  // Makes the wait inside the close fail at once, before the cancelled transfers are handed back.
  // The close must still answer 1 and free them itself.
  fail("libusb_handle_events", LIBUSB_ERROR_INTERRUPTED);
  EXPECT_EQ(kousb_close(0), 1);
  EXPECT_EQ(transfers_allocated(), 0u);
  // An error of 0 lifts the failure, so the second close can wait normally.
  fail("libusb_handle_events", 0);
  ASSERT_EQ(kousb_open_path("01:04:02"), 0);
  registered();
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  EXPECT_EQ(kousb_close(0), 1);
  EXPECT_EQ(transfers_allocated(), 0u);
  EXPECT_TRUE(calls.empty());
}

// A read that completed just before the close reaches its callback, which
// reads again: the close cancels that read too instead of waiting for it.
TEST_F(Transfers, CloseCancelsWhatCallbacksSubmitWhileItWaits) {
  registered(
      [](int user, uint8_t endpoint, const uint8_t *data, int status) {
        // The new read is submitted from inside the close, after its first round of cancelling. No
        // completion is scripted for it, so a close that merely waited would have nothing to wait
        // for.
        EXPECT_EQ(kousb_poll(0, endpoint), 0);
        return record_read(user, endpoint, data, status);
      },
      record_write);
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {7}});
  EXPECT_EQ(kousb_close(0), 1);
  // One call only: the second read was cancelled and, like other reads cancelled by a close, did
  // not reach the callback.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, Bytes{7});
  EXPECT_EQ(transfers_in_flight(), 0u);
  EXPECT_EQ(transfers_allocated(), 0u);
}

// A close from inside a device's own callback is refused; the device goes on
// working and closes normally afterwards. An idle device may be closed from
// there.
TEST_F(Transfers, CloseFromATransferCallbackIsRefusedWhileTransfersAreInFlight) {
  add(gamepad(2, {1}));
  // The second gamepad takes slot 1 and never gets a transfer, so it is the idle device that the
  // callback may close.
  ASSERT_EQ(kousb_open_path("02:01"), 1);
  static std::vector<int> results;
  results.clear();
  registered(
      [](int user, uint8_t endpoint, const uint8_t *data, int status) {
        // The only transfer of device 0 is the one whose callback is running, and it still counts
        // as in flight. Closing here would free it while libusb is using it, hence the -1.
        results.push_back(kousb_close(0));
        results.push_back(kousb_close(1));
        return record_read(user, endpoint, data, status);
      },
      record_write);
  script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {1}});
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  EXPECT_EQ(quietly([&] { poll_until_called(); }),
            "kousb_close: cannot close a device with transfers in flight from a transfer callback\n");
  EXPECT_EQ(results, (std::vector<int>{-1, 1}));
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_get_usb_descriptors(1), nullptr); }),
            "kousb_get_usb_descriptors: no such device\n");
  script(device_id, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {2}});
  ASSERT_EQ(kousb_poll(0, in_endpoint), 0);
  // The callback tries both closes again, so the refusal is printed a second time; it is captured
  // here only to keep it out of the test output. Device 1 is already closed by now.
  quietly([&] { poll_until_called(2); });
  EXPECT_EQ(calls[1].data, Bytes{2});
  EXPECT_EQ(kousb_close(0), 1);
  EXPECT_EQ(device(device_id).open_handles, 0);
}

TEST_F(Transfers, LibusbFailuresAreReportedAndFreeEverything) {
  registered();
  uint8_t data[4] = {};
  struct Case {
    const char *call;
    int error;
    std::string message;
  };
  // libusb_alloc_transfer returns a pointer, so the 1 is no error code but merely switches the
  // failure on, and the message has no error text. In the submit case a transfer has already been
  // allocated and must be freed again.
  const Case cases[] = {
      {"libusb_submit_transfer", LIBUSB_ERROR_IO,
       "submit_transfer: libusb_submit_transfer failed with error: Input/Output Error\n"},
      {"libusb_alloc_transfer", 1, "kousb_poll: libusb_alloc_transfer failed\n"},
  };
  for (const Case &c : cases) {
    fail(c.call, c.error);
    EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_poll(0, in_endpoint), -1); }), c.message);
    EXPECT_EQ(transfers_allocated(), 0u);
    // Lifted before the next case, so that each one meets a single failure.
    fail(c.call, 0);
  }
  fail("libusb_handle_events_timeout", LIBUSB_ERROR_IO);
  EXPECT_EQ(quietly([] { EXPECT_EQ(kousb_handle_events(0), -1); }),
            "kousb_handle_events: libusb_handle_events_timeout failed with error: Input/Output Error\n");
  fail("libusb_handle_events_timeout", 0);
  EXPECT_EQ(kousb_write(0, out_endpoint, data, sizeof data), 0);
  // Handling events directly runs the callback without kopoll or the timer. The single call
  // counted below is this write's: the polls that failed above did not produce any.
  EXPECT_EQ(kousb_handle_events(0), 0);
  EXPECT_EQ(calls.size(), 1u);
}

} // namespace
