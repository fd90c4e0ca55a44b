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
 * EINVAL / ERROR_INVALID_PARAMETER for a NULL handle and for what is no
 * regular file (a FIFO, whose open never waits for a writer, a device, a
 * directory -- EISDIR for a directory on Linux), ENOENT /
 * ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND) when there is no such file,
 * EACCES / ERROR_ACCESS_DENIED, ENOMEM / ERROR_NOT_ENOUGH_MEMORY, anything else
 * as the system reports it.
 *
 * Where the system can deliver no change notification for the file (inotify
 * limits reached, a file system without them), the watch still works: it then
 * looks at the file every 10 ms instead of sleeping until told.
 *
 * What a watch costs on Linux: one descriptor, its file's.  All watches of a
 * process share one inotify instance, read by one thread of the library
 * (every signal blocked in it); the two start with the first watch and end
 * with the last VekCtrlWatchClose, and take three descriptors (the
 * instance, an epoll set, an eventfd) meanwhile.  So no number of watches
 * meets the per-user limit of inotify instances; the per-user limit of
 * inotify watches counts one per watched file (watches of one file share
 * one).  A followed process (VekCtrlWatchTrackProcess) costs a pidfd.  The
 * library must not be unloaded while a watch is open.  On Windows a watch
 * holds its directory's change notification and an event.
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
 *   EINVAL / ERROR_INVALID_PARAMETER   a NULL watch; or (a watch opened with
 *                                      VEK_CTRL_WATCH_MAY_BE_MISSING) what
 *                                      appeared at the path is no regular
 *                                      file (EISDIR for a directory on Linux);
 *   EBADF                              Linux: the watch was opened by another
 *                                      process (see fork() below);
 *   anything else                      as the system reports it.
 *
 * A file shorter than a whole record has no sequence yet and counts as
 * unchanged.  Even when notifications work the field is looked at once a
 * second, for file systems (network shares) that deliver none.
 *
 * The time limit, the look once a second and every other moment of a wait
 * are kept on a monotonic clock: a signal that interrupts the sleep (a
 * profiler's or a game loop's interval timer, SA_RESTART or not) neither
 * lengthens the wait nor costs a look, and a change of the wall clock
 * changes nothing.
 *
 * What the watch holds of the file: on Linux one read-only descriptor, from
 * the open (or, for a file that was missing, from the look that found it)
 * to VekCtrlWatchClose; it stands in the way of no removal or replacement.
 * On Windows none between looks: a look opens the file by its path and
 * closes it again before it ends, whatever it finds (some microseconds; a
 * Wait that returns holds nothing of the file), so the file can be removed
 * or replaced at any time, and a replacement refused because a look had it
 * open succeeds when tried again.  The change notification on the file's
 * directory is held from the open to VekCtrlWatchClose.
 *
 * One thread waits on a watch at a time; other threads may only cancel it.
 * A watch serves the process that opened it: in a child made by fork() its
 * Wait fails with EBADF (open a watch of the child's own).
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
 * --- Who is there, and reading without a lock ---------------------------
 */

/* Flags of VekCtrlWatchOpenEx. */
/* The file need not exist yet (its directory must): the watch waits for it. */
#define VEK_CTRL_WATCH_MAY_BE_MISSING 0x1u

/*
 * VekCtrlWatchOpen with flags.  With VEK_CTRL_WATCH_MAY_BE_MISSING a path
 * whose directory exists but which names no file yet is accepted: Wait then
 * returns 1 once a file has appeared at the path and holds a whole record
 * whose `sequence` differs from the one passed, and from then on the watch
 * follows that file exactly as VekCtrlWatchOpen's does (its removal or
 * replacement is ENOENT / ERROR_FILE_NOT_FOUND).  A peer started before its
 * host opens its watch this way.  Without the directory: ENOENT /
 * ERROR_PATH_NOT_FOUND.  Flags 0 is VekCtrlWatchOpen; unknown flags are
 * EINVAL / ERROR_INVALID_PARAMETER.
 *
 * While the file is missing the watch sleeps on its directory's
 * notification (Linux: a file created in the directory or renamed into it;
 * Windows: the change notification on the directory it always has) and
 * looks once a second besides, or every 10 ms where there is none.  The
 * first file to appear is the one followed, whole record or not: a file
 * created empty and filled after is woken for by its write, and another
 * file renamed over it later is a replacement (ENOENT).  The directory
 * removed while the file is missing ends the Wait with ENOENT (Linux: at
 * the directory's own notification, or at the look once a second).  On
 * Windows the change notification holds the directory open, for every
 * watch: a removal of the directory stays pending until the watch is
 * closed.  A short file, or none, never makes Wait return 1.
 *
 * Every watch refuses what is not a regular file (a FIFO, a device, a
 * directory: EINVAL / ERROR_INVALID_PARAMETER, EISDIR for a directory on
 * Linux) without blocking on it.
 */
VEK_CTRL_WATCH_API VekCtrlWatch *VEK_CTRL_WATCH_CALL VekCtrlWatchOpenEx(const char *handle,
                                                                        unsigned    flags);

/*
 * 1 when the system notifies the watch of changes (it sleeps until told, and
 * looks once a second besides); 0 when it could set up no notification
 * (Linux: the user's inotify limits reached, a file system without inotify)
 * and looks at the file every 10 ms instead; -1 for a NULL watch.
 */
VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchNotifies(const VekCtrlWatch *watch);

/*
 * Whether process `pid` runs, by the rule attach uses for the recorded
 * owner: 1 when it exists and has not ended (another user's process, which
 * the caller may not query, counts as running); 0 when no process has that
 * id or the one that has it has ended (Linux: a zombie not yet reaped;
 * Windows: a process that still opens because something holds a handle to
 * it, but whose exit code is set).  0 for pid 0.
 */
VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchProcessRuns(uint32_t pid);

/*
 * Makes the watch follow process `pid`: VekCtrlWatchWaitOrEnd then also
 * returns when that process ends.  The watch holds a reference to the
 * process itself (a pidfd on Linux, a process handle on Windows; where
 * neither can be had, the id, probed once a second), so a later process that
 * gets the same id is not taken for it.  A peer calls it with the record's
 * `ownerPid` when it first answers its host; a host with its peer's id.
 *
 * Returns 0 when the process runs and is followed; -1 with ESRCH /
 * ERROR_INVALID_PARAMETER when it does not run (see
 * VekCtrlWatchProcessRuns), EINVAL for a NULL watch, EBADF in a child made
 * by fork().  pid 0 stops following (returns 0).  A second call replaces
 * the first, whatever it returns: a refused process leaves none followed.
 * Called by the thread that waits, between its waits, never during one.
 *
 * The id is probed instead of held where Linux has no pidfd_open (before
 * 5.3) or refuses it for any reason but ESRCH (no descriptor left, a
 * sandbox), and where Windows refuses OpenProcess(SYNCHRONIZE |
 * PROCESS_QUERY_LIMITED_INFORMATION) (ERROR_ACCESS_DENIED: another user's
 * or a protected process).  A held process costs one descriptor / handle
 * until the next TrackProcess or VekCtrlWatchClose.
 */
VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchTrackProcess(VekCtrlWatch *watch,
                                                                    uint32_t      pid);

/* VekCtrlWatchWaitOrEnd's result when the followed process has ended. */
#define VEK_CTRL_WATCH_ENDED 2

/*
 * VekCtrlWatchWait, and VEK_CTRL_WATCH_ENDED (2) once the process of
 * VekCtrlWatchTrackProcess has ended: within 10 ms of its end with a pidfd
 * or a process handle, within a second otherwise.  A change that is there
 * too wins (1), so the caller reads the last record before it learns of the
 * end; the next wait returns 2.  Without a followed process it is
 * VekCtrlWatchWait.  VekCtrlWatchWait itself never returns 2, and an ended
 * process does not wake it.
 *
 * "Ended" is the owner rule's (VekCtrlWatchProcessRuns): a zombie not yet
 * reaped has ended, and so has a Windows process whose handle is signalled.
 * Once seen, the end is kept: every WaitOrEnd after it returns 2 at once
 * (or 1, for a change), until TrackProcess follows another.  The end is
 * looked for after the look at the record, so a 2 also means that the
 * record had not changed from `seenSequence` just before.
 */
VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchWaitOrEnd(VekCtrlWatch *watch,
                                                                 int32_t       seenSequence,
                                                                 int           timeoutMs);

/* The record type of vek_ctrl.h (1752 bytes), declared here by its tag. */
struct CtrlRecord;

/*
 * Reads the record at `handle` without taking any lock, for observers: a
 * tool, a monitor, a binding's reader.  It can never make a transfer of the
 * record library wait, and it never returns a torn record: on Linux the
 * record's lock is asked about (not taken) before and after the read and the
 * bytes read twice; a read that overlapped a transfer is made again once the
 * transfer's descriptor is closed.  On Windows a read refused because a
 * transfer holds the lock is made again when the holder lets go, and the
 * bytes are read twice too; under Wine, which refuses no such read, the two
 * reads are a millisecond apart (there a writer held up in the middle of its
 * write for longer could let a torn record through).  The file is opened
 * for reading only, never created or written.
 *
 *   timeoutMs < 0   as long as transfers keep the record locked
 *   timeoutMs >= 0  at most that many milliseconds of waiting for them
 *
 * Returns the number of the record's bytes the file holds: 1752
 * (CTRL_RECORD_SIZE) for a whole record, fewer for a short file (the rest of
 * `record` is zeroed).  -1 on failure: ETIMEDOUT / ERROR_TIMEOUT when the
 * record stayed locked through the time given; EINVAL /
 * ERROR_INVALID_PARAMETER for a NULL argument or what is not a regular file;
 * ENOENT, EACCES, ... as the system reports them; `record` is then left as
 * it was.  A successful read leaves errno / the last error as the caller had
 * them.  The process's sequence counter of the record library is not
 * touched.
 */
VEK_CTRL_WATCH_API int VEK_CTRL_WATCH_CALL VekCtrlWatchRead(const char        *handle,
                                                            struct CtrlRecord *record,
                                                            int                timeoutMs);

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
