// The automation pages: one card per automation with its switch, a plain-language status
// pill, an activity counter and the Settings button. A full render rebuilds a section's
// cards; a status-only render patches text, classes and hidden flags in place so polling
// never disturbs focus or an open settings dialog.

const AUTOMATION_SECTIONS = [
  {
    route: "automations",
    label: "Automations",
    icon: "bolt",
    automations: ["static_gem", "moving_gem", "app_watchdog", "restart_run", "nuke_fleet", "demon_mode"],
    subtitle: "Keep your game running and collect gems as you play.",
  },
  {
    route: "upgrades",
    label: "Upgrades",
    icon: "upgrade",
    automations: ["workshop_upgrades"],
    subtitle: "Choose which Workshop upgrades to buy during a run.",
  },
  {
    route: "claims",
    label: "Claims",
    icon: "gem",
    automations: ["claim_daily_gems", "claim_weekly_gems", "claim_daily_missions", "claim_event_medals", "claim_guild_rewards"],
    subtitle: "Collect available rewards and return to the game.",
  },
  {
    route: "quests",
    label: "Quests",
    icon: "flag",
    automations: ["farm_nuke", "farm_demon_mode"],
    subtitle: "Repeat short runs to complete card quests. Enabling one farming mode replaces the other.",
  },
];

// Raw status state to the label its pill shows.
const AUTOMATION_STATUS_LABELS = {
  waiting_for_purchase_retry: "Waiting for next purchase check",
  running: "Running",
  active: "Watching",
  healthy: "Game running",
  idle: "Ready",
  disabled: "Off",
  not_running: "Game not running",
  check_failed: "Couldn\u2019t check the phone",
  out_of_focus: "Returning to game",
  selected_upgrades_maxed: "Selected upgrades maxed",
  waiting_next_category: "Waiting for next category",
  delay: "Waiting before claim",
  clicking: "Claiming gems",
  cooldown: "Waiting for next check",
  waiting: "Waiting",
  paused_unconfirmed_input: "Needs attention",
  waiting_for_review: "Needs attention",
  input_failed: "Retrying input",
  scan_limit_reached: "Checking again",
  waiting_for_template: "Needs setup",
  waiting_for_resume_template: "Needs setup",
  waiting_for_gem_template: "Needs setup",
  waiting_for_battle: "Waiting for battle",
  confirming_battle: "Checking battle",
  waiting_for_fresh_screen: "Waiting for screen",
  waiting_for_capture: "Waiting for screen",
  waiting_for_ocr: "OCR unavailable",
  waiting_for_workshop_panel: "Waiting for upgrades",
  waiting_for_readable_upgrades: "Reading upgrades",
  waiting_for_cash: "Waiting for cash",
  waiting_for_scroll: "Scrolling upgrades",
  opening_workshop_panel: "Opening upgrades",
  switching_category: "Switching category",
  browsing_upgrades: "Checking upgrades",
  buying_visible_upgrades: "Buying upgrades",
  purchase_confirmed: "Purchase confirmed",
  verifying_purchase: "Confirming purchase",
  waiting_for_notification: "Watching for rewards",
  confirming_notification: "Checking notification",
  confirming_menu_notification: "Checking notification",
  checking_event_notification: "Checking notification",
  checking_free_offer: "Checking daily gems",
  awaiting_daily_reward: "Waiting for reward",
  verifying_daily_reward: "Confirming daily gems",
  claimed_this_week: "Waiting for weekly reset",
  opening_store: "Opening store",
  finding_website_gift: "Finding weekly gift",
  waiting_for_gift_card: "Waiting for weekly gift",
  waiting_for_verified_website: "Checking gift website",
  waiting_for_reward_period: "Checking weekly reset",
  waiting_for_game_focus: "Returning to game",
  navigating_website: "Opening weekly gift",
  verifying_weekly_reward: "Confirming weekly gift",
  restoring_game_focus: "Returning to game",
  awaiting_game_reward: "Waiting for reward",
  finishing_game_reward: "Collecting reward",
  returning_to_game: "Returning to game",
  preview_ready: "Preview ready",
  dry_run: "Preview",
  opening_daily_missions: "Opening missions",
  claiming_daily_missions: "Claiming missions",
  claiming_weekly_milestone: "Claiming weekly reward",
  verifying_daily_mission: "Confirming mission",
  skipping_weekly_reward_splashes: "Collecting weekly reward",
  waiting_for_mission_progress: "Checking mission progress",
  waiting_for_readable_weekly_rewards: "Reading weekly rewards",
  waiting_for_reward_context: "Checking reward",
  opening_event_missions: "Opening event missions",
  selecting_event_missions: "Opening event missions",
  checking_event_quests: "Checking event missions",
  waiting_for_event_missions: "Waiting for event missions",
  claiming_event_medals: "Claiming medals",
  verifying_event_medals: "Confirming medals",
  opening_guild: "Opening guild",
  opening_guild_members: "Opening guild rewards",
  claiming_guild_chest: "Claiming guild reward",
  waiting_for_readable_guild_chests: "Reading guild rewards",
  waiting_for_tier: "Waiting for tier",
  waiting_for_wave: "Waiting for fleet wave",
  waiting_for_nuke: "Waiting for Nuke",
  check_menu_open: "Opening run menu",
  check_menu_closed: "Opening run menu",
  find_nuke: "Finding nuke",
  nuke_delay: "Waiting to use nuke",
  click_nuke: "Using nuke",
  confirming_nuke: "Confirming nuke",
  closing_run_menu: "Closing run menu",
  find_end_battle: "Exiting battle",
  find_surrender: "Surrendering run",
  find_restart: "Restarting run",
  activating_demon_mode: "Activating Demon Mode",
  confirming_demon_mode: "Confirming Demon Mode",
  waiting_for_demon_mode: "Waiting for Demon Mode",
  waiting_for_demon_mode_to_end: "Demon Mode active",
  opening_run_menu: "Opening run menu",
  exiting_battle: "Exiting battle",
  surrendering_run: "Surrendering run",
  restarting_run: "Restarting run",
  confirming_new_run: "Checking new run",
  recovering_screen: "Recovering",
  boot_grace: "Waiting for device startup",
  keyguard_recovered: "Lock screen dismissed",
  waiting_for_resume: "Resuming run",
};

