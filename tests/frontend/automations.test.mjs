// The automation pages: sections, cards, the status summary, the status-only patch and the
// enable switch.
import test from "node:test";
import assert from "node:assert/strict";
import { settle } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";
import { automationsFixture, openAutomationsPage } from "./support/automations.mjs";

const record = (name, status, extra = {}) => Object.assign({ name, enabled: true, description: "", status, settings: [] }, extra);

test("status summary: the rule order, from the state's label to the counter and its unit", async () => {
  const p = await openAutomationsPage({ list: [] });
  const now = Math.floor(p.clock.now / 1000);
  const summary = (r) => p.json(`automationSummary(${JSON.stringify(r)})`);
  const cases = [
    // [record, expected fields, what it shows]
    [record("static_gem", { state: "scanning" }), { state: "Watching for gems", tone: "pill-ok", count: 0, unit: "claims" }, "gem scanning"],
    [record("claim_guild_rewards", { state: "scanning" }), { state: "Watching for rewards" }, "claim scanning"],
    [record("restart_run", { state: "scanning", restarts: 2 }), { state: "Watching", count: 2, unit: "restarts" }, "other scanning"],
    [record("restart_run", {}), { state: "Running", tone: "pill-ok" }, "no state, enabled"],
    [record("restart_run", { state: "" }, { enabled: false }), { state: "Off", tone: "pill-muted" }, "no state, disabled"],
    [record("workshop_upgrades", { state: "waiting_for_cash" }), { state: "Waiting for cash", tone: "pill-muted" }, "waiting_ muted"],
    [record("claim_event_medals", { state: "waiting_for_notification" }), { state: "Watching for rewards", tone: "pill-ok" }, "notification ok"],
    [record("claim_weekly_gems", { state: "claimed_this_week" }), { tone: "pill-muted" }, "claimed muted"],
    [record("farm_nuke", { state: "nuke_delay" }), { tone: "pill-muted" }, "nuke_delay muted"],
    [record("moving_gem", { state: "detector_failed_badly" }), { state: "Detector Failed Badly", tone: "pill-warn" }, "unknown failed"],
    [record("app_watchdog", { state: "idle", paused: true }), { state: "Ready", tone: "pill-warn" }, "paused"],
    [record("claim_daily_gems", { state: "waiting_for_review" }), { state: "Needs attention", tone: "pill-warn" }, "review enabled"],
    [record("claim_daily_gems", { state: "waiting_for_review", note: "x" }, { enabled: false }), { state: "Off", tone: "pill-muted", detail: "" }, "review disabled"],
    // "Off" wins over every earlier rule, the detail included.
    [record("claim_weekly_gems", { state: "scanning", preview_only: true, paused: true }, { enabled: false }), { state: "Off", tone: "pill-muted", detail: "" }, "off over all"],
    [record("nuke_fleet", { state: "waiting_for_wave", next_wave: 12500, fires: 3 }), { state: "Waiting for fleet wave", detail: "Next Nuke: wave 12,500", count: 3, unit: "activations" }, "next wave"],
    [record("nuke_fleet", { state: "waiting_for_wave", next_wave: null }), { detail: "" }, "no next wave"],
    [record("claim_daily_gems", { state: "cooldown", checkpoint: "consumed", next_available_at: now + 7200 }),
      { state: "Waiting for daily reset", detail: `Checks again ${p.eval(`automationResetTime(${now + 7200})`)}` }, "reset ahead"],
    [record("claim_daily_gems", { state: "cooldown", checkpoint: "consumed", next_available_at: now - 60 }), { state: "Waiting for next check", detail: "" }, "reset passed"],
    [record("claim_daily_gems", { state: "cooldown", checkpoint: "free_tapped", next_available_at: now + 7200 }), { state: "Waiting for next check" }, "not consumed"],
    [record("claim_weekly_gems", { state: "cooldown", preview_only: true }), { state: "Preview mode", detail: "Preview mode leaves the weekly gift unclaimed." }, "weekly preview"],
    [record("claim_weekly_gems", { state: "navigating_website", preview_only: true }), { state: "Opening weekly gift", detail: "Preview mode leaves the weekly gift unclaimed." }, "preview label kept"],
    [record("workshop_upgrades", { state: "idle", purchases: 1, recoveries: 4 }), { count: 1, unit: "purchase" }, "singular"],
    [record("workshop_upgrades", { state: "idle", purchases: 0 }), { count: 0, unit: "purchases" }, "zero plural"],
    [record("claim_event_medals", { state: "idle", rewards: 1, medals_claimed: 40 }), { count: 40, unit: "medals" }, "medals first"],
    [record("farm_demon_mode", { state: "idle", cycles: 1, activations: 5 }), { count: 1, unit: "cycle" }, "cycles before activations"],
    [record("app_watchdog", { state: "idle", recoveries: 1 }), { count: 1, unit: "recovery" }, "recovery"],
    [record("app_watchdog", { state: "check_failed", recoveries: 0 }), { state: "Couldn\u2019t check the phone", tone: "pill-warn" }, "watchdog could not ask"],
    [record("claim_guild_rewards", { state: "idle" }), { count: 0, unit: "claims" }, "no counter"],
  ];
  for (const [r, expected, what] of cases) {
    const got = summary(r);
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(got[k], v, `${what}: ${k}`);
  }

  // Claims come from the statistics once they exist, 0 for an automation they lack.
  const claims = record("static_gem", { state: "scanning", claims: 2 });
  assert.equal(summary(claims).count, 2);
  p.eval("shellState.statsSnapshot = { per_automation: { static_gem: 1 } }");
  assert.deepEqual([summary(claims).count, summary(claims).unit], [1, "claim"]);
  assert.equal(summary(record("moving_gem", { state: "scanning", claims: 7 })).count, 0);
  assert.equal(summary(record("nuke_fleet", { state: "idle", fires: 2 })).count, 2, "no claims key, no figure");

  // Connected with the engine stopped: every enabled automation says so; a disabled one stays "Off".
  p.eval("shellState.backendConnected = true; shellState.engineStatusSnapshot = { running: false }");
  assert.deepEqual(p.json(`[automationSummary(${JSON.stringify(record("nuke_fleet", { state: "waiting_for_wave", next_wave: 5 }))})]`)[0],
    { state: "Automation stopped", detail: "", count: 0, unit: "claims", tone: "pill-muted" });
  assert.equal(summary(record("nuke_fleet", {}, { enabled: false })).state, "Off");
  p.eval("shellState.engineStatusSnapshot = { running: true }");
  assert.equal(summary(record("nuke_fleet", { state: "waiting_for_wave" })).state, "Waiting for fleet wave");
  p.close();
});

