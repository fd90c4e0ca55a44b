// The scenario table: who acts on the control file at once, and what the
// runner checks afterwards (runner.cpp).  README.md lists it in words.
#pragma once

#include <string>
#include <vector>

namespace scenario {

// A read-only reader's close must let a waiting Wait go within this bound.
// Generous: the watch's once-a-second look is switched off in the waiters,
// so a missed close costs the Wait its whole time limit, not a second.
inline constexpr long long kReaderDelayBoundMs = 3000;

struct ActorSpec {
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
};

struct Scenario {
    const char* name;
    const char* proves;  // the invariant, in one line
    const char* initial; // the file before the start: none, dead, short, record
    std::vector<ActorSpec> actors;
    int trials;
    int wineTrials;
    int limitS;     // the lead actors' time limit natively
    int wineLimitS; // ... and under Wine
    bool underWine = true;
    bool oneClient = false; // exactly one host must attach
};

inline ActorSpec Hosts(int count, std::vector<std::string> params = {}, long rounds = 0) {
    ActorSpec s;
    s.name = s.role = "host";
    s.count = count;
    s.side = 'w';
    s.params = std::move(params);
    s.lead = s.inHostDir = true;
    s.rounds = rounds;
    return s;
}
inline ActorSpec Actor(std::string name, std::string role, std::vector<std::string> params = {},
                       bool lead = false) {
    ActorSpec s;
    s.name = std::move(name);
    s.role = std::move(role);
    s.params = std::move(params);
    s.lead = lead;
    return s;
}

inline const std::vector<Scenario>& Table() {
    static const std::vector<Scenario> table = [] {
        std::vector<Scenario> t;
        t.push_back({"attach-race",
                     "hosts attaching at once to a new file: exactly one client, and the "
                     "record names it",
                     "none",
                     {Hosts(6)},
                     40,
                     2,
                     60,
                     300});
        t.back().oneClient = true;
        t.push_back({"attach-dead",
                     "hosts attaching at once over an ended client's record: exactly one "
                     "client, and the record names it",
                     "dead",
                     {Hosts(6)},
                     40,
                     2,
                     60,
                     300});
        t.back().oneClient = true;
        {
            ActorSpec late = Hosts(1);
            late.name = "late";
            late.late = true;
            ActorSpec init = Actor("init", "vekctl-init", {}, true);
            t.push_back({"init-race",
                         "vekctl init racing hosts' attaches, then a late host: at most one "
                         "client at any moment, and the record names it",
                         "dead",
                         {Hosts(4), init, late},
                         40,
                         2,
                         60,
                         300});
        }
        t.push_back({"own-pid",
                     "a record naming the caller's own pid, left before it attached, is "
                     "taken over",
                     "record",
                     {Hosts(1, {"plant=1"})},
                     3,
                     1,
                     30,
                     120});
        t.push_back({"handle-stable",
                     "refused re-attaches from one thread never change the handle another "
                     "thread reads, and every one is refused",
                     "none",
                     {Hosts(1, {"reattach=1500"})},
                     3,
                     1,
                     30,
                     120});
        {
            ActorSpec getset =
                Actor("counter", "getset", {"setters=3", "getters=3", "ms=2000"}, true);
            getset.side = 'w';
            t.push_back({"counter",
                         "threads of one process Getting and Setting: its stamps strictly "
                         "increase in lock order, never repeat",
                         "record",
                         {getset, Actor("reader", "reader")},
                         10,
                         1,
                         60,
                         300});
        }
        {
            ActorSpec waiter = Actor("waiter", "waiter", {"timeout=15000"}, true);
            waiter.side = 'w';
            waiter.holder = "reader0";
            t.push_back({"reader-delay",
                         "a Wait for a change already there, while a read-only reader holds "
                         "the lock, returns once the reader closes (within 3 s) and not before",
                         "record",
                         {Actor("reader", "hold", {"ms=300"}, true), waiter},
                         8,
                         2,
                         60,
                         300});
        }
        t.push_back({"exchange",
                     "a host (Get-then-Set requests from a worker, a polling thread) and a "
                     "peer with readers and waiters beside them: every request answered, no "
                     "Wait times out with the change there, no torn read",
                     "none",
                     {Hosts(1, {"rounds=150", "timeout=10000"}, 150),
                      Actor("peer", "peer", {"timeout=10000"}), Actor("reader", "reader"),
                      Actor("watcher", "watcher"), Actor("show", "vekctl-show"),
                      Actor("follow", "vekctl-watch")},
                     4,
                     1,
                     120,
                     400});
        t.push_back(
            {"third-writer",
             "host and peer beside vekctl set and set --if-sequence, waiting in "
             "slices: every request answered, --if-sequence writes only over its "
             "number, no torn read",
             "none",
             {Hosts(1, {"rounds=60", "slice=100", "timeout=10000"}, 60),
              Actor("peer", "peer", {"slice=100", "timeout=10000"}), Actor("set", "vekctl-set"),
              Actor("ifseq", "vekctl-ifseq"), Actor("reader", "reader")},
             2,
             1,
             120,
             400});
        return t;
    }();
    return table;
}

} // namespace scenario
