#include "handles.hpp"

#include "guard.hpp"

#include <cstdint>
#include <mutex>

namespace koplatform {
namespace {

// A handle is ((generation << 14) | (index + 1)) << 2: a small multiple of 4
// as on Windows, never 0 and never one of the negative pseudo-handles. The
// low two bits are free for the caller, as Windows leaves them, and are
// ignored. Windows hands a closed handle's value to the next object at once;
// here the generation makes a stale handle of a reused entry fail instead,
// so that a use after close is caught rather than reaching another object.
constexpr uintptr_t index_bits = 14;
constexpr uintptr_t max_entries = (uintptr_t{1} << index_bits) - 1;
constexpr uintptr_t generation_mask = 0xFF;

struct Entry {
  std::shared_ptr<Object> object;
  uint8_t generation = 0;
};

struct Table {
  std::vector<Entry> entries;
  std::vector<uint32_t> free_list;
};

// Never destroyed: module finalisers close handles after static destructors
// have run, and waits may run after them. Constant-initialised rather than a
// function's static, so that the look of every wait costs no guard.
union ImmortalTable {
  constexpr ImmortalTable() : table() {}
  ~ImmortalTable() {}
  Table table;
};
constinit ImmortalTable immortal;

Table &table() { return immortal.table; }

HANDLE encode(uintptr_t index, uint8_t generation) {
  return reinterpret_cast<HANDLE>(((uintptr_t{generation} << index_bits) | (index + 1)) << 2);
}

// The entry index of a well-formed handle (its low two bits aside), or -1.
long decode(HANDLE handle, uint8_t &generation) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if ((value >> (index_bits + 2 + 8)) != 0) {
    return -1;
  }
  const uintptr_t slot = (value >> 2) & max_entries;
  if (slot == 0) {
    return -1;
  }
  generation = static_cast<uint8_t>((value >> (index_bits + 2)) & generation_mask);
  return static_cast<long>(slot - 1);
}

// The process and the thread are not signalled while they run, so a wait on
// their pseudo-handles sleeps until its time-out, as on Windows.
class RunningSelf final : public Object {
public:
  bool signalled() override { return false; }
  bool signalled_without_descriptor() const override { return false; }
};

} // namespace

HANDLE handle_insert(std::shared_ptr<Object> object) {
  Table &t = table();
  std::lock_guard guard(handle_table_lock);
  uint32_t index;
  if (!t.free_list.empty()) {
    index = t.free_list.back();
    t.free_list.pop_back();
  } else if (t.entries.size() < max_entries) {
    index = static_cast<uint32_t>(t.entries.size());
    // Room for every entry on the free list, so that CloseHandle never allocates.
    t.free_list.reserve(t.entries.size() + 1);
    t.entries.emplace_back();
  } else {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  Entry &entry = t.entries[index];
  entry.object = std::move(object);
  return encode(index, entry.generation);
}

// Never destroyed either, as nothing of it needs destroying.
constinit std::mutex handle_table_lock;
static_assert(std::is_trivially_destructible_v<std::mutex>);

namespace {

// The objects behind the pseudo-handles, which decode to no entry; null with
// ERROR_INVALID_HANDLE for any other handle that names no entry. Out of line,
// so that the look at a table entry saves no registers for it.
[[gnu::cold, gnu::noinline]] const std::shared_ptr<Object> *pseudo_handle_object(HANDLE handle) {
  // Never destroyed: waits may run after static destructors.
  if (handle == current_process_handle()) {
    static const auto *process = new std::shared_ptr<Object>(std::make_shared<RunningSelf>());
    return process;
  }
  if (handle == current_thread_handle()) {
    static const auto *thread = new std::shared_ptr<Object>(std::make_shared<RunningSelf>());
    return thread;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

} // namespace

const std::shared_ptr<Object> *handle_peek(HANDLE handle) {
  uint8_t generation = 0;
  const long index = decode(handle, generation);
  if (index < 0) {
    return pseudo_handle_object(handle);
  }
  const Table &t = table();
  if (static_cast<size_t>(index) < t.entries.size()) {
    const Entry &entry = t.entries[static_cast<size_t>(index)];
    if (entry.object && entry.generation == generation) {
      return &entry.object;
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<Object> handle_get(HANDLE handle) {
  std::lock_guard guard(handle_table_lock);
  const std::shared_ptr<Object> *object = handle_peek(handle);
  return object != nullptr ? *object : nullptr;
}

} // namespace koplatform

using namespace koplatform;

extern "C" BOOL WINAPI CloseHandle(HANDLE handle) try {
  if (handle == current_process_handle() || handle == current_thread_handle()) {
    return TRUE;
  }
  uint8_t generation = 0;
  const long index = decode(handle, generation);
  std::shared_ptr<Object> object;
  {
    Table &t = table();
    std::lock_guard guard(handle_table_lock);
    if (index >= 0 && static_cast<size_t>(index) < t.entries.size()) {
      Entry &entry = t.entries[static_cast<size_t>(index)];
      if (entry.object && entry.generation == generation) {
        object = std::move(entry.object);
        entry.generation = static_cast<uint8_t>((entry.generation + 1) & generation_mask);
        t.free_list.push_back(static_cast<uint32_t>(index));
      }
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Outside the table lock: closing may complete pending I/O, which takes other locks.
  object->close();
  return TRUE;
} catch (...) { return win32_failure(FALSE); }
