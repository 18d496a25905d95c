// The page shell: start-up, routes, header and engine button, loaders with out-of-order
// answers, the rail, the action dispatch and error reporting.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, settle, eventVariant } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

// An automation's row as the core lists it; a name the core does not know takes another's row.
const automation = (name, enabled) => {
  const listed = loadRecord("automations.list");
  return { ...(listed.find((a) => a.name === name) || { ...listed[0], name }), enabled };
};

test("start-up: stored route, the loads it starts and the timers it arms", async () => {
  const routes = [
    [{}, "dashboard", "dashboard-view"],
    [{ "mavrikon.activeRoute": "log" }, "log", "activity-log-view"],
    [{ "mavrikon.activeRoute": "controls" }, "controls", "controls-screen"],
    [{ "mavrikon.activeRoute": "gone-away" }, "dashboard", "dashboard-view"],
  ];
  for (const [storage, route, viewClass] of routes) {
    const p = await openPage({ storage });
    assert.equal(p.eval("shellState.activeRoute"), route, JSON.stringify(storage));
    assert.ok(p.$(`#view-root > .${viewClass}`), viewClass);
    // An unknown stored route is kept until the user picks one.
    if (storage["mavrikon.activeRoute"]) assert.equal(p.window.localStorage.getItem("mavrikon.activeRoute"), storage["mavrikon.activeRoute"]);
    p.close();
  }

  const p = await openPage();
  assert.deepEqual(p.transport.calls.map((c) => `${c.method} ${c.path}`), [
    "GET /api/app-info",
    "GET /api/engine/status",
    "GET /api/automations",
    "GET /api/stats",
    "GET /api/stats/claims?limit=10",
    "GET /api/settings",
    "GET /api/device-controls",
    "GET /api/updates/status",
  ]);
  const button = p.$("#engine-toggle-btn");
  assert.equal(button.disabled, false);
  assert.equal(button.textContent.trim(), "Start automation");
  assert.equal(p.text("app-version"), "\u2026");
  assert.equal(p.text("ws-label"), "Offline");
  assert.ok(p.$("#brand-mark svg"));
  assert.deepEqual(p.clock.pending().map((t) => [t.at - p.clock.now, t.every]), [
    [1000, 1000], [1200, 0], [3000, 3000], [5000, 5000], [10000, 10000], [21600000, 21600000],
  ]);
  // The polls read again on their periods.
  const count = (path) => p.transport.calls.filter((c) => c.path === path).length;
  p.clock.advance(10000);
  assert.equal(count("/api/engine/status"), 3);
  assert.equal(count("/api/stats"), 2);
  p.close();
});

test("version and connection in the header", async () => {
  const p = await openPage();
  p.transport.answer("GET", "/api/app-info", { ...loadRecord("app_info"), version: "1.31.0.0", display: "v1.31.0.0" });
  await settle();
  assert.equal(p.text("app-version"), "v1.31.0.0");
  assert.equal(p.text("rail-build"), "build 1.31.0.0 \u00b7 local");
  p.eval("applyAppInfo({ version: '2.0' })");
  assert.equal(p.text("app-version"), "v2.0");
  p.eval("applyAppInfo('nonsense'); applyAppInfo([1])");
  assert.equal(p.eval("shellState.appInfo.version"), "2.0");
  assert.equal(p.eval("shellState.appInfo.name"), "Mavrikon");

  p.transport.open();
  assert.equal(p.text("ws-label"), "Connected");
  assert.equal(p.$("#ws-indicator").className, "pill pill-ok");
  assert.equal(p.$("#ws-dot").classList.contains("connected"), true);
  assert.equal(p.eval("logState.entries[0].message"), "Connected to backend");
  assert.equal(p.eval("logState.entries[0].activity.title"), "Mavrikon Connected");

  // A failed subscription: offline for good, said once in the log.
  const q = await openPage();
  q.transport.failEvents(new Error("The shell's event interface is not available; events will not be received."));
  q.transport.failEvents(new Error("again"));
  assert.equal(q.text("ws-label"), "Offline");
  assert.equal(q.$("#ws-indicator").className, "pill pill-danger");
  assert.deepEqual(q.json("logState.entries.map((e) => e.message)"), [
    "Live events unavailable: The shell's event interface is not available; events will not be received.",
  ]);
  p.close();
  q.close();
});

