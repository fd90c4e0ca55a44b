// A host program for vek_ctrlDLL.dll as a real host uses it: the DLL is
// loaded at run time and every function is reached through GetProcAddress.
//
//   dll_host [DLL]
//       checks the export table (each export by name and by ordinal, the same
//       address both ways, nothing else reachable), then acts as the server
//       on a control file of its own, checks what GetLastError() says after
//       each kind of failure, and finally starts a copy of itself as the
//       client in a fresh directory and exchanges records with it.
//   dll_host client DLL READY GO
//       (internal) the client: attaches, answers once, and reports through files.
//
// Exit status 0 when every check holds; each failed check is printed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vek_ctrl.h"

namespace {

int g_failures = 0;

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                                 \
        }                                                                                 \
    } while (0)

using GetFn = int(__cdecl*)(const char*, CtrlRecord*);
using SetFn = int(__cdecl*)(const char*, CtrlRecord*);
using InitClientFn = const char*(__cdecl*)(void);
using InitServerFn = int(__cdecl*)(const char*);
using SampleFn = int(__cdecl*)(void);

struct Exports {
    GetFn get = nullptr;
    InitClientFn initClient = nullptr;
    InitServerFn initServer = nullptr;
    SetFn set = nullptr;
    SampleFn sample = nullptr;
};

const char* const kExportNames[] = {"DllVekCtrlGet", "DllVekCtrlInitClient", "DllVekCtrlInitServer",
                                    "DllVekCtrlSet", "fnVek_ctrlDLL"};

template <class Fn>
Fn As(FARPROC p) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

// Resolves the five exports by name and by ordinal and checks that both agree.
bool ResolveExports(HMODULE module, Exports* out) {
    FARPROC found[5] = {};
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        const char* name = kExportNames[ordinal - 1];
        FARPROC byName = GetProcAddress(module, name);
        FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
        if (byName == nullptr || byOrdinal == nullptr || byName != byOrdinal) {
            std::fprintf(stderr, "export %s @%d: by name %p, by ordinal %p\n", name, ordinal,
                         reinterpret_cast<void*>(byName), reinterpret_cast<void*>(byOrdinal));
            ++g_failures;
            return false;
        }
        found[ordinal - 1] = byName;
    }
    for (int i = 0; i < 5; ++i) {
        for (int j = i + 1; j < 5; ++j) CHECK(found[i] != found[j]);
    }
    out->get = As<GetFn>(found[0]);
    out->initClient = As<InitClientFn>(found[1]);
    out->initServer = As<InitServerFn>(found[2]);
    out->set = As<SetFn>(found[3]);
    out->sample = As<SampleFn>(found[4]);
    // Nothing else: no further ordinal, no entry point, no variable.
    CHECK(GetProcAddress(module, MAKEINTRESOURCEA(6)) == nullptr);
    for (const char* hidden :
         {"DllMain", "g_ctrlFilePath", "g_lastSequence", "g_lastError", "g_lastFailure",
          "_DllVekCtrlGet", "GetCtrlRecord", "operationNames"}) {
        if (GetProcAddress(module, hidden) != nullptr) {
            std::fprintf(stderr, "unexpected export %s\n", hidden);
            ++g_failures;
        }
    }
    return true;
}

bool ReadFileBytes(const std::string& path, CtrlRecord* record, long* size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fseek(f, 0, SEEK_END);
    *size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    const bool whole = std::fread(record, 1, sizeof *record, f) == sizeof *record;
    std::fclose(f);
    return whole;
}

bool WriteFileBytes(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

bool Exists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool WaitForPath(const std::string& path, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!Exists(path)) {
        if (GetTickCount64() > deadline) return false;
        Sleep(20);
    }
    return true;
}

std::string ModuleDirectory() {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    std::string s(buffer, n);
    return s.substr(0, s.find_last_of('\\'));
}

std::string MakeTempDirectory() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    for (unsigned i = 0; i < 1000; ++i) {
        const std::string candidate = std::string(base) + "vek_dll_host_" +
                                      std::to_string(GetCurrentProcessId()) + "_" +
                                      std::to_string(i);
        if (CreateDirectoryA(candidate.c_str(), nullptr)) return candidate;
    }
    return std::string();
}

