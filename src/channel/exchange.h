// Record exchange: whole-record reads and writes under the sequence rules.
#pragma once

#include <atomic>
#include <cstdint>

#include "record/ctrl_file.h"
#include "vek_ctrl.h"

namespace vek {

// The number this process last stamped into a record or took over from one it
// read.  Arithmetic is modulo 2^32.  Changed only while this process holds the
// record lock (a read takes the number over before its unlock, a write stamps
// under its lock), so that the numbers a process stamps follow the order in
// which its transfers, of all its threads, took the lock.
extern std::atomic<std::int32_t> g_lastSequence;

// Raises g_lastSequence by one (wrapping) and returns the new value.
std::int32_t NextSequence();

// How a read of the whole record ended, for callers that must tell a file
// that holds no whole record from one that could not be read at all.
enum class LoadOutcome {
    Whole,     // 1752 bytes read
    NotOpened, // the open or the lock failed (CTRL_ERR_OPEN or CTRL_ERR_LOCK)
    Short,     // opened and locked, but the file holds fewer than 1752 bytes
    ReadError, // opened and locked, but the read request failed
};

// Every operation below that takes a path and a record refuses a null one
// before anything is opened: -1 with CTRL_ERR_OPEN for a null path (as for
// any path that cannot be opened), and the operation's own read or write code
// for a null record.  Nothing is created, locked or written and
// g_lastSequence is left alone.

// Reads the whole record into `record`.  0 / -1.  `outcome`, when given,
// receives how the read ended.  `access` Inspect reads a file the caller may
// not write (tools only; the exports always update).
int LoadCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome = nullptr,
                   CtrlAccess access = CtrlAccess::Update);

// LoadCtrlRecord for update that, on success, takes over the record's sequence
// number before it unlocks.  Tools that only look call LoadCtrlRecord with Inspect instead and
// take nothing over.
int GetCtrlRecord(const char* path, CtrlRecord* record, LoadOutcome* outcome = nullptr);

// Writes `record` over the file's record within one lock span: keptValue is
// carried over from the file, sequence stamped.  0 / -1.
int SetCtrlRecord(const char* path, CtrlRecord* record);

// Writes `record` without reading the file first (keptValue as the caller set
// it); stamps sequence.  Fills an empty or new file.  0 / -1.
int PutCtrlRecord(const char* path, CtrlRecord* record);

// Read, change and write back within one open and one lock span, for tools
// that change a few fields of a live record without losing what a peer wrote
// a moment before.  Reads the whole record into `record` and hands it to
// `edit`.  When `edit` returns false nothing is written and the result is 1
// (`record` keeps the file's record).  Otherwise g_lastSequence takes the
// file's sequence, `record->sequence` is stamped one above it, every other
// field stays as `edit` left it (keptValue too), and the record is written
// back: 0.  -1 on failure, with the code recorded (a file shorter than a
// record is a read failure and is not written).
using CtrlRecordEdit = bool (*)(CtrlRecord* record, void* context);
int EditCtrlRecord(const char* path, CtrlRecord* record, CtrlRecordEdit edit, void* context);

// 0 when the file exists and can be opened for update; -1 (CTRL_ERR_OPEN) otherwise.
int InitServer(const char* path);

} // namespace vek
