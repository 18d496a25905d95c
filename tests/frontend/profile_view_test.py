#!/usr/bin/python3
"""The Game Profile page in the real web view under Xvfb.

With frontend_page_host (MAVRIKON_PAGE_HOST) the profile commands answer scripted snapshots
and a generated tool export: the page loads the profile scripts itself from the asset table,
builds the model and every tab and sub-view renders with no console error. With the program
(MAVRIKON_EXE) against the simulated phone holding a generated save, then an export: the
basic view with its banner, then the full view.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "simphone"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
import web_view_test  # noqa: E402
from simphone.harness import SimPhone  # noqa: E402

HOST = os.environ.get("MAVRIKON_PAGE_HOST", "")
PROGRAM = os.environ.get("MAVRIKON_EXE", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir())
SERIAL = "SIM0001"
FILES = "/sdcard/Android/data/com.TechTreeGames.TheTower/files/"
SHA = "c" * 64

# Collects console errors and uncaught errors of the page from now on.
WATCH = """
window.__gpErrors = [];
const original = console.error.bind(console);
console.error = (...args) => { window.__gpErrors.push(args.map(String).join(' ')); original(...args); };
window.addEventListener('error', (e) => window.__gpErrors.push('error: ' + e.message));
window.addEventListener('unhandledrejection', (e) => window.__gpErrors.push('rejection: ' + String(e.reason)));
"""

# Clicks through every tab and sub-view; answers what each drew.
VISIT = """
const click = (k, v) => {
  const el = Array.from(document.querySelectorAll('#gp-main [data-action="gp-set"]'))
    .find((b) => b.getAttribute('data-k') === k && b.getAttribute('data-v') === v);
  if (!el) throw new Error('no control ' + k + '=' + v);
  el.click();
};
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const views = [['battle', 'battleView', ['runs', 'current', 'tiers', 'tournaments']],
               ['collections', 'collView', ['cards', 'modules', 'uws', 'relics']],
               ['builds', 'buildView', ['workshop', 'labs', 'guardian', 'bots', 'perks', 'milestones', 'presets']],
               ['year', null, []], ['lifetime', null, []], ['overview', null, []]];
