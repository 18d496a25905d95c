#!/usr/bin/python3
"""Window figures, measured in the real web view under Xvfb through WebKitWebDriver.

    /usr/bin/python3 bench/shell_bench.py [path/to/mavrikon]

Prints: program start to the first answered command (warm: the third of three starts),
command round trips (main thread and pool), channel throughput, per-packet latency on a
channel paced at 8 MB/s, and the round trips of registry commands: get_app_info (main thread,
target p95 <= 2 ms), get_claims with limit 50 over 10,000 stored claims (pool, target
p95 <= 2 ms), acknowledge_screen_video and a dry-run key event of screen_control_event, and
the hand-over by size: requests across the web view's 4 KiB in-line message size and answers
of get_claims from 1 to 200 rows.
"""
import json
import os
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import webview as w  # noqa: E402  (the window harness)


def first_answer(display):
    profile = w.Profile(display)
    driver = None
    try:
        driver = w.Driver(profile)
        answer = driver.run(w.CALL % "return await window.__MAVRIKON__.invoke('get_app_info', {});")
        answered = time.monotonic()
        assert answer["ok"]["name"] == "Mavrikon", answer
        return answered - driver.session_requested_at
    finally:
        w.end_run(profile, driver)


ROUND_TRIPS = """
const calls = arguments[0];
const b = window.__MAVRIKON__;
const out = {};
for (const [label, name, args] of calls) {
  for (let i = 0; i < 50; i++) await b.invoke(name, args);
  // The page clock ticks in whole milliseconds: time batches of 20 calls in a row.
  const times = [];
  for (let k = 0; k < 100; k++) {
    const t = performance.now();
    for (let i = 0; i < 20; i++) await b.invoke(name, args);
    times.push((performance.now() - t) / 20);
  }
  times.sort((x, y) => x - y);
  out[label] = { median: times[50], p95: times[95], max: times[99] };
}
return out;
"""

SHELL_CALLS = [["main thread", "test_echo", {"i": 1}], ["worker pool", "test_echo_pool", {"i": 1}]]

# The hand-over by size, to tell the page-program transport from the command's own work:
# requests of growing size to a shell operation answered at once on the main thread (the
# web view sends a message above about 4 KiB through shared memory of its own), and answers
# of growing size from get_claims.
REQUEST_SIZES = [100, 3000, 3400, 3800, 6000, 40000]
HANDOVER_CALLS = ([["request of %d bytes, empty answer" % n, "event:unlisten", {"event": "x", "pad": "z" * n}]
                   for n in REQUEST_SIZES] +
                  [["get_claims limit %d, pool" % n, "get_claims", {"limit": n}] for n in (1, 10, 50, 200)])

REGISTRY_CALLS = [
    ["get_app_info, main thread", "get_app_info", {}],
    ["get_claims limit 50 of 10,000, pool", "get_claims", {"limit": 50}],
    ["acknowledge_screen_video, main thread", "acknowledge_screen_video", {"streamId": 1, "sequence": 0}],
    ["screen_control_event dry-run key, pool", "screen_control_event", {"eventType": "key", "keycode": "BACK"}],
]


def seed_store(profile, claims):
    """Claims of one automation a second apart, and dry run on, in the running program's store."""
    w.wait_started(profile)
    db = sqlite3.connect(os.path.join(profile.data_dir, "quarnix.db"), timeout=10)
    with db:
        db.execute("WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?) "
                   "INSERT INTO claims (timestamp, automation_name, gem_type, gem_amount) "
                   "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', i)), 'static_gem', 'gem', 6 "
                   "FROM seq", (claims,))
        db.execute("INSERT OR REPLACE INTO settings (key, value_json) VALUES ('dry_run', ?)", (json.dumps(True),))
    db.close()


def print_round_trips(calls, results):
    for label, _, _ in calls:
        r = results[label]
        print("command round trip (%s): median %.3f ms, p95 %.3f ms, max %.3f ms (per call, batches of 20)"
              % (label, r["median"], r["p95"], r["max"]))