test("sections: display order, the catch-all, counts, empty states and the card", async () => {
  const list = automationsFixture();
  list.splice(3, 0, record("brand_new", { state: "idle" }, { enabled: false }));
  const p = await openAutomationsPage({ list });
  const names = (route) => p.json(`automationSectionEntries(${JSON.stringify(route)}).map((a) => a.name)`);
  assert.deepEqual(names("automations"), ["static_gem", "moving_gem", "app_watchdog", "restart_run", "nuke_fleet", "demon_mode", "brand_new"]);
  assert.deepEqual(names("claims"), ["claim_daily_gems", "claim_weekly_gems", "claim_daily_missions", "claim_event_medals", "claim_guild_rewards"]);
  assert.deepEqual(names("quests"), ["farm_nuke", "farm_demon_mode"]);
  assert.deepEqual(p.$$("#automations-panel .automation-card").map((c) => c.id), names("automations").map((n) => `automation-${n}`));
  const enabled = list.filter((a) => names("automations").includes(a.name) && a.enabled === true).length;
  assert.equal(p.text("automations-enabled-count"), `${enabled} enabled`);
  assert.ok(p.$("#automations-enabled-count > .pill-dot"));

  // One card, as the page builds it.
  const card = p.$("#automation-static_gem");
  assert.equal(card.querySelector(".automation-name").textContent, "Static Gem");
  const toggle = p.$("#toggle-static_gem");
  assert.equal(toggle.checked, list[0].enabled === true);
  assert.equal(toggle.disabled, false);
  assert.equal(toggle.getAttribute("aria-label"), "Enable Static Gem");
  assert.equal(toggle.getAttribute("data-action"), "toggle-automation");
  assert.equal(card.querySelector(".automation-desc").textContent, "Claims Static gems.");
  assert.equal(p.$("#automation-status-detail-static_gem").hidden, true);
  assert.equal(p.$("#automation-note-static_gem").getAttribute("aria-live"), "polite");
  const settings = p.$("#automation-settings-btn-static_gem");
  assert.equal(settings.getAttribute("aria-label"), "Static Gem settings");
  assert.equal(settings.getAttribute("aria-haspopup"), "dialog");
  assert.equal(settings.textContent.trim(), "Settings");
  assert.equal(p.$("#automation-settings-btn-brand_new"), null, "no settings, no button");
  assert.equal(p.$("#automation-last-purchase-static_gem"), null);

  // The workshop card carries its last purchase line, "—" while there is none.
  p.eval("setRoute('upgrades')");
  assert.equal(p.text("automation-last-purchase-workshop_upgrades"), "Last purchase: \u2014");
  assert.equal(p.text("automation-count-workshop_upgrades"), "0");
  assert.equal(p.text("automation-count-label-workshop_upgrades"), "purchases");

  // A section without automations.
  p.eval("renderAutomations([])");
  assert.equal(p.$("#upgrades-panel .empty-state").textContent, "No upgrades registered");
  p.eval("setRoute('quests')");
  assert.equal(p.$("#quests-panel .empty-state").textContent, "No quests registered");
  assert.equal(p.text("quests-enabled-count"), "0 enabled");
  p.eval("renderAutomations('not a list')");
  assert.deepEqual(p.json("shellState.automationsSnapshot"), []);
  p.close();
});

