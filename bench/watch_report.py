#!/usr/bin/env python3
"""The tables and the picture of the watch benchmark (vek_bench_watch).

    watch_report.py OUT_DIR [--plot PNG]
    watch_report.py --compare BEFORE_DIR AFTER_DIR [--labels BEFORE AFTER]

reads OUT_DIR/watch-linux.json, watch-wine64.json and watch-wine32.json (those
that exist) and the system calls counted by `strace -c -f` of two --only runs
of each way (OUT_DIR/watch-strace-WAY-N.txt, N and 2N round trips: the
difference, divided by N, leaves the start-up out), and prints Markdown: the
table of the exchange against its limit, the system calls per round trip, and
a line for the history table of bench/README.md.  With --plot it draws the
wake-up latency distribution of the watch, polling and the pipe on one
log-scale plot (matplotlib).

--compare reads the runs scripts/bench-compare.sh leaves, several per
platform (watch-linux-1.json, ...), and the strace counts of each tree, and
prints the before/after table: medians over the runs, the range after them.

The program names its ways, counters, figures and comparisons in the JSON's
"descriptions"; this report picks and arranges them.
"""
import glob
import json
import math
import os
import re
import statistics
import sys

PLATFORMS = [("linux", "Linux"), ("wine64", "Wine, 64-bit"), ("wine32", "Wine, 32-bit")]
STRACE_WAYS = ("watch", "pipe_transfers", "pipe")
# The parent's looks at the workers and the workers' sleeps between runs: so
# many per second, not per round trip (their difference between the two runs
# is noise around 0); none of them is part of an exchange.
HARNESS_CALLS = {"wait4", "clock_nanosleep"}
SHORT = {"watch": "watch", "pipe_transfers": "pipe-woken", "pipe": "pipe",
         "poll_1ms": "1 ms polling"}


def load(out):
    runs = {}
    for key, _ in PLATFORMS:
        path = os.path.join(out, f"watch-{key}.json")
        if os.path.exists(path):
            with open(path) as f:
                runs[key] = json.load(f)
    return runs


def number(value):
    if value is None:
        return "—"
    if value == "inf" or value == math.inf:
        return "∞"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def metric(run, way, key):
    w = run["ways"].get(way)
    return None if w is None else w["metrics"].get(key)


def comparison(run, key):
    c = run.get("comparisons", {}).get(key)
    return None if c is None else c["median"]


def spread(run, key, unit=""):
    """The median and the range over the repetitions: "0.81 (0.75–0.86)"."""
    c = run.get("comparisons", {}).get(key)
    if c is None or c["median"] is None:
        return "—"
    values = [v for v in c["by_repetition"] if isinstance(v, (int, float))]
    text = number(c["median"]) + unit
    if len(values) > 1:
        text += f" ({number(min(values))}–{number(max(values))})"
    return text


# --- System calls: strace -c -f -------------------------------------------


