// The Setup checklist: device, game, screen size and a painted viewer frame, each tied to the
// configured device and game package. Results live only in the page; a change of either
// throws them away. The outcome is stored as the two "onboarding." settings.

const DEFAULT_GAME_PACKAGE = "com.TechTreeGames.TheTower";
const SETUP_INVALIDATED_TEXT = "Device or game changed. Run the checks again.";

const setupState = {
  checkSnapshot: {},
  checkGeneration: 0,
  completionSaving: false,
  completionError: "",
  // The viewer's proof (context key and serial of a painted frame); the controls view records it.
  viewerEvidence: null,
  // The viewer's last failure (context key and the core's reason) until a frame is painted.
  viewerFailure: null,
  screenViewerTestPassed: false,
  viewerRevision: 0,
  onboardingRouted: false,
};

function setupContextKey(settings) {
  const s = settings && typeof settings === "object" ? settings : shellState.settingsSnapshot || {};
  const pkg = s.app_package === undefined || s.app_package === null || s.app_package === "" ? DEFAULT_GAME_PACKAGE : String(s.app_package);
  return JSON.stringify([trimmedSetting(s.adb_device), pkg]);
}

function setupChecksExist() {
  return !!(setupState.checkSnapshot && setupState.checkSnapshot.contextKey) || !!setupState.viewerEvidence;
}

function setupPackageName() {
  const pkg = shellState.settingsSnapshot && shellState.settingsSnapshot.app_package;
  return pkg ? String(pkg) : DEFAULT_GAME_PACKAGE;
}

// The serial a device status record selects under the held settings, or null.
function setupSelectedDevice(record) {
  if (!record || typeof record !== "object" || record.ok === false || record.connected !== true) return null;
  const configured = trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device);
  if (hasOwn(record, "configured_device") && trimmedSetting(record.configured_device) !== configured) return null;
  if (record.selected_device) return String(record.selected_device);
  if (configured) return configured;
  if (Array.isArray(record.connected_devices) && record.connected_devices.length === 1) return String(record.connected_devices[0]);
  return null;
}

async function postJson(path) {
  const response = await transport.post(path);
  const answer = response && typeof response.json === "function" ? await response.json() : response;
  return answer && typeof answer === "object" ? answer : null;
}

function readDeviceStatus() {
  return postJson("/api/device-controls/device_status");
}

// An IP:port, or the service name wireless debugging gives a phone ("adb-…._adb-tls-connect._tcp").
function isNetworkDeviceAddress(value) {
  const text = trimmedSetting(value);
  return /:\d+$/.test(text) || /.\._adb(-tls-connect)?\._tcp$/.test(text);
}

// ---- readiness ---------------------------------------------------------------------------------

function setupGameAnswerReady(answer, pkg) {
  if (!answer || answer.ok !== true || !Array.isArray(answer.matches) || !answer.matches.includes(pkg)) return false;
  const configured = answer.configured_package;
  return configured === undefined || configured === null || configured === "" || configured === pkg;
}

function setupScreenAnswerReady(answer) {
  return !!answer && answer.ok === true && Number.isInteger(answer.width) && Number.isInteger(answer.height) && answer.width > 0 && answer.height > 0;
}

function setupReadiness() {
  const snap = setupState.checkSnapshot || {};
  const key = setupContextKey();
  const matching = !!snap.contextKey && snap.contextKey === key;
  const serial = matching ? setupSelectedDevice(snap.device) : null;
  const deviceReady = !!serial && (!deviceState.statusSnapshot || setupSelectedDevice(deviceState.statusSnapshot) === serial);
  const pkg = setupPackageName();
  const gameReady = deviceReady && matching && setupGameAnswerReady(snap.package, pkg);
  const screenReady = deviceReady && matching && setupScreenAnswerReady(snap.screen);
  const viewerReady = deviceReady && !!setupState.viewerEvidence && setupState.viewerEvidence.contextKey === key && setupState.viewerEvidence.serial === serial;
  return { matching, serial, deviceReady, gameReady, screenReady, viewerReady, pkg };
}

// The viewer is optional: it needs a server file that is not shipped, and the automations
// never use it.
function isOnboardingComplete() {
  const r = setupReadiness();
  return !setupState.checkSnapshot.running && !setupState.completionSaving && r.deviceReady && r.gameReady && r.screenReady;
}

// ---- the viewer's failure -------------------------------------------------------------------

