// Completion latency: from the moment the simulated device completes a read
// to the read callback, through the 1 ms module timer and kopoll. The 1 ms
// timer period bounds it.
#include <windows.h>

#include <koinput/kopoll.h>
#include <koinput/kousb.h>

#include "doubles/fake_libusb.hpp"
#include "doubles/usb_descriptors.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace fake_libusb;

// Signalled by on_read and cleared by on_stop, so each kopoll call in the loop ends only after a
// read has arrived.
HANDLE stop = nullptr;
Clock::time_point called;

// Takes the time before signalling, so the cost of SetEvent stays out of the latency.
int on_read(int, uint8_t, const uint8_t *, int) {
  called = Clock::now();
  SetEvent(stop);
  return 0;
}
int on_write(int, uint8_t, int) { return 0; }
int on_close(int) { return 0; }
// The event is manual-reset: left set, it would end the next kopoll before its read arrived, and
// the old value of called would be measured again. Returning 1 ends kopoll.
int on_stop(int) {
  ResetEvent(stop);
  return 1;
}

// Sorts its own copy, so the caller's order stays. The index rounds down: 3000 values at 0.99 give
// 2969.01, so element 2969. The values must not be empty.
double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

void completion_latency(benchmark::State &state) {
  add(gamepad());
  const int device = kousb_open_path("01:04:02");
  stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (device < 0 || stop == nullptr || kopoll_register_handle(stop, 0, on_stop, nullptr, on_close) != 0 ||
      kousb_register(device, 0, on_read, on_write, on_close, kopoll_register_handle) != 0) {
    state.SkipWithError("no simulated device");
    return;
  }
  // Completions fall anywhere within a timer period.
  std::mt19937 random(1);
  std::uniform_int_distribution<int> offset_us(0, 999);
  std::vector<double> latencies;
  for (auto _ : state) {
    const Clock::time_point due = Clock::now() + std::chrono::microseconds(offset_us(random));
    script(0, in_endpoint, Completion{LIBUSB_TRANSFER_COMPLETED, {1, 2, 3, 4, 5, 6, 7, 8}, due});
    kousb_poll(device, in_endpoint);
    kopoll();
    // Counted from due, not from the poll: a read due 400 us after the poll and delivered at 1000
    // us counts as 600 us.
    const double latency = std::chrono::duration<double>(called - due).count();
    state.SetIterationTime(latency);
    latencies.push_back(latency * 1e6);
  }
  const double median = percentile(latencies, 0.5);
  const double p99 = percentile(latencies, 0.99);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  std::printf("completion to read callback over %zu reads: median %.0f us, p99 %.0f us (bound 1000 us: %s)\n",
              latencies.size(), median, p99, p99 <= 1000 ? "met" : "exceeded");
  kousb_close(device);
  kopoll_remove_handle(stop);
  CloseHandle(stop);
  reset();
}

// Manual time reports the latency set in the loop, leaving out the wait until due.
BENCHMARK(completion_latency)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
