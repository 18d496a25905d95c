// The activity feed: engine events, saved claims and the page's own messages as short
// user-facing entries, and the routing of each engine event to the records it changes.

const ACTIVITY_ACTIONS = {
  workshop_action: "Upgrade Buyer",
  daily_gems_action: "Daily Gems",
  weekly_gems_action: "Weekly Gems",
  missions_action: "Daily Missions",
  event_medals_action: "Event Medals",
  guild_rewards_action: "Guild Rewards",
  demon_mode_action: "Demon Mode",
  farm_nuke_action: "Farm Nuke",
};

const ACTIVITY_RECOVERIES = {
  workshop_recovery: "Upgrade Buyer",
  daily_gems_recovery: "Daily Gems",
  weekly_gems_recovery: "Weekly Gems",
  missions_recovery: "Daily Missions",
  event_medals_recovery: "Event Medals",
  guild_rewards_recovery: "Guild Rewards",
  demon_mode_recovery: "Demon Mode",
  farm_nuke_recovery: "Farm Nuke",
  restart_failed: "Restart Run",
};

const CLAIM_TITLES = {
  static_gem: "Static Gem Claimed",
  moving_gem: "Moving Gem Claimed",
  claim_daily_gems: "Daily Gems Claimed",
  daily_gems: "Daily Gems Claimed",
  claim_weekly_gems: "Weekly Gems Claimed",
  weekly_gems: "Weekly Gems Claimed",
  restart_run: "Run Restart Requested",
  restart: "Run Restart Requested",
  farm_nuke: "Farm Nuke cycle completed",
  nuke_cycle: "Farm Nuke cycle completed",
  demon_mode: "Demon Mode Activation Requested",
};
const RUN_CLAIMS = ["restart_run", "restart", "farm_nuke", "nuke_cycle", "demon_mode"];

// Routine purchase deferrals: buying goes on, so they stay in the technical details only.
const WORKSHOP_DEFERRALS = [
  "purchase not confirmed",
  "purchase could not be confirmed",
  "purchase was not confirmed",
  "no purchase change",
];

// Kinds whose arrival changes what the automations report about themselves.
const STATUS_REFRESH_KINDS = [
  "workshop_purchase_confirmed",
  "guild_reward_confirmed",
  "event_medals_reward_confirmed",
  "missions_reward_confirmed",
  "weekly_gems_preview",
  "demon_mode_activation_confirmed",
  "demon_mode_cycle_confirmed",
  "farm_nuke_activation_confirmed",
  "farm_nuke_cycle_confirmed",
  "nuke_fleet_fired",
];

const DASHBOARD_ACTIVITY_FILTERS = ["all", "rewards", "automation", "attention"];
const MAX_DASHBOARD_ACTIVITY = 12;
const WORKSHOP_GROUP_WINDOW_MS = 30000;

const feedState = {
  activityFilter: "all",
};

function activityItem(title, detail, options) {
  return Object.assign(
    {
      title,
      detail: detail || "",
      icon: "bolt",
      tone: "info",
      category: "automation",
      severity: "info",
      source: "automation",
      dashboard: true,
    },
    options || {},
  );
}

const hasKey = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
// "Set": present and not false, 0 or empty; "present": neither missing nor null.
const isSet = (value) => value !== undefined && value !== null && value !== false && value !== 0 && value !== "";
const isPresent = (value) => value !== undefined && value !== null;

