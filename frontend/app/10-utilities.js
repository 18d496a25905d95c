"use strict";
// The page script is the files of this folder joined in name order into one classic script,
// so top-level names here are shared by every view. Bands: 10 utilities, 20 shell, 30 log
// and feed, 40 automations and dashboard, 50 live screen, 60 settings and setup, 70 profile
// pages, 80 support and updates, 99 start-up.

// ---- icons and the brand mark -------------------------------------------------------------

function svgIcon(size, viewBox, body, stroke) {
  const paint =
    stroke === "fill"
      ? 'fill="currentColor"'
      : `fill="none" stroke="currentColor" stroke-width="${stroke}" stroke-linecap="round" stroke-linejoin="round"`;
  return (
    `<svg width="${size}" height="${size}" viewBox="0 0 ${viewBox} ${viewBox}" ${paint} aria-hidden="true" focusable="false">` +
    body +
    "</svg>"
  );
}

const ICONS = {
  trend: svgIcon(16, 16, '<path d="M2 12l4-4 3 3 5-6"/><path d="M10 5h4v4"/>', 1.5),
  gem: svgIcon(16, 16, '<path d="M4 2.5h8l2.5 3.5L8 13.5 1.5 6z"/><path d="M1.5 6h13M6 2.5L5 6l3 7.5 3-7.5-1-3.5"/>', 1.5),
  power: svgIcon(14, 16, '<path d="M5 3.5a5.5 5.5 0 1 0 6 0"/><path d="M8 1.5v6"/>', 1.6),
  stop: svgIcon(12, 16, '<rect x="3" y="3" width="10" height="10" rx="2.5"/>', "fill"),
  play: svgIcon(12, 16, '<path d="M4.5 2.5v11l9-5.5z"/>', "fill"),
  dash: svgIcon(
    16,
    16,
    '<rect x="2" y="2" width="5" height="5" rx="1.2"/><rect x="9" y="2" width="5" height="5" rx="1.2"/>' +
      '<rect x="2" y="9" width="5" height="5" rx="1.2"/><rect x="9" y="9" width="5" height="5" rx="1.2"/>',
    1.5,
  ),
  device: svgIcon(16, 16, '<rect x="4" y="1.5" width="8" height="13" rx="1.8"/><path d="M8 12h.01"/>', 1.5),
  upgrade: svgIcon(16, 16, '<path d="M8 14.5V4M4 7.5L8 3.5l4 4"/><path d="M3 1.5h10"/>', 1.5),
  profile: svgIcon(16, 16, '<circle cx="8" cy="5.5" r="3"/><path d="M2.5 14.5a5.5 5.5 0 0 1 11 0"/>', 1.5),
  bolt: svgIcon(16, 16, '<path d="M9 1.5L3 9h4.5L7 14.5 13 7H8.5z"/>', 1.5),
  flag: svgIcon(16, 16, '<path d="M3.5 14.5v-12"/><path d="M3.5 2.5h8l-2 3 2 3h-8"/>', 1.5),
  gear: svgIcon(
    16,
    16,
    '<circle cx="8" cy="8" r="2.5"/><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"/>',
    1.5,
  ),
  log: svgIcon(16, 16, '<path d="M4 1.5h5.5l3 3v10H4z"/><path d="M9.5 1.5v3h3M6 8h4.5M6 10.5h4.5M6 13h3"/>', 1.5),
  help: svgIcon(16, 16, '<circle cx="8" cy="8" r="6.5"/><path d="M6.2 6.2a1.9 1.9 0 0 1 3.6.8c0 1.3-1.8 1.6-1.8 2.8"/><path d="M8 11.8h.01"/>', 1.5),
  setup: svgIcon(16, 16, '<path d="M2 4h9M2 8h6M2 12h3"/><path d="M8.5 11.5l2 2 4-4.5"/>', 1.5),
  refresh: svgIcon(14, 16, '<path d="M13.5 8a5.5 5.5 0 1 1-1.6-3.9"/><path d="M13.5 2v3h-3"/>', 1.5),
  upload: svgIcon(14, 16, '<path d="M8 10.5V2M4.5 5.5L8 2l3.5 3.5"/><path d="M2 10.5v3h12v-3"/>', 1.5),
  download: svgIcon(14, 16, '<path d="M8 2v8.5M4.5 7L8 10.5 11.5 7"/><path d="M2 10.5v3h12v-3"/>', 1.5),
  check: svgIcon(14, 16, '<path d="M3 8.5l3.2 3.2L13 4.5"/>', 1.8),
  x: svgIcon(12, 16, '<path d="M4 4l8 8M12 4l-8 8"/>', 1.8),
  warn: svgIcon(14, 16, '<path d="M8 2L1.5 13.5h13z"/><path d="M8 6.5v3.2M8 11.8h.01"/>', 1.6),
  copy: svgIcon(14, 16, '<rect x="5.5" y="5.5" width="8.5" height="8.5" rx="1.8"/><path d="M10.5 5.5V3.8A1.8 1.8 0 0 0 8.7 2H3.8A1.8 1.8 0 0 0 2 3.8v4.9a1.8 1.8 0 0 0 1.8 1.8h1.7"/>', 1.5),
  external: svgIcon(12, 16, '<path d="M12.5 9v4.5h-10v-10H7"/><path d="M9.5 2.5h4v4M13.5 2.5L7.5 8.5"/>', 1.6),
  search: svgIcon(14, 16, '<circle cx="7" cy="7" r="4.5"/><path d="M10.4 10.4l3.6 3.6"/>', 1.5),
  trash: svgIcon(14, 16, '<path d="M2.5 4h11M6 4V2.5h4V4M3.8 4l.8 9.5h6.8l.8-9.5"/>', 1.5),
  arrow: svgIcon(12, 16, '<path d="M2.5 8h11M9 3.5L13.5 8 9 12.5"/>', 1.7),
  chevron: svgIcon(10, 10, '<path d="M3.5 2l3 3-3 3"/>', 1.6),
  back: svgIcon(14, 16, '<path d="M13.5 8h-11M7 3.5L2.5 8 7 12.5"/>', 1.6),
  home: svgIcon(14, 16, '<circle cx="8" cy="8" r="5.5"/>', 1.5),
  recents: svgIcon(14, 16, '<rect x="3" y="3" width="10" height="10" rx="2"/>', 1.5),
};