def strace_counts(path):
    """syscall -> (calls, errors) from one `strace -c` summary."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0][0].isdigit() or parts[-1] == "total":
                continue
            # % time, seconds, usecs/call, calls, [errors,] syscall
            counts[parts[-1]] = (int(parts[3]), int(parts[4]) if len(parts) == 6 else 0)
    return counts


def strace_per_round(out):
    """way -> (rounds, {syscall: (calls, errors) per round trip}) from the N and 2N runs."""
    result = {}
    for way in STRACE_WAYS:
        files = {}
        for path in glob.glob(os.path.join(out, f"watch-strace-{way}-*.txt")):
            m = re.search(r"-(\d+)\.txt$", path)
            if m:
                files[int(m.group(1))] = strace_counts(path)
        if len(files) < 2:
            continue
        low, high = min(files), max(files)
        rounds = high - low
        a, b = files[low], files[high]
        result[way] = (rounds, {name: ((b.get(name, (0, 0))[0] - a.get(name, (0, 0))[0]) / rounds,
                                       (b.get(name, (0, 0))[1] - a.get(name, (0, 0))[1]) / rounds)
                                for name in (set(a) | set(b)) - HARNESS_CALLS})
    return result


def syscalls_total(per_round, way):
    if way not in per_round:
        return None
    return sum(calls for calls, _ in per_round[way][1].values())


def strace_table(per_round):
    if not per_round:
        return ""
    ways = [w for w in STRACE_WAYS if w in per_round]
    rounds = per_round[ways[0]][0]
    names = sorted({n for w in ways for n in per_round[w][1]},
                   key=lambda n: -per_round[ways[0]][1].get(n, (0, 0))[0])
    lines = [f"System calls per round trip, both processes and the parent (`strace -c -f` of "
             f"runs of N and N + {rounds:,} round trips, the difference divided by {rounds:,}: "
             "the start-up cancels out; below 0.01 per round trip left out, and the harness's "
             "`wait4` and `clock_nanosleep` between runs):", "",
             "| System call | " + " | ".join(SHORT[w] for w in ways) +
             " | of which failed (watch) |",
             "|---|" + "---|" * (len(ways) + 1)]
    for name in names:
        cells = [per_round[w][1].get(name, (0, 0))[0] for w in ways]
        if all(abs(c) < 0.01 for c in cells):
            continue
        failed = per_round["watch"][1].get(name, (0, 0))[1] if "watch" in per_round else 0
        lines.append(f"| `{name}` | " + " | ".join(f"{c:.2f}" for c in cells) +
                     f" | {failed:.2f} |")
    lines.append("| all | " + " | ".join(f"{syscalls_total(per_round, w):.1f}" for w in ways) +
                 " | |")
    return "\n".join(lines)


# --- The table -------------------------------------------------------------------


def table(runs, per_round):
    keys = [k for k, _ in PLATFORMS if k in runs]
    rows = []

    def row(label, cell, target="", met=None):
        cells = [cell(k, runs[k]) for k in keys]
        verdict = ""
        if met is not None:
            # met: True, False, or None where the target does not apply.
            verdict = " / ".join({True: "yes", False: "NO", None: "—"}[met(k, runs[k])]
                                 for k in keys)
        rows.append(f"| {label} | " + " | ".join(cells) + f" | {target} | {verdict} |")

    def at_least(key, linux, wine=None):
        def met(k, r):
            value = comparison(r, key)
            bound = linux if k == "linux" else wine
            if bound is None:
                return None
            if value is None:
                return False
            return value == "inf" or value >= bound
        return met

    def round_trip(way):
        return lambda k, r: (f"{number(metric(r, way, 'round_trip_us_median'))} µs "
                             f"({number(metric(r, way, 'round_trips_per_s'))} /s)")

    def per_way(key, ways, unit=""):
        return lambda k, r: " / ".join(number(metric(r, w, key)) + unit for w in ways)

    d = runs[keys[0]]["descriptions"]

    def described(key, ways):
        """A row label from the program's own description of the figure."""
        what = d["metrics"][key]["what"]
        return what[0].upper() + what[1:] + ": " + " / ".join(SHORT[w] for w in ways)
    row("Round trip, woken by the watch: median (round trips per second)", round_trip("watch"))
    row("Round trip, " + d["ways"]["pipe_transfers"], round_trip("pipe_transfers"))
    row("Round trip, " + d["ways"]["pipe"], round_trip("pipe"))
    row("Two Gets and two Sets back to back in one process", round_trip("transfers"))
    row("**The limit**: pipe round trip + 2 Gets + 2 Sets (each repetition's own medians; "
        "the median of the repetitions, range)", lambda k, r: spread(r, "limit_us", " µs"))
    row("**Watch round trip as a fraction of the limit** (median of the repetitions' ratios, "
        "range)", lambda k, r: spread(r, "watch_per_limit"), "≥ 0.9 (Linux)",
        at_least("watch_per_limit", 0.9))
    row("... the same by round trips per second", lambda k, r: spread(r, "watch_per_limit_by_rate"))
    row("Pipe-woken exchange as a fraction of the limit (how near the limit a perfect waiter "
        "comes)", lambda k, r: spread(r, "pipe_transfers_per_limit"))
    row("**Watch round trip as a fraction of a pipe's** (medians)",
        lambda k, r: spread(r, "watch_per_pipe"), "≥ 0.33 (Linux)",
        at_least("watch_per_pipe", 0.33))
    row("... the same by round trips per second", lambda k, r: spread(r, "watch_per_pipe_by_rate"))
    row("**System calls per round trip**: watch / pipe-woken / pipe (`strace -c -f`)",
        lambda k, r: " / ".join(number(syscalls_total(per_round, w)) for w in STRACE_WAYS)
        if k == "linux" and per_round else "—")
    three = ("watch", "pipe_transfers", "pipe")
    row("**" + described("context_switches_per_round_trip", three) + "** (`getrusage`)",
        per_way("context_switches_per_round_trip", three))
    row(described("voluntary_switches_per_round_trip", three),
        per_way("voluntary_switches_per_round_trip", three))
    row(described("cpu_us_per_round_trip", three + ("poll_1ms",)),
        per_way("cpu_us_per_round_trip", three + ("poll_1ms",), " µs"))
    row(described("looks_per_wait", ("watch",)), per_way("looks_per_wait", ("watch",)))
    row("**watch / polling every 1 ms**, round trips per second",
        lambda k, r: spread(r, "watch_per_poll_1ms", "×"), "≥ 20× (Wine ≥ 10×)",
        at_least("watch_per_poll_1ms", 20, 10))
    row("watch / polling back to back", lambda k, r: spread(r, "watch_per_busy_poll", "×"))
    row("Round trips per second polling every 1 ms / back to back",
        per_way("round_trips_per_s", ("poll_1ms", "busy_poll"), " /s"))

    def waited(k, r):
        c = r["ways"]["watch_long"]["counters"]
        return (f"{c['waited_calls']} ({c['refused_lock_attempts']}) in "
                f"{c['round_trips']:,} round trips")
    row("**Calls that waited ≥ 0.5 s, watch, one long run** (lock attempts refused)", waited, "0",
        lambda k, r: r["ways"]["watch_long"]["counters"]["waited_calls"] == 0 and
        r["ways"]["watch"]["counters"]["waited_calls"] == 0)
    row("Calls that waited ≥ 0.5 s side by side: watch / 1 ms / back to back",
        lambda k, r: " / ".join(str(r["ways"][w]["counters"]["waited_calls"])
                                for w in ("watch", "poll_1ms", "busy_poll")))

    def latency(way):
        def cell(k, r):
            m = r["ways"][way]["metrics"]
            if m["latency_us_p50"] is None:
                return "—"
            return (f"{number(m['latency_us_p50'])} / {number(m['latency_us_p99'])} µs "
                    f"(max {number(m['latency_us_max'])})")
        return cell
    row("Wake-up latency, watch: median / p99 (Set's return → Wait's return)", latency("watch"))
    row("... polling every 1 ms (Set's return → the Get that sees it)", latency("poll_1ms"))
    row("... pipe (write's return → read's return)", latency("pipe"))
    row(described("woke_before_return", ("watch", "pipe")) + " (the reader ran first; counted "
        "above as latencies ≤ 0, left out of the picture)",
        lambda k, r: " / ".join(f"{metric(r, w, 'woke_before_return') * 100:.0f} %"
                                for w in ("watch", "pipe")))
    row("Waits that ran out of time mid-exchange (250 ms slices), all watch runs",
        lambda k, r: str(r["ways"]["watch"]["counters"]["wait_timeouts"] +
                         r["ways"]["watch_long"]["counters"]["wait_timeouts"]))

    def idle_share(r):
        idle = r["idle"]
        return idle["cpu_ms"] / 1000.0 / idle["seconds"] * 100.0 if idle["seconds"] else 0.0
    row("**Idle waiter, nothing written: wake-ups**",
        lambda k, r: f"{r['idle']['wakeups']} in {r['idle']['seconds']:.0f} s "
                     f"({number(r['idle']['wakeups'] / r['idle']['seconds'])} /s)",
        "≤ 1 /s", lambda k, r: r["idle"]["wakeups"] <= r["idle"]["seconds"] + 0.5)
    row("**Idle waiter: CPU time**",
        lambda k, r: f"{r['idle']['cpu_ms']:.2f} ms ({idle_share(r):.3f} % of a core)",
        "≤ 0.1 % (Linux)", lambda k, r: None if k != "linux" else idle_share(r) <= 0.1)
    row("Idle waiter: voluntary context switches",
        lambda k, r: "—" if r["idle"]["voluntary_switches"] is None
        else str(r["idle"]["voluntary_switches"]))

    head = "| Measure | " + " | ".join(t for k, t in PLATFORMS if k in runs) + " | Target | Met |"
    rule = "|---|" + "---|" * len(keys) + "---|---|"
    return "\n".join([head, rule] + rows)


