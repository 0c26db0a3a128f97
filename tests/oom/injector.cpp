#include "injector.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

// The allocator underneath: the C library's, or under AddressSanitizer its
// own, whose malloc is a weak symbol for programs to replace in this way.
// operator new allocates through malloc (with the sanitizer, through the
// replacement below).
#if defined(__SANITIZE_ADDRESS__)
#define OOM_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OOM_UNDER_ASAN 1
#endif
#endif

extern "C" {
#ifdef OOM_UNDER_ASAN
void *__interceptor_malloc(size_t size);
void *__interceptor_calloc(size_t count, size_t size);
void *__interceptor_realloc(void *pointer, size_t size);
#else
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
#endif
}

namespace {

#ifdef OOM_UNDER_ASAN
void *real_malloc(size_t size) { return __interceptor_malloc(size); }
void *real_calloc(size_t count, size_t size) { return __interceptor_calloc(count, size); }
void *real_realloc(void *pointer, size_t size) { return __interceptor_realloc(pointer, size); }
#else
void *real_malloc(size_t size) { return __libc_malloc(size); }
void *real_calloc(size_t count, size_t size) { return __libc_calloc(count, size); }
void *real_realloc(void *pointer, size_t size) { return __libc_realloc(pointer, size); }
#endif

// Plain TLS: nothing here may allocate or register a destructor.
thread_local bool armed = false;
std::atomic<size_t> counted{0};
std::atomic<size_t> failing{0};

// True when this allocation is the one to fail.
bool fails() {
  if (!armed) {
    return false;
  }
  const size_t number = counted.fetch_add(1) + 1;
  if (number == failing.load()) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

} // namespace

extern "C" void *malloc(size_t size) { return fails() ? nullptr : real_malloc(size); }

extern "C" void *calloc(size_t count, size_t size) { return fails() ? nullptr : real_calloc(count, size); }

extern "C" void *realloc(void *pointer, size_t size) { return fails() ? nullptr : real_realloc(pointer, size); }

#ifdef OOM_UNDER_ASAN
// AddressSanitizer's operator new does not allocate through malloc: here it
// does, and delete frees through free, so that the sanitizer still sees
// every allocation matched with its release.
void *operator new(size_t size) {
  if (void *memory = malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size == 0 ? 1 : size); }
void *operator new(size_t size, std::align_val_t alignment) {
  void *memory = nullptr;
  if (fails() || posix_memalign(&memory, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0) {
    throw std::bad_alloc();
  }
  return memory;
}
void *operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void *operator new(size_t size, std::align_val_t alignment, const std::nothrow_t &) noexcept {
  void *memory = nullptr;
  return fails() || posix_memalign(&memory, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0 ? nullptr
                                                                                                       : memory;
}
void *operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t &tag) noexcept {
  return operator new(size, alignment, tag);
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
#endif

namespace oom {

void fail_allocation(size_t number) { failing.store(number); }
size_t allocations() { return counted.load(); }

Armed::Armed() { armed = true; }
Armed::~Armed() { armed = false; }

} // namespace oom
