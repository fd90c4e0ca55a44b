/* A program of a library user, built outside the source tree against an
 * installed copy (find_package, pkg-config, or the Windows zip): attaches as
 * the client, which makes "vek_ctrl.tmp" next to the executable, and goes
 * once through every export. */
#include <stdio.h>
#include <string.h>

#include <vek_ctrl.h>

#define CHECK(cond)                                                                     \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "consumer: check failed: %s (line %d)\n", #cond, __LINE__); \
            return 1;                                                                   \
        }                                                                               \
    } while (0)

int main(void) {
    static CtrlRecord first, out, back;
    const char* handle = DllVekCtrlInitClient();
    CHECK(handle != NULL);
    CHECK(DllVekCtrlGet(handle, &first) == 0);
    CHECK(first.ownerPid != 0);
    CHECK(DllVekCtrlInitServer(handle) == 0);

    memcpy(&out, &first, sizeof out);
    out.valueA = 7;
    out.keptValue = first.keptValue + 1000; /* a Set keeps the file's value */
    strcpy(out.textA, "hello from " VEK_CTRL_VERSION_STRING);
    CHECK(DllVekCtrlSet(handle, &out) == 0);
    CHECK(out.keptValue == first.keptValue);
    CHECK(out.sequence != first.sequence);
    CHECK(DllVekCtrlGet(handle, &back) == 0);
    CHECK(memcmp(&back, &out, sizeof back) == 0);
    CHECK(fnVek_ctrlDLL() == 42);
    printf("consumer: vek_ctrl %s, control file %s, sequence %d -> %d\n", VEK_CTRL_VERSION_STRING,
           handle, (int)first.sequence, (int)back.sequence);
    return 0;
}
