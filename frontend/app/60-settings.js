// The Settings view: the core's global settings with the user's unsaved edits kept as drafts,
// the detector status, the health preview and the data tools. Nothing is saved while typing:
// only Save settings, a device's Select and a pairing write settings from here.

const SETTINGS_META = {
  detector_backend: {
    label: "AI model detection",
    type: "checkbox",
    on: "model",
    off: "legacy",
    hint:
      "An on-device neural network reads each screenshot once and helps read some battle controls, the static and moving gems, lobby and event navigation, and reward buttons. Some steps still check templates or text before acting. Workshop upgrades and wave reading keep their own detectors. Turn it off to use the legacy detectors everywhere. Applies on the next capture; no restart needed.",
  },
  detector_auto_report: {
    label: "Report detection problems automatically",
    type: "checkbox",
    // The report carries more than the detector's own figures; the hint names all of it.
    hint:
      "If the AI model fails on this computer and Mavrikon switches to the legacy detectors, send a report with the error, the model timings, your CPU, memory and operating system, and the detector log lines, together with your settings without the device address, the automation list, recent daily health summaries, and the device model and Android version. No screenshot, no contact details. At most one report a week per problem.",
  },
  health_daily_enabled: {
    label: "Send daily health summaries",
    type: "checkbox",
    hint:
      "Once a day, send counts that show how well Mavrikon works on this computer: model speed and failures, which automations got stuck, memory use, device type and app and game versions. No screenshots, logs, account names or file paths. Use Show what is sent below to see every field.",
  },
  dry_run: {
    label: "Preview game actions",
    type: "checkbox",
    hint: "Preview mode logs intended game actions instead of sending them. Applies to automations and manual game controls.",
  },
  adb_device: {
    label: "Device address or USB serial",
    type: "text",
    hint: "Leave blank to use a single connected device automatically.",
  },
  app_package: {
    label: "Game package",
    type: "text",
    required: true,
    hint: "Android package to open and monitor. Usually com.TechTreeGames.TheTower.",
  },
  poll_interval: {
    label: "Detection interval (seconds)",
    type: "number",
    min: 0.1,
    max: 30,
    step: 0.1,
    hint:
      "Time between routine gem, upgrade and claim checks. Shorter intervals use more resources. Capture, wave tracking and pending action confirmations use their own schedules.",
  },
  click_jitter_px: {
    label: "Tap variation (pixels)",
    type: "number",
    min: 0,
    max: 100,
    step: 1,
    hint: "Small random offset applied to automation taps.",
  },
  game_graphics_backend: {
    label: "Game renderer",
    type: "select",
    options: [
      { value: "auto", label: "Android default (recommended)" },
      { value: "gles", label: "OpenGL ES 3.0" },
    ],
    hint:
      "Graphics API requested when Mavrikon launches The Tower, including App Watchdog recovery. Leave Android default unless troubleshooting. Applies on the next game launch; does not change viewer quality.",
  },
  stream_max_size: {
    label: "Maximum video size (pixels)",
    type: "number",
    min: 0,
    max: 8192,
    step: 1,
    hint: "Longest edge of the video. Set 0 for the device\u2019s native resolution.",
  },
  stream_max_fps: {
    label: "Frame rate limit (FPS)",
    type: "number",
    min: 0,
    max: 240,
    step: 1,
    hint: "Set 0 to follow the device\u2019s display cadence.",
  },
  stream_bit_rate_mbps: {
    label: "Video bitrate (Mbps)",
    type: "number",
    min: 1,
    max: 256,
    step: 1,
    hint: "Higher values preserve more detail. 64 Mbps is the default.",
  },
  log_level: { label: "Log Level", type: "text" },
};

const GLOBAL_SETTINGS_ORDER = [
  "detector_backend",
  "detector_auto_report",
  "health_daily_enabled",
  "dry_run",
  "adb_device",
  "app_package",
  "poll_interval",
  "click_jitter_px",
  "game_graphics_backend",
  "stream_max_size",
  "stream_max_fps",
  "stream_bit_rate_mbps",
];

// The core keeps its own bookkeeping beside the settings; it refuses them as settings.
const HIDDEN_GLOBAL_SETTINGS = ["log_level", "health_running", "health_install_id", "detector_reports_sent"];
const OWNED_ELSEWHERE_PREFIXES = ["automation.", "engine.", "onboarding.", "updates."];

const GLOBAL_SETTING_GROUPS = {
  device: ["adb_device"],
  detection: ["detector_backend", "detector_auto_report", "health_daily_enabled"],
  video: ["stream_max_size", "stream_max_fps", "stream_bit_rate_mbps"],
  behavior: ["dry_run"],
};

