/*
 * Replaces libusb for tests by defining its C functions over simulated devices. A test adds
 * devices and scripts completions per endpoint, and the code under test then uses the ordinary
 * libusb calls. A submitted transfer waits in State::flight until an event handling call runs
 * deliver, which asks complete whether it can end, removes it and calls its callback. Synchronous
 * and asynchronous control requests meet in control. Calls that break the rules of the interface
 * are counted by misuse, and reset refuses while handles, transfers or device lists are held. The
 * shared State has no lock.
 */
#include "doubles/fake_libusb.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

// libusb's opaque types, as this double knows them.
struct libusb_context {
  int unused;
};
// The id is the index into State::devices, which is how simulated gets from the opaque pointer
// back to the device. refs goes up when a device list is made and down when it is freed with
// unref; no device is destroyed by it here.
struct libusb_device {
  int id;
  int refs;
};
struct libusb_device_handle {
  libusb_device *device;
};

namespace fake_libusb {
namespace {

// Callers hold pointers to the device member, so each Simulated lives in its own allocation and
// keeps its address when State::devices grows.
struct Simulated {
  Device state;
  libusb_device device;
};

// The parsed configuration handed out by libusb_get_config_descriptor.
struct Parsed {
  // config points into the two vectors, so they must not be resized once the pointers are set. The
  // address of config is also the key in State::parsed.
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<libusb_interface_descriptor> alt_settings;
};

struct Submitted {
  libusb_transfer *transfer;
  // Set by libusb_cancel_transfer; the transfer stays in flight until the next event handling ends
  // it as cancelled.
  bool cancelled;
};

// kousb's initialiser calls libusb_init before this file's static objects
// exist, and its finaliser runs after they are gone: the state is built on
// first use and never destroyed.
struct State {
  std::vector<std::unique_ptr<Simulated>> devices;
  // Live handles by address, so a closed handle is recognised without reading its freed memory.
  std::set<libusb_device_handle *> handles;
  std::set<libusb_device **> lists;
  std::map<const libusb_config_descriptor *, std::unique_ptr<Parsed>> parsed;
  std::set<libusb_transfer *> allocated;
  // Kept in order of submission, so two transfers on one endpoint take its scripted completions in
  // that order.
  std::vector<Submitted> flight;
  // Errors by function name, used for a device only when its own spec has no entry for that
  // function.
  std::map<std::string, int> failures;
  libusb_context *context = nullptr;
  int misuses = 0;
  int hopeless_waits = 0;
  int polls = 0; // non-blocking event handling calls
};

State &state() {
  static State *const instance = new State;
  return *instance;
}

void misuse(const char *what) {
  std::fprintf(stderr, "fake libusb: misuse: %s\n", what);
  ++state().misuses;
}

Simulated &simulated(libusb_device *device) { return *state().devices.at(static_cast<size_t>(device->id)); }

// The device of a live handle, or null (a misuse) for a closed one.
Simulated *of_handle(libusb_device_handle *handle, const char *call) {
  if (state().handles.count(handle) == 0) {
    misuse(call);
    return nullptr;
  }
  return &simulated(handle->device);
}

// The error a call is scripted to return, 0 when it should work. An unplugged
// device fails every call that would reach it; what libusb keeps in memory
// (descriptor, device of a handle) still works.
int failure(const Simulated *device, const char *call, bool reaches_device = true) {
  if (device != nullptr) {
    // Being unplugged wins over scripted errors, and the device's own entry wins over the one for
    // all devices. A device entry of 0 therefore lets the call work on that device while it fails
    // on the others.
    if (reaches_device && device->state.unplugged) {
      return LIBUSB_ERROR_NO_DEVICE;
    }
    if (const auto found = device->state.spec.failures.find(call); found != device->state.spec.failures.end()) {
      return found->second;
    }
  }
  const auto found = state().failures.find(call);
  return found != state().failures.end() ? found->second : 0;
}

// The device of a live handle, and the error the call is to return (0: none).
int begin_call(libusb_device_handle *handle, const char *call, Simulated *&device) {
  // device is null when the handle is not live, so callers may use it only after checking that the
  // result is 0.
  device = of_handle(handle, call);
  return device == nullptr ? int{LIBUSB_ERROR_INVALID_PARAM} : failure(device, call);
}

// USB sends the low byte first: the bytes 34 12 give 0x1234.
uint16_t le16(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// A descriptor request, answered from the device's descriptor bytes.
int get_descriptor(Simulated &device, const Request &request, uint8_t *data) {
  const Bytes *reply = nullptr;
  const DeviceSpec &spec = device.state.spec;
  // The high byte of value is the descriptor type and the low byte its index: 0x0302 asks for
  // string descriptor 2.
  const uint8_t type = static_cast<uint8_t>(request.value >> 8);
  const uint8_t index = static_cast<uint8_t>(request.value);
  // Scripted failures are looked up by the whole value, so one string index can fail while the
  // others work.
  if (const auto failed = spec.descriptor_failures.find(request.value); failed != spec.descriptor_failures.end()) {
    return failed->second;
  }
  // Device, configuration and string descriptors are asked of the device itself. Report
  // descriptors are asked of an interface, whose number is in index.
  if (request.request_type == LIBUSB_ENDPOINT_IN) {
    if (type == LIBUSB_DT_DEVICE) {
      reply = &spec.device;
    } else if (type == LIBUSB_DT_CONFIG && index < spec.configurations.size()) {
      reply = &spec.configurations[index];
    } else if (type == LIBUSB_DT_STRING && spec.strings.count(index) != 0) {
      reply = &spec.strings.at(index);
    }
  } else if (type == LIBUSB_DT_REPORT && spec.reports.count(static_cast<uint8_t>(request.index)) != 0) {
    reply = &spec.reports.at(static_cast<uint8_t>(request.index));
  }
  if (reply == nullptr) {
    // A device stalls a request for a descriptor it does not have, and libusb reports that stall
    // as a pipe error.
    return LIBUSB_ERROR_PIPE;
  }
  size_t count = std::min<size_t>(reply->size(), request.length);
  // Only requests of exactly 255 bytes are cut further, so a test can have the device answer a
  // long request short. With a 20-byte string and long_request_reply 4, length 255 yields 4 bytes
  // and length 20 yields all 20.
  if (request.length == 255) {
    count = std::min(count, spec.long_request_reply);
  }
  std::copy_n(reply->begin(), count, data);
  return static_cast<int>(count);
}

// Indexed by libusb_transfer_status for synchronous results, and searched the other way in
// complete to turn an error back into a status. The order must follow libusb's enum.
constexpr int transfer_errors[] = {
    /* COMPLETED */ 0,
    /* ERROR */ LIBUSB_ERROR_IO,
    /* TIMED_OUT */ LIBUSB_ERROR_TIMEOUT,
    /* CANCELLED */ LIBUSB_ERROR_INTERRUPTED,
    /* STALL */ LIBUSB_ERROR_PIPE,
    /* NO_DEVICE */ LIBUSB_ERROR_NO_DEVICE,
    /* OVERFLOW */ LIBUSB_ERROR_OVERFLOW,
};
static_assert(std::size(transfer_errors) == LIBUSB_TRANSFER_OVERFLOW + 1);

// The count a completion moves: IN data is copied into the buffer.
int move_data(uint8_t endpoint, const Completion &completion, uint8_t *data, size_t length) {
  // IN data is cut to the buffer and copied whatever the status, so a timeout can carry partial
  // data. OUT counts all or nothing: 8 bytes sent count as 8 when completed and as 0 otherwise.
  if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
    const size_t count = std::min(completion.data.size(), length);
    std::copy_n(completion.data.begin(), count, data);
    return static_cast<int>(count);
  }
  return completion.status == LIBUSB_TRANSFER_COMPLETED ? static_cast<int>(length) : 0;
}

// A control request, for the synchronous call and for asynchronous control
// transfers: standard descriptor requests come from the descriptors; any other
// takes the next scripted completion of endpoint 0, or without one is
// accepted (host to device) or stalled (device to host). The data stage's
// count, or a libusb error.
int control(Simulated &device, const Request &request, uint8_t *data) {
  // Recorded before the outcome is known, so stalled and failed requests appear too. Descriptor
  // requests return below without using up a scripted completion.
  device.state.requests.push_back(request);
  if (request.request == LIBUSB_REQUEST_GET_DESCRIPTOR &&
      (request.request_type == LIBUSB_ENDPOINT_IN ||
       request.request_type == (LIBUSB_ENDPOINT_IN | int{LIBUSB_RECIPIENT_INTERFACE}))) {
    return get_descriptor(device, request, data);
  }
  const bool in = (request.request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!in) {
    // The record has the form seen on the wire: eight setup bytes, low byte first in each 16-bit
    // field, then the data. Type 0x21, request 9, value 0x0200, index 0 and length 2 become 21 09
    // 00 02 00 00 02 00 plus two data bytes. It is kept under endpoint 0 even if the scripted
    // completion is an error.
    Bytes written = {request.request_type,
                     request.request,
                     static_cast<uint8_t>(request.value),
                     static_cast<uint8_t>(request.value >> 8),
                     static_cast<uint8_t>(request.index),
                     static_cast<uint8_t>(request.index >> 8),
                     static_cast<uint8_t>(request.length),
                     static_cast<uint8_t>(request.length >> 8)};
    written.insert(written.end(), data, data + request.length);
    device.state.writes.emplace_back(0, std::move(written));
  }
  std::deque<Completion> &queue = device.state.script[0];
  if (queue.empty()) {
    return in ? int{LIBUSB_ERROR_PIPE} : request.length;
  }
  // Copied because pop_front destroys the element. The due time is not looked at here: the
  // synchronous call answers at once, and complete has checked it already.
  const Completion completion = queue.front();
  queue.pop_front();
  const int count = move_data(request.request_type & LIBUSB_ENDPOINT_IN, completion, data, request.length);
  const int error = transfer_errors[completion.status];
  // An error hides the count, though IN data may already have been copied into the buffer.
  return error != 0 ? error : count;
}

Request setup_of(const uint8_t *setup) {
  // The bytes 80 06 00 01 00 00 12 00 become type 0x80, request 6, value 0x0100, index 0 and
  // length 18.
  return Request{setup[0], setup[1], le16(setup + 2), le16(setup + 4), le16(setup + 6)};
}

// Completes an asynchronous transfer now if it can: true when it ended.
bool complete(Submitted &submitted, Clock::time_point now) {
  libusb_transfer *transfer = submitted.transfer;
  Simulated &device = simulated(transfer->dev_handle->device);
  // Cleared first so that the cancelled and unplugged endings report no data. Cancellation is
  // tested before unplugging, so a transfer that is both ends as cancelled.
  transfer->actual_length = 0;
  if (submitted.cancelled) {
    transfer->status = LIBUSB_TRANSFER_CANCELLED;
    return true;
  }
  if (device.state.unplugged) {
    transfer->status = LIBUSB_TRANSFER_NO_DEVICE;
    return true;
  }
  if (transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    const Request request = setup_of(transfer->buffer);
    const std::deque<Completion> &queue = device.state.script[0];
    // A completion that is not yet due holds back any control transfer, including a descriptor
    // request, which leaves that completion in the queue when it runs. With an empty queue the
    // request is answered at once.
    if (!queue.empty() && queue.front().due > now) {
      return false;
    }
    // The buffer of a control transfer starts with the eight setup bytes; the data stage follows
    // them.
    const int result = control(device, request, transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE);
    transfer->status = LIBUSB_TRANSFER_COMPLETED;
    if (result >= 0) {
      transfer->actual_length = result;
    } else {
      // The error is looked up to find its status: LIBUSB_ERROR_PIPE stands at index 4, which is
      // LIBUSB_TRANSFER_STALL. An error that is not in the table ends as LIBUSB_TRANSFER_ERROR.
      const int *at = std::find(std::begin(transfer_errors), std::end(transfer_errors), result);
      transfer->status = at != std::end(transfer_errors)
                             ? static_cast<libusb_transfer_status>(at - std::begin(transfer_errors))
                             : LIBUSB_TRANSFER_ERROR;
    }
    return true;
  }
  std::deque<Completion> &queue = device.state.script[transfer->endpoint];
  const bool out = (transfer->endpoint & LIBUSB_ENDPOINT_IN) == 0;
  const bool scripted = !queue.empty();
  // A device takes OUT data at once unless told otherwise; IN data comes
  // only as scripted.
  if ((scripted && queue.front().due > now) || (!scripted && !out)) {
    return false;
  }
  Completion completion;
  if (scripted) {
    completion = queue.front();
    queue.pop_front();
  }
  // Asynchronous OUT data is recorded when the transfer ends, not when it is submitted, so a
  // cancelled or unplugged transfer leaves no write. One scripted to fail is recorded.
  if (out) {
    device.state.writes.emplace_back(transfer->endpoint, Bytes(transfer->buffer, transfer->buffer + transfer->length));
  }
  transfer->status = completion.status;
  transfer->actual_length =
      move_data(transfer->endpoint, completion, transfer->buffer, static_cast<size_t>(transfer->length));
  return true;
}

// Runs every completion that is due among the transfers in flight when the
// call starts (callbacks may submit more; those wait for the next call).
int deliver() {
  State &s = state();
  // Callbacks may submit, cancel or close and so change flight, which would invalidate iterators
  // into it. The batch holds plain pointers, and each is looked up again before use; one that has
  // left flight is skipped.
  std::vector<libusb_transfer *> batch;
  for (const Submitted &submitted : s.flight) {
    batch.push_back(submitted.transfer);
  }
  const Clock::time_point now = Clock::now();
  int delivered = 0;
  for (libusb_transfer *transfer : batch) {
    auto at = std::find_if(s.flight.begin(), s.flight.end(),
                           [transfer](const Submitted &submitted) { return submitted.transfer == transfer; });
    if (at == s.flight.end() || !complete(*at, now)) {
      continue;
    }
    // Removed before the callback runs, so the callback may submit the same transfer again or free
    // it; while in flight, either would count as a misuse.
    s.flight.erase(at);
    ++delivered;
    transfer->callback(transfer);
  }
  return delivered;
}

// The earliest time at which a transfer in flight could complete by script.
bool next_due(Clock::time_point &due) {
  bool found = false;
  for (const Submitted &submitted : state().flight) {
    Simulated &device = simulated(submitted.transfer->dev_handle->device);
    // Completions of an endpoint are used in order, so only the front one matters, even if a later
    // one has an earlier time. due is written only when the result is true.
    const std::deque<Completion> &queue = device.state.script[submitted.transfer->endpoint];
    if (!queue.empty() && (!found || queue.front().due < due)) {
      due = queue.front().due;
      found = true;
    }
  }
  return found;
}

bool context_valid(libusb_context *context, const char *call) {
  // Real libusb takes null as its default context; here null is a misuse, so callers must pass the
  // context that libusb_init gave them.
  if (context == nullptr || context != state().context) {
    misuse(call);
    return false;
  }
  return true;
}

} // namespace

int add(DeviceSpec spec) {
  State &s = state();
  // Ids are positions in devices. An unplugged device keeps its place, so ids and device pointers
  // stay valid until reset.
  const int id = static_cast<int>(s.devices.size());
  auto simulated = std::make_unique<Simulated>();
  simulated->state.spec = std::move(spec);
  simulated->device = libusb_device{id, 0};
  s.devices.push_back(std::move(simulated));
  return id;
}

Device &device(int id) { return state().devices.at(static_cast<size_t>(id))->state; }

void script(int id, uint8_t endpoint, Completion completion) {
  // Completions queue up per endpoint and are used first in, first out. Those of endpoint 0 serve
  // control requests.
  device(id).script[endpoint].push_back(std::move(completion));
}

// Transfers already in flight are not ended here; they end with LIBUSB_TRANSFER_NO_DEVICE at the
// next event handling, unless cancelled before.
void unplug(int id) { device(id).unplugged = true; }

// Holds for every later call of that function until reset; a second entry for the same name
// replaces the first, and 0 makes it work again.
void fail(const std::string &call, int error) { state().failures[call] = error; }

bool reset() {
  State &s = state();
  // Live handles and transfers lead to devices, so clearing those first would leave dangling
  // pointers. On refusal nothing is changed, and the next reset refuses too until the rest is
  // released. The context is kept, because kousb's initialiser runs before main and not for each
  // test.
  bool clean = s.handles.empty() && s.allocated.empty() && s.flight.empty() && s.lists.empty();
  if (!clean) {
    std::fprintf(stderr, "fake libusb: reset with %zu handles, %zu transfers, %zu lists still held\n", s.handles.size(),
                 s.allocated.size(), s.lists.size());
    return false;
  }
  s.devices.clear();
  s.failures.clear();
  s.misuses = 0;
  s.hopeless_waits = 0;
  s.polls = 0;
  return true;
}

size_t transfers_in_flight() { return state().flight.size(); }
size_t transfers_allocated() { return state().allocated.size(); }
int device_lists_held() { return static_cast<int>(state().lists.size()); }
int misuses() { return state().misuses; }
int hopeless_waits() { return state().hopeless_waits; }
int polls() { return state().polls; }

} // namespace fake_libusb