const SCRCPY_RELEASES = "github.com/Genymobile/scrcpy/releases";

function recordSetupViewerFailure(reason, phone) {
  setupState.viewerFailure = { contextKey: setupContextKey(), reason: String(reason || ""), phone: phone || "" };
  renderOnboardingIfActive();
}

// The viewer's failure under the held device and game, or null.
function setupViewerFailure(r) {
  const failure = setupState.viewerFailure;
  return !r.viewerReady && failure && failure.contextKey === setupContextKey() ? failure : null;
}

// The server file the core could not find and the folder it reads it from, out of its reason.
function viewerMissingFile(reason) {
  const text = String(reason || "");
  if (!screenFailureIsMissingFile(text)) return null;
  const name = /\b(scrcpy-server-v\d+(?:\.\d+)*)/.exec(text);
  const folder = /\bunder (\/.+?)\/?\.?$/.exec(text);
  return { name: name ? name[1] : "scrcpy-server", folder: folder ? folder[1] : "" };
}

// Where to get the server file and what to do with it; the viewer's own notice says the same.
function viewerFileAdvice(name, where) {
  return `Download ${name} from the scrcpy releases page (${SCRCPY_RELEASES}), ${where}, then start the viewer again.`;
}

function setupViewerText(r, failure) {
  if (r.viewerReady) return "A frame from this device was displayed successfully.";
  const missing = failure && viewerMissingFile(failure.reason);
  if (missing) {
    const where = missing.folder ? `put it in the folder ${missing.folder}` : "put it in the scrcpy folder inside Mavrikon\u2019s resources folder";
    return (
      `The viewer needs the file ${missing.name}, which Mavrikon doesn\u2019t include. ${viewerFileAdvice(missing.name, where)} ` +
      "This step is optional: you can finish setup without it."
    );
  }
  if (failure && failure.phone) return `${failure.phone} This step is optional: you can finish setup without it.`;
  if (failure && screenFailureIsDamagedFile(failure.reason)) {
    return `${screenDamagedFileLead()} This step is optional: you can finish setup without it.`;
  }
  if (failure) return "The viewer couldn\u2019t show your device\u2019s screen. Open Controls to try again. This step is optional: you can finish setup without it.";
  return "Open Controls and start the viewer. This check passes when a frame appears. It is optional.";
}

function setupRowState(key, done, eligible, readiness, failed) {
  const snap = setupState.checkSnapshot || {};
  if (done) return "done";
  if (snap.running && snap.phase === key) return "checking";
  if (failed || (readiness.matching && snap.errors && snap.errors[key])) return "failed";
  if (eligible) return "current";
  return "todo";
}

const SETUP_STATE_HINTS = {
  unauthorized: "Unlock your phone and accept the USB debugging prompt, then run the checks again.",
  "no permissions": "Allow Android USB access on this computer, reconnect the cable, then try again.",
  offline: "The device is offline. Check its cable or network connection, then try again.",
};

function setupDeviceHint(r) {
  const snap = setupState.checkSnapshot || {};
  const device = r.matching && snap.device && typeof snap.device === "object" ? snap.device : null;
  const state = device ? device.device_state : undefined;
  if (Object.prototype.hasOwnProperty.call(SETUP_STATE_HINTS, state)) return SETUP_STATE_HINTS[state];
  // With the device chosen automatically the list says what can be used: the device link
  // picks none when nothing or several are attached.
  const auto = !trimmedSetting(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device);
  const listed = device && device.ok !== false && Array.isArray(device.devices) ? device.devices.filter((d) => d && typeof d === "object") : null;
  if (device && !r.deviceReady && auto && listed && !trimmedSetting(device.configured_device)) {
    const usable = listed.filter((d) => d.state === "device");
    const trouble = listed.map((d) => d.state).find((s) => Object.prototype.hasOwnProperty.call(SETUP_STATE_HINTS, s));
    if (!listed.length) return "No phone or emulator is connected. Connect a USB phone or select a network device or emulator in Settings.";
    if (usable.length > 1) return "More than one device is connected. Choose the one you want in Settings.";
    if (usable.length === 1) return `Only ${usable[0].serial} can be used. Choose it in Settings, then run the checks again.`;
    if (trouble) return (listed.length > 1 ? "None of the connected devices can be used yet. " : "") + SETUP_STATE_HINTS[trouble];
  }
  if (r.matching && snap.errors && snap.errors.device) {
    return isNetworkDeviceAddress(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device)
      ? "The network device is unavailable. Check its address and connection, then choose Connect device."
      : "Couldn\u2019t check the device. Review its connection in Settings, then try again.";
  }
  if (r.deviceReady) return `Connected to ${r.serial}.`;
  return "Connect a USB phone or select a network device or emulator in Settings.";
}

