// The automation settings dialog: everyday settings first, the rest under Advanced, and the
// workshop's upgrade picker. Every committed change is written at once, one setting at a
// time: writes of one setting form a chain in which only the newest queued commit is sent,
// so a slow older write never overwrites a newer value.

// Everyday settings per automation; every other descriptor goes under Advanced.
const AUTOMATION_BASIC_SETTINGS = {
  app_watchdog: [
    "recover_when_out_of_focus",
    "resume_after_restart_enabled",
    "offline_dialog_recovery_enabled",
    "keyguard_recovery_enabled",
    "check_interval_secs",
  ],
  restart_run: ["delay_secs"],
  nuke_fleet: ["mode", "tier", "include_bonus", "first_wave", "interval_waves"],
  farm_nuke: ["nuke_delay_secs"],
  workshop_upgrades: ["switch_interval_secs"],
  claim_weekly_gems: ["preview_only"],
  claim_daily_missions: ["claim_weekly"],
};

// The page's own label and hint per setting key, for every automation.
const AUTOMATION_SETTING_GUIDANCE = {
  match_threshold: { label: "Detection confidence", hint: "Higher values require a closer visual match." },
  claim_delay_min: { label: "Minimum claim delay (seconds)", hint: "Shortest wait before claiming a Static Gem." },
  claim_delay_max: { label: "Maximum claim delay (seconds)", hint: "Longest wait before claiming a Static Gem." },
  post_claim_cooldown: { label: "Pause after claiming (seconds)", hint: "Wait before looking for another gem." },
  click_jitter_px: { label: "Tap variation (pixels)", hint: "Small random offset applied to each tap." },
  confirm_frames: { label: "Frames to confirm", hint: "Matching captures required before tapping a Moving Gem." },
  tap_lead_secs: { label: "Motion prediction (seconds)", hint: "Compensates for movement while the tap reaches the device." },
  post_click_cooldown: { label: "Pause after activation (seconds)", hint: "Wait before checking Demon Mode again." },
  action_interval_secs: { label: "Action delay (seconds)", hint: "Time to let the screen settle between actions." },
  check_interval_secs: { label: "Check interval (seconds)", hint: "Minimum time between checks after a completed visit." },
  mode: { label: "Schedule", hint: "Use a predefined fleet schedule or choose your own waves." },
  first_wave: { label: "First wave", hint: "First wave on which to use Nuke." },
  interval_waves: { label: "Waves between activations", hint: "Continue using Nuke at this interval." },
  tier: { label: "Fleet tier", hint: "Automatic reads the tier from the game. Presets cover tiers 14\u201324 and Legends." },
  include_bonus: { label: "Include bonus fleets", hint: "Also use Nuke on the bonus fleet waves in the predefined schedule." },
  post_tap_cooldown: { label: "Pause after Nuke (seconds)", hint: "Wait before checking the Nuke button again." },
  nuke_delay_secs: { label: "Wait before Nuke (seconds)", hint: "Time to wait after finding the Nuke button in each farming run." },
  click_delay_secs: { label: "Action delay (seconds)", hint: "Time to let the screen settle between taps." },
  menu_check_cooldown: { label: "Menu retry interval (seconds)", hint: "Wait between attempts to open the run menu." },
  delay_secs: { label: "Wait before restart (seconds)", hint: "Time to wait after the run ends before restarting." },
  cooldown_secs: { label: "Pause after restart (seconds)", hint: "Give the new run time to load before checking again." },
  switch_interval_secs: { label: "Switch category every (seconds)", hint: "Time spent in each enabled upgrade category." },
  swipe_duration_ms: { label: "Swipe duration (milliseconds)", hint: "Time taken by each scroll gesture." },
  preview_only: { label: "Preview without claiming", hint: "Opens the weekly gift but leaves it unclaimed. Turn off to collect it." },
  claim_weekly: { label: "Claim weekly mission rewards", hint: "Also collect unlocked milestones on the Daily Missions screen." },
  recover_when_out_of_focus: { label: "Bring the game back into view", hint: "Return to the game if another app is in front." },
  resume_after_restart_enabled: { label: "Resume interrupted runs", hint: "Use the game\u2019s Resume button after reopening it." },
  offline_dialog_recovery_enabled: { label: "Dismiss offline messages", hint: "Close the game\u2019s offline notification when it appears." },
  keyguard_recovery_enabled: { label: "Dismiss the lock screen", hint: "For devices that can unlock without a PIN or password." },
  keyguard_recovery_cooldown_secs: { label: "Lock screen retry interval (seconds)", hint: "Wait between attempts to dismiss the lock screen." },
  post_boot_grace_secs: { label: "Wait after device reboot (seconds)", hint: "Allow Android to finish starting before recovering the game." },
  resume_prompt_tap_cooldown_secs: { label: "Resume retry interval (seconds)", hint: "Wait between taps on the Resume button." },
  offline_dialog_match_threshold: { label: "Offline message confidence", hint: "Visual match required to recognize the offline message." },
  offline_dialog_tap_cooldown_secs: { label: "Offline message retry interval (seconds)", hint: "Wait between attempts to dismiss the message." },
  bad_check_threshold: { label: "Checks before recovery", hint: "Consecutive failed checks needed before recovering the game." },
  recovery_cooldown_secs: { label: "Recovery retry interval (seconds)", hint: "Wait between attempts to recover the game." },
  hard_restart_after_failed_launches: { label: "Failed launches before restart", hint: "Reopen the game after this many unsuccessful launch attempts." },
  resume_after_restart_timeout_secs: { label: "Resume search timeout (seconds)", hint: "How long to look for the Resume button after reopening the game." },
  resume_after_restart_match_threshold: { label: "Resume button confidence", hint: "Visual match required to recognize the Resume button." },
};

