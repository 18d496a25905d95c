"""Command-line entry: start the simulated phone from a scenario file."""

import argparse
import json
import os
import signal
import sys
import threading

from .adbproto import AdbServer
from .control import ControlServer
from .device import Model
from .scrcpy import launcher
from .shell import Shell


def main(argv=None):
    parser = argparse.ArgumentParser(prog="simphone", description=__doc__)
    parser.add_argument("--scenario", help="scenario JSON file (default: one plain phone)")
    parser.add_argument("--port", type=int, default=0, help="adb server port on 127.0.0.1 (0: free port)")
    parser.add_argument("--control", help="Unix socket path of the control interface")
    args = parser.parse_args(argv)

    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    if args.scenario:
        with open(args.scenario, "rb") as f:
            scenario = json.loads(f.read(16 * 1024 * 1024))
        # Relative PNG and file paths resolve against "base_dir", else the scenario's folder.
        base_dir = scenario.get("base_dir") or os.path.dirname(os.path.abspath(args.scenario))
    else:
        scenario = {"devices": [{"serial": "SIM0001"}]}
        base_dir = os.getcwd()
    model = Model(scenario, base_dir)
    shell = Shell(model, launcher(model))
    adb = AdbServer(model, shell, port=args.port)
    done = threading.Event()
    control = None
    if args.control:
        control = ControlServer(model, args.control, done.set, adb)
        control.serve_forever()
    adb.serve_forever()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    # The fixture waits for this line: the port listens from here on.
    sys.stdout.write("READY %d %s\n" % (adb.port, args.control or "-"))
    sys.stdout.flush()
    done.wait()
    adb.close()
    if control:
        control.close()
    return 0
