// The dashboard: statistics, the current session, the automation preview, the recent
// activity list with its claims, and Refresh.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle, eventFixture, eventVariant } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

const STAT_IDS = ["stat-24h-gems", "stat-total-gems", "stat-total", "stat-24h", "stat-static", "stat-moving"];
const stats = (p) => Object.fromEntries(STAT_IDS.map((id) => [id, p.text(id)]));

test("statistics: before the first answer, an empty answer, grouped figures and a failed refresh", async () => {
  const p = await openPage();
  assert.deepEqual(Object.values(stats(p)), Array(6).fill("\u2014"));
  assert.equal(p.$("#dashboard-stats-notice").hidden, true);
  // A failed first load keeps the dashes and says so.
  p.transport.fail("GET", "/api/stats", new Error("down"));
  await settle();
  assert.deepEqual(Object.values(stats(p)), Array(6).fill("\u2014"));
  assert.equal(p.text("dashboard-stats-notice"), "Could not refresh totals. Showing the last available values.");

  p.eval("fetchStats()");
  p.transport.answer("GET", "/api/stats", {});
  await settle();
  assert.deepEqual(stats(p), {
    "stat-24h-gems": "0", "stat-total-gems": "0", "stat-total": "0", "stat-24h": "0", "stat-static": "0 \u00b7 0", "stat-moving": "0 \u00b7 0",
  });
  assert.equal(p.$("#dashboard-stats-notice").hidden, true);

  p.eval("fetchStats()");
  p.transport.answer("GET", "/api/stats", {
    ...loadRecord("stats.recorded"),
    last_24h_gems: 5120, total_gems: 98765, total_claims: 4321, last_24h: 77,
    per_automation: { static_gem: 1234, moving_gem: 3 }, per_automation_gems: { static_gem: 7404 },
  });
  await settle();
  const good = {
    "stat-24h-gems": "5,120", "stat-total-gems": "98,765", "stat-total": "4,321", "stat-24h": "77", "stat-static": "1,234 \u00b7 7,404", "stat-moving": "3 \u00b7 0",
  };
  assert.deepEqual(stats(p), good);
  assert.equal(p.$("#stat-total").parentElement.textContent, "4,321 total claims");

  // A failed refresh keeps the numbers; the next good one hides the notice.
  p.eval("fetchStats()");
  p.transport.fail("GET", "/api/stats", new Error("down"));
  await settle();
  assert.deepEqual(stats(p), good);
  assert.equal(p.$("#dashboard-stats-notice").hidden, false);
  // Leaving and coming back draws the held numbers at once.
  p.eval("setRoute('log'); setRoute('dashboard')");
  assert.deepEqual(stats(p), good);
  assert.equal(p.$("#dashboard-stats-notice").hidden, false);
  p.eval("fetchStats()");
  p.transport.answer("GET", "/api/stats", { ...loadRecord("stats"), total_gems: 1 });
  await settle();
  assert.equal(p.$("#dashboard-stats-notice").hidden, true);
  assert.equal(p.text("stat-total-gems"), "1");
  p.close();
});