// Where one automation needs other words for a key ("label" absent keeps the table's).
const AUTOMATION_GUIDANCE_OVERRIDES = {
  "moving_gem.match_threshold": {
    hint:
      "Higher values require a closer visual match. With AI model detection on, matches below 0.80 are always ignored; values above 0.80 make it stricter.",
  },
  "farm_nuke.menu_check_cooldown": {
    label: "Recovery retry interval (seconds)",
    hint: "Wait before trying again after an interrupted or unconfirmed farming cycle.",
  },
  "app_watchdog.check_interval_secs": { hint: "How often to check that the game is running." },
  "claim_daily_gems.check_interval_secs": { hint: "When the store\u2019s reset timer is known, the next check waits for that reset." },
};

// Fields shown only while another setting has a given value.
const AUTOMATION_VISIBILITY_RULES = {
  nuke_fleet: [
    { keys: ["first_wave", "interval_waves"], shown: (value) => value("mode") === "custom" },
    { keys: ["tier", "include_bonus"], shown: (value) => value("mode") !== "custom" },
  ],
  app_watchdog: [
    { keys: ["keyguard_recovery_cooldown_secs"], shown: (value) => value("keyguard_recovery_enabled") !== false },
    {
      keys: ["offline_dialog_match_threshold", "offline_dialog_tap_cooldown_secs"],
      shown: (value) => value("offline_dialog_recovery_enabled") !== false,
    },
    {
      keys: ["resume_prompt_tap_cooldown_secs", "resume_after_restart_timeout_secs", "resume_after_restart_match_threshold"],
      shown: (value) => value("resume_after_restart_enabled") !== false,
    },
  ],
};

const WORKSHOP_CATEGORIES = ["attack", "defense", "utility"];
const WORKSHOP_PRIORITY_HELP =
  "Priority balances price: a 2\u00d7 upgrade costing $200 ranks like a 1\u00d7 upgrade costing $100. 1\u00d7 is normal. " +
  "Buys affordable selections, including offscreen upgrades, in short batches. Locked, absent and maxed upgrades are skipped.";

const automationSettingsState = {
  activeName: null,
  // Keyed "{automation}.{setting}"; entries outlive the dialog.
  draft: new Map(),
  saveSequence: new Map(),
  saveQueue: new Map(),
  saveFeedback: new Map(),
};

function automationSettingKey(name, key) {
  return `${name}.${key}`;
}

// Keys of settings saves still queued in the page (the event feed holds reloads back for them).
function automationSettingSaveKeys() {
  return Array.from(automationSettingsState.saveQueue.keys());
}

