/* The Steam Controller driver of hidinput: wired controllers and the wireless
 * receiver's controller interfaces, each registered as the joystick "Valve
 * Software Steam Controller" without haptics, their input reports turned into
 * joystick button and axis events. It registers itself before main.
 *
 * Threads: its callbacks run on the loop's thread, as hidinput calls them. */
#ifndef KOINPUT_STEAM_CONTROLLER_H
#define KOINPUT_STEAM_CONTROLLER_H

#include <koinput/hidinput.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Input reports are this long once the report id is removed. */
#define STEAM_CONTROLLER_REPORT_SIZE 64

/* handle_report compares each 64-byte report with the device's previous one
 * and sends an event for every change: 0, or -1 for a report of another size
 * or header, which is dropped. */
extern const hidinput_driver_ops steam_controller_driver;

#ifdef __cplusplus
}
#endif

#endif