test("record values are escaped and ids made safe", async () => {
  const evil = '<img src=x id="pwn">"quote\'';
  const list = [
    {
      name: 'static_gem"><b id="pwn2">',
      enabled: true,
      description: evil,
      status: { state: evil, note: evil, last_purchase: evil, purchases: 2 },
      settings: [
        { key: 'k"><i id="pwn3">', label: evil, type: "select", value: "a", options: [{ value: 'a"x', label: evil }] },
        { key: "attack_upgrades", label: evil, type: "text_list", value: evil, options: [{ value: evil, label: evil }] },
      ],
    },
  ];
  const p = await openAutomationsPage({ list });
  const card = p.$(".automation-card");
  assert.equal(card.id, "automation-static_gem---b-id--pwn2--");
  assert.equal(card.querySelector(".automation-desc").textContent, evil);
  assert.equal(card.querySelector(".automation-note-text").getAttribute("title"), evil);
  assert.equal(card.querySelector(".automation-last-purchase").textContent, `Last purchase: ${evil}`);
  p.click(card.querySelector(".automation-settings-btn"));
  const dialog = p.$("#automation-settings-dialog");
  assert.equal(dialog.open, true);
  assert.equal(dialog.querySelector("select option").textContent, evil);
  assert.equal(dialog.querySelector("select option").value, 'a"x');
  assert.equal(dialog.querySelector(".upgrade-option span").textContent, evil);
  assert.equal(dialog.querySelectorAll(".upgrade-option input").length, 1, "the saved name matches the option");
  assert.equal(p.$$("#pwn, #pwn2, #pwn3").length, 0);
  assert.equal(p.$$("img, b, i").length, 0);
  p.close();
});

