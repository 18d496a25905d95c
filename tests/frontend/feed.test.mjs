// Engine events and claims as activity entries, and what each event changes in the page.
import test, { after } from "node:test";
import assert from "node:assert/strict";
import { openPage, settle, eventFixture, eventFixtureKinds, eventVariant } from "./support/page.mjs";
import { loadRecord, recordNames } from "./support/records.mjs";

const page = await openPage();
const describe = (payload) => {
  page.window.__payload = JSON.parse(JSON.stringify(payload));
  const entry = page.eval("describeActivityEvent(window.__payload)");
  return entry ? JSON.parse(JSON.stringify(entry)) : null;
};
const pick = (entry, keys) => (entry ? Object.fromEntries(keys.map((k) => [k, entry[k]])) : null);
const KEYS = ["title", "detail", "icon", "tone", "category", "severity", "source", "dashboard"];
const row = (title, detail, icon, tone, category, severity, source, dashboard = true) => ({
  title, detail, icon, tone, category, severity, source, dashboard,
});

// Every kind the core sends, as the core wrote it, and the entry it makes (null: none).
const EXPECTED = {
  claim: row("Weekly Gems Claimed", "50 gems collected", "gem", "success", "rewards", "info", "rewards"),
  engine_started: row("Automation started", "Your enabled automations are watching the game.", "play", "info", "session", "info", "engine"),
  engine_stopped: row("Automation stopped", "Your settings are saved for the next session.", "stop", "info", "session", "info", "engine"),
  // The phone locked out at the start, then unlocked: the engine's words are the detail.
  device_unavailable: row("Phone Not Reachable", "Device SIM0001 is unauthorized. Unlock the phone and accept the USB debugging authorization prompt.", "device", "warning", "session", "warn", "device"),
  device_available: row("Phone Connected Again", "Your enabled automations are watching the game again.", "device", "info", "session", "info", "device"),
  automation_toggled: row("Claim Daily Gems Enabled", "", "bolt", "info", "automation", "info", "settings"),
  automation_settings_updated: row("Static Gem Settings Saved", "", "gear", "info", "automation", "info", "settings"),
  // Inputs the device link took are not reported.
  workshop_action: null,
  // A purchase the panel did not confirm yet: buying goes on.
  workshop_recovery: null,
  workshop_purchase_confirmed: row("Damage Purchased", "Attack upgrades", "gear", "success", "automation", "info", "upgrades"),
  // The device link refused an input taken on a screen that has moved since.
  daily_gems_action: row("Daily Gems Needs Attention", "Waiting for the game screen to settle before continuing.", "warn", "warning", "automation", "warn", "automation"),
  daily_gems_recovery: row("Daily Gems Is Recovering", "Waiting for the game screen to settle before continuing.", "refresh", "warning", "automation", "warn", "automation"),
  weekly_gems_action: null,
  weekly_gems_recovery: row("Weekly Gems Is Recovering", "Sign in on the reward website to continue.", "refresh", "warning", "automation", "warn", "automation"),
  weekly_gems_preview: row("Weekly Gift Preview Ready", "The free gift is available and has been left unclaimed.", "gem", "info", "automation", "info", "automation", false),
  missions_action: row("Daily Missions Needs Attention", "Waiting for the game screen to settle before continuing.", "warn", "warning", "automation", "warn", "automation"),
  missions_recovery: row("Daily Missions Is Recovering", "Waiting for the game screen to settle before continuing.", "refresh", "warning", "automation", "warn", "automation"),
  missions_reward_confirmed: row("Daily Mission Claimed", "5 of 35 missions completed this week", "gem", "success", "rewards", "info", "rewards"),
  event_medals_action: row("Event Medals Needs Attention", "Waiting for the game screen to settle before continuing.", "warn", "warning", "automation", "warn", "automation"),
  event_medals_recovery: row("Event Medals Is Recovering", "Waiting for the game screen to settle before continuing.", "refresh", "warning", "automation", "warn", "automation"),
  event_medals_reward_confirmed: row("Event Medals Claimed", "50 medals \u00b7 Tier 2 reward", "flag", "success", "rewards", "info", "rewards"),
  guild_rewards_action: row("Guild Rewards Needs Attention", "Waiting for the game screen to settle before continuing.", "warn", "warning", "automation", "warn", "automation"),
  guild_rewards_recovery: row("Guild Rewards Is Recovering", "Waiting for the game screen to settle before continuing.", "refresh", "warning", "automation", "warn", "automation"),
  guild_reward_confirmed: row("Guild Reward Claimed", "250-point contribution chest", "gem", "success", "rewards", "info", "rewards"),
  demon_mode_action: null,
  demon_mode_recovery: row("Demon Mode Is Recovering", "Waiting for the game screen to settle before continuing.", "refresh", "warning", "automation", "warn", "automation"),
  demon_mode_activation_confirmed: row("Demon Mode Activated", "", "bolt", "success", "automation", "info", "automation"),
  demon_mode_cycle_confirmed: row("Demon Mode Quest Cycle Completed", "1 cycle completed this session", "flag", "success", "automation", "info", "quests"),
  farm_nuke_action: null,
  farm_nuke_recovery: row("Farm Nuke Is Recovering", "Waiting for the game screen to settle before continuing.", "refresh", "warning", "automation", "warn", "automation"),
  farm_nuke_activation_confirmed: row("Nuke Activated", "", "bolt", "success", "automation", "info", "quests"),
  farm_nuke_cycle_confirmed: row("Farm Nuke cycle completed", "1 cycle completed this session", "flag", "success", "automation", "info", "quests"),
  nuke_fleet_fired: row("Nuke Fleet Activated", "Wave 2,495", "bolt", "success", "automation", "info", "automation"),
  // The phone dropped the connection: adb says "protocol fault".
  restart_failed: row("Restart Run Is Recovering", "Check the device connection. Mavrikon will try to reconnect.", "refresh", "warning", "automation", "warn", "automation"),
  // Neither its error nor its reason ("not_running") names a cause the player can act on.
  app_recovery: row("Game Recovery Needs Attention", "Waiting for the game screen to settle before continuing.", "device", "warning", "automation", "warn", "device"),
  app_keyguard_recovery: row("Device Unlock Requested", "App Watchdog is restoring access to the game.", "device", "info", "automation", "info", "device"),
  app_offline_dialog_recovery: row("Offline Reward Dialog Dismissed", "Returning to the game.", "device", "info", "automation", "info", "device"),
  app_resume_after_restart: row("Game Resume Requested", "Continuing the game after restart.", "play", "info", "automation", "info", "device"),
  app_resume_after_restart_timeout: row("Waiting to Resume the Game", "Open the game on your device if the resume screen is still visible.", "warn", "warning", "automation", "warn", "device"),
  update_status_changed: null,
};

