"""A stand-in for the scrcpy server 3.3.4 that app_process starts on the phone.

Video socket: one dummy byte 0, the 12-byte codec header (codec id, width, height), then
packets of a 12-byte header (bit 63 configuration, bit 62 key frame, bits 0..61 pts in
microseconds; u32 size) and an H.264 Annex B payload made by ffmpeg/libx264.
Control socket: every message is decoded and recorded byte for byte.
"""

import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

from . import SCRCPY_VERSION
from . import shell as shellmod
from .device import now_stamp

CODEC_H264 = 0x68323634
FLAG_CONFIG = 1 << 63
FLAG_KEY = 1 << 62
MAIN_CLASS = "com.genymobile.scrcpy.Server"

_clip_lock = threading.Lock()
_clips = {}


class Clip:
    def __init__(self, width, height, config, frames):
        self.width, self.height = width, height
        self.config = config          # SPS + PPS, as MediaCodec hands out its codec config
        self.frames = frames          # [(payload, is_key)]


def split_annexb(data):
    """NAL units with their 4-byte start codes."""
    starts = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        begin = j - 1 if j > 0 and data[j - 1] == 0 else j
        starts.append((begin, j + 3))
        i = j + 3
    nals = []
    for k, (begin, payload) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else len(data)
        nals.append(b"\x00\x00\x00\x01" + data[payload:end])
    return nals


def parse_clip(width, height, data):
    config = b""
    frames = []
    pending = b""
    for nal in split_annexb(data):
        kind = nal[4] & 0x1F
        if kind in (7, 8) and not frames:
            config += nal
        elif kind in (1, 5):
            frames.append((pending + nal, kind == 5))
            pending = b""
        elif kind in (7, 8):
            continue  # repeated parameter sets: the stream keeps its first configuration
        else:
            pending += nal  # SEI and friends travel with the next picture
    if not config or not frames or not frames[0][1]:
        raise RuntimeError("ffmpeg produced no usable H.264 stream")
    return Clip(width, height, config, frames)


def cache_dir():
    d = os.environ.get("SIMPHONE_CACHE_DIR") or os.path.join(tempfile.gettempdir(), "simphone-cache")
    os.makedirs(d, exist_ok=True)
    return d


def ensure_clip(width, height, frames=30, gop=10, fps=30):
    """An H.264 clip of the size, generated once and cached on disk (never committed)."""
    key = (width, height, frames, gop, fps)
    with _clip_lock:
        clip = _clips.get(key)
        if clip is not None:
            return clip
        path = os.path.join(cache_dir(), "clip-%dx%d-%d-g%d-%d.h264" % key)
        if not os.path.exists(path):
            tmp = "%s.%d.tmp" % (path, os.getpid())
            cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                   "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" % (width, height, fps),
                   "-frames:v", str(frames), "-c:v", "libx264", "-preset", "ultrafast",
                   "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-threads", "1",
                   "-x264-params", "keyint=%d:min-keyint=%d:scenecut=0:bframes=0" % (gop, gop),
                   "-bsf:v", "h264_mp4toannexb", "-f", "h264", tmp]
            subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, timeout=120)
            os.replace(tmp, path)
        with open(path, "rb") as f:
            clip = parse_clip(width, height, f.read())
        _clips[key] = clip
        return clip


def video_size(base, max_size):
    w, h = int(base[0]), int(base[1])
    if max_size and max(w, h) > max_size:
        if w >= h:
            w, h = max_size, h * max_size // w
        else:
            w, h = w * max_size // h, max_size
    return max(8, w & ~7), max(8, h & ~7)


CONTROL_FIXED = {0: 14, 2: 32, 3: 21, 4: 2, 5: 1, 6: 1, 7: 1, 8: 2, 10: 2, 11: 1}
CONTROL_NAMES = {0: "inject_keycode", 1: "inject_text", 2: "inject_touch_event",
                 3: "inject_scroll_event", 4: "back_or_screen_on", 5: "expand_notification_panel",
                 6: "expand_settings_panel", 7: "collapse_panels", 8: "get_clipboard",
                 9: "set_clipboard", 10: "set_display_power", 11: "rotate_device"}
TOUCH_ACTIONS = {0: "down", 1: "up", 2: "move", 3: "cancel"}


