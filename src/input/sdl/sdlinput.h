/* sdlinput: joysticks, game controllers and their haptic effects through SDL2,
 * and optionally the keyboard and mouse through a small SDL window. Its device
 * table numbers every joystick of the library: external joysticks registered
 * before start-up first, then SDL's devices in SDL's order.
 *
 * Threads: every call belongs to the thread that started it, as SDL's event
 * and video calls do, and the callbacks run synchronously on it. */
#ifndef KOINPUT_SDLINPUT_H
#define KOINPUT_SDLINPUT_H

#include <stdint.h>

#include <koinput/koinput_event.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the device table, of the SDL event batch and of the record batch. */
#define SDLINPUT_TABLE_SIZE 256
/* The SDL window that the keyboard/mouse source 2 creates. */
#define SDLINPUT_WINDOW_TITLE "SDLInputMsgWindow"

/* Enters an external joystick (name copied, capability bits, haptic callback
 * or NULL) in the table; returns its index, or -1 when the table is full. */
int sdlinput_register_joystick(const char *name, int haptic_bits, koinput_haptic_callback callback);
/* Starts SDL's joystick, haptic and game controller subsystems (and, for
 * source 2, a window for the keyboard and mouse) and opens every device;
 * returns 0, or -1 with a report on stderr. */
int sdlinput_init(uint8_t source, koinput_event_callback callback);
/* The name of a table entry, NULL outside the table or for a closed entry. */
const char *sdlinput_joystick_name(int index);
/* Capability bits of an entry, -1 for an index outside the table. */
int sdlinput_joystick_haptic(int index);
/* Vendor and product id of an entry: 0, or -1 outside the table (outputs untouched). */
int sdlinput_joystick_usb_ids(int index, uint16_t *vendor_id, uint16_t *product_id);
/* "Window Events" for index 0 with the SDL window source, NULL otherwise. */
const char *sdlinput_mouse_name(int index);
const char *sdlinput_keyboard_name(int index);
/* SDL_SetRelativeMouseMode's result, enabled when mode is 1. */
int sdlinput_set_relative_mouse(int mode);
/* Closes one device; its index stays taken. An index outside the table is ignored. */
void sdlinput_joystick_close(int index);
/* Closes every device, empties the table and quits SDL. */
void sdlinput_quit(void);
/* The same for the entries from `kept` on; the first `kept` entries (the
 * external joysticks registered before a start that failed) stay as they
 * are, for the next start. */
void sdlinput_quit_keeping(int kept);
/* Number of table entries in use, closed ones included. */
int sdlinput_joystick_count(void);

/* Fetches at most one batch of pending SDL events and delivers them to the
 * event callback as koinput_event records. A call from within the event
 * callback is refused with a report; a shut-down from there ends the batch. */
void sdl_peep_events(void);
/* The key code of an SDL scancode (240, "UNKNOWN", beyond the table). */
uint8_t sdlinput_key_code(uint16_t scancode);

/* Plays a haptic command (kinds 10 to 13): 0 on success or when the device
 * lacks the effect, -1 on failure, or an external joystick's callback result. */
int sdlinput_joystick_set_haptic(const koinput_event *command);
/* The SDL effect id of a family (capability bit) of a table entry, -1 for a
 * value that is not one of the four bits. */
int sdlinput_effect_id(int index, int haptic_bit);

#ifdef __cplusplus
}
#endif

#endif