test("every event kind the core sends has an expected entry", () => {
  assert.deepEqual(eventFixtureKinds(), Object.keys(EXPECTED).sort());
});

test("each payload the core sends becomes its activity entry", () => {
  for (const kind of eventFixtureKinds()) {
    assert.deepEqual(pick(describe(eventFixture(kind)), KEYS), EXPECTED[kind], kind);
  }
  // The engine's fault stop reads as any stop.
  assert.deepEqual(pick(describe(loadRecord("event.engine_stopped.fault")), KEYS), EXPECTED.engine_stopped);
});

// Each automation's claim as the core recorded it, and its title and detail.
const CLAIMS = {
  claim_weekly_gems: ["Weekly Gems Claimed", "50 gems collected"],
  restart_run: ["Run Restart Requested", "Starting the next run."],
  static_gem: ["Static Gem Claimed", "6 gems collected"],
};

test("each automation's claim reads as its own", () => {
  const names = recordNames().filter((n) => n.startsWith("event.claim."));
  assert.deepEqual(names.map((n) => n.slice("event.claim.".length)), Object.keys(CLAIMS).sort());
  for (const name of names) {
    const entry = describe(loadRecord(name));
    assert.deepEqual([entry.title, entry.detail], CLAIMS[name.slice("event.claim.".length)], name);
  }
});

