// Client attach, seen from outside: the test host (support/attach_host.cpp)
// is copied into a directory of its own and run as a child; the control file
// it leaves next to itself and the results it reports are checked here.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "host_errors.h"

namespace vektest {
namespace {

constexpr const char* kCtrlName = "vek_ctrl.tmp";
// What the host had in errno / the last error before each call (attach_host.cpp).
constexpr long long kCallersValue = 4321;

// One step of a host run.  Its name is how the test asks for what the step
// saw: run.step("second", "error") is the failure code after the step named
// "second".
struct Step {
    std::string name;
    std::string op;                    // what the host does; see attach_host.cpp
    std::optional<long long> number{}; // set, seterror, setseq and ownrecord take one
    std::optional<std::string> file{}; // gate and mark take one

    // The step as the host's command line spells it: "name:op [number|file]".
    void AppendWords(std::vector<std::string>& words) const {
        words.push_back(name + ":" + op);
        if (number) words.push_back(std::to_string(*number));
        if (file) words.push_back(*file);
    }
};

Step Attach(const std::string& name = "attach") { return {name, "attach"}; }
Step Get(const std::string& name) { return {name, "get"}; }
Step Set(const std::string& name, std::int32_t valueA) { return {name, "set", valueA}; }
Step Snapshot(const std::string& name) { return {name, "snap"}; }
Step AccessCheck(const std::string& name = "access") { return {name, "access"}; }
Step SetLastError(std::int32_t code) { return {"seterror", "seterror", code}; }
Step SetLastSequence(long long counter) { return {"setseq", "setseq", counter}; }
Step OwnRecord(std::int32_t sequence) { return {"ownrecord", "ownrecord", sequence}; }
Step SkipPauses() { return {"skippauses", "skippauses"}; }
Step Gate(const std::string& name, const fs::path& file) {
    return {name, "gate", std::nullopt, file.string()};
}
Step Mark(const std::string& name, const fs::path& file) {
    return {name, "mark", std::nullopt, file.string()};
}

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
    // What the step named `name` saw; "start" is the state before any step.
    std::string step(const std::string& name, const std::string& key) const {
        return at(name + "." + key);
    }
    long long stepNum(const std::string& name, const std::string& key) const {
        return num(name + "." + key);
    }
    // The directory of the executable as the host itself saw it.
    std::string exeDirectory() const { return DirectoryPart(at("exe")); }
};

// Copies the host into `dir` (as `name`) and returns the copy's path.
fs::path InstallHost(const fs::path& dir, const std::string& name = "attach_host") {
    return InstallProgram(HelperProgram("vek_attach_host"), dir / ProgramFileName(name));
}

// Starts `host` on `steps`, as `user`; it reports into `resultFile`.
Child StartHost(const fs::path& host, const std::vector<Step>& steps, const std::string& resultFile,
                ChildUser user = ChildUser::Same) {
    // There before the host starts, and writable by whichever user it runs as.
    WriteBytes(resultFile, {});
    fs::permissions(resultFile, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::group_write |
                                    fs::perms::others_read | fs::perms::others_write);
    std::vector<std::string> argv = {host.string(), resultFile};
    for (const Step& step : steps) step.AppendWords(argv);
    return Child(argv, {}, user);
}

// Waits for a host started by StartHost and reads what it reported.
HostRun FinishHost(Child& child, const std::string& resultFile) {
    HostRun run;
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

// Runs `host` through `steps`, as `user`.
HostRun RunHost(const fs::path& host, const std::vector<Step>& steps,
                ChildUser user = ChildUser::Same) {
    TempDir results;
    const std::string resultFile = results.file("result.txt");
    Child child = StartHost(host, steps, resultFile, user);
    return FinishHost(child, resultFile);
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
    const CtrlRecord r = RecordFromBytes(bytes);
    EXPECT_EQ(r.ownerPid, ownerPid);
    EXPECT_EQ(r.sequence, sequence);
    EXPECT_EQ(r.keptValue, 0);
    EXPECT_EQ(r.valueA, 0);
    EXPECT_EQ(r.valueB, 0);
    EXPECT_EQ(r.valueC, 0);
    // {name, offset, size} of the texts: each is empty, its first byte 0.
    const struct {
        const char* name;
        std::size_t offset, size;
    } texts[] = {
        {"shortText", offsetof(CtrlRecord, shortText), sizeof r.shortText},
        {"textA", offsetof(CtrlRecord, textA), sizeof r.textA},
        {"textB", offsetof(CtrlRecord, textB), sizeof r.textB},
        {"textC", offsetof(CtrlRecord, textC), sizeof r.textC},
    };
    for (const auto& text : texts) EXPECT_EQ(bytes[text.offset], 0) << text.name << " is not empty";
    EXPECT_EQ(std::string(r.starMark, sizeof r.starMark), "*********");
    for (std::size_t k = 0; k < sizeof r.tailValue; ++k)
        EXPECT_EQ(r.tailValue[k], 0) << "tailValue " << k;
    // The library zeroes the bytes to which it gives no value (the texts
    // after their terminators, the free area), so nothing of an earlier
    // record survives in them.
    std::size_t leftovers = 0;
    auto countLeftovers = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) leftovers += bytes[k] != 0;
    };
    for (const auto& text : texts) countLeftovers(text.offset + 1, text.offset + text.size);
    const std::size_t freeArea = offsetof(CtrlRecord, freeArea);
    countLeftovers(freeArea, freeArea + sizeof r.freeArea);
    EXPECT_EQ(leftovers, 0u) << "bytes of an earlier record survived";
}

