#!/usr/bin/python3
"""What the player sees when something outside the window is wrong, in the real program's
window under Xvfb (MAVRIKON_EXE) on the simulated phone: the phone taken away while the
engine runs and brought back, a start with no phone and with an unauthorized one, a
config.yaml with a syntax error, a game save export with no tool export on the phone, Setup
and the viewer with no viewer server file, and Demon Mode without its screen images.

Each case reads what the page shows (the header badge, the dashboard, the automation cards,
the data tools' feedback, the activity entries) and keeps a screenshot in MAVRIKON_TEST_OUT.
"""
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "simphone"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
from simphone.harness import SimPhone  # noqa: E402

PROGRAM = os.environ.get("MAVRIKON_EXE", "")
SERIAL = "SIM0001"
PHONE = {"serial": SERIAL, "size": [360, 800]}
GAME = "com.TechTreeGames.TheTower"

HEADER = """(() => {
  const badge = document.getElementById('engine-badge');
  return { text: document.getElementById('engine-badge-text').textContent, cls: badge.className, title: badge.title };
})()"""

DASHBOARD = """(() => {
  const pill = document.getElementById('dashboard-engine-pill');
  const notice = document.getElementById('dashboard-device-notice');
  return { pill: pill ? pill.textContent : null, notice: notice && !notice.hidden ? notice.textContent : '' };
})()"""

FEED = """Array.from(document.querySelectorAll('#claims-feed .activity-item')).map((li) => {
  const detail = li.querySelector('.activity-detail');
  return li.querySelector('.activity-title').textContent + ' | ' + (detail ? detail.textContent : '');
})"""

LOG = """logState.entries.filter((e) => e.activity).map((e) => e.activity.title + ' | ' + (e.activity.detail || ''))"""

CARD = """(() => {
  const pill = document.getElementById('automation-status-demon_mode');
  return pill ? { text: pill.textContent, cls: pill.className } : null;
})()"""

SETUP_ROWS = """Array.from(document.querySelectorAll('#setup-view .setup-row')).map((row) => {
  const reason = row.querySelector('.setup-row-reason');
  return { state: row.className.replace('setup-row setup-row-', ''), title: row.querySelector('h2').firstChild.textContent,
           label: row.querySelector('h2 .sr-only').textContent, text: row.querySelector('.row-main p').textContent,
           reason: reason ? reason.textContent : '' };
})"""

VIEWER = """(() => {
  const s = document.getElementById('screen-touch-status');
  return s && !s.hidden && controlsState.statusKind === 'error' ? s.textContent : '';
})()"""


