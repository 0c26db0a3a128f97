// Key latency from an evdev event written on the device's side until key_down
// reaches the event callback through kopoll, beside a bare poll+read of the
// same kind of node; and 8000 mouse-motion frames a second for five seconds,
// all of which must arrive.
#include <windows.h>

#include <koinput/kopoll.h>
#include <koinput/rawinput.h>

#include "support/evdev_fixture.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kotest::EvdevFixture;
using Clock = std::chrono::steady_clock;

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Hands one write at a time to a thread of its own and stamps it, so that
// the reader is asleep in its wait when the event arrives.
class Writer {
public:
  template <class F> explicit Writer(F write) : thread_([this, write] { run(write); }) {}
  // Sets the flag under the lock so that the waiting thread cannot miss it, then joins; a write
  // under way finishes first, and requests not yet taken are dropped.
  ~Writer() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void go() {
    {
      std::lock_guard guard(lock_);
      ++requests_;
    }
    wake_.notify_one();
  }
  int64_t written_at() const { return written_at_.load(); }

private:
  template <class F> void run(F write) {
    for (;;) {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stop_ || requests_ > 0; });
      if (stop_) {
        return;
      }
      --requests_;
      guard.unlock();
      // Time for the reader to reach its wait; it comes before the stamp, so it stays out of the
      // latency.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Stamped before the write, so that a reader woken by it finds this stamp and not the
      // previous one; the write itself counts as latency.
      written_at_.store(now_ns());
      write();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  int requests_ = 0;
  bool stop_ = false;
  std::atomic<int64_t> written_at_{0};
  // Declared last: run() starts as soon as the thread is constructed and uses the members above,
  // which must be initialised by then.
  std::thread thread_;
};

struct Percentiles {
  double median_us = 0;
  double p99_us = 0;
};
Percentiles kopoll_latency;
Percentiles bare_latency;

void report_latencies(benchmark::State &state, std::vector<int64_t> &samples, Percentiles &kept) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    return;
  }
  kept.median_us = static_cast<double>(samples[samples.size() / 2]) / 1000.0;
  // 2000 samples give index 1980; the result stays below size() for any non-empty vector.
  kept.p99_us = static_cast<double>(samples[samples.size() * 99 / 100]) / 1000.0;
  state.counters["median_us"] = kept.median_us;
  state.counters["p99_us"] = kept.p99_us;
}

std::atomic<int64_t> delivered_at{0};
HANDLE stop_event = nullptr;

// Takes the time before ending the kopoll() call, so delivered_at is current when the benchmark
// reads it. The release in the same frame is ignored.
int on_key(const koinput_event *event) {
  if (event->kind == key_down) {
    delivered_at.store(now_ns());
    SetEvent(stop_event);
  }
  return 0;
}

int stop_loop(int) { return 1; }
int closed(int) { return 0; }

// The raw input source driven by kopoll; a kopoll() call returns once
// stop_event is set.
class LoopedSource {
public:
  explicit LoopedSource(koinput_event_callback callback) {
    // Auto-reset: the wait that sees the event clears it, so stop_loop() need not, and the next
    // kopoll() call blocks again.
    stop_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    kopoll_register_handle(stop_event, 0, stop_loop, nullptr, closed);
    started_ = rawinput_init(callback) == 0;
    kopoll_set_rawinput_callback(rawinput_poll);
  }
  ~LoopedSource() {
    // Kopoll must stop calling rawinput_poll() before the source is shut down, and the event
    // leaves kopoll's table before its handle is closed.
    kopoll_set_rawinput_callback(nullptr);
    rawinput_quit();
    kopoll_remove_handle(stop_event);
    CloseHandle(stop_event);
  }
  LoopedSource(const LoopedSource &) = delete;
  LoopedSource &operator=(const LoopedSource &) = delete;
  bool started() const { return started_; }

private:
  bool started_;
};

