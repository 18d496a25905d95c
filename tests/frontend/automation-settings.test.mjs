// The automation settings dialog: guidance and visibility, the save chain with its feedback,
// and the workshop upgrade picker.
import test from "node:test";
import assert from "node:assert/strict";
import { settle, eventVariant } from "./support/page.mjs";
import { automationsFixture, openAutomationsPage } from "./support/automations.mjs";
import { loadRecord } from "./support/records.mjs";

const PATH = "/api/automations/static_gem";

async function openSettings(name, options = {}) {
  const route = { workshop_upgrades: "upgrades", farm_nuke: "quests" }[name] || "automations";
  const p = await openAutomationsPage(Object.assign({ route }, options));
  p.click(p.$(`#automation-settings-btn-${name}`));
  p.dialog = p.$("#automation-settings-dialog");
  p.field = (key) => p.$(`#setting-${name}-${key}`);
  p.feedback = (key) => p.text(`feedback-setting-${name}-${key}`);
  p.commit = (key, value) => {
    const input = p.field(key);
    input.value = String(value);
    p.fire(input, "input");
    p.fire(input, "change");
  };
  return p;
}

test("dialog: everyday fields, Advanced, guidance, opening and closing", async () => {
  const p = await openSettings("static_gem");
  const d = p.dialog;
  assert.equal(d.open, true);
  assert.equal(d.className, "automation-settings-dialog");
  assert.equal(p.text("automation-settings-title"), "Static Gem settings");
  assert.equal(d.getAttribute("aria-labelledby"), "automation-settings-title");
  assert.equal(d.querySelector(".automation-settings-intro").textContent, "Ready to use. Detection and timing can be adjusted under Advanced.");
  const advanced = d.querySelector("details.automation-advanced");
  assert.equal(advanced.open, false);
  assert.equal(advanced.querySelector("summary").textContent, "AdvancedDetection and timing");
  assert.deepEqual(Array.from(advanced.querySelectorAll("[data-setting-key]")).map((f) => f.getAttribute("data-setting-key")),
    ["match_threshold", "claim_delay_min", "claim_delay_max", "post_claim_cooldown", "click_jitter_px"]);
  // The page's own words, the number field's limits and what describes it.
  const field = p.field("claim_delay_min");
  assert.equal(d.querySelector('label[for="setting-static_gem-claim_delay_min"]').textContent, "Minimum claim delay (seconds)");
  assert.equal(p.text("help-setting-static_gem-claim_delay_min"), "Shortest wait before claiming a Static Gem.");
  assert.deepEqual([field.type, field.min, field.max, field.step, field.value], ["number", "0", "30", "0.1", "1"]);
  assert.equal(field.getAttribute("aria-describedby"), "help-setting-static_gem-claim_delay_min feedback-setting-static_gem-claim_delay_min");
  assert.equal(p.$("#feedback-setting-static_gem-claim_delay_min").getAttribute("aria-live"), "polite");

  // Guidance: the table, an automation's own override, and a key the table lacks.
  const guidance = (name, d) => p.json(`automationSettingGuidance(${JSON.stringify(name)}, ${JSON.stringify(d)})`);
  assert.deepEqual(guidance("farm_nuke", { key: "menu_check_cooldown", label: "x" }), {
    label: "Recovery retry interval (seconds)", hint: "Wait before trying again after an interrupted or unconfirmed farming cycle." });
  assert.deepEqual(guidance("app_watchdog", { key: "check_interval_secs" }), { label: "Check interval (seconds)", hint: "How often to check that the game is running." });
  assert.deepEqual(guidance("claim_guild_rewards", { key: "check_interval_secs" }).hint, "Minimum time between checks after a completed visit.");
  assert.deepEqual(guidance("x", { key: "brand_new_knob", label: "Brand knob" }), { label: "Brand knob", hint: "" });
  assert.deepEqual(guidance("x", { key: "brand_new_knob" }), { label: "Brand New Knob", hint: "" });

  // The same Settings button closes it; closing returns focus to that button.
  p.click(p.$("#automation-settings-btn-static_gem"));
  assert.equal(d.open, false);
  assert.equal(p.eval("automationSettingsState.activeName"), null);
  assert.equal(p.document.activeElement.id, "automation-settings-btn-static_gem");
  // Another automation's dialog is the same element, refilled; the close button closes it.
  p.click(p.$("#automation-settings-btn-static_gem"));
  p.click(p.$("#automation-settings-btn-nuke_fleet"));
  assert.equal(p.$$("dialog").length, 1);
  assert.equal(p.text("automation-settings-title"), "Nuke Fleet settings");
  assert.deepEqual(Array.from(d.querySelector(".settings-grid").querySelectorAll("[data-setting-key]")).map((f) => f.getAttribute("data-setting-key")),
    ["mode", "first_wave", "interval_waves", "tier", "include_bonus"], "everyday fields in descriptor order");
  p.click(d.querySelector('[data-action="close-automation-settings"]'));
  assert.equal(d.open, false);
  assert.equal(p.document.activeElement.id, "automation-settings-btn-nuke_fleet");
  p.close();
});