test("variants of the payloads", () => {
  const base = eventVariant;
  const cases = [
    // claims
    [base("claim", { automation: "static_gem", gem_amount: 1 }), { title: "Static Gem Claimed", detail: "1 gem collected", amount: 1 }],
    [base("claim", { automation: "moving_gem", gem_amount: 0 }), { detail: "Reward collected", amount: undefined }],
    [base("claim", { automation: "moving_gem", gem_amount: null }), { detail: "Reward collected", amount: undefined }],
    [base("claim", { automation: "moving_gem", gem_amount: "many" }), { detail: "Reward collected", amount: undefined }],
    [base("claim", { automation: "moving_gem", gem_amount: 1500 }), { title: "Moving Gem Claimed", detail: "1,500 gems collected" }],
    [base("claim", { automation: undefined, automation_name: "claim_weekly_gems", gem_amount: 5 }), { title: "Weekly Gems Claimed" }],
    [base("claim", { automation: undefined, gem_type: "daily_gems", gem_amount: 5 }), { title: "Daily Gems Claimed" }],
    [base("claim", { automation: "somebody_else", gem_amount: 5 }), { title: "Reward Claimed" }],
    [base("claim", { automation: "restart_run", gem_type: "restart", gem_amount: 9 }),
      { title: "Run Restart Requested", detail: "Starting the next run.", icon: "refresh", category: "automation", source: "quests", amount: undefined }],
    [base("claim", { automation: "demon_mode" }), { title: "Demon Mode Activation Requested", detail: "Demon Mode activation was requested." }],
    [base("claim", { automation: "nuke_cycle" }), { title: "Farm Nuke cycle completed" }],
    [base("claim", { automation: "static_gem", gem_amount: 6, dry_run: true }),
      { title: "Reward Preview", detail: "Preview mode is on. No input was sent to the game.", tone: "info", dashboard: false, amount: undefined, icon: "gem", source: "rewards" }],
    // a preview step: reported, as a preview
    [base("farm_nuke_action", { dry_run: true }),
      { title: "Automation Preview", detail: "Preview mode is on. No input was sent to the game.", icon: "warn", tone: "info", severity: "info", dashboard: false }],
    // steps that worked are not reported
    [base("daily_gems_action", { ok: true, error: null }), null],
    [base("daily_gems_action", { ok: undefined, error: undefined }), null],
    // what the refusal's text says decides the advice
    [base("daily_gems_action", { error: "ADB transport error: device offline" }), { detail: "Check the device connection. Mavrikon will try to reconnect." }],
    // adb's own words for a phone that has not allowed this computer, and an older adb's for one
    // that is gone
    [base("daily_gems_action", { error: "shell input tap 540 1200 failed: error: device unauthorized." }),
      { detail: "Check the device connection. Mavrikon will try to reconnect." }],
    [base("missions_action", { error: "shell input tap 540 1200 failed: error: device not found" }),
      { detail: "Check the device connection. Mavrikon will try to reconnect." }],
    [base("weekly_gems_action", { ok: false, error: "Please log in to continue" }), { title: "Weekly Gems Needs Attention", detail: "Sign in on the reward website to continue." }],
    [base("missions_action", { error: "input not confirmed: no reply" }),
      { detail: "The device did not confirm the action. Mavrikon will check the screen before continuing." }],
    [base("guild_rewards_action", { error: "sqlite: database is locked" }),
      { detail: "Progress could not be saved. The action was paused to avoid collecting a reward twice." }],
    [base("demon_mode_action", { ok: false, error: "timeout waiting for input" }),
      { title: "Demon Mode Needs Attention", detail: "The device did not confirm the action. Mavrikon will check the screen before continuing." }],
    [base("daily_gems_recovery", { reason: "Checkpoint could not be saved" }),
      { detail: "Progress could not be saved. The action was paused to avoid collecting a reward twice." }],
    [base("workshop_action", { ok: false, reason: "purchase unconfirmed", retry_after_secs: 30 }),
      { detail: "The purchase could not be confirmed. Buying will continue and retry this upgrade in 30 seconds." }],
    [base("workshop_action", { ok: false, reason: "no purchase change" }), { detail: "The purchase could not be confirmed. Buying will continue." }],
    [base("workshop_action", { ok: false, error: "confirm before purchase" }), { detail: "Waiting for the game screen to settle before continuing." }],
    // routine deferrals stay out of the feed; others are recoveries
    [base("workshop_recovery", { reason: "PURCHASE COULD NOT BE CONFIRMED after 3 tries" }), null],
    [base("workshop_recovery", { reason: "purchase was not confirmed" }), null],
    [base("workshop_recovery", { reason: "No purchase change seen" }), null],
    [base("workshop_recovery", { reason: "Panel lost while browsing" }), { title: "Upgrade Buyer Is Recovering" }],
    [base("workshop_purchase_confirmed", { upgrade: undefined, category: "" }), { title: "Workshop Upgrade Purchased", detail: "Workshop upgrades" }],
    // the automation's wrapper of several workshop events makes no entry of its own
    [{ event: "workshop_events", automation: "workshop_upgrades", events: [eventFixture("workshop_purchase_confirmed")] }, null],
    [base("automation_toggled", { name: "static_gem", enabled: false }), { title: "Static Gem Disabled" }],
    [base("guild_reward_confirmed", { milestone: undefined }), { detail: "Contribution chest" }],
    [base("event_medals_reward_confirmed", { medals: undefined, tier: undefined }), { detail: "0 medals" }],
    [base("missions_reward_confirmed", { completed: 0 }), { detail: "0 of 35 missions completed this week" }],
    [base("missions_reward_confirmed", { completed: undefined }), { detail: "Mission reward collected" }],
    [base("missions_reward_confirmed", { kind: "weekly", completed: undefined, milestone: 20 }), { title: "Weekly Mission Reward Claimed", detail: "20-mission milestone" }],
    [base("missions_reward_confirmed", { kind: "weekly", completed: undefined }), { detail: "Weekly milestone" }],
    [base("demon_mode_cycle_confirmed", { cycles: 0 }), { detail: "" }],
    [base("farm_nuke_cycle_confirmed", { cycles: 2 }), { detail: "2 cycles completed this session" }],
    [base("nuke_fleet_fired", { wave: undefined }), { detail: "" }],
    [base("nuke_fleet_fired", { wave: 0 }), { detail: "Wave 0" }],
    [base("app_recovery", { ok: true, error: null }), { title: "Game Recovery Requested", tone: "info", detail: "App Watchdog is bringing the game back into view." }],
    // the phone's own error is read even where the automation gives its reason ("not_running")
    [base("app_recovery", { error: "ADB transport error: device offline" }), { detail: "Check the device connection. Mavrikon will try to reconnect." }],
    [base("app_keyguard_recovery", { ok: false }), { title: "Device Unlock Needs Attention", detail: "Unlock the device to let automation continue.", severity: "warn" }],
    [base("app_offline_dialog_recovery", { ok: false, error: "login required" }), { detail: "Sign in on the reward website to continue." }],
    [base("app_resume_after_restart", { ok: false }), { title: "Game Resume Needs Attention", tone: "warning" }],
    [{ event: "app_something_new" }, { title: "Background Activity", source: "app", severity: "debug", dashboard: false }],
    [{ no_event: true }, { title: "Background Activity", detail: "Additional information is available in the activity log." }],
  ];
  for (const [payload, expected] of cases) {
    const entry = describe(payload);
    if (expected === null) {
      assert.equal(entry, null, JSON.stringify(payload));
      continue;
    }
    assert.ok(entry, JSON.stringify(payload));
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(entry[k], v, `${JSON.stringify(payload)} ${k}`);
  }
});

