// The Support view: the problem report with its review step, the diagnostics summary and
// the app status panel. The updates card beside them is drawn by the update notices.

const SUPPORT_DESCRIPTION_MAX = 4000;
const SUPPORT_EMAIL_MAX = 254;

function initialSupportReport() {
  return {
    description: "",
    email: "",
    contact: false,
    screenshot: false,
    health: true,
    draft: null,
    busy: false,
    feedback: "",
    error: false,
    receipt: null,
  };
}

const supportState = {
  report: initialSupportReport(),
  copyBusy: false,
  copyFeedback: "",
  copyError: false,
  // While busy every button of the card is disabled, so a focus that had nowhere to go is
  // given back on the next redraw, unless the user has moved it elsewhere meanwhile.
  reportFocusPending: null,
};

const SUPPORT_ATTACHMENT_LABELS = {
  activity_log: "Activity Log",
  app_log: "Application log",
  settings: "Settings",
  screenshot: "Game screenshot",
  health: "Daily health summaries",
};

const SUPPORT_ERROR_TEXTS = {
  validation_failed: "Check the description and email address, then review the report again.",
  capture_failed: "Couldn\u2019t capture the selected device. Reconnect it or turn off the screenshot option.",
  screenshot_too_large: "The screenshot exceeds the upload limit. Turn off the screenshot option to continue.",
  network: "Couldn\u2019t confirm delivery. Retry Send report with this same draft to avoid duplicates, or save the report file.",
  response_invalid: "The server response could not be confirmed. Retry this same draft or save the report file.",
  reports_disabled: "Report submission is temporarily unavailable. Save the report file or try again later.",
  payload_too_large: "The report exceeds the upload limit. Edit it to remove the screenshot, or save the report file.",
  rate_limited: "The server is temporarily limiting requests. Wait before retrying, or save the report file.",
  draft_missing: "This report draft is no longer available. Choose Edit report and prepare it again.",
  draft_expired: "This draft is too old to retry safely. Save it, then prepare a new report.",
  busy: "Another report operation is still running. Please wait.",
  save_failed: "Couldn\u2019t save the report. Try another location.",
  invalid_key: "The report server did not accept the API credential. Configure a valid credential, then send again, or save the report file.",
  not_configured: "Sending reports is not configured on this computer. Save the report file to send it another way.",
};
const SUPPORT_ERROR_FALLBACK = "Couldn\u2019t complete the request. Retry this draft or save the report file.";

function supportAttachmentLabel(name) {
  return Object.prototype.hasOwnProperty.call(SUPPORT_ATTACHMENT_LABELS, name) ? SUPPORT_ATTACHMENT_LABELS[name] : String(name);
}

function supportReportError(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(SUPPORT_ERROR_TEXTS, code)
    ? SUPPORT_ERROR_TEXTS[code]
    : SUPPORT_ERROR_FALLBACK;
}

// Where the sender cannot use what is set (no address, no credential, an address it refuses)
// no send can succeed; the file can still be saved and shared. A draft that does not say (an
// older core) keeps Send.
function supportSendAvailable(draft) {
  return !(draft && draft.server_configured === false);
}

const SUPPORT_SEND_UNAVAILABLE_LEAD =
  "Sending isn\u2019t set up on this computer. Save the report file and attach it when you contact support.";
// What a core that gives no reason meant: it doubted only a missing address.
const SUPPORT_SEND_UNAVAILABLE_FALLBACK =
  "No report server address is set: to send reports from Mavrikon, add base_url to the api section of config.yaml, " +
  "or start Mavrikon with MAVRIKON_API_URL set.";

function supportSendUnavailableText(draft) {
  return `${SUPPORT_SEND_UNAVAILABLE_LEAD} ${sendingProblemText(draft || {}, SUPPORT_SEND_UNAVAILABLE_FALLBACK)}`;
}

function supportReportLocked() {
  return supportState.report.busy || !!supportState.report.draft || !!supportState.report.receipt;
}