test("visibility rules apply at once, before any answer", async () => {
  const p = await openSettings("nuke_fleet");
  const hidden = () => Object.fromEntries(["first_wave", "interval_waves", "tier", "include_bonus"].map((k) => [k, p.dialog.querySelector(`[data-setting-key="${k}"]`).hidden]));
  assert.deepEqual(hidden(), { first_wave: true, interval_waves: true, tier: false, include_bonus: false });
  const mode = p.field("mode");
  mode.value = "custom";
  p.fire(mode, "change");
  assert.deepEqual(hidden(), { first_wave: false, interval_waves: false, tier: true, include_bonus: true });
  await settle();
  assert.deepEqual(p.patches(), [["/api/automations/nuke_fleet", { settings: { mode: "custom" } }]]);
  mode.value = "fleet_table";
  p.fire(mode, "change");
  assert.deepEqual(hidden(), { first_wave: true, interval_waves: true, tier: false, include_bonus: false });
  // The switch's descriptor type is "bool": a real switch, described by its feedback line.
  const bonus = p.field("include_bonus");
  assert.deepEqual([bonus.type, bonus.getAttribute("role"), bonus.checked], ["checkbox", "switch", true]);
  p.close();

  // The watchdog: a parent switched off hides its dependants; an absent parent shows them.
  const list = automationsFixture();
  const watchdog = list.find((a) => a.name === "app_watchdog");
  watchdog.settings.find((d) => d.key === "resume_after_restart_enabled").value = true;
  const q = await openSettings("app_watchdog", { list });
  const resume = ["resume_prompt_tap_cooldown_secs", "resume_after_restart_timeout_secs", "resume_after_restart_match_threshold"];
  const shown = (keys) => keys.map((k) => !q.dialog.querySelector(`[data-setting-key="${k}"]`).hidden);
  assert.deepEqual(shown(resume), [true, true, true]);
  const parent = q.field("resume_after_restart_enabled");
  parent.checked = false;
  q.fire(parent, "change");
  assert.deepEqual(shown(resume), [false, false, false]);
  assert.deepEqual(shown(["keyguard_recovery_cooldown_secs", "offline_dialog_match_threshold"]), [true, true]);
  q.close();
  watchdog.settings = watchdog.settings.filter((d) => d.key !== "resume_after_restart_enabled");
  const r = await openSettings("app_watchdog", { list });
  assert.deepEqual(resume.map((k) => r.eval(`automationSettingVisible("app_watchdog", ${JSON.stringify(k)})`)), [true, true, true]);
  r.close();
});