test("claim keys and time stamps", () => {
  page.window.__v = null;
  const key = (c) => page.eval(`claimActivityKey(${JSON.stringify(c)})`);
  const at = (v) => page.eval(`activityTimestamp(${JSON.stringify(v)})`);
  assert.equal(key({ claim_id: 41, id: 7 }), "claim:41");
  assert.equal(key({ id: 0 }), "claim:0");
  assert.equal(key({ timestamp: "2026-03-14T10:00:00.000Z", automation: "static_gem" }), `claim:${Date.parse("2026-03-14T10:00:00.000Z")}:static_gem`);
  assert.equal(key({ timestamp: "garbage", gem_type: "daily_gems" }), "claim:0:daily_gems");
  assert.equal(key({}), "claim:0:reward");
  const cases = [
    [undefined, 0],
    ["", 0],
    ["not a date", 0],
    ["2026-03-14 10:00:00", Date.parse("2026-03-14T10:00:00Z")],
    ["2026-03-14 10:00:00.250", Date.parse("2026-03-14T10:00:00.250Z")],
    ["2026-03-14T10:00:00.250", Date.parse("2026-03-14T10:00:00.250Z")],
    ["2026-03-14T10:00:00+02:00", Date.parse("2026-03-14T08:00:00Z")],
    ["2026-03-14T10:00:00.000Z", Date.parse("2026-03-14T10:00:00Z")],
  ];
  for (const [value, ms] of cases) assert.equal(at(value), ms, String(value));
});

