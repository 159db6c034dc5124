#!/usr/bin/python3
"""peers.py leaves nothing behind: not after stop, not after a failed start, not
when a second start replaces a run, not when its record disappears."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PEERS = os.path.join(os.environ.get("DZ_SOURCE_DIR", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")), "tests", "servers", "peers.py")


def processes_using(root):
    """Live processes whose command line or working folder lies under root."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            cwd = os.readlink("/proc/%s/cwd" % entry)
        except OSError:
            continue
        if root in cmdline or cwd.startswith(root):
            found.append((int(entry), cmdline))
    return found


def wait_until(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class Lifecycle(unittest.TestCase):
    def setUp(self):
        # A private TMPDIR: whatever a run leaves behind shows up here.
        self.root = tempfile.mkdtemp(prefix="dz-peers-lifecycle-")
        self.env = dict(os.environ, TMPDIR=self.root)
        self.file = os.path.join(self.root, "state", "peers.json")

    def tearDown(self):
        self.peers("stop")
        shutil.rmtree(self.root, ignore_errors=True)

    def peers(self, command, env=None, file=None):
        return subprocess.run(["/usr/bin/python3", PEERS, command, file or self.file],
                              env=env or self.env, capture_output=True, text=True, timeout=90)

    def run_dirs(self):
        return [d for d in os.listdir(self.root) if d.startswith("dz-peers-")]

    def assert_nothing_left(self):
        self.assertTrue(wait_until(lambda: not processes_using(self.root)),
                        processes_using(self.root))
        self.assertEqual(self.run_dirs(), [])

    def test_stop_ends_every_process_and_is_idempotent(self):
        started = self.peers("start")
        self.assertEqual(started.returncode, 0, started.stderr)
        with open(self.file) as f:
            record = json.load(f)
        self.assertTrue(record["ready"])
        names = sorted(p["name"] for p in record["processes"])
        self.assertEqual(names, ["faults", "httpbin", "nginx", "watchdog", "ws"])
        self.assertGreater(len(processes_using(self.root)), len(names) - 1,
                           "workers of gunicorn and nginx should be running too")

        self.assertEqual(self.peers("stop").returncode, 0)
        self.assert_nothing_left()
        self.assertFalse(os.path.exists(self.file))
        self.assertEqual(self.peers("stop").returncode, 0, "a second stop is not an error")

    def test_failed_start_cleans_up_and_says_why(self):
        fake = os.path.join(self.root, "bin")
        os.makedirs(fake)
        with open(os.path.join(fake, "nginx"), "w") as f:
            f.write("#!/bin/sh\necho 'nginx refused on purpose' >&2\nexit 1\n")
        os.chmod(os.path.join(fake, "nginx"), 0o755)
        env = dict(self.env, PATH=fake + os.pathsep + self.env.get("PATH", ""))
        started = self.peers("start", env=env)
        self.assertNotEqual(started.returncode, 0)
        self.assertIn("nginx refused on purpose", started.stderr)
        self.assertFalse(os.path.exists(self.file))
        self.assert_nothing_left()

    def test_second_start_on_the_same_file_replaces_the_first_run(self):
        self.assertEqual(self.peers("start").returncode, 0)
        with open(self.file) as f:
            first = json.load(f)
        self.assertEqual(self.peers("start").returncode, 0)
        with open(self.file) as f:
            second = json.load(f)
        self.assertNotEqual(first["run_id"], second["run_id"])
        self.assertTrue(wait_until(lambda: not processes_using(first["tmp_dir"])))
        self.assertFalse(os.path.exists(first["tmp_dir"]))

    def test_runs_with_different_files_coexist(self):
        other = os.path.join(self.root, "state", "other.json")
        try:
            self.assertEqual(self.peers("start").returncode, 0)
            self.assertEqual(self.peers("start", file=other).returncode, 0)
            with open(self.file) as f, open(other) as g:
                a, b = json.load(f), json.load(g)
            self.assertNotEqual(a["nginx_http"], b["nginx_http"])
            self.assertEqual(self.peers("stop", file=other).returncode, 0)
            self.assertTrue(wait_until(lambda: not processes_using(b["tmp_dir"])))
            self.assertTrue(processes_using(a["tmp_dir"]), "stopping one run ended the other")
        finally:
            self.peers("stop", file=other)

    def test_watchdog_stops_the_run_when_its_record_disappears(self):
        self.assertEqual(self.peers("start").returncode, 0)
        os.unlink(self.file)
        self.assertTrue(wait_until(lambda: not processes_using(self.root), seconds=20),
                        processes_using(self.root))
        self.assertEqual(self.run_dirs(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
