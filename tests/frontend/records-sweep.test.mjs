// Drift between the pages and the core: every route of the window runs over the records the
// core writes, each behind a watch that notes any read of a field the record lacks. A page that
// reads a name the core does not write (a renamed or misspelt field) fails here.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, settle } from "./support/page.mjs";
import { recordNames, watchedRecord } from "./support/records.mjs";

// Reads of fields the core leaves out on purpose ("*" stands for one name), each with the
// reason the page probes it.
const OPTIONAL = [
  // Claim counts are maps by automation id; an automation without claims has no entry.
  ["stats:stats.per_automation.*", "no claims yet"],
  ["stats:stats.per_automation_gems.*", "no claims yet"],
  ["stats:stats.last_24h_per_automation.*", "no claims yet"],
  ["stats:stats.last_24h_per_automation_gems.*", "no claims yet"],
  ["stats.*:stats.*.per_automation.*", "no claims by that automation"],
  ["stats.*:stats.*.per_automation_gems.*", "no claims by that automation"],
  ["stats.*:stats.*.last_24h_per_automation.*", "no claims by that automation"],
  ["stats.*:stats.*.last_24h_per_automation_gems.*", "no claims by that automation"],
  // The settings answer holds stored keys only; setup writes these when it ends.
  ["app_info:app_info.config_problem", "config.yaml was used as it is"],
  ["settings:settings.onboarding.completed", "setup not finished"],
  ["settings:settings.onboarding.skipped", "setup not skipped"],
  // One status renderer serves every automation; only some report a note or a pause.
  ["automations.list:automations.list[].status.note", "automation without notes"],
  ["automations.list:automations.list[].status.paused", "automation that never pauses"],
  ["automations.list:automations.list[].status.missing_templates", "automation that reads no screen images, or has them"],
  // One reader serves the send and save answers; only a save can be cancelled, and only a
  // refusal for too many reports says when to try again.
  ["support.*.*:support.*.*.cancelled", "not a cancelled save"],
  ["support.send.*:support.send.*.error.retry_after_seconds", "not a rate limit"],
  // Only a refusal the user can act on (no server, no credential) says what to set.
  ["support.send.*:support.send.*.error.message", "a refusal with nothing to configure"],
  // Refusals and warnings come only when a change could not be kept.
  ["automations.patch.*:automations.patch.*.error", "a change that was kept"],
  ["engine.start:engine.start.warning", "the wish to run was stored"],
  ["engine.stop:engine.stop.warning", "the wish to run was stored"],
  // One reader of the control link serves the start answer and the "started" message.
  ["screen.stream.start:screen.stream.start.control", "the start answer says controlConnected"],
  // Only claims and automation steps run in preview mode; the feed asks every event.
  ["event.*:event.*.dry_run", "event without a preview mode"],
  ["event.*.*:event.*.*.dry_run", "event without a preview mode"],
  // One reader serves failed inputs and recoveries: a recovery says its reason, a failed
  // input (or restart tap) its error.
  ["event.*_action:event.*_action.reason", "an input reports its error"],
  ["event.restart_failed:event.restart_failed.reason", "a restart tap reports its error"],
];
// The profile's save sections copy only the names the save holds.
const SAVE_SECTIONS = {
  progression: ["coins", "gems", "stones", "medals", "highestWaveThisTier", "highestCoinsEarnedThisTier", "highestCellsEarnedThisTier", "roundsStartedThisTier"],
  saved_run: ["currentTier", "currentWave", "cash"],
  claims: ["completedMissionsThisWeek", "completedMissionsTotal"],
};
for (const [section, names] of Object.entries(SAVE_SECTIONS)) {
  for (const name of names) OPTIONAL.push([`game_profile.*:game_profile.*.profile.${section}.${name}`, "not in this save"]);
}
const optional = (miss) =>
  OPTIONAL.some(([pattern]) => new RegExp(`^${pattern.replace(/[.[\]]/g, "\\$&").replace(/\*/g, "[^.]+")}$`).test(miss));

