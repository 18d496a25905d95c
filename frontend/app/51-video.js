// The live screen's decoding: the packet queue, the web view's video decoder with its
// configurations and fallbacks, H.264 bitstream forms, timestamps and painting.

const SCREEN_VIDEO_MAX_INPUT_FRAMES = 32;
const SCREEN_VIDEO_MAX_INPUT_BYTES = 64 * 1024 * 1024;
const SCREEN_VIDEO_MAX_DECODE_QUEUE = 12;
const SCREEN_VIDEO_FALLBACK_INTERVAL_US = 16667;
const SCREEN_VIDEO_DEFAULT_CODEC = "avc1.42E01E";
// A picture's copy takes about a millisecond; one still open after this is abandoned, so a
// copy that never ends cannot hold the paint.
const SCREEN_VIDEO_COPY_LIMIT_MS = 1000;

const videoState = {
  decoder: null,
  decoderReady: null,
  decoderGeneration: 0,
  decoderState: "idle",
  decoderError: null,
  decoderConfigLabel: null,
  decoderBitstreamFormat: null,
  decoderFormatPreference: "avc",
  rejectedConfigs: new Set(),
  configChunk: null,
  lastKeyFrame: null,
  decoderNeedsKeyFrame: true,
  skippedDeltaFrames: 0,
  inputFrameCount: 0,
  keyFrameCount: 0,
  decodedChunkCount: 0,
  firstFrameRendered: false,
  frameCount: 0,
  fallbackTimestamp: 0,
  lastTimestamp: null,
  inputQueue: [],
  inputBytes: 0,
  queueDraining: false,
  pendingDisplay: null,
  animationFrame: null,
  canvasContext: null,
  canvasElement: null,
  displayDrops: 0,
  // The last painted picture's own size: the canvas may hold it smaller.
  pictureSize: null,
  // Decoder resets: the input queue's overflow and a decoder whose queue stood still.
  overloadResets: 0,
  // At the last overload of the decoder queue: the decoder generation and how many chunks had
  // left its queue, to tell a decoder that is behind from one that has stopped.
  overloadMark: null,
  // Pictures are painted from their planes (see the paint below); off after the first failure
  // of a picture's copy, when drawImage serves.
  paintPlanes: true,
  // One picture at a time is being read; the newest that arrives meanwhile waits for it.
  paintBusy: false,
  planeBytes: null,
  image: null,
  sampling: null,
};

// ---- H.264 bitstream -----------------------------------------------------------------------

function h264IsBareNal(bytes) {
  if (!bytes || bytes.length === 0) return false;
  const type = bytes[0] & 0x1f;
  return (bytes[0] & 0x80) === 0 && type >= 1 && type <= 12;
}

// Start codes are found through indexOf's native search for their 0x01 byte: a loop over
// every byte in script cost milliseconds a packet at the stream's 8 MB/s.
function h264HasStartCode(bytes) {
  for (let i = bytes.indexOf(1, 2); i !== -1; i = bytes.indexOf(1, i + 1)) {
    if (bytes[i - 1] === 0 && bytes[i - 2] === 0) return true;
  }
  return false;
}

// NAL unit ranges [start, end) of an Annex B buffer; empty units left out. A four-byte start
// code's leading zero belongs to the code, any zero before it to the unit before.
function h264AnnexBRanges(bytes) {
  const starts = [];
  for (let i = bytes.indexOf(1, 2); i !== -1; i = bytes.indexOf(1, i + 1)) {
    if (bytes[i - 1] !== 0 || bytes[i - 2] !== 0) continue;
    starts.push({ code: i >= 3 && bytes[i - 3] === 0 ? i - 3 : i - 2, unit: i + 1 });
  }
  const ranges = [];
  for (let k = 0; k < starts.length; k += 1) {
    const end = k + 1 < starts.length ? starts[k + 1].code : bytes.length;
    if (end > starts[k].unit) ranges.push([starts[k].unit, end]);
  }
  return ranges;
}

// Ranges of length-prefixed units: 4-, 2- then 1-byte lengths, the first that ends exactly
// at the buffer's end.
function h264LengthPrefixedRanges(bytes) {
  for (const size of [4, 2, 1]) {
    const ranges = [];
    let at = 0;
    let fits = true;
    while (at < bytes.length) {
      if (at + size > bytes.length) {
        fits = false;
        break;
      }
      let length = 0;
      for (let k = 0; k < size; k += 1) length = length * 256 + bytes[at + k];
      const start = at + size;
      if (length === 0 || start + length > bytes.length) {
        fits = false;
        break;
      }
      ranges.push([start, start + length]);
      at = start + length;
    }
    if (fits && ranges.length > 0 && at === bytes.length) return ranges;
  }
  return [];
}