// ---- diagnostics summary ------------------------------------------------------------------

function diagnosticsLine(label, value) {
  return `${String(label).padEnd(13, " ")}${value}`;
}

function diagnosticsValue(value) {
  return value === undefined || value === null || value === "" ? "n/a" : String(value);
}

// "key=value" items separated by one space; booleans print as true or false.
function diagnosticsPairs(pairs) {
  return pairs.map(([key, value]) => key + "=" + (typeof value === "boolean" ? (value ? "true" : "false") : String(value))).join(" ");
}

function diagnosticsJson(value) {
  return JSON.stringify(value && typeof value === "object" ? value : {});
}

function firstDeviceControlRow() {
  return Array.isArray(deviceState.controlsSnapshot) && deviceState.controlsSnapshot.length ? deviceState.controlsSnapshot[0] || {} : {};
}

function buildDiagnosticsSummary() {
  const settings = shellState.settingsSnapshot || {};
  const engine = shellState.engineStatusSnapshot || {};
  const row = firstDeviceControlRow();
  const version = shellState.appInfo.version ? shellState.appInfo.version : "unknown";
  const present = (value) => value !== undefined && value !== null;

  let device = present(settings.adb_device) ? settings.adb_device : row.configured_device;
  device = present(device) && String(device) !== "" ? String(device) : "auto";
  let pkg = present(settings.app_package) && settings.app_package !== "" ? settings.app_package : row.app_package;
  pkg = present(pkg) && pkg !== "" ? String(pkg) : "n/a";

  const update = updatesState.statusSnapshot || {};
  const stats = shellState.statsSnapshot || {};
  const count = (value) => (Number.isFinite(Number(value)) && value !== null && value !== "" ? Number(value) : 0);
  const automations = Array.isArray(shellState.automationsSnapshot) ? shellState.automationsSnapshot.filter((a) => a && a.name) : [];
  const decoderQueue = videoState.decoder ? Number(videoState.decoder.decodeQueueSize) || 0 : 0;

  const lines = [
    diagnosticsLine("app", `Mavrikon ${version} ` + diagnosticsPairs([["raw", shellState.appInfo.raw ? shellState.appInfo.raw : "n/a"]])),
    diagnosticsLine("backend", shellState.backendConnected ? "CONNECTED" : "OFFLINE"),
    diagnosticsLine(
      "engine",
      diagnosticsPairs([
        ["running", shellState.engineRunning],
        ["uptime", formatUptime(engine.uptime_seconds)],
        ["ticks", count(engine.tick_count)],
      ]),
    ),
    diagnosticsLine("device", `${device} ` + diagnosticsPairs([["package", pkg]])),
    diagnosticsLine(
      "screen",
      diagnosticsPairs([
        ["state", screenStatusLabel()],
        ["message", diagnosticsValue(controlsState.statusMessage)],
      ]),
    ),
    diagnosticsLine(
      "scrcpy",
      diagnosticsPairs([
        ["codec", diagnosticsValue(streamState.scrcpyVideoCodec)],
        ["decoder", videoState.decoderState ? videoState.decoderState : "idle"],
        ["native_control", !!streamState.nativeControlActive],
      ]),
    ),
    diagnosticsLine(
      "video",
      diagnosticsPairs([
        ["paint_fps", count(streamState.paintFps).toFixed(1)],
        ["mbps", count(streamState.mbps).toFixed(1)],
        ["transport_dropped", count(streamState.transportDrops)],
        ["display_coalesced", count(videoState.displayDrops)],
        ["decoder_resets", count(videoState.overloadResets)],
        ["input_queue", videoState.inputQueue.length],
        ["decode_queue", decoderQueue],
      ]),
    ),
    diagnosticsLine("decoder", diagnosticsPairs([["preference", diagnosticsValue(videoState.decoderConfigLabel)]])),
    diagnosticsLine("delivery", diagnosticsPairs([["acknowledgment_error", streamState.videoAckError ? String(streamState.videoAckError) : "none"]])),
    diagnosticsLine(
      "updates",
      diagnosticsPairs([
        ["state", update.state ? update.state : "unknown"],
        ["current", update.current_version || shellState.appInfo.version || "n/a"],
        ["latest", diagnosticsValue(update.latest_version)],
        ["checked", diagnosticsValue(update.checked_at)],
        ["error", update.error && update.error.code ? update.error.code : "none"],
      ]),
    ),
    diagnosticsLine(
      "settings",
      diagnosticsPairs([
        ["poll_interval", diagnosticsValue(settings.poll_interval)],
        ["dry_run", diagnosticsValue(settings.dry_run)],
        ["log_level", diagnosticsValue(settings.log_level)],
      ]),
    ),
    diagnosticsLine(
      "stats",
      diagnosticsPairs([
        ["total_claims", count(stats.total_claims)],
        ["last_24h", count(stats.last_24h)],
      ]),
    ),
    diagnosticsLine(
      "automations",
      automations.length ? diagnosticsPairs(automations.map((a) => [a.name, a.enabled ? "on" : "off"])) : "none",
    ),
    diagnosticsLine("wave_ocr", diagnosticsJson(engine.battle)),
    diagnosticsLine("perception", diagnosticsJson(engine.perception)),
  ];
  for (const a of automations) {
    if (a.name === "moving_gem" || a.name === "workshop_upgrades") lines.push(`${a.name} ${diagnosticsJson(a.status)}`);
  }
  lines.push(diagnosticsLine("last_error", lastErrorSummary()));
  return lines.join("\n");
}

