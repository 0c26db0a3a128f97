// Reports decoded per second by the Steam Controller driver's handle_report
// over a stream shaped like a controller in play, beside the floor: a loop
// that only compares each report with the previous one and keeps it.
#include <koinput/koinput_event.h>
#include <koinput/steam_controller.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Report = std::array<uint8_t, STEAM_CONTROLLER_REPORT_SIZE>;

constexpr int stream_length = 4096;
// An entry of the driver's table that the benchmark has to itself.
constexpr int device = 0;

void put16(Report &report, int offset, double position) {
  const auto value = static_cast<uint16_t>(static_cast<int16_t>(std::lround(position * 32767)));
  report[offset] = static_cast<uint8_t>(value & 0xFF);
  report[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// About a minute of play at the controller's rate: a sequence number that
// changes every report, sticks and pads on slow curves, triggers pulled and
// released, a button now and then, the left pad touched and let go.
std::vector<Report> play() {
  std::vector<Report> stream(stream_length);
  for (int i = 0; i < stream_length; ++i) {
    Report &report = stream[i];
    report.fill(0);
    report[0] = 0x01;
    report[2] = 0x01;
    report[3] = 0x3C;
    std::memcpy(&report[4], &i, sizeof i);
    const double t = i / 250.0;
    report[8] = static_cast<uint8_t>((i / 97) % 3 == 0 ? 0x80 >> (i / 97 % 8) : 0);
    report[9] = static_cast<uint8_t>((i / 151) % 4 == 0 ? 0x10 : 0);
    report[10] = static_cast<uint8_t>((i / 300) % 2 == 0 ? 0x08 : 0x00) | ((i / 211) % 5 == 0 ? 0x40 : 0);
    report[11] = static_cast<uint8_t>(127.5 + 127.5 * std::sin(t * 1.3));
    report[12] = static_cast<uint8_t>((i / 400) % 2 == 0 ? 0 : 255);
    put16(report, 16, std::sin(t * 2.0));
    put16(report, 18, std::cos(t * 2.0));
    put16(report, 20, std::sin(t * 0.7));
    put16(report, 22, std::cos(t * 0.9));
  }
  return stream;
}

const std::vector<Report> stream = play();
uint64_t events = 0;

int count_event(const koinput_event *) {
  ++events;
  return 0;
}

void handle_report(benchmark::State &state) {
  steam_controller_driver.start(count_event);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(steam_controller_driver.handle_report(device, stream[next].data(),
                                                                   STEAM_CONTROLLER_REPORT_SIZE));
    next = next + 1 == stream.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_report"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
  events = 0;
}

void compare_only(benchmark::State &state) {
  Report previous{};
  size_t next = 0;
  for (auto _ : state) {
    const Report &report = stream[next];
    const bool changed = std::memcmp(report.data(), previous.data(), report.size()) != 0;
    benchmark::DoNotOptimize(changed);
    std::memcpy(previous.data(), report.data(), report.size());
    benchmark::ClobberMemory();
    next = next + 1 == stream.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(handle_report);
BENCHMARK(compare_only);

// Keeps each benchmark's rate for the ratio printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (const auto rate = run.counters.find("items_per_second"); rate != run.counters.end()) {
        rates[run.benchmark_name()] = rate->second.value;
      }
    }
  }
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double decoded = reporter.rates["handle_report"];
  const double floor = reporter.rates["compare_only"];
  std::printf("handle_report: %.0f reports/s; compare only: %.0f reports/s", decoded, floor);
  if (decoded > 0 && floor > 0) {
    std::printf("; floor/handle_report = %.2f", floor / decoded);
  }
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
