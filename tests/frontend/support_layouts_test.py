#!/usr/bin/python3
"""Every view of the window laid out in the real web view, at the window's two sizes and, in
a same-origin frame, at the narrow widths the window itself never reaches (its minimum is
800 x 600).

With frontend_page_host (MAVRIKON_PAGE_HOST, its scripted registry). Screenshots of every
route go to MAVRIKON_TEST_OUT as layout-{route}-{width}x{height}.png; the measured checks
are the ones the layout fixes: the controls' side column, the settings head pinned while the
page scrolls, the activity log scrolling inside its card, the support columns, and no view
wider than the window; then, band by band, the dashboard's grids and cards, the automation
pages with their settings dialog and workshop picker, the settings view's head, save block,
device grid, columns and data rows, the setup rows, and the narrow controls and log views.
"""
import json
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


class LayoutTest(web_view_test.DisplayCase):
    needs_host = True

    def setUp(self):
        super().setUp()
        self.page = web_view_test.PageSession(self.display, HOST)
        wt.wait_for(lambda: self.page.eval("document.getElementById('ws-label').textContent") == "Connected", 20,
                    "the events")
        # Enough log entries that the activity log must scroll.
        self.page.call("for (let i = 0; i < 120; i++) addLogEntry('Layout entry ' + i, 'event-engine');")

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

    # ---- measured by band: the window at its two sizes, then frames at the narrow widths ----

    def test_package_names_break_only_after_a_dot(self):
        # Where the game's package shows, at the window's smallest size and the narrow bands; a
        # part between two dots never lies on two lines, and no view grows wider for it.
        for where in [("window", 1200, 900), ("window", 800, 600), ("frame", 720), ("frame", 560)]:
            self.place(where)
            for route, selector, name in PACKAGE_PLACES:
                with self.subTest(where=where, route=route, selector=selector):
                    # Set again for each view: the engine status poll may have replaced it.
                    self.read(None, PACKAGE_SETUP, LONG_PACKAGE)
                    got = self.read(route, PACKAGE_PARTS, selector, name)
                    self.assertGreater(got["names"], 0, got)
                    self.assertEqual(got["breaks"], [], got)
                    self.assertLessEqual(got["overflowX"], 0, got)

    def place(self, where):
        """Puts the page at a width: ("window", width, height) or ("frame", width)."""
        self.page.call("const f = document.getElementById('layout-frame'); if (f) f.remove();")
        if where[0] == "window":
            self.resize(where[1], where[2])
        else:
            self.resize(1200, 900)
            self.assertEqual(self.page.call(FRAME, where[1]), where[1])
        self.where = where[0]

    def measure(self, route, body, *args):
        """Runs body with w and d bound to the placed page (after showing route, if given)."""
        js = IN[self.where] + HELPERS
        if route:
            js += "w.setRoute(%r); %s %s" % (route, FRAMES, FRAMES)
        return self.page.call(js + body, *args)

    def read(self, route, body, *args):
        """measure() for a body that only reads the page, or sets what it already shows. The driver
        at times loses the answer of a script that met the page between two frames ("Could not
        parse script result"), more often the busier the machine; once the page shows it has
        settled the same reading is asked again. Any other error, or one that stays, is the page's."""
        for attempt in range(3):
            try:
                return self.measure(route, body, *args)
            except AssertionError as e:
                if "Could not parse script result" not in str(e) or attempt == 2:
                    raise
                wt.wait_for(self.settled, 20, "the page settled")

    def settled(self):
        try:
            return self.page.call(IN[self.where] + HELPERS + FRAMES + "return d.readyState === 'complete';")
        except AssertionError as e:
            if "Could not parse script result" in str(e):
                return False
            raise

    def wait_in(self, expression, what):
        wt.wait_for(lambda: self.page.call(IN[self.where] + HELPERS + "return !!(" + expression + ");"), 20, what)

    def test_dashboard_by_band(self):
        # where, stat gap, below the stats, card padding (top, sides), least height, value size, icon
        # offset, session columns, third cell's divider, activity meta direction, activity icon
        cases = [
            (("window", 1200, 900), 14, 20, (20, 22), 138, 32, 22, 4, 1, "row", 34),
            (("window", 800, 600), 10, 14, (14, 14), 104, 27, 14, 4, 1, "column", 34),
            (("frame", 561), 10, 14, (14, 14), 104, 27, 14, 4, 1, "column", 34),
            (("frame", 560), 10, 14, (14, 14), 100, 27, 14, 2, 0, "column", 28),
        ]
        for where, gap, below, padding, least, value, icon, session, divider, meta, activity_icon in cases:
            with self.subTest(where=where):
                self.place(where)
                got = self.read("dashboard", DASHBOARD)
                self.assertGreater(got["cards"], 1, got)
                self.assertGreater(got["items"], 0, got)
                self.assertEqual(got["gap"], [gap, gap], got)
                self.assertEqual(got["below"], below, got)
                if where[1] <= 560:
                    self.assertEqual(got["columns"], 1, got)
                else:
                    fit = int((got["width"] + gap) // (170 + gap))
                    self.assertEqual(got["columns"], min(got["cards"], fit), got)
                    self.assertGreaterEqual(got["narrowest"], 170, got)
                self.assertEqual(got["padding"], list(padding), got)
                self.assertEqual(got["minHeight"], least, got)
                self.assertGreaterEqual(got["lowest"], least - 0.5, got)
                self.assertEqual(got["value"], value, got)
                self.assertEqual(got["icon"], [icon, icon], got)
                self.assertEqual(got["sessionColumns"], session, got)
                self.assertEqual(got["thirdDivider"], divider, got)
                self.assertEqual(got["secondDivider"], 1, got)
                self.assertEqual(got["meta"], meta, got)
                self.assertEqual(got["activityIcon"], [activity_icon, activity_icon], got)
                if where[1] <= 560:
                    self.assertEqual(got["metaMax"], "90px", got)
                    self.assertEqual(got["item"], {"gap": "10px", "padding": "14px"}, got)

    def open_dialog(self, name):
        self.measure("", "d.getElementById('automation-settings-btn-' + arguments[0]).click();", name)
        self.wait_in("d.querySelector('#automation-settings-dialog[open]')", "the %s settings" % name)
        self.page.frames()

    def test_automation_views_and_dialogs_by_band(self):
        # where, pill under the title, grid columns, workshop category columns, widest set of them
        cases = [(("window", 1200, 900), False, 2, 3, None), (("window", 800, 600), True, 1, 2, None),
                 (("frame", 650), True, 1, 2, 576), (("frame", 600), True, 1, 1, 320)]
        # The automation list with every setting, for each load of the window and the frames.
        with open(os.path.join(HERE, "fixtures", "automations.json"), encoding="utf-8") as f:
            automations = json.load(f)
        self.page.fake("fake_script", {"name": "list_automations", "steps": [{"answer": automations}] * 40})
        self.page.call("await fetchAutomations();")
        for where, under, grid, categories, widest in cases:
            with self.subTest(where=where):
                self.place(where)
                page = self.read("automations", AUTOMATION_PAGE)
                self.assertEqual(page["pillUnder"], under, page)
                self.assertEqual(page["pillBeside"], not under, page)
                self.assertGreater(page["emptySlots"], 0, page)
                self.assertEqual(page["shownEmptySlots"], [], page)
                slot = self.measure("upgrades", "return rect(d.getElementById('automation-note-workshop_upgrades')).height;")
                self.assertEqual(round(slot), 20)
                viewport = self.measure("", "return [w.innerWidth, w.innerHeight];")
                narrow = viewport[0] <= 600
                for route, name, widest_dialog in [("automations", "restart_run", 760), ("upgrades", "workshop_upgrades", 1040)]:
                    self.measure(route, "")
                    self.open_dialog(name)
                    got = self.read("", DIALOG)
                    self.page.screenshot("layout-dialog-%s-%s-%d.png" % (name, where[0], where[1]))
                    # Closed before the checks, so a failing place leaves none open for the next.
                    self.measure("", "w.closeAutomationSettings();")
                    self.wait_in("!d.querySelector('#automation-settings-dialog[open]')", "the dialog closed")
                    want = viewport[0] - 20 if narrow else min(widest_dialog, viewport[0] - 40)
                    self.assertAlmostEqual(got["width"], want, delta=0.5, msg=got)
                    self.assertEqual(got["maxHeight"], "%dpx" % (viewport[1] - (20 if narrow else 40)), got)
                    self.assertEqual(got["padding"], ["16px"] * 2 if narrow else ["20px 24px", "24px"], got)
                    self.assertEqual(got["gridColumns"], grid, got)
                    # The one everyday field is no switch: it is centred at 320 at most.
                    self.assertAlmostEqual(got["lone"]["width"], min(320, got["lone"]["grid"]), delta=0.5, msg=got)
                    self.assertLessEqual(abs(got["lone"]["offset"]), 0.5, got)
                    if name == "workshop_upgrades":
                        help_text = got["help"]
                        self.assertEqual(help_text["style"], ["20px", "11px", "16.5px", "rgb(107, 115, 146)"], got)
                        self.assertLessEqual(help_text["width"], 600, got)
                        self.assertLessEqual(abs(help_text["offset"]), 0.5, got)
                        self.assertEqual(got["categories"], categories, got)
                        self.assertLessEqual(abs(got["set"]["offset"]), 0.5, got)
                        if widest:
                            self.assertLessEqual(got["set"]["width"], widest, got)
                        else:
                            self.assertTrue(all(220 <= c <= 280 for c in got["set"]["boxes"]), got)

    def test_settings_by_band(self):
        # where, spacing unit, head (position, offset, direction), save block (direction, hint
        # alignment, hint at most), device body, two columns, data rows (wrapped, stacked)
        cases = [
            (("window", 1200, 900), 24, ("sticky", "-24px", "row"), ("row", "right", "240px"), "grid", True, "row"),
            (("window", 800, 600), 20, ("sticky", "-18px", "row"), ("column-reverse", "right", "200px"), "grid", True, "row"),
            (("frame", 720), 20, ("sticky", "-18px", "row"), ("column-reverse", "right", "200px"), "grid", True, "row"),
            (("frame", 650), 20, ("static", None, "column"), ("row", "left", "200px"), "block", False, "wrapped"),
            (("frame", 600), 20, ("static", None, "column"), ("row", "left", "200px"), "block", False, "stacked"),
        ]
        for where, space, head, save, body, two_columns, data in cases:
            with self.subTest(where=where):
                self.place(where)
                got = self.read("settings", SETTINGS)
                self.assertEqual(got["space"], [space] * 3, got)
                self.assertEqual(got["head"]["position"], head[0], got)
                if head[1]:
                    self.assertEqual(got["head"]["top"], head[1], got)
                self.assertEqual(got["head"]["z"], "2", got)
                self.assertEqual(got["head"]["direction"], head[2], got)
                if head[2] == "column":
                    self.assertAlmostEqual(got["save"]["width"], got["head"]["width"], delta=0.5, msg=got)
                self.assertEqual(got["save"]["direction"], save[0], got)
                self.assertEqual(got["save"]["hintAlign"], save[1], got)
                self.assertEqual(got["save"]["hintMax"], save[2], got)
                if save[0] == "column-reverse":
                    self.assertTrue(got["save"]["buttonAbove"], got)
                    self.assertLessEqual(abs(got["save"]["buttonRight"] - got["save"]["hintRight"]), 0.5, got)
                else:
                    self.assertLessEqual(got["save"]["middles"], 1, got)
                    self.assertEqual(got["save"]["gap"], "14px", got)
                    self.assertLessEqual(abs(got["save"]["buttonRight"]), 0.5, got)
                    if save[1] == "left":
                        self.assertLessEqual(abs(got["save"]["hintLeft"]), 0.5, got)
                device = got["device"]
                self.assertEqual(device["display"], body, got)
                if body == "grid":
                    self.assertGreaterEqual(device["columns"][0], 240, got)
                    if device["columns"][0] > 240.5:
                        self.assertAlmostEqual(device["columns"][0] / device["columns"][1], 0.9 / 1.1, delta=0.01, msg=got)
                    self.assertAlmostEqual(device["discoveryLeft"] - device["labelRight"], 28, delta=0.5, msg=got)
                    self.assertLess(device["labelBottom"], device["inputTop"], got)
                    self.assertEqual(device["listHead"], ["0px", "0px", "0px"], got)
                else:
                    self.assertAlmostEqual(device["labelWidth"], device["fieldWidth"], delta=0.5, msg=got)
                    self.assertEqual(device["listHead"], ["1px", "16px", "16px"], got)
                columns = got["columns"]
                if two_columns:
                    self.assertLessEqual(abs(columns["tops"][0] - columns["tops"][1]), 0.5, got)
                    self.assertAlmostEqual(columns["widths"][0], columns["widths"][1], delta=0.5, msg=got)
                    self.assertAlmostEqual(columns["gap"], 16, delta=0.5, msg=got)
                else:
                    self.assertGreaterEqual(columns["tops"][1], columns["bottoms"][0], got)
                for row in got["dataRows"]:
                    if data == "row":
                        self.assertLess(row["buttonTop"], row["textBottom"], row)
                    elif data == "wrapped":
                        self.assertGreaterEqual(row["buttonTop"], row["textBottom"], row)
                        self.assertAlmostEqual(row["buttonLeft"], 46, delta=0.5, msg=row)
                    else:
                        self.assertEqual(row["direction"], "column", row)
                        self.assertEqual(row["lefts"], [0, 0, 0], row)
                        self.assertLess(row["iconBottom"], row["textTop"], row)
                self.assertEqual(len(got["dataRows"]), 3, got)
                self.assertEqual(got["maintenance"], ["1px", "4px"], got)
                self.assertEqual(got["detector"], "flex-start" if where[1] <= 720 else "flex-end", got)
                self.measure("", "$('.settings-data-card').scrollIntoView({ block: 'end' }); " + FRAMES)
                self.page.screenshot("layout-settings-data-%s-%d.png" % where[:2])
                # Scrolled: the head stays flush above the cards, or (static) scrolls away.
                scrolled = self.read("", SETTINGS_SCROLLED)
                self.assertGreater(scrolled["scrolled"], 40, scrolled)
                if head[0] == "sticky":
                    self.assertLessEqual(abs(scrolled["headTop"] - scrolled["areaTop"]), 1, scrolled)
                    self.assertTrue(scrolled["headOnTop"], scrolled)
                else:
                    self.assertLess(scrolled["headTop"], scrolled["areaTop"] - 30, scrolled)

    def test_setup_by_band(self):
        # where, row padding (top, sides), gap, page head direction, footer direction, button under the text
        cases = [(("window", 1200, 900), (23, 24), 16, "row", "row", False),
                 (("window", 800, 600), (18, 18), 12, "row", "column", False),
                 (("frame", 600), (18, 18), 12, "column", "column", True)]
        for where, padding, gap, head, footer, under in cases:
            with self.subTest(where=where):
                self.place(where)
                got = self.read("onboarding", SETUP)
                self.assertEqual(got["padding"], list(padding), got)
                self.assertEqual(got["gap"], gap, got)
                self.assertEqual(got["head"], head, got)
                self.assertEqual(got["footer"], footer, got)
                self.assertGreater(len(got["withButton"]), 0, got)
                for row in got["withButton"]:
                    if under:
                        self.assertGreaterEqual(row["buttonTop"], row["textBottom"], row)
                        self.assertAlmostEqual(row["buttonLeft"], 42, delta=0.5, msg=row)
                        self.assertAlmostEqual(row["textWidth"], row["content"] - 42, delta=0.5, msg=row)
                    else:
                        self.assertLess(row["buttonTop"], row["textBottom"], row)

    def test_a_failed_setup_step_is_amber(self):
        self.place(("window", 1200, 900))
        self.page.fake("fake_script", {"name": "execute_device_control", "steps": [{"reject": "adb is not running"}] * 4})
        got = self.measure("onboarding", """
            await w.runOnboardingChecks();
            const icon = $('.check-icon.failed');
            if (!icon) return null;
            return { color: css(icon).color, border: css(icon).borderTopColor, fill: css(icon).backgroundColor };
        """)
        self.assertEqual(got, {"color": "rgb(245, 185, 113)", "border": "rgba(245, 185, 113, 0.3)",
                               "fill": "rgba(245, 185, 113, 0.08)"})

    def test_first_contact_texts_fit_the_smallest_window(self):
        self.place(("window", 800, 600))
        # The core's reasons carry unbroken serials and paths: the device notice keeps them in its
        # card and the side column never scrolls sideways.
        reason = ("Multiple ADB devices found. Set ADB Device to the USB serial or IP:port of the device you want "
                  "to use: R58N123ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,emulator-5554-unauthorized-" + "x" * 40)
        got = self.measure("controls", """
            w.setDeviceDiagnostics(arguments[0], 'error');
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const side = $('.controls-side'), notice = $('#device-diagnostics');
            return { side: side.scrollWidth - side.clientWidth, notice: notice.scrollWidth - notice.clientWidth,
                     inside: rect(notice).right <= rect(notice.closest('.card')).right + 0.5 };
        """, reason)
        self.assertEqual(got, {"side": 0, "notice": 0, "inside": True})

        # Claims and gems of a gem automation stay on one line in their card.
        got = self.measure("dashboard", """
            w.renderStats({ per_automation: { static_gem: 1235, moving_gem: 88888 }, per_automation_gems: { static_gem: 7404, moving_gem: 888888 },
                            total_gems: 7404, total_claims: 1235, last_24h: 5, last_24h_gems: 30 });
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return ['#stat-static', '#stat-moving'].map((id) => {
                const v = $(id), range = d.createRange();
                range.selectNodeContents(v);
                const tops = new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top)));
                return { text: v.textContent, lines: tops.size, inside: rect(v).right <= rect(v.closest('.dashboard-stat')).right + 0.5 };
            });
        """)
        self.assertEqual(got, [{"text": "1,235 \u00b7 7,404", "lines": 1, "inside": True},
                               {"text": "88,888 \u00b7 888,888", "lines": 1, "inside": True}])

        # A refused save reads in the error colour, not the hints' muted grey.
        got = self.measure("settings", """
            w.syncSettingsSaveState('Save failed: Claim Delay Min must not exceed Claim Delay Max', true);
            return { status: css($('#global-settings-feedback')).color, data: (w.setSettingsDataFeedback('x', true), css($('#settings-data-feedback')).color) };
        """)
        self.assertEqual(got, {"status": "rgb(244, 139, 139)", "data": "rgb(244, 139, 139)"})

    def test_narrow_controls_and_log(self):
        # where, side column width (None: under the viewer), view padding
        cases = [(("frame", 720), 230, 10), (("frame", 650), 230, 10), (("frame", 600), None, 18), (("frame", 560), None, 18)]
        for where, side, padding in cases:
            with self.subTest(where=where):
                self.place(where)
                got = self.read("controls", CONTROLS)
                self.assertEqual(got["padding"], "%dpx" % padding, got)
                if side:
                    self.assertEqual(round(got["side"]["width"]), side, got)
                    self.assertTrue(got["beside"], got)
                    self.assertEqual(got["gap"], "10px", got)
                    self.assertFalse(got["viewScrolls"], got)
                else:
                    self.assertGreaterEqual(got["side"]["top"], got["viewer"]["bottom"], got)
                    self.assertAlmostEqual(got["side"]["width"], got["layoutWidth"], delta=0.5, msg=got)
                    self.assertAlmostEqual(got["viewer"]["height"], max(360, 0.65 * got["viewport"]), delta=0.5, msg=got)
                    self.assertEqual(got["sideOverflow"], 0, got)
                    self.assertEqual(got["sideScroll"], "visible", got)
                    self.assertTrue(got["viewScrolls"], got)
                log = self.read("log", LOG)
                if side:
                    self.assertFalse(log["viewScrolls"], log)
                    self.assertGreater(log["tableOverflow"], 0, log)
                else:
                    self.assertTrue(log["viewScrolls"], log)
                    self.assertEqual(log["overflowY"], "auto", log)
                    self.assertGreaterEqual(log["card"], 330, log)
                    self.assertLessEqual(log["tableOverflow"], 0, log)
                    self.assertGreaterEqual(log["card"], log["table"], log)
                    self.assertAlmostEqual(log["search"], log["toolbarContent"], delta=0.5, msg=log)
                    self.assertEqual(log["sidePadding"], ["12px", "12px"], log)
                self.assertEqual(log["icon"], 11, log)


# A long package of the kind a player may set, with parts longer than a narrow line holds.
LONG_PACKAGE = "com.examplestudiosinternational.thetowerhelpercompanion"
PACKAGE_PLACES = [("controls", "#device-subtitle", LONG_PACKAGE), ("settings", "#gs-app_package-help", "com.TechTreeGames.TheTower"),
                  ("dashboard", ".dashboard-activity .activity-detail", LONG_PACKAGE), ("support", "#diagnostics-summary", LONG_PACKAGE),
                  ("onboarding", ".setup-row", LONG_PACKAGE)]
# The package in the settings, a phone problem in the feed and a viewer failure that name it,
# through the page's own functions (its state is not reachable from outside a frame).
PACKAGE_SETUP = """
const name = arguments[0];
w.renderGlobalSettings({ adb_device: 'emulator-5554', app_package: name });
w.handleEvent({ event: 'device_unavailable', error: name + ' is not installed on the phone' });
w.recordSetupViewerFailure('scrcpy stream error: ' + name + ' holds the screen');
return true;
"""
# Where the text of every occurrence of the package under the selector moves to a new line:
# each break must come right after a dot.
PACKAGE_PARTS = """
const name = arguments[1];
const breaks = [];
let names = 0;
for (const el of $$(arguments[0])) {
  const chars = [];
  const walker = d.createTreeWalker(el, w.NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode())
    for (let i = 0; i < node.data.length; i++) chars.push([node, i]);
  const text = chars.map(([n, i]) => n.data[i]).join('');
  const top = (k) => {
    const range = d.createRange();
    range.setStart(chars[k][0], chars[k][1]);
    range.setEnd(chars[k][0], chars[k][1] + 1);
    const boxes = Array.from(range.getClientRects()).filter((b) => b.width > 0);
    return boxes.length ? Math.round(boxes[boxes.length - 1].top) : null;
  };
  for (let at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
    names += 1;
    for (let k = at + 1; k < at + name.length; k++) {
      if (top(k) !== top(k - 1) && text[k - 1] !== '.') breaks.push(text.slice(at, k) + '|' + text.slice(k, at + name.length));
    }
  }
}
const area = $('#view-root > .scroll-area');
return { names, breaks, overflowX: area.scrollWidth - area.clientWidth };
"""

# The measuring calls start with w (the placed page's window) and d bound, and a few helpers.
IN = {"window": "const w = window;", "frame": "const w = document.getElementById('layout-frame').contentWindow;"}
HELPERS = """
const d = w.document;
const css = (e) => w.getComputedStyle(e);
const rect = (e) => e.getBoundingClientRect();
const $ = (s) => d.querySelector(s);
const $$ = (s) => Array.from(d.querySelectorAll(s));
const px = (v) => parseFloat(v);
"""

DASHBOARD = """
const stats = $('.dashboard-stats');
const cards = $$('.dashboard-stats .dashboard-stat');
const first = cards[0];
const cells = $$('.dashboard-session-cell');
const top = Math.round(rect(cells[0]).top);
const item = $('.activity-item');
return { width: stats.clientWidth, cards: cards.length, items: $$('.activity-item').length,
         columns: new Set(cards.map((c) => Math.round(rect(c).left))).size,
         narrowest: Math.min(...cards.map((c) => rect(c).width)), lowest: Math.min(...cards.map((c) => rect(c).height)),
         gap: [px(css(stats).rowGap), px(css(stats).columnGap)], below: px(css(stats).marginBottom),
         padding: [px(css(first).paddingTop), px(css(first).paddingLeft)], minHeight: px(css(first).minHeight),
         value: px(css(first.querySelector('.stat-value')).fontSize),
         icon: [px(css($('.dashboard-stat-icon')).top), px(css($('.dashboard-stat-icon')).right)],
         sessionColumns: cells.filter((c) => Math.round(rect(c).top) === top).length,
         secondDivider: px(css(cells[1]).borderLeftWidth), thirdDivider: px(css(cells[2]).borderLeftWidth),
         meta: item ? css(item.querySelector('.activity-meta')).flexDirection : null,
         metaMax: item ? css(item.querySelector('.activity-meta')).maxWidth : null,
         activityIcon: item ? [rect(item.querySelector('.activity-icon')).width, rect(item.querySelector('.activity-icon')).height] : null,
         item: item ? { gap: css(item).columnGap, padding: css(item).padding } : null };
"""

AUTOMATION_PAGE = """
const head = $('.automation-view .page-head');
const title = head.querySelector('.page-title').parentElement;
const pill = head.querySelector('.pill');
const slots = $$('.automation-note-slot').filter((s) => !s.textContent.trim());
return { pillUnder: rect(pill).top >= rect(title).bottom - 0.5, pillBeside: rect(pill).left >= rect(title).right - 0.5,
         emptySlots: slots.length, shownEmptySlots: slots.filter((s) => rect(s).height > 0).map((s) => s.id) };
"""

DIALOG = """
const dialog = d.getElementById('automation-settings-dialog');
const body = dialog.querySelector('.automation-settings-body');
const inner = rect(body).left + px(css(body).paddingLeft);
const innerRight = rect(body).right - px(css(body).paddingRight) - (body.offsetWidth - body.clientWidth);
const centred = (e) => (rect(e).left - inner) - (innerRight - rect(e).right);
const grid = dialog.querySelector('.settings-grid');
const lone = grid.children.length === 1 ? grid.children[0] : null;
const help = dialog.querySelector('.workshop-priority-help');
const set = dialog.querySelector('.workshop-categories');
const boxes = $$('.workshop-category').map((c) => rect(c));
const out = { width: rect(dialog).width, maxHeight: css(dialog).maxHeight,
              padding: [css(dialog.querySelector('.automation-settings-head')).padding, css(body).padding],
              gridColumns: css(grid).gridTemplateColumns.split(' ').length,
              lone: lone && { width: rect(lone).width, grid: rect(grid).width, offset: (rect(lone).left - rect(grid).left) - (rect(grid).right - rect(lone).right) } };
if (help) {
  const s = css(help);
  out.help = { style: [s.marginTop, s.fontSize, s.lineHeight, s.color], width: rect(help).width, offset: centred(help) };
  const left = Math.min(...boxes.map((b) => b.left)), right = Math.max(...boxes.map((b) => b.right));
  out.categories = new Set(boxes.map((b) => Math.round(b.left))).size;
  out.set = { width: right - left, boxes: boxes.map((b) => Math.round(b.width)), offset: (left - inner) - (innerRight - right) };
}
return out;
"""

SETTINGS = """
const view = $('.settings-view');
const head = $('.settings-page-head');
const save = $('.settings-save');
const hint = save.querySelector('.field-hint');
const button = save.querySelector('.btn');
const body = $('.settings-device-card .card-body');
const label = $('.settings-device-field > .field-label');
const input = $('.settings-device-field > input');
const listHead = $('.settings-device-list-head');
const columns = Array.from($('.settings-columns').children).map(rect);
const middle = (r) => (r.top + r.bottom) / 2;
const status = $('.detector-status');
return {
  space: [px(css(view).getPropertyValue('--settings-space')), px(css($('.settings-view .card-header')).paddingLeft),
          px(css($('.settings-view .card-body')).paddingTop)],
  head: { position: css(head).position, top: css(head).top, z: css(head).zIndex, direction: css(head).flexDirection, width: rect(head).width },
  save: { direction: css(save).flexDirection, gap: css(save).columnGap, width: rect(save).width,
          hintAlign: css(hint).textAlign, hintMax: css(hint).maxWidth, buttonAbove: rect(button).bottom <= rect(hint).top,
          hintLeft: rect(hint).left - rect(save).left, buttonRight: rect(save).right - rect(button).right,
          hintRight: rect(save).right - rect(hint).right, middles: Math.abs(middle(rect(hint)) - middle(rect(button))) },
  device: { display: css(body).display, columns: css(body).gridTemplateColumns.split(' ').map(px),
            labelRight: rect(label).right, labelBottom: rect(label).bottom, inputTop: rect(input).top,
            discoveryLeft: rect($('.adb-discovery')).left, labelWidth: rect(label).width, fieldWidth: rect(label.parentElement).width,
            listHead: [css(listHead).borderTopWidth, css(listHead).marginTop, css(listHead).paddingTop] },
  columns: { tops: columns.map((c) => c.top), bottoms: columns.map((c) => c.bottom), widths: columns.map((c) => c.width),
             gap: columns[1].left - columns[0].right },
  dataRows: $$('.settings-data-card .card-body > .data-row').map((row) => {
    const [icon, text, btn] = Array.from(row.children).map(rect);
    const left = rect(row).left;
    return { direction: css(row).flexDirection, buttonTop: btn.top, textBottom: text.bottom, textTop: text.top,
             iconBottom: icon.bottom, buttonLeft: btn.left - left,
             lefts: [icon, text, btn].map((r) => Math.round(r.left - left)) };
  }),
  maintenance: [css($('#settings-maintenance')).borderTopWidth, css($('#settings-maintenance')).marginTop],
  detector: status ? css(status).alignItems : null,
};
"""

SETTINGS_SCROLLED = """
const area = $('.settings-view');
const head = $('.settings-page-head');
area.scrollTop = Math.min(400, area.scrollHeight - area.clientHeight);
await new Promise((r) => w.requestAnimationFrame(() => w.requestAnimationFrame(r)));
const h = rect(head);
const hit = d.elementFromPoint(h.left + 4, h.top + h.height / 2);
const out = { scrolled: area.scrollTop, areaTop: rect(area).top, headTop: h.top, headOnTop: !!hit && head.contains(hit) };
area.scrollTop = 0;
return out;
"""

SETUP = """
const rows = $$('.setup-row');
const row = rows[0];
return {
  padding: [px(css(row).paddingTop), px(css(row).paddingLeft)], gap: px(css(row).columnGap),
  head: css($('.setup-view .page-head')).flexDirection, footer: css($('.setup-footer')).flexDirection,
  withButton: rows.filter((r) => r.querySelector('.btn')).map((r) => {
    const text = rect(r.querySelector('.row-main'));
    const btn = rect(r.querySelector('.btn'));
    const inner = rect(r).left + px(css(r).paddingLeft);
    return { buttonTop: btn.top, textBottom: text.bottom, buttonLeft: btn.left - inner, textWidth: text.width,
             content: r.clientWidth - px(css(r).paddingLeft) - px(css(r).paddingRight) };
  }),
};
"""

CONTROLS = """
const view = $('.controls-screen');
const side = rect($('.controls-side'));
const viewer = rect($('.viewer-card'));
return { padding: css(view).paddingLeft, gap: css($('.controls-layout')).columnGap, viewport: w.innerHeight,
         side: { width: side.width, top: side.top }, viewer: { bottom: viewer.bottom, height: viewer.height, right: viewer.right },
         beside: viewer.right <= side.left && Math.abs(viewer.top - side.top) < 2, layoutWidth: rect($('.controls-layout')).width,
         sideOverflow: $('.controls-side').scrollHeight - $('.controls-side').clientHeight, sideScroll: css($('.controls-side')).overflowY,
         viewScrolls: view.scrollHeight > view.clientHeight };
"""

LOG = """
const view = $('.activity-log-view');
const table = d.getElementById('activity-log');
const toolbar = $('.log-toolbar');
return { viewScrolls: view.scrollHeight > view.clientHeight, overflowY: css(view).overflowY,
         card: rect($('.activity-log-card')).height, table: rect(table).height, tableOverflow: table.scrollHeight - table.clientHeight,
         search: rect($('.search-wrap')).width, toolbarContent: toolbar.clientWidth - px(css(toolbar).paddingLeft) - px(css(toolbar).paddingRight),
         icon: Math.round(rect($('.search-icon')).left - rect($('.search-wrap')).left),
         sidePadding: [css($('.log-results-head')).paddingLeft, css($('.log-card-footer')).paddingRight] };
"""


if __name__ == "__main__":
    wt.webview.main()
