// The live screen's stream: start and stop, the channel's status messages and video
// packets, acknowledgements, the status poll and the viewer's statistics.

let screenStreamStarting = false;
let screenStreamActive = false;
let screenStreamLastError = null;
let screenStreamByteCount = 0;
let screenStreamLastStatusAt = 0;
let screenStreamStatusTimer = null;
let screenStreamStopPromise = null;
let screenScrcpyControlConnected = false;
let screenScrcpyVideoGeometryReady = false;
let screenScrcpyVideoCodec = null;
let screenDimensions = null;
let screenNativeControlActive = false;
let screenVideoSessionGeneration = 0;
let screenVideoAck = null;
let screenVideoAckTimer = null;
let screenVideoAckCount = 0;
let screenVideoAckError = null;
// Diagnostics of the running stream.
let screenStreamTransportDrops = 0;
let screenStreamPaintFps = 0;
let screenStreamMbps = 0;
let screenStreamStatsWindowAt = 0;
let screenStreamStatsWindowFrames = 0;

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
  const codec = screenScrcpyVideoCodec || "video";
  if (screenDimensions && screenDimensions.width && screenDimensions.height) {
    return `scrcpy ${codec} stream ${screenDimensions.width}x${screenDimensions.height}`;
  }
  return `scrcpy ${codec} stream`;
}

function setScreenNativeControl(on) {
  screenNativeControlActive = !!on;
}

function resetScreenSurface() {
  const canvas = document.getElementById("screen-canvas");
  if (canvas) {
    canvas.width = 0;
    canvas.height = 0;
  }
  screenVideoPictureSize = null;
  screenDimensions = null;
  screenScrcpyVideoGeometryReady = false;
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
  if (screenVideoAck && screenVideoAck.streamId !== streamId) screenVideoAckCount = 0;
  screenVideoAck = { streamId, sequence };
  screenVideoAckCount += 1;
  if (screenVideoAckCount >= SCREEN_VIDEO_ACK_BATCH) {
    flushScreenVideoAck();
  } else if (screenVideoAckTimer === null) {
    screenVideoAckTimer = setTimeout(flushScreenVideoAck, SCREEN_VIDEO_ACK_DELAY_MS);
  }
}

function cancelScreenVideoAck() {
  if (screenVideoAckTimer !== null) clearTimeout(screenVideoAckTimer);
  screenVideoAckTimer = null;
  screenVideoAck = null;
  screenVideoAckCount = 0;
}

