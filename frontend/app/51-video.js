// The live screen's decoding: the packet queue, the web view's video decoder with its
// configurations and fallbacks, H.264 bitstream forms, timestamps and painting.

const SCREEN_VIDEO_MAX_INPUT_FRAMES = 32;
const SCREEN_VIDEO_MAX_INPUT_BYTES = 64 * 1024 * 1024;
const SCREEN_VIDEO_MAX_DECODE_QUEUE = 12;
const SCREEN_VIDEO_FALLBACK_INTERVAL_US = 16667;
const SCREEN_VIDEO_DEFAULT_CODEC = "avc1.42E01E";

let screenVideoDecoder = null;
let screenVideoDecoderReady = null;
let screenVideoDecoderGeneration = 0;
let screenVideoDecoderState = "idle";
let screenVideoDecoderError = null;
let screenVideoDecoderConfigLabel = null;
let screenVideoDecoderBitstreamFormat = null;
let screenVideoDecoderFormatPreference = "avc";
let screenVideoRejectedConfigs = new Set();
let screenVideoConfigChunk = null;
let screenVideoLastKeyFrame = null;
let screenVideoDecoderNeedsKeyFrame = true;
let screenVideoSkippedDeltaFrames = 0;
let screenVideoInputFrameCount = 0;
let screenVideoKeyFrameCount = 0;
let screenVideoDecodedChunkCount = 0;
let screenVideoFirstFrameRendered = false;
let screenVideoFrameCount = 0;
let screenVideoFallbackTimestamp = 0;
let screenVideoLastTimestamp = null;
let screenVideoInputQueue = [];
let screenVideoInputBytes = 0;
let screenVideoQueueDraining = false;
let screenVideoPendingDisplay = null;
let screenVideoAnimationFrame = null;
let screenVideoCanvasContext = null;
let screenVideoCanvasElement = null;
let screenVideoDisplayDrops = 0;
// The last painted picture's own size: the canvas may hold it smaller.
let screenVideoPictureSize = null;
let screenVideoOverloadResets = 0;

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
  screenVideoInputQueue = [];
  screenVideoInputBytes = 0;
}

// Every decoder value back to its start, as a new stream needs.
function resetScreenVideoDecoderState() {
  screenVideoRejectedConfigs = new Set();
  screenVideoDecoderFormatPreference = "avc";
  screenVideoDecoderNeedsKeyFrame = true;
  screenVideoSkippedDeltaFrames = 0;
  screenVideoInputFrameCount = 0;
  screenVideoKeyFrameCount = 0;
  screenVideoDecodedChunkCount = 0;
  screenVideoFirstFrameRendered = false;
  screenVideoFrameCount = 0;
  screenVideoFallbackTimestamp = 0;
  screenVideoLastTimestamp = null;
  screenVideoDisplayDrops = 0;
  screenVideoOverloadResets = 0;
  clearScreenVideoInputQueue();
}

function queueScreenVideoFrame(frame) {
  if (!frame || !frame.data || frame.data.length === 0) return;
  const size = frame.data.length;
  if (screenVideoInputQueue.length >= SCREEN_VIDEO_MAX_INPUT_FRAMES || screenVideoInputBytes + size > SCREEN_VIDEO_MAX_INPUT_BYTES) {
    const configs = screenVideoInputQueue.filter((f) => f.config);
    screenVideoInputQueue = configs.length ? [configs[configs.length - 1]] : [];
    screenVideoInputBytes = screenVideoInputQueue.reduce((n, f) => n + f.data.length, 0);
    resetScreenVideoDecoder({ clearConfig: false });
    screenVideoOverloadResets += 1;
  }
  if (size > SCREEN_VIDEO_MAX_INPUT_BYTES) return;
  screenVideoInputQueue.push(frame);
  screenVideoInputBytes += size;
  drainScreenVideoQueue();
}

async function drainScreenVideoQueue() {
  if (screenVideoQueueDraining) return;
  screenVideoQueueDraining = true;
  try {
    while (screenVideoInputQueue.length && controlsOpen) {
      const frame = screenVideoInputQueue.shift();
      screenVideoInputBytes -= frame.data.length;
      const generation = screenVideoSessionGeneration;
      await decodeScreenVideoFrame(frame);
      if (generation !== screenVideoSessionGeneration) break;
    }
  } finally {
    screenVideoQueueDraining = false;
  }
  if (screenVideoInputQueue.length && controlsOpen) drainScreenVideoQueue();
}

