/*
 * Raises the process class first and the calling thread second, and reads each value back because
 * Windows can report success while granting less.
 */
#include <windows.h>

#include <koinput/koprio.h>

#include "common/windows/report.hpp"

extern "C" int koprio(void) {
  if (!SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS)) {
    report_last_error("SetPriorityClass");
    return -1;
  }
  const DWORD priority_class = GetPriorityClass(GetCurrentProcess());
  if (priority_class == 0) {
    report_last_error("GetPriorityClass");
    return -1;
  }
  // Without the privilege to raise scheduling priority, Windows grants a lower class and the call
  // still succeeds, so a mismatch is reported but not returned as failure.
  if (priority_class != REALTIME_PRIORITY_CLASS) {
    report_message("failed to set priority class");
  }
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    report_last_error("SetThreadPriority");
    return -1;
  }
  const int priority = GetThreadPriority(GetCurrentThread());
  if (priority == THREAD_PRIORITY_ERROR_RETURN) {
    report_last_error("GetThreadPriority");
    return -1;
  }
  if (priority != THREAD_PRIORITY_TIME_CRITICAL) {
    report_message("failed to set thread priority");
  }
  return 0;
}