test("the status-only patch rewrites only the status widgets", async () => {
  const list = [record("app_watchdog", { state: "idle", recoveries: 0 }, { settings: [{ key: "check_interval_secs", type: "number", value: 5 }] })];
  const p = await openAutomationsPage({ list });
  const card = p.$("#automation-app_watchdog");
  const toggle = p.$("#toggle-app_watchdog");
  const before = p.text("automations-enabled-count");
  p.eval(`shellState.automationsSnapshot = ${JSON.stringify([
    record("app_watchdog", { state: "waiting_for_resume_template", note: "Resume template not found -- place resume_after_restart.png in templates/", recoveries: 1 }, { enabled: false }),
    record("restart_run", { state: "scanning" }),
  ])}; renderAutomationStatuses()`);
  assert.equal(p.$("#automation-app_watchdog"), card, "same card");
  assert.equal(p.$("#toggle-app_watchdog"), toggle);
  assert.equal(toggle.checked, true, "the switch is left alone");
  assert.equal(p.text("automations-enabled-count"), before);
  assert.equal(p.$("#automation-restart_run"), null, "no new card");
  assert.equal(p.text("automation-status-app_watchdog"), "Off");
  assert.equal(p.$("#automation-status-app_watchdog").className, "pill pill-muted");
  assert.equal(p.text("automation-count-app_watchdog"), "1");
  assert.equal(p.text("automation-count-label-app_watchdog"), "recovery");
  const note = p.$("#automation-note-app_watchdog .automation-note-text");
  assert.equal(note.textContent, "Resume detection is unavailable. Check Support for details. Resume template not found -- place resume_after_restart.png in templates/");
  assert.equal(note.title, "Resume template not found -- place resume_after_restart.png in templates/");

  // A gem automation without its template says it needs setup and what to supply.
  const why = "No static gem template is loaded: list one under static_gem: templates: in config.yaml.";
  p.eval(`shellState.automationsSnapshot = ${JSON.stringify([record("static_gem", { state: "waiting_for_gem_template", note: why, claims: 0 }, { enabled: true })])}; renderAutomations()`);
  assert.equal(p.text("automation-status-static_gem"), "Needs setup");
  assert.equal(p.$("#automation-status-static_gem").className, "pill pill-warn");
  assert.equal(p.$("#automation-note-static_gem .automation-note-text").textContent, why);
  // Its dialog says the same, never "Ready to use"; so does any state that waits for a template.
  const dialogCases = [
    [record("static_gem", { state: "waiting_for_gem_template", note: why }), `Needs setup. ${why}`],
    [record("restart_run", { state: "waiting_for_template", note: "Retry template not found" }),
      "Needs setup. Restart detection is unavailable. Check Support for details. Retry template not found"],
    [record("moving_gem", { state: "waiting_for_gem_template" }), "Needs setup. Its screen images aren\u2019t loaded."],
    [record("static_gem", { state: "scanning", note: why }), ""],
  ];
  for (const [rec, lead] of dialogCases) {
    const html = p.eval(`automationSettingsHtml(${JSON.stringify(rec)})`);
    const shown = p.window.document.createElement("div");
    shown.innerHTML = html;
    const notice = shown.querySelector(".automation-settings-needs-setup");
    assert.equal(notice ? notice.textContent : "", lead, rec.status.state);
    assert.equal(/Ready to use/.test(shown.textContent), lead === "", rec.status.state);
  }

  p.eval(`shellState.automationsSnapshot = ${JSON.stringify([record("nuke_fleet", { state: "waiting_for_wave", next_wave: 40 })])}; renderAutomations()`);
  p.eval(`shellState.automationsSnapshot[0].status = { state: "waiting_for_review" }; renderAutomationStatuses()`);
  assert.equal(p.$("#automation-status-nuke_fleet").className, "pill pill-warn");
  assert.equal(p.$("#automation-status-detail-nuke_fleet").hidden, true);
  assert.equal(p.$("#automation-status-nuke_fleet").title, "Needs attention");
  p.eval(`shellState.automationsSnapshot[0].status = { state: "waiting_for_wave", next_wave: 41 }; renderAutomationStatuses()`);
  assert.equal(p.$("#automation-status-detail-nuke_fleet").hidden, false);
  assert.equal(p.$("#automation-status-nuke_fleet").title, "Next Nuke: wave 41");
  p.close();
});

test("an automation whose screen images are missing says Needs setup on its card and in its dialog", async () => {
  // The core's list as the program ships: no template images at all.
  const list = automationsFixture();
  const demon = list.find((a) => a.name === "demon_mode");
  assert.equal(demon.enabled, true, "on by default");
  const missing = demon.status.missing_templates;
  assert.ok(missing.includes("demon_glyph.png") && missing.includes("demon_ready.png"), JSON.stringify(missing));
  assert.equal(list.find((a) => a.name === "static_gem").status.missing_templates, undefined, "gems have their own template notice");
  // Running, on a screen the engine reads as a battle.
  demon.status.state = "waiting_for_battle";
  const p = await openAutomationsPage({ list });
  p.eval("shellState.backendConnected = true; shellState.engineStatusSnapshot = { running: true }; renderAutomationStatuses()");
  assert.equal(p.text("automation-status-demon_mode"), "Needs setup");
  assert.equal(p.$("#automation-status-demon_mode").className, "pill pill-warn");
  const note = p.$("#automation-note-demon_mode .automation-note-text").textContent;
  assert.equal(
    note,
    `It can\u2019t see the game without its screen images, which aren\u2019t installed: ${missing.join(", ")}. Add them to Mavrikon\u2019s templates folder, then restart Mavrikon.`,
  );
  // Stopped, it still says what it lacks; switched off it is "Off" with the reason kept.
  p.eval("shellState.engineStatusSnapshot = { running: false }; renderAutomationStatuses()");
  assert.equal(p.text("automation-status-demon_mode"), "Needs setup");
  // The same record with its images found waits for the battle as before.
  const found = { ...demon, status: { ...demon.status } };
  delete found.status.missing_templates;
  p.eval("shellState.engineStatusSnapshot = { running: true }");
  assert.equal(p.json(`automationSummary(${JSON.stringify(found)})`).state, "Waiting for battle");

  // The dialog leads with the same, never "Ready to use".
  p.click(p.$("#automation-settings-btn-demon_mode"));
  const dialog = p.$("#automation-settings-dialog");
  assert.equal(dialog.querySelector(".automation-settings-needs-setup").textContent, `Needs setup. ${note}`);
  assert.doesNotMatch(dialog.textContent, /Ready to use/);
  p.click(dialog.querySelector('[data-action="close-automation-settings"]'));
  p.close();
});

