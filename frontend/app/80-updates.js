// Update notices: the page's copy of the core's update status, the silent checks, and the
// three places that show it (header button, dashboard notice, the Support view's card).

const updatesState = {
  statusSnapshot: { ok: true, state: "unknown", current_version: "" },
};

const UPDATE_STATES = {
  unknown: ["Unknown", "pill-muted"],
  checking: ["Checking", "pill-muted"],
  up_to_date: ["Up to date", "pill-ok"],
  available: ["Available", "pill-warn"],
  unavailable: ["Unavailable", "pill-muted"],
  error: ["Error", "pill-danger"],
};

function updateStateEntry(state) {
  return typeof state === "string" && Object.prototype.hasOwnProperty.call(UPDATE_STATES, state)
    ? UPDATE_STATES[state]
    : UPDATE_STATES.unknown;
}

function updateStateLabel(state) {
  return updateStateEntry(state)[0];
}

function updatePillClass(state) {
  return updateStateEntry(state)[1];
}

function isUpdateNoticeVisible(status) {
  const s = status === undefined ? updatesState.statusSnapshot : status;
  if (!s || s.state !== "available") return false;
  const latest = s.latest_version === undefined || s.latest_version === null ? "" : String(s.latest_version);
  return latest !== "" && s.dismissed_version !== s.latest_version;
}

function updateErrorMessage(status) {
  const error = status && status.error;
  return error && typeof error.message === "string" && error.message ? error.message : "";
}

function updateIsLinux(status) {
  return !!status && status.platform === "linux";
}

function updateStatusDetail(status) {
  const s = status || {};
  const artifact = updateIsLinux(s) ? "Linux AppImage" : "Windows installer";
  switch (s.state) {
    case "checking":
      return "Looking for the latest release\u2026";
    case "available":
      if (s.dismissed_version === s.latest_version) {
        return `Mavrikon ${s.latest_version} is available. The update reminder is hidden for now.`;
      }
      return `Mavrikon ${s.latest_version} is available. Download the ${artifact} when you\u2019re ready.`;
    case "up_to_date":
      return `This build is up to date with the latest ${updateIsLinux(s) ? "Linux" : "Windows"} release.`;
    case "unavailable":
      return updateErrorMessage(s) || `The latest ${artifact} is not published yet.`;
    case "error":
      return updateErrorMessage(s) || "Couldn\u2019t check for updates. Try again when you\u2019re online.";
    default:
      return "No update check has run yet.";
  }
}

function updateStatusLogText(status) {
  const s = status || {};
  switch (s.state) {
    case "available":
      return `Update available: ${s.latest_version}`;
    case "up_to_date":
      return "Mavrikon is up to date";
    case "unavailable":
      return updateErrorMessage(s) || "Latest update is not available yet";
    case "error":
      return `Update check failed: ${updateErrorMessage(s) || "unknown error"}`;
    default:
      return "Update status refreshed";
  }
}

// Each status from the core replaces the last one whole, so fields of an earlier release
// (its digest, its size) never show beside a later one. Only the page's own "checking"
// keeps what was known while the check runs.
function applyUpdateStatus(status, options) {
  if (!status || typeof status !== "object" || Array.isArray(status)) return;
  const fromEvent = !!(options && options.fromEvent);
  const wasVisible = isUpdateNoticeVisible();
  const previous = updatesState.statusSnapshot || {};
  const next = status.state === "checking" ? Object.assign({}, previous, status) : Object.assign({}, status);
  next.current_version = status.current_version || previous.current_version || shellState.appInfo.version || "";
  updatesState.statusSnapshot = next;
  renderHeaderUpdateNotice();
  renderDashboardUpdateNotice();
  renderSupportUpdates();
  renderSupportDiagnostics();
  if (fromEvent && !wasVisible && isUpdateNoticeVisible()) {
    addLogEntry(`Update available: ${next.latest_version}`, "event-engine");
  }
}

function updateFailureStatus(message) {
  return { ok: false, state: "error", current_version: shellState.appInfo.version, error: { message } };
}