test("engine button: start, refusal, failure, warning, stop", async () => {
  const p = await openPage();
  const click = () => p.$("#engine-toggle-btn").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  const header = () => [p.text("engine-badge-text"), p.$("#engine-badge").className, p.$("#engine-toggle-btn").className, p.$("#engine-toggle-btn").textContent.trim()];

  click();
  assert.deepEqual(header(), ["Starting", "pill pill-warn", "btn btn-danger", "Stop automation"]);
  p.transport.answer("POST", "/api/engine/start", { ...loadRecord("engine.start"), ok: false, error: "Engine lock failed" });
  await settle();
  assert.deepEqual(header(), ["Stopped", "pill pill-muted", "btn btn-primary", "Start automation"]);
  assert.equal(p.eval("logState.entries[0].message"), "Automation blocked: Engine lock failed");
  assert.equal(p.eval("logState.entries[0].severity"), "error");

  click();
  p.transport.fail("POST", "/api/engine/start", "Background task failed: boom");
  await settle();
  assert.equal(p.text("engine-badge-text"), "Stopped");
  assert.equal(p.eval("logState.entries[0].message"), "Automation command failed: Background task failed: boom");

  // Started, with the wanted state not stored: logged, and the status read 350 ms later.
  click();
  p.transport.answer("POST", "/api/engine/start", {
    ...loadRecord("engine.start"),
    warning: { code: "engine_state_persist_failed", message: "disk I/O error" },
  });
  await settle();
  assert.equal(p.eval("logState.entries[0].message"), "Automation state not saved: disk I/O error");
  const reads = () => p.transport.waiting("GET", "/api/engine/status").length;
  const before = reads();
  p.clock.advance(349);
  assert.equal(reads(), before);
  p.clock.advance(1);
  assert.equal(reads(), before + 1);
  p.transport.answer("GET", "/api/engine/status", { ...loadRecord("engine.status.running"), uptime_seconds: 3, tick_count: 9 }, before);
  await settle();
  assert.deepEqual(header(), ["Running", "pill pill-ok", "btn btn-danger", "Stop automation"]);
  assert.equal(p.eval("shellState.engineStatusSnapshot.tick_count"), 9);

  click();
  assert.equal(p.transport.waiting("POST", "/api/engine/stop").length, 1);
  p.close();
});

test("automation loads answered in reverse: only the newest applies", async () => {
  const p = await openPage();
  p.eval("fetchAutomations(); fetchAutomations()");
  const loads = p.transport.waiting("GET", "/api/automations");
  assert.equal(loads.length, 3);
  loads[2].answer([automation("static_gem", true), automation("claim_daily_gems", true)]);
  await settle();
  loads[1].answer([automation("moving_gem", false)]);
  loads[0].answer("not a list");
  await settle();
  assert.deepEqual(p.json("shellState.automationsSnapshot.map((a) => a.name)"), ["static_gem", "claim_daily_gems"]);
  p.eval("fetchAutomations()");
  p.transport.answer("GET", "/api/automations", { not: "a list" });
  await settle();
  assert.equal(p.eval("shellState.automationsSnapshot.length"), 0);
  p.close();
});

test("claims: merged newest first, one per key, ten kept; replaced after a restore", async () => {
  const p = await openPage();
  const [stored] = loadRecord("claims.recorded");
  const claim = (id, second, extra) =>
    Object.assign({ ...stored, id, automation_name: "static_gem", gem_amount: 1, timestamp: `2026-03-14T10:00:${String(second).padStart(2, "0")}.000Z` }, extra);
  p.transport.answer("GET", "/api/stats/claims?limit=10", [claim(3, 3), claim(2, 2), claim(1, 1)]);
  await settle();
  // A live claim already held, and later pages overlapping the held ones.
  p.transport.emit(eventVariant("claim", { automation: "static_gem", claim_id: 4, gem_amount: 1, timestamp: "2026-03-14T10:00:04.000Z" }));
  p.eval("fetchClaims()");
  p.transport.answer("GET", "/api/stats/claims?limit=10", [claim(4, 4), claim(3, 3)]);
  await settle();
  assert.deepEqual(p.json("shellState.claimsSnapshot.map((c) => c.id ?? c.claim_id)"), [4, 3, 2, 1]);
  assert.equal(p.eval("shellState.claimsSnapshot[0].id"), 4); // the stored copy comes first on a tie
  p.eval("fetchClaims()");
  p.transport.answer("GET", "/api/stats/claims?limit=10", Array.from({ length: 10 }, (_, i) => claim(20 + i, 20 + i)));
  await settle();
  assert.deepEqual(p.json("shellState.claimsSnapshot.map((c) => c.id)"), [29, 28, 27, 26, 25, 24, 23, 22, 21, 20]);
  assert.equal(p.eval("shellState.claimsFetchState"), "ready");

  p.eval("fetchClaims({ replace: true })");
  p.transport.answer("GET", "/api/stats/claims?limit=10", [claim(2, 2)]);
  await settle();
  assert.deepEqual(p.json("shellState.claimsSnapshot.map((c) => c.id)"), [2]);

  p.eval("fetchClaims()");
  p.transport.fail("GET", "/api/stats/claims?limit=10", "database is locked");
  await settle();
  assert.equal(p.eval("shellState.claimsFetchState"), "error");
  assert.deepEqual(p.json("shellState.claimsSnapshot.map((c) => c.id)"), [2]);
  assert.ok(p.warnings.some((w) => w.startsWith("Failed to fetch claims:")));
  p.close();
});