const DEVICE_FIELD_PLACEHOLDER = "USB serial or 192.168.1.20:5555";

const settingsState = {
  globalSettingsDraft: {},
  globalSettingsSaving: false,
  deviceSelectionSaving: false,
};

function hasOwn(object, key) {
  return !!object && Object.prototype.hasOwnProperty.call(object, key);
}

function trimmedSetting(value) {
  return value === undefined || value === null ? "" : String(value).trim();
}

function visibleGlobalSettingKeys(settings) {
  const source = settings && typeof settings === "object" ? settings : {};
  return Object.keys(source)
    .filter((key) => !OWNED_ELSEWHERE_PREFIXES.some((prefix) => key.startsWith(prefix)))
    .filter((key) => !HIDDEN_GLOBAL_SETTINGS.includes(key))
    .sort(globalSettingSort);
}

function globalSettingSort(a, b) {
  const ia = GLOBAL_SETTINGS_ORDER.indexOf(a);
  const ib = GLOBAL_SETTINGS_ORDER.indexOf(b);
  if (ia >= 0 && ib >= 0) return ia - ib;
  if (ia >= 0) return -1;
  if (ib >= 0) return 1;
  return a.localeCompare(b);
}

function globalSettingGroups(keys) {
  const groups = { device: [], detection: [], video: [], behavior: [], advanced: [] };
  const grouped = new Set();
  for (const [group, list] of Object.entries(GLOBAL_SETTING_GROUPS)) {
    for (const key of list) {
      if (keys.includes(key)) {
        groups[group].push(key);
        grouped.add(key);
      }
    }
  }
  groups.advanced = keys.filter((key) => !grouped.has(key));
  return groups;
}

// The metadata of a key, or a generic field that follows the stored value's type.
function globalSettingMeta(key, value) {
  if (hasOwn(SETTINGS_META, key)) return SETTINGS_META[key];
  const stored = hasOwn(shellState.settingsSnapshot, key) ? shellState.settingsSnapshot[key] : value;
  const type = typeof stored === "boolean" ? "checkbox" : typeof stored === "number" ? "number" : "text";
  return { label: titleize(key), type, generic: true };
}

function globalSettingFieldId(key) {
  return `gs-${safeId(key)}`;
}

function globalSettingField(key, value) {
  const meta = globalSettingMeta(key, value);
  const id = globalSettingFieldId(key);
  const helpId = meta.hint ? `${id}-help` : "";
  const hint = meta.hint ? `<div class="field-hint" id="${escapeAttr(helpId)}">${dottedNamesHtml(meta.hint)}</div>` : "";
  const described = helpId ? ` aria-describedby="${escapeAttr(helpId)}"` : "";
  const label = `<label class="field-label" for="${escapeAttr(id)}">${escapeHtml(meta.label)}</label>`;
  if (meta.type === "select") {
    const options = (meta.options || [])
      .map((o) => `<option value="${escapeAttr(o.value)}"${String(o.value) === String(value) ? " selected" : ""}>${escapeHtml(o.label)}</option>`)
      .join("");
    return `<div class="field">${label}<select id="${escapeAttr(id)}" data-key="${escapeAttr(key)}"${described}>${options}</select>${hint}</div>`;
  }
  if (meta.type === "checkbox") {
    const checked = meta.off !== undefined ? value !== meta.off : value === true;
    return (
      '<div class="field field-check"><div class="field-copy">' +
      `<span class="field-label">${escapeHtml(meta.label)}</span>${hint}</div>` +
      toggleMarkup(id, checked, false, null, meta.label, helpId) +
      `<input type="hidden" data-key="${escapeAttr(key)}" data-checkbox-proxy="${escapeAttr(id)}"></div>`
    );
  }
  const number = meta.type === "number";
  const attrs = [`id="${escapeAttr(id)}"`, `type="${number ? "number" : "text"}"`, `data-key="${escapeAttr(key)}"`];
  attrs.push(`value="${escapeAttr(value === undefined || value === null ? "" : value)}"`);
  if (helpId) attrs.push(`aria-describedby="${escapeAttr(helpId)}"`);
  if ((number && !meta.generic) || meta.required) attrs.push("required");
  for (const limit of ["min", "max", "step"]) if (meta[limit] !== undefined) attrs.push(`${limit}="${escapeAttr(meta[limit])}"`);
  if (key === "adb_device") {
    attrs.push('data-action="adb-device-input"', 'autocomplete="off"', 'autocapitalize="off"', 'spellcheck="false"');
    attrs.push(`placeholder="${escapeAttr(DEVICE_FIELD_PLACEHOLDER)}"`);
  }
  const field = `<div class="field${key === "adb_device" ? " settings-device-field" : ""}">${label}<input ${attrs.join(" ")}>${hint}`;
  if (key !== "adb_device") return field + "</div>";
  return (
    field +
    '<div class="adb-discovery"><div class="settings-device-list-head"><h3>Detected devices</h3>' +
    `<button type="button" class="btn btn-sm" id="adb-discovery-refresh" data-action="refresh-adb-devices">${icon("refresh")} Refresh devices</button></div>` +
    '<div id="adb-discovery-results" aria-live="polite"></div>' +
    '<p class="field-hint">Select connects immediately. A typed address applies with Save settings.</p></div></div>'
  );
}