function automationSettingFieldId(name, key) {
  return `setting-${safeId(name)}-${safeId(key)}`;
}

function automationRecord(name) {
  return shellState.automationsSnapshot.find((a) => a && a.name === name) || null;
}

function automationDescriptor(name, key) {
  const record = automationRecord(name);
  if (!record || !Array.isArray(record.settings)) return null;
  return record.settings.find((d) => d && d.key === key) || null;
}

// The draft while one exists, else the value the snapshot holds.
function automationSettingValue(name, key) {
  const k = automationSettingKey(name, key);
  if (automationSettingsState.draft.has(k)) return automationSettingsState.draft.get(k);
  const descriptor = automationDescriptor(name, key);
  return descriptor ? descriptor.value : undefined;
}

function automationSettingGuidance(name, descriptor) {
  const key = String(descriptor && descriptor.key !== undefined && descriptor.key !== null ? descriptor.key : "");
  const base = Object.prototype.hasOwnProperty.call(AUTOMATION_SETTING_GUIDANCE, key)
    ? Object.assign({}, AUTOMATION_SETTING_GUIDANCE[key])
    : { label: descriptor && descriptor.label ? String(descriptor.label) : titleize(key), hint: "" };
  const override = AUTOMATION_GUIDANCE_OVERRIDES[automationSettingKey(name, key)];
  return override ? Object.assign(base, override) : base;
}

function automationSettingVisible(name, key) {
  const rules = Object.prototype.hasOwnProperty.call(AUTOMATION_VISIBILITY_RULES, name) ? AUTOMATION_VISIBILITY_RULES[name] : [];
  const value = (k) => automationSettingValue(name, k);
  return rules.every((rule) => !rule.keys.includes(key) || rule.shown(value));
}

function automationSettingsDialog() {
  return document.getElementById("automation-settings-dialog");
}

function syncAutomationSettingVisibility(name) {
  const dialog = automationSettingsDialog();
  if (!dialog || automationSettingsState.activeName !== name) return;
  for (const field of dialog.querySelectorAll("[data-setting-key]")) {
    field.hidden = !automationSettingVisible(name, field.getAttribute("data-setting-key"));
  }
}

// ---- upgrade names --------------------------------------------------------------------

function normalizeUpgradeName(name) {
  return String(name === undefined || name === null ? "" : name)
    .toLowerCase()
    .replace(/[^a-z0-9%]/g, "");
}

function upgradeSelectionNames(value) {
  if (value === undefined || value === null || value === "") return [];
  const seen = new Set();
  const names = [];
  for (const piece of String(value).split(/[\n,]/)) {
    const name = piece.trim();
    const key = normalizeUpgradeName(name);
    if (!key || seen.has(key)) continue;
    seen.add(key);
    names.push(name);
  }
  return names;
}

function priorityMap(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? value : {};
}

// ---- markup ---------------------------------------------------------------------------

// A refusal is kept apart from the hints: it must not read like help text.
const AUTOMATION_REFUSED_PREFIX = "Not saved: ";

function feedbackClass(text) {
  return String(text || "").startsWith(AUTOMATION_REFUSED_PREFIX) ? "field-hint field-refused" : "field-hint";
}

function feedbackLineHtml(fieldId, name, key) {
  const text = automationSettingsState.saveFeedback.get(automationSettingKey(name, key)) || "";
  return `<p class="${feedbackClass(text)}" id="feedback-${escapeAttr(fieldId)}" aria-live="polite">${escapeHtml(text)}</p>`;
}