// States that mean "waiting" although they do not begin with "waiting_".
const AUTOMATION_MUTED_STATES = ["cooldown", "delay", "nuke_delay", "boot_grace"];
// States of an automation that lacks a screen image it cannot work without.
const AUTOMATION_TEMPLATE_STATES = ["waiting_for_template", "waiting_for_resume_template", "waiting_for_gem_template"];
const AUTOMATION_ATTENTION_STATES = [
  "waiting_for_review",
  ...AUTOMATION_TEMPLATE_STATES,
  "input_failed",
  "scan_limit_reached",
  "recovering_screen",
];
const AUTOMATION_TEMPLATE_NOTES = {
  waiting_for_template: "Restart detection is unavailable. Check Support for details.",
  waiting_for_resume_template: "Resume detection is unavailable. Check Support for details.",
};
// Counter keys in the order the counter takes them; "claims" stands for the claims figure.
const AUTOMATION_COUNTERS = [
  ["medals_claimed", "medals", "medal"],
  ["purchases", "purchases", "purchase"],
  ["rewards", "rewards", "reward"],
  ["claims", "claims", "claim"],
  ["fires", "activations", "activation"],
  ["cycles", "cycles", "cycle"],
  ["activations", "activations", "activation"],
  ["restarts", "restarts", "restart"],
  ["recoveries", "recoveries", "recovery"],
];

function automationSection(route) {
  return AUTOMATION_SECTIONS.find((s) => s.route === route) || null;
}

function automationSectionEntries(route) {
  const section = automationSection(route);
  if (!section) return [];
  const separate = new Set(AUTOMATION_SECTIONS.filter((s) => s.route !== "automations").flatMap((s) => s.automations));
  const records = shellState.automationsSnapshot.filter((a) => a && typeof a === "object");
  const members =
    route === "automations" ? records.filter((a) => !separate.has(a.name)) : records.filter((a) => section.automations.includes(a.name));
  const rank = (a) => {
    const at = section.automations.indexOf(a.name);
    return at === -1 ? section.automations.length : at;
  };
  return members.map((a, index) => ({ a, index })).sort((x, y) => rank(x.a) - rank(y.a) || x.index - y.index).map((x) => x.a);
}

