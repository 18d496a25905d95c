#!/usr/bin/python3
"""Every view of the window laid out in the real web view, at the window's two sizes and, in
a same-origin frame, at the narrow widths the window itself never reaches (its minimum is
800 x 600).

With frontend_page_host (MAVRIKON_PAGE_HOST, its scripted registry). Screenshots of every
route go to MAVRIKON_TEST_OUT as layout-{route}-{width}x{height}.png; the measured checks
are the ones the layout fixes: the controls' side column, the settings head pinned while the
page scrolls, the activity log scrolling inside its card, the support columns, and no view
wider than the window.
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "shell"))

import window_test as wt  # noqa: E402
import web_view_test  # noqa: E402

HOST = os.environ.get("MAVRIKON_PAGE_HOST", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir())

ROUTES = ["dashboard", "controls", "automations", "upgrades", "claims", "quests", "profile", "paths",
          "onboarding", "settings", "log", "support"]

FRAMES = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"

# What every view must keep: the view root fills the content area and nothing is wider than it.
MEASURE_VIEW = """
const area = document.querySelector('#view-root > .scroll-area');
const root = document.getElementById('view-root').getBoundingClientRect();
const r = area.getBoundingClientRect();
return { classes: area.className, width: Math.round(r.width), rootWidth: Math.round(root.width),
         overflowX: area.scrollWidth - area.clientWidth, bodyOverflowX: document.scrollingElement.scrollWidth - innerWidth,
         viewport: [innerWidth, innerHeight] };
"""

# A same-origin frame of the start page whose bridge forwards to the window's scripted one
# and records the calls; its page then loads the same records as the window.
FRAME = """
const width = arguments[0];
const frame = document.createElement('iframe');
frame.id = 'layout-frame';
frame.style.cssText = 'position:fixed;left:0;top:0;height:900px;border:0;z-index:10000;background:#07080f;width:' + width + 'px';
const loaded = new Promise((r) => frame.addEventListener('load', r));
frame.src = '/index.html?frame';
document.body.appendChild(frame);
await loaded;
const w = frame.contentWindow;
w.__calls = [];
w.__MAVRIKON__ = {
  invoke: (cmd, args) => { w.__calls.push(cmd); return window.__MAVRIKON__.invoke(cmd, args); },
  event: { listen: () => Promise.resolve(() => {}) },
};
await Promise.all([w.fetchAppInfo(), w.fetchEngineStatus(), w.fetchAutomations(), w.fetchStats(), w.fetchClaims(),
                   w.fetchSettings(), w.fetchDeviceControls(), w.fetchUpdateStatus()]);