test("local messages and their summaries", () => {
  const summary = (m, sev, src) => {
    const e = page.eval(`localActivitySummary(${JSON.stringify(m)}, ${JSON.stringify(sev)}, ${JSON.stringify(src)})`);
    return e ? pick(e, ["title", "detail", "icon", "tone", "severity", "source", "category"]) : null;
  };
  assert.deepEqual(summary("Connected to backend", "info", "engine"), {
    title: "Mavrikon Connected", detail: "Ready to receive live activity.", icon: "check", tone: "info", severity: "info", source: "engine", category: "session",
  });
  const cases = [
    ["Update available: v1.32.0.0", "info", "app", "Mavrikon Update Available"],
    ["update available: v1.32.0.0", "debug", "app", null],
    ["DEVICE SELECTED: emulator-5554", "info", "adb", "Device Selection Saved"],
    ["Global settings saved", "info", "app", "Settings Saved"],
    ["Settings saved for static_gem", "info", "app", "Settings Saved"],
    ["Database imported: 10 claims", "info", "app", "Activity Data Imported"],
    ["Database exported to /tmp/x.json", "info", "app", "Activity Data Exported"],
    ["Game save exported (12 KB)", "info", "app", "Game Save Exported"],
    ["Moving gem cleanup deleted 3 duplicates; kept 5", "info", "claim", "Claim History Cleaned Up"],
    ["Screen viewer closed", "info", "screen", null],
    ["Update check failed: offline", "error", "updates", "Update Check Needs Attention"],
    ["Settings save failed: Claim Delay Min must not exceed Claim Delay Max", "error", "settings", "Settings Needs Attention"],
    ["Automation blocked: no device", "error", "engine", "Automation Needs Attention"],
    ["Something about a claim was unavailable", "warn", "claim", "Mavrikon Needs Attention"],
    ["Stream stopped unexpectedly with an error", "error", "screen", "Screen Viewer Needs Attention"],
    ["adb failed", "error", "adb", "Device Connection Needs Attention"],
  ];
  for (const [m, sev, src, title] of cases) {
    const s = summary(m, sev, src);
    assert.equal(s ? s.title : null, title, m);
  }
  assert.equal(summary("Device selected: x", "info", "adb").source, "device");
  assert.equal(summary("Update check failed: offline", "error", "updates").tone, "warning");
});

test("a logged failure is filed under what it is about and its entry carries the reason", async () => {
  const p = await openPage();
  const cases = [
    ["Update check failed: Could not resolve host downloads.example", "event-engine", "Updates", "Update Check Needs Attention"],
    ["Settings save failed: Claim Delay Min must not exceed Claim Delay Max", "event-engine", "Settings", "Settings Needs Attention"],
    ["Setting update failed: Invalid value for claim_delay_max", "event-engine", "Settings", "Settings Needs Attention"],
    ["Launched com.TechTreeGames.TheTower", "event-device", "ADB", null],
    ["Automation blocked: no device selected", "event-engine", "ADB", "Device Connection Needs Attention"],
    ["Automation command failed: engine busy", "event-engine", "Engine", "Automation Needs Attention"],
    ["Claimed 6 gems", "event-claim", "Rewards", null],
  ];
  for (const [message, cls, label, title] of cases) {
    p.eval(`clearLog(); addLogEntry(${JSON.stringify(message)}, ${JSON.stringify(cls)})`);
    const entry = p.json("logState.entries[0]");
    assert.equal(p.eval("logSourceLabel(logState.entries[0].source)"), label, message);
    assert.equal(entry.activity ? entry.activity.title : null, title, message);
    if (!title) continue;
    assert.equal(entry.activity.detail, message, message);
    const row = p.eval("logEntryHtml(logState.entries[0])");
    assert.doesNotMatch(row, /activity log/i, message);
  }
  // The backup tools' failures, as the Settings page logs them, with the reason as the detail.
  const reason = "The backup file ends before its last table: it may have been cut short while copying.";
  for (const [message, title] of [
    [`Database import failed: ${reason}`, "Backup Not Restored"],
    [`Database export failed: ${reason}`, "Backup Not Exported"],
  ]) {
    p.eval(`clearLog(); addLogEntry(${JSON.stringify(message)}, "event-engine")`);
    const entry = p.json("logState.entries[0]");
    assert.equal(p.eval("logSourceLabel(logState.entries[0].source)"), "Settings", message);
    assert.deepEqual([entry.activity.title, entry.activity.detail, entry.activity.tone], [title, reason, "warning"], message);
  }
  p.close();
});

