"""The control interface: JSON lines over a Unix socket, one answer line per request line.

Request: {"op": "...", ...arguments}. Answer: {"ok": true, "result": ...} or
{"ok": false, "error": "..."}.
"""

import base64
import json
import os
import socket
import threading

from .device import Fault

MAX_LINE = 16 * 1024 * 1024

UPDATABLE = {"state", "connected", "connectable", "locked", "unlock", "screen_on", "size",
             "override_size", "density", "override_density", "tasks", "transitions", "features",
             "model", "product", "devpath", "accessibility", "connect_answer", "cover_display"}


class ControlServer:
    def __init__(self, model, path, on_stop, adb=None):
        self.model = model
        self.adb = adb
        self.path = path
        self.on_stop = on_stop
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        os.chmod(path, 0o600)
        self.sock.listen(16)

    def serve_forever(self):
        threading.Thread(target=self._accept, name="control", daemon=True).start()

    def close(self):
        try:
            self.sock.close()
            os.unlink(self.path)
        except OSError:
            pass

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        f = conn.makefile("rb")
        try:
            while True:
                line = f.readline(MAX_LINE + 1)
                if not line:
                    return
                if len(line) > MAX_LINE:
                    conn.sendall(b'{"ok": false, "error": "request too long"}\n')
                    return
                try:
                    req = json.loads(line)
                    result = self.dispatch(req)
                    answer = {"ok": True, "result": result}
                except Exception as e:  # every failure is an answer, never a dead server
                    answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                conn.sendall(json.dumps(answer).encode() + b"\n")
                if req.get("op") == "stop" and answer["ok"]:
                    self.on_stop()
                    return
        except OSError:
            pass
        finally:
            conn.close()

    def _dev(self, req):
        serial = req.get("serial")
        if serial is None:
            if len(self.model.devices) != 1:
                raise ValueError("serial is required with %d devices" % len(self.model.devices))
            return self.model.devices[0]
        dev = self.model.find(serial)
        if dev is None:
            raise ValueError("no device %s" % serial)
        return dev

    def dispatch(self, req):
        op = req.get("op")
        handler = getattr(self, "op_" + str(op), None)
        if handler is None:
            raise ValueError("unknown op %r" % op)
        with self.model.lock:
            return handler(req)

    # ----- ops -----
    def op_ping(self, req):
        return "pong"

    def op_stop(self, req):
        return "stopping"

    def op_devices(self, req):
        return [d.summary() for d in self.model.devices]

    def op_state(self, req):
        return self._dev(req).summary()

    def op_add_device(self, req):
        return self.model.add_device(req["device"]).summary()

    def op_remove_device(self, req):
        self.model.remove_device(req["serial"])
        if self.adb is not None:
            self.adb.unplug(req["serial"])
        return True

    def op_update(self, req):
        dev = self._dev(req)
        for key, value in req.get("set", {}).items():
            if key in UPDATABLE:
                setattr(dev, key, value)
                dev._image_cache = {}
            elif key == "foreground":
                dev.bring_to_front(value["package"], value.get("activity"))
            elif key == "running":
                for pkg in list(dev.running):
                    if pkg not in value:
                        dev.stop_app(pkg)
                for pkg in value:
                    dev.running.add(pkg)
                    dev._pid(pkg)
            elif key in ("properties", "outputs", "scrcpy", "packages"):
                getattr(dev, key).update(value)
            elif key == "raw":
                dev.raw_format = int(value.get("format", dev.raw_format))
                dev.raw_header = int(value.get("header", dev.raw_header))
            else:
                raise ValueError("cannot set %s" % key)
        return dev.summary()

    def op_set_screen(self, req):
        dev = self._dev(req)
        dev.set_screen(req.get("name", "custom"), req.get("image"))
        return dev.visible_screen()

    def op_put_file(self, req):
        dev = self._dev(req)
        desc = {k: v for k, v in req.items() if k not in ("op", "serial", "path")}
        dev.put_file(req["path"], desc)
        return len(dev.files[req["path"]]["data"])

    def op_get_file(self, req):
        dev = self._dev(req)
        entry = dev.files.get(req["path"])
        if entry is None:
            return None
        return base64.b64encode(entry["data"]).decode()

    def op_remove_file(self, req):
        return self._dev(req).files.pop(req["path"], None) is not None

    def op_input_log(self, req):
        dev = self._dev(req)
        log = list(dev.input_log)
        if req.get("clear"):
            dev.input_log.clear()
        return log

    def op_commands(self, req):
        serial = req.get("serial")
        log = [c for c in self.model.commands if serial is None or c["serial"] == serial]
        if req.get("clear"):
            self.model.commands.clear()
        return log

    def op_fault(self, req):
        fault = Fault(req["fault"])
        self.model.faults.append(fault)
        return len(self.model.faults) - 1

    def op_clear_faults(self, req):
        self.model.faults.clear()
        return True

    def op_held(self, req):
        return self.model.held_list()

    def op_release(self, req):
        return self.model.release(req.get("id"), req.get("go", True))

    def op_faults(self, req):
        return [dict(f.desc, hits=f.hits) for f in self.model.faults]

    def op_scrcpy_sessions(self, req):
        serial = req.get("serial")
        return [s for s in self.model.scrcpy_sessions if serial is None or s["serial"] == serial]

    def op_scrcpy_resize(self, req):
        dev = self._dev(req)
        session = getattr(dev, "scrcpy_live", None)
        if session is None or session.ended.is_set():
            raise ValueError("no live scrcpy server on %s" % dev.serial)
        session.resize(req["width"], req["height"])
        return True

    def op_scrcpy_end(self, req):
        dev = self._dev(req)
        session = getattr(dev, "scrcpy_live", None)
        if session is not None:
            session.end()
        return session is not None

    def op_server_down(self, req):
        return self.adb.kill()

    def op_server_up(self, req):
        self.adb.revive()
        return True

    def op_add_pairing(self, req):
        self.model.pairing.append(req["pairing"])
        return True

    def op_paired(self, req):
        return list(self.model.paired)

    def op_forwards(self, req):
        return [{"local": k, "serial": v["serial"], "remote": v["remote"]}
                for k, v in self.model.forwards.items()]


class ControlClient:
    """Python side of the control interface."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")

    def call(self, op, **args):
        args["op"] = op
        self.sock.sendall(json.dumps(args).encode() + b"\n")
        line = self.file.readline(MAX_LINE + 1)
        if not line:
            raise ConnectionError("simphone control closed")
        answer = json.loads(line)
        if not answer["ok"]:
            raise RuntimeError(answer["error"])
        return answer["result"]

    def close(self):
        self.file.close()
        self.sock.close()