function dataActionRow(iconName, title, body, label, action, id, danger) {
  return (
    `<div class="data-row"><span class="data-icon">${icon(iconName)}</span>` +
    `<div class="row-main"><h3 class="row-title">${escapeHtml(title)}</h3><p class="row-subtitle">${escapeHtml(body)}</p></div>` +
    `<button type="button" class="btn${danger ? " btn-danger" : ""}" id="${escapeAttr(id)}" data-action="${escapeAttr(action)}">${escapeHtml(label)}</button></div>`
  );
}

function settingsDisclosure(id, title, caption, body) {
  return (
    `<details class="settings-disclosure" id="${escapeAttr(id)}"><summary><span>${escapeHtml(title)}` +
    `<small>${escapeHtml(caption)}</small></span>${icon("chevron")}</summary>${body}</details>`
  );
}

function settingsCard(cardClass, title, subtitle, headExtra, body) {
  return (
    `<section class="card ${cardClass}"><div class="card-header"><div><h2 class="card-title">${escapeHtml(title)}</h2>` +
    `<p class="card-subtitle">${escapeHtml(subtitle)}</p></div>${headExtra}</div>${body}</section>`
  );
}

function renderSettingsView() {
  const device = settingsCard(
    "settings-device-card",
    "Device connection",
    "Use a USB phone, a network device or an emulator.",
    "",
    '<div class="card-body"><div id="settings-device-fields"></div>' +
      settingsDisclosure("settings-wireless-pairing", "Pair over Wi-Fi", "Android wireless debugging", pairingFormMarkup()) +
      "</div>",
  );
  const detection = settingsCard(
    "settings-detection-card",
    "Detection",
    "How Mavrikon reads the game screen.",
    '<div id="settings-detection-status" role="status" aria-live="polite"></div>',
    '<div class="card-body"><div id="settings-detection-fields" class="settings-fields"></div>' +
      '<div class="settings-health-preview"><button type="button" class="btn btn-sm" data-action="show-health-preview">Show what is sent</button>' +
      '<span class="field-hint">The daily health summaries stored on this computer, exactly as they would be sent.</span></div></div>',
  );
  const video = settingsCard(
    "settings-video-card",
    "Viewer quality",
    "Changes apply when you stop and start the viewer.",
    "",
    '<div class="card-body settings-fields" id="settings-video-fields"></div>',
  );
  const behavior = settingsCard(
    "settings-behavior-card",
    "Game actions",
    "Preview actions or adjust advanced preferences.",
    "",
    '<div class="card-body"><div id="settings-behavior-fields" class="settings-fields"></div>' +
      settingsDisclosure("settings-advanced", "Advanced", "Screen checks and game launch options", '<div class="settings-fields" id="settings-advanced-fields"></div>') +
      "</div>",
  );
  const data = settingsCard(
    "settings-data-card",
    "Saves & backups",
    "Keep a copy of your game save or Mavrikon data.",
    "",
    '<div class="card-body">' +
      dataActionRow("download", "Export game save", "Save the selected device\u2019s game save as JSON (the game\u2019s tool export) to a file you choose.", "Export save", "export-game-save", "game-save-export-btn") +
      dataActionRow("download", "Back up Mavrikon", "Export your claim history and app settings as a JSON backup.", "Export backup", "export-database", "db-export-btn") +
      dataActionRow("upload", "Restore Mavrikon backup", "Replace current claim history and app settings.", "Import backup", "import-database", "db-import-btn", true) +
      settingsDisclosure(
        "settings-maintenance",
        "Maintenance",
        "Clean up claim history",
        dataActionRow("trash", "Remove duplicate Moving Gems", "Keep the last detection in each cluster recorded less than three minutes apart.", "Remove duplicates", "cleanup-moving-gems", "cleanup-moving-btn"),
      ) +
      '<div id="settings-data-feedback" class="settings-data-feedback field-hint" role="status" aria-live="polite"></div></div>',
  );
  return (
    '<div class="scroll-area settings-view" id="settings-view">' +
    '<div class="page-head settings-page-head"><div><h1 class="page-title">Settings</h1>' +
    '<p class="page-subtitle">Connect a device and manage your preferences.</p></div>' +
    '<div class="settings-save"><p class="field-hint" id="global-settings-feedback" role="status" aria-live="polite">Changes apply when you save.</p>' +
    `<button type="button" class="btn btn-primary" id="global-settings-save-btn" data-action="save-global-settings">${icon("check")} Save settings</button></div></div>` +
    `<div id="global-settings" data-action="global-settings-draft">${device}${detection}<div class="settings-columns">${video}${behavior}</div></div>` +
    data +
    "</div>"
  );
}

