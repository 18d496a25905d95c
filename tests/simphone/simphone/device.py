"""The scriptable model of the simulated phones: devices, screens, apps, files, faults, logs."""

import base64
import copy
import os
import re
import threading
import time

from . import images

DEFAULT_FEATURES = [
    "shell_v2", "cmd", "stat_v2", "ls_v2", "fixed_push_mkdir", "apex", "abb",
    "fixed_push_symlink_timestamp", "abb_exec", "remount_shell",
]

GAME = "com.TechTreeGames.TheTower"
LAUNCHER = "com.android.launcher3"

DEFAULT_PACKAGES = {
    LAUNCHER: {"activity": "com.android.launcher3.uioverride.QuickstepLauncher"},
    "com.android.systemui": {"activity": None},
    "com.android.chrome": {"activity": "com.google.android.apps.chrome.Main"},
    "com.android.settings": {"activity": "com.android.settings.Settings"},
}

LOCK_SCREEN = {"fill": [8, 8, 24], "text": [{"xy": [40, 200], "text": "12:00", "size": 96}]}


def now_stamp():
    return {"t": time.time(), "mono": time.monotonic()}


MDNS_SUFFIXES = ("._adb-tls-connect._tcp", "._adb._tcp")


def transport_of(serial):
    """Transport kind the way the program derives it from a serial."""
    if any((serial or "").endswith(s) and len(serial) > len(s) for s in MDNS_SUFFIXES):
        return "mdns"
    if re.fullmatch(r"(\[[0-9A-Fa-f:.]+\]|[^:\s\[\]]+):\d{1,5}", serial or ""):
        return "tcp"
    if (serial or "").startswith("emulator-"):
        return "emulator"
    return "usb"


