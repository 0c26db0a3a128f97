// SetupAPI over a fixture sysfs: the HID interface class with Windows-style
// interface paths, and the all-classes listing with instance ids and
// descriptions that the raw-input source looks devices up by. hid.dll's
// attributes and capabilities of open handles.
#include "platform/linux/input_ids.hpp"
#include "support/hid_fixture.hpp"

#include <hidsdi.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks device listing and HID queries by laying out a small device tree in a fixture, asking
// about it through Win32 calls and comparing paths, ids, sizes and last errors. The listing tests
// open a set, walk it by index until the call fails, and destroy it; the walking helpers carry
// expectations of their own, so a fault in a walk fails the test that called them. The handle
// tests open a node first and then ask for its attributes or preparsed data. Last errors are read
// straight after the call that set them, before another call can replace them.
GUID hid_guid() {
  GUID guid;
  HidD_GetHidGuid(&guid);
  return guid;
}

// The interface paths of a HID interface set, in set order, fetched the way
// callers do: ask for the size, then read into a buffer of that size.
std::vector<std::string> interface_paths(HDEVINFO set) {
  const GUID guid = hid_guid();
  std::vector<std::string> paths;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data); ++index) {
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The structure ends in a text of variable length, so the room comes from the size just asked
    // for, not from sizeof.
    std::vector<std::byte> buffer(required);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(buffer.data());
    // SetupAPI wants the size of the fixed structure here, not that of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // One byte too few is refused just as no buffer is, and required must still hold the full size
    // afterwards, because the next call passes it on.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    // The size counts the header up to DevicePath, the text and its NUL: with DevicePath at offset
    // 4, a path of 72 characters needs 4 + 72 + 1 = 77 bytes.
    EXPECT_EQ(required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + strlen(detail->DevicePath) + 1);
    paths.emplace_back(detail->DevicePath);
  }
  // A bad set would also end the loop at index 0 and give an empty list; this error is what tells
  // a finished walk from a failed one.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  return paths;
}

// Instance id -> description of every member of an all-classes set.
std::map<std::string, std::string> all_devices() {
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  std::map<std::string, std::string> devices;
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index) {
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &data, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::string id(size, '\0');
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id.data(), size, nullptr));
    // The size counts the closing NUL, which would make the key differ from a plain string:
    // "HID\VID_28DE&PID_1142&MI_01\hidraw2" has 35 characters and a size of 36.
    id.resize(size - 1);
    DWORD type = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, &type, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::string description(size, '\0');
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, &type,
                                                  reinterpret_cast<BYTE *>(description.data()), size, nullptr));
    EXPECT_EQ(type, REG_SZ);
    description.resize(size - 1);
    // Members with the same instance id would share one entry, the later description replacing the
    // earlier.
    devices[id] = description;
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return devices;
}