test("statistics, settings and engine status loaders keep the last good record", async () => {
  const p = await openPage();
  p.transport.answer("GET", "/api/stats", null);
  await settle();
  assert.deepEqual(p.json("shellState.statsSnapshot"), {});
  assert.equal(p.eval("shellState.statsFetchState"), "ready");
  p.eval("fetchStats()");
  p.transport.fail("GET", "/api/stats", "boom");
  await settle();
  assert.equal(p.eval("shellState.statsFetchState"), "error");

  // A different device forgets the game profile; the same one does not.
  p.eval("window.__invalidated = 0; invalidateGameProfile = () => window.__invalidated++");
  p.transport.answer("GET", "/api/settings", { ...loadRecord("settings"), adb_device: "emulator-5554", dry_run: false });
  await settle();
  assert.equal(p.window.__invalidated, 1);
  assert.equal(p.eval("shellState.settingsLoaded"), true);
  p.eval("fetchSettings()");
  p.transport.answer("GET", "/api/settings", { ...loadRecord("settings"), adb_device: "emulator-5554", dry_run: true });
  await settle();
  assert.equal(p.window.__invalidated, 1);
  assert.equal(p.eval("shellState.settingsSnapshot.dry_run"), true);
  p.eval("fetchSettings()");
  p.transport.fail("GET", "/api/settings", "boom");
  await settle();
  assert.equal(p.eval("shellState.settingsSnapshot.dry_run"), true);

  // Engine status: a status-only automation refresh once the list is known.
  p.transport.answer("GET", "/api/automations", [automation("static_gem", true)]);
  await settle();
  p.transport.answer("GET", "/api/engine/status", loadRecord("engine.status.stopped"));
  await settle();
  assert.equal(p.transport.waiting("GET", "/api/automations").length, 1);
  p.close();
});

test("the rail: sections, active route, badges and footer counts", async () => {
  const p = await openPage();
  p.transport.answer("GET", "/api/automations", [
    automation("static_gem", true),
    automation("moving_gem", false),
    automation("farm_nuke", true),
    automation("farm_demon_mode", false),
    automation("claim_daily_gems", true),
    automation("brand_new", true),
  ]);
  await settle();
  assert.deepEqual(p.$$(".rail-section").map((s) => s.textContent), ["Main", "Account", "System"]);
  assert.deepEqual(p.$$(".rail-item").map((b) => b.getAttribute("data-route")), [
    "dashboard", "controls", "automations", "upgrades", "claims", "quests", "profile", "paths", "onboarding", "settings", "log", "support",
  ]);
  // Each entry is told apart by its own picture, never one another entry has.
  const pictures = p.$$(".rail-item svg").map((svg) => svg.innerHTML);
  assert.equal(pictures.length, 12);
  assert.equal(new Set(pictures).size, pictures.length, "two rail entries share an icon");
  const badge = (route) => {
    const b = p.$(`.rail-item[data-route="${route}"] .rail-badge`);
    return b ? b.textContent : null;
  };
  // static_gem, moving_gem and the unlisted one; none for upgrades.
  assert.deepEqual([badge("automations"), badge("upgrades"), badge("claims"), badge("quests"), badge("dashboard")], ["3", null, "1", "2", null]);
  assert.deepEqual(p.$$(".rail-footer > div").map((d) => d.textContent), [
    "build \u2026 \u00b7 local",
    "2 automations enabled",
    "1 quest enabled",
    "4 enabled in total",
  ]);
  const active = p.$$(".rail-item.active");
  assert.equal(active.length, 1);
  assert.equal(active[0].getAttribute("aria-current"), "page");
  assert.equal(active[0].getAttribute("title"), "Dashboard");

  p.$('.rail-item[data-route="log"] .rail-text').dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.equal(p.eval("shellState.activeRoute"), "log");
  assert.equal(p.window.localStorage.getItem("mavrikon.activeRoute"), "log");
  assert.equal(p.document.activeElement.id, "view-root");
  assert.equal(p.$(".rail-item.active").getAttribute("data-route"), "log");
  assert.ok(p.$("#activity-log"));
  p.close();
});