// What a host finds after an attach refused because the recorded owner runs.
const std::uint32_t kOwnerRuns = VEK_HOST_ERROR(EBUSY, ERROR_BUSY);

class AttachTest : public CtrlTest {
protected:
    // The directory of the host, as the host's own path lookup names it.
    fs::path HostDir() const { return fs::canonical(dir.path()); }
    std::string CtrlPath() const { return (HostDir() / kCtrlName).string(); }

    // Runs a freshly installed host in `dir`.
    HostRun Run(const std::vector<Step>& steps, ChildUser user = ChildUser::Same) {
        return RunHost(InstallHost(HostDir()), steps, user);
    }

    // The control file beside the host, by the host's own separator.
    static std::string ExpectedPath(const HostRun& run) {
        return JoinPath(run.exeDirectory(), kCtrlName);
    }

    // The handle names the control file beside the host and is the address
    // of g_ctrlFilePath.
    void ExpectHandle(const HostRun& run, const std::string& step) {
        const std::string handle = run.step(step, "result");
        EXPECT_EQ(run.step(step, "null"), "0");
        EXPECT_EQ(run.step(step, "is_global"), "1");
        EXPECT_EQ(handle, ExpectedPath(run));
        EXPECT_EQ(run.step(step, "global"), handle);
        EXPECT_EQ(run.stepNum(step, "reason"), kCallersValue)
            << "a successful attach changed errno / the last error";
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(handle, dir.path() / kCtrlName, ec)) << handle;
    }

    // The attach named `step` returned NULL with `code` recorded, and the
    // host found `reason` in errno / the last error.
    void ExpectRefused(const HostRun& run, const std::string& step, vek::CtrlError code,
                       std::uint32_t reason) {
        EXPECT_EQ(run.step(step, "null"), "1");
        EXPECT_EQ(run.step(step, "result"), "");
        EXPECT_EQ(run.stepNum(step, "error"), code) << "expected " << vek::CtrlErrorName(code);
        EXPECT_EQ(run.stepNum(step, "reason"), reason);
    }
};

// --- No control file ---------------------------------------------------------