// The page's own fallbacks for a failed step say nothing the row's text does not; only a reason
// that came from the core (or a rejected command) is worth a second line.
const SETUP_FALLBACK_ERRORS = new Set(["Device unavailable", "Device connection failed", "Configured game not found", "Screen size unavailable"]);

function setupFailureReason(key, answer) {
  const snap = setupState.checkSnapshot || {};
  const own = answer && typeof answer === "object" && typeof answer.error === "string" ? answer.error.trim() : "";
  const held = snap.errors && typeof snap.errors[key] === "string" ? snap.errors[key].trim() : "";
  const reason = held && !SETUP_FALLBACK_ERRORS.has(held) ? held : own;
  return reason && !SETUP_FALLBACK_ERRORS.has(reason) ? reason : "";
}

// The fixed hints for unauthorized, unpermitted or offline devices already say what is wrong;
// the "couldn't check" and "more than one" hints carry the core's reason (what to set) below them.
function setupDeviceReason(r) {
  const snap = setupState.checkSnapshot || {};
  if (!r.matching || r.deviceReady || !snap.errors || !snap.errors.device) return "";
  const hint = setupDeviceHint(r);
  const generic =
    hint.startsWith("Couldn\u2019t check the device") ||
    hint.startsWith("The network device is unavailable") ||
    hint.startsWith("More than one device") ||
    hint.startsWith("Only ");
  return generic ? setupFailureReason("device", snap.device) : "";
}

function onboardingChecks(r) {
  const snap = setupState.checkSnapshot || {};
  const busy = !!snap.running || setupState.completionSaving;
  const errors = (r.matching && snap.errors) || {};
  const connectDevice = isNetworkDeviceAddress(shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device) && !r.deviceReady && r.matching;
  const deviceAction = connectDevice
    ? { label: "Connect device", data: { action: "run-onboarding-checks", reconnect: "true" }, disabled: busy || !shellState.backendConnected }
    : { label: "Choose device", data: { action: "set-route", route: "settings" }, disabled: false };
  let gameText = "Check that the configured game is installed on your selected device.";
  if (r.gameReady) gameText = "The configured game is installed on this device.";
  else if (r.matching && errors.game) {
    gameText =
      snap.package && snap.package.ok === true
        ? "Couldn\u2019t find the configured game. Install it or review the game package in Settings."
        : "Couldn\u2019t check the installed game. Review the device connection and try again.";
  }
  const gameReason = r.matching && errors.game && !r.gameReady && !(snap.package && snap.package.ok === true) ? setupFailureReason("game", snap.package) : "";
  const viewerFailure = setupViewerFailure(r);
  let screenText = "Check the size of your device\u2019s display.";
  if (r.screenReady) screenText = `${snap.screen.width} \u00d7 ${snap.screen.height} pixels. Screen size is available.`;
  else if (r.matching && errors.screen) screenText = "Couldn\u2019t read the screen size. Check the device connection and try again.";
  return [
    { key: "device", title: "Device connection", done: r.deviceReady, eligible: true, text: setupDeviceHint(r), reason: setupDeviceReason(r), action: deviceAction },
    {
      key: "game",
      title: "Game installed",
      done: r.gameReady,
      eligible: r.deviceReady,
      text: gameText,
      reason: gameReason,
      action: r.gameReady ? null : { label: "Game settings", data: { action: "open-setup-game-settings" }, disabled: false },
    },
    {
      key: "screen",
      title: "Screen size",
      done: r.screenReady,
      eligible: r.deviceReady,
      text: screenText,
      reason: r.matching && errors.screen && !r.screenReady ? setupFailureReason("screen", snap.screen) : "",
      action: null,
    },
    {
      key: "viewer",
      title: "Screen viewer (optional)",
      done: r.viewerReady,
      eligible: r.deviceReady,
      failed: !!viewerFailure,
      text: setupViewerText(r, viewerFailure),
      reason: viewerFailure ? viewerFailure.reason : "",
      action: { label: "Open Controls", data: { action: "set-route", route: "controls" }, disabled: !r.deviceReady },
    },
  ];
}

