/* Makes N Gets or Sets of one control file, for counting their system calls. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vek_ctrl.h"

int main(int argc, char** argv) {
    CtrlRecord record;
    int i, n;
    if (argc != 4) {
        fprintf(stderr, "usage: syscall_host FILE COUNT get|set\n");
        return 2;
    }
    n = atoi(argv[2]);
    memset(&record, 0, sizeof record);
    for (i = 0; i < n; ++i) {
        const int rc =
            argv[3][0] == 'g' ? DllVekCtrlGet(argv[1], &record) : DllVekCtrlSet(argv[1], &record);
        if (rc != 0) return 1;
    }
    return 0;
}
