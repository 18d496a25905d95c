// The live screen's stream: start and stop, the channel's status messages and video
// packets, acknowledgements, the status poll and the viewer's statistics.

const streamState = {
  starting: false,
  active: false,
  lastError: null,
  // What the device link said is wrong with the phone when the phone's end closed the stream
  // or refused its start.
  deviceProblem: null,
  // The phone's problem came with the start's own answer: the live screen never began.
  startRefused: false,
  byteCount: 0,
  lastStatusAt: 0,
  statusTimer: null,
  stopPromise: null,
  scrcpyControlConnected: false,
  scrcpyVideoGeometryReady: false,
  scrcpyVideoCodec: null,
  dimensions: null,
  nativeControlActive: false,
  videoSessionGeneration: 0,
  // The server file a failed start pushed ({path, archive}) and the server version it needs.
  serverFile: null,
  serverVersion: null,
  videoAck: null,
  videoAckTimer: null,
  videoAckCount: 0,
  videoAckError: null,
  // Diagnostics of the running stream.
  transportDrops: 0,
  paintFps: 0,
  mbps: 0,
  statsWindowAt: 0,
  statsWindowFrames: 0,
};

const SCREEN_STREAM_POLL_MS = 1500;
const SCREEN_VIDEO_ACK_BATCH = 4;
const SCREEN_VIDEO_ACK_DELAY_MS = 40;
const SCREEN_STREAM_STATS_MIN_MS = 1200;
const SCREEN_VIDEO_HEADER_BYTES = 32;
const SCREEN_VIDEO_MAGIC = [0x51, 0x58, 0x56, 0x31]; // "QXV1"

function monotonicMs() {
  return typeof performance !== "undefined" && performance.now ? performance.now() : Date.now();
}

function hasScrcpyControl(record) {
  return !!record && (record.control === true || record.controlConnected === true || record.control_connected === true);
}

function screenStreamLabel() {
  const codec = streamState.scrcpyVideoCodec || "video";
  if (streamState.dimensions && streamState.dimensions.width && streamState.dimensions.height) {
    return `scrcpy ${codec} stream ${streamState.dimensions.width}x${streamState.dimensions.height}`;
  }
  return `scrcpy ${codec} stream`;
}

function setScreenNativeControl(on) {
  streamState.nativeControlActive = !!on;
}

function resetScreenSurface() {
  const canvas = document.getElementById("screen-canvas");
  if (canvas) {
    canvas.width = 0;
    canvas.height = 0;
  }
  videoState.pictureSize = null;
  streamState.dimensions = null;
  streamState.scrcpyVideoGeometryReady = false;
  clearActiveScreenMedia();
}

// ---- packets ---------------------------------------------------------------------------

function packetBytes(message) {
  if (message instanceof Uint8Array) return message;
  if (ArrayBuffer.isView(message)) return new Uint8Array(message.buffer, message.byteOffset, message.byteLength);
  return new Uint8Array(message);
}

function isByteMessage(message) {
  return message instanceof ArrayBuffer || ArrayBuffer.isView(message) || (message && message.constructor && message.constructor.name === "ArrayBuffer");
}

// The header's 64-bit fields as numbers; null above what a double holds exactly.
function readSafeUint64(view, offset) {
  const high = view.getUint32(offset);
  const low = view.getUint32(offset + 4);
  if (high > 0x1fffff) return null;
  return high * 4294967296 + low;
}