const SETUP_STATE_LABELS = { done: "Ready", failed: "Needs attention", checking: "Checking", current: "Next step", todo: "Not checked" };

function onboardingRow(check, position, r) {
  const state = setupRowState(check.key, check.done, check.eligible, r, check.failed);
  const marker = state === "done" ? icon("check") : state === "failed" ? icon("warn") : escapeHtml(position);
  const action = check.action
    ? `<button type="button" class="btn btn-subtle btn-sm" id="setup-step-${escapeAttr(position)}-action" ${dataAttrs(check.action.data)}${check.action.disabled ? " disabled" : ""}>${escapeHtml(check.action.label)}</button>`
    : "";
  return (
    `<li class="setup-row setup-row-${escapeAttr(state)}"><span class="check-icon ${escapeAttr(state)}" aria-hidden="true">${marker}</span>` +
    `<div class="row-main"><h2>${escapeHtml(check.title)}<span class="sr-only">${escapeHtml(` \u2014 ${SETUP_STATE_LABELS[state]}`)}</span></h2>` +
    `<p>${dottedNamesHtml(check.text)}</p>${check.reason && state === "failed" ? `<p class="setup-row-reason">${dottedNamesHtml(check.reason)}</p>` : ""}</div>${action}</li>`
  );
}

function setupFeedbackText(r, checks) {
  const snap = setupState.checkSnapshot || {};
  if (setupState.completionSaving) return "Saving setup\u2026";
  if (setupState.completionError) return setupState.completionError;
  if (!shellState.backendConnected) return "Mavrikon is disconnected. Reconnect to run checks or save your progress.";
  if (snap.running) return "Checking your setup\u2026";
  if (snap.notice) return snap.notice;
  if (isOnboardingComplete()) {
    if (r.viewerReady) return "Your setup is ready. Choose your automations when you\u2019re ready to play.";
    return setupViewerFailure(r)
      ? "Device checks passed. The screen viewer needs attention, but you can finish setup without it."
      : "Device checks passed. Finish setup now, or open Controls and start the viewer first.";
  }
  const states = checks.map((c) => setupRowState(c.key, c.done, c.eligible, r, c.failed));
  if (states.includes("failed")) return "Review the checks that need attention, then try again.";
  return "Run the checks to confirm your device and game are ready.";
}

function renderOnboardingView() {
  const r = setupReadiness();
  const checks = onboardingChecks(r);
  const count = checks.filter((c) => c.done).length;
  const complete = isOnboardingComplete();
  const running = !!setupState.checkSnapshot.running;
  const busy = running || setupState.completionSaving;
  const off = !shellState.backendConnected;
  const disabled = (flag) => (flag ? " disabled" : "");
  return (
    '<div class="scroll-area setup-view" id="setup-view">' +
    '<div class="page-head"><div><h1 class="page-title">Setup</h1><p class="page-subtitle">Check your device and viewer before starting.</p></div>' +
    `<span class="pill ${complete ? "pill-ok" : "pill-muted"}">${escapeHtml(`${count} of ${checks.length} ready`)}</span></div>` +
    // A new player lands here: a config.yaml that was not used is said here as on the dashboard.
    `<p id="setup-config-notice" class="dashboard-data-notice dashboard-problem-notice setup-config-notice" role="status"${configProblemText() ? "" : " hidden"}>${dottedNamesHtml(configProblemText())}</p>` +
    '<section class="card setup-checklist" aria-label="Setup checklist"><ol>' +
    checks.map((check, i) => onboardingRow(check, i + 1, r)).join("") +
    "</ol></section>" +
    `<p class="setup-feedback" id="setup-feedback" role="status" aria-live="polite">${escapeHtml(setupFeedbackText(r, checks))}</p>` +
    '<div class="setup-footer"><div class="setup-actions">' +
    `<button type="button" class="btn" id="setup-run-btn" data-action="run-onboarding-checks"${disabled(busy || off)}>${icon("refresh")} ${running ? "Checking\u2026" : "Run checks"}</button>` +
    `<button type="button" class="btn btn-subtle" id="setup-settings-btn" ${dataAttrs({ action: "set-route", route: "settings" })}>${icon("gear")} Settings</button>` +
    `<button type="button" class="btn btn-subtle" id="setup-support-btn" ${dataAttrs({ action: "set-route", route: "support" })}>${icon("help")} Support</button>` +
    '</div><div class="setup-actions">' +
    `<button type="button" class="btn btn-subtle" id="setup-later-btn" ${dataAttrs({ action: "complete-onboarding", skip: "true" })}${disabled(busy || off)}>Set up later</button>` +
    `<button type="button" class="btn btn-primary" id="setup-finish-btn" ${dataAttrs({ action: "complete-onboarding", skip: "false" })}${disabled(busy || off || !complete)}>${icon("check")} Finish setup</button>` +
    "</div></div>" +
    '<p class="setup-note">Checks won\u2019t launch the game or start automation. You can return to Setup anytime.</p></div>'
  );
}

