// The activity log: entries, filters, the view's table updated in place, copy and save.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, settle, eventFixture, eventVariant } from "./support/page.mjs";

async function logPage(options) {
  const p = await openPage(Object.assign({ storage: { "mavrikon.activeRoute": "log" } }, options || {}));
  p.eval("logState.entries = []");
  p.eval("renderLogEntries()");
  return p;
}

test("the 201st entry drops the oldest; ids go on counting after a clear", async () => {
  const p = await logPage();
  const first = p.eval("logState.entrySequence");
  for (let i = 1; i <= 201; i += 1) p.eval(`addLogEntry("entry ${i}")`);
  assert.equal(p.eval("logState.entries.length"), 200);
  assert.equal(p.eval("logState.entries[0].message"), "entry 201");
  assert.equal(p.eval("logState.entries[199].message"), "entry 2");
  assert.equal(p.eval("logState.entries[0].id"), first + 201);
  p.eval("clearLog()");
  assert.equal(p.text("log-action-feedback"), "Session log cleared. Saved reward history is unchanged.");
  assert.equal(p.eval("addLogEntry('after').id"), first + 202);
  p.close();
});

test("entries: time forms, severity and source from the message or the activity", async () => {
  const p = await logPage();
  p.clock.set("2026-03-14T09:05:07.250Z");
  const e = p.json("addLogEntry('Moving gem cleanup deleted 3 duplicates; kept 5', 'event-claim')");
  assert.equal(e.time, "09:05:07");
  assert.equal(e.iso, "2026-03-14T09:05:07.250Z");
  assert.equal(e.source, "claim");
  assert.equal(e.severity, "info");
  assert.equal(e.activity.title, "Claim History Cleaned Up");
  const row = p.$(`[data-log-id="${e.id}"]`);
  assert.equal(row.querySelector(".log-title").textContent, "Claim History Cleaned Up");
  assert.equal(row.querySelector(".log-src").textContent, "Rewards");
  assert.equal(row.querySelector(".log-detail").textContent, "Duplicate moving gem records were removed.");
  assert.equal(row.querySelector(".log-diagnostics pre").textContent, "Moving gem cleanup deleted 3 duplicates; kept 5");
  assert.equal(row.querySelector(".log-diagnostics summary").textContent, "Technical details");
  assert.equal(row.querySelector(".log-diagnostics").open, false);
  assert.equal(row.querySelector(".log-time").getAttribute("datetime"), "2026-03-14T09:05:07.250Z");
  assert.equal(row.querySelector(".log-time").textContent, "09:05:07");

  // An unknown engine event: "Background Activity" with only the payload in the details.
  p.transport.emit({ event: "mystery", n: 1 });
  const unknown = p.$(".log-row");
  assert.equal(unknown.querySelector(".log-title").textContent, "Background Activity");
  assert.equal(unknown.querySelector(".log-src").textContent, "Mavrikon");
  assert.equal(unknown.querySelector(".log-level").textContent, "Debug");
  assert.equal(unknown.querySelector(".log-level").className, "log-level log-lvl-debug");
  assert.equal(unknown.querySelector(".log-diagnostics pre").textContent, JSON.stringify({ event: "mystery", n: 1 }, null, 2));

  // Labels of sources; an entry of another day shows its day.
  const sources = [["adb", "ADB"], ["screen", "Viewer"], ["app", "Mavrikon"], ["engine", "Engine"], ["quests", "Quests"], ["", "App"], ["some_place", "Some Place"]];
  for (const [source, label] of sources) assert.equal(p.eval(`logSourceLabel(${JSON.stringify(source)})`), label);
  p.eval("logState.entries[0] = Object.assign({}, logState.entries[0], { id: 9999, iso: '2026-03-13T23:59:00.000Z', time: '23:59:00' })");
  const holder = p.document.createElement("div");
  holder.innerHTML = p.eval("logEntryHtml(logState.entries[0])");
  assert.equal(holder.querySelector(".log-time").textContent, "Mar 13 23:59:00");
  holder.innerHTML = p.eval("logEntryHtml(Object.assign({}, logState.entries[0], { iso: 'nope' }))");
  assert.equal(holder.querySelector(".log-time").getAttribute("datetime"), "");
  assert.equal(holder.querySelector(".log-time").textContent, "23:59:00");
  p.close();
});

