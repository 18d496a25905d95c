// The page shell: shared records, loaders, the header, the rail and routes, and the one
// table of named user actions every view is wired through.

const ROUTE_STORAGE_KEY = "mavrikon.activeRoute";
const MAX_CLAIMS_SHOWN = 10;
// Each distinct unexpected error is logged once; the memory of texts is bounded.
const MAX_REPORTED_ERRORS = 200;

function readStoredRoute() {
  try {
    const stored = window.localStorage.getItem(ROUTE_STORAGE_KEY);
    return stored ? stored : "dashboard";
  } catch (_) {
    return "dashboard";
  }
}

function storeRoute(route) {
  try {
    window.localStorage.setItem(ROUTE_STORAGE_KEY, route);
  } catch (_) {
    // storage unavailable: the route is simply not remembered
  }
}

const shellState = {
  appInitialized: false,
  activeRoute: readStoredRoute(),
  backendConnected: false,
  engineRunning: false,
  engineStarting: false,
  engineStatusSnapshot: { running: false, uptime_seconds: 0, tick_count: 0, last_tick_ms: 0 },
  // When the held uptime was read (page clock, ms): the dashboard counts on from it.
  engineUptimeReadAt: 0,
  automationsSnapshot: [],
  automationFetchSequence: 0,
  statsSnapshot: null,
  statsFetchState: "loading",
  claimsSnapshot: [],
  claimsFetchState: "loading",
  settingsSnapshot: {},
  settingsLoaded: false,
  onboardingAutoRoutePending: true,
  appInfo: { name: "Mavrikon", version: "", display: "", raw: "" },
  eventConnection: null,
  subscriptionFailureLogged: false,
  reportedErrorTexts: [],
};

// ---- events ---------------------------------------------------------------------------

function setConnectionStatus(connected) {
  shellState.backendConnected = !!connected;
  updateHeaderStatus();
  renderDashboardHeaderStatus();
  renderSupportDiagnostics();
}

function connectEvents() {
  shellState.eventConnection = transport.connectEvents({
    onOpen: () => {
      setConnectionStatus(true);
      addLogEntry("Connected to backend", "event-engine");
    },
    onClose: () => setConnectionStatus(false),
    onError: (error) => {
      setConnectionStatus(false);
      // There is no reconnection, so one line says why the window stays offline.
      if (!shellState.subscriptionFailureLogged) {
        shellState.subscriptionFailureLogged = true;
        addLogEntry(`Live events unavailable: ${invokeErrorText(error)}`, "event-engine");
      }
    },
    onMessage: (payload) => handleEvent(payload),
  });
  return shellState.eventConnection;
}

// ---- application information -----------------------------------------------------------

function appVersionText(fallback) {
  const rest = fallback === undefined ? "\u2026" : fallback;
  return shellState.appInfo.version ? shellState.appInfo.version : rest;
}

function appVersionLabel() {
  if (shellState.appInfo.display) return shellState.appInfo.display;
  if (shellState.appInfo.version) return `v${shellState.appInfo.version}`;
  return "\u2026";
}

function renderAppVersion() {
  setText("app-version", appVersionLabel());
  setText("rail-build", `build ${appVersionText()} \u00b7 local`);
  if (shellState.activeRoute === "support") renderSupportUpdates();
  renderSupportDiagnostics();
}

function applyAppInfo(answer) {
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) return;
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  shellState.appInfo = {
    version: text(answer.version !== undefined && answer.version !== null ? answer.version : shellState.appInfo.version),
    display: text(answer.display),
    raw: text(answer.raw),
    name: text(answer.name !== undefined && answer.name !== null ? answer.name : shellState.appInfo.name || "Mavrikon"),
    configProblem: answer.config_problem && typeof answer.config_problem === "object" ? answer.config_problem : null,
  };
  if (!shellState.appInfo.name) shellState.appInfo.name = "Mavrikon";
  if (updatesState.statusSnapshot && !updatesState.statusSnapshot.current_version && shellState.appInfo.version) {
    updatesState.statusSnapshot.current_version = shellState.appInfo.version;
  }
  renderAppVersion();
  if (shellState.activeRoute === "dashboard") renderDashboardHeaderStatus();
  if (shellState.activeRoute === "onboarding") renderOnboardingIfActive();
}

