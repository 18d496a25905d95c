#!/usr/bin/python3
"""The real window under Xvfb, driven through WebKitWebDriver.

Every service (Xvfb, a private session bus, WebKitWebDriver) is started and stopped here.
MAVRIKON_EXE names the program; MAVRIKON_TEST_OUT is where the screenshots go.
"""
import json
import os
import sqlite3
import struct
import subprocess
import sys
import types
import unittest

from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
# The harness is shared (tests/support/webview.py); its names stay reachable from here too.
import webview  # noqa: E402
from webview import (CALL, EXE, IDENTIFIER, OUT, Display, Driver, Profile, SimPhone, app_pid, end_run,  # noqa: E402,F401
                     free_port, open_page, use_phone, wait_exit, wait_for, wait_started)


class _Harness(types.ModuleType):
    """Setting window_test.EXE, as callers of the harness did here, names the harness's program."""

    def __setattr__(self, name, value):
        if name == "EXE":
            webview.EXE = value
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Harness


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not EXE or not os.access(EXE, os.X_OK):
            raise unittest.SkipTest("MAVRIKON_EXE is not set to the program")
        os.makedirs(OUT, exist_ok=True)
        cls.display = Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.profile = Profile(self.display)
        self.driver = None

    def tearDown(self):
        end_run(self.profile, self.driver)

    def launch(self, env):
        """Starts the program directly, its output kept beside the profile."""
        with open(os.path.join(self.profile.root, "app.out"), "ab") as out:
            return subprocess.Popen([EXE], env=env, stdout=out, stderr=subprocess.STDOUT)

    def start(self):
        self.driver = open_page(self.profile)
        return self.driver

    def call(self, body, *args):
        answer = self.driver.run(CALL % body, *args)
        return answer

    # ---- pages, policy and commands ----------------------------------------------------

    def test_page_policy_and_commands(self):
        d = self.start()
        self.assertTrue(d.eval("location.href").startswith("app://localhost/"))
        wait_for(lambda: d.eval("document.getElementById('app-version').textContent") == "v1.31.0.0", 10,
                 "the version in the header")
        wait_for(lambda: d.eval("document.getElementById('ws-label').textContent") == "Connected", 10,
                 "the event subscription")

        # The policy header is enforced: an inline script does not run and is reported.
        blocked = self.call("""
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
            window.__inlineRan = false;
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            await new Promise((r) => setTimeout(r, 200));
            const r = await fetch('/index.html');
            return { ran: window.__inlineRan, violations, policy: r.headers.get('content-security-policy'),
                     type: r.headers.get('content-type') };
        """)["ok"]
        self.assertFalse(blocked["ran"])
        self.assertTrue(any(v.startswith("script-src") for v in blocked["violations"]), blocked)
        self.assertIn("script-src 'self' 'sha256-", blocked["policy"])
        self.assertIn("style-src 'self' 'unsafe-inline'", blocked["policy"])
        self.assertTrue(blocked["type"].startswith("text/html"))

        assets = self.call("""
            const out = {};
            for (const p of ['/transport.js', '/styles.css', '/settings', '/app.js/?v=2#top']) {
              const r = await fetch(p);
              out[p] = [r.status, r.headers.get('content-type'), (await r.text()).length];
            }
            return out;
        """)["ok"]
        self.assertEqual(assets["/transport.js"][:2], [200, "text/javascript"])
        self.assertEqual(assets["/styles.css"][:2], [200, "text/css"])
        self.assertEqual(assets["/settings"][:2], [200, "text/html"])
        self.assertEqual(assets["/app.js/?v=2#top"][:2], [200, "text/javascript"])

        # Both failure styles reach the page unchanged; the shell refuses unlisted names.
        results = self.call("""
            const b = window.__MAVRIKON__;
            const settle = (p) => p.then((v) => ({ v }), (e) => ({ e }));
            return {
              echo: await settle(b.invoke('test_echo', { a: [1, 'x'], z: { k: true } })),
              pool: await settle(b.invoke('test_echo_pool', { n: 7 })),
              fail: await settle(b.invoke('test_fail', { message: 'Invalid value for dry_run' })),
              error: await settle(b.invoke('test_error_object', { message: 'Engine lock failed' })),
              thrown: await settle(b.invoke('test_throw', {})),
              unknown: await settle(b.invoke('no_such_command', {})),
              listArgs: await settle(b.invoke('test_echo', [1, 2])),
              close: await settle(b.invoke('window:close', {})),
              size: await settle(b.invoke('window:inner_size', {})),
              info: await settle(window.transport.get('/api/app-info')),
              posted: await settle(window.transport.post('/api/engine/start')),
            };
        """)["ok"]
        self.assertEqual(results["echo"], {"v": {"a": [1, "x"], "z": {"k": True}}})
        self.assertEqual(results["pool"], {"v": {"n": 7}})
        self.assertEqual(results["fail"], {"e": "Invalid value for dry_run"})
        self.assertEqual(results["error"], {"v": {"ok": False, "error": "Engine lock failed"}})
        self.assertEqual(results["thrown"], {"e": "Background task failed: worker exploded"})
        self.assertEqual(results["unknown"], {"e": "Command no_such_command not allowed by ACL"})
        self.assertEqual(results["listArgs"], {"e": "malformed command call"})
        self.assertEqual(results["close"], {"e": "Command window:close not allowed by ACL"})
        self.assertEqual(results["size"], {"e": "Unknown operation window:inner_size"})
        self.assertEqual(results["info"]["v"], {"name": "Mavrikon", "version": "1.31.0.0", "display": "v1.31.0.0",
                                               "raw": "1.31.0+0"})
        # The route reaches the engine's start command, which answers.
        self.assertTrue(results["posted"]["v"]["ok"], results["posted"])

        # The answer's member order survives the trip: a free map, sorted.
        order = self.call("return Object.keys((await window.__MAVRIKON__.invoke('get_app_info', {})));")["ok"]
        self.assertEqual(order, ["display", "name", "raw", "version"])

        # 1200 x 900, centred on the 1280 x 1024 screen.
        geometry = window_geometry(self.display, "Mavrikon")
        self.assertEqual(geometry, {"Width": 1200, "Height": 900, "Absolute upper-left X": 40,
                                    "Absolute upper-left Y": 62})

        # The screen as a person would see it, for a look afterwards: taken once the page's
        # text has been painted (dark pixels inside the window).
        shot = os.path.join(OUT, "window.png")

        def painted():
            self.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
            self.display.screenshot(shot)
            with Image.open(shot) as image:
                region = image.convert("L").crop((40, 62, 1240, 962))
                return region.getextrema()[0] < 80
        wait_for(painted, 20, "the painted start page")

    def test_transport_maps_calls_to_commands(self):
        # transport.js in the real engine, in a same-origin frame of the start page: the
        # shell's bridge goes to the top frame only, so the frame gets a recording one.
        self.start()
        got = self.call("""
            const frame = document.createElement('iframe');
            const loaded = new Promise((r) => frame.addEventListener('load', r));
            frame.src = '/index.html';
            document.body.appendChild(frame);
            await loaded;
            const calls = [];
            const answers = { get_stats: null, cleanup_moving_gems: { deleted: 3, kept: 5 } };
            let release;
            const fake = {
              __MAVRIKON__: {
                invoke(cmd, args) {
                  calls.push([cmd, JSON.parse(JSON.stringify(args, (k, v) => (v && v.isFakeChannel ? 'channel' : v)))]);
                  if (cmd === 'fail_me' || (cmd === 'engine_stop' && args.reject)) return Promise.reject('Engine lock failed');
                  if (cmd === 'start_screen_stream') return new Promise((r) => { release = () => r({ state: 'streaming' }); });
                  if (cmd === 'open_external_url' && args.url === 'reject') return Promise.reject('Link is not a valid URL.');
                  return Promise.resolve(cmd in answers ? answers[cmd] : { echoed: cmd });
                },
                Channel: class { constructor() { this.isFakeChannel = true; } },
                event: { listen: (name, handler) => new Promise((r) => setTimeout(() => r(() => calls.push(['removed', name])), 20)) },
              },
            };
            frame.contentWindow.__MAVRIKON__ = fake.__MAVRIKON__;
            const t = frame.contentWindow.transport;
            const out = {};
            out.claims = await t.get('/api/stats/claims');
            out.claims10 = await t.get('/api/stats/claims?limit=10');
            out.nullGet = await t.get('/api/stats');
            out.start = await (await t.post('/api/engine/start')).json();
            await t.post('/api/log/export', {});
            out.cleanup = await (await t.post('/api/database/cleanup-moving-gems')).json();
            answers.cleanup_moving_gems = { ok: false };
            out.cleanupFalse = await (await t.post('/api/database/cleanup-moving-gems')).json();
            answers.cleanup_moving_gems = null;
            out.cleanupNull = await (await t.post('/api/database/cleanup-moving-gems')).json();
            await t.patch('/api/automations/static_gem', { enabled: true });
            out.patchRoot = await t.patch('/api/automations/', { enabled: true }).then(() => 'resolved', () => 'no command');
            await t.post('/api/device-controls/device_status', { ignored: 1 });
            await t.post('/api/device-controls/device_status?x=1');
            await t.patch('/api/settings', { settings: { dry_run: true } });
            await t.post('/api/support/send', { draft_id: 'd-1' });
            await t.post('/api/adb/pair', { pairing_address: 'a:1', device_address: 'b:2', pairing_code: '123456' });
            await t.sendScreenControl({ event_type: 'touch', action: 'down' });
            await t.sendScreenControl({ event_type: 'key', eventType: 'touch' });
            out.rejected = await t.post('/api/open-url', { url: 'reject' }).then(() => 'resolved', (e) => e);
            out.writeResponse = await t.post('/api/engine/stop').then((r) => [r.ok, r.status]);
            // Start and stop run one after the other; a failed stop does not block the next.
            const order = [];
            const started = t.startScreenStream({ onEvent: () => {} }).then((v) => order.push('start:' + v.state));
            const stopped = t.stopScreenStream().then(() => order.push('stop'));
            await new Promise((r) => setTimeout(r, 50));
            order.push('waited');
            release();
            await started; await stopped;
            out.order = order;
            // Closed before the subscription completes: removed at once, no onOpen.
            let opened = false;
            const handle = t.connectEvents({ onOpen: () => { opened = true; } });
            handle.close();
            await new Promise((r) => setTimeout(r, 60));
            out.openedAfterClose = opened;
            delete fake.__MAVRIKON__.Channel;
            out.noChannel = await t.startScreenStream({});
            out.calls = calls;
            return out;
        """)
        self.assertIn("ok", got, got)
        got = got["ok"]
        calls = got["calls"]
        self.assertEqual(got["claims"], {"echoed": "get_claims"})
        self.assertIn(["get_claims", {"limit": 50, "offset": 0}], calls)
        self.assertIn(["get_claims", {"limit": 10, "offset": 0}], calls)
        self.assertEqual(got["nullGet"], {})
        self.assertIn(["engine_start", {}], calls)
        self.assertIn(["export_activity_log", {"text": ""}], calls)
        self.assertEqual(got["cleanup"], {"deleted": 3, "kept": 5, "ok": True})
        self.assertEqual(got["cleanupFalse"], {"ok": False})
        self.assertEqual(got["cleanupNull"], {"ok": True})
        self.assertIn(["patch_automation", {"name": "static_gem", "enabled": True}], calls)
        self.assertEqual(got["patchRoot"], "no command")
        self.assertIn(["execute_device_control", {"action": "device_status"}], calls)
        self.assertIn(["execute_device_control", {"action": "device_status?x=1"}], calls)
        self.assertIn(["patch_settings", {"settings": {"dry_run": True}}], calls)
        self.assertIn(["send_support_report", {"draftId": "d-1"}], calls)
        self.assertIn(["pair_wireless_device", {"pairingAddress": "a:1", "deviceAddress": "b:2",
                                                "pairingCode": "123456"}], calls)
        self.assertIn(["screen_control_event", {"action": "down", "eventType": "touch"}], calls)
        self.assertIn(["screen_control_event", {"eventType": "touch"}], calls)
        self.assertEqual(got["rejected"], "Link is not a valid URL.")
        self.assertEqual(got["writeResponse"], [True, 200])
        self.assertEqual(got["order"], ["waited", "start:streaming", "stop"])
        self.assertIn(["start_screen_stream", {"onEvent": "channel"}], calls)
        self.assertFalse(got["openedAfterClose"])
        self.assertIn(["removed", "engine-event"], calls)
        self.assertEqual(got["noChannel"]["state"], "error")
        self.assertFalse(got["noChannel"]["ok"])
        self.assertFalse(got["noChannel"]["running"])

    def test_events_arrive_in_order(self):
        self.start()
        # A second listener stays to the end: once it has all 2005 events, the removed one has
        # had every chance to see the last five.
        self.call("""
            const seen = window.__seen = [], all = window.__all = [];
            const b = window.__MAVRIKON__;
            const tick = (e) => e.payload.event === 'test_tick';
            window.__unlisten = await b.event.listen('engine-event', (e) => tick(e) && seen.push(e.payload.seq));
            await b.event.listen('engine-event', (e) => tick(e) && all.push(e.payload.seq));
            await b.invoke('test_emit', { count: 2000 });
        """)
        wait_for(lambda: self.driver.eval("window.__all.length") >= 2000, 20, "2000 events")
        self.call("window.__unlisten(); await window.__MAVRIKON__.invoke('test_emit', { count: 5 });")
        wait_for(lambda: self.driver.eval("window.__all.length") >= 2005, 20, "the five after the removal")
        self.assertEqual(self.driver.eval("window.__seen"), list(range(2000)))
        self.assertEqual(self.driver.eval("window.__all"), list(range(2000)) + list(range(5)))

    def test_channel_delivers_packets_while_commands_answer(self):
        # Paced at 40 MB/s (above the live screen's needs) so the page has time to answer.
        self.start()
        result = self.call("""
            const b = window.__MAVRIKON__;
            const total = 32 * 1024 * 1024, packet = 65536;
            let bytes = 0, packets = 0, bad = null, json = [];
            const ended = new Promise((resolve) => {
              const channel = new b.Channel();
              channel.onmessage = (m) => {
                if (m instanceof ArrayBuffer) {
                  const v = new DataView(m), u = new Uint8Array(m);
                  const seq = v.getUint32(0);
                  if (seq !== packets && bad === null) bad = 'sequence ' + seq + ' at ' + packets;
                  for (let i = 12; i < u.length && bad === null; i += 997) {
                    if (u[i] !== ((seq * 7 + i) & 255)) bad = 'byte ' + i + ' of packet ' + seq;
                  }
                  if (bad === null && u[u.length - 1] !== ((seq * 7 + u.length - 1) & 255)) bad = 'last byte of ' + seq;
                  packets += 1;
                  bytes += m.byteLength;
                } else {
                  json.push(m);
                  if (m.event === 'end') resolve();
                }
              };
              b.invoke('test_channel', { onEvent: channel, totalBytes: total, packetBytes: packet, rate: 40e6 });
            });
            const rtts = [];
            let stop = false, streaming = true, during = 0;
            ended.then(() => { streaming = false; });
            const pinger = (async () => {
              while (!stop) {
                const t = performance.now();
                await b.invoke('test_echo_pool', { t });
                rtts.push(performance.now() - t);
                if (streaming) during += 1;
                await new Promise((r) => setTimeout(r, 5));
              }
            })();
            const t0 = performance.now();
            await ended;
            const ms = performance.now() - t0;
            stop = true;
            await pinger;
            return { bytes, packets, bad, json, ms, during, pings: rtts.length, maxPing: Math.max(...rtts) };
        """)["ok"]
        self.assertIsNone(result["bad"])
        self.assertEqual(result["bytes"], 32 * 1024 * 1024)
        self.assertEqual(result["packets"], 512)
        self.assertEqual(result["json"][0], {"event": "start"})
        self.assertEqual(result["json"][-1], {"event": "end", "packets": 512, "bytes": 32 * 1024 * 1024})
        self.assertGreaterEqual(result["during"], 3, result)
        print("channel: 32 MiB in %.0f ms (%.1f MB/s), %d command answers meanwhile, longest command wait %.1f ms"
              % (result["ms"], 32 * 1024 * 1024 / 1e3 / result["ms"], result["during"], result["maxPing"]))

    def test_page_cancelling_a_channel_fails_the_sender(self):
        self.start()
        self.call("""
            const b = window.__MAVRIKON__;
            let packets = 0;
            window.__reported = null;
            await b.event.listen('engine-event', (e) => {
              if (e.payload.event === 'test_channel_failed') window.__reported = e.payload;
            });
            const channel = window.__channel = new b.Channel();
            channel.onmessage = (m) => {
              if (m instanceof ArrayBuffer && ++packets === 10) channel.close();
            };
            await b.invoke('test_channel', { onEvent: channel, totalBytes: 1 << 30, packetBytes: 65536 });
        """)
        reported = wait_for(lambda: self.driver.eval("window.__reported"), 20, "the sender's failure")
        again = self.call("""
            return await window.__MAVRIKON__.invoke('test_channel', { onEvent: window.__channel })
              .then(() => 'taken twice', (e) => e);
        """)["ok"]
        self.assertEqual(reported["error"], "channel closed")
        self.assertGreaterEqual(reported["packets"], 10)
        self.assertLess(reported["packets"], 16384)
        self.assertTrue(again.startswith("unknown channel"), again)

        # Closed before its stream arrived: the stream is cancelled once it does.
        self.call("""
            const b = window.__MAVRIKON__;
            window.__early = null;
            await b.event.listen('engine-event', (e) => {
              if (e.payload.event === 'test_channel_failed') window.__early = e.payload;
            });
            const channel = new b.Channel();
            channel.close();
            await b.invoke('test_channel', { onEvent: channel, totalBytes: 1 << 30, packetBytes: 65536 });
        """)
        early = wait_for(lambda: self.driver.eval("window.__early"), 20, "the sender's failure")
        self.assertEqual(early["error"], "channel closed")

    def test_file_dialog_answers_a_worker_thread(self):
        self.profile.env["GTK_A11Y"] = "atspi"
        self.start()
        target = os.path.join(self.profile.root, "chosen.json")
        for button, expected in (("Cancel", None), ("Save", target)):
            self.call("""
                window.__chosen = 'pending';
                window.__MAVRIKON__.invoke('test_save_dialog', { title: 'Save Test', name: 'proposed.json' })
                  .then((v) => { window.__chosen = v; }, (e) => { window.__chosen = 'failed: ' + e; });
            """)
            found = wait_for(lambda: accessible_dialog(self.display, "Save Test"), 20, "the save dialog")
            self.assertEqual(found["role"], "file chooser")
            # While the worker waits for the user, other commands still answer.
            self.assertEqual(self.call("return await window.__MAVRIKON__.invoke('test_echo_pool', { n: 1 });"),
                             {"ok": {"n": 1}})
            if expected:
                self.assertTrue(atspi(self.display, "Save Test", "settext", expected))
            press_button(self.display, "Save Test", button)
            chosen = wait_for(lambda: self.driver.eval("window.__chosen") != "pending" or None, 20, "the answer")
            self.assertEqual(self.driver.eval("window.__chosen"), expected)

    # ---- instances, shut-down and the failed start -------------------------------------

    def test_second_start_focuses_first_and_exits(self):
        self.start()
        # Hidden first, so the hand-over has to bring it back.
        self.call("await window.__MAVRIKON__.invoke('test_hide_windows', {});")
        wait_for(lambda: map_state(self.display, "Mavrikon") == "IsUnMapped", 10, "the hidden window")
        env = dict(self.profile.env)
        second = subprocess.run([EXE], env=env, timeout=webview.HANG_GUARD, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(second.returncode, 0, second.stdout)
        wait_for(lambda: "Second Mavrikon instance started; focusing the existing window" in self.profile.log(), 10,
                 "the focus line in the first instance's log")
        self.assertEqual(self.profile.log().count("Mavrikon 1.31.0+0 started"), 1)
        wait_for(lambda: map_state(self.display, "Mavrikon") == "IsViewable", 10, "the window shown again")
        self.assertEqual(self.driver.eval("document.visibilityState"), "visible")

    def test_closing_the_window_shuts_down_and_exits_zero(self):
        self.start()
        pid = app_pid(self.profile)
        self.assertIsNotNone(pid)
        try:
            self.driver.request("DELETE", self.driver.path("/window"))
        except Exception:
            pass  # the session ends with the program
        wait_exit(pid, 30)
        log = self.profile.log()
        started = log.find("Mavrikon shutdown started")
        complete = log.find("Mavrikon shutdown complete")
        self.assertGreaterEqual(started, 0, log)
        self.assertGreater(complete, started, log)
        # The exit code of a process that is not our child: the driver logs it, and the
        # orderly shut-down stored health_running false.
        db = sqlite3.connect(os.path.join(self.profile.data_dir, "quarnix.db"))
        row = db.execute("SELECT value_json FROM settings WHERE key = 'health_running'").fetchone()
        db.close()
        # Stored through the health recorder's own handle as the last step.
        self.assertEqual(row, ("false",))

    def test_page_storage_survives_a_restart(self):
        for run in range(2):
            d = self.start()
            if run == 0:
                d.eval("localStorage.setItem('mavrikon.activeRoute', 'settings') || true")
            else:
                self.assertEqual(d.eval("localStorage.getItem('mavrikon.activeRoute')"), "settings")
            pid = app_pid(self.profile)
            try:
                d.request("DELETE", d.path("/window"))
            except Exception:
                pass
            wait_exit(pid, 30)
            d.close()
            self.driver = None

    def test_exit_code_zero_after_close_without_driver(self):
        # Started directly, so its exit code is ours to read; closed through the window
        # manager's request (the delete event the window's close button sends).
        env = dict(self.profile.env)
        del env["MAVRIKON_TEST_AUTOMATION"]
        proc = self.launch(env)
        try:
            wait_for(lambda: "Mavrikon 1.31.0+0 started" in self.profile.log(), 30, "start-up")
            wid = wait_for(lambda: find_window(self.display, "Mavrikon"), 20, "the window")
            send_delete(self.display, wid)
            self.assertEqual(proc.wait(webview.HANG_GUARD), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
        log = self.profile.log()
        self.assertLess(log.find("Mavrikon shutdown started"), log.find("Mavrikon shutdown complete"))

    def test_close_while_a_long_call_is_held_still_exits_zero(self):
        # The engine running against the simulated phone, which holds one call unanswered
        # until the program has gone: its capture, or the profile worker's pull of the save.
        # The close still ends in an orderly shut-down and the exit code 0.
        save = "/sdcard/Android/data/com.TechTreeGames.TheTower/files/playerInfo.dat"
        device = {"serial": "SIM0001", "files": {save: {"text": "not a save"}}}
        for name, held in (("a capture", "screencap"), ("a profile pull", "^pull .*playerInfo")):
            with self.subTest(name), SimPhone({"devices": [device]}) as phone:
                profile = Profile(self.display)
                try:
                    use_phone(profile, phone, "SIM0001")
                    env = dict(profile.env)
                    del env["MAVRIKON_TEST_AUTOMATION"]
                    self.close_started(profile, env)  # a first run makes the database
                    db = sqlite3.connect(os.path.join(profile.data_dir, "quarnix.db"))
                    with db:
                        db.execute("UPDATE settings SET value_json = 'true' WHERE key = 'engine.desired_running'")
                    db.close()
                    phone.call("fault", fault={"kind": "hold", "match": held})
                    # Closed once the engine runs and the call is held; the resume runs on a thread of
                    # its own, and the profile worker may pull before the engine starts.
                    resumed = "Engine auto-resumed from persisted desired state"
                    log = self.close_started(profile, env, lambda: phone.call("held") and resumed in profile.log())
                    in_order = [resumed, "[app_lib][INFO] Mavrikon shutdown started",
                                "[app_lib::engine][INFO] Engine stopped", "[app_lib][INFO] Mavrikon shutdown complete"]
                    at = [log.find(line) for line in in_order]
                    self.assertNotIn(-1, at, log)
                    self.assertEqual(at, sorted(at), log)
                    self.assertNotIn("did not finish", log)
                finally:
                    profile.close()

    def close_started(self, profile, env, ready=None):
        """Starts the program, waits for its start (and for `ready`), closes its window through
        the window manager's request and checks it exits 0; gives the run's part of the log."""
        before = len(profile.log())
        runs = profile.log().count("Mavrikon 1.31.0+0 started")
        with open(os.path.join(profile.root, "app.out"), "ab") as out:
            proc = subprocess.Popen([EXE], env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: profile.log().count("Mavrikon 1.31.0+0 started") > runs, 30, "start-up")
            wid = wait_for(lambda: find_window(self.display, "Mavrikon"), 20, "the window")
            if ready:
                wait_for(ready, 30, "the held call")
            send_delete(self.display, wid)
            self.assertEqual(proc.wait(webview.HANG_GUARD), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return profile.log()[before:]

    def test_fresh_start_keeps_early_lines_and_its_data_private(self):
        # A broken configuration file: its warning comes before the log file exists.
        config = os.path.join(self.profile.root, "config.yaml")
        with open(config, "w") as f:
            f.write("log_level: info\nsection: [1, 2\n")
        env = dict(self.profile.env, QUARNIX_CONFIG=config)
        del env["MAVRIKON_TEST_AUTOMATION"]
        self.assertFalse(os.path.exists(self.profile.data_dir))
        proc = self.launch(env)
        try:
            wait_for(lambda: "Mavrikon 1.31.0+0 started" in self.profile.log(), 30, "start-up")
            wid = wait_for(lambda: find_window(self.display, "Mavrikon"), 20, "the window")
            # The page has stored something of its own by now.
            wait_for(lambda: any(files for _, _, files in os.walk(os.path.join(self.profile.data_dir, "webview"))),
                     30, "the web view's files")
            send_delete(self.display, wid)
            self.assertEqual(proc.wait(webview.HANG_GUARD), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
        log = self.profile.log()
        self.assertIn("[app_lib::resources][INFO] Config resource path: " + config, log)
        self.assertRegex(log, r"\[app_lib\]\[WARN\] Config file .*config.yaml is not valid YAML \(line \d+, column \d+\)")
        self.assertLess(log.find("is not valid YAML"), log.find("Mavrikon 1.31.0+0 started"))
        wide = []
        for folder, dirs, files in os.walk(self.profile.data_dir):
            for name in [""] + files + dirs:
                path = os.path.join(folder, name) if name else folder
                st = os.lstat(path)
                want = 0o700 if os.path.isdir(path) and not os.path.islink(path) else None
                mode = st.st_mode & 0o7777
                if (want is not None and mode != want) or (want is None and mode & 0o077 and not os.path.islink(path)):
                    wide.append("%s %o" % (os.path.relpath(path, self.profile.data_dir), mode))
        self.assertEqual(sorted(set(wide)), [], "not private")
        self.assertTrue(os.path.exists(os.path.join(self.profile.data_dir, "quarnix.db")))

    def test_named_data_folder_holds_the_log(self):
        # QUARNIX_DATA_DIR names a folder away from the default one: the log goes there with
        # the database, and the default folder gets no log.
        named = os.path.join(self.profile.root, "elsewhere")
        env = dict(self.profile.env, QUARNIX_DATA_DIR=named)
        del env["MAVRIKON_TEST_AUTOMATION"]
        log_path = os.path.join(named, "logs", "Mavrikon.log")

        def log():
            try:
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        proc = self.launch(env)
        try:
            wait_for(lambda: "Mavrikon 1.31.0+0 started" in log(), 30, "start-up in the named folder's log")
            wid = wait_for(lambda: find_window(self.display, "Mavrikon"), 20, "the window")
            send_delete(self.display, wid)
            self.assertEqual(proc.wait(webview.HANG_GUARD), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
        self.assertTrue(os.path.exists(os.path.join(named, "quarnix.db")))
        self.assertFalse(os.path.exists(self.profile.log_path), "a log in the default folder")
        self.assertEqual(os.stat(os.path.join(named, "logs")).st_mode & 0o777, 0o700)

    def test_unopenable_database_shows_dialog_and_exits_one(self):
        env = dict(self.profile.env)
        del env["MAVRIKON_TEST_AUTOMATION"]
        os.makedirs(self.profile.data_dir, exist_ok=True)
        with open(os.path.join(self.profile.data_dir, "quarnix.db"), "wb") as f:
            f.write(b"this is not a database" * 100)
        env["GTK_A11Y"] = "atspi"
        env["NO_AT_BRIDGE"] = "0"
        proc = self.launch(env)
        try:
            dialog = wait_for(lambda: accessible_dialog(self.display, "Mavrikon could not start"), 30,
                              "the error dialog in the accessibility tree")
            self.assertIn("Mavrikon could not open its database at", dialog["text"])
            self.display.screenshot(os.path.join(OUT, "failed-start.png"))
            self.assertIsNone(proc.poll())
            press_button(self.display, "Mavrikon could not start")
            self.assertEqual(proc.wait(webview.HANG_GUARD), 1)
        finally:
            if proc.poll() is None:
                proc.kill()
        log = self.profile.log()
        self.assertIn("Mavrikon could not start: Mavrikon could not open its database at", log)
        self.assertNotIn("Mavrikon shutdown started", log)


    def test_read_only_data_folder_is_named_and_not_called_corrupt(self):
        # A database in a folder on a read-only mount: nothing is damaged, the folder is the fault.
        env = dict(self.profile.env)
        del env["MAVRIKON_TEST_AUTOMATION"]
        env["GTK_A11Y"] = "atspi"
        env["NO_AT_BRIDGE"] = "0"
        os.makedirs(self.profile.data_dir, mode=0o700, exist_ok=True)
        os.chmod(self.profile.data_dir, 0o700)
        with open(os.path.join(self.profile.data_dir, "quarnix.db"), "wb"):
            pass
        read_only = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$1"'
        with open(os.path.join(self.profile.root, "app.out"), "ab") as out:
            proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", read_only,
                                     self.profile.data_dir, EXE], env=env, stdout=out, stderr=subprocess.STDOUT)
        try:
            dialog = wait_for(lambda: accessible_dialog(self.display, "Mavrikon could not start"), 30,
                              "the error dialog in the accessibility tree")
            self.display.screenshot(os.path.join(OUT, "failed-start-read-only.png"))
            text = dialog["text"]
            self.assertIn("Mavrikon cannot save to its data folder", text)
            self.assertIn(self.profile.data_dir, text)
            self.assertIn("read-only", text)
            self.assertIn("readonly", text, "the database's own reason stays as the detail")
            self.assertNotIn("corrupt", text)
            press_button(self.display, "Mavrikon could not start")
            self.assertEqual(proc.wait(webview.HANG_GUARD), 1)
        finally:
            if proc.poll() is None:
                proc.kill()


# ---- the accessibility tree and X11 requests, in child interpreters -------------------------

ATSPI = r"""
import json, sys, gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
title, action, value = sys.argv[1], sys.argv[2], sys.argv[3]
def info(node):
    try:
        return node.get_role_name(), node.get_name()
    except Exception:  # a node that went away while we looked
        return None, None
def walk(node, depth=0):
    if node is None or depth > 14 or info(node)[0] is None:
        return
    yield node
    for child in children(node):
        yield from walk(child, depth + 1)
def children(node):
    try:
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except Exception:
        return []
# Dialogs and windows are an application's top-level children: only the one named is walked,
# never the page's large tree inside the main window.
desktop = Atspi.get_desktop(0)
for app in children(desktop):
    for node in children(app):
        role, name = info(node)
        if role not in ('dialog', 'alert', 'frame', 'file chooser') or name != title:
            continue
        inside = [(n, *info(n)) for n in walk(node)]
        if action == 'find':
            texts = [n_name for n, n_role, n_name in inside if n_role == 'label']
            print(json.dumps({'role': role, 'text': chr(10).join(texts)}))
            sys.exit(0)
        if action == 'press':
            for n, n_role, n_name in inside:
                if n_role == 'push button' and (not value or n_name == value):
                    n.get_action_iface().do_action(0)
                    print(json.dumps({'pressed': n_name}))
                    sys.exit(0)
        if action == 'settext':
            for n, n_role, n_name in inside:
                if n_role == 'text':
                    n.get_editable_text_iface().set_text_contents(value)
                    print(json.dumps({'text': value}))
                    sys.exit(0)
        sys.exit(3)
sys.exit(2)
"""


def atspi(display, title, action, value=""):
    env = dict(display.env)
    r = subprocess.run(["/usr/bin/python3", "-c", ATSPI, title, action, value], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=webview.HANG_GUARD)
    return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None


def accessible_dialog(display, title):
    return atspi(display, title, "find")


def press_button(display, title, button=""):
    # A dialog can be in the accessibility tree a moment before its buttons are.
    try:
        wait_for(lambda: atspi(display, title, "press", button), 20, "the dialog's button")
    except AssertionError:
        raise AssertionError("could not press the dialog's button")


def find_window(display, title):
    # By its name alone: the toolkit's hidden leader window is named after the program and
    # carries the title as its class ("mavrikon": ("mavrikon" "Mavrikon")), and a close sent
    # there reaches no window.
    env = dict(display.env)
    r = subprocess.run(["xwininfo", "-root", "-tree"], env=env, stdout=subprocess.PIPE, text=True, timeout=webview.HANG_GUARD)
    for line in r.stdout.splitlines():
        words = line.strip().split(None, 1)
        if len(words) == 2 and words[0].startswith("0x") and words[1].startswith('"%s":' % title):
            return words[0]
    return None


def window_geometry(display, title):
    wid = find_window(display, title)
    env = dict(display.env)
    r = subprocess.run(["xwininfo", "-id", wid], env=env, stdout=subprocess.PIPE, text=True, timeout=webview.HANG_GUARD)
    out = {}
    for line in r.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Width", "Height", "Absolute upper-left X", "Absolute upper-left Y"):
            out[key] = int(value)
    return out


def map_state(display, title):
    wid = find_window(display, title)
    env = dict(display.env)
    r = subprocess.run(["xwininfo", "-id", wid], env=env, stdout=subprocess.PIPE, text=True, timeout=webview.HANG_GUARD)
    for line in r.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        if key == "Map State":
            return value.strip()
    return None


XDELETE = r"""
import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
d = x.XOpenDisplay(None)
wid = int(sys.argv[1], 16)
class Ev(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5), ('pad', ctypes.c_char * 96)]
ev = Ev()
ev.type = 33
ev.display = d
ev.window = wid
ev.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
ev.format = 32
ev.data[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
ev.data[1] = 0
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
# An error comes back asynchronously: caught here, it fails the helper instead of passing unseen.
failed = []
HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
on_error = HANDLER(lambda display, error: failed.append(1) or 0)
x.XSetErrorHandler(on_error)
if not x.XSendEvent(d, wid, 0, 0, ctypes.byref(ev)):
    sys.exit("XSendEvent refused")
# Not only flushed: a client that leaves with its request still unread by a busy server loses
# it (the server sees the hang-up first and drops the connection with what is pending), and
# the window never hears of the close. The round trip returns once the server has sent it on.
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XSync(d, 0)
if failed:
    sys.exit("the X server refused the delete request")
"""


def send_delete(display, wid):
    env = dict(display.env)
    subprocess.run(["/usr/bin/python3", "-c", XDELETE, wid], env=env, check=True, timeout=webview.HANG_GUARD)


if __name__ == "__main__":
    webview.main()