test("filters: level and search, count and reset", async () => {
  const p = await logPage();
  for (let i = 0; i < 7; i += 1) p.eval(`addLogEntry("Info line ${i}", "event-engine")`);
  for (let i = 0; i < 3; i += 1) p.eval(`addLogEntry("Stream unavailable ${i}")`);
  assert.equal(p.text("log-result-count"), "10 events");
  assert.equal(p.$("#log-reset-btn").hidden, true);

  const select = p.$("#log-filter-severity");
  select.value = "warn";
  select.dispatchEvent(new p.window.Event("change", { bubbles: true }));
  assert.equal(p.text("log-result-count"), "3 of 10 events");
  assert.equal(p.$("#log-reset-btn").hidden, false);
  assert.equal(p.$$(".log-row").length, 3);

  p.$("#log-reset-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.equal(p.text("log-result-count"), "10 events");
  assert.equal(p.$("#log-filter-severity").value, "all");

  // Blanks only: everything, and no reset button.
  const field = p.$("#log-filter-text");
  field.value = "   ";
  field.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  assert.equal(p.text("log-result-count"), "10 events");
  assert.equal(p.$("#log-reset-btn").hidden, true);

  // The payload is searched too.
  p.transport.emit(eventFixture("claim.static_gem"));
  p.eval("setLogFilter('CLAIM_ID', null)");
  assert.equal(p.text("log-result-count"), "1 of 11 events");
  p.eval("setLogFilter('no such words', null)");
  assert.equal(p.$("#activity-log .empty-state").textContent.trim(), "No matching events. Try another search or reset the filters.");
  p.eval("setLogFilter('', 'all'); clearLog()");
  assert.equal(p.$("#activity-log .empty-state").textContent.trim(), "No events yet. New activity will appear here.");
  assert.equal(p.$("#log-copy-btn").disabled, true);
  assert.equal(p.$("#log-download-btn").disabled, true);
  assert.equal(p.$("#log-clear-btn").disabled, true);
  assert.equal(p.text("log-result-count"), "0 events");
  p.close();
});

test("the table is updated in place: rows are kept, an open disclosure stays open", async () => {
  const p = await logPage();
  p.transport.emit({ event: "mystery", n: 1 });
  const row = p.$(".log-row");
  row.querySelector("details").open = true;
  for (let i = 0; i < 50; i += 1) p.eval(`addLogEntry("later ${i}")`);
  const same = p.$(`[data-log-id="${row.getAttribute("data-log-id")}"]`);
  assert.equal(same, row);
  assert.equal(same.querySelector("details").open, true);
  const ids = p.$$(".log-row").map((r) => Number(r.getAttribute("data-log-id")));
  assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
  // Filtering away and back builds that row anew; the others stay.
  p.eval("setLogFilter('later 4', null)");
  assert.equal(p.$$(".log-row").length, 1 + 10);
  p.close();
});

test("plain-text form and the saved file", async () => {
  const p = await logPage();
  p.eval("applyAppInfo({ name: 'Mavrikon', version: '1.31.0.0', display: 'v1.31.0.0', raw: '1.31.0+0' })");
  p.clock.set("2026-03-14T10:00:00.000Z");
  const claim = eventVariant("claim.static_gem", { timestamp: "2026-03-14T10:00:00.000Z" });
  p.transport.emit(claim);
  p.clock.set("2026-03-14T10:00:01.000Z");
  p.eval("addLogEntry('adb device lost', 'event-engine')");
  p.eval("addLogEntry('plain')");
  const claimText = p.eval("formatLogEntries([logState.entries[2]])");
  assert.equal(
    claimText,
    `2026-03-14T10:00:00.000Z INFO rewards: Static Gem Claimed\n  ${claim.gem_amount} gems collected\n  ` + JSON.stringify(claim),
  );
  assert.equal(p.eval("formatLogEntries([logState.entries[0], logState.entries[1]])"),
    "2026-03-14T10:00:01.000Z DEBUG app: plain\n\n2026-03-14T10:00:01.000Z INFO adb: adb device lost");

  p.eval("setLogFilter('  adb  ', 'info')");
  p.clock.set("2026-03-14T10:05:00.000Z");
  p.$("#log-download-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.equal(p.text("log-action-feedback"), "Choose where to save your log\u2026");
  assert.equal(p.$("#log-download-btn").textContent.trim(), "Saving\u2026");
  // A second click while saving does nothing.
  p.$("#log-download-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  const saves = p.transport.waiting("POST", "/api/log/export");
  assert.equal(saves.length, 1);
  const text = saves[0].body.text;
  const lines = text.split("\n");
  assert.equal(lines[0], "Mavrikon 1.31.0.0 \u2014 Activity log");
  assert.equal(lines[1], "Exported: 2026-03-14T10:05:00.000Z");
  assert.equal(lines[2], "Session log: latest 200 events; 1 exported; newest first.");
  assert.equal(lines[3], 'Filters: level=info; search="adb"');
  assert.equal(lines[4], "");
  assert.equal(lines[5], "2026-03-14T10:00:01.000Z INFO adb: adb device lost");
  assert.ok(text.endsWith("\n"));
  assert.ok(!text.endsWith("\n\n"));

  const outcomes = [
    [{ ok: false, cancelled: true }, "Download cancelled.", false],
    [{ ok: true, filename: "mavrikon-log.txt" }, "Saved 1 event to mavrikon-log.txt.", false],
    [{ ok: true }, "Saved 1 event to your log file.", false],
    [{}, "Couldn\u2019t save the log. Try another location or use Copy.", true],
    [new Error("disk full"), "Couldn\u2019t save the log. Try another location or use Copy.", true],
  ];
  let pending = saves[0];
  for (const [answer, feedback, isError] of outcomes) {
    if (answer instanceof Error) pending.fail(answer);
    else pending.answer(answer);
    await settle();
    assert.equal(p.text("log-action-feedback"), feedback);
    assert.equal(p.$("#log-action-feedback").classList.contains("log-action-error"), isError);
    assert.equal(p.$("#log-download-btn").disabled, false);
    p.$("#log-download-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
    pending = p.transport.waiting("POST", "/api/log/export")[0];
  }
  p.close();
});

test("copy: the visible entries, single-flight, and the fallback without the clipboard", async () => {
  let written = [];
  let refuse = false;
  const p = await logPage({
    before(window) {
      Object.defineProperty(window.navigator, "clipboard", {
        configurable: true,
        value: { writeText: (t) => (refuse ? Promise.reject(new Error("denied")) : (written.push(t), Promise.resolve())) },
      });
    },
  });
  p.eval("addLogEntry('one'); addLogEntry('two')");
  p.eval("copyVisibleLogs(); copyVisibleLogs()");
  await settle();
  assert.equal(written.length, 1);
  assert.equal(written[0], p.eval("formatLogEntries(getVisibleLogEntries())"));
  assert.equal(p.text("log-action-feedback"), "Copied 2 events.");
  refuse = true;
  p.eval("copyVisibleLogs()");
  await settle();
  assert.equal(p.text("log-action-feedback"), "Couldn\u2019t copy the log. Try Download log instead.");
  assert.equal(p.$("#log-action-feedback").classList.contains("log-action-error"), true);

  // Without a clipboard interface the document's copy command is used, and its refusal fails.
  Object.defineProperty(p.window.navigator, "clipboard", { configurable: true, value: undefined });
  let copied = null;
  p.document.execCommand = (cmd) => {
    const area = p.document.querySelector("textarea");
    copied = area && area.value;
    return cmd === "copy";
  };
  p.eval("window.__r = copyText('fallback text').then(() => 'ok', (e) => e.message)");
  await settle();
  assert.equal(await p.window.__r, "ok");
  assert.equal(copied, "fallback text");
  assert.equal(p.$$("textarea").length, 0);
  p.document.execCommand = () => false;
  p.eval("window.__r = copyText('x').then(() => 'ok', (e) => e.message)");
  await settle();
  assert.equal(await p.window.__r, "Clipboard unavailable");
  assert.equal(p.$$("textarea").length, 0);
  p.close();
});

test("the last error summary names the newest warning or error", async () => {
  const p = await logPage();
  assert.equal(p.eval("lastErrorSummary()"), "none");
  p.clock.set("2026-03-14T08:00:00.000Z");
  p.eval("addLogEntry('Stream unavailable'); addLogEntry('all fine', 'event-engine')");
  assert.equal(p.eval("lastErrorSummary()"), "2026-03-14T08:00:00.000Z Stream unavailable");
  p.close();
});
