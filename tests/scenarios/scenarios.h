// The scenario table: who acts on the control file at once, and what the
// runner checks afterwards (runner.cpp).  README.md lists it in words.
#pragma once

#include <string>
#include <vector>

namespace scenario {

// A read-only reader's close must let a waiting Wait go within this bound.
// While the record is locked the watch looks again once a second whatever
// wakes it, so a close it missed costs the Wait up to that second (about
// 900 ms after a 100 ms hold); one it heard costs it a wake-up.
inline constexpr long long kReaderDelayBoundMs = 500;
// A waiter's looks at the file while a lock is held, per second of the hold.
inline constexpr long long kLooksPerHeldSecond = 25;
// The same bound for the Waits of an exchange, from the write to the return.
inline constexpr long long kLateWakeMs = 500;
// A peer following its host learns of the host's end within 10 ms (a pidfd,
// a process handle); the bounds leave the loaded machine its room, and the
// runner prints what was measured.
inline constexpr long long kOwnerEndMs = 250;
inline constexpr long long kWineOwnerEndMs = 1000;
// A host restarted over its killed predecessor attaches at once: nothing
// refuses it, and no lock attempt waits (a pause would cost 1000 ms).
inline constexpr long long kRestartAttachMs = 100;
inline constexpr long long kWineRestartAttachMs = 750;

struct ActorPlan {
    std::string name; // ids are name + index: host0, host1...
    // An actor's role (vek_actor), or what the runner does beside them with
    // the native vekctl: vekctl-init (one `vekctl init` at the barrier),
    // vekctl-show (`show --raw` over and over, checked for wholeness),
    // vekctl-watch (one `watch` following all along), vekctl-set
    // (`set valueC=N` over and over), vekctl-ifseq (`set --if-sequence`).
    std::string role;
    int count = 1;
    // 'w': the hosts' side, a Windows program in the Wine modes; 'n': the
    // other side, native in the mixed modes.
    char side = 'n';
    std::vector<std::string> params;
    bool lead = false;      // the run ends when every lead actor is done
    bool inHostDir = false; // run as a copy in the hosts' folder
    bool late = false;      // started once the others are done, before the stop
    std::string holder;     // waiter: the id of the actor whose lock it waits out
    long rounds = 0;        // host: requests it must see answered
    // host: started by a supervisor actor, which kills it once it pauses
    // (pause_at=K) and keeps it, ended, until the stop.
    bool supervised = false;
    bool restarted = false; // host: started over a killed one; attaches at once
    bool refused = false;   // host: its attach must be refused with EBUSY
    std::string user;       // run as this user (natively, the runner being root)
    // peer: must end with this host (the id of a host actor): its Wait
    // returns VEK_CTRL_WATCH_ENDED within the bound of the host's end.
    std::string endsWith;
    bool ownerChangeEnds = false; // ... or it may end first on the new host's attach
};

struct Scenario {
    const char* name;
    const char* proves;  // the invariant, in one line
    const char* initial; // the file before the start: none, dead, short, record
    std::vector<ActorPlan> actors;
    int trials;
    int wineTrials;
    int limitS;     // the lead actors' time limit natively
    int wineLimitS; // ... and under Wine
    bool underWine = true;
    bool oneClient = false; // exactly one host must attach
    bool mixed = true;      // runs in the mixed modes too
    bool alone = false;     // each trial again with host and peer alone, rates compared
    bool untouched = false; // the late actors leave the record's bytes as they were
};

inline ActorPlan Hosts(int count, std::vector<std::string> params = {}, long rounds = 0) {
    ActorPlan s;
    s.name = s.role = "host";
    s.count = count;
    s.side = 'w';
    s.params = std::move(params);
    s.lead = s.inHostDir = true;
    s.rounds = rounds;
    return s;
}
inline ActorPlan Actor(std::string name, std::string role, std::vector<std::string> params = {},
                       bool lead = false) {
    ActorPlan s;
    s.name = std::move(name);
    s.role = std::move(role);
    s.params = std::move(params);
    s.lead = lead;
    return s;
}

// The runs of each scenario: trials natively and under Wine (0: not under
// Wine, for the forced schedules, which only the native actor can make), and
// the time limits of the lead actors.
struct Runs {
    int trials, wineTrials, limitS, wineLimitS;
};

inline Scenario Make(const char* name, const char* proves, const char* initial,
                     std::vector<ActorPlan> actors, Runs runs, bool oneClient = false) {
    return {name,
            proves,
            initial,
            std::move(actors),
            runs.trials,
            runs.wineTrials,
            runs.limitS,
            runs.wineLimitS,
            runs.wineTrials > 0,
            oneClient};
}

inline const std::vector<Scenario>& Table() {
    static const std::vector<Scenario> table = [] {
        std::vector<Scenario> t;
        t.push_back(Make("attach-race",
                         "hosts attaching at once to a new file: exactly one client, and the "
                         "record names it",
                         "none", {Hosts(6)}, {40, 2, 60, 300}, true));
        t.push_back(Make("attach-dead",
                         "hosts attaching at once over an ended client's record: exactly one "
                         "client, and the record names it",
                         "dead", {Hosts(6)}, {40, 2, 60, 300}, true));
        t.push_back(Make("attach-stall",
                         "attach-dead with each host held 3 ms after every close of the "
                         "library (a forced schedule): exactly one client",
                         "dead", {Hosts(6, {"stall_us=3000"})}, {10, 0, 60, 0}, true));
        // Natively only: the runner's vekctl is a Linux program, and a Linux
        // program cannot tell whether a Wine process's id runs, nor a Wine
        // process a Linux one's (the two number their processes apart).
        ActorPlan late = Hosts(1);
        late.name = "late";
        late.late = true;
        t.push_back(Make("init-race",
                         "vekctl init racing hosts' attaches, then a late host: at most one "
                         "client at any moment, and the record names it",
                         "dead", {Hosts(4), Actor("init", "vekctl-init", {}, true), late},
                         {40, 0, 60, 0}));
        t.push_back(Make("own-pid",
                         "a record naming the caller's own pid, left before it attached, is "
                         "taken over",
                         "record", {Hosts(1, {"plant=1"})}, {3, 1, 30, 120}));
        t.push_back(Make("handle-stable",
                         "refused re-attaches from one thread never change the handle another "
                         "thread reads, and every one is refused",
                         "none", {Hosts(1, {"reattach=1500"})}, {3, 1, 30, 120}));
        ActorPlan counter = Actor("counter", "getset", {"setters=2", "getters=2", "ms=2000"}, true);
        counter.side = 'w';
        t.push_back(Make("counter",
                         "threads of one process Getting and Setting: its stamps strictly "
                         "increase in lock order, never repeat",
                         "record", {counter, Actor("reader", "reader")}, {5, 1, 60, 300}));
        t.push_back(Make("counter-stall",
                         "counter with the getter held 300 us after each close (a forced "
                         "schedule): stamps strictly increase, never repeat",
                         "record",
                         {Actor("counter", "getset",
                                {"setters=1", "getters=1", "ms=1500", "stall_us=300"}, true)},
                         {5, 0, 60, 0}));
        ActorPlan waiter = Actor("waiter", "waiter", {"timeout=15000"}, true);
        waiter.side = 'w';
        waiter.holder = "reader0";
        t.push_back(Make("reader-delay",
                         "a Wait for a change already there, while a read-only reader holds "
                         "the lock, returns once the reader closes (within 0.5 s) and not before",
                         "record", {Actor("reader", "hold", {"ms=100"}, true), waiter},
                         {8, 2, 60, 300}));
        ActorPlan heldWaiter = Actor("waiter", "waiter", {"timeout=15000"}, true);
        heldWaiter.side = 'w';
        heldWaiter.holder = "writer0";
        heldWaiter.params.push_back("refuse_ms=1500");
        t.push_back(Make(
            "writer-hold",
            "a Wait for a change already there while a writer holds its lock "
            "1.5 s (a Windows waiter's reads refused as long): at most 25 looks a second, and it "
            "returns after the close",
            "record", {Actor("writer", "hold", {"ms=1500", "exclusive=1"}, true), heldWaiter},
            {2, 1, 60, 300}));
        t.push_back(Make("exchange",
                         "a host (Get-then-Set requests from a worker, a polling thread) and a "
                         "peer with readers and waiters beside them: every request answered, "
                         "no Wait times out with the change there, no torn read",
                         "none",
                         {Hosts(1, {"timeout=10000", "pace_us=4000"}, 200),
                          Actor("peer", "peer", {"timeout=10000"}), Actor("reader", "reader"),
                          Actor("watcher", "watcher"), Actor("show", "vekctl-show"),
                          Actor("follow", "vekctl-watch")},
                         {3, 1, 180, 400}));
        t.push_back(Make("exchange-stall",
                         "exchange with the host's polling thread held 3 ms after each close "
                         "(a forced schedule): every request answered, no Wait times out with "
                         "the change there",
                         "none",
                         {Hosts(1, {"timeout=10000", "stall_us=3000", "pace_us=4000"}, 200),
                          Actor("peer", "peer", {"timeout=10000"})},
                         {2, 0, 300, 0}));
        t.push_back(
            Make("third-writer",
                 "host and peer beside vekctl set and set --if-sequence, waiting in "
                 "slices: every request answered, --if-sequence writes only over its "
                 "number, no torn read",
                 "none",
                 {Hosts(1, {"slice=100", "timeout=10000", "pace_us=4000"}, 150),
                  Actor("peer", "peer", {"slice=100", "timeout=10000"}), Actor("set", "vekctl-set"),
                  Actor("ifseq", "vekctl-ifseq"), Actor("reader", "reader")},
                 {2, 1, 180, 400}));
        // A host killed mid-exchange (its polling thread may hold the lock
        // at that moment), and a new host with a peer of its own started
        // while the killed one is kept by its supervisor: natively a zombie,
        // on Windows a process whose handle is held.  The killed host's peer
        // follows it and ends.  Not mixed: a native peer cannot follow a
        // host's process under Wine.
        ActorPlan killed = Hosts(1, {"timeout=5000", "pace_us=2000", "pause_at=3"}, 6);
        killed.supervised = true;
        ActorPlan orphan = Actor("peer", "peer", {"timeout=5000"});
        orphan.endsWith = "host0";
        orphan.ownerChangeEnds = true;
        ActorPlan restarted = Hosts(1, {"timeout=5000", "pace_us=2000"}, 6);
        restarted.name = "restarted";
        restarted.late = restarted.restarted = true;
        ActorPlan newPeer = Actor("newpeer", "peer", {"timeout=5000", "after=attached.restarted0"});
        newPeer.late = true;
        t.push_back(Make("restart",
                         "a host killed mid-exchange and restarted while the system keeps the "
                         "killed one: the new host attaches at once and finishes with its own "
                         "peer; the old peer ends and never answers the new host",
                         "none", {killed, orphan, restarted, newPeer}, {4, 1, 60, 300}));
        t.back().mixed = false;
        // A peer in VekCtrlWatchWaitOrEnd following its host, which ends:
        // returning from main, or killed (and kept) by its supervisor.
        ActorPlan leaving = Hosts(1, {"timeout=5000", "getter=0", "end=0", "hold=0"}, 3);
        ActorPlan follower = Actor("peer", "peer", {"timeout=5000"});
        follower.endsWith = "host0";
        t.push_back(Make("owner-exit",
                         "a peer waiting on its host learns that the host returned from main: "
                         "its Wait returns ENDED within 10 ms (bound 250 ms; Wine 1 s)",
                         "none", {leaving, follower}, {4, 1, 60, 300}));
        t.back().mixed = false;
        ActorPlan victim = Hosts(1, {"timeout=5000", "getter=0", "pause_at=2"}, 4);
        victim.supervised = true;
        t.push_back(Make("owner-killed",
                         "a peer waiting on its host learns that the host was killed (and is "
                         "kept): its Wait returns ENDED within 10 ms (bound 250 ms; Wine 1 s)",
                         "none", {victim, follower}, {4, 1, 60, 300}));
        t.back().mixed = false;
        // Observers beside an exchange: none of them may make a transfer
        // wait.  Each trial runs again with host and peer alone, and the
        // runner prints both round-trip rates.
        ActorPlan follows = Actor("follow", "vekctl-watch");
        follows.count = 3;
        t.push_back(
            Make("observers",
                 "an exchange beside three vekctl watch, vekctl show and get loops and "
                 "a VekCtrlWatchRead reader: no transfer pauses, no torn read; its rate "
                 "beside the exchange alone",
                 "none",
                 {Hosts(1, {"timeout=10000", "getter=0"}, 3000),
                  Actor("peer", "peer", {"timeout=10000"}), follows, Actor("show", "vekctl-show"),
                  Actor("get", "vekctl-get"), Actor("reader", "reader")},
                 {2, 1, 120, 400}));
        t.back().alone = true;
        // Natively only, the runner being root: a host of another user
        // (nobody) beside a running client of root's.  The file is made
        // writable for it, so that its attach reaches the owner rule.
        ActorPlan owner = Hosts(1);
        owner.name = "owner";
        ActorPlan other = Hosts(1, {"hold=0"});
        other.name = "other";
        other.late = other.refused = true;
        other.user = "nobody";
        t.push_back(Make("other-user",
                         "a host running as another user (nobody) beside root's running client: "
                         "refused with EBUSY, the record untouched",
                         "none", {owner, other}, {2, 0, 60, 0}));
        t.back().untouched = true;
        return t;
    }();
    return table;
}

} // namespace scenario
