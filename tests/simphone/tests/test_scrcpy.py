"""The scrcpy server stand-in, driven the way the live screen drives the real one."""
import os
import socket
import struct
import subprocess
import time
import unittest

from common import PhoneTest, phone

JAR = "/data/local/tmp/scrcpy-server-quarnix-v3.3.4.jar"
SERIAL = "R58N123ABC"
# How long a wait may last before the test calls it a hang: on a loaded machine the stand-in
# can take seconds to answer what it answers in milliseconds on a quiet one.
HANG = 60.0


def server_args(scid, version="3.3.4", max_size=0):
    return ["shell", "CLASSPATH=" + JAR, "app_process", "/", "com.genymobile.scrcpy.Server", version,
            "tunnel_forward=true", "log_level=debug", "audio=false", "control=true", "video_codec=h264",
            "cleanup=false", "clipboard_autosync=false", "send_device_meta=false", "send_dummy_byte=true",
            "video_codec_options=i-frame-interval=1", "downsize_on_error=true", "scid=" + scid,
            "max_size=%d" % max_size, "max_fps=0", "video_bit_rate=8000000"]


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class LiveScreen(PhoneTest):
    scenario = {"devices": [phone(size=[360, 800], scrcpy={"resize_after": 8, "resize_to": [800, 360]})]}

    def setUp(self):
        jar = os.path.join(self.sim.tmp, "server.jar")
        with open(jar, "wb") as f:
            f.write(b"PK\x03\x04 not really a jar")
        r = self.adb("-s", SERIAL, "push", jar, JAR)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
            p.communicate()

    def start(self, scid, **kw):
        r = self.adb("-s", SERIAL, "forward", "tcp:0", "localabstract:scrcpy_" + scid)
        self.assertEqual(r.returncode, 0, r.stderr)
        port = int(r.stdout)
        proc = subprocess.Popen(["adb", "-s", SERIAL] + server_args(scid, **kw), env=self.sim.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        return port, proc

    def connect_video(self, port, budget=HANG):
        """The client's handshake loop: connect, expect the dummy byte, retry on a closed socket."""
        deadline = time.monotonic() + budget
        while time.monotonic() < deadline:
            s = socket.create_connection(("127.0.0.1", port), timeout=HANG)
            try:
                first = s.recv(1)
            except socket.timeout:
                first = None
            if first:
                return s, first
            s.close()
            time.sleep(0.05)
        return None, None

    def test_video_header_framing_real_h264_and_a_resolution_change(self):
        port, proc = self.start("0000abcd")
        video, first = self.connect_video(port)
        self.assertEqual(first, b"\x00")
        control = socket.create_connection(("127.0.0.1", port), timeout=HANG)
        codec, width, height = struct.unpack(">III", recv_exact(video, 12))
        self.assertEqual((codec, width, height), (0x68323634, 360, 800))
        packets = []
        for _ in range(24):
            word, size = struct.unpack(">QI", recv_exact(video, 12))
            self.assertTrue(1 <= size <= 32 * 1024 * 1024)
            packets.append((word >> 63, (word >> 62) & 1, word & ((1 << 62) - 1), recv_exact(video, size)))
        self.assertEqual(packets[0][:3], (1, 0, 0))            # configuration first, pts 0
        self.assertEqual(packets[1][:2], (0, 1))               # then a key frame
        self.assertTrue(packets[0][3].startswith(b"\x00\x00\x00\x01\x67"))  # SPS
        configs = [i for i, p in enumerate(packets) if p[0]]
        self.assertEqual(len(configs), 2)
        self.assertEqual(packets[configs[1] + 1][1], 1)        # new size starts with a key frame
        media_pts = [p[2] for p in packets if not p[0]]
        self.assertEqual(media_pts, sorted(media_pts))
        # The payloads form a stream that ffmpeg decodes, at both sizes.
        stream = os.path.join(self.sim.tmp, "live.h264")
        with open(stream, "wb") as f:
            for p in packets:
                f.write(p[3])
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=width,height", "-of", "csv=p=0", stream],
                               capture_output=True, timeout=30)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        sizes = [tuple(map(int, l.split(",")[:2])) for l in probe.stdout.decode().split() if l]
        self.assertEqual(len(sizes), 22)
        self.assertEqual(sizes[0], (360, 800))
        self.assertEqual(sizes[-1], (800, 360))

        # Control: every byte the client writes is recorded and decoded.
        down = bytes([2, 0]) + struct.pack(">QiiHHHII", 0xFFFFFFFFFFFFFFFE, 100, 200, 360, 800, 0xFFFF, 1, 1)
        up = bytes([2, 1]) + struct.pack(">QiiHHHII", 0xFFFFFFFFFFFFFFFE, 100, 200, 360, 800, 0, 1, 0)
        keys = struct.pack(">BBiiI", 0, 0, 3, 0, 0) + struct.pack(">BBiiI", 0, 1, 3, 0, 0)
        control.sendall(down)
        control.sendall(up[:10])  # split writes are reassembled
        control.sendall(up[10:] + keys)
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline:
            session = self.sim.call("scrcpy_sessions", serial=SERIAL)[-1]
            if len(session["control"]) >= 4:
                break
            time.sleep(0.02)
        msgs = session["control"]
        self.assertEqual([m["hex"] for m in msgs], [down.hex(), up.hex(), keys[:14].hex(), keys[14:].hex()])
        self.assertEqual((msgs[0]["action_name"], msgs[0]["x"], msgs[0]["y"], msgs[0]["pressure"]), ("down", 100, 200, 0xFFFF))
        self.assertEqual((msgs[1]["action_name"], msgs[1]["buttons"], msgs[1]["action_button"]), ("up", 0, 1))
        self.assertEqual((msgs[2]["keycode"], msgs[2]["action"], msgs[3]["action"]), (3, 0, 1))
        self.assertEqual(session["options"]["scid"], "0000abcd")
        self.assertEqual(session["classpath"], JAR)
        taps = [e for e in self.sim.call("input_log") if e["source"] == "scrcpy"]
        self.assertEqual([(e["kind"], e["args"]) for e in taps], [("tap", [100, 200]), ("keyevent", ["3"])])

        # The server log reaches the adb child's stdout; killing the child ends the server.
        proc.kill()
        out, _ = proc.communicate()
        self.assertIn(b"[server] INFO: Device:", out)
        deadline = time.monotonic() + HANG
        while time.monotonic() < deadline and self.sim.call("state")["abstract_sockets"]:
            time.sleep(0.02)
        self.assertEqual(self.sim.call("state")["abstract_sockets"], [])
        with socket.create_connection(("127.0.0.1", port), timeout=HANG) as s:
            self.assertEqual(s.recv(1), b"")
        video.close()
        control.close()

    def test_resize_on_request(self):
        self.sim.call("update", set={"scrcpy": {"resize_after": None}})
        try:
            port, _ = self.start("00000042", max_size=400)
            video, _ = self.connect_video(port)
            self.assertEqual(struct.unpack(">III", recv_exact(video, 12))[1:], (176, 400))
            self.sim.call("scrcpy_resize", serial=SERIAL, width=800, height=360)
            for _ in range(60):
                word, size = struct.unpack(">QI", recv_exact(video, 12))
                recv_exact(video, size)
                if word >> 63 and self.sim.call("scrcpy_sessions")[-1]["sizes"][-1] == [400, 176]:
                    break
            else:
                self.fail("no configuration packet after the resize")
            word, _ = struct.unpack(">QI", recv_exact(video, 12))
            self.assertEqual((word >> 62) & 1, 1)
            video.close()
        finally:
            self.sim.call("update", set={"scrcpy": {"resize_after": 8}})


