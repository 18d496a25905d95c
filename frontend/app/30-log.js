// The activity log: the page's own record of this session, newest first, with its view.

const MAX_LOG_ENTRIES = 200;
const LOG_LEVELS = ["info", "debug", "warn", "error"];
const LOG_LEVEL_LABELS = { info: "Info", debug: "Debug", warn: "Warning", error: "Error" };
const LOG_SOURCE_LABELS = { app: "Mavrikon", adb: "ADB", claim: "Rewards", screen: "Viewer" };

const logState = {
  entries: [],
  entrySequence: 0,
  filterText: "",
  filterSeverity: "all",
  copyBusy: false,
  exportBusy: false,
  actionFeedback: "",
  actionError: false,
};

// Formatters are made once: making one per entry costs milliseconds in the web view.
// "h23" so that just after midnight reads 00:…, never 24:….
const LOG_CLOCK_FORMAT = new Intl.DateTimeFormat("en-US", {
  hourCycle: "h23",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
});
const LOG_FULL_FORMAT = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});
const LOG_DAY_FORMAT = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });

function logClockTime(date) {
  return LOG_CLOCK_FORMAT.format(date);
}

function addLogEntry(message, className, metadata) {
  const now = new Date();
  const text = message === undefined || message === null ? "" : String(message);
  const cls = className || "";
  const meta = metadata || null;
  const source = meta && meta.source ? meta.source : inferLogSource(text, cls);
  const activity = meta ? meta : localActivitySummary(text, inferLogSeverity(text, cls), source);
  const severity = activity && activity.severity ? activity.severity : inferLogSeverity(text, cls);
  const entry = {
    id: ++logState.entrySequence,
    time: logClockTime(now),
    iso: now.toISOString(),
    message: text,
    className: cls,
    severity,
    source,
    activity: activity || null,
    diagnostics: meta && meta.diagnostics !== undefined ? meta.diagnostics : null,
  };
  logState.entries.unshift(entry);
  if (logState.entries.length > MAX_LOG_ENTRIES) logState.entries.length = MAX_LOG_ENTRIES;
  renderLogEntries();
  if (shellState.activeRoute === "dashboard") renderClaims();
  renderSupportDiagnostics();
  return entry;
}

function clearLog() {
  logState.entries = [];
  logState.actionFeedback = "Session log cleared. Saved reward history is unchanged.";
  logState.actionError = false;
  renderLogEntries();
  renderClaims();
}

function setLogFilter(text, severity) {
  if (text !== undefined && text !== null) logState.filterText = String(text);
  if (severity !== undefined && severity !== null) logState.filterSeverity = String(severity);
  const field = document.getElementById("log-filter-text");
  if (field && field.value !== logState.filterText) field.value = logState.filterText;
  const list = document.getElementById("log-filter-severity");
  if (list) list.value = logState.filterSeverity;
  renderLogEntries({ resetScroll: true });
}

function logSearchText(entry) {
  const activity = entry.activity || {};
  const parts = [
    entry.time,
    entry.iso,
    entry.source,
    entry.severity,
    entry.message,
    activity.title || "",
    activity.detail || "",
    entry.diagnostics === null || entry.diagnostics === undefined ? "" : JSON.stringify(entry.diagnostics),
  ];
  return parts.join(" ").toLowerCase();
}

function getVisibleLogEntries() {
  const needle = logState.filterText.trim().toLowerCase();
  return logState.entries.filter((entry) => {
    if (logState.filterSeverity !== "all" && entry.severity !== logState.filterSeverity) return false;
    return !needle || logSearchText(entry).includes(needle);
  });
}

function formatLogEntries(entries) {
  return (entries || [])
    .map((entry) => {
      const lines = [`${entry.iso || entry.time} ${String(entry.severity).toUpperCase()} ${entry.source}: ${entry.message}`];
      const activity = entry.activity;
      if (activity && activity.title && activity.title !== entry.message) lines.push(`  ${activity.title}`);
      if (activity && activity.detail) lines.push(`  ${activity.detail}`);
      if (entry.diagnostics !== null && entry.diagnostics !== undefined) lines.push(`  ${JSON.stringify(entry.diagnostics)}`);
      return lines.join("\n");
    })
    .join("\n\n");
}