using namespace fake_libusb;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **context) {
  // The only way to reach kousb's start-up failure, which runs before main.
  if (const char *error = std::getenv("FAKE_LIBUSB_INIT_ERROR"); error != nullptr) {
    // The variable holds the error as a decimal number: -3 makes start-up fail with
    // LIBUSB_ERROR_ACCESS. No context is created in that case.
    return std::atoi(error);
  }
  State &s = state();
  if (s.context != nullptr) {
    misuse("libusb_init twice");
  }
  s.context = new libusb_context{};
  *context = s.context;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *context) {
  // libusb warns too: an application left devices open.
  if (!state().handles.empty()) {
    misuse("libusb_exit with devices open");
  }
  if (context_valid(context, "libusb_exit")) {
    delete state().context;
    // Without a context, a second exit or a later event handling call is counted as a misuse by
    // context_valid.
    state().context = nullptr;
  }
}

const char *LIBUSB_CALL libusb_strerror(int code) {
  // Indexed by -code; anything else is "Other error".
  constexpr const char *texts[] = {"Success",
                                   "Input/Output Error",
                                   "Invalid parameter",
                                   "Access denied (insufficient permissions)",
                                   "No such device (it may have been disconnected)",
                                   "Entity not found",
                                   "Resource busy",
                                   "Operation timed out",
                                   "Overflow",
                                   "Pipe error",
                                   "System call interrupted (perhaps due to signal)",
                                   "Insufficient memory",
                                   "Operation not supported or unimplemented on this platform"};
  // LIBUSB_ERROR_NOT_SUPPORTED is -12, so the table needs 13 texts. Code -4 gives "No such device
  // (it may have been disconnected)", while -99 and positive codes fall through to "Other error".
  static_assert(std::size(texts) == 1 - LIBUSB_ERROR_NOT_SUPPORTED);
  return code <= 0 && -code < static_cast<int>(std::size(texts)) ? texts[-code] : "Other error";
}