TEST_F(AttachTest, WithoutAControlFileWritesTheInitialRecord) {
    // {the failure code before, g_lastSequence before, sequence expected}: the
    // initial record is numbered one above the process's counter, and a
    // successful attach leaves an earlier failure code standing.
    const struct {
        vek::CtrlError error;
        long long counter;
        std::int32_t expected;
    } cases[] = {{vek::CTRL_ERR_NONE, 0, 1},
                 {vek::CTRL_ERR_LOCK, 0, 1},
                 {vek::CTRL_ERR_NONE, 41, 42},
                 {vek::CTRL_ERR_READ, 0xFFFFFFFFLL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vek::CtrlErrorName(c.error)) + ", counter " +
                     std::to_string(c.counter));
        TempDir fresh;
        const fs::path host = InstallHost(fs::canonical(fresh.path()));
        std::vector<Step> steps;
        if (c.error != vek::CTRL_ERR_NONE) steps.push_back(SetLastError(c.error));
        if (c.counter != 0) steps.push_back(SetLastSequence(c.counter));
        steps.push_back(Attach());
        const HostRun run = RunHost(host, steps);

        EXPECT_EQ(run.stepNum("start", "error"), vek::CTRL_ERR_NONE);
        EXPECT_EQ(run.stepNum("start", "sequence"), 0);
        EXPECT_EQ(run.step("attach", "null"), "0");
        EXPECT_EQ(run.step("attach", "is_global"), "1");
        const std::string handle = run.step("attach", "result");
        std::error_code ec;
        EXPECT_TRUE(fs::equivalent(handle, fresh.path() / kCtrlName, ec)) << handle;
        EXPECT_EQ(run.stepNum("attach", "error"), c.error);
        EXPECT_EQ(run.stepNum("attach", "reason"), kCallersValue);
        EXPECT_EQ(run.stepNum("attach", "sequence"), c.expected);
        EXPECT_EQ(run.num("pid"), run.childPid);

        const auto bytes = ReadBytes(fresh.file());
        EXPECT_EQ(bytes.size(), static_cast<std::size_t>(CTRL_RECORD_SIZE));
        ExpectFreshRecord(bytes, run.childPid, c.expected);
        EXPECT_EQ(Entries(fresh.path()),
                  (std::vector<std::string>{ProgramFileName("attach_host"), kCtrlName}));
    }
}

TEST_F(AttachTest, TheHandleNamesTheFileBesideTheExecutable) {
    const HostRun run = Run({Attach()});
    ExpectHandle(run, "attach");
    EXPECT_EQ(run.stepNum("attach", "error"), vek::CTRL_ERR_NONE);
    EXPECT_EQ(run.stepNum("attach", "sequence"), 1);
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
        SCOPED_TRACE("sequence " + std::to_string(c.sequence) + ", extra " +
                     std::to_string(c.extra));
        auto before = PreviousRecord(ended, c.sequence);
        for (std::size_t k = 0; k < c.extra; ++k)
            before.push_back(static_cast<unsigned char>(k * 7 + 1));
        WriteBytes(CtrlPath(), before);

        const HostRun run = Run({Attach()});
        ExpectHandle(run, "attach");
        EXPECT_EQ(run.stepNum("attach", "sequence"), c.next);
        EXPECT_EQ(run.stepNum("attach", "error"), vek::CTRL_ERR_NONE);
        const auto after = ReadBytes(CtrlPath());
        ASSERT_EQ(after.size(), before.size());
        ExpectFreshRecord(after, run.childPid, c.next);
        EXPECT_TRUE(std::equal(after.begin() + CTRL_RECORD_SIZE, after.end(),
                               before.begin() + CTRL_RECORD_SIZE))
            << "bytes after the record changed";
    }
}