function activityRecoveryDetail(data) {
  const d = data || {};
  // The error is the device's own answer; the reason is the automation's word for what it was
  // doing. Both are read, the error first, so a lost phone is named as such.
  const said = (key) => {
    const raw = hasKey(d, key) ? d[key] : undefined;
    return isPresent(raw) ? String(typeof raw === "string" ? raw : invokeErrorText(raw)) : "";
  };
  const text = `${said("error")} ${said("reason")}`.toLowerCase();
  const has = (...words) => words.some((w) => text.includes(w));
  if (has("login", "log in", "sign in")) return "Sign in on the reward website to continue.";
  if (has("save", "sqlite", "checkpoint")) {
    return "Progress could not be saved. The action was paused to avoid collecting a reward twice.";
  }
  const purchase = text.indexOf("purchase");
  if ((purchase >= 0 && text.indexOf("confirm", purchase) >= 0) || text.includes("no purchase change")) {
    return isSet(d.retry_after_secs)
      ? `The purchase could not be confirmed. Buying will continue and retry this upgrade in ${d.retry_after_secs} seconds.`
      : "The purchase could not be confirmed. Buying will continue.";
  }
  if (has("disconnect", "offline", "transport", "no device", "protocol fault", "unauthorized", "device not found")) {
    return "Check the device connection. Mavrikon will try to reconnect.";
  }
  if (has("unconfirmed", "ambiguous", "reply", "timed out", "timeout")) {
    return "The device did not confirm the action. Mavrikon will check the screen before continuing.";
  }
  return "Waiting for the game screen to settle before continuing.";
}

function activityTimestamp(value) {
  if (value === undefined || value === null || value === "") return 0;
  let text = value;
  if (typeof text === "string") {
    // Older claim rows carry UTC times without a zone.
    if (/^\d{4}-\d{2}-\d{2}(?: \d{2}:\d{2}:\d{2}(?:\.\d+)?|T\d{2}:\d{2}:\d{2}\.\d+)$/.test(text)) {
      text = text.replace(" ", "T") + "Z";
    }
  }
  const ms = new Date(text).getTime();
  return Number.isFinite(ms) ? ms : 0;
}

function claimName(data) {
  for (const key of ["automation", "automation_name", "gem_type"]) if (isSet(data[key])) return String(data[key]);
  return "";
}

function claimActivityKey(data) {
  const d = data || {};
  if (isPresent(d.claim_id)) return `claim:${d.claim_id}`;
  if (isPresent(d.id)) return `claim:${d.id}`;
  return `claim:${activityTimestamp(d.timestamp)}:${claimName(d) || "reward"}`;
}

function describeClaim(data) {
  const name = claimName(data);
  const title = hasKey(CLAIM_TITLES, name) ? CLAIM_TITLES[name] : "Reward Claimed";
  const key = claimActivityKey(data);
  if (RUN_CLAIMS.includes(name)) {
    const detail = name === "demon_mode" ? "Demon Mode activation was requested." : "Starting the next run.";
    return activityItem(title, detail, { category: "automation", source: "quests", icon: "refresh", tone: "info", key });
  }
  const n = Number(data.gem_amount);
  const gems = data.gem_amount !== null && data.gem_amount !== "" && Number.isFinite(n) && n > 0 ? n : undefined;
  let detail = "Reward collected";
  if (gems !== undefined) detail = `${formatNumber(gems)} ${gems === 1 ? "gem" : "gems"} collected`;
  return activityItem(title, detail, {
    category: "rewards",
    source: "rewards",
    icon: "gem",
    tone: "success",
    amount: gems,
    key,
  });
}

function cyclesDetail(cycles) {
  if (!isSet(cycles)) return "";
  return `${cycles} ${cycles === 1 ? "cycle" : "cycles"} completed this session`;
}

// The watchdog's recoveries share one shape: a failed attempt needs attention.
function watchdogEntry(data, titles, details, iconName) {
  const failed = data.ok === false;
  const detail = failed ? (details[0] === null ? activityRecoveryDetail(data) : details[0]) : details[1];
  return activityItem(failed ? titles[0] : titles[1], detail, {
    icon: iconName,
    tone: failed ? "warning" : "info",
    source: "device",
    severity: failed ? "warn" : "info",
  });
}

const STARTED_WITHOUT_PHONE = {
  detail: "Waiting for the phone: your enabled automations start watching the game once it is reachable.",
  tone: "warning",
};