// ---- status panel and copy ---------------------------------------------------------------

function syncSupportActions() {
  const button = document.getElementById("support-copy-btn");
  if (button) {
    button.disabled = supportState.copyBusy;
    button.setAttribute("aria-busy", supportState.copyBusy ? "true" : "false");
    button.innerHTML = `${icon("copy")} ${escapeHtml(supportState.copyBusy ? "Copying\u2026" : "Copy diagnostics")}`;
  }
  const feedback = document.getElementById("support-copy-feedback");
  if (feedback) {
    feedback.textContent = supportState.copyFeedback;
    feedback.classList.toggle("support-text-error", supportState.copyError);
  }
}

function renderSupportDiagnostics() {
  setText("support-connection", shellState.backendConnected ? "Connected" : "Offline");
  let engine;
  if (!shellState.backendConnected) engine = "Unavailable while offline";
  else if (shellState.engineStarting) engine = "Starting\u2026";
  else engine = shellState.engineRunning ? "Running" : "Stopped";
  setText("support-engine", engine);
  const device = shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device ? String(shellState.settingsSnapshot.adb_device) : "";
  setDottedText("support-device", device || "Automatic selection");
  syncSupportActions();
  const pre = document.getElementById("diagnostics-summary");
  if (pre) pre.innerHTML = dottedNamesHtml(buildDiagnosticsSummary());
}

async function copyDiagnosticsSummary() {
  if (supportState.copyBusy) return;
  const summary = buildDiagnosticsSummary();
  supportState.copyBusy = true;
  supportState.copyError = false;
  supportState.copyFeedback = "Copying diagnostics\u2026";
  syncSupportActions();
  try {
    await copyText(summary);
    supportState.copyFeedback = "Diagnostics copied. Paste them into your support message.";
  } catch (_) {
    supportState.copyError = true;
    supportState.copyFeedback = "Couldn\u2019t copy diagnostics. Expand Technical diagnostics to select and copy the text.";
  } finally {
    supportState.copyBusy = false;
    syncSupportActions();
  }
}

// ---- report form ---------------------------------------------------------------------------

function supportKilobytes(bytes) {
  const n = Number(bytes);
  return `${Math.ceil((Number.isFinite(n) && n > 0 ? n : 0) / 1024)} KB`;
}

function supportFieldAttrs(field, locked) {
  return `${dataAttrs({ action: "support-report-field", field })}${locked ? " disabled" : ""}`;
}