test("action dispatch: the first click handler only; change and input go to the top", async () => {
  const p = await openPage();
  p.eval(`window.__ran = [];
    UI_ACTIONS.click["outer"] = () => window.__ran.push("outer");
    UI_ACTIONS.click["inner"] = () => window.__ran.push("inner");
    UI_ACTIONS.input["field"] = () => window.__ran.push("field");
    UI_ACTIONS.input["form"] = () => window.__ran.push("form");
    UI_ACTIONS.submit["send"] = (el, e) => { e.preventDefault(); window.__ran.push("send"); };`);
  const root = p.document.createElement("div");
  root.innerHTML =
    '<div data-action="outer"><span data-action="no-such"><button data-action="inner"><b>text</b></button></span><i id="plain">x</i></div>' +
    '<form data-action="form"><div data-action="nothing"><input id="f" data-action="field"></div></form>' +
    '<form data-action="send" id="s"><button>go</button></form>';
  p.document.body.appendChild(root);
  const ran = () => p.json("window.__ran.splice(0)");
  p.$("b").firstChild.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.deepEqual(ran(), ["inner"]);
  p.$("#plain").dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.deepEqual(ran(), ["outer"]);
  p.$("#f").dispatchEvent(new p.window.Event("input", { bubbles: true }));
  assert.deepEqual(ran(), ["field", "form"]);
  // change has no row for these: nothing runs
  p.$("#f").dispatchEvent(new p.window.Event("change", { bubbles: true }));
  assert.deepEqual(ran(), []);
  p.$("#s").dispatchEvent(new p.window.Event("submit", { bubbles: true, cancelable: true }));
  assert.deepEqual(ran(), ["send"]);
  p.close();
});

test("handler failures and unexpected errors reach the log once per text", async () => {
  const p = await openPage();
  p.eval(`UI_ACTIONS.click["throws"] = () => { throw new Error("bad input"); };
    UI_ACTIONS.click["rejects"] = () => Promise.reject("Engine lock failed");`);
  const button = p.document.createElement("button");
  p.document.body.appendChild(button);
  const messages = () => p.json("logState.entries.map((e) => e.message)");
  const n = messages().length;
  for (const name of ["throws", "throws", "rejects"]) {
    button.setAttribute("data-action", name);
    button.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
    await settle();
  }
  assert.deepEqual(messages().slice(0, messages().length - n), [
    'Action "rejects" failed: Engine lock failed',
    'Action "throws" failed: bad input',
  ]);
  assert.ok(p.warnings.some((w) => w.startsWith('UI action "throws" failed:')));

  p.eval("reportUnexpectedError('x'.repeat(500))");
  assert.equal(p.eval("logState.entries[0].message.length"), 400);
  p.eval("reportUnexpectedError(''); reportUnexpectedError('')");
  assert.equal(p.eval("logState.entries.filter((e) => e.message === 'Unexpected error').length"), 1);

  // The memory of texts is bounded: the oldest text may be logged again.
  p.eval("for (let i = 0; i < 200; i++) reportUnexpectedError('distinct ' + i)");
  assert.equal(p.eval("shellState.reportedErrorTexts.length"), 200);
  const before = p.eval("logState.entrySequence");
  p.eval("reportUnexpectedError('distinct 199')");
  assert.equal(p.eval("logState.entrySequence"), before);
  p.eval(`reportUnexpectedError('Action "rejects" failed: Engine lock failed')`);
  assert.equal(p.eval("logState.entrySequence"), before + 1);

  // Uncaught errors and unhandled rejections of the page.
  const ev = new p.window.ErrorEvent("error", { message: "x is not defined", error: new p.window.Error("x is not defined") });
  p.window.dispatchEvent(ev);
  assert.equal(p.eval("logState.entries[0].message"), "Unexpected error: x is not defined");
  const rejection = new p.window.Event("unhandledrejection");
  rejection.reason = { code: "busy" };
  p.window.dispatchEvent(rejection);
  assert.equal(p.eval("logState.entries[0].message"), 'Unhandled promise rejection: {"code":"busy"}');
  const bare = new p.window.Event("unhandledrejection");
  p.window.dispatchEvent(bare);
  assert.equal(p.eval("logState.entries[0].message"), "Unhandled promise rejection: unknown reason");
  p.close();
});