const ACTIVITY_DESCRIBERS = {
  // A start whose first look found no phone (told just before it) watches nothing yet.
  engine_started: () =>
    activityItem("Automation started", "Your enabled automations are watching the game.", {
      icon: "play",
      category: "session",
      source: "engine",
      ...(enginePhoneProblem() ? STARTED_WITHOUT_PHONE : {}),
    }),
  device_unavailable: (d) =>
    activityItem("Phone Not Reachable", isPresent(d.error) ? String(d.error) : PHONE_PROBLEM_LEAD, {
      icon: "device",
      tone: "warning",
      source: "device",
      severity: "warn",
      category: "session",
    }),
  device_available: () =>
    activityItem("Phone Connected Again", "Your enabled automations are watching the game again.", {
      icon: "device",
      source: "device",
      category: "session",
    }),
  engine_stopped: () =>
    activityItem("Automation stopped", "Your settings are saved for the next session.", {
      icon: "stop",
      category: "session",
      source: "engine",
    }),
  automation_toggled: (d) =>
    activityItem(`${titleize(d.name)} ${isSet(d.enabled) ? "Enabled" : "Disabled"}`, "", { source: "settings" }),
  automation_settings_updated: (d) => activityItem(`${titleize(d.name)} Settings Saved`, "", { icon: "gear", source: "settings" }),
  workshop_purchase_confirmed: (d) =>
    activityItem(
      `${isPresent(d.upgrade) ? d.upgrade : "Workshop Upgrade"} Purchased`,
      isSet(d.category) ? `${titleize(d.category)} upgrades` : "Workshop upgrades",
      { icon: "gear", tone: "success", source: "upgrades", group: "workshop", upgradeCategory: d.category },
    ),
  guild_reward_confirmed: (d) =>
    activityItem(
      "Guild Reward Claimed",
      isSet(d.milestone) ? `${d.milestone}-point contribution chest` : "Contribution chest",
      { icon: "gem", tone: "success", category: "rewards", source: "rewards" },
    ),
  event_medals_reward_confirmed: (d) =>
    activityItem(
      "Event Medals Claimed",
      `${formatNumber(d.medals)} medals${isSet(d.tier) ? ` \u00b7 Tier ${d.tier} reward` : ""}`,
      { icon: "flag", tone: "success", category: "rewards", source: "rewards" },
    ),
  missions_reward_confirmed: (d) => {
    const rewards = { icon: "gem", tone: "success", category: "rewards", source: "rewards" };
    if (d.kind === "weekly") {
      return activityItem(
        "Weekly Mission Reward Claimed",
        isSet(d.milestone) ? `${d.milestone}-mission milestone` : "Weekly milestone",
        rewards,
      );
    }
    return activityItem(
      "Daily Mission Claimed",
      isPresent(d.completed) ? `${d.completed} of 35 missions completed this week` : "Mission reward collected",
      rewards,
    );
  },
  weekly_gems_preview: () =>
    activityItem("Weekly Gift Preview Ready", "The free gift is available and has been left unclaimed.", {
      icon: "gem",
      dashboard: false,
    }),
  demon_mode_activation_confirmed: () => activityItem("Demon Mode Activated", "", { tone: "success" }),
  demon_mode_cycle_confirmed: (d) =>
    activityItem("Demon Mode Quest Cycle Completed", cyclesDetail(d.cycles), { icon: "flag", tone: "success", source: "quests" }),
  farm_nuke_activation_confirmed: () => activityItem("Nuke Activated", "", { tone: "success", source: "quests" }),
  farm_nuke_cycle_confirmed: (d) =>
    activityItem("Farm Nuke cycle completed", cyclesDetail(d.cycles), { icon: "flag", tone: "success", source: "quests" }),
  nuke_fleet_fired: (d) =>
    activityItem("Nuke Fleet Activated", isPresent(d.wave) ? `Wave ${formatNumber(d.wave)}` : "", { tone: "success" }),
  app_recovery: (d) =>
    watchdogEntry(
      d,
      ["Game Recovery Needs Attention", "Game Recovery Requested"],
      [null, "App Watchdog is bringing the game back into view."],
      "device",
    ),
  app_keyguard_recovery: (d) =>
    watchdogEntry(
      d,
      ["Device Unlock Needs Attention", "Device Unlock Requested"],
      ["Unlock the device to let automation continue.", "App Watchdog is restoring access to the game."],
      "device",
    ),
  app_offline_dialog_recovery: (d) =>
    watchdogEntry(
      d,
      ["Offline Reward Dialog Needs Attention", "Offline Reward Dialog Dismissed"],
      [null, "Returning to the game."],
      "device",
    ),
  app_resume_after_restart: (d) =>
    watchdogEntry(d, ["Game Resume Needs Attention", "Game Resume Requested"], [null, "Continuing the game after restart."], "play"),
  app_resume_after_restart_timeout: () =>
    activityItem("Waiting to Resume the Game", "Open the game on your device if the resume screen is still visible.", {
      icon: "warn",
      tone: "warning",
      source: "device",
      severity: "warn",
    }),
  update_status_changed: () => null,
  workshop_events: () => null,
};

