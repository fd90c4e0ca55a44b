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
 *         textB the answer
 *
 * A request is pending while valueB differs from valueA.  The peer answers
 * it only when its round is 1 or one above the round it answered last: the
 * host's attach clears the record, so a new host's rounds start again at 1,
 * and a request an earlier host left in the file (round 5, say) is not
 * answered.  "END" ends the exchange when its round is the last one this
 * peer answered.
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

int main(int argc, char** argv) {
    const char* path;
    VekCtrlWatch* watch;
    CtrlRecord rec;
    int32_t seen;
    int answered = 0; /* the round of the last answer; 0: none yet */
    int fresh = 1;    /* the record just read was written since the last look */
    time_t lastAnswer = time(NULL);

    if (argc != 2) {
        fprintf(stderr, "usage: peer CONTROL-FILE\n");
        return 64;
    }
    path = argv[1];
    if (DllVekCtrlInitServer(path) != 0) return Fail("cannot open the control file for update");
    watch = VekCtrlWatchOpen(path);
    if (watch == NULL) return Fail("cannot watch the control file");
    if (DllVekCtrlGet(path, &rec) != 0) return Fail("cannot read the record");
    Say("serving %s", path);

    for (;;) {
        if (Is(&rec, "END") && rec.valueA == answered) break;
        if (Is(&rec, "REQ") && rec.valueA != rec.valueB &&
            (rec.valueA == 1 || rec.valueA == answered + 1) && rec.valueA <= MAX_ROUND) {
            answered = rec.valueA;
            rec.valueB = answered;
            rec.valueC = answered * answered;
            snprintf(rec.textB, sizeof rec.textB, "round %d done", answered);
            Say("answering round %d, sequence %d", answered, (int)rec.sequence + 1);
            if (DllVekCtrlSet(path, &rec) != 0) return Fail("cannot write the answer");
            lastAnswer = time(NULL);
        } else if (fresh) {
            Say("sequence %d holds no request to answer (round %d): ignored", (int)rec.sequence,
                (int)rec.valueA);
        }
        /* rec.sequence is that of this peer's last Get or Set, so its own
         * writes never wake it. */
        if (VekCtrlWatchWait(watch, rec.sequence, 1000) < 0) return Fail("waiting for the host");
        if (time(NULL) - lastAnswer > QUIET_LIMIT) {
            fprintf(stderr, "peer: no request for %d s, giving up\n", QUIET_LIMIT);
            return 1;
        }
        seen = rec.sequence;
        if (DllVekCtrlGet(path, &rec) != 0) return Fail("cannot read the record");
        fresh = rec.sequence != seen;
    }
    Say("the host ended the exchange after %d rounds", answered);
    VekCtrlWatchClose(watch);
    return 0;
}