test("the enable switch: the write, the full reload, refusals and failures", async () => {
  const list = [record("nuke_fleet", { state: "idle" }, { enabled: false }), record("farm_nuke", { state: "idle" })];
  const p = await openAutomationsPage({ list, route: "automations" });
  const reloads = () => p.transport.calls.filter((c) => c.method === "GET" && c.path === "/api/automations").length;
  const n = reloads();
  const toggle = p.$("#toggle-nuke_fleet");
  toggle.checked = true;
  p.fire(toggle, "change");
  assert.deepEqual(p.patches(), [["/api/automations/nuke_fleet", { enabled: true }]]);
  assert.equal(reloads(), n, "the reload waits for the answer");
  p.transport.answer("PATCH", "/api/automations/nuke_fleet", { ...automationsFixture().find((a) => a.name === "nuke_fleet"), enabled: true });
  await settle();
  assert.equal(reloads(), n + 1);
  // The reload shows what the engine kept: the run mode it switched off.
  p.transport.answer("GET", "/api/automations", [record("nuke_fleet", { state: "idle" }), record("farm_nuke", { state: "idle" }, { enabled: false })]);
  await settle();
  // The card switched on says which mode it replaced; the replaced card says nothing.
  assert.equal(p.text("automation-replaced-nuke_fleet"), "Switching this on turned off Farm Nuke: they can\u2019t run at the same time.");
  assert.equal(p.$("#automation-replaced-nuke_fleet").hidden, false);
  p.eval("setRoute('quests')");
  assert.equal(p.$("#toggle-farm_nuke").checked, false);
  assert.equal(p.text("quests-enabled-count"), "0 enabled");
  assert.equal(p.$("#automation-replaced-farm_nuke").hidden, true);

  // A refusal is said in the log; the reload still follows.
  p.fire(p.$("#toggle-farm_nuke"), "change");
  p.transport.answer("PATCH", "/api/automations/farm_nuke", { ...loadRecord("automations.patch.refused"), error: "Could not save automation enabled state" });
  await settle();
  assert.equal(p.eval("logState.entries[0].message"), "Automation toggle refused: Could not save automation enabled state");
  assert.equal(reloads(), n + 2);
  // A failed call: logged, no reload, the switch keeps the user's position.
  const t = p.$("#toggle-farm_nuke");
  t.checked = true;
  p.fire(t, "change");
  p.transport.fail("PATCH", "/api/automations/farm_nuke", new Error("bridge gone"));
  await settle();
  assert.equal(p.eval("logState.entries[0].message"), "Automation toggle failed: bridge gone");
  assert.equal(p.eval("logState.entries[0].className"), "event-engine");
  assert.equal(reloads(), n + 2);
  assert.equal(p.$("#toggle-farm_nuke").checked, true);
  p.close();
});

test("reloads answered out of order keep the newest", async () => {
  const p = await openAutomationsPage({ list: [] });
  p.eval("fetchAutomations(); fetchAutomations({ statusOnly: true })");
  p.transport.answer("GET", "/api/automations", [record("restart_run", { state: "scanning" })], 1);
  await settle();
  p.transport.answer("GET", "/api/automations", [record("static_gem", { state: "scanning" })]);
  await settle();
  assert.deepEqual(p.json("shellState.automationsSnapshot.map((a) => a.name)"), ["restart_run"]);
  p.close();
});