function supportReviewHtml(draft) {
  const attachments = Array.isArray(draft.attachments) ? draft.attachments : [];
  const warnings = Array.isArray(draft.warnings) ? draft.warnings : [];
  let html =
    `<div class="support-report-review"><strong>${supportSendAvailable(draft) ? "Ready to send" : "Ready to save"}</strong><ul>` +
    attachments
      .map((a) => `<li>${escapeHtml(supportAttachmentLabel(a && a.name))} \u00b7 ${escapeHtml(supportKilobytes(a && a.bytes))}</li>`)
      .join("") +
    "</ul>" +
    warnings.map((w) => `<p class="support-note">${escapeHtml(w)}</p>`).join("");
  if (typeof draft.screenshot === "string" && draft.screenshot) {
    html +=
      "<details><summary>Review screenshot</summary>" +
      '<img class="support-report-screenshot" alt="Game screenshot attached to this report" ' +
      `src="data:image/png;base64,${escapeAttr(draft.screenshot)}"></details>`;
  }
  let json;
  try {
    json = JSON.stringify(draft.report === undefined ? null : draft.report, null, 2);
  } catch (_) {
    json = "";
  }
  html += `<details><summary>Review report details</summary><pre class="diagnostics-pre">${escapeHtml(json)}</pre></details></div>`;
  return html;
}

function supportReceiptHtml(receipt) {
  const names = Array.isArray(receipt.attachments) ? receipt.attachments : [];
  const labels = names.length ? names.map(supportAttachmentLabel).join(", ") : "none";
  let note = `Received attachments: ${labels}.`;
  if (receipt.retention_until) note += ` Retained until ${String(receipt.retention_until).slice(0, 10)}.`;
  return (
    `<p class="support-report-success">Report sent. Your reference is <strong>${escapeHtml(receipt.report_id)}</strong>.</p>` +
    `<p class="support-note">${escapeHtml(note)}</p>`
  );
}

function renderSupportReport() {
  const r = supportState.report;
  const locked = supportReportLocked();
  const actions = [];
  if (!r.draft && !r.receipt) {
    actions.push(
      `<button type="button" class="btn btn-primary" data-action="prepare-support-report"${r.busy ? " disabled" : ""}>` +
        `${escapeHtml(r.busy ? "Preparing\u2026" : "Review report")}</button>`,
    );
  }
  const sendable = supportSendAvailable(r.draft);
  if (r.draft && !r.receipt && sendable) {
    actions.push(
      `<button type="button" class="btn btn-primary" data-action="send-support-report"${r.busy ? " disabled" : ""}>` +
        `${escapeHtml(r.busy ? "Working\u2026" : "Send report")}</button>`,
    );
  }
  if (r.draft && !r.receipt) {
    actions.push(
      `<button type="button" class="${sendable ? "btn" : "btn btn-primary"}" data-action="save-support-report"${r.busy ? " disabled" : ""}>Save report file</button>`,
    );
  }
  if (r.draft || r.receipt) {
    actions.push(
      `<button type="button" class="btn btn-subtle" data-action="edit-support-report"${r.busy ? " disabled" : ""}>` +
        `${r.receipt ? "New report" : "Edit report"}</button>`,
    );
  }
  return (
    '<div class="card-header"><div><h2 class="card-title">Report a bug</h2>' +
    '<p class="card-subtitle">Describe the problem. We\u2019ll gather the troubleshooting details for you.</p></div></div>' +
    '<div class="card-body support-report-form">' +
    '<label for="support-report-description">What happened?</label>' +
    `<textarea id="support-report-description" rows="5" maxlength="${SUPPORT_DESCRIPTION_MAX}" ` +
    'placeholder="What were you trying to do, what happened, and what did you expect?" ' +
    `${supportFieldAttrs("description", locked)}>${escapeHtml(r.description)}</textarea>` +
    '<label class="support-report-choice">' +
    `<input type="checkbox" id="support-report-contact"${r.contact ? " checked" : ""} ${supportFieldAttrs("contact", locked)}>` +
    "<span>Allow support to contact me about this report</span></label>" +
    '<label for="support-report-email">Reply email (optional)</label>' +
    `<input type="email" id="support-report-email" maxlength="${SUPPORT_EMAIL_MAX}" autocomplete="email" ` +
    `value="${escapeAttr(r.email)}" ${supportFieldAttrs("email", locked || !r.contact)}>` +
    '<label class="support-report-choice">' +
    `<input type="checkbox" id="support-report-screenshot"${r.screenshot ? " checked" : ""} ${supportFieldAttrs("screenshot", locked)}>` +
    "<span>Include a current game screenshot</span></label>" +
    '<label class="support-report-choice">' +
    `<input type="checkbox" id="support-report-health"${r.health ? " checked" : ""} ${supportFieldAttrs("health", locked)}>` +
    "<span>Include daily health summaries from the last 7 days</span></label>" +
    '<p class="support-note">Includes app and device details, recent Activity Log, the application log when available, and ' +
    "redacted settings. Health summaries are counts only, as shown under Settings \u2192 Show what is sent. " +
    "Personal file paths are removed. A screenshot may show your player name or chat; you can review it before sending.</p>" +
    (r.draft ? supportReviewHtml(r.draft) : "") +
    (r.receipt ? supportReceiptHtml(r.receipt) : "") +
    (r.draft && !r.receipt && !sendable ? `<p class="support-note support-send-unavailable" id="support-send-unavailable">${escapeHtml(supportSendUnavailableText(r.draft))}</p>` : "") +
    `<div class="support-actions">${actions.join("")}</div>` +
    `<p class="support-feedback${r.error ? " support-text-error" : ""}" id="support-report-feedback" role="status" aria-live="polite">` +
    `${escapeHtml(r.feedback)}</p>` +
    "</div>"
  );
}

