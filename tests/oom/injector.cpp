#include "injector.hpp"

#include <atomic>
#include <cerrno>

// The allocator underneath: the C library's, or under AddressSanitizer its
// own, whose malloc is a weak symbol for programs to replace in this way.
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

namespace oom {

void fail_allocation(size_t number) { failing.store(number); }
size_t allocations() { return counted.load(); }

Armed::Armed() { armed = true; }
Armed::~Armed() { armed = false; }

} // namespace oom
