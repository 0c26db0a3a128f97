// hid.dll over hidraw: the attributes and capabilities of an open HID
// device, read from the sysfs entry of its node.
#include "address_registry.hpp"
#include "errors.hpp"
#include "guard.hpp"
#include "hidraw.hpp"
#include "overlapped.hpp"

#include <hidsdi.h>

#include <memory>
#include <optional>

// Holds its own copy of the capabilities, so HidP_GetCaps needs neither the device handle nor
// sysfs.
struct _HIDP_PREPARSED_DATA {
  koplatform::HidDescriptorCaps caps;
};

namespace koplatform {
namespace {

// Allocated once and never deleted, so calls made during static destruction still find the
// registry.
AddressRegistry<_HIDP_PREPARSED_DATA> &preparsed_data() {
  static auto *instance = new AddressRegistry<_HIDP_PREPARSED_DATA>;
  return *instance;
}

// The sysfs record of the HID device behind a handle.
std::optional<HidSysfsDevice> open_hid_device(HANDLE handle) {
  // The shared reference keeps the File from being freed while its descriptor is in use, even if
  // another thread closes the handle.
  const auto file = handle_get_as<File>(handle);
  return file ? hidraw_device_of(file->descriptor()) : std::nullopt;
}

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" {

void NTAPI HidD_GetHidGuid(LPGUID guid) {
  if (guid != nullptr) {
    *guid = hid_interface_guid;
  }
}

BOOLEAN NTAPI HidD_GetAttributes(HANDLE handle, PHIDD_ATTRIBUTES attributes) try {
  if (attributes == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto device = open_hid_device(handle);
  // No error is set here: for a handle that is not a File, handle_get_as has already set
  // ERROR_INVALID_HANDLE.
  if (!device) {
    return FALSE;
  }
  // Written only once the lookup has succeeded, so a failure leaves the caller's structure
  // untouched.
  attributes->Size = sizeof(HIDD_ATTRIBUTES);
  attributes->VendorID = device->vendor;
  attributes->ProductID = device->product;
  attributes->VersionNumber = device->version;
  return TRUE;
} catch (...) { return win32_failure(BOOLEAN{FALSE}); }

// The registry owns the result until HidD_FreePreparsedData; closing the device handle does not
// release it. *data is assigned last, so it keeps its old value on failure.
BOOLEAN NTAPI HidD_GetPreparsedData(HANDLE handle, PHIDP_PREPARSED_DATA *data) try {
  if (data == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto device = open_hid_device(handle);
  if (!device) {
    return FALSE;
  }
  const auto caps = hidraw_caps(*device);
  if (!caps) {
    return FALSE;
  }
  *data = preparsed_data().insert(std::make_unique<_HIDP_PREPARSED_DATA>(_HIDP_PREPARSED_DATA{*caps}));
  return TRUE;
} catch (...) { return win32_failure(BOOLEAN{FALSE}); }

BOOLEAN NTAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) try {
  // A pointer that the registry does not hold gives FALSE with ERROR_INVALID_PARAMETER.
  return preparsed_data().erase(data) ? TRUE : fail(ERROR_INVALID_PARAMETER);
} catch (...) { return win32_failure(BOOLEAN{FALSE}); }

NTSTATUS NTAPI HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) try {
  // The pointer is looked up in the registry before anything is read through it.
  const _HIDP_PREPARSED_DATA *parsed = preparsed_data().find(data);
  if (parsed == nullptr || caps == nullptr) {
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
  }
  *caps = HIDP_CAPS{};
  // Members not assigned here keep the zero from the reset above.
  caps->Usage = parsed->caps.usage;
  caps->UsagePage = parsed->caps.usage_page;
  caps->InputReportByteLength = parsed->caps.input_length;
  caps->OutputReportByteLength = parsed->caps.output_length;
  caps->FeatureReportByteLength = parsed->caps.feature_length;
  caps->NumberLinkCollectionNodes = parsed->caps.collections;
  return HIDP_STATUS_SUCCESS;
} catch (...) { return win32_failure(HIDP_STATUS_INVALID_PREPARSED_DATA); }

} // extern "C"