function renderOnboardingIfActive() {
  if (shellState.activeRoute !== "onboarding") return;
  const view = document.getElementById("setup-view");
  const scroll = view ? view.scrollTop : 0;
  const focused = view && document.activeElement && view.contains(document.activeElement) ? document.activeElement.id : "";
  renderActiveView();
  const again = document.getElementById("setup-view");
  if (again) again.scrollTop = scroll;
  if (focused) {
    const el = document.getElementById(focused);
    if (el) {
      try {
        el.focus({ preventScroll: true });
      } catch (_) {
        el.focus();
      }
    }
  }
}

// ---- invalidation -------------------------------------------------------------------------------

function invalidateSetupChecks(message) {
  setupState.checkGeneration += 1;
  setupState.viewerRevision += 1;
  setupState.checkSnapshot = { notice: message || SETUP_INVALIDATED_TEXT };
  setupState.viewerEvidence = null;
  setupState.viewerFailure = null;
  setupState.screenViewerTestPassed = false;
  setupState.completionError = "";
  renderOnboardingIfActive();
}

function observeSetupDeviceStatus(record) {
  const previous = (setupState.checkSnapshot && setupState.checkSnapshot.selectedDevice) || (setupState.viewerEvidence && setupState.viewerEvidence.serial) || null;
  if (previous && previous !== setupSelectedDevice(record)) invalidateSetupChecks("The device connection changed. Run the checks again.");
}

// ---- running the checks -------------------------------------------------------------------------

async function runOnboardingChecks(reconnect) {
  if (setupState.checkSnapshot.running || setupState.completionSaving || settingsState.globalSettingsSaving) return;
  if (!shellState.backendConnected) {
    setupState.completionError = "Mavrikon is disconnected. Reconnect, then run the checks again.";
    renderOnboardingIfActive();
    return;
  }
  const key = setupContextKey();
  setupState.checkGeneration += 1;
  const generation = setupState.checkGeneration;
  const current = () => generation === setupState.checkGeneration && key === setupContextKey();
  const snap = { contextKey: key, running: true, phase: "device", errors: {} };
  setupState.checkSnapshot = snap;
  setupState.completionError = "";
  renderOnboardingIfActive();
  const step = async (name, request) => {
    if (!current()) return undefined;
    snap.phase = name;
    renderOnboardingIfActive();
    try {
      return await request();
    } catch (error) {
      if (current()) {
        const text = invokeErrorText(error);
        snap.errors[name] = text;
        addLogEntry(`Setup ${name} check failed: ${text}`, "event-engine");
      }
      return undefined;
    }
  };
  try {
    if (reconnect) {
      const answer = await step("device", () => postJson("/api/device-controls/adb_reconnect"));
      if (!current()) return;
      if (answer && answer.ok === false) snap.errors.device = answer.error || "Device connection failed";
    }
    const record = await step("device", readDeviceStatus);
    if (!current()) return;
    snap.device = record || null;
    deviceState.statusSnapshot = record || null;
    const selected = setupSelectedDevice(record);
    snap.selectedDevice = selected;
    if (setupState.viewerEvidence && setupState.viewerEvidence.serial !== selected) {
      setupState.viewerEvidence = null;
      setupState.screenViewerTestPassed = false;
    }
    if (!selected) {
      if (!snap.errors.device) {
        snap.errors.device = (record && (record.error || record.message)) || "Device unavailable";
        if (record) addLogEntry(`Setup device check failed: ${snap.errors.device}`, "event-engine");
      }
      return;
    }
    delete snap.errors.device;

    const found = await step("game", () => postJson("/api/device-controls/find_package"));
    if (!current()) return;
    snap.package = found || null;
    if (!setupGameAnswerReady(found, setupPackageName()) && !snap.errors.game) {
      snap.errors.game = "Configured game not found";
      if (found) addLogEntry(`Setup game check failed: ${setupFailureReason("game", found) || snap.errors.game}`, "event-engine");
    }

    const screen = await step("screen", () => transport.get("/api/screen/info"));
    if (!current()) return;
    snap.screen = screen || null;
    if (!setupScreenAnswerReady(screen) && !snap.errors.screen) {
      snap.errors.screen = "Screen size unavailable";
      if (screen) addLogEntry(`Setup screen check failed: ${setupFailureReason("screen", screen) || snap.errors.screen}`, "event-engine");
    }

    const last = await step("device", readDeviceStatus);
    if (!current()) return;
    if (setupSelectedDevice(last) !== selected) {
      deviceState.statusSnapshot = last || null;
      invalidateSetupChecks("The device connection changed during the checks. Run them again.");
      return;
    }
    snap.device = last;
    deviceState.statusSnapshot = last;
    const attention = Object.keys(snap.errors).some((k) => snap.errors[k]);
    addLogEntry(attention ? "Setup checks need attention" : "Setup checks completed", "event-engine");
  } finally {
    if (current()) {
      snap.running = false;
      snap.phase = null;
      renderOnboardingIfActive();
      renderSupportDiagnostics();
    }
  }
}

