#!/usr/bin/python3
"""The run command wherever the clone is: with a state folder 150 characters deep (the depth at
which a runtime folder inside it left no room for the program's sockets), scripts/run says
"running" only once the program answers, and then the program answers on its console port and its
status pipe, and the run stops cleanly on SIGTERM, removing its runtime folder, also when the
program is still starting. A program that cannot start is told with its reason, and "running" is
never said.

Each run has a private display, its own state and demo folder; every wait is bounded, and a run
left over is stopped by its process group at the end."""
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(REPO, "build")
DEPTH = 150
START_SECONDS = 240
STOP_SECONDS = 60


class Run:
    """scripts/run in the background, in a process group of its own."""

    def __init__(self, scratch, extra_env=None, piped=False):
        state = os.path.join(scratch, "state")
        while len(state) < DEPTH:
            state = os.path.join(state, "a-folder-deeper")
        self.state = state
        self.folder = os.path.join(scratch, "folder")
        self.output_path = os.path.join(scratch, "run.out")
        env = dict(os.environ)
        env.update({"KIVO_BUILD": BUILD, "KIVO_RUN_STATE": state, "KIVO_RUN_XVFB": "1",
                    "KIVO_JOBS": "2"})
        env.update(extra_env or {})
        self.output = open(self.output_path, "w")
        # Piped: its output goes through a pipe that the test copies to the file until it closes
        # its end, as a reader such as head or tee that goes away.
        self.pipe = None
        stdout = self.output
        if piped:
            self.pipe, writer = os.pipe()
            stdout = writer
        self.process = subprocess.Popen(
            [os.path.join(REPO, "scripts", "run"), self.folder], stdin=subprocess.DEVNULL,
            stdout=stdout, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        if piped:
            os.close(writer)
            os.set_blocking(self.pipe, False)

    def text(self):
        if self.pipe is not None:
            try:
                data = os.read(self.pipe, 65536)
                while data:
                    self.output.write(data.decode(errors="replace"))
                    data = os.read(self.pipe, 65536)
            except BlockingIOError:
                pass
            self.output.flush()
        with open(self.output_path, errors="replace") as f:
            return f.read()

    def close_reader(self):
        """The reader of the run's output goes away."""
        self.text()
        os.close(self.pipe)
        self.pipe = None

    def wait_for_output(self, pattern, seconds):
        """The match of pattern in the run's output, or None once the run ended or time ran out."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            found = re.search(pattern, self.text())
            if found:
                return found
            if self.process.poll() is not None:
                return re.search(pattern, self.text())
            time.sleep(0.2)
        return None

    def close(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(STOP_SECONDS)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(10)
        if self.pipe is not None:
            os.close(self.pipe)
            self.pipe = None
        self.output.close()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie waiting for its parent is gone as far as running goes.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def started_by(state):
    """The processes whose command line names the run's state folder (the stand-in, the tray host,
    the notification recorder), as "pid command"."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if state in command and alive(int(pid)):
            found.append(pid + " " + command[:200])
    return found


