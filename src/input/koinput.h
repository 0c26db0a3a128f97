/* koinput: the input core. koinput_init starts the HID joystick layer and the
 * sources and builds three device lists (joysticks, mice, keyboards), each
 * entry with a UTF-8 display name and a number that tells devices of the same
 * name apart; the application then runs koinput_periodic_task once per turn of
 * its loop, sends haptic commands and ends with koinput_quit. Indices are
 * 0 to 255; a negative index counts as out of range. Names stay owned by the
 * core.
 *
 * Threads: every call belongs to one thread, the loop's thread: the one that
 * registers the external joysticks and calls koinput_init, to which SDL, the
 * raw-input window and the polling loop are tied. The event and haptic
 * callbacks run synchronously on it; the core takes no locks, and the names
 * it returns are read on that thread too. */
#ifndef KOINPUT_KOINPUT_H
#define KOINPUT_KOINPUT_H

#include <stdint.h>

#include <koinput/koinput_event.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Keyboard/mouse sources of koinput_init. */
enum koinput_mkb_source { KOINPUT_MKB_NONE = 0, KOINPUT_MKB_RAWINPUT = 1, KOINPUT_MKB_SDL_WINDOW = 2 };

/* Capacity of the event queue (one slot of the ring stays free). */
#define KOINPUT_QUEUE_CAPACITY 255

/* Adds an external joystick (name copied) before koinput_init: its joystick
 * index, which its events carry as `which`, or -1 (table full, or already
 * initialised). */
int koinput_register_joystick(const char *name, int haptic_bits, koinput_haptic_callback callback);
/* Starts everything with the keyboard/mouse source (0 none, 1 raw input, 2 SDL
 * window) and the event callback: 0, or -1 with a report on stderr. A failed
 * start leaves nothing started, and the joysticks registered before it stay
 * registered with their indices, so that a retry lists them again (the HID
 * joysticks that the start itself found are dropped and found again). A
 * second call before koinput_quit is refused. */
int koinput_init(uint8_t source, koinput_event_callback callback);
/* Closes every device, frees the names and stops the sources. */
void koinput_quit(void);
/* Delivers pending SDL events and polls the HID joysticks: 0, or -1 when the
 * HID layer failed for a device. Called from the event callback during a
 * delivery of SDL events, it delivers nothing more (and says so on stderr):
 * the rest of the batch follows when the callback returns. */
int koinput_periodic_task(void);

/* Joystick list: name or NULL; same-name number (0 out of range or when not
 * listed by the current run; a joystick released by koinput_release_unused
 * keeps its number, as it keeps its type) and type (0 out of range). */
const char *koinput_joystick_name(int index);
int koinput_joystick_number(int index);
int koinput_joystick_type(int index);
/* Marks a joystick as used (out of range: ignored); koinput_release_unused
 * closes every listed joystick not marked, which ends the list there. */
void koinput_joystick_set_used(int index);
void koinput_release_unused(void);
/* Capability bits, or -1 for a joystick that does not exist. */
int koinput_joystick_haptic(int index);
/* Plays a haptic command (kinds 10 to 13): 0 on success or when the joystick
 * lacks the effect, -1 on failure, or an external joystick's callback result. */
int koinput_joystick_set_haptic(const koinput_event *command);
/* USB vendor and product id: 0, or -1 for a joystick that does not exist. */
int koinput_joystick_usb_ids(int index, uint16_t *vendor_id, uint16_t *product_id);

/* Mouse and keyboard lists: name or NULL; same-name number, 0 out of range or
 * when not listed. */
const char *koinput_mouse_name(int index);
const char *koinput_keyboard_name(int index);
int koinput_mouse_number(int index);
int koinput_keyboard_number(int index);
/* Frees the mouse and keyboard names (the lists become empty). */
void koinput_free_mkb_names(void);

/* Confines the mouse to the source's window and hides the cursor. */
void koinput_grab(void);
/* Grabs when not grabbed, releases otherwise. */
void koinput_grab_toggle(void);
/* Mode 1 reports every keyboard and mouse event as device 0. */
void koinput_set_mkb_mode(int mode);
int koinput_get_mkb_mode(void);
/* The device index of an event, after the keyboard/mouse mode. */
uint8_t koinput_event_device(const koinput_event *event);

/* A ring of 255 events for the application: push copies the event (0, or -1
 * when full); pop copies up to n events in arrival order and returns their
 * number (0 when empty). */
int koinput_queue_push(const koinput_event *event);
int koinput_queue_pop(koinput_event *events, int n);

#ifdef __cplusplus
}
#endif

#endif
