// Client attach, seen from outside: the test host (support/attach_host.cpp)
// is copied into a directory of its own and run as a child; the control file
// it leaves next to itself and the results it reports are checked here.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vektest {
namespace {

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
constexpr unsigned kNobody = 65534;
#endif
constexpr const char* kCtrlName = "vek_ctrl.tmp";

// What one run of the host reported.
struct HostRun {
    int status = -1;
    std::uint32_t childPid = 0;
    std::map<std::string, std::string> values;

    std::string at(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string("<absent " + key + ">") : it->second;
    }
    long long num(const std::string& key) const {
        auto it = values.find(key);
        if (it == values.end()) {
            ADD_FAILURE() << "the host reported no " << key;
            return -999999;
        }
        return std::stoll(it->second);
    }
    std::string step(int n, const std::string& key) const { return at(std::to_string(n) + "." + key); }
    long long stepNum(int n, const std::string& key) const { return num(std::to_string(n) + "." + key); }
    // The directory of the executable as the host itself saw it.
    std::string exeDirectory() const {
        const std::string exe = at("exe");
#ifdef _WIN32
        return exe.substr(0, exe.find_last_of('\\'));
#else
        return exe.substr(0, exe.find_last_of('/'));
#endif
    }
};

fs::path HostProgram() { return ExecutableDirectory() / (std::string("vek_attach_host") + kExeSuffix); }

// Copies the host into `dir` (as `name`) and returns the copy's path.
fs::path InstallHost(const fs::path& dir, const std::string& name = "attach_host") {
    const fs::path target = dir / (name + kExeSuffix);
    fs::copy_file(HostProgram(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return target;
}

HostRun RunHost(const fs::path& host, const std::vector<std::string>& args) {
    TempDir results;
    const std::string resultFile = results.file("result.txt");
    std::vector<std::string> argv = {host.string(), resultFile};
    argv.insert(argv.end(), args.begin(), args.end());
    HostRun run;
    Child child(argv);
    run.childPid = child.pid();
    run.status = child.Wait();
    std::ifstream in(resultFile);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq != std::string::npos) run.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(run.status, 0) << "the host failed";
    EXPECT_EQ(run.at("done"), "1") << "the host did not finish its steps";
    return run;
}

CtrlRecord RecordOf(const std::vector<unsigned char>& bytes) {
    CtrlRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The id of a process that has run and ended.
std::uint32_t EndedProcessId() {
    Child child({PeerProgram().string(), "sleep", "0"});
    const std::uint32_t pid = child.pid();
    EXPECT_EQ(child.Wait(), 0);
    return pid;
}

// A complete record of an earlier client, with every opaque byte set.
std::vector<unsigned char> PreviousRecord(std::uint32_t ownerPid, std::int32_t sequence,
                                          std::uint8_t seed = 3) {
    CtrlRecord record = PatternRecord(seed);
    record.ownerPid = ownerPid;
    record.sequence = sequence;
    record.keptValue = 4242;
    return RecordBytes(record);
}

// A client's initial record as attach must leave it in the file.
void ExpectFreshRecord(const std::vector<unsigned char>& bytes, std::uint32_t ownerPid,
                       std::int32_t sequence) {
    ASSERT_GE(bytes.size(), static_cast<std::size_t>(CTRL_RECORD_SIZE));
    const CtrlRecord r = RecordOf(bytes);
    EXPECT_EQ(r.ownerPid, ownerPid);
    EXPECT_EQ(r.sequence, sequence);
    EXPECT_EQ(r.keptValue, 0);
    EXPECT_EQ(r.valueA, 0);
    EXPECT_EQ(r.valueB, 0);
    EXPECT_EQ(r.valueC, 0);
    for (std::size_t offset : {12, 24, 280, 536}) EXPECT_EQ(bytes[offset], 0) << "byte " << offset;
    EXPECT_EQ(std::string(r.starMark, sizeof r.starMark), "*********");
    for (std::size_t k = 0; k < sizeof r.tailValue; ++k) EXPECT_EQ(r.tailValue[k], 0) << "tailValue " << k;
    // The library zeroes the bytes to which it gives no value, so nothing of
    // an earlier record survives in them.
    std::size_t leftovers = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    const std::pair<std::size_t, std::size_t> open[] = {{13, 16}, {25, 280}, {281, 536}, {537, 792}, {805, 1744}};
    for (auto [from, to] : open)
        for (std::size_t k = from; k < to; ++k) leftovers += p[k] != 0;
    EXPECT_EQ(leftovers, 0u) << "bytes of an earlier record survived";
}

class AttachTest : public ::testing::Test {
protected:
    // The directory of the host, as the host's own path lookup names it.
    fs::path HostDir() const { return fs::canonical(dir.path()); }
    std::string CtrlPath() const { return (HostDir() / kCtrlName).string(); }

    // Runs a freshly installed host in `dir`.
    HostRun Run(const std::vector<std::string>& args) { return RunHost(InstallHost(HostDir()), args); }

    // The control file beside the host, by the host's own separator.
    static std::string ExpectedPath(const HostRun& run) {
#ifdef _WIN32
        return run.exeDirectory() + "\\" + kCtrlName;
#else
        return run.exeDirectory() + "/" + kCtrlName;
#endif
    }

    // The handle names the control file beside the host and is the address
    // of g_ctrlFilePath.
    void ExpectHandle(const HostRun& run, int step) {
        const std::string handle = run.step(step, "result");
        EXPECT_EQ(run.step(step, "null"), "0");
        EXPECT_EQ(run.step(step, "is_global"), "1");
        EXPECT_EQ(handle, ExpectedPath(run));
        EXPECT_EQ(run.step(step, "global"), handle);
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(handle, dir.path() / kCtrlName, ec)) << handle;
    }

    void ExpectRefused(const HostRun& run, int step, int code) {
        EXPECT_EQ(run.step(step, "null"), "1");
        EXPECT_EQ(run.step(step, "result"), "");
        EXPECT_EQ(run.stepNum(step, "error"), code);
    }

    TempDir dir;
};

// --- No control file ---------------------------------------------------------

TEST_F(AttachTest, WithoutAControlFileWritesTheInitialRecord) {
    // {g_lastError before, g_lastSequence before, sequence expected}: the
    // initial record is numbered one above the process's counter, and a
    // successful attach leaves an earlier failure code standing.
    const struct {
        int error;
        long long counter;
        std::int32_t expected;
    } cases[] = {{0, 0, 1}, {7, 0, 1}, {0, 41, 42}, {4, 0xFFFFFFFFLL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("error " + std::to_string(c.error) + ", counter " + std::to_string(c.counter));
        TempDir fresh;
        const fs::path host = InstallHost(fs::canonical(fresh.path()));
        std::vector<std::string> args;
        if (c.error != 0) args.insert(args.end(), {"seterror", std::to_string(c.error)});
        if (c.counter != 0) args.insert(args.end(), {"setseq", std::to_string(c.counter)});
        const int step = static_cast<int>(args.size() / 2) + 1;
        args.push_back("attach");
        const HostRun run = RunHost(host, args);

        EXPECT_EQ(run.num("0.error"), 0);
        EXPECT_EQ(run.num("0.sequence"), 0);
        EXPECT_EQ(run.step(step, "null"), "0");
        EXPECT_EQ(run.step(step, "is_global"), "1");
        const std::string handle = run.step(step, "result");
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(handle, fresh.path() / kCtrlName, ec)) << handle;
        EXPECT_EQ(run.stepNum(step, "error"), c.error);
        EXPECT_EQ(run.stepNum(step, "sequence"), c.expected);
        EXPECT_EQ(run.num("pid"), run.childPid);

        const auto bytes = ReadBytes(fresh.file());
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(CTRL_RECORD_SIZE));
        ExpectFreshRecord(bytes, run.childPid, c.expected);
        EXPECT_EQ(Entries(fresh.path()), (std::vector<std::string>{std::string("attach_host") + kExeSuffix, kCtrlName}));
    }
}

TEST_F(AttachTest, TheHandleNamesTheFileBesideTheExecutable) {
    const HostRun run = Run({"attach"});
    ExpectHandle(run, 1);
    EXPECT_EQ(run.stepNum(1, "error"), 0);
    EXPECT_EQ(run.stepNum(1, "sequence"), 1);
    ExpectFreshRecord(ReadBytes(dir.file()), run.childPid, 1);
}

// --- A control file left by an earlier client --------------------------------

TEST_F(AttachTest, AnEndedClientsFileIsTakenOverAndItsNumberingContinued) {
    const std::uint32_t ended = EndedProcessId();
    const struct {
        std::int32_t sequence;
        std::int32_t next;
        std::size_t extra; // bytes after the record, which must stay as they are
    } cases[] = {{41, 42, 0}, {0x7FFFFFFF, INT32_MIN, 0}, {-1, 0, 0}, {7, 8, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE("sequence " + std::to_string(c.sequence) + ", extra " + std::to_string(c.extra));
        auto before = PreviousRecord(ended, c.sequence);
        for (std::size_t k = 0; k < c.extra; ++k) before.push_back(static_cast<unsigned char>(k * 7 + 1));
        WriteBytes(CtrlPath(), before);

        const HostRun run = Run({"attach"});
        ExpectHandle(run, 1);
        EXPECT_EQ(run.stepNum(1, "sequence"), c.next);
        EXPECT_EQ(run.stepNum(1, "error"), 0);
        const auto after = ReadBytes(CtrlPath());
        ASSERT_EQ(after.size(), before.size());
        ExpectFreshRecord(after, run.childPid, c.next);
        EXPECT_TRUE(std::equal(after.begin() + CTRL_RECORD_SIZE, after.end(), before.begin() + CTRL_RECORD_SIZE))
            << "bytes after the record changed";
    }
}

TEST_F(AttachTest, ARunningOwnerRefusesTheAttachAndTheFileStaysAsItWas) {
    Child owner({PeerProgram().string(), "sleep", "30000"});
    const auto before = PreviousRecord(owner.pid(), 77);
    WriteBytes(CtrlPath(), before);

    const HostRun refused = Run({"attach"});
    ExpectRefused(refused, 1, 2);
    EXPECT_EQ(refused.stepNum(1, "sequence"), 77) << "the file's number is taken over";
    EXPECT_EQ(refused.step(1, "global"), ExpectedPath(refused)) << "g_ctrlFilePath holds the path after a refusal";
    EXPECT_EQ(ReadBytes(CtrlPath()), before);

    // Once that process has ended the same file is taken over.
    owner.Kill();
    const HostRun taken = Run({"attach"});
    ExpectHandle(taken, 1);
    ExpectFreshRecord(ReadBytes(CtrlPath()), taken.childPid, 78);
}

TEST_F(AttachTest, ASecondAttachOfTheSameProcessIsRefusedAndTheFirstHandleKeepsWorking) {
    const HostRun run = Run({"attach", "snap", "attach", "snap", "get", "set", "77", "get", "snap"});
    ExpectHandle(run, 1);
    const std::string path = run.step(1, "result");

    ExpectRefused(run, 3, 2);
    EXPECT_EQ(run.step(3, "handle"), path) << "the first handle changed";
    EXPECT_EQ(run.step(3, "global"), path);
    EXPECT_EQ(run.stepNum(3, "sequence"), 1);
    EXPECT_EQ(run.step(4, "result"), run.step(2, "result")) << "the refused attach changed the file";
    EXPECT_NE(run.step(2, "result"), "missing");

    EXPECT_EQ(run.stepNum(5, "result"), 0); // get
    EXPECT_EQ(run.stepNum(5, "rec.sequence"), 1);
    EXPECT_EQ(run.stepNum(5, "rec.ownerPid"), run.childPid);
    EXPECT_EQ(run.stepNum(6, "result"), 0); // set 77
    EXPECT_EQ(run.stepNum(6, "rec.sequence"), 2);
    EXPECT_EQ(run.stepNum(6, "rec.keptValue"), 0);
    EXPECT_EQ(run.stepNum(7, "result"), 0); // get
    EXPECT_EQ(run.stepNum(7, "rec.valueA"), 77);
    EXPECT_EQ(run.stepNum(7, "rec.sequence"), 2);
    EXPECT_EQ(run.stepNum(7, "error"), 2) << "a success does not clear the code";

    const CtrlRecord last = RecordOf(ReadBytes(CtrlPath()));
    EXPECT_EQ(last.valueA, 77);
    EXPECT_EQ(last.sequence, 2);
    EXPECT_EQ(last.keptValue, 0);
}

TEST_F(AttachTest, AReadOnlyControlFileIsRefusedAndLeftAlone) {
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    auto before = PreviousRecord(EndedProcessId(), 9);
    WriteBytes(CtrlPath(), before);
    fs::permissions(CtrlPath(), readOnly);
    std::vector<std::string> args;
#ifdef _WIN32
    Child owner;
    bool writesThrough = false;
    if (std::FILE* f = std::fopen(CtrlPath().c_str(), "r+")) {
        // Wine run as root: the attribute becomes Unix mode bits, which do not
        // stop root, so the system itself opens the file for writing.  What
        // still shows is that the failed access check (EACCES) leads on to
        // reading the record: a running owner refuses with code 2.
        std::fclose(f);
        writesThrough = true;
        owner = Child({PeerProgram().string(), "sleep", "30000"});
        before = PreviousRecord(owner.pid(), 9);
        fs::permissions(CtrlPath(), fs::perms::owner_write, fs::perm_options::add);
        WriteBytes(CtrlPath(), before);
        fs::permissions(CtrlPath(), readOnly);
    }
#else
    // Root may write any file: run the host as an unprivileged user.
    if (geteuid() == 0) args = {"--as-user", std::to_string(kNobody)};
#endif
    args.insert(args.end(), {"attach", "access"});
    const HostRun run = Run(args);
#ifndef _WIN32
    if (geteuid() == 0) {
        ASSERT_EQ(run.num("euid"), kNobody);
    }
#endif
    EXPECT_EQ(run.step(2, "result"), "other") << "the access check does not see a read-only file";
#ifdef _WIN32
    if (writesThrough) {
        ExpectRefused(run, 1, 2);
        EXPECT_EQ(run.stepNum(1, "sequence"), 9);
        EXPECT_EQ(ReadBytes(CtrlPath()), before);
        return;
    }
#endif
    ExpectRefused(run, 1, 1);
    EXPECT_EQ(run.stepNum(1, "sequence"), 0);
    EXPECT_EQ(ReadBytes(CtrlPath()), before);
}

TEST_F(AttachTest, OwnerIdsThatNameNoClientAreNotProbed) {
    // 0 and ids above INT_MAX would address a process group or every process
    // on POSIX; Windows refuses id 0 by itself.
    std::vector<std::uint32_t> ids = {0};
#ifndef _WIN32
    ids.insert(ids.end(), {0xFFFFFFFFu, 0x80000000u, 0x80000001u});
#endif
    for (std::uint32_t id : ids) {
        SCOPED_TRACE(::testing::Message() << "ownerPid " << id);
        WriteBytes(CtrlPath(), PreviousRecord(id, 5));
        const HostRun run = Run({"attach"});
        ExpectHandle(run, 1);
        EXPECT_EQ(run.stepNum(1, "error"), 0);
        ExpectFreshRecord(ReadBytes(CtrlPath()), run.childPid, 6);
    }
}

TEST_F(AttachTest, AShortControlFileHoldsNoOwnerAndIsOverwrittenWhole) {
    // The first four bytes of the partial files name a running process: they
    // are no record, and must not refuse the attach.
    Child bystander({PeerProgram().string(), "sleep", "30000"});
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{100}, std::size_t{CTRL_RECORD_SIZE - 1}}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        auto bytes = PreviousRecord(bystander.pid(), 500);
        bytes.resize(size);
        WriteBytes(CtrlPath(), bytes);
        const HostRun run = Run({"attach"});
        ExpectHandle(run, 1);
        EXPECT_EQ(run.stepNum(1, "sequence"), 1) << "no number was read from the file";
        const auto after = ReadBytes(CtrlPath());
        EXPECT_EQ(after.size(), static_cast<std::size_t>(CTRL_RECORD_SIZE));
        ExpectFreshRecord(after, run.childPid, 1);
    }
}