function logSourceLabel(source) {
  if (Object.prototype.hasOwnProperty.call(LOG_SOURCE_LABELS, source)) return LOG_SOURCE_LABELS[source];
  return titleize(source || "app");
}

function isToday(date) {
  const now = new Date();
  return (
    date.getFullYear() === now.getFullYear() && date.getMonth() === now.getMonth() && date.getDate() === now.getDate()
  );
}

function logEntryHtml(entry) {
  const level = LOG_LEVELS.includes(entry.severity) ? entry.severity : "debug";
  const activity = entry.activity || null;
  const title = activity && activity.title && activity.title !== "Background Activity" ? activity.title : entry.message;
  const technical = [];
  if (entry.message && entry.message !== title && !(activity && activity.detail === entry.message)) technical.push(entry.message);
  if (entry.diagnostics !== null && entry.diagnostics !== undefined) technical.push(JSON.stringify(entry.diagnostics, null, 2));
  const when = new Date(entry.iso);
  const readable = !!entry.iso && !Number.isNaN(when.getTime());
  let shown = entry.time;
  if (readable && !isToday(when)) {
    shown = `${LOG_DAY_FORMAT.format(when)} ${entry.time}`;
  }
  const detail = activity && activity.detail && activity.detail !== title ? activity.detail : "";
  return (
    `<div class="log-row" data-log-id="${escapeAttr(entry.id)}">` +
    `<time class="log-time" datetime="${escapeAttr(readable ? entry.iso : "")}" title="${escapeAttr(readable ? LOG_FULL_FORMAT.format(when) : entry.time)}">${escapeHtml(shown)}</time>` +
    `<span class="log-level log-lvl-${escapeAttr(level)}">${escapeHtml(LOG_LEVEL_LABELS[level])}</span>` +
    '<div class="log-msg">' +
    `<div class="log-message-head"><span class="log-title">${escapeHtml(title)}</span><span class="log-src">${escapeHtml(logSourceLabel(entry.source))}</span></div>` +
    (detail ? `<p class="log-detail">${escapeHtml(detail)}</p>` : "") +
    (technical.length
      ? `<details class="log-diagnostics"><summary>${icon("chevron")}<span>Technical details</span></summary><pre>${escapeHtml(technical.join("\n\n"))}</pre></details>`
      : "") +
    "</div></div>"
  );
}

// Entries arrive often and every change to the page costs a layout: what is already shown is
// left alone.
function setLogText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function setLogFlag(el, name, on) {
  if (el && el[name] !== on) el[name] = on;
}

// Rewrites a button's content only when its label changes.
function setLogButton(button, disabled, iconName, label) {
  setLogFlag(button, "disabled", disabled);
  if (button.getAttribute("data-label") === label) return;
  button.setAttribute("data-label", label);
  button.innerHTML = `${icon(iconName)} ${escapeHtml(label)}`;
}

function syncLogActions(visibleCount) {
  const count = visibleCount === undefined ? getVisibleLogEntries().length : visibleCount;
  const download = document.getElementById("log-download-btn");
  if (download) setLogButton(download, logState.exportBusy || count === 0, "download", logState.exportBusy ? "Saving\u2026" : "Download log");
  const copy = document.getElementById("log-copy-btn");
  if (copy) setLogButton(copy, logState.copyBusy || count === 0, "copy", logState.copyBusy ? "Copying\u2026" : "Copy");
  setLogFlag(document.getElementById("log-clear-btn"), "disabled", logState.entries.length === 0);
  const feedback = document.getElementById("log-action-feedback");
  if (feedback) {
    setLogText(feedback, logState.actionFeedback);
    if (feedback.classList.contains("log-action-error") !== logState.actionError) feedback.classList.toggle("log-action-error", logState.actionError);
  }
}