function refreshSupportReport() {
  const card = document.getElementById("support-report-card");
  if (!card) return;
  const focused = document.activeElement;
  const hadFocus = !!(focused && focused !== card && card.contains(focused));
  const idle = !focused || focused === document.body || focused === document.documentElement;
  let action = null;
  let restore = hadFocus;
  if (hadFocus) action = focused.getAttribute("data-action");
  else if (supportState.reportFocusPending !== null && idle) {
    action = supportState.reportFocusPending;
    restore = true;
  }
  supportState.reportFocusPending = null;
  card.innerHTML = renderSupportReport();
  if (!restore) return;
  const buttons = Array.from(card.querySelectorAll("button")).filter((b) => !b.disabled);
  const same = action ? buttons.find((b) => b.getAttribute("data-action") === action) : null;
  const target = same || buttons[0];
  if (target) focusWithoutScroll(target);
  else supportState.reportFocusPending = action || "";
}

function rememberSupportReport(el) {
  if (!el || supportReportLocked()) return;
  const field = el.getAttribute("data-field");
  if (field === "contact" || field === "screenshot" || field === "health") {
    supportState.report[field] = !!el.checked;
    if (field === "contact") {
      const email = document.getElementById("support-report-email");
      if (email) email.disabled = !supportState.report.contact;
    }
  } else if (field === "description" || field === "email") {
    supportState.report[field] = String(el.value === undefined || el.value === null ? "" : el.value);
  }
}

const SUPPORT_EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function supportReportInputValid() {
  const description = supportState.report.description.trim();
  const points = Array.from(description).length;
  if (points < 1 || points > SUPPORT_DESCRIPTION_MAX) return false;
  const email = supportState.report.email.trim();
  if (supportState.report.contact && email) {
    if (email.length > SUPPORT_EMAIL_MAX || !SUPPORT_EMAIL_PATTERN.test(email)) return false;
  }
  return true;
}