// ---- drawing ---------------------------------------------------------------------------------

function renderGlobalSettings(settings) {
  if (settings && typeof settings === "object") shellState.settingsSnapshot = settings;
  const container = document.getElementById("global-settings");
  if (!container) return;
  const focused = document.activeElement && container.contains(document.activeElement) ? document.activeElement : null;
  const focusId = focused ? focused.id : "";
  let selection = null;
  if (focused && focused.tagName === "INPUT" && (focused.type === "text" || focused.type === "password")) {
    selection = [focused.selectionStart, focused.selectionEnd];
  }
  const keys = visibleGlobalSettingKeys(shellState.settingsSnapshot);
  const groups = globalSettingGroups(keys);
  for (const [group, list] of Object.entries(groups)) {
    const slot = document.getElementById(`settings-${group}-fields`);
    if (!slot) continue;
    slot.innerHTML = list
      .map((key) => globalSettingField(key, hasOwn(settingsState.globalSettingsDraft, key) ? settingsState.globalSettingsDraft[key] : shellState.settingsSnapshot[key]))
      .join("");
  }
  if (!keys.length) {
    const slot = document.getElementById("settings-device-fields");
    if (slot) slot.innerHTML = '<p class="field-hint" role="status">Waiting for settings\u2026</p>';
  }
  if (focusId) {
    const again = document.getElementById(focusId);
    if (again && again !== document.activeElement) {
      try {
        again.focus({ preventScroll: true });
      } catch (_) {
        again.focus();
      }
    }
    if (again && selection && typeof again.setSelectionRange === "function") {
      try {
        again.setSelectionRange(selection[0], selection[1]);
      } catch (_) {
        // the field kind changed: no caret to restore
      }
    }
  }
  renderAdbDiscovery();
  renderDetectorStatus();
  syncSettingsSaveState();
}

function syncSettingsSaveState(message, isError) {
  const keys = visibleGlobalSettingKeys(shellState.settingsSnapshot);
  const save = document.getElementById("global-settings-save-btn");
  if (save) save.disabled = settingsState.globalSettingsSaving || !keys.length;
  const pair = document.getElementById("pair-wireless-btn");
  if (pair) pair.disabled = settingsState.globalSettingsSaving;
  let text = message;
  if (text === undefined || text === null) {
    const count = Object.keys(settingsState.globalSettingsDraft).length;
    text = count === 0 ? "Changes apply when you save." : `${count} unsaved change${count === 1 ? "" : "s"}`;
  }
  const status = document.getElementById("global-settings-feedback");
  // Re-showing the text that is already there (a state update) keeps its colour.
  const error = isError === undefined && status && status.textContent === text ? status.classList.contains("settings-feedback-error") : !!isError;
  setText("global-settings-feedback", text);
  if (status) status.classList.toggle("settings-feedback-error", error);
  markUnsavedSettingFields();
}

// A field whose value is not the stored one says so, so a refused save cannot pass for a stored one.
function markUnsavedSettingFields() {
  const container = document.getElementById("global-settings");
  if (!container) return;
  for (const el of container.querySelectorAll("input[data-key], select[data-key]")) {
    const unsaved = hasOwn(settingsState.globalSettingsDraft, el.getAttribute("data-key"));
    const row = el.closest(".field") || el;
    row.classList.toggle("field-unsaved", unsaved);
    if (unsaved) el.setAttribute("aria-description", "Unsaved");
    else el.removeAttribute("aria-description");
  }
}

// The current status text, so a state update can keep it.
function settingsSaveStatusText() {
  const el = document.getElementById("global-settings-feedback");
  return el ? el.textContent : undefined;
}

