#!/usr/bin/python3
"""The Upgrade Paths page in the real web view under Xvfb.

With frontend_page_host (MAVRIKON_PAGE_HOST) the profile commands answer a scripted snapshot
and a generated tool export: the page loads the library and the two planner scripts from the
asset table, plans, and every metric and spend variant draws with no console error; a choice
survives a reload of the page. With the program (MAVRIKON_EXE) against the simulated phone
holding a generated save and a tool export: a plan on the Upgrade Paths route.
"""
import base64
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import profile_view_test as pvt  # noqa: E402
from profile_view_test import SimPhone, Session, generated_export, WATCH  # noqa: E402

HOST = os.environ.get("MAVRIKON_PAGE_HOST", "")
PROGRAM = os.environ.get("MAVRIKON_EXE", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir())
SERIAL = pvt.SERIAL
FILES = pvt.FILES
SHA = "d" * 64
ACCOUNT = "playfab-" + "e" * 64

# Clicks every metric and each of its spend variants; answers what each drew.
VISIT = """
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const click = (k, v) => {
  const el = document.querySelector(`#paths-body [data-action="paths-set"][data-k="${k}"][data-v="${v}"]`);
  if (!el) throw new Error('no control ' + k + '=' + v);
  el.click();
};
const seen = [];
for (const metric of ['econ', 'damage', 'ehp', 'regen']) {
  click('metric', metric);
  await frame();
  const k = metric === 'econ' ? 'variant' : 'dvariant';
  const variants = Array.from(document.querySelectorAll(`#paths-body [data-k="${k}"]`)).map((b) => b.getAttribute('data-v'));
  for (const v of variants) {
    click(k, v);
    await frame();
    const body = document.getElementById('paths-body');
    seen.push([metric, v, upgradePathsState.load.status, upgradePathsState.load.error || '', !!body.querySelector('.paths-hero'),
               body.getBoundingClientRect().height > 200]);
  }
}
click('metric', 'econ');
click('variant', 'time');
await frame();
return { seen, errors: window.__gpErrors };
"""


