#!/usr/bin/env python3
"""The table of the watch benchmark (vek_bench_watch), natively and under Wine.

    watch_report.py OUT_DIR

reads OUT_DIR/watch-linux.json, watch-wine64.json and watch-wine32.json (those
that exist) and, when present, OUT_DIR/watch-strace-watch.txt and
watch-strace-pipe.txt (`strace -c -f` of --only MODE --rounds N, N in
watch-strace-rounds.txt), and prints Markdown.
"""
import json
import os
import sys

COLUMNS = [("linux", "Linux"), ("wine64", "Wine, 64-bit"), ("wine32", "Wine, 32-bit")]


def load(out):
    runs = {}
    for key, _ in COLUMNS:
        path = os.path.join(out, f"watch-{key}.json")
        if os.path.exists(path):
            with open(path) as f:
                runs[key] = json.load(f)
    return runs


def number(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def ratio(run, a, b):
    x, y = run["ways"][a], run["ways"][b]
    if y["round_trips"] == 0:
        return None if x["round_trips"] == 0 else float("inf")
    return x["round_trips_per_s"] / y["round_trips_per_s"]


def ratio_text(run, a, b):
    value = ratio(run, a, b)
    if value is None:
        return "—"
    if value == float("inf"):
        y = run["ways"][b]
        return f"∞ (0 round trips in {y['seconds']:.0f} s)"
    return number(value) + "×"


def idle_share(run):
    idle = run["idle"]
    return idle["cpu_ms"] / 1000.0 / idle["seconds"] * 100.0 if idle["seconds"] else 0.0


def table(runs):
    keys = [k for k, _ in COLUMNS if k in runs]
    rows = []

    def row(label, cell, target="", met=None):
        cells = [cell(runs[k]) for k in keys]
        verdict = ""
        if met is not None:
            # met: True, False, or None where the target does not apply.
            verdict = " / ".join({True: "yes", False: "NO", None: "—"}[met(k, runs[k])]
                                 for k in keys)
        rows.append(f"| {label} | " + " | ".join(cells) + f" | {target} | {verdict} |")

    def rate(way):
        return lambda r: f"{number(r['ways'][way]['round_trips_per_s'])} /s"

    def latency(way):
        def cell(r):
            w = r["ways"][way]
            if not w["latency_samples"]:
                return "—"
            return (f"{number(w['latency_us_median'])} / {number(w['latency_us_p99'])} µs "
                    f"(max {number(w['latency_us_max'])})")
        return cell

    row("Round trips, woken by the watch", rate("watch"))
    row("Round trips, polling every 1 ms", rate("poll_1ms"))
    row("Round trips, polling back to back", rate("busy_poll"))
    row("Round trips, pipe between the two processes (the floor)", rate("pipe"))
    row("**watch / polling every 1 ms**", lambda r: ratio_text(r, "watch", "poll_1ms"),
        "≥ 20× (Wine ≥ 10×)",
        lambda k, r: (ratio(r, "watch", "poll_1ms") or 0) >= (20 if k == "linux" else 10))
    row("watch / polling back to back", lambda r: ratio_text(r, "watch", "busy_poll"))
    row("**watch / pipe**", lambda r: ratio_text(r, "watch", "pipe"), "≥ 0.15× (Linux)",
        lambda k, r: None if k != "linux" else (ratio(r, "watch", "pipe") or 0) >= 0.15)
    row("**Calls that waited ≥ 0.5 s, watch, one run of 10 s** (lock attempts refused)",
        lambda r: f"{r['ways']['watch_long']['waited_calls']} "
                  f"({r['ways']['watch_long']['refused_lock_attempts']}) in "
                  f"{r['ways']['watch_long']['round_trips']:,} round trips",
        "0", lambda k, r: r["ways"]["watch_long"]["waited_calls"] == 0 and
        r["ways"]["watch"]["waited_calls"] == 0)
    row("Round trips in that 10 s run", rate("watch_long"))
    row("Calls that waited ≥ 0.5 s in the side-by-side runs: watch / 1 ms / back to back",
        lambda r: " / ".join(str(r["ways"][w]["waited_calls"])
                             for w in ("watch", "poll_1ms", "busy_poll")))
    row("Wake-up latency, watch: median / p99 (Set's return → Wait's return)", latency("watch"))
    row("... polling every 1 ms (Set's return → the Get that sees it)", latency("poll_1ms"))
    row("... pipe (write's return → read's return)", latency("pipe"))
    row("Waits that ran out of time mid-exchange (250 ms slices), all watch runs",
        lambda r: str(r["ways"]["watch"]["wait_timeouts"] + r["ways"]["watch_long"]["wait_timeouts"]))
    row("Looks at the file per Wait (watch)",
        lambda r: number(r["ways"]["watch"]["looks"] / max(1, r["ways"]["watch"]["waits"])))
    row("CPU per round trip, both processes: watch / 1 ms / pipe",
        lambda r: " / ".join(f"{number(r['ways'][w]['cpu_us_per_round_trip'])} µs"
                             for w in ("watch", "poll_1ms", "pipe")))
    row("**Idle waiter, 10 s, nothing written: wake-ups**",
        lambda r: f"{r['idle']['wakeups']} ({number(r['idle']['wakeups'] / r['idle']['seconds'])} /s)",
        "≤ 1 /s", lambda k, r: r["idle"]["wakeups"] <= r["idle"]["seconds"] + 0.5)
    row("**Idle waiter: CPU time**",
        lambda r: f"{r['idle']['cpu_ms']:.2f} ms ({idle_share(r):.3f} % of a core)",
        "≤ 0.1 % (Linux)", lambda k, r: None if k != "linux" else idle_share(r) <= 0.1)
    row("Idle waiter: voluntary context switches",
        lambda r: "—" if r["idle"]["voluntary_switches"] < 0 else str(r["idle"]["voluntary_switches"]))

    head = "| Measure | " + " | ".join(t for k, t in COLUMNS if k in runs) + " | Target | Met |"
    rule = "|---|" + "---|" * len(keys) + "---|---|"
    return "\n".join([head, rule] + rows)


def strace_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0][0].isdigit() or parts[-1] == "total":
                continue
            # % time, seconds, usecs/call, calls, [errors,] syscall
            counts[parts[-1]] = (int(parts[3]), int(parts[4]) if len(parts) == 6 else 0)
    return counts


