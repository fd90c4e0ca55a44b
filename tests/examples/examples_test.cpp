// The example programs (examples/vek_host.cpp, examples/vek_peer.cpp, the
// C host and peer of examples/c), run as a person runs them: their answers to
// --help and to mistakes, what they print of a hostile record, the rules of
// the example protocol (a stale request, another writer's records and an END
// of another round are ignored, END after the last answer ends the peer),
// exchanges that complete beside a loop of vekctl sets, how fast they
// exchange now that they wait with the watch, a message that repeats
// another writer's sequence number, and who is there (the peer's id, the
// host a peer follows, a peer started first, either side killed).  The
// hostile peer here is a shell script, so these run on POSIX systems only
// (see tests/examples/CMakeLists.txt).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "fixture.h"
#include "tool_checks.h"
#include "tool_runner.h"

#if !defined(VEKCTL_PROGRAM) || !defined(VEK_HOST_PROGRAM) || !defined(VEK_PEER_PROGRAM) || \
    !defined(VEK_C_PEER_PROGRAM) || !defined(VEK_C_HOST_PROGRAM)
#error "the build names the programs (VEKCTL_PROGRAM, VEK_HOST_PROGRAM, ...): see CMakeLists.txt"
#endif

namespace vektest {
namespace {

using namespace std::chrono_literals;

class ExamplesTest : public CtrlTest {};

// Polls the record at `file` until `done` holds for it; false when `timeout`
// passes first.  The examples print a step before the write it makes, so a
// test that saw the line waits here for the write itself.
bool WaitForRecord(const std::string& file, bool (*done)(const CtrlRecord&, std::int32_t),
                   std::int32_t value, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        CtrlRecord r;
        if (vek::GetCtrlRecord(file.c_str(), &r) == 0 && done(r, value)) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
bool Answered(const CtrlRecord& r, std::int32_t round) { return r.valueB == round; }
bool Stamped(const CtrlRecord& r, std::int32_t sequence) { return r.sequence == sequence; }

// The examples print what they read from the record escaped too.  Their peer
// here is a script that answers with hostile texts through vekctl.
TEST_F(ExamplesTest, NoControlCharacterReachesTheTerminalFromTheExamples) {
    const fs::path work = dir.path() / "examples";
    fs::create_directory(work);
    fs::copy_file(VEK_HOST_PROGRAM, work / "vek_host");
    fs::copy_file(VEK_PEER_PROGRAM, work / "vek_peer");
    const fs::path script = work / "hostile_peer";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
            << "v='" VEKCTL_PROGRAM "'\n"
            << "esc=$(printf '\\033'); csi=$(printf '\\233'); del=$(printf '\\177')\n"
            << "\"$v\" set \"$1\" \"shortText=${esc}[2J\" valueB=7 \"textB=${esc}]0;PWNED$(printf "
               "'\\007')\" >/dev/null\n"
            << "sleep 1\n"
            << "\"$v\" set \"$1\" valueB=1 valueC=1 \"textB=${csi}31m${del}${esc}[2J\" "
               ">/dev/null\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const ToolResult host = RunTool(work, {(work / "vek_host").string(), "--rounds", "1",
                                           "--timeout", "30", "--peer", script.string()});
    EXPECT_EQ(host.status, 0) << host.out << host.err;
    EXPECT_NE(host.out.find(
                  "is not the answer (shortText \"\\x1b[2J\", round answered 7): another writer, "
                  "ignored"),
              std::string::npos)
        << host.out;
    EXPECT_NE(
        host.out.find("answer read: sequence 4, keptValue 0, result 1, \"\\x9b31m\\x7f\\x1b[2J\""),
        std::string::npos)
        << host.out;
    EXPECT_EQ(FirstControl(host.out), "");
    EXPECT_EQ(FirstControl(host.err), "");

