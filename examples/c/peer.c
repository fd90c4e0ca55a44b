/*
 * A peer in plain C99: serves the control file its host names, answering
 * every request, until the host says the exchange is over.
 *
 *   peer CONTROL-FILE
 *
 * The fields as the host (examples/c/host.c) and this peer share them; each
 * side writes only its own, and leaves everything else as it read it:
 *   host: shortText "REQ" or "END", valueA the round asked, textA the request
 *   peer: valueB the round answered, valueC the result, textB the answer
 *
 * The pattern: wait with the watch on the sequence of your last Get or Set,
 * Get, look whether the record holds something for you (anyone who may write
 * the file can write a record: a new sequence alone means nothing), then
 * change only your own fields and Set.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <vek_ctrl.h>
#include <vek_ctrl_watch.h>

#ifdef _WIN32
#include <windows.h>
#endif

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

int main(int argc, char** argv) {
    const char* path;
    VekCtrlWatch* watch;
    CtrlRecord rec;
    int answered = 0;
    int fresh = 0; /* rec holds another process's write */

    if (argc != 2) {
        fprintf(stderr, "usage: peer CONTROL-FILE\n");
        return 64;
    }
    path = argv[1];
    if (DllVekCtrlInitServer(path) != 0) return Fail("cannot open the control file for update");
    watch = VekCtrlWatchOpen(path);
    if (watch == NULL) return Fail("cannot watch the control file");
    if (DllVekCtrlGet(path, &rec) != 0) return Fail("cannot read the record");
    printf("peer: serving %s\n", path);

    for (;;) {
        int woke;
        if (strncmp(rec.shortText, "END", sizeof rec.shortText) == 0) break;
        if (strncmp(rec.shortText, "REQ", sizeof rec.shortText) == 0 && rec.valueA > answered) {
            answered = rec.valueA;
            rec.valueB = answered;
            rec.valueC = answered * answered;
            snprintf(rec.textB, sizeof rec.textB, "round %d done", answered);
            if (DllVekCtrlSet(path, &rec) != 0) return Fail("cannot write the answer");
            printf("peer: round %d answered, sequence %d\n", answered, (int)rec.sequence);
        } else if (fresh) {
            printf("peer: sequence %d is no new request: another writer, ignored\n",
                   (int)rec.sequence);
        }
        /* rec.sequence is that of this peer's last Get or Set, so its own
         * writes never wake it.  30 s without a write: the host is gone. */
        woke = VekCtrlWatchWait(watch, rec.sequence, 30000);
        if (woke < 0) return Fail("waiting for the host");
        if (woke == 0) {
            fprintf(stderr, "peer: nothing written for 30 s, giving up\n");
            return 1;
        }
        if (DllVekCtrlGet(path, &rec) != 0) return Fail("cannot read the record");
        fresh = 1;
    }
    printf("peer: the host ended the exchange after %d rounds\n", answered);
    VekCtrlWatchClose(watch);
    return 0;
}