def decode_control(buf):
    """Splits complete messages off the front of buf: ([message], rest)."""
    out = []
    while buf:
        kind = buf[0]
        if kind in CONTROL_FIXED:
            n = CONTROL_FIXED[kind]
        elif kind == 1:
            if len(buf) < 5:
                break
            n = 5 + struct.unpack(">I", buf[1:5])[0]
        elif kind == 9:
            if len(buf) < 14:
                break
            n = 14 + struct.unpack(">I", buf[10:14])[0]
        else:
            out.append({"type": kind, "name": "unknown", "hex": bytes(buf).hex()})
            return out, b""
        if len(buf) < n:
            break
        raw, buf = bytes(buf[:n]), buf[n:]
        msg = {"type": kind, "name": CONTROL_NAMES[kind], "hex": raw.hex()}
        if kind == 0:
            action, code, repeat, meta = struct.unpack(">BiiI", raw[1:14])
            msg.update(action=action, keycode=code, repeat=repeat, meta_state=meta)
        elif kind == 2:
            action, pointer, x, y, w, h, pressure, abutton, buttons = struct.unpack(">BQiiHHHII", raw[1:32])
            msg.update(action=action, action_name=TOUCH_ACTIONS.get(action, "other"), pointer_id=pointer,
                       x=x, y=y, width=w, height=h, pressure=pressure, action_button=abutton,
                       buttons=buttons)
        elif kind == 1:
            msg.update(text=raw[5:].decode("utf-8", "replace"))
        out.append(msg)
    return out, buf


class Session:
    """One app_process run of the server on one phone."""

    def __init__(self, model, dev, options, env):
        self.model = model
        self.dev = dev
        self.options = options
        self.env = env
        self.scid = options.get("scid", "00000000")
        self.name = "scrcpy_" + self.scid
        cfg = dev.scrcpy
        self.mode = cfg.get("mode", "normal")
        self.fps = int(cfg.get("fps", 30))
        max_fps = int(options.get("max_fps", "0") or 0)
        if max_fps > 0:
            self.fps = min(self.fps, max_fps)
        self.frames_per_clip = int(cfg.get("frames", 30))
        self.gop = int(cfg.get("gop", 10))
        self.resize_after = cfg.get("resize_after")
        self.resize_to = cfg.get("resize_to")
        self.max_size = int(options.get("max_size", "0") or 0)
        base = cfg.get("video_size") or dev.override_size or dev.size
        self.size = video_size(base, self.max_size)
        self.pending_resize = None
        self.video = None
        self.control = None
        self.ended = threading.Event()
        self.lock = threading.Lock()
        self.info = {"serial": dev.serial, "socket": self.name, "options": options,
                     "classpath": env.get("CLASSPATH"), "mode": self.mode, "started": now_stamp(),
                     "state": "listening", "sizes": [], "packets": 0, "config_packets": 0,
                     "key_frames": 0, "bytes": 0, "control": [], "connections": 0}

    # Called under the model lock by the shell.
    def launch(self):
        self.model.scrcpy_sessions.append(self.info)
        delay = float(self.dev.scrcpy.get("start_delay", 0) or 0)
        if delay:
            threading.Timer(delay, self._register).start()
        else:
            self._register()

    def _register(self):
        with self.model.lock:
            if not self.ended.is_set():
                self.dev.abstract[self.name] = self.accept

    def run(self, out, err, stop):
        """The body of the app_process shell: log lines, then wait for the client to go."""
        dev = self.dev
        out(("[server] INFO: Device: [%s] %s %s (Android %s)\n" % (
            dev.properties.get("ro.product.manufacturer"), dev.properties.get("ro.product.brand"),
            dev.properties.get("ro.product.model"), dev.properties.get("ro.build.version.release"))).encode())
        while not stop.wait(0.05):
            if self.ended.is_set():
                break
        self.end()
        return 0

    def end(self):
        self.ended.set()
        with self.model.lock:
            if self.dev.abstract.get(self.name) == self.accept:
                del self.dev.abstract[self.name]
            self.info["state"] = "ended"
        for s in (self.video, self.control):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def accept(self, conn):
        with self.lock:
            self.info["connections"] += 1
            if self.video is None:
                self.video = conn
                role = "video"
            elif self.control is None:
                self.control = conn
                role = "control"
            else:
                conn.close()
                return
        if role == "video":
            self._video(conn)
        else:
            self._control(conn)

    def resize(self, width, height):
        self.pending_resize = (int(width), int(height))

    def _send(self, conn, header_word, payload):
        conn.sendall(struct.pack(">QI", header_word, len(payload)) + payload)
        with self.model.lock:
            self.info["packets"] += 1
            self.info["bytes"] += len(payload) + 12
            if header_word & FLAG_CONFIG:
                self.info["config_packets"] += 1
            if header_word & FLAG_KEY:
                self.info["key_frames"] += 1

    def _video(self, conn):
        try:
            if self.mode == "silent":
                self.ended.wait()
                return
            if self.mode == "bad_dummy":
                conn.sendall(b"\x07")
                return
            if self.options.get("send_dummy_byte", "true") == "true":
                conn.sendall(b"\x00")
            if self.mode == "no_header":
                self.ended.wait()
                return
            clip = ensure_clip(self.size[0], self.size[1], self.frames_per_clip, self.gop, self.fps)
            # A broken or foreign server: its own codec header, or one packet of a given size.
            cfg = self.dev.scrcpy
            codec, width, height = cfg.get("codec_header") or (CODEC_H264, clip.width, clip.height)
            conn.sendall(struct.pack(">III", codec, width, height))
            with self.model.lock:
                self.info["state"] = "streaming"
                self.info["sizes"].append([clip.width, clip.height])
            if cfg.get("packet_size") is not None:
                size = int(cfg["packet_size"])
                conn.sendall(struct.pack(">QI", 0, size))
                if 0 < size <= 33_554_432:
                    conn.sendall(bytes(size))
                self.ended.wait()
                return
            self._send(conn, FLAG_CONFIG, clip.config)
            interval = 1.0 / max(1, self.fps)
            pts = 0
            sent = 0
            index = 0
            next_at = time.monotonic()
            while not self.ended.is_set():
                if self.resize_after is not None and sent == int(self.resize_after) and self.resize_to:
                    self.pending_resize = tuple(self.resize_to)
                if self.pending_resize is not None:
                    w, h = video_size(self.pending_resize, self.max_size)
                    self.pending_resize = None
                    clip = ensure_clip(w, h, self.frames_per_clip, self.gop, self.fps)
                    with self.model.lock:
                        self.info["sizes"].append([clip.width, clip.height])
                    self._send(conn, FLAG_CONFIG, clip.config)
                    index = 0
                payload, key = clip.frames[index]
                self._send(conn, (FLAG_KEY if key else 0) | pts, payload)
                sent += 1
                index = (index + 1) % len(clip.frames)
                pts += int(1_000_000 / max(1, self.fps))
                next_at += interval
                delay = next_at - time.monotonic()
                if delay > 0:
                    self.ended.wait(delay)
                else:
                    next_at = time.monotonic()
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _control(self, conn):
        buf = b""
        touch_down = None
        try:
            while not self.ended.is_set():
                data = conn.recv(4096)
                if not data:
                    break
                buf += data
                msgs, buf = decode_control(buf)
                for m in msgs:
                    m.update(now_stamp())
                    with self.model.lock:
                        self.info["control"].append(m)
                        touch_down = self._apply(m, touch_down)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _apply(self, m, touch_down):
        """Touches and keys act on the phone as they would through the input tool."""
        dev = self.dev
        if m["name"] == "inject_touch_event" and m["width"] and m["height"]:
            size = dev.override_size or dev.size
            x = m["x"] * size[0] // m["width"]
            y = m["y"] * size[1] // m["height"]
            if m["action_name"] == "down":
                return (x, y)
            if m["action_name"] == "up" and touch_down is not None:
                x0, y0 = touch_down
                if abs(x - x0) < 16 and abs(y - y0) < 16:
                    dev.record_input("tap", [x, y], "scrcpy")
                else:
                    dev.record_input("swipe", [x0, y0, x, y], "scrcpy")
                return None
            if m["action_name"] == "cancel":
                return None
            return touch_down
        if m["name"] == "inject_keycode" and m["action"] == 1:
            dev.record_input("keyevent", [str(m["keycode"])], "scrcpy")
        return touch_down


