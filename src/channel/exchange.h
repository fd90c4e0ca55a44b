// Record exchange: whole-record reads and writes under the sequence rules.
#pragma once

#include <atomic>
#include <cstdint>

#include "vek_ctrl.h"

namespace vek {

// The number this process last stamped into a record or took over from one it
// read.  Arithmetic is modulo 2^32.
extern std::atomic<std::int32_t> g_lastSequence;

// Raises g_lastSequence by one (wrapping) and returns the new value.
std::int32_t NextSequence();

// Reads the whole record into `record`.  0 / -1.  When `opened` is given it
// tells whether the file was opened and locked (so that a failure was a short
// read rather than an open or lock failure).
int LoadCtrlRecord(const char* path, CtrlRecord* record, bool* opened = nullptr);

// LoadCtrlRecord, then on success takes over the record's sequence number.
int GetCtrlRecord(const char* path, CtrlRecord* record, bool* opened = nullptr);

// Writes `record` over the file's record within one lock span: keptValue is
// carried over from the file, sequence stamped.  0 / -1.
int SetCtrlRecord(const char* path, CtrlRecord* record);

// Writes `record` without reading the file first (keptValue as the caller set
// it); stamps sequence.  Fills an empty or new file.  0 / -1.
int PutCtrlRecord(const char* path, CtrlRecord* record);

// 0 when the file exists and can be opened for update; -1 (code 1) otherwise.
int InitServer(const char* path);

} // namespace vek