const seen = [];
for (const [tab, key, subs] of views) {
  click('tab', tab);
  await frame();
  const body = document.querySelector('#gp-body .gp-body');
  seen.push([tab, '', body.getAttribute('data-tab'), !!body.querySelector('.gp-missing'), body.getBoundingClientRect().height > 100]);
  for (const sub of subs) {
    click(key, sub);
    await frame();
    const b = document.querySelector('#gp-body .gp-body');
    seen.push([tab, sub, b.getAttribute('data-tab'), !!b.querySelector('.gp-missing'), b.getBoundingClientRect().height > 100]);
  }
}
return { seen, errors: window.__gpErrors };
"""


def generated_export(runs=40):
    text = subprocess.run(["node", os.path.join(HERE, "support", "tool-export.mjs"), str(runs)], check=True,
                          capture_output=True, text=True, timeout=60).stdout
    json.loads(text)
    return text


class Session(web_view_test.PageSession):
    """A page session (its profile's environment plus what the case adds) with command helpers."""

    def invoke(self, name, args=None):
        return self.call("return await window.__MAVRIKON__.invoke(arguments[0], arguments[1]);", name, args or {})

    def wait(self, expression, what, timeout=30):
        return webview.wait_for(lambda: self.eval(expression), timeout, what)


class ProfileViewTest(web_view_test.DisplayCase):
    def test_every_tab_renders_in_the_web_view(self):
        if not HOST or not os.access(HOST, os.X_OK):
            self.skipTest("MAVRIKON_PAGE_HOST is not set to frontend_page_host")
        s = self.session = Session(self.display, HOST)
        text = generated_export()
        snapshot = {"debug_mode": False, "selected_device": SERIAL, "generation": 3, "refreshing": False, "status": "ready",
                    "error": None, "needs_tool_export": False, "last_attempt_at": "2026-12-10T12:00:00Z", "age_seconds": 40,
                    "stale": False, "refresh_interval_seconds": 120,
                    "profile": {"source": "tool_export", "source_device": SERIAL, "acquired_at": "2026-12-10T12:01:00Z",
                                "sha256": SHA, "identity": {"display_name": "Tower Player"}, "warnings": [],
                                "tool_export": {"sha256": SHA, "bytes": len(text), "export_version": 1,
                                                "exported_at": "2026-12-10T12:00:00Z", "acquired_at": "2026-12-10T12:01:00Z"},
                                "cards": [], "labs": [], "research": [], "research_history": [], "workshop": {}}}
        s.invoke("fake_script", {"name": "get_game_profile", "steps": [{"answer": snapshot}] * 200})
        s.invoke("fake_script", {"name": "get_game_tool_export", "steps": [{"answer": {
            "export": text, "meta": snapshot["profile"]["tool_export"]}}]})
        s.call(WATCH)
        s.call("setRoute('profile');")
        s.wait("gameProfileMode() === 'view' || profileState.modelError", "the model from the export")
        self.assertEqual(s.eval("profileState.modelError"), "")
        self.assertEqual(s.eval("Array.from(document.querySelectorAll('#gp-tabbar [role=tab]')).map((t) => t.textContent)"),
                         ["Overview", "Battle", "Collections", "Builds", "Year in Review", "Lifetime stats"])
        # The scripts came from the asset table, each once.
        self.assertEqual(s.eval("Array.from(document.head.querySelectorAll('script[src]')).map((e) => new URL(e.src).pathname).sort()"),
                         ["/game-art/index.js", "/game-icons.js", "/profile-data.js", "/profile-view.js", "/vendor/game-data.js"])
        got = s.call(VISIT)
        self.assertEqual(got["errors"], [])
        for tab, sub, shown, missing, tall in got["seen"]:
            self.assertEqual(shown, tab, (tab, sub))
            self.assertFalse(missing, "%s/%s drew a missing-section panel" % (tab, sub))
            self.assertTrue(tall, "%s/%s drew next to nothing" % (tab, sub))
        s.call("document.querySelector('[data-k=\"tab\"][data-v=\"overview\"]').click();")
        path = os.path.join(OUT, "profile-overview.png")
        data = s.driver.request("GET", s.driver.path("/screenshot"))
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        # The next poll (every three seconds) keeps the open tab's markup.
        s.call("window.__body = document.querySelector('#gp-body .gp-body'); window.__polls = profileState.request;")
        s.wait("profileState.request > window.__polls && !profileState.fetching", "the next poll")
        self.assertTrue(s.eval("document.querySelector('#gp-body .gp-body') === window.__body"))

    def open_full_view(self):
        s = self.session = Session(self.display, HOST)
        text = generated_export()
        snapshot = {"debug_mode": False, "selected_device": SERIAL, "generation": 3, "refreshing": False, "status": "ready",
                    "error": None, "needs_tool_export": False, "age_seconds": 40, "stale": False, "refresh_interval_seconds": 120,
                    "profile": {"source": "tool_export", "source_device": SERIAL, "acquired_at": "2026-12-10T12:01:00Z",
                                "sha256": SHA, "identity": {"display_name": "Tower Player"}, "warnings": [],
                                "tool_export": {"sha256": SHA, "bytes": len(text), "export_version": 1,
                                                "exported_at": "2026-12-10T12:00:00Z", "acquired_at": "2026-12-10T12:01:00Z"}}}
        s.invoke("fake_script", {"name": "get_game_profile", "steps": [{"answer": snapshot}] * 200})
        s.invoke("fake_script", {"name": "get_game_tool_export", "steps": [{"answer": {"export": text, "meta": snapshot["profile"]["tool_export"]}}]})
        s.call(WATCH)
        s.call("setRoute('profile');")
        s.wait("gameProfileMode() === 'view' || profileState.modelError", "the model from the export")
        self.assertEqual(s.eval("profileState.modelError"), "")
        return s

    def test_share_images_are_captured_in_the_web_view(self):
        if not HOST or not os.access(HOST, os.X_OK):
            self.skipTest("MAVRIKON_PAGE_HOST is not set to frontend_page_host")
        s = self.open_full_view()
        got = s.call("""
            await loadScriptOnce('/profile-share.js');
            // An art file the table names but the assets lack is removed from the capture.
            window.GameArtFiles = { ui: { circuit: 'ui/circuit-missing.png' } };
            const model = Object.assign({}, profileState.model);
            for (const key of GameProfileData.SECTIONS)
              if (!['meta', 'overview', 'workshop', 'lifetime'].includes(key)) model[key] = null;
            const pages = GameProfileShare.pages(model, gameProfileEnv());
            const host = document.createElement('div');
            host.className = 'gp-share-host';
            document.body.appendChild(host);
            const out = [];
            for (const page of pages) {
              host.innerHTML = page.html;
              const imgs = host.querySelectorAll('img').length;
              const data = await GameProfileShare.capture(host.firstElementChild, { scale: 2, css: GameProfileShare.documentCss(document) });
              const bytes = atob(data.slice(data.indexOf(',') + 1, data.indexOf(',') + 40));
              const word = (i) => ((bytes.charCodeAt(i) << 24) | (bytes.charCodeAt(i + 1) << 16) | (bytes.charCodeAt(i + 2) << 8) | bytes.charCodeAt(i + 3)) >>> 0;
              out.push({ file: page.file, prefix: data.slice(0, 22), width: word(16), height: word(20), imgsBefore: imgs,
                         imgsAfter: host.querySelectorAll('img').length, named: host.textContent.includes('Tower Player'), data });
            }
            host.remove();
            delete window.GameArtFiles;
            return out;
        """)
        self.assertEqual([g["file"] for g in got], ["01-profile.png", "02-workshop.png", "03-lifetime.png"])
        for g in got:
            self.assertEqual(g["prefix"], "data:image/png;base64,")
            self.assertEqual(g["width"], 2160, g["file"])
            self.assertGreater(g["height"], 400, g["file"])
            self.assertEqual((g["imgsBefore"], g["imgsAfter"]), (1, 0), g["file"])
            self.assertFalse(g["named"], g["file"])
        for g in got:
            with open(os.path.join(OUT, "share-" + g["file"]), "wb") as f:
                f.write(base64.b64decode(g["data"].split(",", 1)[1]))
        # The page's own action: capture every page, then hand the images to the command.
        s.invoke("fake_script", {"name": "export_share_images", "steps": [
            {"answer": {"ok": True, "path": "/home/player/Pictures/mavrikon-stats-2026-12-16", "count": 15}}]})
        s.invoke("fake_calls", {"clear": True})
        s.call("document.getElementById('gp-share-btn').click();")
        s.wait("document.querySelector('.gp-share-note') && document.querySelector('.gp-share-note').textContent.startsWith('Saved')",
               "the saved note", 120)
        self.assertEqual(s.eval("document.querySelector('.gp-share-note').textContent"), "Saved 15 images to mavrikon-stats-2026-12-16")
        calls = [c for c in s.invoke("fake_calls") if c[0] == "export_share_images"]
        self.assertEqual(len(calls), 1)
        images = calls[0][1]["images"]
        self.assertEqual([i["name"] for i in images][:2], ["01-profile.png", "02-tiers.png"])
        self.assertTrue(all(i["data"].startswith("data:image/png;base64,") for i in images))
        self.assertEqual(s.eval("window.__gpErrors"), [])

    def test_program_basic_view_then_full_view_from_the_simulated_phone(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        saves = tempfile.mkdtemp(prefix="mavrikon-saves-")
        subprocess.run(["/usr/bin/python3", os.path.join(TESTS, "game_profile", "nrbf_writer.py"), saves], check=True, timeout=120)
        with open(os.path.join(saves, "realistic.dat"), "rb") as f:
            save = f.read()
        self.phone = SimPhone({"devices": [{"serial": SERIAL, "size": [360, 800],
                                            "packages": {"com.TechTreeGames.TheTower": {"activity": "com.unity3d.player.UnityPlayerActivity"}},
                                            "files": {FILES + "playerInfo.dat": {"base64": base64.b64encode(save).decode()}}}]})
        s = self.session = Session(self.display, PROGRAM, self.phone.adb_env)
        probe = s.call("return await window.__MAVRIKON__.invoke('get_game_profile', {}).then(() => 'ok', (e) => String(e));")
        if probe != "ok":
            self.skipTest("the core does not answer the profile commands yet: " + probe)
        s.call(WATCH)
        s.invoke("patch_settings", {"settings": {"adb_device": SERIAL}})
        s.call("setRoute('profile'); fetchGameProfile(true);")
        s.wait("profileState.snapshot && profileState.snapshot.profile && profileState.snapshot.profile.source === 'save'", "the save's profile", 60)
        self.assertEqual(s.eval("gameProfileMode()"), "legacy")
        self.assertIn("Turn on the game’s tool export for the full profile.",
                      s.eval("document.getElementById('gp-banners').textContent"))
        self.assertTrue(s.eval("!!document.getElementById('profile-account')"))
        # The basic view shows the save's workshop levels and completion dates.
        rows = """
const rows = () => Array.from(document.querySelectorAll('#profile-table tbody tr')).map((r) => Array.from(r.cells).map((c) => c.textContent));
document.querySelector('[data-profile-section="workshop"]').click();
const workshop = rows();
document.querySelector('[data-profile-section="research"]').click();
const filter = document.getElementById('profile-filter');
filter.value = 'history';
filter.dispatchEvent(new Event('change', { bubbles: true }));
return { workshop, history: rows() };
"""
        got = s.call(rows)
        self.assertEqual(got["workshop"][0], ["Damage", "6,000", "120", "6,000"])
        self.assertIn(["Attack Speed", "10", "3/1/2024, 8:00:00 AM"], got["history"])
        # The game now encrypts its save and writes its tool export.
        self.phone.call("put_file", serial=SERIAL, path=FILES + "playerInfo.dat", base64=base64.b64encode(b"encrypted!").decode())
        self.phone.call("put_file", serial=SERIAL, path=FILES + "tool_export.json", text=generated_export())
        s.call("fetchGameProfile(true);")
        s.wait("gameProfileMode() === 'view' || profileState.modelError", "the full view from the export", 90)
        self.assertEqual(s.eval("profileState.modelError"), "")
        got = s.call(VISIT)
        self.assertEqual(got["errors"], [])

    def test_program_shows_why_a_refused_save_has_no_profile(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        self.phone = SimPhone({"devices": [{"serial": SERIAL, "size": [360, 800],
                                            "packages": {"com.TechTreeGames.TheTower": {"activity": "com.unity3d.player.UnityPlayerActivity"}},
                                            "files": {FILES + "playerInfo.dat": {"text": "x", "denied": True}}}]})
        s = self.session = Session(self.display, PROGRAM, self.phone.adb_env)
        s.invoke("patch_settings", {"settings": {"adb_device": SERIAL, "onboarding.completed": True}})
        s.call("setRoute('profile'); fetchGameProfile(true);")
        s.wait("profileState.snapshot && profileState.snapshot.status === 'error'", "the refused save", 60)
        self.assertEqual(s.eval("document.getElementById('profile-status').textContent"),
                         "Couldn’t refresh your save. Check your connection and try again. Details are below.")
        details = s.eval("[document.getElementById('profile-save-info').open, document.getElementById('profile-save-info').innerText]")
        self.assertTrue(details[0], "the details are open")
        self.assertIn("Refresh details", details[1])
        self.assertIn("Android denied ADB access to playerInfo.dat. Check file access on the device.", details[1])

    def test_program_tells_a_phone_without_a_save_from_a_connection_failure(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        # The game installed, no save and no tool export written yet.
        self.phone = SimPhone({"devices": [{"serial": SERIAL, "size": [360, 800],
                                            "packages": {"com.TechTreeGames.TheTower": {"activity": "com.unity3d.player.UnityPlayerActivity"}}}]})
        s = self.session = Session(self.display, PROGRAM, self.phone.adb_env)
        s.invoke("patch_settings", {"settings": {"adb_device": SERIAL, "onboarding.completed": True}})
        s.call("setRoute('profile'); fetchGameProfile(true);")
        s.wait("profileState.snapshot && profileState.snapshot.status === 'error'", "the missing save", 60)
        self.assertEqual(s.eval("document.getElementById('profile-status').textContent"),
                         "Couldn’t refresh your save. There’s no game save on this phone yet. Details are below.")
        account = s.eval("document.getElementById('profile-account').innerText")
        self.assertIn("No game save on this phone yet", account)
        self.assertIn(SERIAL + " is connected, but the game hasn’t saved on it yet.", account)
        self.assertNotIn("Connect your device", account)
        details = s.eval("document.getElementById('profile-save-info').innerText")
        self.assertIn("Save file not found at", details)
        s.call("for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));")
        webview.page_picture(s.driver, "profile-no-save-yet.png")


if __name__ == "__main__":
    webview.main()