async function fetchAppInfo() {
  try {
    applyAppInfo(await transport.get("/api/app-info"));
  } catch (error) {
    console.warn("Failed to fetch app info:", error);
  }
}

// ---- engine ----------------------------------------------------------------------------

function setEngineStatus(running, status) {
  shellState.engineRunning = !!running;
  shellState.engineStarting = false;
  shellState.engineStatusSnapshot = Object.assign({}, shellState.engineStatusSnapshot, status || {}, { running: shellState.engineRunning });
  if (status && Object.prototype.hasOwnProperty.call(status, "uptime_seconds")) shellState.engineUptimeReadAt = Date.now();
  updateHeaderStatus();
  renderDashboardHeaderStatus();
  renderSupportDiagnostics();
  renderDetectorStatus();
}

async function fetchEngineStatus() {
  try {
    const status = await transport.get("/api/engine/status");
    setEngineStatus(status.running, status);
    if (shellState.automationsSnapshot.length) await fetchAutomations({ statusOnly: true });
  } catch (error) {
    console.warn("Failed to fetch engine status:", error);
  }
}

// The running engine's reason why no usable phone answers, or "" (a stopped engine has not looked).
function enginePhoneProblem() {
  const problem = shellState.engineRunning && shellState.engineStatusSnapshot ? shellState.engineStatusSnapshot.device_problem : null;
  return typeof problem === "string" ? problem : "";
}

// The engine's state in player words: running without a phone is no "Running".
function engineStateLabel() {
  if (shellState.engineStarting) return { text: "Starting", tone: "pill-warn" };
  if (shellState.engineRunning && enginePhoneProblem()) return { text: "Waiting for phone", tone: "pill-warn" };
  if (shellState.engineRunning) return { text: "Running", tone: "pill-ok" };
  return { text: "Stopped", tone: "pill-muted" };
}

function updateHeaderStatus() {
  const state = engineStateLabel();
  const badge = document.getElementById("engine-badge");
  if (badge) {
    badge.className = `pill ${state.tone}`;
    badge.title = shellState.engineStarting ? "" : enginePhoneProblem();
  }
  setText("engine-badge-text", state.text);

  const ws = document.getElementById("ws-indicator");
  if (ws) ws.className = shellState.backendConnected ? "pill pill-ok" : "pill pill-danger";
  setText("ws-label", shellState.backendConnected ? "Connected" : "Offline");
  const dot = document.getElementById("ws-dot");
  if (dot) dot.classList.toggle("connected", shellState.backendConnected);

  renderHeaderUpdateNotice();

  const button = document.getElementById("engine-toggle-btn");
  if (button) {
    const stop = shellState.engineRunning || shellState.engineStarting;
    const label = stop ? "Stop automation" : "Start automation";
    button.className = stop ? "btn btn-danger" : "btn btn-primary";
    button.innerHTML = `${icon(stop ? "stop" : "play")} ${escapeHtml(label)}`;
    button.setAttribute("aria-label", label);
    button.disabled = false;
  }
}

async function toggleEngine() {
  const starting = !shellState.engineRunning;
  const path = starting ? "/api/engine/start" : "/api/engine/stop";
  if (starting) {
    shellState.engineStarting = true;
    updateHeaderStatus();
  }
  try {
    const response = await transport.post(path);
    const answer = await response.json();
    if (answer && answer.ok === false) {
      shellState.engineStarting = false;
      addLogEntry(`Automation blocked: ${invokeErrorText(answer.error)}`, "event-engine");
      updateHeaderStatus();
      return;
    }
    // The engine runs even when its wanted state could not be stored: say so in the log.
    if (answer && answer.warning) {
      const message = typeof answer.warning === "object" ? answer.warning.message : answer.warning;
      addLogEntry(`Automation state not saved: ${invokeErrorText(message)}`, "event-engine");
    }
    setTimeout(fetchEngineStatus, 350);
  } catch (error) {
    shellState.engineStarting = false;
    updateHeaderStatus();
    console.warn("Engine command failed:", error);
    addLogEntry(`Automation command failed: ${invokeErrorText(error)}`, "event-engine");
  }
}