function nextScreenVideoTimestamp(ptsUs) {
  let ts;
  if (Number.isFinite(ptsUs) && ptsUs > 0) {
    ts = Math.trunc(ptsUs);
  } else {
    screenVideoFallbackTimestamp += SCREEN_VIDEO_FALLBACK_INTERVAL_US;
    ts = screenVideoFallbackTimestamp;
  }
  if (screenVideoLastTimestamp !== null && ts <= screenVideoLastTimestamp) ts = screenVideoLastTimestamp + 1;
  screenVideoLastTimestamp = ts;
  screenVideoFallbackTimestamp = Math.max(screenVideoFallbackTimestamp, ts);
  return ts;
}

function screenVideoChunkPayload(bytes, keyFrame) {
  if (screenVideoDecoderBitstreamFormat === "avc") return h264ToLengthPrefixed(bytes, true);
  if (keyFrame && screenVideoConfigChunk && !h264HasParameterSets(bytes)) return joinParts([screenVideoConfigChunk, bytes]);
  return bytes;
}

async function decodeScreenVideoFrame(frame) {
  const raw = frame.data instanceof Uint8Array ? frame.data : packetBytes(frame.data);
  if (!raw.length) return;
  const bytes = h264ToAnnexB(raw);
  if (frame.config) {
    resetScreenVideoDecoder({ clearConfig: false });
    screenVideoRejectedConfigs = new Set();
    screenVideoConfigChunk = bytes;
    screenVideoDecoderNeedsKeyFrame = true;
    screenVideoSkippedDeltaFrames = 0;
    return;
  }
  screenVideoInputFrameCount += 1;
  let keyFrame = !!frame.keyFrame || h264IsKeyFrame(bytes);
  if (keyFrame) {
    screenVideoKeyFrameCount += 1;
    screenVideoLastKeyFrame = { data: bytes.slice(), ptsUs: frame.ptsUs };
  }
  const skip = () => {
    screenVideoSkippedDeltaFrames += 1;
    if (screenVideoSkippedDeltaFrames === 1 && !screenVideoFirstFrameRendered) {
      setScreenTouchStatus(`${screenStreamLabel()}; waiting for key frame`);
    }
  };
  if (screenVideoDecoderNeedsKeyFrame && !keyFrame) {
    skip();
    return;
  }
  // A decoder that falls behind keeps its set-up: the pictures it owes are stale, so delta
  // frames are dropped until the next key frame instead of queued behind them.
  if (!keyFrame && screenVideoDecoder && screenVideoDecoder.decodeQueueSize >= SCREEN_VIDEO_MAX_DECODE_QUEUE) {
    screenVideoOverloadResets += 1;
    screenVideoDecoderNeedsKeyFrame = true;
    skip();
    return;
  }
  if (!screenVideoDecoder) {
    const ready = await ensureScreenVideoDecoder(bytes);
    if (!ready) return;
  }
  if (!screenVideoDecoder || !controlsOpen) return;
  const payload = screenVideoChunkPayload(bytes, keyFrame);
  if (!payload.length) return;
  try {
    const chunk = new EncodedVideoChunk({
      type: keyFrame ? "key" : "delta",
      timestamp: nextScreenVideoTimestamp(frame.ptsUs),
      data: payload,
    });
    screenVideoDecoder.decode(chunk);
    screenVideoDecodedChunkCount += 1;
    if (keyFrame) {
      screenVideoDecoderNeedsKeyFrame = false;
      screenVideoSkippedDeltaFrames = 0;
    }
  } catch (error) {
    handleScreenVideoFailure(error, "Screen decode failed", screenVideoDecoderGeneration);
  }
}

// ---- decoder set-up ------------------------------------------------------------------------