function automationStatusRecord(record) {
  const status = record && record.status;
  return status && typeof status === "object" && !Array.isArray(status) ? status : {};
}

// The screen images the core found missing for this automation (its status says which).
function automationMissingTemplates(record) {
  const missing = automationStatusRecord(record).missing_templates;
  return Array.isArray(missing) ? missing.filter((n) => typeof n === "string" && n !== "") : [];
}

function automationMissingTemplatesText(record) {
  const missing = automationMissingTemplates(record);
  return missing.length
    ? `It can\u2019t see the game without its screen images, which aren\u2019t installed: ${missing.join(", ")}. Add them to Mavrikon\u2019s templates folder, then restart Mavrikon.`
    : "";
}

// What an automation needs before it can work, in the words its card shows: the screen images
// the core found missing, else the note of a state that waits for a template; "" when nothing.
function automationSetupNeedText(record) {
  const missing = automationMissingTemplatesText(record);
  if (missing) return missing;
  const status = automationStatusRecord(record);
  const state = String(status.state === undefined || status.state === null ? "" : status.state);
  if (!AUTOMATION_TEMPLATE_STATES.includes(state)) return "";
  const lead = Object.prototype.hasOwnProperty.call(AUTOMATION_TEMPLATE_NOTES, state) ? AUTOMATION_TEMPLATE_NOTES[state] : "";
  const note = status.note === undefined || status.note === null ? "" : String(status.note);
  return [lead, note].filter((t) => t !== "").join(" ") || "Its screen images aren\u2019t loaded.";
}

function isTrueLike(value) {
  return value === true || value === 1 || String(value).toLowerCase() === "true";
}

function automationResetTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

function automationSummary(record) {
  const name = record && record.name !== undefined && record.name !== null ? String(record.name) : "";
  const status = automationStatusRecord(record);
  const given = status.state === undefined || status.state === null ? "" : String(status.state);
  const raw = given || (record && record.enabled ? "running" : "idle");
  let label = Object.prototype.hasOwnProperty.call(AUTOMATION_STATUS_LABELS, raw) ? AUTOMATION_STATUS_LABELS[raw] : titleize(raw);
  let detail = "";
  let tone = AUTOMATION_MUTED_STATES.includes(raw) || raw.startsWith("waiting_") ? "pill-muted" : "pill-ok";

  if (raw === "scanning") {
    if (automationSection("claims").automations.includes(name)) label = "Watching for rewards";
    else if (name === "static_gem" || name === "moving_gem") label = "Watching for gems";
    else label = "Watching";
  }
  if (raw === "waiting_for_notification") tone = "pill-ok";
  if (raw === "claimed_this_week") tone = "pill-muted";
  if (name === "nuke_fleet" && raw === "waiting_for_wave" && status.next_wave !== undefined && status.next_wave !== null) {
    detail = `Next Nuke: wave ${formatNumber(status.next_wave)}`;
  }
  if (name === "claim_daily_gems" && raw === "cooldown" && status.checkpoint === "consumed") {
    const reset = Number(status.next_available_at);
    if (status.next_available_at !== null && status.next_available_at !== "" && Number.isFinite(reset) && reset * 1000 > Date.now()) {
      label = "Waiting for daily reset";
      detail = `Checks again ${automationResetTime(reset)}`;
    }
  }
  if (name === "claim_weekly_gems" && status.preview_only === true) {
    detail = "Preview mode leaves the weekly gift unclaimed.";
    if (raw === "scanning" || raw === "cooldown" || raw === "waiting_for_gift_card") label = "Preview mode";
  }
  if (
    isTrueLike(status.paused) ||
    AUTOMATION_ATTENTION_STATES.includes(raw) ||
    raw.includes("error") ||
    raw.includes("failed") ||
    raw.includes("blocked")
  ) {
    tone = "pill-warn";
  }
  if (record && record.enabled === false) {
    label = "Off";
    tone = "pill-muted";
    detail = "";
  } else if (enginePhoneProblem()) {
    // Its own state is from the last frame the phone gave; nothing new comes until it is back.
    label = "Waiting for phone";
    tone = "pill-warn";
    detail = "";
  } else if (automationMissingTemplates(record).length) {
    // Nothing it waits for can ever be seen: starting the engine does not help.
    label = "Needs setup";
    tone = "pill-warn";
    detail = "";
  } else if (shellState.backendConnected && !(shellState.engineStatusSnapshot && shellState.engineStatusSnapshot.running)) {
    label = "Automation stopped";
    tone = "pill-muted";
    detail = "";
  }

  // Claims are counted from the store once statistics exist, so a restart does not reset them.
  const perAutomation = shellState.statsSnapshot && shellState.statsSnapshot.per_automation;
  const values = Object.assign({}, status);
  if (Object.prototype.hasOwnProperty.call(status, "claims") && perAutomation && typeof perAutomation === "object") {
    values.claims = perAutomation[name] === undefined || perAutomation[name] === null ? 0 : perAutomation[name];
  }
  let count = 0;
  for (const [key] of AUTOMATION_COUNTERS) {
    if (values[key] !== undefined && values[key] !== null) {
      count = values[key];
      break;
    }
  }
  let unit = ["claims", "claim"];
  for (const [key, plural, singular] of AUTOMATION_COUNTERS) {
    if (values[key] !== undefined) {
      unit = [plural, singular];
      break;
    }
  }
  return { state: label, detail, count, unit: Number(count) === 1 ? unit[1] : unit[0], tone };
}