// The set is ordered by node number, not by the order of adding (3, 0, 12) nor by text, which
// would put hidraw12 before hidraw3.
TEST(SetupApi, HidInterfacesCarryIdsInterfaceNumberAndNode) {
  kotest::HidFixture fixture;
  fixture.add_hid(
      3, {.vendor = 0x28de, .product = 0x1142, .interface_number = 2, .descriptor = kotest::vendor_descriptor(64, 64)});
  // An interface number of -1 stands for none: the path then has no mi part at all.
  fixture.add_hid(
      0, {.vendor = 0x057e, .product = 0x2009, .interface_number = -1, .descriptor = kotest::vendor_descriptor(8, 0)});
  // Interface 10 shows that the mi part is two hexadecimal digits, mi_0a and not mi_10.
  fixture.add_hid(
      12, {.vendor = 0x28de, .product = 0x1102, .interface_number = 10, .descriptor = kotest::vendor_descriptor(8, 8)});
  const GUID guid = hid_guid();
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_EQ(
      interface_paths(set),
      (std::vector<std::string>{"\\\\?\\hid#vid_057e&pid_2009#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                                "\\\\?\\hid#vid_28de&pid_1142&mi_02#hidraw3#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                                "\\\\?\\hid#vid_28de&pid_1102&mi_0a#hidraw12#{4d1e55b2-f16f-11cf-88cb-001111000030}"}));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// Of the three nodes laid out, hidraw1 is unplugged and hidraw7 has no ids, so only hidraw0 is
// left to count.
TEST(SetupApi, InterfaceSetsOfOtherClassesAreEmptyAndUnplugDropsADevice) {
  kotest::HidFixture fixture;
  fixture.add_hid(0, {.descriptor = kotest::vendor_descriptor(8, 8)});
  kotest::HidDevice &gone = fixture.add_hid(1, {.descriptor = kotest::vendor_descriptor(8, 8)});
  // A hidraw node whose HID device says nothing of its ids is not listed.
  fixture.write_file("sys/class/hidraw/hidraw7/device/uevent", {});
  gone.unplug();
  const GUID guid = hid_guid();
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_EQ(interface_paths(set).size(), 1u);
  SetupDiDestroyDeviceInfoList(set);

  GUID other = guid;
  // Flipping the lowest bit turns 4d1e55b2 into 4d1e55b3, a class that differs from HID's as
  // little as possible. The set must still be a good one: interface_paths expects its walk to end
  // with ERROR_NO_MORE_ITEMS.
  other.Data1 ^= 1;
  set = SetupDiGetClassDevsA(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_TRUE(interface_paths(set).empty());
  SetupDiDestroyDeviceInfoList(set);
}

// The HID device's instance id is spelled out here, with its ids in upper case and its node name
// in lower case, unlike the all lower case interface path.
TEST(SetupApi, AllClassesListEvdevAndHidDevicesUnderTheirInstanceIds) {
  kotest::HidFixture fixture;
  fixture.add_input(3, "Logitech USB Keyboard", 0x046d, 0xc31c);
  fixture.add_input(11, "USB Optical Mouse", 0x0461, 0x4d81);
  fixture.add_hid(2, {.vendor = 0x28de,
                      .product = 0x1142,
                      .interface_number = 1,
                      .name = "Valve Steam Controller",
                      .descriptor = kotest::vendor_descriptor(64, 64)});
  const auto devices = all_devices();
  EXPECT_EQ(devices, (std::map<std::string, std::string>{
                         {koplatform::input_instance_id(3, 0x046d, 0xc31c), "Logitech USB Keyboard"},
                         {koplatform::input_instance_id(11, 0x0461, 0x4d81), "USB Optical Mouse"},
                         {"HID\\VID_28DE&PID_1142&MI_01\\hidraw2", "Valve Steam Controller"}}));
  // The enumerator keeps one bus.
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, "input", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  // Index 1 is there and index 2 is not, so the set has exactly two members: the two input
  // devices, without the HID one.
  EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 1, &data));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &data));
  SetupDiDestroyDeviceInfoList(set);
}

// What stands where a folder was: a plain file.
void replace_with_file(const std::string &path) {
  // The folder has to go first: fopen cannot open a directory for writing, and fclose must not be
  // given the null it would return.
  std::filesystem::remove_all(path);
  std::fclose(std::fopen(path.c_str(), "w"));
}

// A class folder that is missing holds no devices; one that cannot be read,
// or a device link that leads nowhere it can follow, fails the listing rather
// than hiding the devices.
TEST(SetupApi, AClassFolderOrDeviceLinkThatCannotBeFollowedFailsTheListing) {
  struct Case {
    const char *what;
    DWORD flags;
    // A plain function pointer, so the lambdas cannot capture anything; the root of the case's
    // fixture comes in as the argument.
    void (*lay_out)(const std::string &root);
    DWORD error; // ERROR_SUCCESS: listed, without devices
  };
  const Case cases[] = {
      {"no hidraw class", DIGCF_DEVICEINTERFACE,
       [](const std::string &root) { std::filesystem::remove_all(root + "/sys/class/hidraw"); }, ERROR_SUCCESS},
      {"hidraw class is a file", DIGCF_DEVICEINTERFACE,
       [](const std::string &root) { replace_with_file(root + "/sys/class/hidraw"); }, ERROR_PATH_NOT_FOUND},
      {"hidraw link loops", DIGCF_DEVICEINTERFACE,
       [](const std::string &root) {
         // The target is relative to the link's own folder, so the link names itself and following
         // it never ends.
         std::filesystem::create_directory_symlink("hidraw4", root + "/sys/class/hidraw/hidraw4");
       },
       ERROR_PATH_NOT_FOUND},
      {"input class is a file", DIGCF_ALLCLASSES,
       [](const std::string &root) { replace_with_file(root + "/sys/class/input"); }, ERROR_PATH_NOT_FOUND},
  };
  const GUID guid = hid_guid();
  for (const Case &c : cases) {
    // Each case gets a fixture of its own, since lay_out removes or replaces folders that the next
    // case needs whole.
    kotest::HidFixture fixture;
    c.lay_out(fixture.root());
    // Cleared so that a code left by the case before cannot pass for this one's.
    SetLastError(ERROR_SUCCESS);
    HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | c.flags);
    if (c.error == ERROR_SUCCESS) {
      ASSERT_NE(set, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_TRUE(interface_paths(set).empty()) << c.what;
      SetupDiDestroyDeviceInfoList(set);
    } else {
      EXPECT_EQ(set, INVALID_HANDLE_VALUE) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
}

// Each refusal is provoked alone, with the other arguments good, so that the error can only come
// from the one thing that is wrong.
TEST(SetupApi, RefusesBadSetsRecordsAndArguments) {
  kotest::HidFixture fixture;
  fixture.add_input(0, "Keyboard", 1, 2);
  // With neither a class nor DIGCF_ALLCLASSES the call has nothing to select by.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HDEVINFO first = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  HDEVINFO second = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
  SP_DEVINFO_DATA data{};
  // The size of the structure less one: a record whose cbSize is not exact is refused before
  // anything is listed.
  data.cbSize = sizeof data - 1;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(first, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  data.cbSize = sizeof data;
  // The calls below need a filled record, so the test stops here if there is none.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(first, 0, &data));
  char id[64];
  // A record belongs to the set that gave it.
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(second, &data, id, sizeof id, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(first, &data, 1 /* SPDRP_HARDWAREID */, nullptr,
                                                 reinterpret_cast<BYTE *>(id), sizeof id, nullptr));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(first));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(second));
  // Destroying a set twice is an error to report, not a crash, and a destroyed set can no longer
  // be walked either, though the record's cbSize is right by now.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(first, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

struct Ids {
  USHORT vendor, product, version;
  bool operator==(const Ids &) const = default;
};

// The ids HidD_GetAttributes gives, or nothing when it fails.
std::optional<Ids> ids_of(HANDLE handle) {
  HIDD_ATTRIBUTES attributes{};
  // Size tells the call which structure it is given, so it is set before the call.
  attributes.Size = sizeof attributes;
  if (!HidD_GetAttributes(handle, &attributes)) {
    // No other Win32 call comes between the failure and this return, so callers can still read the
    // last error.
    return std::nullopt;
  }
  return Ids{attributes.VendorID, attributes.ProductID, attributes.VersionNumber};
}

// Opens by interface path or by file name. OPEN_EXISTING makes a missing node fail instead of
// creating a file, and the caller closes the handle.
HANDLE open_device(const std::string &path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

TEST(HidD, AttributesAndCapsOfAnOpenDevice) {
  kotest::HidFixture fixture;
  fixture.add_hid(6, {.vendor = 0x28de,
                      .product = 0x1102,
                      .version = 0x0133,
                      .interface_number = 1,
                      .descriptor = kotest::vendor_descriptor(64, 32, 1)});
  HANDLE handle = open_device("\\\\?\\hid#vid_28de&pid_1102&mi_01#hidraw6#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ids_of(handle), (Ids{0x28de, 0x1102, 0x0133}));
  PHIDP_PREPARSED_DATA data = nullptr;
  ASSERT_TRUE(HidD_GetPreparsedData(handle, &data));
  HIDP_CAPS caps;
  // Filled with ones so that the zeros expected below must have been written by HidP_GetCaps and
  // not merely left there.
  std::memset(&caps, 0xFF, sizeof caps);
  ASSERT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(caps.UsagePage, 0xFF00);
  EXPECT_EQ(caps.Usage, 1);
  // Lengths count the report id byte in front of the payload: 64 + 1 = 65 for input, 32 + 1 = 33
  // for output. A kind without reports has length 0, not 1.
  EXPECT_EQ(caps.InputReportByteLength, 65);
  EXPECT_EQ(caps.OutputReportByteLength, 33);
  EXPECT_EQ(caps.FeatureReportByteLength, 0);
  EXPECT_EQ(caps.NumberLinkCollectionNodes, 1);
  EXPECT_EQ(caps.NumberInputValueCaps, 0);
  EXPECT_TRUE(HidD_FreePreparsedData(data));
  // Freed data is no longer data.
  EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
  // Freeing the same data again fails and does no harm, as with sets destroyed twice.
  EXPECT_FALSE(HidD_FreePreparsedData(data));
  EXPECT_TRUE(CloseHandle(handle));
  // A closed handle is no device.
  EXPECT_FALSE(ids_of(handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Three handles that all open but fail later, each with its own error: a plain file, a node whose
// descriptor cannot be parsed, and a node unplugged while open.
TEST(HidD, FilesThatAreNotHidDevicesAndDevicesThatWentAway) {
  kotest::HidFixture fixture;
  const std::string plain = fixture.root() + "/dev/plain";
  std::fclose(std::fopen(plain.c_str(), "w"));
  HANDLE file = open_device(plain);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ids_of(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(file);

  kotest::HidDevice &device = fixture.add_hid(0, {.descriptor = kotest::vendor_descriptor(8, 8)});
  // The kernel would not have bound a device with this descriptor.
  fixture.add_hid(1, {.descriptor = {0x05, 0x01, 0xA1, 0x01}});
  // Opened before the unplug below, because the test is about a handle that outlives its device.
  HANDLE gone = open_device(fixture.root() + "/dev/hidraw0");
  HANDLE broken = open_device(fixture.root() + "/dev/hidraw1");
  ASSERT_NE(gone, INVALID_HANDLE_VALUE);
  ASSERT_NE(broken, INVALID_HANDLE_VALUE);
  PHIDP_PREPARSED_DATA data = nullptr;
  EXPECT_FALSE(HidD_GetPreparsedData(broken, &data));
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  device.unplug();
  EXPECT_FALSE(ids_of(gone));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(gone);
  CloseHandle(broken);
}

// The node's name says nothing about hidraw, so the ids can only be found through its major and
// minor number.
TEST(HidD, DeviceNodesAreFoundByTheirDeviceNumber) {
  kotest::HidFixture fixture;
  fixture.add_hid(
      9, {.vendor = 0x046d, .product = 0xc21d, .version = 0x4001, .descriptor = kotest::vendor_descriptor(8, 8)});
  // A character node under another name, with /dev/null's number, linked
  // from sys/dev/char to hidraw9's class entry as the kernel links real nodes.
  const std::string node = fixture.root() + "/dev/renamed";
  // Making character nodes usually takes privileges that a test run may lack; the test is then
  // skipped, not failed.
  if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no character nodes can be made here";
  }
  const std::string link = fixture.root() + "/sys/dev/char/1:3";
  std::filesystem::create_directories(fixture.root() + "/sys/dev/char");
  // The target is read from sys/dev/char, so two steps up lead to sys and on to
  // class/hidraw/hidraw9.
  std::filesystem::create_directory_symlink("../../class/hidraw/hidraw9", link);
  HANDLE handle = open_device(node);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ids_of(handle), (Ids{0x046d, 0xc21d, 0x4001}));
  // The device number no longer names a device: it went away.
  std::filesystem::remove(link);
  // The same handle gave ids a moment ago: they are looked up at each call, not kept from the
  // opening.
  EXPECT_FALSE(ids_of(handle));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
  CloseHandle(handle);
}

} // namespace
