/*
 * A host in plain C99: attaches as the client, starts the peer that lies
 * beside it (examples/c/peer.c) and exchanges a few rounds with it through
 * the control file.
 *
 *   host [ROUNDS]        (1 to 46340, default 3)
 *
 * It speaks the one example protocol of every sample (docs/guide.md, "The
 * example protocol"); each side writes only its own fields and leaves
 * everything else as it read it:
 *   host: shortText "REQ" or "END", valueA the round asked, textA the request
 *   peer: valueB the round answered, valueC the result (round * round),
 *         textB the answer, tailValue bytes 0..3 its process id
 * Rounds count from 1 after the attach (which clears the record), so a peer
 * tells this host's requests from any an earlier host left in the file.
 * The host learns its peer's id from the answers and follows that process
 * with the watch (VekCtrlWatchTrackProcess): a peer that ends before it has
 * answered ends the run at once, not after the 20 s of the answer's limit.
 *
 * The pattern of every round: Get, change only your own fields, Set; then
 * wait with the watch on the sequence that Set stamped, a second at most,
 * Get, and look whether the record is the answer.  Anyone who may write the
 * file can write a record (vekctl set, another program), so a write that is
 * not the answer is reported and waited past; the Get after a wait that
 * timed out finds an answer whose number another writer had stamped before
 * (see the guide).  It prints each step before the write that follows it,
 * so its lines and the peer's come out in the order of the writes, and at
 * the end the round trips per second of rounds 2 and on (round 1 includes
 * the peer's start).
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* posix_spawn, clock_gettime */
#endif
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vek_ctrl.h>
#include <vek_ctrl_watch.h>

#ifdef _WIN32
#include <windows.h>
typedef HANDLE Child;
#define PEER_NAME "peer.exe"
#else
#include <spawn.h>
#include <sys/wait.h>
typedef pid_t Child;
#define PEER_NAME "peer"
extern char** environ;
#endif

/* The reason for a failure: GetLastError() on Windows, errno elsewhere. */
static int Fail(const char* what) {
#ifdef _WIN32
    DWORD code = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                   sizeof text, NULL);
    text[strcspn(text, "\r\n")] = '\0';
    fprintf(stderr, "host: %s: error %lu: %s\n", what, (unsigned long)code, text);
#else
    int code = errno;
    fprintf(stderr, "host: %s: %s (errno %d)\n", what, strerror(code), code);
#endif
    return 1;
}

/* The largest round whose square fits valueC. */
#define MAX_ROUNDS 46340
/* Seconds to wait for each answer. */
#define ANSWER_LIMIT 20

/* One line, flushed before the host goes on: a line printed before a write
 * then comes out before anything the peer prints after reading it. */
