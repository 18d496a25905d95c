#!/usr/bin/python3
"""The command surface through the real window under Xvfb, driven through WebKitWebDriver.

The program runs with a private profile whose store the test seeds beside it, and with the
simulated phone as its only adb server. Xvfb, the session bus, WebKitWebDriver and the phone
are started and stopped here; MAVRIKON_EXE names the program.
"""
import datetime
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "shell"))
sys.path.insert(0, os.path.join(TESTS, "support"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
import window_test as w  # noqa: E402  (the accessibility helpers for the file dialogs)
from phone_window import PAGE_PACKET, SERIAL, PhoneWindowCase  # noqa: E402

SETTLE = """
const b = window.__MAVRIKON__;
const settle = (p) => p.then((v) => ({ v }), (e) => ({ e: String(e) }));
"""

STREAM = PAGE_PACKET + r"""
const b = window.__MAVRIKON__;
const t = window.__live = { packets: 0, acks: 0, events: [], bad: [] };
const channel = new b.Channel();
let queue = Promise.resolve();
channel.onmessage = (m) => {
  if (!(m instanceof ArrayBuffer)) { t.events.push(m.event); return; }
  const { magic, id, seq } = pagePacket(m);
  if (magic !== 'QXV1') {
    t.bad.push(m.byteLength);
    return;
  }
  t.packets++;
  queue = queue.then(() => b.invoke('acknowledge_screen_video', { streamId: id, sequence: seq }))
               .then((a) => { if (a === null) t.acks++; else t.bad.push(a); }, (e) => t.bad.push(String(e)));
};
const status = await b.invoke('start_screen_stream', { onEvent: channel });
return { status, keys: Object.keys(status) };
"""


SELECT_ROW = r"""
import sys, warnings, gi
warnings.simplefilter('ignore', DeprecationWarning)
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
title, name = sys.argv[1], sys.argv[2]
def walk(node, depth=0):
    if node is None or depth > 16:
        return
    yield node
    for i in range(node.get_child_count()):
        yield from walk(node.get_child_at_index(i), depth + 1)
# The dialog is a top-level window of its application: the page's tree is never walked.
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    for dialog in [app.get_child_at_index(j) for j in range(app.get_child_count())]:
        if dialog.get_role_name() != 'file chooser' or dialog.get_name() != title:
            continue
        for table in walk(dialog):
            if table.get_role_name() != 'table' or table.get_name() != 'Files':
                continue
            t = table.get_table_iface()
            for index in range(table.get_child_count()):
                # The name column's cell holds the icon and the name as cells of its own.
                cell = table.get_child_at_index(index)
                if cell.get_role_name() == 'table cell' and any(c.get_name() == name for c in walk(cell)):
                    t.add_row_selection(t.get_row_at_index(index))
                    sys.exit(0)
sys.exit(2)
"""


def select_row(display, title, name):
    """Selects the row of the named file in a file chooser's list, through the accessibility tree."""
    env = dict(display.env)
    r = subprocess.run(["/usr/bin/python3", "-c", SELECT_ROW, title, name], env=env, timeout=webview.HANG_GUARD)
    return r.returncode == 0


class ManifestServer:
    """A plain HTTP server on 127.0.0.1 answering every GET with one manifest; a held server
    answers once `release` is called."""

    def __init__(self, manifest, held=False):
        body = json.dumps(manifest).encode()
        released = self.released = threading.Event()
        if not held:
            released.set()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                released.wait(webview.HANG_GUARD)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/downloads/manifest.json" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class CommandsWindow(PhoneWindowCase):
    def start(self):
        self.open("the start page")
        webview.wait_started(self.profile)
        return self.driver

    def store(self):
        return sqlite3.connect(os.path.join(self.profile.data_dir, "quarnix.db"), timeout=10)

    def test_answers_failures_and_the_seeded_store(self):
        self.start()
        now = datetime.datetime.now(datetime.timezone.utc)

        def stamp(delta):
            return (now + delta).strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % ((now + delta).microsecond // 1000)
        db = self.store()
        with db:
            rows = [("static_gem", stamp(datetime.timedelta(minutes=-1)), 6),
                    ("claim_daily_gems", stamp(datetime.timedelta(hours=-2)), 10),
                    ("moving_gem", "2026-03-01T10:00:00.000Z", 0),
                    ("moving_gem", "2026-03-01T10:01:40.000Z", 0),
                    ("moving_gem", "2026-03-01T10:08:20.000Z", 0)]
            db.executemany("INSERT INTO claims (automation_name, timestamp, gem_type, gem_amount) VALUES (?, ?, 'gem', ?)",
                           rows)
            db.execute("INSERT OR REPLACE INTO settings (key, value_json) VALUES ('health_daily_enabled', 'false')")
            db.execute("INSERT INTO health_days (day, state_json, sent) VALUES ('2026-02-03', '{\"app_starts\":2}', 1)")
        db.close()

        got = self.call(SETTLE + """
            const text = (v) => JSON.stringify(v);
            return {
              info: text(await b.invoke('get_app_info', {})),
              claims: await b.invoke('get_claims', { limit: 2 }),
              claimKeys: Object.keys((await b.invoke('get_claims', { limit: 1 }))[0]),
              stats: await b.invoke('get_stats', {}),
              cleanup: text(await b.invoke('cleanup_moving_gems', {})),
              after: (await b.invoke('get_claims', {})).length,
              health: await b.invoke('health_preview', {}),
              fraction: await settle(b.invoke('get_claims', { limit: 2.5 })),
              textual: await settle(b.invoke('screen_control_event', { eventType: 'touch', width: 65536 })),
              missing: await settle(b.invoke('acknowledge_screen_video', { sequence: 0 })),
              noImages: await settle(b.invoke('export_share_images', {})),
              otherCase: await settle(b.invoke('Get_app_info', {})),
            };
        """)
        self.assertEqual(got["info"], '{"display":"v1.31.0.0","name":"Mavrikon","raw":"1.31.0+0","version":"1.31.0.0"}')
        self.assertEqual([c["automation_name"] for c in got["claims"]], ["static_gem", "claim_daily_gems"])
        self.assertEqual(got["claims"][0]["gem_amount"], 6)
        self.assertEqual(got["claimKeys"], sorted(got["claimKeys"]))
        self.assertEqual(len(got["claimKeys"]), 10)
        self.assertEqual(got["stats"]["total_claims"], 5)
        self.assertEqual(got["stats"]["total_gems"], 16)
        self.assertEqual(got["stats"]["last_24h"], 2)
        self.assertEqual(got["stats"]["per_automation"], {"claim_daily_gems": 1, "moving_gem": 3, "static_gem": 1})
        self.assertEqual(got["cleanup"], '{"deleted":1,"kept":2,"total_before":3}')
        self.assertEqual(got["after"], 4)
        self.assertIs(got["health"]["enabled"], False)
        seeded = [d for d in got["health"]["days"] if d["day"] == "2026-02-03"]
        self.assertEqual(len(seeded), 1, got["health"])
        self.assertIs(seeded[0]["sent"], True)
        self.assertIsInstance(seeded[0]["summary"], dict)
        self.assertEqual(got["fraction"], {"e": "invalid args `limit` for command `get_claims`: invalid type: "
                                                "floating point `2.5`, expected i64"})
        self.assertEqual(got["textual"], {"e": "invalid args `width` for command `screen_control_event`: invalid "
                                                "value: integer `65536`, expected u16"})
        self.assertEqual(got["missing"], {"e": "invalid args `streamId` for command `acknowledge_screen_video`: "
                                                "command acknowledge_screen_video missing required key streamId"})
        self.assertTrue(got["noImages"]["e"].startswith("invalid args `images` for command `export_share_images`"),
                        got["noImages"])
        self.assertEqual(got["otherCase"], {"e": "Command Get_app_info not allowed by ACL"})

    def test_screen_commands_and_a_live_stream_from_the_phone(self):
        self.start()
        screen = self.call("""
            const b = window.__MAVRIKON__;
            const frame = await b.invoke('get_screen_frame', {});
            return { info: await b.invoke('get_screen_info', {}), ok: frame.ok, format: frame.format,
                     head: frame.frame.slice(0, 12), length: frame.frame.length };
        """)
        self.assertEqual(screen["info"], {"height": 800, "ok": True, "width": 360})
        self.assertEqual((screen["ok"], screen["format"], screen["head"]), (True, "png", "iVBORw0KGgoA"))

        answer = self.call(STREAM)
        started = answer["status"]
        self.assertEqual(started["state"], "waiting_video_metadata", started)
        self.assertEqual(answer["keys"], sorted(answer["keys"]))
        live = webview.wait_for(lambda: (lambda t: t if t["acks"] >= 40 else None)(self.driver.eval("window.__live")), 30,
                                "40 acknowledged packets")
        self.assertEqual(live["bad"], [])
        self.assertEqual(live["events"][:3], ["starting", "started", "videoCodec"])

        status = self.call("return await window.__MAVRIKON__.invoke('get_screen_stream_status', {});")
        self.assertEqual(status["state"], "streaming")
        self.assertGreater(status["frames"], 0)

        control = self.call("""
            const b = window.__MAVRIKON__;
            return [
              await b.invoke('screen_control_event', { eventType: 'touch', action: 'down', x: 100, y: 200,
                                                       width: 360, height: 800 }),
              await b.invoke('screen_control_event', { eventType: 'touch', action: 'up', x: 100, y: 200,
                                                       width: 360, height: 800 }),
              await b.invoke('screen_control_event', { eventType: 'key', keycode: 'KEYCODE_BACK' }),
            ];
        """)
        self.assertEqual(control, [{"action": "down", "native": True, "ok": True, "x": 100, "y": 200},
                                   {"action": "up", "native": True, "ok": True, "x": 100, "y": 200},
                                   {"keycode": "KEYCODE_BACK", "native": True, "ok": True}])
        sent = webview.wait_for(lambda: (lambda c: c if len(c) >= 4 else None)(
            self.phone.call("scrcpy_sessions", serial=SERIAL)[-1]["control"]), 10, "the control messages")
        self.assertEqual([m["name"] for m in sent],
                         ["inject_touch_event", "inject_touch_event", "inject_keycode", "inject_keycode"])

        stopped = self.call("""
            const b = window.__MAVRIKON__;
            const s = await b.invoke('stop_screen_stream', {});
            const after = await b.invoke('screen_control_event', { eventType: 'key', keycode: 'BACK' });
            return { state: s.state, running: s.running, after };
        """)
        self.assertEqual(stopped, {"state": "stopped", "running": False,
                                   "after": {"error": "scrcpy control socket is not connected", "native": True,
                                             "ok": False}})
        self.assertEqual(self.phone.call("forwards"), [])

    def test_raw_input_in_dry_run_and_sent(self):
        self.start()
        tap = "return await window.__MAVRIKON__.invoke('input_tap', { x: 12, y: 34 });"
        with self.store() as db:
            db.execute("INSERT INTO settings (key, value_json) VALUES ('dry_run', 'true') "
                       "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json")
        self.assertEqual(self.call(tap), {"dry_run": True, "ok": True, "x": 12, "y": 34})
        self.assertEqual(self.phone.call("input_log", serial=SERIAL, clear=True), [])
        with self.store() as db:
            db.execute("UPDATE settings SET value_json = 'false' WHERE key = 'dry_run'")
        self.assertEqual(self.call(tap), {"dry_run": False, "ok": True, "x": 12, "y": 34})
        self.assertEqual([(e["kind"], e["args"]) for e in self.phone.call("input_log", serial=SERIAL)],
                         [("tap", [12, 34])])

    def stored_settings(self, prefix):
        with self.store() as db:
            return dict(db.execute("SELECT key, value_json FROM settings WHERE key LIKE ?", (prefix + "%",)))

    def test_engine_and_automation_commands(self):
        self.start()
        before = self.stored_settings("automation.nuke_fleet.")
        got = self.call(SETTLE + """
            const seen = window.__seen = [];
            await b.event.listen('engine-event', (e) => seen.push(e.payload));
            const list = await b.invoke('list_automations', {});
            const nuke = list.find((a) => a.name === 'nuke_fleet');
            const out = {
              status: await b.invoke('get_engine_status', {}),
              names: list.map((a) => a.name),
              keys: Object.keys(nuke),
              enabled: nuke.enabled,
              refused: await settle(b.invoke('patch_automation', { name: 'nuke_fleet', enabled: !nuke.enabled,
                                                                   settings: { first_wave: 2.5 } })),
              unknown: await settle(b.invoke('patch_automation', { name: 'nuke_fleet', settings: { volume: 1 } })),
              otherCase: await settle(b.invoke('patch_automation', { name: 'Nuke_Fleet', enabled: true })),
            };
            out.unchanged = (await b.invoke('list_automations', {})).find((a) => a.name === 'nuke_fleet').enabled;
            return out;
        """)
        # A refused entry next to the enable flag changes nothing, in the answer or the store.
        self.assertEqual(self.stored_settings("automation.nuke_fleet."), before)
        got.update(self.call(SETTLE + """
            const nuke = (await b.invoke('list_automations', {})).find((a) => a.name === 'nuke_fleet');
            const value = (info, key) => info.settings.find((d) => d.key === key).value;
            const out = {};
            const patched = await b.invoke('patch_automation', { name: 'nuke_fleet', enabled: !nuke.enabled,
                                                                 settings: { first_wave: 7, include_bonus: true } });
            out.patched = [patched.name, patched.enabled, value(patched, 'first_wave'), value(patched, 'include_bonus')];
            const again = (await b.invoke('list_automations', {})).find((a) => a.name === 'nuke_fleet');
            out.listed = [again.enabled, value(again, 'first_wave')];
            out.starts = [await b.invoke('engine_start', {}), await b.invoke('engine_start', {})];
            out.running = await b.invoke('get_engine_status', {});
            out.runningList = (await b.invoke('list_automations', {})).map((a) => a.name);
            return out;
        """))
        self.assertEqual(json.loads(self.stored_settings("engine.desired_running")["engine.desired_running"]), True)
        got.update(self.call("""
            const b = window.__MAVRIKON__;
            const out = { stop: await b.invoke('engine_stop', {}) };
            out.stopped = (await b.invoke('get_engine_status', {})).running;
            await new Promise((r) => setTimeout(r, 200));
            out.seen = window.__seen.filter((e) => e.event && /^(engine|automation)_/.test(e.event))
              .map((e) => [e.event, e.name === undefined ? null : e.name, e.enabled === undefined ? null : e.enabled]);
            return out;
        """))
        self.assertIs(got["status"]["running"], False, got["status"])
        self.assertIn("nuke_fleet", got["names"])
        self.assertEqual(len(got["names"]), len(set(got["names"])))
        self.assertTrue({"name", "enabled", "settings"} <= set(got["keys"]), got["keys"])
        enabled = got["enabled"]
        self.assertEqual(got["refused"], {"v": {"error": "Invalid value for first_wave"}})
        self.assertEqual(got["unknown"], {"v": {"error": "Unknown setting: volume"}})
        self.assertEqual(got["otherCase"], {"v": {"error": "Automation 'Nuke_Fleet' not found"}})
        self.assertIs(got["unchanged"], enabled)
        self.assertEqual(got["patched"], ["nuke_fleet", not enabled, 7, True])
        self.assertEqual(got["listed"], [not enabled, 7])
        stored = self.stored_settings("automation.nuke_fleet.")
        self.assertEqual(json.loads(stored["automation.nuke_fleet.enabled"]), not enabled)
        self.assertEqual(json.loads(stored["automation.nuke_fleet.settings"]), {"first_wave": 7, "include_bonus": True})

        self.assertEqual(got["starts"], [{"ok": True}, {"ok": True}])
        self.assertIs(got["running"]["running"], True, got["running"])
        self.assertEqual(got["runningList"], got["names"])
        self.assertEqual(got["stop"], {"ok": True})
        self.assertIs(got["stopped"], False)
        self.assertEqual(got["seen"], [["automation_settings_updated", "nuke_fleet", None],
                                       ["automation_toggled", "nuke_fleet", not enabled],
                                       ["engine_started", None, None], ["engine_stopped", None, None]])
        self.assertEqual(json.loads(self.stored_settings("engine.desired_running")["engine.desired_running"]), False)

    def test_support_report_commands_answer(self):
        self.start()
        got = self.call(SETTLE + """
            const input = { description: 'x', contact: false, screenshot: false, diagnostics_summary: '',
                            activity_log: '', locale: 'en' };
            return {
              send: await settle(b.invoke('send_support_report', { draftId: 'none' })),
              save: await settle(b.invoke('save_support_report', { draftId: 'none' })),
              prepare: await settle(b.invoke('prepare_support_report', { input })),
            };
        """)
        self.assertEqual(got["send"], {"v": {"error": {"code": "draft_missing"}, "ok": False}})
        self.assertEqual(got["save"], {"v": {"error": {"code": "draft_missing"}, "ok": False}})
        # Preparing reads the engine set up at start and gives a draft to review.
        self.assertIn("attachments", got["prepare"]["v"])

    def test_update_check_announces_then_answers(self):
        server = ManifestServer({"downloads": {"linux": {"version": "1.32.0", "url": "https://files.example/m"}}})
        try:
            self.profile.env["MAVRIKON_UPDATES_MANIFEST_URL"] = server.url
            self.start()
            # The page checks by itself soon after it starts; its announcement must have reached
            # the page before this case listens for its own.
            webview.wait_for(lambda: self.driver.eval("(updatesState.statusSnapshot || {}).state") == "available", 30,
                             "the page's own update check")
            got = self.call(SETTLE + """
                const seen = [];
                let answered = false;
                await b.event.listen('engine-event', (e) => {
                  if (e.payload.event === 'update_status_changed') seen.push({ answered, status: e.payload.status });
                });
                const before = await b.invoke('get_update_status', {});
                const checked = await b.invoke('check_for_updates', {});
                answered = true;
                const dismissed = await b.invoke('dismiss_update', {});
                answered = 'dismiss';
                await new Promise((r) => setTimeout(r, 100));
                return { before: JSON.stringify(before), checked, checkedKeys: Object.keys(checked), dismissed,
                         seen };
            """)
        finally:
            server.close()
        before = json.loads(got["before"])
        self.assertEqual((before["state"], before["latest_version"]), ("available", "1.32.0"), before)
        self.assertEqual(got["checked"]["state"], "available", got["checked"])
        self.assertEqual(got["checked"]["latest_version"], "1.32.0")
        self.assertEqual(got["checkedKeys"][:5], ["ok", "state", "current_version", "platform", "latest_version"])
        self.assertEqual(got["dismissed"]["dismissed_version"], "1.32.0")
        # Each announcement reached the page before its call resolved.
        self.assertEqual([s["answered"] for s in got["seen"]], [False, True])
        self.assertEqual(got["seen"][0]["status"], got["checked"])
        self.assertEqual(got["seen"][1]["status"], got["dismissed"])

        # With the server gone the status still answers from the store.
        status = self.call("return await window.__MAVRIKON__.invoke('get_update_status', {});")
        self.assertEqual(status["state"], "available")
        self.assertEqual(status["dismissed_version"], "1.32.0")
        self.assertEqual(status["artifact_url"], "https://files.example/m")

    def test_settings_device_controls_and_game_controls(self):
        self.start()
        got = self.call(SETTLE + """
            const patched = await b.invoke('patch_settings', { settings: { poll_interval: 2, dry_run: true } });
            return {
              patched: [patched.poll_interval, patched.dry_run],
              refused: await settle(b.invoke('patch_settings', { settings: { volume: 3 } })),
              settings: await b.invoke('get_settings', {}),
              rows: (await b.invoke('list_device_controls', {})).map((r) => [r.key, r.configured_device]),
              status: await b.invoke('execute_device_control', { action: 'device_status' }),
              unknown: await b.invoke('execute_device_control', { action: 'reboot' }),
              controls: (await b.invoke('list_game_controls', {})).length,
              control: await b.invoke('execute_game_control', { action: 'warp_drive' }),
            };
        """)
        self.assertEqual(got["patched"], [2, True])
        self.assertEqual(got["refused"], {"e": "Unknown setting: volume"})
        self.assertEqual(got["settings"]["poll_interval"], 2)
        self.assertEqual(got["rows"], [["adb_reconnect", SERIAL], ["launch_app", SERIAL], ["force_stop_app", SERIAL],
                                       ["device_status", SERIAL], ["find_package", SERIAL]])
        self.assertIs(got["status"]["ok"], True, got["status"])
        self.assertEqual(got["status"]["selected_device"], SERIAL)
        self.assertEqual(got["unknown"], {"error": "Unknown device action: reboot", "ok": False})
        self.assertGreater(got["controls"], 0)
        self.assertEqual(got["control"], {"error": "Unknown game action: warp_drive", "ok": False})

    def dialog_answer(self, command, title, path, button):
        """Calls a command that opens a file dialog, types the path into it and presses the button."""
        self.call("""
            window.__answer = 'pending';
            window.__MAVRIKON__.invoke(arguments[0], {})
              .then((v) => { window.__answer = { v }; }, (e) => { window.__answer = { e: String(e) }; });
        """, command)
        found = webview.wait_for(lambda: w.accessible_dialog(self.display, title) or self.driver.eval("window.__answer") != "pending"
                                 and {"role": self.driver.eval("window.__answer")}, 30, "the dialog " + title)
        self.assertEqual(found["role"], "file chooser")
        if button == "Open":
            # The open dialog has no name field; it lists the file the save just recorded as recent.
            webview.wait_for(lambda: select_row(self.display, title, os.path.basename(path)), 20, "the row of " + path)
        else:
            webview.wait_for(lambda: w.atspi(self.display, title, "settext", path), 20, "a text field in " + title)
        w.press_button(self.display, title, button)
        return webview.wait_for(lambda: (lambda a: a if a != "pending" else None)(self.driver.eval("window.__answer")), 30,
                                "the answer of " + command)

    def test_backup_through_the_real_dialogs_and_refusals_without_one(self):
        self.profile.env["GTK_A11Y"] = "atspi"
        self.start()
        db = self.store()
        with db:
            db.executemany("INSERT INTO claims (automation_name, timestamp, gem_type, gem_amount) VALUES (?, ?, 'gem', ?)",
                           [("static_gem", "2026-03-01T10:00:00.000Z", 6), ("moving_gem", "2026-03-01T11:00:00.000Z", 2)])
        db.close()
        target = os.path.join(self.profile.root, "backup.json")
        exported = self.dialog_answer("export_database_to_file", "Export Database Backup", target, "Save")
        self.assertEqual(exported, {"v": {"filename": "backup.json", "ok": True, "path": target}})
        with open(target, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "claims": ['), text[:40])
        self.assertEqual(len(json.loads(text)["claims"]), 2)

        with self.store() as db:
            db.execute("DELETE FROM claims")
        imported = self.dialog_answer("import_database_from_file", "Import Database Backup", target, "Open")
        self.assertEqual(imported["v"]["claims_imported"], 2, imported)
        self.assertEqual(imported["v"]["filename"], "backup.json")
        count = self.call("return (await window.__MAVRIKON__.invoke('get_claims', {})).length;")
        self.assertEqual(count, 2)

        # Refusals that need no answer from the user open no dialog.
        got = self.call(SETTLE + """
            await b.invoke('patch_settings', { settings: { adb_device: 'NOPE' } });
            return {
              images: await settle(b.invoke('export_share_images', { images: [{ name: '1-a.png', data: '' }] })),
              save: await b.invoke('export_game_save_to_file', {}),
            };
        """)
        self.assertEqual(got["images"], {"e": 'Invalid profile image name: "1-a.png"'})
        self.assertIs(got["save"]["ok"], False)
        self.assertIn("error", got["save"])
        self.assertIsNone(w.accessible_dialog(self.display, "Export game save"))

    def test_profile_and_links(self):
        bin_dir = os.path.join(self.profile.root, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(self.profile.root, "opened.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            # Written aside and moved in whole: the test reads the file as soon as it exists.
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.part' && mv '%s.part' '%s'\n" % (opened, opened, opened))
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.profile.env["PATH"] = bin_dir + ":" + self.profile.env["PATH"]
        self.start()
        got = self.call("""
            const b = window.__MAVRIKON__;
            const profile = await b.invoke('get_game_profile', {});
            return {
              keys: Object.keys(profile),
              device: profile.selected_device,
              refreshed: Object.keys(await b.invoke('refresh_game_profile', {})).length,
              exported: await b.invoke('get_game_tool_export', {}),
              link: await b.invoke('open_external_url', { url: ' https://example.org/help' }),
              mail: await b.invoke('open_external_url', { url: 'mailto:someone@example.org' }),
            };
        """)
        self.assertEqual(got["keys"], ["age_seconds", "debug_mode", "error", "generation", "last_attempt_at",
                                       "needs_tool_export", "profile", "refresh_interval_seconds", "refreshing",
                                       "save_missing", "selected_device", "stale", "status"])
        self.assertEqual(got["refreshed"], 13)
        self.assertEqual(got["exported"], {"export": None, "meta": None})
        self.assertEqual(got["link"], {"ok": True, "url": " https://example.org/help"})
        self.assertEqual(got["mail"], {"error": "Link must use http or https.", "ok": False})
        webview.wait_for(lambda: os.path.exists(opened), 10, "the opener")
        with open(opened) as f:
            self.assertEqual(f.read(), "https://example.org/help\n")


if __name__ == "__main__":
    webview.main()
