#!/usr/bin/python3
"""The Settings view in the real web view under Xvfb.

With frontend_page_host (MAVRIKON_PAGE_HOST): the browser's own step grid of the detection
interval, the restore's modal confirmation and the health preview dialog giving the focus
back. With the program (MAVRIKON_EXE), a private data folder and the simulated phone (two
attached devices, one unauthorized, and a network device to pair): the scan and its hints,
Select, pairing through the simulator's pairing wrapper, a backup exported and restored
through the GTK file dialogs, and the clean-up of duplicate Moving Gem claims.
"""
import importlib.util
import os
import tempfile
import sqlite3
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "shell"))
sys.path.insert(0, os.path.join(TESTS, "simphone"))

import window_test as wt  # noqa: E402
import web_view_test  # noqa: E402
from simphone.harness import SimPhone  # noqa: E402

# The command window test's row picker for the GTK open dialog (loaded under its own name:
# both harness files are called window_test).
_spec = importlib.util.spec_from_file_location("commands_window_test", os.path.join(TESTS, "commands", "window_test.py"))
commands_window = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(commands_window)

HOST = os.environ.get("MAVRIKON_PAGE_HOST", "")
PROGRAM = os.environ.get("MAVRIKON_EXE", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir())
PACKAGE = "com.TechTreeGames.TheTower"
READY = "R58N123ABC"
LOCKED = "ZY22UNAUTH"
NETWORK = "192.168.1.50:5555"
PAIRING = "192.168.1.50:37099"
CODE = "482913"
# The dashboard's claim rows, whatever markup draws them.
CLAIM_ROWS = "dashboardActivityEntries().filter((e) => String(e.key).startsWith('claim:')).length"


atspi = wt.atspi


