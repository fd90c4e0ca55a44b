/*
 * vek_ctrl: one fixed-size control record shared by a host application (the
 * client) and a peer program (the server) through the file "vek_ctrl.tmp".
 *
 * Every call opens the file, locks the record's 1752 bytes (ten non-waiting
 * attempts, 1000 ms apart), moves the whole record, unlocks and closes.
 * Nothing is held between calls.
 *
 * Usable from C (C99 and later) and C++ (C++98 and later).  The layout checks
 * below are compile-time assertions in every one of them.
 *
 * This header is the reference for each function's contract.  What holds for
 * all of them:
 *
 *   Handles.  A handle is the NUL-terminated path of the control file, a
 *   narrow string passed to the system as it is: bytes on Linux, the
 *   process's ANSI code page on Windows (a name that code page cannot spell
 *   cannot be reached).
 *
 *   Failures.  A function that returns -1 or NULL leaves the reason in the
 *   calling thread's errno (Linux) or GetLastError() (Windows; the DLL sets
 *   it itself, since its run-time's errno need not be the host's):
 *     EINVAL / ERROR_INVALID_PARAMETER (87)    a NULL handle or record;
 *     ENODATA / ERROR_HANDLE_EOF (38)          the file holds fewer than
 *                                              1752 bytes;
 *     ENOSPC / ERROR_DISK_FULL (112)           a write stored fewer than 1752
 *                                              bytes without a system error;
 *     EAGAIN / ERROR_LOCK_VIOLATION (33)       the record stayed locked
 *                                              through the ten attempts
 *                                              (about nine seconds);
 *     EBUSY / ERROR_BUSY (170)                 attach: the recorded owner
 *                                              still runs;
 *     ENAMETOOLONG /
 *     ERROR_FILENAME_EXCED_RANGE (206)         attach: the executable's
 *                                              directory is too long;
 *     anything else                            the system's own, from the
 *                                              call that failed (ENOENT,
 *                                              EACCES, EISDIR,
 *                                              ERROR_PATH_NOT_FOUND, ...).
 *   The value means something only after a failure: a successful call
 *   leaves errno and the last error as the caller had them.
 *
 *   Sequence numbers.  Each process keeps one counter, shared by its
 *   threads: a successful Get sets it to the record's `sequence` before it
 *   unlocks, and every Set stamps one above it under its lock, so a
 *   process's numbers follow the order in which its calls took the lock.
 *   Two processes that Set without a Get in between can stamp the same
 *   number; compare numbers only for difference.
 *
 *   Threads.  Every function may be called from any thread at any time:
 *   each call is a whole transfer, and two threads exclude each other as two
 *   processes do.  Each thread finds its own failure's reason.
 */
#ifndef VEK_CTRL_H
#define VEK_CTRL_H

/*
 * The library's version, the one place it is written: the build takes its
 * project version from these lines, and the DLL's version record is made from
 * them (the resource compiler reads only this part of the header).
 */
#define VEK_CTRL_VERSION_MAJOR 1
#define VEK_CTRL_VERSION_MINOR 0
#define VEK_CTRL_VERSION_PATCH 0
#define VEK_CTRL_VERSION_TWEAK 1
/* The four numbers as one string literal, joined by the literal `sep`. */
#define VEK_CTRL_VERSION_JOIN_(a, b, c, d, sep) #a sep #b sep #c sep #d
#define VEK_CTRL_VERSION_JOIN_X_(a, b, c, d, sep) VEK_CTRL_VERSION_JOIN_(a, b, c, d, sep)
#define VEK_CTRL_VERSION_JOINED_(sep)                                        \
    VEK_CTRL_VERSION_JOIN_X_(VEK_CTRL_VERSION_MAJOR, VEK_CTRL_VERSION_MINOR, \
                             VEK_CTRL_VERSION_PATCH, VEK_CTRL_VERSION_TWEAK, sep)