function automationUpgradeListHtml(name, descriptor, priority, label) {
  const key = String(descriptor.key);
  const fieldId = automationSettingFieldId(name, key);
  const options = (Array.isArray(descriptor.options) ? descriptor.options : []).filter((o) => o && typeof o === "object");
  const selected = upgradeSelectionNames(automationSettingValue(name, key));
  const selectedKeys = new Set(selected.map(normalizeUpgradeName));
  const optionKeys = new Set(options.map((o) => normalizeUpgradeName(o.value)));
  // Saved names the catalogue no longer holds stay listed, so they can be unticked.
  const extras = selected.filter((n) => !optionKeys.has(normalizeUpgradeName(n))).map((n) => ({ value: n, label: n, extra: true }));
  const weights = new Map();
  if (priority) {
    const map = priorityMap(automationSettingValue(name, priority.key));
    for (const [upgrade, weight] of Object.entries(map)) {
      const k = normalizeUpgradeName(upgrade);
      if (!weights.has(k)) weights.set(k, weight);
    }
  }
  const rows = options.concat(extras).map((option, index) => {
    const value = String(option.value === undefined || option.value === null ? "" : option.value);
    const optionLabel = String(option.label === undefined || option.label === null ? value : option.label);
    const checked = selectedKeys.has(normalizeUpgradeName(value));
    let select = "";
    if (priority && !option.extra) {
      const stored = Number(weights.get(normalizeUpgradeName(value)));
      const weight = Number.isInteger(stored) && stored >= 1 && stored <= 10 ? stored : 1;
      const choices = [];
      for (let n = 1; n <= 10; n += 1) {
        choices.push(`<option value="${n}"${n === weight ? " selected" : ""}>${n}\u00d7</option>`);
      }
      select =
        `<select class="upgrade-priority" aria-label="${escapeAttr(`${optionLabel} priority`)}" ` +
        'title="Higher weight favors this upgrade relative to its price" ' +
        `${dataAttrs({ action: "update-upgrade-priority", automation: name, setting: priority.key, upgrade: value })}>` +
        choices.join("") +
        "</select>";
    }
    return (
      '<div class="upgrade-row"><label class="upgrade-option">' +
      `<input type="checkbox" id="${escapeAttr(`${fieldId}-${index}`)}" value="${escapeAttr(value)}"${checked ? " checked" : ""} ` +
      `${dataAttrs({ action: "update-upgrade-selection", automation: name, setting: key })}>` +
      `<span>${escapeHtml(optionLabel)}</span></label>${select}</div>`
    );
  });
  return (
    `<fieldset id="${escapeAttr(fieldId)}" class="field upgrade-selection" ${dataAttrs({ settingKey: key })}>` +
    `<legend class="field-label"><span>${escapeHtml(label)}</span>` +
    (priority ? '<span class="upgrade-priority-heading">Priority</span>' : "") +
    "</legend>" +
    `<div class="upgrade-options">${rows.join("")}</div>` +
    feedbackLineHtml(fieldId, name, key) +
    (priority ? feedbackLineHtml(automationSettingFieldId(name, priority.key), name, priority.key) : "") +
    "</fieldset>"
  );
}

function automationSettingField(name, descriptor, priority) {
  const key = String(descriptor.key === undefined || descriptor.key === null ? "" : descriptor.key);
  const fieldId = automationSettingFieldId(name, key);
  const { label, hint } = automationSettingGuidance(name, descriptor);
  const type = String(descriptor.type || "");
  if (type === "text_list") return automationUpgradeListHtml(name, descriptor, priority, label);
  const hidden = automationSettingVisible(name, key) ? "" : " hidden";
  const outer = dataAttrs({ settingKey: key });
  const help = hint ? `<p class="field-help" id="help-${escapeAttr(fieldId)}">${escapeHtml(hint)}</p>` : "";
  const feedback = feedbackLineHtml(fieldId, name, key);
  const describedBy = hint ? `help-${fieldId} feedback-${fieldId}` : `feedback-${fieldId}`;
  const value = automationSettingValue(name, key);
  const data = (action) => dataAttrs({ action, automation: name, setting: key });
  const fieldLabel = `<label class="field-label" for="${escapeAttr(fieldId)}">${escapeHtml(label)}</label>`;

  if (type === "bool" || type === "checkbox") {
    return (
      `<div class="field field-check" ${outer}${hidden}>` +
      `<div class="field-copy"><span class="field-label">${escapeHtml(label)}</span>${help}</div>` +
      toggleMarkup(fieldId, !!value, false, { action: "update-automation-setting", automation: name, setting: key }, label, describedBy) +
      feedback +
      "</div>"
    );
  }
  if (type === "select") {
    const options = (Array.isArray(descriptor.options) ? descriptor.options : []).filter((o) => o && typeof o === "object");
    const current = value === undefined || value === null ? "" : String(value);
    const choices = options.map((o) => {
      const v = o.value === undefined || o.value === null ? "" : String(o.value);
      return `<option value="${escapeAttr(v)}"${v === current ? " selected" : ""}>${escapeHtml(o.label === undefined ? v : o.label)}</option>`;
    });
    return (
      `<div class="field" ${outer}${hidden}>${fieldLabel}` +
      `<select id="${escapeAttr(fieldId)}" aria-describedby="${escapeAttr(describedBy)}" ${data("update-automation-setting")}>${choices.join("")}</select>` +
      help +
      feedback +
      "</div>"
    );
  }
  const number = type === "number";
  const limits = number
    ? ["min", "max", "step"]
        .filter((a) => descriptor[a] !== undefined && descriptor[a] !== null && descriptor[a] !== "")
        .map((a) => ` ${a}="${escapeAttr(descriptor[a])}"`)
        .join("")
    : "";
  const shown = value === undefined || value === null ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
  return (
    `<div class="field" ${outer}${hidden}>${fieldLabel}` +
    `<input id="${escapeAttr(fieldId)}" type="${number ? "number" : "text"}"${number ? ' class="mono"' : ""} ` +
    `value="${escapeAttr(shown)}"${limits} aria-describedby="${escapeAttr(describedBy)}" ${data("automation-setting-input")}>` +
    help +
    feedback +
    "</div>"
  );
}

