#!/usr/bin/python3
"""Runs a test command as the reaper of every process it starts, and fails it when a process it
started outlives it or when anything it ran asked the default adb server.

    suite_guard.py [--grace SECONDS] -- COMMAND [ARG ...]

Every process the command starts, however it detached itself (an adb server forks into a session
of its own), ends up a child of this one once its parent has gone: after the command, whatever is
still running is left over, said with its command line and ended. An adb server that a
contributor started before the run is no descendant, so it is neither reported nor ended; it is
never used either: the command's ADB_SERVER_SOCKET and ANDROID_ADB_SERVER_PORT name a listener
of this program's that answers nothing, so a client that a test failed to point at its own
server meets that listener (and is said with the process that ran it) rather than tcp:5037.
The exit status is the command's, or 1 when it passed but something was left or reached.
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import threading
import time

PR_SET_CHILD_SUBREAPER = 36


def say(text):
    print("suite guard: " + text, file=sys.stderr, flush=True)


def read_text(path, limit=4096):
    try:
        with open(path, "rb") as f:
            return f.read(limit)
    except OSError:
        return b""


def command_line(pid):
    return read_text("/proc/%d/cmdline" % pid).replace(b"\0", b" ").decode(errors="replace").strip()


def parent_of(pid):
    stat = read_text("/proc/%d/stat" % pid).decode(errors="replace")
    try:
        return int(stat[stat.rindex(")") + 2:].split()[1])
    except (ValueError, IndexError):
        return None


def state_of(pid):
    stat = read_text("/proc/%d/stat" % pid).decode(errors="replace")
    return stat[stat.rindex(")") + 2:stat.rindex(")") + 3] if ")" in stat else ""


def descendants(root):
    """Every live process below root (zombies left out), parents before children."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            ppid = parent_of(int(entry))
            if ppid is not None:
                parents.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        for child in sorted(parents.get(todo.pop(0), [])):
            if state_of(child) != "Z":
                out.append(child)
            todo.append(child)
    return out


def socket_owner(port, peer_port):
    """The process holding the loopback client socket 127.0.0.1:peer_port -> port, if found."""
    want = ":%04X" % peer_port
    inode = None
    for line in read_text("/proc/net/tcp", 1 << 22).decode(errors="replace").splitlines()[1:]:
        fields = line.split()
        if len(fields) > 9 and fields[1].endswith(want) and fields[2].endswith(":%04X" % port):
            inode = fields[9]
            break
    if not inode:
        return None
    target = "socket:[%s]" % inode
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % entry):
                if os.readlink("/proc/%s/fd/%s" % (entry, fd)) == target:
                    return int(entry)
        except OSError:
            continue
    return None


class Trap:
    """A loopback listener in the place of the default adb server: it notes who called, then hangs up."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.calls = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(2)
                try:
                    asked = conn.recv(256).decode(errors="replace")
                except OSError:
                    asked = ""
                pid = socket_owner(self.port, peer[1])
                who = "unknown process"
                if pid:
                    ppid = parent_of(pid)
                    who = "%s (pid %d; its parent: %s)" % (command_line(pid), pid, command_line(ppid) if ppid else "?")
                self.calls.append("%r from %s" % (asked[4:] if len(asked) > 4 else asked, who))


def end(pids):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(state_of(p) not in ("", "Z") for p in pids):
            reap()
            time.sleep(0.05)
    reap()


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grace", type=float, default=3.0,
                        help="seconds left to processes that are ending when the command has ended")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        say("cannot become the reaper of the command's processes: %s" % os.strerror(ctypes.get_errno()))
        return 1
    trap = Trap()
    env = dict(os.environ)
    env["ADB_SERVER_SOCKET"] = "tcp:127.0.0.1:%d" % trap.port
    env["ANDROID_ADB_SERVER_PORT"] = str(trap.port)
    child = subprocess.Popen(command, env=env)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: child.send_signal(s))
    status = None
    while status is None:
        # Orphans are this process's children now: reap them as they end.
        try:
            pid, raw = os.wait()
        except ChildProcessError:
            break
        except InterruptedError:
            continue
        if pid == child.pid:
            status = os.waitstatus_to_exitcode(raw)
            child.returncode = status
    deadline = time.monotonic() + args.grace
    left = descendants(os.getpid())
    while left and time.monotonic() < deadline:
        reap()
        time.sleep(0.1)
        left = descendants(os.getpid())
    failed = False
    if left:
        failed = True
        say("%d process(es) a test started still running after the tests; ending them:" % len(left))
        for pid in left:
            say("  %d %s" % (pid, command_line(pid)))
        end(left)
    if trap.calls:
        failed = True
        say("%d adb client call(s) were not pointed at the test's own server (they would have reached "
            "the default one):" % len(trap.calls))
        for call in trap.calls:
            say("  " + call)
    if status:
        return status if status > 0 else 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
