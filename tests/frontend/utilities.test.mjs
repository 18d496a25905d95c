// Markup builders, formats, error texts, log classification, links and the dialog's
// fallback to the confirm box.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, settle } from "./support/page.mjs";
import { GameIcons, GameProfileView } from "./support/profile.mjs";

const page = await openPage();
const call = (fn, ...args) => page.json(`${fn}(${args.map((a) => (a === undefined ? "undefined" : JSON.stringify(a))).join(", ")})`);

test("builders and formatters", () => {
  const cases = [
    ["escapeHtml", [null], ""],
    ["escapeHtml", [undefined], ""],
    ["escapeHtml", ['a < b & "c" \u00a0'], 'a &lt; b &amp; "c" &nbsp;'],
    ["escapeHtml", [42], "42"],
    ["escapeAttr", ['a < b & "c"'], "a &lt; b &amp; &quot;c&quot;"],
    ["safeId", ["claim.daily gems"], "claim-daily-gems"],
    ["safeId", ["ok_id-1"], "ok_id-1"],
    ["dataAttrs", [{ action: "set-route", route: "log", label: "" }], 'data-action="set-route" data-route="log"'],
    ["dataAttrs", [{ profileSection: "cards", x: null, y: undefined }], 'data-profile-section="cards"'],
    ["dataAttrs", [{ url: 'https://a.example/?q="x"&y' }], 'data-url="https://a.example/?q=&quot;x&quot;&amp;y"'],
    ["dataAttrs", [null], ""],
    ["titleize", ["claim_daily_gems"], "Claim Daily Gems"],
    ["titleize", [null], ""],
    ["formatUptime", [3725], "01:02:05"],
    ["formatUptime", [-5], "00:00:00"],
    ["formatUptime", ["soon"], "00:00:00"],
    ["formatUptime", [360000], "100:00:00"],
    ["formatUptime", [59.9], "00:00:59"],
    ["formatBytes", [1023], "1023 B"],
    ["formatBytes", [1024], "1.0 KB"],
    ["formatBytes", [1048575], "1024.0 KB"],
    ["formatBytes", [1048576], "1.0 MB"],
    ["formatBytes", ["x"], "0 B"],
    ["formatNumber", [1234567.12345], "1,234,567.123"],
    ["formatNumber", ["nope"], "0"],
    ["formatNumber", [null], "0"],
    ["formatDateTime", [null], ""],
    ["formatDateTime", ["not a time"], ""],
    ["formatDateTime", ["2026-03-14T10:00:00Z"], "3/14/2026, 10:00:00 AM"],
    ["invokeErrorText", [undefined], "Command failed"],
    ["invokeErrorText", ["Engine lock failed"], "Engine lock failed"],
    ["invokeErrorText", [{ message: "boom" }], "boom"],
    ["invokeErrorText", [{ code: "busy" }], '{"code":"busy"}'],
    ["actionButtonId", ["export-database"], "db-export-btn"],
    ["actionButtonId", ["cleanup-moving-gems"], "cleanup-moving-btn"],
    ["actionButtonId", ["nothing"], ""],
    ["inferLogSeverity", ["Screen viewer opened", "event-engine"], "info"],
    ["inferLogSeverity", ["Automation blocked: Engine lock failed", "event-engine"], "error"],
    ["inferLogSeverity", ["Device is locked", ""], "warn"],
    ["inferLogSeverity", ["hello", "event-claim"], "info"],
    ["inferLogSeverity", ["hello", ""], "debug"],
    ["inferLogSource", ["Screen viewer opened", "event-engine"], "screen"],
    ["inferLogSource", ["ADB reconnect", ""], "adb"],
    ["inferLogSource", ["Claimed", ""], "claim"],
    ["inferLogSource", ["Saved", "event-claim"], "claim"],
    ["inferLogSource", ["Started", "event-engine"], "engine"],
    ["inferLogSource", ["Started", ""], "app"],
    ["inferLogSource", ["Settings save failed: Claim Delay Min must not exceed Claim Delay Max", "event-engine"], "settings"],
    ["inferLogSource", ["Global settings saved", "event-engine"], "settings"],
    ["inferLogSource", ["Update check failed: offline", "event-engine"], "updates"],
    ["inferLogSource", ["Opened update download page", "event-engine"], "updates"],
    ["inferLogSource", ["Updated claim totals", "event-claim"], "claim"],
    ["inferLogSource", ["Launched com.TechTreeGames.TheTower", "event-device"], "adb"],
    ["inferLogSeverity", ["Launched com.TechTreeGames.TheTower", "event-device"], "info"],
  ];
  for (const [fn, args, expected] of cases) assert.equal(call(fn, ...args), expected, `${fn}(${JSON.stringify(args)})`);
  // An error whose JSON cannot be written still gives a text.
  assert.equal(page.eval("(() => { const a = {}; a.self = a; return safeErrorString(a); })()"), "[object Object]");
});