// ---- finishing -----------------------------------------------------------------------------------

async function completeOnboarding(skip) {
  if (setupState.completionSaving || setupState.checkSnapshot.running || settingsState.globalSettingsSaving) return;
  if (!shellState.backendConnected) {
    setupState.completionError = "Mavrikon is disconnected. Reconnect, then try again.";
    renderOnboardingIfActive();
    return;
  }
  if (!skip && !isOnboardingComplete()) {
    setupState.completionError = "Complete the device, game and screen checks before finishing setup.";
    renderOnboardingIfActive();
    return;
  }
  const key = setupContextKey();
  const written = { "onboarding.completed": !skip, "onboarding.skipped": !!skip };
  setupState.completionSaving = true;
  settingsState.globalSettingsSaving = true;
  setupState.completionError = "";
  renderOnboardingIfActive();
  syncSettingsSaveState(settingsSaveStatusText());
  let leave = false;
  try {
    const answer = await patchSettingsAnswer(written);
    if (answer["onboarding.completed"] !== written["onboarding.completed"] || answer["onboarding.skipped"] !== written["onboarding.skipped"]) {
      throw new Error("Setup preferences were not saved.");
    }
    shellState.settingsSnapshot = answer;
    addLogEntry(skip ? "Setup postponed" : "Setup completed", "event-engine");
    leave = shellState.activeRoute === "onboarding" && key === setupContextKey();
  } catch (error) {
    setupState.completionError = "Couldn\u2019t save your setup progress. Try again.";
    addLogEntry(`Setup progress save failed: ${invokeErrorText(error)}`, "event-engine");
  } finally {
    setupState.completionSaving = false;
    settingsState.globalSettingsSaving = false;
    syncSettingsSaveState(settingsSaveStatusText());
    renderOnboardingIfActive();
  }
  if (leave) setRoute("dashboard");
}

// Opens Setup once after start, only from the dashboard and only while neither key is set.
function maybeShowOnboarding() {
  if (!shellState.settingsLoaded || !shellState.onboardingAutoRoutePending || setupState.onboardingRouted) return;
  shellState.onboardingAutoRoutePending = false;
  const s = shellState.settingsSnapshot || {};
  if (s["onboarding.completed"] === true || s["onboarding.skipped"] === true) return;
  if (shellState.activeRoute !== "dashboard") return;
  setupState.onboardingRouted = true;
  setRoute("onboarding");
}

function openSetupGameSettings() {
  setRoute("settings");
  const advanced = document.getElementById("settings-advanced");
  if (advanced) advanced.open = true;
  const field = document.getElementById(globalSettingFieldId("app_package"));
  if (field) {
    try {
      field.focus({ preventScroll: false });
    } catch (_) {
      field.focus();
    }
  }
}

UI_ACTIONS.click["run-onboarding-checks"] = (el) => runOnboardingChecks(el.getAttribute("data-reconnect") === "true");
UI_ACTIONS.click["complete-onboarding"] = (el) => completeOnboarding(el.getAttribute("data-skip") === "true");
UI_ACTIONS.click["open-setup-game-settings"] = () => openSetupGameSettings();