TEST_F(AttachTest, AControlFileThatCannotBeOpenedRefusesWithTheOpenCode) {
    fs::create_directory(dir.path() / kCtrlName);
    const HostRun run = Run({"attach"});
    ExpectRefused(run, 1, 1);
    EXPECT_EQ(run.stepNum(1, "sequence"), 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / kCtrlName));
    EXPECT_TRUE(fs::is_empty(dir.path() / kCtrlName));
}

TEST_F(AttachTest, ALockedRecordRefusesWithTheLockCodeAndIsNotWritten) {
    const auto before = PreviousRecord(EndedProcessId(), 12);
    WriteBytes(CtrlPath(), before);
    Child holder = StartLockHolder(CtrlPath(), 20000);
    const auto start = std::chrono::steady_clock::now();
    const HostRun run = Run({"attach"});
    const double waited = SecondsSince(start);
    ExpectRefused(run, 1, 7);
    EXPECT_EQ(run.stepNum(1, "sequence"), 0);
    EXPECT_GT(waited, 7.0);
    EXPECT_LT(waited, 14.0) << "attach waited for the lock more than once";
    holder.Kill();
    EXPECT_EQ(ReadBytes(CtrlPath()), before);
}

// --- Directory lengths ---------------------------------------------------------

// A directory inside `base` whose full path, as the host names it, has
// `length` characters.
fs::path DirectoryOfLength(const fs::path& base, std::size_t length) {
    const std::size_t used = fs::canonical(base).string().size() + 1;
    if (length <= used) throw std::runtime_error("temporary directory too deep");
    const fs::path d = fs::canonical(base) / std::string(length - used, 'd');
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    return d;
}