class Device:
    """One simulated phone. All mutation happens under the owning Model's lock."""

    def __init__(self, desc, base_dir, transport_id):
        desc = copy.deepcopy(desc)
        self.base_dir = base_dir
        self.serial = desc["serial"]
        self.transport_id = transport_id
        self.state = desc.get("state", "device")
        self.transport = desc.get("transport", transport_of(self.serial))
        # Network devices are listed only once `adb connect` reached them.
        self.connected = desc.get("connected", self.transport != "tcp")
        self.connectable = desc.get("connectable", True)
        self.devpath = desc.get("devpath", "usb:1-1" if self.transport == "usb" else "")
        # What the server answers to `adb connect` for this device, instead of its own words.
        self.connect_answer = desc.get("connect_answer")
        # A second screen listed before the main one, as a foldable's cover display is:
        # {"package", "activity", "size"}.
        self.cover_display = desc.get("cover_display")
        self.product = desc.get("product", "sim_phone")
        self.model = desc.get("model", "Sim_Phone")
        self.device_name = desc.get("device", "simphone")
        self.features = list(desc.get("features", DEFAULT_FEATURES))
        if desc.get("shell_v2") is False and "shell_v2" in self.features:
            self.features.remove("shell_v2")
        self.size = list(desc.get("size", [1080, 2400]))
        self.override_size = desc.get("override_size")
        self.density = desc.get("density", 440)
        self.override_density = desc.get("override_density")
        self.properties = {
            "ro.product.model": self.model.replace("_", " "),
            "ro.product.manufacturer": "Simphone",
            "ro.product.brand": "simphone",
            "ro.build.version.release": "14",
            "ro.build.version.sdk": "34",
            "ro.serialno": self.serial,
            "sys.boot_completed": "1",
        }
        self.properties.update(desc.get("properties", {}))
        self.packages = copy.deepcopy(DEFAULT_PACKAGES)
        for name, info in desc.get("packages", {}).items():
            self.packages[name] = info if info is not None else {}
        for name in desc.get("remove_packages", []):
            self.packages.pop(name, None)
        fg = desc.get("foreground", {})
        self.foreground = fg.get("package", LAUNCHER)
        self.foreground_activity = fg.get("activity") or self._activity_of(self.foreground)
        self.running = set(desc.get("running", []))
        self.running.add(self.foreground)
        self.locked = bool(desc.get("locked", False))
        self.unlock = desc.get("unlock", "dismiss")  # dismiss | swipe | never
        self.screen_on = bool(desc.get("screen_on", True))
        self.screens = dict(desc.get("screens", {}))
        self.screens.setdefault("default", {"fill": [20, 40, 60],
                                            "text": [{"xy": [40, 40], "text": self.serial}]})
        self.screens.setdefault("lock", LOCK_SCREEN)
        self.screen = desc.get("screen", "default")
        self.transitions = list(desc.get("transitions", []))
        self.files = {}
        for path, fspec in desc.get("files", {}).items():
            self.put_file(path, fspec)
        self.tasks = list(desc.get("tasks", []))
        self.outputs = dict(desc.get("outputs", {}))
        raw = desc.get("raw", {})
        self.raw_format = int(raw.get("format", images.RGBA_8888))
        self.raw_header = int(raw.get("header", 16))
        self.uptime_base = float(desc.get("uptime", 12345.67))
        self.started = time.monotonic()
        self.scrcpy = dict(desc.get("scrcpy", {}))
        self.accessibility = dict(desc.get("accessibility", {}))
        self.pid_base = 4000 + 100 * transport_id
        self.pids = {}
        for pkg in sorted(self.running):
            self._pid(pkg)
        self._image_cache = {}
        self.encoded_cache = {}
        # Screens that change on every capture: captures of them served so far (one count for
        # all, so a counter reads on across screens), and their decoded frames by (path, size).
        self.moving_captures = 0
        self._frame_cache = {}
        # Servers listening on the phone's abstract sockets (scrcpy), name -> handler(sock).
        self.abstract = {}
        self.input_log = []
        self.reboots = 0

    # ----- apps -----
    def _activity_of(self, package):
        info = self.packages.get(package) or {}
        act = info.get("activity")
        return act if act else "MainActivity"

    def _pid(self, package):
        if package not in self.pids:
            self.pids[package] = self.pid_base + len(self.pids) + 1
        return self.pids[package]

    def bring_to_front(self, package, activity=None):
        self.foreground = package
        self.foreground_activity = activity or self._activity_of(package)
        self.running.add(package)
        self._pid(package)
        info = self.packages.get(package) or {}
        if info.get("launch_screen"):
            self.screen = info["launch_screen"]

    def stop_app(self, package):
        self.running.discard(package)
        self.pids.pop(package, None)
        if self.foreground == package:
            self.foreground = LAUNCHER
            self.foreground_activity = self._activity_of(LAUNCHER)
            self.running.add(LAUNCHER)
            if self.screens.get("launcher"):
                self.screen = "launcher"

    # ----- files -----
    def put_file(self, path, fspec):
        if isinstance(fspec, str):
            fspec = {"text": fspec}
        entry = {"mode": 0o100660, "denied": bool(fspec.get("denied", False)),
                 "mtime": int(fspec.get("mtime", time.time()))}
        if "base64" in fspec:
            entry["data"] = base64.b64decode(fspec["base64"])
        elif "path" in fspec:
            src = fspec["path"]
            if not os.path.isabs(src):
                src = os.path.join(self.base_dir, src)
            with open(src, "rb") as f:
                entry["data"] = f.read()
        elif "size" in fspec:
            entry["data"] = bytes([fspec.get("byte", 0x41)]) * int(fspec["size"])
        else:
            entry["data"] = fspec.get("text", "").encode()
        self.files[path] = entry

    def is_dir(self, path):
        path = path.rstrip("/") + "/"
        return path == "/" or any(p.startswith(path) for p in self.files) or path in (
            "/sdcard/", "/data/", "/data/local/", "/data/local/tmp/", "/storage/")

    # ----- screen -----
    def visible_screen(self):
        if self.locked and "lock" in self.screens:
            return "lock"
        if not self.screen_on:
            return "__off__"
        return self.screen

    def screen_image(self):
        name = self.visible_screen()
        if name == "__off__":
            desc = {"fill": [0, 0, 0]}
        else:
            desc = self.screens.get(name, {"fill": [255, 0, 255]})
        size = tuple(self.override_size or self.size)
        key = (name, repr(desc), size)
        img = self._image_cache.get(key)
        if img is None:
            img = images.render(desc, size, self.base_dir)
            self._image_cache = {key: img}
            self.encoded_cache = {}
        return img

    def _moving_frame(self, desc, size):
        """The next capture of a screen that moves: its frames in turn, and an optional counter
        drawn on top that advances by one every `every` captures, so no two captures match."""
        count = self.moving_captures
        self.moving_captures += 1
        frames = desc["frames"]
        path = frames[count % len(frames)]
        if not os.path.isabs(path):
            path = os.path.join(self.base_dir, path)
        base = self._frame_cache.get((path, size))
        if base is None:
            base = images.render({"png": path}, size, self.base_dir)
            self._frame_cache[(path, size)] = base
        counter = desc.get("counter")
        if not counter:
            return base
        img = base.copy()
        value = int(counter.get("start", 1)) + count // max(1, int(counter.get("every", 1)))
        images.draw_text(img, counter, counter.get("text", "{:,}").format(value))
        return img

    def encoded_screen(self, form, encode):
        """The visible screen encoded as `form`, kept until the screen changes."""
        name = self.visible_screen()
        desc = self.screens.get(name, {})
        if "frames" in desc:
            return encode(self._moving_frame(desc, tuple(self.override_size or self.size)))
        img = self.screen_image()
        entry = self.encoded_cache.get(form)
        if entry is None or entry[0] is not img:
            entry = (img, encode(img))
            self.encoded_cache[form] = entry
        return entry[1]

    def set_screen(self, name, desc=None):
        if desc is not None:
            self.screens[name] = desc
            self._image_cache = {}
        self.screen = name

    # ----- input -----
    def record_input(self, kind, args, source="adb"):
        entry = now_stamp()
        entry.update({"kind": kind, "args": args, "source": source, "screen": self.visible_screen()})
        self.input_log.append(entry)
        self._apply_transitions(kind, args)
        return entry

    def _apply_transitions(self, kind, args):
        if kind == "keyevent":
            for key in args:
                k = str(key).upper()
                if k in ("KEYCODE_WAKEUP", "224"):
                    self.screen_on = True
                elif k in ("KEYCODE_POWER", "26"):
                    self.screen_on = not self.screen_on
        if kind == "swipe" and self.locked and self.unlock == "swipe" and len(args) >= 4:
            if float(args[1]) - float(args[3]) > self.size[1] * 0.3:
                self.locked = False
                return
        for t in self.transitions:
            if t.get("on") != kind and not (t.get("on") == "tap" and kind == "touch_tap"):
                continue
            if t.get("from") and t["from"] != self.visible_screen():
                continue
            if kind in ("tap", "touch_tap", "swipe", "long_press"):
                region = t.get("region")
                if region:
                    x, y = float(args[0]), float(args[1])
                    if not (region[0] <= x <= region[2] and region[1] <= y <= region[3]):
                        continue
            if kind == "keyevent" and t.get("key"):
                want = str(t["key"]).upper()
                if not any(str(k).upper() in (want, "KEYCODE_" + want) for k in args):
                    continue
            if t.get("screen"):
                self.screen = t["screen"]
            if t.get("foreground"):
                self.bring_to_front(t["foreground"])
            if t.get("unlock"):
                self.locked = False
            break

    def uptime(self):
        return self.uptime_base + (time.monotonic() - self.started)

    def listing_line(self):
        line = "%-22s %s" % (self.serial, self.state_name())
        if self.state == "device":
            parts = [self.devpath, "product:" + self.product,
                     "model:" + re.sub(r"[^A-Za-z0-9._-]", "_", self.model),
                     "device:" + self.device_name]
        else:
            parts = [self.devpath]
        for p in parts:
            if p and not p.endswith(":"):
                line += " " + p
        return line + " transport_id:%d" % self.transport_id

    def state_name(self):
        if self.state == "no permissions":
            return "no permissions; see [http://developer.android.com/tools/device.html]"
        return self.state

    def summary(self):
        return {
            "serial": self.serial, "state": self.state, "transport": self.transport,
            "connected": self.connected, "transport_id": self.transport_id,
            "foreground": self.foreground, "foreground_activity": self.foreground_activity,
            "running": sorted(self.running), "locked": self.locked, "screen_on": self.screen_on,
            "screen": self.screen, "visible_screen": self.visible_screen(),
            "size": self.size, "override_size": self.override_size,
            "packages": sorted(self.packages), "properties": self.properties,
            "files": {p: {"size": len(e["data"]), "denied": e["denied"]}
                      for p, e in sorted(self.files.items())},
            "tasks": self.tasks, "reboots": self.reboots,
            "abstract_sockets": sorted(self.abstract), "moving_captures": self.moving_captures,
        }


