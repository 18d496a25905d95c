// The controls view: the live viewer, its status line, touch and key input.

const controlsState = {
  open: false,
  resumeOnReturn: false,
  statusMessage: "Viewer closed",
  statusKind: "closed",
  interaction: null,
  inputBusy: false,
  nativeMoveInFlight: false,
  nativePendingMove: null,
  nativeControlQueue: Promise.resolve(),
  // The failure last written to the activity log, so a repeated status is logged once.
  viewerLoggedFailure: "",
  nativeMoveLoop: Promise.resolve(),
};

const SCREEN_CONTROL_MAX_SIDE = 65535;
// How long closing the viewer waits for a touch's cancel to reach the phone.
const SCREEN_CLOSE_CANCEL_WAIT_MS = 500;

const SCREEN_KEYS = [
  { label: "Back", title: "Back", icon: "back", keycode: "KEYCODE_BACK" },
  { label: "Home", title: "Home", icon: "home", keycode: "KEYCODE_HOME" },
  { label: "Recent", title: "Recent apps", icon: "recents", keycode: "KEYCODE_APP_SWITCH" },
];

function clamp(value, minimum, maximum) {
  return Math.min(maximum, Math.max(minimum, value));
}

// ---- markup ------------------------------------------------------------------------------

function renderControlsView() {
  const keys = SCREEN_KEYS.map(
    (k) =>
      `<button type="button" class="screen-action-btn" data-action="send-screen-key" data-keycode="${escapeAttr(k.keycode)}" title="${escapeAttr(k.title)}" disabled>` +
      `${icon(k.icon)}<span>${escapeHtml(k.label)}</span></button>`,
  ).join("");
  const diagnostics = deviceDiagnosticsText();
  return (
    '<div class="scroll-area controls-screen"><div class="controls-layout">' +
    '<section class="viewer-card viewer-stage" aria-label="Device screen"><div id="screen-viewer" class="screen-viewer">' +
    '<div id="screen-stream-frame" class="screen-stream-frame">' +
    '<canvas id="screen-canvas" class="screen-media" width="0" height="0"></canvas>' +
    '<div id="screen-touch-marker" class="screen-touch-marker" aria-hidden="true"></div>' +
    '<div id="screen-offline" class="screen-offline"><div class="screen-offline-inner">' +
    `<div class="screen-offline-icon">${icon("device")}</div>` +
    '<div class="screen-offline-title">Your device screen</div>' +
    '<div class="screen-offline-subtitle">Start the viewer to tap and swipe on your device.</div>' +
    "</div></div></div></div></section>" +
    '<aside class="controls-side" aria-label="Screen and device controls">' +
    '<div class="card controls-rail-card"><h2 class="controls-title">Controls</h2>' +
    '<button type="button" id="screen-stream-toggle-btn" class="btn controls-stream-toggle btn-primary" data-action="toggle-controls" aria-pressed="false"></button>' +
    '<div id="screen-input-hint" class="controls-input-hint" hidden>Click to tap \u00b7 Drag to swipe</div>' +
    '<div id="screen-touch-status" class="screen-touch-status" role="status" aria-live="polite" hidden></div>' +
    `<div class="screen-touch-actions" role="group" aria-label="Android navigation">${keys}</div></div>` +
    '<div class="card controls-rail-card"><div class="rail-panel-head"><h2 class="rail-panel-title">Device</h2>' +
    `<button type="button" class="btn btn-subtle btn-sm controls-refresh" data-action="fetch-device-controls" title="Refresh device controls" aria-label="Refresh device controls">${icon("refresh")}</button></div>` +
    `<div id="device-subtitle" class="rail-panel-subtitle">${dottedNamesHtml(deviceSubtitle())}</div>` +
    '<div id="device-controls-grid" class="device-controls-grid"></div>' +
    `<div id="device-diagnostics" class="notice device-diagnostics" role="status" aria-live="polite"${diagnostics ? "" : " hidden"}>${escapeHtml(diagnostics)}</div>` +
    "</div></aside></div></div>"
  );
}

// ---- opening and closing -------------------------------------------------------------------