    // The peer reads a request whose texts are hostile, then a write that is no request.
    const std::string file = (work / "vek_ctrl.tmp").string();
    CtrlRecord request = HostileRecord(0, 1);
    std::memcpy(request.shortText, "REQ", 4);
    request.valueA = 1;
    request.valueB = 0;
    WriteBytes(file, RecordBytes(request));
    auto peer = std::make_unique<RunningTool>(
        work, std::vector<std::string>{(work / "vek_peer").string(), file, "--timeout", "3"});
    ASSERT_TRUE(peer->WaitForOutput("writing the answer", 20s)) << peer->Out();
    ASSERT_TRUE(WaitForRecord(file, Answered, 1, 20s));
    WriteFromHere(file, [](CtrlRecord& r) { std::memcpy(r.shortText, "\x1b[2J", 4); });
    const ToolResult served = peer->Finish(30s);
    EXPECT_NE(served.out.find("round 1: read request \"\\x1b]0;PWNED\\x07"), std::string::npos)
        << served.out;
    EXPECT_NE(
        served.out.find("holds no request to answer (shortText \"\\x1b[2J\", round 1): ignored"),
        std::string::npos)
        << served.out;
    EXPECT_EQ(FirstControl(served.out), "");
    EXPECT_EQ(FirstControl(served.err), "");
}

TEST_F(ExamplesTest, ExamplesAnswerHelpWithStatusZeroAndMistakesWithSixtyFour) {
    for (const char* program : {VEK_HOST_PROGRAM, VEK_PEER_PROGRAM}) {
        const ToolResult help = RunTool(dir.path(), {program, "--help"});
        EXPECT_EQ(help.status, 0) << program;
        EXPECT_NE(help.out.find("usage: vek_"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    const ToolResult wrong = RunTool(dir.path(), {VEK_HOST_PROGRAM, "--bogus"});
    EXPECT_EQ(wrong.status, 64);
    EXPECT_NE(wrong.err.find("usage: vek_host"), std::string::npos) << wrong.err;
}

// The rules of the example protocol, the same for the C++ peer and the C
// peer: a request left in the file by an earlier host, an END of another
// round, the attach of a new host, another writer's record and a request for
// a round out of turn are all ignored (the peer says so and writes nothing);
// round 1 and then each next round are answered with round * round; END after
// the last round answered ends the peer with status 0.  This test plays the
// host and the other writers, each write a Get, a change and a Set.
TEST_F(ExamplesTest, PeersFollowTheProtocolRules) {
    enum class Then { Ignored, Answered };
    struct Step {
        const char* what;
        const char* shortText; // nullptr: left as it is
        std::int32_t valueA;   // -1: left as it is
        bool attach;           // the record as a new host's attach writes it
        Then then;
    };
    const Step steps[] = {
        {"a stale END of another host's round 3", "END", 3, false, Then::Ignored},
        {"a new host's attach", nullptr, -1, true, Then::Ignored},
        {"round 1", "REQ", 1, false, Then::Answered},
        {"another writer's change of textC", nullptr, -1, false, Then::Ignored},
        {"round 3 out of turn", "REQ", 3, false, Then::Ignored},
        {"round 2", "REQ", 2, false, Then::Answered},
        {"END of round 1, not the last answered", "END", 1, false, Then::Ignored},
    };
    for (const char* program : {VEK_PEER_PROGRAM, VEK_C_PEER_PROGRAM}) {
        SCOPED_TRACE(program);
        const fs::path work =
            dir.path() / (std::string("rules-") + fs::path(program).filename().string());
        fs::create_directory(work);
        const std::string file = (work / "vek_ctrl.tmp").string();
        // What an earlier host left: its request of round 5, never answered.
        CtrlRecord stale = Initial(0, 10);
        std::memcpy(stale.shortText, "REQ", 4);
        stale.valueA = 5;
        WriteBytes(file, RecordBytes(stale));
        auto peer = std::make_unique<RunningTool>(work, std::vector<std::string>{program, file});
        ASSERT_TRUE(peer->WaitForOutput("sequence 10 holds no request", 20s)) << peer->Out();
        std::int32_t answered = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            CtrlRecord r;
            ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &r), 0);
            const std::int32_t before = r.valueB;
            if (step.attach) r = Initial(0, r.sequence);
            if (step.shortText != nullptr) std::memcpy(r.shortText, step.shortText, 4);
            if (step.valueA >= 0) r.valueA = step.valueA;
            if (!step.attach && step.shortText == nullptr) std::memcpy(r.textC, "poke", 5);
            ASSERT_EQ(vek::SetCtrlRecord(file.c_str(), &r), 0);
            if (step.then == Then::Answered) {
                ASSERT_TRUE(WaitForRecord(file, Answered, step.valueA, 20s)) << peer->Out();
                CtrlRecord got;
                ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
                EXPECT_EQ(got.valueC, step.valueA * step.valueA);
                EXPECT_EQ(got.sequence, r.sequence + 1);
                EXPECT_EQ(std::string(got.textC), step.valueA == 2 ? "poke" : "");
                answered = step.valueA;
            } else {
                // The peer says so after it has looked, and writes nothing.
                ASSERT_TRUE(peer->WaitForOutput(
                    "sequence " + std::to_string(r.sequence) + " holds no request", 20s))
                    << peer->Out();
                CtrlRecord got;
                ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
                EXPECT_EQ(got.sequence, r.sequence);
                EXPECT_EQ(got.valueB, step.attach ? 0 : before);
            }
        }
        // END after the last round answered: the peer ends.
        CtrlRecord end;
        ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &end), 0);
        std::memcpy(end.shortText, "END", 4);
        end.valueA = answered;
        ASSERT_EQ(vek::SetCtrlRecord(file.c_str(), &end), 0);
        const ToolResult result = peer->Finish(30s);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
    }
}

