#!/usr/bin/python3
"""A new user's first look, in the real program's window under Xvfb (MAVRIKON_EXE).

A fresh data folder; the simulated phone presents one ready phone and one unauthorized
emulator; there is no scrcpy server file and no report or update address. Setup, Controls,
Support and the dashboard must each show the core's reason for what cannot work, and nothing
may read as a failure that is none (no red update error, no retry that cannot succeed).
"""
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

PHONES = {"devices": [{"serial": "SIM0001", "size": [360, 800]},
                      {"serial": "emulator-5554", "state": "unauthorized"}]}

SETUP_DEVICE_ROW = """return (() => {
  const row = document.querySelector('#setup-view .setup-row');
  if (!row || !row.classList.contains('setup-row-failed')) return null;
  const reason = row.querySelector('.setup-row-reason');
  return { lead: row.querySelector('.row-main p').textContent, reason: reason ? reason.textContent : '' };
})()"""

VIEWER = """return (() => {
  const s = document.getElementById('screen-touch-status');
  return s && controlsState.statusKind === 'error' ? { text: s.textContent, shown: !s.hidden } : null;
})()"""

UPDATES = """return (() => {
  const card = document.getElementById('updates-card');
  if (!card || !updatesState.statusSnapshot || ['unknown', 'checking'].includes(updatesState.statusSnapshot.state)) return null;
  const detail = card.querySelector('.support-update-detail');
  return { pill: card.querySelector('.pill').textContent, detail: detail.textContent,
           red: !!card.querySelector('.support-text-error, .pill-danger') };
})()"""

SENT = """return (() => {
  const f = document.getElementById('support-report-feedback');
  if (!f || !f.textContent || supportState.report.busy) return null;
  const card = document.getElementById('support-report-card');
  return { text: f.textContent, buttons: Array.from(card.querySelectorAll('button')).map((b) => b.textContent.trim()) };
})()"""

# The prepared draft where no report server is set: what the card offers and says instead.
READY = """return (() => {
  const card = document.getElementById('support-report-card');
  if (!card || !supportState.report.draft || supportState.report.busy) return null;
  const note = document.getElementById('support-send-unavailable');
  return { note: note ? note.textContent : null,
           actions: Array.from(card.querySelectorAll('.support-actions button')).map((b) => b.textContent.trim()) };
})()"""


def body(script):
    return script[len("return "):]