async function fetchUpdateStatus() {
  let status;
  try {
    status = await transport.get("/api/updates/status");
  } catch (error) {
    console.warn("Failed to fetch update status:", error);
    applyUpdateStatus(updateFailureStatus("Update status unavailable"));
    return;
  }
  applyUpdateStatus(status);
}

async function checkForUpdates(options) {
  const silent = !!(options && options.silent);
  if (!silent) applyUpdateStatus({ state: "checking", ok: true });
  let status;
  try {
    const response = await transport.post("/api/updates/check");
    status = await response.json();
  } catch (error) {
    const text = invokeErrorText(error);
    console.warn("Update check failed:", error);
    applyUpdateStatus(updateFailureStatus(text), options);
    if (!silent) addLogEntry(`Update check failed: ${text}`, "event-engine");
    return;
  }
  applyUpdateStatus(status, options);
  if (!silent) addLogEntry(updateStatusLogText(status), "event-engine");
}

async function dismissUpdate() {
  try {
    const response = await transport.post("/api/updates/dismiss");
    const status = await response.json();
    applyUpdateStatus(status);
    const version = status && (status.dismissed_version || status.latest_version);
    addLogEntry(`Update ${version === undefined || version === null ? "" : version} dismissed`, "event-engine");
  } catch (error) {
    addLogEntry(`Update dismiss failed: ${invokeErrorText(error)}`, "event-engine");
  }
}

async function openUpdateDownload() {
  try {
    const response = await transport.post("/api/updates/open-download");
    const answer = await response.json();
    if (answer && answer.ok === false) {
      const message = answer.error && answer.error.message ? answer.error.message : "unknown error";
      addLogEntry(`Update download link failed: ${message}`, "event-engine");
      return;
    }
    addLogEntry("Opened update download page", "event-engine");
  } catch (error) {
    addLogEntry(`Update download link failed: ${invokeErrorText(error)}`, "event-engine");
  }
}

async function supportOpenUpdateDownload() {
  const button = document.getElementById("support-update-download");
  if (!button || button.disabled) return;
  const feedback = () => document.getElementById("support-download-feedback");
  const say = (text, error) => {
    const line = feedback();
    if (!line) return;
    line.textContent = text;
    line.classList.toggle("support-text-error", !!error);
  };
  button.disabled = true;
  say("Opening download\u2026", false);
  let opened = false;
  try {
    const response = await transport.post("/api/updates/open-download");
    const answer = await response.json();
    opened = !(answer && answer.ok === false);
  } catch (_) {
    opened = false;
  }
  if (opened) say("Download opened in your browser.", false);
  else say("Couldn\u2019t open the download. Try again or contact support.", true);
  // The card may have been redrawn meanwhile; the button that is there now is enabled.
  const current = document.getElementById("support-update-download");
  if (current) current.disabled = false;
  button.disabled = false;
}

// ---- the three notices ----------------------------------------------------------------

function renderHeaderUpdateNotice() {
  const button = document.getElementById("update-header-btn");
  if (!button) return;
  if (isUpdateNoticeVisible()) {
    button.hidden = false;
    button.style.display = "";
    button.setAttribute("aria-hidden", "false");
    button.tabIndex = 0;
    button.innerHTML = `${icon("download")} Update ${escapeHtml(updatesState.statusSnapshot.latest_version)}`;
  } else {
    button.hidden = true;
    button.style.display = "none";
    button.setAttribute("aria-hidden", "true");
    button.tabIndex = -1;
    button.innerHTML = "";
  }
}

function renderDashboardUpdateNotice() {
  const slot = document.getElementById("dashboard-update-notice");
  if (!slot) return;
  if (!isUpdateNoticeVisible()) {
    slot.innerHTML = "";
    return;
  }
  slot.innerHTML =
    '<div class="notice notice-warn dashboard-update-notice">' +
    `<span>${escapeHtml(`Mavrikon ${updatesState.statusSnapshot.latest_version} is available.`)}</span>` +
    '<span class="notice-actions">' +
    `<button type="button" class="btn btn-sm" data-action="open-update-download">${icon("download")} Download</button>` +
    '<button type="button" class="btn btn-sm btn-subtle" data-action="dismiss-update">Dismiss</button>' +
    "</span></div>";
}