def history_row(runs, per_round, date):
    """One line per platform for the history table of bench/README.md."""
    lines = []
    for key, title in PLATFORMS:
        if key not in runs:
            continue
        r = runs[key]
        syscalls = syscalls_total(per_round, "watch") if key == "linux" else None
        lines.append(
            f"| {date} | {title} | {number(metric(r, 'watch', 'round_trips_per_s'))} /s | "
            f"{number(metric(r, 'pipe', 'round_trips_per_s'))} /s | "
            f"{number(comparison(r, 'watch_per_limit'))} | "
            f"{number(comparison(r, 'watch_per_pipe'))} | "
            f"{number(comparison(r, 'watch_per_pipe_by_rate'))} | "
            f"{number(comparison(r, 'watch_per_poll_1ms'))}× | "
            f"{number(metric(r, 'watch', 'looks_per_wait'))} | {number(syscalls)} | "
            f"{number(metric(r, 'watch', 'context_switches_per_round_trip'))} | |")
    return "\n".join(lines)


# --- The picture ----------------------------------------------------------------

PLOT_WAYS = [("watch", "watch", "tab:blue"), ("poll_1ms", "polling every 1 ms", "tab:orange"),
             ("pipe", "pipe", "tab:green")]
# Linux and 64-bit Wine; the 32-bit Wine curves lie near the 64-bit ones and
# would only crowd the picture.
PLOT_STYLES = {"linux": "-", "wine64": "--"}


