// What the loop benchmarks share: the length of a timed run, clocks and
// thread usage, and the closing table with its ratio rows.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace loopbench {

// Seconds that a timed run lasts: KOINPUT_BENCH_SECONDS when set to a
// positive number, 10 otherwise.
double run_seconds();

int64_t clock_ns(clockid_t clock);
timespec timespec_of(int64_t ns);

// CPU time (user + system) of the calling thread, how often it went to sleep
// (voluntary context switches) and how often it was preempted (involuntary
// ones, a sign of a busy machine).
struct ThreadUsage {
  int64_t cpu_ns;
  long slept;
  long preempted;
};
ThreadUsage thread_usage();

// "1-min 5-min 15-min" from /proc/loadavg.
std::string load_average();

class Table {
public:
  struct Column {
    std::string name;
    bool ratio; // whether ratio rows divide this column
  };

  Table(std::string title, std::vector<Column> columns);
  void add(std::string label, std::vector<double> values);
  // "numerator/denominator", column by column, from two rows already added;
  // "n/a" where the denominator is not positive.
  void add_ratio(const std::string &numerator, const std::string &denominator);
  void print() const;

private:
  struct Row {
    std::string label;
    std::vector<double> values;
    bool ratio;
  };
  const Row *find(const std::string &label) const;

  std::string title_;
  std::vector<Column> columns_;
  std::vector<Row> rows_;
};

// The usual console output, keeping each benchmark's real time per iteration
// for the closing table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override;
  // Nanoseconds per iteration of "function/args" (the median over
  // repetitions), NaN when it did not run.
  double ns_per_iteration(const std::string &name) const;

private:
  std::map<std::string, std::vector<double>> times_;   // each iteration run
  std::map<std::string, std::vector<double>> medians_; // the median aggregate of repetitions
};

// Runs the benchmarks that the command line selects through `reporter`
// (null: the usual console output), then prints the closing `summary`, which
// gets the load average from before the run; the process's exit status, 1
// when the command line has arguments that Google Benchmark does not know.
int run_benchmarks(int argc, char **argv, benchmark::BenchmarkReporter *reporter,
                   const std::function<void(const std::string &load_before)> &summary);

// The summary's last line: the load average before the run and now.
void print_load_average(const std::string &before);

} // namespace loopbench
