#!/usr/bin/python3
"""What the run command's banner tells works as told: the console command it prints, run as
printed, answers; and the way to stop names the tray menu only where there is a tray: on the
user's display (the display this test is given, scripts/with-display) with and without a tray
host of our own, and on the run's private display, which has its own.

Each run has its own state and demo folder; every wait is bounded, and a run or tray host left
over is stopped at the end."""
import os
import re
import select
import subprocess
import sys
import tempfile
import unittest

from run_driver import REPO, STOP_SECONDS, Run, remove_stable_runtime, state_folder

BUILD = os.path.realpath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(REPO, "build")
TRAY_HOST = os.path.join(BUILD, "tests", "app", "tools", "kivo_tray_host")


class Banner(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="kivo-banner-")
        self.addCleanup(self.scratch.cleanup)
        self.addCleanup(remove_stable_runtime, state_folder(self.scratch.name))

    def start(self, **options):
        run = Run(self.scratch.name, BUILD, **options)
        self.addCleanup(run.close)
        run.wait_running(self)
        return run

    def test_the_printed_console_command_answers(self):
        run = self.start()
        text = run.text()
        printed = re.search(r"\n  Console: .*\n +(.*)\n", text)
        self.assertIsNotNone(printed, text)
        command = printed.group(1)
        # Run as printed, by a shell, with nothing on its standard input: it ends by itself.
        answer = subprocess.run(["/bin/sh", "-c", command], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(0, answer.returncode, answer.stderr)
        self.assertRegex(answer.stdout, r"^[A-Z_]+\n$", command)

    def test_the_way_to_stop_names_a_tray_only_where_there_is_one(self):
        self.assertTrue(os.environ.get("DISPLAY"), "no display given (scripts/with-display)")
        with_tray = "  Stop: press Ctrl-C here (or choose Exit in the tray menu).\n"
        without = "  Stop: press Ctrl-C here.\n"
        # The cases in this order: the tray host, once started, owns the display's tray.
        cases = [("the user's display, no tray", False, False, without),
                 ("the user's display with a tray", False, True, with_tray),
                 ("a private display", True, False, with_tray)]
        for name, private, tray, stop in cases:
            with self.subTest(display=name):
                if tray:
                    host = subprocess.Popen([TRAY_HOST], stdout=subprocess.PIPE, text=True)
                    self.addCleanup(self.stop_process, host)
                    ready, _, _ = select.select([host.stdout], [], [], 30)
                    self.assertTrue(ready and host.stdout.readline().startswith("READY"))
                run = self.start(private_display=private)
                self.assertIn("\n" + stop, run.text())
                run.close()

    @staticmethod
    def stop_process(process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
        process.stdout.close()


if __name__ == "__main__":
    unittest.main()