// A person's vekctl set beside a running exchange: the host and the peer tell
// their messages from the other writes by what the record holds, and the
// set changes only the field it names.  Every round completes.  An exchange
// of 300 rounds is over in a fraction of a second now that the examples wait
// with the watch, so exchanges follow one another until more than ten sets
// have been made beside them.
TEST_F(ExamplesTest, HostCompletesEveryRoundBesideALoopOfSets) {
    constexpr int kRounds = 300;
    int sets = 0, failedSets = 0, exchanges = 0;
    std::string firstFailure;
    while (sets <= 10 && exchanges < 200) {
        const fs::path work = dir.path() / ("exchange" + std::to_string(++exchanges));
        fs::create_directory(work);
        fs::copy_file(VEK_HOST_PROGRAM, work / "vek_host");
        fs::copy_file(VEK_PEER_PROGRAM, work / "vek_peer");
        const std::string file = (work / "vek_ctrl.tmp").string();
        auto host = std::make_unique<RunningTool>(
            work, std::vector<std::string>{(work / "vek_host").string(), "--rounds",
                                           std::to_string(kRounds), "--timeout", "60"});
        ASSERT_TRUE(WaitForFile(file, 20s));
        while (!host->WaitForOutput("rounds done", 0ms) && !host->WaitForOutput("giving up", 0ms)) {
            const ToolResult set = RunTool(
                dir.path(), {VEKCTL_PROGRAM, "set", file, "textC=poke " + std::to_string(sets)});
            ++sets;
            if (set.status != 0) {
                ++failedSets;
                if (firstFailure.empty()) firstFailure = set.err;
            }
        }
        const ToolResult result = host->Finish(120s);
        ASSERT_EQ(result.status, 0)
            << result.out.substr(result.out.size() > 4000 ? result.out.size() - 4000 : 0);
        ASSERT_NE(result.out.find("the peer ended with status 0; " + std::to_string(kRounds) +
                                  " rounds done"),
                  std::string::npos);
    }
    EXPECT_EQ(failedSets, 0) << firstFailure;
    std::printf("%d sets beside %d exchanges of %d rounds\n", sets, exchanges, kRounds);
    EXPECT_GT(sets, 10);
}