function icon(name) {
  return Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : "";
}

function brandMark(size) {
  const s = Number.isFinite(Number(size)) && Number(size) > 0 ? Number(size) : 22;
  const id = `brand-gradient-${safeId(s)}`;
  return (
    `<svg width="${s}" height="${s}" viewBox="0 0 26 26" aria-hidden="true" focusable="false">` +
    `<defs><linearGradient id="${id}" x1="0" y1="0" x2="1" y2="1">` +
    '<stop offset="0%" stop-color="#6b8cff"/><stop offset="100%" stop-color="#a78bfa"/></linearGradient></defs>' +
    `<rect x="3" y="3" width="20" height="20" rx="6" fill="url(#${id})" opacity="0.18"/>` +
    `<rect x="3.5" y="3.5" width="19" height="19" rx="5.5" fill="none" stroke="url(#${id})"/>` +
    `<rect x="9" y="8" width="8" height="2.4" rx="1" fill="url(#${id})"/>` +
    `<rect x="8" y="11.5" width="10" height="2.4" rx="1" fill="url(#${id})" opacity="0.85"/>` +
    `<rect x="7" y="15" width="12" height="2.4" rx="1" fill="url(#${id})" opacity="0.65"/>` +
    "</svg>"
  );
}

// ---- markup builders ------------------------------------------------------------------------

// The one escaper of the front end. Text needs & < > escaped; a value in an attribute (always
// written in double quotes) needs the double quote as well. A no-break space is written as
// the page reads it back (&nbsp;), so markup built here equals the element's innerHTML and a
// redraw of unchanged markup can be skipped.
function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\u00a0/g, "&nbsp;");
}

function escapeAttr(value) {
  return escapeHtml(value).replace(/"/g, "&quot;");
}

function safeId(value) {
  return String(value === null || value === undefined ? "" : value).replace(/[^A-Za-z0-9_-]/g, "-");
}

function dataAttrs(data) {
  if (!data || typeof data !== "object") return "";
  const out = [];
  for (const key of Object.keys(data)) {
    const value = data[key];
    if (value === undefined || value === null || value === "") continue;
    const name = key.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());
    out.push(`data-${name}="${escapeAttr(value)}"`);
  }
  return out.join(" ");
}

function toggleMarkup(id, checked, disabled, data, label, describedBy) {
  const attrs = [`id="${escapeAttr(id)}"`, 'type="checkbox"'];
  if (describedBy) attrs.push(`aria-describedby="${escapeAttr(describedBy)}"`);
  attrs.push('role="switch"');
  if (label) attrs.push(`aria-label="${escapeAttr(label)}"`);
  if (checked) attrs.push("checked");
  if (disabled) attrs.push("disabled");
  const extra = dataAttrs(data);
  if (extra) attrs.push(extra);
  return `<label class="toggle" for="${escapeAttr(id)}"><input ${attrs.join(" ")}><span class="toggle-slider"></span></label>`;
}

function emptyState(iconName, label) {
  return `<div class="empty-state"><span class="empty-icon">${icon(iconName)}</span><span>${escapeHtml(label)}</span></div>`;
}