TEST_F(AttachTest, ARunningOwnerRefusesTheAttachAndTheFileStaysAsItWas) {
    Child owner({PeerProgram().string(), "sleep", "30000"});
    const auto before = PreviousRecord(owner.pid(), 77);
    WriteBytes(CtrlPath(), before);

    const HostRun refused = Run({Attach()});
    ExpectRefused(refused, "attach", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
    EXPECT_EQ(refused.stepNum("attach", "sequence"), 77) << "the file's number is taken over";
    EXPECT_EQ(refused.step("attach", "global"), ExpectedPath(refused))
        << "g_ctrlFilePath holds the path after a refusal";
    EXPECT_EQ(ReadBytes(CtrlPath()), before);

    // Once that process has ended the same file is taken over.
    owner.Kill();
    const HostRun taken = Run({Attach()});
    ExpectHandle(taken, "attach");
    ExpectFreshRecord(ReadBytes(CtrlPath()), taken.childPid, 78);
}

// A client that has ended is gone even while the system still keeps its
// process: a zombie its supervisor has not reaped yet (Linux), a process
// object that a console, a launcher or a supervisor still holds a handle to
// (Windows).  Its restart attaches at once.
TEST_F(AttachTest, AnEndedOwnerThatTheSystemStillKeepsIsTakenOver) {
    Child owner({PeerProgram().string(), "sleep", "0"});
    owner.WaitEnded();
    WriteBytes(CtrlPath(), PreviousRecord(owner.pid(), 77));

    const HostRun run = Run({Attach()});
    ExpectHandle(run, "attach");
    EXPECT_EQ(run.stepNum("attach", "error"), vek::CTRL_ERR_NONE);
    ExpectFreshRecord(ReadBytes(CtrlPath()), run.childPid, 78);
    EXPECT_EQ(owner.Wait(), 0) << "the owner was kept until the attach was over";
}

// A client of another user, whom the host may not signal or query, still
// runs: the attach is refused, and the record is not written over.
TEST_F(AttachTest, AnotherUsersRunningOwnerRefusesTheAttach) {
    REQUIRE_ROOT();
    Child owner({PeerProgram().string(), "sleep", "30000"});
    const auto before = PreviousRecord(owner.pid(), 31);
    WriteBytes(CtrlPath(), before);
    fs::permissions(CtrlPath(), fs::perms::others_read | fs::perms::others_write,
                    fs::perm_options::add);

    const HostRun run = Run({Attach()}, ChildUser::Unprivileged);
    ASSERT_EQ(run.num("euid"), UnprivilegedUserId());
    ExpectRefused(run, "attach", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
    EXPECT_EQ(ReadBytes(CtrlPath()), before);
}

TEST_F(AttachTest, ASecondAttachOfTheSameProcessIsRefusedAndTheFirstHandleKeepsWorking) {
    const HostRun run = Run({Attach("first"), Snapshot("fileAfterFirst"), Attach("second"),
                             Snapshot("fileAfterSecond"), Get("get"), Set("set77", 77),
                             Get("getAfterSet"), Snapshot("fileAtEnd")});
    ExpectHandle(run, "first");
    const std::string path = run.step("first", "result");

    ExpectRefused(run, "second", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
    EXPECT_EQ(run.step("second", "handle"), path) << "the first handle changed";
    EXPECT_EQ(run.step("second", "global"), path);
    EXPECT_EQ(run.stepNum("second", "sequence"), 1);
    EXPECT_EQ(run.step("fileAfterSecond", "result"), run.step("fileAfterFirst", "result"))
        << "the refused attach changed the file";
    EXPECT_NE(run.step("fileAfterFirst", "result"), "missing");

    EXPECT_EQ(run.stepNum("get", "result"), 0);
    EXPECT_EQ(run.stepNum("get", "rec.sequence"), 1);
    EXPECT_EQ(run.stepNum("get", "rec.ownerPid"), run.childPid);
    EXPECT_EQ(run.stepNum("set77", "result"), 0);
    EXPECT_EQ(run.stepNum("set77", "rec.sequence"), 2);
    EXPECT_EQ(run.stepNum("set77", "rec.keptValue"), 0);
    EXPECT_EQ(run.stepNum("getAfterSet", "result"), 0);
    EXPECT_EQ(run.stepNum("getAfterSet", "rec.valueA"), 77);
    EXPECT_EQ(run.stepNum("getAfterSet", "rec.sequence"), 2);
    EXPECT_EQ(run.stepNum("getAfterSet", "error"), vek::CTRL_ERR_OWNER_ALIVE)
        << "a success does not clear the code";

    const CtrlRecord last = RecordFromBytes(ReadBytes(CtrlPath()));
    EXPECT_EQ(last.valueA, 77);
    EXPECT_EQ(last.sequence, 2);
    EXPECT_EQ(last.keptValue, 0);
}

// A record naming this very process, found before it has attached, was left
// by an ended process whose id has come round again (Wine gives the first
// program after its server starts the same id every time): it names nobody,
// and the file is taken over.  Once attached, the record is the process's
// own, and a second attach is refused as ever.
TEST_F(AttachTest, ItsOwnIdLeftOverIsTakenOverOnceAttachedItIsRefused) {
    const HostRun run = Run({OwnRecord(60), Attach("first"), Attach("second")});
    ASSERT_EQ(run.step("ownrecord", "result"), "1");
    ExpectHandle(run, "first");
    EXPECT_EQ(run.stepNum("first", "error"), vek::CTRL_ERR_NONE);
    EXPECT_EQ(run.stepNum("first", "sequence"), 61);
    ExpectRefused(run, "second", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
    EXPECT_EQ(run.step("second", "global"), run.step("first", "result"));
    ExpectFreshRecord(ReadBytes(CtrlPath()), run.childPid, 61);
}

// Hosts of one executable started together, attaching at the same moment: one
// attach wins, and the others, which find the winner's record while it still
// runs (each host waits at a second gate until all have attached), are
// refused.  The file names the winner.
TEST_F(AttachTest, HostsAttachingAtOnceMakeOneClient) {
    constexpr int kHosts = 4;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir place;
        const fs::path host = InstallHost(fs::canonical(place.path()));
        TempDir meeting;
        const fs::path go = meeting.path() / "go";
        const fs::path release = meeting.path() / "release";
        std::vector<Child> children;
        std::vector<std::string> results;
        for (int h = 0; h < kHosts; ++h) {
            results.push_back(meeting.file("result" + std::to_string(h)));
            children.push_back(StartHost(
                host,
                {Gate("go", go), Attach(), Mark("mark", meeting.path() / std::to_string(h)),
                 Gate("release", release)},
                results.back()));
        }
        WriteBytes(go.string(), {});
        for (int h = 0; h < kHosts; ++h)
            ASSERT_TRUE(WaitForFile(meeting.path() / std::to_string(h), std::chrono::minutes(2)))
                << "host " << h << " did not get past its attach";
        WriteBytes(release.string(), {});
        int attached = 0;
        std::uint32_t client = 0;
        for (int h = 0; h < kHosts; ++h) {
            const HostRun run = FinishHost(children[static_cast<std::size_t>(h)],
                                           results[static_cast<std::size_t>(h)]);
            EXPECT_EQ(run.step("go", "result"), "1");
            if (run.step("attach", "null") == "0") {
                ++attached;
                client = run.childPid;
            } else {
                ExpectRefused(run, "attach", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
            }
        }
        ASSERT_EQ(attached, 1) << "hosts attached at once";
        ExpectFreshRecord(ReadBytes(place.file()), client, 1);
    }
}

TEST_F(AttachTest, AReadOnlyControlFileIsRefusedAndLeftAlone) {
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    auto before = PreviousRecord(EndedProcessId(), 9);
    WriteBytes(CtrlPath(), before);
    fs::permissions(CtrlPath(), readOnly);
    // Root may write any file, read-only or not.
    bool writesThrough = false;
    if (std::FILE* f = std::fopen(CtrlPath().c_str(), "r+")) {
        std::fclose(f);
        writesThrough = true;
    }
    ChildUser user = ChildUser::Same;
    Child owner;
    if (writesThrough && WhyNotRoot() == nullptr) {
        // The host runs as an unprivileged user, whom the mode stops.
        user = ChildUser::Unprivileged;
        writesThrough = false;
    } else if (writesThrough) {
        // Wine run as root: the attribute becomes Unix mode bits, which do not
        // stop root, so the system itself opens the file for writing.  What
        // still shows is that the failed access check (EACCES) leads on to
        // reading the record: a running owner refuses with CTRL_ERR_OWNER_ALIVE.
        owner = Child({PeerProgram().string(), "sleep", "30000"});
        before = PreviousRecord(owner.pid(), 9);
        fs::permissions(CtrlPath(), fs::perms::owner_write, fs::perm_options::add);
        WriteBytes(CtrlPath(), before);
        fs::permissions(CtrlPath(), readOnly);
    }
    const HostRun run = Run({Attach(), AccessCheck()}, user);
    if (user == ChildUser::Unprivileged) {
        ASSERT_EQ(run.num("euid"), UnprivilegedUserId());
    }
    EXPECT_EQ(run.step("access", "result"), "other")
        << "the access check does not see a read-only file";
    if (writesThrough) {
        ExpectRefused(run, "attach", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
        EXPECT_EQ(run.stepNum("attach", "sequence"), 9);
        EXPECT_EQ(ReadBytes(CtrlPath()), before);
        return;
    }
    ExpectRefused(run, "attach", vek::CTRL_ERR_OPEN, VEK_HOST_ERROR(EACCES, ERROR_ACCESS_DENIED));
    EXPECT_EQ(run.stepNum("attach", "sequence"), 0);
    EXPECT_EQ(ReadBytes(CtrlPath()), before);
}

TEST_F(AttachTest, OwnerIdsThatNameNoClientAreNotProbed) {
    // 0 and ids above INT_MAX would address a process group or every process
    // on POSIX; Windows refuses id 0 by itself and hands out no such ids.
    for (std::uint32_t id : {0u, 0xFFFFFFFFu, 0x80000000u, 0x80000001u}) {
        SCOPED_TRACE(::testing::Message() << "ownerPid " << id);
        WriteBytes(CtrlPath(), PreviousRecord(id, 5));
        const HostRun run = Run({Attach()});
        ExpectHandle(run, "attach");
        EXPECT_EQ(run.stepNum("attach", "error"), vek::CTRL_ERR_NONE);
        ExpectFreshRecord(ReadBytes(CtrlPath()), run.childPid, 6);
    }
}

TEST_F(AttachTest, AShortControlFileHoldsNoOwnerAndIsOverwrittenWhole) {
    // The first four bytes of the partial files name a running process: they
    // are no record, and must not refuse the attach.
    Child bystander({PeerProgram().string(), "sleep", "30000"});
    for (std::size_t size :
         {std::size_t{0}, std::size_t{3}, std::size_t{100}, std::size_t{CTRL_RECORD_SIZE - 1}}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        auto bytes = PreviousRecord(bystander.pid(), 500);
        bytes.resize(size);
        WriteBytes(CtrlPath(), bytes);
        const HostRun run = Run({Attach()});
        ExpectHandle(run, "attach");
        EXPECT_EQ(run.stepNum("attach", "sequence"), 1) << "no number was read from the file";
        const auto after = ReadBytes(CtrlPath());
        EXPECT_EQ(after.size(), static_cast<std::size_t>(CTRL_RECORD_SIZE));
        ExpectFreshRecord(after, run.childPid, 1);
    }
}

TEST_F(AttachTest, AControlFileThatCannotBeOpenedRefusesWithTheOpenCode) {
    fs::create_directory(dir.path() / kCtrlName);
    const HostRun run = Run({Attach()});
    ExpectRefused(run, "attach", vek::CTRL_ERR_OPEN, VEK_HOST_ERROR(EISDIR, ERROR_ACCESS_DENIED));
    EXPECT_EQ(run.stepNum("attach", "sequence"), 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / kCtrlName));
    EXPECT_TRUE(fs::is_empty(dir.path() / kCtrlName));
}

TEST_F(AttachTest, ALockedRecordRefusesWithTheLockCodeAndIsNotWritten) {
    const auto before = PreviousRecord(EndedProcessId(), 12);
    WriteBytes(CtrlPath(), before);
    Child holder = StartLockHolder(CtrlPath(), 20000);
    const HostRun run = Run({SkipPauses(), Attach()});
    ExpectRefused(run, "attach", vek::CTRL_ERR_LOCK, VEK_HOST_ERROR(EAGAIN, ERROR_LOCK_VIOLATION));
    EXPECT_EQ(run.stepNum("attach", "sequence"), 0);
    // One wait, counted by the host with its pauses skipped (lock_wait_test
    // sits one out): a second wait would make all its attempts once more.
    EXPECT_EQ(run.stepNum("attach", "locks"), vek::kLockAttempts)
        << "attach waited for the lock more than once";
    EXPECT_EQ(run.stepNum("attach", "pauses"), vek::kLockAttempts - 1);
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
        const HostRun run = RunHost(InstallHost(d, "h"), {Attach()});
        ASSERT_EQ(run.exeDirectory().size(), length) << "the host sees " << run.at("exe");
        if (length == 242) {
            EXPECT_EQ(run.step("attach", "null"), "0");
            EXPECT_EQ(run.step("attach", "result").size(), 255u);
            ExpectFreshRecord(ReadBytes((d / kCtrlName).string()), run.childPid, 1);
        } else {
            EXPECT_EQ(run.step("attach", "null"), "1");
            EXPECT_EQ(run.step("attach", "global"), "") << "g_ctrlFilePath holds an empty string";
            EXPECT_EQ(run.stepNum("attach", "error"), vek::CTRL_ERR_NONE);
            EXPECT_EQ(run.stepNum("attach", "reason"),
                      VEK_HOST_ERROR(ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE));
            EXPECT_EQ(run.stepNum("attach", "sequence"), 0);
            EXPECT_EQ(Entries(d), (std::vector<std::string>{ProgramFileName("h")}))
                << "something was written";
        }
    }
}

TEST_F(AttachTest, AnExecutablePathTooLongToLookUpRefusesAndWritesNothing) {
    // Over 1024 characters: the executable path cannot be obtained in full.
    REQUIRE(WhyNoPosixFileNames());
    fs::path d = HostDir();
    while (d.string().size() < 1100) {
        d /= std::string(200, 'p');
        fs::create_directory(d);
    }
    fs::permissions(d, fs::perms::owner_all);
    const HostRun run = RunHost(InstallHost(d, "h"), {Attach()});
    EXPECT_EQ(run.at("exe"), "");
    EXPECT_EQ(run.step("attach", "null"), "1");
    EXPECT_EQ(run.step("attach", "global"), "");
    EXPECT_EQ(run.stepNum("attach", "error"), vek::CTRL_ERR_NONE);
    EXPECT_EQ(run.stepNum("attach", "reason"), ENAMETOOLONG);
    EXPECT_EQ(Entries(d), (std::vector<std::string>{"h"}));
}

TEST_F(AttachTest, ABackslashInADirectoryNameIsPartOfTheName) {
    REQUIRE(WhyNoPosixFileNames());
    const fs::path d = HostDir() / "odd\\name";
    fs::create_directory(d);
    const HostRun run = RunHost(InstallHost(d), {Attach()});
    EXPECT_EQ(run.step("attach", "result"), (d / kCtrlName).string());
    EXPECT_TRUE(fs::is_regular_file(d / kCtrlName));
    EXPECT_EQ(Entries(HostDir()), (std::vector<std::string>{"odd\\name"}));
}

TEST_F(AttachTest, AnAccessCheckFailingOtherwiseThanMissingStillReadsTheRecord) {
    // With only the real user id dropped the access check (made with the
    // real id) fails with EACCES while the opens (made with the effective
    // id) succeed: attach must read the record and probe its owner, not
    // treat the file as absent.
    REQUIRE_ROOT();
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
        const HostRun run = Run({Attach(), AccessCheck()}, ChildUser::UnprivilegedRealIdOnly);
        ASSERT_EQ(run.num("uid"), UnprivilegedUserId());
        ASSERT_EQ(run.num("euid"), 0);
        ASSERT_EQ(run.step("access", "result"), "other")
            << "the set-up did not make the access check fail";
        if (c.refused) {
            ExpectRefused(run, "attach", vek::CTRL_ERR_OWNER_ALIVE, kOwnerRuns);
            EXPECT_EQ(run.stepNum("attach", "sequence"), 31);
            EXPECT_EQ(ReadBytes(CtrlPath()), before);
        } else {
            EXPECT_EQ(run.step("attach", "null"), "0");
            EXPECT_EQ(run.stepNum("attach", "sequence"), 32);
            ExpectFreshRecord(ReadBytes(CtrlPath()), run.childPid, 32);
        }
    }
}

} // namespace
} // namespace vektest