function supportActivityLogText() {
  const version = shellState.appInfo.version ? shellState.appInfo.version : "unknown";
  return [
    `Mavrikon ${version} \u2014 Activity log`,
    `Exported: ${new Date().toISOString()}`,
    `Session log: ${logState.entries.length} events; newest first; all filters ignored.`,
    "",
    formatLogEntries(logState.entries),
  ].join("\n");
}

function supportBrowserLocale() {
  const nav = window.navigator;
  return nav && typeof nav.language === "string" ? nav.language : "";
}

async function prepareSupportReport() {
  if (supportState.report.busy || supportState.report.draft || supportState.report.receipt) return;
  if (!supportReportInputValid()) {
    supportState.report.error = true;
    supportState.report.feedback = "Enter a description and a valid reply email, if provided.";
    refreshSupportReport();
    return;
  }
  const email = supportState.report.email.trim();
  const input = {
    description: supportState.report.description.trim(),
    contact_email: supportState.report.contact && email ? email : null,
    contact: supportState.report.contact,
    screenshot: supportState.report.screenshot,
    health: supportState.report.health,
    locale: supportBrowserLocale(),
    diagnostics_summary: buildDiagnosticsSummary(),
    activity_log: supportActivityLogText(),
  };
  supportState.report.busy = true;
  supportState.report.error = false;
  supportState.report.feedback = "Collecting diagnostics\u2026";
  refreshSupportReport();
  try {
    const response = await transport.post("/api/support/prepare", input);
    const answer = await response.json();
    if (!answer || answer.ok !== true) {
      supportState.report.error = true;
      supportState.report.feedback = supportReportError(answer && answer.error && answer.error.code);
    } else {
      supportState.report.draft = answer;
      supportState.report.feedback = supportSendAvailable(answer)
        ? "Review the attachments, then send your report. Nothing has been uploaded yet. " +
          "This draft is kept until you edit it or close Mavrikon."
        : "Review the attachments, then save the report file. Nothing has been uploaded. " +
          "This draft is kept until you edit it or close Mavrikon.";
    }
  } catch (_) {
    supportState.report.error = true;
    supportState.report.feedback = "Couldn\u2019t prepare the report. Check the app connection and try again.";
  } finally {
    supportState.report.busy = false;
    refreshSupportReport();
  }
}

async function runSupportReportAction(kind) {
  const r = supportState.report;
  if (r.busy || !r.draft || r.receipt) return;
  const send = kind === "send";
  if (send && !supportSendAvailable(r.draft)) return;
  r.busy = true;
  r.error = false;
  r.feedback = send ? "Sending report\u2026" : "Choose where to save the report\u2026";
  refreshSupportReport();
  try {
    const response = await transport.post(send ? "/api/support/send" : "/api/support/save", { draft_id: r.draft.draft_id });
    const answer = await response.json();
    if (answer && answer.cancelled === true) {
      r.feedback = "Save cancelled. Your draft is still ready.";
    } else if (!answer || answer.ok !== true) {
      const error = (answer && answer.error) || {};
      r.error = true;
      r.feedback = supportReportError(error.code);
      if (typeof error.message === "string" && error.message.trim()) r.feedback += ` ${error.message.trim()}`;
      const wait = error.retry_after_seconds;
      if (wait !== undefined && wait !== null && Number(wait) !== 0) r.feedback += ` Try again in ${wait} seconds.`;
    } else if (send) {
      r.receipt = answer.receipt && typeof answer.receipt === "object" ? answer.receipt : {};
      r.feedback = "Thank you. Keep the report reference for follow-up.";
    } else {
      r.feedback = "Report saved. You can attach the file when contacting support.";
    }
  } catch (_) {
    r.error = true;
    r.feedback = supportReportError(send ? "network" : "save_failed");
  } finally {
    r.busy = false;
    refreshSupportReport();
  }
}

function editSupportReport() {
  if (supportState.report.busy) return;
  if (supportState.report.receipt) {
    supportState.report = initialSupportReport();
  } else {
    supportState.report.draft = null;
    supportState.report.feedback = "";
    supportState.report.error = false;
  }
  refreshSupportReport();
  const description = document.getElementById("support-report-description");
  if (description) focusWithoutScroll(description);
}