test("handling events: records change first, then the entry is logged", async () => {
  const p = await openPage();
  p.transport.open();
  await settle();
  const start = p.transport.calls.length;
  const calls = () => p.transport.calls.slice(start).map((c) => `${c.method} ${c.path}`);

  p.eval("shellState.engineStarting = true");
  p.transport.emit(eventFixture("engine_started"));
  assert.equal(p.eval("shellState.engineRunning"), true);
  assert.equal(p.eval("shellState.engineStarting"), false);
  assert.equal(p.text("engine-badge-text"), "Running");
  assert.equal(p.eval("logState.entries[0].message"), "Automation started");

  p.eval("shellState.engineStatusSnapshot.uptime_seconds = 99");
  p.transport.emit(loadRecord("event.engine_stopped.fault"));
  assert.equal(p.eval("shellState.engineRunning"), false);
  assert.equal(p.eval("shellState.engineStatusSnapshot.uptime_seconds"), 0);

  // A live claim: stamped when it has no time, added once, statistics reloaded.
  const claim = eventVariant("claim", { timestamp: undefined });
  p.transport.emit(claim);
  assert.equal(p.eval("shellState.claimsSnapshot.length"), 1);
  assert.equal(p.eval("shellState.claimsSnapshot[0].timestamp"), new Date(p.clock.now).toISOString());
  assert.equal(p.eval("logState.entries[0].className"), "event-claim");
  assert.equal(p.eval("logState.entries[0].diagnostics.claim_id"), claim.claim_id);
  // A preview claim is logged but not held; statistics are read again all the same.
  p.transport.emit(eventVariant("claim", { claim_id: claim.claim_id + 1, dry_run: true }));
  assert.equal(p.eval("shellState.claimsSnapshot.length"), 1);
  assert.equal(p.eval("logState.entries[0].message"), "Reward Preview");
  assert.deepEqual(calls().filter((c) => c === "GET /api/stats").length, 2);

  const before = calls().length;
  p.transport.emit(eventFixture("workshop_recovery"));
  p.transport.emit({ event: "app_unheard_of" });
  p.transport.emit(eventFixture("automation_toggled"));
  p.transport.emit({ event: "something_else" });
  assert.deepEqual(calls().slice(before), ["GET /api/automations", "GET /api/automations", "GET /api/automations"]);
  // The routine deferral left no entry; the unknown kinds did.
  assert.deepEqual(p.json("logState.entries.slice(0, 3).map((e) => e.message)"), ["Background Activity", "Claim Daily Gems Enabled", "Background Activity"]);
  assert.equal(p.eval("logState.entries[0].severity"), "debug");
  assert.equal(p.eval("logState.entries[0].source"), "app");

  // A settings save still queued for that automation holds the reload back.
  const reloads = () => calls().filter((c) => c === "GET /api/automations").length;
  const n = reloads();
  p.eval("automationSettingSaveKeys = () => ['static_gem.match_threshold']");
  p.transport.emit(eventVariant("automation_settings_updated", { name: "static_gem" }));
  p.transport.emit(eventVariant("automation_settings_updated", { name: "static" }));
  assert.equal(reloads(), n + 1);

  // Update status goes to the update notices as coming from an event.
  p.eval("window.__applied = []; applyUpdateStatus = (s, o) => window.__applied.push([s.state, o.fromEvent])");
  const update = eventFixture("update_status_changed");
  p.transport.emit(update);
  assert.deepEqual(JSON.parse(JSON.stringify(p.window.__applied)), [[update.status.state, true]]);
  p.close();
});

