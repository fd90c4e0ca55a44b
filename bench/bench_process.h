// The system under the benchmarks that run more than one process: the clock
// all processes share, sleeps, CPU time and context switches, shared memory,
// pipes, and this program started again as a worker.  Linux and Windows (the
// MinGW builds, run under Wine), so that a benchmark written on it builds for
// both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vekbench {

// A descriptor (Linux) or a HANDLE (Windows) as a number that survives the
// command line of a started worker.
using Handle = std::intptr_t;
// A started process: its pid, or its process HANDLE; 0 when none.
using Process = std::intptr_t;

// Nanoseconds on the clock every process of the machine reads alike
// (CLOCK_MONOTONIC; QueryPerformanceCounter on Windows).
std::int64_t NowNs();
const char* ClockName();
void SleepMs(int ms);

// User and kernel time of this process, in nanoseconds.  Under Wine it comes
// in the Linux kernel's 10 ms ticks, and the wineserver's work for the process
// is not in it.
std::int64_t CpuNs();

// Context switches of this process so far (getrusage); -1 each on Windows,
// which counts none per process.
struct Switches {
    long voluntary = -1;
    long involuntary = -1;
};
Switches ContextSwitches();

// "Linux", "Wine, 64-bit", "Windows, 32-bit", ...
const char* PlatformName();

// `size` bytes of zeroed memory shared with the processes this one forks or
// starts (they map it with MapInherited and the handle); nullptr on failure.
void* MapShared(std::size_t size, Handle* handle);
void* MapInherited(Handle handle, std::size_t size);

// A pipe whose ends the started processes inherit: ends[0] reads, ends[1]
// writes.
bool MakePipe(Handle ends[2]);
void CloseEnd(Handle end);
bool WriteByte(Handle end, char byte);
bool ReadByte(Handle end, char* byte);

// This program again with `args`, inheriting the shared memory and the pipe
// ends; 0 when it cannot be started.
Process StartSelf(const std::vector<std::string>& args);
// Whether the process is still running (false once it has ended or for 0).
bool Alive(Process process);
// Waits for the end of the process: its exit status (128 + signal when one
// ended it).
int Join(Process process);
void Kill(Process process);

} // namespace vekbench
