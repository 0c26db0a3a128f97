// How the console programs run until they are stopped: Ctrl-C, SIGTERM and
// the console closing set the stop flag, and the main loop turns on a 10 ms
// timer until it sees the flag.
#pragma once

// Installs the signal and console-control handlers; exits with status -1
// (after "SetConsoleCtrlHandler failed") when the console handler cannot be set.
void install_handlers();
// Starts the 10 ms timer and runs turns until the stop flag is set: each turn
// waits in kopoll (the timer ends the wait, or a callback does) and then calls
// `turn`. Closes the timer and returns when the flag is seen; a timer that
// cannot be started sets the flag, so that the caller shuts down at once.
void run_turns(void (*turn)());
