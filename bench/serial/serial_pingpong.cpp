// Serial ping-pong over a pty pair set to 115200 baud: the device side echoes
// every byte, the host sends a message and waits until it is back whole,
// once through koserial and kopoll, once through libserialport's blocking
// calls and once through blocking read and write on the pty with no library
// at all, the floor. Prints round trips per second for the three, koserial's
// ratio to libserialport and to the floor.
#include <windows.h>

#include <koinput/koserial.h>
#include <koinput/kopoll.h>
#include <koplatform.h>

#include <benchmark/benchmark.h>
#include <libserialport.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

// libserialport reads and sets the modem lines at every open, and a pty has
// none: within this program the modem-line requests that a pty refuses read
// as DTR, RTS, CTS, DSR and DCD up and set as done. Every other request, and
// every one that the kernel answers, goes through unchanged.
extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  using ioctl_fn = int (*)(int, unsigned long, ...);
  static const auto real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
  const int result = real(fd, request, argument);
  if (result < 0 && (errno == ENOTTY || errno == EINVAL)) {
    if (request == TIOCMGET) {
      *static_cast<int *>(argument) = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
      return 0;
    }
    if (request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
      return 0;
    }
  }
  return result;
}

namespace {

constexpr unsigned int baud_rate = 115200;
constexpr const char *port_name = "ttyBENCH";

// The device: a pty master that sends back whatever it receives, on a thread
// of its own. Its slave is dev/ttyBENCH under a temporary device root.
class EchoDevice {
public:
  EchoDevice() {
    char pattern[] = "/tmp/koinput-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      std::perror("posix_openpt");
      std::exit(1);
    }
    std::filesystem::create_directories(root_ + "/dev");
    std::filesystem::create_symlink(ptsname(master_), root_ + "/dev/" + port_name);
    platform_set_device_root(root_.c_str());
    stop_ = eventfd(0, EFD_CLOEXEC);
    echo_ = std::thread([this] { echo(); });
  }
  ~EchoDevice() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(stop_, &one, sizeof one);
    echo_.join();
    close(stop_);
    close(master_);
    platform_set_device_root(nullptr);
    std::filesystem::remove_all(root_);
  }
  // The port as libserialport takes it: a /dev name whose rest, put after
  // /sys/class/tty/, must exist (as a symlink) for its metadata lookup. A pty
  // has no entry there, so the name climbs out of both directories to the
  // fixture's link, which is the same file from /dev and from /sys/class/tty.
  std::string libserialport_name() const { return "/dev/../../.." + root_ + "/dev/" + port_name; }
  std::string slave_path() const { return root_ + "/dev/" + port_name; }

private:
  void echo() {
    char buffer[256];
    for (;;) {
      pollfd entries[] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(entries, 2, -1) < 0 || (entries[1].revents & POLLIN) != 0) {
        return;
      }
      const ssize_t got = read(master_, buffer, sizeof buffer);
      // EIO while no host holds the slave open.
      if (got <= 0) {
        poll(nullptr, 0, 1);
        continue;
      }
      for (ssize_t done = 0; done < got;) {
        const ssize_t sent = write(master_, buffer + done, static_cast<size_t>(got - done));
        if (sent <= 0) {
          return;
        }
        done += sent;
      }
    }
  }

  std::string root_;
  int master_ = -1;
  int stop_ = -1;
  std::thread echo_;
};

EchoDevice *device_side = nullptr;

// The host through koserial: each read asks for one whole message; its
// callback signals an event whose loop callback makes kopoll return.
HANDLE echo_back = nullptr;
int on_echo(int, const void *, int) {
  SetEvent(echo_back);
  return 0;
}
int stop_loop(int) { return 1; }
int on_close(int) { return 0; }

void koserial_pingpong(benchmark::State &state) {
  const auto size = static_cast<unsigned int>(state.range(0));
  const std::vector<char> message(size, 'k');
  const int port = koserial_open(port_name, baud_rate);
  if (port < 0) {
    state.SkipWithError("koserial_open failed");
    return;
  }
  echo_back = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  koserial_set_read_size(port, size);
  koserial_register(port, 0, on_echo, nullptr, on_close, kopoll_register_handle);
  kopoll_register_handle(echo_back, 0, stop_loop, nullptr, on_close);
  for (auto _ : state) {
    if (koserial_write(port, message.data(), size) < 0) {
      state.SkipWithError("koserial_write failed");
      break;
    }
    kopoll();
  }
  state.SetItemsProcessed(state.iterations());
  kopoll_remove_handle(echo_back);
  CloseHandle(echo_back);
  koserial_close(port);
}