void RemoveDirectoryTree(const std::string& dir) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            SetFileAttributesA((dir + "\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA((dir + "\\" + name).c_str());
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

CtrlRecord Pattern(unsigned char seed) {
    CtrlRecord record;
    auto* p = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) p[i] = static_cast<unsigned char>(i * 7 + seed);
    return record;
}

// The server side on a control file that this program prepared: the path
// check, reads that take over the sequence, writes that stamp it and carry
// keptValue over from the file.
void ServerExchange(const Exports& dll, const std::string& dir) {
    const std::string path = dir + "\\vek_ctrl.tmp";
    CHECK(dll.initServer(path.c_str()) == -1);
    CHECK(!Exists(path)); // the server check creates nothing

    CtrlRecord peer = Pattern(1);
    peer.sequence = 41;
    peer.keptValue = 77;
    CHECK(WriteFileBytes(path, &peer, sizeof peer));
    CHECK(dll.initServer(path.c_str()) == 0);

    CtrlRecord got;
    CHECK(dll.get(path.c_str(), &got) == 0);
    CHECK(std::memcmp(&got, &peer, sizeof got) == 0);

    CtrlRecord mine = Pattern(2);
    mine.keptValue = 5;
    CHECK(dll.set(path.c_str(), &mine) == 0);
    CHECK(mine.sequence == 42);  // one above the sequence taken over
    CHECK(mine.keptValue == 77); // from the file, not from the caller
    CtrlRecord inFile;
    long size = 0;
    CHECK(ReadFileBytes(path, &inFile, &size));
    CHECK(size == CTRL_RECORD_SIZE);
    CHECK(std::memcmp(&inFile, &mine, sizeof inFile) == 0);

    // A write that came up short elsewhere: the read fails, nothing adopted.
    CHECK(WriteFileBytes(path, &peer, 100));
    CHECK(dll.get(path.c_str(), &got) == -1);
    CHECK(dll.set(path.c_str(), &mine) == -1);
    CtrlRecord next = Pattern(3);
    CHECK(WriteFileBytes(path, &next, sizeof next));
    CHECK(dll.set(path.c_str(), &next) == 0);
    CHECK(next.sequence == 43);

    // The sample export shows its box (or cannot) and returns 42 either way.
    CHECK(dll.sample() == 42);
}

// What the calling thread finds in GetLastError() after each kind of failed
// call: the system's own error when a system call failed, the library's
// failure table's otherwise.  A success leaves the caller's value.
constexpr DWORD kCallersValue = 4321;

struct ReasonRow {
    const char* name;
    int result;   // what the call returned
    DWORD reason; // GetLastError() right after it
    DWORD expected;
};

void CheckReasons(const ReasonRow* rows, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ReasonRow& row = rows[i];
        std::printf("dll_host: %-28s result %d, GetLastError() %lu\n", row.name, row.result,
                    static_cast<unsigned long>(row.reason));
        if (row.result != -1 || row.reason != row.expected) {
            std::fprintf(stderr, "%s: result %d, GetLastError() %lu, expected -1 and %lu\n",
                         row.name, row.result, static_cast<unsigned long>(row.reason),
                         static_cast<unsigned long>(row.expected));
            ++g_failures;
        }
    }
}

// One call with the caller's value set before it; GetLastError() right after.
template <class Call>
ReasonRow Reason(const char* name, DWORD expected, Call call) {
    SetLastError(kCallersValue);
    const int result = call();
    const DWORD reason = GetLastError();
    return {name, result, reason, expected};
}

