/* rawinput: the keyboard and mouse source that tells each physical keyboard
 * and mouse apart. It lists them at start-up, names them by their device
 * descriptions and numbers them 0, 1, 2 (keyboards and mice separately);
 * their input reaches the event callback with those numbers in `which`.
 *
 * Threads: every call belongs to the thread that called rawinput_init: its
 * window, and so the input, belong to that thread's message queue, which
 * rawinput_poll (or kopoll's raw-input callback) pumps on it. The event
 * callback runs synchronously there. */
#ifndef KOINPUT_RAWINPUT_H
#define KOINPUT_RAWINPUT_H

#include <stdint.h>

#include <koinput/koinput_event.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lists the keyboards and mice and opens the window "RawInputMsgWindow" of
 * class "RawInputCatcher" that receives their input: 0 when started, -1 when
 * the callback is null, the devices cannot be listed or the window cannot be
 * set up (nothing is left started then). A device that goes away before the
 * window receives its input is reported and left out. */
int rawinput_init(koinput_event_callback callback);
/* The keyboard's name, or null when there is no such keyboard; owned by the source. */
const char *rawinput_keyboard_name(uint32_t index);
/* The mouse's name, or null when there is no such mouse; owned by the source. */
const char *rawinput_mouse_name(uint32_t index);
/* Delivers the queued input of the window (of the whole thread when there is
 * no window) to the event callback: 0, or -1 when a message could not be
 * taken (reported; what was not taken stays queued for the next poll). */
int rawinput_poll(void);
/* Stops the input, closes the window and forgets every device. */
void rawinput_quit(void);

#ifdef __cplusplus
}
#endif

#endif