// ---- the view ---------------------------------------------------------------------------

function supportToolHtml(route, iconName, title, description) {
  return (
    `<li><button type="button" class="support-tool" ${dataAttrs({ action: "set-route", route })}>` +
    `<span class="support-tool-icon">${icon(iconName)}</span>` +
    `<span class="support-tool-text"><strong>${escapeHtml(title)}</strong><span>${escapeHtml(description)}</span></span>` +
    '<span class="support-tool-arrow" aria-hidden="true">\u2192</span></button></li>'
  );
}

function renderSupportView() {
  return (
    '<div class="scroll-area support-view">' +
    '<div class="page-head"><div><h1 class="page-title">Support</h1>' +
    '<p class="page-subtitle">Get help, check for updates, and share details about a problem.</p></div></div>' +
    '<div class="support-layout">' +
    '<div class="support-main">' +
    `<section class="card support-report-card" id="support-report-card" aria-label="Report a bug">${renderSupportReport()}</section>` +
    '<section class="card support-help" aria-labelledby="support-help-title">' +
    '<div class="card-header"><div><h2 class="card-title" id="support-help-title">How can we help?</h2>' +
    '<p class="card-subtitle">Tell us what happened and what you expected.</p></div></div>' +
    '<div class="card-body"><p>You can also copy the diagnostics or save a report file, and share them wherever you ask for help.</p>' +
    '<div class="support-actions">' +
    `<button type="button" class="btn" id="support-copy-btn" data-action="copy-diagnostics-summary">${icon("copy")} Copy diagnostics</button>` +
    "</div>" +
    '<p class="support-feedback" id="support-copy-feedback" role="status" aria-live="polite"></p></div></section>' +
    '<section class="card" aria-labelledby="support-status-title">' +
    '<div class="card-header"><h2 class="card-title" id="support-status-title">App status</h2></div>' +
    '<dl class="support-status-list">' +
    '<div><dt>App connection</dt><dd id="support-connection"></dd></div>' +
    '<div><dt>Automation</dt><dd id="support-engine"></dd></div>' +
    '<div><dt>Selected device</dt><dd id="support-device"></dd></div>' +
    "</dl></section>" +
    "</div>" +
    '<aside class="support-side" aria-label="Updates, troubleshooting, and diagnostics">' +
    '<section class="card updates-card" id="updates-card" aria-label="Updates"></section>' +
    '<section class="card" aria-labelledby="support-tools-title">' +
    '<div class="card-header"><h2 class="card-title" id="support-tools-title">Troubleshooting</h2></div>' +
    '<ul class="support-tools">' +
    supportToolHtml("log", "log", "Activity Log", "Review events and download a log to attach.") +
    supportToolHtml("onboarding", "setup", "Run setup checks", "Check your device, game, and live viewer.") +
    "</ul></section>" +
    '<details class="card support-diagnostics" id="support-diagnostics">' +
    '<summary><span class="support-diagnostics-caption"><span class="card-title">Technical diagnostics</span>' +
    '<span class="support-note">The details included in Copy diagnostics</span></span></summary>' +
    '<pre class="diagnostics-pre" id="diagnostics-summary" tabindex="0" aria-label="Technical diagnostics"></pre>' +
    "</details>" +
    "</aside>" +
    "</div></div>"
  );
}

UI_ACTIONS.click["prepare-support-report"] = () => prepareSupportReport();
UI_ACTIONS.click["send-support-report"] = () => runSupportReportAction("send");
UI_ACTIONS.click["save-support-report"] = () => runSupportReportAction("save");
UI_ACTIONS.click["edit-support-report"] = () => editSupportReport();
UI_ACTIONS.click["copy-diagnostics-summary"] = () => copyDiagnosticsSummary();
UI_ACTIONS.input["support-report-field"] = (el) => rememberSupportReport(el);
UI_ACTIONS.change["support-report-field"] = (el) => rememberSupportReport(el);