def strace_table(out):
    rounds_path = os.path.join(out, "watch-strace-rounds.txt")
    files = {w: os.path.join(out, f"watch-strace-{w}.txt") for w in ("watch", "pipe")}
    if not os.path.exists(rounds_path) or not all(os.path.exists(p) for p in files.values()):
        return ""
    with open(rounds_path) as f:
        rounds = int(f.read().split()[0])
    counts = {w: strace_counts(p) for w, p in files.items()}
    names = sorted(set(counts["watch"]) | set(counts["pipe"]),
                   key=lambda n: -counts["watch"].get(n, (0, 0))[0])
    lines = [f"System calls per round trip (`strace -c -f`, {rounds:,} round trips, both processes "
             "and the parent; calls below 0.01 per round trip, the start-up, left out):", "",
             "| System call | watch | of which failed | pipe |", "|---|---|---|---|"]
    total = {"watch": 0.0, "pipe": 0.0}
    for name in names:
        w, werr = counts["watch"].get(name, (0, 0))
        p, _ = counts["pipe"].get(name, (0, 0))
        total["watch"] += w / rounds
        total["pipe"] += p / rounds
        if w / rounds < 0.01 and p / rounds < 0.01:
            continue
        lines.append(f"| `{name}` | {w / rounds:.2f} | {werr / rounds:.2f} | {p / rounds:.2f} |")
    lines.append(f"| all | {total['watch']:.1f} | | {total['pipe']:.1f} |")
    return "\n".join(lines)


def main():
    out = sys.argv[1]
    runs = load(out)
    if not runs:
        sys.exit("no watch-*.json in " + out)
    print(table(runs))
    for key, title in COLUMNS:
        if key in runs:
            r = runs[key]
            print(f"\n{title}: {r['repetitions']} interleaved repetitions of {r['seconds_per_run']:.0f} s "
                  f"per way; clock {r['clock']}.", end="")
    print()
    extra = strace_table(out)
    if extra:
        print()
        print(extra)


if __name__ == "__main__":
    main()
