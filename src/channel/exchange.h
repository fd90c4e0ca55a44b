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

// How a read of the whole record ended, for callers that must tell a file
// that holds no whole record from one that could not be read at all.
enum class LoadOutcome {
    Whole,     // 1752 bytes read
    NotOpened, // the open or the lock failed (code 1 or 7)
    Short,     // opened and locked, but the file holds fewer than 1752 bytes
    ReadError, // opened and locked, but the read request failed
};

// Reads the whole record into `record`.  0 / -1.  `outcome`, when given,
// receives how the read ended.
int LoadCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome = nullptr);

// LoadCtrlRecord, then on success takes over the record's sequence number.
int GetCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome = nullptr);

// Writes `record` over the file's record within one lock span: keptValue is
// carried over from the file, sequence stamped.  0 / -1.
int SetCtrlRecord(const char* path, CtrlRecord* record);

// Writes `record` without reading the file first (keptValue as the caller set
// it); stamps sequence.  Fills an empty or new file.  0 / -1.
int PutCtrlRecord(const char* path, CtrlRecord* record);

// 0 when the file exists and can be opened for update; -1 (code 1) otherwise.
int InitServer(const char* path);

} // namespace vek