// The examples wait with the watch instead of polling: a thousand rounds take
// a few seconds at most (polling every 20 ms on each side, they took over 30).
TEST_F(ExamplesTest, HostAndPeerExchangeAThousandRoundsWithinSeconds) {
    const fs::path work = dir.path() / "fast";
    fs::create_directory(work);
    fs::copy_file(VEK_HOST_PROGRAM, work / "vek_host");
    fs::copy_file(VEK_PEER_PROGRAM, work / "vek_peer");
    const ToolResult host = RunTool(
        work, {(work / "vek_host").string(), "--rounds", "1000", "--timeout", "30"}, {}, 120s);
    EXPECT_EQ(host.status, 0) << host.out.substr(host.out.size() > 4000 ? host.out.size() - 4000
                                                                        : 0);
    EXPECT_NE(host.out.find("the peer ended with status 0; 1000 rounds done"), std::string::npos);
    std::printf("1000 rounds in %.2f s\n", host.seconds);
    EXPECT_LT(host.seconds, 15.0);
}

// Sequence numbers are counted per process, so a write may carry the number
// that another writer has just stamped, and a watch waiting on that number
// does not wake for it.  The host and the peer still find such an answer or
// request once they have seen the other writer.  Here this test is the other
// side: it reads the record before `vekctl set` writes, so its Set stamps the
// number the set stamped.
TEST_F(ExamplesTest, ExamplesFindAMessageThatRepeatsAnotherWritersSequence) {
    const fs::path work = dir.path() / "repeat";
    fs::create_directory(work);
    fs::copy_file(VEK_HOST_PROGRAM, work / "vek_host");
    fs::copy_file(VEK_PEER_PROGRAM, work / "vek_peer");
    const std::string file = (work / "vek_ctrl.tmp").string();
    const fs::path done = work / "done";
    const fs::path silentPeer = work / "silent_peer";
    {
        std::ofstream out(silentPeer);
        out << "#!/bin/sh\nwhile [ ! -e '" << done.string() << "' ]; do sleep 0.05; done\n";
    }
    fs::permissions(silentPeer, fs::perms::owner_all);
    auto poke = [&] { return RunTool(dir.path(), {VEKCTL_PROGRAM, "set", file, "textC=poke"}); };

    // The host's side: its request 2, the set 3, the answer 3.
    {
        auto host = std::make_unique<RunningTool>(
            work, std::vector<std::string>{(work / "vek_host").string(), "--rounds", "1",
                                           "--timeout", "60", "--peer", silentPeer.string()});
        ASSERT_TRUE(host->WaitForOutput("round 1: writing request", 20s)) << host->Out();
        ASSERT_TRUE(WaitForRecord(file, Stamped, 2, 20s));
        CtrlRecord answer;
        ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &answer), 0);
        ASSERT_EQ(answer.sequence, 2);
        EXPECT_EQ(poke().status, 0);
        ASSERT_TRUE(host->WaitForOutput("sequence 3 is not the answer", 20s)) << host->Out();
        answer.valueB = 1;
        answer.valueC = 1;
        ASSERT_EQ(vek::SetCtrlRecord(file.c_str(), &answer), 0);
        ASSERT_EQ(answer.sequence, 3);
        const bool read = host->WaitForOutput("round 1: answer read: sequence 3,", 20s);
        { std::ofstream mark(done); }
        const ToolResult result = host->Finish(30s);
        EXPECT_TRUE(read) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
    }

    // The peer's side: its answer 11, the set 12, the next request 12.
    {
        CtrlRecord request = Initial(0, 10);
        std::memcpy(request.shortText, "REQ", 4);
        request.valueA = 1;
        WriteBytes(file, RecordBytes(request));
        auto peer = std::make_unique<RunningTool>(
            work, std::vector<std::string>{(work / "vek_peer").string(), file, "--timeout", "30"});
        ASSERT_TRUE(peer->WaitForOutput("round 1: writing the answer, result 1: sequence 11,", 20s))
            << peer->Out();
        ASSERT_TRUE(WaitForRecord(file, Stamped, 11, 20s));
        ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &request), 0);
        EXPECT_EQ(poke().status, 0);
        ASSERT_TRUE(peer->WaitForOutput("sequence 12 holds no request to answer", 20s))
            << peer->Out();
        request.valueA = 2;
        ASSERT_EQ(vek::SetCtrlRecord(file.c_str(), &request), 0);
        ASSERT_EQ(request.sequence, 12);
        const bool answered =
            peer->WaitForOutput("round 2: writing the answer, result 4: sequence 13,", 20s) &&
            WaitForRecord(file, Stamped, 13, 20s);
        WriteFromHere(file, [](CtrlRecord& r) { std::memcpy(r.shortText, "END", 4); });
        const ToolResult result = peer->Finish(30s);
        EXPECT_TRUE(answered) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
    }
}