function joinParts(parts) {
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const H264_START_CODE = new Uint8Array([0, 0, 0, 1]);

function h264ToAnnexB(bytes) {
  if (!bytes || bytes.length === 0 || h264HasStartCode(bytes)) return bytes;
  if (h264IsBareNal(bytes)) return joinParts([H264_START_CODE, bytes]);
  const ranges = h264LengthPrefixedRanges(bytes);
  if (!ranges.length) return bytes;
  return joinParts(ranges.flatMap(([s, e]) => [H264_START_CODE, bytes.subarray(s, e)]));
}

function lengthPrefixed(units) {
  if (!units.length) return new Uint8Array(0);
  return joinParts(
    units.flatMap((u) => {
      const len = new Uint8Array(4);
      new DataView(len.buffer).setUint32(0, u.length);
      return [len, u];
    }),
  );
}

function h264ToLengthPrefixed(bytes, dropParameterSets) {
  const keep = (unit) => !dropParameterSets || ((unit[0] & 0x1f) !== 7 && (unit[0] & 0x1f) !== 8);
  let units;
  if (h264HasStartCode(bytes)) {
    units = h264AnnexBRanges(bytes).map(([s, e]) => bytes.subarray(s, e));
  } else if (h264IsBareNal(bytes)) {
    units = [bytes];
  } else {
    units = h264LengthPrefixedRanges(bytes).map(([s, e]) => bytes.subarray(s, e));
  }
  return lengthPrefixed(units.filter(keep));
}

function h264FindNal(bytes, type) {
  if (!bytes || !bytes.length) return null;
  if (h264IsBareNal(bytes) && (bytes[0] & 0x1f) === type) return bytes;
  for (const [s, e] of h264AnnexBRanges(bytes)) if ((bytes[s] & 0x1f) === type) return bytes.subarray(s, e);
  for (const [s, e] of h264LengthPrefixedRanges(bytes)) if ((bytes[s] & 0x1f) === type) return bytes.subarray(s, e);
  return null;
}

function h264IsKeyFrame(bytes) {
  return h264FindNal(bytes, 5) !== null;
}

function h264HasParameterSets(bytes) {
  return h264FindNal(bytes, 7) !== null && h264FindNal(bytes, 8) !== null;
}

function hex2(value) {
  return value.toString(16).toUpperCase().padStart(2, "0");
}

function h264CodecString(config, sample) {
  for (const source of [config, sample]) {
    const sps = h264FindNal(source, 7);
    if (sps && sps.length >= 4) return `avc1.${hex2(sps[1])}${hex2(sps[2])}${hex2(sps[3])}`;
  }
  return SCREEN_VIDEO_DEFAULT_CODEC;
}

// The decoder configuration record from the parameter sets, or null without both.
function h264AvcDescription(config, sample) {
  for (const source of [config, sample]) {
    const sps = h264FindNal(source, 7);
    const pps = h264FindNal(source, 8);
    if (!sps || !pps) continue;
    if (sps.length < 4 || sps.length > 65535 || pps.length > 65535) return null;
    const out = new Uint8Array(11 + sps.length + pps.length);
    out.set([1, sps[1], sps[2], sps[3], 0xff, 0xe1, sps.length >> 8, sps.length & 0xff], 0);
    out.set(sps, 8);
    out.set([1, pps.length >> 8, pps.length & 0xff], 8 + sps.length);
    out.set(pps, 11 + sps.length);
    return out;
  }
  return null;
}

// ---- queue and drain ---------------------------------------------------------------------

function clearScreenVideoInputQueue() {
  videoState.inputQueue = [];
  videoState.inputBytes = 0;
}

// Every decoder value back to its start, as a new stream needs.
function resetScreenVideoDecoderState() {
  videoState.rejectedConfigs = new Set();
  videoState.decoderFormatPreference = "avc";
  videoState.decoderNeedsKeyFrame = true;
  videoState.skippedDeltaFrames = 0;
  videoState.inputFrameCount = 0;
  videoState.keyFrameCount = 0;
  videoState.decodedChunkCount = 0;
  videoState.firstFrameRendered = false;
  videoState.frameCount = 0;
  videoState.fallbackTimestamp = 0;
  videoState.lastTimestamp = null;
  videoState.displayDrops = 0;
  videoState.overloadResets = 0;
  videoState.overloadMark = null;
  clearScreenVideoInputQueue();
}

function queueScreenVideoFrame(frame) {
  if (!frame || !frame.data || frame.data.length === 0) return;
  const size = frame.data.length;
  if (videoState.inputQueue.length >= SCREEN_VIDEO_MAX_INPUT_FRAMES || videoState.inputBytes + size > SCREEN_VIDEO_MAX_INPUT_BYTES) {
    const configs = videoState.inputQueue.filter((f) => f.config);
    videoState.inputQueue = configs.length ? [configs[configs.length - 1]] : [];
    videoState.inputBytes = videoState.inputQueue.reduce((n, f) => n + f.data.length, 0);
    resetScreenVideoDecoder({ clearConfig: false });
    videoState.overloadResets += 1;
  }
  if (size > SCREEN_VIDEO_MAX_INPUT_BYTES) return;
  videoState.inputQueue.push(frame);
  videoState.inputBytes += size;
  drainScreenVideoQueue();
}

async function drainScreenVideoQueue() {
  if (videoState.queueDraining) return;
  videoState.queueDraining = true;
  try {
    while (videoState.inputQueue.length && controlsState.open) {
      const frame = videoState.inputQueue.shift();
      videoState.inputBytes -= frame.data.length;
      const generation = streamState.videoSessionGeneration;
      await decodeScreenVideoFrame(frame);
      if (generation !== streamState.videoSessionGeneration) break;
    }
  } finally {
    videoState.queueDraining = false;
  }
  if (videoState.inputQueue.length && controlsState.open) drainScreenVideoQueue();
}

function nextScreenVideoTimestamp(ptsUs) {
  let ts;
  if (Number.isFinite(ptsUs) && ptsUs > 0) {
    ts = Math.trunc(ptsUs);
  } else {
    videoState.fallbackTimestamp += SCREEN_VIDEO_FALLBACK_INTERVAL_US;
    ts = videoState.fallbackTimestamp;
  }
  if (videoState.lastTimestamp !== null && ts <= videoState.lastTimestamp) ts = videoState.lastTimestamp + 1;
  videoState.lastTimestamp = ts;
  videoState.fallbackTimestamp = Math.max(videoState.fallbackTimestamp, ts);
  return ts;
}

function screenVideoChunkPayload(bytes, keyFrame) {
  if (videoState.decoderBitstreamFormat === "avc") return h264ToLengthPrefixed(bytes, true);
  if (keyFrame && videoState.configChunk && !h264HasParameterSets(bytes)) return joinParts([videoState.configChunk, bytes]);
  return bytes;
}

async function decodeScreenVideoFrame(frame) {
  const raw = frame.data instanceof Uint8Array ? frame.data : packetBytes(frame.data);
  if (!raw.length) return;
  const bytes = h264ToAnnexB(raw);
  if (frame.config) {
    resetScreenVideoDecoder({ clearConfig: false });
    videoState.rejectedConfigs = new Set();
    videoState.configChunk = bytes;
    videoState.decoderNeedsKeyFrame = true;
    videoState.skippedDeltaFrames = 0;
    return;
  }
  videoState.inputFrameCount += 1;
  let keyFrame = !!frame.keyFrame || h264IsKeyFrame(bytes);
  if (keyFrame) {
    videoState.keyFrameCount += 1;
    videoState.lastKeyFrame = { data: bytes.slice(), ptsUs: frame.ptsUs };
  }
  const skip = () => {
    videoState.skippedDeltaFrames += 1;
    if (videoState.skippedDeltaFrames === 1 && !videoState.firstFrameRendered) {
      setScreenTouchStatus(`${screenStreamLabel()}; waiting for key frame`);
    }
  };
  if (videoState.decoderNeedsKeyFrame && !keyFrame) {
    skip();
    return;
  }
  // A decoder that falls behind keeps its set-up: the pictures it owes are stale, so delta
  // frames are dropped until the next key frame instead of queued behind them. One whose queue
  // has not moved since the last overload has stopped without a word: it is reset, and this
  // frame, when it is a key frame, sets up the next one.
  if (videoState.decoder && videoState.decoder.decodeQueueSize >= SCREEN_VIDEO_MAX_DECODE_QUEUE) {
    const left = videoState.decodedChunkCount - videoState.decoder.decodeQueueSize;
    const mark = videoState.overloadMark;
    if (mark && mark.generation === videoState.decoderGeneration && mark.left === left) {
      resetScreenVideoDecoder({ clearConfig: false });
      videoState.overloadResets += 1;
      videoState.overloadMark = null;
    } else {
      videoState.overloadMark = { generation: videoState.decoderGeneration, left };
      if (!keyFrame) videoState.decoderNeedsKeyFrame = true;
    }
    if (!keyFrame) {
      skip();
      return;
    }
  }
  if (!videoState.decoder) {
    const ready = await ensureScreenVideoDecoder(bytes);
    if (!ready) return;
  }
  if (!videoState.decoder || !controlsState.open) return;
  const payload = screenVideoChunkPayload(bytes, keyFrame);
  if (!payload.length) return;
  try {
    const chunk = new EncodedVideoChunk({
      type: keyFrame ? "key" : "delta",
      timestamp: nextScreenVideoTimestamp(frame.ptsUs),
      data: payload,
    });
    videoState.decoder.decode(chunk);
    videoState.decodedChunkCount += 1;
    if (keyFrame) {
      videoState.decoderNeedsKeyFrame = false;
      videoState.skippedDeltaFrames = 0;
    }
  } catch (error) {
    handleScreenVideoFailure(error, "Screen decode failed", videoState.decoderGeneration);
  }
}

// ---- decoder set-up ------------------------------------------------------------------------

function screenVideoCandidates(sample) {
  const codec = h264CodecString(videoState.configChunk, sample);
  const description = h264AvcDescription(videoState.configChunk, sample);
  const base = { codec, optimizeForLatency: true };
  if (streamState.dimensions && streamState.dimensions.width && streamState.dimensions.height) {
    base.codedWidth = streamState.dimensions.width;
    base.codedHeight = streamState.dimensions.height;
  }
  const modes = [
    ["prefer-hardware", "hardware"],
    ["no-preference", "no-preference"],
    ["prefer-software", "software"],
  ];
  const forFormat = (format) => {
    if (format === "avc" && !description) return [];
    return modes.map(([acceleration, name]) => {
      const config = Object.assign({}, base, { hardwareAcceleration: acceleration });
      if (format === "avc") config.description = description;
      return { label: `${codec} ${format}, ${name}`, format, config };
    });
  };
  const order = videoState.decoderFormatPreference === "avc" ? ["avc", "annexb"] : ["annexb", "avc"];
  return order.flatMap(forFormat);
}

function screenVideoUnsupported(error, status) {
  videoState.decoderState = "unsupported";
  videoState.decoderError = error;
  setScreenTouchStatus(status);
  return false;
}

function ensureScreenVideoDecoder(sample) {
  if (videoState.decoder) return Promise.resolve(true);
  if (videoState.decoderReady) return videoState.decoderReady;
  const generation = videoState.decoderGeneration;
  const ready = setupScreenVideoDecoder(sample, generation);
  videoState.decoderReady = ready;
  ready.then((ok) => {
    // Only a decoder that was made, or a final refusal, stays the shared answer.
    if (!ok && videoState.decoderReady === ready && videoState.decoderState === "error") videoState.decoderReady = null;
  });
  return ready;
}

async function setupScreenVideoDecoder(sample, generation) {
  const stale = () => generation !== videoState.decoderGeneration || !controlsState.open;
  for (;;) {
    if (typeof VideoDecoder === "undefined" || typeof EncodedVideoChunk === "undefined") {
      return screenVideoUnsupported("WebCodecs unavailable in this WebView", "WebCodecs unavailable; scrcpy video cannot render in this WebView");
    }
    const codecName = streamState.scrcpyVideoCodec || "h264";
    if (codecName !== "h264") {
      return screenVideoUnsupported(`only H.264 is supported; got ${codecName}`, `WebCodecs viewer only supports H.264; got ${codecName}`);
    }
    videoState.decoderState = "checking";
    const candidates = screenVideoCandidates(sample).filter((c) => !videoState.rejectedConfigs.has(c.label));
    const failures = [];
    let accepted = null;
    for (const candidate of candidates) {
      if (typeof VideoDecoder.isConfigSupported !== "function") {
        accepted = candidate;
        break;
      }
      try {
        const result = await VideoDecoder.isConfigSupported(candidate.config);
        if (stale()) return false;
        if (result && result.supported) {
          accepted = Object.assign({}, candidate, { config: result.config || candidate.config });
          break;
        }
        failures.push(`${candidate.label}: unsupported`);
      } catch (error) {
        if (stale()) return false;
        failures.push(`${candidate.label}: ${invokeErrorText(error)}`);
      }
    }
    if (!accepted) {
      const text = failures.length ? failures.join("; ") : "H.264 config unsupported";
      return screenVideoUnsupported(text, `H.264 WebCodecs unavailable: ${text}`);
    }
    if (stale()) return false;
    videoState.decoderState = "configuring";
    let decoder = null;
    try {
      decoder = new VideoDecoder({
        output: (picture) => {
          if (generation !== videoState.decoderGeneration || !controlsState.open) {
            picture.close();
            return;
          }
          displayScreenVideoFrame(picture);
        },
        error: (error) => handleScreenVideoFailure(error, "Screen decoder failed", generation),
      });
      decoder.configure(accepted.config);
      videoState.decoder = decoder;
      videoState.decoderState = "ready";
      videoState.decoderConfigLabel = accepted.label;
      videoState.decoderBitstreamFormat = accepted.format;
      return true;
    } catch (error) {
      videoState.rejectedConfigs.add(accepted.label);
      if (decoder) {
        try {
          decoder.close();
        } catch (_) {
          // already closed
        }
      }
      videoState.decoder = null;
      const left = screenVideoCandidates(sample).some((c) => !videoState.rejectedConfigs.has(c.label));
      if (generation === videoState.decoderGeneration && left) continue;
      videoState.decoderState = "error";
      videoState.decoderError = invokeErrorText(error);
      setScreenTouchStatus(`Screen decoder unavailable: ${videoState.decoderError}`);
      return false;
    }
  }
}

function handleScreenVideoFailure(error, prefix, generation) {
  if (generation !== videoState.decoderGeneration) return;
  const label = videoState.decoderConfigLabel;
  if (label) videoState.rejectedConfigs.add(label);
  videoState.decoderNeedsKeyFrame = true;
  if (videoState.decoderBitstreamFormat === "avc") videoState.decoderFormatPreference = "annexb";
  videoState.decoderState = "error";
  const text = invokeErrorText(error);
  videoState.decoderError = label ? `${text} (${label})` : text;
  setScreenTouchStatus(`${prefix}: ${videoState.decoderError}`);
  resetScreenVideoDecoder({ clearConfig: false, preserveError: true });
  const keyFrame = videoState.lastKeyFrame;
  if (!keyFrame) return;
  const streamGeneration = streamState.videoSessionGeneration;
  const decoderGeneration = videoState.decoderGeneration;
  setTimeout(() => {
    if (!controlsState.open || streamGeneration !== streamState.videoSessionGeneration || decoderGeneration !== videoState.decoderGeneration) return;
    queueScreenVideoFrame({ data: keyFrame.data, ptsUs: keyFrame.ptsUs, keyFrame: true, config: false });
  }, 0);
}

function resetScreenVideoDecoder(options = {}) {
  const clearConfig = options.clearConfig !== false;
  videoState.decoderGeneration += 1;
  if (videoState.animationFrame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(videoState.animationFrame);
  videoState.animationFrame = null;
  if (videoState.pendingDisplay) closeScreenPicture(videoState.pendingDisplay);
  videoState.pendingDisplay = null;
  videoState.canvasContext = null;
  videoState.canvasElement = null;
  if (videoState.decoder) {
    try {
      videoState.decoder.close();
    } catch (_) {
      // a closed decoder refuses a second close
    }
  }
  videoState.decoder = null;
  videoState.decoderReady = null;
  videoState.decoderBitstreamFormat = null;
  if (!options.preserveError) {
    videoState.decoderState = "idle";
    videoState.decoderError = null;
    videoState.decoderConfigLabel = null;
  }
  if (clearConfig) {
    videoState.configChunk = null;
    videoState.lastKeyFrame = null;
    videoState.firstFrameRendered = false;
    videoState.frameCount = 0;
  }
  videoState.decoderNeedsKeyFrame = true;
  videoState.skippedDeltaFrames = 0;
  videoState.decodedChunkCount = 0;
}

// ---- display -------------------------------------------------------------------------------

// A picture's planes are read and turned into the canvas's pixels here rather than by
// drawImage: drawImage has the web view convert the whole picture to RGB before scaling it
// down (12-20 ms for 1080x2400 on two busy processors), while this reads only the samples the
// canvas shows (copy about 1 ms, conversion 7-9 ms), time the decoder on the same processors
// keeps.
function closeScreenPicture(picture) {
  try {
    picture.close();
  } catch (_) {
    // released already
  }
}

function requestScreenVideoPaint() {
  if (videoState.animationFrame === null && !videoState.paintBusy && videoState.pendingDisplay) {
    videoState.animationFrame = requestAnimationFrame(paintScreenVideoFrame);
  }
}

// Only the newest picture waits for the next display refresh; the one it replaces is released
// at once.
function displayScreenVideoFrame(picture) {
  if (!controlsState.open) {
    closeScreenPicture(picture);
    return;
  }
  if (videoState.pendingDisplay) {
    closeScreenPicture(videoState.pendingDisplay);
    videoState.displayDrops += 1;
  }
  videoState.pendingDisplay = picture;
  requestScreenVideoPaint();
}

// The canvas holds the picture at the size it is shown: the frame's box at the display's pixel
// ratio, never above the picture's own size, with the picture's shape. A canvas at the
// phone's full size made every refresh move the whole picture through the compositor, which
// held a 1080x2400 stream to a few painted frames a second.
function screenCanvasBackingSize(canvas, width, height) {
  const frame = canvas.parentElement;
  const box = frame ? frame.getBoundingClientRect() : null;
  const ratio = typeof window !== "undefined" && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
  if (!box || !(box.width > 0) || !(box.height > 0)) return { width, height };
  const scale = Math.min(1, (box.width * ratio) / width, (box.height * ratio) / height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// ---- a picture's planes to canvas pixels ----------------------------------------------------

// Y'CbCr to RGB for the picture's matrix and range: per code value, the luma term and the
// chroma terms of each colour, in 8-bit steps; `luma4` takes the sum of four luma samples. An
// unnamed matrix is read as BT.709 from 720 lines up and as BT.601 below, the usual rule for
// video that names none.
function screenColourTables(colourSpace, height) {
  const named = colourSpace && colourSpace.matrix;
  const bt601 = named ? named === "smpte170m" || named === "bt470bg" : height < 720;
  const kr = bt601 ? 0.299 : 0.2126;
  const kb = bt601 ? 0.114 : 0.0722;
  const kg = 1 - kr - kb;
  const full = !!(colourSpace && colourSpace.fullRange);
  const lumaOf = (code) => (full ? code : ((code - 16) * 255) / 219);
  const luma4 = new Float32Array(1021);
  for (let sum = 0; sum <= 1020; sum += 1) luma4[sum] = lumaOf(sum / 4);
  const rV = new Float32Array(256);
  const gU = new Float32Array(256);
  const gV = new Float32Array(256);
  const bU = new Float32Array(256);
  for (let code = 0; code < 256; code += 1) {
    const c = full ? code - 128 : ((code - 128) * 255) / 224;
    rV[code] = 2 * (1 - kr) * c;
    gU[code] = (-2 * kb * (1 - kb) * c) / kg;
    gV[code] = (-2 * kr * (1 - kr) * c) / kg;
    bU[code] = 2 * (1 - kb) * c;
  }
  return { luma4, rV, gU, gV, bU };
}

// Where each canvas column or row reads the picture. At half the picture's size or less it
// reads the two samples around its centre (`box`), so fine lines and text come out as the grey
// they average to instead of flickering between line and gap; otherwise the sample under its
// centre.
function screenSampleMap(source, target, box) {
  const map = new Int32Array(target);
  const step = source / target;
  for (let i = 0; i < target; i += 1) {
    map[i] = box ? Math.floor((i + 0.5) * step - 0.5) : Math.min(source - 1, Math.floor((i + 0.5) * step));
  }
  return map;
}

// The sampling for one picture shape, canvas size and colour space, kept while they stay.
function screenPlaneSampling(picture, width, height, outWidth, outHeight) {
  const colour = picture.colorSpace || null;
  const key = [picture.format, width, height, outWidth, outHeight, colour && colour.matrix, colour && colour.fullRange].join();
  if (videoState.sampling && videoState.sampling.key === key) return videoState.sampling;
  const box = outWidth * 2 <= width && outHeight * 2 <= height;
  videoState.sampling = {
    key,
    box,
    columns: screenSampleMap(width, outWidth, box),
    rows: screenSampleMap(height, outHeight, box),
    colour: screenColourTables(colour, height),
  };
  return videoState.sampling;
}

// I420 (three planes) or NV12 (luma, then interleaved Cb Cr) as copied by copyTo: `layout`
// holds each plane's offset and stride. Writes RGB into `out` (RGBA, outWidth x outHeight);
// alpha is left as it is.
function screenPlanesToRgba(format, bytes, layout, sampling, out, outWidth, outHeight) {
  const { columns, rows, colour, box } = sampling;
  const { luma4, rV, gU, gV, bU } = colour;
  const nv12 = format === "NV12";
  const yOffset = layout[0].offset;
  const yStride = layout[0].stride;
  const uOffset = layout[1].offset;
  const vOffset = nv12 ? layout[1].offset + 1 : layout[2].offset;
  const uStride = layout[1].stride;
  const vStride = nv12 ? layout[1].stride : layout[2].stride;
  const chroma = new Int32Array(outWidth);
  for (let i = 0; i < outWidth; i += 1) chroma[i] = nv12 ? (columns[i] >> 1) * 2 : columns[i] >> 1;
  // Without the box the one sample counts four times.
  const right = box ? 1 : 0;
  const below = box ? yStride : 0;
  let o = 0;
  for (let j = 0; j < outHeight; j += 1) {
    const row = rows[j];
    const yRow = yOffset + row * yStride;
    const uRow = uOffset + (row >> 1) * uStride;
    const vRow = vOffset + (row >> 1) * vStride;
    for (let i = 0; i < outWidth; i += 1) {
      const at = yRow + columns[i];
      const l = luma4[bytes[at] + bytes[at + right] + bytes[at + below] + bytes[at + below + right]];
      const u = bytes[uRow + chroma[i]];
      const v = bytes[vRow + chroma[i]];
      out[o] = l + rV[v];
      out[o + 1] = l + gU[u] + gV[v];
      out[o + 2] = l + bU[u];
      o += 4;
    }
  }
}

function screenPlanesReadable(picture, context) {
  return (
    videoState.paintPlanes &&
    (picture.format === "I420" || picture.format === "NV12") &&
    typeof picture.copyTo === "function" &&
    typeof picture.allocationSize === "function" &&
    typeof context.putImageData === "function" &&
    typeof context.createImageData === "function"
  );
}

// The pixels of a picture's copied planes at outWidth x outHeight, into `out` (RGBA): its
// visible area only, since decoders align the coded area to whole blocks and the columns and
// rows past the visible ones are not part of the picture.
function screenPicturePixels(picture, bytes, layout, out, outWidth, outHeight) {
  const rect = picture.visibleRect;
  const width = rect ? rect.width : picture.codedWidth;
  const height = rect ? rect.height : picture.codedHeight;
  const sampling = screenPlaneSampling(picture, width, height, outWidth, outHeight);
  screenPlanesToRgba(picture.format, bytes, layout, sampling, out, outWidth, outHeight);
}

// Copies the picture's planes, samples them at the canvas's size and puts the pixels on the
// canvas; false when the copy was abandoned or the viewer, decoder or canvas changed
// meanwhile (nothing painted).
async function paintScreenVideoPlanes(picture, canvas, context, generation, copy) {
  const size = picture.allocationSize();
  if (!videoState.planeBytes || videoState.planeBytes.length < size) videoState.planeBytes = new Uint8Array(size);
  const outWidth = canvas.width;
  const outHeight = canvas.height;
  const layout = await picture.copyTo(videoState.planeBytes);
  if (copy.abandoned) return false;
  if (!controlsState.open || generation !== videoState.decoderGeneration || context !== videoState.canvasContext) return false;
  if (canvas.width !== outWidth || canvas.height !== outHeight) return false;
  if (!videoState.image || videoState.image.width !== outWidth || videoState.image.height !== outHeight) {
    videoState.image = context.createImageData(outWidth, outHeight);
    videoState.image.data.fill(255);
  }
  screenPicturePixels(picture, videoState.planeBytes, layout, videoState.image.data, outWidth, outHeight);
  context.putImageData(videoState.image, 0, 0);
  return true;
}

// ---- painting ------------------------------------------------------------------------------

// The canvas and its context sized for the picture; null without a canvas.
function screenVideoPaintTarget(width, height) {
  const canvas = document.getElementById("screen-canvas");
  if (!controlsState.open || !canvas) return null;
  const backing = screenCanvasBackingSize(canvas, width, height);
  if (canvas.width !== backing.width || canvas.height !== backing.height) {
    canvas.width = backing.width;
    canvas.height = backing.height;
  }
  videoState.pictureSize = { width, height };
  streamState.dimensions = { width, height };
  streamState.scrcpyVideoGeometryReady = true;
  setScreenNativeControl(streamState.scrcpyControlConnected);
  if (!videoState.canvasContext || videoState.canvasElement !== canvas) {
    // A canvas kept in memory (willReadFrequently): in the web view's accelerated canvas each
    // putImageData or drawImage took about 100 ms while the decoder kept two processors busy;
    // here putImageData is a copy (under 1 ms) and the compositor takes the pixels in its turn.
    videoState.canvasContext = canvas.getContext("2d", { alpha: false, desynchronized: true, willReadFrequently: true });
    videoState.canvasElement = canvas;
  }
  if (!videoState.canvasContext) {
    setScreenTouchStatus("Video canvas unavailable");
    return null;
  }
  return { canvas, context: videoState.canvasContext };
}

function screenVideoPainted(width, height) {
  videoState.frameCount += 1;
  if (videoState.firstFrameRendered) return;
  videoState.firstFrameRendered = true;
  markScreenViewerTestPassed({
    running: streamState.active,
    frames: videoState.frameCount,
    videoWidth: width,
    videoHeight: height,
  });
  setActiveScreenMedia("screen-canvas");
  showScreenOffline(false);
  // A picture decoded after the stream ended still shows, but the stream's end stays said.
  if (streamState.lastError) return;
  setScreenTouchStatus("Live stream ready" + (streamState.nativeControlActive ? " with native touch" : "") + ` (${width}x${height})`);
}

function drawScreenVideoFrame(picture, canvas, context, width, height) {
  context.drawImage(picture, 0, 0, canvas.width, canvas.height);
  screenVideoPainted(width, height);
}

function paintScreenVideoFrame() {
  videoState.animationFrame = null;
  const picture = videoState.pendingDisplay;
  videoState.pendingDisplay = null;
  if (!picture) return;
  let reading = false;
  try {
    const width = picture.displayWidth || picture.codedWidth;
    const height = picture.displayHeight || picture.codedHeight;
    const target = screenVideoPaintTarget(width, height);
    if (!target) return;
    const { canvas, context } = target;
    if (!screenPlanesReadable(picture, context)) {
      drawScreenVideoFrame(picture, canvas, context, width, height);
      return;
    }
    reading = true;
    videoState.paintBusy = true;
    const generation = videoState.decoderGeneration;
    const copy = { abandoned: false };
    let limit = null;
    const copied = paintScreenVideoPlanes(picture, canvas, context, generation, copy);
    // An abandoned copy that fails later has no one left to tell.
    copied.catch(() => {});
    const overdue = new Promise((resolve) => {
      limit = setTimeout(resolve, SCREEN_VIDEO_COPY_LIMIT_MS);
    }).then(() => {
      copy.abandoned = true;
      // The abandoned copy may still write into its buffer: the next copy takes a new one.
      videoState.planeBytes = null;
      throw new Error(`the copy took over ${SCREEN_VIDEO_COPY_LIMIT_MS} ms`);
    });
    Promise.race([copied, overdue])
      .then(
        (painted) => {
          if (painted) screenVideoPainted(width, height);
        },
        (error) => {
          // A copy that failed or never ended while nothing changed around it means this web
          // view cannot hand out the planes: drawImage from now on, this picture too unless
          // its copy is still open.
          if (!controlsState.open || generation !== videoState.decoderGeneration) return;
          videoState.paintPlanes = false;
          console.warn("screen picture copy failed; drawing pictures whole:", error);
          if (!copy.abandoned) drawScreenVideoFrame(picture, canvas, context, width, height);
        },
      )
      .finally(() => {
        clearTimeout(limit);
        closeScreenPicture(picture);
        videoState.paintBusy = false;
        requestScreenVideoPaint();
      });
  } finally {
    if (!reading) closeScreenPicture(picture);
  }
}

function screenVideoWaitingLabel(frames, rate) {
  const suffix = rate ? ` (${formatBytes(rate)}/s)` : "";
  if (videoState.decoderError) return `WebCodecs decoder error: ${videoState.decoderError}`;
  if (videoState.decoderState === "unsupported") return "WebCodecs H.264 decoder unavailable";
  if (videoState.decoderState === "checking" || videoState.decoderState === "configuring") {
    return `scrcpy received ${frames} frame(s); configuring WebCodecs${suffix}`;
  }
  if (videoState.decodedChunkCount > 0) {
    const queue = videoState.decoder ? videoState.decoder.decodeQueueSize || 0 : 0;
    const label = videoState.decoderConfigLabel ? ` [${videoState.decoderConfigLabel}]` : "";
    return `scrcpy fed ${videoState.decodedChunkCount} chunk(s) to WebCodecs; waiting for render (queue ${queue})${label}${suffix}`;
  }
  if (videoState.skippedDeltaFrames > 0 && videoState.keyFrameCount === 0) {
    return `scrcpy received ${frames} frame(s); waiting for H.264 key frame (${videoState.skippedDeltaFrames} delta skipped)${suffix}`;
  }
  if (videoState.inputFrameCount > 0) return `scrcpy received ${frames} frame(s); feeding WebCodecs${suffix}`;
  return `scrcpy received ${frames} frame(s); waiting for WebCodecs render${suffix}`;
}
