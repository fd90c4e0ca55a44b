/*
 * A peer in plain C99: serves the control file its host names, answering
 * the requests of that host, until the host says the exchange is over.
 *
 *   peer CONTROL-FILE
 *
 * It speaks the one example protocol of every sample (docs/guide.md, "The
 * example protocol"); each side writes only its own fields and leaves
 * everything else as it read it:
 *   host: shortText "REQ" or "END", valueA the round asked, textA the request
 *   peer: valueB the round answered, valueC the result (round * round),
 *         textB the answer, tailValue bytes 0..3 its process id (the peer's
 *         id, little-endian)
 *
 * A request is pending while valueB differs from valueA.  The peer answers
 * the round one above the last it answered: round 1 first, since a host's
 * attach clears the record and its rounds count from 1 (a request an
 * earlier host left in the file, round 5 say, is not answered).  At its
 * first answer it takes the host named in ownerPid for the one it serves and
 * follows that process with the watch (VekCtrlWatchTrackProcess): it ends
 * when that host ends or another host's attach takes the file, so a peer
 * left behind by a host that was killed never answers the next host.  It
 * ends at once when the record names another peer that runs beside a
 * running host (that peer serves it), and at "END" of its host whose round
 * is the last one it answered; an END an earlier host left never ends it.
 * It may start before its host: the watch then waits for the host's file.
 *
 * Exit status: 0 the host ended the exchange; 6 the host served is gone
 * (ended, or another host's attach took the file); 8 another peer serves
 * the host; 1 a failure or 30 s without a request to answer; 64 usage.
 *
 * The pattern: wait with the watch on the sequence of your last Get or Set,
 * a second at most, Get, and look whether the record holds something for
 * you (anyone who may write the file can write a record: a new sequence
 * alone means nothing); then change only your own fields and Set.  The Get
 * after a wait that timed out finds a request whose writer happened to
 * stamp a number this peer had already seen (see the guide).
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vek_ctrl.h>
#include <vek_ctrl_watch.h>

#ifdef _WIN32
#include <windows.h>
#define OWN_ID() ((uint32_t)GetCurrentProcessId())
#else
#include <unistd.h>
#define OWN_ID() ((uint32_t)getpid())
#endif

/* The largest round whose square fits valueC. */
#define MAX_ROUND 46340
/* Seconds without a request to answer after which the host counts as gone. */
#define QUIET_LIMIT 30

/* The reason for a failure: GetLastError() on Windows, errno elsewhere. */
static int Fail(const char* what) {
#ifdef _WIN32
    DWORD code = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                   sizeof text, NULL);
    text[strcspn(text, "\r\n")] = '\0';
    fprintf(stderr, "peer: %s: error %lu: %s\n", what, (unsigned long)code, text);
#else
    int code = errno;
    fprintf(stderr, "peer: %s: %s (errno %d)\n", what, strerror(code), code);
#endif
    return 1;
}

/* One line, flushed before the peer goes on: a line printed before a write
 * then comes out before anything the host prints after reading it. */