function detectorStatusMarkup() {
  const chosen = shellState.settingsSnapshot && shellState.settingsSnapshot.detector_backend === "legacy" ? "legacy" : "model";
  const status = shellState.engineStatusSnapshot || {};
  const vision = shellState.engineRunning && status.vision && typeof status.vision === "object" ? status.vision : null;
  let tone = "pill-muted";
  let text;
  let second = "";
  if (!vision) {
    text = chosen === "model" ? "Starts with the engine" : "Legacy detectors";
  } else if (vision.active === "model") {
    tone = "pill-violet";
    text = vision.version ? `AI model v${vision.version} active` : "AI model active";
    const mean = Number(vision.mean_ms);
    if (vision.mean_ms !== undefined && vision.mean_ms !== null && Number.isFinite(mean) && mean !== 0) {
      text += ` \u00b7 ${Math.round(mean)} ms per frame`;
    }
  } else if (vision.fallback) {
    tone = "pill-warn";
    let minutes = 0;
    const retryAt = Number(vision.retry_at_ms);
    if (vision.retry_at_ms !== undefined && vision.retry_at_ms !== null && Number.isFinite(retryAt)) {
      minutes = Math.max(1, Math.ceil((retryAt - Date.now()) / 60000));
    }
    text = minutes > 0 ? `Using legacy detectors \u00b7 model retry in ${minutes} min` : "Using legacy detectors";
    second = [vision.fallback, vision.report].filter((part) => part).join(" \u00b7 ");
  } else {
    text = "Legacy detectors";
  }
  return (
    `<div class="detector-status"><span class="pill ${tone}"><span class="pill-dot"></span>${escapeHtml(text)}</span>` +
    (second ? `<span class="detector-fallback">${escapeHtml(second)}</span>` : "") +
    "</div>"
  );
}

function renderDetectorStatus() {
  const slot = document.getElementById("settings-detection-status");
  if (slot) slot.innerHTML = detectorStatusMarkup();
}

// ---- drafts and saving ---------------------------------------------------------------------

function switchProxyFor(checkbox) {
  const container = document.getElementById("global-settings");
  if (!container || !checkbox.id) return null;
  return Array.from(container.querySelectorAll("input[data-checkbox-proxy]")).find((p) => p.getAttribute("data-checkbox-proxy") === checkbox.id) || null;
}

function switchValue(key, checked) {
  const meta = globalSettingMeta(key);
  if (meta.on !== undefined && meta.off !== undefined) return checked ? meta.on : meta.off;
  return !!checked;
}

function numberFieldValue(el) {
  const text = String(el.value).trim();
  return text === "" ? "" : Number(text);
}

function rememberGlobalDraft(event) {
  const target = event && event.target;
  if (!target || target.nodeType !== 1) return;
  if (typeof target.setCustomValidity === "function" && target.type === "number") target.setCustomValidity("");
  let key = target.getAttribute("data-key");
  let value;
  if (target.type === "checkbox") {
    if (!key) {
      const proxy = switchProxyFor(target);
      key = proxy ? proxy.getAttribute("data-key") : null;
    }
    if (!key) return;
    value = switchValue(key, target.checked);
  } else {
    if (!key) return;
    value = target.type === "number" ? numberFieldValue(target) : target.value;
  }
  if (hasOwn(shellState.settingsSnapshot, key) && Object.is(shellState.settingsSnapshot[key], value)) delete settingsState.globalSettingsDraft[key];
  else settingsState.globalSettingsDraft[key] = value;
  syncSettingsSaveState();
}

function revealField(el) {
  const disclosure = el.closest("details");
  if (disclosure) disclosure.open = true;
  if (typeof el.reportValidity === "function") el.reportValidity();
  try {
    el.focus({ preventScroll: false });
  } catch (_) {
    el.focus();
  }
}

// The fields' values, or null after revealing the first field that fails its checks.
function readGlobalSettingsForm(container) {
  const out = {};
  for (const el of container.querySelectorAll("input[data-key], select[data-key]")) {
    const key = el.getAttribute("data-key");
    const proxyOf = el.getAttribute("data-checkbox-proxy");
    if (proxyOf !== null) {
      const box = document.getElementById(proxyOf);
      out[key] = switchValue(key, !!(box && box.checked));
      continue;
    }
    if (el.type === "number") {
      // A blank number has no value to send, required or not.
      el.setCustomValidity(String(el.value).trim() === "" && !el.required ? "Enter a number." : "");
    }
    const valid = typeof el.checkValidity === "function" ? el.checkValidity() : true;
    if (!valid) {
      revealField(el);
      return null;
    }
    out[key] = el.type === "number" ? Number(String(el.value).trim()) : el.value;
  }
  return out;
}

