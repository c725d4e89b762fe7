#!/usr/bin/python3
"""The run command wherever the clone is: with a state folder 150 characters deep (the depth at
which a runtime folder inside it left no room for the program's sockets), scripts/run says
"running" only once the program answers, and then the program answers on its console port and its
status pipe, and the run stops cleanly on SIGTERM, keeping its runtime folder (short, in /tmp, the
user's own), also when the program is still starting. A program that cannot start is told with its
reason, and "running" is never said; one that a signal ended is told with the signal.

Each run has a private display, its own state and demo folder; every wait is bounded, and a run
left over is stopped by its process group at the end."""
import os
import pwd
import signal
import socket
import stat
import sys
import tempfile
import time
import unittest

from run_driver import (DEPTH, REPO, START_SECONDS, STOP_SECONDS, Run, alive,
                        remove_stable_runtime, stable_runtime, started_by, state_folder)

BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(REPO, "build")


class RunWithADeepState(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kivo-run-")
        self.addCleanup(self.scratch.cleanup)
        self.addCleanup(remove_stable_runtime, state_folder(self.scratch.name))

    def start(self, extra_env=None, piped=False):
        run = Run(self.scratch.name, BUILD, extra_env, piped)
        self.addCleanup(run.close)
        self.assertGreaterEqual(len(run.state), DEPTH)
        return run

    def assertKept(self, runtime, run):
        """The run's runtime folder is the one kept for its state folder, still there."""
        self.assertEqual(stable_runtime(run.state), runtime, run.text())
        self.assertLessEqual(len(runtime), len("/tmp/kivo.XXXXXX"))
        st = os.lstat(runtime)
        self.assertTrue(stat.S_ISDIR(st.st_mode), "the runtime folder did not outlive the run")
        self.assertEqual((os.geteuid(), 0o700), (st.st_uid, stat.S_IMODE(st.st_mode)))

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
        self.assertKept(runtime, run)
        self.assertNotIn("kivosync ended", run.text())

    def test_stopped_while_the_program_starts(self):
        # SIGTERM while the run waits for the program to answer (with errexit on, unlike the
        # wait for the program's end): everything stops, and the runtime folder is kept all the
        # same. The signal comes once the run has said that the program started (a loaded
        # machine may take a while from the run's line before it to that).
        run = self.start()
        starting = run.wait_for_output(
            r"starting kivosync on \S+, its sockets and locks in (\S+)\n", START_SECONDS)
        self.assertIsNotNone(starting, run.text())
        started = run.wait_for_output(r"run: kivosync started \(process (\d+)\)", 60)
        self.assertIsNotNone(started, run.text())
        # The run says so once it has forked the program, which leaves the run's process group
        # only when setsid has made it a session of its own: a signal to the group before then
        # ends the program itself, and there is nothing left for the run to stop.
        program = int(started.group(1))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and alive(program) and os.getsid(program) != program:
            time.sleep(0.05)
        self.assertEqual(program, os.getsid(program), run.text())
        os.killpg(run.process.pid, signal.SIGTERM)
        self.assertEqual(143, run.process.wait(STOP_SECONDS), run.text())
        self.assertKept(starting.group(1), run)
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
        self.assertKept(runtime.group(1), run)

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

    def test_a_program_ended_by_a_signal_is_told_the_signal(self):
        # The program killed while the run waits for its end: the signal is why, not whatever
        # error line the program logged before. Its own end on SIGTERM (its exit road) is an end
        # of its own, told with its exit status, with no error line either.
        cases = [
            (signal.SIGKILL, 137, r": killed by signal 9 \(KILL\)"),
            (signal.SIGTERM, 0, r""),
        ]
        for sig, status, why in cases:
            with self.subTest(signal=sig.name):
                run = self.start()
                program = run.wait_running(self)
                os.kill(program, sig)
                self.assertEqual(status, run.process.wait(STOP_SECONDS), run.text())
                self.assertRegex(run.text(), r"\nrun: kivosync ended \(exit status %d\)%s\n"
                                 % (status, why))
                run.close()


if __name__ == "__main__":
    unittest.main()
