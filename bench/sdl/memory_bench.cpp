// Peak resident size of koinput_haptic_test (its test build, one rumble
// joystick on SDL's virtual joystick driver) from start to "Exiting", beside
// SDL's own joystick and haptic start-up for the same joystick alone.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs a program to its end; stops it with SIGINT once its stdout has shown
// `stop_after` (when given). The peak resident size in KiB, or -1.
long run_for_peak_rss(const char *program, const char *answer, const char *stop_after) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    setenv("KOINPUT_TEST_JOYSTICKS", "Rumble Pad:r", 1);
    execl(program, program, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (answer != nullptr) {
    [[maybe_unused]] ssize_t written = write(in[1], answer, std::strlen(answer));
  }
  close(in[1]);
  std::string seen;
  char buffer[1024];
  bool stopped = stop_after == nullptr;
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<size_t>(got));
    if (!stopped && seen.find(stop_after) != std::string::npos) {
      kill(pid, SIGINT);
      stopped = true;
    }
  }
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  if (stop_after != nullptr && seen.find("Exiting") == std::string::npos) {
    return -1;
  }
  return usage.ru_maxrss;
}

void report(benchmark::State &state, const char *program, const char *answer, const char *stop_after) {
  long peak = 0;
  for (auto _ : state) {
    peak = run_for_peak_rss(program, answer, stop_after);
    if (peak < 0) {
      state.SkipWithError("the program did not run to its end");
      return;
    }
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
}

void BM_haptic_test_peak_rss(benchmark::State &state) {
  report(state, KOINPUT_HAPTIC_TEST_PROGRAM, "0\n", "Playing weak rumble effect.");
}
BENCHMARK(BM_haptic_test_peak_rss)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_sdl_startup_peak_rss(benchmark::State &state) { report(state, KOINPUT_SDL_STARTUP_PROGRAM, nullptr, nullptr); }
BENCHMARK(BM_sdl_startup_peak_rss)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
