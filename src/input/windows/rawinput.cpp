#include <windows.h>
#include <setupapi.h>

#include <koinput/rawinput.h>

#include "common/windows/guard.hpp"
#include "common/windows/report.hpp"
#include "input/windows/rawinput_translate.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t table_size = KOINPUT_MAX_DEVICES;
constexpr size_t key_state_size = 256;
constexpr const char *class_name = "RawInputCatcher";
constexpr const char *window_title = "RawInputMsgWindow";
constexpr USHORT usage_page_generic = 1;
constexpr USHORT usage_mouse = 2;
constexpr USHORT usage_keyboard = 6;

struct DevInfo {
  char *instance_id;
  SP_DEVINFO_DATA data;
};

// Exists only while the devices are being discovered. It grows: the set lists
// the present devices of every class, which may be many more than the 256
// keyboards and mice that the other tables hold.
struct DevInfoTable {
  HDEVINFO set = INVALID_HANDLE_VALUE;
  std::vector<DevInfo> entries;
};

struct KeyboardTable {
  rawinput_keyboard_entry entries[table_size];
  uint32_t count;
};

struct MouseTable {
  rawinput_mouse_entry entries[table_size];
  uint32_t count;
};

koinput_event_callback event_callback = nullptr;
ATOM class_atom = 0;
HWND window = nullptr;
DevInfoTable devinfos;
KeyboardTable rawinput_keyboard;
MouseTable rawinput_mouse;

int get_devinfos() {
  devinfos.set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (devinfos.set == INVALID_HANDLE_VALUE) {
    report_last_error("SetupDiGetClassDevs");
    return -1;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInfo(devinfos.set, index, &data) != TRUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) {
        break;
      }
      report_last_error("SetupDiEnumDeviceInfo");
      // A set that is not valid fails the same way for every index.
      if (error == ERROR_INVALID_HANDLE) {
        break;
      }
      continue;
    }
    DWORD size = 0;
    if (SetupDiGetDeviceInstanceIdA(devinfos.set, &data, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      report_last_error("SetupDiGetDeviceInstanceId");
      continue;
    }
    devinfos.entries.reserve(devinfos.entries.size() + 1); // the entry cannot fail once the id is made
    char *instance_id = static_cast<char *>(std::malloc(size));
    if (instance_id == nullptr) {
      report_failed("malloc");
      continue;
    }
    if (SetupDiGetDeviceInstanceIdA(devinfos.set, &data, instance_id, size, nullptr) != TRUE) {
      report_last_error("SetupDiGetDeviceInstanceId");
      std::free(instance_id);
      continue;
    }
    devinfos.entries.push_back(DevInfo{instance_id, data});
  }
  return 0;
}

void release_devinfos() {
  if (devinfos.set != INVALID_HANDLE_VALUE) {
    SetupDiDestroyDeviceInfoList(devinfos.set);
    devinfos.set = INVALID_HANDLE_VALUE;
  }
  for (DevInfo &entry : devinfos.entries) {
    std::free(entry.instance_id);
  }
  devinfos.entries.clear();
}

// The device's description, a heap string that the caller owns, or null.
char *get_dev_name_by_instance(const char *instance_id) {
  for (DevInfo &entry : devinfos.entries) {
    if (_stricmp(entry.instance_id, instance_id) != 0) {
      continue;
    }
    DWORD size = 0;
    if (SetupDiGetDeviceRegistryPropertyA(devinfos.set, &entry.data, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &size) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      report_last_error("SetupDiGetDeviceRegistryProperty");
      return nullptr;
    }
    auto *name = static_cast<char *>(std::malloc(size));
    if (name == nullptr) {
      report_failed("malloc");
      return nullptr;
    }
    if (SetupDiGetDeviceRegistryPropertyA(devinfos.set, &entry.data, SPDRP_DEVICEDESC, nullptr,
                                          reinterpret_cast<PBYTE>(name), size, nullptr) != TRUE) {
      report_last_error("SetupDiGetDeviceRegistryProperty");
      std::free(name);
      return nullptr;
    }
    return name;
  }
  return nullptr;
}

void add_mouse(HANDLE device, char *name) {
  if (rawinput_mouse.count == table_size) {
    report_message("no room for another mouse", koreport::Where::in("init_device"));
    std::free(name);
    return;
  }
  rawinput_mouse.entries[rawinput_mouse.count++] = rawinput_mouse_entry{device, name};
}

void add_keyboard(HANDLE device, char *name) {
  if (rawinput_keyboard.count == table_size) {
    report_message("no room for another keyboard", koreport::Where::in("init_device"));
    std::free(name);
    return;
  }
  auto *key_state = static_cast<uint8_t *>(std::calloc(key_state_size, 1));
  if (key_state == nullptr) {
    report_failed("calloc", koreport::Where::in("init_device"));
    std::free(name);
    return;
  }
  rawinput_keyboard.entries[rawinput_keyboard.count++] = rawinput_keyboard_entry{device, name, key_state};
}

