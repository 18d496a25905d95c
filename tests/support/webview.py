#!/usr/bin/python3
"""The real web view under Xvfb for the Python tests and benchmarks, driven through WebKitWebDriver.

Display starts Xvfb on a display number it picks itself with a private session bus and
accessibility bus; Profile is a private home whose environment is built from the display's; Driver is a WebDriver session that starts
the program EXE (MAVRIKON_EXE unless a caller sets it) in its own window. use_phone points a
profile at the simulated phone as its only adb server, open_page and wait_started wait for a run
to be usable, end_run takes it all down again; session does all of it for one run (the
benchmarks), call runs a page function and gives its value. wait_for waits for what will come,
bounded only by a hang guard; main runs a suite, or one part of it when ctest splits it.
"""
import base64
import contextlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "simphone"))
from simphone.harness import SimPhone  # noqa: E402

EXE = os.environ.get("MAVRIKON_EXE", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir())
IDENTIFIER = "com.quarnix.app"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A wait is for something that will come: on a loaded machine a paint or a decoded frame may
# take any time, so the figure a caller names is no deadline. A wait ends when its condition
# holds, at once when the predicate raises (a program that has gone answers nothing), and
# otherwise only at the hang guard: the longer of the caller's figure and HANG_GUARD seconds.
HANG_GUARD = 240


def wait_for(predicate, timeout, what):
    limit = max(timeout, HANG_GUARD)
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("no %s within %d s" % (what, limit))
        time.sleep(0.05)


