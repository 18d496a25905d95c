#!/usr/bin/python3
"""Time per addLogEntry in the real web view, layout included, with the log view open and
200 entries held: median and p95 of 500 additions.

Usage: frontend_log_bench.py BUILD_DIR   (uses BUILD_DIR/frontend_page_host)
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "frontend"))
sys.path.insert(0, os.path.join(here, "..", "tests", "support"))
import web_view_test as v  # noqa: E402

MEASURE = """
setRoute('log');
for (let i = 0; i < 200; i++) addLogEntry('Warm-up entry ' + i, 'event-engine');
const table = document.getElementById('activity-log');
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const times = [];
for (let i = 0; i < 500; i++) {
  const payload = { event: 'claim', automation: 'static_gem', gem_amount: 3, claim_id: 1000 + i };
  const t0 = performance.now();
  addLogEntry('Static Gem Claimed', 'event-claim', Object.assign(describeActivityEvent(payload), { diagnostics: payload }));
  table.getBoundingClientRect();          // forces style and layout of the changed table
  void document.body.offsetHeight;
  times.push(performance.now() - t0);
  if (i % 50 === 49) await new Promise((r) => requestAnimationFrame(r));
}
times.sort((a, b) => a - b);
return { held: logEntries.length, rows: table.querySelectorAll('.log-row').length,
         median: times[249], p95: times[474], max: times[499] };
"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
    host = os.path.join(build, "frontend_page_host")
    display = v.webview.Display()
    try:
        page = v.PageSession(display, host)
        try:
            r = page.call(MEASURE)
        finally:
            page.close()
    finally:
        display.close()
    print("addLogEntry with the log view open, %d entries held (%d rows shown), 500 additions:" % (r["held"], r["rows"]))
    print("  median %.3f ms, p95 %.3f ms, max %.3f ms (target: at most 16 ms)" % (r["median"], r["p95"], r["max"]))


if __name__ == "__main__":
    main()
