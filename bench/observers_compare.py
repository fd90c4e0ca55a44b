#!/usr/bin/env python3
"""The exchange beside observers, side by side in one run.

Two processes taking turns through the watch (vek_bench_watch --only watch)
on one file, for a few seconds: alone, and beside the observers an operator
runs -- three `vekctl watch`, a `vekctl show` and a `vekctl get` each run 20
times a second (`watch -n 0.05`) -- once for each vekctl given.  The runs
take turns, so that all of them share whatever else the machine is doing.
Prints one table: round trips per second, the rate as a fraction of the
exchange alone, the calls that took 0.5 s or more, and the refused lock
attempts (each one a 1000 ms pause of the exchange).

  observers_compare.py --bench build-bench/bench/vek_bench_watch \\
      --vekctl before=OLD/vekctl --vekctl after=build/tools/vekctl \\
      [--seconds 4] [--repetitions 3] [--dir DIR] [--json FILE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_FILE = "watch_bench.tmp"  # the file vek_bench_watch exchanges through
RECORD_SIZE = 1752
LOOP_PERIOD_S = 0.05


class Observers:
    """Three `vekctl watch` and two loops of one-shot reads on `path`."""

    def __init__(self, vekctl, path):
        self.vekctl, self.path = vekctl, path
        self.stop = threading.Event()
        self.watches, self.loops, self.runs = [], [], {"show": 0, "get": 0}

    def _loop(self, name, argv):
        while not self.stop.is_set():
            subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            self.runs[name] += 1
            self.stop.wait(LOOP_PERIOD_S)

    def __enter__(self):
        for _ in range(3):
            self.watches.append(subprocess.Popen([self.vekctl, "watch", self.path],
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
        for name, argv in (("show", [self.vekctl, "show", self.path]),
                           ("get", [self.vekctl, "get", self.path, "valueA", "sequence"])):
            t = threading.Thread(target=self._loop, args=(name, argv), daemon=True)
            t.start()
            self.loops.append(t)
        time.sleep(0.3)  # the watches are up before the exchange starts
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.loops:
            t.join()
        for w in self.watches:
            w.terminate()
            w.wait()


def run_exchange(bench, directory, seconds):
    out = os.path.join(directory, "exchange.json")
    subprocess.run([bench, "--only", "watch", "--seconds", str(seconds), "--dir", directory,
                    "--json", out], check=True, stderr=subprocess.DEVNULL)
    with open(out, encoding="utf-8") as f:
        return json.load(f)["ways"]["watch"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bench", required=True)
    parser.add_argument("--vekctl", action="append", default=[], metavar="LABEL=PATH",
                        required=True)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--dir")
    parser.add_argument("--json")
    args = parser.parse_args()
    tools = [tuple(item.split("=", 1)) for item in args.vekctl]
    directory = args.dir or tempfile.mkdtemp(prefix="vek_observers.")
    path = os.path.join(directory, BENCH_FILE)

    configs = [("alone", None)] + [("beside observers, vekctl " + label, tool)
                                  for label, tool in tools]
    results = {name: [] for name, _ in configs}
    for rep in range(1, args.repetitions + 1):
        for name, tool in configs:
            print(f"repetition {rep}/{args.repetitions}: {name}", file=sys.stderr)
            # The observers need the file before the exchange writes it anew
            # (in place: the same file, so the watches keep following it).
            with open(path, "wb") as f:
                f.write(bytes(RECORD_SIZE))
            if tool is None:
                results[name].append(run_exchange(args.bench, directory, args.seconds))
            else:
                with Observers(tool, path) as obs:
                    way = run_exchange(args.bench, directory, args.seconds)
                way["observer_runs"] = dict(obs.runs)
                results[name].append(way)

    alone = statistics.median(w["metrics"]["round_trips_per_s"] for w in results["alone"])
    rows = []
    for name, _ in configs:
        ways = results[name]
        rate = statistics.median(w["metrics"]["round_trips_per_s"] for w in ways)
        rows.append({
            "config": name,
            "round_trips_per_s": rate,
            "of_alone": rate / alone if alone else None,
            "waited_calls": sum(w["counters"]["waited_calls"] for w in ways),
            "refused_lock_attempts": sum(w["counters"]["refused_lock_attempts"] for w in ways),
            "calls": sum(w["counters"]["calls"] for w in ways),
            "observer_runs": [w.get("observer_runs") for w in ways],
        })
    print(f"\n{args.repetitions} x {args.seconds:g} s each, taking turns; medians of the rates")
    print("| Exchange | Round trips/s | Of alone | Calls >= 0.5 s | Refused lock attempts |")
    print("|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['config']} | {r['round_trips_per_s']:,.0f} | {r['of_alone']:.2f} | "
              f"{r['waited_calls']} of {r['calls']:,} | {r['refused_lock_attempts']} |")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"seconds": args.seconds, "repetitions": args.repetitions, "rows": rows},
                      f, indent=2)


if __name__ == "__main__":
    main()