const automationCardsState = {
  // Notes the player opened to read whole, by automation id; they stay open across redraws.
  notesOpen: new Set(),
  // What switching an automation on turned off elsewhere (modes that cannot run together), by
  // the id of the one switched on; shown on its card until it is switched again.
  replaced: new Map(),
};

// A path the core names (a model file it looked for) reads as its file name on the card; the
// opened note and its tooltip keep the whole path.
function automationNoteLead(text) {
  return text.replace(/(^|[\s("\u201c])\/(?:[^\s/]+\/)+([^\s/]+)/g, "$1$2");
}

function automationNoteHtml(record) {
  const status = automationStatusRecord(record);
  const name = record && record.name !== undefined && record.name !== null ? String(record.name) : "";
  const missing = automationMissingTemplatesText(record);
  const note = status.note === undefined || status.note === null ? "" : String(status.note);
  let text = missing;
  let tooltip = missing;
  if (!missing) {
    if (note === "") return "";
    const state = String(status.state === undefined || status.state === null ? "" : status.state);
    // The lead says what is unavailable; the automation's own note says why and what to supply.
    text = Object.prototype.hasOwnProperty.call(AUTOMATION_TEMPLATE_NOTES, state) ? `${AUTOMATION_TEMPLATE_NOTES[state]} ${note}` : note;
    tooltip = note;
  }
  // One line on the card; a press opens it whole (long lists of files, the core's reasons).
  const open = automationCardsState.notesOpen.has(name);
  return (
    `<button type="button" class="automation-note-text" tabindex="0" title="${escapeAttr(tooltip)}" aria-expanded="${open}" ` +
    `${dataAttrs({ action: "toggle-automation-note", automation: name })}>${escapeHtml(open ? text : automationNoteLead(text))}</button>`
  );
}

function toggleAutomationNote(name) {
  if (automationCardsState.notesOpen.has(name)) automationCardsState.notesOpen.delete(name);
  else automationCardsState.notesOpen.add(name);
  const record = automationRecord(name);
  const slot = document.getElementById(`automation-note-${safeId(name)}`);
  if (slot && record) {
    slot.innerHTML = automationNoteHtml(record);
    const again = slot.querySelector(".automation-note-text");
    if (again) focusWithoutScroll(again);
  }
}

function automationLastPurchaseText(status) {
  const last = status.last_purchase;
  return `Last purchase: ${last === undefined || last === null || last === "" ? "\u2014" : String(last)}`;
}

function automationHasSettings(record) {
  return !!record && Array.isArray(record.settings) && record.settings.length > 0;
}

function automationCardHtml(record) {
  const name = String(record.name === undefined || record.name === null ? "" : record.name);
  const id = safeId(name);
  const title = titleize(name);
  const status = automationStatusRecord(record);
  const summary = automationSummary(record);
  const lastPurchase = Object.prototype.hasOwnProperty.call(status, "purchases")
    ? `<p class="automation-last-purchase" id="automation-last-purchase-${escapeAttr(id)}">${escapeHtml(automationLastPurchaseText(status))}</p>`
    : "";
  const settingsButton = automationHasSettings(record)
    ? `<button type="button" id="automation-settings-btn-${escapeAttr(id)}" class="btn btn-subtle btn-sm automation-settings-btn" ` +
      `aria-haspopup="dialog" aria-label="${escapeAttr(`${title} settings`)}" ${dataAttrs({ action: "toggle-settings", automation: name })}>` +
      `${icon("gear")} Settings</button>`
    : "";
  return (
    `<article class="automation-card" id="automation-${escapeAttr(id)}">` +
    '<div class="automation-top">' +
    `<h2 class="automation-name">${escapeHtml(title)}</h2>` +
    toggleMarkup(`toggle-${id}`, record.enabled === true, false, { action: "toggle-automation", automation: name }, `Enable ${title}`) +
    "</div>" +
    '<div class="automation-body">' +
    `<p class="automation-desc">${escapeHtml(record.description)}</p>` +
    lastPurchase +
    `<p class="automation-replaced" id="automation-replaced-${escapeAttr(id)}" role="status"${automationReplacedText(name) ? "" : " hidden"}>${escapeHtml(automationReplacedText(name))}</p>` +
    `<p class="automation-status-detail" id="automation-status-detail-${escapeAttr(id)}"${summary.detail ? "" : " hidden"}>${escapeHtml(summary.detail)}</p>` +
    `<div class="automation-note-slot" id="automation-note-${escapeAttr(id)}" role="status" aria-live="polite" aria-atomic="true">${automationNoteHtml(record)}</div>` +
    "</div>" +
    '<div class="automation-footer">' +
    '<div class="automation-status-group">' +
    `<span id="automation-status-${escapeAttr(id)}" class="pill ${escapeAttr(summary.tone)}" title="${escapeAttr(summary.detail || summary.state)}">${escapeHtml(summary.state)}</span>` +
    `<span class="automation-count"><span id="automation-count-${escapeAttr(id)}">${escapeHtml(formatNumber(summary.count))}</span> ` +
    `<span id="automation-count-label-${escapeAttr(id)}">${escapeHtml(summary.unit)}</span></span>` +
    "</div>" +
    settingsButton +
    "</div>" +
    "</article>"
  );
}

function automationCountPillHtml(route) {
  const enabled = automationSectionEntries(route).filter((a) => a.enabled === true).length;
  return `<span class="pill-dot"></span>${escapeHtml(`${enabled} enabled`)}`;
}

function renderAutomationsView(route) {
  const section = automationSection(route || "automations") || automationSection("automations");
  const key = section.route;
  return (
    '<div class="scroll-area automation-view">' +
    '<div class="page-head"><div>' +
    `<h1 class="page-title">${escapeHtml(section.label)}</h1>` +
    `<p class="page-subtitle">${escapeHtml(section.subtitle)}</p>` +
    "</div>" +
    `<span id="${escapeAttr(key)}-enabled-count" class="pill pill-ok">${automationCountPillHtml(key)}</span>` +
    "</div>" +
    `<div id="${escapeAttr(key)}-panel" class="grid-2"></div>` +
    "</div>"
  );
}

function renderAutomations(list) {
  if (arguments.length > 0) shellState.automationsSnapshot = Array.isArray(list) ? list : [];
  for (const section of AUTOMATION_SECTIONS) {
    const panel = document.getElementById(`${section.route}-panel`);
    if (!panel) continue;
    const pill = document.getElementById(`${section.route}-enabled-count`);
    if (pill) {
      pill.className = "pill pill-ok";
      pill.innerHTML = automationCountPillHtml(section.route);
    }
    // A redrawn panel keeps the keyboard focus on the element of the same id.
    const focused = document.activeElement && panel.contains(document.activeElement) ? document.activeElement.id : "";
    const entries = automationSectionEntries(section.route);
    panel.innerHTML = entries.length
      ? entries.map(automationCardHtml).join("")
      : emptyState(section.icon, `No ${section.label.toLowerCase()} registered`);
    const again = focused ? document.getElementById(focused) : null;
    if (again) {
      try {
        again.focus({ preventScroll: true });
      } catch (_) {
        again.focus();
      }
    }
  }
}

function setClassName(el, value) {
  if (el.className !== value) el.className = value;
}

function renderAutomationStatuses() {
  for (const record of shellState.automationsSnapshot) {
    if (!record || typeof record !== "object") continue;
    const id = safeId(record.name);
    const summary = automationSummary(record);
    const status = automationStatusRecord(record);
    const pill = document.getElementById(`automation-status-${id}`);
    if (pill) {
      setText(`automation-status-${id}`, summary.state);
      setClassName(pill, `pill ${summary.tone}`);
      pill.title = summary.detail || summary.state;
    }
    setText(`automation-count-${id}`, formatNumber(summary.count));
    setText(`automation-count-label-${id}`, summary.unit);
    const detail = document.getElementById(`automation-status-detail-${id}`);
    if (detail) {
      detail.textContent = summary.detail;
      detail.hidden = !summary.detail;
    }
    const note = document.getElementById(`automation-note-${id}`);
    if (note) {
      const markup = automationNoteHtml(record);
      // Rewritten only when it changed, so a focused note keeps its focus.
      if (note.innerHTML !== markup) note.innerHTML = markup;
    }
    if (document.getElementById(`automation-last-purchase-${id}`)) {
      setText(`automation-last-purchase-${id}`, automationLastPurchaseText(status));
    }
  }
}

function automationReplacedText(name) {
  return automationCardsState.replaced.get(name) || "";
}

function renderAutomationReplaced(name) {
  const line = document.getElementById(`automation-replaced-${safeId(name)}`);
  if (!line) return;
  const text = automationReplacedText(name);
  line.textContent = text;
  line.hidden = !text;
}

function enabledAutomationNames() {
  return shellState.automationsSnapshot.filter((a) => a && a.enabled === true).map((a) => String(a.name));
}

async function toggleAutomation(name, enabled) {
  const before = enabledAutomationNames();
  try {
    const response = await transport.patch(`/api/automations/${name}`, { enabled: !!enabled });
    const answer = await response.json();
    // The reload below shows the flags the engine kept; a refusal is said in the log as well.
    if (answer && answer.error !== undefined && answer.error !== null && answer.error !== "") {
      addLogEntry(`Automation toggle refused: ${invokeErrorText(answer.error)}`, "event-engine");
    }
    await fetchAutomations();
    // The engine switches off the modes that cannot run beside the one switched on: say which.
    const now = new Set(enabledAutomationNames());
    const off = enabled && now.has(name) ? before.filter((other) => other !== name && !now.has(other)) : [];
    automationCardsState.replaced.delete(name);
    for (const other of off) automationCardsState.replaced.delete(other);
    if (off.length) {
      const titles = off.map(titleize);
      const list = titles.length > 1 ? `${titles.slice(0, -1).join(", ")} and ${titles[titles.length - 1]}` : titles[0];
      automationCardsState.replaced.set(name, `Switching this on turned off ${list}: they can\u2019t run at the same time.`);
    }
    renderAutomationReplaced(name);
    for (const other of off) renderAutomationReplaced(other);
  } catch (error) {
    console.warn("Automation toggle failed:", error);
    addLogEntry(`Automation toggle failed: ${invokeErrorText(error)}`, "event-engine");
  }
}

UI_ACTIONS.change["toggle-automation"] = (el) => toggleAutomation(el.getAttribute("data-automation"), el.checked);
UI_ACTIONS.click["toggle-settings"] = (el) => toggleSettings(el.getAttribute("data-automation"));
UI_ACTIONS.click["toggle-automation-note"] = (el) => toggleAutomationNote(el.getAttribute("data-automation"));