function setButtonBusy(button, busy, label) {
  if (!button) return;
  button.disabled = !!busy;
  button.textContent = label === undefined || label === null ? "" : String(label);
}

function setText(id, value) {
  const el = document.getElementById(id);
  if (el) el.textContent = value === undefined || value === null ? "" : String(value);
}

// Dotted names such as the game's package (com.TechTreeGames.TheTower) break only after a dot:
// a break chance after every dot is taken before the styles' break-anywhere rule splits a part
// (which it still may, for a part wider than the whole line). Each name is in a span of its
// own; the rest of the text is escaped as it is.
const DOTTED_NAME = /\b[A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z][A-Za-z0-9_]*)+/g;

function dottedNamesHtml(value) {
  const text = value === undefined || value === null ? "" : String(value);
  let out = "";
  let last = 0;
  for (const match of text.matchAll(DOTTED_NAME)) {
    out += escapeHtml(text.slice(last, match.index));
    out += `<span class="package-name">${match[0].split(".").map(escapeHtml).join(".<wbr>")}</span>`;
    last = match.index + match[0].length;
  }
  return out + escapeHtml(text.slice(last));
}

// setText for a text that may hold dotted names; the element's text reads the same.
function setDottedText(id, value) {
  const el = document.getElementById(id);
  if (!el) return;
  const html = dottedNamesHtml(value);
  if (el.innerHTML !== html) el.innerHTML = html;
}

function titleize(value) {
  return String(value === null || value === undefined ? "" : value)
    .replace(/_/g, " ")
    .replace(/(^|\s)(\S)/g, (m, space, c) => space + c.toUpperCase());
}

const ACTION_BUTTON_IDS = {
  "export-game-save": "game-save-export-btn",
  "export-database": "db-export-btn",
  "import-database": "db-import-btn",
  "cleanup-moving-gems": "cleanup-moving-btn",
};

function actionButtonId(action) {
  return Object.prototype.hasOwnProperty.call(ACTION_BUTTON_IDS, action) ? ACTION_BUTTON_IDS[action] : "";
}

// ---- error texts --------------------------------------------------------------------------

function safeErrorString(error) {
  try {
    const text = JSON.stringify(error);
    if (text !== undefined) return text;
  } catch (_) {
    // falls through to the plain conversion
  }
  try {
    return String(error);
  } catch (_) {
    return "Unknown error";
  }
}

function invokeErrorText(error) {
  if (error === undefined || error === null) return "Command failed";
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string" && error.message) return error.message;
  return safeErrorString(error);
}

// ---- log classification ---------------------------------------------------------------

function inferLogSeverity(message, className) {
  const text = String(message === null || message === undefined ? "" : message).toLowerCase();
  if (text.includes("error") || text.includes("failed") || text.includes("blocked")) return "error";
  if (text.includes("warn") || text.includes("unavailable") || text.includes("locked")) return "warn";
  if (className === "event-claim" || className === "event-engine" || className === "event-device") return "info";
  return "debug";
}

// The subject a message opens with decides before any word inside it: "Settings save failed: Claim
// Delay Min …" is about settings, not rewards.
function inferLogSource(message, className) {
  const text = String(message === null || message === undefined ? "" : message).toLowerCase();
  if (/^(global )?settings?\b/.test(text) || /^database (import|export) failed:/.test(text)) return "settings";
  if (/^(update\b|opened update)/.test(text)) return "updates";
  if (className === "event-device") return "adb";
  if (text.includes("scrcpy") || text.includes("screen") || text.includes("stream")) return "screen";
  if (text.includes("device") || text.includes("adb") || text.includes("package")) return "adb";
  if (className === "event-claim" || text.includes("claim")) return "claim";
  if (className === "event-engine") return "engine";
  return "app";
}

function lastErrorSummary() {
  const entry = logState.entries.find((e) => e.severity === "error" || e.severity === "warn");
  return entry ? `${entry.iso} ${entry.message}` : "none";
}

// ---- formats --------------------------------------------------------------------------

function formatDateTime(value) {
  if (value === undefined || value === null || value === "") return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString();
}

function formatUptime(seconds) {
  let total = Number(seconds);
  if (!Number.isFinite(total) || total < 0) total = 0;
  total = Math.floor(total);
  const pad = (n) => String(n).padStart(2, "0");
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  return `${pad(h)}:${pad(m)}:${pad(total % 60)}`;
}

function formatNumber(value) {
  const n = Number(value);
  return (Number.isFinite(n) && value !== null && value !== "" ? n : 0).toLocaleString();
}