// --- Who is there -------------------------------------------------------------
// The peer's id (tailValue bytes 0..3, little-endian), the host a peer
// serves and follows, a peer that starts before its host.

std::uint32_t PeerIdOf(const CtrlRecord& r) {
    return static_cast<std::uint32_t>(r.tailValue[0]) |
           static_cast<std::uint32_t>(r.tailValue[1]) << 8 |
           static_cast<std::uint32_t>(r.tailValue[2]) << 16 |
           static_cast<std::uint32_t>(r.tailValue[3]) << 24;
}

bool AnsweredAtLeast(const CtrlRecord& r, std::int32_t round) { return r.valueB >= round; }

// A Get, a change and a Set from this process, as a host's would be.
template <typename Change>
void Write(const std::string& file, Change change) {
    CtrlRecord r;
    ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &r), 0);
    change(r);
    ASSERT_EQ(vek::SetCtrlRecord(file.c_str(), &r), 0);
}

// This process as a host: its attach (a record naming `owner`), its request
// of `round`, its END of `round`.
void Attach(const std::string& file, std::uint32_t owner) {
    Write(file, [&](CtrlRecord& r) { r = Initial(owner, r.sequence); });
}
void Ask(const std::string& file, std::int32_t round) {
    Write(file, [&](CtrlRecord& r) {
        std::memcpy(r.shortText, "REQ", 4);
        r.valueA = round;
    });
}
void End(const std::string& file, std::int32_t round) {
    Write(file, [&](CtrlRecord& r) {
        std::memcpy(r.shortText, "END", 4);
        r.valueA = round;
    });
}

double SecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Program {
    const char* name;
    const char* path;
};
const Program kPeers[] = {{"vek_peer", VEK_PEER_PROGRAM}, {"C peer", VEK_C_PEER_PROGRAM}};

