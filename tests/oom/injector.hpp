// The allocation-failure injector of the driver program: it replaces malloc,
// calloc and realloc (operator new and the C library allocate through them)
// and counts the allocations that the driver thread makes while it is
// armed, failing the one whose number was asked for.
#pragma once

#include <cstddef>

namespace oom {

// 0: fail none, only count.
void fail_allocation(size_t number);
// Allocations counted so far.
size_t allocations();

// Counts (and may fail) the calling thread's allocations while it lives.
class Armed {
public:
  Armed();
  ~Armed();
  Armed(const Armed &) = delete;
  Armed &operator=(const Armed &) = delete;
};

} // namespace oom
