#include "injector.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

// This file is built without sanitizer instrumentation (see CMakeLists.txt):
// the dynamic loader and the sanitizer runtimes call malloc while they start,
// before AddressSanitizer's shadow memory or ThreadSanitizer's thread state
// exists, and an instrumented access from here would fault there. For the
// same reason the counters are plain integers under the compiler's atomic
// builtins: a std::atomic member function may be emitted out of line and the
// linker may keep another file's instrumented copy.

// The allocator underneath. AddressSanitizer and ThreadSanitizer (clang's and
// gcc's) bring their own, whose malloc is a weak symbol for programs to
// replace in this way and stays reachable under these names; without a
// sanitizer they are absent and the C library's allocator is underneath.
extern "C" {
[[gnu::weak]] void *__interceptor_malloc(size_t size);
[[gnu::weak]] void *__interceptor_calloc(size_t count, size_t size);
[[gnu::weak]] void *__interceptor_realloc(void *pointer, size_t size);
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
}

namespace {

void *real_malloc(size_t size) {
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}
void *real_calloc(size_t count, size_t size) {
  return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}
void *real_realloc(void *pointer, size_t size) {
  return __interceptor_realloc != nullptr ? __interceptor_realloc(pointer, size) : __libc_realloc(pointer, size);
}

// Plain TLS: nothing here may allocate or register a destructor.
thread_local bool armed = false;
size_t counted = 0;
size_t failing = 0;

// True when this allocation is the one to fail.
bool fails() {
  if (!armed) {
    return false;
  }
  const size_t number = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
  if (number == __atomic_load_n(&failing, __ATOMIC_SEQ_CST)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

void *aligned(size_t size, std::align_val_t alignment) {
  void *memory = nullptr;
  return fails() || posix_memalign(&memory, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0 ? nullptr
                                                                                                       : memory;
}

void *or_throw(void *memory) {
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

} // namespace

extern "C" void *malloc(size_t size) { return fails() ? nullptr : real_malloc(size); }

extern "C" void *calloc(size_t count, size_t size) { return fails() ? nullptr : real_calloc(count, size); }

extern "C" void *realloc(void *pointer, size_t size) { return fails() ? nullptr : real_realloc(pointer, size); }

// The sanitizers' operator new does not allocate through malloc: here it
// does, in every build, and delete frees through free, so that a sanitizer
// still sees every allocation matched with its release.
void *operator new(size_t size) { return or_throw(malloc(size == 0 ? 1 : size)); }
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void *operator new(size_t size, std::align_val_t alignment) { return or_throw(aligned(size, alignment)); }
void *operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return aligned(size, alignment);
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  return aligned(size, alignment);
}
void operator delete(void *memory) noexcept { free(memory); }
void operator delete[](void *memory) noexcept { free(memory); }
void operator delete(void *memory, size_t) noexcept { free(memory); }
void operator delete[](void *memory, size_t) noexcept { free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void *memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void *memory, size_t, std::align_val_t) noexcept { free(memory); }
void operator delete(void *memory, std::align_val_t, const std::nothrow_t &) noexcept { free(memory); }
void operator delete[](void *memory, std::align_val_t, const std::nothrow_t &) noexcept { free(memory); }

namespace oom {

void fail_allocation(size_t number) { __atomic_store_n(&failing, number, __ATOMIC_SEQ_CST); }
size_t allocations() { return __atomic_load_n(&counted, __ATOMIC_SEQ_CST); }

Armed::Armed() { armed = true; }
Armed::~Armed() { armed = false; }

} // namespace oom