function renderLogEntries(options) {
  const table = document.getElementById("activity-log");
  if (!table) return;
  const resetScroll = !!(options && options.resetScroll);
  const visible = getVisibleLogEntries();
  syncLogActions(visible.length);
  const total = logState.entries.length;
  const noun = (n) => (n === 1 ? "event" : "events");
  setLogText(
    document.getElementById("log-result-count"),
    visible.length === total ? `${total} ${noun(total)}` : `${visible.length} of ${total} ${noun(total)}`,
  );
  setLogFlag(document.getElementById("log-reset-btn"), "hidden", logState.filterText.trim() === "" && logState.filterSeverity === "all");

  if (!visible.length) {
    table.innerHTML = total
      ? emptyState("search", "No matching events. Try another search or reset the filters.")
      : emptyState("log", "No events yet. New activity will appear here.");
    return;
  }
  // Update in place: rows already shown are kept, so an open disclosure stays open, the
  // focus stays put and the row being read keeps its place on screen.
  const offset = resetScroll ? 0 : table.scrollTop;
  let anchor = null;
  let anchorDistance = 0;
  const rows = () => Array.from(table.children).filter((el) => el.classList.contains("log-row"));
  if (offset > 0) {
    const top = table.getBoundingClientRect().top;
    for (const row of rows()) {
      const box = row.getBoundingClientRect();
      if (box.bottom - top + offset > offset) {
        anchor = row;
        anchorDistance = box.top - top;
        break;
      }
    }
  }
  const wanted = new Set(visible.map((entry) => String(entry.id)));
  const shown = new Map();
  for (const child of Array.from(table.children)) {
    const id = child.getAttribute("data-log-id");
    if (id !== null && wanted.has(id)) shown.set(id, child);
    else child.remove();
  }
  let cursor = table.firstElementChild;
  for (const entry of visible) {
    const id = String(entry.id);
    let row = shown.get(id);
    if (!row) {
      const holder = document.createElement("div");
      holder.innerHTML = logEntryHtml(entry);
      row = holder.firstElementChild;
    }
    if (row !== cursor) table.insertBefore(row, cursor);
    else cursor = cursor.nextElementSibling;
  }
  if (!resetScroll && anchor && anchor.parentNode === table) {
    const top = table.getBoundingClientRect().top;
    table.scrollTop += anchor.getBoundingClientRect().top - top - anchorDistance;
  } else if (resetScroll || offset !== 0) {
    // At the top the view stays there by itself; setting it would lay the page out now.
    table.scrollTop = offset;
  }
}

async function copyVisibleLogs() {
  if (logState.copyBusy) return;
  const visible = getVisibleLogEntries();
  if (!visible.length) return;
  logState.copyBusy = true;
  logState.actionError = false;
  logState.actionFeedback = "Copying matching events\u2026";
  syncLogActions();
  try {
    await copyText(formatLogEntries(visible));
    logState.actionFeedback = `Copied ${visible.length} ${visible.length === 1 ? "event" : "events"}.`;
  } catch (_) {
    logState.actionFeedback = "Couldn\u2019t copy the log. Try Download log instead.";
    logState.actionError = true;
  } finally {
    logState.copyBusy = false;
    syncLogActions();
  }
}

function logExportText(visible) {
  const version = shellState.appInfo.version ? shellState.appInfo.version : "unknown version";
  return [
    `Mavrikon ${version} \u2014 Activity log`,
    `Exported: ${new Date().toISOString()}`,
    `Session log: latest ${MAX_LOG_ENTRIES} events; ${visible.length} exported; newest first.`,
    "Filters: level=" + logState.filterSeverity + "; search=" + JSON.stringify(logState.filterText.trim()),
    "",
    formatLogEntries(visible),
    "",
  ].join("\n");
}

