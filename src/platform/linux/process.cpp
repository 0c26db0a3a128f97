// Priority classes and thread priorities over nice values, and console
// control handlers over SIGHUP.
#include "errors.hpp"
#include "guard.hpp"
#include "handles.hpp"
#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace koplatform {
namespace {

struct PriorityClass {
  DWORD id;
  int nice;
};
// Highest first: a class that may not be had falls back to the next one down.
constexpr PriorityClass priority_classes[] = {
    {REALTIME_PRIORITY_CLASS, -20}, {HIGH_PRIORITY_CLASS, -10}, {ABOVE_NORMAL_PRIORITY_CLASS, -5},
    {NORMAL_PRIORITY_CLASS, 0},     {BELOW_NORMAL_PRIORITY_CLASS, 10}, {IDLE_PRIORITY_CLASS, 19},
};

struct ThreadLevel {
  int priority;
  int nice_offset;
};
// Offsets from the class's nice value.
constexpr ThreadLevel thread_levels[] = {
    {THREAD_PRIORITY_TIME_CRITICAL, -20}, {THREAD_PRIORITY_HIGHEST, -4}, {THREAD_PRIORITY_ABOVE_NORMAL, -2},
    {THREAD_PRIORITY_NORMAL, 0},          {THREAD_PRIORITY_BELOW_NORMAL, 2}, {THREAD_PRIORITY_LOWEST, 4},
    {THREAD_PRIORITY_IDLE, 39},
};

std::mutex priority_lock;
DWORD process_class = NORMAL_PRIORITY_CLASS;
[[gnu::tls_model("initial-exec")]] thread_local int thread_priority = THREAD_PRIORITY_NORMAL; // initial-exec: see sync.cpp
// The level of every thread that set one (the others are at NORMAL), so that
// a new class reaches each thread at its own level. Under priority_lock.
std::map<pid_t, int> &thread_priorities() {
  static auto *instance = new std::map<pid_t, int>;
  return *instance;
}

// The entry of a level table whose `key` is `value`; null for none.
template <class Level, size_t N, class Key>
const Level *find_level(const Level (&table)[N], Key Level::*key, Key value) {
  const auto found = std::ranges::find(table, value, key);
  return found == std::end(table) ? nullptr : found;
}

int class_nice(DWORD id) {
  const PriorityClass *found = find_level(priority_classes, &PriorityClass::id, id);
  return found != nullptr ? found->nice : 0;
}

int thread_nice_offset(int priority) {
  const ThreadLevel *found = find_level(thread_levels, &ThreadLevel::priority, priority);
  return found != nullptr ? found->nice_offset : 0;
}

int clamp_nice(int nice) { return nice < -20 ? -20 : nice > 19 ? 19 : nice; }

// Linux keeps a nice value per thread: setpriority with PRIO_PROCESS and a
// thread id names that thread (0 the calling one).
bool apply_nice(pid_t thread, int nice) { return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), clamp_nice(nice)) == 0; }

// Gives the thread `nice` or, where the system does not allow that much, the
// highest priority it does allow: as on Windows, a thread's level within its
// class is never refused, it only counts for less in a lower class.
bool apply_nice_or_nearest(pid_t thread, int nice) {
  for (int value = clamp_nice(nice); value <= 19; ++value) {
    if (apply_nice(thread, value)) {
      return true;
    }
    if (errno != EACCES && errno != EPERM) {
      return false;
    }
  }
  return false;
}

// The threads of the process, from /proc: the class applies to each.
std::vector<pid_t> process_threads() {
  std::vector<pid_t> threads;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *entry = readdir(tasks)) {
      if (const int tid = std::atoi(entry->d_name); tid > 0) {
        threads.push_back(tid);
      }
    }
    closedir(tasks);
  }
  return threads;
}

// Puts every thread of the process at the class's nice value plus its own
// level's offset. A thread that ended meanwhile is no failure; the levels of
// threads that are gone are forgotten.
void apply_class_to_threads(DWORD id) {
  const pid_t self = gettid();
  std::map<pid_t, int> &levels = thread_priorities();
  std::map<pid_t, int> alive;
  for (pid_t thread : process_threads()) {
    const auto found = levels.find(thread);
    const int priority = found != levels.end() ? found->second : THREAD_PRIORITY_NORMAL;
    if (found != levels.end()) {
      alive.insert(*found);
    }
    if (thread != self) {
      apply_nice_or_nearest(thread, class_nice(id) + thread_nice_offset(priority));
    }
  }
  levels = std::move(alive);
}

bool is_current_process(HANDLE handle) { return handle == current_process_handle(); }
bool is_current_thread(HANDLE handle) { return handle == current_thread_handle(); }

// Console control: SIGHUP (the terminal went away) becomes CTRL_CLOSE_EVENT,
// delivered on a thread of its own as Windows does.
struct Console {
  std::mutex lock;
  // Replaced whole by each change, so that the handler thread takes the list
  // without allocating.
  std::shared_ptr<const std::vector<PHANDLER_ROUTINE>> handlers = std::make_shared<std::vector<PHANDLER_ROUTINE>>();
  int pipe_write = -1;
  bool started = false;
  std::thread thread;
  std::atomic<bool> delivering{false};
};

// Written by the process's own exit, not by a signal: ends the thread.
constexpr unsigned char stop_thread = 0xFF;
Console &console() {
  static auto *instance = new Console;
  return *instance;
}

void on_sighup(int) {
  const unsigned char type = CTRL_CLOSE_EVENT;
  [[maybe_unused]] ssize_t written = write(console().pipe_write, &type, 1);
}