test("save chain: commits in flight collapse into the newest, and each outcome's feedback", async () => {
  const p = await openSettings("static_gem");
  const saving = () => p.json("automationSettingSaveKeys()");
  p.commit("claim_delay_min", 2);
  assert.equal(p.feedback("claim_delay_min"), "Saving\u2026");
  assert.deepEqual(saving(), ["static_gem.claim_delay_min"]);
  await settle();
  p.commit("claim_delay_min", 2.5);
  p.commit("claim_delay_min", 3);
  await settle();
  assert.equal(p.patches().length, 1, "one write in flight");
  // A settings event meanwhile does not reload the list under the open edits.
  const reloads = () => p.transport.calls.filter((c) => c.path === "/api/automations").length;
  const n = reloads();
  p.transport.emit(eventVariant("automation_settings_updated", { name: "static_gem" }));
  assert.equal(reloads(), n);
  p.transport.answer("PATCH", PATH, loadRecord("automations.patch.settings"));
  await settle();
  assert.deepEqual(p.patches().map((c) => c[1].settings.claim_delay_min), [2, 3], "the middle commit is skipped");
  assert.equal(p.feedback("claim_delay_min"), "Saving\u2026", "the first answer does not report");
  p.transport.answer("PATCH", PATH, loadRecord("automations.patch.settings"));
  await settle();
  assert.equal(p.feedback("claim_delay_min"), "Saved");
  assert.equal(p.eval("automationDescriptor('static_gem', 'claim_delay_min').value"), 3);
  // The draft goes once the status-only reload is in; the queue entry with it.
  assert.equal(p.eval("automationSettingsState.draft.has('static_gem.claim_delay_min')"), true);
  assert.deepEqual(saving(), ["static_gem.claim_delay_min"]);
  p.transport.answer("GET", "/api/automations", automationsFixture().map((a) => {
    if (a.name === "static_gem") a.settings.find((d) => d.key === "claim_delay_min").value = 3;
    return a;
  }));
  await settle();
  assert.equal(p.eval("automationSettingsState.draft.has('static_gem.claim_delay_min')"), false);
  assert.deepEqual(saving(), []);
  assert.equal(p.field("claim_delay_min").value, "3", "the open dialog is left alone by the reload");

  // Answered after the user typed on: "Unsaved changes", and the draft stays.
  p.commit("post_claim_cooldown", 6);
  await settle();
  const input = p.field("post_claim_cooldown");
  input.value = "7";
  p.fire(input, "input");
  assert.equal(p.feedback("post_claim_cooldown"), "Saving\u2026", "typing does not rewrite the line");
  p.transport.answer("PATCH", PATH, loadRecord("automations.patch.settings"));
  await settle();
  assert.equal(p.feedback("post_claim_cooldown"), "Unsaved changes");
  assert.equal(p.eval("automationSettingsState.draft.get('static_gem.post_claim_cooldown')"), 7);
  assert.equal(p.eval("automationDescriptor('static_gem', 'post_claim_cooldown').value"), 5, "not confirmed, not stored");
  p.close();
});