/* "1.0.0.1" */
#define VEK_CTRL_VERSION_STRING VEK_CTRL_VERSION_JOINED_(".")
/* "1, 0, 0, 1": the form of the strings in the DLL's version record */
#define VEK_CTRL_VERSION_RC_STRING VEK_CTRL_VERSION_JOINED_(", ")

#ifndef RC_INVOKED

#include <stddef.h>
#include <stdint.h>

#define CTRL_RECORD_SIZE 1752

/* clang-format off */
#if defined(_WIN32)
#  define VEK_CTRL_CALL __cdecl
#  if defined(VEK_CTRL_STATIC)
#    define VEK_CTRL_API
#  else
#    define VEK_CTRL_API __declspec(dllimport)
#  endif
#else
#  define VEK_CTRL_CALL
#  define VEK_CTRL_API __attribute__((visibility("default")))
#endif
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The control record, stored at offset 0 of the control file exactly as it
 * lies in memory (integers little-endian, no header, no padding).
 *
 * Only three fields mean something to the library:
 *   ownerPid  - process id of the attached client;
 *   keptValue - a Set always carries it over from the file, never from the caller;
 *   sequence  - stamped by every write, taken over by every successful read.
 * Everything else is stored and returned untouched for the two programs.
 */
typedef struct CtrlRecord {
    uint32_t      ownerPid;      /*    0 */
    int32_t       valueA;        /*    4 */
    int32_t       valueB;        /*    8 */
    char          shortText[4];  /*   12 */
    int32_t       keptValue;     /*   16 */
    int32_t       valueC;        /*   20 */
    char          textA[256];    /*   24 */
    char          textB[256];    /*  280 */
    char          textC[256];    /*  536 */
    int32_t       sequence;      /*  792 */
    char          starMark[9];   /*  796 */
    unsigned char freeArea[939]; /*  805 */
    unsigned char tailValue[8];  /* 1744 */
} CtrlRecord;

/*
 * static_assert (C++11, and Microsoft's compiler since 2010 whatever
 * __cplusplus says), _Static_assert (C11); before those, a typedef of an array
 * whose size is -1 when the condition fails, named after its line.
 */
/* clang-format off */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#  define VEK_CTRL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define VEK_CTRL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#  define VEK_CTRL_STATIC_ASSERT(cond, msg) VEK_CTRL_STATIC_ASSERT_AT_(cond, __LINE__)
#  define VEK_CTRL_STATIC_ASSERT_AT_(cond, line) VEK_CTRL_STATIC_ASSERT_NAMED_(cond, line)
#  define VEK_CTRL_STATIC_ASSERT_NAMED_(cond, line) \
      typedef char vek_ctrl_static_assert_##line[(cond) ? 1 : -1]
#endif
/* clang-format on */

VEK_CTRL_STATIC_ASSERT(sizeof(CtrlRecord) == CTRL_RECORD_SIZE, "CtrlRecord must be 1752 bytes");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, ownerPid) == 0, "ownerPid offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, valueA) == 4, "valueA offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, valueB) == 8, "valueB offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, shortText) == 12, "shortText offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, keptValue) == 16, "keptValue offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, valueC) == 20, "valueC offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, textA) == 24, "textA offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, textB) == 280, "textB offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, textC) == 536, "textC offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, sequence) == 792, "sequence offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, starMark) == 796, "starMark offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, freeArea) == 805, "freeArea offset");
VEK_CTRL_STATIC_ASSERT(offsetof(CtrlRecord, tailValue) == 1744, "tailValue offset");

