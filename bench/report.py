#!/usr/bin/env python3
"""Reads the Google Benchmark JSON written by scripts/bench.sh and prints one
Markdown table of ratios (library / floor, library / SQLite) and figures."""
import json
import os
import statistics
import sys
from pathlib import Path

PLACES = ("tmpfs", "disk")


def load(path):
    with open(path) as f:
        return json.load(f)["benchmarks"]


def medians(benchmarks):
    """name -> {'time': median real time, counter: median value} over repetitions."""
    runs = {}
    for b in benchmarks:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        runs.setdefault(b["run_name"], []).append(b)
    result = {}
    for name, items in runs.items():
        # CPU time of the calling thread (system time included): an uncontended
        # transfer never blocks, and unlike wall time it does not count the
        # moments the thread waited for a CPU on a shared machine.
        entry = {"time": statistics.median(i["cpu_time"] for i in items), "runs": len(items)}
        for key in items[0]:
            if key.endswith("_per_call") or key.startswith(("share", "transfers", "round", "waited",
                                                             "gave", "other", "rss", "peak", "allocs",
                                                             "attach", "seconds")):
                entry[key] = statistics.median(i[key] for i in items)
        result[name] = entry
    return result


def short_name(run_name):
    # "PingPong/busy_poll/tmpfs/iterations:1/repeats:1/manual_time" -> "PingPong/busy_poll/tmpfs"
    return "/".join(p for p in run_name.split("/") if ":" not in p and p != "manual_time")


def fmt_ratio(x):
    return "—" if x is None else f"{x:.2f}"


def fmt_count(x):
    if x is None:
        return "—"
    return f"{x:.0f}" if abs(x - round(x)) < 0.005 else f"{x:.2f}"


def fmt_rate(x):
    if x is None:
        return "—"
    if x >= 1e6:
        return f"{x / 1e6:.2f} M/s"
    if x >= 1e3:
        return f"{x / 1e3:.0f} k/s"
    return f"{x:.1f} /s"


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "out/bench")
    transfer = medians(load(out / "transfer.json"))
    procs = {short_name(k): v for k, v in medians(load(out / "processes.json")).items()}
    memory = {short_name(k): v for k, v in medians(load(out / "memory.json")).items()}

    def time(op, who, place):
        e = transfer.get(f"{op}/{who}/{place}")
        return e["time"] if e else None

    def ratio(op, a, b, place):
        x, y = time(op, a, place), time(op, b, place)
        return x / y if x and y else None

    def counter(op, who, place, key):
        e = transfer.get(f"{op}/{who}/{place}")
        return e.get(key) if e else None

    rows = []

    def row(what, cells, target="", met=""):
        rows.append((what, *cells, target, met))

    def verdict(values, ok):
        values = [v for v in values if v is not None]
        if not values:
            return "—"
        return "yes" if all(ok(v) for v in values) else "no"

    def ratio_row(what, op, a, b, target="", ok=None):
        vals = [ratio(op, a, b, p) for p in PLACES]
        row(what, [fmt_ratio(v) for v in vals], target, verdict(vals, ok) if ok else "")

    ratio_row("Get: library / floor", "Get", "library", "floor", "≤ 1.10", lambda v: v <= 1.10)
    ratio_row("Set: library / floor", "Set", "library", "floor", "≤ 1.10", lambda v: v <= 1.10)
    ratio_row("PutCtrlRecord: library / floor", "Put", "library", "floor")
    ratio_row("InitServer: library / open+close by hand", "InitServer", "library", "floor")
    ratio_row("InitServer: library / fopen+fclose by hand", "InitServer", "library", "floor_stream")
    ratio_row("Set: library / SQLite UPDATE, kept-open connection", "Set", "library", "sqlite_kept_open",
              "< 1", lambda v: v < 1.0)
    ratio_row("Set: library / SQLite UPDATE, connection per call", "Set", "library", "sqlite_per_call",
              "≤ 0.33", lambda v: v <= 1 / 3)
    ratio_row("Get: library / SQLite SELECT, kept-open connection", "Get", "library", "sqlite_kept_open",
              "as measured")
    ratio_row("Get: library / SQLite SELECT, connection per call", "Get", "library", "sqlite_per_call",
              "as measured")

    for op in ("Get", "Set", "Put", "InitServer"):
        vals = [counter(op, "library", p, "allocs_per_call") for p in PLACES]
        if op == "InitServer":
            row("Heap allocations per call: InitServer (the FILE of fopen; fopen by hand: "
                + "/".join(fmt_count(counter(op, "floor_stream", p, "allocs_per_call")) for p in PLACES) + ")",
                [fmt_count(v) for v in vals], "stream open only", "")
        else:
            row(f"Heap allocations per call: {op}", [fmt_count(v) for v in vals], "0",
                verdict(vals, lambda v: v == 0))
    for who, label in (("sqlite_kept_open", "kept-open"), ("sqlite_per_call", "per call")):
        row(f"Heap allocations per call: SQLite {label}, SELECT / UPDATE",
            [f"{fmt_count(counter('Get', who, p, 'allocs_per_call'))} / "
             f"{fmt_count(counter('Set', who, p, 'allocs_per_call'))}" for p in PLACES])

    host = memory.get("HostMemory")
    if host:
        flat = host["peak_kib_after_100k"] <= host["peak_kib_after_1k"] * 1.01 + 64
        row("Host (attached client, file next to its executable), 100,000 transfers: "
            "peak RSS after 1,000 → after 100,000 (KiB); heap allocations in between",
            ["—", f"{host['peak_kib_after_1k']:.0f} → {host['peak_kib_after_100k']:.0f}; "
             f"{host['allocs_in_99k_transfers']:.0f}"],
            "flat, 0", "yes" if flat and host["allocs_in_99k_transfers"] == 0 else "no")

    for poll, label in (("busy_poll", "polling back to back"), ("poll_1ms", "polling every 1 ms")):
        cells = []
        for p in PLACES:
            e = procs.get(f"PingPong/{poll}/{p}")
            cells.append("—" if not e else
                         f"{e['round_trips_per_s']:.1f} /s; {fmt_count(e['waited_calls'])} calls waited")
        row(f"Two processes taking turns ({label}): round trips", cells)

    base = {p: (procs.get(f"Scaling/1/{p}") or {}).get("transfers_per_s") for p in PLACES}
    for n in (1, 2, 4, 8):
        cells = []
        for p in PLACES:
            e = procs.get(f"Scaling/{n}/{p}")
            if not e:
                cells.append("—")
                continue
            rel = f" ({e['transfers_per_s'] / base[p]:.2f}x of 1)" if base[p] else ""
            cells.append(f"{fmt_rate(e['transfers_per_s'])}{rel}; share {e['share_min']:.2f}–{e['share_max']:.2f}; "
                         f"waited {fmt_count(e['waited_calls'])}; gave up (7) {fmt_count(e['gave_up_code7'])}")
        row(f"{n} process{'es' if n > 1 else ''} doing Set/Get on one file", cells)

    reps = max((e["runs"] for e in transfer.values()), default=0)
    print(f"Ratios of median CPU time per call over {reps} interleaved repetitions "
          "(below 1: the library is faster); figures from runs of "
          f"{os.environ.get('VEK_BENCH_SECONDS', '5')} s.")
    print()
    disk = os.environ.get("VEK_BENCH_DISK_LABEL", "disk")
    print(f"| Measure | tmpfs | {disk} | Target | Met |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(str(c) for c in r) + " |")


if __name__ == "__main__":
    main()