TEST_F(AttachTest, TheDirectoryMayHave242CharactersButNot243) {
    for (std::size_t length : {std::size_t{242}, std::size_t{243}}) {
        SCOPED_TRACE("directory of " + std::to_string(length) + " characters");
        TempDir base;
        const fs::path d = DirectoryOfLength(base.path(), length);
        const HostRun run = RunHost(InstallHost(d, "h"), {"attach"});
        ASSERT_EQ(run.exeDirectory().size(), length) << "the host sees " << run.at("exe");
        if (length == 242) {
            EXPECT_EQ(run.step(1, "null"), "0");
            EXPECT_EQ(run.step(1, "result").size(), 255u);
            ExpectFreshRecord(ReadBytes((d / kCtrlName).string()), run.childPid, 1);
        } else {
            EXPECT_EQ(run.step(1, "null"), "1");
            EXPECT_EQ(run.step(1, "global"), "") << "g_ctrlFilePath holds an empty string";
            EXPECT_EQ(run.stepNum(1, "error"), 0);
            EXPECT_EQ(run.stepNum(1, "sequence"), 0);
            EXPECT_EQ(Entries(d), (std::vector<std::string>{std::string("h") + kExeSuffix}))
                << "something was written";
        }
    }
}

#ifndef _WIN32