// The engine's first look at the phone goes out from its thread, so it may come before or after
// the start's own event: either way the header and the dashboard wait for the phone until a
// frame says it is back.
test("a phone problem told around the start stays until the phone is back", async () => {
  const problem = eventFixture("device_unavailable").error;
  for (const order of [["device_unavailable", "engine_started"], ["engine_started", "device_unavailable"]]) {
    const p = await openPage({ storage: { "mavrikon.activeRoute": "dashboard" } });
    p.transport.open();
    await settle();
    const shown = () => [p.text("engine-badge-text"), p.$("#engine-badge").title, p.$("#dashboard-engine-pill").textContent];
    p.eval("shellState.engineStarting = true");
    for (const kind of order) p.transport.emit(eventFixture(kind));
    assert.deepEqual(shown(), ["Waiting for phone", problem, "Waiting for phone"], order.join(" before "));
    assert.ok(p.$("#dashboard-device-notice").textContent.endsWith(problem), order.join(" before "));
    // The start is not told as watching the game above or below "Phone Not Reachable".
    const rows = () => p.$$("#claims-feed .activity-item").map((r) => [r.querySelector(".activity-title").textContent, (r.querySelector(".activity-detail") || {}).textContent]);
    const started = rows().find(([title]) => title === "Automation started");
    assert.deepEqual(started, ["Automation started", "Waiting for the phone: your enabled automations start watching the game once it is reachable."], order.join(" before "));
    assert.ok(rows().some(([title]) => title === "Phone Not Reachable"), order.join(" before "));
    p.transport.emit(eventFixture("device_available"));
    assert.deepEqual(shown(), ["Running", "", "Running"], order.join(" before "));
    assert.equal(p.$("#dashboard-device-notice").hidden, true);
    p.close();
  }
});

test("a five-element workshop wrapper logs at most its first two events", async () => {
  const p = await openPage();
  const n = p.eval("logState.entries.length");
  const purchase = (upgrade) => eventVariant("workshop_purchase_confirmed", { upgrade });
  p.transport.emit({
    event: "workshop_events",
    automation: "workshop_upgrades",
    events: [purchase("Damage"), eventVariant("workshop_action", { ok: false, error: "timeout" }), purchase("Health"), purchase("Speed"), purchase("Range")],
  });
  assert.deepEqual(p.json(`logState.entries.slice(0, logState.entries.length - ${n}).map((e) => e.message)`), [
    "Upgrade Buyer Needs Attention",
    "Damage Purchased",
  ]);
  p.transport.emit({ event: "workshop_events", automation: "workshop_upgrades", events: "not a list" });
  assert.equal(p.eval("logState.entries.length"), n + 2);
  p.close();
});