/*
 * Reads the whole record at `handle` into `record`, under an exclusive lock.
 *
 * Returns 0 when all 1752 bytes were read; the process's sequence counter
 * then takes over `record->sequence` (before the unlock).  Returns -1 on failure, the reason in
 * errno / GetLastError(): EINVAL for a NULL handle or record (nothing
 * opened); the system's own when the file cannot be opened for update;
 * EAGAIN when it stayed locked; ENODATA when it holds fewer than 1752 bytes;
 * the system's own when the read fails.
 *
 * The file is opened for update and created, empty, when it does not exist
 * (the read then fails with ENODATA and the 0-byte file stays): check a path
 * that may be mistyped with DllVekCtrlInitServer first, which creates
 * nothing.
 *
 * After a failure the sequence counter keeps its value, but `record` may
 * already hold the start of a short file (what the read got before the end
 * of the file): treat its contents as undefined.
 */
VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlGet(const char *handle, CtrlRecord *record);

/*
 * Attaches the calling process as the client: places "vek_ctrl.tmp" in the
 * directory of the process's executable (not the current directory; for an
 * interpreter such as Python that is the interpreter's directory), and under
 * one lock reads the record, refuses while the recorded owner still runs and
 * writes a fresh record naming the caller (ownerPid, starMark "*********",
 * the numbering continued from the file's sequence, all else zero).  Of
 * several attaches at once, from any processes or threads, one writes and
 * the others find its record.
 *
 * Returns the handle: a NUL-terminated path in one process-wide 256-byte
 * buffer, never to be freed, valid for the life of the process; filled by
 * the first attach and never written again.  Returns NULL on failure, the
 * reason in errno / GetLastError(): EBUSY when the process named in the
 * file's ownerPid still runs (this process too, once it has attached: attach
 * once); ENAMETOOLONG when the executable's directory has more than 242
 * characters; the system's own when the executable's path cannot be found
 * or the file cannot be created (EACCES for a directory the user may not
 * write), and when an existing record cannot be opened, locked (EAGAIN) or
 * read.  A file shorter than a record names no owner and is taken over; so
 * is a record naming the calling process before it has attached (left by an
 * ended process that had the same id).
 *
 * A refusal writes nothing.  Call it once, before other threads use the
 * handle.
 */
VEK_CTRL_API const char *VEK_CTRL_CALL DllVekCtrlInitClient(void);

/*
 * Server check: 0 when the file at `handle` exists and can be opened for
 * update, -1 otherwise, the reason in errno / GetLastError(): EINVAL for a
 * NULL handle, else the system's own (ENOENT, EACCES, EISDIR, ...).
 * Creates, locks, reads and writes nothing, and touches no sequence counter.
 */
VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlInitServer(const char *handle);

/*
 * Writes `record` over the file's whole record, under an exclusive lock.
 * Every byte of the file's record is replaced except keptValue: write a
 * record you got from DllVekCtrlGet with only your own fields changed, or
 * the other side's fields (and ownerPid) are lost.
 *
 * Under the lock it first reads the file's record: the file must already
 * hold a whole record.  In place, `record->keptValue` becomes the value in
 * the file and `record->sequence` the process's next sequence number (one
 * above its last Get or Set); then the 1752 bytes are written.
 *
 * Returns 0 on success; after it `record` is what the file holds.  Returns -1
 * on failure, the reason in errno / GetLastError(): EINVAL for a NULL handle
 * or record; the system's own when the file cannot be opened for update (it
 * is created, empty, when missing, like Get); EAGAIN when it stayed locked;
 * ENODATA when it holds fewer than 1752 bytes; the system's own when a read
 * or the write fails; ENOSPC when the write stored fewer bytes without a
 * system error.
 *
 * A failure before the write leaves `record`, the file's record and the
 * sequence counter as they were.  A failure of the write itself leaves
 * `record->keptValue` and `record->sequence` already changed, the counter
 * advanced, and the file possibly holding part of the new record.
 */
VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlSet(const char *handle, CtrlRecord *record);

/* Sample export: shows a fixed message and returns 42. */
VEK_CTRL_API int VEK_CTRL_CALL fnVek_ctrlDLL(void);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* VEK_CTRL_H */