static void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("peer: ", stdout);
    vprintf(format, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

static int Is(const CtrlRecord* rec, const char* word) {
    return strncmp(rec->shortText, word, sizeof rec->shortText) == 0;
}

/* The peer's id: tailValue bytes 0..3, little-endian. */
static uint32_t PeerId(const CtrlRecord* rec) {
    const unsigned char* b = rec->tailValue;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

static void SetPeerId(CtrlRecord* rec, uint32_t id) {
    int i;
    for (i = 0; i < 4; ++i) rec->tailValue[i] = (unsigned char)(id >> 8 * i);
}

/* Waits for the host's record, then serves it until the END; the exit
 * status.  The caller opened the watch and closes it, whatever the end. */
static int Serve(const char* path, VekCtrlWatch* watch) {
    const uint32_t me = OWN_ID();
    CtrlRecord rec;
    int32_t seen;
    int answered = 0;  /* the round of the last answer; 0: none yet */
    uint32_t host = 0; /* the host served: ownerPid at the first answer */
    int followed = 0;  /* the watch follows that host's process */
    int fresh = 1;     /* the record just read was written since the last look */
    int woke;
    time_t lastAnswer = time(NULL);

    woke = VekCtrlWatchWait(watch, 0, 0);
    if (woke == 0) Say("waiting for the host's record in %s", path);
    while (woke == 0) {
        if (time(NULL) - lastAnswer > QUIET_LIMIT) {
            fprintf(stderr, "peer: no record for %d s, giving up\n", QUIET_LIMIT);
            return 1;
        }
        woke = VekCtrlWatchWait(watch, 0, 1000);
    }
    if (woke < 0) return Fail("waiting for the control file");
    if (DllVekCtrlInitServer(path) != 0) return Fail("cannot open the control file for update");
    if (DllVekCtrlGet(path, &rec) != 0) return Fail("cannot read the record");
    Say("serving %s as pid %lu", path, (unsigned long)me);

    for (;;) {
        const uint32_t other = PeerId(&rec);
        if (answered > 0 && rec.ownerPid != host) {
            if (followed) {
                fprintf(stderr, "peer: host %lu no longer owns the file (ownerPid %lu): ending\n",
                        (unsigned long)host, (unsigned long)rec.ownerPid);
                return 6;
            }
            /* A host this peer could not follow has gone: serve the new one. */
            Say("host %lu gave way to host %lu: serving it from round 1", (unsigned long)host,
                (unsigned long)rec.ownerPid);
            answered = 0;
        }
        if (other != 0 && other != me && VekCtrlWatchProcessRuns(other) == 1 &&
            VekCtrlWatchProcessRuns(rec.ownerPid) == 1) {
            fprintf(stderr, "peer: another peer (pid %lu) already serves host %lu\n",
                    (unsigned long)other, (unsigned long)rec.ownerPid);
            return 8;
        }
        if (answered > 0 && Is(&rec, "END") && rec.valueA == answered) break;
        if (Is(&rec, "REQ") && rec.valueA != rec.valueB && rec.valueA == answered + 1 &&
            rec.valueA <= MAX_ROUND) {
            if (answered == 0) {
                host = rec.ownerPid;
                followed = host != 0 && VekCtrlWatchTrackProcess(watch, host) == 0;
                if (!followed)
                    Say("cannot follow host %lu: it does not run as a process of this system",
                        (unsigned long)host);
            }
            answered = rec.valueA;
            rec.valueB = answered;
            rec.valueC = answered * answered;
            snprintf(rec.textB, sizeof rec.textB, "round %d done", answered);
            SetPeerId(&rec, me);
            Say("answering round %d, sequence %d", answered, (int)rec.sequence + 1);
            if (DllVekCtrlSet(path, &rec) != 0) return Fail("cannot write the answer");
            lastAnswer = time(NULL);
        } else if (fresh) {
            Say("sequence %d holds no request to answer (round %d): ignored", (int)rec.sequence,
                (int)rec.valueA);
        }
        /* rec.sequence is that of this peer's last Get or Set, so its own
         * writes never wake it. */
        woke = VekCtrlWatchWaitOrEnd(watch, rec.sequence, 1000);
        if (woke < 0) return Fail("waiting for the host");
        if (woke == VEK_CTRL_WATCH_ENDED) {
            fprintf(stderr, "peer: host %lu ended without ending the exchange\n",
                    (unsigned long)host);
            return 6;
        }
        if (time(NULL) - lastAnswer > QUIET_LIMIT) {
            fprintf(stderr, "peer: no request for %d s, giving up\n", QUIET_LIMIT);
            return 1;
        }
        seen = rec.sequence;
        if (DllVekCtrlGet(path, &rec) != 0) return Fail("cannot read the record");
        fresh = rec.sequence != seen;
    }
    Say("the host ended the exchange after %d rounds", answered);
    return 0;
}

int main(int argc, char** argv) {
    VekCtrlWatch* watch;
    int status;

    if (argc != 2) {
        fprintf(stderr, "usage: peer CONTROL-FILE\n");
        return 64;
    }
    /* The host may not have attached yet: the watch accepts a missing file
     * (its folder must exist) and wakes once the file holds a record. */
    watch = VekCtrlWatchOpenEx(argv[1], VEK_CTRL_WATCH_MAY_BE_MISSING);
    if (watch == NULL) return Fail("cannot watch the control file");
    status = Serve(argv[1], watch);
    VekCtrlWatchClose(watch);
    return status;
}
