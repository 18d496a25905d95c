#!/usr/bin/python3
"""First paint of the dashboard: from the program process's start time (/proc) to the page's
first animation frame after the dashboard drew its first statistics answer, both on the
wall clock; three starts on one data folder, the third reported (warm caches).

Usage: dashboard_paint_bench.py BUILD_DIR [CLAIMS]
  runs BUILD_DIR/mavrikon on a store of CLAIMS claims (100,000 by default).
"""
import datetime
import os
import sqlite3
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "shell"))
import window_test as wt  # noqa: E402

FRAME = "dashboard-first-stats-frame"


def process_start_ms(pid):
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Field 22 of the record, counted after the command name's closing parenthesis.
    ticks = int(fields[19])
    return (boot + ticks / os.sysconf("SC_CLK_TCK")) * 1000.0


def start(profile):
    driver = wt.Driver(profile)
    wt.wait_for(lambda: driver.eval("typeof shellState !== 'undefined' && shellState.appInitialized"), 30, "the start page")
    pid = wt.app_pid(profile)
    wt.wait_for(lambda: driver.eval("performance.getEntriesByName('%s').length > 0" % FRAME), 60,
                "the first statistics on the dashboard")
    frame = driver.eval("performance.timeOrigin + performance.getEntriesByName('%s')[0].startTime" % FRAME)
    origin = driver.eval("performance.timeOrigin")
    stages = driver.eval(STAGES)
    stats = driver.eval("(document.getElementById('stat-total') || {}).textContent || null")
    return driver, pid, frame, origin, stats, stages


# A fresh profile opens Setup right after the dashboard's first statistics; the page saves
# what "Finish setup" saves and goes back, so later starts open on the dashboard, as they do
# for a user who finished Setup.
FINISH_SETUP = """
await patchSettingsAnswer({ 'onboarding.completed': true, 'onboarding.skipped': false });
setRoute('dashboard');
return true;
"""


# The page's own stages, wall-clock milliseconds: the document and its scripts in, the start
# code run, the first statistics drawn.
STAGES = """(() => {
  const t0 = performance.timeOrigin;
  const nav = performance.getEntriesByType('navigation')[0] || {};
  const scripts = performance.getEntriesByType('resource').filter((e) => e.initiatorType === 'script');
  const mark = (name) => { const m = performance.getEntriesByName(name)[0]; return m ? t0 + m.startTime : null; };
  return { document: t0 + (nav.responseEnd || 0), scriptsIn: scripts.length ? t0 + Math.max(...scripts.map((e) => e.responseEnd)) : null,
           loaded: t0 + (nav.domContentLoadedEventEnd || 0), stats: mark('dashboard-first-stats') };
})()"""


def stop(driver, pid):
    driver.close()
    if pid:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    time.sleep(0.5)


def fill(profile, count):
    now = datetime.datetime.now(datetime.timezone.utc)
    names = ["static_gem", "moving_gem", "claim_daily_gems", "restart_run"]
    db = sqlite3.connect(os.path.join(profile.data_dir, "quarnix.db"), timeout=10)
    with db:
        db.executemany(
            "INSERT INTO claims (automation_name, timestamp, gem_type, gem_amount) VALUES (?, ?, 'gem', ?)",
            ((names[i % 4], (now - datetime.timedelta(seconds=30 * i)).strftime("%Y-%m-%dT%H:%M:%S.000Z"), i % 7)
             for i in range(count)))
    db.close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    wt.EXE = os.path.join(build, "mavrikon")
    display = wt.Display()
    profile = wt.Profile(display)
    try:
        driver, pid = start(profile)[:2]  # makes the store
        wt.webview.call(driver, FINISH_SETUP)
        stop(driver, pid)
        fill(profile, count)
        figures = []
        for _ in range(3):
            driver, pid, frame, origin, stats, stages = start(profile)
            began = process_start_ms(pid)
            if stats is None:
                sys.exit("Setup, not the dashboard, was shown after the first statistics")
            figures.append((frame - began, origin - began))
            breakdown = [(label, None if stages[key] is None else stages[key] - began)
                         for key, label in (("document", "page document in"),
                                            ("scriptsIn", "last script in"), ("loaded", "start code run"),
                                            ("stats", "first statistics drawn"))] + [("next frame", frame - began)]
            stop(driver, pid)
    finally:
        profile.close()
        display.close()
    print("dashboard first paint with %s claims stored (dashboard shows %s total claims):" % (format(count, ","), stats))
    print("  starts: %s ms" % ", ".join("%.0f" % f for f, _ in figures))
    total, page = figures[2]
    print("  third (warm) start: %.0f ms (target: at most 1500 ms), of which %.0f ms before the page's time origin"
          " and %.0f ms from it to the frame" % (total, page, total - page))
    print("  third start, from the process start: %s" % "; ".join(
        "%s %s ms" % (label, "-" if at is None else "%.0f" % at) for label, at in breakdown))
    print("  load average: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