function toggleControls(forceOpen, options = {}) {
  const target = typeof forceOpen === "boolean" ? forceOpen : !controlsState.open;
  if (target === controlsState.open) {
    syncScreenControls();
    return;
  }
  controlsState.resumeOnReturn = target ? false : !!options.resumeOnReturn;
  controlsState.open = target;
  syncScreenControls();
  if (target) {
    resetScreenSurface();
    controlsState.viewerLoggedFailure = "";
    setScreenTouchStatus("Starting scrcpy stream...");
    showScreenOffline(false);
    startScreenStreamProbe();
    addLogEntry("Screen viewer opened", "event-engine");
    return;
  }
  // A finger still down on the phone is lifted before the stream goes: the stop alone
  // would leave it pressed.
  const cancel = cancelScreenInteraction(true);
  if (cancel) {
    Promise.race([cancel, new Promise((resolve) => setTimeout(resolve, SCREEN_CLOSE_CANCEL_WAIT_MS))]).then(() => stopScreenStreamProbe());
  } else {
    stopScreenStreamProbe();
  }
  resetScreenSurface();
  showScreenOffline(true);
  setScreenTouchStatus("Viewer closed");
  addLogEntry("Screen viewer closed", "event-engine");
}

function leaveControlsRoute() {
  if (controlsState.open) toggleControls(false, { resumeOnReturn: true });
  else controlsState.resumeOnReturn = false;
}

function restartControlsStreamOnReturn() {
  if (!controlsState.resumeOnReturn || controlsState.open) return;
  controlsState.resumeOnReturn = false;
  setTimeout(() => {
    if (shellState.activeRoute === "controls" && !controlsState.open) toggleControls(true);
  }, 0);
}

// An open viewer whose start failed runs nothing: what it offers is a new start.
function screenViewerFailed() {
  return controlsState.open && !videoState.firstFrameRendered && (controlsState.statusKind === "error" || controlsState.statusKind === "unsupported");
}

function toggleControlsAction() {
  if (screenViewerFailed()) {
    toggleControls(false);
    toggleControls(true);
    return;
  }
  toggleControls();
}

function syncScreenControls() {
  const toggle = document.getElementById("screen-stream-toggle-btn");
  if (toggle) {
    const running = controlsState.open && !screenViewerFailed();
    toggle.className = "btn controls-stream-toggle " + (running ? "btn-subtle" : "btn-primary");
    toggle.setAttribute("aria-pressed", running ? "true" : "false");
    const content = running ? `${icon("stop")}<span>Stop viewer</span>` : `${icon("play")}<span>Start viewer</span>`;
    if (toggle.innerHTML !== content) toggle.innerHTML = content;
  }
  const hint = document.getElementById("screen-input-hint");
  if (hint) hint.hidden = !(controlsState.open && videoState.firstFrameRendered && streamState.nativeControlActive);
  for (const button of document.querySelectorAll('[data-action="send-screen-key"]')) {
    button.disabled = !(controlsState.open && streamState.nativeControlActive);
  }
  const status = document.getElementById("screen-touch-status");
  if (status) {
    const notice = screenControlNotice();
    if (status.textContent !== notice) status.textContent = notice;
    status.hidden = !shouldShowScreenStatusOverlay();
    status.className = `screen-touch-status screen-touch-status-${controlsState.statusKind}`;
  }
}

// ---- status line -----------------------------------------------------------------------------

function setScreenTouchStatus(message, kind) {
  controlsState.statusMessage = message ? String(message) : "";
  controlsState.statusKind = kind && controlsState.open ? kind : inferScreenStatusKind(controlsState.statusMessage);
  // Logged, so the reason outlives the viewer: opening Support closes it.
  if (["error", "unsupported"].includes(controlsState.statusKind) && controlsState.statusMessage && controlsState.statusMessage !== controlsState.viewerLoggedFailure) {
    controlsState.viewerLoggedFailure = controlsState.statusMessage;
    // Where the phone is the reason, the log and Setup say so first, as the viewer does.
    const phone = screenPhoneNotice();
    addLogEntry(`Screen viewer failed: ${phone ? `${phone} ` : ""}${controlsState.statusMessage}`, "event-engine");
    recordSetupViewerFailure(controlsState.statusMessage, phone);
  }
  syncScreenControls();
  renderSupportDiagnostics();
}

// A file the viewer needs is missing: starting it again cannot help.
function screenFailureIsMissingFile(reason) {
  return /\bnot found\b|does not exist|no such file/i.test(reason);
}