function flushScreenVideoAck() {
  if (screenVideoAckTimer !== null) clearTimeout(screenVideoAckTimer);
  screenVideoAckTimer = null;
  const ack = screenVideoAck;
  screenVideoAck = null;
  screenVideoAckCount = 0;
  if (!ack) return;
  const generation = screenVideoSessionGeneration;
  Promise.resolve()
    .then(() => {
      if (typeof transport.acknowledgeScreenVideo !== "function") throw new Error("Video acknowledgment API unavailable");
      return transport.acknowledgeScreenVideo(ack.streamId, ack.sequence);
    })
    .then(
      () => {
        if (generation === screenVideoSessionGeneration) screenVideoAckError = null;
      },
      (error) => {
        if (generation !== screenVideoSessionGeneration) return;
        const text = invokeErrorText(error);
        if (text === screenVideoAckError) return;
        screenVideoAckError = text;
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
      screenStreamActive = true;
      screenScrcpyControlConnected = hasScrcpyControl(data);
      setScreenNativeControl(false);
      setScreenTouchStatus("scrcpy connected; waiting for video");
      break;
    case "videoCodec": {
      const width = Number(data.width) || 0;
      const height = Number(data.height) || 0;
      if (!width || !height) break;
      screenDimensions = { width, height };
      screenScrcpyVideoGeometryReady = true;
      screenScrcpyVideoCodec = data.codec || "video";
      setScreenNativeControl(screenScrcpyControlConnected);
      if (screenScrcpyVideoCodec !== "h264") {
        setScreenTouchStatus(`scrcpy ${screenScrcpyVideoCodec} stream is not supported by this viewer yet`);
      } else {
        setScreenTouchStatus(
          `scrcpy ${screenScrcpyVideoCodec} stream ${width}x${height}` +
            (screenNativeControlActive ? "; native touch ready" : "") +
            "; waiting for first frame",
        );
      }
      break;
    }
    case "firstFrame":
      screenStreamActive = true;
      screenStreamByteCount = Number(data.bytesRead) || 0;
      setScreenNativeControl(screenScrcpyControlConnected && screenScrcpyVideoGeometryReady);
      addLogEntry("scrcpy stream receiving H.264 video", "event-engine");
      setScreenTouchStatus(
        "scrcpy stream receiving video" +
          (screenNativeControlActive ? "; native touch ready" : "") +
          ` (${formatBytes(screenStreamByteCount)} in ${Number(data.elapsedMs) || 0}ms)`,
      );
      break;
    case "stats":
      screenStreamActive = true;
      if (Number(data.bytesRead)) screenStreamByteCount = Number(data.bytesRead);
      renderScreenStreamStats(data);
      break;
    case "error":
      screenStreamLastError = data.error || "unknown error";
      screenStreamActive = false;
      setScreenNativeControl(false);
      screenScrcpyControlConnected = false;
      stopScreenStreamStatusProbe();
      setScreenTouchStatus(`scrcpy stream error: ${screenStreamLastError}`);
      break;
    case "stopped":
      screenStreamActive = false;
      setScreenNativeControl(false);
      screenScrcpyControlConnected = false;
      stopScreenStreamStatusProbe();
      if (controlsOpen) setScreenTouchStatus("scrcpy stream stopped");
      break;
    default:
      break;
  }
}

// ---- start and stop ------------------------------------------------------------------------

function resetScreenStreamCounters() {
  screenStreamTransportDrops = 0;
  screenVideoDisplayDrops = 0;
  screenVideoOverloadResets = 0;
  screenStreamPaintFps = 0;
  screenStreamMbps = 0;
  screenVideoAckError = null;
  screenStreamStatsWindowAt = monotonicMs();
  screenStreamStatsWindowFrames = 0;
  screenStreamLastError = null;
  screenStreamByteCount = 0;
  screenStreamLastStatusAt = 0;
}

async function startScreenStreamProbe() {
  if (!controlsOpen || deviceSelectionSaving || screenStreamStarting || screenStreamActive) return;
  screenStreamStarting = true;
  screenVideoSessionGeneration += 1;
  const generation = screenVideoSessionGeneration;
  const current = () => controlsOpen && generation === screenVideoSessionGeneration;
  resetScreenVideoDecoder({ clearConfig: true });
  resetScreenVideoDecoderState();
  resetScreenStreamCounters();
  screenScrcpyControlConnected = false;
  screenScrcpyVideoGeometryReady = false;
  screenScrcpyVideoCodec = null;
  let errorArrived = false;
  try {
    setScreenTouchStatus("Starting scrcpy stream...");
    startScreenStreamStatusProbe();
    if (screenStreamStopPromise) {
      setScreenTouchStatus("Waiting for previous scrcpy stream to close...");
      try {
        await screenStreamStopPromise;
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
      if (generation !== screenVideoSessionGeneration) return;
      console.warn("scrcpy stream start failed:", error);
      screenStreamActive = false;
      setScreenNativeControl(false);
      if (controlsOpen) setScreenTouchStatus(`scrcpy stream start failed: ${invokeErrorText(error)}`);
      return;
    }
    if (!current()) return;
    const record = answer && typeof answer === "object" ? answer : {};
    if (errorArrived) {
      screenStreamActive = false;
      setScreenNativeControl(false);
      setScreenTouchStatus(`scrcpy stream error: ${screenStreamLastError}`);
    } else if (record.error) {
      screenStreamActive = false;
      setScreenNativeControl(false);
      setScreenTouchStatus(`scrcpy stream failed: ${record.error}`);
    } else if (record.ok === true && record.running === true) {
      screenStreamActive = true;
      screenScrcpyControlConnected = screenScrcpyControlConnected || hasScrcpyControl(record);
      applyScreenStreamStatus(record, { quiet: true });
      if (!screenDimensions && !screenStreamByteCount) setScreenTouchStatus("scrcpy connected; waiting for video metadata");
    } else {
      screenStreamActive = false;
      setScreenNativeControl(false);
      setScreenTouchStatus(`scrcpy stream failed: ${record.error || "scrcpy stream unavailable"}`);
    }
  } finally {
    if (generation === screenVideoSessionGeneration) screenStreamStarting = false;
  }
}

function stopScreenStreamProbe() {
  screenVideoSessionGeneration += 1;
  clearScreenVideoInputQueue();
  cancelScreenVideoAck();
  screenStreamStarting = false;
  screenStreamActive = false;
  screenStreamLastError = null;
  setScreenNativeControl(false);
  screenStreamByteCount = 0;
  screenStreamLastStatusAt = 0;
  stopScreenStreamStatusProbe();
  screenScrcpyControlConnected = false;
  screenScrcpyVideoGeometryReady = false;
  screenScrcpyVideoCodec = null;
  resetScreenNativeControlQueue();
  resetScreenVideoDecoder({ clearConfig: true });
  const request = Promise.resolve()
    .then(() => transport.stopScreenStream())
    .catch((error) => console.warn("scrcpy stream stop failed:", error));
  screenStreamStopPromise = request;
  return request.then((answer) => {
    if (screenStreamStopPromise === request) screenStreamStopPromise = null;
    return answer;
  });
}

// ---- status poll -------------------------------------------------------------------------

function startScreenStreamStatusProbe() {
  stopScreenStreamStatusProbe();
  screenStreamStatusTimer = setInterval(refreshScreenStreamStatus, SCREEN_STREAM_POLL_MS);
}

function stopScreenStreamStatusProbe() {
  if (screenStreamStatusTimer !== null) clearInterval(screenStreamStatusTimer);
  screenStreamStatusTimer = null;
}

async function refreshScreenStreamStatus() {
  const live = screenVideoFirstFrameRendered && screenNativeControlActive;
  if (!controlsOpen || live) {
    if (live) stopScreenStreamStatusProbe();
    return;
  }
  if (typeof transport.getScreenStreamStatus !== "function") return;
  try {
    const record = await transport.getScreenStreamStatus();
    if (record && typeof record === "object" && controlsOpen) applyScreenStreamStatus(record);
  } catch (error) {
    console.warn("scrcpy stream status poll failed:", error);
  }
}

function applyScreenStreamStatus(record, options = {}) {
  if (!record || typeof record !== "object") return;
  if (record.error) {
    screenStreamLastError = record.error;
    setScreenTouchStatus(`scrcpy stream error: ${record.error}`);
    return;
  }
  if (record.running === false) {
    screenScrcpyControlConnected = false;
    setScreenNativeControl(false);
    if (!options.quiet && controlsOpen) setScreenTouchStatus("scrcpy stream stopped", "stopped");
    return;
  }
  screenScrcpyControlConnected = screenScrcpyControlConnected || hasScrcpyControl(record);
  if (record.videoCodec) screenScrcpyVideoCodec = record.videoCodec;
  const width = Number(record.videoWidth) || 0;
  const height = Number(record.videoHeight) || 0;
  if (width && height) {
    screenDimensions = { width, height };
    screenScrcpyVideoGeometryReady = true;
  }
  setScreenNativeControl(screenScrcpyControlConnected && screenScrcpyVideoGeometryReady);
  if (options.quiet || screenVideoFirstFrameRendered) {
    syncScreenControls();
    return;
  }
  if (Number(record.frames) > 0) {
    setScreenTouchStatus(screenVideoWaitingLabel(Number(record.frames), Number(record.bytesPerSecond) || 0));
  } else if (screenDimensions) {
    setScreenTouchStatus(screenStreamLabel() + (screenNativeControlActive ? "; native touch ready" : "") + "; waiting for first media frame");
  } else if (record.lastServerLog) {
    setScreenTouchStatus(`scrcpy server: ${record.lastServerLog}`);
  } else if (record.running) {
    setScreenTouchStatus("scrcpy connected; waiting for video metadata");
  }
}

function renderScreenStreamStats(data) {
  const now = monotonicMs();
  if (screenStreamLastStatusAt && now - screenStreamLastStatusAt < SCREEN_STREAM_STATS_MIN_MS) return;
  screenStreamLastStatusAt = now;
  const bytes = Number(data.bytesRead) || screenStreamByteCount;
  const rate = Number(data.bytesPerSecond) || 0;
  const elapsed = (now - screenStreamStatsWindowAt) / 1000;
  if (elapsed > 0) {
    screenStreamPaintFps = (screenVideoFrameCount - screenStreamStatsWindowFrames) / elapsed;
    screenStreamStatsWindowAt = now;
    screenStreamStatsWindowFrames = screenVideoFrameCount;
  }
  screenStreamMbps = (rate * 8) / 1000000;
  screenStreamTransportDrops = Number(data.droppedFrames) || 0;
  syncScreenControls();
  if (screenVideoFirstFrameRendered) return;
  if (Number(data.frames) > 0) {
    setScreenTouchStatus(screenVideoWaitingLabel(Number(data.frames), rate));
  } else if (screenDimensions) {
    setScreenTouchStatus(screenStreamLabel() + (screenNativeControlActive ? "; native touch ready" : "") + "; waiting for media frame");
  } else {
    setScreenTouchStatus(`scrcpy stream ${formatBytes(rate)}/s (${formatBytes(bytes)} total)`);
  }
}
