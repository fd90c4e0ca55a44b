// 32-bit callers of vek_ctrl_stdcall.dll, the way the languages that know
// only stdcall call it, beside a C caller of vek_ctrlDLL.dll:
//   - as a VB6 or VBA Declare does: the function looked up by name at run
//     time, its arguments pushed, and the stack pointer compared after the
//     call (VB6 raises error 49 when it moved);
//   - as a Delphi `external ... name` import does: bound by the plain name at
//     load time (here through libvek_ctrl_stdcall.dll.a), called stdcall.
// Each stdcall call must leave 0 bytes on the stack, and each gives the same
// result, GetLastError(), record and file as the same call of vek_ctrlDLL.dll
// on the same file (the cdecl functions, called the Declare way, leave 4
// bytes per argument: what the companion is for).
//
//   stdcall_caller [DIR]
// DIR holds vek_ctrlDLL.dll and vek_ctrl_stdcall.dll (default: this
// program's folder).  The program copies itself and both into a fresh
// temporary folder and runs the copy there, since attach puts the control
// file beside the executable; exit status 0 when every check held.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// The cdecl declarations of vek_ctrl.h under other names (never called by
// them), so that the stdcall imports below may have the plain ones.
#define DllVekCtrlGet        VekCdeclDeclaredGet
#define DllVekCtrlInitClient VekCdeclDeclaredInitClient
#define DllVekCtrlInitServer VekCdeclDeclaredInitServer
#define DllVekCtrlSet        VekCdeclDeclaredSet
#include "vek_ctrl.h"
#undef DllVekCtrlGet
#undef DllVekCtrlInitClient
#undef DllVekCtrlInitServer
#undef DllVekCtrlSet

// As Delphi declares them: stdcall, imported by the plain names.
extern "C" {
__declspec(dllimport) int __stdcall DllVekCtrlGet(const char* handle, CtrlRecord* record);
__declspec(dllimport) const char* __stdcall DllVekCtrlInitClient(void);
__declspec(dllimport) int __stdcall DllVekCtrlInitServer(const char* handle);
__declspec(dllimport) int __stdcall DllVekCtrlSet(const char* handle, CtrlRecord* record);
}

namespace {

int g_failures = 0;
#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                               \
        }                                                               \
    } while (0)

// Calls `fn` with `count` (0 to 2) 32-bit arguments pushed right to left and
// returns EAX; `left` receives the bytes of arguments the call left on the
// stack.  The stack pointer is put back whatever the callee did.
std::uint32_t MeasuredCall(const void* fn, int count, std::uint32_t a, std::uint32_t b, int* left) {
    std::uint32_t result;
    int moved;
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "cmpl $2, %[count]\n\t"
        "jl 1f\n\t"
        "pushl %[b]\n"
        "1:\n\t"
        "cmpl $1, %[count]\n\t"
        "jl 2f\n\t"
        "pushl %[a]\n"
        "2:\n\t"
        "call *%[fn]\n\t"
        "movl %%esi, %%ecx\n\t"
        "subl %%esp, %%ecx\n\t"
        "movl %%esi, %%esp"
        : "=a"(result), "=c"(moved)
        : [fn] "r"(fn), [count] "r"(count), [a] "r"(a), [b] "r"(b)
        : "esi", "edx", "memory", "cc");
    *left = moved;
    return result;
}