void BM_KeyLatencyThroughKopoll(benchmark::State &state) {
  // Order of declaration matters: the device has to exist before rawinput_init() runs in source,
  // and on the way out the writer's thread is joined before the source and the fixture it writes
  // to are gone.
  EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Bench Keyboard"));
  LoopedSource source(on_key);
  if (!source.started() || rawinput_keyboard_name(0) == nullptr) {
    state.SkipWithError("the raw input source did not start");
    return;
  }
  Writer writer([&] {
    fixture.frame(keyboard, {EvdevFixture::ev(EV_KEY, KEY_A, 1), EvdevFixture::ev(EV_KEY, KEY_A, 0)});
  });
  std::vector<int64_t> samples;
  for (auto _ : state) {
    writer.go();
    kopoll();
    const int64_t latency = delivered_at.load() - writer.written_at();
    samples.push_back(latency);
    // Manual time, because wall time would include the writer's 200 us pause.
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  report_latencies(state, samples, kopoll_latency);
}
BENCHMARK(BM_KeyLatencyThroughKopoll)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_KeyLatencyBarePollRead(benchmark::State &state) {
  EvdevFixture fixture;
  const unsigned keyboard = fixture.add(kotest::keyboard_device("Bench Keyboard"));
  const std::string node = fixture.root() + "/dev/input/event" + std::to_string(keyboard);
  const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  Writer writer([&] {
    fixture.frame(keyboard, {EvdevFixture::ev(EV_KEY, KEY_A, 1), EvdevFixture::ev(EV_KEY, KEY_A, 0)});
  });
  std::vector<int64_t> samples;
  // Room for more than the two key events of a frame; anything left unread would end the next
  // poll() before its own write.
  input_event events[8];
  for (auto _ : state) {
    writer.go();
    pollfd entry{fd, POLLIN, 0};
    poll(&entry, 1, -1);
    const ssize_t got = read(fd, events, sizeof events);
    const int64_t latency = now_ns() - writer.written_at();
    benchmark::DoNotOptimize(got);
    samples.push_back(latency);
    state.SetIterationTime(static_cast<double>(latency) / 1e9);
  }
  close(fd);
  report_latencies(state, samples, bare_latency);
}
BENCHMARK(BM_KeyLatencyBarePollRead)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

struct MotionCount {
  int64_t x_events = 0;
  int64_t y_events = 0;
  int64_t x_sum = 0;
};
MotionCount motion;

int on_motion(const koinput_event *event) {
  if (event->kind == mouse_motion) {
    motion.x_events += event->motion.xrel != 0;
    motion.y_events += event->motion.yrel != 0;
    // Two motions merged into one of 2 add 1 to x_events and 2 to x_sum, so the sum tells merging
    // from loss.
    motion.x_sum += event->motion.xrel;
  }
  return 0;
}

// 8000 frames a second, each a motion of (1, 1), for five seconds.
void BM_MouseMotion8000PerSecond(benchmark::State &state) {
  constexpr int64_t frames = 8000 * 5;
  constexpr auto period = std::chrono::microseconds(125);
  for (auto _ : state) {
    EvdevFixture fixture;
    const unsigned mouse = fixture.add(kotest::mouse_device("Bench Mouse"));
    motion = MotionCount{};
    LoopedSource source(on_motion);
    if (!source.started() || rawinput_mouse_name(0) == nullptr) {
      state.SkipWithError("the raw input source did not start");
      return;
    }
    Clock::duration writing{};
    std::thread device([&] {
      const auto start = Clock::now();
      for (int64_t i = 0; i < frames; ++i) {
        // Due times count from start, so a late wake-up does not shift later frames: frame 8000 is
        // due at exactly 1 s, and after a stall the overdue frames follow without a pause.
        std::this_thread::sleep_until(start + period * i);
        fixture.frame(mouse, {EvdevFixture::ev(EV_REL, REL_X, 1), EvdevFixture::ev(EV_REL, REL_Y, 1)});
      }
      writing = Clock::now() - start;
      // Lets the loop take in the last frames before it is told to stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      SetEvent(stop_event);
    });
    // One call spans the whole run: on_motion() returns 0 and leaves stop_event alone, so it is
    // the device thread that ends it.
    kopoll();
    device.join();
    // Collects what was still waiting when the stop event ended the loop.
    rawinput_poll();

    const double seconds = std::chrono::duration<double>(writing).count();
    state.counters["frames_written_per_s"] = static_cast<double>(frames) / seconds;
    state.counters["frames_delivered"] = static_cast<double>(std::min(motion.x_events, motion.y_events));
    // A frame counts as delivered when both axes arrived: 39990 x and 40000 y events report 10
    // lost.
    state.counters["frames_lost"] = static_cast<double>(frames - std::min(motion.x_events, motion.y_events));
    if (motion.x_events != frames || motion.y_events != frames || motion.x_sum != frames) {
      state.SkipWithError("motion was lost");
    }
  }
}
BENCHMARK(BM_MouseMotion8000PerSecond)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark that did not run leaves its figures at 0, which would make the ratios meaningless.
  if (kopoll_latency.median_us > 0 && bare_latency.median_us > 0) {
    std::printf("Key latency: rawinput+kopoll median %.1f us p99 %.1f us; bare poll+read median %.1f us p99 %.1f us; "
                "ratio median %.2f p99 %.2f\n",
                kopoll_latency.median_us, kopoll_latency.p99_us, bare_latency.median_us, bare_latency.p99_us,
                kopoll_latency.median_us / bare_latency.median_us, kopoll_latency.p99_us / bare_latency.p99_us);
  }
  return 0;
}
