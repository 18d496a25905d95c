#!/usr/bin/python3
"""The pages in the real web view, for what jsdom cannot show: the security policy against
inline handlers, the modal confirmation dialog and its keyboard, the log table kept in place
while events arrive, the layout at the window's two sizes, and the real program's header.

MAVRIKON_PAGE_HOST names frontend_page_host (the shell with a scripted registry),
MAVRIKON_EXE the program itself; MAVRIKON_TEST_OUT is where the screenshots go.
"""
import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import webview  # noqa: E402  (the shared Xvfb, profile and WebDriver helpers)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import window_test as wt  # noqa: E402  (the window harness the page cases share)

HOST = os.environ.get("MAVRIKON_PAGE_HOST", "")
PROGRAM = os.environ.get("MAVRIKON_EXE", "")
OUT = webview.OUT


class PageSession:
    """One run of a program under WebDriver with the start page loaded and started up."""

    def __init__(self, display, exe, env=None):
        self.display = display
        self.profile = webview.Profile(display)
        self.profile.env.update(env or {})
        webview.EXE = exe
        self.driver = webview.open_page(self.profile)
        webview.wait_for(lambda: self.driver.eval("typeof shellState !== 'undefined' && shellState.appInitialized"), 20,
                         "the page's start-up")

    def call(self, body, *args):
        answer = self.driver.run(webview.CALL % body, *args)
        if "err" in answer:
            raise AssertionError("page call failed: " + answer["err"])
        return answer["ok"]

    def eval(self, expression):
        return self.driver.eval(expression)

    def fake(self, name, args=None):
        return self.call("return await window.__MAVRIKON__.invoke(arguments[0], arguments[1]);", name, args or {})

    def frames(self, n=2):
        self.call("for (let i = 0; i < %d; i++) await new Promise((r) => requestAnimationFrame(r));" % n)

    def screen(self, name):
        """The display as a person sees it (the page's own snapshot leaves out modal dialogs)."""
        path = os.path.join(OUT, name)
        self.display.screenshot(path)
        return path

    def screenshot(self, name):
        data = self.driver.request("GET", self.driver.path("/screenshot"))
        path = os.path.join(OUT, name)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        webview.end_run(self.profile, self.driver)


class DisplayCase(unittest.TestCase):
    """One X display for the class; the case's page, program session and simulated phone
    (`page`, `session`, `phone`, whichever it opened) are closed after each case."""

    needs_host = False  # skip the class unless MAVRIKON_PAGE_HOST names the page host
    needs_program = False  # skip the class unless MAVRIKON_EXE names the program

    @classmethod
    def setUpClass(cls):
        if cls.needs_host and (not HOST or not os.access(HOST, os.X_OK)):
            raise unittest.SkipTest("MAVRIKON_PAGE_HOST is not set to frontend_page_host")
        if cls.needs_program and (not PROGRAM or not os.access(PROGRAM, os.X_OK)):
            raise unittest.SkipTest("MAVRIKON_EXE is not set to the program")
        os.makedirs(OUT, exist_ok=True)
        cls.display = webview.Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.page = None
        self.session = None
        self.phone = None

    def tearDown(self):
        for opened in (self.page, self.session, self.phone):
            if opened:
                opened.close()