async function downloadVisibleLogs() {
  if (logState.exportBusy) return;
  const visible = getVisibleLogEntries();
  if (!visible.length) return;
  const text = logExportText(visible);
  logState.exportBusy = true;
  logState.actionError = false;
  logState.actionFeedback = "Choose where to save your log\u2026";
  syncLogActions();
  try {
    const response = await transport.post("/api/log/export", { text });
    const answer = await response.json();
    const n = visible.length;
    if (answer && answer.cancelled) {
      logState.actionFeedback = "Download cancelled.";
    } else if (answer && answer.ok) {
      logState.actionFeedback = `Saved ${n} ${n === 1 ? "event" : "events"} to ${answer.filename || "your log file"}.`;
    } else {
      logState.actionFeedback = "Couldn\u2019t save the log. Try another location or use Copy.";
      logState.actionError = true;
    }
  } catch (_) {
    logState.actionFeedback = "Couldn\u2019t save the log. Try another location or use Copy.";
    logState.actionError = true;
  } finally {
    logState.exportBusy = false;
    syncLogActions();
  }
}

function renderLogView() {
  const level = (value, label) =>
    `<option value="${escapeAttr(value)}"${logState.filterSeverity === value ? " selected" : ""}>${escapeHtml(label)}</option>`;
  return (
    '<div class="scroll-area activity-log-view">' +
    '<div class="page-head"><div><h1 class="page-title">Activity log</h1>' +
    '<p class="page-subtitle">Engine, automation and connection events from this session.</p></div>' +
    '<div class="log-actions">' +
    `<button type="button" class="btn btn-subtle" id="log-copy-btn" data-action="copy-visible-logs" title="Copy entries matching the current filters">${icon("copy")} Copy</button>` +
    `<button type="button" class="btn" id="log-download-btn" data-action="download-visible-logs" title="Save entries matching the current filters as a text file">${icon("download")} Download log</button>` +
    "</div></div>" +
    '<section class="card activity-log-card" aria-label="Session events">' +
    '<div class="log-toolbar">' +
    '<label class="search-wrap"><span class="sr-only">Search activity log</span>' +
    `<span class="search-icon">${icon("search")}</span>` +
    `<input type="search" id="log-filter-text" class="input" placeholder="Search messages or details\u2026" value="${escapeAttr(logState.filterText)}" data-action="log-filter-text"></label>` +
    '<label class="log-level-filter"><span class="sr-only">Event level</span>' +
    '<select id="log-filter-severity" class="select" data-action="log-filter-severity">' +
    level("all", "All levels") +
    level("info", "Info") +
    level("debug", "Debug") +
    level("warn", "Warnings") +
    level("error", "Errors") +
    "</select></label></div>" +
    '<div class="log-results-head"><span id="log-result-count"></span>' +
    '<button type="button" class="btn btn-subtle btn-sm" id="log-reset-btn" data-action="reset-log-filters" hidden>Reset filters</button></div>' +
    '<div class="log-table" id="activity-log" role="region" aria-label="Activity entries, newest first" tabindex="0"></div>' +
    `<div class="log-card-footer"><span>Newest first \u00b7 Latest ${MAX_LOG_ENTRIES} events \u00b7 This session</span>` +
    `<button type="button" class="btn btn-subtle btn-sm" id="log-clear-btn" data-action="clear-log">${icon("trash")} Clear session</button></div>` +
    "</section>" +
    '<p class="log-action-feedback" id="log-action-feedback" role="status" aria-live="polite"></p>' +
    '<p class="log-note">Copy and download include the current filters and original technical details. Clearing this session keeps saved reward history.</p>' +
    "</div>"
  );
}

UI_ACTIONS.click["copy-visible-logs"] = () => copyVisibleLogs();
UI_ACTIONS.click["download-visible-logs"] = () => downloadVisibleLogs();
UI_ACTIONS.click["reset-log-filters"] = () => setLogFilter("", "all");
UI_ACTIONS.click["clear-log"] = () => clearLog();
UI_ACTIONS.change["log-filter-severity"] = (el) => setLogFilter(null, el.value);
UI_ACTIONS.input["log-filter-text"] = (el) => setLogFilter(el.value, null);