function settingsGridHtml(name, descriptors) {
  return `<div class="settings-grid">${descriptors.map((d) => automationSettingField(name, d)).join("")}</div>`;
}

function advancedAutomationSettingsHtml(name, descriptors) {
  if (!descriptors || !descriptors.length) return "";
  return (
    '<details class="automation-advanced"><summary>Advanced' +
    `<span class="automation-advanced-caption">Detection and timing</span>${icon("chevron")}</summary>` +
    settingsGridHtml(name, descriptors) +
    "</details>"
  );
}

function isEverydaySetting(name, descriptor) {
  const basic = Object.prototype.hasOwnProperty.call(AUTOMATION_BASIC_SETTINGS, name) ? AUTOMATION_BASIC_SETTINGS[name] : [];
  return basic.includes(descriptor.key);
}

function validDescriptors(record) {
  return (Array.isArray(record && record.settings) ? record.settings : []).filter(
    (d) => d && typeof d === "object" && d.key !== undefined && d.key !== null && d.key !== "",
  );
}

function workshopSettingsHtml(name, descriptors) {
  const inCategory = (d) => WORKSHOP_CATEGORIES.some((c) => String(d.key).startsWith(`${c}_`));
  const general = descriptors.filter((d) => !inCategory(d));
  const everyday = general.filter((d) => isEverydaySetting(name, d));
  const byKey = new Map(descriptors.map((d) => [String(d.key), d]));
  const categories = WORKSHOP_CATEGORIES.map((category) => {
    const title = titleize(category);
    const toggle = byKey.get(`${category}_enabled`);
    let heading = `<h2>${escapeHtml(title)}</h2>`;
    if (toggle) {
      heading += toggleMarkup(
        automationSettingFieldId(name, toggle.key),
        automationSettingValue(name, toggle.key) === true,
        false,
        { action: "update-automation-setting", automation: name, setting: toggle.key },
        `Enable ${title} upgrades`,
      );
    }
    const list = byKey.get(`${category}_upgrades`);
    const priority = byKey.get(`${category}_priorities`) || null;
    return (
      `<section class="workshop-category" aria-label="${escapeAttr(`${title} upgrades`)}">` +
      `<div class="workshop-category-heading">${heading}</div>` +
      (list ? automationSettingField(name, list, priority) : "") +
      "</section>"
    );
  });
  return (
    (everyday.length ? settingsGridHtml(name, everyday) : "") +
    `<div class="workshop-categories">${categories.join("")}</div>` +
    advancedAutomationSettingsHtml(
      name,
      general.filter((d) => !isEverydaySetting(name, d)),
    ) +
    `<p class="field-hint workshop-priority-help">${escapeHtml(WORKSHOP_PRIORITY_HELP)}</p>`
  );
}

