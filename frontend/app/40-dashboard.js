// The dashboard: claim statistics from the store, the engine's current session, and the
// "Recent activity" list that merges saved claims with this page's activity entries. Every
// render writes only into the dashboard's own elements, so it is harmless while another
// view is on show.

const DASHBOARD_STAT_CARDS = [
  { label: "Gems \u00b7 last 24 hours", id: "stat-24h-gems", sub: "Collected by your automations", primary: true },
  { label: "Gems \u00b7 all time", id: "stat-total-gems", subHtml: '<span id="stat-total">\u2014</span> total claims' },
  { label: "Claims \u00b7 last 24 hours", id: "stat-24h", sub: "Across your gem automations" },
  { label: "Static gems", id: "stat-static", sub: "Claims \u00b7 gems, all time", pair: true },
  { label: "Moving gems", id: "stat-moving", sub: "Claims \u00b7 gems, all time", pair: true },
];
const DASHBOARD_FILTER_OPTIONS = [
  ["all", "All activity"],
  ["rewards", "Rewards"],
  ["automation", "Automations"],
  ["attention", "Needs attention"],
];
const DASHBOARD_SESSION_CELLS = [
  ["Wave", "stat-wave", "\u2014"],
  ["Tier", "stat-tier", "\u2014"],
  ["Uptime", "dashboard-uptime", "00:00:00"],
  ["Enabled automations", "dashboard-helpers", "\u2014"],
];

function dashboardStatCardHtml(card) {
  const sub = card.subHtml || escapeHtml(card.sub);
  return (
    `<div class="stat-card dashboard-stat${card.primary ? " dashboard-stat-primary" : ""}">` +
    (card.primary ? `<span class="dashboard-stat-icon" aria-hidden="true">${icon("gem")}</span>` : "") +
    `<span class="stat-label">${escapeHtml(card.label)}</span>` +
    `<span class="stat-value${card.primary ? " accent" : ""}${card.pair ? " stat-value-pair" : ""}" id="${escapeAttr(card.id)}">\u2014</span>` +
    `<span class="stat-sub">${sub}</span>` +
    "</div>"
  );
}

function renderDashboardView() {
  const filters = DASHBOARD_FILTER_OPTIONS.map(
    ([value, label]) => `<option value="${escapeAttr(value)}"${value === feedState.activityFilter ? " selected" : ""}>${escapeHtml(label)}</option>`,
  ).join("");
  const cells = DASHBOARD_SESSION_CELLS.map(
    ([label, id, initial]) =>
      `<div class="dashboard-session-cell"><span class="dashboard-session-label">${escapeHtml(label)}</span>` +
      `<strong id="${escapeAttr(id)}">${escapeHtml(initial)}</strong></div>`,
  ).join("");
  return (
    '<div class="scroll-area dashboard-view">' +
    '<div class="page-head dashboard-head"><div>' +
    '<h1 class="page-title">Dashboard</h1><p class="page-subtitle">Your tower, at a glance.</p></div>' +
    `<button type="button" id="dashboard-refresh" class="btn btn-subtle btn-sm" data-action="refresh-dashboard">${icon("refresh")} Refresh</button>` +
    "</div>" +
    '<div id="dashboard-update-notice"></div>' +
    '<p id="dashboard-config-notice" class="dashboard-data-notice dashboard-problem-notice" role="status" hidden></p>' +
    `<section class="dashboard-stats" aria-label="Collection overview">${DASHBOARD_STAT_CARDS.map(dashboardStatCardHtml).join("")}</section>` +
    '<p id="dashboard-stats-notice" class="dashboard-data-notice" role="status" hidden></p>' +
    '<section class="card dashboard-session" aria-labelledby="dashboard-session-title">' +
    '<div class="dashboard-session-head"><div>' +
    '<h2 class="card-title" id="dashboard-session-title">Current session</h2>' +
    '<p class="card-subtitle" id="dashboard-device">No device selected</p></div>' +
    '<span id="dashboard-engine-pill" class="pill pill-muted"><span class="pill-dot"></span>Stopped</span>' +
    "</div>" +
    `<div class="dashboard-session-grid">${cells}</div>` +
    '<p id="dashboard-session-foot" class="dashboard-session-foot" hidden></p>' +
    '<p id="wave-ocr-notice" class="dashboard-data-notice" role="status" hidden></p>' +
    '<p id="dashboard-device-notice" class="dashboard-data-notice dashboard-problem-notice" role="status" hidden></p>' +
    "</section>" +
    '<section class="card dashboard-activity" aria-labelledby="dashboard-activity-title">' +
    '<div class="card-header dashboard-activity-head"><div>' +
    '<h2 class="card-title" id="dashboard-activity-title">Recent activity</h2>' +
    '<p class="card-subtitle">Rewards, purchases and session updates</p></div>' +
    '<div class="dashboard-activity-actions">' +
    '<label class="sr-only" for="dashboard-activity-filter">Filter recent activity</label>' +
    `<select id="dashboard-activity-filter" class="select" data-action="set-dashboard-activity-filter">${filters}</select>` +
    `<button type="button" class="btn btn-subtle btn-sm" ${dataAttrs({ action: "set-route", route: "log" })}>Activity log ${icon("arrow")}</button>` +
    "</div></div>" +
    '<p id="dashboard-activity-notice" class="dashboard-data-notice" role="status" hidden></p>' +
    '<div id="claims-feed"></div>' +
    '<p class="dashboard-activity-footer">Recent claims are saved. Other activity is from this app session.</p>' +
    "</section>" +
    "</div>"
  );
}