static void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("host: ", stdout);
    vprintf(format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

/* A text field of the record, made printable into `out` (at least size + 1
 * bytes): a writer may put anything there. */
static void Printable(char* out, const char* field, size_t size) {
    size_t i;
    for (i = 0; i < size && field[i] != '\0'; ++i)
        out[i] = isprint((unsigned char)field[i]) ? field[i] : '?';
    out[i] = '\0';
}

/* The peer's id: tailValue bytes 0..3, little-endian; 0 when no peer has
 * written one since the attach. */
static uint32_t PeerId(const CtrlRecord* rec) {
    const unsigned char* b = rec->tailValue;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

/* Follows the peer that the record names, when it names one not followed
 * yet (the first answer's, or another peer's that took over): the watch's
 * WaitOrEnd then also returns when that process ends.  A peer that has
 * ended already cannot be followed, nor one of another system (a native
 * peer beside a host under Wine): the answer's time limit is then all the
 * host has. */
static void Follow(VekCtrlWatch* watch, const CtrlRecord* rec, uint32_t* followed) {
    const uint32_t id = PeerId(rec);
    if (id == 0 || id == *followed) return;
    *followed = id;
    if (VekCtrlWatchTrackProcess(watch, id) == 0) {
        Say("following the peer, pid %lu", (unsigned long)id);
    } else {
        VekCtrlWatchTrackProcess(watch, 0);
        Say("cannot follow the peer (pid %lu): it has ended, or runs outside this system",
            (unsigned long)id);
    }
}

/* Milliseconds from an arbitrary start, for the round trips (whole numbers
 * only: the program needs no floating point, nor its run-time support). */
static unsigned long Milliseconds(void) {
#ifdef _WIN32
    return GetTickCount();
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long)t.tv_sec * 1000UL + (unsigned long)(t.tv_nsec / 1000000);
#endif
}

/* Starts "peer CONTROL-FILE" from the control file's directory, which is
 * this program's.  0 on success.  (The buffers are static: large ones on the
 * stack would need the compiler's stack probes.) */
static int StartPeer(const char* handle, Child* child) {
    static char program[4096];
    size_t dir = strlen(handle);
    while (dir > 0 && handle[dir - 1] != '/' && handle[dir - 1] != '\\') --dir;
    if (dir + sizeof PEER_NAME > sizeof program) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(program, handle, dir);
    memcpy(program + dir, PEER_NAME, sizeof PEER_NAME);
#ifdef _WIN32
    {
        static char line[2 * sizeof program + 8];
        STARTUPINFOA si;
        PROCESS_INFORMATION pi;
        memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        snprintf(line, sizeof line, "\"%s\" \"%s\"", program, handle);
        if (!CreateProcessA(program, line, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) return -1;
        CloseHandle(pi.hThread);
        *child = pi.hProcess;
        return 0;
    }
#else
    {
        char* args[3];
        int err;
        args[0] = program;
        args[1] = (char*)handle;
        args[2] = NULL;
        err = posix_spawn(child, program, NULL, NULL, args, environ);
        if (err != 0) errno = err;
        return err == 0 ? 0 : -1;
    }
#endif
}

/* Waits for the peer to end: its exit status, or -1. */
static int EndOfPeer(Child child) {
#ifdef _WIN32
    DWORD code = 0;
    if (WaitForSingleObject(child, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(child, &code))
        code = (DWORD)-1;
    CloseHandle(child);
    return (int)code;
#else
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
#endif
}

/* Asks rounds 1 to `rounds` and waits for each answer; 0 when every one
 * was answered right, 1 otherwise (said on stderr). */
static int AskRounds(const char* handle, VekCtrlWatch* watch, int rounds) {
    static char text[257]; /* textB made printable */
    CtrlRecord rec;
    uint32_t followed = 0; /* the peer's id that the watch follows */
    int round;
    unsigned long start = 0;

    for (round = 1; round <= rounds; ++round) {
        time_t asked;
        if (round == 2) start = Milliseconds();
        if (DllVekCtrlGet(handle, &rec) != 0) return Fail("cannot read the record");
        memcpy(rec.shortText, "REQ", 4);
        rec.valueA = round;
        snprintf(rec.textA, sizeof rec.textA, "request %d", round);
        /* A Set stamps one above the sequence of this process's last Get. */
        Say("asking round %d, sequence %d", round, (int)rec.sequence + 1);
        if (DllVekCtrlSet(handle, &rec) != 0) return Fail("cannot write the request");

        /* rec.sequence is the one this Set stamped: only another process's
         * write wakes the watch. */
        asked = time(NULL);
        for (;;) {
            int32_t seen = rec.sequence;
            const uint32_t before = followed;
            int woke = VekCtrlWatchWaitOrEnd(watch, seen, 1000);
            if (woke < 0) return Fail("waiting for the peer");
            /* Read after an end too: another peer may have taken over. */
            if (DllVekCtrlGet(handle, &rec) != 0) return Fail("cannot read the record");
            Follow(watch, &rec, &followed);
            if (rec.valueB == round) break;
            if (woke == VEK_CTRL_WATCH_ENDED && followed == before) {
                fprintf(stderr, "host: the peer (pid %lu) ended without answering round %d\n",
                        (unsigned long)followed, round);
                return 1;
            }
            if (rec.sequence != seen)
                Say("sequence %d is no answer to round %d: another writer, ignored",
                    (int)rec.sequence, round);
            if (time(NULL) - asked > ANSWER_LIMIT) {
                fprintf(stderr, "host: no answer to round %d within %d s\n", round, ANSWER_LIMIT);
                return 1;
            }
        }
        Printable(text, rec.textB, sizeof rec.textB);
        Say("round %d answered, sequence %d, result %d: \"%s\"", round, (int)rec.sequence,
            (int)rec.valueC, text);
        if (rec.valueC != round * round) {
            fprintf(stderr, "host: the result of round %d is %d, not %d\n", round, (int)rec.valueC,
                    round * round);
            return 1;
        }
    }
    if (rounds >= 2) {
        unsigned long ms = Milliseconds() - start;
        Say("rounds 2 to %d in %lu ms: %lu round trips/s", rounds, ms,
            ms > 0 ? (unsigned long)(rounds - 1) * 1000UL / ms : 0UL);
    }

    if (DllVekCtrlGet(handle, &rec) != 0) return Fail("cannot read the record");
    memcpy(rec.shortText, "END", 4);
    Say("ending the exchange, sequence %d", (int)rec.sequence + 1);
    if (DllVekCtrlSet(handle, &rec) != 0) return Fail("cannot write the end");
    return 0;
}

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    const char* handle;
    VekCtrlWatch* watch;
    Child peer;
    int result, status;

    /* At least one round: a peer takes an END only from the host it has
     * answered. */
    if (argc > 2 || rounds < 1 || rounds > MAX_ROUNDS) {
        fprintf(stderr, "usage: host [ROUNDS]   (1 to %d, default 3)\n", MAX_ROUNDS);
        return 64;
    }
    handle = DllVekCtrlInitClient();
    if (handle == NULL) return Fail("cannot attach as the client");
    watch = VekCtrlWatchOpen(handle);
    if (watch == NULL) return Fail("cannot watch the control file");
    Say("attached, control file %s; starting the peer", handle);
    /* The watch is closed on every way out. */
    result = StartPeer(handle, &peer) != 0 ? Fail("cannot start the peer")
                                           : AskRounds(handle, watch, rounds);
    VekCtrlWatchClose(watch);
    if (result != 0) return result;
    status = EndOfPeer(peer);
    Say("%d rounds done, the peer ended with status %d", rounds, status);
    return status == 0 ? 0 : 1;
}