@unittest.skipUnless(PROGRAM and os.access(PROGRAM, os.X_OK), "MAVRIKON_EXE does not name a program")
class FreshInstallTest(unittest.TestCase):
    def setUp(self):
        webview.EXE = PROGRAM
        self.display = webview.Display()
        self.addCleanup(self.display.close)
        self.phone = SimPhone(PHONES)
        self.addCleanup(self.phone.close)
        self.profile = webview.Profile(self.display)
        webview.use_phone(self.profile, self.phone)
        for name in ("QUARNIX_SCRCPY_SERVER", "MAVRIKON_API_URL", "MAVRIKON_API_TOKEN", "MAVRIKON_UPDATES_MANIFEST_URL",
                     "MAVRIKON_UPDATES_DOWNLOAD_URL"):
            self.profile.env.pop(name, None)
        self.driver = None
        self.addCleanup(lambda: webview.end_run(self.profile, self.driver))
        self.driver = webview.open_page(self.profile, "the start page")
        webview.wait_started(self.profile)

    def route(self, name):
        self.driver.eval("(setRoute(%r), true)" % name)

    def click(self, selector):
        webview.wait_for(lambda: self.driver.eval("!!document.querySelector(%r) && !document.querySelector(%r).disabled"
                                                  % (selector, selector)), 60, selector)
        self.driver.eval("(document.querySelector(%r).click(), true)" % selector)

    def until(self, script, what):
        return webview.wait_for(lambda: self.driver.eval(body(script)), 120, what)

    def shoot(self, name):
        webview.page_picture(self.driver, name)

    def test_each_view_gives_the_cores_reason_and_no_false_error(self):
        with self.subTest("setup"):
            self.route("onboarding")
            self.click("#setup-run-btn")
            row = self.until(SETUP_DEVICE_ROW, "the device check's failure")
            # One ready and one locked-out phone: the lead names the one that can be used.
            self.assertEqual(row["lead"], "Only SIM0001 can be used. Choose it in Settings, then run the checks again.", row)
            # The core's reason, not only the page's lead, naming the field as Settings labels it.
            self.assertIn("Multiple ADB devices found", row["reason"])
            self.assertIn("\u201cDevice address or USB serial\u201d in Settings", row["reason"])
            self.shoot("fresh-install-setup-two-phones.png")

        with self.subTest("controls"):
            self.route("controls")
            self.click("#screen-stream-toggle-btn")
            viewer = self.until(VIEWER, "the viewer's failure")
            self.assertTrue(viewer["shown"], viewer)
            lead, _, reason = viewer["text"].partition("\n")
            self.assertEqual(lead, "The viewer can\u2019t start: a file it needs is missing. Setup says which file, where to get it and where to put it.")
            self.assertIn("scrcpy-server-v3.3.4 not found", reason)
            self.assertNotIn("start it again", viewer["text"])
            # Nothing runs: the toggle offers a start, not "Stop viewer".
            self.assertEqual(self.driver.eval("document.getElementById('screen-stream-toggle-btn').textContent"), "Start viewer")
            self.shoot("fresh-install-viewer-failed.png")

        with self.subTest("support"):
            self.route("support")
            # Leaving Controls closed the viewer; its failure stays in the diagnostics.
            summary = self.driver.eval("document.getElementById('diagnostics-summary').textContent")
            self.assertIn("scrcpy-server-v3.3.4 not found", summary)
            self.click("#support-update-check")
            updates = self.until(UPDATES, "the update check's answer")
            self.assertEqual(updates["pill"], "Unavailable", updates)
            self.assertIn("not configured", updates["detail"])
            self.assertFalse(updates["red"], updates)

            self.driver.eval("(() => { const t = document.getElementById('support-report-description');"
                             " t.value = 'The gems are not collected.';"
                             " t.dispatchEvent(new Event('input', { bubbles: true })); return true; })()")
            self.click('[data-action="prepare-support-report"]')
            # No report server is set: Send is not offered, the card says why and what to set,
            # and the file can still be saved.
            ready = self.until(READY, "the prepared draft")
            self.assertEqual(ready["actions"], ["Save report file", "Edit report"], ready)
            self.assertTrue(ready["note"].startswith("Sending isn\u2019t set up on this computer"), ready)
            self.assertIn("base_url", ready["note"])
            sent = self.until(SENT, "the draft's feedback")
            self.assertTrue(sent["text"].startswith("Review the attachments, then save the report file."), sent)
            self.assertNotIn("Retry", sent["text"])
            self.shoot("fresh-install-support-no-server.png")
            self.assertFalse(any("Retry" in b for b in sent["buttons"]), sent["buttons"])

        with self.subTest("dashboard"):
            self.route("dashboard")
            feed = self.driver.eval("document.getElementById('view-root').innerText")
            self.assertIn("Setup device check failed: Multiple ADB devices found", feed)
            self.assertIn("Screen viewer failed: scrcpy stream error: scrcpy-server-v3.3.4 not found", feed)
            self.assertNotIn("Update", feed)
            self.assertFalse(self.driver.eval("!!document.querySelector('.pill-danger, .support-text-error')"))
            self.shoot("fresh-install-dashboard.png")

        with self.subTest("log"):
            log = self.profile.log()
            self.assertIn("scrcpy stream failed: scrcpy-server-v3.3.4 not found", log)
            self.assertNotIn("[ERROR]", log)
            self.assertNotIn("Could not resolve", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