// Only transfer statuses reach it from kousb.
const char *LIBUSB_CALL libusb_error_name(int code) {
  constexpr const char *names[] = {"LIBUSB_TRANSFER_COMPLETED", "LIBUSB_TRANSFER_ERROR", "LIBUSB_TRANSFER_TIMED_OUT",
                                   "LIBUSB_TRANSFER_CANCELLED", "LIBUSB_TRANSFER_STALL", "LIBUSB_TRANSFER_NO_DEVICE",
                                   "LIBUSB_TRANSFER_OVERFLOW"};
  static_assert(std::size(names) == LIBUSB_TRANSFER_OVERFLOW + 1);
  return code >= 0 && code < static_cast<int>(std::size(names)) ? names[code] : "**UNKNOWN**";
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *context, libusb_device ***list) {
  if (!context_valid(context, "libusb_get_device_list")) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (const int error = failure(nullptr, "libusb_get_device_list"); error != 0) {
    return error;
  }
  State &s = state();
  std::vector<libusb_device *> present;
  for (const auto &device : s.devices) {
    if (!device->state.unplugged) {
      present.push_back(&device->device);
    }
  }
  // The extra zeroed element is the null that ends the list; libusb_free_device_list stops at it,
  // and the returned count leaves it out.
  auto *result = static_cast<libusb_device **>(std::calloc(present.size() + 1, sizeof(libusb_device *)));
  for (size_t i = 0; i < present.size(); ++i) {
    result[i] = present[i];
    ++present[i]->refs;
  }
  s.lists.insert(result);
  *list = result;
  return static_cast<ssize_t>(present.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref) {
  if (list == nullptr) {
    return;
  }
  // Checked before the list is read, so a list freed twice is counted and not touched again.
  if (state().lists.erase(list) == 0) {
    misuse("libusb_free_device_list of an unknown list");
    return;
  }
  // With unref 0 the references stay with the caller, who can go on using the devices after the
  // list is gone.
  for (libusb_device **device = list; unref != 0 && *device != nullptr; ++device) {
    --(*device)->refs;
  }
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *device, libusb_device_descriptor *descriptor) {
  Simulated &d = simulated(device);
  if (const int error = failure(&d, "libusb_get_device_descriptor", false); error != 0) {
    return error;
  }
  Bytes bytes = d.state.spec.device;
  // Padded with zeros or cut to the 18 bytes of a device descriptor, so the reads up to b[17] stay
  // inside even when a test supplies a short one.
  bytes.resize(LIBUSB_DT_DEVICE_SIZE);
  const uint8_t *b = bytes.data();
  *descriptor = libusb_device_descriptor{b[0],        b[1],         le16(b + 2),  b[4],  b[5],  b[6],  b[7],
                                         le16(b + 8), le16(b + 10), le16(b + 12), b[14], b[15], b[16], b[17]};
  return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *device) { return simulated(device).state.spec.bus; }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *device, uint8_t *ports, int length) {
  Simulated &d = simulated(device);
  if (const int error = failure(&d, "libusb_get_port_numbers"); error != 0) {
    return error;
  }
  const Bytes &own = d.state.spec.ports;
  // A caller's array that is too short gets an error and no ports at all, not a shortened path.
  if (own.size() > static_cast<size_t>(length)) {
    return LIBUSB_ERROR_OVERFLOW;
  }
  std::copy(own.begin(), own.end(), ports);
  return static_cast<int>(own.size());
}