test("current session: connection, engine state, readings, device and the Nuke Fleet line", async () => {
  const p = await openPage();
  const pill = () => [p.$("#dashboard-engine-pill").className, p.text("dashboard-engine-pill")];
  assert.deepEqual(pill(), ["pill pill-warn", "Connecting"]);
  assert.deepEqual(["stat-wave", "stat-tier", "dashboard-uptime", "dashboard-helpers", "dashboard-device"].map((id) => p.text(id)),
    ["\u2014", "\u2014", "00:00:00", "\u2014", "No device selected"]);
  const running = loadRecord("engine.status.running");
  p.transport.answer("GET", "/api/engine/status", {
    ...running, uptime_seconds: 3725, battle: { ...running.battle, current_wave: 0, current_tier: 7, wave_ocr_error: null }, next_nuke_wave: 12500,
  });
  await settle();
  assert.deepEqual(pill(), ["pill pill-warn", "Connecting"], "connecting wins while the events are down");
  assert.ok(p.$("#dashboard-engine-pill > .pill-dot:first-child"));
  assert.deepEqual([p.text("stat-wave"), p.text("stat-tier"), p.text("dashboard-uptime")], ["0", "7", "01:02:05"]);
  p.transport.open();
  assert.deepEqual(pill(), ["pill pill-ok", "Running"]);

  // The preview: "—" for an empty list, the count otherwise; the Nuke line only with nuke_fleet on.
  const foot = () => [p.$("#dashboard-session-foot").hidden, p.text("dashboard-session-foot")];
  assert.deepEqual(foot(), [true, ""]);
  const listed = loadRecord("automations.list");
  const automation = (name, enabled) => ({ ...listed.find((a) => a.name === name), enabled });
  p.transport.answer("GET", "/api/automations", [automation("nuke_fleet", true), automation("static_gem", false)]);
  await settle();
  assert.equal(p.text("dashboard-helpers"), "1");
  assert.deepEqual(foot(), [false, "Next Nuke Fleet activation \u00b7 Wave 12,500"]);
  p.eval("shellState.automationsSnapshot[0].enabled = false; renderDashboardAutomationPreview()");
  assert.equal(p.text("dashboard-helpers"), "0");
  assert.deepEqual(foot(), [true, ""]);
  p.eval("shellState.automationsSnapshot[0].enabled = true; shellState.engineStatusSnapshot.next_nuke_wave = null; renderDashboardAutomationPreview()");
  assert.deepEqual(foot(), [true, ""]);

  // A reading error of the wave tracker shows the notice.
  assert.equal(p.$("#wave-ocr-notice").hidden, true);
  p.eval("setEngineStatus(true, { battle: { current_wave: 120, wave_ocr_error: 'tesseract missing' } })");
  assert.equal(p.text("wave-ocr-notice"), "Wave and tier readings are temporarily unavailable. See Support for details.");
  assert.equal(p.$("#wave-ocr-notice").hidden, false);
  // Between two reads the uptime counts on every second from the last one read.
  p.eval("setEngineStatus(true, { uptime_seconds: 2 })");
  assert.equal(p.text("dashboard-uptime"), "00:00:02");
  p.clock.advance(3000);
  await settle();
  assert.equal(p.text("dashboard-uptime"), "00:00:05");
  p.eval("setEngineStatus(true, { uptime_seconds: 12 })");
  assert.equal(p.text("dashboard-uptime"), "00:00:12");
  p.transport.emit(eventFixture("engine_stopped"));
  assert.deepEqual(pill(), ["pill pill-muted", "Stopped"]);
  assert.equal(p.text("dashboard-uptime"), "00:00:00");
  p.clock.advance(2000);
  await settle();
  assert.equal(p.text("dashboard-uptime"), "00:00:00", "stopped, it stays");

  // The device: the listed model with blanks, else the serial itself, else none.
  const device = (serial, devices) => {
    p.eval(`shellState.settingsSnapshot = { adb_device: ${JSON.stringify(serial)} }; devicesState.discoverySnapshot = ${JSON.stringify({ devices })}; renderDashboardHeaderStatus()`);
    return p.text("dashboard-device");
  };
  assert.equal(device("R5CT", [{ serial: "other", model: "X" }, { serial: "R5CT", model: "SM_S911B_big" }]), "SM S911B big");
  assert.equal(device("R5CT", [{ serial: "R5CT" }]), "R5CT");
  assert.equal(device("emulator-5554", []), "emulator-5554");
  assert.equal(device("", [{ serial: "", model: "ghost" }]), "No device selected");
  p.close();
});

test("current session: a phone picked by automatic choice is named, a chosen one is not read for", async () => {
  const p = await openPage();
  p.transport.open();
  p.transport.answer("GET", "/api/settings", { ...loadRecord("settings"), adb_device: "", "onboarding.skipped": true });
  await settle();
  // The dashboard asks the core which phone the device link took, and names it.
  const reads = p.transport.waiting("POST", "/api/device-controls/device_status");
  assert.equal(reads.length, 1);
  p.transport.answer("POST", "/api/device-controls/device_status", loadRecord("device_controls.device_status.automatic"));
  await settle();
  assert.equal(p.text("dashboard-device"), "Sim Phone");
  // No phone the link would take: none is named.
  p.eval("deviceState.statusSnapshot = { ok: false, connected: false, configured_device: '', selected_device: null }; renderDashboardHeaderStatus()");
  assert.equal(p.text("dashboard-device"), "No device selected");
  // A record read for a chosen device does not name a phone for the automatic choice.
  p.eval("deviceState.statusSnapshot = { ...deviceState.statusSnapshot, ok: true, connected: true, configured_device: 'R5CT', selected_device: 'R5CT' }; renderDashboardHeaderStatus()");
  assert.equal(p.text("dashboard-device"), "No device selected");
  p.close();

  // A device set in Settings is named as set; nothing is read for it.
  const q = await openPage();
  q.transport.open();
  q.transport.answer("GET", "/api/settings", { ...loadRecord("settings"), adb_device: "SIM0001", "onboarding.skipped": true });
  await settle();
  assert.equal(q.text("dashboard-device"), "SIM0001");
  assert.equal(q.transport.waiting("POST", "/api/device-controls/device_status").length, 0);
  q.close();
});