// The answers of the calls a route makes, each from its record.
function answers(misses, states) {
  const r = (name) => () => watchedRecord(name, misses);
  const has = new Set(recordNames());
  const out = {
    "GET /api/app-info": r(states.appInfo || "app_info"),
    "GET /api/engine/status": r(states.engine || "engine.status.stopped"),
    "GET /api/automations": r("automations.list"),
    "GET /api/stats": r(states.stats || "stats.recorded"),
    "GET /api/settings": r(states.settings || "settings.setup_done"),
    "GET /api/health/preview": r("health_preview"),
    "GET /api/device-controls": r("device_controls.list"),
    "GET /api/screen/info": r("screen.info"),
    "GET /api/controls": r("game_controls.list"),
    "GET /api/game/profile": r(states.profile || "game_profile.save_only"),
    "POST /api/game/profile/refresh": r(states.profile || "game_profile.save_only"),
    "GET /api/game/tool-export": r(states.toolExport || "tool_export.present"),
    "GET /api/updates/status": r("updates.status"),
    "POST /api/engine/start": r("engine.start"),
    "POST /api/engine/stop": r("engine.stop"),
    "POST /api/support/prepare": r(states.prepare || "support.prepare.ready"),
    "POST /api/support/send": r(states.send || "support.send.no_server"),
    "POST /api/support/save": r(states.save || "support.save.saved"),
    "POST /api/updates/check": r("updates.check.available"),
    "POST /api/updates/dismiss": r("updates.dismiss"),
    "PATCH /api/settings": r("settings.patched"),
    "POST /api/adb/pair": r(states.pair || "pairing.paired"),
    "STREAM start": r("screen.stream.start"),
    "STREAM status": r("screen.stream_status.streaming"),
    "STREAM stop": r("screen.stream.stop"),
  };
  // The claim history and totals after the automations recorded their claims.
  out["GET /api/stats/claims?limit=100"] = r(states.claims || "claims.recorded");
  for (const name of ["claim_daily_gems", "static_gem"]) {
    out[`PATCH /api/automations/${name}`] = r(name === "static_gem" ? "automations.patch.settings" : "automations.patch.enabled");
  }
  for (const action of ["device_status", "find_package", "adb_reconnect"]) {
    if (has.has(`device_controls.${action}`)) out[`POST /api/device-controls/${action}`] = r(`device_controls.${action}`);
  }
  return out;
}

async function visit(route, states = {}, then = async () => {}) {
  const misses = new Set();
  const p = await openPage({ storage: { "mavrikon.activeRoute": route }, answers: answers(misses, states) });
  p.transport.open();
  await settle(20);
  // The first settings answer names the device, which sends the profile page back for a
  // fresh answer on its next poll.
  p.clock.advance(3000);
  await settle(20);
  await then(p, misses);
  await settle(20);
  p.close();
  return [...misses].filter((m) => !optional(m)).sort();
}

const click = (p, el) => el && el.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));

test("every route reads only fields its records hold", async () => {
  const routes = ["dashboard", "controls", "automations", "upgrades", "claims", "quests", "paths", "settings", "log", "support"];
  // Setup on a fresh store, through its device checks.
  const checks = async (p) => {
    click(p, p.$("#setup-run-btn"));
    await settle(40);
    assert.equal(p.$$(".setup-row-done").length, 3, "the checks pass on the core's answers");
  };
  assert.deepEqual(await visit("onboarding", { settings: "settings" }, checks), [], "setup on a fresh store");
  assert.deepEqual(await visit("dashboard", { claims: "claims", stats: "stats" }), [], "dashboard before any claim");
  assert.deepEqual(await visit("dashboard", { appInfo: "app_info.config_problem" }), [], "dashboard with a config.yaml it could not use");
  for (const route of routes) {
    assert.deepEqual(await visit(route), [], route);
    assert.deepEqual(await visit(route, { engine: "engine.status.running" }), [], `${route} with the engine running`);
  }
  // A run the engine's fault ended: the status carries its error.
  for (const route of ["dashboard", "support"]) {
    assert.deepEqual(await visit(route, { engine: "engine.status.fault" }), [], `${route} after an engine fault`);
  }
});