void init_device(const RAWINPUTDEVICELIST &listed) {
  if (listed.dwType != RIM_TYPEMOUSE && listed.dwType != RIM_TYPEKEYBOARD) {
    return;
  }
  UINT length = 0;
  if (GetRawInputDeviceInfoA(listed.hDevice, RIDI_DEVICENAME, nullptr, &length) == static_cast<UINT>(-1)) {
    report_last_error("GetRawInputDeviceInfo");
    return;
  }
  auto *raw_name = static_cast<char *>(std::calloc(length + 1, 1));
  if (raw_name == nullptr) {
    report_failed("calloc");
    return;
  }
  if (GetRawInputDeviceInfoA(listed.hDevice, RIDI_DEVICENAME, raw_name, &length) == static_cast<UINT>(-1)) {
    report_last_error("GetRawInputDeviceInfo");
    std::free(raw_name);
    return;
  }
  if (rawinput_is_remote_desktop(raw_name)) {
    std::free(raw_name);
    return;
  }
  char *name = get_dev_name_by_instance(rawinput_name_to_instance_id(raw_name));
  std::free(raw_name);
  if (name == nullptr) {
    return;
  }
  if (listed.dwType == RIM_TYPEMOUSE) {
    add_mouse(listed.hDevice, name);
  } else {
    add_keyboard(listed.hDevice, name);
  }
}

// Raw input's present devices, in `list` (freed by the caller); false, after
// a report in the caller's name, when raw input cannot list them.
bool list_raw_devices(RAWINPUTDEVICELIST *&list, UINT &listed, koreport::Where where = {}) {
  list = nullptr;
  listed = 0;
  UINT count = 0;
  if (GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)) == static_cast<UINT>(-1)) {
    report_last_error("GetRawInputDeviceList", where);
    return false;
  }
  if (count == 0) {
    return true;
  }
  list = static_cast<RAWINPUTDEVICELIST *>(std::calloc(count, sizeof(RAWINPUTDEVICELIST)));
  if (list == nullptr) {
    report_failed("calloc", where);
    return false;
  }
  listed = GetRawInputDeviceList(list, &count, sizeof(RAWINPUTDEVICELIST));
  if (listed == static_cast<UINT>(-1)) {
    report_last_error("GetRawInputDeviceList", where);
    std::free(list);
    list = nullptr;
    listed = 0;
    return false;
  }
  return true;
}

// False when raw input cannot list its devices.
bool init_devices() {
  RAWINPUTDEVICELIST *list = nullptr;
  UINT listed = 0;
  if (!list_raw_devices(list, listed, koreport::Where::in("rawinput_init"))) {
    return false;
  }
  for (UINT i = 0; i < listed; ++i) {
    init_device(list[i]);
  }
  std::free(list);
  return true;
}

void release(rawinput_keyboard_entry &entry) {
  std::free(entry.name);
  std::free(entry.key_state);
  entry = rawinput_keyboard_entry{};
}

void release(rawinput_mouse_entry &entry) {
  std::free(entry.name);
  entry = rawinput_mouse_entry{};
}

// Keeps the entries whose device raw input still lists, in their order, and
// releases the others with a report naming them as `kind`.
template <class Table> void keep_listed(Table &table, const char *kind, const RAWINPUTDEVICELIST *list, UINT listed) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < table.count; ++i) {
    auto &entry = table.entries[i];
    const HANDLE device = entry.device;
    if (std::any_of(list, list + listed, [device](const RAWINPUTDEVICELIST &present) { return present.hDevice == device; })) {
      std::swap(table.entries[kept++], entry);
      continue;
    }
    report_format(koreport::Where::in("init_event_queue"), "the %s %s is gone", kind, entry.name);
    release(entry);
  }
  table.count = kept;
}

// Leaves out, with a report, the keyboards and mice that went away between
// their discovery and the registration: raw input lists only the devices
// that are there. The numbers of those that stay close up. False when raw
// input cannot list its devices.
bool drop_departed_devices() {
  RAWINPUTDEVICELIST *list = nullptr;
  UINT listed = 0;
  if (!list_raw_devices(list, listed, koreport::Where::in("init_event_queue"))) {
    return false;
  }
  keep_listed(rawinput_keyboard, "keyboard", list, listed);
  keep_listed(rawinput_mouse, "mouse", list, listed);
  std::free(list);
  return true;
}

template <class Table> void empty(Table &table) {
  for (uint32_t i = 0; i < table.count; ++i) {
    release(table.entries[i]);
  }
  table.count = 0;
}

void empty_tables() {
  empty(rawinput_keyboard);
  empty(rawinput_mouse);
}