test("one escaper: values read back whole from text and from attributes, text as the page writes it back, in the page and in the profile renderers", () => {
  const values = ['a < b & "c"', "it's <b>bold</b>", "x\u00a0y", "&amp; stays text", `"'"`, "\"><img src=x>"];
  const host = page.document.createElement("div");
  for (const v of values) {
    page.window.__v = v;
    const markup = page.eval('`<span title="${escapeAttr(window.__v)}">${escapeHtml(window.__v)}</span>`');
    host.innerHTML = markup;
    const span = host.firstChild;
    assert.deepEqual([host.childNodes.length, span.getAttribute("title"), span.textContent], [1, v, v], v);
    assert.equal(span.innerHTML, page.eval("escapeHtml(window.__v)"), `${v}: text written as the page reads it back`);
    // The profile renderers write values in text and attributes with the same escaper.
    assert.equal(GameProfileView.esc(v), page.eval("escapeAttr(window.__v)"), v);
    host.innerHTML = GameIcons.get("module", "om chip", 24, v);
    assert.equal(host.firstChild.getAttribute("stroke"), v, `${v}: the icon's colour`);
  }
});

test("icons, the brand mark, switches, empty states, busy buttons", () => {
  const holder = page.document.createElement("div");
  for (const name of ["trend", "gem", "stop", "play", "chevron", "recents", "warn"]) {
    holder.innerHTML = call("icon", name);
    assert.equal(holder.querySelector("svg").getAttribute("fill") === "currentColor" || holder.querySelector("svg").getAttribute("stroke") === "currentColor", true, name);
  }
  assert.equal(call("icon", "nope"), "");
  holder.innerHTML = call("icon", "chevron");
  assert.equal(holder.querySelector("svg").getAttribute("viewBox"), "0 0 10 10");
  holder.innerHTML = call("brandMark") + call("brandMark", 40);
  const ids = Array.from(holder.querySelectorAll("linearGradient")).map((g) => g.id);
  assert.equal(new Set(ids).size, 2);
  assert.equal(holder.querySelector("svg").getAttribute("width"), "22");

  holder.innerHTML = call("toggleMarkup", "t.1", true, false, { action: "toggle-automation", automation: "static_gem" }, "Static gem", "hint-1");
  const input = holder.querySelector("input");
  assert.equal(holder.querySelector("label.toggle").getAttribute("for"), "t.1");
  assert.deepEqual(Array.from(input.attributes).map((a) => a.name), [
    "id", "type", "aria-describedby", "role", "aria-label", "checked", "data-action", "data-automation",
  ]);
  assert.ok(holder.querySelector(".toggle-slider"));
  holder.innerHTML = call("toggleMarkup", "t2", false, true, null);
  assert.deepEqual(Array.from(holder.querySelector("input").attributes).map((a) => a.name), ["id", "type", "role", "disabled"]);

  holder.innerHTML = call("emptyState", "log", "<none>");
  assert.equal(holder.querySelector(".empty-state").textContent, "<none>");
  assert.ok(holder.querySelector(".empty-icon svg"));

  const button = page.document.createElement("button");
  page.window.__b = button;
  page.eval("setButtonBusy(window.__b, true, 'Exporting\u2026')");
  assert.equal(button.disabled, true);
  assert.equal(button.textContent, "Exporting\u2026");
  page.eval("setButtonBusy(window.__b, false, 'Export'); setButtonBusy(null, true, 'x')");
  assert.equal(button.disabled, false);
});

