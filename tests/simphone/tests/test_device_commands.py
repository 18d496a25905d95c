"""The phone's answers to the device-link commands, and the model they move."""
import re
import unittest

from common import GAME, PhoneTest, phone

CHROME = "com.android.chrome"


class Queries(PhoneTest):
    scenario = {"devices": [phone(
        override_size=[720, 1600], density=440, override_density=400,
        properties={"ro.kernel.qemu": "1"}, uptime=100.5,
        foreground={"package": GAME}, running=[GAME],
        packages={GAME: {"activity": "com.unity3d.player.UnityPlayerActivity", "version": "26.4.2",
                         "processes": ["unity"]}},
        tasks=[{"id": 31, "package": CHROME, "activity": "org.chromium.chrome.browser.ChromeTabbedActivity",
                "bounds": [40, 300, 680, 1200], "scale": 0.5},
               {"id": 32, "package": "com.android.settings", "mode": "fullscreen"}])]}

    def out(self, *args):
        r = self.sh(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode()

    def test_property_and_geometry_answers(self):
        self.assertIn("[ro.kernel.qemu]: [1]\n", self.out("getprop"))
        self.assertEqual(self.out("getprop", "ro.product.model"), "SM G998B\n")
        self.assertEqual(self.out("wm", "size"), "Physical size: 360x800\nOverride size: 720x1600\n")
        self.assertEqual(self.out("wm", "density"), "Physical density: 440\nOverride density: 400\n")
        up = float(self.out("cat", "/proc/uptime").split()[0])
        self.assertGreaterEqual(up, 100.5)

    def test_foreground_dumps_name_the_front_app(self):
        focus = [l for l in self.out("dumpsys", "window").splitlines() if "mCurrentFocus" in l]
        self.assertEqual(len(focus), 1)
        self.assertIn("%s/com.unity3d.player.UnityPlayerActivity}" % GAME, focus[0])
        self.assertRegex(self.out("dumpsys", "activity", "activities"),
                         r"topResumedActivity=ActivityRecord\{\w+ u0 %s/" % re.escape(GAME))
        self.assertIn("    versionName=26.4.2\n", self.out("dumpsys", "package", GAME))
        self.assertEqual(self.out("dumpsys", "package", "no.such.pkg"), "")

    def test_process_queries(self):
        pid = self.out("pidof", GAME).strip()
        self.assertRegex(pid, r"^\d+$")
        ps = self.out("ps", "-A").splitlines()
        self.assertTrue(ps[0].split()[-1] == "NAME")
        names = [l.split()[-1] for l in ps[1:]]
        self.assertIn(GAME, names)
        self.assertIn(GAME + ":unity", names)
        self.assertIn("system_server", names)
        self.assertNotIn("system_server", self.out("ps"))

    def test_packages_and_launcher_lookup(self):
        pkgs = self.out("pm", "list", "packages").splitlines()
        self.assertIn("package:" + GAME, pkgs)
        self.assertTrue(all(p.startswith("package:") for p in pkgs))
        lookup = self.out("cmd", "package", "resolve-activity", "--brief", "-a", "android.intent.action.MAIN",
                          "-c", "android.intent.category.LAUNCHER", GAME).splitlines()
        self.assertTrue(lookup[0].startswith("priority="))
        self.assertEqual(lookup[1], GAME + "/com.unity3d.player.UnityPlayerActivity")

    def test_freeform_task_list(self):
        text = self.out("am", "stack", "list")
        blocks = text.split("RootTask id=")[1:]
        self.assertEqual([b.split()[0] for b in blocks], ["31", "32"])
        self.assertIn("mWindowingMode=freeform", blocks[0])
        self.assertIn("mWindowingScale=0.5", blocks[0])
        self.assertIn("bounds=[40,300][680,1200]", blocks[0])
        self.assertRegex(blocks[0], r"\n  taskId=31: .* visible=true topActivity=ComponentInfo\{%s/" % re.escape(CHROME))
        self.assertIn("mWindowingMode=fullscreen", blocks[1])


class Changes(PhoneTest):
    scenario = {"devices": [phone(
        screens={"home": {"fill": [0, 0, 90]}, "menu": {"fill": [90, 0, 0]}}, screen="home",
        transitions=[{"on": "tap", "from": "home", "region": [0, 0, 100, 100], "screen": "menu"},
                     {"on": "keyevent", "key": "BACK", "from": "menu", "screen": "home"},
                     {"on": "swipe", "region": [0, 400, 360, 800], "screen": "menu"}])]}

    def setUp(self):
        self.sim.call("input_log", clear=True)

    def test_input_is_recorded_with_time_stamps_and_moves_the_screen(self):
        self.assertEqual(self.sh("input", "tap", "50", "60").returncode, 0)
        self.assertEqual(self.sim.call("state")["screen"], "menu")
        self.sh("input", "keyevent", "KEYCODE_BACK")
        self.assertEqual(self.sim.call("state")["screen"], "home")
        self.sh("input", "swipe", "100", "700", "100", "200", "250")
        self.sh("input", "draganddrop", "500", "600", "499", "600", "800")
        self.sh("input", "touchscreen", "motionevent", "DOWN", "5", "6")
        self.sh("input", "text", "'hi there'")
        log = self.sim.call("input_log")
        self.assertEqual([(e["kind"], e["args"]) for e in log], [
            ("tap", [50, 60]), ("keyevent", ["KEYCODE_BACK"]), ("swipe", [100, 700, 100, 200, 250]),
            ("long_press", [500, 600, 499, 600, 800]), ("motionevent", ["DOWN", 5, 6]),
            ("text", ["hi there"])])
        self.assertEqual(log[0]["screen"], "home")
        stamps = [e["mono"] for e in log]
        self.assertEqual(stamps, sorted(stamps))

    def test_bad_input_fails_like_the_input_tool(self):
        r = self.sh("input", "tap", "x", "1")
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(self.sim.call("input_log"), [])

    def test_launch_stop_and_launcher_event(self):
        comp = GAME + "/com.unity3d.player.UnityPlayerActivity"
        r = self.sh("am", "start", "-n", comp, "-e", "unity", "-force-gles30")
        self.assertEqual(r.stdout.decode(), "Starting: Intent { cmp=%s }\n" % comp)
        st = self.sim.call("state")
        self.assertEqual(st["foreground"], GAME)
        self.assertIn(GAME, st["running"])
        start = [e for e in self.sim.call("input_log") if e["kind"] == "am_start"][-1]
        self.assertEqual(start["args"]["extras"], {"unity": "-force-gles30"})
        r = self.sh("am", "force-stop", GAME)
        self.assertEqual(r.returncode, 0)
        self.assertNotIn(GAME, self.sim.call("state")["running"])
        self.assertEqual(self.sh("pidof", GAME).returncode, 1)
        r = self.sh("am", "start", "-n", GAME + "/.NoSuchActivity")
        self.assertIn("Error: Activity class", r.stdout.decode())
        self.assertEqual(r.returncode, 0)
        r = self.sh("monkey", "-p", GAME, "-c", "android.intent.category.LAUNCHER", "1")
        self.assertIn("Events injected: 1", r.stdout.decode())
        self.assertEqual(self.sim.call("state")["foreground"], GAME)
        r = self.sh("monkey", "-p", "no.such.app", "-c", "android.intent.category.LAUNCHER", "1")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("No activities found", r.stderr.decode())

    def test_task_removal(self):
        self.sim.call("update", set={"tasks": [{"id": 7, "package": "com.android.chrome"}]})
        self.assertEqual(self.sh("am", "stack", "remove", "7").returncode, 0)
        self.assertNotIn("RootTask id=7", self.sh("am", "stack", "list").stdout.decode())
        self.assertNotEqual(self.sh("am", "stack", "remove", "7").returncode, 0)

    def test_output_override_answers_any_command_text(self):
        self.sim.call("update", set={"outputs": {"wm size": {"stdout": "Physical size: oops\n", "exit": 0}}})
        self.assertEqual(self.sh("wm", "size").stdout, b"Physical size: oops\n")
        self.sim.call("update", set={"outputs": {"wm size": None}})
        self.assertTrue(self.sh("wm", "size").stdout.startswith(b"Physical size: 360x800"))


    def test_words_are_quoted_and_expanded_as_sh_does(self):
        cases = [
            # (command line as the phone's shell gets it, standard output)
            ("echo 'a$X' \"b$X\" c$X", b"a$X b c\n"),
            ("echo \"${X}\" '' d", b"  d\n"),
            ("false; echo \"status=$?\"", b"status=1\n"),
            ("true && echo \"$?\"", b"0\n"),
            ("echo a\\ b\\$X", b"a b$X\n"),
        ]
        for line, out in cases:
            with self.subTest(line=line):
                r = self.sh(line)
                self.assertEqual(r.stdout, out, r)

    def test_an_unquoted_dollar_in_a_component_is_expanded_away(self):
        self.sim.call("input_log", clear=True)
        self.sh("am start -n %s/.Main$Inner" % GAME)
        self.sh("am start -n '%s/.Main$Inner'" % GAME)
        comps = [e["args"]["component"] for e in self.sim.call("input_log", clear=True)]
        self.assertEqual(comps, [GAME + "/.Main", GAME + "/.Main$Inner"])

    def test_output_override_answers_each_command_of_a_line(self):
        self.sim.call("update", set={"outputs": {"pidof x.y": {"stderr": "pidof: not found\n", "exit": 127}}})
        r = self.sh("pidof x.y ; echo \"rc=$?\"")
        self.assertEqual(r.stdout, b"rc=127\n")
        self.assertEqual(r.stderr, b"pidof: not found\n")
        self.sim.call("update", set={"outputs": {}})


class LockScreen(PhoneTest):
    scenario = {"devices": [phone(locked=True, unlock="swipe", screen_on=False)]}

    def keyguard(self):
        text = self.sh("dumpsys", "window", "policy").stdout.decode()
        return re.search(r"mShowingLockscreen=(\w+)", text).group(1)

    def test_wake_dismiss_and_swipe(self):
        self.assertEqual(self.keyguard(), "true")
        self.assertIn("NotificationShade", self.sh("dumpsys", "window").stdout.decode())
        self.sh("input", "keyevent", "KEYCODE_WAKEUP")
        self.assertTrue(self.sim.call("state")["screen_on"])
        self.sh("wm", "dismiss-keyguard")
        self.assertEqual(self.keyguard(), "true")  # this phone wants the swipe
        self.sh("input", "swipe", "180", "640", "180", "160", "300")
        self.assertEqual(self.keyguard(), "false")
        self.assertIn("isKeyguardShowing=false", self.sh("dumpsys", "window").stdout.decode())


class ScreenTrees(PhoneTest):
    """A page answers the accessibility dump with its own tree while it is shown."""
    scenario = {"devices": [phone(
        screens={"page": {"fill": [255, 255, 255], "accessibility": {"dump": {"xml": "<hierarchy page='1'/>"}}},
                 "plain": {"fill": [0, 0, 0]}},
        screen="page", accessibility={"dump": {"xml": "<hierarchy device='1'/>"}},
        transitions=[{"on": "tap", "from": "page", "screen": "plain"}])]}

    def dumped(self):
        r = self.sh("uiautomator", "dump", "/sdcard/d.xml")
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.sh("cat", "/sdcard/d.xml").stdout.decode()

    def test_the_screen_shown_answers_before_the_device(self):
        self.assertEqual(self.dumped(), "<hierarchy page='1'/>")
        self.sh("input", "tap", "10", "10")
        self.assertEqual(self.dumped(), "<hierarchy device='1'/>")


class ExampleScenario(unittest.TestCase):
    def test_the_shipped_example_runs_the_game_flow(self):
        import json
        import os
        from common import SimPhone
        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "tower.json")
        with open(path) as f:
            scenario = json.load(f)
        with SimPhone(scenario) as sim:
            sh = lambda *a: sim.adb("-s", "R58N123ABC", "shell", *a)
            comp = GAME + "/com.unity3d.player.UnityPlayerActivity"
            self.assertEqual(sh("am", "start", "-n", comp).returncode, 0)
            self.assertEqual(sim.call("state", serial="R58N123ABC")["screen"], "game")
            sh("input", "tap", "540", "2200")
            self.assertEqual(sim.call("state", serial="R58N123ABC")["screen"], "menu")
            r = sim.adb("-s", "R58N123ABC", "pull", "/sdcard/Android/data/%s/files/tool_export.json" % GAME,
                        os.path.join(sim.tmp, "export.json"))
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
