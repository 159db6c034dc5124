#!/usr/bin/python3
"""CPU time and context switches of each thread of a benchmark program.

  bench/threadcpu.py PROGRAM ARG...

Runs the program, samples /proc/PID/task/*/{stat,status} every 20 ms while it
runs, and prints the program's own output followed by one JSON line:

  {"threadcpu": {"wall_seconds": w, "threads": [{"tid": t, "name": n,
   "cpu_seconds": c, "voluntary_switches": v, "involuntary_switches": i}, ...],
   "busiest_share": s}}

Threads are listed busiest first; "busiest_share" is the busiest thread's CPU
time over the wall time (the program's own "seconds" when its JSON line has
one, else the time the program ran). For bench_requests the busiest thread is
the URL session's transfer thread, so the share says how much of the run it
was busy. Each thread's figures are those of the last sample, taken at most
20 ms before it ended; a thread that lived less than that may be missing.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def sample(pid, seen):
    """Reads every thread of pid into seen (tid -> figures); gone threads keep their last."""
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        except OSError:
            continue
        # The name is in parentheses and may hold spaces; the fields follow the last one.
        fields = stat[stat.rindex(")") + 2:].split()
        seen[tid] = {"tid": int(tid), "name": stat[stat.index("(") + 1:stat.rindex(")")],
                     "cpu_seconds": (int(fields[11]) + int(fields[12])) / TICKS,
                     "voluntary_switches": int(status["voluntary_ctxt_switches"]),
                     "involuntary_switches": int(status["nonvoluntary_ctxt_switches"])}


def main(argv):
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    seen = {}
    start = time.monotonic()
    # The output goes to a file, not a pipe: a program that writes much while
    # it runs would otherwise wait for a reader that only reads at the end.
    with tempfile.TemporaryFile(mode="w+") as output:
        child = subprocess.Popen(argv, stdout=output, text=True)
        while child.poll() is None:
            sample(child.pid, seen)
            time.sleep(0.02)
        wall = time.monotonic() - start
        output.seek(0)
        out = output.read()
    sys.stdout.write(out)
    for line in out.splitlines():
        if line.startswith("{"):
            wall = json.loads(line).get("seconds", wall)
            break
    threads = sorted(seen.values(), key=lambda t: -t["cpu_seconds"])
    share = threads[0]["cpu_seconds"] / wall if threads and wall > 0 else 0.0
    print(json.dumps({"threadcpu": {"wall_seconds": wall, "threads": threads, "busiest_share": share}}))
    return child.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
