#!/usr/bin/python3
"""The window tests' displays: each has its own session bus and accessibility bus, whatever
the caller's environment holds, so window tests can run side by side."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import webview  # noqa: E402

# What a caller's session could hand down: one runtime folder and display for everyone.
SHARED = tempfile.mkdtemp(prefix="mavrikon-caller-")
CALLER = {
    "DISPLAY": ":77",
    "XDG_RUNTIME_DIR": SHARED,
    "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(SHARED, "caller-bus"),
    "AT_SPI_BUS_ADDRESS": "unix:path=" + os.path.join(SHARED, "caller-at-spi"),
}


def bus_names(env, address):
    """The names on a bus, asked through the given environment."""
    r = subprocess.run(["dbus-send", "--bus=" + address, "--print-reply=literal", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("bus %s did not answer: %s" % (address, r.stderr))
    return r.stdout.split()


class DisplayTest(unittest.TestCase):
    def setUp(self):
        saved = {k: os.environ.get(k) for k in CALLER}
        os.environ.update(CALLER)

        def restore():
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.addCleanup(restore)

    def test_displays_side_by_side_have_buses_of_their_own(self):
        displays = []
        self.addCleanup(lambda: [d.close() for d in displays])
        for _ in range(2):
            displays.append(webview.Display())
        first, second = displays
        self.assertNotEqual(first.name, second.name)
        self.assertNotEqual(first.bus_address, second.bus_address)
        self.assertNotEqual(first.accessibility_address, second.accessibility_address)
        for d in displays:
            for name, value in CALLER.items():
                self.assertNotEqual(d.env.get(name), value, name)
            self.assertIn(d.root, d.accessibility_address)
            # The session bus knows its own accessibility launcher, and that bus answers.
            self.assertIn("org.a11y.Bus", bus_names(d.env, d.bus_address))
            bus_names(d.env, d.accessibility_address)
            profile = webview.Profile(d)
            self.addCleanup(profile.close)
            for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
                self.assertEqual(profile.env[name], d.env[name], name)

    def test_closing_a_display_ends_its_buses(self):
        d = webview.Display()
        d.close()

        def left():
            found = []
            for entry in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if d.root.encode() in f.read():
                            found.append(entry)
                except OSError:
                    pass
            return found
        webview.wait_for(lambda: not left(), 20, "the buses of %s to end (%s left)" % (d.name, left()))


# A suite of five cases that each print their name, for the parts ctest splits a suite into.
PARTED = """
import os, sys, unittest
sys.path.insert(0, %r)
import webview
class A(unittest.TestCase):
    def test_1(self): print('ran 1')
    def test_2(self): print('ran 2')
    def test_3(self): print('ran 3')
class B(unittest.TestCase):
    def test_4(self): print('ran 4')
    def test_5(self): print('ran 5')
webview.main()
"""


class HarnessTest(unittest.TestCase):
    def test_the_parts_of_a_suite_run_each_case_once(self):
        script = PARTED % os.path.dirname(webview.__file__)
        for parts in (1, 2, 3, 7):
            ran = []
            for k in range(1, parts + 1):
                env = dict(os.environ, MAVRIKON_SHARD="%d/%d" % (k, parts))
                r = subprocess.run([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout)
                ran += re.findall(r"ran \d", r.stdout)
            self.assertEqual(sorted(ran), ["ran %d" % i for i in range(1, 6)], parts)

    def test_a_wait_outlasts_its_callers_figure_and_ends_when_the_predicate_fails(self):
        started = time.monotonic()
        # Comes after twice the figure the caller named: still no hang.
        self.assertEqual(webview.wait_for(lambda: time.monotonic() - started > 1.0 and "came", 0.5, "it"), "came")

        def gone():
            raise ConnectionRefusedError("the program has gone")
        started = time.monotonic()
        with self.assertRaises(ConnectionRefusedError):
            webview.wait_for(gone, 20, "an answer")
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
