"""The real adb client against the simulator: listing, shell, capture, files, connect, forward."""
import gzip
import io
import os
import socket
import struct
import unittest

from PIL import Image

from common import EXPORT, GAME, SAVE, PhoneTest, SimPhone, phone
from simphone import images  # noqa: E402


class DeviceListing(PhoneTest):
    scenario = {"devices": [
        phone(),
        {"serial": "emulator-5554", "product": "sdk_gphone64", "model": "Pixel_7", "device": "emu64"},
        {"serial": "0123ABCD", "state": "unauthorized"},
        {"serial": "NOPERM01", "state": "no permissions"},
        {"serial": "OFF00001", "state": "offline"},
        {"serial": "192.168.1.50:5555"},
    ]}

    def test_long_listing_shows_every_state_and_leaves_unconnected_network_devices_out(self):
        r = self.adb("devices", "-l")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0], "List of devices attached")
        self.assertEqual(lines[-1], "")
        body = {l.split()[0]: l for l in lines[1:-1]}
        self.assertEqual(set(body), {"R58N123ABC", "emulator-5554", "0123ABCD", "NOPERM01", "OFF00001"})
        self.assertRegex(body["R58N123ABC"], r"^R58N123ABC +device usb:1-1 product:\S+ model:SM_G998B device:\S+ transport_id:\d+$")
        self.assertRegex(body["emulator-5554"], r" device product:sdk_gphone64 model:Pixel_7 device:emu64 transport_id:\d+$")
        self.assertRegex(body["0123ABCD"], r"^0123ABCD +unauthorized usb:1-1 transport_id:\d+$")
        self.assertIn(" no permissions; see [", body["NOPERM01"])
        self.assertRegex(body["OFF00001"], r" offline ")

    def test_device_states_refuse_commands_like_the_real_server(self):
        cases = [("0123ABCD", "device unauthorized"), ("OFF00001", "device offline"),
                 ("MISSING1", "device 'MISSING1' not found")]
        for serial, text in cases:
            with self.subTest(serial=serial):
                r = self.sh("true", serial=serial)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stderr.decode())

    def test_no_serial_with_several_devices_is_refused(self):
        r = self.adb("shell", "true")
        self.assertEqual(r.returncode, 1)
        self.assertIn("more than one device/emulator", r.stderr.decode())

    def test_connect_and_disconnect_a_network_device(self):
        r = self.adb("connect", "192.168.1.50:5555")
        self.assertEqual(r.stdout.decode().strip(), "connected to 192.168.1.50:5555")
        self.assertIn("already connected", self.adb("connect", "192.168.1.50:5555").stdout.decode())
        self.assertIn("192.168.1.50:5555", self.adb("devices", "-l").stdout.decode())
        r = self.sh("getprop", "ro.product.model", serial="192.168.1.50:5555")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.adb("disconnect", "192.168.1.50:5555")
        self.assertEqual(r.stdout.decode().strip(), "disconnected 192.168.1.50:5555")
        self.assertNotIn("192.168.1.50", self.adb("devices", "-l").stdout.decode())
        r = self.adb("connect", "10.9.9.9:5555")
        self.assertIn("failed to connect to '10.9.9.9:5555'", r.stdout.decode())
        r = self.adb("disconnect", "10.9.9.9:5555")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no such device", r.stderr.decode())


class EmptyListing(PhoneTest):
    scenario = {"devices": []}

    def test_header_and_blank_line_only(self):
        r = self.adb("devices", "-l")
        self.assertEqual(r.stdout.decode(), "List of devices attached\n\n")
        r = self.adb("shell", "true")
        self.assertIn("no devices/emulators found", r.stderr.decode())