test("confirmation falls back to the confirm box where no modal dialog exists", async () => {
  const asked = [];
  const p = await openPage({
    before(window) {
      window.confirm = (text) => {
        asked.push(text);
        return asked.length === 1;
      };
    },
  });
  // jsdom has no modal dialog; the real one is checked in the web view.
  assert.equal(await p.eval("confirmDialog({ title: 'Delete?', message: 'This cannot be undone.', danger: true })"), true);
  assert.equal(await p.eval("confirmDialog({ message: 'Only a message', title: '' })"), false);
  assert.deepEqual(asked, ["Delete?\n\nThis cannot be undone.", "Only a message"]);
  p.eval("delete window.confirm; window.confirm = undefined");
  assert.equal(await p.eval("confirmDialog()"), false);
  p.close();
});

test("external links: only http and https reach the core; failures go to the log", async () => {
  const p = await openPage();
  const logged = () => p.json("logState.entries.map((e) => e.message)");
  const before = logged().length;
  for (const url of ["mailto:a@b.example", "/relative", "", null, "javascript:alert(1)"]) p.eval(`openExternalUrl(${JSON.stringify(url)})`);
  await settle();
  assert.equal(p.transport.waiting("POST", "/api/open-url").length, 0);
  assert.equal(logged().length, before);

  const cases = [
    ["HTTPS://A.example/x", { ok: true, url: "https://a.example/x" }, null],
    ["http://a.example/1", { ok: false, error: "Link must use http or https." }, "Couldn\u2019t open link http://a.example/1: Link must use http or https."],
    ["http://a.example/2", { ok: false, error: { message: "opener failed" } }, "Couldn\u2019t open link http://a.example/2: opener failed"],
    ["http://a.example/3", { ok: false }, "Couldn\u2019t open link http://a.example/3: Link unavailable"],
    ["http://a.example/4", new Error("Link is not a valid URL."), "Couldn\u2019t open link http://a.example/4: Link is not a valid URL."],
  ];
  for (const [url, answer, message] of cases) {
    const n = logged().length;
    p.eval(`window.__done = openExternalUrl(${JSON.stringify(url)})`);
    const sent = p.transport.waiting("POST", "/api/open-url")[0];
    assert.deepEqual({ ...sent.body }, { url });
    if (answer instanceof Error) sent.fail(answer.message);
    else sent.answer(answer);
    await p.window.__done;
    assert.equal(logged().length, message ? n + 1 : n, url);
    if (message) {
      assert.equal(logged()[0], message);
      assert.equal(p.eval("logState.entries[0].className"), "event-engine");
    }
  }
  // The "open-url" action passes the element's address.
  const a = p.document.createElement("button");
  a.setAttribute("data-action", "open-url");
  a.setAttribute("data-url", "https://b.example/");
  p.document.body.appendChild(a);
  a.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.deepEqual({ ...p.transport.waiting("POST", "/api/open-url")[0].body }, { url: "https://b.example/" });
  p.close();
});

test("a modal's Tab trap wraps at both ends, skips what the dialog no longer offers and leaves other keys alone", () => {
  const p = page;
  const d = p.document.createElement("div");
  d.innerHTML = '<button id="t1">1</button><button id="t2">2</button><button id="t3">3</button>';
  p.document.body.appendChild(d);
  let offered = ["t1", "t2", "t3"];
  p.window.trapTabFocus(d, () => offered.map((id) => p.document.getElementById(id)));
  const press = (from, init) => {
    p.document.getElementById(from).focus();
    const event = new p.window.KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    p.document.getElementById(from).dispatchEvent(event);
    return [p.document.activeElement.id, event.defaultPrevented];
  };
  const cases = [
    // from, key, [focused after, default prevented]
    ["t3", { key: "Tab" }, ["t1", true]],
    ["t1", { key: "Tab", shiftKey: true }, ["t3", true]],
    ["t1", { keyCode: 9, shiftKey: true }, ["t3", true]],
    ["t2", { key: "Tab" }, ["t2", false]],
    ["t2", { key: "Tab", shiftKey: true }, ["t2", false]],
    ["t3", { key: "Enter" }, ["t3", false]],
  ];
  for (const [from, init, want] of cases) assert.deepEqual(press(from, init), want, `${from} ${JSON.stringify(init)}`);
  // The list is asked at each key press: a control that went away is no longer an end.
  offered = ["t1", "t2"];
  assert.deepEqual(press("t2", { key: "Tab" }), ["t1", true]);
  offered = [];
  assert.deepEqual(press("t2", { key: "Tab" }), ["t2", false]);
  d.remove();
});

after(() => page.close());
