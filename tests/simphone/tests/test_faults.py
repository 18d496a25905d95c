"""Injected faults surface through the real client the way a failing phone's would."""
import gzip
import os
import subprocess
import time
import zlib

from common import SAVE, PhoneTest, phone


class Faults(PhoneTest):
    scenario = {"devices": [phone(files={SAVE: {"text": "x" * 1000}})]}

    def setUp(self):
        self.sim.call("clear_faults")
        self.sim.call("update", set={"state": "device"})

    def fault(self, **desc):
        self.sim.call("fault", fault=desc)

    def test_delay_past_the_callers_limit_then_normal_again(self):
        self.fault(kind="delay", match=r"^getprop", seconds=6, times=1)
        start = time.monotonic()
        with self.assertRaises(subprocess.TimeoutExpired):
            self.sh("getprop", "ro.product.model", timeout=0.5)
        self.assertLess(time.monotonic() - start, 5)  # the caller's limit ended it, not the delay
        r = self.sh("getprop", "ro.product.model")
        self.assertEqual(r.stdout, b"SM G998B\n")
        self.assertEqual(self.sim.call("faults")[0]["hits"], 1)

    def test_non_zero_exit_with_stderr(self):
        self.fault(kind="exit", match="^wm size$", code=5, stderr="cmd: Failure calling service window")
        r = self.sh("wm", "size")
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"cmd: Failure calling service window")
        self.assertEqual(self.sh("wm", "density").returncode, 0)  # other commands untouched

    def test_garbage_and_truncated_capture(self):
        self.fault(kind="garbage", match=r"screencap -p", times=1)
        png = self.adb("-s", "R58N123ABC", "exec-out", "screencap", "-p").stdout
        self.assertFalse(png.startswith(b"\x89PNG"))
        self.assertGreater(len(png), 0)
        self.fault(kind="truncate", match=r"gzip", bytes=500, times=1)
        r = self.adb("-s", "R58N123ABC", "exec-out", "screencap | gzip -1")
        self.assertEqual(len(r.stdout), 500)
        self.assertEqual(r.stdout[:3], b"\x1f\x8b\x08")
        with self.assertRaises((EOFError, zlib.error)):
            gzip.decompress(r.stdout)
        self.fault(kind="garbage", match=r"^dumpsys window$", data="mCurrentFocus=null\n", times=1)
        self.assertEqual(self.sh("dumpsys", "window").stdout, b"mCurrentFocus=null\n")

    def test_text_before_the_output_and_line_ending_damage(self):
        self.fault(kind="prefix", match=r"screencap -p", times=1)
        out = self.adb("-s", "R58N123ABC", "exec-out", "screencap", "-p").stdout
        self.assertTrue(out.startswith(b"WARNING: linker:"))
        self.assertEqual(out.index(b"\x89PNG"), len(b"WARNING: linker: unused DT entry\n"))
        self.fault(kind="crlf", match=r"screencap -p", times=1)
        out = self.sh("-T", "screencap", "-p").stdout
        self.assertTrue(out.startswith(b"\x89PNG\r\r\n\x1a\r\n"))

    def test_dropped_connection_fails_the_shell_command(self):
        self.fault(kind="drop", match=r"^ps", times=1)
        r = self.sh("ps", "-A")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")

    def test_device_going_offline(self):
        self.fault(kind="offline", match=r"^input", times=1)
        r = self.sh("input", "tap", "1", "2")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("offline", self.adb("devices").stdout.decode())
        r = self.sh("true")
        self.assertIn("device offline", r.stderr.decode())

    def test_host_request_failure(self):
        self.fault(kind="fail", match=r"^host:devices", stderr="simulated server trouble", times=1)
        r = self.adb("devices", "-l")
        self.assertEqual(r.returncode, 1)
        self.assertIn("simulated server trouble", r.stderr.decode())
        self.assertEqual(self.adb("devices", "-l").returncode, 0)

    def test_pull_failures(self):
        dest = os.path.join(self.sim.tmp, "pulled")
        self.fault(kind="fail", match=r"^pull ", stderr="remote read failed: I/O error", times=1)
        r = self.adb("-s", "R58N123ABC", "pull", SAVE, dest)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("I/O error", (r.stdout + r.stderr).decode())
        self.fault(kind="delay", match=r"^pull ", seconds=3, times=1)
        with self.assertRaises(subprocess.TimeoutExpired):
            self.adb("-s", "R58N123ABC", "pull", SAVE, dest, timeout=0.5)
        self.fault(kind="drop", match=r"^pull ", times=1)
        r = self.adb("-s", "R58N123ABC", "pull", SAVE, dest)
        self.assertNotEqual(r.returncode, 0)

    def test_fault_limited_to_one_serial(self):
        self.sim.call("add_device", device={"serial": "emulator-5554"})
        try:
            self.fault(kind="exit", match="", serial="emulator-5554", code=9)
            self.assertEqual(self.sh("true", serial="emulator-5554").returncode, 9)
            self.assertEqual(self.sh("true").returncode, 0)
        finally:
            self.sim.call("remove_device", serial="emulator-5554")

    def held_one(self, *args):
        """A client whose command the phone holds, once it holds it."""
        count = len(self.sim.call("held"))
        proc = subprocess.Popen(["adb", "-s", "R58N123ABC", *args], env=self.sim.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while len(self.sim.call("held")) == count and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.sim.call("held")), count + 1)
        return proc

    def test_killed_server_cuts_what_runs_refuses_the_rest_and_comes_back_on_new_transports(self):
        before = self.sim.call("state")["transport_id"]
        self.fault(kind="hold", match=r"^input tap", times=1)
        tap = self.held_one("shell", "input", "tap", "5", "6")
        self.fault(kind="hold", match=r"^pull ", times=1)
        pull = self.held_one("pull", SAVE, os.path.join(self.sim.tmp, "cut"))
        try:
            self.sim.call("server_down")
            for proc in (tap, pull):
                proc.communicate(timeout=10)
                self.assertNotEqual(proc.returncode, 0)
            r = self.adb("devices", "-l")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("protocol fault", r.stderr.decode())
            # The tap whose client was cut can still reach the phone.
            self.sim.call("release", go=True)
            deadline = time.monotonic() + 10
            while not self.sim.call("input_log") and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual([e["args"] for e in self.sim.call("input_log", clear=True)], [[5, 6]])
            self.sim.call("release", go=False)
        finally:
            self.sim.call("server_up")
        self.assertIn("R58N123ABC", self.adb("devices", "-l").stdout.decode())
        self.assertEqual(self.sh("true").returncode, 0)
        self.assertNotEqual(self.sim.call("state")["transport_id"], before)


class ScenarioFaults(PhoneTest):
    scenario = {"devices": [phone()],
                "faults": [{"kind": "exit", "match": "^pm list packages$", "code": 1,
                            "stderr": "Error: Could not access the Package Manager."}]}

    def test_faults_from_the_scenario_file(self):
        r = self.sh("pm", "list", "packages")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Package Manager", r.stderr.decode())


if __name__ == "__main__":
    import unittest
    unittest.main()
