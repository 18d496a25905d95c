#!/usr/bin/python3
"""Live-screen benchmark to the real page: a loopback device writes scrcpy packets at the
default bit rate (64 Mbit/s, 8 MB/s) into the real video reader; the packets go through the
desktop shell's channel into the web view, where a page script takes them, acknowledges each
and notes its added latency (start of the device's write to the page's receipt).

Run: SCRCPY_PAGE_HOST=build/tests/scrcpy/scrcpy_page_host /usr/bin/python3 tests/scrcpy/page_bench.py
Xvfb, the session bus, WebKitWebDriver and a simulated phone (for adb) are started here.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "simphone"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
from phone_window import PAGE_PACKET  # noqa: E402
from simphone.harness import SimPhone  # noqa: E402

PAGE = PAGE_PACKET + r"""
const b = window.__MAVRIKON__;
const clock = () => performance.timeOrigin + performance.now();
// The host's clock against ours, from the quickest of a few round trips.
let offset = 0, best = Infinity;
for (let i = 0; i < 40; i++) {
  const t0 = clock();
  const host = (await b.invoke('bench_clock', {})).ms;
  const t1 = clock();
  if (t1 - t0 < best) { best = t1 - t0; offset = host - (t0 + t1) / 2; }
}
let tick = Infinity;
for (let i = 0, a = performance.now(); i < 100000; i++) {
  const n = performance.now();
  if (n > a) { tick = Math.min(tick, n - a); a = n; }
}
const lat = [];
let bytes = 0, packets = 0, first = null, last = null;
const channel = new b.Channel();
channel.onmessage = (m) => {
  if (!(m instanceof ArrayBuffer)) return;
  const now = clock() + offset;
  const { flags, seq, id } = pagePacket(m);
  if (first === null) first = now;
  last = now;
  bytes += m.byteLength;
  packets++;
  // The device's write time, in the payload after the 32-byte header.
  if (!(flags & 1) && m.byteLength >= 48) lat.push(now - new DataView(m).getFloat64(40));
  b.invoke('acknowledge_screen_video', { streamId: id, sequence: seq });
};
const device = await b.invoke('bench_screen_stream', { onEvent: channel, bytesPerSecond: arguments[0],
                                                       fps: arguments[1], ms: arguments[2] });
await new Promise((r) => setTimeout(r, 300));
lat.sort((x, y) => x - y);
const q = (p) => lat.length ? lat[Math.min(lat.length - 1, Math.floor(lat.length * p))] : null;
return { device, bytes, packets, rtt: best, tick, seconds: (last - first) / 1000, median: q(0.5), p95: q(0.95),
         max: lat.length ? lat[lat.length - 1] : null };
"""

def main():
    host = os.environ.get("SCRCPY_PAGE_HOST", "")
    if not host or not os.access(host, os.X_OK):
        sys.exit("set SCRCPY_PAGE_HOST to the page host (build/tests/scrcpy/scrcpy_page_host)")
    phone = SimPhone()
    try:
        with webview.session(host, phone) as (_, driver):
            for name, rate, fps in [("8 MB/s at 60 packets/s", 8e6, 60), ("8 MB/s at 120 packets/s", 8e6, 120),
                                    ("16 MB/s at 60 packets/s", 16e6, 60)]:
                r = webview.call(driver, PAGE, rate, fps, 5000)
                d = r["device"]
                print("%-26s device %6.2f MB/s  page %6.2f MB/s  packets %4d sent %4d received %3d dropped  "
                      "latency median %.2f ms  p95 %.2f ms  max %.2f ms  (clocks matched within %.2f ms, "
                      "page timer step %.3f ms)"
                      % (name, d["bytes"] / d["seconds"] / 1e6, r["bytes"] / d["seconds"] / 1e6, d["packets"],
                         r["packets"], d["dropped"], r["median"], r["p95"], r["max"], r["rtt"] / 2, r["tick"]))
    finally:
        phone.close()

if __name__ == "__main__":
    main()
