// The example programs (examples/vek_host.cpp, examples/vek_peer.cpp), run as
// a person runs them: their answers to --help and to mistakes, what they print
// of a hostile record, exchanges that complete beside a loop of vekctl
// sets, how fast they exchange now that they wait with the watch, and a
// message that repeats another writer's sequence number.  The hostile peer
// here is a shell script, so these run on POSIX systems only (see
// tests/examples/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "fixture.h"
#include "tool_checks.h"
#include "tool_runner.h"

#if !defined(VEKCTL_PROGRAM) || !defined(VEK_HOST_PROGRAM) || !defined(VEK_PEER_PROGRAM)
#error "VEKCTL_PROGRAM, VEK_HOST_PROGRAM and VEK_PEER_PROGRAM must name the programs"
#endif

namespace vektest {
namespace {

using namespace std::chrono_literals;

class ExamplesTest : public CtrlTest {};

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
            << "\"$v\" set \"$1\" \"shortText=${esc}[2J\" valueB=1 \"textB=${esc}]0;PWNED$(printf "
               "'\\007')\" >/dev/null\n"
            << "sleep 1\n"
            << "\"$v\" set \"$1\" shortText=ANS valueB=1 \"textB=${csi}31m${del}${esc}[2J\" "
               ">/dev/null\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const ToolResult host = RunTool(work, {(work / "vek_host").string(), "--rounds", "1",
                                           "--timeout", "30", "--peer", script.string()});
    EXPECT_EQ(host.status, 0) << host.out << host.err;
    EXPECT_NE(host.out.find(
                  "is not the answer (shortText \"\\x1b[2J\", round 1): another writer, ignored"),
              std::string::npos)
        << host.out;
    EXPECT_NE(
        host.out.find("answer read: sequence 4, keptValue 0, result 0, \"\\x9b31m\\x7f\\x1b[2J\""),
        std::string::npos)
        << host.out;
    EXPECT_EQ(FirstControl(host.out), "");
    EXPECT_EQ(FirstControl(host.err), "");

    // The peer reads a request whose texts are hostile, then a write that is no request.
    const std::string file = (work / "vek_ctrl.tmp").string();
    CtrlRecord request = HostileRecord(0, 1);
    std::memcpy(request.shortText, "REQ", 4);
    request.valueB = 1;
    WriteBytes(file, RecordBytes(request));
    auto peer = std::make_unique<RunningTool>(
        work, std::vector<std::string>{(work / "vek_peer").string(), file, "--timeout", "3"});
    ASSERT_TRUE(peer->WaitForOutput("answer written", 20s)) << peer->Out();
    WriteFromHere(file, [](CtrlRecord& r) { std::memcpy(r.shortText, "\x1b[2J", 4); });
    const ToolResult served = peer->Finish(30s);
    EXPECT_NE(served.out.find("round 1: read request \"\\x1b]0;PWNED\\x07"), std::string::npos)
        << served.out;
    EXPECT_NE(served.out.find(
                  "is no new request (shortText \"\\x1b[2J\", round 1): another writer, ignored"),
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
        ASSERT_TRUE(host->WaitForOutput("round 1: request", 20s)) << host->Out();
        CtrlRecord answer;
        ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &answer), 0);
        ASSERT_EQ(answer.sequence, 2);
        EXPECT_EQ(poke().status, 0);
        ASSERT_TRUE(host->WaitForOutput("sequence 3 is not the answer", 20s)) << host->Out();
        std::memcpy(answer.shortText, "ANS", 4);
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
        request.valueB = 1;
        WriteBytes(file, RecordBytes(request));
        auto peer = std::make_unique<RunningTool>(
            work, std::vector<std::string>{(work / "vek_peer").string(), file, "--timeout", "30"});
        ASSERT_TRUE(peer->WaitForOutput("round 1: answer written: sequence 11,", 20s))
            << peer->Out();
        ASSERT_EQ(vek::GetCtrlRecord(file.c_str(), &request), 0);
        EXPECT_EQ(poke().status, 0);
        ASSERT_TRUE(peer->WaitForOutput("sequence 12 is no new request", 20s)) << peer->Out();
        std::memcpy(request.shortText, "REQ", 4);
        request.valueB = 2;
        ASSERT_EQ(vek::SetCtrlRecord(file.c_str(), &request), 0);
        ASSERT_EQ(request.sequence, 12);
        const bool answered = peer->WaitForOutput("round 2: answer written: sequence 13,", 20s);
        WriteFromHere(file, [](CtrlRecord& r) { std::memcpy(r.shortText, "END", 4); });
        const ToolResult result = peer->Finish(30s);
        EXPECT_TRUE(answered) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
    }
}

} // namespace
} // namespace vektest