function automationSettingsHtml(record) {
  const name = String(record.name);
  const descriptors = validDescriptors(record);
  if (name === "workshop_upgrades") return workshopSettingsHtml(name, descriptors);
  const everyday = descriptors.filter((d) => isEverydaySetting(name, d));
  const rest = descriptors.filter((d) => !isEverydaySetting(name, d));
  const missing = automationSetupNeedText(record);
  const lead = missing ? `<p class="automation-settings-intro automation-settings-needs-setup" role="status">Needs setup. ${escapeHtml(missing)}</p>` : "";
  return (
    lead +
    (everyday.length
      ? settingsGridHtml(name, everyday)
      : missing
        ? ""
        : '<p class="automation-settings-intro">Ready to use. Detection and timing can be adjusted under Advanced.</p>') +
    advancedAutomationSettingsHtml(name, rest)
  );
}

function automationSettingsContentHtml(record) {
  return (
    '<div class="automation-settings-head"><div>' +
    `<h2 id="automation-settings-title">${escapeHtml(`${titleize(record.name)} settings`)}</h2>` +
    "<p>Changes save automatically.</p></div>" +
    '<button type="button" class="btn btn-subtle icon-only" aria-label="Close settings" data-action="close-automation-settings" autofocus>' +
    `${icon("x")}</button></div>` +
    `<div class="automation-settings-body">${automationSettingsHtml(record)}</div>`
  );
}

// ---- the dialog -----------------------------------------------------------------------

function dialogFocusables(dialog) {
  const selector = "button, input, select, textarea, summary, [tabindex]";
  return Array.from(dialog.querySelectorAll(selector)).filter(
    (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest("[hidden]"),
  );
}

function createAutomationSettingsDialog() {
  const dialog = document.createElement("dialog");
  dialog.id = "automation-settings-dialog";
  dialog.setAttribute("aria-labelledby", "automation-settings-title");
  dialog.addEventListener("close", () => {
    const name = automationSettingsState.activeName;
    automationSettingsState.activeName = null;
    if (name !== null) focusWithoutScroll(document.getElementById(`automation-settings-btn-${safeId(name)}`));
  });
  dialog.addEventListener("click", (event) => {
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const outside =
      event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
    if (outside) dialog.close();
  });
  trapTabFocus(dialog, () => dialogFocusables(dialog));
  document.body.appendChild(dialog);
  return dialog;
}

function toggleSettings(name) {
  let dialog = automationSettingsDialog();
  if (dialog && dialog.open && automationSettingsState.activeName === name) {
    dialog.close();
    return;
  }
  const record = automationRecord(name);
  if (!record) return;
  if (!dialog) dialog = createAutomationSettingsDialog();
  automationSettingsState.activeName = name;
  dialog.className = name === "workshop_upgrades" ? "automation-settings-dialog automation-settings-dialog-workshop" : "automation-settings-dialog";
  dialog.innerHTML = automationSettingsContentHtml(record);
  if (!dialog.open) dialog.showModal();
}

function closeAutomationSettings() {
  const dialog = automationSettingsDialog();
  if (dialog && dialog.open) dialog.close();
}

// ---- saving ---------------------------------------------------------------------------

function showAutomationFeedback(name, key, controlId, text) {
  automationSettingsState.saveFeedback.set(automationSettingKey(name, key), text);
  setText(`feedback-${controlId}`, text);
  const line = document.getElementById(`feedback-${controlId}`);
  if (line) line.className = feedbackClass(text);
}

// The core names settings by their descriptor labels or keys; the player knows the labels
// this page shows.
function refusalInPlayerWords(name, failure) {
  let text = String(failure);
  const record = automationRecord(name);
  const descriptors = record && Array.isArray(record.settings) ? record.settings.filter((d) => d && d.key) : [];
  for (const d of descriptors) {
    const label = automationSettingGuidance(name, d).label.replace(/ \([^)]*\)$/, "").toLowerCase();
    const bare = d.label ? String(d.label).replace(/ \([^)]*\)$/, "") : "";
    for (const said of [d.label, bare, d.key]) {
      if (said) text = text.split(String(said)).join(label);
    }
  }
  text = text.replace(/ must not exceed /, " can\u2019t be more than the ");
  text = text.replace(/^Invalid value for (.*)$/, "this value isn\u2019t allowed for $1");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function storedValueText(name, key) {
  const descriptor = automationDescriptor(name, key);
  if (!descriptor || descriptor.value === undefined || descriptor.value === null) return "";
  const value = descriptor.value;
  if (typeof value === "boolean") return value ? "on" : "off";
  return typeof value === "number" ? formatNumber(value) : String(value);
}

