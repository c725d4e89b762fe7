#!/usr/bin/python3
"""The run command started again: a Nautilus that an earlier run started (with that run's
environment, as the program's Preferences, Restart, starts it) finds the program of the next run
with the same state folder by itself, as it finds an installed client. The Nautilus is played by
the module's stand-in (tests/shell/nautilus_stand_in.cpp), the module loaded in a process of its
own that shows one file of the demo folder. The run is stopped every way (Ctrl-C, SIGTERM, the
program killed) and started again, and each time the file shows its badge again without anything
else being done.

The runtime folder kept for the state folder (/tmp/kivo.<6 characters>) is used only when it is
the user's own directory with mode 0700: a link, a file or a folder open to others in its place is
refused with the reason, left as it is, and the run works with a fresh folder of its own, which
goes when it stops; the banner tells that a Nautilus started before cannot find this run, and
what to do.

Each run has a private display, its own state and demo folder; every wait is bounded, and what
is left over is stopped by its process group or process id at the end."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from run_driver import (REPO, STOP_SECONDS, Run, remove_stable_runtime, stable_runtime,
                        state_folder)

BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(REPO, "build")
STAND_IN = (sys.argv.pop(1) if len(sys.argv) > 1 else
            os.path.join(BUILD, "tests", "shell", "nautilus_stand_in", "kivosyncshell-testhost"))
# How long a badge may take to come: the program signs in, finds the file up to date and tells the
# file managers.
BADGE_SECONDS = 90
UP_TO_DATE = "emblems kivosync-uptodate"


class StandIn:
    """The Nautilus stand-in showing one file, started with a run's environment; its lines are
    gathered on a thread of their own."""

    def __init__(self, run, runtime, path):
        env = dict(os.environ)
        env.update({"XDG_RUNTIME_DIR": runtime,
                    "KIVOSYNC_REGISTRY_USER": os.path.join(run.state, "registry", "user"),
                    "XDG_STATE_HOME": os.path.join(run.state, "state-home")})
        self.process = subprocess.Popen([STAND_IN, "show", path, "900"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=env, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def count(self):
        with self.lock:
            return len(self.lines)

    def wait_for(self, line, after, seconds):
        """Whether the line came after the first `after` lines, within the time."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            with self.lock:
                if line in self.lines[after:]:
                    return True
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        with self.lock:
            return line in self.lines[after:]

    def text(self):
        with self.lock:
            return "\n".join(self.lines)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.reader.join(10)
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()


