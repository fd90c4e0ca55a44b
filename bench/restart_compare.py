#!/usr/bin/env python3
"""A host killed in the middle of its exchange and restarted: how long until
the new host has a working exchange, for each build of the C example host
and peer given, side by side in one run.

Each trial copies the build's host and peer into a fresh directory, starts
the host (which starts its peer) for many rounds, kills the host (SIGKILL)
once it has answered rounds, and restarts it at once -- while the killed
host is still a zombie (this script, its parent, reaps it only after the
restart: a supervisor that restarts before it waits), or once it is reaped --
and measures from the restart to the new host's working exchange: its three
rounds answered and its END taken (exit status 0).  Its peer and the killed
host's orphan peer are on the same file.  A restart that is refused or gets
no answer within the limit counts as "no exchange".

  restart_compare.py --build before=OLD/examples/c/bin --build after=build/examples/c/bin \\
      [--trials 5] [--limit 40] [--json FILE]
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ANSWERED = re.compile(rb"round (\d+) answered")


class Host:
    """A started host; its output read by a thread, the first answer's time kept."""

    def __init__(self, directory, rounds):
        self.start = time.monotonic()
        self.process = subprocess.Popen([os.path.join(directory, "host"), str(rounds)],
                                        cwd=directory, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.first_answer = None
        self.answers = 0
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace").rstrip())
            if ANSWERED.search(line):
                self.answers += 1
                if self.first_answer is None:
                    self.first_answer = time.monotonic()

    def wait_answers(self, count, limit):
        end = time.monotonic() + limit
        while self.answers < count and time.monotonic() < end and self.process.poll() is None:
            time.sleep(0.005)
        return self.answers >= count


def peers_in(directory):
    """Process ids of the peers running from `directory`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe == os.path.join(directory, "peer"):
            found.append(int(entry))
    return found


def trial(bin_dir, limit, zombie):
    directory = tempfile.mkdtemp(prefix="vek_restart.")
    try:
        for name in ("host", "peer"):
            shutil.copy2(os.path.join(bin_dir, name), directory)
        first = Host(directory, 40000)
        if not first.wait_answers(3, 10):
            return {"result": "the first host got no answers", "lines": first.lines[-5:]}
        os.kill(first.process.pid, signal.SIGKILL)
        if zombie:
            # Killed, not reaped: a zombie until the restart is over.
            os.waitid(os.P_PID, first.process.pid, os.WEXITED | os.WNOWAIT)
        else:
            first.process.wait()
        second = Host(directory, 3)
        try:
            status = second.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            second.process.kill()
            status = second.process.wait()
        done = time.monotonic()
        first.process.wait()
        second.reader.join()
        orphans = peers_in(directory)
        for pid in orphans:
            os.kill(pid, signal.SIGKILL)
        return {
            # A working exchange: the restarted host's three rounds all
            # answered and its END taken (exit status 0).
            "result": "exchange" if status == 0 else "no exchange",
            "seconds_to_done": done - second.start if status == 0 else None,
            "seconds_to_first_answer": (second.first_answer - second.start
                                        if second.first_answer else None),
            "second_host_status": status,
            "peers_left_running": len(orphans),
            "lines": second.lines[-2:],
        }
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", action="append", required=True, metavar="LABEL=BIN_DIR")
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--limit", type=float, default=40.0)
    parser.add_argument("--json")
    args = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in args.build]
    modes = (("a zombie", True), ("reaped", False))
    results = {(label, mode): [] for label, _ in builds for mode, _ in modes}
    for i in range(1, args.trials + 1):
        for mode, zombie in modes:
            for label, bin_dir in builds:
                print(f"trial {i}/{args.trials}: {label}, {mode}", file=sys.stderr)
                results[(label, mode)].append(trial(bin_dir, args.limit, zombie))
    print(f"\n{args.trials} trials each, taking turns; the killed host at the restart: a zombie, "
          "or reaped (its peer an orphan)")
    print("| Build | Killed host | Restarts with an exchange | Time to a working exchange "
          "(median, worst) | Peers left running |")
    print("|---|---|---|---|---|")
    for (label, mode), runs in results.items():
        times = [r["seconds_to_done"] for r in runs if r.get("seconds_to_done")]
        shown = (f"{statistics.median(times) * 1000:.0f} ms, {max(times) * 1000:.0f} ms"
                 if times else "none")
        left = sum(r.get("peers_left_running", 0) for r in runs)
        print(f"| {label} | {mode} | {len(times)} of {len(runs)} | {shown} | {left} |")
        for r in runs:
            if r["result"] != "exchange":
                print(f"|  |  | {r['result']}: {' / '.join(r.get('lines', []))} | | |")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({f"{label}, {mode}": runs for (label, mode), runs in results.items()}, f,
                      indent=2)


if __name__ == "__main__":
    main()