// The peer's side of the rules, this test as the host (its own process, which
// runs, named in ownerPid), for the C++ peer and the C peer alike.
TEST_F(ExamplesTest, PeersKnowWhoIsThere) {
    enum class Case { BeforeItsHost, LeftoverEnd, SecondPeer, AnotherHostAttaches, HostEnds };
    const struct {
        const char* what;
        Case which;
    } cases[] = {
        {"started before its host, on no file yet: it waits and serves", Case::BeforeItsHost},
        {"started on a file an earlier host left at END, with its ended peer's id: it stays and "
         "serves the next host",
         Case::LeftoverEnd},
        {"a second peer on a served host ends at once; the first finishes", Case::SecondPeer},
        {"another host's attach ends the peer of the host it follows", Case::AnotherHostAttaches},
        {"the host it follows ends: the peer ends at once", Case::HostEnds},
    };
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    for (const Program& peerProgram : kPeers) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(peerProgram.name) + ": " + c.what);
            static int n = 0;
            const fs::path work = dir.path() / ("who-" + std::to_string(++n));
            fs::create_directory(work);
            const std::string file = (work / "vek_ctrl.tmp").string();
            // The host of the exchange: this process, or a process of its own
            // that the case ends.
            std::unique_ptr<RunningTool> hostProcess;
            std::uint32_t host = self;
            if (c.which == Case::HostEnds) {
                hostProcess = std::make_unique<RunningTool>(
                    work, std::vector<std::string>{"/bin/sleep", "120"});
                host = hostProcess->Pid();
            }
            if (c.which == Case::LeftoverEnd) {
                // An earlier host (an ended process) and its peer (another)
                // left END after round 3.
                RunningTool earlier(work, {"/bin/true"});
                ASSERT_EQ(earlier.Finish(20s).status, 0);
                CtrlRecord left = Initial(earlier.Pid(), 40);
                std::memcpy(left.shortText, "END", 4);
                left.valueA = left.valueB = 3;
                left.valueC = 9;
                left.tailValue[0] = 1; // pid 1 runs: beside an ended host it is no peer
                WriteBytes(file, RecordBytes(left));
            } else if (c.which != Case::BeforeItsHost) {
                WriteBytes(file, RecordBytes(Initial(host, 1)));
            }
            auto peer = std::make_unique<RunningTool>(
                work, std::vector<std::string>{peerProgram.path, file});
            const std::uint32_t peerId = peer->Pid();
            if (c.which == Case::BeforeItsHost) {
                ASSERT_TRUE(peer->WaitForOutput("waiting for the host's record", 20s))
                    << peer->Out() << peer->Err();
                ASSERT_FALSE(fs::exists(file)); // the peer creates nothing
                WriteBytes(file, RecordBytes(Initial(host, 1)));
            }
            if (c.which == Case::LeftoverEnd) {
                ASSERT_TRUE(peer->WaitForOutput("sequence 40 holds no request", 20s))
                    << peer->Out() << peer->Err();
                Attach(file, host);
            }
            ASSERT_TRUE(peer->WaitForOutput("serving", 20s)) << peer->Out() << peer->Err();
            Ask(file, 1);
            ASSERT_TRUE(WaitForRecord(file, Answered, 1, 20s)) << peer->Out() << peer->Err();
            CtrlRecord got;
            ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
            EXPECT_EQ(PeerIdOf(got), peerId);
            EXPECT_EQ(got.valueC, 1);

            int status = 0;
            std::string says;
            if (c.which == Case::SecondPeer) {
                const auto started = std::chrono::steady_clock::now();
                const ToolResult second =
                    RunTool(work, {peerProgram.path, file}, {}, std::chrono::seconds(30));
                EXPECT_EQ(second.status, 8) << second.out << second.err;
                EXPECT_NE((second.out + second.err)
                              .find("another peer (pid " + std::to_string(peerId) +
                                    ") already serves host " + std::to_string(host)),
                          std::string::npos)
                    << second.out << second.err;
                EXPECT_LT(SecondsSince(started), 5.0);
                ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
                EXPECT_EQ(PeerIdOf(got), peerId); // the second one wrote nothing
            }
            auto t0 = std::chrono::steady_clock::now();
            switch (c.which) {
            case Case::AnotherHostAttaches:
                // Another host's attach (a process that runs: the sleeping
                // host of no exchange) takes the file.
                hostProcess = std::make_unique<RunningTool>(
                    work, std::vector<std::string>{"/bin/sleep", "120"});
                t0 = std::chrono::steady_clock::now();
                Attach(file, hostProcess->Pid());
                status = 6;
                says = "host " + std::to_string(host) + " no longer owns the file";
                break;
            case Case::HostEnds:
                t0 = std::chrono::steady_clock::now();
                ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
                status = 6;
                says = "host " + std::to_string(host) + " ended without ending the exchange";
                break;
            default:
                Ask(file, 2);
                ASSERT_TRUE(WaitForRecord(file, Answered, 2, 20s)) << peer->Out() << peer->Err();
                ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
                EXPECT_EQ(PeerIdOf(got), peerId);
                t0 = std::chrono::steady_clock::now();
                End(file, 2);
                says = "the host ended the exchange";
                if (std::string(peerProgram.name) == "vek_peer")
                    says = "read the end of the exchange";
            }
            const ToolResult result = peer->Finish(30s);
            EXPECT_EQ(result.status, status) << result.out << result.err;
            EXPECT_NE((result.out + result.err).find(says), std::string::npos)
                << result.out << result.err;
            const double took = SecondsSince(t0);
            std::printf("%s, %s: ended %.3f s after\n", peerProgram.name, c.what, took);
            EXPECT_LT(took, 5.0);
        }
    }
}

