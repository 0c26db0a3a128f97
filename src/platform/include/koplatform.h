/* What the Win32 subset offers beyond Win32: the root under which it looks
 * for sysfs and /dev, so that tests can lay out devices of their own. */
#ifndef KOINPUT_PLATFORM_KOPLATFORM_H
#define KOINPUT_PLATFORM_KOPLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* "/" (the default) or a directory holding sys/ and dev/; NULL restores "/".
 * Devices opened earlier keep the root they were opened under. */
void platform_set_device_root(const char *root);

#ifdef __cplusplus
}
#endif

#endif