class WebViewTest(DisplayCase):
    needs_host = True

    def open(self, exe=None):
        self.page = PageSession(self.display, exe or HOST)
        return self.page

    def test_inline_handlers_never_run(self):
        p = self.open()
        got = p.call("""
            window.__ran = [];
            const box = document.createElement('div');
            box.innerHTML = '<button id="inline-btn" onclick="window.__ran.push(1)">x</button>' +
                            '<img id="inline-img" src="data:," onerror="window.__ran.push(2)" onload="window.__ran.push(3)">';
            document.body.appendChild(box);
            document.getElementById('inline-btn').click();
            const s = document.createElement('script');
            s.textContent = 'window.__ran.push(4)';
            document.body.appendChild(s);
            await new Promise((r) => setTimeout(r, 300));
            // An action named by data-action runs through the page's own dispatcher.
            const b = document.createElement('button');
            b.setAttribute('data-action', 'set-route');
            b.setAttribute('data-route', 'log');
            document.body.appendChild(b);
            b.click();
            return { ran: window.__ran, route: shellState.activeRoute };
        """)
        self.assertEqual(got["ran"], [])
        self.assertEqual(got["route"], "log")

    def test_the_window_never_leaves_its_own_pages(self):
        p = self.open()
        p.call("window.__marker = 'still here';")
        for target in ["https://elsewhere.example/", "file:///etc/hostname", "about:blank", "app://localhost.evil/"]:
            p.driver.run("location.href = arguments[0]; arguments[arguments.length - 1](null);", target)
            p.call("await new Promise((r) => setTimeout(r, 400));")
            self.assertEqual(p.eval("window.__marker"), "still here", target)
            self.assertTrue(p.eval("location.href").startswith("app://localhost/"), target)
        # No second window either.
        opened = p.call("const w = window.open('https://elsewhere.example/'); await new Promise((r) => setTimeout(r, 400)); return w === null;")
        self.assertTrue(opened)
        handles = p.driver.request("GET", p.driver.path("/window/handles"))
        self.assertEqual(len(handles), 1)
        # A page of the program's own origin may still load (and gets the bridge).
        p.driver.run("location.href = '/index.html?again'; arguments[arguments.length - 1](null);")
        def reloaded():
            try:
                return p.eval("location.search === '?again' && typeof shellState !== 'undefined' && shellState.appInitialized")
            except AssertionError as e:
                # Asked while the old page unloads, WebDriver has no frame to run in yet.
                if "no such frame" in str(e):
                    return False
                raise
        webview.wait_for(reloaded, 20, "the reloaded start page")
        self.assertEqual(p.eval("typeof window.__MAVRIKON__.invoke"), "function")

    def test_confirm_dialog_keyboard_and_focus(self):
        p = self.open()
        p.call("""
            const opener = document.createElement('button');
            opener.id = 'opener';
            opener.textContent = 'Delete';
            document.body.appendChild(opener);
            opener.focus();
            window.__answer = 'pending';
            confirmDialog({ title: 'Delete everything?', message: 'This cannot be undone.', danger: true,
                            confirmLabel: 'Delete' }).then((v) => { window.__answer = v; });
        """)
        webview.wait_for(lambda: p.eval("!!document.querySelector('dialog.confirm-dialog[open]')"), 10, "the dialog")
        shown = p.eval("""(() => {
            const d = document.querySelector('dialog.confirm-dialog');
            const r = d.getBoundingClientRect();
            return { classes: d.className, focused: document.activeElement.getAttribute('data-confirm'),
                     title: document.getElementById('confirm-dialog-title').textContent,
                     width: Math.round(r.width), modal: d.matches(':modal'),
                     titleColour: getComputedStyle(document.getElementById('confirm-dialog-title')).color };
        })()""")
        self.assertEqual(shown["classes"], "confirm-dialog confirm-dialog-danger")
        self.assertEqual(shown["focused"], "confirm")
        self.assertEqual(shown["title"], "Delete everything?")
        self.assertEqual(shown["width"], 440)
        self.assertTrue(shown["modal"])
        self.assertEqual(shown["titleColour"], "rgb(244, 139, 139)")
        webview.wait_for(lambda: p.eval("document.getElementById('ws-label').textContent") == "Connected", 20, "the header")
        p.frames()
        self.page.screen("confirm-dialog.png")

        def keys(*values):
            actions = [{"type": "keyDown", "value": v} for v in values] + \
                      [{"type": "keyUp", "value": v} for v in reversed(values)]
            p.driver.request("POST", p.driver.path("/actions"),
                             {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
            p.driver.request("DELETE", p.driver.path("/actions"))

        # Tab on the last button goes to the first; Shift+Tab on the first to the last.
        keys("\ue004")
        self.assertEqual(p.eval("document.activeElement.getAttribute('data-confirm')"), "cancel")
        keys("\ue008", "\ue004")
        self.assertEqual(p.eval("document.activeElement.getAttribute('data-confirm')"), "confirm")
        # Escape: false, the dialog gone and the focus back on the opener.
        keys("\ue00c")
        webview.wait_for(lambda: p.eval("window.__answer") != "pending", 10, "the answer")
        self.assertIs(p.eval("window.__answer"), False)
        self.assertEqual(p.eval("document.querySelectorAll('dialog').length"), 0)
        self.assertEqual(p.eval("document.activeElement.id"), "opener")

        # The confirm button answers true; a click on the backdrop false.
        answers = p.call("""
            const out = [];
            let pending = confirmDialog({});
            await new Promise((r) => setTimeout(r, 50));
            document.querySelector('[data-confirm="confirm"]').click();
            out.push(await pending);
            pending = confirmDialog({});
            await new Promise((r) => setTimeout(r, 50));
            document.querySelector('dialog').dispatchEvent(new MouseEvent('click', { bubbles: true }));
            out.push(await pending);
            return out;
        """)
        self.assertEqual(answers, [True, False])

    def test_open_disclosure_stays_open_and_in_place(self):
        p = self.open()
        p.call("setRoute('log');")
        p.fake("fake_emit", {"payloads": [{"event": "mystery", "n": i, "detail": "x" * 80} for i in range(60)]})
        webview.wait_for(lambda: p.eval("logState.entries.filter((e) => e.message === 'Background Activity').length") == 60, 20,
                         "the first events")
        before = p.call("""
            const table = document.getElementById('activity-log');
            table.scrollTop = 900;
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const top = table.getBoundingClientRect().top;
            const row = Array.from(table.querySelectorAll('.log-row')).find((r) => r.getBoundingClientRect().top - top > 40);
            row.querySelector('details').open = true;
            row.querySelector('summary').focus();
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            window.__row = row;
            return { id: row.getAttribute('data-log-id'), top: row.getBoundingClientRect().top, scroll: table.scrollTop };
        """)
        self.assertGreater(before["scroll"], 0)
        p.fake("fake_emit", {"payloads": [{"event": "mystery", "n": 100 + i} for i in range(50)]})
        webview.wait_for(lambda: p.eval("logState.entries.filter((e) => e.message === 'Background Activity').length") == 110,
                         20, "the later events")
        p.frames()
        after = p.eval("""(() => {
            const row = document.querySelector('[data-log-id="' + window.__row.getAttribute('data-log-id') + '"]');
            return { same: row === window.__row, open: row.querySelector('details').open,
                     top: row.getBoundingClientRect().top,
                     focused: document.activeElement === row.querySelector('summary') };
        })()""")
        self.assertTrue(after["same"])
        self.assertTrue(after["open"])
        self.assertTrue(after["focused"])
        self.assertLessEqual(abs(after["top"] - before["top"]), 1, (before, after))
        self.page.screenshot("log-open-details.png")

    def test_layout_at_both_window_sizes(self):
        p = self.open()
        p.fake("fake_emit", {"payloads": [
            {"event": "claim", "automation": "static_gem", "gem_amount": 6, "claim_id": 41,
             "timestamp": "2026-03-14T11:59:58.120Z"},
            {"event": "workshop_purchase_confirmed", "upgrade": "Damage", "category": "attack", "purchases": 3},
            {"event": "daily_gems_action", "ok": False, "error": "adb transport closed"},
        ]})
        webview.wait_for(lambda: p.eval("logState.entries.length") >= 4, 20, "the events")
        p.frames()
        measure = """(() => {
            const box = (sel) => { const r = document.querySelector(sel).getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; };
            const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
            const area = document.querySelector('.scroll-area');
            const title = document.querySelector('.page-title').getBoundingClientRect();
            const root = document.getElementById('view-root').getBoundingClientRect();
            return { titleOffset: Math.round(title.left - root.left), viewport: [innerWidth, innerHeight], rail: box('#rail'), header: box('#global-header'),
                     brandName: shown('.brand-name'), version: shown('#app-version'), railText: shown('.rail-text'),
                     padding: getComputedStyle(area).paddingLeft, bodyScroll: document.scrollingElement.scrollHeight <= innerHeight };
        })()"""
        wide = p.eval(measure)
        self.assertEqual(wide["viewport"], [1200, 900])
        self.assertEqual(wide["rail"][0], 220)
        self.assertTrue(wide["brandName"] and wide["version"] and wide["railText"])
        self.assertEqual(wide["padding"], "24px")
        self.assertEqual(wide["titleOffset"], 24)
        self.assertTrue(wide["bodyScroll"])
        self.page.screenshot("window-1200x900.png")
        p.call("setRoute('log');")
        p.frames()
        self.page.screenshot("log-1200x900.png")

        p.driver.request("POST", p.driver.path("/window/rect"), {"width": 800, "height": 600})
        webview.wait_for(lambda: p.eval("innerWidth") == 800, 20, "the window at 800 x 600")
        p.call("setRoute('dashboard');")
        p.frames()
        small = p.eval(measure)
        self.assertEqual(small["viewport"], [800, 600])
        self.assertEqual(small["rail"][0], 64)
        self.assertFalse(small["brandName"] or small["version"] or small["railText"])
        self.assertEqual(small["padding"], "18px")
        self.assertEqual(small["titleOffset"], 18)  # the page head is a column aligned to the start
        self.assertTrue(small["bodyScroll"])
        self.page.screenshot("window-800x600.png")

    def test_real_program_header(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        p = self.open(PROGRAM)
        webview.wait_for(lambda: p.eval("document.getElementById('app-version').textContent") == "v1.31.0.0", 20,
                         "the version from the core")
        webview.wait_for(lambda: p.eval("document.getElementById('ws-label').textContent") == "Connected", 20,
                         "the event subscription")
        self.page.screenshot("program-header.png")
        probe = p.call("return await window.__MAVRIKON__.invoke('get_engine_status', {}).then(() => 'ok', (e) => String(e));")
        if probe.startswith("Unknown command") or probe == "Command get_engine_status not found":
            self.skipTest("the core does not answer the engine commands yet")
        p.call("document.getElementById('engine-toggle-btn').click();")
        # The display's adb server lists no phone: the engine runs and the header says what it waits for.
        webview.wait_for(lambda: p.eval("document.getElementById('engine-badge-text').textContent") == "Waiting for phone",
                         30, "the engine running without a phone")
        self.assertTrue(p.eval("document.getElementById('engine-badge').title"), "the reason on the badge")
        webview.wait_for(lambda: p.eval("logState.entries.some((e) => e.message === 'Automation started')"), 30,
                         "the started entry")


if __name__ == "__main__":
    webview.main()
