"""adb's host protocol (the server side the real client talks to), shell v1/v2, exec, sync."""

import socket
import sys
import struct
import threading
import time
import weakref

from . import ADB_SERVER_VERSION
from .device import Fault
from .shell import Result

MAX_REQUEST = 64 * 1024
SHELL_CHUNK = 16 * 1024
# How long a finished connection waits for the client to close its end.
LINGER_SECONDS = 30
SYNC_CHUNK = 64 * 1024
MAX_PUSH = 64 * 1024 * 1024

ID_STDIN, ID_STDOUT, ID_STDERR, ID_EXIT, ID_CLOSE_STDIN, ID_WINDOW = 0, 1, 2, 3, 4, 5

UNAUTHORIZED = ("device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                "Try 'adb kill-server' if that seems wrong.\n"
                "Otherwise check for a confirmation dialog on your device.")

GARBAGE = b"\x00\xffsimphone garbage \x1b[31m\xfe\xfd" * 8

ENOENT, EACCES = 2, 13


def normalized(cmd):
    """The command as the phone's shell sees its words (quotes removed), for fault matching."""
    from .shell import tokenize
    try:
        return " ".join(tokenize(cmd))
    except ValueError:
        return cmd


class Dropped(Exception):
    """The fault (or the peer) ended the connection."""


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Dropped("peer closed")
        buf += chunk
    return bytes(buf)


def read_request(sock):
    head = recv_exact(sock, 4)
    try:
        n = int(head, 16)
    except ValueError:
        raise Dropped("bad request length %r" % head)
    if n > MAX_REQUEST:
        raise Dropped("request too long")
    return recv_exact(sock, n).decode("utf-8", "replace")


def protocol_string(data):
    if isinstance(data, str):
        data = data.encode()
    return b"%04x" % len(data) + data


def okay(sock, payload=None):
    sock.sendall(b"OKAY" + (protocol_string(payload) if payload is not None else b""))


def failure(sock, message):
    sock.sendall(b"FAIL" + protocol_string(message))