class Session(web_view_test.PageSession):
    def invoke(self, name, args=None):
        return self.call("return await window.__MAVRIKON__.invoke(arguments[0], arguments[1]);", name, args or {})

    def wait(self, expression, what, timeout=30):
        return wt.wait_for(lambda: self.eval(expression), timeout, what)

    def keys(self, *values):
        actions = [{"type": "keyDown", "value": v} for v in values] + [{"type": "keyUp", "value": v} for v in reversed(values)]
        self.driver.request("POST", self.driver.path("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.driver.request("DELETE", self.driver.path("/actions"))

    def settings_view(self):
        self.call("setRoute('settings');")
        self.wait("!!document.getElementById('gs-app_package') || !!document.getElementById('gs-poll_interval')", "the settings fields")


class SettingsViewTest(web_view_test.DisplayCase):
    def host(self):
        if not HOST or not os.access(HOST, os.X_OK):
            self.skipTest("MAVRIKON_PAGE_HOST is not set to frontend_page_host")
        self.session = Session(self.display, HOST)
        return self.session

    def test_detection_interval_keeps_the_browsers_step_grid(self):
        s = self.host()
        s.settings_view()
        got = s.call("""
            const field = document.getElementById('gs-poll_interval');
            const out = {};
            for (const v of ['0.1', '0.3', '0.7', '29.9', '30', '0.25', '0.05', '30.1', '1.15']) {
              field.value = v;
              out[v] = field.checkValidity();
            }
            return out;
        """)
        self.assertEqual(got, {"0.1": True, "0.3": True, "0.7": True, "29.9": True, "30": True,
                               "0.25": False, "0.05": False, "30.1": False, "1.15": False})
        # Save with a value off the grid opens Advanced, shows the message and sends nothing.
        s.invoke("fake_calls", {"clear": True})
        got = s.call("""
            const field = document.getElementById('gs-poll_interval');
            field.value = '0.25';
            field.dispatchEvent(new Event('input', { bubbles: true }));
            document.getElementById('global-settings-save-btn').click();
            await new Promise((r) => setTimeout(r, 200));
            return { open: document.getElementById('settings-advanced').open, focused: document.activeElement.id,
                     message: field.validationMessage };
        """)
        self.assertTrue(got["open"])
        self.assertEqual(got["focused"], "gs-poll_interval")
        self.assertNotEqual(got["message"], "")
        self.assertEqual([c for c in s.invoke("fake_calls") if c[0] == "patch_settings"], [])
        s.call("""
            const field = document.getElementById('gs-poll_interval');
            field.value = '0.3';
            field.dispatchEvent(new Event('input', { bubbles: true }));
            document.getElementById('global-settings-save-btn').click();
        """)
        s.wait("document.getElementById('global-settings-feedback').textContent === 'Settings saved.'", "the save")
        sent = [c[1] for c in s.invoke("fake_calls") if c[0] == "patch_settings"]
        self.assertEqual(sent[0]["settings"]["poll_interval"], 0.3)

    def test_restore_asks_first_in_a_modal_dialog(self):
        s = self.host()
        s.settings_view()
        s.invoke("fake_script", {"name": "import_database_from_file", "steps": [
            {"answer": {"ok": True, "path": "/tmp/b.json", "filename": "b.json", "claims_imported": 3, "settings_imported": 5}}]})
        s.invoke("fake_calls", {"clear": True})
        s.call("document.getElementById('db-import-btn').focus(); document.getElementById('db-import-btn').click();")
        s.wait("!!document.querySelector('dialog.confirm-dialog[open]')", "the confirmation")
        shown = s.eval("""(() => {
            const d = document.querySelector('dialog.confirm-dialog');
            return { classes: d.className, modal: d.matches(':modal'), title: document.getElementById('confirm-dialog-title').textContent,
                     message: document.getElementById('confirm-dialog-message').textContent,
                     confirm: d.querySelector('[data-confirm="confirm"]').textContent, focused: document.activeElement.getAttribute('data-confirm') };
        })()""")
        self.assertEqual(shown, {"classes": "confirm-dialog confirm-dialog-danger", "modal": True, "title": "Restore a Mavrikon backup?",
                                 "message": "Import replaces your existing claim history and app settings with the backup file.",
                                 "confirm": "Import backup", "focused": "confirm"})
        s.frames()
        s.screen("settings-restore-confirm.png")
        # Escape cancels: no import, no log line, the focus back on the button.
        lines = s.eval("logState.entries.length")
        s.keys("\ue00c")
        s.wait("!document.querySelector('dialog')", "the dialog gone")
        self.assertEqual(s.eval("document.activeElement.id"), "db-import-btn")
        self.assertEqual([c for c in s.invoke("fake_calls") if c[0] == "import_database_from_file"], [])
        self.assertEqual(s.eval("logState.entries.length"), lines)
        # Confirmed: the import runs and the page reads its records again.
        s.call("document.getElementById('db-import-btn').click();")
        s.wait("!!document.querySelector('dialog.confirm-dialog[open]')", "the confirmation again")
        s.call("document.querySelector('[data-confirm=\"confirm\"]').click();")
        s.wait("document.getElementById('settings-data-feedback').textContent.startsWith('Backup restored')", "the restore")
        names = [c[0] for c in s.invoke("fake_calls")]
        self.assertIn("import_database_from_file", names)
        after = names[names.index("import_database_from_file"):]
        for name in ("get_stats", "get_claims", "get_settings", "list_automations"):
            self.assertIn(name, after)

    def test_health_preview_dialog_gives_the_focus_back(self):
        s = self.host()
        s.settings_view()
        s.invoke("fake_script", {"name": "health_preview", "steps": [
            {"answer": {"enabled": True, "days": [{"day": "2026-12-15", "sent": True, "summary": {"app_starts": 2}}]}}] * 3})
        button = "document.querySelector('[data-action=\"show-health-preview\"]')"
        for how in ("escape", "close", "backdrop"):
            s.call(button + ".focus(); " + button + ".click();")
            s.wait("!!document.querySelector('dialog.health-preview-dialog[open]')", "the preview")
            shown = s.eval("""(() => {
                const d = document.querySelector('dialog.health-preview-dialog');
                return { modal: d.matches(':modal'), focused: document.activeElement.getAttribute('data-health-close'),
                         state: d.querySelector('.health-preview-state').textContent, day: d.querySelector('h3').textContent,
                         labelled: d.getAttribute('aria-labelledby') };
            })()""")
            self.assertEqual(shown, {"modal": True, "focused": "true", "labelled": "health-preview-title",
                                     "state": "Sending is on. Days marked \u201csent\u201d have been uploaded.", "day": "2026-12-15 \u00b7 sent"})
            if how == "escape":
                s.frames()
                s.screen("settings-health-preview.png")
                s.keys("\ue00c")
            elif how == "close":
                s.call("document.querySelector('[data-health-close]').click();")
            else:
                s.call("document.querySelector('dialog.health-preview-dialog').dispatchEvent(new MouseEvent('click', { bubbles: true }));")
            s.wait("!document.querySelector('dialog')", "the preview gone (%s)" % how)
            self.assertEqual(s.eval("document.activeElement.getAttribute('data-action')"), "show-health-preview", how)

    # ---- the program ----------------------------------------------------------------------

    def store(self):
        return sqlite3.connect(os.path.join(self.session.profile.data_dir, "quarnix.db"), timeout=10)

    def dialog(self, title, path, button):
        display = self.session.display
        page = "document.getElementById('settings-data-feedback').textContent + ' | ' + logState.entries.slice(0, 3).map((e) => e.message).join(' | ')"
        try:
            # Asked while GTK still builds the dialog, the accessibility tree can miss it for good:
            # first wait for its X window.
            wt.wait_for(lambda: wt.find_window(display, title), 60, "the window " + title)
            found = wt.wait_for(lambda: atspi(display, title, "find"), 60, "the dialog " + title)
        except AssertionError as e:
            raise AssertionError("%s (page: %s)" % (e, self.session.eval(page))) from None
        self.assertEqual(found["role"], "file chooser")
        if button == "Open":
            wt.wait_for(lambda: commands_window.select_row(display, title, os.path.basename(path)), 20, "the row of " + path)
        else:
            # Under load the name field joins the tree a little after the dialog itself.
            wt.wait_for(lambda: atspi(display, title, "settext", path), 20, "the name field of " + title)
        wt.wait_for(lambda: atspi(display, title, "press", button), 20, "the %s button of %s" % (button, title))

    def start_program(self, accessible=False):
        """The program with a private data folder and the simulated phone; returns the session."""
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        self.phone = SimPhone({
            "devices": [
                {"serial": READY, "model": "Pixel_7", "size": [360, 800], "packages": {PACKAGE: {"activity": "com.unity3d.player.UnityPlayerActivity"}}},
                {"serial": LOCKED, "state": "unauthorized", "model": "Moto_G"},
                {"serial": NETWORK, "connected": False, "connectable": False, "model": "Tab_S9"},
            ],
            "pairing": [{"address": PAIRING, "code": CODE, "device": NETWORK}],
        })
        env = {"ANDROID_ADB_SERVER_PORT": str(self.phone.port), "ADB_SERVER_SOCKET": "tcp:127.0.0.1:%d" % self.phone.port,
               "QUARNIX_ADB": os.path.join(TESTS, "simphone", "adb-pair-wrapper"), "SIMPHONE_REAL_ADB": "/usr/bin/adb"}
        if not accessible:
            return self.seeded(Session(self.display, PROGRAM, env))
        env["GTK_A11Y"] = "atspi"
        return self.seeded(Session(self.display, PROGRAM, env))

    def seeded(self, s):
        self.session = s
        # The store starts empty in the private folder: a static gem and a moving gem cluster.
        with self.store() as db:
            db.executemany("INSERT INTO claims (automation_name, timestamp, gem_type, gem_amount) VALUES (?, ?, 'gem', ?)",
                           [("static_gem", "2026-03-01T09:00:00.000Z", 6),
                            ("moving_gem", "2026-03-01T10:00:00.000Z", 0),
                            ("moving_gem", "2026-03-01T10:01:00.000Z", 0),
                            ("moving_gem", "2026-03-01T10:02:00.000Z", 0)])
        db.close()
        return s

    def test_program_devices_pairing_and_cleanup(self):
        s = self.start_program()
        # The scan lists both attached devices with their states and hints.
        s.settings_view()
        s.wait("document.querySelectorAll('.adb-device-row').length === 2", "the scanned devices", 60)
        rows = s.eval("Array.from(document.querySelectorAll('.adb-device-row')).map((r) => [r.querySelector('.adb-device-serial').textContent, r.querySelector('.row-subtitle').textContent, r.querySelector('button').textContent, r.textContent.includes('authorization prompt')])")
        self.assertEqual(sorted(rows), sorted([[READY, "USB \u00b7 Ready", "Select", False], [LOCKED, "USB \u00b7 unauthorized", "Select", True]]))
        s.frames()
        s.screenshot("settings-program-devices.png")

        # Select stores the device and the rescan marks it.
        index = [r[0] for r in rows].index(READY)
        s.call("document.querySelectorAll('.adb-device-row button')[%d].click();" % index)
        s.wait("document.getElementById('global-settings-feedback').textContent === 'Device selected: Pixel 7'", "the selection", 60)
        self.assertEqual(s.invoke("get_settings")["adb_device"], READY)
        s.wait("Array.from(document.querySelectorAll('.adb-device-row button')).some((b) => b.textContent === 'Selected' && b.disabled)", "the selected row", 60)

        # Pairing through the wrapper stores and shows the network address.
        s.call("""
            document.getElementById('settings-wireless-pairing').open = true;
            const set = (id, v) => { const el = document.getElementById(id); el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })); };
            set('pairing-address', arguments[0]);
            set('pairing-device-address', arguments[1]);
            set('pairing-code', arguments[2]);
            document.getElementById('pair-wireless-btn').click();
        """, PAIRING, NETWORK, CODE)
        s.wait("document.getElementById('pairing-feedback').textContent !== 'Pairing\u2026' && document.getElementById('pairing-feedback').textContent !== ''", "the pairing", 90)
        self.assertEqual(s.eval("document.getElementById('pairing-feedback').textContent"), "Paired and connected. Device address saved.")
        self.assertEqual(s.eval("document.getElementById('gs-adb_device').value"), NETWORK)
        self.assertEqual(s.eval("document.getElementById('pairing-code').value"), "")
        self.assertEqual(s.invoke("get_settings")["adb_device"], NETWORK)

        # The clean-up merges the seeded moving gem cluster and its rows leave the dashboard.
        s.call("fetchClaims({ replace: true });")
        s.wait("shellState.claimsSnapshot.length === 4", "the seeded claims in the page", 30)
        s.call("setRoute('dashboard');")
        s.wait(CLAIM_ROWS + " === 4", "the seeded claims on the dashboard", 30)
        s.call("setRoute('settings');")
        s.wait("!!document.getElementById('cleanup-moving-btn')", "the settings view")
        s.call("document.getElementById('settings-maintenance').open = true; document.getElementById('cleanup-moving-btn').click();")
        s.wait("!!document.querySelector('dialog.confirm-dialog[open]')", "the clean-up confirmation")
        s.call("document.querySelector('[data-confirm=\"confirm\"]').click();")
        s.wait("document.getElementById('settings-data-feedback').textContent === 'Removed 2 duplicate detections.'", "the clean-up", 30)
        # The page fetches the claims again after it shows the answer.
        s.wait("shellState.claimsSnapshot.length === 2", "the claims read again after the clean-up", 30)
        self.assertEqual(s.eval("shellState.claimsSnapshot.map((c) => c.automation_name).sort()"), ["moving_gem", "static_gem"])
        s.call("setRoute('dashboard');")
        s.wait(CLAIM_ROWS + " === 2", "two claim rows on the dashboard", 30)

    def test_program_backup_through_the_file_dialogs(self):
        s = self.start_program(accessible=True)
        s.settings_view()
        # Back up through the save dialog, lose the claims, restore through the open dialog.
        target = os.path.join(s.profile.root, "mavrikon-backup.json")
        s.call("document.getElementById('db-export-btn').click();")
        self.dialog("Export Database Backup", target, "Save")
        s.wait("document.getElementById('settings-data-feedback').textContent === 'Mavrikon backup exported.'", "the export", 30)
        self.assertTrue(os.path.exists(target))
        with self.store() as db:
            db.execute("DELETE FROM claims")
        db.close()
        s.call("document.getElementById('db-import-btn').click();")
        s.wait("!!document.querySelector('dialog.confirm-dialog[open]')", "the confirmation")
        s.call("document.querySelector('[data-confirm=\"confirm\"]').click();")
        self.dialog("Import Database Backup", target, "Open")
        s.wait("document.getElementById('settings-data-feedback').textContent.startsWith('Backup restored')", "the restore", 30)
        s.wait("shellState.claimsSnapshot.length === 4", "the claims back in the page", 30)
        s.call("setRoute('dashboard');")
        s.wait(CLAIM_ROWS + " === 4", "the claims on the dashboard", 30)


if __name__ == "__main__":
    wt.webview.main()