function rememberAutomationDraft(name, key, control) {
  const k = automationSettingKey(name, key);
  automationSettingsState.saveFeedback.set(k, "Unsaved changes");
  if (control.type === "number") {
    const text = String(control.value);
    automationSettingsState.draft.set(k, text.trim() === "" ? "" : Number(text));
  } else {
    automationSettingsState.draft.set(k, control.value);
  }
}

function answerFailure(answer) {
  if (!answer || typeof answer !== "object") return null;
  const error = answer.error;
  if (answer.ok !== false && (error === undefined || error === null || error === "")) return null;
  return error === undefined || error === null || error === "" ? "Setting update failed" : invokeErrorText(error);
}

// Why a number field cannot take what it holds, in the dialog's words ("" when it can): a
// text that is no number, a number below or above the field's own limits, or one off its step
// grid (which starts at the minimum).
function numberFieldRefusal(name, key, control) {
  const descriptor = automationDescriptor(name, key) || { key };
  const full = automationSettingGuidance(name, descriptor).label;
  const unitMatch = / \(([^)]*)\)$/.exec(full);
  const label = full.replace(/ \([^)]*\)$/, "");
  const unit = unitMatch ? ` ${unitMatch[1]}` : "";
  const text = String(control.value === undefined || control.value === null ? "" : control.value).trim();
  const bad = control.validity && control.validity.badInput;
  const value = Number(text);
  if (bad || text === "" || !Number.isFinite(value)) return `${label} needs a number`;
  const limit = (attribute) => {
    const raw = control.getAttribute ? control.getAttribute(attribute) : control[attribute];
    const n = raw === null || raw === undefined || raw === "" ? NaN : Number(raw);
    return Number.isFinite(n) ? n : null;
  };
  const min = limit("min");
  const max = limit("max");
  const step = limit("step");
  if (min !== null && value < min) return `${label} can\u2019t be less than ${formatNumber(min)}${unit}`;
  if (max !== null && value > max) return `${label} can\u2019t be more than ${formatNumber(max)}${unit}`;
  if (step !== null && step > 0) {
    const steps = (value - (min === null ? 0 : min)) / step;
    if (Math.abs(steps - Math.round(steps)) > 1e-7) return `${label} goes in steps of ${formatNumber(step)}${unit}`;
  }
  return "";
}

// A value the field itself refuses is never sent; the field says so and why, and its draft
// goes, so the dialog opened again shows the value still in force.
function refuseInField(name, key, control, reason) {
  if (typeof control.reportValidity === "function") control.reportValidity();
  const k = automationSettingKey(name, key);
  automationSettingsState.draft.delete(k);
  const kept = storedValueText(name, key);
  showAutomationFeedback(name, key, control.id, `${AUTOMATION_REFUSED_PREFIX}${reason}.${kept ? ` Still saved: ${kept}.` : ""}`);
}