function describeActivityEvent(data) {
  const d = data && typeof data === "object" ? data : {};
  const kind = isPresent(d.event) ? String(d.event) : "unknown";
  let entry;
  if (kind === "claim") {
    entry = describeClaim(d);
  } else if (hasKey(ACTIVITY_ACTIONS, kind)) {
    if (d.ok !== false && !isSet(d.dry_run)) return null;
    entry = activityItem(`${ACTIVITY_ACTIONS[kind]} Needs Attention`, activityRecoveryDetail(d), {
      tone: "warning",
      severity: "warn",
      icon: "warn",
    });
  } else if (hasKey(ACTIVITY_RECOVERIES, kind)) {
    if (kind === "workshop_recovery") {
      const reason = String(isPresent(d.reason) ? d.reason : "").toLowerCase();
      if (WORKSHOP_DEFERRALS.some((prefix) => reason.startsWith(prefix))) return null;
    }
    entry = activityItem(`${ACTIVITY_RECOVERIES[kind]} Is Recovering`, activityRecoveryDetail(d), {
      tone: "warning",
      severity: "warn",
      icon: "refresh",
    });
  } else if (hasKey(ACTIVITY_DESCRIBERS, kind)) {
    entry = ACTIVITY_DESCRIBERS[kind](d);
  } else {
    entry = activityItem("Background Activity", "Additional information is available in the activity log.", {
      source: "app",
      severity: "debug",
      dashboard: false,
    });
  }
  if (!entry) return null;
  if (isSet(d.dry_run)) {
    entry.title = entry.source === "rewards" ? "Reward Preview" : "Automation Preview";
    entry.detail = "Preview mode is on. No input was sent to the game.";
    entry.tone = "info";
    entry.severity = "info";
    entry.dashboard = false;
    entry.amount = undefined;
  }
  return entry;
}

function dataToolFailure(lead, title) {
  const lower = lead.toLowerCase();
  return {
    test: (m, l) => l.startsWith(lower),
    title,
    detail: (m) => m.slice(lead.length).trim(),
    icon: "warn",
    source: "settings",
    tone: "warning",
    severity: "warn",
  };
}

const LOCAL_SUMMARIES = [
  { test: (m) => m === "Connected to backend", title: "Mavrikon Connected", detail: "Ready to receive live activity.", icon: "check" },
  {
    test: (m) => m.startsWith("Update available:"),
    title: "Mavrikon Update Available",
    detail: "A new version is ready to download.",
    icon: "download",
  },
  {
    test: (m, l) => l.startsWith("device selected:"),
    title: "Device Selection Saved",
    detail: "Your automations will use the newly selected device.",
    icon: "device",
    source: "device",
  },
  {
    test: (m, l) => l.startsWith("settings saved") || l.startsWith("global settings saved"),
    title: "Settings Saved",
    detail: "",
    icon: "gear",
    source: "settings",
  },
  {
    test: (m, l) => l.startsWith("database imported:"),
    title: "Activity Data Imported",
    detail: "Saved settings and claim history were restored.",
    icon: "upload",
  },
  {
    test: (m, l) => l.startsWith("database exported to"),
    title: "Activity Data Exported",
    detail: "Settings and claim history were saved to your selected file.",
    icon: "download",
  },
  {
    test: (m, l) => l.startsWith("game save exported"),
    title: "Game Save Exported",
    detail: "The game save JSON was saved locally.",
    icon: "download",
  },
  // The Settings page's data tools: the reason after the logged lead is the entry's detail.
  dataToolFailure("Game save export failed:", "Game Save Not Exported"),
  // A backup that cannot be read or written is the data tool's trouble, not the engine's.
  dataToolFailure("Database import failed:", "Backup Not Restored"),
  dataToolFailure("Database export failed:", "Backup Not Exported"),
  {
    test: (m, l) => l.startsWith("moving gem cleanup deleted"),
    title: "Claim History Cleaned Up",
    detail: "Duplicate moving gem records were removed.",
    icon: "log",
  },
];