int LIBUSB_CALL libusb_open(libusb_device *device, libusb_device_handle **handle) {
  Simulated &d = simulated(device);
  if (const int error = failure(&d, "libusb_open"); error != 0) {
    return error;
  }
  *handle = new libusb_device_handle{device};
  // From here on of_handle accepts this handle, until libusb_close takes it out again.
  state().handles.insert(*handle);
  ++d.state.open_handles;
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *handle) {
  Simulated *d = of_handle(handle, "libusb_close with a closed handle");
  if (d == nullptr) {
    return;
  }
  // As libusb does, transfers still in flight are forgotten with the handle
  // (they never complete and are the caller's to free); only one that was
  // not even cancelled is the caller's mistake.
  std::vector<Submitted> &flight = state().flight;
  for (auto at = flight.begin(); at != flight.end();) {
    if (at->transfer->dev_handle != handle) {
      ++at;
      continue;
    }
    if (!at->cancelled) {
      misuse("libusb_close with transfers in flight");
    }
    // A later submit with this transfer finds no live handle and is refused, instead of reaching
    // the deleted one.
    at->transfer->dev_handle = nullptr;
    at = flight.erase(at);
  }
  // Claims end with the handle but are not added to released, so a test can tell an explicit
  // release from a mere close.
  d->state.claimed.clear();
  --d->state.open_handles;
  state().handles.erase(handle);
  delete handle;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *handle) {
  Simulated *d = of_handle(handle, "libusb_get_device");
  // This function has no way to return an error code, so a closed handle and any scripted failure
  // both give null.
  return d == nullptr || failure(d, "libusb_get_device", false) != 0 ? nullptr : handle->device;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *handle, int) {
  // A live handle gets "not supported" every time, so the caller's path without automatic
  // detaching is the one exercised.
  return of_handle(handle, "libusb_set_auto_detach_kernel_driver") == nullptr ? LIBUSB_ERROR_INVALID_PARAM
                                                                              : LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *handle) {
  Simulated *d = nullptr;
  if (const int error = begin_call(handle, "libusb_reset_device", d); error != 0) {
    return error;
  }
  // A reset is only counted; claims, configuration and transfers in flight stay as they were.
  ++d->state.resets;
  return 0;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle *handle, int *configuration) {
  Simulated *d = nullptr;
  if (const int error = begin_call(handle, "libusb_get_configuration", d); error != 0) {
    return error;
  }
  *configuration = d->state.spec.configuration;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle *handle, int configuration) {
  Simulated *d = nullptr;
  if (const int error = begin_call(handle, "libusb_set_configuration", d); error != 0) {
    return error;
  }
  // Every accepted request is kept in order, even one for the current value. The spec is changed
  // too, so libusb_get_configuration then returns the new value.
  d->state.set_configurations.push_back(configuration);
  d->state.spec.configuration = configuration;
  return 0;
}