test("the Game Profile page reads only fields of each profile answer", async () => {
  const states = recordNames().filter((n) => n.startsWith("game_profile."));
  assert.ok(states.length > 0);
  for (const state of states) {
    const misses = await visit("profile", { profile: state }, async (p) => {
      // Every section and filter of the basic view.
      for (const section of ["cards", "research", "workshop", "progression"]) {
        click(p, p.$(`[data-profile-section="${section}"]`));
        const first = p.$("#profile-filter");
        for (const option of first ? Array.from(first.options).map((o) => o.value) : []) {
          // Each change draws the toolbar again.
          const filter = p.$("#profile-filter");
          filter.value = option;
          filter.dispatchEvent(new p.window.Event("change", { bubbles: true }));
        }
      }
      const details = p.$("#profile-save-info");
      if (details) details.open = true;
    });
    assert.deepEqual(misses, [], state);
  }
});

test("every event the core sends is read by its fields only", async () => {
  const misses = new Set();
  const p = await openPage({ answers: answers(misses, {}) });
  await settle(20);
  p.transport.open();
  const events = recordNames().filter((n) => n.startsWith("event."));
  for (const name of events) {
    p.transport.emit(watchedRecord(name, misses));
    await settle(4);
  }
  p.close();
  assert.deepEqual([...misses].filter((m) => !optional(m)).sort(), []);
});

test("the live screen reads only fields of the stream's answers and messages", async () => {
  const left = await visit("controls", {}, async (p, misses) => {
    p.eval("toggleControls(true)");
    await settle(20);
    for (const name of recordNames().filter((n) => n.startsWith("stream.message."))) {
      p.window.handleScreenStreamEvent(watchedRecord(name, misses));
    }
    p.clock.advance(2000);
    await settle(20);
    p.eval("toggleControls(false)");
  });
  assert.deepEqual(left, []);
});

test("the support report reads only fields of the core's report answers", async () => {
  const flows = [
    {},
    { prepare: "support.prepare.invalid" },
    { send: "support.send.missing_draft", save: "support.save.cancelled" },
  ];
  for (const states of flows) {
    const left = await visit("support", states, async (p) => {
      const description = p.document.getElementById("support-report-description");
      description.value = "The gem claim missed twice this morning.";
      description.dispatchEvent(new p.window.Event("input", { bubbles: true }));
      for (const action of ["prepare-support-report", "save-support-report", "send-support-report"]) {
        click(p, p.$(`[data-action="${action}"]`));
        await settle(20);
      }
      click(p, p.$('[data-action="check-for-updates"]'));
      await settle(20);
    });
    assert.deepEqual(left, [], JSON.stringify(states));
  }
});

test("the engine switch, an automation switch and the device controls read only the core's answers", async () => {
  for (const engine of ["engine.status.stopped", "engine.status.running"]) {
    const left = await visit("claims", { engine }, async (p) => {
      click(p, p.$('[data-action="toggle-engine"]'));
      await settle(20);
      const toggle = p.$('[data-action="toggle-automation"][data-automation="claim_daily_gems"]');
      assert.ok(toggle, "the daily gems switch");
      toggle.checked = !toggle.checked;
      toggle.dispatchEvent(new p.window.Event("change", { bubbles: true }));
      await settle(20);
    });
    assert.deepEqual(left, [], engine);
  }
  const left = await visit("controls", {}, async (p) => {
    p.eval("toggleControls(true)");
    await settle(20);
    for (const action of ["device_status", "find_package", "adb_reconnect"]) {
      click(p, p.$(`#device-control-${action}`));
      await settle(20);
    }
  });
  assert.deepEqual(left, []);
});

test("Wi-Fi pairing reads only fields of the pairing answers", async () => {
  const type = (p, id, value) => {
    const el = p.document.getElementById(id);
    el.value = value;
    el.dispatchEvent(new p.window.Event("input", { bubbles: true }));
  };
  for (const pair of recordNames().filter((n) => n.startsWith("pairing."))) {
    const left = await visit("settings", { pair }, async (p) => {
      type(p, "pairing-address", "192.168.7.2:37001");
      type(p, "pairing-device-address", "192.168.7.2:5555");
      type(p, "pairing-code", "482913");
      p.$("form.settings-pairing").dispatchEvent(new p.window.Event("submit", { bubbles: true, cancelable: true }));
      await settle(40);
      assert.notEqual(p.text("pairing-feedback"), "Pairing\u2026", `${pair}: the answer was read`);
    });
    assert.deepEqual(left, [], pair);
  }
});