function updateFieldPresent(value) {
  return value !== undefined && value !== null && value !== "";
}

function renderSupportUpdates() {
  const card = document.getElementById("updates-card");
  if (!card) return;
  const s = updatesState.statusSnapshot || {};
  const signature = JSON.stringify(s);
  if (card.getAttribute("data-signature") === signature) return;

  const details = card.querySelector(".support-release-details");
  const wasOpen = !!(details && details.open);
  const focused = document.activeElement;
  const focusId = focused && focused !== card && card.contains(focused) ? focused.id : "";

  // The header's form of the version ("1.31.0.0"), not the core's raw one ("1.31.0+0").
  const installed = shellState.appInfo.version || s.current_version || "\u2026";
  const checked = updateFieldPresent(s.checked_at) ? formatDateTime(s.checked_at) || String(s.checked_at) : "Not checked yet";
  const available = s.state === "available";
  const checking = s.state === "checking";
  const entry = (label, value) => `<div><dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd></div>`;

  let html =
    '<div class="card-header"><h2 class="card-title">Updates</h2>' +
    `<span class="pill ${updatePillClass(s.state)}"><span class="pill-dot"></span>${escapeHtml(updateStateLabel(s.state))}</span></div>` +
    '<div class="card-body">' +
    '<dl class="support-version-list">' +
    entry("Installed", installed) +
    (updateFieldPresent(s.latest_version) ? entry("Latest release", s.latest_version) : "") +
    entry("Last checked", checked) +
    "</dl>" +
    `<p class="support-update-detail${s.state === "error" ? " support-text-error" : ""}" role="status">${escapeHtml(updateStatusDetail(s))}</p>` +
    '<div class="support-actions">';
  if (available) {
    html +=
      `<button type="button" class="btn btn-primary" id="support-update-download" data-action="support-open-update-download">` +
      `${icon("download")} Download update</button>`;
  }
  html +=
    `<button type="button" class="btn" id="support-update-check" data-action="check-for-updates"${checking ? " disabled" : ""}>` +
    `${icon("refresh")} ${checking ? "Checking\u2026" : "Check for updates"}</button>`;
  if (available && s.dismissed_version !== s.latest_version) {
    html += '<button type="button" class="btn btn-subtle" id="support-update-dismiss" data-action="dismiss-update">Hide reminder</button>';
  }
  html += '</div><p class="support-feedback" id="support-download-feedback" role="status" aria-live="polite"></p>';
  if (updateFieldPresent(s.released_at) || updateFieldPresent(s.size_bytes) || updateFieldPresent(s.sha256)) {
    html += `<details class="support-release-details"${wasOpen ? " open" : ""}><summary id="support-release-summary">Release details</summary>`;
    if (updateFieldPresent(s.released_at)) html += `<p>Released ${escapeHtml(formatDateTime(s.released_at) || s.released_at)}</p>`;
    if (updateFieldPresent(s.size_bytes)) html += `<p>Download size: ${escapeHtml(formatBytes(s.size_bytes))}</p>`;
    if (updateFieldPresent(s.sha256)) html += `<p class="support-checksum">SHA-256<br>${escapeHtml(s.sha256)}</p>`;
    html += "</details>";
  }
  html += "</div>";
  card.innerHTML = html;
  card.setAttribute("data-signature", signature);
  if (focusId) {
    const target = document.getElementById(focusId);
    if (target && card.contains(target)) focusWithoutScroll(target);
  }
}

UI_ACTIONS.click["open-update-download"] = () => openUpdateDownload();
UI_ACTIONS.click["dismiss-update"] = () => dismissUpdate();
UI_ACTIONS.click["check-for-updates"] = () => checkForUpdates();
UI_ACTIONS.click["support-open-update-download"] = () => supportOpenUpdateDownload();