const ATTENTION_AREAS = { screen: "Screen Viewer", adb: "Device Connection", engine: "Automation", updates: "Update Check", settings: "Settings" };

function localActivitySummary(message, severity, source) {
  const m = String(message === undefined || message === null ? "" : message);
  const lower = m.toLowerCase();
  const base = { category: "session", source, icon: "log", tone: "info", severity: "info" };
  for (const rule of LOCAL_SUMMARIES) {
    if (!rule.test(m, lower)) continue;
    const detail = typeof rule.detail === "function" ? rule.detail(m) : rule.detail;
    const tone = rule.tone ? { tone: rule.tone, severity: rule.severity } : {};
    return activityItem(rule.title, detail, Object.assign(base, { icon: rule.icon }, rule.source ? { source: rule.source } : {}, tone));
  }
  if (severity === "error" || severity === "warn") {
    const area = hasKey(ATTENTION_AREAS, source) ? ATTENTION_AREAS[source] : "Mavrikon";
    // The message is the reason; a pointer to the log would be read inside the log itself.
    return activityItem(`${area} Needs Attention`, m, Object.assign(base, { tone: "warning", severity }));
  }
  return null;
}

function dashboardActivityEntries() {
  const candidates = [];
  for (const entry of logState.entries) {
    if (!entry.activity || !entry.activity.dashboard) continue;
    candidates.push(Object.assign({}, entry.activity, { iso: entry.iso, key: entry.activity.key || `log:${entry.id}` }));
  }
  for (const claim of shellState.claimsSnapshot) {
    const entry = describeActivityEvent(Object.assign({}, claim, { event: "claim" }));
    if (entry && entry.dashboard) candidates.push(Object.assign(entry, { iso: claim.timestamp }));
  }
  const timed = candidates.map((entry, index) => ({ entry, index, at: activityTimestamp(entry.iso) }));
  timed.sort((a, b) => b.at - a.at || a.index - b.index);
  const seen = new Set();
  const unique = [];
  for (const { entry, at } of timed) {
    if (seen.has(entry.key)) continue;
    seen.add(entry.key);
    unique.push({ entry, at });
  }
  const groups = new Map();
  const grouped = [];
  for (const { entry, at } of unique) {
    if (entry.group !== "workshop") {
      grouped.push(entry);
      continue;
    }
    const windowNumber = Math.floor(at / WORKSHOP_GROUP_WINDOW_MS);
    const category = entry.upgradeCategory ? titleize(entry.upgradeCategory) : "";
    const group = groups.get(windowNumber);
    if (!group) {
      const first = Object.assign({}, entry, { purchaseCount: 1, categories: new Set(category ? [category] : []) });
      groups.set(windowNumber, first);
      grouped.push(first);
      continue;
    }
    group.purchaseCount += 1;
    if (category) group.categories.add(category);
    group.title = "Workshop Upgrades Purchased";
    const names = Array.from(group.categories);
    group.detail = `${group.purchaseCount} purchases${names.length ? ` \u00b7 ${names.join(" / ")}` : ""}`;
  }
  const filtered = grouped.filter((entry) => {
    if (feedState.activityFilter === "attention") return entry.tone === "warning";
    if (feedState.activityFilter === "rewards" || feedState.activityFilter === "automation") {
      return entry.category === feedState.activityFilter;
    }
    return true;
  });
  return filtered.slice(0, MAX_DASHBOARD_ACTIVITY);
}

function activityTimeHtml(iso) {
  const at = activityTimestamp(iso);
  if (!at) return "<time>Time unavailable</time>";
  const date = new Date(at);
  const now = new Date();
  const clock = date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  let text = clock;
  if (!isToday(date)) {
    const day = { month: "short", day: "numeric" };
    if (date.getFullYear() !== now.getFullYear()) day.year = "numeric";
    text = `${date.toLocaleDateString(undefined, day)} \u00b7 ${clock}`;
  }
  return `<time datetime="${escapeAttr(date.toISOString())}" title="${escapeAttr(date.toLocaleString())}">${escapeHtml(text)}</time>`;
}