std::uint32_t Arg(const void* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

// One of the ways to reach the four functions.
struct Way {
    const char* name;
    const void* get;
    const void* initClient;
    const void* initServer;
    const void* set;
    bool removesArguments; // stdcall: the callee removes them
    bool declare;          // called with the arguments pushed by hand
};

// What one call gave.
struct Outcome {
    std::uint32_t result = 0;
    DWORD error = 0;
};

constexpr DWORD kCallersValue = 4321; // a success leaves it as it was

Outcome Call(const Way& way, const void* fn, int count, const void* a, const void* b) {
    Outcome o;
    SetLastError(kCallersValue);
    if (way.declare) {
        int left = -1;
        o.result = MeasuredCall(fn, count, Arg(a), Arg(b), &left);
        o.error = GetLastError();
        const int expected = way.removesArguments ? 0 : 4 * count;
        if (left != expected) {
            std::printf(
                "FAIL %s: %d bytes left on the stack after a call with %d arguments, "
                "expected %d\n",
                way.name, left, count, expected);
            ++g_failures;
        }
        return o;
    }
    // A caller that knows the convention: the compiler pushes and removes.
    if (way.removesArguments) {
        using Two = int(__stdcall*)(const void*, const void*);
        using One = int(__stdcall*)(const void*);
        using None = const char*(__stdcall*)();
        o.result = count == 2   ? static_cast<std::uint32_t>(reinterpret_cast<Two>(fn)(a, b))
                   : count == 1 ? static_cast<std::uint32_t>(reinterpret_cast<One>(fn)(a))
                                : Arg(reinterpret_cast<None>(fn)());
    } else {
        using Two = int(__cdecl*)(const void*, const void*);
        using One = int(__cdecl*)(const void*);
        using None = const char*(__cdecl*)();
        o.result = count == 2   ? static_cast<std::uint32_t>(reinterpret_cast<Two>(fn)(a, b))
                   : count == 1 ? static_cast<std::uint32_t>(reinterpret_cast<One>(fn)(a))
                                : Arg(reinterpret_cast<None>(fn)());
    }
    o.error = GetLastError();
    return o;
}

std::string ModuleDirectory() {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    std::string s(buffer, n);
    return s.substr(0, s.find_last_of('\\'));
}

bool WriteBytes(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::string ReadBytes(const std::string& path) {
    std::string bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "(none)";
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
}

CtrlRecord Pattern(unsigned char seed, std::int32_t sequence) {
    CtrlRecord record;
    auto* p = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) p[i] = static_cast<unsigned char>(i * 7 + seed);
    record.ownerPid = 0;
    record.sequence = sequence;
    return record;
}

// One case: prepares a fresh folder, makes its calls through `way`, and
// tells what they gave, the caller's record and the file after.
struct Seen {
    Outcome first, second;
    std::string record, file;
};

enum class Case {
    GetWholeRecord, // a Get of a file holding one record
    GetShortFile,   // a Get of a file shorter than a record
    GetMissingDir,  // a Get in a folder that does not exist
    GetWhileDenied, // a Get while another handle denies writing
    SetAfterGet,    // a Get, then a Set of a changed record
    SetNullRecord,  // a Set with no record
    ServerExisting, // the server check of an existing file
    ServerMissing,  // the server check of a missing file
};
const struct {
    Case which;
    const char* name;
} kCases[] = {
    {Case::GetWholeRecord, "Get of a whole record"},
    {Case::GetShortFile, "Get of a short file"},
    {Case::GetMissingDir, "Get in a missing folder"},
    {Case::GetWhileDenied, "Get while another handle denies writing"},
    {Case::SetAfterGet, "Get, then Set"},
    {Case::SetNullRecord, "Set with a null record"},
    {Case::ServerExisting, "server check of an existing file"},
    {Case::ServerMissing, "server check of a missing file"},
};

Seen Run(Case which, const Way& way, int wayNumber, const std::string& base) {
    const std::string dir =
        base + "\\" + std::to_string(static_cast<int>(which)) + "-" + std::to_string(wayNumber);
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string file = dir + "\\vek_ctrl.tmp";
    const CtrlRecord stored = Pattern(3, 7);
    if (which == Case::GetShortFile) {
        CHECK(WriteBytes(file, &stored, 100));
    } else if (which != Case::ServerMissing && which != Case::GetMissingDir) {
        CHECK(WriteBytes(file, &stored, sizeof stored));
    }
    Seen seen;
    CtrlRecord record = Pattern(9, 0);
    const std::string missing = dir + "\\no such folder\\vek_ctrl.tmp";
    switch (which) {
    case Case::GetWholeRecord:
    case Case::GetShortFile:
        seen.first = Call(way, way.get, 2, file.c_str(), &record);
        break;
    case Case::GetMissingDir:
        seen.first = Call(way, way.get, 2, missing.c_str(), &record);
        break;
    case Case::GetWhileDenied: {
        const HANDLE other = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        CHECK(other != INVALID_HANDLE_VALUE);
        seen.first = Call(way, way.get, 2, file.c_str(), &record);
        CloseHandle(other);
        break;
    }
    case Case::SetAfterGet:
        seen.first = Call(way, way.get, 2, file.c_str(), &record);
        record.valueA = 5;
        record.keptValue = 999; // the file's value is kept
        seen.second = Call(way, way.set, 2, file.c_str(), &record);
        break;
    case Case::SetNullRecord:
        seen.first = Call(way, way.set, 2, file.c_str(), nullptr);
        break;
    case Case::ServerExisting:
        seen.first = Call(way, way.initServer, 1, file.c_str(), nullptr);
        break;
    case Case::ServerMissing:
        seen.first = Call(way, way.initServer, 1, file.c_str(), nullptr);
        break;
    }
    seen.record.assign(reinterpret_cast<const char*>(&record), sizeof record);
    seen.file = ReadBytes(file);
    return seen;
}

const void* Lookup(HMODULE module, const char* name) {
    const void* fn = reinterpret_cast<const void*>(GetProcAddress(module, name));
    if (fn == nullptr) {
        std::printf("FAIL: no export %s (%lu)\n", name, GetLastError());
        ++g_failures;
    }
    return fn;
}

Way LookedUp(HMODULE module, const char* name, bool stdcall, bool declare) {
    return {name,
            Lookup(module, "DllVekCtrlGet"),
            Lookup(module, "DllVekCtrlInitClient"),
            Lookup(module, "DllVekCtrlInitServer"),
            Lookup(module, "DllVekCtrlSet"),
            stdcall,
            declare};
}

int RunHere() {
    const std::string here = ModuleDirectory();
    HMODULE cdeclDll = LoadLibraryA((here + "\\vek_ctrlDLL.dll").c_str());
    HMODULE stdcallDll = LoadLibraryA((here + "\\vek_ctrl_stdcall.dll").c_str());
    if (cdeclDll == nullptr || stdcallDll == nullptr) {
        std::printf("FAIL: cannot load the DLLs (%lu)\n", GetLastError());
        return 1;
    }
    // The import of this program and the stdcall DLL's own import reach the
    // one vek_ctrlDLL.dll of the process.
    CHECK(GetModuleHandleA("vek_ctrlDLL.dll") == cdeclDll);

    const Way cCaller = LookedUp(cdeclDll, "C caller of vek_ctrlDLL.dll", false, false);
    const Way cdeclDeclared = LookedUp(cdeclDll, "Declare of vek_ctrlDLL.dll", false, true);
    const Way declared = LookedUp(stdcallDll, "Declare of vek_ctrl_stdcall.dll", true, true);
    const Way imported = {"import of vek_ctrl_stdcall.dll",
                          reinterpret_cast<const void*>(&DllVekCtrlGet),
                          reinterpret_cast<const void*>(&DllVekCtrlInitClient),
                          reinterpret_cast<const void*>(&DllVekCtrlInitServer),
                          reinterpret_cast<const void*>(&DllVekCtrlSet),
                          true,
                          true};
    const Way importedCalls = {"compiled stdcall calls of vek_ctrl_stdcall.dll",
                               imported.get,
                               imported.initClient,
                               imported.initServer,
                               imported.set,
                               true,
                               false};
    const Way* const ways[] = {&cdeclDeclared, &declared, &imported, &importedCalls};

    for (const auto& c : kCases) {
        const Seen want = Run(c.which, cCaller, 0, here);
        int wayNumber = 0;
        for (const Way* way : ways) {
            const Seen got = Run(c.which, *way, ++wayNumber, here);
            const bool same =
                got.first.result == want.first.result && got.first.error == want.first.error &&
                got.second.result == want.second.result && got.second.error == want.second.error &&
                got.record == want.record && got.file == want.file;
            if (!same) {
                std::printf(
                    "FAIL %s, %s: result %d error %lu / %d %lu; the C caller's "
                    "%d %lu / %d %lu%s%s\n",
                    c.name, way->name, static_cast<int>(got.first.result), got.first.error,
                    static_cast<int>(got.second.result), got.second.error,
                    static_cast<int>(want.first.result), want.first.error,
                    static_cast<int>(want.second.result), want.second.error,
                    got.record == want.record ? "" : "; records differ",
                    got.file == want.file ? "" : "; files differ");
                ++g_failures;
            }
        }
        std::printf("%s: result %d, GetLastError %lu", c.name, static_cast<int>(want.first.result),
                    want.first.error);
        if (c.which == Case::SetAfterGet)
            std::printf("; then %d, %lu", static_cast<int>(want.second.result), want.second.error);
        std::printf(" by every caller\n");
    }

    // Attach: once per process.  Through the stdcall DLL first; then every
    // caller is refused alike, the record naming this process.
    const Outcome attach = Call(declared, declared.initClient, 0, nullptr, nullptr);
    const char* handle = reinterpret_cast<const char*>(attach.result);
    CHECK(handle != nullptr);
    CHECK(attach.error == kCallersValue);
    if (handle != nullptr) {
        CHECK(std::string(handle) == here + "\\vek_ctrl.tmp");
        std::printf("attach through the Declare of vek_ctrl_stdcall.dll: handle %s\n", handle);
        // The handle works with the other DLL's functions: it is the one
        // vek_ctrlDLL.dll keeps.
        CtrlRecord record;
        CHECK(Call(cCaller, cCaller.get, 2, handle, &record).result == 0);
        CHECK(record.ownerPid == GetCurrentProcessId());
        CHECK(std::memcmp(record.starMark, "*********", sizeof record.starMark) == 0);
    }
    const Outcome refusedC = Call(cCaller, cCaller.initClient, 0, nullptr, nullptr);
    CHECK(refusedC.result == 0);
    CHECK(refusedC.error == ERROR_BUSY);
    for (const Way* way : ways) {
        const Outcome refused = Call(*way, way->initClient, 0, nullptr, nullptr);
        CHECK(refused.result == refusedC.result);
        CHECK(refused.error == refusedC.error);
    }
    std::printf("a second attach: NULL, GetLastError %lu by every caller\n", refusedC.error);

    FreeLibrary(stdcallDll);
    FreeLibrary(cdeclDll);
    std::printf(g_failures == 0 ? "all checks held\n" : "%d check(s) failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}

void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(dir + "\\" + name);
            } else {
                DeleteFileA((dir + "\\" + name).c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--here") == 0) return RunHere();
    if (argc > 2) {
        std::fprintf(stderr, "usage: stdcall_caller [DIR]\n");
        return 2;
    }
    const std::string from = argc == 2 ? argv[1] : ModuleDirectory();
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    std::string dir;
    for (unsigned i = 0; dir.empty() && i < 1000; ++i) {
        const std::string candidate = std::string(temp) + "vek_stdcall_" +
                                      std::to_string(GetCurrentProcessId()) + "_" +
                                      std::to_string(i);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) dir = candidate;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string copy = dir + "\\stdcall_caller.exe";
    if (dir.empty() || !CopyFileA(self, copy.c_str(), FALSE) ||
        !CopyFileA((from + "\\vek_ctrlDLL.dll").c_str(), (dir + "\\vek_ctrlDLL.dll").c_str(),
                   FALSE) ||
        !CopyFileA((from + "\\vek_ctrl_stdcall.dll").c_str(),
                   (dir + "\\vek_ctrl_stdcall.dll").c_str(), FALSE)) {
        std::fprintf(stderr, "cannot copy the program and the DLLs from %s (%lu)\n", from.c_str(),
                     GetLastError());
        return 1;
    }
    std::string commandLine = "\"" + copy + "\" --here";
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    DWORD status = 1;
    if (CreateProcessA(copy.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       dir.c_str(), &startup, &info)) {
        CloseHandle(info.hThread);
        WaitForSingleObject(info.hProcess, INFINITE);
        GetExitCodeProcess(info.hProcess, &status);
        CloseHandle(info.hProcess);
    } else {
        std::fprintf(stderr, "cannot start the copy (%lu)\n", GetLastError());
    }
    RemoveTree(dir);
    return static_cast<int>(status);
}
