"""Starting and stopping the simulated phone from Python tests."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from .control import ControlClient

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNNER = os.path.join(HERE, "run_simphone.py")
PAIR_WRAPPER = os.path.join(HERE, "adb-pair-wrapper")
PYTHON = "/usr/bin/python3"
# Client variables that could point adb at another server or device.
CLEARED_ENV = ("ANDROID_ADB_SERVER_ADDRESS", "ANDROID_SERIAL", "ADB_VENDOR_KEYS", "ANDROID_SDK_HOME",
               "ANDROID_USER_HOME")


class SimPhone:
    """A running simulator with its own HOME/TMPDIR; use as a context manager."""

    def __init__(self, scenario=None, start_timeout=10):
        self.dir = tempfile.mkdtemp(prefix="simphone-")
        self.home = os.path.join(self.dir, "home")
        self.tmp = os.path.join(self.dir, "tmp")
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        self.scenario_path = os.path.join(self.dir, "scenario.json")
        with open(self.scenario_path, "w") as f:
            json.dump(scenario or {"devices": [{"serial": "SIM0001"}]}, f)
        self.control_path = os.path.join(self.dir, "control.sock")
        self.proc = subprocess.Popen(
            [PYTHON, RUNNER, "--scenario", self.scenario_path, "--control", self.control_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, close_fds=True)
        self.port = self._wait_ready(start_timeout)
        # The client takes ADB_SERVER_SOCKET over the port variable: both name this simulator,
        # and nothing of the caller's environment may point it at another server or device.
        self.adb_env = {"ADB_SERVER_SOCKET": "tcp:127.0.0.1:%d" % self.port,
                        "ANDROID_ADB_SERVER_PORT": str(self.port)}
        self.env = {k: v for k, v in os.environ.items() if k not in CLEARED_ENV}
        self.env.update(self.adb_env, HOME=self.home, TMPDIR=self.tmp)
        self.control = ControlClient(self.control_path)

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.proc.stdout], [], [], 0.1)
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                buf += chunk
                if b"\n" in buf:
                    words = buf.split(b"\n", 1)[0].split()
                    if words[:1] == [b"READY"]:
                        return int(words[1])
        self.proc.kill()
        raise RuntimeError("simphone did not start: %r" % buf)

    def call(self, op, **args):
        return self.control.call(op, **args)

    def adb(self, *args, input=None, timeout=15, adb="adb", env=None):
        return subprocess.run([adb, *args], input=input, capture_output=True, timeout=timeout,
                              env=dict(self.env, **(env or {})), stdin=None if input is not None else subprocess.DEVNULL)

    def close(self):
        try:
            self.control.call("stop")
            self.control.close()
        except Exception:
            pass
        try:
            self.proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
