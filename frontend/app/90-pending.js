// Stand-ins for what the views still to come own: the shell, the log and the feed call
// these by name. Each one is deleted by the change that brings the real one (a name
// defined twice fails the front-end tests). Until then renderers draw nothing, loaders
// load nothing, and the few records below keep their initial values.

// ---- automation views (automation cards, settings forms) ------------------------------------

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
    icon: "gear",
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

// The section's automations in its order; "automations" also takes any automation no
// other section lists.
function sectionAutomations(route) {
  const section = AUTOMATION_SECTIONS.find((s) => s.route === route);
  if (!section) return [];
  const byName = new Map(automationsSnapshot.filter((a) => a && a.name).map((a) => [a.name, a]));
  const out = section.automations.filter((name) => byName.has(name)).map((name) => byName.get(name));
  if (route === "automations") {
    const listed = new Set(AUTOMATION_SECTIONS.flatMap((s) => s.automations));
    for (const a of automationsSnapshot) if (a && a.name && !listed.has(a.name)) out.push(a);
  }
  return out;
}

function pendingView(viewClass, title) {
  return (
    `<div class="scroll-area ${viewClass}"><div class="page-head"><div><h1 class="page-title">${escapeHtml(title)}</h1></div></div>` +
    `${emptyState("setup", "This view is not available yet.")}</div>`
  );
}

function renderAutomationView(route) {
  const section = AUTOMATION_SECTIONS.find((s) => s.route === route);
  return pendingView("automation-view", section ? section.label : "Automations");
}
function renderAutomations() {}
function renderAutomationStatuses() {}
// Keys ("{automation}.{setting}") of settings saves still queued in the page.
function automationSettingSaveKeys() {
  return [];
}

// ---- dashboard ----------------------------------------------------------------------

function renderDashboardView() {
  return (
    '<div class="scroll-area dashboard-view"><div class="page-head"><div><h1 class="page-title">Dashboard</h1></div></div>' +
    '<section class="card"><div class="card-header"><h2 class="card-title">Recent activity</h2></div>' +
    '<div class="card-body"><ul class="activity-list" id="dashboard-activity-list"></ul></div></section></div>'
  );
}
function renderStats() {}
function renderDashboardAutomationPreview() {}
function renderDashboardHeaderStatus() {}
function renderClaims() {
  const list = document.getElementById("dashboard-activity-list");
  if (!list || activeRoute !== "dashboard") return;
  const entries = dashboardActivityEntries();
  list.innerHTML = entries.length
    ? entries.map(activityRowHtml).join("")
    : `<li>${emptyState("gem", "No activity yet.")}</li>`;
}
// A live claim goes first, one per claim key, at most the claims shown.
function addClaimToFeed(data) {
  const claim = Object.assign({}, data);
  if (claim.timestamp === undefined || claim.timestamp === null) claim.timestamp = new Date().toISOString();
  const seen = new Set();
  claimsSnapshot = [claim].concat(claimsSnapshot).filter((c) => {
    const key = claimActivityKey(c);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  claimsSnapshot = claimsSnapshot.slice(0, MAX_CLAIMS_SHOWN);
  renderClaims();
}

// ---- settings and setup ---------------------------------------------------------------

let globalSettingsSaving = false;
let deviceSelectionSaving = false;

function renderSettingsView() {
  return pendingView("settings-view", "Settings");
}
function renderGlobalSettings() {}
function renderDetectorStatus() {}
async function refreshAdbDevices() {}
function renderOnboardingView() {
  return pendingView("setup-view", "Setup");
}
function renderOnboardingIfActive() {}
function maybeShowOnboarding() {}
function setupContextKey() {
  return "";
}
function setupChecksExist() {
  return false;
}
function invalidateSetupChecks() {}
function observeSetupDeviceStatus() {}
// The setup checklist's viewer evidence and the device status read it shares.
let setupViewerEvidence = null;
let screenViewerTestPassed = false;
let setupViewerRevision = 0;
async function readDeviceStatus() {
  const response = await transport.post("/api/device-controls/device_status");
  const record = response && typeof response.json === "function" ? await response.json() : response;
  deviceStatusSnapshot = record && typeof record === "object" ? record : null;
  return deviceStatusSnapshot;
}

// ---- upgrade paths -----------------------------------------------------------------------

let pathsState = { status: "idle" };

function renderUpgradePathsView() {
  return pendingView("paths-view", "Upgrade Paths");
}
function renderUpgradePaths() {}
async function fetchUpgradePaths() {}