def launcher(model):
    """The shell's app_process entry: parse the server's command line and start a session."""

    def launch(dev, env, args):
        if len(args) < 3 or args[0] != "/" or args[1] != MAIN_CLASS:
            return shellmod.fail("Error: Could not find class '%s'\n" % (args[1] if len(args) > 1 else ""), 1)
        classpath = env.get("CLASSPATH", "")
        if classpath not in dev.files:
            return shellmod.fail("Error: Could not find or load main class %s\n"
                                 "Caused by: java.lang.ClassNotFoundException: %s\n" % (MAIN_CLASS, MAIN_CLASS), 1)
        if args[2] != SCRCPY_VERSION:
            return shellmod.Result(
                "", "[server] ERROR: The server version (%s) does not match the client (%s)\n" % (
                    SCRCPY_VERSION, args[2]), 1)
        options = {}
        for a in args[3:]:
            k, _, v = a.partition("=")
            options[k] = v
        if dev.scrcpy.get("mode") == "exit":
            return shellmod.Result("", "[server] ERROR: simulated server failure\nAborted\n", 1)
        session = Session(model, dev, options, env)
        session.launch()
        dev.scrcpy_live = session
        dev.record_input("app_process", {"classpath": classpath, "args": args}, "shell")
        return shellmod.Result(longrun=session.run)

    return launch
