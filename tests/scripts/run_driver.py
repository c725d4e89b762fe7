"""scripts/run as the tests of the run command drive it: in the background, in a process group of
its own, with its own state and demo folder below a scratch folder, its output in a file; and what
they look at of the processes it leaves. Every wait is bounded."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPTH = 150
START_SECONDS = 240
STOP_SECONDS = 60


def state_folder(scratch):
    """The run's state folder below the scratch folder, DEPTH characters deep."""
    state = os.path.join(scratch, "state")
    while len(state) < DEPTH:
        state = os.path.join(state, "a-folder-deeper")
    return state


class Run:
    """scripts/run in the background, in a process group of its own. A run again with the same
    scratch folder has the same state and demo folder; name tells the output files apart. Without
    private_display the run uses the display of the environment (DISPLAY in extra_env)."""

    def __init__(self, scratch, build, extra_env=None, piped=False, name="run",
                 private_display=True):
        self.state = state_folder(scratch)
        self.folder = os.path.join(scratch, "folder")
        self.output_path = os.path.join(scratch, name + ".out")
        env = dict(os.environ)
        env.update({"KIVO_BUILD": build, "KIVO_RUN_STATE": self.state, "KIVO_JOBS": "2",
                    "KIVO_RUN_XVFB": "1" if private_display else "0"})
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

    def wait_running(self, test):
        """The program's process id once the banner says it runs; fails the test otherwise."""
        banner = self.wait_for_output(r"kivosync is running \(process (\d+)\) ", START_SECONDS)
        test.assertIsNotNone(banner, self.text())
        test.assertIsNotNone(self.wait_for_output(r"\n  Stop: .*\n", 10), self.text())
        return int(banner.group(1))

    def banner_value(self, name):
        """The first word after "name:" in the banner (the runtime folder, say)."""
        found = re.search(r"\n  %s: +(\S+)" % re.escape(name), self.text())
        return found.group(1) if found else None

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


def stable_runtime(state):
    """The runtime folder the run keeps for this user and state folder."""
    key = "%d:%s" % (os.geteuid(), os.path.realpath(state))
    return "/tmp/kivo." + hashlib.sha256(key.encode()).hexdigest()[:6]


def remove_stable_runtime(state):
    """What a test's runs kept in /tmp goes with the test (not a link or file put in its place)."""
    path = stable_runtime(state)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