TEST_F(AttachTest, AnExecutablePathTooLongToLookUpRefusesAndWritesNothing) {
    // Over 1024 characters: the executable path cannot be obtained in full.
    fs::path d = HostDir();
    while (d.string().size() < 1100) {
        d /= std::string(200, 'p');
        fs::create_directory(d);
    }
    fs::permissions(d, fs::perms::owner_all);
    const HostRun run = RunHost(InstallHost(d, "h"), {"attach"});
    EXPECT_EQ(run.at("exe"), "");
    EXPECT_EQ(run.step(1, "null"), "1");
    EXPECT_EQ(run.step(1, "global"), "");
    EXPECT_EQ(run.stepNum(1, "error"), 0);
    EXPECT_EQ(Entries(d), (std::vector<std::string>{"h"}));
}

TEST_F(AttachTest, ABackslashInADirectoryNameIsPartOfTheName) {
    const fs::path d = HostDir() / "odd\\name";
    fs::create_directory(d);
    const HostRun run = RunHost(InstallHost(d), {"attach"});
    EXPECT_EQ(run.step(1, "result"), (d / kCtrlName).string());
    EXPECT_TRUE(fs::is_regular_file(d / kCtrlName));
    EXPECT_EQ(Entries(HostDir()), (std::vector<std::string>{"odd\\name"}));
}