// ---- automations, statistics, claims, settings ----------------------------------------------

async function fetchAutomations(options) {
  const statusOnly = !!(options && options.statusOnly);
  const sequence = ++shellState.automationFetchSequence;
  let list;
  try {
    list = await transport.get("/api/automations");
  } catch (error) {
    console.warn("Failed to fetch automations:", error);
    return;
  }
  if (sequence !== shellState.automationFetchSequence) return;
  shellState.automationsSnapshot = Array.isArray(list) ? list : [];
  renderRail();
  renderDashboardAutomationPreview();
  if (statusOnly) renderAutomationStatuses();
  else renderAutomations();
  renderSupportDiagnostics();
  if (shellState.activeRoute === "onboarding") renderOnboardingIfActive();
}

async function fetchStats() {
  try {
    const stats = await transport.get("/api/stats");
    shellState.statsSnapshot = stats || {};
    shellState.statsFetchState = "ready";
    renderStats();
    renderDashboardAutomationPreview();
    renderSupportDiagnostics();
  } catch (error) {
    console.warn("Failed to fetch stats:", error);
    shellState.statsFetchState = "error";
    renderStats();
  }
}

// Newest first; a stable sort keeps the first of equal times ahead.
function mergeClaims(fresh, held) {
  const all = fresh.concat(held).map((claim, index) => ({ claim, index, at: activityTimestamp(claim.timestamp) }));
  all.sort((a, b) => b.at - a.at || a.index - b.index);
  const seen = new Set();
  const out = [];
  for (const { claim } of all) {
    const key = claimActivityKey(claim);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(claim);
    if (out.length >= MAX_CLAIMS_SHOWN) break;
  }
  return out;
}

async function fetchClaims(options) {
  const replace = !!(options && options.replace);
  try {
    const answer = await transport.get("/api/stats/claims?limit=" + MAX_CLAIMS_SHOWN);
    const fresh = Array.isArray(answer) ? answer : [];
    // After a restore or a clean-up the store is the truth: held claims may be gone from it.
    shellState.claimsSnapshot = mergeClaims(fresh, replace ? [] : shellState.claimsSnapshot);
    shellState.claimsFetchState = "ready";
    renderClaims();
  } catch (error) {
    console.warn("Failed to fetch claims:", error);
    shellState.claimsFetchState = "error";
    renderClaims();
  }
}

async function fetchSettings() {
  let answer;
  try {
    answer = await transport.get("/api/settings");
  } catch (error) {
    console.warn("Failed to fetch settings:", error);
    return;
  }
  const next = answer && typeof answer === "object" ? answer : {};
  const device = (value) => (value === undefined || value === null ? "" : String(value));
  if (device(next.adb_device) !== device(shellState.settingsSnapshot.adb_device)) invalidateGameProfile();
  const contextChanged = setupContextKey(next) !== setupContextKey(shellState.settingsSnapshot);
  if (contextChanged && (shellState.settingsLoaded || setupChecksExist())) invalidateSetupChecks();
  shellState.settingsSnapshot = next;
  shellState.settingsLoaded = true;
  setDottedText("device-subtitle", deviceSubtitle());
  renderGlobalSettings();
  renderSupportDiagnostics();
  maybeShowOnboarding();
  if (shellState.activeRoute === "onboarding") renderOnboardingIfActive();
  // The session's device line depends on the stored device.
  if (shellState.activeRoute === "dashboard") renderDashboardHeaderStatus();
}

// ---- rail and routes ------------------------------------------------------------------

