// Dotted names such as the game's package break only after a dot wherever the window shows
// them: the device panel, the settings help, the dashboard's notices and feed, the support
// status and diagnostics, and the setup rows. The text itself reads the same.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle, eventVariant } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

const GAME = "com.example.thetower";
const WRAPPED = '<span class="package-name">com.<wbr>example.<wbr>thetower</span>';

test("the markup: each dotted name whole in its span with a break chance after every dot, the rest escaped", async () => {
  const p = await openPage();
  const cases = [
    [GAME, WRAPPED],
    [`Usually ${GAME}.`, `Usually ${WRAPPED}.`],
    ["<b>com.a_1.B2</b> & more", '&lt;b&gt;<span class="package-name">com.<wbr>a_1.<wbr>B2</span>&lt;/b&gt; &amp; more'],
    ["/sdcard/Android/data/com.x.y/files", '/sdcard/Android/data/<span class="package-name">com.<wbr>x.<wbr>y</span>/files'],
    // Addresses, versions and plain words are no dotted names.
    ["192.168.7.2:5555 v3.3.4 3.3.4", "192.168.7.2:5555 v3.3.4 3.3.4"],
    ["no dots here", "no dots here"],
    ["", ""],
    [null, ""],
  ];
  for (const [text, html] of cases) assert.equal(p.json(`dottedNamesHtml(${JSON.stringify(text)})`), html, String(text));
  p.close();
});

test("every place that shows the game's package keeps it whole between dots", async () => {
  const settings = { ...loadRecord("settings"), adb_device: "SIM0001", app_package: GAME };
  const p = await openPage({ answers: { "GET /api/settings": settings, "GET /api/device-controls": [] } });
  p.transport.open();
  await settle();
  // Where the name shows, and the text the player reads there.
  const places = [
    ["controls", "#device-subtitle", `SIM0001 \u00b7 ${GAME}`],
    ["settings", "#gs-app_package-help", "Android package to open and monitor. Usually com.TechTreeGames.TheTower."],
    ["support", "#diagnostics-summary", null],
  ];
  for (const [route, selector, text] of places) {
    p.eval(`setRoute(${JSON.stringify(route)})`);
    await settle();
    const el = p.$(selector);
    assert.ok(el, selector);
    const names = [...el.querySelectorAll(".package-name")];
    assert.ok(names.length > 0, `${route}: ${el.innerHTML}`);
    for (const name of names) {
      const parts = name.textContent.split(".");
      assert.equal(name.querySelectorAll("wbr").length, parts.length - 1, name.innerHTML);
    }
    if (text !== null) assert.equal(el.textContent, text, route);
  }
  assert.match(p.text("diagnostics-summary"), new RegExp(`package=${GAME.replace(/\./g, "\\.")}`));

  // The dashboard: a phone problem in its notice and in the feed.
  p.eval("setRoute('dashboard')");
  p.eval("fetchEngineStatus()");
  p.transport.answer("GET", "/api/engine/status", { ...loadRecord("engine.status.running"), device_problem: `${GAME} is not installed on SIM0001` });
  await settle();
  const notice = p.$("#dashboard-device-notice");
  assert.equal(notice.hidden, false);
  assert.ok(notice.textContent.endsWith(`\n${GAME} is not installed on SIM0001`), notice.textContent);
  assert.ok(notice.innerHTML.includes(WRAPPED), notice.innerHTML);
  // The phone's own words reach the feed as the entry's detail.
  p.transport.emit(eventVariant("engine_started", { event: "device_unavailable", error: `${GAME} did not come to the front` }));
  await settle();
  const details = p.$$(".activity-detail").map((d) => d.innerHTML);
  assert.ok(details.some((d) => d.includes(WRAPPED)), details.join("\n"));
  p.close();
});

test("the setup rows keep a package in the core's reason whole between dots", async () => {
  const p = await openPage({ storage: { "mavrikon.activeRoute": "onboarding" } });
  p.eval(`setupState.checkSnapshot = Object.assign({}, setupState.checkSnapshot, { contextKey: setupContextKey(), errors: { game: "Configured game not found: ${GAME}" } }); renderOnboardingIfActive()`);
  await settle();
  const rows = p.$$(".setup-row").map((r) => r.innerHTML);
  assert.ok(rows.length > 0);
  assert.ok(rows.some((r) => r.includes(WRAPPED)), rows.join("\n"));
  // Whatever the row says, no package text is left bare in it.
  for (const row of rows) assert.doesNotMatch(row.replace(/<span class="package-name">.*?<\/span>/g, ""), /com\.example/);
  p.close();
});