class Fault:
    """An injected failure for the commands whose text matches `match` (a regex)."""

    KINDS = ("delay", "exit", "garbage", "truncate", "drop", "offline", "fail", "prefix", "crlf", "hold")
    # A flaky link: "late" runs the command at once and answers "seconds" later (the client
    # may have given up meanwhile); "hang" accepts and never answers, until the client goes.
    LINK_KINDS = ("late", "hang")

    def __init__(self, desc):
        self.kind = desc["kind"]
        if self.kind not in self.KINDS + self.LINK_KINDS:
            raise ValueError("unknown fault kind: %s" % self.kind)
        self.match = re.compile(desc.get("match", ""))
        self.serial = desc.get("serial")
        self.times = desc.get("times")  # None: every matching command
        self.seconds = float(desc.get("seconds", 30))
        self.code = int(desc.get("code", 1))
        self.stderr = desc.get("stderr", "")
        self.stdout = desc.get("stdout")
        self.data = desc.get("data")
        self.bytes = desc.get("bytes")
        self.skip = int(desc.get("skip", 0))  # matching commands let through first
        self.seen = 0
        self.hits = 0
        self.desc = desc

    def applies(self, serial, texts):
        if self.times is not None and self.hits >= self.times:
            return False
        if self.serial is not None and self.serial != serial:
            return False
        if not any(self.match.search(t) for t in texts):
            return False
        self.seen += 1
        return self.seen > self.skip