def plot(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6.2), dpi=100)
    for key, title in PLATFORMS:
        if key not in runs or key not in PLOT_STYLES:
            continue
        for way, label, colour in PLOT_WAYS:
            h = runs[key]["ways"][way]["latency_histogram"]
            counts = h["counts"]
            early = h.get("before_return", 0)
            total = sum(counts) + early
            if total == 0:
                continue
            per_decade, first = h["bins_per_decade"], h["first_edge_us"]
            edges = [first * 10 ** (i / per_decade) for i in range(len(counts) + 1)]
            shares = [c / total * 100 for c in counts]
            ax.stairs(shares, edges, color=colour, linestyle=PLOT_STYLES[key], linewidth=1.6,
                      label=f"{label} ({title}, {total:,} wake-ups, "
                            f"{early / total * 100:.0f} % before the write returned)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_ylim(bottom=0.001)
    ax.set_xlim(1, 1e7)
    ax.set_xlabel("wake-up latency, µs: one side's write returned → the other side knows\n"
                  "(wake-ups before the write returned are not drawn; their share in the legend)")
    first = runs[next(iter(runs))]["ways"]["watch"]["latency_histogram"]
    ax.set_ylabel(f"% of wake-ups per bin ({first['bins_per_decade']} bins per decade)")
    ax.set_title("Two processes taking turns: how long the answering side takes to notice")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=1)
    fig.tight_layout()
    fig.savefig(path, bbox_inches="tight")


# --- Before and after ------------------------------------------------------------


def load_runs(out):
    """platform -> [run, ...]: every watch-KEY.json and watch-KEY-N.json in OUT."""
    runs = {}
    for key, _ in PLATFORMS:
        paths = sorted(glob.glob(os.path.join(out, f"watch-{key}-*.json")))
        paths += [p for p in [os.path.join(out, f"watch-{key}.json")] if os.path.exists(p)]
        for path in paths:
            with open(path) as f:
                runs.setdefault(key, []).append(json.load(f))
    return runs


def over_runs(values, unit=""):
    """The median of the runs' figures and, for several runs, their range."""
    values = [v for v in values if isinstance(v, (int, float))]
    if not values:
        return "—"
    text = number(statistics.median(values)) + unit
    if len(values) > 1:
        text += f" ({number(min(values))}–{number(max(values))})"
    return text