void FailureReasons(const Exports& dll, const std::string& dir) {
    const std::string missingDir = dir + "\\none\\vek_ctrl.tmp";
    const std::string missingFile = dir + "\\missing.tmp";
    const std::string directory = dir + "\\directory.tmp";
    const std::string shortFile = dir + "\\short.tmp";
    const std::string whole = dir + "\\whole.tmp";
    CHECK(CreateDirectoryA(directory.c_str(), nullptr));
    const CtrlRecord pattern = Pattern(9);
    CHECK(WriteFileBytes(shortFile, &pattern, 100));
    CHECK(WriteFileBytes(whole, &pattern, sizeof pattern));
    CtrlRecord record = pattern;
    CtrlRecord* r = &record;
    const ReasonRow rows[] = {
        Reason("get_in_missing_directory", ERROR_PATH_NOT_FOUND,
               [&] { return dll.get(missingDir.c_str(), r); }),
        Reason("set_in_missing_directory", ERROR_PATH_NOT_FOUND,
               [&] { return dll.set(missingDir.c_str(), r); }),
        Reason("server_check_of_missing_file", ERROR_FILE_NOT_FOUND,
               [&] { return dll.initServer(missingFile.c_str()); }),
        Reason("get_of_directory", ERROR_ACCESS_DENIED,
               [&] { return dll.get(directory.c_str(), r); }),
        Reason("server_check_of_directory", ERROR_ACCESS_DENIED,
               [&] { return dll.initServer(directory.c_str()); }),
        Reason("get_null_handle", ERROR_INVALID_PARAMETER, [&] { return dll.get(nullptr, r); }),
        Reason("set_null_handle", ERROR_INVALID_PARAMETER, [&] { return dll.set(nullptr, r); }),
        Reason("server_check_null_handle", ERROR_INVALID_PARAMETER,
               [&] { return dll.initServer(nullptr); }),
        Reason("get_null_record", ERROR_INVALID_PARAMETER,
               [&] { return dll.get(whole.c_str(), nullptr); }),
        Reason("set_null_record", ERROR_INVALID_PARAMETER,
               [&] { return dll.set(whole.c_str(), nullptr); }),
        Reason("get_of_short_file", ERROR_HANDLE_EOF,
               [&] { return dll.get(shortFile.c_str(), r); }),
        Reason("set_of_short_file", ERROR_HANDLE_EOF,
               [&] { return dll.set(shortFile.c_str(), r); }),
    };
    CheckReasons(rows, sizeof rows / sizeof rows[0]);

    // Successes, the first after the failures above: the caller's value stays.
    SetLastError(kCallersValue);
    CHECK(dll.initServer(whole.c_str()) == 0);
    CHECK(GetLastError() == kCallersValue);
    SetLastError(kCallersValue);
    CHECK(dll.get(whole.c_str(), &record) == 0);
    CHECK(GetLastError() == kCallersValue);
    SetLastError(kCallersValue);
    CHECK(dll.set(whole.c_str(), &record) == 0);
    CHECK(GetLastError() == kCallersValue);
}

// A Get on a record held locked through another handle, made on a thread of
// its own while the main thread goes on failing and succeeding otherwise: it
// gives up after about nine seconds and finds its own reason.
struct LockedGet {
    const Exports* dll;
    std::string path;
    ReasonRow row;
};

DWORD WINAPI RunLockedGet(void* context) {
    auto* job = static_cast<LockedGet*>(context);
    CtrlRecord record;
    job->row = Reason("get_of_locked_record", ERROR_LOCK_VIOLATION,
                      [&] { return job->dll->get(job->path.c_str(), &record); });
    return 0;
}

// The client: attaches next to its own executable, checks the fresh record,
// tells the server it is ready, waits for the server's answer and reads it.
int RunClient(const char* dllPath, const std::string& ready, const std::string& go) {
    HMODULE module = LoadLibraryA(dllPath);
    if (module == nullptr) {
        std::fprintf(stderr, "client: cannot load %s (%lu)\n", dllPath, GetLastError());
        return 2;
    }
    Exports dll;
    if (!ResolveExports(module, &dll)) return 3;
    SetLastError(kCallersValue);
    const char* handle = dll.initClient();
    CHECK(GetLastError() == kCallersValue);
    CHECK(handle != nullptr);
    if (handle == nullptr) return 4;
    const std::string expected = ModuleDirectory() + "\\vek_ctrl.tmp";
    CHECK(expected == handle);
    const char* second = nullptr;
    // A second attach is refused: the recorded owner (this process) runs...
    const ReasonRow refused = Reason("attach_while_owner_runs", ERROR_BUSY, [&] {
        second = dll.initClient();
        return second == nullptr ? -1 : 0;
    });
    CheckReasons(&refused, 1);
    CHECK(expected == handle); // ...and the first handle stands

    CtrlRecord record;
    CHECK(dll.get(handle, &record) == 0);
    CHECK(record.ownerPid == GetCurrentProcessId());
    CHECK(record.sequence == 1);
    CHECK(record.keptValue == 0);
    CHECK(std::memcmp(record.starMark, "*********", 9) == 0);

    std::strcpy(record.textA, "request from the client");
    CHECK(dll.set(handle, &record) == 0);
    CHECK(record.sequence == 2);
    CHECK(WriteFileBytes(ready, "ready", 5));
    if (!WaitForPath(go, 60000)) {
        std::fprintf(stderr, "client: no answer\n");
        return 5;
    }
    CHECK(dll.get(handle, &record) == 0);
    CHECK(std::strcmp(record.textB, "answer from the server") == 0);
    CHECK(record.sequence == 3);
    CHECK(record.keptValue == 0);
    CHECK(FreeLibrary(module));
    return g_failures == 0 ? 0 : 1;
}

