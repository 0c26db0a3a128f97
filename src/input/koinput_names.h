/* Names of the key codes (0 to 248, numbered as the Linux input key codes)
 * and of the mouse button codes (0 to 11), and the lookups between codes and
 * names. Names are fixed, case-sensitive ASCII; the tables are constant and
 * every lookup may be called at any time, from any thread. */
#ifndef KOINPUT_NAMES_H
#define KOINPUT_NAMES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key's name; "RESERVED" for 0 and for any code above 248. Never null. */
const char *koinput_key_name(uint16_t code);
/* The lowest key code whose name equals `name` exactly; 0 when none does. */
int32_t koinput_key_id(const char *name);
/* The button's name, or null for a code outside 0 to 11. */
const char *koinput_mouse_button_name(int32_t code);
/* 0 for "x", 1 for "y", the button code for a button name, -1 for anything else. */
int32_t koinput_mouse_button_id(const char *name);

#ifdef __cplusplus
}
#endif

#endif