class Model:
    """Every device plus the shared logs. One lock guards it all (the phone is tiny)."""

    def __init__(self, scenario, base_dir="."):
        self.lock = threading.RLock()
        self.base_dir = base_dir
        self.devices = []
        self.next_tid = 1
        for desc in scenario.get("devices", []):
            self.add_device(desc)
        self.pairing = list(scenario.get("pairing", []))
        self.paired = []
        self.faults = [Fault(f) for f in scenario.get("faults", [])]
        self.commands = []
        self.forwards = {}  # local "tcp:P" -> (serial, remote, listener)
        self.scrcpy_sessions = []
        self.held = []  # commands a "hold" fault keeps until `release`
        self.next_hold = 1

    def hold(self, serial, command):
        """Blocks until the harness releases this command; True when it is to go ahead."""
        entry = {"id": 0, "serial": serial, "command": command, "go": None, "event": threading.Event()}
        with self.lock:
            entry["id"] = self.next_hold
            self.next_hold += 1
            self.held.append(entry)
        entry["event"].wait()
        return entry["go"]

    def held_list(self):
        with self.lock:
            return [{"id": e["id"], "serial": e["serial"], "command": e["command"]}
                    for e in self.held if e["go"] is None]

    def release(self, hold_id, go):
        with self.lock:
            for e in self.held:
                if e["go"] is None and (hold_id is None or e["id"] == hold_id):
                    e["go"] = bool(go)
                    e["event"].set()
                    return e["id"]
        raise ValueError("nothing held")

    def add_device(self, desc):
        with self.lock:
            if self.find(desc["serial"]):
                raise ValueError("device %s exists" % desc["serial"])
            dev = Device(desc, self.base_dir, self.next_tid)
            self.next_tid += 1
            self.devices.append(dev)
            return dev

    def remove_device(self, serial):
        with self.lock:
            dev = self.find(serial)
            if dev is None:
                raise ValueError("no device %s" % serial)
            self.devices.remove(dev)
            return dev

    def find(self, serial):
        for d in self.devices:
            if d.serial == serial:
                return d
        return None

    def find_mdns(self, name):
        """The wireless device that a service name (or its instance name alone) stands for."""
        for d in self.devices:
            if d.transport != "mdns":
                continue
            if name == d.serial or any(d.serial == name + s for s in MDNS_SUFFIXES):
                return d
        return None

    def listed(self):
        return [d for d in self.devices if d.connected]

    def take_fault(self, serial, *texts):
        with self.lock:
            for f in self.faults:
                if f.applies(serial, texts):
                    f.hits += 1
                    return f
        return None

    def log_command(self, serial, service, text):
        entry = now_stamp()
        entry.update({"serial": serial, "service": service, "command": text})
        with self.lock:
            self.commands.append(entry)
            if len(self.commands) > 10000:
                del self.commands[:5000]