void libserialport_pingpong(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<char> message(size, 'l');
  std::vector<char> echoed(size);
  sp_port *port = nullptr;
  if (sp_get_port_by_name(device_side->libserialport_name().c_str(), &port) != SP_OK || sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
    state.SkipWithError("sp_open failed");
    sp_free_port(port);
    return;
  }
  sp_set_baudrate(port, static_cast<int>(baud_rate));
  sp_set_bits(port, 8);
  sp_set_parity(port, SP_PARITY_NONE);
  sp_set_stopbits(port, 1);
  sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE);
  for (auto _ : state) {
    if (sp_blocking_write(port, message.data(), size, 1000) != static_cast<int>(size) ||
        sp_blocking_read(port, echoed.data(), size, 1000) != static_cast<int>(size)) {
      state.SkipWithError("libserialport exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  sp_close(port);
  sp_free_port(port);
}

// The floor: the slave opened blocking in raw mode at the same rate, one
// write of the message, then reads until it is back whole.
void bare_pingpong(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<char> message(size, 'b');
  std::vector<char> echoed(size);
  const int fd = open(device_side->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios line{};
  if (fd < 0 || tcgetattr(fd, &line) != 0) {
    state.SkipWithError("the pty did not open");
    if (fd >= 0) {
      close(fd);
    }
    return;
  }
  cfmakeraw(&line);
  cfsetspeed(&line, B115200);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &line);
  for (auto _ : state) {
    bool whole = write(fd, message.data(), size) == static_cast<ssize_t>(size);
    for (size_t got = 0; whole && got < size;) {
      const ssize_t now = read(fd, echoed.data() + got, size - got);
      whole = now > 0;
      got += whole ? static_cast<size_t>(now) : 0;
    }
    if (!whole) {
      state.SkipWithError("bare exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

BENCHMARK(koserial_pingpong)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(libserialport_pingpong)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();
BENCHMARK(bare_pingpong)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// Keeps each benchmark's round trips per second for the closing comparison:
// the median when runs are repeated (--benchmark_repetitions), else the run.
class RateReporter : public benchmark::ConsoleReporter {
public:
  RateReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      const auto rate = run.counters.find("items_per_second");
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      if (!usable || run.error_occurred || rate == run.counters.end()) {
        continue;
      }
      const std::string name = run.run_name.function_name;
      const int size = std::atoi(run.run_name.args.c_str());
      rates[size][name] = rate->second.value;
    }
  }
  std::map<int, std::map<std::string, double>> rates;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  EchoDevice echo;
  device_side = &echo;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A pty takes the rate as a setting and carries bytes at memory speed.
  std::printf("\nSerial ping-pong over a pty set to %u baud, round trips per second\n", baud_rate);
  // Each ratio is koserial's rate over the other's: above 1 it is faster.
  std::printf("%6s %16s %14s %10s %10s %10s\n", "bytes", "koserial+kopoll", "libserialport", "bare", "vs libsp",
              "vs bare");
  const auto rate = [](const std::map<std::string, double> &by_family, const char *name) {
    const auto found = by_family.find(name);
    return found != by_family.end() ? found->second : 0.0;
  };
  const auto ratio = [](double ours, double theirs) { return ours > 0 && theirs > 0 ? ours / theirs : 0.0; };
  for (const auto &[size, by_family] : reporter.rates) {
    const double ours = rate(by_family, "koserial_pingpong");
    const double theirs = rate(by_family, "libserialport_pingpong");
    const double bare = rate(by_family, "bare_pingpong");
    std::printf("%6d %16.0f %14.0f %10.0f %9.2fx %9.2fx\n", size, ours, theirs, bare, ratio(ours, theirs),
                ratio(ours, bare));
  }
  return 0;
}
