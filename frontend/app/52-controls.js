// The controls view: the live viewer, its status line, touch and key input.

let controlsOpen = false;
let controlsResumeOnReturn = false;
let screenStatusMessage = "Viewer closed";
let screenStatusKind = "closed";
let screenInteraction = null;
let screenInputBusy = false;
let screenNativeMoveInFlight = false;
let screenNativePendingMove = null;
let screenNativeControlQueue = Promise.resolve();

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
    `<div id="device-subtitle" class="rail-panel-subtitle">${escapeHtml(deviceSubtitle())}</div>` +
    '<div id="device-controls-grid" class="device-controls-grid"></div>' +
    `<div id="device-diagnostics" class="notice device-diagnostics" role="status" aria-live="polite"${diagnostics ? "" : " hidden"}>${escapeHtml(diagnostics)}</div>` +
    "</div></aside></div></div>"
  );
}

// ---- opening and closing -------------------------------------------------------------------

function toggleControls(forceOpen, options = {}) {
  const target = typeof forceOpen === "boolean" ? forceOpen : !controlsOpen;
  if (target === controlsOpen) {
    syncScreenControls();
    return;
  }
  controlsResumeOnReturn = target ? false : !!options.resumeOnReturn;
  controlsOpen = target;
  syncScreenControls();
  if (target) {
    resetScreenSurface();
    screenViewerLoggedFailure = "";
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
  if (controlsOpen) toggleControls(false, { resumeOnReturn: true });
  else controlsResumeOnReturn = false;
}

function restartControlsStreamOnReturn() {
  if (!controlsResumeOnReturn || controlsOpen) return;
  controlsResumeOnReturn = false;
  setTimeout(() => {
    if (activeRoute === "controls" && !controlsOpen) toggleControls(true);
  }, 0);
}

function syncScreenControls() {
  const toggle = document.getElementById("screen-stream-toggle-btn");
  if (toggle) {
    toggle.className = "btn controls-stream-toggle " + (controlsOpen ? "btn-subtle" : "btn-primary");
    toggle.setAttribute("aria-pressed", controlsOpen ? "true" : "false");
    const content = controlsOpen ? `${icon("stop")}<span>Stop viewer</span>` : `${icon("play")}<span>Start viewer</span>`;
    if (toggle.innerHTML !== content) toggle.innerHTML = content;
  }
  const hint = document.getElementById("screen-input-hint");
  if (hint) hint.hidden = !(controlsOpen && screenVideoFirstFrameRendered && screenNativeControlActive);
  for (const button of document.querySelectorAll('[data-action="send-screen-key"]')) {
    button.disabled = !(controlsOpen && screenNativeControlActive);
  }
  const status = document.getElementById("screen-touch-status");
  if (status) {
    const notice = screenControlNotice();
    if (status.textContent !== notice) status.textContent = notice;
    status.hidden = !shouldShowScreenStatusOverlay();
    status.className = `screen-touch-status screen-touch-status-${screenStatusKind}`;
  }
}

// ---- status line -----------------------------------------------------------------------------

// The failure last written to the activity log, so a repeated status is logged once.
let screenViewerLoggedFailure = "";

function setScreenTouchStatus(message, kind) {
  screenStatusMessage = message ? String(message) : "";
  screenStatusKind = kind && controlsOpen ? kind : inferScreenStatusKind(screenStatusMessage);
  // Logged, so the reason outlives the viewer: opening Support closes it.
  if (["error", "unsupported"].includes(screenStatusKind) && screenStatusMessage && screenStatusMessage !== screenViewerLoggedFailure) {
    screenViewerLoggedFailure = screenStatusMessage;
    addLogEntry(`Screen viewer failed: ${screenStatusMessage}`, "event-engine");
  }
  syncScreenControls();
  renderSupportDiagnostics();
}

// A file the viewer needs is missing: starting it again cannot help.
function screenFailureIsMissingFile(reason) {
  return /\bnot found\b|does not exist|no such file/i.test(reason);
}

function inferScreenStatusKind(message) {
  const text = String(message || "").toLowerCase();
  if (!controlsOpen || text.includes("closed")) return "closed";
  if (text.includes("unsupported") || text.includes("not supported") || text.includes("unavailable")) return "unsupported";
  if (text.includes("error")) return "error";
  if (text.includes("failed")) return screenVideoFirstFrameRendered ? "streaming" : "error";
  if (text.includes("starting")) return "starting";
  if (text.includes("waiting") || text.includes("configuring")) return "waiting";
  if (text.includes("ready") || text.includes("receiving") || text.includes("render")) return "streaming";
  if (text.includes("stopped")) return "stopped";
  return controlsOpen ? "waiting" : "closed";
}

function screenControlNotice() {
  const reason = screenStatusMessage;
  if (screenStatusKind === "error") {
    const lead = screenFailureIsMissingFile(reason)
      ? "The viewer can\u2019t start: a file it needs is missing."
      : "The viewer encountered a problem. Stop and start it again. Details are in Support.";
    return reason ? `${lead}\n${reason}` : lead;
  }
  if (screenStatusKind === "unsupported") {
    const lead = "Live view is unavailable. Check Support for connection details.";
    return reason ? `${lead}\n${reason}` : lead;
  }
  if (screenStatusKind === "stopped") return "The stream stopped. Stop and start the viewer to reconnect.";
  if (screenVideoFirstFrameRendered && !screenNativeControlActive) return "Video is live. Waiting for touch controls\u2026";
  return "Connecting to your device\u2026";
}

function shouldShowScreenStatusOverlay() {
  if (!controlsOpen || !screenStatusMessage || screenStatusKind === "closed") return false;
  if (["error", "unsupported", "stopped"].includes(screenStatusKind)) return true;
  return !screenVideoFirstFrameRendered || !screenNativeControlActive;
}

function screenStatusLabel() {
  return ["starting", "waiting", "streaming", "unsupported", "error", "stopped"].includes(screenStatusKind) ? screenStatusKind : "closed";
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
  if (canvas && canvas.width > 0 && canvas.height > 0 && screenVideoPictureSize) return screenVideoPictureSize;
  if (screenDimensions && screenDimensions.width > 0 && screenDimensions.height > 0) return screenDimensions;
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
  if (!controlsOpen) return;
  if (event.pointerType === "mouse" && event.button !== 0) return;
  if (!screenNativeControlActive) {
    setScreenTouchStatus(
      screenScrcpyControlConnected && !screenScrcpyVideoGeometryReady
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
  screenNativePendingMove = null;
  screenInteraction = { pointerId: event.pointerId, x: point.x, y: point.y };
  const viewer = document.getElementById("screen-viewer");
  if (viewer) viewer.classList.add("touch-active");
  placeScreenMarker(point);
  sendScreenNativeTouch("down", point.x, point.y);
  setScreenTouchStatus(`Native touch down at (${point.x}, ${point.y})`);
  event.preventDefault();
}

function handleScreenPointerMove(event) {
  const interaction = screenInteraction;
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
  const interaction = screenInteraction;
  if (!interaction || interaction.pointerId !== event.pointerId) return;
  const point = mapScreenPosition(event.clientX, event.clientY, true);
  if (point) {
    interaction.x = point.x;
    interaction.y = point.y;
    placeScreenMarker(point);
  }
  screenInteraction = null;
  endScreenInteractionLocally();
  await flushScreenNativeMove();
  if (interaction.cancelled) return;
  sendScreenNativeTouch("up", interaction.x, interaction.y);
  setScreenTouchStatus(`Native touch up at (${interaction.x}, ${interaction.y})`);
}

// Ends the touch in progress; answers the queued cancel's promise, or null without a touch.
function cancelScreenInteraction(sendCancel = true) {
  const interaction = screenInteraction;
  if (!interaction) return null;
  screenInteraction = null;
  interaction.cancelled = true;
  endScreenInteractionLocally();
  screenNativePendingMove = null;
  if (!sendCancel) return null;
  return sendScreenNativeTouch("cancel", interaction.x, interaction.y);
}

// ---- sending -----------------------------------------------------------------------------------

function sendScreenNativeTouch(action, x, y) {
  const refuse = (error) => Promise.resolve({ ok: false, error });
  if (!screenNativeControlActive) return refuse("Native control is not active");
  if (!screenDimensions) return refuse("scrcpy video size is not ready");
  const picture = screenPictureSize();
  if (!picture) return refuse("Screen dimensions unavailable");
  if (picture.width > SCREEN_CONTROL_MAX_SIDE || picture.height > SCREEN_CONTROL_MAX_SIDE) {
    return refuse("Screen dimensions exceed scrcpy control protocol limit");
  }
  const request = { eventType: "touch", action, x, y, width: picture.width, height: picture.height };
  const generation = screenVideoSessionGeneration;
  return enqueueScreenNativeControl(() => transport.sendScreenControl(request)).then((answer) => {
    if (answer && !answer.ok && !answer.cancelled && !answer.thrown && generation === screenVideoSessionGeneration) {
      handleNativeControlFailure(answer, "Native touch failed");
    }
    return answer;
  });
}

function queueScreenNativeMove(x, y) {
  screenNativePendingMove = { x, y };
  if (!screenNativeMoveInFlight) flushScreenNativeMove();
}

let screenNativeMoveLoop = Promise.resolve();

function flushScreenNativeMove() {
  if (screenNativeMoveInFlight) return screenNativeMoveLoop;
  screenNativeMoveInFlight = true;
  screenNativeMoveLoop = (async () => {
    try {
      while (screenNativePendingMove && screenNativeControlActive) {
        const move = screenNativePendingMove;
        screenNativePendingMove = null;
        await sendScreenNativeTouch("move", move.x, move.y);
      }
    } finally {
      screenNativeMoveInFlight = false;
    }
  })();
  return screenNativeMoveLoop;
}

function resetScreenNativeControlQueue() {
  screenNativePendingMove = null;
  screenNativeControlQueue = Promise.resolve();
}

function enqueueScreenNativeControl(task) {
  const generation = screenVideoSessionGeneration;
  const run = async () => {
    if (generation !== screenVideoSessionGeneration) return { ok: false, cancelled: true, error: "Screen session changed" };
    try {
      return await task();
    } catch (error) {
      if (generation !== screenVideoSessionGeneration) return { ok: false, cancelled: true, error: "Screen session changed" };
      const text = error && (error.message || (typeof error === "string" ? error : "")) ? invokeErrorText(error) : "Native control request failed";
      const answer = { ok: false, native: true, error: text };
      handleNativeControlFailure(answer, "Native control request failed");
      return Object.assign(answer, { thrown: true });
    }
  };
  const next = screenNativeControlQueue.then(run, run);
  screenNativeControlQueue = next.then(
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
    screenScrcpyControlConnected = false;
    setScreenTouchStatus(message, "waiting");
    if (controlsOpen && screenStreamActive) startScreenStreamStatusProbe();
    return;
  }
  console.warn("scrcpy native control failed:", message);
  setScreenTouchStatus(message, screenVideoFirstFrameRendered ? "streaming" : "waiting");
}

async function sendScreenKey(keycode) {
  if (screenInputBusy) return;
  const label = String(keycode || "").replace(/^KEYCODE_/, "").replace(/_/g, " ");
  if (!screenNativeControlActive) {
    setScreenTouchStatus("scrcpy native control is not ready", "waiting");
    return;
  }
  screenInputBusy = true;
  const generation = screenVideoSessionGeneration;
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
    if (answer && !answer.thrown && generation === screenVideoSessionGeneration) handleNativeControlFailure(answer, "Native key failed");
    const text = answer && answer.thrown ? "scrcpy key request failed" : (answer && answer.error) || "scrcpy key event failed";
    addLogEntry(text, "event-engine");
    setScreenTouchStatus(text, screenNativeControlActive ? "streaming" : "waiting");
  } finally {
    screenInputBusy = false;
  }
}

// ---- setup evidence ------------------------------------------------------------------------

async function markScreenViewerTestPassed(status) {
  if (!screenVideoFirstFrameRendered || deviceSelectionSaving) return;
  const contextKey = setupContextKey();
  const revision = setupViewerRevision;
  const generation = screenVideoSessionGeneration;
  let serial = String((settingsSnapshot && settingsSnapshot.adb_device) || "").trim();
  if (!serial) {
    try {
      const record = await readDeviceStatus();
      serial = record && record.selected_device ? String(record.selected_device) : "";
    } catch (error) {
      addLogEntry(`Setup viewer device check failed: ${invokeErrorText(error)}`, "event-engine");
      return;
    }
  }
  if (!serial || contextKey !== setupContextKey() || revision !== setupViewerRevision || generation !== screenVideoSessionGeneration) return;
  const before = setupViewerEvidence;
  setupViewerEvidence = { contextKey, serial, width: status.videoWidth, height: status.videoHeight };
  screenViewerTestPassed = true;
  if (!before || before.contextKey !== contextKey || before.serial !== serial) {
    renderOnboardingIfActive();
    renderSupportDiagnostics();
  }
}

UI_ACTIONS.click["toggle-controls"] = () => toggleControls();
UI_ACTIONS.click["send-screen-key"] = (el) => sendScreenKey(el.getAttribute("data-keycode"));