test("dashboard list: claims once per key, workshop purchases grouped in 30-second windows", async () => {
  const window0 = Date.parse("2026-03-14T11:59:30.000Z"); // a multiple of 30 s, not of 60 s
  const p = await openPage();
  const at = (ms) => {
    p.clock.set(ms);
  };
  const emitPurchase = (ms, category) => {
    at(ms);
    p.transport.emit(eventVariant("workshop_purchase_confirmed", { upgrade: "Damage", category }));
  };
  const rows = () => p.json("dashboardActivityEntries()");

  // Three inside one window: one row, newest category first.
  emitPurchase(window0 + 1000, "attack");
  emitPurchase(window0 + 2000, "attack");
  emitPurchase(window0 + 3000, "defense");
  let workshop = rows().filter((r) => r.group === "workshop");
  assert.equal(workshop.length, 1);
  assert.equal(workshop[0].title, "Workshop Upgrades Purchased");
  assert.equal(workshop[0].detail, "3 purchases \u00b7 Defense / Attack");

  // The same three across a boundary: two rows.
  p.eval("clearLog()");
  emitPurchase(window0 - 1000, "attack");
  emitPurchase(window0 - 500, "attack");
  emitPurchase(window0 + 500, "defense");
  workshop = rows().filter((r) => r.group === "workshop");
  assert.deepEqual(workshop.map((r) => [r.title, r.detail]), [
    ["Damage Purchased", "Defense upgrades"],
    ["Workshop Upgrades Purchased", "2 purchases \u00b7 Attack"],
  ]);

  // A live claim and the same claim read back from the store make one row.
  p.eval("clearLog(); shellState.claimsSnapshot = []");
  at(window0 + 40000);
  const iso = (ms) => new Date(window0 + ms).toISOString();
  p.transport.emit(eventVariant("claim", { automation: "static_gem", gem_amount: 6, claim_id: 41, timestamp: iso(39000) }));
  // The claim history's rows as the core answers them.
  const [stored] = loadRecord("claims.recorded");
  const history = [
    { ...stored, id: 41, automation_name: "static_gem", gem_amount: 6, timestamp: iso(39000) },
    { ...stored, id: 40, automation_name: "moving_gem", gem_amount: 2, timestamp: iso(1000) },
    { ...stored, id: 39, automation_name: "static_gem", gem_amount: 2, dry_run: true, timestamp: iso(2000) },
  ];
  p.window.__history = history;
  p.eval("shellState.claimsSnapshot = window.__history");
  const claims = rows().filter((r) => r.category === "rewards");
  assert.deepEqual(claims.map((r) => [r.key, r.title, r.amount]), [
    ["claim:41", "Static Gem Claimed", 6],
    ["claim:40", "Moving Gem Claimed", 2],
  ]);

  // Filters; an unknown value shows everything; never more than 12.
  p.eval("addLogEntry('Update check failed: offline', 'event-engine')");
  const filtered = (value) => {
    p.eval(`setDashboardActivityFilter(${JSON.stringify(value)})`);
    return rows();
  };
  assert.deepEqual(filtered("attention").map((r) => r.title), ["Update Check Needs Attention"]);
  assert.ok(filtered("rewards").every((r) => r.category === "rewards"));
  assert.ok(filtered("automation").every((r) => r.category === "automation"));
  assert.equal(filtered("bogus").length, filtered("all").length);
  assert.equal(p.eval("feedState.activityFilter"), "all");
  for (let i = 0; i < 20; i += 1) {
    at(window0 + 60000 + i * 1000);
    p.transport.emit(eventVariant("guild_reward_confirmed", { milestone: i }));
  }
  const twelve = rows();
  assert.equal(twelve.length, 12);
  assert.equal(twelve[0].detail, "19-point contribution chest");
  p.close();
});

test("a dashboard row: amount, time of today and of another day", async () => {
  const p = await openPage();
  const html = (entry) => p.eval(`activityRowHtml(${JSON.stringify(entry)})`);
  const holder = p.document.createElement("ul");
  holder.innerHTML = html({ title: "Static Gem Claimed", detail: "6 gems collected", icon: "gem", tone: "success", amount: 1500, iso: new Date(p.clock.now - 60000).toISOString() });
  assert.equal(holder.querySelector(".activity-icon").className, "activity-icon activity-success");
  assert.equal(holder.querySelector(".activity-amount").textContent, "+1,500  gems");
  assert.equal(holder.querySelector("time").textContent, "11:59 AM");
  holder.innerHTML = html({ title: "<b>x</b>", detail: "", icon: "gem", tone: "info", iso: "2025-12-31T08:05:00.000Z" });
  assert.equal(holder.querySelector("time").textContent, "Dec 31, 2025 \u00b7 08:05 AM");
  assert.equal(holder.querySelector(".activity-title").textContent, "<b>x</b>");
  assert.equal(holder.querySelector(".activity-detail"), null);
  holder.innerHTML = html({ title: "t", icon: "gem", tone: "info", iso: "nope" });
  assert.equal(holder.querySelector("time").textContent, "Time unavailable");
  assert.equal(holder.querySelector("time").hasAttribute("datetime"), false);
  p.close();
});

after(() => page.close());