CHANNEL = """
const [total, packet, rate] = [arguments[0], arguments[1], arguments[2]];
const b = window.__MAVRIKON__;
const latencies = [];
let bytes = 0, first = null;
await new Promise((resolve) => {
  const channel = new b.Channel();
  channel.onmessage = (m) => {
    const now = Date.now();
    if (m instanceof ArrayBuffer) {
      if (first === null) first = performance.now();
      latencies.push(now - new DataView(m).getFloat64(4));
      bytes += m.byteLength;
    } else if (m.event === 'end') {
      resolve();
    }
  };
  b.invoke('test_channel', { onEvent: channel, totalBytes: total, packetBytes: packet, rate: rate });
});
const seconds = (performance.now() - first) / 1000;
latencies.sort((x, y) => x - y);
// Date.now() floors to whole milliseconds, so the mean reads half a millisecond low.
const mean = latencies.reduce((a, x) => a + x, 0) / latencies.length + 0.5;
return { bytes, seconds, mbps: bytes / seconds / 1e6, mean, median: latencies[latencies.length >> 1],
         p95: latencies[Math.floor(latencies.length * 0.95)] };
"""


def main():
    if len(sys.argv) > 1:
        w.EXE = sys.argv[1]
    if not w.EXE:
        w.EXE = os.path.join(HERE, "..", "build", "mavrikon")
    display = w.Display()
    try:
        starts = [first_answer(display) for _ in range(3)]
        print("start to first answered command: %.0f ms warm (runs: %s ms; from the driver's session request,"
              " which starts the program, so an upper bound)"
              % (starts[-1] * 1000, ", ".join("%.0f" % (s * 1000) for s in starts)))
        profile = w.Profile(display)
        driver = w.Driver(profile)
        try:
            print_round_trips(SHELL_CALLS, driver.run(w.CALL % ROUND_TRIPS, SHELL_CALLS)["ok"])
            seed_store(profile, 10000)
            answer = driver.run(w.CALL % "return await window.__MAVRIKON__.invoke('get_claims', { limit: 50 });")
            assert len(answer["ok"]) == 50, answer
            answer = driver.run(w.CALL % ("return await window.__MAVRIKON__.invoke('screen_control_event', %s);"
                                          % json.dumps(REGISTRY_CALLS[3][2])))
            assert answer["ok"].get("dry_run") is True, answer
            print_round_trips(REGISTRY_CALLS, driver.run(w.CALL % ROUND_TRIPS, REGISTRY_CALLS)["ok"])
            sizes = driver.run(w.CALL % "return await Promise.all([1, 10, 50, 200].map(async (n) => "
                               "JSON.stringify(await window.__MAVRIKON__.invoke('get_claims', { limit: n })).length));")["ok"]
            print("hand-over by size (get_claims answers of %s bytes for limits 1, 10, 50, 200):"
                  % ", ".join(str(n) for n in sizes))
            print_round_trips(HANDOVER_CALLS, driver.run(w.CALL % ROUND_TRIPS, HANDOVER_CALLS)["ok"])
            full = driver.run(w.CALL % CHANNEL, 128 << 20, 65536, 0)["ok"]
            print("channel throughput: %.1f MB/s (%d MiB in %.2f s, 64 KiB packets)"
                  % (full["mbps"], full["bytes"] >> 20, full["seconds"]))
            paced = driver.run(w.CALL % CHANNEL, 40 << 20, 32768, 8e6)["ok"]
            print("channel at 8 MB/s (32 KiB packets): %.1f MB/s, latency mean %.2f ms, median %.0f ms, p95 %.0f ms"
                  " (1 ms clock)" % (paced["mbps"], paced["mean"], paced["median"], paced["p95"]))
        finally:
            w.end_run(profile, driver)
    finally:
        display.close()


if __name__ == "__main__":
    main()