// Copies this program and the DLL into a fresh directory, starts the copy as
// the client there and answers its request as the server.
void ClientServerExchange(const Exports& dll, const std::string& dllPath, const std::string& dir) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    const std::string host = dir + "\\dll_host.exe";
    const std::string dllCopy = dir + "\\vek_ctrlDLL.dll";
    CHECK(CopyFileA(self, host.c_str(), FALSE));
    CHECK(CopyFileA(dllPath.c_str(), dllCopy.c_str(), FALSE));
    const std::string ready = dir + "\\client_ready";
    const std::string go = dir + "\\server_answered";
    const std::string controlFile = dir + "\\vek_ctrl.tmp";

    std::string commandLine =
        "\"" + host + "\" client \"" + dllCopy + "\" \"" + ready + "\" \"" + go + "\"";
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    if (!CreateProcessA(host.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
        std::fprintf(stderr, "cannot start the client (%lu)\n", GetLastError());
        ++g_failures;
        return;
    }
    CloseHandle(info.hThread);
    if (WaitForPath(ready, 60000)) {
        // The server, in another process, on the path text alone.
        CHECK(dll.initServer(controlFile.c_str()) == 0);
        CtrlRecord record;
        CHECK(dll.get(controlFile.c_str(), &record) == 0);
        CHECK(record.ownerPid == info.dwProcessId);
        CHECK(record.sequence == 2);
        CHECK(std::strcmp(record.textA, "request from the client") == 0);
        std::strcpy(record.textB, "answer from the server");
        record.keptValue = 1234; // ignored: the file's value is kept
        CHECK(dll.set(controlFile.c_str(), &record) == 0);
        CHECK(record.sequence == 3);
        CHECK(record.keptValue == 0);
        CHECK(WriteFileBytes(go, "go", 2));
    } else {
        std::fprintf(stderr, "the client did not get ready\n");
        ++g_failures;
    }
    CHECK(WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0);
    DWORD status = 1;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);
    if (status != 0) {
        std::fprintf(stderr, "the client failed with status %lu\n", status);
        ++g_failures;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "client") == 0)
        return RunClient(argv[2], argv[3], argv[4]);
    if (argc > 2) {
        std::fprintf(stderr, "usage: dll_host [DLL]\n");
        return 2;
    }
    const std::string dllPath = argc == 2 ? argv[1] : ModuleDirectory() + "\\vek_ctrlDLL.dll";
    HMODULE module = LoadLibraryA(dllPath.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s (%lu)\n", dllPath.c_str(), GetLastError());
        return 2;
    }
    Exports dll;
    if (ResolveExports(module, &dll)) {
        const std::string dir = MakeTempDirectory();
        CHECK(!dir.empty());
        if (!dir.empty()) {
            const std::string serverDir = dir + "\\server";
            const std::string clientDir = dir + "\\client";
            const std::string reasonsDir = dir + "\\reasons";
            CHECK(CreateDirectoryA(serverDir.c_str(), nullptr));
            CHECK(CreateDirectoryA(clientDir.c_str(), nullptr));
            CHECK(CreateDirectoryA(reasonsDir.c_str(), nullptr));
            // The locked record, held through a handle of this process.
            LockedGet locked{&dll, reasonsDir + "\\locked.tmp", {}};
            const CtrlRecord pattern = Pattern(8);
            CHECK(WriteFileBytes(locked.path, &pattern, sizeof pattern));
            HANDLE holder = CreateFileA(locked.path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
            CHECK(holder != INVALID_HANDLE_VALUE);
            CHECK(LockFile(holder, 0, 0, CTRL_RECORD_SIZE, 0));
            HANDLE lockThread = CreateThread(nullptr, 0, RunLockedGet, &locked, 0, nullptr);
            CHECK(lockThread != nullptr);

            ServerExchange(dll, serverDir);
            FailureReasons(dll, reasonsDir);
            ClientServerExchange(dll, dllPath, clientDir);

            if (lockThread != nullptr) {
                CHECK(WaitForSingleObject(lockThread, 60000) == WAIT_OBJECT_0);
                CloseHandle(lockThread);
                CheckReasons(&locked.row, 1);
            }
            if (holder != INVALID_HANDLE_VALUE) {
                UnlockFile(holder, 0, 0, CTRL_RECORD_SIZE, 0);
                CloseHandle(holder);
            }
            RemoveDirectoryTree(serverDir);
            RemoveDirectoryTree(clientDir);
            RemoveDirectoryTree(reasonsDir + "\\directory.tmp");
            RemoveDirectoryTree(reasonsDir);
            RemoveDirectoryA(dir.c_str());
        }
    }
    CHECK(FreeLibrary(module));
    if (g_failures == 0) std::printf("dll_host: all checks passed\n");
    return g_failures == 0 ? 0 : 1;
}
