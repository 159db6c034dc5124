"""Shared pieces of the benchmark scripts: a release build, the local peers,
running programs that print one JSON line, measuring a child's wall time, CPU
and peak memory, and medians over alternating rounds.

Import it from a benchmark script in bench/<name>/:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    import harness
"""

import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# A thousand requests in flight take a thousand sockets and more, past the
# 1,024 descriptors an ordinary user's programs may open by default: every
# program measured (and the peers) may open as many as the hard limit allows.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _hard != resource.RLIM_INFINITY and _soft != resource.RLIM_INFINITY and _soft < _hard:
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
PEERS = os.path.join(ROOT, "tests", "servers", "peers.py")


def build(build_dir, targets, optional=()):
    """Configures a Release tree in build_dir and builds targets, plus those of
    optional that the tree defines. Returns the optional targets that exist."""
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DDZ_BUILD_TESTS=OFF", "-DDZ_BUILD_APP=OFF",
                    "-DDZ_SANITIZE="], check=True, stdout=subprocess.DEVNULL)
    listing = subprocess.run(["cmake", "--build", build_dir, "--target", "help"],
                             check=True, capture_output=True, text=True).stdout
    known = {line.split(":")[0].strip() for line in listing.splitlines()}
    present = [t for t in optional if t in known]
    jobs = str(min(6, os.cpu_count() or 1))
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", *targets, *present],
                   check=True)
    return present


class Peers:
    """The local peers for the length of a with-block; the parsed file as .info."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="dz-bench-")
        self.file = os.path.join(self.dir, "peers.json")
        subprocess.run([PYTHON, PEERS, "start", self.file], check=True)
        with open(self.file) as f:
            self.info = json.load(f)
        return self

    def __exit__(self, *exc):
        subprocess.run([PYTHON, PEERS, "stop", self.file])
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def measure(argv, **kwargs):
    """Runs argv to its end; returns (stdout, {"seconds", "cpu_seconds", "peak_rss_kib"}).

    Peak memory comes from GNU time when it is installed: a child forked from
    this Python process would report at least Python's own peak, because the
    kernel keeps the high-water mark across exec."""
    timed = os.path.exists("/usr/bin/time")
    report = tempfile.NamedTemporaryFile(prefix="dz-bench-time-", delete=False)
    report.close()
    if timed:
        argv = ["/usr/bin/time", "-f", "%U %S %M", "-o", report.name, *argv]
    began = time.monotonic()
    try:
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, **kwargs)
        out = proc.stdout.read()
        _pid, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - began
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RuntimeError("%s failed with status %d:\n%s"
                               % (argv[0], code, out.decode(errors="replace")))
        result = {"seconds": seconds, "cpu_seconds": usage.ru_utime + usage.ru_stime,
                  "peak_rss_kib": usage.ru_maxrss}
        if timed:
            with open(report.name) as f:
                user, system, rss = f.read().split()[-3:]
            result.update(cpu_seconds=float(user) + float(system), peak_rss_kib=int(rss))
        return out.decode(), result
    finally:
        os.unlink(report.name)


def instructions_per_request(argv_for, small=2000, large=4000):
    """User-space instructions a program runs per request, counted by valgrind's
    callgrind: the difference between a run of `large` and one of `small`
    requests, divided by the difference, so start-up and exit drop out. Unlike
    time, the count hardly moves with other load on the machine. argv_for(n)
    gives the command line for n requests. None when valgrind is not installed."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        return None
    counts = []
    for n in (small, large):
        proc = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv_for(n)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise RuntimeError("%s failed under valgrind:\n%s" % (argv_for(n)[0], proc.stderr[-2000:]))
        collected = [line.split()[-1] for line in proc.stderr.splitlines() if "Collected :" in line]
        if not collected:
            raise RuntimeError("callgrind printed no count for %s" % argv_for(n)[0])
        counts.append(int(collected[-1]))
    return (counts[1] - counts[0]) / (large - small)


def compare_instructions(summary, argv_for_side):
    """With INSTRUCTIONS=1 in the environment: instructions per request of the
    "baseline" and the "library" side (argv_for_side maps each to its argv_for,
    see instructions_per_request), put into summary with their ratio; any
    further side is counted and compared with the library too. Returns rows
    for show()."""
    if os.environ.get("INSTRUCTIONS", "0") != "1":
        return []
    counts = {name: instructions_per_request(argv_for) for name, argv_for in argv_for_side.items()}
    if None in counts.values():
        print("valgrind is not installed: no instruction counts")
        return []
    rows = []
    for name in [n for n in counts if n != "library"]:
        key = "" if name == "baseline" else name + "_"
        summary["%s_instructions_per_request" % name] = counts[name]
        summary["%sinstructions_ratio" % key] = ratio(counts["library"], counts[name])
        rows.append(("%s instructions per request" % name.replace("_", " "), counts[name], ""))
        if name != "baseline":
            rows.append(("instructions ratio, %s" % name.replace("_", " "), summary["%sinstructions_ratio" % key], "x"))
    summary["library_instructions_per_request"] = counts["library"]
    rows.insert(1, ("library instructions per request", counts["library"], ""))
    rows.insert(2, ("instructions ratio", summary["instructions_ratio"], "x"))
    return rows


def json_line(out):
    """The last line of a program's output that is a JSON object."""
    for line in reversed(out.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no JSON line in the output:\n" + out)


def median_of(rows, key):
    return statistics.median(r[key] for r in rows)


def ratio(a, b):
    return a / b if b else float("nan")


def show(title, rows):
    """Prints a small table: rows of (label, value, unit)."""
    print("\n" + title)
    width = max(len(r[0]) for r in rows)
    for label, value, unit in rows:
        if isinstance(value, float):
            value = "%.3f" % value if abs(value) < 100 else "%.0f" % value
        print("  %-*s  %s %s" % (width, label, value, unit))
    sys.stdout.flush()


def run_main(main, name):
    """Runs a benchmark's main() and turns a failed step into one line and exit 1."""
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print("%s: %s" % (name, e), file=sys.stderr)
        sys.exit(1)