@unittest.skipUnless(PROGRAM and os.access(PROGRAM, os.X_OK), "MAVRIKON_EXE does not name a program")
class PhoneTroubleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        webview.EXE = PROGRAM
        cls.display = webview.Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def open(self, devices, config=None, viewer=False):
        """One run of the program on a phone of these devices (automatic choice; a viewer server
        file only with `viewer`)."""
        self.phone = SimPhone({"devices": devices})
        self.addCleanup(self.phone.close)
        self.profile = webview.Profile(self.display)
        webview.use_phone(self.profile, self.phone, scrcpy_server=viewer)
        if not viewer:
            self.profile.env.pop("QUARNIX_SCRCPY_SERVER", None)
        if config is not None:
            path = os.path.join(self.profile.root, "config.yaml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(config)
            self.profile.env["QUARNIX_CONFIG"] = path
        self.driver = None
        self.addCleanup(lambda: webview.end_run(self.profile, self.driver))
        self.driver = webview.open_page(self.profile, "the start page")
        webview.wait_started(self.profile)

    def eval(self, expression):
        return self.driver.eval(expression)

    def until(self, expression, test, what, timeout=90):
        """Waits for the expression's value to pass `test`; gives that value."""
        seen = []

        def check():
            value = self.eval(expression)
            seen[:] = [value]
            return value if test(value) else None
        try:
            return webview.wait_for(check, timeout, what)
        except BaseException:
            raise AssertionError("%s; last seen: %r" % (what, seen[0] if seen else None))

    def route(self, name):
        self.eval("(setRoute(%r), true)" % name)

    def start_engine(self):
        webview.wait_for(lambda: self.eval("!document.getElementById('engine-toggle-btn').disabled"), 30, "the button")
        self.eval("(document.getElementById('engine-toggle-btn').click(), true)")

    def shoot(self, name):
        webview.page_picture(self.driver, name)

    def feed_has(self, title, part):
        return lambda rows: any(r.startswith(title + " | ") and part in r for r in rows)

    def test_a_phone_taken_away_while_running_is_said_until_it_is_back(self):
        self.open([PHONE])
        self.route("dashboard")
        self.start_engine()
        self.until(HEADER, lambda h: h["text"] == "Running", "the engine running")
        self.phone.call("remove_device", serial=SERIAL)

        header = self.until(HEADER, lambda h: h["text"] != "Running", "the header to tell of the phone")
        self.assertEqual(header["text"], "Waiting for phone")
        self.assertIn("pill-warn", header["cls"])
        self.assertIn("No ADB devices found", header["title"], "the core's reason rides on the badge")
        dash = self.until(DASHBOARD, lambda d: d["notice"], "the dashboard's notice")
        self.assertEqual(dash["pill"], "Waiting for phone")
        lead, _, reason = dash["notice"].partition("\n")
        self.assertEqual(lead, "Mavrikon can\u2019t reach your phone. Automations wait until it\u2019s back.")
        self.assertIn("No ADB devices found", reason)
        self.until(FEED, self.feed_has("Phone Not Reachable", "No ADB devices found"), "the activity entry")
        self.shoot("phone-gone-dashboard.png")
        self.route("automations")
        card = self.until(CARD, lambda c: c and c["text"] == "Waiting for phone", "the Demon Mode card")
        self.assertIn("pill-warn", card["cls"])
        self.shoot("phone-gone-automations.png")

        self.phone.call("add_device", device=PHONE)
        self.route("dashboard")
        self.until(HEADER, lambda h: h["text"] == "Running" and not h["title"], "the header back to running")
        self.until(DASHBOARD, lambda d: not d["notice"] and d["pill"] == "Running", "the notice gone")
        self.until(FEED, self.feed_has("Phone Connected Again", ""), "the return in the activity")

    def test_the_watchdog_with_the_phone_gone_blames_the_phone_and_counts_no_recovery(self):
        self.open([dict(PHONE, packages={GAME: {"activity": "com.unity3d.player.UnityPlayerActivity"}}, running=[GAME])])
        self.route("automations")
        self.eval("(document.getElementById('toggle-app_watchdog').click(), true)")
        self.until("shellState.automationsSnapshot.find((a) => a.name === 'app_watchdog').enabled", bool, "the watchdog on")
        self.start_engine()
        self.until(HEADER, lambda h: h["text"] == "Running", "the engine running")
        self.phone.call("remove_device", serial=SERIAL)
        # A check that could not ask the phone is no sign the game stopped: no recovery is tried,
        # so nothing tells the player the game needs recovering, and the card blames the phone.
        self.until("(shellState.automationsSnapshot.find((a) => a.name === 'app_watchdog').status || {}).state",
                   lambda s: s == "check_failed", "the watchdog's check that could not ask")
        self.until("document.getElementById('automation-status-app_watchdog').textContent",
                   lambda t: t == "Waiting for phone", "the watchdog's card")
        rows = self.until(LOG, self.feed_has("Phone Not Reachable", ""), "the phone's entry")
        self.assertFalse([r for r in rows if r.startswith("Game Recovery Needs Attention | ")], rows)
        self.assertEqual(self.eval("document.getElementById('automation-count-app_watchdog').textContent"), "0")

    def test_a_start_without_a_usable_phone_says_so_at_once(self):
        cases = [
            ("no phone", [], "No ADB devices found"),
            ("an unauthorized phone", [dict(PHONE, state="unauthorized")], "SIM0001 is unauthorized"),
        ]
        for what, devices, reason in cases:
            with self.subTest(what):
                self.open(devices)
                self.route("dashboard")
                self.start_engine()
                # The engine's first look at the phone comes before its first tick: seconds, not minutes.
                header = self.until(HEADER, lambda h: h["text"] == "Waiting for phone", "the header", timeout=30)
                self.assertIn(reason, header["title"])
                dash = self.until(DASHBOARD, lambda d: d["notice"], "the dashboard's notice", timeout=30)
                self.assertIn(reason, dash["notice"])
                self.until(FEED, self.feed_has("Phone Not Reachable", reason), "the activity entry", timeout=30)
                # The start is not told as if its automations were watching the game.
                feed = self.eval(FEED)
                self.assertIn("Automation started | Waiting for the phone: your enabled automations start watching "
                              "the game once it is reachable.", feed)
                self.assertNotIn("Automation started | Your enabled automations are watching the game.", feed)
                self.shoot("start-without-phone-%s.png" % what.replace(" ", "-"))
                webview.end_run(self.profile, self.driver)
                self.driver = None

    def test_the_engines_first_look_at_the_phone_is_said_though_every_capture_works(self):
        # The first device list after Start fails, every one after it answers: only the look
        # the engine takes before its first capture can find the problem, and the first frame
        # says the phone is back.
        self.open([PHONE])
        self.route("automations")  # a page that does not ask for the device list meanwhile
        self.phone.call("fault", fault={"kind": "fail", "match": "^host:devices", "times": 1,
                                        "stderr": "the device list is not ready"})
        self.start_engine()
        entries = self.until(LOG, lambda rows: any(r.startswith("Phone Connected Again | ") for r in rows),
                             "the phone back in the activity")
        lost = [i for i, r in enumerate(entries) if r.startswith("Phone Not Reachable | ")]
        back = [i for i, r in enumerate(entries) if r.startswith("Phone Connected Again | ")]
        self.assertEqual(len(lost), 1, entries)
        self.assertIn("Could not list ADB devices", entries[lost[0]])
        self.assertLess(back[0], lost[0], "newest first: the phone is back after the start said it was not")
        self.until(HEADER, lambda h: h["text"] == "Running" and not h["title"], "the header running")
        self.assertEqual([f["hits"] for f in self.phone.call("faults")], [1])

    def test_a_config_file_with_a_syntax_error_is_said_on_the_dashboard(self):
        self.open([PHONE], config="static_gem:\n  enabled: true\n  threshold: [0.9\n")
        self.route("dashboard")
        notice = self.until("(() => { const n = document.getElementById('dashboard-config-notice');"
                            " return n && !n.hidden ? n.textContent : ''; })()", bool, "the configuration notice")
        lead, _, reason = notice.partition("\n")
        self.assertEqual(lead, "Your config.yaml has a mistake, so Mavrikon started with its built-in settings: "
                               "what you switched on there is off. Fix the file, then restart Mavrikon.")
        self.assertIn(self.profile.env["QUARNIX_CONFIG"], reason)
        self.assertRegex(reason, r"is not valid YAML \(line \d+, column \d+\)")
        self.shoot("config-syntax-error.png")
        # Setup, where a new player lands, says the same.
        self.route("onboarding")
        on_setup = self.until("(() => { const n = document.getElementById('setup-config-notice');"
                              " return n && !n.hidden ? n.textContent : ''; })()", bool, "the notice on Setup")
        self.assertEqual(on_setup, notice)
        self.shoot("config-syntax-error-setup.png")

    def test_export_without_a_tool_export_says_what_to_do_in_the_game(self):
        self.open([PHONE])
        self.route("settings")
        webview.wait_for(lambda: self.eval("!!document.getElementById('game-save-export-btn')"), 30, "the data tools")
        self.eval("(document.getElementById('game-save-export-btn').click(), true)")
        # Nothing to save: the reason comes before any file dialog, so the answer is not held up by one.
        feedback = self.until("(() => { const f = document.getElementById('settings-data-feedback');"
                              " return f ? { text: f.textContent, cls: f.className } : null; })()",
                              lambda f: f and f["text"] and "Exporting" not in f["text"], "the feedback", timeout=30)
        self.assertIn("settings-feedback-error", feedback["cls"])
        self.assertIn("tap your Player ID five times", feedback["text"])
        self.assertNotIn("Check the device connection", feedback["text"])
        self.shoot("export-without-tool-export.png")
        titles = self.eval("logState.entries.map((e) => e.activity ? e.activity.title : '')")
        self.assertIn("Game Save Not Exported", titles)
        self.assertNotIn("Device Connection Needs Attention", titles)

    def test_the_live_screen_with_the_phone_taken_away_says_what_is_wrong_with_the_phone(self):
        self.open([PHONE], viewer=True)
        self.route("controls")
        webview.wait_for(lambda: self.eval("!document.getElementById('screen-stream-toggle-btn').disabled"), 30, "the viewer button")
        self.eval("(document.getElementById('screen-stream-toggle-btn').click(), true)")
        self.until("streamState.active && streamState.byteCount > 0", bool, "the live screen streaming", timeout=60)
        self.phone.call("remove_device", serial=SERIAL)
        viewer = self.until(VIEWER, bool, "the viewer's failure", timeout=30)
        lead, _, reason = viewer.partition("\n")
        # The engine's words for the phone lead; the stream's own reason stays below.
        self.assertEqual(lead, "Mavrikon can\u2019t reach your phone, so the live screen stopped. No ADB devices found. "
                               "Connect a USB device with debugging enabled, or enter an IP:port under \u201cDevice "
                               "address or USB serial\u201d in Settings.")
        self.assertRegex(reason, r"^scrcpy stream error: scrcpy video (header|packet) read failed: stream ended$")
        # The last pictures decoded after the end leave it said.
        webview.wait_for(lambda: self.eval("videoState.firstFrameRendered"), 30, "the picture painted")
        self.assertEqual(self.eval(VIEWER), viewer)
        self.shoot("viewer-phone-taken-away.png")

    def test_setup_without_the_viewer_file_says_where_to_get_it_and_can_be_finished(self):
        self.open([dict(PHONE, packages={GAME: {"activity": "com.unity3d.player.UnityPlayerActivity"}})])
        self.route("onboarding")
        webview.wait_for(lambda: self.eval("!document.getElementById('setup-run-btn').disabled"), 30, "the checks button")
        self.eval("(document.getElementById('setup-run-btn').click(), true)")
        self.until(SETUP_ROWS, lambda rows: [r["state"] for r in rows][:3] == ["done"] * 3, "the device checks", timeout=60)

        self.route("controls")
        webview.wait_for(lambda: self.eval("!document.getElementById('screen-stream-toggle-btn').disabled"), 30, "the viewer button")
        self.eval("(document.getElementById('screen-stream-toggle-btn').click(), true)")
        viewer = self.until(VIEWER, bool, "the viewer's failure")
        lead, _, reason = viewer.partition("\n")
        self.assertTrue(lead.startswith("The viewer can\u2019t start: a file it needs is missing."), lead)
        self.assertNotIn("QUARNIX", lead)
        self.assertIn("scrcpy-server-v3.3.4 not found", reason, "the core's reason stays as the detail")
        self.shoot("viewer-without-server-file.png")

        self.route("onboarding")
        rows = self.until(SETUP_ROWS, lambda rows: rows[3]["state"] == "failed", "the viewer step")
        step = rows[3]
        self.assertEqual(step["title"], "Screen viewer (optional)")
        self.assertIn("The viewer needs the file scrcpy-server-v3.3.4, which Mavrikon doesn\u2019t include.", step["text"])
        self.assertIn("github.com/Genymobile/scrcpy/releases", step["text"])
        # The folder this program reads, named whole, as the core gave it.
        folder = re.search(r"put it in the folder (/\S+), then", step["text"])
        self.assertTrue(folder, step["text"])
        self.assertTrue(folder.group(1).endswith("/scrcpy"), step["text"])
        self.assertIn(folder.group(1), step["reason"])
        self.assertNotIn("Next step", step["label"])
        feedback = self.eval("document.getElementById('setup-feedback').textContent")
        self.assertEqual(feedback, "Device checks passed. The screen viewer needs attention, but you can finish setup without it.")
        self.shoot("setup-without-server-file.png")
        self.assertFalse(self.eval("document.getElementById('setup-finish-btn').disabled"), "Finish setup is offered")
        self.eval("(document.getElementById('setup-finish-btn').click(), true)")
        self.until("shellState.activeRoute", lambda r: r == "dashboard", "the dashboard after finishing")
        self.assertTrue(self.eval("shellState.settingsSnapshot['onboarding.completed'] === true"))

    def test_an_automation_without_its_screen_images_says_it_needs_setup(self):
        self.open([PHONE])
        self.route("dashboard")
        # The phone chosen by itself is named where the session is shown.
        self.until("document.getElementById('dashboard-device').textContent", lambda t: t == "Sim Phone", "the session's phone")
        self.start_engine()
        self.until(HEADER, lambda h: h["text"] == "Running", "the engine running")
        self.route("automations")
        card = self.until(CARD, lambda c: c and c["text"] == "Needs setup", "the Demon Mode card")
        self.assertIn("pill-warn", card["cls"])
        note = self.eval("document.querySelector('#automation-note-demon_mode .automation-note-text').textContent")
        self.assertIn("screen images, which aren\u2019t installed: ", note)
        self.assertIn("demon_glyph.png", note)
        self.shoot("automation-needs-setup.png")
        self.eval("(document.getElementById('automation-settings-btn-demon_mode').click(), true)")
        lead = self.until("(() => { const d = document.getElementById('automation-settings-dialog');"
                          " const n = d && d.open && d.querySelector('.automation-settings-needs-setup'); return n ? n.textContent : ''; })()",
                          bool, "the dialog's notice")
        self.assertEqual(lead, "Needs setup. " + note)
        self.assertNotIn("Ready to use", self.eval("document.getElementById('automation-settings-dialog').textContent"))
        self.shoot("automation-needs-setup-dialog.png")


if __name__ == "__main__":
    webview.main()