function activityRowHtml(entry) {
  const amount = isPresent(entry.amount)
    ? `<span class="activity-amount">+${escapeHtml(formatNumber(entry.amount))} ${icon("gem")}<span class="sr-only"> gems</span></span>`
    : "";
  return (
    '<li class="activity-item">' +
    `<span class="activity-icon activity-${escapeAttr(entry.tone)}" aria-hidden="true">${icon(entry.icon)}</span>` +
    `<div class="activity-copy"><span class="activity-title">${dottedNamesHtml(entry.title)}</span>` +
    (entry.detail ? `<span class="activity-detail">${dottedNamesHtml(entry.detail)}</span>` : "") +
    "</div>" +
    `<div class="activity-meta">${amount}${activityTimeHtml(entry.iso)}</div>` +
    "</li>"
  );
}

function setDashboardActivityFilter(value) {
  feedState.activityFilter = DASHBOARD_ACTIVITY_FILTERS.includes(value) ? value : "all";
  renderClaims();
}

UI_ACTIONS.change["set-dashboard-activity-filter"] = (el) => setDashboardActivityFilter(el.value);

function automationSaveQueued(name) {
  const prefix = `${name}.`;
  return Array.from(automationSettingSaveKeys()).some((key) => String(key).startsWith(prefix));
}

function applyEventEffect(kind, data) {
  if (kind === "claim") {
    if (!isPresent(data.timestamp)) data.timestamp = new Date().toISOString();
    if (!isSet(data.dry_run)) addClaimToFeed(data);
    fetchStats();
  } else if (kind === "engine_started") {
    // The run's first look at the phone may be told before its start: a problem it found stays.
    setEngineStatus(true, Object.assign({}, shellState.engineStatusSnapshot, { running: true }));
  } else if (kind === "engine_stopped") {
    setEngineStatus(false, Object.assign({}, shellState.engineStatusSnapshot, { running: false, uptime_seconds: 0, device_problem: null }));
  } else if (kind === "device_unavailable" || kind === "device_available") {
    const problem = kind === "device_unavailable" && isPresent(data.error) ? String(data.error) : null;
    // A start told as watching just before its first look found no phone watches nothing yet.
    const session = logState.entries.find((e) => e.activity && e.diagnostics && ["engine_started", "engine_stopped", "device_available"].includes(e.diagnostics.event));
    if (problem && session && session.diagnostics.event === "engine_started") Object.assign(session.activity, STARTED_WITHOUT_PHONE);
    setEngineStatus(shellState.engineRunning, Object.assign({}, shellState.engineStatusSnapshot, { device_problem: problem }));
    fetchAutomations({ statusOnly: true });
  } else if (kind === "automation_toggled") {
    fetchAutomations();
  } else if (kind === "automation_settings_updated") {
    if (!automationSaveQueued(data.name)) fetchAutomations();
  } else if (kind === "update_status_changed") {
    applyUpdateStatus(data.status, { fromEvent: true });
  } else if (
    hasKey(ACTIVITY_ACTIONS, kind) ||
    hasKey(ACTIVITY_RECOVERIES, kind) ||
    STATUS_REFRESH_KINDS.includes(kind) ||
    kind.startsWith("app_")
  ) {
    fetchAutomations({ statusOnly: true });
  }
}

function handleEvent(data) {
  const d = data && typeof data === "object" && !Array.isArray(data) ? data : {};
  const kind = isPresent(d.event) ? String(d.event) : "unknown";
  if (kind === "workshop_events") {
    if (Array.isArray(d.events)) for (const inner of d.events.slice(0, 2)) handleEvent(inner);
    return;
  }
  applyEventEffect(kind, d);
  const entry = describeActivityEvent(d);
  if (!entry) return;
  entry.diagnostics = d;
  addLogEntry(entry.title, entry.tone === "success" ? "event-claim" : "event-engine", entry);
}