void deliver_console_events(UniqueFd pipe_read) {
  unsigned char type;
  while (read(pipe_read.get(), &type, 1) == 1 && type != stop_thread) {
    console().delivering.store(true);
    std::shared_ptr<const std::vector<PHANDLER_ROUTINE>> handlers;
    {
      std::lock_guard guard(console().lock);
      handlers = console().handlers;
    }
    // The last handler added runs first; one that returns TRUE ends the chain.
    for (auto it = handlers->rbegin(); it != handlers->rend(); ++it) {
      if ((*it)(type) != FALSE) {
        break;
      }
    }
    // A console that closes ends the process once its handlers have run.
    std::signal(SIGHUP, SIG_DFL);
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
    std::raise(SIGHUP);
  }
}

// Gives the calling thread its signal mask back, also when starting the
// handler thread throws.
class MaskRestore {
public:
  explicit MaskRestore(const sigset_t &before) : before_(before) {}
  ~MaskRestore() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  MaskRestore(const MaskRestore &) = delete;
  MaskRestore &operator=(const MaskRestore &) = delete;

private:
  sigset_t before_;
};

// The thread first, which may fail, then the SIGHUP handler that feeds it:
// a failure leaves neither behind.
bool start_console_thread() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fail_errno();
    return false;
  }
  UniqueFd pipe_read(fds[0]);
  UniqueFd pipe_write(fds[1]);
  // The thread starts with SIGHUP blocked, so that the signal always lands on
  // another thread: one that is still setting itself up may not take it.
  sigset_t hangup;
  sigset_t before;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, &before);
  const MaskRestore restore(before);
  std::thread thread(deliver_console_events, std::move(pipe_read));
  struct sigaction action{};
  action.sa_handler = on_sighup;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGHUP, &action, nullptr) != 0) {
    fail_errno();
    pipe_write.reset(); // the thread's read ends
    thread.join();
    return false;
  }
  console().pipe_write = pipe_write.release();
  console().thread = std::move(thread);
  return true;
}

// An idle handler thread is ended and joined at exit, so that nothing of it
// outlives the process's own clean-up. One that is running handlers is left
// alone: the process ends under it, as on Windows when main returns first.
[[gnu::destructor(101)]] void stop_console_thread() {
  Console &c = console();
  if (!c.thread.joinable() || c.delivering.load()) {
    return;
  }
  if (write(c.pipe_write, &stop_thread, 1) == 1) {
    c.thread.join();
  }
}

} // namespace
} // namespace koplatform

using namespace koplatform;

extern "C" HANDLE WINAPI GetCurrentProcess(void) { return current_process_handle(); }

extern "C" HANDLE WINAPI GetCurrentThread(void) { return current_thread_handle(); }

extern "C" BOOL WINAPI SetPriorityClass(HANDLE process, DWORD priority_class) try {
  if (!is_current_process(process)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  const PriorityClass *wanted = find_level(priority_classes, &PriorityClass::id, priority_class);
  if (wanted == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard guard(priority_lock);
  // The class granted is the highest at or below the one asked for whose nice
  // value the calling thread may take; Windows grants HIGH in the same way to
  // a process that may not run at REALTIME.
  const PriorityClass *applied = std::find_if(wanted, std::end(priority_classes),
                                              [](const PriorityClass &entry) { return apply_nice(0, entry.nice); });
  if (applied == std::end(priority_classes)) {
    return fail_errno();
  }
  process_class = applied->id;
  if (!apply_nice_or_nearest(0, applied->nice + thread_nice_offset(thread_priority))) {
    return fail_errno();
  }
  try {
    apply_class_to_threads(applied->id);
  } catch (const std::bad_alloc &) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" DWORD WINAPI GetPriorityClass(HANDLE process) try {
  if (!is_current_process(process)) {
    fail(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard guard(priority_lock);
  return process_class;
} catch (...) { return win32_failure(DWORD{0}); }

extern "C" BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) try {
  if (!is_current_thread(thread)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  const ThreadLevel *wanted = find_level(thread_levels, &ThreadLevel::priority, priority);
  if (wanted == nullptr) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard guard(priority_lock);
  try {
    thread_priorities()[gettid()] = priority;
  } catch (const std::bad_alloc &) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (!apply_nice_or_nearest(0, class_nice(process_class) + wanted->nice_offset)) {
    thread_priorities()[gettid()] = thread_priority;
    return fail_errno();
  }
  thread_priority = priority;
  return TRUE;
} catch (...) { return win32_failure(FALSE); }

extern "C" int WINAPI GetThreadPriority(HANDLE thread) {
  if (!is_current_thread(thread)) {
    fail(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return thread_priority;
}

extern "C" BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) try {
  if (routine == nullptr) {
    // Windows uses a null routine to ignore Ctrl-C; Ctrl-C is a signal here.
    return fail(ERROR_INVALID_PARAMETER);
  }
  Console &c = console();
  std::lock_guard guard(c.lock);
  // The new list is made before anything changes.
  auto handlers = std::make_shared<std::vector<PHANDLER_ROUTINE>>(*c.handlers);
  if (add == FALSE) {
    for (auto it = handlers->rbegin(); it != handlers->rend(); ++it) {
      if (*it == routine) {
        handlers->erase(std::next(it).base());
        c.handlers = std::move(handlers);
        return TRUE;
      }
    }
    return fail(ERROR_INVALID_PARAMETER);
  }
  handlers->push_back(routine);
  if (!c.started) {
    if (!start_console_thread()) {
      return FALSE;
    }
    c.started = true;
  }
  c.handlers = std::move(handlers);
  return TRUE;
} catch (...) { return win32_failure(FALSE); }