test("a note is one line on the card, a press reads it whole, and a machine path reads as its file name", async () => {
  // The core's list: Demon Mode lacks four images; a Static Gem whose config.yaml lists an image
  // that is not there names it (as the core's status does), and one that lists none keeps the
  // core's note, which ends in the model file the core looked for.
  const list = automationsFixture();
  const demon = list.find((a) => a.name === "demon_mode");
  const names = demon.status.missing_templates;
  const gem = list.find((a) => a.name === "static_gem");
  gem.enabled = true;
  gem.status = { ...gem.status, state: "waiting_for_gem_template", missing_templates: ["static_gem.png"], note: "No static gem template is loaded." };
  const moving = list.find((a) => a.name === "moving_gem");
  moving.enabled = true;
  const looked = "/opt/mavrikon/resources/model-runtime/model.onnx";
  const why = `No moving gem template is loaded: list one under moving_gem: templates: in config.yaml. The detector model, which needs no template, is not in use: model file missing: ${looked}: No such file or directory.`;
  moving.status = { ...moving.status, state: "waiting_for_gem_template", note: why };
  const p = await openAutomationsPage({ list });
  const note = (name) => p.$(`#automation-note-${name} .automation-note-text`);

  assert.equal(note("static_gem").textContent,
    "It can\u2019t see the game without its screen images, which aren\u2019t installed: static_gem.png. Add them to Mavrikon\u2019s templates folder, then restart Mavrikon.");
  assert.equal(p.text("automation-status-static_gem"), "Needs setup");
  assert.equal(/list one under/.test(p.$("#automation-static_gem").textContent), false, "no advice for a step already taken");

  // The card's line names the model file, not where it was looked for; the tooltip and the
  // opened note keep the whole reason.
  assert.equal(note("moving_gem").textContent.includes(looked), false);
  assert.ok(note("moving_gem").textContent.endsWith("model file missing: model.onnx: No such file or directory."), note("moving_gem").textContent);
  assert.equal(note("moving_gem").title, why);
  p.click(note("moving_gem"));
  assert.equal(note("moving_gem").textContent, why);

  // Demon Mode's list opens whole on a press, stays open through status patches, and closes again.
  const demonNote = note("demon_mode");
  assert.equal(demonNote.getAttribute("aria-expanded"), "false");
  p.click(demonNote);
  assert.equal(note("demon_mode").getAttribute("aria-expanded"), "true");
  assert.ok(names.every((n) => note("demon_mode").textContent.includes(n)));
  assert.equal(p.document.activeElement, note("demon_mode"), "focus stays on the note");
  p.eval("renderAutomationStatuses(); renderAutomations()");
  assert.equal(note("demon_mode").getAttribute("aria-expanded"), "true", "kept open through redraws");
  p.click(note("demon_mode"));
  assert.equal(note("demon_mode").getAttribute("aria-expanded"), "false");
  p.close();
});

test("Farm Demon Mode switched on says it turned Demon Mode off", async () => {
  // The core's list, Demon Mode on as shipped; the reload after the switch shows what the
  // engine kept (Farm Demon Mode replaces Demon Mode).
  const list = automationsFixture();
  assert.equal(list.find((a) => a.name === "demon_mode").enabled, true);
  const p = await openAutomationsPage({ list, route: "quests" });
  const toggle = p.$("#toggle-farm_demon_mode");
  toggle.checked = true;
  p.fire(toggle, "change");
  p.transport.answer("PATCH", "/api/automations/farm_demon_mode", loadRecord("automations.patch.enabled"));
  await settle();
  const after = automationsFixture().map((a) =>
    a.name === "farm_demon_mode" ? { ...a, enabled: true } : a.name === "demon_mode" ? { ...a, enabled: false } : a);
  p.transport.answer("GET", "/api/automations", after);
  await settle();
  assert.equal(p.text("automation-replaced-farm_demon_mode"), "Switching this on turned off Demon Mode: they can\u2019t run at the same time.");
  // A status patch keeps it; switching it off again clears it.
  p.eval("renderAutomationStatuses()");
  assert.equal(p.$("#automation-replaced-farm_demon_mode").hidden, false);
  const again = p.$("#toggle-farm_demon_mode");
  again.checked = false;
  p.fire(again, "change");
  p.transport.answer("PATCH", "/api/automations/farm_demon_mode", loadRecord("automations.patch.enabled"));
  await settle();
  p.transport.answer("GET", "/api/automations", after.map((a) => (a.name === "farm_demon_mode" ? { ...a, enabled: false } : a)));
  await settle();
  assert.equal(p.$("#automation-replaced-farm_demon_mode").hidden, true);
  p.close();
});