// Parsed leniently: the interface numbers of the first interface descriptors
// met, one per interface, so that the walk of the caller's own parser is what
// malformed bytes exercise.
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *device, uint8_t index, libusb_config_descriptor **config) {
  Simulated &d = simulated(device);
  if (const int error = failure(&d, "libusb_get_config_descriptor", false); error != 0) {
    return error;
  }
  // index is the position in the list of configurations, not the bConfigurationValue stored inside
  // one.
  if (index >= d.state.spec.configurations.size()) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  const Bytes &raw = d.state.spec.configurations[index];
  // The fixed header must be complete, because the fields up to raw[5] are read without further
  // checks.
  if (raw.size() < LIBUSB_DT_CONFIG_SIZE) {
    return LIBUSB_ERROR_IO;
  }
  auto parsed = std::make_unique<Parsed>();
  parsed->config.bLength = raw[0];
  parsed->config.bDescriptorType = raw[1];
  parsed->config.wTotalLength = le16(raw.data() + 2);
  parsed->config.bNumInterfaces = raw[4];
  parsed->config.bConfigurationValue = raw[5];
  std::vector<uint8_t> numbers;
  // Each step moves on by the descriptor's own length byte: a 9-byte configuration, a 9-byte
  // interface and a 7-byte endpoint are met at 0, 9 and 18. A length below 2 ends the walk, since
  // 0 would never advance. Alternate settings repeat their interface number, so a number already
  // seen is skipped.
  for (size_t at = raw[0]; at + 1 < raw.size() && raw[at] >= 2; at += raw[at]) {
    if (raw[at + 1] == LIBUSB_DT_INTERFACE && at + 2 < raw.size() &&
        std::find(numbers.begin(), numbers.end(), raw[at + 2]) == numbers.end()) {
      numbers.push_back(raw[at + 2]);
    }
  }
  parsed->alt_settings.resize(raw[4]);
  parsed->interfaces.resize(raw[4]);
  for (size_t i = 0; i < raw[4]; ++i) {
    // The count comes from bNumInterfaces, not from what the walk found. If it says 2 and only
    // interface 3 was met, the entries are numbered 3 and 1.
    parsed->alt_settings[i].bInterfaceNumber = i < numbers.size() ? numbers[i] : static_cast<uint8_t>(i);
    parsed->interfaces[i] = libusb_interface{&parsed->alt_settings[i], 1};
  }
  parsed->config.interface = parsed->interfaces.data();
  *config = &parsed->config;
  // Moving the unique_ptr does not move the Parsed object, so the pointer given to the caller
  // stays valid until libusb_free_config_descriptor erases the entry.
  state().parsed.emplace(*config, std::move(parsed));
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor *config) {
  if (config != nullptr && state().parsed.erase(config) == 0) {
    misuse("libusb_free_config_descriptor of an unknown configuration");
  }
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *handle, int number) {
  Simulated *d = nullptr;
  if (const int error = begin_call(handle, "libusb_claim_interface", d); error != 0) {
    return error;
  }
  // claimed is a set, so claiming an interface twice succeeds and still needs only one release.
  d->state.claimed.insert(number);
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *handle, int number) {
  Simulated *d = nullptr;
  if (const int error = begin_call(handle, "libusb_release_interface", d); error != 0) {
    return error;
  }
  // Releasing what is not claimed is an error and is not recorded in released.
  if (d->state.claimed.erase(number) == 0) {
    return LIBUSB_ERROR_NOT_FOUND;
  }
  d->state.released.push_back(number);
  return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                                        unsigned int) {
  Simulated *d = nullptr;
  // A scripted failure or an unplugged device ends the call here, so such a request does not show
  // up in the device's requests.
  if (const int error = begin_call(handle, "libusb_control_transfer", d); error != 0) {
    return error;
  }
  return control(*d, Request{request_type, request, value, index, length}, data);
}