test("save chain: refusals, failed calls and values the field itself rejects", async () => {
  const p = await openSettings("static_gem");
  const message = "Claim Delay Min must not exceed Claim Delay Max";
  p.commit("claim_delay_min", 20);
  await settle();
  p.transport.answer("PATCH", PATH, { ...loadRecord("automations.patch.refused"), error: message });
  await settle();
  // The refusal in the dialog's own labels, with what stays in force; the core's words in the log.
  const stored = p.eval("automationDescriptor('static_gem', 'claim_delay_min').value");
  const refusal =
    "Not saved: Minimum claim delay can\u2019t be more than the maximum claim delay. " +
    `Still saved: ${p.eval(`formatNumber(${stored})`)}.`;
  assert.equal(p.feedback("claim_delay_min"), refusal);
  assert.match(p.$("#feedback-setting-static_gem-claim_delay_min").className, /\bfield-refused\b/);
  assert.equal(p.eval("logState.entries[0].message"), `Setting update failed: ${message}`);
  assert.equal(p.eval("logState.entries[0].className"), "event-engine");
  // Closed and opened again, the field shows the stored value and the refusal beside it.
  p.click(p.$("#automation-settings-btn-static_gem"));
  p.click(p.$("#automation-settings-btn-static_gem"));
  assert.equal(Number(p.field("claim_delay_min").value), stored);
  assert.equal(p.feedback("claim_delay_min"), refusal);
  assert.match(p.$("#feedback-setting-static_gem-claim_delay_min").className, /\bfield-refused\b/);

  // An error without text, and a rejected call.
  p.commit("click_jitter_px", 4);
  await settle();
  p.transport.answer("PATCH", PATH, { ok: false });
  await settle();
  const jitter = p.eval("formatNumber(automationDescriptor('static_gem', 'click_jitter_px').value)");
  assert.equal(p.feedback("click_jitter_px"), `Not saved: Setting update failed. Still saved: ${jitter}.`);
  p.commit("click_jitter_px", 5);
  await settle();
  p.transport.fail("PATCH", PATH, new Error("bridge gone"));
  await settle();
  assert.equal(p.feedback("click_jitter_px"), `Not saved: Bridge gone. Still saved: ${jitter}.`);
  // A failed write does not stop the chain: the commit queued behind it is still sent.
  p.commit("click_jitter_px", 6);
  await settle();
  p.commit("click_jitter_px", 8);
  p.transport.fail("PATCH", PATH, new Error("bridge gone again"));
  await settle();
  assert.deepEqual(p.patches().slice(-2).map((c) => c[1].settings.click_jitter_px), [6, 8]);
  assert.equal(p.feedback("click_jitter_px"), "Saving\u2026", "the older failure leaves no trace");
  p.transport.answer("PATCH", PATH, loadRecord("automations.patch.settings"));
  await settle();
  assert.equal(p.feedback("click_jitter_px"), "Saved");

  // Blank, no number, out of the field's own range or off its step grid: nothing is sent, the
  // field says why in the dialog's words, and opened again it shows the value still stored.
  const sent = p.patches().length;
  const kept = p.eval("formatNumber(automationDescriptor('static_gem', 'claim_delay_max').value)");
  for (const [value, reason] of [
    ["", "Maximum claim delay needs a number"],
    ["abc", "Maximum claim delay needs a number"],
    ["-3", "Maximum claim delay can\u2019t be less than 0 seconds"],
    ["31", "Maximum claim delay can\u2019t be more than 30 seconds"],
    ["0.05", "Maximum claim delay goes in steps of 0.1 seconds"],
  ]) {
    p.commit("claim_delay_max", value);
    await settle();
    const refusal = `Not saved: ${reason}. Still saved: ${kept}.`;
    assert.equal(p.feedback("claim_delay_max"), refusal, value);
    assert.match(p.$("#feedback-setting-static_gem-claim_delay_max").className, /\bfield-refused\b/, value);
    p.click(p.$("#automation-settings-btn-static_gem"));
    p.click(p.$("#automation-settings-btn-static_gem"));
    assert.equal(p.field("claim_delay_max").value, kept, `${value}: the stored value on reopening`);
    assert.equal(p.feedback("claim_delay_max"), refusal, `${value}: the refusal on reopening`);
  }
  assert.equal(p.patches().length, sent);
  // A value on the grid and in range is sent as before.
  p.commit("claim_delay_max", "12.3");
  await settle();
  assert.deepEqual(p.patches().at(-1), [PATH, { settings: { claim_delay_max: 12.3 } }]);
  p.close();
});

test("upgrade names: normalising keys and reading a saved selection", async () => {
  const p = await openAutomationsPage({ list: [] });
  const names = (v) => p.json(`upgradeSelectionNames(${JSON.stringify(v)})`);
  assert.deepEqual(names("damage, DAMAGE\nAttack Speed"), ["damage", "Attack Speed"]);
  assert.deepEqual(names(" , \n"), []);
  assert.deepEqual(names(null), []);
  assert.deepEqual(names("Defense %,defense%, Cash / Wave"), ["Defense %", "Cash / Wave"]);
  const key = (v) => p.eval(`normalizeUpgradeName(${JSON.stringify(v)})`);
  assert.deepEqual(["Attack Speed", "Defense %", "Cash / Wave", "Coins / Kill Bonus", "x-y_z 9"].map(key),
    ["attackspeed", "defense%", "cashwave", "coinskillbonus", "xyz9"]);
  p.close();
});

