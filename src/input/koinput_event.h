/* The one record that carries every keyboard, mouse and joystick event to the
 * application and every haptic command back to a joystick, with the haptic
 * capability bits, the joystick types and the limits that all sources share.
 * Types and constants only: a record is copied by value and may cross threads. */
#ifndef KOINPUT_EVENT_H
#define KOINPUT_EVENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kind codes. 1 to 9 are input events that the sources deliver; 10 to 13 are
 * haptic commands that the application sends. 0 is never produced. */
enum koinput_event_kind {
  key_down = 1,
  key_up = 2,
  mouse_motion = 3,
  mouse_button_down = 4,
  mouse_button_up = 5,
  joystick_axis = 6,
  joystick_hat = 7,
  joystick_button_down = 8,
  joystick_button_up = 9,
  haptic_rumble = 10,
  haptic_constant = 11,
  haptic_spring = 12,
  haptic_damper = 13
};

/* Every member starts with these two: the kind, and the index of the device
 * in its class's list (keyboards for keys, mice for mouse events, joysticks
 * for joystick events and haptic commands). */
typedef struct koinput_common_event {
  uint8_t kind;
  uint8_t which;
} koinput_common_event;

typedef struct koinput_key_event { /* key_down, key_up */
  uint8_t kind;
  uint8_t which;
  uint16_t key; /* key code, see koinput_names.h */
} koinput_key_event;

typedef struct koinput_mouse_motion_event { /* mouse_motion */
  uint8_t kind;
  uint8_t which;
  int16_t xrel; /* positive to the right */
  int16_t yrel; /* positive downwards */
} koinput_mouse_motion_event;

typedef struct koinput_mouse_button_event { /* mouse_button_down, mouse_button_up */
  uint8_t kind;
  uint8_t which;
  uint8_t button; /* mouse button code; wheels are 6 to 9, pressed then released */
} koinput_mouse_button_event;

typedef struct koinput_joystick_axis_event { /* joystick_axis */
  uint8_t kind;
  uint8_t which;
  uint8_t axis;
  int16_t value; /* -32768 to 32767 */
} koinput_joystick_axis_event;

typedef struct koinput_joystick_hat_event { /* joystick_hat */
  uint8_t kind;
  uint8_t which;
  uint8_t hat;
  uint8_t value; /* 1 up, 2 right, 4 down, 8 left; 0 centred */
} koinput_joystick_hat_event;

typedef struct koinput_joystick_button_event { /* joystick_button_down, joystick_button_up */
  uint8_t kind;
  uint8_t which;
  uint8_t button;
} koinput_joystick_button_event;

/* Haptic commands are built from an all-zero record; the fields go to the
 * device unchanged, in the ranges of SDL's haptic effect fields of the same
 * names. A command whose strengths are all 0 stops the effect. */
typedef struct koinput_haptic_rumble_event { /* haptic_rumble */
  uint8_t kind;
  uint8_t which;
  uint16_t weak;   /* small motor */
  uint16_t strong; /* large motor */
} koinput_haptic_rumble_event;

typedef struct koinput_haptic_constant_event { /* haptic_constant */
  uint8_t kind;
  uint8_t which;
  int16_t level; /* the sign gives the direction along the first axis */
} koinput_haptic_constant_event;

typedef struct koinput_haptic_condition_event { /* haptic_spring, haptic_damper */
  uint8_t kind;
  uint8_t which;
  uint16_t left_saturation;
  uint16_t right_saturation;
  int16_t left_coeff;
  int16_t right_coeff;
  int16_t center;    /* spring only */
  uint16_t deadband; /* spring only */
} koinput_haptic_condition_event;

/* Bytes in a record: the size of its largest member. */
#define KOINPUT_EVENT_SIZE 14

typedef union koinput_event {
  /* First, so that `koinput_event e = {0};` (C) and `koinput_event e{};` (C++)
   * zero the whole record: braces initialise a union's first member only. */
  uint8_t bytes[KOINPUT_EVENT_SIZE];
  uint8_t kind; /* shared by every member */
  koinput_common_event common;
  koinput_key_event key;
  koinput_mouse_motion_event motion;
  koinput_mouse_button_event button;
  koinput_joystick_axis_event jaxis;
  koinput_joystick_hat_event jhat;
  koinput_joystick_button_event jbutton;
  koinput_haptic_rumble_event rumble;
  koinput_haptic_constant_event constant;
  koinput_haptic_condition_event spring;
  koinput_haptic_condition_event damper;
} koinput_event;

#ifdef __cplusplus
static_assert(sizeof(koinput_event) == KOINPUT_EVENT_SIZE, "the bytes member spans the whole record");
#else
_Static_assert(sizeof(koinput_event) == KOINPUT_EVENT_SIZE, "the bytes member spans the whole record");
#endif

/* Haptic capability bits; 0 means none, a query for a missing joystick -1. */
enum koinput_haptic_capability {
  KOINPUT_HAPTIC_RUMBLE = 1,
  KOINPUT_HAPTIC_CONSTANT = 2,
  KOINPUT_HAPTIC_SPRING = 4,
  KOINPUT_HAPTIC_DAMPER = 8
};

/* Joystick families, derived from the joystick's name. */
enum koinput_joystick_type {
  KOINPUT_JOYSTICK_OTHER = 0,
  KOINPUT_JOYSTICK_PS3 = 1,
  KOINPUT_JOYSTICK_PS4 = 2,
  KOINPUT_JOYSTICK_XBOX360 = 3,
  KOINPUT_JOYSTICK_XBOXONE = 4
};

/* Each device list (keyboards, mice, joysticks) holds indices 0 to 255. */
#define KOINPUT_MAX_DEVICES 256

/* Called once per delivered input event; the record lives for the call only
 * and the result is ignored. */
typedef int (*koinput_event_callback)(const koinput_event *event);
/* An external joystick's player of haptic commands: 0 on success, -1 on failure. */
typedef int (*koinput_haptic_callback)(const koinput_event *event);

#ifdef __cplusplus
}
#endif

#endif