function parseScreenVideoPacket(message) {
  const bytes = packetBytes(message);
  if (bytes.length < SCREEN_VIDEO_HEADER_BYTES + 1 || SCREEN_VIDEO_MAGIC.some((b, i) => bytes[i] !== b)) {
    throw new Error("Invalid video header");
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const flags = bytes[4];
  const length = view.getUint32(28);
  if (length !== bytes.length - SCREEN_VIDEO_HEADER_BYTES || (flags & 0xfc) !== 0) {
    throw new Error("Invalid video payload");
  }
  const ptsUs = readSafeUint64(view, 8);
  const sequence = readSafeUint64(view, 16);
  if (ptsUs === null || sequence === null) throw new Error("Invalid video timestamp or sequence");
  return {
    data: bytes.subarray(SCREEN_VIDEO_HEADER_BYTES),
    config: (flags & 1) !== 0,
    keyFrame: (flags & 2) !== 0,
    ptsUs,
    sequence,
    streamId: view.getUint32(24),
  };
}

// ---- acknowledgements --------------------------------------------------------------------

function acknowledgeScreenVideo(streamId, sequence) {
  if (streamState.videoAck && streamState.videoAck.streamId !== streamId) streamState.videoAckCount = 0;
  streamState.videoAck = { streamId, sequence };
  streamState.videoAckCount += 1;
  if (streamState.videoAckCount >= SCREEN_VIDEO_ACK_BATCH) {
    flushScreenVideoAck();
  } else if (streamState.videoAckTimer === null) {
    streamState.videoAckTimer = setTimeout(flushScreenVideoAck, SCREEN_VIDEO_ACK_DELAY_MS);
  }
}

function cancelScreenVideoAck() {
  if (streamState.videoAckTimer !== null) clearTimeout(streamState.videoAckTimer);
  streamState.videoAckTimer = null;
  streamState.videoAck = null;
  streamState.videoAckCount = 0;
}

function flushScreenVideoAck() {
  if (streamState.videoAckTimer !== null) clearTimeout(streamState.videoAckTimer);
  streamState.videoAckTimer = null;
  const ack = streamState.videoAck;
  streamState.videoAck = null;
  streamState.videoAckCount = 0;
  if (!ack) return;
  const generation = streamState.videoSessionGeneration;
  Promise.resolve()
    .then(() => {
      if (typeof transport.acknowledgeScreenVideo !== "function") throw new Error("Video acknowledgment API unavailable");
      return transport.acknowledgeScreenVideo(ack.streamId, ack.sequence);
    })
    .then(
      () => {
        if (generation === streamState.videoSessionGeneration) streamState.videoAckError = null;
      },
      (error) => {
        if (generation !== streamState.videoSessionGeneration) return;
        const text = invokeErrorText(error);
        if (text === streamState.videoAckError) return;
        streamState.videoAckError = text;
        console.warn("scrcpy video acknowledgement failed:", text);
        setScreenTouchStatus(`Video delivery failed: ${text}`);
      },
    );
}

// ---- channel messages --------------------------------------------------------------------

function handleScreenStreamEvent(message) {
  if (message === null || message === undefined || message === "") return;
  if (isByteMessage(message)) {
    let packet;
    try {
      packet = parseScreenVideoPacket(message);
    } catch (error) {
      setScreenTouchStatus(`Invalid video packet: ${invokeErrorText(error)}`);
      return;
    }
    acknowledgeScreenVideo(packet.streamId, packet.sequence);
    queueScreenVideoFrame(packet);
    return;
  }
  let record = message;
  if (typeof record === "string") {
    try {
      record = JSON.parse(record);
    } catch (_) {
      return;
    }
  }
  if (!record || typeof record !== "object") return;
  const data = record.data && typeof record.data === "object" ? record.data : {};
  switch (record.event) {
    case "starting":
      setScreenTouchStatus(`Starting scrcpy ${data.version === undefined || data.version === null ? "" : data.version}`);
      break;
    case "started":
      streamState.active = true;
      streamState.scrcpyControlConnected = hasScrcpyControl(data);
      setScreenNativeControl(false);
      setScreenTouchStatus("scrcpy connected; waiting for video");
      break;
    case "videoCodec": {
      const width = Number(data.width) || 0;
      const height = Number(data.height) || 0;
      if (!width || !height) break;
      streamState.dimensions = { width, height };
      streamState.scrcpyVideoGeometryReady = true;
      streamState.scrcpyVideoCodec = data.codec || "video";
      setScreenNativeControl(streamState.scrcpyControlConnected);
      if (streamState.scrcpyVideoCodec !== "h264") {
        setScreenTouchStatus(`scrcpy ${streamState.scrcpyVideoCodec} stream is not supported by this viewer yet`);
      } else {
        setScreenTouchStatus(
          `scrcpy ${streamState.scrcpyVideoCodec} stream ${width}x${height}` +
            (streamState.nativeControlActive ? "; native touch ready" : "") +
            "; waiting for first frame",
        );
      }
      break;
    }
    case "firstFrame":
      streamState.active = true;
      streamState.byteCount = Number(data.bytesRead) || 0;
      setScreenNativeControl(streamState.scrcpyControlConnected && streamState.scrcpyVideoGeometryReady);
      addLogEntry("scrcpy stream receiving H.264 video", "event-engine");
      setScreenTouchStatus(
        "scrcpy stream receiving video" +
          (streamState.nativeControlActive ? "; native touch ready" : "") +
          ` (${formatBytes(streamState.byteCount)} in ${Number(data.elapsedMs) || 0}ms)`,
      );
      break;
    case "stats":
      streamState.active = true;
      if (Number(data.bytesRead)) streamState.byteCount = Number(data.bytesRead);
      renderScreenStreamStats(data);
      break;
    case "error":
      streamState.lastError = data.error || "unknown error";
      streamState.deviceProblem = streamDeviceProblem(data);
      streamState.active = false;
      setScreenNativeControl(false);
      streamState.scrcpyControlConnected = false;
      stopScreenStreamStatusProbe();
      setScreenTouchStatus(`scrcpy stream error: ${streamState.lastError}`, "error");
      break;
    case "stopped":
      streamState.active = false;
      setScreenNativeControl(false);
      streamState.scrcpyControlConnected = false;
      stopScreenStreamStatusProbe();
      if (controlsState.open) setScreenTouchStatus("scrcpy stream stopped");
      break;
    default:
      break;
  }
}

// The phone's problem a stream error carries, or null while the phone was fine.
function streamDeviceProblem(record) {
  return record && typeof record.deviceProblem === "string" && record.deviceProblem ? record.deviceProblem : null;
}

// ---- start and stop ------------------------------------------------------------------------

function resetScreenStreamCounters() {
  streamState.transportDrops = 0;
  videoState.displayDrops = 0;
  videoState.overloadResets = 0;
  streamState.paintFps = 0;
  streamState.mbps = 0;
  streamState.videoAckError = null;
  streamState.statsWindowAt = monotonicMs();
  streamState.statsWindowFrames = 0;
  streamState.lastError = null;
  streamState.deviceProblem = null;
  streamState.startRefused = false;
  streamState.byteCount = 0;
  streamState.lastStatusAt = 0;
}

async function startScreenStreamProbe() {
  if (!controlsState.open || settingsState.deviceSelectionSaving || streamState.starting || streamState.active) return;
  streamState.starting = true;
  streamState.videoSessionGeneration += 1;
  const generation = streamState.videoSessionGeneration;
  const current = () => controlsState.open && generation === streamState.videoSessionGeneration;
  resetScreenVideoDecoder({ clearConfig: true });
  resetScreenVideoDecoderState();
  resetScreenStreamCounters();
  streamState.scrcpyControlConnected = false;
  streamState.scrcpyVideoGeometryReady = false;
  streamState.scrcpyVideoCodec = null;
  streamState.serverFile = null;
  let errorArrived = false;
  try {
    setScreenTouchStatus("Starting scrcpy stream...");
    startScreenStreamStatusProbe();
    if (streamState.stopPromise) {
      setScreenTouchStatus("Waiting for previous scrcpy stream to close...");
      try {
        await streamState.stopPromise;
      } catch (_) {
        // the stop reports its own failure
      }
      if (!current()) return;
    }
    let answer;
    try {
      answer = await transport.startScreenStream({
        onEvent: (message) => {
          if (!current()) return;
          if (message && typeof message === "object" && message.event === "error") errorArrived = true;
          handleScreenStreamEvent(message);
        },
      });
    } catch (error) {
      if (generation !== streamState.videoSessionGeneration) return;
      console.warn("scrcpy stream start failed:", error);
      streamState.active = false;
      setScreenNativeControl(false);
      if (controlsState.open) setScreenTouchStatus(`scrcpy stream start failed: ${invokeErrorText(error)}`, "error");
      return;
    }
    if (!current()) return;
    const record = answer && typeof answer === "object" ? answer : {};
    // Read before the failure is shown: the notice tells a damaged server file by them.
    if (typeof record.version === "string" && record.version) streamState.serverVersion = record.version;
    streamState.serverFile = record.ok === false && record.serverFile && typeof record.serverFile === "object" ? record.serverFile : null;
    if (errorArrived) {
      streamState.active = false;
      setScreenNativeControl(false);
      setScreenTouchStatus(`scrcpy stream error: ${streamState.lastError}`, "error");
    } else if (record.error) {
      streamState.active = false;
      setScreenNativeControl(false);
      streamState.deviceProblem = streamDeviceProblem(record);
      streamState.startRefused = !!streamState.deviceProblem;
      setScreenTouchStatus(`scrcpy stream failed: ${record.error}`, "error");
    } else if (record.ok === true && record.running === true) {
      streamState.active = true;
      streamState.scrcpyControlConnected = streamState.scrcpyControlConnected || hasScrcpyControl(record);
      applyScreenStreamStatus(record, { quiet: true });
      if (!streamState.dimensions && !streamState.byteCount) setScreenTouchStatus("scrcpy connected; waiting for video metadata");
    } else {
      streamState.active = false;
      setScreenNativeControl(false);
      setScreenTouchStatus(`scrcpy stream failed: ${record.error || "scrcpy stream unavailable"}`, "error");
    }
  } finally {
    if (generation === streamState.videoSessionGeneration) streamState.starting = false;
  }
}

function stopScreenStreamProbe() {
  streamState.videoSessionGeneration += 1;
  clearScreenVideoInputQueue();
  cancelScreenVideoAck();
  streamState.starting = false;
  streamState.active = false;
  streamState.lastError = null;
  streamState.deviceProblem = null;
  streamState.startRefused = false;
  setScreenNativeControl(false);
  streamState.byteCount = 0;
  streamState.lastStatusAt = 0;
  stopScreenStreamStatusProbe();
  streamState.scrcpyControlConnected = false;
  streamState.scrcpyVideoGeometryReady = false;
  streamState.scrcpyVideoCodec = null;
  resetScreenNativeControlQueue();
  resetScreenVideoDecoder({ clearConfig: true });
  const request = Promise.resolve()
    .then(() => transport.stopScreenStream())
    .catch((error) => console.warn("scrcpy stream stop failed:", error));
  streamState.stopPromise = request;
  return request.then((answer) => {
    if (streamState.stopPromise === request) streamState.stopPromise = null;
    return answer;
  });
}

// ---- status poll -------------------------------------------------------------------------

function startScreenStreamStatusProbe() {
  stopScreenStreamStatusProbe();
  streamState.statusTimer = setInterval(refreshScreenStreamStatus, SCREEN_STREAM_POLL_MS);
}

function stopScreenStreamStatusProbe() {
  if (streamState.statusTimer !== null) clearInterval(streamState.statusTimer);
  streamState.statusTimer = null;
}

async function refreshScreenStreamStatus() {
  const live = videoState.firstFrameRendered && streamState.nativeControlActive;
  if (!controlsState.open || live) {
    if (live) stopScreenStreamStatusProbe();
    return;
  }
  if (typeof transport.getScreenStreamStatus !== "function") return;
  const asked = streamState.statusTimer;
  const generation = streamState.videoSessionGeneration;
  try {
    const record = await transport.getScreenStreamStatus();
    // The probe stopped (the stream's end, a stop, a live picture) or a new start began while
    // this answer was on its way: it is stale, and a late "running" would hide the end for good.
    if (streamState.statusTimer !== asked || generation !== streamState.videoSessionGeneration) return;
    if (record && typeof record === "object" && controlsState.open) applyScreenStreamStatus(record);
  } catch (error) {
    console.warn("scrcpy stream status poll failed:", error);
  }
}

function applyScreenStreamStatus(record, options = {}) {
  if (!record || typeof record !== "object") return;
  if (typeof record.version === "string" && record.version) streamState.serverVersion = record.version;
  if (record.error) {
    if (record.serverFile && typeof record.serverFile === "object") streamState.serverFile = record.serverFile;
    streamState.lastError = record.error;
    streamState.deviceProblem = streamDeviceProblem(record);
    setScreenTouchStatus(`scrcpy stream error: ${record.error}`, "error");
    return;
  }
  if (record.running === false) {
    streamState.scrcpyControlConnected = false;
    setScreenNativeControl(false);
    if (!options.quiet && controlsState.open) setScreenTouchStatus("scrcpy stream stopped", "stopped");
    return;
  }
  streamState.scrcpyControlConnected = streamState.scrcpyControlConnected || hasScrcpyControl(record);
  if (record.videoCodec) streamState.scrcpyVideoCodec = record.videoCodec;
  const width = Number(record.videoWidth) || 0;
  const height = Number(record.videoHeight) || 0;
  if (width && height) {
    streamState.dimensions = { width, height };
    streamState.scrcpyVideoGeometryReady = true;
  }
  setScreenNativeControl(streamState.scrcpyControlConnected && streamState.scrcpyVideoGeometryReady);
  if (options.quiet || videoState.firstFrameRendered) {
    syncScreenControls();
    return;
  }
  if (Number(record.frames) > 0) {
    setScreenTouchStatus(screenVideoWaitingLabel(Number(record.frames), Number(record.bytesPerSecond) || 0));
  } else if (streamState.dimensions) {
    setScreenTouchStatus(screenStreamLabel() + (streamState.nativeControlActive ? "; native touch ready" : "") + "; waiting for first media frame");
  } else if (record.lastServerLog) {
    setScreenTouchStatus(`scrcpy server: ${record.lastServerLog}`);
  } else if (record.running) {
    setScreenTouchStatus("scrcpy connected; waiting for video metadata");
  }
}

function renderScreenStreamStats(data) {
  const now = monotonicMs();
  if (streamState.lastStatusAt && now - streamState.lastStatusAt < SCREEN_STREAM_STATS_MIN_MS) return;
  streamState.lastStatusAt = now;
  const bytes = Number(data.bytesRead) || streamState.byteCount;
  const rate = Number(data.bytesPerSecond) || 0;
  const elapsed = (now - streamState.statsWindowAt) / 1000;
  if (elapsed > 0) {
    streamState.paintFps = (videoState.frameCount - streamState.statsWindowFrames) / elapsed;
    streamState.statsWindowAt = now;
    streamState.statsWindowFrames = videoState.frameCount;
  }
  streamState.mbps = (rate * 8) / 1000000;
  streamState.transportDrops = Number(data.droppedFrames) || 0;
  syncScreenControls();
  if (videoState.firstFrameRendered) return;
  if (Number(data.frames) > 0) {
    setScreenTouchStatus(screenVideoWaitingLabel(Number(data.frames), rate));
  } else if (streamState.dimensions) {
    setScreenTouchStatus(screenStreamLabel() + (streamState.nativeControlActive ? "; native touch ready" : "") + "; waiting for media frame");
  } else {
    setScreenTouchStatus(`scrcpy stream ${formatBytes(rate)}/s (${formatBytes(bytes)} total)`);
  }
}
