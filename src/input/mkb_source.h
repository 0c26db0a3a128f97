/* The keyboard and mouse source dispatch. */
#ifndef KOINPUT_MKB_SOURCE_H
#define KOINPUT_MKB_SOURCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The key code (koinput_names.h) of a set-1 make code with the raw input
 * keyboard flags (RI_KEY_E0 0x02, RI_KEY_E1 0x04); 0 when it names no key. */
uint16_t mkb_scancode_to_key(uint16_t flags, uint16_t make_code);

#ifdef __cplusplus
}
#endif

#endif
