// Test code run in a fresh child process, for what must not happen to the
// test process itself: a priority raised, a process-wide timer broken, the
// finalisers that run at exit. Header only: only the POSIX test programs
// include it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kotest {

struct ChildOutcome {
  bool exited = false; // false when a signal ended the child, or it could not run
  int code = -1;       // the exit status, or the number of the signal that ended it
  std::string err;     // all that the child wrote on standard error
};

// Runs `body` in a forked child whose standard error goes into the outcome.
// The child ends with _exit(body()), so that this process's finalisers do not
// run twice; a body that wants them ends with std::exit itself.
template <class Body> ChildOutcome run_in_child(Body body) {
  ChildOutcome outcome;
  int err[2];
  if (pipe(err) != 0) {
    ADD_FAILURE() << "pipe failed";
    return outcome;
  }
  std::fflush(nullptr); // nothing buffered here is written twice
  const pid_t child = fork();
  if (child == 0) {
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    _exit(body());
  }
  close(err[1]);
  if (child < 0) {
    close(err[0]);
    ADD_FAILURE() << "fork failed";
    return outcome;
  }
  char buffer[512];
  for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) {
    outcome.err.append(buffer, static_cast<size_t>(got));
  }
  close(err[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid failed";
    return outcome;
  }
  outcome.exited = WIFEXITED(status);
  outcome.code = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

} // namespace kotest