test("upgrade picker: ticks, saved names the catalogue lacks, and priority weights", async () => {
  const list = automationsFixture();
  const workshop = list.find((a) => a.name === "workshop_upgrades");
  const setting = (key) => workshop.settings.find((d) => d.key === key);
  setting("attack_upgrades").value = "damage, DAMAGE\nAttack Speed\nOld Upgrade";
  setting("attack_priorities").value = { damage: 5, "Attack Speed": 0 };
  const p = await openSettings("workshop_upgrades", { list });
  const d = p.dialog;
  assert.equal(d.className, "automation-settings-dialog automation-settings-dialog-workshop");
  assert.deepEqual(p.$$(".workshop-category h2").map((h) => h.textContent), ["Attack", "Defense", "Utility"]);
  assert.equal(p.field("attack_enabled").getAttribute("aria-label"), "Enable Attack upgrades");
  assert.equal(p.$("#feedback-setting-workshop_upgrades-attack_enabled"), null, "the category switch has no feedback line");
  const rows = () => Array.from(p.field("attack_upgrades").querySelectorAll(".upgrade-row")).map((row) => ({
    name: row.querySelector("input").value,
    ticked: row.querySelector("input").checked,
    weight: row.querySelector("select") ? row.querySelector("select").value : null,
  }));
  const options = setting("attack_upgrades").options;
  let shown = rows();
  assert.equal(shown.length, options.length + 1);
  assert.deepEqual(shown.filter((r) => r.ticked).map((r) => r.name), ["Damage", "Attack Speed", "Old Upgrade"]);
  assert.deepEqual(shown.slice(0, 2).map((r) => r.weight), ["5", "1"]);
  assert.deepEqual(shown[shown.length - 1], { name: "Old Upgrade", ticked: true, weight: null }, "listed last, without a weight");
  assert.equal(p.field("attack_upgrades").querySelector("legend .upgrade-priority-heading").textContent, "Priority");
  assert.equal(d.querySelector(".upgrade-priority").getAttribute("aria-label"), "Damage priority");
  assert.equal(d.querySelector(".upgrade-priority option").textContent, "1\u00d7");
  assert.ok(d.querySelector(".workshop-priority-help").textContent.startsWith("Priority balances price"));
  assert.deepEqual(Array.from(d.querySelector(":scope .automation-settings-body > .settings-grid").querySelectorAll("[data-setting-key]")).map((f) => f.getAttribute("data-setting-key")), ["switch_interval_secs"]);
  assert.deepEqual(Array.from(d.querySelectorAll(".automation-advanced [data-setting-key]")).map((f) => f.getAttribute("data-setting-key")), ["action_interval_secs", "swipe_duration_ms"]);

  const box = (name) => Array.from(p.field("attack_upgrades").querySelectorAll("input")).find((i) => i.value === name);
  const lastWrite = () => p.patches().at(-1)[1].settings;
  // Unticking the unknown name writes the list without it; unticking Damage drops every spelling.
  const old = box("Old Upgrade");
  old.checked = false;
  p.fire(old, "change");
  await settle();
  assert.deepEqual(lastWrite(), { attack_upgrades: "damage\nAttack Speed" });
  // Further ticks build on the draft and wait behind the write in flight.
  const damage = box("Damage");
  damage.checked = false;
  p.fire(damage, "change");
  const crit = box("Critical Chance");
  crit.checked = true;
  p.fire(crit, "change");
  await settle();
  assert.equal(p.patches().length, 1);
  p.transport.answer("PATCH", "/api/automations/workshop_upgrades", {});
  await settle();
  assert.deepEqual(lastWrite(), { attack_upgrades: "Attack Speed\nCritical Chance" }, "every spelling of Damage gone, the newest selection sent");
  assert.equal(p.patches().length, 2);

  // Weight 3 replaces every spelling under the option's own; weight 1 removes the entry.
  const weight = (name, value) => {
    const select = Array.from(p.field("attack_upgrades").querySelectorAll("select")).find((s) => s.getAttribute("data-upgrade") === name);
    select.value = String(value);
    p.fire(select, "change");
  };
  weight("Damage", 3);
  await settle();
  assert.deepEqual(lastWrite(), { attack_priorities: { "Attack Speed": 0, Damage: 3 } });
  assert.equal(p.feedback("attack_priorities"), "Saving\u2026");
  p.transport.answer("PATCH", "/api/automations/workshop_upgrades", {}, 1);
  await settle();
  weight("Damage", 1);
  await settle();
  assert.deepEqual(lastWrite(), { attack_priorities: { "Attack Speed": 0 } });
  p.close();
});
