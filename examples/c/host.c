/*
 * A host in plain C99: attaches as the client, starts the peer that lies
 * beside it (examples/c/peer.c) and exchanges a few rounds with it through
 * the control file.
 *
 *   host [ROUNDS]
 *
 * The fields as host and peer share them; each side writes only its own, and
 * leaves everything else as it read it:
 *   host: shortText "REQ" or "END", valueA the round asked, textA the request
 *   peer: valueB the round answered, valueC the result, textB the answer
 *
 * The pattern of every round: Get, change only your own fields, Set; then
 * wait with the watch on the sequence that Set stamped, Get, and look whether
 * the record is the answer.  Anyone who may write the file can write a
 * record (vekctl set, another program), so a write that is not the answer is
 * reported and waited past.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* posix_spawn */
#endif
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* A text field of the record, made printable: a writer may put anything there. */
static void PrintText(const char* field, size_t size) {
    size_t i;
    for (i = 0; i < size && field[i] != '\0'; ++i)
        putchar(isprint((unsigned char)field[i]) ? field[i] : '?');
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

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    const char* handle;
    VekCtrlWatch* watch;
    CtrlRecord rec;
    Child peer;
    int round, status;

    handle = DllVekCtrlInitClient();
    if (handle == NULL) return Fail("cannot attach as the client");
    watch = VekCtrlWatchOpen(handle);
    if (watch == NULL) return Fail("cannot watch the control file");
    if (StartPeer(handle, &peer) != 0) return Fail("cannot start the peer");
    printf("host: attached, control file %s; the peer started\n", handle);

    for (round = 1; round <= rounds; ++round) {
        if (DllVekCtrlGet(handle, &rec) != 0) return Fail("cannot read the record");
        memcpy(rec.shortText, "REQ", 4);
        rec.valueA = round;
        snprintf(rec.textA, sizeof rec.textA, "request %d", round);
        if (DllVekCtrlSet(handle, &rec) != 0) return Fail("cannot write the request");
        printf("host: round %d asked, sequence %d\n", round, (int)rec.sequence);

        /* rec.sequence is the one this Set stamped: only another process's
         * write wakes the watch. */
        for (;;) {
            int woke = VekCtrlWatchWait(watch, rec.sequence, 20000);
            if (woke < 0) return Fail("waiting for the peer");
            if (woke == 0) {
                fprintf(stderr, "host: no answer to round %d within 20 s\n", round);
                return 1;
            }
            if (DllVekCtrlGet(handle, &rec) != 0) return Fail("cannot read the record");
            if (rec.valueB == round) break;
            printf("host: sequence %d is no answer to round %d: another writer, ignored\n",
                   (int)rec.sequence, round);
        }
        printf("host: round %d answered, sequence %d, result %d: \"", round, (int)rec.sequence,
               (int)rec.valueC);
        PrintText(rec.textB, sizeof rec.textB);
        printf("\"\n");
        if (rec.valueC != round * round) {
            fprintf(stderr, "host: the result of round %d is %d, not %d\n", round, (int)rec.valueC,
                    round * round);
            return 1;
        }
    }

    if (DllVekCtrlGet(handle, &rec) != 0) return Fail("cannot read the record");
    memcpy(rec.shortText, "END", 4);
    if (DllVekCtrlSet(handle, &rec) != 0) return Fail("cannot write the end");
    status = EndOfPeer(peer);
    VekCtrlWatchClose(watch);
    printf("host: %d rounds done, the peer ended with status %d\n", rounds, status);
    return status == 0 ? 0 : 1;
}