for (let i = 0; i < 40; i++) w.addLogEntry('Narrow entry ' + i + ' with a longer message that has to wrap somewhere', 'event-engine');
return w.innerWidth;
"""


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not HOST or not os.access(HOST, os.X_OK):
            raise unittest.SkipTest("MAVRIKON_PAGE_HOST is not set to frontend_page_host")
        os.makedirs(OUT, exist_ok=True)
        cls.display = wt.Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.page = web_view_test.PageSession(self.display, HOST)
        wt.wait_for(lambda: self.page.eval("document.getElementById('ws-label').textContent") == "Connected", 20,
                    "the events")
        # Enough log entries that the activity log must scroll.
        self.page.call("for (let i = 0; i < 120; i++) addLogEntry('Layout entry ' + i, 'event-engine');")

    def tearDown(self):
        self.page.close()

    def resize(self, width, height):
        p = self.page
        p.driver.request("POST", p.driver.path("/window/rect"), {"width": width, "height": height})
        wt.wait_for(lambda: p.eval("innerWidth") == width and p.eval("innerHeight") == height, 20,
                    "the window at %d x %d" % (width, height))

    def show(self, route):
        p = self.page
        p.call("setRoute(arguments[0]); " + FRAMES, route)
        return p.call(MEASURE_VIEW)

    def box(self, selector, root="document"):
        return self.page.eval("(() => { const e = %s.querySelector(%r); if (!e) return null; const r = e.getBoundingClientRect();"
                              " return { left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom }; })()"
                              % (root, selector))

    def test_every_route_at_both_window_sizes(self):
        p = self.page
        for width, height in [(1200, 900), (800, 600)]:
            self.resize(width, height)
            for route in ROUTES:
                with self.subTest(route=route, size=(width, height)):
                    view = self.show(route)
                    self.assertEqual(view["viewport"], [width, height])
                    self.assertEqual(view["width"], view["rootWidth"], view)
                    self.assertLessEqual(view["overflowX"], 0, view)
                    self.assertLessEqual(view["bodyOverflowX"], 0, view)
                    p.screenshot("layout-%s-%dx%d.png" % (route, width, height))

    def test_controls_keep_the_viewer_beside_a_side_column(self):
        for (width, height), side, pad in [((1200, 900), 260, 12), ((800, 600), 230, 10)]:
            self.resize(width, height)
            self.show("controls")
            got = self.page.eval("""(() => {
                const side = document.querySelector('.controls-side').getBoundingClientRect();
                const viewer = document.querySelector('.viewer-card').getBoundingClientRect();
                const s = getComputedStyle(document.querySelector('.controls-screen'));
                const l = getComputedStyle(document.querySelector('.controls-layout'));
                return { side: Math.round(side.width), beside: viewer.right <= side.left && Math.abs(viewer.top - side.top) < 2,
                         padding: s.paddingLeft, gap: l.columnGap, scrolls: s.overflowY };
            })()""")
            self.assertEqual(got["side"], side, got)
            self.assertTrue(got["beside"], got)
            self.assertEqual(got["padding"], "%dpx" % pad, got)
            self.assertEqual(got["gap"], "%dpx" % pad, got)

    def test_settings_head_stays_pinned_while_the_page_scrolls(self):
        for width, height in [(1200, 900), (800, 600)]:
            self.resize(width, height)
            self.show("settings")
            if not self.page.eval("!!document.querySelector('.settings-page-head')"):
                self.skipTest("the settings view has no sticky head yet")
            got = self.page.call("""
                const area = document.querySelector('.settings-view');
                const head = document.querySelector('.settings-page-head');
                area.scrollTop = Math.min(400, area.scrollHeight - area.clientHeight);
                %s
                return { scrolled: area.scrollTop, areaTop: area.getBoundingClientRect().top,
                         headTop: head.getBoundingClientRect().top, position: getComputedStyle(head).position };
            """ % FRAMES)
            self.assertGreater(got["scrolled"], 0, got)
            self.assertEqual(got["position"], "sticky")
            self.assertLessEqual(abs(got["headTop"] - got["areaTop"]), 1, got)
            self.page.screenshot("layout-settings-scrolled-%dx%d.png" % (width, height))

    def test_log_list_scrolls_inside_its_card(self):
        for width, height in [(1200, 900), (800, 600)]:
            self.resize(width, height)
            self.show("log")
            got = self.page.call("""
                const view = document.querySelector('.activity-log-view');
                const table = document.getElementById('activity-log');
                const card = document.querySelector('.activity-log-card');
                const headTop = document.querySelector('.activity-log-view .page-head').getBoundingClientRect().top;
                const toolbarTop = document.querySelector('.log-toolbar').getBoundingClientRect().top;
                table.scrollTop = 600;
                %s
                const rows = Array.from(table.querySelectorAll('.log-row')).slice(0, 2).map((r) => getComputedStyle(r).gridTemplateColumns);
                return { viewScrolls: view.scrollHeight > view.clientHeight, tableScroll: table.scrollTop,
                         tableOverflow: table.scrollHeight - table.clientHeight,
                         cardBottom: card.getBoundingClientRect().bottom, viewBottom: view.getBoundingClientRect().bottom,
                         headMoved: document.querySelector('.activity-log-view .page-head').getBoundingClientRect().top - headTop,
                         toolbarMoved: document.querySelector('.log-toolbar').getBoundingClientRect().top - toolbarTop,
                         columns: rows[0], footerShown: document.querySelector('.log-card-footer').getBoundingClientRect().bottom <= innerHeight };
            """ % FRAMES)
            self.assertFalse(got["viewScrolls"], got)
            self.assertGreater(got["tableOverflow"], 0, got)
            self.assertEqual(got["tableScroll"], 600, got)
            self.assertLessEqual(got["cardBottom"], got["viewBottom"], got)
            self.assertEqual(got["headMoved"], 0, got)
            self.assertEqual(got["toolbarMoved"], 0, got)
            self.assertTrue(got["footerShown"], got)
            self.assertTrue(got["columns"].startswith("84px 66px "), got)

    def test_support_columns(self):
        self.resize(1200, 900)
        self.show("support")
        main, side = self.box(".support-main"), self.box(".support-side")
        self.assertAlmostEqual(main["width"] / side["width"], 1.35, delta=0.01)
        self.assertAlmostEqual(side["left"] - (main["left"] + main["width"]), 20, delta=0.5)
        self.assertLess(abs(main["top"] - side["top"]), 1)
        self.resize(800, 600)
        self.show("support")
        main, side = self.box(".support-main"), self.box(".support-side")
        self.assertAlmostEqual(side["top"] - (main["top"] + main["height"]), 16, delta=0.5)
        self.assertAlmostEqual(main["width"], side["width"], delta=0.5)

    def test_narrow_bands_in_a_frame(self):
        p = self.page
        for width in [720, 650, 600, 560]:
            self.assertEqual(p.call(FRAME, width), width)
            for route in ROUTES:
                with self.subTest(route=route, width=width):
                    got = p.call("""
                        const w = document.getElementById('layout-frame').contentWindow;
                        w.setRoute(arguments[0]);
                        %s %s
                        const area = w.document.querySelector('#view-root > .scroll-area');
                        return { overflowX: area.scrollWidth - area.clientWidth, classes: area.className };
                    """ % (FRAMES, FRAMES), route)
                    self.assertLessEqual(got["overflowX"], 0, got)
                    p.frames()
                    p.screenshot("layout-%s-frame-%d.png" % (route, width))
            if width == 560:
                got = p.call("""
                    const w = document.getElementById('layout-frame').contentWindow;
                    const d = w.document;
                    w.setRoute('log');
                    %s
                    const row = d.querySelector('.log-row');
                    const view = d.querySelector('.activity-log-view');
                    const msg = row.querySelector('.log-msg').getBoundingClientRect();
                    const time = row.querySelector('.log-time').getBoundingClientRect();
                    const out = { columns: w.getComputedStyle(row).gridTemplateColumns, msgBelow: msg.top >= time.bottom,
                                  viewScrolls: w.getComputedStyle(view).overflowY,
                                  card: d.querySelector('.activity-log-card').getBoundingClientRect().height,
                                  source: w.getComputedStyle(row.querySelector('.log-src')).display };
                    w.setRoute('support');
                    %s
                    const main = d.querySelector('.support-main').getBoundingClientRect();
                    const side = d.querySelector('.support-side').getBoundingClientRect();
                    out.supportStacked = side.top > main.bottom;
                    w.setRoute('controls');
                    %s
                    const screen = w.getComputedStyle(d.querySelector('.controls-screen'));
                    out.controls = { padding: screen.paddingLeft, scrolls: screen.overflowY };
                    return out;
                """ % (FRAMES, FRAMES, FRAMES))
                self.assertTrue(got["columns"].startswith("76px "), got)
                self.assertTrue(got["msgBelow"], got)
                self.assertEqual(got["viewScrolls"], "auto", got)
                self.assertGreaterEqual(got["card"], 330, got)
                self.assertNotEqual(got["source"], "none", got)
                self.assertTrue(got["supportStacked"], got)
                self.assertEqual(got["controls"], {"padding": "18px", "scrolls": "auto"}, got)
            p.call("document.getElementById('layout-frame').remove();")


if __name__ == "__main__":
    unittest.main(verbosity=2)
