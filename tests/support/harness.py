"""What the end-to-end test scripts share: the failure a check raises, and a
private environment for the real programs a test starts (its own HOME and
XDG folders, none of the caller's session variables), every process in its
own process group, ended with its group."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

from wav_files import WavError


class Failure(Exception):
    """A check that failed: the message says what and where."""


def check(condition, message):
    if not condition:
        raise Failure(message)


class Env:
    """Folders and variables of one test run below `root`: HOME is root/home,
    with .config, .cache, .local/share and .state in it, and XDG_RUNTIME_DIR
    root/run (mode 0700). Variables whose names start with one of `drop` (and
    every XDG_, display and HOME variable) are not passed on; `extra` is
    added."""

    def __init__(self, root, args, drop=(), extra=None, step_timeout=10.0):
        self.root, self.args = root, args
        self.step_timeout = step_timeout
        self.run_dir = os.path.join(root, "run")
        self.home = os.path.join(root, "home")
        self.config = os.path.join(self.home, ".config")
        self.cache = os.path.join(self.home, ".cache")
        self.data = os.path.join(self.home, ".local", "share")
        self.state = os.path.join(self.home, ".state")
        os.makedirs(self.run_dir, mode=0o700)
        for d in (self.config, self.cache, self.data, self.state):
            os.makedirs(d, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "DISPLAY", "WAYLAND_") + tuple(drop)) and k != "HOME"}
        self.env.update({"XDG_RUNTIME_DIR": self.run_dir, "HOME": self.home, "XDG_CONFIG_HOME": self.config,
                         "XDG_CACHE_HOME": self.cache, "XDG_DATA_HOME": self.data, "XDG_STATE_HOME": self.state})
        self.env.update(extra or {})
        self.procs = []

    def start(self, name, cmd, extra_env=None, **kw):
        """Starts a process in its own group, output to root/NAME.log."""
        log = open(os.path.join(self.root, name + ".log"), "ab")
        env = dict(self.env, **(extra_env or {}))
        kw.setdefault("stdout", log)
        kw.setdefault("stderr", log)
        p = subprocess.Popen(cmd, env=env, start_new_session=True, stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        p.name = name
        self.procs.append(p)
        return p

    def run(self, cmd, timeout=None):
        """Runs a short command to its end: its output as text."""
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True,
                              timeout=self.step_timeout if timeout is None else timeout, stdin=subprocess.DEVNULL)

    def stop(self, p, sig=signal.SIGTERM, timeout=5.0):
        """Ends the process with `sig`; its group goes too. The exit status."""
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return p.wait(5)

    def stop_all(self):
        for p in reversed(self.procs):
            self.stop(p, timeout=2.0)

    def log(self, name, lines=30):
        """The last lines of root/NAME.log ("" when there is none)."""
        try:
            with open(os.path.join(self.root, name + ".log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


def run_in_work_folder(test, args, prefix, limit=None):
    """`test(args, root)` in a new temporary folder named with `prefix`,
    removed afterwards unless `args.keep`; with `limit`, ended after that many
    seconds. 0 when it passes, 1 with the failure printed."""
    if limit is not None:
        def too_long(signum, frame):
            raise Failure(f"the test ran longer than {limit} s")
        signal.signal(signal.SIGALRM, too_long)
        signal.alarm(limit)
    root = tempfile.mkdtemp(prefix=prefix)
    try:
        test(args, root)
    except (Failure, WavError, subprocess.TimeoutExpired, OSError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        print(f"(work folder: {root})" if args.keep else "(rerun with --keep to look at the work folder)",
              file=sys.stderr)
        return 1
    finally:
        if limit is not None:
            signal.alarm(0)
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    if args.keep:
        print(f"work folder: {root}")
    return 0