async function saveGlobalSettings() {
  const container = document.getElementById("global-settings");
  if (!container || settingsState.globalSettingsSaving) return;
  const values = readGlobalSettingsForm(container);
  if (!values) return;
  // A stored key the page has no field rules for goes only when the user changed it, so one
  // stray stored key cannot block every save.
  const settings = {};
  for (const [key, value] of Object.entries(values)) {
    if (hasOwn(SETTINGS_META, key) || hasOwn(settingsState.globalSettingsDraft, key)) settings[key] = value;
  }
  settingsState.globalSettingsSaving = true;
  syncSettingsSaveState("Saving\u2026");
  try {
    await persistGlobalSettings(settings);
    addLogEntry("Global settings saved", "event-engine");
    renderGlobalSettings();
    syncSettingsSaveState(Object.keys(settingsState.globalSettingsDraft).length ? "Saved; newer edits are unsaved." : "Settings saved.");
  } catch (error) {
    const text = invokeErrorText(error);
    syncSettingsSaveState(`Save failed: ${text}`, true);
    addLogEntry(`Settings save failed: ${text}`, "event-engine");
  } finally {
    settingsState.globalSettingsSaving = false;
    syncSettingsSaveState(settingsSaveStatusText());
    renderAdbDiscovery();
  }
}

async function patchSettingsAnswer(settings) {
  const response = await transport.patch("/api/settings", { settings });
  const answer = response && typeof response.json === "function" ? await response.json() : response;
  if (!answer || typeof answer !== "object" || Array.isArray(answer)) throw new Error("Settings answer unreadable");
  if (answer.ok === false || hasOwn(answer, "error")) {
    throw new Error(invokeErrorText(answer.error || "Settings save failed"));
  }
  return answer;
}

async function persistGlobalSettings(settings) {
  const stored = shellState.settingsSnapshot || {};
  const deviceChange = hasOwn(settings, "adb_device") && trimmedSetting(settings.adb_device) !== trimmedSetting(stored.adb_device);
  if (setupContextKey(Object.assign({}, stored, settings)) !== setupContextKey()) invalidateSetupChecks();
  if (deviceChange) {
    invalidateGameProfile();
    settingsState.deviceSelectionSaving = true;
    resetScreenSurface();
    deviceState.statusSnapshot = null;
    deviceState.diagnosticsSnapshot = null;
    setupState.checkSnapshot.device = null;
    setupState.checkSnapshot.screen = null;
    setScreenTouchStatus("Switching device\u2026");
  }
  try {
    if (deviceChange) await stopScreenStreamProbe();
    const answer = await patchSettingsAnswer(settings);
    for (const key of Object.keys(settings)) {
      if (hasOwn(settingsState.globalSettingsDraft, key) && Object.is(settingsState.globalSettingsDraft[key], settings[key])) delete settingsState.globalSettingsDraft[key];
    }
    shellState.settingsSnapshot = answer;
    setDottedText("device-subtitle", deviceSubtitle());
    renderDeviceDiagnostics();
    return answer;
  } finally {
    if (deviceChange) settingsState.deviceSelectionSaving = false;
    if (hasOwn(settings, "adb_device")) refreshAdbDevices();
    if (deviceChange && controlsState.open) startScreenStreamProbe();
  }
}

// ---- data tools -----------------------------------------------------------------------------

function setSettingsDataFeedback(message, isError) {
  const el = document.getElementById("settings-data-feedback");
  if (!el) return;
  el.textContent = message === undefined || message === null ? "" : String(message);
  el.className = "settings-data-feedback field-hint" + (isError ? " settings-feedback-error" : "");
}

async function commandAnswer(promise) {
  const response = await promise;
  const answer = response && typeof response.json === "function" ? await response.json() : response;
  return answer && typeof answer === "object" ? answer : {};
}

function answerErrorText(answer, fallback) {
  const error = answer && answer.error;
  if (error === undefined || error === null || error === "") return fallback;
  if (typeof error === "object" && typeof error.message === "string") return error.message;
  return invokeErrorText(error);
}

// One data tool: an optional danger confirmation, then the call with its button busy. `done`
// reports a success and may return a promise the button waits for; `failed` words an answer
// that is neither a success nor a cancelled dialog.
async function runDataTool(tool) {
  const id = actionButtonId(tool.action);
  const button = document.getElementById(id);
  if (!button || button.disabled) return;
  if (tool.confirm && !(await confirmDialog(Object.assign({ cancelLabel: "Cancel", danger: true }, tool.confirm)))) return;
  setButtonBusy(button, true, tool.busy);
  try {
    setSettingsDataFeedback(tool.progress);
    let answer;
    try {
      answer = await commandAnswer(tool.request());
    } catch (error) {
      const text = invokeErrorText(error);
      setSettingsDataFeedback((tool.rejectedText && tool.rejectedText(text)) || tool.failedText, true);
      addLogEntry(`${tool.rejectedLog}: ${text}`, "event-engine");
      return;
    }
    if (tool.okByDefault && answer.ok === undefined) answer.ok = true;
    if (answer.cancelled) {
      setSettingsDataFeedback(tool.cancelledText);
    } else if (answer.ok) {
      await tool.done(answer);
    } else {
      const line = tool.failed(answer);
      setSettingsDataFeedback(line.status, true);
      addLogEntry(line.log, "event-engine");
    }
  } finally {
    setButtonBusy(document.getElementById(id) || button, false, tool.label);
  }
}

