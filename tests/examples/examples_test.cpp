// The example programs (examples/vek_host.cpp, examples/vek_peer.cpp and the
// C peer examples/c/peer.c), run as a person runs them: their answers to
// --help and to mistakes, what they print of a hostile record, the rules of
// the example protocol (a stale request, another writer's records and an END
// of another round are ignored, END after the last answer ends the peer),
// exchanges that complete beside a loop of vekctl sets, how fast they
// exchange now that they wait with the watch, and a message that repeats
// another writer's sequence number.  The hostile peer here is a shell
// script, so these run on POSIX systems only (see
// tests/examples/CMakeLists.txt).
#include <gtest/gtest.h>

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
    !defined(VEK_C_PEER_PROGRAM)
#error "VEKCTL_PROGRAM, VEK_HOST_PROGRAM, VEK_PEER_PROGRAM and VEK_C_PEER_PROGRAM must name them"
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

} // namespace
} // namespace vektest
