/* The keyboard and mouse source dispatch.
 *
 * Threads: every call belongs to the loop's thread, which koinput starts it
 * on; the sources' callbacks run synchronously on it. */
#ifndef KOINPUT_MKB_SOURCE_H
#define KOINPUT_MKB_SOURCE_H

#include <stdint.h>

#include <koinput/koinput_event.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key code (koinput_names.h) of a set-1 make code with the raw input
 * keyboard flags (RI_KEY_E0 0x02, RI_KEY_E1 0x04); 0 when it names no key. */
uint16_t mkb_scancode_to_key(uint16_t flags, uint16_t make_code);

/* Dispatch: starts the keyboard/mouse source chosen by the input core (0 none,
 * 1 raw input, 2 the SDL window) and always the SDL source for joysticks,
 * answers the keyboard and mouse name queries from the chosen source, and
 * grabs or releases the cursor in the way of that source. Joystick and haptic
 * calls go to the SDL source (sdlinput.h) unchanged. */
int mkb_source_init(uint8_t source, koinput_event_callback callback);
/* Releases the cursor, stops the keyboard/mouse source and the SDL source. */
void mkb_source_quit(void);
/* The same, keeping the SDL source's first `kept` joystick entries registered
 * (sdlinput_quit_keeping): undoes a start that failed. */
void mkb_source_quit_keeping(int kept);
/* Mode 1 confines the cursor to the source's window and hides it; any other
 * mode releases it. */
void mkb_source_grab(int mode);
/* The chosen source's device names, NULL past the last device. */
const char *mkb_source_mouse_name(int index);
const char *mkb_source_keyboard_name(int index);

#ifdef __cplusplus
}
#endif

#endif
