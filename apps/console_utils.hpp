// What the haptic test shares with its console utilities.
#pragma once

#include <koinput/koinput_event.h>

#include <atomic>

// Set to 1 to end the program's main loop at the end of its turn; written by
// signal and console handlers too, never cleared.
extern std::atomic<int> stop_flag;

// Prints the keyboard, mouse and joystick lists.
void list_devices();
// Prints one input event on a line; an Escape key press sets the stop flag.
// Shaped as an event callback; always 0.
int print_event(const koinput_event *event);
// Reads the answer to a numbered menu from stdin as "%d" would (white space
// skipped, an optional sign, the digits; what follows stays unread): the
// number when it is 0 to count - 1, -1 for anything else, a number beyond the
// range of int included.
int read_choice(unsigned int count);
// Lists the HID devices and asks for one: a copy of its path that the caller
// frees, or null (no device, invalid choice, failed copy).
char *choose_hid_device();