function exportGameSave() {
  const failedText = "Couldn\u2019t export the game save. Check the device connection and Activity Log.";
  return runDataTool({
    action: "export-game-save",
    busy: "Exporting\u2026",
    label: "Export save",
    progress: "Exporting game save\u2026",
    request: () => transport.get("/api/game/save/export"),
    failedText,
    rejectedLog: "Game save export failed",
    cancelledText: "Export cancelled.",
    done: (answer) => {
      setSettingsDataFeedback(`Game save exported from ${answer.device}.`);
      addLogEntry(`Game save exported from ${answer.device}: ${answer.path}`, "event-engine");
    },
    failed: (answer) => {
      const text = answerErrorText(answer, failedText);
      return { status: text, log: `Game save export failed: ${text}` };
    },
  });
}

function exportDatabase() {
  const failedText = "Couldn\u2019t export the backup. See Activity Log for details.";
  return runDataTool({
    action: "export-database",
    busy: "Exporting\u2026",
    label: "Export backup",
    progress: "Exporting Mavrikon backup\u2026",
    request: () => transport.get("/api/database/export"),
    failedText,
    rejectedLog: "Database export failed",
    cancelledText: "Export cancelled.",
    done: (answer) => {
      setSettingsDataFeedback("Mavrikon backup exported.");
      addLogEntry(`Database exported to ${answer.filename || answer.path}`, "event-claim");
    },
    failed: (answer) => ({ status: failedText, log: `Database export failed: ${answerErrorText(answer, "unknown error")}` }),
  });
}

function importDatabase() {
  const failedText = "Couldn\u2019t restore the backup. See Activity Log for details.";
  return runDataTool({
    action: "import-database",
    confirm: {
      title: "Restore a Mavrikon backup?",
      message: "Import replaces your existing claim history and app settings with the backup file.",
      confirmLabel: "Import backup",
    },
    busy: "Importing\u2026",
    label: "Import backup",
    progress: "Importing Mavrikon backup\u2026",
    request: () => transport.post("/api/database/import"),
    failedText,
    rejectedLog: "Database import failed",
    // The core refuses a file it cannot read as a backup before anything changes; the log keeps
    // the reader's own words.
    rejectedText: (text) =>
      text.startsWith("Invalid backup file")
        ? "Couldn\u2019t restore the backup: the chosen file isn\u2019t a Mavrikon backup, so nothing was changed. Choose a file that Export backup made."
        : "",
    cancelledText: "Import cancelled.",
    done: (answer) => {
      setSettingsDataFeedback("Backup restored. Claim history and app settings have been updated.");
      addLogEntry(`Database imported: ${answer.claims_imported} claims, ${answer.settings_imported} settings`, "event-claim");
      // The store is the truth now: claims held by the page may be gone from it.
      fetchStats();
      fetchClaims({ replace: true });
      fetchSettings();
      fetchAutomations();
    },
    failed: (answer) => ({ status: failedText, log: `Database import failed: ${answerErrorText(answer, "unknown error")}` }),
  });
}

function cleanupMovingGems() {
  const failedText = "Couldn\u2019t clean up claim history. See Activity Log for details.";
  return runDataTool({
    action: "cleanup-moving-gems",
    confirm: {
      title: "Remove duplicate Moving Gems?",
      message: "Detections recorded less than three minutes apart are merged, keeping the last one in each cluster.",
      confirmLabel: "Remove duplicates",
    },
    busy: "Cleaning\u2026",
    label: "Remove duplicates",
    progress: "Removing duplicate Moving Gems\u2026",
    request: () => transport.post("/api/database/cleanup-moving-gems"),
    okByDefault: true,
    failedText,
    rejectedLog: "Moving gem cleanup failed",
    cancelledText: "",
    done: (answer) => {
      const deleted = Number(answer.deleted) || 0;
      setSettingsDataFeedback(`Removed ${deleted} duplicate detection${deleted === 1 ? "" : "s"}.`);
      addLogEntry(`Moving gem cleanup deleted ${deleted} duplicates; kept ${answer.kept}`, "event-claim");
      return Promise.all([fetchStats(), fetchClaims({ replace: true }), fetchAutomations()]);
    },
    failed: (answer) => ({ status: failedText, log: `Cleanup failed: ${answerErrorText(answer, "unknown error")}` }),
  });
}

