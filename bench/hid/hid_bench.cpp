// HID report latency and sustained streams through kohid and kopoll, on
// fixture hidraw devices (SOCK_SEQPACKET nodes served here).
//
// Latency: the device sends a 64-byte report; the time until kohid's read
// callback runs inside kopoll, beside a bare poll()+read() on a socket of the
// same kind. Stream: 1000 reports/s for 10 s, then a burst as fast as the
// device side can write; every report must arrive once and in order.
#include "support/hid_fixture.hpp"

#include <koinput/kohid.h>
#include <koinput/kopoll.h>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned report_bytes = 64;
constexpr const char *device_path_0 =
    "\\\\?\\hid#vid_28de&pid_1142&mi_02#hidraw0#{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct Percentiles {
  double median_us;
  double p99_us;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// One device open and registered for the whole run of a benchmark.
struct OpenDevice {
  kotest::HidFixture fixture;
  kotest::HidDevice *device = nullptr;
  int id = -1;

  OpenDevice() {
    device = &fixture.add_hid(0, {.interface_number = 2, .descriptor = kotest::vendor_descriptor(report_bytes, 0)});
    id = kohid_open_path(device_path_0);
  }
  ~OpenDevice() {
    if (id >= 0) {
      kohid_close(id);
    }
  }
};

// The loop's side of the latency run.
kotest::LoopRunner *runner = nullptr;
Clock::time_point delivered_at;
int delivered_count = 0;

int on_latency_read(int, const void *, int count) {
  delivered_at = Clock::now();
  delivered_count = count;
  runner->stop();
  return 0;
}

int on_close(int) { return 0; }

Percentiles kohid_latency{};
Percentiles bare_latency{};

void BM_KohidReportLatency(benchmark::State &state) {
  OpenDevice open;
  kotest::LoopRunner loop;
  runner = &loop;
  const int fd = open.id >= 0 ? open.device->connection(1000) : -1;
  if (fd < 0 || kohid_register(open.id, 0, on_latency_read, nullptr, on_close, kopoll_register_handle) != 0) {
    state.SkipWithError("the fixture device did not open");
    return;
  }
  std::vector<uint8_t> report(report_bytes, 0x5A);
  std::vector<double> samples;
  for (auto _ : state) {
    // Sent as the bare run sends, straight into the socket: the fixture's
    // look for a new connection is no part of the latency, nor is setting
    // the runner's guard timer, which the bare run has in poll's time-out.
    loop.arm(1000);
    const Clock::time_point sent = Clock::now();
    send(fd, report.data(), report.size(), MSG_NOSIGNAL);
    if (!loop.run_armed() || delivered_count != static_cast<int>(report_bytes)) {
      state.SkipWithError("a report was not delivered");
      return;
    }
    const double us = std::chrono::duration<double, std::micro>(delivered_at - sent).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  kohid_latency = percentiles(samples);
  state.counters["median_us"] = kohid_latency.median_us;
  state.counters["p99_us"] = kohid_latency.p99_us;
}
BENCHMARK(BM_KohidReportLatency)->UseManualTime()->Iterations(20000);

void BM_BarePollReadLatency(benchmark::State &state) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<uint8_t> report(report_bytes, 0x5A);
  std::vector<uint8_t> buffer(report_bytes + 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const Clock::time_point sent = Clock::now();
    send(pair[0], report.data(), report.size(), 0);
    pollfd entry{pair[1], POLLIN, 0};
    if (poll(&entry, 1, 1000) != 1 ||
        read(pair[1], buffer.data(), buffer.size()) != static_cast<ssize_t>(report_bytes)) {
      state.SkipWithError("a report was not read");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  close(pair[0]);
  close(pair[1]);
  if (!samples.empty()) {
    bare_latency = percentiles(samples);
    state.counters["median_us"] = bare_latency.median_us;
    state.counters["p99_us"] = bare_latency.p99_us;
  }
}
BENCHMARK(BM_BarePollReadLatency)->UseManualTime()->Iterations(20000);

// The loop's side of a stream: every report carries its sequence number.
struct Stream {
  uint32_t expected = 0;
  uint32_t total = 0;
  bool in_order = true;
};
Stream stream;

int on_stream_read(int, const void *buffer, int count) {
  uint32_t sequence = 0;
  if (count != static_cast<int>(report_bytes)) {
    stream.in_order = false;
  } else {
    std::memcpy(&sequence, buffer, sizeof sequence);
    stream.in_order = stream.in_order && sequence == stream.expected;
  }
  ++stream.expected;
  if (stream.expected == stream.total || !stream.in_order) {
    runner->stop();
  }
  return 0;
}

// Sends `total` reports at `per_second` (0: as fast as the socket takes them)
// while the loop receives them; the rate reached, or 0 on loss or disorder.
double run_stream(benchmark::State &state, uint32_t total, unsigned per_second) {
  OpenDevice open;
  kotest::LoopRunner loop;
  runner = &loop;
  stream = Stream{0, total, true};
  const int fd = open.id >= 0 ? open.device->connection(1000) : -1;
  if (fd < 0 || kohid_register(open.id, 0, on_stream_read, nullptr, on_close, kopoll_register_handle) != 0) {
    state.SkipWithError("the fixture device did not open");
    return 0;
  }
  std::atomic<bool> send_failed = false;
  const Clock::time_point start = Clock::now();
  std::thread device([&] {
    std::vector<uint8_t> report(report_bytes, 0);
    for (uint32_t sequence = 0; sequence < total; ++sequence) {
      if (per_second != 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ull * sequence / per_second));
      }
      std::memcpy(report.data(), &sequence, sizeof sequence);
      if (send(fd, report.data(), report.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(report.size())) {
        send_failed = true;
        return;
      }
    }
  });
  const unsigned limit_ms = per_second != 0 ? total * 1000 / per_second + 5000 : 60000;
  const bool stopped = loop.run(limit_ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  device.join();
  if (!stopped || send_failed || !stream.in_order || stream.expected != total) {
    state.SkipWithError("reports were lost, repeated or out of order");
    return 0;
  }
  return total / seconds;
}

double paced_rate = 0;
double burst_rate = 0;

void BM_KohidStreamPaced(benchmark::State &state) {
  for (auto _ : state) {
    paced_rate = run_stream(state, 10000, 1000);
  }
  state.counters["reports_per_s"] = paced_rate;
}
BENCHMARK(BM_KohidStreamPaced)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_KohidStreamBurst(benchmark::State &state) {
  for (auto _ : state) {
    burst_rate = run_stream(state, 200000, 0);
  }
  state.counters["reports_per_s"] = burst_rate;
}
BENCHMARK(BM_KohidStreamBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (kohid_latency.median_us > 0 && bare_latency.median_us > 0) {
    std::printf(
        "HID report latency: kohid+kopoll median %.1f us p99 %.1f us; bare poll+read median %.1f us p99 %.1f us; "
        "ratio median %.2f p99 %.2f\n",
        kohid_latency.median_us, kohid_latency.p99_us, bare_latency.median_us, bare_latency.p99_us,
        kohid_latency.median_us / bare_latency.median_us, kohid_latency.p99_us / bare_latency.p99_us);
  }
  if (paced_rate > 0 || burst_rate > 0) {
    std::printf("HID stream: paced 1000/s for 10 s reached %.0f reports/s, all in order; burst reached %.0f reports/s, "
                "all in order\n",
                paced_rate, burst_rate);
  }
  return 0;
}