function screenVideoCandidates(sample) {
  const codec = h264CodecString(screenVideoConfigChunk, sample);
  const description = h264AvcDescription(screenVideoConfigChunk, sample);
  const base = { codec, optimizeForLatency: true };
  if (screenDimensions && screenDimensions.width && screenDimensions.height) {
    base.codedWidth = screenDimensions.width;
    base.codedHeight = screenDimensions.height;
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
  const order = screenVideoDecoderFormatPreference === "avc" ? ["avc", "annexb"] : ["annexb", "avc"];
  return order.flatMap(forFormat);
}

function screenVideoUnsupported(error, status) {
  screenVideoDecoderState = "unsupported";
  screenVideoDecoderError = error;
  setScreenTouchStatus(status);
  return false;
}

function ensureScreenVideoDecoder(sample) {
  if (screenVideoDecoder) return Promise.resolve(true);
  if (screenVideoDecoderReady) return screenVideoDecoderReady;
  const generation = screenVideoDecoderGeneration;
  const ready = setupScreenVideoDecoder(sample, generation);
  screenVideoDecoderReady = ready;
  ready.then((ok) => {
    // Only a decoder that was made, or a final refusal, stays the shared answer.
    if (!ok && screenVideoDecoderReady === ready && screenVideoDecoderState === "error") screenVideoDecoderReady = null;
  });
  return ready;
}

async function setupScreenVideoDecoder(sample, generation) {
  const stale = () => generation !== screenVideoDecoderGeneration || !controlsOpen;
  for (;;) {
    if (typeof VideoDecoder === "undefined" || typeof EncodedVideoChunk === "undefined") {
      return screenVideoUnsupported("WebCodecs unavailable in this WebView", "WebCodecs unavailable; scrcpy video cannot render in this WebView");
    }
    const codecName = screenScrcpyVideoCodec || "h264";
    if (codecName !== "h264") {
      return screenVideoUnsupported(`only H.264 is supported; got ${codecName}`, `WebCodecs viewer only supports H.264; got ${codecName}`);
    }
    screenVideoDecoderState = "checking";
    const candidates = screenVideoCandidates(sample).filter((c) => !screenVideoRejectedConfigs.has(c.label));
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
    screenVideoDecoderState = "configuring";
    let decoder = null;
    try {
      decoder = new VideoDecoder({
        output: (picture) => {
          if (generation !== screenVideoDecoderGeneration || !controlsOpen) {
            picture.close();
            return;
          }
          displayScreenVideoFrame(picture);
        },
        error: (error) => handleScreenVideoFailure(error, "Screen decoder failed", generation),
      });
      decoder.configure(accepted.config);
      screenVideoDecoder = decoder;
      screenVideoDecoderState = "ready";
      screenVideoDecoderConfigLabel = accepted.label;
      screenVideoDecoderBitstreamFormat = accepted.format;
      return true;
    } catch (error) {
      screenVideoRejectedConfigs.add(accepted.label);
      if (decoder) {
        try {
          decoder.close();
        } catch (_) {
          // already closed
        }
      }
      screenVideoDecoder = null;
      const left = screenVideoCandidates(sample).some((c) => !screenVideoRejectedConfigs.has(c.label));
      if (generation === screenVideoDecoderGeneration && left) continue;
      screenVideoDecoderState = "error";
      screenVideoDecoderError = invokeErrorText(error);
      setScreenTouchStatus(`Screen decoder unavailable: ${screenVideoDecoderError}`);
      return false;
    }
  }
}

function handleScreenVideoFailure(error, prefix, generation) {
  if (generation !== screenVideoDecoderGeneration) return;
  const label = screenVideoDecoderConfigLabel;
  if (label) screenVideoRejectedConfigs.add(label);
  screenVideoDecoderNeedsKeyFrame = true;
  if (screenVideoDecoderBitstreamFormat === "avc") screenVideoDecoderFormatPreference = "annexb";
  screenVideoDecoderState = "error";
  const text = invokeErrorText(error);
  screenVideoDecoderError = label ? `${text} (${label})` : text;
  setScreenTouchStatus(`${prefix}: ${screenVideoDecoderError}`);
  resetScreenVideoDecoder({ clearConfig: false, preserveError: true });
  const keyFrame = screenVideoLastKeyFrame;
  if (!keyFrame) return;
  const streamGeneration = screenVideoSessionGeneration;
  const decoderGeneration = screenVideoDecoderGeneration;
  setTimeout(() => {
    if (!controlsOpen || streamGeneration !== screenVideoSessionGeneration || decoderGeneration !== screenVideoDecoderGeneration) return;
    queueScreenVideoFrame({ data: keyFrame.data, ptsUs: keyFrame.ptsUs, keyFrame: true, config: false });
  }, 0);
}

function resetScreenVideoDecoder(options = {}) {
  const clearConfig = options.clearConfig !== false;
  screenVideoDecoderGeneration += 1;
  if (screenVideoAnimationFrame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(screenVideoAnimationFrame);
  screenVideoAnimationFrame = null;
  if (screenVideoPendingDisplay) closeScreenPicture(screenVideoPendingDisplay);
  screenVideoPendingDisplay = null;
  screenVideoCanvasContext = null;
  screenVideoCanvasElement = null;
  if (screenVideoDecoder) {
    try {
      screenVideoDecoder.close();
    } catch (_) {
      // a closed decoder refuses a second close
    }
  }
  screenVideoDecoder = null;
  screenVideoDecoderReady = null;
  screenVideoDecoderBitstreamFormat = null;
  if (!options.preserveError) {
    screenVideoDecoderState = "idle";
    screenVideoDecoderError = null;
    screenVideoDecoderConfigLabel = null;
  }
  if (clearConfig) {
    screenVideoConfigChunk = null;
    screenVideoLastKeyFrame = null;
    screenVideoFirstFrameRendered = false;
    screenVideoFrameCount = 0;
  }
  screenVideoDecoderNeedsKeyFrame = true;
  screenVideoSkippedDeltaFrames = 0;
  screenVideoDecodedChunkCount = 0;
}

// ---- display -------------------------------------------------------------------------------

// A picture's planes are read and turned into the canvas's pixels here rather than by
// drawImage: drawImage has the web view convert the whole picture to RGB before scaling it
// down (12-20 ms for 1080x2400 on two busy processors), while this reads only the samples the
// canvas shows (copy about 1 ms, conversion 7-9 ms), time the decoder on the same processors
// keeps. Off after the first failure of a picture's copy; drawImage serves then.
let screenVideoPaintPlanes = true;
// One picture at a time is being read; the newest that arrives meanwhile waits for it.
let screenVideoPaintBusy = false;
let screenVideoPlaneBytes = null;
let screenVideoImage = null;
let screenVideoSampling = null;

function closeScreenPicture(picture) {
  try {
    picture.close();
  } catch (_) {
    // released already
  }
}

function requestScreenVideoPaint() {
  if (screenVideoAnimationFrame === null && !screenVideoPaintBusy && screenVideoPendingDisplay) {
    screenVideoAnimationFrame = requestAnimationFrame(paintScreenVideoFrame);
  }
}

// Only the newest picture waits for the next display refresh; the one it replaces is released
// at once.
function displayScreenVideoFrame(picture) {
  if (!controlsOpen) {
    closeScreenPicture(picture);
    return;
  }
  if (screenVideoPendingDisplay) {
    closeScreenPicture(screenVideoPendingDisplay);
    screenVideoDisplayDrops += 1;
  }
  screenVideoPendingDisplay = picture;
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
  if (screenVideoSampling && screenVideoSampling.key === key) return screenVideoSampling;
  const box = outWidth * 2 <= width && outHeight * 2 <= height;
  screenVideoSampling = {
    key,
    box,
    columns: screenSampleMap(width, outWidth, box),
    rows: screenSampleMap(height, outHeight, box),
    colour: screenColourTables(colour, height),
  };
  return screenVideoSampling;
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
    screenVideoPaintPlanes &&
    (picture.format === "I420" || picture.format === "NV12") &&
    typeof picture.copyTo === "function" &&
    typeof picture.allocationSize === "function" &&
    typeof context.putImageData === "function" &&
    typeof context.createImageData === "function"
  );
}

// Copies the picture's planes, samples them at the canvas's size and puts the pixels on the
// canvas; false when the viewer, decoder or canvas changed meanwhile (nothing painted).
async function paintScreenVideoPlanes(picture, canvas, context, generation) {
  const rect = picture.visibleRect;
  const width = rect ? rect.width : picture.codedWidth;
  const height = rect ? rect.height : picture.codedHeight;
  const size = picture.allocationSize();
  if (!screenVideoPlaneBytes || screenVideoPlaneBytes.length < size) screenVideoPlaneBytes = new Uint8Array(size);
  const outWidth = canvas.width;
  const outHeight = canvas.height;
  const layout = await picture.copyTo(screenVideoPlaneBytes);
  if (!controlsOpen || generation !== screenVideoDecoderGeneration || context !== screenVideoCanvasContext) return false;
  if (canvas.width !== outWidth || canvas.height !== outHeight) return false;
  if (!screenVideoImage || screenVideoImage.width !== outWidth || screenVideoImage.height !== outHeight) {
    screenVideoImage = context.createImageData(outWidth, outHeight);
    screenVideoImage.data.fill(255);
  }
  const sampling = screenPlaneSampling(picture, width, height, outWidth, outHeight);
  screenPlanesToRgba(picture.format, screenVideoPlaneBytes, layout, sampling, screenVideoImage.data, outWidth, outHeight);
  context.putImageData(screenVideoImage, 0, 0);
  return true;
}

// ---- painting ------------------------------------------------------------------------------

// The canvas and its context sized for the picture; null without a canvas.
function screenVideoPaintTarget(width, height) {
  const canvas = document.getElementById("screen-canvas");
  if (!controlsOpen || !canvas) return null;
  const backing = screenCanvasBackingSize(canvas, width, height);
  if (canvas.width !== backing.width || canvas.height !== backing.height) {
    canvas.width = backing.width;
    canvas.height = backing.height;
  }
  screenVideoPictureSize = { width, height };
  screenDimensions = { width, height };
  screenScrcpyVideoGeometryReady = true;
  setScreenNativeControl(screenScrcpyControlConnected);
  if (!screenVideoCanvasContext || screenVideoCanvasElement !== canvas) {
    // A canvas kept in memory (willReadFrequently): in the web view's accelerated canvas each
    // putImageData or drawImage took about 100 ms while the decoder kept two processors busy;
    // here putImageData is a copy (under 1 ms) and the compositor takes the pixels in its turn.
    screenVideoCanvasContext = canvas.getContext("2d", { alpha: false, desynchronized: true, willReadFrequently: true });
    screenVideoCanvasElement = canvas;
  }
  if (!screenVideoCanvasContext) {
    setScreenTouchStatus("Video canvas unavailable");
    return null;
  }
  return { canvas, context: screenVideoCanvasContext };
}

function screenVideoPainted(width, height) {
  screenVideoFrameCount += 1;
  if (screenVideoFirstFrameRendered) return;
  screenVideoFirstFrameRendered = true;
  markScreenViewerTestPassed({
    running: screenStreamActive,
    frames: screenVideoFrameCount,
    videoWidth: width,
    videoHeight: height,
  });
  setActiveScreenMedia("screen-canvas");
  showScreenOffline(false);
  setScreenTouchStatus("Live stream ready" + (screenNativeControlActive ? " with native touch" : "") + ` (${width}x${height})`);
}

function drawScreenVideoFrame(picture, canvas, context, width, height) {
  context.drawImage(picture, 0, 0, canvas.width, canvas.height);
  screenVideoPainted(width, height);
}

function paintScreenVideoFrame() {
  screenVideoAnimationFrame = null;
  const picture = screenVideoPendingDisplay;
  screenVideoPendingDisplay = null;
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
    screenVideoPaintBusy = true;
    const generation = screenVideoDecoderGeneration;
    paintScreenVideoPlanes(picture, canvas, context, generation)
      .then(
        (painted) => {
          if (painted) screenVideoPainted(width, height);
        },
        (error) => {
          // A copy that failed while nothing changed around it means this web view cannot hand
          // out the planes: drawImage from now on, this picture too.
          if (!controlsOpen || generation !== screenVideoDecoderGeneration) return;
          screenVideoPaintPlanes = false;
          console.warn("screen picture copy failed; drawing pictures whole:", error);
          drawScreenVideoFrame(picture, canvas, context, width, height);
        },
      )
      .finally(() => {
        closeScreenPicture(picture);
        screenVideoPaintBusy = false;
        requestScreenVideoPaint();
      });
  } finally {
    if (!reading) closeScreenPicture(picture);
  }
}