// ---- health preview ---------------------------------------------------------------------------

// The two places the core reads the maker's server address from.
const HEALTH_SERVER_ADVICE = "Add base_url to the api section of config.yaml, or start Mavrikon with MAVRIKON_API_URL set.";

// The core's reason why the sender cannot use what is set, as one sentence; a core that gives
// none only ever doubted a missing address.
function sendingProblemText(answer, fallback) {
  const reason = typeof answer.server_problem === "string" ? answer.server_problem.trim() : "";
  if (!reason) return fallback;
  return /[.!?]$/.test(reason) ? reason : `${reason}.`;
}

function healthPreviewStateLine(answer) {
  if (answer.enabled === false) return "Sending is off. Nothing is uploaded.";
  // An older core does not say; only a core that says the sender cannot work is doubted.
  if (answer.server_configured === false) {
    const reason = sendingProblemText(answer, `No server address is set. ${HEALTH_SERVER_ADVICE}`);
    return `Sending is on, but it can\u2019t work: nothing is uploaded. ${reason}`;
  }
  const days = Array.isArray(answer.days) ? answer.days : [];
  return days.some((d) => d && d.sent === true)
    ? "Sending is on. Days marked \u201csent\u201d have been uploaded."
    : "Sending is on. Nothing has been sent yet.";
}

function healthPreviewMarkup(answer) {
  const days = Array.isArray(answer.days) ? answer.days : [];
  const body = days.length
    ? days
        .map((d) => {
          const day = d && typeof d === "object" ? d : {};
          const summary = JSON.stringify(day.summary === undefined ? null : day.summary, null, 2);
          return `<h3>${escapeHtml(day.day)}${day.sent === true ? " \u00b7 sent" : ""}</h3><pre>${escapeHtml(summary)}</pre>`;
        })
        .join("")
    : "<p>No summaries yet. Counting starts when Mavrikon runs.</p>";
  return (
    '<div class="confirm-dialog-body"><h2 id="health-preview-title">Daily health summaries</h2>' +
    `<p class="health-preview-state">${escapeHtml(healthPreviewStateLine(answer))}</p>` +
    `<div class="health-preview-days">${body}</div></div>` +
    '<div class="confirm-dialog-actions"><button type="button" class="btn btn-primary" autofocus data-health-close="true">Close</button></div>'
  );
}

async function showHealthPreview() {
  const previous = document.activeElement;
  let answer;
  try {
    answer = await transport.get("/api/health/preview");
  } catch (error) {
    addLogEntry(`Health summary preview failed: ${invokeErrorText(error)}`, "event-engine");
    return;
  }
  const record = answer && typeof answer === "object" ? answer : {};
  const dialog = document.createElement("dialog");
  dialog.className = "confirm-dialog health-preview-dialog";
  dialog.setAttribute("aria-labelledby", "health-preview-title");
  dialog.innerHTML = healthPreviewMarkup(record);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    if (dialog.open && typeof dialog.close === "function") dialog.close();
    dialog.remove();
    if (previous && typeof previous.focus === "function" && previous !== document.body) {
      try {
        previous.focus({ preventScroll: true });
      } catch (_) {
        previous.focus();
      }
    }
  };
  dialog.addEventListener("click", (event) => {
    const target = event.target;
    if (target === dialog || (target && target.closest && target.closest("[data-health-close]"))) {
      event.stopPropagation();
      close();
    }
  });
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    close();
  });
  dialog.addEventListener("close", close);
  document.body.appendChild(dialog);
  if (typeof dialog.showModal === "function") dialog.showModal();
  else dialog.setAttribute("open", "");
  const button = dialog.querySelector("[data-health-close]");
  if (button) button.focus();
}

UI_ACTIONS.click["save-global-settings"] = () => saveGlobalSettings();
UI_ACTIONS.click["show-health-preview"] = () => showHealthPreview();
UI_ACTIONS.click["export-game-save"] = () => exportGameSave();
UI_ACTIONS.click["export-database"] = () => exportDatabase();
UI_ACTIONS.click["import-database"] = () => importDatabase();
UI_ACTIONS.click["cleanup-moving-gems"] = () => cleanupMovingGems();
UI_ACTIONS.input["global-settings-draft"] = (el, event) => rememberGlobalDraft(event);
UI_ACTIONS.change["global-settings-draft"] = (el, event) => rememberGlobalDraft(event);