const RAIL_SECTIONS = [
  {
    label: "Main",
    items: [
      { route: "dashboard", label: "Dashboard", icon: "dash" },
      { route: "controls", label: "Controls", icon: "device" },
      { route: "automations", label: "Automations", icon: "bolt" },
      { route: "upgrades", label: "Upgrades", icon: "upgrade" },
      { route: "claims", label: "Claims", icon: "gem" },
      { route: "quests", label: "Quests", icon: "flag" },
    ],
  },
  {
    label: "Account",
    items: [
      { route: "profile", label: "Game Profile", icon: "profile" },
      { route: "paths", label: "Upgrade Paths", icon: "trend" },
    ],
  },
  {
    label: "System",
    items: [
      { route: "onboarding", label: "Setup", icon: "setup" },
      { route: "settings", label: "Settings", icon: "gear" },
      { route: "log", label: "Activity Log", icon: "log" },
      { route: "support", label: "Support", icon: "help" },
    ],
  },
];

function isAutomationRoute(route) {
  return AUTOMATION_SECTIONS.some((section) => section.route === route);
}

function countLabel(count, word) {
  return `${count} ${count === 1 ? word : word + "s"} enabled`;
}

function renderRail() {
  const rail = document.getElementById("rail");
  if (!rail) return;
  const parts = [];
  for (const section of RAIL_SECTIONS) {
    parts.push(`<div class="rail-section">${escapeHtml(section.label)}</div>`);
    for (const item of section.items) {
      const active = item.route === shellState.activeRoute;
      let badge = "";
      if (isAutomationRoute(item.route)) {
        const count = automationSectionEntries(item.route).length;
        if (count !== 0) badge = `<span class="rail-badge">${escapeHtml(count)}</span>`;
      }
      parts.push(
        `<button type="button" class="rail-item${active ? " active" : ""}"${active ? ' aria-current="page"' : ""} ` +
          `title="${escapeAttr(item.label)}" aria-label="${escapeAttr(item.label)}" ` +
          `${dataAttrs({ action: "set-route", route: item.route })}>` +
          `<span class="rail-icon">${icon(item.icon)}</span><span class="rail-text">${escapeHtml(item.label)}</span>${badge}</button>`,
      );
    }
  }
  const enabled = (route) => automationSectionEntries(route).filter((a) => a && a.enabled).length;
  const total = shellState.automationsSnapshot.filter((a) => a && a.enabled).length;
  parts.push(
    '<div class="rail-footer">' +
      `<div id="rail-build">${escapeHtml(`build ${appVersionText()} \u00b7 local`)}</div>` +
      `<div>${escapeHtml(countLabel(enabled("automations"), "automation"))}</div>` +
      `<div>${escapeHtml(countLabel(enabled("quests"), "quest"))}</div>` +
      // The whole list's count says so: beside the section's count it could read as a repeat.
      `<div>${escapeHtml(`${total} enabled in total`)}</div>` +
      "</div>",
  );
  rail.innerHTML = parts.join("");
}

function setRoute(route) {
  if (!route) return;
  shellState.onboardingAutoRoutePending = false;
  if (shellState.activeRoute === "controls" && route !== "controls") leaveControlsRoute();
  shellState.activeRoute = route;
  storeRoute(route);
  renderRail();
  renderActiveView();
  const root = document.getElementById("view-root");
  if (root) {
    try {
      root.focus({ preventScroll: true });
    } catch (_) {
      root.focus();
    }
  }
}

function renderActiveView() {
  const root = document.getElementById("view-root");
  if (!root) return;
  const route = shellState.activeRoute;
  if (route === "profile") {
    root.innerHTML = renderGameProfileView();
    profileState.signature = "";
    profileState.mainMode = "";
    renderGameProfileSnapshot();
    fetchGameProfile();
  } else if (route === "paths") {
    root.innerHTML = renderUpgradePathsView();
    renderUpgradePaths();
    if (!upgradePathsState.load || upgradePathsState.load.status !== "loading") fetchUpgradePaths();
  } else if (route === "controls") {
    root.innerHTML = renderControlsView();
    setupScreenTouch();
    renderDeviceControls();
    syncScreenControls();
    restartControlsStreamOnReturn();
  } else if (isAutomationRoute(route)) {
    root.innerHTML = renderAutomationsView(route);
    renderAutomations();
  } else if (route === "settings") {
    root.innerHTML = renderSettingsView();
    renderGlobalSettings();
    refreshAdbDevices();
  } else if (route === "log") {
    root.innerHTML = renderLogView();
    renderLogEntries({ resetScroll: true });
  } else if (route === "support") {
    root.innerHTML = renderSupportView();
    renderSupportDiagnostics();
    renderSupportUpdates();
  } else if (route === "onboarding") {
    root.innerHTML = renderOnboardingView();
  } else {
    shellState.activeRoute = "dashboard";
    root.innerHTML = renderDashboardView();
    renderStats();
    renderDashboardAutomationPreview();
    renderClaims();
    renderDashboardHeaderStatus();
    renderDashboardUpdateNotice();
  }
}