class AdbServer:
    def __init__(self, model, shell, host="127.0.0.1", port=0):
        self.model = model
        self.shell = shell
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closing = False
        # "server_down": the server was killed. Every open connection is cut and new ones are
        # closed at once; the port stays bound, because a closed port would make the real
        # client start a real adb daemon of its own there.
        self.down = False
        self.open = weakref.WeakKeyDictionary()  # connection -> the serial it serves (None: host)
        self.open_lock = threading.Lock()

    def serve_forever(self):
        threading.Thread(target=self._accept_loop, name="adb-accept", daemon=True).start()

    def close(self):
        self.closing = True
        try:
            self.listener.close()
        except OSError:
            pass
        with self.model.lock:
            forwards = list(self.model.forwards.values())
            self.model.forwards.clear()
        for fw in forwards:
            fw["listener"].close()

    def _track(self, conn, serial=None):
        """False (and the connection closed) while the server is down."""
        with self.open_lock:
            if self.down:
                conn.close()
                return False
            self.open[conn] = serial
            return True

    def _serving(self, conn, serial):
        with self.open_lock:
            if conn in self.open:
                self.open[conn] = serial

    def _cut(self, serial=None):
        """Cuts the connections of one device (or all), with its forwards and live-screen server."""
        with self.open_lock:
            conns = [c for c, s in self.open.items() if serial is None or s == serial]
            for c in conns:
                del self.open[c]
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._kill_forward(serial, None)
        with self.model.lock:
            for dev in self.model.devices:
                session = getattr(dev, "scrcpy_live", None)
                if session is not None and (serial is None or dev.serial == serial):
                    session.end()
        return len(conns)

    def unplug(self, serial):
        """The device goes away: like adb, its connections and forwards end with it."""
        return self._cut(serial)

    def kill(self):
        """The adb server dies: connections, forwards and live-screen servers go.

        A held command stays held: `release` then decides whether the phone ran it anyway.
        """
        with self.open_lock:
            self.down = True
        return self._cut()

    def revive(self):
        """A new server starts: it numbers the transports anew."""
        with self.model.lock:
            for dev in self.model.devices:
                dev.transport_id = self.model.next_tid
                self.model.next_tid += 1
        with self.open_lock:
            self.down = False

    def _accept_loop(self):
        while not self.closing:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            if not self._track(conn):
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._connection, args=(conn,), daemon=True).start()

    def _connection(self, conn):
        ended = False
        try:
            self._serve(conn)
            ended = True
        except (Dropped, OSError):
            pass
        finally:
            if ended:
                self._linger(conn)
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def _linger(conn):
        """Ends a served connection as adbd does: the answer first, then the client's close.

        Closing with the client's late bytes unread (a v2 shell's close-stdin packet, say) resets
        the connection, and the reset discards whatever answer the client had not read yet.
        """
        try:
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(LINGER_SECONDS)
            while conn.recv(65536):
                pass
        except OSError:
            pass

    # ----- host requests -----
    def _serve(self, conn):
        dev = None
        while True:
            req = read_request(conn)
            if dev is not None:
                self._device_service(conn, dev, req)
                return
            serial = None
            self.model.log_command(None, "host", req)
            if self._host_fault(conn, None, req):
                return
            if req == "host:version":
                okay(conn, "%04x" % ADB_SERVER_VERSION)
                return
            if req == "host:kill":
                okay(conn)
                return
            if req in ("host:devices", "host:devices-l"):
                okay(conn, self._device_list(req.endswith("-l")))
                return
            if req == "host:host-features":
                okay(conn, "shell_v2,cmd,stat_v2,ls_v2,fixed_push_mkdir,apex,abb,"
                           "fixed_push_symlink_timestamp,abb_exec,remount_shell,track_app")
                return
            if req.startswith("host:connect:"):
                okay(conn, self._connect(req[len("host:connect:"):]))
                return
            if req.startswith("host:disconnect:"):
                self._disconnect(conn, req[len("host:disconnect:"):])
                return
            if req.startswith("host:pair:"):
                okay(conn, self._pair(req[len("host:pair:"):]))
                return
            if req == "host:list-forward":
                with self.model.lock:
                    lines = "".join("%s %s %s\n" % (fw["serial"], local, fw["remote"])
                                    for local, fw in self.model.forwards.items())
                okay(conn, lines)
                return
            if req == "host:killforward-all":
                self._kill_forward(None, None)
                conn.sendall(b"OKAY" * 2)
                return
            # Transport selection, with the rest of the request aimed at a device.
            sel, rest = self._split_selector(req)
            if sel is None:
                failure(conn, "unknown host service")
                return
            kind, serial = sel
            if rest in ("tport", "transport"):
                dev, err = self._acquire(kind, serial)
                if dev is None:
                    failure(conn, err)
                    return
                self._serving(conn, dev.serial)
                if req.startswith("host:tport:"):
                    conn.sendall(b"OKAY" + struct.pack("<Q", dev.transport_id))
                else:
                    okay(conn)
                continue
            self._host_device_request(conn, kind, serial, rest)
            return

    def _split_selector(self, req):
        """(("serial"|"any"|"usb"|"local", serial), rest) for host-prefixed requests."""
        for pfx, kind in (("host:tport:serial:", "serial"), ("host:transport:", "serial")):
            if req.startswith(pfx):
                return (kind, req[len(pfx):]), ("tport" if pfx.startswith("host:tport") else "transport")
        for pfx, kind in (("host:tport:any", "any"), ("host:transport-any", "any"),
                          ("host:tport:usb", "usb"), ("host:transport-usb", "usb"),
                          ("host:tport:local", "local"), ("host:transport-local", "local")):
            if req == pfx:
                return (kind, None), ("tport" if "tport" in pfx else "transport")
        if req.startswith("host-serial:"):
            rest = req[len("host-serial:"):]
            with self.model.lock:
                serials = sorted((d.serial for d in self.model.devices), key=len, reverse=True)
            for s in serials:
                if rest.startswith(s + ":"):
                    return ("serial", s), rest[len(s) + 1:]
            import re
            m = re.match(r"^((?:\[[^\]]*\]|[^:]+):\d+):(.*)$", rest)
            if m and not m.group(2).startswith(("tcp", "local")):
                return ("serial", m.group(1)), m.group(2)
            serial, _, cmd = rest.partition(":")
            return ("serial", serial), cmd
        for pfx, kind in (("host-usb:", "usb"), ("host-local:", "local"), ("host:", "any")):
            if req.startswith(pfx):
                return (kind, None), req[len(pfx):]
        return None, None

    def _acquire(self, kind, serial):
        with self.model.lock:
            listed = self.model.listed()
            if kind == "serial":
                found = [d for d in listed if d.serial == serial]
                if not found:
                    return None, "device '%s' not found" % serial
            else:
                if kind == "usb":
                    listed = [d for d in listed if d.transport == "usb"]
                elif kind == "local":
                    listed = [d for d in listed if d.transport != "usb"]
                if not listed:
                    return None, "no devices/emulators found"
                if len(listed) > 1:
                    return None, "more than one device/emulator"
                found = listed
            dev = found[0]
            if dev.state == "device":
                return dev, None
            if dev.state == "offline":
                return None, "device offline"
            if dev.state == "unauthorized":
                return None, UNAUTHORIZED
            if dev.state == "no permissions":
                return None, "insufficient permissions for device"
            return None, "device still %s" % dev.state

    def _host_device_request(self, conn, kind, serial, rest):
        if rest == "features":
            dev, err = self._acquire(kind, serial)
            if dev is None:
                failure(conn, err)
            else:
                okay(conn, ",".join(dev.features))
            return
        if rest == "get-state":
            with self.model.lock:
                dev = next((d for d in self.model.listed() if d.serial == serial), None) \
                    if kind == "serial" else (self.model.listed() or [None])[0]
            if dev is None:
                failure(conn, "device '%s' not found" % serial if serial else "no devices/emulators found")
            else:
                okay(conn, dev.state)
            return
        if rest == "get-serialno":
            dev, err = self._acquire(kind, serial)
            okay(conn, dev.serial) if dev else failure(conn, err)
            return
        if rest.startswith(("forward:", "killforward:")):
            dev, err = self._acquire(kind, serial)
            if dev is None:
                failure(conn, err)
                return
            if rest.startswith("killforward:"):
                local = rest[len("killforward:"):]
                if self._kill_forward(dev.serial, local):
                    conn.sendall(b"OKAY" * 2)
                else:
                    conn.sendall(b"OKAY")
                    failure(conn, "listener '%s' not found" % local)
                return
            self._forward(conn, dev, rest[len("forward:"):])
            return
        failure(conn, "unknown host service")

    def _device_list(self, long_form):
        with self.model.lock:
            devs = self.model.listed()
            if long_form:
                return "".join(d.listing_line() + "\n" for d in devs)
            return "".join("%s\t%s\n" % (d.serial, d.state_name()) for d in devs)

    def _host_fault(self, conn, serial, text):
        f = self.model.take_fault(serial, text)
        if f is None:
            return False
        if f.kind in Fault.LINK_KINDS:
            return self._link_fault(conn, f)
        if f.kind == "delay":
            time.sleep(f.seconds)
            return False
        if f.kind in ("exit", "fail", "garbage", "truncate"):
            failure(conn, f.stderr or "simulated failure")
            return True
        raise Dropped("fault")

    # ----- connect / disconnect / pair -----
    @staticmethod
    def _normalize_addr(addr):
        if addr.startswith("["):
            return addr if "]:" in addr else addr + ":5555"
        return addr if ":" in addr else addr + ":5555"

    def _target(self, addr):
        """The device `adb connect`/`disconnect` names: a wireless debugging service name, whole
        or as its instance name (as adb takes it), else an address with the default port."""
        dev = self.model.find_mdns(addr)
        if dev is not None:
            return dev.serial, dev
        addr = self._normalize_addr(addr)
        return addr, self.model.find(addr)

    def _connect(self, addr):
        with self.model.lock:
            addr, dev = self._target(addr)
            if dev is None or dev.transport not in ("tcp", "mdns") or not dev.connectable:
                answer = "failed to connect to '%s': Connection refused" % addr
            elif dev.connected:
                answer = "already connected to %s" % addr
            else:
                dev.connected = True
                dev.record_input("connect", [addr], "adb")
                answer = "connected to %s" % addr
            if dev is not None and dev.connect_answer is not None:
                answer = dev.connect_answer.rstrip("\n")
            return answer

    def _disconnect(self, conn, addr):
        with self.model.lock:
            if not addr:
                for d in self.model.devices:
                    if d.transport in ("tcp", "mdns"):
                        d.connected = False
                okay(conn, "disconnected everything")
                return
            addr, dev = self._target(addr)
            if dev is None or not dev.connected or dev.transport not in ("tcp", "mdns"):
                failure(conn, "no such device '%s'" % addr)
                return
            dev.connected = False
            dev.record_input("disconnect", [addr], "adb")
        okay(conn, "disconnected %s" % addr)

    def _pair(self, rest):
        code, _, addr = rest.partition(":")
        with self.model.lock:
            entry = next((p for p in self.model.pairing if p.get("address") == addr), None)
            if entry is None:
                return "Failed: Unable to start pairing client."
            delay = float(entry.get("delay", 0))
        if delay:
            time.sleep(delay)
        with self.model.lock:
            if str(entry.get("code")) != code:
                self.model.paired.append({"address": addr, "ok": False, "t": time.time()})
                return "Failed: Wrong password or connection was dropped."
            self.model.paired.append({"address": addr, "ok": True, "t": time.time()})
            target = entry.get("device")
            if target:
                dev = self.model.find(target)
                if dev is not None:
                    dev.connectable = True
            if entry.get("answer") is not None:
                return entry["answer"].rstrip("\n")
            return "Successfully paired to %s [guid=adb-SIMPHONE%04d-abcdef]" % (addr, len(self.model.paired))

    # ----- forward -----
    def _forward(self, conn, dev, desc):
        norebind = desc.startswith("norebind:")
        if norebind:
            desc = desc[len("norebind:"):]
        local, _, remote = desc.partition(";")
        if not local.startswith("tcp:") or not remote:
            failure(conn, "cannot bind listener: unsupported address '%s'" % desc)
            return
        try:
            want = int(local[4:])
        except ValueError:
            failure(conn, "cannot bind listener: bad port '%s'" % local)
            return
        with self.model.lock:
            existing = self.model.forwards.get(local) if want else None
            if existing is not None:
                if norebind:
                    failure(conn, "cannot rebind existing socket")
                    return
                existing["remote"] = remote
                existing["serial"] = dev.serial
                conn.sendall(b"OKAY" * 2)
                return
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            lsock.bind(("127.0.0.1", want))
        except OSError as e:
            lsock.close()
            failure(conn, "cannot bind listener: %s" % e.strerror)
            return
        lsock.listen(16)
        port = lsock.getsockname()[1]
        local = "tcp:%d" % port
        fw = {"serial": dev.serial, "remote": remote, "listener": lsock}
        with self.model.lock:
            self.model.forwards[local] = fw
        threading.Thread(target=self._forward_loop, args=(local, fw), daemon=True).start()
        conn.sendall(b"OKAY" * 2 + (protocol_string(str(port)) if want == 0 else b""))

    def _forward_loop(self, local, fw):
        while True:
            try:
                c, _ = fw["listener"].accept()
            except OSError:
                return
            if not self._track(c, fw["serial"]):
                continue
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.model.lock:
                dev = self.model.find(fw["serial"])
                handler = None
                if dev is not None and dev.state == "device" and fw["remote"].startswith("localabstract:"):
                    handler = dev.abstract.get(fw["remote"][len("localabstract:"):])
            if handler is None:
                # Like adbd: the local side connects, the device side refuses, the socket closes.
                c.close()
                continue
            threading.Thread(target=handler, args=(c,), daemon=True).start()

    def _kill_forward(self, serial, local):
        with self.model.lock:
            keys = [k for k, fw in self.model.forwards.items()
                    if (local is None or k == local) and (serial is None or fw["serial"] == serial)]
            removed = [self.model.forwards.pop(k) for k in keys]
        for fw in removed:
            try:
                fw["listener"].shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            fw["listener"].close()
        return bool(removed)

    # ----- device services -----
    def _device_service(self, conn, dev, service):
        self.model.log_command(dev.serial, service.split(":", 1)[0].split(",", 1)[0], service)
        if service.startswith("host:"):
            # forward / killforward / features sent after the transport was chosen
            if self._host_fault(conn, dev.serial, service):
                return
            self._host_device_request(conn, "serial", dev.serial, service[len("host:"):])
        elif service.startswith("shell"):
            head, _, cmd = service.partition(":")
            opts = head.split(",")[1:]
            self._shell(conn, dev, cmd, "v2" if "v2" in opts else "v1")
        elif service.startswith("exec:"):
            self._shell(conn, dev, service[len("exec:"):], "exec")
        elif service == "sync:":
            okay(conn)
            Sync(self, conn, dev).run()
        elif service.startswith("reboot:"):
            if self._host_fault(conn, dev.serial, "reboot"):
                return
            okay(conn)
            with self.model.lock:
                self.shell._reboot(dev)
                offline = float(dev.scrcpy.get("reboot_offline", 0) or 0)
                if offline:
                    dev.state = "offline"
            if offline:
                threading.Timer(offline, self._back_online, args=(dev,)).start()
        else:
            failure(conn, "unknown service: %s" % service)

    def _back_online(self, dev):
        with self.model.lock:
            dev.state = "device"

    @staticmethod
    def _link_fault(conn, fault):
        """A late answer to a host request, or none at all until the client gives up."""
        if fault.kind == "late":
            time.sleep(fault.seconds)
            return False
        conn.settimeout(None)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        raise Dropped("hung")

    @staticmethod
    def _late_answer(fault, stop):
        """The phone ran the command; its answer takes `seconds`, or is lost with the client."""
        if stop.wait(fault.seconds):
            raise Dropped("client gone before the late answer")

    def _shell(self, conn, dev, cmd, mode):
        fault = self.model.take_fault(dev.serial, normalized(cmd), cmd)
        if fault is not None and fault.kind == "hang":
            self._link_fault(conn, fault)
        if fault is not None and fault.kind == "delay":
            time.sleep(fault.seconds)
        if fault is not None and fault.kind == "hold" and not self.model.hold(dev.serial, cmd):
            raise Dropped("held command dropped")
        if fault is not None and fault.kind in ("drop", "offline"):
            # The link goes away before the phone accepted the service.
            if fault.kind == "offline":
                with self.model.lock:
                    dev.state = "offline"
            raise Dropped("fault")
        try:
            okay(conn)
        except OSError:
            if fault is not None and fault.kind == "hold":
                # Released to go after its connection was cut: the phone runs it all the same.
                self.shell.run(dev, cmd)
            raise
        stop = threading.Event()
        threading.Thread(target=self._drain_input, args=(conn, stop), daemon=True).start()
        try:
            result = self.shell.run(dev, cmd)
        except Exception:  # a simulator bug shows up in the test's stderr, not as a hang
            import traceback
            text = traceback.format_exc()
            sys.stderr.write(text)
            result = Result(b"", ("simphone internal error:\n" + text).encode(), 1)
        if fault is not None and fault.kind == "late":
            self._late_answer(fault, stop)
        send = self._sender(conn, mode)
        if result.longrun is not None:
            code = result.longrun(lambda b: send(ID_STDOUT, b), lambda b: send(ID_STDERR, b), stop)
            if mode == "v2":
                send(ID_EXIT, bytes([code & 0xFF]))
            return
        out, err, code = result.stdout, result.stderr, result.exit
        if fault is not None:
            if fault.kind in ("exit", "fail"):
                code = fault.code
                err = fault.stderr.encode()
                out = (fault.stdout or "").encode()
            elif fault.kind == "garbage":
                out = fault.data.encode() if fault.data is not None else GARBAGE
            elif fault.kind == "prefix":
                # A warning line printed before the real output, as some phones do.
                out = (fault.data if fault.data is not None else "WARNING: linker: unused DT entry\n").encode() + out
            elif fault.kind == "crlf":
                # A terminal layer that turned every line feed into CR LF.
                out = out.replace(b"\n", b"\r\n")
            elif fault.kind == "truncate":
                out = out[:int(fault.bytes) if fault.bytes is not None else len(out) // 2]
                if mode != "v2" or fault.desc.get("drop", True):
                    # A cut stream ends with the connection, not with an exit status.
                    send(ID_STDOUT, out) if mode != "exec" else conn.sendall(out)
                    raise Dropped("truncated")
        if mode == "exec":
            conn.sendall(err + out)
        elif mode == "v1":
            conn.sendall(out + err)
        else:
            send(ID_STDERR, err)
            send(ID_STDOUT, out)
            send(ID_EXIT, bytes([code & 0xFF]))

    @staticmethod
    def _sender(conn, mode):
        lock = threading.Lock()

        def send(pid, data):
            if not data:
                return
            with lock:
                if mode != "v2":
                    if pid in (ID_STDOUT, ID_STDERR):
                        conn.sendall(data)
                    return
                for i in range(0, len(data), SHELL_CHUNK):
                    part = data[i:i + SHELL_CHUNK]
                    conn.sendall(struct.pack("<BI", pid, len(part)) + part)
        return send

    @staticmethod
    def _drain_input(conn, stop):
        """Swallows stdin packets; a closed peer tells long-running commands to end."""
        try:
            while True:
                if not conn.recv(4096):
                    break
        except OSError:
            pass
        stop.set()


class Sync:
    """The file sync protocol of `adb pull` / `adb push`."""

    def __init__(self, server, conn, dev):
        self.server = server
        self.model = server.model
        self.conn = conn
        self.dev = dev

    def _send(self, ident, payload=b"", length=None):
        self.conn.sendall(ident + struct.pack("<I", len(payload) if length is None else length) + payload)

    def _fail(self, message):
        self._send(b"FAIL", message.encode())

    def run(self):
        while True:
            head = recv_exact(self.conn, 8)
            ident, n = head[:4], struct.unpack("<I", head[4:])[0]
            if ident == b"QUIT":
                return
            if n > 4096:
                raise Dropped("sync path too long")
            path = recv_exact(self.conn, n).decode("utf-8", "replace")
            if ident == b"STAT":
                self._stat(path)
            elif ident in (b"STA2", b"LST2"):
                self._stat2(path, ident)
            elif ident in (b"LIST", b"LIS2"):
                self._list(path, ident == b"LIS2")
            elif ident == b"RECV":
                self._recv(path)
            elif ident == b"SEND":
                self._recv_upload(path)
            else:
                self._fail("unknown sync request")
                return

    def _entry(self, path):
        with self.model.lock:
            e = self.dev.files.get(path)
            if e is not None:
                return "file", e
            if self.dev.is_dir(path):
                return "dir", None
        return None, None

    def _stat(self, path):
        kind, e = self._entry(path)
        if kind == "file":
            self.conn.sendall(b"STAT" + struct.pack("<III", e["mode"], len(e["data"]), e["mtime"]))
        elif kind == "dir":
            self.conn.sendall(b"STAT" + struct.pack("<III", 0o40771, 4096, int(time.time())))
        else:
            self.conn.sendall(b"STAT" + struct.pack("<III", 0, 0, 0))

    def _stat2(self, path, ident):
        kind, e = self._entry(path)
        if kind == "file":
            err, mode, size, mtime = 0, e["mode"], len(e["data"]), e["mtime"]
        elif kind == "dir":
            err, mode, size, mtime = 0, 0o40771, 4096, int(time.time())
        else:
            err, mode, size, mtime = ENOENT, 0, 0, 0
        self.conn.sendall(ident + struct.pack("<IQQIIIIQqqq", err, 64768, 1000, mode, 1, 0, 1015,
                                              size, mtime, mtime, mtime))

    def _list(self, path, v2):
        prefix = path.rstrip("/") + "/"
        with self.model.lock:
            names = {}
            for p, e in self.dev.files.items():
                if p.startswith(prefix):
                    first = p[len(prefix):].split("/")[0]
                    names[first] = e if "/" not in p[len(prefix):] else None
        for name, e in sorted(names.items()):
            mode = e["mode"] if e else 0o40771
            size = len(e["data"]) if e else 4096
            mtime = e["mtime"] if e else int(time.time())
            raw = name.encode()
            if v2:
                self.conn.sendall(b"DNT2" + struct.pack("<IQQIIIIQqqqI", 0, 64768, 1000, mode, 1, 0, 1015,
                                                        size, mtime, mtime, mtime, len(raw)) + raw)
            else:
                self.conn.sendall(b"DENT" + struct.pack("<IIII", mode, size, mtime, len(raw)) + raw)
        if v2:
            self.conn.sendall(b"DONE" + bytes(68))
        else:
            self.conn.sendall(b"DONE" + bytes(16))

    def _recv(self, path):
        self.model.log_command(self.dev.serial, "pull", path)
        fault = self.model.take_fault(self.dev.serial, "pull " + path)
        if fault is not None:
            if fault.kind == "delay":
                time.sleep(fault.seconds)
            elif fault.kind == "hold" and not self.model.hold(self.dev.serial, "pull " + path):
                raise Dropped("held pull dropped")
            elif fault.kind in ("drop", "offline"):
                if fault.kind == "offline":
                    with self.model.lock:
                        self.dev.state = "offline"
                raise Dropped("fault")
            elif fault.kind in ("exit", "fail"):
                self._fail(fault.stderr or "simulated failure")
                return
        with self.model.lock:
            e = self.dev.files.get(path)
            data = e["data"] if e else None
            denied = e["denied"] if e else False
        if data is None:
            self._fail("open failed: No such file or directory")
            return
        if denied:
            self._fail("open failed: Permission denied")
            return
        if fault is not None and fault.kind == "truncate":
            data = data[:int(fault.bytes) if fault.bytes is not None else len(data) // 2]
            for i in range(0, len(data), SYNC_CHUNK):
                self._send(b"DATA", data[i:i + SYNC_CHUNK])
            raise Dropped("truncated")
        for i in range(0, len(data), SYNC_CHUNK):
            self._send(b"DATA", data[i:i + SYNC_CHUNK])
        self._send(b"DONE", length=0)

    def _recv_upload(self, desc):
        path, _, mode = desc.rpartition(",")
        self.model.log_command(self.dev.serial, "push", path)
        fault = self.model.take_fault(self.dev.serial, "push " + path)
        if fault is not None and fault.kind == "delay":
            time.sleep(fault.seconds)
        data = bytearray()
        mtime = int(time.time())
        while True:
            head = recv_exact(self.conn, 8)
            ident, n = head[:4], struct.unpack("<I", head[4:])[0]
            if ident == b"DATA":
                if n > SYNC_CHUNK or len(data) + n > MAX_PUSH:
                    self._fail("push too large")
                    raise Dropped("push too large")
                data += recv_exact(self.conn, n)
            elif ident == b"DONE":
                mtime = n
                break
            else:
                self._fail("unexpected %r in push" % ident)
                raise Dropped("bad push")
        if fault is not None and fault.kind in ("drop", "offline"):
            raise Dropped("fault")
        if fault is not None and fault.kind in ("exit", "fail"):
            self._fail(fault.stderr or "simulated failure")
            return
        with self.model.lock:
            self.dev.files[path] = {"mode": 0o100000 | (int(mode) & 0o7777 if mode.isdigit() else 0o644),
                                    "denied": False, "mtime": mtime, "data": bytes(data)}
        self._send(b"OKAY", length=0)