class UpgradePathsViewTest(pvt.web_view_test.DisplayCase):
    def screenshot(self, name):
        data = self.session.driver.request("GET", self.session.driver.path("/screenshot"))
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(base64.b64decode(data))

    def test_every_path_plans_in_the_web_view(self):
        if not HOST or not os.access(HOST, os.X_OK):
            self.skipTest("MAVRIKON_PAGE_HOST is not set to frontend_page_host")
        s = self.session = Session(self.display, HOST)
        text = generated_export()
        meta = {"sha256": SHA, "bytes": len(text), "export_version": 1,
                "exported_at": "2026-12-10T12:00:00Z", "acquired_at": "2026-12-10T12:01:00Z"}
        snapshot = {"debug_mode": False, "selected_device": SERIAL, "generation": 3, "refreshing": False, "status": "ready",
                    "error": None, "needs_tool_export": False, "age_seconds": 40, "stale": False,
                    "profile": {"source": "tool_export", "source_device": SERIAL, "acquired_at": meta["acquired_at"],
                                "sha256": SHA, "identity": {"display_name": "Tower Player", "account_key": ACCOUNT},
                                "warnings": [], "tool_export": meta}}
        s.invoke("fake_script", {"name": "get_game_profile", "steps": [{"answer": snapshot}] * 50})
        s.invoke("fake_script", {"name": "get_game_tool_export", "steps": [{"answer": {"export": text, "meta": meta}}] * 5})
        s.call(WATCH)
        s.call("setRoute('paths');")
        s.wait("upgradePathsState.load.status === 'ready' || upgradePathsState.load.status === 'error'", "the plan from the export", 60)
        self.assertEqual(s.eval("upgradePathsState.load.error"), "")
        # The scripts came from the asset table, each once.
        self.assertEqual(s.eval("Array.from(document.head.querySelectorAll('script[src]')).map((e) => new URL(e.src).pathname).sort()"),
                         ["/upgrade-paths-inputs.js", "/upgrade-paths-setup.js", "/vendor/game-data.js"])
        self.assertGreater(s.eval("document.querySelectorAll('.paths-plan tbody tr').length"), 0)
        self.assertTrue(s.eval("document.getElementById('paths-status').textContent.startsWith('Planned from the game’s tool export')"))
        got = s.call(VISIT)
        self.assertEqual(got["errors"], [])
        for metric, variant, status, error, hero, tall in got["seen"]:
            self.assertEqual((status, error), ("ready", ""), (metric, variant))
            self.assertTrue(hero, (metric, variant))
            self.assertTrue(tall, "%s/%s drew next to nothing" % (metric, variant))
        self.assertEqual(len(got["seen"]), 17)
        # The view sets its own text size rather than the browser's 16 px.
        self.assertEqual(s.eval("(() => { const c = getComputedStyle(document.querySelector('.paths-view')); return [c.fontSize, c.lineHeight]; })()"), ["13.5px", "20.25px"])
        self.screenshot("upgrade-paths.png")
        # A choice is stored for the account and read again by the next load.
        s.call("document.querySelector('[data-action=\"paths-set\"][data-k=\"steps\"][data-v=\"10\"]').click();")
        self.assertEqual(s.eval("JSON.parse(localStorage.getItem('mavrikon.paths.%s')).steps" % ACCOUNT), 10)
        s.call("await fetchUpgradePaths();")
        s.wait("upgradePathsState.load.status === 'ready'", "the second load")
        self.assertEqual(s.eval("upgradePathsState.load.plan.steps.length"), 10)
        self.assertEqual(s.eval("window.__gpErrors"), [])

    def test_program_plans_from_the_simulated_phone(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        saves = tempfile.mkdtemp(prefix="mavrikon-saves-")
        subprocess.run(["/usr/bin/python3", os.path.join(TESTS, "game_profile", "nrbf_writer.py"), saves], check=True, timeout=120)
        with open(os.path.join(saves, "realistic.dat"), "rb") as f:
            save = f.read()
        self.phone = SimPhone({"devices": [{"serial": SERIAL, "size": [360, 800],
                                            "packages": {"com.TechTreeGames.TheTower": {"activity": "com.unity3d.player.UnityPlayerActivity"}},
                                            "files": {FILES + "playerInfo.dat": {"base64": base64.b64encode(save).decode()},
                                                      FILES + "tool_export.json": {"text": generated_export()}}}]})
        s = self.session = Session(self.display, PROGRAM, {"ANDROID_ADB_SERVER_PORT": str(self.phone.port),
                                                            "ADB_SERVER_SOCKET": "tcp:127.0.0.1:%d" % self.phone.port})
        s.call(WATCH)
        s.invoke("patch_settings", {"settings": {"adb_device": SERIAL}})
        s.call("setRoute('paths');")
        # Refresh save reads the export from the phone through the profile service, then plans.
        s.wait("upgradePathsState.load.status !== 'loading'", "the first load", 60)
        s.call("document.getElementById('paths-refresh').click();")
        s.wait("upgradePathsState.load.status === 'ready' || upgradePathsState.load.status === 'error'", "a plan from the phone's export", 120)
        self.assertEqual(s.eval("upgradePathsState.load.error"), "")
        self.assertEqual(s.eval("upgradePathsState.load.refreshError || ''"), "")
        self.assertTrue(s.eval("upgradePathsState.load.meta && upgradePathsState.load.meta.sha256 && upgradePathsState.load.meta.sha256.length === 64"))
        self.assertEqual(s.eval("upgradePathsState.load.plan.steps.length"), 24)
        self.assertGreater(s.eval("document.querySelectorAll('.paths-plan tbody tr').length"), 0)
        self.assertEqual(s.eval("window.__gpErrors"), [])
        self.screenshot("upgrade-paths-program.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
