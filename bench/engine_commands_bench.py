#!/usr/bin/python3
"""Engine command round trips in the real window under Xvfb, through WebKitWebDriver.

    /usr/bin/python3 bench/engine_commands_bench.py [path/to/mavrikon]

The program runs against the simulated phone. Prints the web-view round trips of
get_engine_status and list_automations with the engine stopped (target p95 <= 2 ms) and
running (its thread ticking against the phone meanwhile), timed as bench/shell_bench.py times
its commands.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "simphone"))
import shell_bench  # noqa: E402
import webview as w  # noqa: E402  (the window harness)
from simphone.harness import SimPhone  # noqa: E402

SERIAL = "SIM0001"


def calls(state):
    return [["get_engine_status, engine " + state, "get_engine_status", {}],
            ["list_automations, engine " + state, "list_automations", {}]]


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "mavrikon")
    phone = SimPhone({"devices": [{"serial": SERIAL}]})
    try:
        with w.session(exe, phone, SERIAL, started=True) as (_, driver):
            def run(body, *args):
                return w.call(driver, body, *args)

            def status():
                return run("return await window.__MAVRIKON__.invoke('get_engine_status', {});")

            assert status()["running"] is False
            count = len(run("return await window.__MAVRIKON__.invoke('list_automations', {});"))
            stopped = calls("stopped")
            shell_bench.print_round_trips(stopped, run(shell_bench.ROUND_TRIPS, stopped))
            assert run("return await window.__MAVRIKON__.invoke('engine_start', {});") == {"ok": True}
            assert status()["running"] is True
            running = calls("running")
            shell_bench.print_round_trips(running, run(shell_bench.ROUND_TRIPS, running))
            after = status()
            assert after["running"] is True, after
            print("(%d automations listed; the engine ticked %d times during the running round trips)"
                  % (count, after["tick_count"]))
            run("return await window.__MAVRIKON__.invoke('engine_stop', {});")
    finally:
        phone.close()

if __name__ == "__main__":
    main()