def compare(before, after, per_round, labels):
    keys = [k for k, _ in PLATFORMS if k in before or k in after]
    sides = (("before", before), ("after", after))
    rows = []

    def row(label, figure, unit="", linux_only=False):
        cells = []
        for k in keys:
            if linux_only and k != "linux":
                cells.append("—")
                continue
            cells.append(" → ".join(over_runs([figure(r) for r in runs.get(k, [])], unit)
                                    for _, runs in sides))
        rows.append(f"| {label} | " + " | ".join(cells) + " |")

    def way(name, key):
        return lambda r: metric(r, name, key)

    def comp(key):
        return lambda r: comparison(r, key)
    row("Watch round trip, median", way("watch", "round_trip_us_median"), " µs")
    row("The limit: pipe round trip + 2 Gets + 2 Sets", comp("limit_us"), " µs")
    row("**Watch round trip as a fraction of the limit**", comp("watch_per_limit"))
    row("**Watch round trip as a fraction of a pipe's**", comp("watch_per_pipe"))
    row("Pipe-woken exchange as a fraction of the limit", comp("pipe_transfers_per_limit"))
    row("Watch round trips per second", way("watch", "round_trips_per_s"), " /s")
    row("**Context switches per round trip**, both processes (`getrusage`)",
        way("watch", "context_switches_per_round_trip"), linux_only=True)
    row("... of which voluntary", way("watch", "voluntary_switches_per_round_trip"),
        linux_only=True)
    row("Looks at the file per Wait", way("watch", "looks_per_wait"))
    row("CPU time per round trip, both processes", way("watch", "cpu_us_per_round_trip"), " µs")
    row("Wake-up latency, median (Set's return → Wait's return)",
        way("watch", "latency_us_p50"), " µs")
    row("Calls that waited ≥ 0.5 s", lambda r: r["ways"]["watch"]["counters"]["waited_calls"])
    calls = " → ".join(number(syscalls_total(per_round.get(side, {}), "watch"))
                       for side, _ in sides)
    rows.insert(6, "| **System calls per round trip** (`strace -c -f`) | " + calls + " |" +
                " — |" * (len(keys) - 1))
    runs_line = " ".join(f"{title}: {len(before.get(k, []))} + {len(after.get(k, []))} runs."
                         for k, title in PLATFORMS if k in keys)
    head = ("| Measure (" + " → ".join(labels) + ") | " +
            " | ".join(t for k, t in PLATFORMS if k in keys) + " |")
    rule = "|---|" + "---|" * len(keys)
    text = "\n".join([head, rule] + rows)
    text += ("\n\nMedians over the runs, which took turns (before, after, before, ...), "
             "their range in brackets. " + runs_line)
    if "before" in per_round and "after" in per_round:
        text += "\n\nSystem calls per watch round trip, before → after:\n\n"
        text += "| System call | calls | of which failed |\n|---|---|---|\n"
        names = set(per_round["before"]["watch"][1]) | set(per_round["after"]["watch"][1])

        def per(side, name):
            return per_round[side]["watch"][1].get(name, (0.0, 0.0))
        for name in sorted(names, key=lambda n: -per("before", n)[0] - per("after", n)[0]):
            b, a = per("before", name), per("after", name)
            if max(b[0], a[0]) < 0.01:
                continue
            text += (f"| `{name}` | {number(b[0])} → {number(a[0])} | "
                     f"{number(b[1])} → {number(a[1])} |\n")
    return text


def main_compare(args):
    labels = ["before", "after"]
    if "--labels" in args:
        at = args.index("--labels")
        labels = args[at + 1:at + 3]
        del args[at:at + 3]
    if len(args) != 2:
        sys.exit(__doc__)
    before, after = load_runs(args[0]), load_runs(args[1])
    if not before or not after:
        sys.exit("no watch-*.json in " + (args[0] if not before else args[1]))
    per_round = {}
    for side, out in (("before", args[0]), ("after", args[1])):
        counted = strace_per_round(out)
        if "watch" in counted:
            per_round[side] = counted
    print(compare(before, after, per_round, labels))


def main():
    args = sys.argv[1:]
    if args[:1] == ["--compare"]:
        main_compare(args[1:])
        return
    png = None
    if "--plot" in args:
        at = args.index("--plot")
        png = args[at + 1]
        del args[at:at + 2]
    if len(args) != 1:
        sys.exit(__doc__)
    out = args[0]
    runs = load(out)
    if not runs:
        sys.exit("no watch-*.json in " + out)
    per_round = strace_per_round(out)
    print(table(runs, per_round))
    print()
    for key, title in PLATFORMS:
        if key in runs:
            r = runs[key]
            label = f" ({r['label']})" if r["label"] else ""
            print(f"{title}{label}: {r['repetitions']} interleaved repetitions of "
                  f"{r['seconds_per_run']:g} s per way; clock {r['clock']}.  ", end="")
    print()
    extra = strace_table(per_round)
    if extra:
        print()
        print(extra)
    print()
    print("History row (bench/README.md):")
    print()
    date = os.environ.get("VEK_BENCH_DATE") or __import__("datetime").date.today().isoformat()
    print(history_row(runs, per_round, date))
    if png:
        plot(runs, png)
        print()
        print(f"Picture: {png}")


if __name__ == "__main__":
    main()
