/*
 * vek_ctrl_watch: sleep until the other side has written the control record.
 *
 * A watch looks at a control file without ever locking or writing it, so it
 * can never make a transfer of the record library wait.  It sleeps in the
 * kernel (inotify on Linux, a change notification on the file's directory on
 * Windows) and wakes when the record's `sequence` field differs from the
 * number the caller last saw *and* no transfer holds the record's lock, so
 * that the DllVekCtrlGet that follows goes through at its first attempt.
 *
 * The pattern of a host or a peer:
 *
 *     VekCtrlWatch *w = VekCtrlWatchOpen(path);
 *     DllVekCtrlSet(path, &rec);                    (rec.sequence is stamped)
 *     if (VekCtrlWatchWait(w, rec.sequence, 5000) == 1)
 *         DllVekCtrlGet(path, &rec);                (the other side's record)
 *     VekCtrlWatchClose(w);
 *
 * The caller passes the sequence of its own last Get or Set, so its own
 * writes never wake it.  A change only tells that someone wrote: who wrote
 * and what, the record itself says.  Each process numbers its writes from
 * the last number it saw, so a third writer can stamp the very number a
 * waiter holds; a waiter that has seen a third writer at work also reads the
 * record now and then rather than trusting the number alone.
 *
 * A separate library from vek_ctrl (libvek_ctrl_watch.so.1,
 * vek_ctrl_watch.dll); it needs no other library of this project.  Usable
 * from C (C99 and later) and C++; cdecl, undecorated names, like vek_ctrl.h.
 *
 * Failures: a NULL or -1 result leaves the reason where the platform's
 * programs look for it, errno on Linux and GetLastError() on Windows.
 */
#ifndef VEK_CTRL_WATCH_H
#define VEK_CTRL_WATCH_H

#ifndef RC_INVOKED

#include <stdint.h>

/* clang-format off */
#if defined(_WIN32)
#  define VEK_CTRL_WATCH_CALL __cdecl
#  if defined(VEK_CTRL_WATCH_STATIC)
#    define VEK_CTRL_WATCH_API
#  else
#    define VEK_CTRL_WATCH_API __declspec(dllimport)
#  endif
#else
#  define VEK_CTRL_WATCH_CALL
#  define VEK_CTRL_WATCH_API __attribute__((visibility("default")))
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* A watch on one control file.  Opaque; one per waiting thread. */
typedef struct VekCtrlWatch VekCtrlWatch;

/*
 * Opens a watch on the control file at `handle` (the same NUL-terminated path
 * the record library's functions take, in the process's code page).  The file
 * must exist; it is opened for reading only and never created, locked or
 * written, so a user who may only read the file can watch it.
 *
 * Returns the watch, or NULL with the reason in errno / GetLastError():
 * EINVAL / ERROR_INVALID_PARAMETER for a NULL handle, ENOENT /
 * ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) when there is no such file,
 * EACCES / ERROR_ACCESS_DENIED, ENOMEM / ERROR_NOT_ENOUGH_MEMORY, anything else
 * as the system reports it.
 *
 * Where the system can deliver no change notification for the file (inotify
 * limits reached, a file system without them), the watch still works: it then
 * looks at the file every 10 ms instead of sleeping until told.
 */
VEK_CTRL_WATCH_API VekCtrlWatch *VEK_CTRL_WATCH_CALL VekCtrlWatchOpen(const char *handle);

/*
 * Waits until the file's `sequence` field differs from `seenSequence` and no
 * transfer holds the record's lock.
 *
 *   timeoutMs < 0   no time limit
 *   timeoutMs == 0  look once and return
 *   timeoutMs > 0   at most that many milliseconds
 *
 * Returns 1 when the record has changed (the caller's DllVekCtrlGet right
 * after goes through at its first attempt unless someone starts a transfer in
 * between); 0 when the time ran out first; -1 on failure, with the reason in
 * errno / GetLastError():
 *   ECANCELED / ERROR_CANCELLED        VekCtrlWatchCancel was called;
 *   ENOENT / ERROR_FILE_NOT_FOUND      the file at the path was removed or
 *                                      replaced by another file (open a new
 *                                      watch to follow the new file);
 *   EINVAL / ERROR_INVALID_PARAMETER   a NULL watch;
 *   anything else                      as the system reports it.
 *
 * A file shorter than a whole record has no sequence yet and counts as
 * unchanged.  Even when notifications work the field is looked at once a
 * second, for file systems (network shares) that deliver none.
 *
 * One thread waits on a watch at a time; other threads may only cancel it.
 */
VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchWait(VekCtrlWatch *watch,
                                                            int32_t seenSequence, int timeoutMs);

/*
 * Makes the Wait in progress on `watch` -- or, when none is, the next one --
 * return -1 with ECANCELED / ERROR_CANCELLED.  Safe from any thread, from a
 * POSIX signal handler and from a Windows console control handler; it
 * allocates nothing and takes no lock.  A NULL watch is ignored.
 */
VEK_CTRL_WATCH_API void VEK_CTRL_WATCH_CALL VekCtrlWatchCancel(VekCtrlWatch *watch);

/*
 * Frees the watch and everything it holds.  NULL is allowed.  No Wait may be
 * in progress on it, and no Cancel may follow.
 */
VEK_CTRL_WATCH_API void VEK_CTRL_WATCH_CALL VekCtrlWatchClose(VekCtrlWatch *watch);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* VEK_CTRL_WATCH_H */