test("recent activity: claims once per key, previews without a row, ten held, empty states", async () => {
  const p = await openPage();
  const rows = () => p.$$("#claims-feed .activity-item").map((li) => li.querySelector(".activity-title").textContent);
  const empty = () => p.$("#claims-feed .empty-state").textContent;
  assert.equal(empty(), "Loading recent activity\u2026");
  p.eval("setDashboardActivityFilter('rewards')");
  assert.equal(empty(), "No recent activity in this category.");
  p.eval("setDashboardActivityFilter('attention')");
  assert.equal(empty(), "All clear. No recent issues need your attention.");
  p.eval("setDashboardActivityFilter('all')");
  p.transport.answer("GET", "/api/stats/claims?limit=10", []);
  await settle();
  assert.equal(empty(), "Your next reward or session update will appear here.");

  // A live claim and the same one read back from the store: one row.
  p.transport.emit(eventVariant("claim", { automation: "static_gem", gem_amount: 6, claim_id: 41, timestamp: "2026-03-14T11:59:00.000Z" }));
  assert.deepEqual(rows(), ["Static Gem Claimed"]);
  assert.equal(p.$("#claims-feed .activity-amount").textContent.trim(), "+6  gems");
  p.eval("fetchClaims()");
  const [stored] = loadRecord("claims.recorded");
  p.transport.answer("GET", "/api/stats/claims?limit=10", [
    { ...stored, id: 41, automation_name: "static_gem", gem_amount: 6, timestamp: "2026-03-14T11:59:00.000Z" },
    { ...stored, id: 40, automation_name: "moving_gem", gem_amount: 2, dry_run: true, timestamp: "2026-03-14T11:58:00.000Z" },
  ]);
  await settle();
  assert.deepEqual(rows(), ["Static Gem Claimed"], "the preview claim is held but shows no row");
  assert.equal(p.eval("shellState.claimsSnapshot.length"), 2);
  assert.equal(p.$("#claims-feed .activity-list").getAttribute("aria-label"), "Recent activity");

  // Eleven different live claims: the ten newest stay, the newest first.
  for (let i = 0; i < 11; i += 1) {
    p.transport.emit(eventVariant("claim", { automation: "moving_gem", gem_amount: 1, claim_id: 100 + i, timestamp: undefined }));
  }
  assert.deepEqual(p.json("shellState.claimsSnapshot.map((c) => c.claim_id)"), [110, 109, 108, 107, 106, 105, 104, 103, 102, 101]);
  // A failed claims load keeps them and says so.
  p.eval("fetchClaims()");
  p.transport.fail("GET", "/api/stats/claims?limit=10", new Error("locked"));
  await settle();
  assert.equal(p.text("dashboard-activity-notice"), "Could not refresh saved claims. Showing the activity already available.");
  assert.equal(p.eval("shellState.claimsSnapshot.length"), 10);
  p.eval("renderClaims('nonsense')");
  assert.deepEqual(p.json("shellState.claimsSnapshot"), []);
  p.close();
});

test("view markup: filter, log link and the held filter on return", async () => {
  const p = await openPage();
  const filter = p.$("#dashboard-activity-filter");
  assert.deepEqual(Array.from(filter.options).map((o) => [o.value, o.textContent]),
    [["all", "All activity"], ["rewards", "Rewards"], ["automation", "Automations"], ["attention", "Needs attention"]]);
  filter.value = "attention";
  filter.dispatchEvent(new p.window.Event("change", { bubbles: true }));
  assert.equal(p.eval("feedState.activityFilter"), "attention");
  p.click = (el) => el.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  p.click(p.$('.dashboard-activity-actions [data-action="set-route"]'));
  assert.equal(p.eval("shellState.activeRoute"), "log");
  p.eval("setRoute('dashboard')");
  assert.equal(p.$("#dashboard-activity-filter").value, "attention");
  assert.equal(p.$(".dashboard-stat-primary .stat-value").classList.contains("accent"), true);
  assert.equal(p.$(".dashboard-stat-icon").getAttribute("aria-hidden"), "true");
  p.close();
});

test("Refresh stays disabled until its three loads have settled", async () => {
  const p = await openPage();
  const calls = () => p.transport.calls.map((c) => `${c.method} ${c.path}`);
  const before = calls().length;
  const button = p.$("#dashboard-refresh");
  button.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
  assert.equal(button.disabled, true);
  assert.deepEqual(calls().slice(before), ["GET /api/engine/status", "GET /api/stats", "GET /api/stats/claims?limit=10"]);
  p.transport.fail("GET", "/api/stats", new Error("down"), 1);
  p.transport.answer("GET", "/api/stats/claims?limit=10", [], 1);
  await settle();
  assert.equal(button.disabled, true, "one load still out");
  p.transport.fail("GET", "/api/engine/status", new Error("down"), 1);
  await settle();
  assert.equal(button.disabled, false, "enabled again even though loads failed");
  p.close();
});