const PHONE_PROBLEM_LEAD = "Mavrikon can\u2019t reach your phone. Automations wait until it\u2019s back.";

// Why config.yaml was not used, with the file and the reader's words as the second line.
function configProblemText() {
  const problem = shellState.appInfo && shellState.appInfo.configProblem;
  if (!problem || typeof problem !== "object") return "";
  const file = typeof problem.file === "string" ? problem.file : "config.yaml";
  const error = typeof problem.error === "string" ? problem.error : "";
  return (
    "Your config.yaml has a mistake, so Mavrikon started with its built-in settings: what you switched on there is " +
    `off. Fix the file, then restart Mavrikon.\n${file} ${error}`.trimEnd()
  );
}

function setNotice(id, text) {
  const el = document.getElementById(id);
  if (!el) return;
  el.innerHTML = dottedNamesHtml(text);
  el.hidden = !text;
}

const dashboardState = {
  // The start-up benchmark reads these marks: the first statistics drawn and the frame after.
  firstStatsMarked: false,
};

function markFirstStatistics() {
  if (dashboardState.firstStatsMarked || !document.getElementById("stat-total-gems")) return;
  dashboardState.firstStatsMarked = true;
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  performance.mark("dashboard-first-stats");
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => performance.mark("dashboard-first-stats-frame"));
}

function renderStats(data) {
  if (data !== undefined) shellState.statsSnapshot = data;
  setNotice("dashboard-stats-notice", shellState.statsFetchState === "error" ? "Could not refresh totals. Showing the last available values." : "");
  if (!shellState.statsSnapshot || typeof shellState.statsSnapshot !== "object") return;
  const s = shellState.statsSnapshot;
  const map = (value) => (value && typeof value === "object" ? value : {});
  const pair = (name) => `${formatNumber(map(s.per_automation)[name])} \u00b7 ${formatNumber(map(s.per_automation_gems)[name])}`;
  setText("stat-24h-gems", formatNumber(s.last_24h_gems));
  setText("stat-total-gems", formatNumber(s.total_gems));
  setText("stat-total", formatNumber(s.total_claims));
  setText("stat-24h", formatNumber(s.last_24h));
  setText("stat-static", pair("static_gem"));
  setText("stat-moving", pair("moving_gem"));
  markFirstStatistics();
}

// How often the dashboard asks which phone the automatic choice took, at most.
const DASHBOARD_DEVICE_READ_MS = 30000;
const dashboardDeviceState = { readAt: -Infinity };

// The phone the device link picked by itself while no device is set, as its last record says.
function dashboardAutomaticDevice() {
  const record = deviceState.statusSnapshot;
  if (!record || typeof record !== "object" || record.connected !== true || !record.selected_device) return null;
  if (hasOwn(record, "configured_device") && trimmedSetting(record.configured_device) !== "") return null;
  return record;
}

// With the choice left automatic the dashboard reads the device record itself now and then:
// otherwise only Setup, Settings or Controls would ever have read one.
function refreshDashboardAutomaticDevice() {
  if (!shellState.settingsLoaded || trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device)) return;
  if (!shellState.backendConnected || Date.now() - dashboardDeviceState.readAt < DASHBOARD_DEVICE_READ_MS) return;
  dashboardDeviceState.readAt = Date.now();
  readDeviceStatus()
    .then((record) => {
      if (record) deviceState.statusSnapshot = record;
      if (shellState.activeRoute === "dashboard") setText("dashboard-device", dashboardDeviceLabel());
    })
    .catch((error) => console.warn("Device status read failed:", error));
}

function dashboardDeviceLabel() {
  const configured = trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device);
  const automatic = configured ? null : dashboardAutomaticDevice();
  const serial = configured || (automatic ? String(automatic.selected_device) : "");
  // The device list is the one the settings view read last, when it has read one.
  const discovery = typeof devicesState.discoverySnapshot !== "undefined" ? devicesState.discoverySnapshot : null;
  const devices = [discovery, automatic].flatMap((r) => (r && Array.isArray(r.devices) ? r.devices : []));
  const device = serial ? devices.find((d) => d && String(d.serial) === serial && d.model) : null;
  if (device) return String(device.model).replace(/_/g, " ");
  return serial || "No device selected";
}

