/*
 * Turns raw benchmark figures into a closing table and supplies the clocks and counters they come
 * from. run_benchmarks() notes the load, runs the benchmarks through the reporter it is given and
 * then calls the summary. CollectingReporter files times under "function/args" as they arrive, for
 * the summary to read back into a Table. Ratio rows are computed from rows already in the table,
 * so those must be added first. NaN stands for a missing figure all the way to print().
 */
#include "loop_summary.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace loopbench {

double run_seconds() {
  const char *text = std::getenv("KOINPUT_BENCH_SECONDS");
  if (text != nullptr) {
    char *end = nullptr;
    // end shows where parsing stopped: "abc" leaves it at text and is refused, as are 0 and
    // negative numbers. Text after a number is ignored, so "5s" counts as 5.
    const double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0) {
      return seconds;
    }
    std::fprintf(stderr, "KOINPUT_BENCH_SECONDS=%s is not a positive number; using 10\n", text);
  }
  return 10.0;
}

int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

timespec timespec_of(int64_t ns) {
  // Splits a non-negative count: 1'500'000'000 ns gives 1 s and 500'000'000 ns, keeping tv_nsec
  // below one second as the timerfd calls demand.
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// The counts run from the thread's start, so callers subtract two readings, both taken on the
// thread being measured.
ThreadUsage thread_usage() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto ns = [](const timeval &t) { return int64_t{t.tv_sec} * 1'000'000'000 + int64_t{t.tv_usec} * 1000; };
  return ThreadUsage{ns(usage.ru_utime) + ns(usage.ru_stime), usage.ru_nvcsw, usage.ru_nivcsw};
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Table::Table(std::string title, std::vector<Column> columns) : title_(std::move(title)), columns_(std::move(columns)) {}

void Table::add(std::string label, std::vector<double> values) {
  // Fits the row to the columns, so that add_ratio() and print() can index it by column: short
  // rows are padded with NaN, surplus values dropped.
  values.resize(columns_.size(), std::numeric_limits<double>::quiet_NaN());
  rows_.push_back(Row{std::move(label), std::move(values), false});
}

const Table::Row *Table::find(const std::string &label) const {
  for (const Row &row : rows_) {
    if (row.label == label) {
      return &row;
    }
  }
  return nullptr;
}

void Table::add_ratio(const std::string &numerator, const std::string &denominator) {
  const Row *top = find(numerator);
  const Row *bottom = find(denominator);
  std::vector<double> values(columns_.size(), std::numeric_limits<double>::quiet_NaN());
  for (size_t i = 0; top != nullptr && bottom != nullptr && i < columns_.size(); ++i) {
    // NaN fails the comparison too, so a figure missing from the denominator leaves the ratio NaN.
    if (columns_[i].ratio && bottom->values[i] > 0) {
      values[i] = top->values[i] / bottom->values[i];
    }
  }
  rows_.push_back(Row{numerator + "/" + denominator, std::move(values), true});
}

void Table::print() const {
  size_t label_width = 8;
  for (const Row &row : rows_) {
    label_width = std::max(label_width, row.label.size());
  }
  std::printf("\n== %s ==\n%-*s", title_.c_str(), static_cast<int>(label_width), "");
  for (const Column &column : columns_) {
    std::printf(" %12s", column.name.c_str());
  }
  std::printf("\n");
  for (const Row &row : rows_) {
    std::printf("%-*s", static_cast<int>(label_width), row.label.c_str());
    for (double value : row.values) {
      if (std::isnan(value)) {
        std::printf(" %12s", row.ratio ? "n/a" : "-");
      } else if (row.ratio) {
        std::printf(" %11.2fx", value);
      } else {
        std::printf(" %12.1f", value);
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void CollectingReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    // Only repetitions' medians are kept among the aggregates: with
    // --benchmark_report_aggregates_only they are all that arrives.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
      continue;
    }
    // Built from two parts because the full benchmark name can also carry suffixes such as
    // "/iterations:1", which callers of ns_per_iteration() don't pass.
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) {
      name += "/" + run.run_name.args;
    }
    // The multiplier is units per second: 1.5 us is 1.5 / 1e6 * 1e9 = 1500 ns.
    const double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    (median ? medians_ : times_)[name].push_back(ns);
  }
  ConsoleReporter::ReportRuns(runs);
}

double CollectingReporter::ns_per_iteration(const std::string &name) const {
  const auto median = medians_.find(name);
  if (median != medians_.end()) {
    return median->second.front();
  }
  const auto found = times_.find(name);
  if (found == times_.end() || found->second.empty()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // nth_element reorders, so it works on a copy; of four times it picks the third smallest.
  std::vector<double> times = found->second;
  const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return *middle;
}

int run_benchmarks(int argc, char **argv, benchmark::BenchmarkReporter *reporter,
                   const std::function<void(const std::string &load_before)> &summary) {
  const std::string load_before = load_average();
  benchmark::Initialize(&argc, argv);
  // Initialize() has removed the flags it knows, so whatever is left is an error, and neither
  // benchmarks nor summary run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks(reporter);
  benchmark::Shutdown();
  summary(load_before);
  return 0;
}

void print_load_average(const std::string &before) {
  std::printf("load average before: %s, after: %s\n", before.c_str(), load_average().c_str());
}

} // namespace loopbench
