// Stand-ins for what the views still to come own: the shell, the log and the feed call
// these by name. Each one is deleted by the change that brings the real one (a name
// defined twice fails the front-end tests). Until then renderers draw nothing, loaders
// load nothing, and the few records below keep their initial values.

function pendingView(viewClass, title) {
  return (
    `<div class="scroll-area ${viewClass}"><div class="page-head"><div><h1 class="page-title">${escapeHtml(title)}</h1></div></div>` +
    `${emptyState("setup", "This view is not available yet.")}</div>`
  );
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

// ---- support and updates ----------------------------------------------------------------

let updateStatusSnapshot = null;

function renderSupportView() {
  return pendingView("support-view", "Support");
}
function renderSupportDiagnostics() {}
function renderSupportUpdates() {}
function renderHeaderUpdateNotice() {}
function renderDashboardUpdateNotice() {}
async function fetchUpdateStatus() {}
async function checkForUpdates() {}
function applyUpdateStatus() {}