async function updateAutomationSetting(name, key, control) {
  if (control.type === "number") {
    const reason = numberFieldRefusal(name, key, control);
    if (reason) {
      refuseInField(name, key, control, reason);
      return;
    }
  }
  if (typeof control.checkValidity === "function" && !control.checkValidity()) {
    if (typeof control.reportValidity === "function") control.reportValidity();
    return;
  }
  let value;
  if (control.type === "checkbox") value = !!control.checked;
  else if (control.type === "number") value = Number(control.value);
  else value = control.value;

  const k = automationSettingKey(name, key);
  automationSettingsState.draft.set(k, value);
  syncAutomationSettingVisibility(name);
  const sequence = (automationSettingsState.saveSequence.get(k) || 0) + 1;
  automationSettingsState.saveSequence.set(k, sequence);
  const newer = () => automationSettingsState.saveSequence.get(k) !== sequence;
  showAutomationFeedback(name, key, control.id, "Saving\u2026");

  // A commit overtaken while it waited is skipped: only the newest queued value is sent.
  const send = async () => {
    if (newer()) return { skipped: true };
    const response = await transport.patch(`/api/automations/${name}`, { settings: { [key]: value } });
    return { answer: await response.json() };
  };
  const previous = automationSettingsState.saveQueue.get(k) || Promise.resolve();
  const write = previous.then(send, send);
  automationSettingsState.saveQueue.set(k, write);

  try {
    let outcome;
    let failure = null;
    try {
      outcome = await write;
      if (!outcome.skipped) failure = answerFailure(outcome.answer);
    } catch (error) {
      failure = invokeErrorText(error);
    }
    if (newer() || (outcome && outcome.skipped)) return;
    if (failure !== null) {
      // The refused value is no draft: the field shows the stored value when it is drawn again.
      if (automationSettingsState.draft.get(k) === value) automationSettingsState.draft.delete(k);
      const kept = storedValueText(name, key);
      showAutomationFeedback(
        name,
        key,
        control.id,
        `${AUTOMATION_REFUSED_PREFIX}${refusalInPlayerWords(name, failure)}.${kept ? ` Still saved: ${kept}.` : ""}`,
      );
      addLogEntry(`Setting update failed: ${failure}`, "event-engine");
      return;
    }
    const confirmed = automationSettingsState.draft.has(k) && automationSettingsState.draft.get(k) === value;
    if (confirmed) {
      const descriptor = automationDescriptor(name, key);
      if (descriptor) descriptor.value = value;
    }
    showAutomationFeedback(name, key, control.id, confirmed ? "Saved" : "Unsaved changes");
    await fetchAutomations({ statusOnly: true });
    // Kept until the reload so ticks made meanwhile build on the newest selection.
    if (!newer() && automationSettingsState.draft.get(k) === value) automationSettingsState.draft.delete(k);
  } finally {
    if (automationSettingsState.saveQueue.get(k) === write) automationSettingsState.saveQueue.delete(k);
  }
}

function plainSettingControl(name, key, type, value) {
  return { id: automationSettingFieldId(name, key), type, value, checkValidity: () => true };
}

function updateUpgradeSelection(name, key, checkbox) {
  const wanted = normalizeUpgradeName(checkbox.value);
  const names = upgradeSelectionNames(automationSettingValue(name, key)).filter((n) => normalizeUpgradeName(n) !== wanted);
  if (checkbox.checked) names.push(checkbox.value);
  return updateAutomationSetting(name, key, plainSettingControl(name, key, "text", names.join("\n")));
}

function updateUpgradePriority(name, key, upgrade, select) {
  const map = Object.assign({}, priorityMap(automationSettingValue(name, key)));
  const wanted = normalizeUpgradeName(upgrade);
  for (const entry of Object.keys(map)) if (normalizeUpgradeName(entry) === wanted) delete map[entry];
  const weight = Number(select.value);
  if (!Number.isInteger(weight) || weight < 1 || weight > 10) return undefined;
  // 1 is the default weight, so it is left out of the map.
  if (weight > 1) map[upgrade] = weight;
  return updateAutomationSetting(name, key, plainSettingControl(name, key, "json", map));
}

const settingArgs = (el) => [el.getAttribute("data-automation"), el.getAttribute("data-setting")];
UI_ACTIONS.click["close-automation-settings"] = () => closeAutomationSettings();
UI_ACTIONS.change["update-automation-setting"] = (el) => updateAutomationSetting(...settingArgs(el), el);
UI_ACTIONS.change["automation-setting-input"] = (el) => updateAutomationSetting(...settingArgs(el), el);
UI_ACTIONS.input["automation-setting-input"] = (el) => rememberAutomationDraft(...settingArgs(el), el);
UI_ACTIONS.change["update-upgrade-selection"] = (el) => updateUpgradeSelection(...settingArgs(el), el);
UI_ACTIONS.change["update-upgrade-priority"] = (el) =>
  updateUpgradePriority(...settingArgs(el), el.getAttribute("data-upgrade"), el);
