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
// Lists the HID devices and asks for one: a copy of its path that the caller
// frees, or null (no device, invalid choice, failed copy).
char *choose_hid_device();