class Display:
    """Xvfb on a display it picks itself, with a session bus, an accessibility bus and an adb
    server of its own: a simulated phone with no devices, so a run that was given no phone finds
    none rather than a server (and a cable) of the machine's.

    Nothing of the caller's environment reaches the buses: the accessibility bus's launcher puts
    its socket under its runtime folder, named by its display, so two displays with the caller's
    folder and display would share one socket. `env` is the environment for programs on this
    display (the program's profile and the tests' accessibility helpers start from it)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="mavrikon-display-")
        runtime = os.path.join(self.root, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.root,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "en_US.UTF-8",
            "TZ": "UTC",
        }
        self.xvfb = self.bus = self.no_phone = None
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(w,), env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.env["DISPLAY"] = self.name
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile",
             "--address=unix:path=" + os.path.join(self.root, "bus")],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.bus.stdout.readline().strip()
        if not self.bus_address:
            raise RuntimeError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        # The session bus starts the accessibility bus's launcher on this first request, with
        # the environment above; its address is handed on so nobody looks for it elsewhere.
        answer = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=HANG_GUARD)
        self.accessibility_address = answer.stdout.strip()
        if answer.returncode != 0 or not self.accessibility_address.startswith("unix:"):
            raise RuntimeError("the accessibility bus did not start: " + (answer.stderr or answer.stdout).strip())
        self.env["AT_SPI_BUS_ADDRESS"] = self.accessibility_address
        self.no_phone = SimPhone({"devices": []})
        self.env.update(self.no_phone.adb_env)

    def close(self):
        if self.no_phone:
            self.no_phone.close()
        # The accessibility bus's launcher ends with the session bus it serves.
        for p in (self.bus, self.xvfb):
            if p is None:
                continue
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.bus:
            self.bus.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=HANG_GUARD)


class Profile:
    """A private home for one or more runs of the program."""

    def __init__(self, display):
        self.root = tempfile.mkdtemp(prefix="mavrikon-shell-")
        self.home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(display.env)
        self.env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "TMPDIR": self.root,
            "MAVRIKON_TEST_AUTOMATION": "1",
        })
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        self.env["QUARNIX_DATA_DIR"] = self.data_dir
        self.log_path = os.path.join(self.data_dir, "logs", "Mavrikon.log")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


# WebKitWebDriver picks the port of the program's inspector server itself; beside other suites
# that port can be taken before the program binds it, and the session then never starts.
INSPECTOR_CLASH = "Failed to start remote inspector server"


class Driver:
    """A WebDriver session on the program's own window."""

    def __init__(self, profile):
        # Only a clash over the inspector's port is tried again, with a driver and a program of
        # its own; any other failure to start is the program's.
        for _ in range(3):
            if self._start(profile):
                break
            seen = self.what_was_there(profile)
            self.close()
            kill_program(profile)
        else:
            raise AssertionError("no WebDriver session: the program's inspector never got its port\n" + seen)
        # A page call ends when its script does; the driver's own limit is the hang guard.
        self.request("POST", self.path("/timeouts"), {"script": HANG_GUARD * 1000})

    def _start(self, profile):
        """Starts a driver and asks it for a session; False when the program's inspector could
        not take its port."""
        self.port = free_port()
        self.errors = open(os.path.join(profile.root, "driver.log"), "w")
        self.proc = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=profile.env,
                                     stdout=self.errors, stderr=subprocess.STDOUT)
        wait_for(self._listening, 10, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": EXE, "args": []}}}}
        self.session_requested_at = time.monotonic()  # the driver starts the program now
        # The driver answers once the program's window is up: on a loaded machine that start may
        # take any time, so only the hang guard bounds it.
        answer = {}

        def ask():
            try:
                answer["value"] = self.request("POST", "/session", caps, timeout=HANG_GUARD)
            except BaseException as e:
                answer["error"] = e

        asking = threading.Thread(target=ask, daemon=True)
        asking.start()
        while asking.is_alive():
            asking.join(0.5)
            if asking.is_alive() and self._inspector_clashed(profile):
                return False
        if "error" in answer:
            raise AssertionError("no WebDriver session: %s\n%s" % (answer["error"], self.what_was_there(profile))) \
                from answer["error"]
        self.session = answer["value"]["sessionId"]
        return True

    def _inspector_clashed(self, profile):
        self.errors.flush()
        with open(os.path.join(profile.root, "driver.log"), errors="replace") as f:
            return INSPECTOR_CLASH in f.read()

    def what_was_there(self, profile):
        """The driver's log, the end of the program's log and the profile's processes, for a
        session that did not start."""
        self.errors.flush()
        with open(os.path.join(profile.root, "driver.log"), errors="replace") as f:
            driver = f.read()[-4000:]
        program = "\n".join(profile.log().splitlines()[-40:])
        return "driver log:\n%s\nprogram log (end):\n%s\nprocesses of the profile:\n%s" % (
            driver, program, "\n".join(profile_processes(profile)))

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.2):
                return True
        except OSError:
            return False

    def path(self, rest):
        return "/session/" + self.session + rest

    def request(self, method, path, body=None, timeout=HANG_GUARD + 30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read(64 << 20) or b"null").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read(65536).decode(errors="replace")))

    def run(self, script, *args):
        """Runs an async function body; `done(value)` is its last argument."""
        return self.request("POST", self.path("/execute/async"), {"script": script, "args": list(args)})

    def eval(self, expression):
        # The driver at times answers a script that ran while the page was redrawing with "Could
        # not parse script result"; the same script asked again answers. Any other error, or one
        # that stays, is the page's.
        for attempt in range(3):
            try:
                return self.request("POST", self.path("/execute/sync"), {"script": "return " + expression, "args": []})
            except AssertionError as e:
                if "Could not parse script result" not in str(e) or attempt == 2:
                    raise
                time.sleep(0.2)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.errors.close()


def profile_processes(profile):
    """"pid state name" of every process that runs with the profile's home."""
    found = []
    for entry in sorted(os.listdir("/proc"), key=lambda e: int(e) if e.isdigit() else 0):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("HOME=" + profile.home).encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            found.append("%s %s %s" % (entry, stat[stat.rindex(")") + 2], name))
        except (OSError, ValueError):
            continue
    return found


