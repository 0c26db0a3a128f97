/* koprio: raises the process to the real-time priority class and the calling
 * thread to time-critical priority.
 *
 * Threads: any thread may call it; it raises the thread that calls it, which
 * is normally the loop's thread. */
#ifndef KOINPUT_KOPRIO_H
#define KOINPUT_KOPRIO_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every call succeeded, even if the system granted less than asked
 * (reported on stderr); -1 when a call failed outright. Nothing is restored. */
int koprio(void);

#ifdef __cplusplus
}
#endif

#endif
