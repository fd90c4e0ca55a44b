/*
 * Holds constant data only: an array of pointers to string literals, filled at compile time, so no
 * code runs to set it up.
 */
#include "boundary/operation_names.h"

namespace vek {

// The attribute makes the compiler emit the table though nothing refers to it. A 30th entry fails
// to compile, but a dropped one silently leaves a null pointer at index 28.
[[gnu::used]] const char* const operationNames[kOperationNameCount] = {
    "",
    "Complete",
    "Draft",
    "Fixed Length Complete",
    "Fixed Length Draft",
    "Import marker",
    "Merge markers",
    "Edit marker",
    "Edit piece",
    "Export nest",
    "Delete file",
    "Copy file",
    "Fix Nest",
    "Unfix Nest",
    "Pack",
    "Time Recommendation",
    "Nest Sheet",
    "Reserve1",
    "Reserve2",
    "Reserve3",
    "Reserve4",
    "Reserve5",
    "Reserve6",
    "Reserve7",
    "Reserve8",
    "Reserve9",
    "Reserve10",
    "Reserve11",
    "Reserve12",
};

} // namespace vek