def app_pid(profile):
    """The program's process id, found by its environment's private home."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/exe" % entry, "rb"):
                pass
            exe = os.readlink("/proc/%s/exe" % entry)
            if os.path.realpath(exe) != os.path.realpath(EXE):
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if ("HOME=" + profile.home).encode() in f.read().split(b"\0"):
                    return int(entry)
        except OSError:
            continue
    return None


def wait_exit(pid, timeout):
    """Waits for a process that is not our child to go away; its code comes from the log."""
    def gone():
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().split()[2] == "Z"
        except OSError:
            return True
    wait_for(gone, timeout, "process %d to end" % pid)


CALL = """
const done = arguments[arguments.length - 1];
(async () => { %s })().then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));
"""


def use_phone(profile, phone, serial=None, scrcpy_server=False):
    """Makes the simulated phone the profile's only adb server; with scrcpy_server, a server file
    for the live screen (the phone plays the server itself, so its content does not matter)."""
    for name in ("ADB_SERVER_SOCKET", "ANDROID_SERIAL", "ADB_VENDOR_KEYS"):
        profile.env.pop(name, None)
    profile.env.update(phone.adb_env)
    if serial:
        profile.env["ADB_DEVICE"] = serial
    if scrcpy_server:
        server = os.path.join(profile.root, "scrcpy-server-v3.3.4")
        with open(server, "wb") as f:
            f.write(b"server")
        profile.env["QUARNIX_SCRCPY_SERVER"] = server


def open_page(profile, what="the start page"):
    """A WebDriver session on a fresh run of EXE, once its page has loaded."""
    driver = Driver(profile)
    try:
        wait_for(lambda: driver.eval("document.readyState") == "complete", 20, what)
    except BaseException:
        driver.close()  # the caller's end_run still finds the program by its profile
        raise
    return driver


def wait_started(profile):
    """Waits for the program's log line that ends its set-up."""
    wait_for(lambda: "Mavrikon 1.31.0+0 started" in profile.log(), 20, "the end of the setup")


def end_run(profile, driver=None):
    """Ends the WebDriver session and the program it started, and removes the profile."""
    if driver:
        driver.close()
    kill_program(profile)
    profile.close()


def kill_program(profile):
    """Ends the program the profile's driver started, if it still runs."""
    pid = app_pid(profile)
    if pid:
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def call(driver, body, *args):
    """Runs an async function body in the page (CALL) and gives its value; a rejection fails."""
    answer = driver.run(CALL % body, *args)
    if "ok" not in answer:
        raise AssertionError("page call failed: %s" % answer.get("err", answer))
    return answer["ok"]


@contextlib.contextmanager
def session(exe, phone=None, serial=None, started=False, what="the page"):
    """A display of its own and one run of `exe` under WebDriver in a fresh profile, pointed at
    `phone` when one is given, once its page has loaded (and its set-up ended, with `started`).
    Gives (profile, driver); leaving ends the run, the profile and the display."""
    global EXE
    EXE = exe
    display = Display()
    profile = Profile(display)
    driver = None
    try:
        if phone:
            use_phone(profile, phone, serial)
        driver = open_page(profile, what)
        if started:
            wait_started(profile)
        yield profile, driver
    finally:
        end_run(profile, driver)
        display.close()


def page_picture(driver, name):
    """The page as the web view painted it, kept as NAME in MAVRIKON_TEST_OUT (when set)."""
    out = os.environ.get("MAVRIKON_TEST_OUT", "")
    if not out:
        return
    os.makedirs(out, exist_ok=True)
    # The web view's snapshot is its last painted frame: two frames after the change it shows
    # the page as it now stands, not as it was first drawn.
    call(driver, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    data = driver.request("GET", driver.path("/screenshot"))
    with open(os.path.join(out, name), "wb") as f:
        f.write(base64.b64decode(data))


def main():
    """unittest.main for a window suite that ctest may run in parts: with MAVRIKON_SHARD="k/n"
    the k-th part (from 1) runs every n-th case, so each part's own time limit covers a share
    of a suite that starts the program many times; without it every case runs."""
    shard = os.environ.get("MAVRIKON_SHARD", "")
    if not shard:
        unittest.main(verbosity=2)
        return
    k, n = (int(x) for x in shard.split("/"))

    def cases(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from cases(item)
            else:
                yield item
    every = list(cases(unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])))
    picked = unittest.TestSuite(c for i, c in enumerate(every) if i % n == k - 1)
    result = unittest.TextTestRunner(verbosity=2).run(picked)
    sys.exit(0 if result.wasSuccessful() else 1)