// The uptime last read plus the whole seconds since it was read, while the engine runs: the
// status is read every 5 s, the clock shows every second.
function dashboardUptimeSeconds() {
  const read = Number(shellState.engineStatusSnapshot && shellState.engineStatusSnapshot.uptime_seconds);
  if (!Number.isFinite(read)) return read;
  if (!shellState.engineRunning || !shellState.engineUptimeReadAt) return read;
  return read + Math.max(0, Math.floor((Date.now() - shellState.engineUptimeReadAt) / 1000));
}

function renderDashboardUptime() {
  setText("dashboard-uptime", formatUptime(dashboardUptimeSeconds()));
}

function renderDashboardHeaderStatus() {
  const status = shellState.engineStatusSnapshot || {};
  const battle = status.battle && typeof status.battle === "object" ? status.battle : {};
  const reading = (value) => (value === undefined || value === null ? "\u2014" : String(value));
  setText("stat-wave", reading(battle.current_wave));
  setText("stat-tier", reading(battle.current_tier));
  renderDashboardUptime();
  setText("dashboard-device", dashboardDeviceLabel());
  if (shellState.activeRoute === "dashboard") refreshDashboardAutomaticDevice();
  setNotice(
    "wave-ocr-notice",
    battle.wave_ocr_error ? "Wave and tier readings are temporarily unavailable. See Support for details." : "",
  );
  const pill = document.getElementById("dashboard-engine-pill");
  if (pill) {
    let tone = "pill-muted";
    let text = "Stopped";
    if (!shellState.backendConnected) {
      tone = "pill-warn";
      text = "Connecting";
    } else if (shellState.engineRunning) {
      ({ tone, text } = engineStateLabel());
    }
    pill.className = `pill ${tone}`;
    pill.innerHTML = `<span class="pill-dot"></span>${escapeHtml(text)}`;
  }
  const problem = enginePhoneProblem();
  setNotice("dashboard-device-notice", problem ? `${PHONE_PROBLEM_LEAD}\n${problem}` : "");
  setNotice("dashboard-config-notice", configProblemText());
  renderDashboardAutomationPreview();
}

function renderDashboardAutomationPreview() {
  const enabled = shellState.automationsSnapshot.filter((a) => a && a.enabled).length;
  setText("dashboard-helpers", shellState.automationsSnapshot.length ? String(enabled) : "\u2014");
  const foot = document.getElementById("dashboard-session-foot");
  if (!foot) return;
  const nuke = shellState.automationsSnapshot.some((a) => a && a.name === "nuke_fleet" && a.enabled);
  const wave = shellState.engineStatusSnapshot ? shellState.engineStatusSnapshot.next_nuke_wave : undefined;
  const shown = nuke && wave !== undefined && wave !== null;
  foot.textContent = shown ? `Next Nuke Fleet activation \u00b7 Wave ${formatNumber(wave)}` : "";
  foot.hidden = !shown;
}

function dashboardEmptyState() {
  if (shellState.claimsFetchState === "loading" && feedState.activityFilter === "all") return emptyState("refresh", "Loading recent activity\u2026");
  if (feedState.activityFilter === "all") return emptyState("log", "Your next reward or session update will appear here.");
  if (feedState.activityFilter === "attention") return emptyState("check", "All clear. No recent issues need your attention.");
  return emptyState("log", "No recent activity in this category.");
}

function renderClaims(claims) {
  if (claims !== undefined) shellState.claimsSnapshot = Array.isArray(claims) ? claims : [];
  const container = document.getElementById("claims-feed");
  if (!container) return;
  setNotice(
    "dashboard-activity-notice",
    shellState.claimsFetchState === "error" ? "Could not refresh saved claims. Showing the activity already available." : "",
  );
  const rows = dashboardActivityEntries();
  container.innerHTML = rows.length
    ? `<ul class="activity-list" aria-label="Recent activity">${rows.map(activityRowHtml).join("")}</ul>`
    : dashboardEmptyState();
}

// A live claim goes first, one per claim key, at most the claims shown; the next load from
// the store sorts the merged list.
function addClaimToFeed(data) {
  const claim = Object.assign({}, data);
  if (claim.timestamp === undefined || claim.timestamp === null) claim.timestamp = new Date().toISOString();
  const seen = new Set();
  shellState.claimsSnapshot = [claim]
    .concat(shellState.claimsSnapshot)
    .filter((c) => {
      const key = claimActivityKey(c);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    })
    .slice(0, MAX_CLAIMS_SHOWN);
  renderClaims();
}

async function refreshDashboard() {
  const button = document.getElementById("dashboard-refresh");
  if (button) button.disabled = true;
  await Promise.allSettled([fetchEngineStatus(), fetchStats(), fetchClaims()]);
  const again = document.getElementById("dashboard-refresh");
  if (again) again.disabled = false;
}

UI_ACTIONS.click["refresh-dashboard"] = () => refreshDashboard();
