// The module's fixed table of 29 operation names.  Nothing in the library
// reads it, but it is part of the module's data that hosts were built
// against: its order, spelling and the empty first entry are deliberate, and
// it must not be tidied, sorted or removed.  It sits with the exports, the
// other part of what hosts see of the module.
#pragma once

namespace vek {

constexpr int kOperationNameCount = 29;
extern const char* const operationNames[kOperationNameCount];

} // namespace vek