TEST_F(AttachTest, AnAccessCheckFailingOtherwiseThanMissingStillReadsTheRecord) {
    // With only the real user id dropped the access check (made with the
    // real id) fails with EACCES while the opens (made with the effective
    // id) succeed: attach must read the record and probe its owner, not
    // treat the file as absent.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set a different real user id";
    Child owner({PeerProgram().string(), "sleep", "30000"});
    const std::uint32_t ended = EndedProcessId();
    const struct {
        std::uint32_t ownerPid;
        bool refused;
    } cases[] = {{owner.pid(), true}, {ended, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused ? "running owner" : "ended owner");
        const auto before = PreviousRecord(c.ownerPid, 31);
        WriteBytes(CtrlPath(), before);
        fs::permissions(CtrlPath(), fs::perms::owner_read | fs::perms::owner_write);
        const HostRun run = Run({"--real-user", std::to_string(kNobody), "attach", "access"});
        ASSERT_EQ(run.num("uid"), kNobody);
        ASSERT_EQ(run.num("euid"), 0);
        ASSERT_EQ(run.step(2, "result"), "other") << "the set-up did not make the access check fail";
        if (c.refused) {
            ExpectRefused(run, 1, 2);
            EXPECT_EQ(run.stepNum(1, "sequence"), 31);
            EXPECT_EQ(ReadBytes(CtrlPath()), before);
        } else {
            EXPECT_EQ(run.step(1, "null"), "0");
            EXPECT_EQ(run.stepNum(1, "sequence"), 32);
            ExpectFreshRecord(ReadBytes(CtrlPath()), run.childPid, 32);
        }
    }
}

#endif

} // namespace
} // namespace vektest
