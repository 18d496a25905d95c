#!/usr/bin/python3
"""What the player sees when something outside the window is wrong, in the real program's
window under Xvfb (MAVRIKON_EXE) on the simulated phone: the phone taken away while the
engine runs and brought back, a start with no phone and with an unauthorized one, a
config.yaml with a syntax error, and a game save export with no tool export on the phone.

Each case reads what the page shows (the header badge, the dashboard, the automation cards,
the data tools' feedback, the activity entries) and keeps a screenshot in MAVRIKON_TEST_OUT.
"""
import base64
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "simphone"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
from simphone.harness import SimPhone  # noqa: E402

PROGRAM = os.environ.get("MAVRIKON_EXE", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", "")
SERIAL = "SIM0001"
PHONE = {"serial": SERIAL, "size": [360, 800]}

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

CARD = """(() => {
  const pill = document.getElementById('automation-status-demon_mode');
  return pill ? { text: pill.textContent, cls: pill.className } : null;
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

    def open(self, devices, config=None):
        """One run of the program on a phone of these devices (automatic choice, no server file)."""
        self.phone = SimPhone({"devices": devices})
        self.addCleanup(self.phone.close)
        self.profile = webview.Profile(self.display)
        webview.use_phone(self.profile, self.phone)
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
        """The page as the web view painted it."""
        if OUT:
            os.makedirs(OUT, exist_ok=True)
            data = self.driver.request("GET", self.driver.path("/screenshot"))
            with open(os.path.join(OUT, name), "wb") as f:
                f.write(base64.b64decode(data))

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
                self.shoot("start-without-phone-%s.png" % what.replace(" ", "-"))
                webview.end_run(self.profile, self.driver)
                self.driver = None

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


if __name__ == "__main__":
    unittest.main()
