#!/usr/bin/python3
"""The automation pages, their settings dialog and the dashboard in the real web view: a
status-only refresh under an open dialog, the backdrop click and the focus return, the
layout at the window's two sizes; then the program itself with a private data folder: its
automation list against tests/frontend/fixtures/automations.json, exclusive run modes, a
refused setting and claims stored before the start.

MAVRIKON_PAGE_HOST names frontend_page_host, MAVRIKON_EXE the program; MAVRIKON_TEST_OUT is
where the screenshots go.
"""
import datetime
import json
import os
import sqlite3
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import web_view_test as v  # noqa: E402  (the page session helpers)

wt = v.wt
FIXTURE = os.path.join(here, "fixtures", "automations.json")


def fixture():
    with open(FIXTURE, encoding="utf-8") as f:
        return json.load(f)


def wait(page, expression, what, timeout=20):
    wt.wait_for(lambda: page.eval(expression), timeout, what)


class AutomationsPageTest(v.DisplayCase):
    needs_host = True

    def setUp(self):
        super().setUp()
        self.page = v.PageSession(self.display, v.HOST)
        # Every automation load of the test answers the full list.
        self.page.fake("fake_script", {"name": "list_automations", "steps": [{"answer": fixture()}] * 40})
        self.page.call("await fetchAutomations();")

    def keys(self, *values):
        actions = [{"type": "keyDown", "value": c} for c in values]
        actions += [{"type": "keyUp", "value": c} for c in reversed(values)]
        self.page.driver.request("POST", self.page.driver.path("/actions"),
                                 {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.page.driver.request("DELETE", self.page.driver.path("/actions"))

    def click_at(self, x, y):
        self.page.driver.request("POST", self.page.driver.path("/actions"), {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y, "origin": "viewport"},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})
        self.page.driver.request("DELETE", self.page.driver.path("/actions"))

    def test_status_refresh_keeps_typed_text_and_focus_then_backdrop_closes(self):
        p = self.page
        p.call("setRoute('automations'); document.getElementById('automation-settings-btn-static_gem').click();")
        wait(p, "!!document.querySelector('#automation-settings-dialog[open]')", "the dialog")
        self.assertTrue(p.eval("document.getElementById('automation-settings-dialog').matches(':modal')"))
        p.call("""
            document.querySelector('.automation-advanced').open = true;
            const f = document.getElementById('setting-static_gem-post_claim_cooldown');
            f.value = ''; f.focus();
        """)
        self.keys("1", "2")
        before = p.eval("""(() => { const f = document.getElementById('setting-static_gem-post_claim_cooldown');
            return { value: f.value, focused: document.activeElement === f,
                     draft: automationSettingsState.draft.get('static_gem.post_claim_cooldown') }; })()""")
        self.assertEqual(before, {"value": "12", "focused": True, "draft": 12})
        # A status-only reload and an engine status poll while the user is typing.
        p.call("window.__field = document.getElementById('setting-static_gem-post_claim_cooldown');"
               "await fetchAutomations({ statusOnly: true }); await fetchEngineStatus();")
        after = p.eval("""(() => { const f = document.getElementById('setting-static_gem-post_claim_cooldown');
            return { same: f === window.__field, value: f.value, focused: document.activeElement === f,
                     open: document.getElementById('automation-settings-dialog').open }; })()""")
        self.assertEqual(after, {"same": True, "value": "12", "focused": True, "open": True})
        p.fake("fake_calls", {"clear": True})

        # A click inside the dialog keeps it; a click on the backdrop closes it and the card's
        # Settings button has the focus again.
        box = p.eval("(() => { const r = document.getElementById('automation-settings-dialog').getBoundingClientRect();"
                     " return [r.left, r.top, r.right, r.bottom]; })()")
        self.click_at(int(box[0]) + 30, int(box[3]) - 12)
        p.frames()
        self.assertTrue(p.eval("document.getElementById('automation-settings-dialog').open"))
        self.assertGreater(box[1], 4)
        self.click_at(4, 4)
        wait(p, "!document.getElementById('automation-settings-dialog').open", "the dialog closed")
        self.assertEqual(p.eval("document.activeElement.id"), "automation-settings-btn-static_gem")
        self.assertIsNone(p.eval("automationSettingsState.activeName"))
        # Leaving the field committed the typed value (the platform's change event): one write.
        writes = [c[1] for c in p.fake("fake_calls") if c[0] == "patch_automation"]
        self.assertEqual(writes, [{"name": "static_gem", "settings": {"post_claim_cooldown": 12}}])

    def test_a_refused_number_and_a_note_read_whole_in_the_real_window(self):
        # The core's list: Demon Mode lacks its images (a list longer than the card's line).
        records = os.environ.get("MAVRIKON_RECORDS_DIR") or os.path.join(here, "..", "..", "build", "frontend-records")
        with open(os.path.join(records, "automations.list.json"), encoding="utf-8") as f:
            core = {a["name"]: a for a in json.load(f)}
        shown = fixture()
        for a in shown:
            if a["name"] == "demon_mode":
                a["status"] = core["demon_mode"]["status"]
        p = self.page
        # Every later load answers this list, so a status poll meanwhile keeps the note.
        p.fake("fake_script", {"reset": True, "name": "list_automations", "steps": [{"answer": shown}] * 40})
        p.call("await fetchAutomations(); setRoute('automations');"
               "document.getElementById('automation-settings-btn-static_gem').click();")
        wait(p, "!!document.querySelector('#automation-settings-dialog[open]')", "the dialog")
        p.call("document.querySelector('.automation-advanced').open = true;")
        feedback = "document.getElementById('feedback-setting-static_gem-claim_delay_max').textContent"
        stored = p.eval("formatNumber(automationDescriptor('static_gem', 'claim_delay_max').value)")
        # Typed as a player types: the platform's own checks and change event, then the line.
        for typed, reason in [("-3", "Maximum claim delay can\u2019t be less than 0 seconds"),
                              ("abc", "Maximum claim delay needs a number")]:
            p.call("const f = document.getElementById('setting-static_gem-claim_delay_max'); f.focus(); f.select();")
            self.keys(*typed)
            self.keys("\uE004")
            wait(p, feedback + ".startsWith('Not saved')", "the refusal of " + typed)
            self.assertEqual(p.eval(feedback), "Not saved: %s. Still saved: %s." % (reason, stored), typed)
            self.assertEqual(p.eval("getComputedStyle(document.getElementById('feedback-setting-static_gem-claim_delay_max')).color"),
                             p.eval("getComputedStyle(document.querySelector('.field-refused') || document.body).color"))
            p.frames(6)
            p.screen("field-refused-%s.png" % ("negative" if typed == "-3" else "letters"))
        p.call("document.getElementById('automation-settings-btn-static_gem').click();"
               "document.getElementById('automation-settings-btn-static_gem').click();")
        self.assertEqual(p.eval("document.getElementById('setting-static_gem-claim_delay_max').value"), stored)
        p.call("document.getElementById('automation-settings-dialog').close();")
        # The note: one line on the card, whole after a press.
        note = "document.querySelector('#automation-note-demon_mode .automation-note-text')"
        p.call("document.getElementById('automation-demon_mode').scrollIntoView();")
        p.frames()
        closed = p.eval("(() => { const n = %s; return { h: n.getBoundingClientRect().height, cut: n.scrollWidth > n.clientWidth }; })()" % note)
        self.assertTrue(closed["cut"], "the list is longer than the card's line")
        p.screen("note-one-line.png")
        r = p.eval("(() => { const b = %s.getBoundingClientRect(); return [b.left + 20, b.top + b.height / 2]; })()" % note)
        self.click_at(int(r[0]), int(r[1]))
        wait(p, note + ".getAttribute('aria-expanded') === 'true'", "the opened note")
        p.frames()
        opened = p.eval("(() => { const n = %s; return { h: n.getBoundingClientRect().height, cut: n.scrollWidth > n.clientWidth, text: n.textContent }; })()" % note)
        self.assertGreater(opened["h"], closed["h"] * 1.5)
        self.assertFalse(opened["cut"])
        for name in core["demon_mode"]["status"]["missing_templates"]:
            self.assertIn(name, opened["text"])
        p.screen("note-opened.png")

    def test_layout_of_a_section_page_and_the_workshop_picker(self):
        p = self.page
        for width, height in [(1200, 900), (800, 600)]:
            p.driver.request("POST", p.driver.path("/window/rect"), {"width": width, "height": height})
            wt.wait_for(lambda: p.eval("innerWidth") == width, 20, "the window at %d x %d" % (width, height))
            p.call("setRoute('automations');")
            p.frames()
            cards = p.eval("""(() => {
                const tops = Array.from(document.querySelectorAll('#automations-panel .automation-card'))
                    .map((c) => [Math.round(c.getBoundingClientRect().top), Math.round(c.getBoundingClientRect().height)]);
                const footers = Array.from(document.querySelectorAll('#automations-panel .automation-footer'))
                    .map((f) => Math.round(f.getBoundingClientRect().bottom));
                return { tops, footers, page: getComputedStyle(document.querySelector('.automation-view .page-head')).flexDirection,
                         bodyScroll: document.scrollingElement.scrollHeight <= innerHeight };
            })()""")
            columns = 2 if width > 800 else 1
            # Cards of a row share their height, so their footers line up.
            for i in range(0, len(cards["tops"]) - columns + 1, columns):
                row = cards["tops"][i:i + columns]
                self.assertEqual(len({t for t, _ in row}), 1, cards)
                self.assertEqual(len(set(cards["footers"][i:i + columns])), 1, cards)
            self.assertEqual(cards["page"], "row" if width > 800 else "column")
            self.assertTrue(cards["bodyScroll"], "the view scrolls, not the page")
            p.screen("automations-%dx%d.png" % (width, height))

            p.call("setRoute('upgrades');")
            p.frames()
            slot = p.eval("document.getElementById('automation-note-workshop_upgrades').getBoundingClientRect().height")
            self.assertEqual(round(slot), 20, "the workshop card keeps its empty note slot")
            p.call("document.getElementById('automation-settings-btn-workshop_upgrades').click();")
            wait(p, "!!document.querySelector('#automation-settings-dialog[open]')", "the workshop dialog")
            p.frames()
            shape = p.eval("""(() => {
                const d = document.getElementById('automation-settings-dialog').getBoundingClientRect();
                const cats = Array.from(document.querySelectorAll('.workshop-category')).map((c) => c.getBoundingClientRect());
                const box = document.querySelector('.upgrade-option input').getBoundingClientRect();
                const sel = document.querySelector('.upgrade-priority').getBoundingClientRect();
                return { width: Math.round(d.width), columns: new Set(cats.map((c) => Math.round(c.left))).size,
                         widths: cats.map((c) => Math.round(c.width)), box: [Math.round(box.width), Math.round(box.height)],
                         select: [Math.round(sel.width), Math.round(sel.height)] };
            })()""")
            self.assertEqual(shape["width"], min(1040, width - 40))
            self.assertEqual(shape["columns"], 3 if width > 800 else 2, shape)
            self.assertTrue(all(220 <= w <= 288 for w in shape["widths"]), shape)
            self.assertEqual(shape["box"], [18, 18])
            self.assertEqual(shape["select"], [54, 26])
            p.screen("workshop-picker-%dx%d.png" % (width, height))
            p.call("closeAutomationSettings();")


class ProgramAutomationsTest(v.DisplayCase):
    """The page against the program's own commands, with a private data folder."""

    needs_program = True

    def setUp(self):
        super().setUp()
        self.page = v.PageSession(self.display, v.PROGRAM)
        probe = self.page.call("return await window.__MAVRIKON__.invoke('list_automations', {}).then(() => 'ok', (e) => String(e));")
        if probe != "ok":
            self.page.close()  # a skip in setUp runs no tearDown
            self.skipTest("the core does not answer list_automations yet: " + probe)
        wait(self.page, "shellState.automationsSnapshot.length > 0", "the automation list")

    def test_the_fixture_matches_the_programs_list(self):
        real = self.page.call("return await window.__MAVRIKON__.invoke('list_automations', {});")
        want = {a["name"]: a for a in fixture()}
        order = [a["name"] for a in fixture()]
        names = [a["name"] for a in real]
        self.assertEqual(names, [n for n in order if n in names], "registry order")
        self.assertTrue(set(names) <= set(order), set(names) - set(order))
        for got in real:
            mine = want[got["name"]]
            self.assertEqual(sorted(got.keys()), ["description", "enabled", "name", "settings", "status"])
            self.assertEqual(got["description"], mine["description"], got["name"])
            self.assertEqual([(s["key"], s["type"]) for s in got["settings"]],
                             [(s["key"], s["type"]) for s in mine["settings"]], got["name"])
            # The fixture is a program with its screen images; this one runs with the images the
            # tree ships, so an automation that needs some names them, and only then.
            status = dict(got["status"])
            missing = status.pop("missing_templates", None)
            if missing is not None:
                self.assertTrue(missing and all(isinstance(m, str) and m.endswith(".png") for m in missing),
                                (got["name"], missing))
            self.assertEqual(sorted(status.keys()), sorted(mine["status"].keys()), got["name"])
            for s in got["settings"]:
                self.assertEqual("options" in s, s["type"] in ("select", "text_list", "upgrade_priorities"), (got["name"], s["key"]))

    def test_exclusive_run_modes_and_a_refused_setting(self):
        p = self.page
        p.call("setRoute('quests');")
        p.call("const t = document.getElementById('toggle-farm_nuke'); if (!t.checked) t.click();")
        wait(p, "shellState.automationsSnapshot.find((a) => a.name === 'farm_nuke').enabled === true", "farm_nuke on")
        p.call("setRoute('automations'); document.getElementById('toggle-nuke_fleet').click();")
        wait(p, "shellState.automationsSnapshot.find((a) => a.name === 'nuke_fleet').enabled === true", "nuke_fleet on")
        wait(p, "shellState.automationsSnapshot.find((a) => a.name === 'farm_nuke').enabled === false", "farm_nuke switched off")
        p.call("setRoute('quests');")
        self.assertFalse(p.eval("document.getElementById('toggle-farm_nuke').checked"))
        self.assertEqual(p.eval("document.getElementById('automation-status-farm_nuke').textContent"), "Off")
        # Farm Demon Mode replaces Demon Mode (on as shipped) and Nuke Fleet: its card says so.
        self.assertTrue(p.eval("shellState.automationsSnapshot.find((a) => a.name === 'demon_mode').enabled === true"))
        p.call("document.getElementById('toggle-farm_demon_mode').click();")
        replaced = "document.getElementById('automation-replaced-farm_demon_mode')"
        wait(p, "!%s.hidden" % replaced, "the replaced modes named")
        self.assertEqual(p.eval(replaced + ".textContent"),
                         "Switching this on turned off Demon Mode and Nuke Fleet: they can\u2019t run at the same time.")
        p.frames()
        p.screen("farm-demon-mode-replaces.png")

        p.call("""setRoute('automations'); document.getElementById('automation-settings-btn-static_gem').click();
                  document.querySelector('.automation-advanced').open = true;
                  const f = document.getElementById('setting-static_gem-claim_delay_min');
                  f.value = String(Number(f.max)); f.dispatchEvent(new Event('change', { bubbles: true }));""")
        wait(p, "document.getElementById('feedback-setting-static_gem-claim_delay_min').textContent.startsWith('Not saved')",
             "the refusal")
        refusal = p.eval("""(() => {
            const line = document.getElementById('feedback-setting-static_gem-claim_delay_min');
            const hint = document.getElementById('help-setting-static_gem-claim_delay_min');
            const stored = shellState.automationsSnapshot.find((a) => a.name === 'static_gem').settings
                .find((d) => d.key === 'claim_delay_min').value;
            return { text: line.textContent, stored, shown: formatNumber(stored),
                     apart: getComputedStyle(line).color !== getComputedStyle(hint).color }; })()""")
        # In the labels the dialog shows, with what is still in force; not in the hints' grey.
        self.assertEqual(refusal["text"], "Not saved: Minimum claim delay can\u2019t be more than the maximum claim "
                                          "delay. Still saved: %s." % refusal["shown"])
        self.assertTrue(refusal["apart"], "a refusal reads apart from the hints")
        self.assertEqual(p.eval("logState.entries[0].message"),
                         "Setting update failed: Claim Delay Min must not exceed Claim Delay Max")
        # Closed and opened again, the field shows what is stored, not the refused value.
        p.call("""closeAutomationSettings(); document.getElementById('automation-settings-btn-static_gem').click();
                  document.querySelector('.automation-advanced').open = true;""")
        self.assertEqual(p.eval("Number(document.getElementById('setting-static_gem-claim_delay_min').value)"),
                         refusal["stored"])
        p.screen("automation-setting-refused.png")
        # An accepted value is saved and survives a full reload.
        p.call("""const f = document.getElementById('setting-static_gem-click_jitter_px');
                  f.value = '7'; f.dispatchEvent(new Event('change', { bubbles: true }));""")
        wait(p, "document.getElementById('feedback-setting-static_gem-click_jitter_px').textContent === 'Saved'", "the save")
        p.call("await fetchAutomations();")
        self.assertEqual(p.eval("shellState.automationsSnapshot.find((a) => a.name === 'static_gem').settings"
                                ".find((d) => d.key === 'click_jitter_px').value"), 7)

    def test_claims_stored_before_the_start_are_counted(self):
        profile = self.page.profile
        # The first run made the store; claims go in while the program is down.
        pid = wt.app_pid(profile)
        self.page.driver.close()
        if pid:
            os.kill(pid, 9)
            # Until it has gone it holds the one-instance lock: a new start would only hand over to it.
            wt.wait_exit(pid, 30)
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = lambda d: (now - d).strftime("%Y-%m-%dT%H:%M:%S.000Z")  # noqa: E731
        db = sqlite3.connect(os.path.join(profile.data_dir, "quarnix.db"), timeout=10)
        with db:
            db.executemany(
                "INSERT INTO claims (automation_name, timestamp, gem_type, gem_amount) VALUES (?, ?, 'gem', ?)",
                [("static_gem", stamp(datetime.timedelta(minutes=5 + i)), 6) for i in range(1234)]
                + [("moving_gem", stamp(datetime.timedelta(days=3)), 2)])
        db.close()
        self.page.driver = wt.Driver(profile)
        wt.wait_for(lambda: self.page.eval("typeof shellState !== 'undefined' && shellState.appInitialized"), 20, "the restart")
        # A fresh store may open the setup checklist first; the statistics live on the dashboard.
        self.page.call("setRoute('dashboard');")
        wait(self.page, "!!document.getElementById('stat-static') && document.getElementById('stat-static').textContent !== '\\u2014'", "the statistics")
        got = self.page.eval("""['stat-static', 'stat-moving', 'stat-total', 'stat-24h', 'stat-24h-gems']
            .map((id) => document.getElementById(id).textContent)""")
        self.assertEqual(got, ["1,234 \u00b7 7,404", "1 \u00b7 2", "1,235", "1,234", "7,404"])
        rows = self.page.eval("document.querySelectorAll('#claims-feed .activity-item').length")
        self.assertGreaterEqual(rows, 1)


if __name__ == "__main__":
    v.webview.main()