// The phone found no server to run in the file it was given, or the file the core pushed is
// no archive at all (a scrcpy server is a jar): starting again cannot help, replacing it can.
function screenFailureIsDamagedFile(reason) {
  if (/ClassNotFoundException|could not find (?:or load )?(?:main )?class|didn't find class/i.test(reason)) return true;
  const file = streamState.serverFile;
  return !!file && file.archive === false;
}

// The phone ran a server of another version than the one the program speaks to.
function screenFailureIsOtherVersion(reason) {
  return /server version .* does not match the client|version mismatch/i.test(reason);
}

// The damaged (or other-version) file's lead: which file, and Setup's advice on where to get
// the right one, in its place.
function screenDamagedFileLead(otherVersion) {
  const file = streamState.serverFile && typeof streamState.serverFile.path === "string" ? streamState.serverFile.path : "";
  const name = streamState.serverVersion ? `scrcpy-server-v${streamState.serverVersion}` : "scrcpy-server";
  const where = file ? `put it in place of ${file}` : "put it in the scrcpy folder inside Mavrikon\u2019s resources folder";
  const what = otherVersion ? `is for another version; this Mavrikon needs ${name}` : "is damaged, so the phone can\u2019t run it";
  return `The viewer can\u2019t start: its server file ${file || name} ${what}. ${viewerFileAdvice(name, where)}`;
}

const SCREEN_PHONE_LOST_LEAD = "Mavrikon can\u2019t reach your phone, so the live screen stopped.";
const SCREEN_PHONE_REFUSED_LEAD = "Mavrikon can\u2019t reach your phone, so the live screen can\u2019t start.";

// What is wrong with the phone, in the engine's words, when the phone's end closed the stream
// or refused its start; empty while the phone was fine.
function screenPhoneNotice() {
  if (!streamState.deviceProblem) return "";
  return `${streamState.startRefused ? SCREEN_PHONE_REFUSED_LEAD : SCREEN_PHONE_LOST_LEAD} ${streamState.deviceProblem}`;
}

function inferScreenStatusKind(message) {
  const text = String(message || "").toLowerCase();
  if (!controlsState.open || text.includes("closed")) return "closed";
  if (text.includes("unsupported") || text.includes("not supported") || text.includes("unavailable")) return "unsupported";
  if (text.includes("error")) return "error";
  if (text.includes("failed")) return videoState.firstFrameRendered ? "streaming" : "error";
  if (text.includes("starting")) return "starting";
  if (text.includes("waiting") || text.includes("configuring")) return "waiting";
  if (text.includes("ready") || text.includes("receiving") || text.includes("render")) return "streaming";
  if (text.includes("stopped")) return "stopped";
  return controlsState.open ? "waiting" : "closed";
}

function screenControlNotice() {
  const reason = controlsState.statusMessage;
  if (controlsState.statusKind === "error") {
    let lead = "The viewer encountered a problem. Stop and start it again. Details are in Support.";
    const phone = screenPhoneNotice();
    if (phone) {
      lead = phone;
    } else if (screenFailureIsOtherVersion(reason)) {
      lead = screenDamagedFileLead(true);
    } else if (screenFailureIsDamagedFile(reason)) {
      // Before the missing-file test: a damaged server's log can say a class was "not found".
      lead = screenDamagedFileLead(false);
    } else if (screenFailureIsMissingFile(reason)) {
      lead = "The viewer can\u2019t start: a file it needs is missing. Setup says which file, where to get it and where to put it.";
    }
    return reason ? `${lead}\n${reason}` : lead;
  }
  if (controlsState.statusKind === "unsupported") {
    const lead = "Live view is unavailable. Check Support for connection details.";
    return reason ? `${lead}\n${reason}` : lead;
  }
  if (controlsState.statusKind === "stopped") return "The stream stopped. Stop and start the viewer to reconnect.";
  if (videoState.firstFrameRendered && !streamState.nativeControlActive) return "Video is live. Waiting for touch controls\u2026";
  return "Connecting to your device\u2026";
}

function shouldShowScreenStatusOverlay() {
  if (!controlsState.open || !controlsState.statusMessage || controlsState.statusKind === "closed") return false;
  if (["error", "unsupported", "stopped"].includes(controlsState.statusKind)) return true;
  return !videoState.firstFrameRendered || !streamState.nativeControlActive;
}

function screenStatusLabel() {
  return ["starting", "waiting", "streaming", "unsupported", "error", "stopped"].includes(controlsState.statusKind) ? controlsState.statusKind : "closed";
}

// ---- media -----------------------------------------------------------------------------------

function setActiveScreenMedia(id) {
  for (const el of document.querySelectorAll(".screen-media")) el.classList.toggle("active", el.id === id);
}

function clearActiveScreenMedia() {
  for (const el of document.querySelectorAll(".screen-media")) el.classList.remove("active");
}

function showScreenOffline(shown) {
  const overlay = document.getElementById("screen-offline");
  if (overlay) overlay.hidden = !shown;
}

// ---- input -----------------------------------------------------------------------------------

function setupScreenTouch() {
  const frame = document.getElementById("screen-stream-frame");
  if (!frame || frame.dataset.touchBound === "true") return;
  frame.dataset.touchBound = "true";
  frame.addEventListener("dragstart", (e) => e.preventDefault());
  frame.addEventListener("contextmenu", (e) => e.preventDefault());
  if (typeof window.PointerEvent === "function") {
    frame.addEventListener("pointerdown", handleScreenPointerDown);
    frame.addEventListener("pointermove", handleScreenPointerMove);
    frame.addEventListener("pointerup", handleScreenPointerUp);
    frame.addEventListener("pointercancel", () => cancelScreenInteraction(true));
    return;
  }
  const forward = (handler) => (e) => {
    const pointer = touchToPointerEvent(e);
    if (!pointer) return;
    e.preventDefault();
    handler(pointer);
  };
  frame.addEventListener("touchstart", forward(handleScreenPointerDown), { passive: false });
  frame.addEventListener("touchmove", forward(handleScreenPointerMove), { passive: false });
  frame.addEventListener("touchend", forward(handleScreenPointerUp), { passive: false });
  frame.addEventListener("touchcancel", () => cancelScreenInteraction(true));
}

function touchToPointerEvent(event) {
  const touch = event.changedTouches && event.changedTouches[0];
  if (!touch) return null;
  return {
    pointerId: touch.identifier,
    pointerType: "touch",
    button: 0,
    clientX: touch.clientX,
    clientY: touch.clientY,
    preventDefault: () => {},
  };
}

function screenPictureSize() {
  const canvas = document.getElementById("screen-canvas");
  if (canvas && canvas.width > 0 && canvas.height > 0 && videoState.pictureSize) return videoState.pictureSize;
  if (streamState.dimensions && streamState.dimensions.width > 0 && streamState.dimensions.height > 0) return streamState.dimensions;
  return null;
}

// A client position to video pixels and the marker's place in the frame; null outside the
// picture when not clamped.
function mapScreenPosition(clientX, clientY, clampToPicture) {
  const frame = document.getElementById("screen-stream-frame");
  const picture = screenPictureSize();
  if (!frame || !picture) return null;
  const box = frame.getBoundingClientRect();
  const ratio = picture.width / picture.height;
  let width;
  let height;
  if (ratio > box.width / box.height) {
    width = box.width;
    height = width / ratio;
  } else {
    height = box.height;
    width = height * ratio;
  }
  if (!(width > 0) || !(height > 0)) return null;
  const left = (box.width - width) / 2;
  const top = (box.height - height) / 2;
  let dx = clientX - (box.left + left);
  let dy = clientY - (box.top + top);
  if (!clampToPicture && (dx < 0 || dx > width || dy < 0 || dy > height)) return null;
  dx = clamp(dx, 0, width);
  dy = clamp(dy, 0, height);
  return {
    x: clamp(Math.floor((dx / width) * picture.width + 0.5), 0, picture.width - 1),
    y: clamp(Math.floor((dy / height) * picture.height + 0.5), 0, picture.height - 1),
    viewX: clamp(left + dx, 0, box.width),
    viewY: clamp(top + dy, 0, box.height),
  };
}

function placeScreenMarker(point) {
  const marker = document.getElementById("screen-touch-marker");
  if (!marker) return;
  marker.style.left = `${point.viewX}px`;
  marker.style.top = `${point.viewY}px`;
  marker.classList.add("visible");
}

function endScreenInteractionLocally() {
  const viewer = document.getElementById("screen-viewer");
  if (viewer) viewer.classList.remove("touch-active");
  const marker = document.getElementById("screen-touch-marker");
  if (marker) marker.classList.remove("visible");
}

function handleScreenPointerDown(event) {
  if (!controlsState.open) return;
  if (event.pointerType === "mouse" && event.button !== 0) return;
  if (!streamState.nativeControlActive) {
    setScreenTouchStatus(
      streamState.scrcpyControlConnected && !streamState.scrcpyVideoGeometryReady
        ? "Waiting for scrcpy video size before enabling touch"
        : "scrcpy native touch is not connected",
    );
    event.preventDefault();
    return;
  }
  const point = mapScreenPosition(event.clientX, event.clientY, false);
  if (!point) return;
  const frame = document.getElementById("screen-stream-frame");
  try {
    if (frame && frame.setPointerCapture) frame.setPointerCapture(event.pointerId);
  } catch (_) {
    // a synthetic pointer cannot be captured
  }
  controlsState.nativePendingMove = null;
  controlsState.interaction = { pointerId: event.pointerId, x: point.x, y: point.y };
  const viewer = document.getElementById("screen-viewer");
  if (viewer) viewer.classList.add("touch-active");
  placeScreenMarker(point);
  sendScreenNativeTouch("down", point.x, point.y);
  setScreenTouchStatus(`Native touch down at (${point.x}, ${point.y})`);
  event.preventDefault();
}

function handleScreenPointerMove(event) {
  const interaction = controlsState.interaction;
  if (!interaction || interaction.pointerId !== event.pointerId) return;
  const point = mapScreenPosition(event.clientX, event.clientY, true);
  if (!point) return;
  interaction.x = point.x;
  interaction.y = point.y;
  placeScreenMarker(point);
  queueScreenNativeMove(point.x, point.y);
  setScreenTouchStatus(`Native touch move at (${point.x}, ${point.y})`);
}

async function handleScreenPointerUp(event) {
  const interaction = controlsState.interaction;
  if (!interaction || interaction.pointerId !== event.pointerId) return;
  const point = mapScreenPosition(event.clientX, event.clientY, true);
  if (point) {
    interaction.x = point.x;
    interaction.y = point.y;
    placeScreenMarker(point);
  }
  controlsState.interaction = null;
  endScreenInteractionLocally();
  await flushScreenNativeMove();
  if (interaction.cancelled) return;
  sendScreenNativeTouch("up", interaction.x, interaction.y);
  setScreenTouchStatus(`Native touch up at (${interaction.x}, ${interaction.y})`);
}

// Ends the touch in progress; answers the queued cancel's promise, or null without a touch.
function cancelScreenInteraction(sendCancel = true) {
  const interaction = controlsState.interaction;
  if (!interaction) return null;
  controlsState.interaction = null;
  interaction.cancelled = true;
  endScreenInteractionLocally();
  controlsState.nativePendingMove = null;
  if (!sendCancel) return null;
  return sendScreenNativeTouch("cancel", interaction.x, interaction.y);
}

// ---- sending -----------------------------------------------------------------------------------

function sendScreenNativeTouch(action, x, y) {
  const refuse = (error) => Promise.resolve({ ok: false, error });
  if (!streamState.nativeControlActive) return refuse("Native control is not active");
  if (!streamState.dimensions) return refuse("scrcpy video size is not ready");
  const picture = screenPictureSize();
  if (!picture) return refuse("Screen dimensions unavailable");
  if (picture.width > SCREEN_CONTROL_MAX_SIDE || picture.height > SCREEN_CONTROL_MAX_SIDE) {
    return refuse("Screen dimensions exceed scrcpy control protocol limit");
  }
  const request = { eventType: "touch", action, x, y, width: picture.width, height: picture.height };
  const generation = streamState.videoSessionGeneration;
  return enqueueScreenNativeControl(() => transport.sendScreenControl(request)).then((answer) => {
    if (answer && !answer.ok && !answer.cancelled && !answer.thrown && generation === streamState.videoSessionGeneration) {
      handleNativeControlFailure(answer, "Native touch failed");
    }
    return answer;
  });
}

function queueScreenNativeMove(x, y) {
  controlsState.nativePendingMove = { x, y };
  if (!controlsState.nativeMoveInFlight) flushScreenNativeMove();
}

function flushScreenNativeMove() {
  if (controlsState.nativeMoveInFlight) return controlsState.nativeMoveLoop;
  controlsState.nativeMoveInFlight = true;
  controlsState.nativeMoveLoop = (async () => {
    try {
      while (controlsState.nativePendingMove && streamState.nativeControlActive) {
        const move = controlsState.nativePendingMove;
        controlsState.nativePendingMove = null;
        await sendScreenNativeTouch("move", move.x, move.y);
      }
    } finally {
      controlsState.nativeMoveInFlight = false;
    }
  })();
  return controlsState.nativeMoveLoop;
}

function resetScreenNativeControlQueue() {
  controlsState.nativePendingMove = null;
  controlsState.nativeControlQueue = Promise.resolve();
}

function enqueueScreenNativeControl(task) {
  const generation = streamState.videoSessionGeneration;
  const run = async () => {
    if (generation !== streamState.videoSessionGeneration) return { ok: false, cancelled: true, error: "Screen session changed" };
    try {
      return await task();
    } catch (error) {
      if (generation !== streamState.videoSessionGeneration) return { ok: false, cancelled: true, error: "Screen session changed" };
      const text = error && (error.message || (typeof error === "string" ? error : "")) ? invokeErrorText(error) : "Native control request failed";
      const answer = { ok: false, native: true, error: text };
      handleNativeControlFailure(answer, "Native control request failed");
      return Object.assign(answer, { thrown: true });
    }
  };
  const next = controlsState.nativeControlQueue.then(run, run);
  controlsState.nativeControlQueue = next.then(
    () => undefined,
    () => undefined,
  );
  return next;
}

function isNativeControlUnavailable(answer) {
  if (!answer || answer.ok) return false;
  const text = String(answer.error || "").toLowerCase();
  if (!text) return false;
  return (
    /not (ready|running|connected|active|available|started)/.test(text) ||
    text.includes("unavailable") ||
    /no (active |running )?(stream|session|control)/.test(text) ||
    /stream (is )?(stopped|closed)/.test(text) ||
    text.includes("disconnected") ||
    text.includes("closed")
  );
}

function handleNativeControlFailure(answer, fallback) {
  const message = (answer && answer.error) || fallback;
  if (isNativeControlUnavailable(answer)) {
    setScreenNativeControl(false);
    streamState.scrcpyControlConnected = false;
    setScreenTouchStatus(message, "waiting");
    if (controlsState.open && streamState.active) startScreenStreamStatusProbe();
    return;
  }
  console.warn("scrcpy native control failed:", message);
  setScreenTouchStatus(message, videoState.firstFrameRendered ? "streaming" : "waiting");
}

async function sendScreenKey(keycode) {
  if (controlsState.inputBusy) return;
  const label = String(keycode || "").replace(/^KEYCODE_/, "").replace(/_/g, " ");
  if (!streamState.nativeControlActive) {
    setScreenTouchStatus("scrcpy native control is not ready", "waiting");
    return;
  }
  controlsState.inputBusy = true;
  const generation = streamState.videoSessionGeneration;
  try {
    setScreenTouchStatus(`Sending ${label} key via scrcpy...`, "streaming");
    const answer = await enqueueScreenNativeControl(() => transport.sendScreenControl({ eventType: "key", keycode }));
    if (answer && answer.ok) {
      const suffix = answer.dry_run ? " [preview]" : "";
      addLogEntry(`${label} via scrcpy${suffix}`, "event-claim");
      setScreenTouchStatus(`${label} key sent via scrcpy${suffix}`, "streaming");
      return;
    }
    if (answer && answer.cancelled) return;
    if (answer && !answer.thrown && generation === streamState.videoSessionGeneration) handleNativeControlFailure(answer, "Native key failed");
    const text = answer && answer.thrown ? "scrcpy key request failed" : (answer && answer.error) || "scrcpy key event failed";
    addLogEntry(text, "event-engine");
    setScreenTouchStatus(text, streamState.nativeControlActive ? "streaming" : "waiting");
  } finally {
    controlsState.inputBusy = false;
  }
}

// ---- setup evidence ------------------------------------------------------------------------

async function markScreenViewerTestPassed(status) {
  if (!videoState.firstFrameRendered || settingsState.deviceSelectionSaving) return;
  const contextKey = setupContextKey();
  const revision = setupState.viewerRevision;
  const generation = streamState.videoSessionGeneration;
  let serial = String((shellState.settingsSnapshot && shellState.settingsSnapshot.adb_device) || "").trim();
  if (!serial) {
    try {
      const record = await readDeviceStatus();
      serial = record && record.selected_device ? String(record.selected_device) : "";
    } catch (error) {
      addLogEntry(`Setup viewer device check failed: ${invokeErrorText(error)}`, "event-engine");
      return;
    }
  }
  if (!serial || contextKey !== setupContextKey() || revision !== setupState.viewerRevision || generation !== streamState.videoSessionGeneration) return;
  const before = setupState.viewerEvidence;
  setupState.viewerEvidence = { contextKey, serial, width: status.videoWidth, height: status.videoHeight };
  setupState.viewerFailure = null;
  setupState.screenViewerTestPassed = true;
  if (!before || before.contextKey !== contextKey || before.serial !== serial) {
    renderOnboardingIfActive();
    renderSupportDiagnostics();
  }
}

UI_ACTIONS.click["toggle-controls"] = () => toggleControlsAction();
UI_ACTIONS.click["send-screen-key"] = (el) => sendScreenKey(el.getAttribute("data-keycode"));