// The hosts' and the peers' side together: vek_host and the C host, each with
// the C++ peer and the C peer.  A peer killed in the middle of an exchange
// ends its host at once; a host killed in the middle ends its peer at once,
// and a restarted host with a new peer finishes; a peer started before its
// host serves it.  The host's peer is a script beside it that runs the real
// one, so that the host follows the peer the answers name, not its child;
// it keeps what the real one says and its status in the folder run-N.
TEST_F(ExamplesTest, HostsAndPeersKnowWhoIsThere) {
    enum class Case { PeerKilled, HostKilledAndRestarted, PeerBeforeHost };
    const struct {
        const char* what;
        Case which;
    } cases[] = {
        {"a peer killed in the middle of an exchange", Case::PeerKilled},
        {"a host killed in the middle of an exchange, then restarted",
         Case::HostKilledAndRestarted},
        {"a peer started before its host", Case::PeerBeforeHost},
    };
    const Program hosts[] = {{"vek_host", VEK_HOST_PROGRAM}, {"C host", VEK_C_HOST_PROGRAM}};
    for (const Program& hostProgram : hosts) {
        for (const Program& peerProgram : kPeers) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(hostProgram.name) + " and " + peerProgram.name + ": " +
                             c.what);
                static int n = 0;
                const fs::path work = dir.path() / ("pair-" + std::to_string(++n));
                fs::create_directory(work);
                const std::string file = (work / "vek_ctrl.tmp").string();
                const fs::path done = work / "done";
                fs::copy_file(hostProgram.path, work / "host");
                {
                    // The real peer in run-N; then, for a killed peer, the
                    // script stays until the test is done, so that only the
                    // peer's id can tell the host of the end.
                    std::ofstream out(work / "runner");
                    out << "#!/bin/sh\nw='" << work.string() << "'\nn=1\n"
                        << "while ! mkdir \"$w/run-$n\" 2>/dev/null; do n=$((n + 1)); done\n"
                        << "'" << peerProgram.path << "' \"$@\" >\"$w/run-$n/out\" 2>&1\n"
                        << "echo $? >\"$w/run-$n/s\"; mv \"$w/run-$n/s\" \"$w/run-$n/status\"\n"
                        << (c.which == Case::PeerKilled
                                ? "while [ ! -e \"$w/done\" ]; do sleep 0.05; done\n"
                                : "")
                        << "exit \"$(cat \"$w/run-$n/status\")\"\n";
                }
                fs::permissions(work / "runner", fs::perms::owner_all);
                if (c.which == Case::PeerBeforeHost) {
                    // The host's own peer only waits for the one already there.
                    std::ofstream out(work / "peer");
                    out << "#!/bin/sh\nwhile [ ! -e '" << (work / "run-1" / "status").string()
                        << "' ]; do sleep 0.05; done\nexit \"$(cat '"
                        << (work / "run-1" / "status").string() << "')\"\n";
                } else {
                    fs::copy_file(work / "runner", work / "peer");
                }
                fs::permissions(work / "peer", fs::perms::owner_all);
                auto hostArgv = [&](int rounds) {
                    const std::string r = std::to_string(rounds);
                    if (std::string(hostProgram.name) == "C host")
                        return std::vector<std::string>{(work / "host").string(), r};
                    return std::vector<std::string>{
                        (work / "host").string(), "--rounds", r, "--timeout", "20", "--peer",
                        (work / "peer").string()};
                };
                auto runStatus = [&](int run) -> std::string {
                    std::ifstream in(work / ("run-" + std::to_string(run)) / "status");
                    std::string status;
                    std::getline(in, status);
                    return status;
                };
                auto runOut = [&](int run) {
                    std::ifstream in(work / ("run-" + std::to_string(run)) / "out");
                    return std::string(std::istreambuf_iterator<char>(in), {});
                };

                if (c.which == Case::PeerBeforeHost) {
                    auto early = std::make_unique<RunningTool>(
                        work, std::vector<std::string>{(work / "runner").string(), file});
                    // The real peer's first words are in run-1/out.
                    const auto until = std::chrono::steady_clock::now() + 20s;
                    while (runOut(1).find("waiting for the host's record") == std::string::npos &&
                           std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(10ms);
                    ASSERT_NE(runOut(1).find("waiting for the host's record"), std::string::npos)
                        << runOut(1);
                    const ToolResult host = RunTool(work, hostArgv(3), {}, 60s);
                    EXPECT_EQ(host.status, 0) << host.out << host.err << runOut(1);
                    EXPECT_EQ(runStatus(1), "0") << runOut(1);
                    EXPECT_EQ(early->Finish(30s).status, 0);
                    continue;
                }

                auto host = std::make_unique<RunningTool>(work, hostArgv(46340));
                ASSERT_TRUE(WaitForRecord(file, AnsweredAtLeast, 10, 20s)) << host->Out();
                CtrlRecord got;
                ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
                const std::uint32_t peerId = PeerIdOf(got);
                ASSERT_NE(peerId, 0u);
                if (c.which == Case::PeerKilled) {
                    const auto t0 = std::chrono::steady_clock::now();
                    ASSERT_EQ(::kill(static_cast<pid_t>(peerId), SIGKILL), 0);
                    const ToolResult result = host->Finish(60s);
                    const double took = SecondsSince(t0);
                    { std::ofstream mark(done); }
                    EXPECT_NE(result.status, 0);
                    EXPECT_NE((result.out + result.err).find("ended without answering round"),
                              std::string::npos)
                        << result.out.substr(result.out.size() > 2000 ? result.out.size() - 2000
                                                                      : 0)
                        << result.err;
                    std::printf("%s and %s: the host ended %.3f s after its peer\n",
                                hostProgram.name, peerProgram.name, took);
                    EXPECT_LT(took, 5.0);
                    continue;
                }
                // The host killed: its peer ends at once, by itself.
                const auto t0 = std::chrono::steady_clock::now();
                ASSERT_TRUE(::kill(static_cast<pid_t>(host->Pid()), SIGKILL) == 0);
                const auto until = t0 + 20s;
                while (runStatus(1).empty() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(5ms);
                const double took = SecondsSince(t0);
                host->Finish(10s);
                EXPECT_EQ(runStatus(1), "6") << runOut(1);
                EXPECT_NE(runOut(1).find("ended without ending the exchange"), std::string::npos)
                    << runOut(1);
                std::printf("%s and %s: the peer ended %.3f s after its host\n", hostProgram.name,
                            peerProgram.name, took);
                EXPECT_LT(took, 5.0);
                // The restarted host, with a peer of its own, finishes.
                const ToolResult again = RunTool(work, hostArgv(5), {}, 60s);
                EXPECT_EQ(again.status, 0) << again.out << again.err << runOut(2);
                EXPECT_EQ(runStatus(2), "0") << runOut(2);
                ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &got), 0);
                EXPECT_EQ(got.valueB, 5);
                EXPECT_NE(PeerIdOf(got), peerId);
            }
        }
    }
}

} // namespace
} // namespace vektest
