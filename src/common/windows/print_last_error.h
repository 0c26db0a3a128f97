/* The system's text for the calling thread's last error.
 *
 * Threads: any thread may call it; the last error is per thread, so it is
 * called on the thread whose call failed, right after the failure. */
#ifndef KOINPUT_PRINT_LAST_ERROR_H
#define KOINPUT_PRINT_LAST_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "<prefix>: <system text>\n" to stderr, or "<prefix>: code = <n>\n" when
 * the system has no text for the code. Reports pass an empty prefix right after
 * a line that ends in "failed with error", so that both form one line. */
void print_last_error(const char *prefix);

#ifdef __cplusplus
}
#endif

#endif
