#!/usr/bin/python3
"""The Support view and the update notices in the real web view under Xvfb.

With frontend_page_host (MAVRIKON_PAGE_HOST): a repeated update status leaves an open
"Release details" and the keyboard focus alone. With the program (MAVRIKON_EXE): a report
reviewed and sent to the local maker's server (tests/health/api_server.py, plain HTTP on
127.0.0.1) shows its reference, and a local update manifest puts "Update 1.32.0" in the
header until the reminder is dismissed; the download opener is a recording stand-in on PATH.
"""
import base64
import importlib.util
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "shell"))

import window_test as wt  # noqa: E402
import web_view_test  # noqa: E402

HOST = os.environ.get("MAVRIKON_PAGE_HOST", "")
PROGRAM = os.environ.get("MAVRIKON_EXE", "")
OUT = os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir())

MANIFEST = {"downloads": {"linux": {"version": "1.32.0", "url": "https://downloads.mavrikon.example/Mavrikon-1.32.0.AppImage",
                                    "released_at": "2026-03-10T09:30:00Z", "size_bytes": 1572864, "sha256": "ab" * 32}}}


def _commands_window_test():
    """The command window tests' module, loaded under its own name (the shell's harness is
    also called window_test): its ManifestServer serves the update manifest here too."""
    path = os.path.join(TESTS, "commands", "window_test.py")
    found = importlib.util.spec_from_file_location("commands_window_test", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


ManifestServer = _commands_window_test().ManifestServer


class ApiServer:
    """tests/health/api_server.py in plain HTTP mode, with its control port."""

    def __init__(self, folder):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(TESTS, "health", "api_server.py"), folder, "--plain"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "PORTS":
            raise AssertionError("api_server.py did not start: %r" % line)
        self.url = "http://127.0.0.1:%s" % line[1]
        self.control = "http://127.0.0.1:%s" % line[2]

    def queue(self, answers):
        req = urllib.request.Request(self.control + "/answers", data=json.dumps(answers).encode(), method="POST")
        urllib.request.urlopen(req, timeout=10).read()

    def requests(self):
        return json.loads(urllib.request.urlopen(self.control + "/requests", timeout=10).read())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def recording_opener(folder):
    """An xdg-open stand-in that appends its arguments to a file; its folder goes first on PATH."""
    bin_dir = os.path.join(folder, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    record = os.path.join(folder, "opened.txt")
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % record)
    os.chmod(script, stat.S_IRWXU)
    return bin_dir, record


def read_lines(path):
    try:
        with open(path) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


class SupportWebViewTest(web_view_test.DisplayCase):
    needs_host = True

    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="mavrikon-support-")
        self.servers = []

    def tearDown(self):
        super().tearDown()
        for s in self.servers:
            s.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def program_env(self, held=False, **extra):
        manifest = ManifestServer(MANIFEST, held)
        self.servers.append(manifest)
        bin_dir, record = recording_opener(self.folder)
        env = {
            "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "ADB_SERVER_SOCKET": "tcp:127.0.0.1:%d" % wt.free_port(),
            "MAVRIKON_UPDATES_MANIFEST_URL": manifest.url,
            "MAVRIKON_UPDATES_DOWNLOAD_URL": "https://downloads.mavrikon.example/latest",
        }
        env.update(extra)
        return env, record

    def test_identical_status_keeps_details_open_and_focus(self):
        p = self.page = web_view_test.PageSession(self.display, HOST)
        # The page's own silent check (1.2 s after start, later on a busy machine) answers first,
        # or its answer would overwrite the status below: the host's check answers with a later
        # time than its stored status.
        wt.wait_for(lambda: p.eval("updatesState.statusSnapshot.checked_at") == "2026-03-14T11:00:05Z", 20, "the start-up check")
        status = dict(MANIFEST["downloads"]["linux"], ok=True, state="available", current_version="1.31.0",
                      platform="linux", latest_version="1.32.0", checked_at="2026-03-14T11:00:00Z")
        status.pop("version")
        status.pop("url")
        got = p.call("""
            setRoute('support');
            const status = arguments[0];
            applyUpdateStatus(status, { fromEvent: true });
            const details = document.querySelector('.support-release-details');
            details.open = true;
            const check = document.getElementById('support-update-check');
            check.focus();
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            applyUpdateStatus(JSON.parse(JSON.stringify(status)), { fromEvent: true });
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return { same: document.getElementById('support-update-check') === check,
                     open: document.querySelector('.support-release-details').open,
                     focused: document.activeElement.id,
                     logged: logState.entries.filter((e) => e.message === 'Update available: 1.32.0').length,
                     header: document.getElementById('update-header-btn').textContent };
        """, status)
        self.assertEqual(got, {"same": True, "open": True, "focused": "support-update-check", "logged": 1,
                               "header": " Update 1.32.0"})
        p.screenshot("support-updates-details-open.png")

    def test_window_shows_the_small_icon(self):
        from PIL import Image
        self.page = web_view_test.PageSession(self.display, HOST)
        wid = wt.wait_for(lambda: wt.find_window(self.display, "Mavrikon"), 20, "the window")
        env = dict(self.display.env)
        out = subprocess.run(["xprop", "-id", wid, "-f", "_NET_WM_ICON", "32c", " = $0+", "_NET_WM_ICON"], env=env, stdout=subprocess.PIPE, text=True,
                             timeout=10).stdout
        self.assertIn("=", out, out)
        values = [int(v) for v in out.split("=", 1)[1].replace(",", " ").split()]
        # Icons of several sizes may follow one another: width, height, then the ARGB pixels.
        icons = {}
        while len(values) >= 2:
            w, h = values[0], values[1]
            icons[(w, h)] = values[2:2 + w * h]
            values = values[2 + w * h:]
        self.assertIn((32, 32), icons, list(icons))
        with Image.open(os.path.join(TESTS, "..", "icons", "32x32.png")) as image:
            want = [(a << 24) | (r << 16) | (g << 8) | b for r, g, b, a in image.convert("RGBA").getdata()]
        self.assertEqual(icons[(32, 32)], want)

    def test_real_program_sends_a_report(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        api = ApiServer(self.folder)
        self.servers.append(api)
        receipt = {"report_id": "MR-7K3M9Q2A", "received_at": "2026-03-14T12:00:01Z",
                   "retention_until": "2026-06-12T12:00:01Z", "attachments": ["activity_log", "settings"]}
        api.queue([{"status": 201, "body": json.dumps(receipt), "headers": {"Content-Type": "application/json"}}])
        env, _ = self.program_env(MAVRIKON_API_URL=api.url, MAVRIKON_API_TOKEN="test-token-41")
        p = self.page = web_view_test.PageSession(self.display, PROGRAM, env)
        wt.wait_for(lambda: p.eval("document.getElementById('ws-label').textContent") == "Connected", 20, "the events")
        p.call("""
            setRoute('support');
            const area = document.getElementById('support-report-description');
            area.value = 'The run stopped after wave 40.';
            area.dispatchEvent(new Event('input', { bubbles: true }));
            document.querySelector('[data-action="prepare-support-report"]').click();
        """)
        wt.wait_for(lambda: p.eval("!!document.querySelector('.support-report-review')") or
                    p.eval("supportState.report.error && supportState.report.feedback"), 60, "the draft")
        review = p.eval("""(() => ({ error: supportState.report.error, feedback: supportState.report.feedback,
            items: Array.from(document.querySelectorAll('.support-report-review li')).map((li) => li.textContent),
            draft: supportState.report.draft && supportState.report.draft.draft_id }))()""")
        self.assertFalse(review["error"], review)
        self.assertTrue(any(i.startswith("Activity Log \u00b7 ") for i in review["items"]), review)
        p.screenshot("support-report-review.png")
        p.call("document.querySelector('[data-action=\"send-support-report\"]').click();")
        wt.wait_for(lambda: p.eval("!!document.querySelector('.support-report-success')") or
                    p.eval("!supportState.report.busy && supportState.report.error"), 60, "the receipt")
        self.assertEqual(p.eval("document.querySelector('.support-report-success') && "
                                "document.querySelector('.support-report-success').textContent"),
                         "Report sent. Your reference is MR-7K3M9Q2A.", p.eval("supportState.report.feedback"))
        p.screenshot("support-report-sent.png")
        sent = api.requests()
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["headers"].get("authorization"), "Bearer test-token-41")
        names = [part["name"] for part in sent[0]["parts"]]
        self.assertEqual(names[0], "report")
        self.assertIn("activity_log", names)
        # The draft the page reviewed is the report that went out, and the token is in neither.
        report = json.loads(base64.b64decode(sent[0]["parts"][0]["data_b64"]))
        self.assertEqual(report, p.eval("supportState.report.draft.report"))
        self.assertNotIn("test-token-41", json.dumps(report))

    def test_real_program_update_notice_until_dismissed(self):
        if not PROGRAM or not os.access(PROGRAM, os.X_OK):
            self.skipTest("MAVRIKON_EXE is not set to the program")
        # The manifest is held until the page has its stored status (the core's status carries
        # the platform): read after the check, that status would show the notice before the
        # check's announcement, which then logs nothing.
        env, record = self.program_env(held=True)
        p = self.page = web_view_test.PageSession(self.display, PROGRAM, env)
        wt.wait_for(lambda: p.eval("updatesState.statusSnapshot.platform") == "linux", 20, "the stored update status")
        self.assertEqual(p.eval("updatesState.statusSnapshot.state"), "unknown")
        self.servers[-1].release()
        header = "(() => { const b = document.getElementById('update-header-btn'); return b.hidden ? null : b.textContent; })()"
        # The silent check 1.2 s after start finds the release.
        wt.wait_for(lambda: p.eval(header) == " Update 1.32.0", 30, "the header notice")
        self.assertEqual(p.eval("logState.entries.filter((e) => e.message === 'Update available: 1.32.0').length"), 1)
        p.screenshot("update-header-notice.png")
        # The header button opens the download page through the opener.
        p.call("document.getElementById('update-header-btn').click();")
        wt.wait_for(lambda: read_lines(record), 20, "the opener")
        # The download page of the configured address, not the file itself.
        self.assertEqual(read_lines(record), ["https://downloads.mavrikon.example/latest"])
        wt.wait_for(lambda: p.eval("logState.entries.some((e) => e.message === 'Opened update download page')"), 20,
                    "the opened entry")
        # The Support card shows the release; hiding the reminder hides the header button.
        p.call("setRoute('support');")
        card = p.eval("""(() => ({ pill: document.querySelector('#updates-card .pill').textContent,
            buttons: Array.from(document.querySelectorAll('#updates-card .support-actions button')).map((b) => b.textContent.trim()),
            size: Array.from(document.querySelectorAll('.support-release-details p')).map((e) => e.textContent) }))()""")
        self.assertEqual(card["pill"], "Available")
        self.assertEqual(card["buttons"], ["Download update", "Check for updates", "Hide reminder"])
        self.assertIn("Download size: 1.5 MB", card["size"])
        p.screenshot("support-updates-available.png")
        p.call("document.getElementById('support-update-dismiss').click();")
        wt.wait_for(lambda: p.eval(header) is None, 20, "the header notice hidden")
        wt.wait_for(lambda: p.eval("logState.entries.some((e) => e.message === 'Update 1.32.0 dismissed')"), 20,
                    "the dismissed entry")
        self.assertEqual(p.eval("Array.from(document.querySelectorAll('#updates-card .support-actions button')).map((b) => b.textContent.trim())"),
                         ["Download update", "Check for updates"])
        # A user's check finds the same release: still hidden, the result logged.
        p.call("document.getElementById('support-update-check').click();")
        wt.wait_for(lambda: p.eval("logState.entries[0].message") == "Update available: 1.32.0", 30, "the check's result")
        self.assertIsNone(p.eval(header))


if __name__ == "__main__":
    wt.webview.main()