function formatBytes(bytes) {
  const n = Number(bytes);
  const b = Number.isFinite(n) ? n : 0;
  if (b < 1024) return `${b} B`;
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / 1048576).toFixed(1)} MB`;
}

// ---- confirmation dialog --------------------------------------------------------------

// Keeps Tab and Shift+Tab cycling inside a modal dialog; `focusables` is asked at each key
// press, since a dialog's controls come and go while it is open.
function trapTabFocus(dialog, focusables) {
  dialog.addEventListener("keydown", (event) => {
    // Some key maps report Shift+Tab by its key code only.
    if (event.key !== "Tab" && event.keyCode !== 9) return;
    const list = focusables();
    if (!list.length) return;
    const first = list[0];
    const last = list[list.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });
}

function confirmDialog(options) {
  const o = Object.assign(
    { title: "Are you sure?", message: "", confirmLabel: "Continue", cancelLabel: "Cancel", danger: false },
    options || {},
  );
  const canModal =
    typeof document !== "undefined" &&
    typeof document.createElement === "function" &&
    document.body &&
    typeof window.HTMLDialogElement === "function" &&
    typeof window.HTMLDialogElement.prototype.showModal === "function";
  if (!canModal) {
    if (typeof window.confirm !== "function") return Promise.resolve(false);
    const text = [o.title, o.message].filter((part) => part).join("\n\n");
    return Promise.resolve(!!window.confirm(text));
  }
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const dialog = document.createElement("dialog");
    dialog.className = o.danger ? "confirm-dialog confirm-dialog-danger" : "confirm-dialog";
    dialog.setAttribute("aria-labelledby", "confirm-dialog-title");
    dialog.setAttribute("aria-describedby", "confirm-dialog-message");
    dialog.innerHTML =
      '<div class="confirm-dialog-body">' +
      `<h2 id="confirm-dialog-title">${escapeHtml(o.title)}</h2>` +
      `<p id="confirm-dialog-message">${escapeHtml(o.message)}</p>` +
      "</div>" +
      '<div class="confirm-dialog-actions">' +
      `<button type="button" class="btn btn-subtle" data-confirm="cancel">${escapeHtml(o.cancelLabel)}</button>` +
      `<button type="button" class="${o.danger ? "btn btn-danger" : "btn btn-primary"}" data-confirm="confirm">${escapeHtml(o.confirmLabel)}</button>` +
      "</div>";
    let settled = false;
    const settle = (answer) => {
      if (settled) return;
      settled = true;
      if (dialog.open) dialog.close();
      dialog.remove();
      if (previous && typeof previous.focus === "function") focusWithoutScroll(previous);
      resolve(answer);
    };
    dialog.addEventListener("click", (event) => {
      const target = event.target instanceof window.Element ? event.target : null;
      const button = target ? target.closest("[data-confirm]") : null;
      if (button && dialog.contains(button)) {
        event.stopPropagation();
        settle(button.getAttribute("data-confirm") === "confirm");
        return;
      }
      if (event.target === dialog) settle(false);
    });
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      settle(false);
    });
    dialog.addEventListener("close", () => settle(false));
    trapTabFocus(dialog, () => Array.from(dialog.querySelectorAll("button")).filter((b) => !b.disabled));
    document.body.appendChild(dialog);
    dialog.showModal();
    const confirmButton = dialog.querySelector('[data-confirm="confirm"]');
    if (confirmButton) confirmButton.focus();
  });
}

// ---- links and clipboard -------------------------------------------------------------------

async function openExternalUrl(url) {
  if (!url || !/^https?:\/\//i.test(String(url))) return;
  try {
    const response = await transport.post("/api/open-url", { url: String(url) });
    const answer = await response.json();
    if (answer && answer.ok === false) {
      const error = answer.error;
      throw new Error((error && error.message) || (typeof error === "string" && error) || "Link unavailable");
    }
  } catch (error) {
    addLogEntry(`Couldn\u2019t open link ${url}: ${invokeErrorText(error)}`, "event-engine");
  }
}

async function copyText(text) {
  const value = text === undefined || text === null ? "" : String(text);
  const clipboard = window.navigator && window.navigator.clipboard;
  if (clipboard && typeof clipboard.writeText === "function") {
    await clipboard.writeText(value);
    return;
  }
  const area = document.createElement("textarea");
  area.value = value;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  area.style.top = "0";
  document.body.appendChild(area);
  try {
    area.select();
    let copied = false;
    try {
      copied = typeof document.execCommand === "function" && document.execCommand("copy");
    } catch (_) {
      copied = false;
    }
    if (!copied) throw new Error("Clipboard unavailable");
  } finally {
    area.remove();
  }
}

// Focus that leaves the scroll position alone (older engines take no options).
function focusWithoutScroll(el) {
  if (!el) return;
  try {
    el.focus({ preventScroll: true });
  } catch (_) {
    el.focus();
  }
}