class ServerFailures(PhoneTest):
    scenario = {"devices": [phone(files={JAR: {"text": "jar"}})]}

    def run_server(self, scid="00000001", version="3.3.4"):
        return self.adb("-s", SERIAL, *server_args(scid, version), timeout=HANG)

    def test_launch_errors_end_the_adb_child(self):
        self.sim.call("update", set={"scrcpy": {"mode": "exit"}})
        r = self.run_server()
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Aborted", r.stderr)
        self.sim.call("update", set={"scrcpy": {"mode": "normal"}})
        r = self.run_server(version="3.1")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"does not match the client", r.stderr)
        self.sim.call("remove_file", path=JAR)
        r = self.run_server()
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"ClassNotFoundException", r.stderr)
        self.sim.call("put_file", path=JAR, text="jar")

    def test_handshake_modes(self):
        for mode, expect in [("silent", None), ("bad_dummy", b"\x07"), ("no_header", b"\x00")]:
            with self.subTest(mode=mode):
                self.sim.call("update", set={"scrcpy": {"mode": mode}})
                scid = "%08x" % (0x100 + len(mode))
                port = int(self.adb("-s", SERIAL, "forward", "tcp:0", "localabstract:scrcpy_" + scid).stdout)
                proc = subprocess.Popen(["adb", "-s", SERIAL] + server_args(scid), env=self.sim.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                try:
                    # Until the server listens, each connection closes at once. A silent server
                    # is one that sends nothing for half a second; the others' bytes may be late.
                    deadline = time.monotonic() + HANG
                    got = b""
                    while time.monotonic() < deadline:
                        s = socket.create_connection(("127.0.0.1", port))
                        s.settimeout(0.5 if expect is None else HANG)
                        try:
                            got = s.recv(16)
                        except socket.timeout:
                            got = None
                        s.close()
                        if got != b"":
                            break
                        time.sleep(0.05)
                    self.assertEqual(got, expect)
                finally:
                    proc.kill()
                    proc.wait()
        self.sim.call("update", set={"scrcpy": {"mode": "normal"}})


if __name__ == "__main__":
    unittest.main()