function screenVideoWaitingLabel(frames, rate) {
  const suffix = rate ? ` (${formatBytes(rate)}/s)` : "";
  if (screenVideoDecoderError) return `WebCodecs decoder error: ${screenVideoDecoderError}`;
  if (screenVideoDecoderState === "unsupported") return "WebCodecs H.264 decoder unavailable";
  if (screenVideoDecoderState === "checking" || screenVideoDecoderState === "configuring") {
    return `scrcpy received ${frames} frame(s); configuring WebCodecs${suffix}`;
  }
  if (screenVideoDecodedChunkCount > 0) {
    const queue = screenVideoDecoder ? screenVideoDecoder.decodeQueueSize || 0 : 0;
    const label = screenVideoDecoderConfigLabel ? ` [${screenVideoDecoderConfigLabel}]` : "";
    return `scrcpy fed ${screenVideoDecodedChunkCount} chunk(s) to WebCodecs; waiting for render (queue ${queue})${label}${suffix}`;
  }
  if (screenVideoSkippedDeltaFrames > 0 && screenVideoKeyFrameCount === 0) {
    return `scrcpy received ${frames} frame(s); waiting for H.264 key frame (${screenVideoSkippedDeltaFrames} delta skipped)${suffix}`;
  }
  if (screenVideoInputFrameCount > 0) return `scrcpy received ${frames} frame(s); feeding WebCodecs${suffix}`;
  return `scrcpy received ${frames} frame(s); waiting for WebCodecs render${suffix}`;
}