// Dispatches every message queued for `from`. PeekMessage leaves the last
// error alone when the queue is merely empty; one that it sets says why a
// message could not be taken: false then, and what was not taken stays queued.
bool pump_messages(HWND from) {
  MSG msg;
  SetLastError(ERROR_SUCCESS);
  while (PeekMessageA(&msg, from, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    SetLastError(ERROR_SUCCESS);
  }
  return GetLastError() == ERROR_SUCCESS;
}

// Window, class and tables go; what the window still had queued is dispatched first.
void close_event_queue() {
  if (window != nullptr) {
    DestroyWindow(window);
    pump_messages(window);
    window = nullptr;
  }
  if (class_atom != 0) {
    UnregisterClassA(class_name, GetModuleHandleA(nullptr));
    class_atom = 0;
  }
  empty_tables();
}

LRESULT CALLBACK wminput_handler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    return 0;
  }
  if (message == WM_INPUT) {
    const auto input = reinterpret_cast<HRAWINPUT>(lparam);
    UINT size = 0;
    GetRawInputData(input, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER));
    if (size != 0) {
      // Keyboard and mouse records fit in a RAWINPUT: a key or a motion
      // takes no allocation on its way to the callback.
      RAWINPUT local;
      auto *record = size <= sizeof local ? &local : static_cast<RAWINPUT *>(std::malloc(size));
      if (record == nullptr) {
        report_failed("malloc");
      } else {
        if (GetRawInputData(input, RID_INPUT, record, &size, sizeof(RAWINPUTHEADER)) == size) {
          rawinput_translate(record, size, rawinput_keyboard.entries, rawinput_keyboard.count, rawinput_mouse.entries,
                             rawinput_mouse.count, event_callback);
        }
        if (record != &local) {
          std::free(record);
        }
      }
    }
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

// The window that receives the input, registered for it. 0, or -1 after a
// report with the window, its class and the tables gone: a source without
// its window would never deliver anything.
int init_event_queue() {
  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = wminput_handler;
  window_class.hInstance = instance;
  window_class.lpszClassName = class_name;
  const auto failed = [](const char *call) {
    report_last_error(call, koreport::Where::in("init_event_queue"));
    close_event_queue();
    return -1;
  };
  class_atom = RegisterClassExA(&window_class);
  if (class_atom == 0) {
    return failed("RegisterClassEx");
  }
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  window = CreateWindowExA(0, class_name, window_title, WS_POPUP | WS_VISIBLE | WS_SYSMENU, cursor.x, cursor.y, 1, 1,
                           nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return failed("CreateWindow");
  }
  const RAWINPUTDEVICE devices[] = {
      {usage_page_generic, usage_mouse, RIDEV_NOLEGACY, window},
      {usage_page_generic, usage_keyboard, RIDEV_NOLEGACY, window},
  };
  if (!RegisterRawInputDevices(devices, 2, sizeof(RAWINPUTDEVICE))) {
    return failed("RegisterRawInputDevices");
  }
  if (!drop_departed_devices()) {
    rawinput_quit();
    return -1;
  }
  ShowWindow(window, SW_SHOW);
  return 0;
}

} // namespace

extern "C" int rawinput_init(koinput_event_callback callback) try {
  if (callback == nullptr) {
    report_message("callback is NULL");
    return -1;
  }
  // A second start replaces the first instead of leaking its window, class and names.
  if (window != nullptr || class_atom != 0 || rawinput_keyboard.count != 0 || rawinput_mouse.count != 0) {
    rawinput_quit();
  }
  event_callback = callback;
  if (get_devinfos() != 0) {
    return -1;
  }
  const bool listed = init_devices();
  release_devinfos();
  if (!listed) {
    empty_tables();
    return -1;
  }
  return init_event_queue();
} catch (...) {
  release_devinfos();
  return entry_failure(-1);
}

extern "C" const char *rawinput_keyboard_name(uint32_t index) {
  return index < rawinput_keyboard.count ? rawinput_keyboard.entries[index].name : nullptr;
}

extern "C" const char *rawinput_mouse_name(uint32_t index) {
  return index < rawinput_mouse.count ? rawinput_mouse.entries[index].name : nullptr;
}

extern "C" int rawinput_poll(void) {
  // Without a window this takes every message of the thread.
  if (!pump_messages(window)) {
    report_last_error("PeekMessage");
    return -1;
  }
  return 0;
}

extern "C" void rawinput_quit(void) {
  const RAWINPUTDEVICE devices[] = {
      {usage_page_generic, usage_mouse, RIDEV_REMOVE, nullptr},
      {usage_page_generic, usage_keyboard, RIDEV_REMOVE, nullptr},
  };
  RegisterRawInputDevices(devices, 2, sizeof(RAWINPUTDEVICE));
  close_event_queue();
}