// Synchronous: the next scripted completion answers at once; without one an
// IN endpoint times out with nothing read and an OUT endpoint takes the data.
int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                                          int length, int *transferred, unsigned int) {
  Simulated *d = nullptr;
  if (const int error = begin_call(handle, "libusb_interrupt_transfer", d); error != 0) {
    return error;
  }
  const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
  // Recorded before the completion is looked at, so a write scripted to fail is recorded as well.
  if (!in) {
    d->state.writes.emplace_back(endpoint, Bytes(data, data + length));
  }
  std::deque<Completion> &queue = d->state.script[endpoint];
  if (queue.empty()) {
    *transferred = in ? 0 : length;
    return in ? LIBUSB_ERROR_TIMEOUT : 0;
  }
  const Completion completion = queue.front();
  queue.pop_front();
  *transferred = move_data(endpoint, completion, data, static_cast<size_t>(length));
  // The count is set even when an error is returned: a timed-out completion with 3 bytes gives 3
  // in transferred together with LIBUSB_ERROR_TIMEOUT.
  return transfer_errors[completion.status];
}

libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (failure(nullptr, "libusb_alloc_transfer") != 0) {
    return nullptr;
  }
  // Zeroed memory leaves dev_handle null, so a transfer submitted before it is filled in is
  // refused. The packet descriptors lie directly behind the struct, in the same allocation.
  auto *transfer = static_cast<libusb_transfer *>(std::calloc(
      1, sizeof(libusb_transfer) + static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor)));
  state().allocated.insert(transfer);
  return transfer;
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer *transfer) {
  if (transfer == nullptr) {
    return;
  }
  State &s = state();
  // A transfer in flight is left allocated, so flight never points to freed memory through this
  // call.
  if (std::any_of(s.flight.begin(), s.flight.end(),
                  [transfer](const Submitted &submitted) { return submitted.transfer == transfer; })) {
    misuse("libusb_free_transfer of a transfer in flight");
    return;
  }
  if (s.allocated.erase(transfer) == 0) {
    misuse("libusb_free_transfer of an unknown transfer");
    return;
  }
  std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer *transfer) {
  State &s = state();
  // Checked before dev_handle is read, since an unknown pointer may no longer be a transfer.
  if (s.allocated.count(transfer) == 0) {
    misuse("libusb_submit_transfer of an unknown transfer");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  Simulated *d = of_handle(transfer->dev_handle, "libusb_submit_transfer");
  if (d == nullptr) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (std::any_of(s.flight.begin(), s.flight.end(),
                  [transfer](const Submitted &submitted) { return submitted.transfer == transfer; })) {
    misuse("libusb_submit_transfer of a transfer in flight");
    return LIBUSB_ERROR_BUSY;
  }
  if (const int error = failure(d, "libusb_submit_transfer"); error != 0) {
    return error;
  }
  // Submitting only queues the transfer; its callback runs from event handling and never from
  // inside this call.
  s.flight.push_back(Submitted{transfer, false});
  return 0;
}

// A transfer whose scripted completion is already due has completed as far
// as the device is concerned: too late to cancel, it ends normally.
int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer *transfer) {
  for (Submitted &submitted : state().flight) {
    if (submitted.transfer != transfer || submitted.cancelled) {
      continue;
    }
    const std::deque<Completion> &queue = simulated(transfer->dev_handle->device).state.script[transfer->endpoint];
    if (!queue.empty() && queue.front().due <= Clock::now()) {
      return LIBUSB_ERROR_NOT_FOUND;
    }
    // The callback comes later, at the next event handling, so the transfer and its buffer must
    // stay alive until then. A second cancel meanwhile gets LIBUSB_ERROR_NOT_FOUND.
    submitted.cancelled = true;
    return 0;
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *context, struct timeval *) {
  if (!context_valid(context, "libusb_handle_events_timeout")) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Counted before the scripted failure, so polls that return an error are included.
  ++state().polls;
  if (const int error = failure(nullptr, "libusb_handle_events_timeout"); error != 0) {
    return error;
  }
  // The timeout is ignored: what is due is delivered without waiting, and the result is 0 even if
  // nothing completed.
  deliver();
  return 0;
}

// Blocks until something completes. When nothing in flight ever could, a real
// wait would hang: that is counted and reported as an interruption instead.
int LIBUSB_CALL libusb_handle_events(libusb_context *context) {
  if (!context_valid(context, "libusb_handle_events")) {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (const int error = failure(nullptr, "libusb_handle_events"); error != 0) {
    return error;
  }
  // If the earliest completion is due in 50 ms, the first deliver finds nothing, the thread sleeps
  // those 50 ms, and the next round delivers it and ends the loop.
  while (deliver() == 0) {
    Clock::time_point due;
    if (!next_due(due)) {
      ++state().hopeless_waits;
      return LIBUSB_ERROR_INTERRUPTED;
    }
    std::this_thread::sleep_until(due);
  }
  return 0;
}

} // extern "C"