class ShellAndCapture(PhoneTest):
    scenario = {"devices": [phone(
        screens={"home": {"fill": [10, 200, 30]}}, screen="home",
        files={SAVE: {"base64": "H4sIAAAAAAAA/8tIzcnJBwCGphA2BQAAAA=="}, EXPORT: {"denied": True, "text": "{}"}})]}

    def test_shell_v2_carries_real_exit_codes_and_both_streams(self):
        cases = [("exit 3", 3, b"", b""), ("true", 0, b"", b""), ("false", 1, b"", b""),
                 ("pidof nothing.here", 1, b"", b""),
                 ("nosuchtool", 127, b"", b"inaccessible or not found"),
                 ("echo one && echo two", 0, b"one\ntwo\n", b""),
                 ("false || echo fallback", 0, b"fallback\n", b"")]
        for cmd, code, out, err in cases:
            with self.subTest(cmd=cmd):
                r = self.sh(cmd)
                self.assertEqual(r.returncode, code)
                self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)

    def test_arguments_are_joined_and_reparsed_by_the_phone_shell(self):
        r = self.sh("echo", "'a  b'", "c")
        self.assertEqual(r.stdout, b"a  b c\n")

    def test_exec_out_png_is_the_current_screen(self):
        r = self.adb("-s", "R58N123ABC", "exec-out", "screencap", "-p")
        self.assertEqual(r.returncode, 0, r.stderr)
        img = Image.open(io.BytesIO(r.stdout))
        self.assertEqual(img.size, (360, 800))
        self.assertEqual(img.convert("RGB").getpixel((5, 5)), (10, 200, 30))
        r = self.sh("-T", "screencap", "-p")
        self.assertEqual(r.stdout[:8], b"\x89PNG\r\n\x1a\n")

    def test_raw_capture_gzip_pipe_and_plain(self):
        r = self.adb("-s", "R58N123ABC", "exec-out", "screencap | gzip -1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout[:3], b"\x1f\x8b\x08")
        raw = gzip.decompress(r.stdout)
        w, h, fmt = struct.unpack("<III", raw[:12])
        self.assertEqual((w, h, fmt), (360, 800, 1))
        self.assertEqual(len(raw), 16 + 360 * 800 * 4)
        self.assertEqual(raw[16:20], bytes([10, 200, 30, 255]))
        plain = self.adb("-s", "R58N123ABC", "exec-out", "screencap").stdout
        self.assertEqual(plain, raw)

    def test_raw_layout_is_scriptable(self):
        for fmt, header, bpp in [(3, 12, 3), (5, 16, 4), (4, 16, 2)]:
            with self.subTest(fmt=fmt):
                self.sim.call("update", set={"raw": {"format": fmt, "header": header}})
                raw = gzip.decompress(self.adb("-s", "R58N123ABC", "exec-out", "screencap | gzip -1").stdout)
                self.assertEqual(struct.unpack("<I", raw[8:12])[0], fmt)
                self.assertEqual(len(raw), header + 360 * 800 * bpp)
        self.sim.call("update", set={"raw": {"format": 1, "header": 16}})

    def test_screen_changes_through_the_control_socket(self):
        self.sim.call("set_screen", name="red", image={"fill": [250, 0, 0]})
        png = self.adb("-s", "R58N123ABC", "exec-out", "screencap", "-p").stdout
        self.assertEqual(Image.open(io.BytesIO(png)).convert("RGB").getpixel((100, 100)), (250, 0, 0))
        self.sim.call("set_screen", name="home")

    def test_png_file_screens_are_scaled_to_the_screen(self):
        path = os.path.join(self.sim.tmp, "shot.png")
        Image.new("RGB", (180, 400), (1, 2, 3)).save(path)
        self.sim.call("set_screen", name="file", image={"png": path})
        png = self.adb("-s", "R58N123ABC", "exec-out", "screencap", "-p").stdout
        img = Image.open(io.BytesIO(png)).convert("RGB")
        self.assertEqual((img.size, img.getpixel((300, 700))), ((360, 800), (1, 2, 3)))
        self.sim.call("set_screen", name="home")

    def test_moving_screen_serves_its_frames_in_turn_with_an_advancing_counter(self):
        paths = []
        for i, colour in enumerate([(200, 0, 0), (0, 200, 0)]):
            paths.append(os.path.join(self.sim.tmp, "frame%d.png" % i))
            Image.new("RGB", (360, 800), colour).save(paths[-1])
        counter = {"xy": [20, 60], "text": "{:,}", "start": 998, "every": 2, "size": 40, "color": [255, 255, 255]}
        self.sim.call("set_screen", name="moving", image={"frames": paths, "counter": counter})
        before = self.sim.call("state", serial="R58N123ABC")["moving_captures"]
        seen = []
        for command in ["screencap -p", "screencap | gzip -1", "screencap -p", "screencap -p", "screencap -p"]:
            out = self.adb("-s", "R58N123ABC", "exec-out", command).stdout
            if out[:2] == b"\x1f\x8b":
                raw = gzip.decompress(out)
                img = Image.frombytes("RGBA", (360, 800), raw[16:]).convert("RGB")
            else:
                img = Image.open(io.BytesIO(out)).convert("RGB")
            seen.append((img.getpixel((300, 700)), img.crop((0, 0, 360, 120)).tobytes()))
        # Frames alternate, one per capture, whatever form the capture takes.
        self.assertEqual([s[0] for s in seen], [(200, 0, 0), (0, 200, 0)] * 2 + [(200, 0, 0)])
        # The counter reads 998, 998, 999, 999, 1,000: drawn alike within a step, differently across.
        strips = [s[1] for s in seen]
        self.assertNotEqual(strips[0], strips[2])
        self.assertNotEqual(strips[2], strips[4])
        want = Image.new("RGB", (360, 800), (200, 0, 0))
        images.draw_text(want, counter, "1,000")
        self.assertEqual(strips[4], want.crop((0, 0, 360, 120)).tobytes())
        self.assertEqual(self.sim.call("state", serial="R58N123ABC")["moving_captures"], before + 5)
        self.sim.call("set_screen", name="home")

    def test_pull_push_and_their_errors(self):
        dest = os.path.join(self.sim.tmp, "transfer")
        r = self.adb("-s", "R58N123ABC", "pull", SAVE, dest)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(dest, "rb") as f:
            self.assertEqual(gzip.decompress(f.read()), b"hello")
        r = self.adb("-s", "R58N123ABC", "pull", "/sdcard/none.dat", dest + "2")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("no such file", (r.stdout + r.stderr).decode().lower())
        r = self.adb("-s", "R58N123ABC", "pull", EXPORT, dest + "3")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("permission denied", (r.stdout + r.stderr).decode().lower())
        src = os.path.join(self.sim.tmp, "server.jar")
        with open(src, "wb") as f:
            f.write(os.urandom(200000))
        r = self.adb("-s", "R58N123ABC", "push", src, "/data/local/tmp/scrcpy-server-quarnix-v3.3.4.jar")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = self.sim.call("get_file", path="/data/local/tmp/scrcpy-server-quarnix-v3.3.4.jar")
        import base64
        with open(src, "rb") as f:
            self.assertEqual(base64.b64decode(got), f.read())

    def test_forward_opens_a_real_listener_and_remove_closes_it(self):
        r = self.adb("-s", "R58N123ABC", "forward", "tcp:0", "localabstract:scrcpy_00000001")
        self.assertEqual(r.returncode, 0, r.stderr)
        port = int(r.stdout)
        self.assertIn("R58N123ABC tcp:%d localabstract:scrcpy_00000001" % port,
                      self.adb("forward", "--list").stdout.decode())
        # Nothing listens on the phone's side: the connection is accepted and closed at once.
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            self.assertEqual(s.recv(1), b"")
        r = self.adb("-s", "R58N123ABC", "forward", "--remove", "tcp:%d" % port)
        self.assertEqual(r.returncode, 0, r.stderr)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        r = self.adb("-s", "R58N123ABC", "forward", "--remove", "tcp:%d" % port)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not found", r.stderr.decode())

    def test_commands_are_logged_with_time_stamps(self):
        self.sh("getprop", "ro.build.version.release")
        log = self.sim.call("commands", serial="R58N123ABC")
        last = [c for c in log if c["service"] == "shell"][-1]
        self.assertTrue(last["command"].endswith(":getprop ro.build.version.release"))
        self.assertGreater(last["t"], 0)
        self.assertGreater(last["mono"], 0)


class ShellV1(PhoneTest):
    scenario = {"devices": [phone(shell_v2=False)]}

    def test_without_shell_v2_the_exit_status_is_always_zero(self):
        r = self.sh("exit 3")
        self.assertEqual(r.returncode, 0)
        r = self.sh("echo", "hi")
        self.assertEqual(r.stdout, b"hi\n")
        cmds = [c["command"] for c in self.sim.call("commands") if c["service"] == "shell"]
        self.assertTrue(all(c.startswith("shell:") for c in cmds), cmds)

    def test_the_command_line_can_still_report_its_status(self):
        r = self.sh("exit 3", ";", "echo", '"status=$?"')
        self.assertEqual(r.stdout, b"status=3\n")
        features = self.adb("-s", "R58N123ABC", "features").stdout.decode().split()
        self.assertNotIn("shell_v2", features)


class StrayClientVariables(unittest.TestCase):
    def test_the_harness_overrides_every_variable_that_points_adb_elsewhere(self):
        stray = {"ADB_SERVER_SOCKET": "tcp:127.0.0.1:1", "ANDROID_ADB_SERVER_PORT": "1",
                 "ANDROID_ADB_SERVER_ADDRESS": "192.0.2.1", "ANDROID_SERIAL": "REALPHONE"}
        saved = {k: os.environ.get(k) for k in stray}
        os.environ.update(stray)
        try:
            with SimPhone({"devices": [phone()]}) as sim:
                r = sim.adb("shell", "getprop", "ro.serialno")
                self.assertEqual(r.stdout, b"R58N123ABC\n", r)
                self.assertEqual(sim.env["ADB_SERVER_SOCKET"], "tcp:127.0.0.1:%d" % sim.port)
                self.assertNotIn("ANDROID_ADB_SERVER_ADDRESS", sim.env)
                self.assertNotIn("ANDROID_SERIAL", sim.env)
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v


class WirelessServiceNames(PhoneTest):
    NAME = "adb-R5CT123ABC-fwfAYu (2)._adb-tls-connect._tcp"
    scenario = {"devices": [phone(NAME), {"serial": "192.168.1.51:5555", "connect_answer": "cannot connect to 192.168.1.51:5555: No route to host (113)"}]}

    def test_listed_used_and_reconnected_by_the_whole_name_or_its_instance(self):
        line = next(l for l in self.adb("devices", "-l").stdout.decode().splitlines() if l.startswith("adb-"))
        self.assertRegex(line, r"^adb-R5CT123ABC-fwfAYu \(2\)\._adb-tls-connect\._tcp device product:\S+ model:SM_G998B ")
        self.assertNotIn("usb:", line)
        r = self.sh("getprop", "ro.serialno", serial=self.NAME)
        self.assertEqual(r.stdout.decode().strip(), self.NAME)
        r = self.adb("disconnect", "adb-R5CT123ABC-fwfAYu (2)")
        self.assertEqual(r.stdout.decode().strip(), "disconnected " + self.NAME)
        self.assertNotIn("adb-", self.adb("devices").stdout.decode())
        r = self.adb("connect", self.NAME)
        self.assertEqual(r.stdout.decode().strip(), "connected to " + self.NAME)
        r = self.adb("connect", "adb-R5CT123ABC-fwfAYu (2)")
        self.assertEqual(r.stdout.decode().strip(), "already connected to " + self.NAME)

    def test_a_set_connect_answer_replaces_the_words_only(self):
        r = self.adb("connect", "192.168.1.51:5555")
        self.assertEqual(r.stdout.decode().strip(), "cannot connect to 192.168.1.51:5555: No route to host (113)")
        self.assertIn("192.168.1.51:5555", self.adb("devices").stdout.decode())
        self.adb("disconnect", "192.168.1.51:5555")


class CoverDisplay(PhoneTest):
    scenario = {"devices": [phone(foreground={"package": GAME}, cover_display={
        "package": "com.android.systemui", "activity": "com.android.systemui.subscreen.SubHomeActivity"})]}

    def test_the_cover_display_is_listed_first_with_its_own_focus(self):
        dump = self.sh("dumpsys", "window").stdout.decode()
        cover, main = dump.index("Display: mDisplayId=1"), dump.index("Display: mDisplayId=0")
        self.assertLess(cover, main)
        focus = [l.strip() for l in dump.splitlines() if l.strip().startswith("mCurrentFocus=")]
        self.assertEqual(len(focus), 2)
        self.assertIn("com.android.systemui/com.android.systemui.subscreen.SubHomeActivity", focus[0])
        self.assertIn(GAME + "/com.unity3d.player.UnityPlayerActivity", focus[1])
        self.assertLess(dump.index(focus[0]), main)
        activities = self.sh("dumpsys", "activity", "activities").stdout.decode()
        self.assertLess(activities.index("Display #1"), activities.index("Display #0"))
        self.sim.call("update", set={"locked": True})
        locked = self.sh("dumpsys", "window").stdout.decode()
        self.assertIn("mCurrentFocus=Window{1f2e3d u0 NotificationShade}", locked[locked.index("Display: mDisplayId=0"):])
        self.sim.call("update", set={"locked": False})


class DevicesComeAndGo(unittest.TestCase):
    def test_add_remove_and_state_changes_show_in_the_listing(self):
        with SimPhone({"devices": [phone()]}) as sim:
            sim.call("add_device", device={"serial": "emulator-5556"})
            self.assertIn("emulator-5556", sim.adb("devices").stdout.decode())
            sim.call("update", serial="emulator-5556", set={"state": "offline"})
            self.assertIn("emulator-5556\toffline", sim.adb("devices").stdout.decode())
            sim.call("remove_device", serial="emulator-5556")
            self.assertNotIn("emulator-5556", sim.adb("devices").stdout.decode())
            r = sim.adb("shell", "getprop", "ro.serialno")
            self.assertEqual(r.stdout, b"R58N123ABC\n")
            r = sim.adb("-s", "R58N123ABC", "reboot")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sim.call("state")["reboots"], 1)


if __name__ == "__main__":
    unittest.main()
