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
#define VEK_CTRL_VERSION_JOINED_(sep)                                      \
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
    uint32_t      ownerPid;       /*    0 */
    int32_t       valueA;         /*    4 */
    int32_t       valueB;         /*    8 */
    char          shortText[4];   /*   12 */
    int32_t       keptValue;      /*   16 */
    int32_t       valueC;         /*   20 */
    char          textA[256];     /*   24 */
    char          textB[256];     /*  280 */
    char          textC[256];     /*  536 */
    int32_t       sequence;       /*  792 */
    char          starMark[9];    /*  796 */
    unsigned char freeArea[939];  /*  805 */
    unsigned char tailValue[8];   /* 1744 */
} CtrlRecord;

/*
 * static_assert (C++11, and Microsoft's compiler since 2010 whatever
 * __cplusplus says), _Static_assert (C11); before those, a typedef of an array
 * whose size is -1 when the condition fails, named after its line.
 */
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
 * Reads the whole record at `handle` into `record`.  0 on success (and the
 * process then takes over the record's sequence number), -1 on failure.
 * The file is created, empty, when it does not exist (and the read then fails).
 */
VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlGet(const char *handle, CtrlRecord *record);

/*
 * Attaches the calling process as the client: places "vek_ctrl.tmp" next to
 * the executable, refuses while the recorded owner still runs, writes a fresh
 * record naming the caller and reads it back.  Returns the handle (a
 * NUL-terminated path in a process-wide buffer, never to be freed) or NULL.
 */
VEK_CTRL_API const char *VEK_CTRL_CALL DllVekCtrlInitClient(void);

/*
 * Server check: 0 when the file at `handle` exists and can be opened for
 * update, -1 otherwise.  Creates, locks, reads and writes nothing.
 */
VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlInitServer(const char *handle);

/*
 * Writes `record` over the file's record.  In place, `record->keptValue`
 * becomes the value in the file and `record->sequence` the process's next
 * sequence number.  0 on success, -1 on failure.
 */
VEK_CTRL_API int VEK_CTRL_CALL DllVekCtrlSet(const char *handle, CtrlRecord *record);

/* Sample export: shows a fixed message and returns 42. */
VEK_CTRL_API int VEK_CTRL_CALL fnVek_ctrlDLL(void);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif /* VEK_CTRL_H */
