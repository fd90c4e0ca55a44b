/* The public header from C, linked against the shared library: a whole
 * exchange through the exported functions only. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek_ctrl.h"

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

int main(int argc, char** argv) {
    CtrlRecord out, in;
    FILE* f;
    if (argc != 2) {
        fprintf(stderr, "usage: c_api_test DIRECTORY\n");
        return 2;
    }
    char path[1024];
    snprintf(path, sizeof path, "%s/c_api.tmp", argv[1]);
    remove(path);

    CHECK(DllVekCtrlInitServer(path) == -1);
    f = fopen(path, "wb");
    CHECK(f != NULL);
    memset(&out, 0, sizeof out);
    out.keptValue = 1234;
    CHECK(fwrite(&out, 1, sizeof out, f) == sizeof out);
    fclose(f);

    CHECK(DllVekCtrlInitServer(path) == 0);
    memset(&out, 0x5A, sizeof out);
    strcpy(out.textA, "hello from C");
    CHECK(DllVekCtrlSet(path, &out) == 0);
    CHECK(out.sequence == 1);
    CHECK(out.keptValue == 1234);
    CHECK(DllVekCtrlGet(path, &in) == 0);
    CHECK(memcmp(&in, &out, sizeof in) == 0);
    CHECK(fnVek_ctrlDLL() == 42);
    remove(path);
    puts("c api ok");
    return 0;
}
