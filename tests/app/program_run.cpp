/*
 * Starts a program as a child process, feeds its stdin, collects stdout and stderr through pipes
 * and returns what happened as a Result. One run overload does the process work: it forks,
 * prepares the child, writes the input, polls both output pipes until they end, and only then
 * reaps the child. split_lines cuts stdout into timed lines and calls on_line while the program
 * may still be running, so a test can react. The joystick overload wraps that run: it names a log
 * file through the environment and parses it with read_log after the process has ended.
 */
#include "program_run.hpp"

#include "support/fixture_root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace program_run {

long long now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::vector<HapticCall> Result::calls(const std::string &op) const {
  std::vector<HapticCall> selected;
  for (const HapticCall &call : haptic) {
    if (call.op == op) {
      selected.push_back(call);
    }
  }
  return selected;
}

long long Result::line_time(const std::string &text) const {
  for (const Line &line : lines) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // an empty text matches the first line.
    if (line.text.rfind(text, 0) == 0) {
      return line.ms;
    }
  }
  return -1;
}

namespace {

std::vector<HapticCall> read_log(const std::filesystem::path &path) {
  std::vector<HapticCall> calls;
  std::ifstream file(path);
  std::string text;
  while (std::getline(file, text)) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    for (std::string field; std::getline(stream, field, '|');) {
      fields.push_back(field);
    }
    // The sixth field holds two hex digits for each byte of the effect. A line of another shape
    // fails the test, but the lines after it are still read.
    if (fields.size() != 6 || fields[5].size() != 2 * sizeof(SDL_HapticEffect)) {
      ADD_FAILURE() << "haptic log line: " << text;
      continue;
    }
    HapticCall call{std::stoll(fields[0]), fields[1], fields[2], std::stoi(fields[3]),
                    static_cast<unsigned>(std::stoul(fields[4])), {}};
    // The effect was logged as raw memory, so it is rebuilt byte by byte: "0aff" sets bytes 0x0a
    // and 0xff. Both programs must agree on the layout of SDL_HapticEffect.
    auto *bytes = reinterpret_cast<unsigned char *>(&call.effect);
    for (size_t i = 0; i < sizeof call.effect; ++i) {
      bytes[i] = static_cast<unsigned char>(std::stoul(fields[5].substr(2 * i, 2), nullptr, 16));
    }
    calls.push_back(call);
  }
  return calls;
}

// A line is timed by its first byte: a prompt is seen when it is written, not
// when the text that follows it on the same line ends the line.
void split_lines(std::string &pending, long long &pending_ms, long long now, std::vector<Line> &lines, pid_t pid,
                 const std::function<void(pid_t, const Line &)> &on_line) {
  for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    lines.push_back({pending_ms, pending.substr(0, end)});
    pending.erase(0, end + 1);
    // What follows the newline came with the latest read, since older pending text held no
    // newline. If "ab" waits and "c\nde" arrives, "abc" keeps the old time and "de" gets now.
    pending_ms = now;
    if (on_line) {
      on_line(pid, lines.back());
    }
  }
}

} // namespace

Result run(const Invocation &invocation) {
  Result result;
  const kotest::TempDir folder("koinput_program_");
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the started program. If it inherited in[1],
  // its own stdin would never reach end of file. The dup2 copies on 0, 1 and 2 do not carry the
  // flag and survive.
  if (folder.path().empty() || pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "folder or pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<char *> argv{const_cast<char *>(invocation.program)};
  for (const std::string &argument : invocation.arguments) {
    argv.push_back(const_cast<char *>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The programs look for "gamecontrollerdb.txt" where they run.
    if (chdir(folder.path().c_str()) != 0) {
      _exit(126);
    }
    for (const auto &[name, value] : invocation.environment) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    // _exit leaves without running the exit handlers or flushing the stdio buffers that the child
    // copied from the test process.
    if (invocation.in_child && !invocation.in_child()) {
      _exit(126);
    }
    execv(invocation.program, argv.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: with out[1] or err[1] still open here,
  // the reads below would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  const std::string &input = invocation.input;
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "writing the answer failed";
  }
  close(in[1]);

  const long long start = now_ms();
  const long long limit_ms = invocation.limit_ms;
  std::string pending;
  long long pending_ms = 0;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  bool killed = false;
  while (open_streams > 0) {
    const long long left = start + limit_ms - now_ms();
    // The kill happens once; the loop then goes on, in waits of up to 1000 ms, to collect what is
    // left in the pipes.
    if (left <= 0 && !killed) {
      ADD_FAILURE() << "the program ran longer than " << limit_ms << " ms";
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, left > 0 ? static_cast<int>(left) : 1000) < 0 && errno != EINTR) {
      break;
    }
    for (pollfd &fd : fds) {
      // A finished stream has fd -1, which poll skips. A hang-up also sets revents, so the
      // remaining data is read before read returns 0.
      if (fd.fd < 0 || fd.revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t got = read(fd.fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fd.fd);
        fd.fd = -1;
        --open_streams;
        continue;
      }
      if (fd.fd == out[0]) {
        result.out.append(buffer, static_cast<size_t>(got));
        const long long now = now_ms();
        if (pending.empty()) {
          pending_ms = now;
        }
        pending.append(buffer, static_cast<size_t>(got));
        split_lines(pending, pending_ms, now, result.lines, pid, invocation.on_line);
      } else {
        result.err.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  // A last line without a newline is kept in the result but is not passed to on_line.
  if (!pending.empty()) {
    result.lines.push_back({pending_ms, pending});
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_ms = now_ms();
  if (WIFEXITED(status)) {
    // Only the low eight bits of a status survive, so a program that returns -1 shows up as 255.
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

Result run(const std::string &joysticks, const std::string &input,
           const std::function<void(pid_t, const Line &)> &on_line, long long limit_ms, const char *program) {
  const kotest::TempDir logs("koinput_haptic_log_");
  const std::string log = logs.path() + "/haptic.log";
  Invocation invocation(program);
  invocation.environment = {{"KOINPUT_TEST_JOYSTICKS", joysticks}, {"KOINPUT_TEST_HAPTIC_LOG", log}};
  invocation.input = input;
  invocation.on_line = on_line;
  invocation.limit_ms = limit_ms;
  Result result = run(invocation);
  result.haptic = read_log(log);
  return result;
}

} // namespace program_run
