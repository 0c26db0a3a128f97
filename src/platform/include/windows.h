/* The subset of the Win32 API that koinput's modules use, for hosts that are
 * not Windows. Declarations follow the Windows SDK names and values; the
 * implementation lives in src/platform/linux/. */
#ifndef KOINPUT_PLATFORM_WINDOWS_H
#define KOINPUT_PLATFORM_WINDOWS_H

#include "win32/types.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/module.h"
#include "win32/process.h"
#if __has_include("win32/files.h")
#include "win32/files.h"
#endif
#if __has_include("win32/comm.h")
#include "win32/comm.h"
#endif
#if __has_include("win32/windows.h")
#include "win32/windows.h"
#endif
#if __has_include("win32/rawinput.h")
#include "win32/rawinput.h"
#endif

#endif