class RunWithADeepState(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kivo-run-")
        self.addCleanup(self.scratch.cleanup)

    def start(self, extra_env=None, piped=False):
        run = Run(self.scratch.name, extra_env, piped)
        self.addCleanup(run.close)
        self.assertGreaterEqual(len(run.state), DEPTH)
        return run

    def test_starts_answers_and_stops(self):
        run = self.start()
        banner = run.wait_for_output(r"kivosync is running \(process (\d+)\) ", START_SECONDS)
        self.assertIsNotNone(banner, run.text())
        program = int(banner.group(1))
        port = int(run.wait_for_output(r"Console: +port (\d+) on 127", 5).group(1))
        # Running was said once the program answered: its console takes a command at once.
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=20) as console:
                console.sendall(b"help\n")
                self.assertTrue(console.recv(4096), "the console answered nothing")
        except OSError as e:
            self.fail("the console on port %d: %s\n%s" % (port, e, run.text()))
        runtime = run.wait_for_output(r"Runtime folder: +(\S+) \(", 5)
        self.assertIsNotNone(runtime, run.text())
        runtime = runtime.group(1)
        # The status pipe: the overlay library's question about the demo folder gets an answer.
        name = "kivosync-" + pwd.getpwuid(os.geteuid()).pw_name
        if os.environ.get("USERDOMAIN"):
            name += "-" + os.environ["USERDOMAIN"]
        pipe = os.path.join(runtime, "kivosync", name.lower())
        # The pipe's server starts beside the console's, on the program's I/O threads: a client
        # that finds it not listening yet tries again, for a bounded time.
        until = time.monotonic() + 20
        while True:
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
                client.settimeout(20)
                try:
                    client.connect(pipe)
                except (FileNotFoundError, ConnectionRefusedError) as e:
                    if time.monotonic() > until:
                        self.fail("the status pipe %s: %s\n%s" % (pipe, e, run.text()))
                    time.sleep(0.1)
                    continue
                client.send(b"D\\" + run.folder.encode() + b"?\0")
                self.assertTrue(client.recv(64), "the status pipe answered nothing")
                break
        # The program keeps its log in the deep state folder.
        self.assertTrue(os.path.isfile(os.path.join(run.state, "state-home", "kivosync",
                                                    "kivosync.log")))
        os.killpg(run.process.pid, signal.SIGTERM)
        self.assertEqual(143, run.process.wait(STOP_SECONDS), run.text())
        self.assertFalse(alive(program), "the program outlived the run")
        self.assertFalse(os.path.exists(runtime), "the runtime folder outlived the run")
        self.assertNotIn("kivosync ended", run.text())

    def test_stopped_while_the_program_starts(self):
        # SIGTERM while the run waits for the program to answer (with errexit on, unlike the
        # wait for the program's end): everything stops and the runtime folder goes all the same.
        run = self.start()
        starting = run.wait_for_output(
            r"starting kivosync on \S+, its sockets and locks in (\S+)\n", START_SECONDS)
        self.assertIsNotNone(starting, run.text())
        os.killpg(run.process.pid, signal.SIGTERM)
        self.assertEqual(143, run.process.wait(STOP_SECONDS), run.text())
        self.assertFalse(os.path.exists(starting.group(1)), "the runtime folder outlived the run")
        self.assertIn("stopping kivosync", run.text())

    def test_a_program_that_ends_after_the_reader_of_the_output_went(self):
        # scripts/run | head: the reader is gone once the banner is out; the program then ends by
        # itself. The line that would tell why cannot be written, and the run still stops all it
        # started and removes its runtime folder.
        run = self.start(piped=True)
        banner = run.wait_for_output(r"kivosync is running \(process (\d+)\) ", START_SECONDS)
        self.assertIsNotNone(banner, run.text())
        runtime = run.wait_for_output(r"Runtime folder: +(\S+) \(", 5)
        self.assertIsNotNone(runtime, run.text())
        self.assertIsNotNone(run.wait_for_output(r"Stop: press Ctrl-C", 10), run.text())
        run.close_reader()
        os.kill(int(banner.group(1)), signal.SIGTERM)
        run.process.wait(STOP_SECONDS)
        until = time.monotonic() + STOP_SECONDS
        while time.monotonic() < until and started_by(run.state):
            time.sleep(0.2)
        self.assertEqual([], started_by(run.state), "processes outlived the run")
        self.assertFalse(os.path.exists(runtime.group(1)), "the runtime folder outlived the run")

    def test_a_program_that_cannot_start_is_told_with_its_reason(self):
        # A domain name that makes the single-instance pipe's name longer than any socket path
        # can hold: the program cannot make its lock and ends at once.
        run = self.start({"USERDOMAIN": "d" * 63})
        ended = run.wait_for_output(r"run: kivosync ended \(exit status (\d+)\)(.*)\n",
                                    START_SECONDS)
        self.assertIsNotNone(ended, run.text())
        self.assertEqual(3, run.process.wait(STOP_SECONDS), run.text())
        self.assertEqual("3", ended.group(1))
        self.assertRegex(ended.group(2), r"^: kivosync: cannot make the single-instance lock "
                         r"/tmp/kivo\.\w+/kivosync/[^/]+: the socket path "
                         r"/tmp/\S+/kivosync/[^/]+ has "
                         r"\d+ bytes, more than the 107 a Unix socket address holds$")
        self.assertNotIn("kivosync is running", run.text())


if __name__ == "__main__":
    unittest.main()