// ---- actions ---------------------------------------------------------------------------

// One map per event type; each view's file adds its own rows by name.
const UI_ACTIONS = { click: {}, change: {}, input: {}, submit: {} };

UI_ACTIONS.click["set-route"] = (el) => setRoute(el.getAttribute("data-route"));
UI_ACTIONS.click["toggle-engine"] = () => toggleEngine();
UI_ACTIONS.click["open-url"] = (el) => openExternalUrl(el.getAttribute("data-url"));

function dispatchUiAction(event) {
  const actions = UI_ACTIONS[event.type];
  if (!actions) return;
  let el = event.target;
  if (el && el.nodeType === 3) el = el.parentElement;
  const stopAtFirst = event.type === "click" || event.type === "submit";
  for (; el && el.nodeType === 1; el = el.parentElement) {
    const name = el.getAttribute("data-action");
    if (!name || !Object.prototype.hasOwnProperty.call(actions, name)) continue;
    try {
      const result = actions[name](el, event);
      if (result && typeof result.then === "function") {
        result.then(undefined, (error) => reportUiActionError(name, error));
      }
    } catch (error) {
      reportUiActionError(name, error);
    }
    if (stopAtFirst) return;
  }
}

function reportUiActionError(name, error) {
  console.warn(`UI action "${name}" failed:`, error);
  reportUnexpectedError(`Action "${name}" failed: ${invokeErrorText(error)}`);
}

function reportUnexpectedError(message) {
  const text = String(message || "Unexpected error").slice(0, 400);
  if (shellState.reportedErrorTexts.includes(text)) return;
  shellState.reportedErrorTexts.push(text);
  if (shellState.reportedErrorTexts.length > MAX_REPORTED_ERRORS) shellState.reportedErrorTexts.shift();
  try {
    addLogEntry(text, "event-engine");
  } catch (error) {
    console.warn("Could not record unexpected error:", error);
  }
}

function installGlobalHandlers() {
  for (const type of Object.keys(UI_ACTIONS)) document.addEventListener(type, dispatchUiAction);
  window.addEventListener("error", (event) => {
    const message = (event.error && event.error.message) || event.message || "Unknown script error";
    reportUnexpectedError(`Unexpected error: ${message}`);
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    let text;
    if (reason instanceof Error) text = reason.message;
    else if (reason !== undefined && reason !== null) text = invokeErrorText(reason);
    else text = "unknown reason";
    reportUnexpectedError(`Unhandled promise rejection: ${text}`);
  });
}

// ---- start-up --------------------------------------------------------------------------

function initMavrikonApp() {
  if (shellState.appInitialized) return;
  shellState.appInitialized = true;
  const mark = document.getElementById("brand-mark");
  if (mark) mark.innerHTML = brandMark(22);
  renderAppVersion();
  renderRail();
  renderActiveView();
  updateHeaderStatus();
  connectEvents();
  fetchAppInfo();
  fetchEngineStatus();
  fetchAutomations();
  fetchStats();
  fetchClaims();
  fetchSettings();
  fetchDeviceControls();
  fetchUpdateStatus();
  setTimeout(() => checkForUpdates({ silent: true }), 1200);
  setInterval(fetchEngineStatus, 5000);
  // Between two status reads the session's uptime counts on by itself.
  setInterval(renderDashboardUptime, 1000);
  setInterval(fetchStats, 10000);
  setInterval(() => {
    if (shellState.activeRoute === "profile") fetchGameProfile();
  }, 3000);
  setInterval(() => checkForUpdates({ silent: true }), 21600000);
}
