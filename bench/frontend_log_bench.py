#!/usr/bin/python3
"""Time per addLogEntry in the real web view, layout included, with the log view open and
200 entries held: median and p95 of 500 additions, and the same split into the call and the
style and layout it leaves.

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
const times = [], script = [], layout = [];
for (let i = 0; i < 500; i++) {
  const payload = { event: 'claim', automation: 'static_gem', gem_amount: 3, claim_id: 1000 + i };
  const t0 = performance.now();
  addLogEntry('Static Gem Claimed', 'event-claim', Object.assign(describeActivityEvent(payload), { diagnostics: payload }));
  const t1 = performance.now();
  table.getBoundingClientRect();          // forces style and layout of the changed table
  void document.body.offsetHeight;
  const t2 = performance.now();
  times.push(t2 - t0);
  script.push(t1 - t0);
  layout.push(t2 - t1);
  if (i % 50 === 49) await new Promise((r) => requestAnimationFrame(r));
}
const figures = (list) => {
  list.sort((a, b) => a - b);
  return { median: list[249], p95: list[474], max: list[499] };
};
return Object.assign({ held: logState.entries.length, rows: table.querySelectorAll('.log-row').length,
                       script: figures(script), layout: figures(layout) }, figures(times));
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
    for stage, label in (("script", "the call itself"), ("layout", "style and layout after it")):
        f = r[stage]
        print("    %s: median %.3f ms, p95 %.3f ms, max %.3f ms" % (label, f["median"], f["p95"], f["max"]))
    print("  load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