class RunAgain(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kivo-again-")
        self.addCleanup(self.scratch.cleanup)
        self.state = state_folder(self.scratch.name)
        self.addCleanup(remove_stable_runtime, self.state)
        self.runs = 0

    def start(self):
        self.runs += 1
        run = Run(self.scratch.name, BUILD, name="run%d" % self.runs)
        self.addCleanup(run.close)
        return run

    def test_a_nautilus_started_by_an_earlier_run_finds_the_next_one(self):
        # The badge setting on, as Preferences leaves it, before the first run.
        os.makedirs(os.path.join(self.state, "registry", "user"))
        subprocess.run([STAND_IN, "badges-on"], check=True, timeout=30,
                       env=dict(os.environ, KIVOSYNC_REGISTRY_USER=os.path.join(
                           self.state, "registry", "user")))
        run = self.start()
        run.wait_running(self)
        runtime = run.banner_value("Runtime folder")
        nautilus = StandIn(run, runtime, os.path.join(run.folder, "Welcome.txt"))
        self.addCleanup(nautilus.close)
        self.assertTrue(nautilus.wait_for(UP_TO_DATE, 0, BADGE_SECONDS),
                        nautilus.text() + "\n" + run.text())

        def interrupt(run, program):
            os.killpg(run.process.pid, signal.SIGINT)
            return 130

        def terminate(run, program):
            os.killpg(run.process.pid, signal.SIGTERM)
            return 143

        def kill_program(run, program):
            os.kill(program, signal.SIGKILL)
            return 137

        for name, stop in [("Ctrl-C", interrupt), ("the program killed", kill_program),
                           ("SIGTERM", terminate)]:
            with self.subTest(stopped=name):
                program = int(re.search(r"kivosync is running \(process (\d+)\)",
                                        run.text()).group(1))
                before = nautilus.count()
                status = stop(run, program)
                self.assertEqual(status, run.process.wait(STOP_SECONDS), run.text())
                # The badge goes with the program.
                self.assertTrue(nautilus.wait_for("emblems", before, 30),
                                nautilus.text() + "\n" + run.text())
                before = nautilus.count()
                run = self.start()
                run.wait_running(self)
                # Nothing else done: the stand-in asks only when the module tells it to.
                self.assertTrue(nautilus.wait_for(UP_TO_DATE, before, BADGE_SECONDS),
                                "no badge after the run was started again:\n" + nautilus.text()
                                + "\n" + run.text())
                self.assertEqual(runtime, run.banner_value("Runtime folder"), run.text())
        self.assertIsNone(nautilus.process.poll(), nautilus.text())
        self.assertEqual(stable_runtime(self.state), runtime)

    def test_a_runtime_folder_not_the_users_own_is_refused(self):
        stable = stable_runtime(self.state)
        elsewhere = os.path.join(self.scratch.name, "elsewhere")

        def link():
            os.mkdir(elsewhere, 0o700)
            os.symlink(elsewhere, stable)

        def file():
            with open(stable, "w") as f:
                f.write("not a folder\n")

        def open_folder():
            os.mkdir(stable)
            os.chmod(stable, 0o755)

        def others():
            os.mkdir(stable, 0o700)
            os.chown(stable, 65534, 65534)

        cases = [("a symbolic link", link, "it is a symbolic link"),
                 ("a file", file, "it is a regular file, not a directory"),
                 ("a folder open to others", open_folder, "its mode is 755, not 700")]
        if os.geteuid() == 0:
            cases.append(("another user's folder", others, "it belongs to user 65534"))
        for name, squat, why in cases:
            with self.subTest(squatted_by=name):
                try:
                    squat()
                    self.refused(stable, elsewhere, why)
                finally:
                    self.unsquat(stable, elsewhere)

    def refused(self, stable, elsewhere, why):
        """A run with the squatted folder in place."""
        before = os.lstat(stable)
        run = self.start()
        try:
            run.wait_running(self)
            text = run.text()
            self.assertIn("run: not using %s as the runtime folder: %s (it must be a "
                          "directory of your own, not a link, with mode 700); using " %
                          (stable, why), text)
            runtime = run.banner_value("Runtime folder")
            self.assertRegex(runtime, r"^/tmp/kivo\.\w{6}$")
            self.assertNotEqual(stable, runtime)
            self.assertIn("%s is not used, as %s)" % (stable, why), text)
            self.assertRegex(text, r"A Nautilus that an earlier run started cannot find this "
                             r"run \(its runtime folder\s+is a fresh one\): in Preferences, "
                             r"untick \"Show sync status badges\", tick it\s+again and press "
                             r"Restart")
            # The run works there: its program answers on its console.
            port = int(re.search(r"Console: +port (\d+) on 127", text).group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=20) as console:
                console.sendall(b"help\n")
                self.assertTrue(console.recv(4096), "the console answered nothing")
            self.assertTrue(os.path.exists(os.path.join(runtime, "kivosync")))
            os.killpg(run.process.pid, signal.SIGTERM)
            self.assertEqual(143, run.process.wait(STOP_SECONDS), run.text())
            self.assertFalse(os.path.exists(runtime), "the fresh runtime folder was kept")
            # What was in the way is left as it was.
            after = os.lstat(stable)
            self.assertEqual((before.st_ino, before.st_mode, before.st_uid),
                             (after.st_ino, after.st_mode, after.st_uid))
            if os.path.isdir(elsewhere):
                self.assertEqual([], os.listdir(elsewhere))
        finally:
            run.close()

    @staticmethod
    def unsquat(stable, elsewhere):
        if os.path.islink(stable) or os.path.isfile(stable):
            os.unlink(stable)
        elif os.path.isdir(stable):
            os.rmdir(stable)
        if os.path.isdir(elsewhere):
            os.rmdir(elsewhere)


if __name__ == "__main__":
    unittest.main()
