// The cost of one dispatch: N objects are registered, one of them is made
// ready, and one turn of the loop finds it and runs its callback. kopoll
// watches manual-reset events (SetEvent before the call, the callback resets
// it); libuv runs uv_run(UV_RUN_ONCE) over N async handles (uv_async_send) or
// N polled eventfds (one written to). The ready object rotates through the N.
#include "loop_summary.hpp"

#include <koinput/kopoll.h>

#include <windows.h>

#include <sys/eventfd.h>
#include <unistd.h>
#include <uv.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

constexpr int most_objects = KOPOLL_SLOTS;
constexpr std::array<int, 3> object_counts{1, 8, most_objects};

int64_t dispatched = 0;

// Fails the benchmark unless every iteration ran exactly one callback.
void check_dispatched(benchmark::State &state) {
  if (dispatched != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("callbacks did not run once per iteration");
  }
}

std::array<HANDLE, most_objects> events;

int event_read(int user) {
  ResetEvent(events[static_cast<size_t>(user)]);
  ++dispatched;
  return 1;
}

int event_close(int) { return 0; }

void remove_events(int n) {
  for (int i = 0; i < n; ++i) {
    kopoll_remove_handle(events[static_cast<size_t>(i)]);
    CloseHandle(events[static_cast<size_t>(i)]);
  }
}

// Registers `n` events after the slots that are already taken; on failure
// nothing of them is left behind.
bool register_events(benchmark::State &state, int n) {
  for (int i = 0; i < n; ++i) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr || kopoll_register_handle(event, i, event_read, nullptr, event_close) != 0) {
      if (event != nullptr) {
        CloseHandle(event);
      }
      remove_events(i);
      state.SkipWithError("event registration failed");
      return false;
    }
    events[static_cast<size_t>(i)] = event;
  }
  return true;
}

void dispatch_events(benchmark::State &state, int n) {
  dispatched = 0;
  int next = 0;
  for (auto _ : state) {
    SetEvent(events[static_cast<size_t>(next)]);
    kopoll();
    next = next + 1 == n ? 0 : next + 1;
  }
  check_dispatched(state);
}

void BM_kopoll(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  if (register_events(state, n)) {
    dispatch_events(state, n);
    remove_events(n);
  }
}

int timer_read(int) {
  std::fprintf(stderr, "the armed timer expired during the benchmark\n");
  return 1;
}

// As BM_kopoll, with an armed waitable timer in the first slot and N - 1
// events after it: a running program always has its base tick registered, and
// every pass tests that slot.
void BM_kopoll_beside_timer(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
  if (timer == nullptr) {
    state.SkipWithError("CreateWaitableTimerA failed");
    return;
  }
  LARGE_INTEGER in_an_hour;
  in_an_hour.QuadPart = -36'000'000'000LL; // relative, in 100 ns
  if (!SetWaitableTimer(timer, &in_an_hour, 0, nullptr, nullptr, FALSE) ||
      kopoll_register_handle(timer, 0, timer_read, nullptr, event_close) != 0) {
    state.SkipWithError("timer registration failed");
  } else if (register_events(state, n - 1)) {
    dispatch_events(state, n - 1);
    remove_events(n - 1);
  }
  kopoll_remove_handle(timer);
  CloseHandle(timer);
}

// A libuv loop with N handles of one kind, closed and run down at the end.
template <class Handle> class UvLoop {
public:
  UvLoop() { uv_loop_init(&loop_); }
  ~UvLoop() {
    for (size_t i = 0; i < count_; ++i) {
      uv_close(reinterpret_cast<uv_handle_t *>(&handles_[i]), nullptr);
    }
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  UvLoop(const UvLoop &) = delete;
  UvLoop &operator=(const UvLoop &) = delete;

  uv_loop_t *loop() { return &loop_; }
  // The next handle, to be initialised by the caller; closed with the loop.
  Handle *add() { return &handles_[count_++]; }
  Handle &operator[](size_t i) { return handles_[i]; }

private:
  uv_loop_t loop_;
  std::array<Handle, most_objects> handles_;
  size_t count_ = 0;
};

void async_ready(uv_async_t *) { ++dispatched; }

void BM_uv_async(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  UvLoop<uv_async_t> uv;
  for (size_t i = 0; i < n; ++i) {
    uv_async_init(uv.loop(), uv.add(), async_ready);
  }
  dispatched = 0;
  size_t next = 0;
  for (auto _ : state) {
    uv_async_send(&uv[next]);
    uv_run(uv.loop(), UV_RUN_ONCE);
    next = next + 1 == n ? 0 : next + 1;
  }
  check_dispatched(state);
}

void poll_ready(uv_poll_t *handle, int, int) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t got = read(*static_cast<int *>(handle->data), &value, sizeof value);
  ++dispatched;
}

void BM_uv_poll(benchmark::State &state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::array<int, most_objects> fds{};
  {
    UvLoop<uv_poll_t> uv;
    for (size_t i = 0; i < n; ++i) {
      fds[i] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      uv_poll_t *handle = uv.add();
      uv_poll_init(uv.loop(), handle, fds[i]);
      handle->data = &fds[i];
      uv_poll_start(handle, UV_READABLE, poll_ready);
    }
    dispatched = 0;
    size_t next = 0;
    for (auto _ : state) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t put = write(fds[next], &one, sizeof one);
      uv_run(uv.loop(), UV_RUN_ONCE);
      next = next + 1 == n ? 0 : next + 1;
    }
    check_dispatched(state);
  }
  for (size_t i = 0; i < n; ++i) {
    close(fds[i]);
  }
}

void object_args(benchmark::internal::Benchmark *benchmark) {
  for (int n : object_counts) {
    benchmark->Arg(n);
  }
}

// kopoll's table only grows its high-water mark: the counts run in rising order.
BENCHMARK(BM_kopoll)->Apply(object_args);
BENCHMARK(BM_kopoll_beside_timer)->Arg(8)->Arg(most_objects);
BENCHMARK(BM_uv_async)->Apply(object_args);
BENCHMARK(BM_uv_poll)->Apply(object_args);

void print_summary(const loopbench::CollectingReporter &reporter, const std::string &load_before) {
  loopbench::Table table("dispatch cost: one ready object among N, ns per dispatch",
                         {{"N=1", true}, {"N=8", true}, {"N=63", true}});
  for (const char *name : {"kopoll", "kopoll_beside_timer", "uv_async", "uv_poll"}) {
    std::vector<double> row;
    for (int n : object_counts) {
      row.push_back(reporter.ns_per_iteration(std::string("BM_") + name + "/" + std::to_string(n)));
    }
    table.add(name, row);
  }
  table.add_ratio("kopoll", "uv_async");
  table.add_ratio("kopoll", "uv_poll");
  table.add_ratio("kopoll_beside_timer", "kopoll");
  table.print();
  std::printf("Each figure includes making the object ready (SetEvent, uv_async_send, an eventfd write).\n"
              "kopoll_beside_timer: one of the N is an armed waitable timer that is not due, tested on every pass.\n");
  loopbench::print_load_average(load_before);
}

} // namespace

int main(int argc, char **argv) {
  loopbench::CollectingReporter reporter;
  return loopbench::run_benchmarks(argc, argv, &reporter,
                                   [&](const std::string &load_before) { print_summary(reporter, load_before); });
}
