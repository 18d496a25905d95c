// The device panel of the controls view: the core's device actions as buttons, with their
// outcome in a notice and the activity log.

const deviceState = {
  controlsSnapshot: [],
  statusSnapshot: null,
  diagnosticsSnapshot: null,
};

const DEVICE_CONTROL_OUTCOME_MS = 2000;
const DEVICE_CONTROL_ICONS = {
  adb_reconnect: "refresh",
  launch_app: "play",
  force_stop_app: "stop",
  device_status: "device",
  find_package: "search",
};

function deviceControlIcon(key) {
  return icon(DEVICE_CONTROL_ICONS[key] || "device");
}

function deviceSubtitle() {
  const settings = shellState.settingsSnapshot || {};
  const device = String(settings.adb_device === undefined || settings.adb_device === null ? "" : settings.adb_device).trim();
  const pkg = settings.app_package ? String(settings.app_package) : "package not set";
  return `${device || "auto device"} \u00b7 ${pkg}`;
}

async function fetchDeviceControls() {
  try {
    const answer = await transport.get("/api/device-controls");
    deviceState.controlsSnapshot = Array.isArray(answer) ? answer : [];
    renderDeviceControls();
    renderSupportDiagnostics();
  } catch (error) {
    console.warn("device controls read failed:", error);
  }
}

function deviceControlLabel(row) {
  return row.label ? String(row.label) : String(row.key);
}

function deviceControlContent(row) {
  return `${deviceControlIcon(row.key)} ${escapeHtml(deviceControlLabel(row))}`;
}

// Force stop reaches the phone in preview mode too; its title says so then.
function deviceControlTitle(row) {
  const title = row.description ? String(row.description) : "";
  if (row.key === "force_stop_app" && shellState.settingsSnapshot && shellState.settingsSnapshot.dry_run === true) {
    return title ? `${title}. Sent even in preview mode.` : "Sent even in preview mode.";
  }
  return title;
}

function renderDeviceControls(controls) {
  if (controls !== undefined) deviceState.controlsSnapshot = Array.isArray(controls) ? controls : [];
  setDottedText("device-subtitle", deviceSubtitle());
  renderDeviceDiagnostics();
  const grid = document.getElementById("device-controls-grid");
  if (!grid) return;
  const rows = deviceState.controlsSnapshot.filter((row) => row && row.key !== undefined && row.key !== null);
  if (!rows.length) {
    grid.innerHTML = emptyState("gear", "No device controls");
    return;
  }
  grid.innerHTML = rows
    .map(
      (row) =>
        `<button type="button" class="device-control-btn" id="device-control-${escapeAttr(safeId(row.key))}" data-action="execute-device-control" data-control="${escapeAttr(row.key)}" title="${escapeAttr(deviceControlTitle(row))}">` +
        `${deviceControlContent(row)}</button>`,
    )
    .join("");
}

function setDeviceDiagnostics(message, kind = "info") {
  deviceState.diagnosticsSnapshot = message ? { message: String(message), kind } : null;
  renderDeviceDiagnostics();
}

function deviceDiagnosticsText() {
  if (deviceState.diagnosticsSnapshot && deviceState.diagnosticsSnapshot.message) return deviceState.diagnosticsSnapshot.message;
  if (deviceState.statusSnapshot && deviceState.statusSnapshot.message) return String(deviceState.statusSnapshot.message);
  if (deviceState.statusSnapshot && deviceState.statusSnapshot.error) return String(deviceState.statusSnapshot.error);
  return "";
}

function renderDeviceDiagnostics() {
  const notice = document.getElementById("device-diagnostics");
  if (!notice) return;
  const text = deviceDiagnosticsText();
  notice.textContent = text;
  notice.hidden = !text;
  const error = !!(deviceState.diagnosticsSnapshot && deviceState.diagnosticsSnapshot.message && deviceState.diagnosticsSnapshot.kind === "error");
  notice.className = "notice device-diagnostics" + (error ? " notice-error" : "");
}

async function deviceControlAnswer(key) {
  const response = await transport.post(`/api/device-controls/${encodeURIComponent(key)}`);
  const answer = response && typeof response.json === "function" ? await response.json() : response;
  return answer && typeof answer === "object" ? answer : {};
}

function deviceControlOutcome(key, answer) {
  const ok = answer.ok === true && (key !== "device_status" || answer.connected === true);
  if (!ok) return { ok, message: answer.error || answer.message || "Device control failed" };
  if (key === "device_status") {
    const serials = Array.isArray(answer.connected_devices) && answer.connected_devices.length ? answer.connected_devices.join(", ") : "none";
    return { ok, message: `${answer.message || "Connected"}; devices: ${serials}` };
  }
  if (key === "find_package" && Array.isArray(answer.matches)) {
    return {
      ok,
      message: answer.matches.length ? `Packages: ${answer.matches.join(", ")}` : `${answer.message}; adjust App Package in settings`,
    };
  }
  return { ok, message: answer.message || "Success" };
}

async function executeDeviceControl(key) {
  const button = document.getElementById(`device-control-${safeId(key)}`);
  if (!button || button.disabled) return;
  const row = deviceState.controlsSnapshot.find((r) => r && r.key === key) || { key };
  const restore = () => {
    button.classList.remove("device-control-btn-success", "device-control-btn-error");
    button.innerHTML = deviceControlContent(row);
  };
  button.disabled = true;
  button.classList.remove("device-control-btn-success", "device-control-btn-error");
  button.classList.add("device-control-btn-loading");
  button.innerHTML = `${deviceControlIcon(key)} Working`;
  try {
    let answer;
    try {
      answer = await deviceControlAnswer(key);
      if (key === "device_status") {
        deviceState.statusSnapshot = answer;
        observeSetupDeviceStatus(answer);
      } else if (key === "adb_reconnect") {
        deviceState.statusSnapshot = await readDeviceStatus();
        observeSetupDeviceStatus(deviceState.statusSnapshot);
      }
    } catch (error) {
      const text = `Device control failed: ${key}`;
      setDeviceDiagnostics(text, "error");
      addLogEntry(text, "event-engine");
      restore();
      return;
    }
    const outcome = deviceControlOutcome(key, answer);
    setDeviceDiagnostics(outcome.message, outcome.ok ? "info" : "error");
    addLogEntry(outcome.message, outcome.ok ? "event-device" : "event-engine");
    button.classList.add(outcome.ok ? "device-control-btn-success" : "device-control-btn-error");
    button.innerHTML = `${icon(outcome.ok ? "check" : "warn")} ${outcome.ok ? "Done" : "Failed"}`;
    renderSupportDiagnostics();
    renderOnboardingIfActive();
    const shown = button.innerHTML;
    setTimeout(() => {
      // A newer run of the same button owns its content by then.
      if (button.innerHTML === shown && !button.classList.contains("device-control-btn-loading")) restore();
    }, DEVICE_CONTROL_OUTCOME_MS);
  } finally {
    button.disabled = false;
    button.classList.remove("device-control-btn-loading");
  }
}

UI_ACTIONS.click["fetch-device-controls"] = () => fetchDeviceControls();
UI_ACTIONS.click["execute-device-control"] = (el) => executeDeviceControl(el.getAttribute("data-control"));
