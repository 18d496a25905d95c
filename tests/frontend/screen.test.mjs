// The live screen in the page: packet checks and acknowledgements, H.264 forms, the
// decoder's queue, fallbacks and painting with a scripted VideoDecoder, touch mapping and
// sending, keys, and the device panel.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { openPage, settle } from "./support/page.mjs";
import { loadRecord } from "./support/records.mjs";

// ---- fixtures ------------------------------------------------------------------------------

// A short ffmpeg clip (High profile, level 4.0): SPS, PPS, SEI and IDR, then P frames.
function clipUnits() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "screen-clip-"));
  const file = path.join(dir, "clip.h264");
  const run = spawnSync("ffmpeg", [
    "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x20c040:s=64x48:r=30",
    "-frames:v", "4", "-c:v", "libx264", "-profile:v", "high", "-level", "4.0", "-bf", "0", "-g", "30",
    "-f", "h264", "-y", file,
  ]);
  assert.equal(run.status, 0, String(run.stderr));
  const bytes = new Uint8Array(fs.readFileSync(file));
  fs.rmSync(dir, { recursive: true, force: true });
  // Split on start codes here, independently of the page's own splitter.
  const units = [];
  let start = -1;
  for (let i = 0; i + 3 <= bytes.length; i += 1) {
    const three = bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1;
    if (!three) continue;
    const codeAt = i > 0 && bytes[i - 1] === 0 ? i - 1 : i;
    if (start >= 0) units.push(bytes.subarray(start, codeAt));
    start = i + 3;
    i += 2;
  }
  units.push(bytes.subarray(start));
  return units;
}

const UNITS = clipUnits();
const unitOf = (type) => UNITS.find((u) => (u[0] & 0x1f) === type);
const SPS = unitOf(7);
const PPS = unitOf(8);
const IDR = unitOf(5);
const DELTAS = UNITS.filter((u) => (u[0] & 0x1f) === 1);

const annexB = (...units) => concat(...units.flatMap((u) => [[0, 0, 0, 1], u]));
const prefixed = (size, ...units) =>
  concat(...units.flatMap((u) => [Array.from({ length: size }, (_, k) => (u.length >> (8 * (size - 1 - k))) & 0xff), u]));

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// A QXV1 packet: { flags, pts, seq, stream, payload, length }.
function packet({ flags = 0, pts = 0, seq = 1, stream = 7, payload = [0x65, 1], length } = {}) {
  const body = Uint8Array.from(payload);
  const out = new Uint8Array(32 + body.length);
  const view = new DataView(out.buffer);
  out.set([0x51, 0x58, 0x56, 0x31], 0);
  out[4] = flags;
  view.setUint32(8, Math.floor(pts / 2 ** 32));
  view.setUint32(12, pts % 2 ** 32);
  view.setUint32(16, Math.floor(seq / 2 ** 32));
  view.setUint32(20, seq % 2 ** 32);
  view.setUint32(24, stream);
  view.setUint32(28, length === undefined ? body.length : length);
  out.set(body, 32);
  return out;
}

// A VideoDecoder the test steers: `failConfigure` labels refuse configure(), `error(i)`
// fails decoder i through its callback, `emit(i)` hands out a picture.
function installCodecs(window, rig) {
  rig.decoders = [];
  rig.frames = [];
  rig.painted = [];
  rig.failConfigure = new Set();
  class FakeDecoder {
    constructor(init) {
      this.init = init;
      this.chunks = [];
      this.closed = false;
      this.decodeQueueSize = 0;
      rig.decoders.push(this);
    }
    configure(config) {
      const format = config.description ? "avc" : "annexb";
      if (rig.failConfigure.has(format)) throw new Error(`cannot configure ${format}`);
      this.config = config;
    }
    decode(chunk) {
      this.chunks.push(chunk);
    }
    close() {
      this.closed = true;
    }
  }
  FakeDecoder.isConfigSupported = async (config) => ({ supported: true, config });
  class FakeChunk {
    constructor({ type, timestamp, data }) {
      this.type = type;
      this.timestamp = timestamp;
      this.bytes = Array.from(data);
    }
  }
  window.VideoDecoder = FakeDecoder;
  window.EncodedVideoChunk = FakeChunk;
  window.requestAnimationFrame = (cb) => rig.frames.push(cb);
  window.cancelAnimationFrame = (id) => {
    rig.frames[id - 1] = null;
  };
  // A context records what reaches it: a whole picture drawn, or pixels put.
  rig.put = [];
  const context = {
    drawImage: (picture, x, y, w, h) => rig.painted.push({ id: picture.id, w, h }),
    createImageData: (width, height) => ({ width, height, data: new Uint8ClampedArray(width * height * 4) }),
    putImageData: (image) => rig.put.push({ width: image.width, height: image.height, data: image.data.slice() }),
  };
  window.HTMLCanvasElement.prototype.getContext = () => context;
}

function picture(id, width = 1080, height = 2400) {
  return { id, displayWidth: width, displayHeight: height, closed: false, close() { this.closed = true; } };
}

// A decoded picture whose planes can be copied, as the web view's decoder hands them out:
// `luma(x, y)` and `chroma(cx, cy)` ([Cb, Cr]) give the samples; rows are padded past the
// width as decoders do, and the coded width (`codedWidth`, the visible width unless given)
// can run past the visible one as a decoder's alignment to whole blocks makes it; what lies
// past the visible width is bright. copyTo answers when the test calls `picture.finish()` (or
// at once with `immediate`), or fails with `picture.fail(error)`.
function planePicture(id, { width = 1080, height = 2400, codedWidth = width, format = "I420", luma, chroma, colorSpace = null, immediate = true } = {}) {
  const pad = 3;
  const yStride = codedWidth + pad;
  const cWidth = width / 2;
  const cHeight = height / 2;
  const cStride = (format === "NV12" ? codedWidth : codedWidth / 2) + pad;
  const layout = format === "NV12"
    ? [{ offset: 0, stride: yStride }, { offset: yStride * height, stride: cStride }]
    : [{ offset: 0, stride: yStride }, { offset: yStride * height, stride: cStride }, { offset: yStride * height + cStride * cHeight, stride: cStride }];
  const size = layout[layout.length - 1].offset + cStride * cHeight;
  const lumaAt = luma || (() => 16 + 20 * id);
  const chromaAt = chroma || (() => [128, 128]);
  const p = picture(id, width, height);
  let settle;
  Object.assign(p, {
    format,
    colorSpace,
    codedWidth,
    codedHeight: height,
    visibleRect: { x: 0, y: 0, width, height },
    copies: 0,
    allocationSize: () => size,
    copyTo(dest) {
      if (p.closed) return Promise.reject(new Error("copy of a closed picture"));
      p.copies += 1;
      p.dest = dest;
      return new Promise((resolve, reject) => {
        settle = { resolve, reject };
        // late: a copy that ends after the viewer gave it up and released its picture.
        p.finish = ({ late = false } = {}) => {
          if (!late) assert.equal(p.closed, false, `picture ${id} released before its copy ended`);
          dest.fill(235, 0, size);
          for (let y = 0; y < height; y += 1) for (let x = 0; x < width; x += 1) dest[y * yStride + x] = lumaAt(x, y);
          for (let y = 0; y < cHeight; y += 1) {
            for (let x = 0; x < cWidth; x += 1) {
              const [cb, cr] = chromaAt(x, y);
              if (format === "NV12") {
                dest[layout[1].offset + y * cStride + 2 * x] = cb;
                dest[layout[1].offset + y * cStride + 2 * x + 1] = cr;
              } else {
                dest[layout[1].offset + y * cStride + x] = cb;
                dest[layout[2].offset + y * cStride + x] = cr;
              }
            }
          }
          resolve(layout.map((plane) => ({ ...plane })));
        };
        p.fail = (error) => reject(error);
        if (immediate) p.finish();
      });
    },
  });
  return p;
}

// The grey level the planes path puts for a flat luma sample (limited range): which picture
// reached the canvas.
const putGrey = (p) => p.rig.put.map((image) => image.data[0]);
const greyOf = (id) => Math.round((20 * id * 255) / 219);

// The controls view open with a live stream record applied; the transport's start waits.
async function openViewer(options = {}) {
  const rig = {};
  const p = await openPage({
    storage: { "mavrikon.activeRoute": "controls" },
    answers: { "GET /api/device-controls": options.controls || [] },
    before: (window) => installCodecs(window, rig),
  });
  p.rig = rig;
  p.acks = [];
  p.window.transport.acknowledgeScreenVideo = (id, seq) => {
    p.acks.push([id, seq]);
    return Promise.resolve();
  };
  p.eval("toggleControls(true)");
  await settle();
  if (options.status !== false) {
    p.window.applyScreenStreamStatus(
      Object.assign({ ok: true, running: true, controlConnected: true, videoWidth: 1080, videoHeight: 2400 }, options.status || {}),
      { quiet: true },
    );
  }
  return p;
}

const feed = async (p, bytes) => {
  p.window.handleScreenStreamEvent(p.window.Uint8Array.from(bytes));
  await settle();
};

// The viewer with its decoder set up by a configuration and a key frame, in a frame of `box`
// client pixels when given.
async function decodingViewer(box) {
  const p = await openViewer();
  if (box) p.$("#screen-stream-frame").getBoundingClientRect = () => ({ left: 0, top: 0, width: box[0], height: box[1] });
  await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
  await feed(p, packet({ flags: 2, seq: 2, pts: 1, payload: annexB(IDR) }));
  return p;
}

// The decoder hands out a picture and the next display refresh comes.
async function showPicture(p, picture) {
  p.rig.decoders[0].init.output(picture);
  p.rig.frames.shift()();
  await settle();
}

// ---- packets and acknowledgements ----------------------------------------------------------

test("video packets are checked before any use", async () => {
  const p = await openPage();
  const max = 2 ** 53 - 1;
  const cases = [
    ["header without payload", packet({ payload: [] }), "Invalid video header"],
    ["wrong magic", (() => { const b = packet(); b[0] = 0x52; return b; })(), "Invalid video header"],
    ["length one short", packet({ payload: [1, 2, 3], length: 2 }), "Invalid video payload"],
    ["flag bit 2", packet({ flags: 4 }), "Invalid video payload"],
    ["flag bit 7", packet({ flags: 0x80 }), "Invalid video payload"],
    ["pts 2^53", packet({ pts: 2 ** 53 }), "Invalid video timestamp or sequence"],
    ["sequence 2^53", packet({ seq: 2 ** 53 }), "Invalid video timestamp or sequence"],
    ["pts 2^53 - 1", packet({ pts: max, seq: max, flags: 3, stream: 0xfffffffe }), null],
  ];
  for (const [name, bytes, error] of cases) {
    let got;
    try {
      got = p.window.parseScreenVideoPacket(p.window.Uint8Array.from(bytes));
    } catch (e) {
      assert.equal(e.message, error, name);
      continue;
    }
    assert.equal(error, null, name);
    assert.deepEqual(
      [got.config, got.keyFrame, got.ptsUs, got.sequence, got.streamId, Array.from(got.data)],
      [true, true, max, max, 0xfffffffe, [0x65, 1]],
      name,
    );
  }
  // The payload is a view of the message, not a copy; an ArrayBuffer message is taken too.
  const message = p.window.Uint8Array.from(packet());
  const parsed = p.window.parseScreenVideoPacket(message);
  assert.equal(parsed.data.buffer, message.buffer);
  assert.equal(p.window.parseScreenVideoPacket(message.buffer).sequence, 1);
  p.close();
});

test("acknowledgements: four at once, one after 40 ms, a new stream drops the pending one", async () => {
  const p = await openViewer();
  const ack = (stream, seq) => p.window.acknowledgeScreenVideo(stream, seq);
  for (let seq = 1; seq <= 4; seq += 1) ack(7, seq);
  await settle();
  assert.deepEqual(p.acks, [[7, 4]]);
  ack(7, 5);
  p.clock.advance(39);
  await settle();
  assert.deepEqual(p.acks, [[7, 4]]);
  p.clock.advance(1);
  await settle();
  assert.deepEqual(p.acks, [[7, 4], [7, 5]]);
  // Three of stream 7 wait; stream 9's first packet replaces them and counts from 1.
  ack(7, 6);
  ack(7, 7);
  ack(7, 8);
  ack(9, 1);
  ack(9, 2);
  ack(9, 3);
  await settle();
  assert.deepEqual(p.acks.slice(2), []);
  ack(9, 4);
  await settle();
  assert.deepEqual(p.acks.slice(2), [[9, 4]]);
  // An invalid packet is neither acknowledged nor decoded.
  await feed(p, packet({ flags: 4, seq: 10 }));
  p.clock.advance(100);
  await settle();
  assert.deepEqual(p.acks.slice(3), []);
  assert.equal(p.eval("controlsState.statusMessage"), "Invalid video packet: Invalid video payload");
  // A failed acknowledgement is shown once per text.
  p.window.transport.acknowledgeScreenVideo = () => Promise.reject(new Error("window full"));
  for (let seq = 11; seq <= 14; seq += 1) ack(9, seq);
  await settle();
  assert.equal(p.eval("controlsState.statusMessage"), "Video delivery failed: window full");
  p.close();
});

// ---- H.264 forms ---------------------------------------------------------------------------

test("H.264 ranges, forms, description, codec string and timestamps", async () => {
  const p = await openPage();
  const w = p.window;
  const u8 = (bytes) => w.Uint8Array.from(bytes);
  const a = [0x67, 1, 2, 3];
  const b = [0x68, 9];
  const c = [0x65, 7, 7, 7];
  const mixed = u8([0, 0, 0, 1, ...a, 0, 0, 1, ...b, 0, 0, 0, 1, ...c]);
  const annexBCases = [
    ["a 4-byte code, then a 3-byte one, then 4 again", mixed, [a, b, c]],
    ["a 3-byte code first; 00 01 and 01 inside a unit are data", [0, 0, 1, 0x41, 0, 1, 5, 1, 0, 0, 1, ...b], [[0x41, 0, 1, 5, 1], b]],
    ["a zero before a 4-byte code stays with the unit before", [0, 0, 1, ...a, 0, 0, 0, 0, 1, ...c], [[...a, 0], c]],
    ["no start code, 00 01 twice", [0x65, 0, 1, 0, 1, 7], []],
  ];
  for (const [name, bytes, units] of annexBCases) {
    const buffer = u8(bytes);
    assert.deepEqual(JSON.parse(JSON.stringify(w.h264AnnexBRanges(buffer).map(([s, e]) => Array.from(buffer.subarray(s, e))))), units, name);
    assert.equal(w.h264HasStartCode(buffer), units.length > 0, name);
  }
  const rangesOf = (bytes) => JSON.parse(JSON.stringify(w.h264LengthPrefixedRanges(u8(bytes)).map(([s, e]) => e - s)));
  const forms = [
    ["4-byte lengths", prefixed(4, a, b), [4, 2]],
    ["2-byte lengths", prefixed(2, a, c), [4, 4]],
    ["1-byte lengths", prefixed(1, b, c), [2, 4]],
    ["one byte short of the end", prefixed(2, a, c).subarray(0, 11), []],
    ["a zero length", [0, 0, 0, 0, 0x65], []],
  ];
  for (const [name, bytes, lengths] of forms) assert.deepEqual(rangesOf(bytes), lengths, name);
  const normal = (bytes) => Array.from(w.h264ToAnnexB(u8(bytes)));
  assert.deepEqual(normal(prefixed(2, a, c)), Array.from(annexB(a, c)));
  assert.deepEqual(normal(c), Array.from(annexB(c)), "bare IDR gets a start code");
  assert.deepEqual(normal(Array.from(mixed)), Array.from(mixed), "Annex B stays");
  assert.deepEqual(normal([0xff, 1, 2]), [0xff, 1, 2], "anything else stays");
  // To 4-byte lengths, parameter sets left out on request.
  assert.deepEqual(Array.from(w.h264ToLengthPrefixed(mixed, true)), Array.from(prefixed(4, c)));
  assert.deepEqual(Array.from(w.h264ToLengthPrefixed(u8(prefixed(2, a, b)), true)), []);
  assert.deepEqual(Array.from(w.h264ToLengthPrefixed(u8(prefixed(2, a, c)), false)), Array.from(prefixed(4, a, c)));
  // The decoder configuration record and codec string of the real clip.
  const config = u8(annexB(SPS, PPS));
  const record = Array.from(w.h264AvcDescription(config, null));
  assert.deepEqual(record.slice(0, 8), [1, SPS[1], SPS[2], SPS[3], 0xff, 0xe1, SPS.length >> 8, SPS.length & 0xff]);
  assert.deepEqual(record.slice(8 + SPS.length), [1, PPS.length >> 8, PPS.length & 0xff, ...PPS]);
  assert.equal(record.length, 11 + SPS.length + PPS.length);
  assert.equal(w.h264CodecString(config, null), "avc1.640028");
  assert.equal(w.h264CodecString(null, u8(annexB(IDR))), "avc1.42E01E");
  assert.equal(w.h264AvcDescription(u8(annexB(SPS)), null), null, "no PPS, no description");
  // Timestamps stay strictly increasing; missing ones advance by a frame interval.
  const stamps = (list) => {
    p.eval("videoState.lastTimestamp = null; videoState.fallbackTimestamp = 0");
    return list.map((t) => w.nextScreenVideoTimestamp(t));
  };
  assert.deepEqual(stamps([100, 100, 50]), [100, 101, 102]);
  assert.deepEqual(stamps([0, 0, 0]), [16667, 33334, 50001]);
  assert.deepEqual(stamps([NaN, 20000.7, -1]), [16667, 20000, 36667]);
  p.close();
});

// ---- decoding ------------------------------------------------------------------------------

const chunkTypes = (bytes) => w_types(bytes);
// NAL types of an Annex B or 4-byte-length chunk.
function w_types(bytes) {
  const out = [];
  if (bytes[0] === 0 && bytes[1] === 0 && (bytes[2] === 1 || (bytes[2] === 0 && bytes[3] === 1))) {
    for (let i = 0; i + 3 < bytes.length; i += 1) {
      if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) out.push(bytes[i + 3] & 0x1f);
    }
    return out;
  }
  for (let at = 0; at + 4 <= bytes.length; ) {
    const len = ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
    out.push(bytes[at + 4] & 0x1f);
    at += 4 + len;
  }
  return out;
}

test("clip variants reach the decoder in the form its configuration takes", async () => {
  const configPacket = (seq) => packet({ flags: 1, seq, payload: annexB(SPS, PPS) });
  const variants = [
    // name, key-frame payload, failing format, expected key chunk NAL types
    ["parameter sets only in the config packet, avc", annexB(IDR), null, "avc", [5]],
    ["parameter sets only in the config packet, annexb", annexB(IDR), "avc", "annexb", [7, 8, 5]],
    ["2-byte lengths", prefixed(2, IDR), null, "avc", [5]],
    ["a bare IDR NAL", IDR, "avc", "annexb", [7, 8, 5]],
    ["key frame carrying its own sets, annexb", annexB(SPS, PPS, IDR), "avc", "annexb", [7, 8, 5]],
  ];
  for (const [name, key, failing, format, types] of variants) {
    const p = await openViewer();
    if (failing) p.rig.failConfigure.add(failing);
    await feed(p, configPacket(1));
    await feed(p, packet({ flags: 0, pts: 1000, seq: 2, payload: key }));
    const decoder = p.rig.decoders.find((d) => d.config);
    assert.ok(decoder, name);
    assert.equal(p.eval("videoState.decoderBitstreamFormat"), format, name);
    assert.equal(decoder.config.codec, "avc1.640028", name);
    assert.equal(decoder.config.codedWidth, 1080, name);
    assert.deepEqual(decoder.chunks.map((c) => [c.type, c.timestamp]), [["key", 1000]], name);
    assert.deepEqual(chunkTypes(decoder.chunks[0].bytes), types, name);
    p.close();
  }
});

test("delta frames before the first IDR are skipped and counted", async () => {
  const p = await openViewer();
  await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
  await feed(p, packet({ seq: 2, pts: 10, payload: annexB(DELTAS[0]) }));
  await feed(p, packet({ seq: 3, pts: 20, payload: annexB(DELTAS[1]) }));
  assert.equal(p.eval("videoState.skippedDeltaFrames"), 2);
  assert.equal(p.rig.decoders.length, 0);
  assert.equal(p.window.screenVideoWaitingLabel(2, 0), "scrcpy received 2 frame(s); waiting for H.264 key frame (2 delta skipped)");
  // The key frame is found from its IDR slice even without the packet's flag.
  await feed(p, packet({ seq: 4, pts: 30, payload: annexB(IDR) }));
  await feed(p, packet({ seq: 5, pts: 40, payload: annexB(DELTAS[0]) }));
  assert.deepEqual(p.rig.decoders[0].chunks.map((c) => c.type), ["key", "delta"]);
  assert.equal(p.eval("videoState.skippedDeltaFrames"), 0);
  p.close();
});

test("the 33rd queued packet resets the decoder and keeps only the newest configuration", async () => {
  const p = await openViewer();
  // Hold the drain: the viewer's set-up waits on a support test that never answers.
  p.window.VideoDecoder.isConfigSupported = () => new Promise(() => {});
  await feed(p, packet({ flags: 2, seq: 1, payload: annexB(IDR) }));
  for (let seq = 2; seq <= 33; seq += 1) {
    const flags = seq === 10 || seq === 20 ? 1 : 0;
    p.window.queueScreenVideoFrame({ data: p.window.Uint8Array.from(annexB(DELTAS[0], [seq])), config: flags === 1, keyFrame: false, ptsUs: seq });
  }
  assert.equal(p.eval("videoState.inputQueue.length"), 32);
  assert.equal(p.eval("videoState.overloadResets"), 0);
  p.window.queueScreenVideoFrame({ data: p.window.Uint8Array.from(annexB(DELTAS[1])), config: false, keyFrame: false, ptsUs: 99 });
  assert.equal(p.eval("videoState.overloadResets"), 1);
  assert.deepEqual(p.json("videoState.inputQueue.map((f) => [f.config, f.data[f.data.length - 1]])"), [[true, 20], [false, DELTAS[1][DELTAS[1].length - 1]]]);
  assert.equal(p.eval("videoState.inputBytes"), p.eval("videoState.inputQueue.reduce((n, f) => n + f.data.length, 0)"));
  assert.equal(p.eval("videoState.decoderNeedsKeyFrame"), true);
  // A payload above the queue's byte limit overflows it and is then dropped.
  p.window.queueScreenVideoFrame({ data: { length: 64 * 1024 * 1024 + 1 }, config: false, keyFrame: true, ptsUs: 1 });
  assert.deepEqual(p.json("videoState.inputQueue.map((f) => f.config)"), [true]);
  assert.equal(p.eval("videoState.overloadResets"), 2);
  p.close();
});

test("a decoder 12 chunks behind keeps its set-up while its queue moves; one whose queue stood still between two overloads is reset; only resets count", async () => {
  // The second overload comes with the next key frame: the decoder has finished one chunk
  // since the first (13 waiting, then 12), or none (12 and 12).
  for (const [name, firstOverload] of [["queue moved", 13], ["queue stood still", 12]]) {
    const p = await openViewer();
    await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
    await feed(p, packet({ flags: 2, seq: 2, pts: 10, payload: annexB(IDR) }));
    const first = p.rig.decoders[0];
    const fed = (decoder) => decoder.chunks.map((c) => [c.type, c.timestamp]);
    first.decodeQueueSize = 11;
    await feed(p, packet({ seq: 3, pts: 20, payload: annexB(DELTAS[0]) }));
    first.decodeQueueSize = firstOverload;
    await feed(p, packet({ seq: 4, pts: 30, payload: annexB(DELTAS[1]) }));
    // Dropped, not reset: the set-up stays and nothing is counted.
    assert.deepEqual([fed(first).length, first.closed, p.eval("videoState.overloadResets")], [2, false, 0], name);
    // A delta still waits for the key frame: the one dropped before it is missing from its chain.
    first.decodeQueueSize = 12;
    await feed(p, packet({ seq: 5, pts: 40, payload: annexB(DELTAS[0]) }));
    await feed(p, packet({ flags: 2, seq: 6, pts: 50, payload: annexB(IDR) }));
    const last = p.rig.decoders[p.rig.decoders.length - 1];
    last.decodeQueueSize = 0;
    await feed(p, packet({ seq: 7, pts: 60, payload: annexB(DELTAS[1]) }));
    if (name === "queue moved") {
      // A key frame is taken even from a decoder that is behind, and the deltas after it again.
      assert.deepEqual(fed(first), [["key", 10], ["delta", 20], ["key", 50], ["delta", 60]], name);
      assert.deepEqual([p.rig.decoders.length, first.closed, p.eval("videoState.overloadResets")], [1, false, 0], name);
    } else {
      // The stopped decoder is closed; the key frame sets up the next, with the same configuration.
      assert.deepEqual(fed(first), [["key", 10], ["delta", 20]], name);
      assert.deepEqual([p.rig.decoders.length, first.closed, p.eval("videoState.overloadResets")], [2, true, 1], name);
      assert.deepEqual(fed(last), [["key", 50], ["delta", 60]], name);
      assert.equal(last.config.codec, first.config.codec, name);
      assert.deepEqual(chunkTypes(last.chunks[0].bytes), chunkTypes(first.chunks[0].bytes), name);
      assert.equal(p.eval("videoState.decoderError"), null, name);
    }
    assert.equal(p.eval("videoState.skippedDeltaFrames"), 0, name);
    p.close();
  }
  // An overload of a decoder that failed since is not the next decoder's: the next one, with as
  // many chunks fed and waiting at its first overload, keeps its set-up.
  const p = await openViewer();
  await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
  await feed(p, packet({ flags: 2, seq: 2, pts: 10, payload: annexB(IDR) }));
  const failed = p.rig.decoders[0];
  failed.decodeQueueSize = 12;
  await feed(p, packet({ seq: 3, pts: 20, payload: annexB(DELTAS[0]) }));
  failed.init.error(new Error("decode broke"));
  p.clock.advance(0);
  await settle();
  const next = p.rig.decoders[1];
  assert.deepEqual(next.chunks.map((c) => c.type), ["key"]);
  next.decodeQueueSize = 12;
  await feed(p, packet({ seq: 4, pts: 30, payload: annexB(DELTAS[1]) }));
  assert.deepEqual([p.rig.decoders.length, next.closed, p.eval("videoState.overloadResets")], [2, false, 0]);
  p.close();
});

test("an avc failure moves to annexb, never retries the label, and replays the last key frame", async () => {
  const p = await openViewer();
  await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
  await feed(p, packet({ flags: 2, seq: 2, pts: 500, payload: annexB(IDR) }));
  const first = p.rig.decoders[0];
  assert.equal(p.eval("videoState.decoderConfigLabel"), "avc1.640028 avc, hardware");
  first.init.error(new Error("decode broke"));
  assert.equal(p.eval("controlsState.statusMessage"), "Screen decoder failed: decode broke (avc1.640028 avc, hardware)");
  assert.equal(p.eval("videoState.decoderFormatPreference"), "annexb");
  assert.equal(first.closed, true);
  p.clock.advance(0);
  await settle();
  const second = p.rig.decoders[1];
  assert.equal(p.eval("videoState.decoderConfigLabel"), "avc1.640028 annexb, hardware");
  assert.deepEqual(second.chunks.map((c) => [c.type, c.timestamp]), [["key", 501]]);
  assert.deepEqual(chunkTypes(second.chunks[0].bytes), [7, 8, 5]);
  // The old decoder's late error changes nothing.
  first.init.error(new Error("late"));
  assert.equal(p.eval("videoState.decoderConfigLabel"), "avc1.640028 annexb, hardware");
  assert.deepEqual(p.json("[...videoState.rejectedConfigs]"), ["avc1.640028 avc, hardware"]);
  // A throw while accepting a chunk is handled the same way, with its own text.
  second.decode = () => {
    throw new Error("refused chunk");
  };
  await feed(p, packet({ flags: 2, seq: 3, pts: 600, payload: annexB(IDR) }));
  assert.equal(p.eval("controlsState.statusMessage"), "Screen decode failed: refused chunk (avc1.640028 annexb, hardware)");
  // A new configuration packet clears the rejected set.
  await feed(p, packet({ flags: 1, seq: 4, payload: annexB(SPS, PPS) }));
  assert.deepEqual(p.json("[...videoState.rejectedConfigs]"), []);
  p.close();
});

test("without WebCodecs or with another codec the viewer says so and decodes nothing", async () => {
  const cases = [
    ["no decoder", (w) => delete w.VideoDecoder, "h264", "WebCodecs unavailable; scrcpy video cannot render in this WebView", "unsupported"],
    // The decoder's own text for another codec reads as waiting; the codec message before it
    // already marked the stream as not supported.
    ["h265", () => {}, "h265", "WebCodecs viewer only supports H.264; got h265", "waiting"],
    ["nothing supported", (w) => (w.VideoDecoder.isConfigSupported = async () => ({ supported: false })), "h264",
      "H.264 WebCodecs unavailable: avc1.640028 avc, hardware: unsupported; avc1.640028 avc, no-preference: unsupported; " +
        "avc1.640028 avc, software: unsupported; avc1.640028 annexb, hardware: unsupported; avc1.640028 annexb, no-preference: unsupported; " +
        "avc1.640028 annexb, software: unsupported", "unsupported"],
  ];
  const notices = {
    unsupported: "Live view is unavailable. Check Support for connection details.",
    waiting: "Connecting to your device\u2026",
  };
  for (const [name, prepare, codec, status, kind] of cases) {
    const p = await openViewer({ status: { videoCodec: codec } });
    prepare(p.window);
    await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
    await feed(p, packet({ flags: 2, seq: 2, pts: 1, payload: annexB(IDR) }));
    assert.equal(p.eval("controlsState.statusMessage"), status, name);
    assert.equal(p.eval("controlsState.statusKind"), kind, name);
    assert.equal(p.text("screen-touch-status"), kind === "unsupported" ? `${notices[kind]}\n${status}` : notices[kind], name);
    // The refusal is kept: the next key frame makes no new attempt.
    const made = p.rig.decoders.length;
    await feed(p, packet({ flags: 2, seq: 3, pts: 2, payload: annexB(IDR) }));
    assert.equal(p.rig.decoders.length, made, name);
    p.close();
  }
});

test("the canvas holds the picture at its shown size; the picture's own size still places touches", async () => {
  const cases = [
    // frame box, pixel ratio, picture -> canvas
    ["a tall picture in a small frame", [400, 500], 2, [1080, 2400], [450, 1000]],
    ["a wide picture, width bound", [300, 600], 1, [2400, 1080], [300, 135]],
    ["a frame larger than the picture", [2000, 3000], 1, [1080, 2400], [1080, 2400]],
  ];
  // Drawn whole, and from its planes sampled at the canvas size.
  const kinds = [
    ["drawn", (w, h) => picture(1, w, h), (p) => p.rig.painted.map((d) => [d.w, d.h])],
    ["planes", (w, h) => planePicture(1, { width: w, height: h }), (p) => p.rig.put.map((image) => [image.width, image.height])],
  ];
  for (const [name, [boxWidth, boxHeight], ratio, [width, height], expected] of cases) {
    for (const [kind, make, painted] of kinds) {
      const label = `${name}, ${kind}`;
      const p = await decodingViewer();
      Object.defineProperty(p.window, "devicePixelRatio", { value: ratio, configurable: true });
      p.$("#screen-stream-frame").getBoundingClientRect = () => ({ left: 10, top: 20, width: boxWidth, height: boxHeight });
      await showPicture(p, make(width, height));
      const canvas = p.$("#screen-canvas");
      assert.deepEqual([canvas.width, canvas.height], expected, label);
      assert.deepEqual(painted(p), [expected], label);
      assert.equal(p.eval("controlsState.statusMessage"), `Live stream ready with native touch (${width}x${height})`, label);
      // The frame's far corner is the picture's last pixel, whatever the canvas holds.
      const corner = p.json(`mapScreenPosition(${10 + boxWidth}, ${20 + boxHeight}, true)`);
      assert.deepEqual([corner.x, corner.y], [width - 1, height - 1], label);
      p.close();
    }
  }
});

// ITU-R BT.601 and BT.709 in their usual rounded form, limited and full range.
const MATRICES = {
  "601 limited": (y, cb, cr) => [1.164 * (y - 16) + 1.596 * (cr - 128), 1.164 * (y - 16) - 0.392 * (cb - 128) - 0.813 * (cr - 128), 1.164 * (y - 16) + 2.017 * (cb - 128)],
  "709 limited": (y, cb, cr) => [1.164 * (y - 16) + 1.793 * (cr - 128), 1.164 * (y - 16) - 0.213 * (cb - 128) - 0.533 * (cr - 128), 1.164 * (y - 16) + 2.112 * (cb - 128)],
  "601 full": (y, cb, cr) => [y + 1.402 * (cr - 128), y - 0.344 * (cb - 128) - 0.714 * (cr - 128), y + 1.772 * (cb - 128)],
};
const clampByte = (v) => Math.min(255, Math.max(0, v));

test("planes to pixels: I420 and NV12, each matrix and range, padded rows, sampled at the canvas size", async () => {
  // Every sample in an 8-row band different; chroma per 2x2 block.
  const luma = (x, y) => 30 + 17 * x + 23 * (y % 8);
  const chroma = (cx, cy) => [70 + 50 * cx + 9 * (cy % 4), 200 - 45 * (cy % 4) - 11 * cx];
  const cases = [
    // name, format, colour space, picture size, matrix expected, coded width when wider
    ["I420, BT.601 named", "I420", { matrix: "smpte170m", fullRange: false }, [6, 4], "601 limited"],
    ["I420 coded wider than shown", "I420", { matrix: "smpte170m", fullRange: false }, [6, 4], "601 limited", 16],
    ["NV12 coded wider than shown", "NV12", { matrix: "bt709", fullRange: false }, [6, 4], "709 limited", 16],
    ["NV12, BT.601 named", "NV12", { matrix: "bt470bg", fullRange: false }, [6, 4], "601 limited"],
    ["I420, BT.709 named", "I420", { matrix: "bt709", fullRange: false }, [6, 4], "709 limited"],
    ["NV12, BT.601 full range", "NV12", { matrix: "smpte170m", fullRange: true }, [6, 4], "601 full"],
    ["unnamed below 720 lines", "I420", null, [6, 4], "601 limited"],
    ["unnamed from 720 lines", "I420", null, [4, 720], "709 limited"],
  ];
  for (const [name, format, colorSpace, [width, height], matrix, codedWidth] of cases) {
    const p = await decodingViewer([4000, 4000]);
    await showPicture(p, planePicture(1, { width, height, codedWidth, format, colorSpace, luma, chroma }));
    const [image] = p.rig.put;
    assert.deepEqual([image.width, image.height], [width, height], name);
    for (let y = 0; y < height; y += 1) {
      for (let x = 0; x < width; x += 1) {
        const at = (y * width + x) * 4;
        const want = MATRICES[matrix](luma(x, y), ...chroma(x >> 1, y >> 1)).map(clampByte);
        const got = Array.from(image.data.slice(at, at + 4));
        assert.ok(want.every((v, k) => Math.abs(v - got[k]) <= 1) && got[3] === 255, `${name} at ${x},${y}: ${got} against ${want.map(Math.round)}`);
      }
    }
    p.close();
  }
  // 8x8 pictures shown in a 4x4 frame (full range, BT.601).
  const dark = [40, 40, 40];
  const bright = [200, 200, 200];
  const grey = [120, 120, 120];
  const blue = (y) => MATRICES["601 full"](y, 255, 128).map((v) => Math.round(clampByte(v)));
  const shown = [
    // A bright right half and a blue lower half: each canvas pixel shows its own quadrant.
    ["quadrants", (x) => (x < 4 ? 40 : 200), (cx, cy) => (cy < 2 ? [128, 128] : [255, 128]),
      [dark, dark, bright, bright, dark, dark, bright, bright,
        blue(40), blue(40), blue(200), blue(200), blue(40), blue(40), blue(200), blue(200)]],
    // One-pixel lines, as in text: at half size each canvas pixel is the grey of a line and a gap.
    ["fine lines", (x, y) => ((x + y) % 2 ? 200 : 40), () => [128, 128], Array(16).fill(grey)],
  ];
  for (const [name, luma8, chroma8, want] of shown) {
    const p = await decodingViewer([4, 4]);
    const small = planePicture(1, { width: 8, height: 8, colorSpace: { matrix: "smpte170m", fullRange: true }, luma: luma8, chroma: chroma8 });
    await showPicture(p, small);
    const [image] = p.rig.put;
    const pixels = [];
    for (let k = 0; k < 16; k += 1) pixels.push(Array.from(image.data.slice(k * 4, k * 4 + 3)));
    const near = (a, b) => a.every((v, k) => Math.abs(v - b[k]) <= 1);
    assert.ok(pixels.every((px, k) => near(px, want[k])), `${name}: ${JSON.stringify(pixels)}`);
    assert.equal(small.closed, true, name);
    p.close();
  }
});

test("while a picture is being copied only the newest waits; the others are released unread", async () => {
  const p = await decodingViewer();
  const decoder = p.rig.decoders[0];
  const pending = () => p.rig.frames.filter(Boolean).length;
  const [one, two, three] = [1, 2, 3].map((id) => planePicture(id, { width: 64, height: 64, immediate: false }));
  decoder.init.output(one);
  p.rig.frames.shift()();
  assert.equal(one.copies, 1);
  decoder.init.output(two);
  decoder.init.output(three);
  // No refresh is asked for while the copy runs: conversions never queue up.
  assert.equal(pending(), 0);
  assert.deepEqual([one.closed, two.closed, three.closed, two.copies], [false, true, false, 0]);
  assert.equal(p.eval("videoState.displayDrops"), 1);
  one.finish();
  await settle();
  assert.deepEqual(putGrey(p), [greyOf(1)]);
  assert.equal(one.closed, true);
  assert.equal(pending(), 1);
  p.rig.frames.shift()();
  three.finish();
  await settle();
  assert.deepEqual(putGrey(p), [greyOf(1), greyOf(3)]);
  assert.deepEqual([three.closed, p.eval("videoState.frameCount"), pending()], [true, 2, 0]);
  assert.deepEqual(p.rig.painted, [], "nothing drawn whole");
  p.close();
});

test("a copy that ends after the viewer closed, the decoder was set up again or the canvas changed paints nothing; a failed copy draws whole", async () => {
  const cases = [
    ["viewer closed", (p) => p.eval("toggleControls(false)"), (pic) => pic.finish()],
    ["new configuration", (p) => feed(p, packet({ flags: 1, seq: 3, payload: annexB(SPS, PPS) })), (pic) => pic.finish()],
    ["decoder failed", (p) => p.rig.decoders[0].init.error(new Error("broke")), (pic) => pic.finish()],
    ["canvas emptied", (p) => p.eval("resetScreenSurface()"), (pic) => pic.finish()],
    ["copy failed", () => {}, (pic) => pic.fail(new Error("no planes"))],
  ];
  for (const [name, change, end] of cases) {
    const p = await decodingViewer();
    const first = planePicture(1, { width: 64, height: 64, immediate: false });
    await showPicture(p, first);
    await change(p);
    end(first);
    await settle();
    assert.equal(first.closed, true, name);
    assert.deepEqual(p.rig.put, [], name);
    if (name !== "copy failed") {
      assert.deepEqual([p.rig.painted.length, p.eval("videoState.frameCount"), p.eval("videoState.paintPlanes")], [0, 0, true], name);
      p.close();
      continue;
    }
    // The picture is drawn whole, and so is every later one, without another copy.
    assert.deepEqual(p.rig.painted.map((d) => d.id), [1], name);
    assert.equal(p.eval("videoState.paintPlanes"), false, name);
    const second = planePicture(2, { width: 64, height: 64 });
    await showPicture(p, second);
    assert.deepEqual([p.rig.painted.map((d) => d.id), second.copies, second.closed], [[1, 2], 0, true], name);
    p.close();
  }
});

test("a picture copy that never ends is given up after a second: its picture is released and painting goes on", async () => {
  const cases = [
    ["nothing changed", async () => {}],
    ["decoder set up again", async (p) => {
      await feed(p, packet({ flags: 1, seq: 3, payload: annexB(SPS, PPS) }));
      await feed(p, packet({ flags: 2, seq: 4, pts: 2, payload: annexB(IDR) }));
    }],
    ["viewer reopened", async (p) => {
      p.eval("toggleControls(false)");
      await settle();
      p.eval("toggleControls(true)");
      await settle();
      p.window.applyScreenStreamStatus({ ok: true, running: true, controlConnected: true, videoWidth: 1080, videoHeight: 2400 }, { quiet: true });
      await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
      await feed(p, packet({ flags: 2, seq: 2, pts: 1, payload: annexB(IDR) }));
    }],
  ];
  for (const [name, change] of cases) {
    const p = await decodingViewer();
    const stuck = planePicture(1, { width: 64, height: 64, immediate: false });
    await showPicture(p, stuck);
    assert.equal(stuck.copies, 1, name);
    await change(p);
    const next = planePicture(2, { width: 64, height: 64 });
    p.rig.decoders[p.rig.decoders.length - 1].init.output(next);
    const refresh = async () => {
      await settle();
      for (const frame of p.rig.frames.splice(0)) if (frame) frame();
      await settle();
    };
    await refresh();
    p.clock.advance(999);
    await refresh();
    assert.deepEqual([stuck.closed, next.closed, p.eval("videoState.frameCount")], [false, false, 0], `${name}: the copy still has its time`);
    p.clock.advance(1);
    await refresh();
    assert.equal(stuck.closed, true, name);
    assert.equal(next.closed, true, name);
    assert.equal(p.eval("videoState.frameCount"), 1, name);
    if (name === "nothing changed") {
      // This web view does not hand out planes: pictures are drawn whole from now on.
      assert.deepEqual([p.rig.painted.map((d) => d.id), p.rig.put.length, p.eval("videoState.paintPlanes")], [[2], 0, false], name);
    } else {
      // The copy was given up for a picture nobody waits for; the planes still serve, from a
      // buffer of their own.
      assert.deepEqual([p.rig.painted.length, putGrey(p), p.eval("videoState.paintPlanes")], [0, [greyOf(2)], true], name);
      assert.notEqual(next.dest, stuck.dest, `${name}: the given-up copy's buffer is not used again`);
    }
    // The given-up copy ending at last paints nothing: its picture is older than the one shown.
    const shown = () => [p.rig.painted.length, p.rig.put.length, p.eval("videoState.frameCount")];
    const before = shown();
    stuck.finish({ late: true });
    await refresh();
    assert.deepEqual(shown(), before, `${name}: the late copy`);
    p.close();
  }
});

test("painting: the newest picture per refresh, the canvas size and the live status", async () => {
  const p = await openViewer();
  await feed(p, packet({ flags: 1, seq: 1, payload: annexB(SPS, PPS) }));
  await feed(p, packet({ flags: 2, seq: 2, pts: 1, payload: annexB(IDR) }));
  const decoder = p.rig.decoders[0];
  const one = picture(1);
  const two = picture(2);
  decoder.init.output(one);
  decoder.init.output(two);
  assert.equal(one.closed, true);
  assert.equal(p.eval("videoState.displayDrops"), 1);
  assert.equal(p.rig.frames.filter(Boolean).length, 1);
  p.rig.frames.shift()();
  assert.deepEqual(p.rig.painted, [{ id: 2, w: 1080, h: 2400 }]);
  assert.equal(two.closed, true);
  const canvas = p.$("#screen-canvas");
  assert.deepEqual([canvas.width, canvas.height, canvas.classList.contains("active")], [1080, 2400, true]);
  assert.equal(p.$("#screen-offline").hidden, true);
  assert.equal(p.eval("controlsState.statusMessage"), "Live stream ready with native touch (1080x2400)");
  assert.equal(p.$("#screen-touch-status").hidden, true, "the notice goes once live with touch");
  assert.equal(p.$("#screen-input-hint").hidden, false);
  assert.equal(p.$$('[data-action="send-screen-key"]').every((b) => !b.disabled), true);
  // A picture arriving after the viewer closed is released unpainted.
  p.eval("toggleControls(false)");
  const late = picture(3);
  decoder.init.output(late);
  assert.equal(late.closed, true);
  assert.equal(p.rig.painted.length, 1);
  p.close();
});

// ---- touch and keys ------------------------------------------------------------------------

function frameBox(p, width, height) {
  p.$("#screen-stream-frame").getBoundingClientRect = () => ({ left: 0, top: 0, width, height, right: width, bottom: height, x: 0, y: 0 });
}
const pointer = (x, y, extra = {}) => Object.assign({ pointerId: 1, pointerType: "mouse", button: 0, clientX: x, clientY: y, preventDefault() {} }, extra);
const controlCalls = (p) => JSON.parse(JSON.stringify(p.transport.calls.filter((c) => c.method === "CONTROL").map((c) => c.body)));
const touches = (p) => controlCalls(p).map((b) => [b.action, b.x, b.y]);

test("touch mapping: scale, letterbox and clamping at the edges", async () => {
  const cases = [
    // frame size, press, moves, expected events
    ["540 wide view of 1080", [540, 1200], [270, 600], [], [["down", 540, 1200]]],
    ["press in the letterbox", [800, 1200], [50, 600], [], []],
    ["press beside the picture, right", [800, 1200], [700, 600], [], []],
    ["drag out to the right", [540, 1200], [270, 600], [[2000, 600]], [["down", 540, 1200], ["move", 1079, 1200], ["up", 1079, 1200]]],
    ["wide frame, bars above and below", [1200, 1200], [600, 500], [[600, -50]], [["down", 1080, 820], ["move", 1080, 0], ["up", 1080, 0]]],
  ];
  for (const [name, box, press, moves, expected] of cases) {
    const p = await openViewer();
    if (name.startsWith("wide")) p.window.applyScreenStreamStatus({ ok: true, running: true, videoWidth: 2160, videoHeight: 2000 }, { quiet: true });
    frameBox(p, ...box);
    p.window.handleScreenPointerDown(pointer(...press));
    for (const [x, y] of moves) p.window.handleScreenPointerMove(pointer(x, y));
    if (moves.length) p.window.handleScreenPointerUp(pointer(...moves[moves.length - 1]));
    for (let i = 0; i < 6; i += 1) {
      await settle();
      for (const call of p.transport.waiting("CONTROL", "event")) call.answer({ ok: true, native: true });
    }
    assert.deepEqual(touches(p), expected, name);
    const body = controlCalls(p)[0];
    if (body) assert.deepEqual([body.eventType, body.width, body.height], ["touch", ...(name.startsWith("wide") ? [2160, 2000] : [1080, 2400])], name);
    if (!expected.length) assert.equal(p.$("#screen-touch-marker").classList.contains("visible"), false, name);
    p.close();
  }
});

test("moves coalesce behind the one in flight and the up follows the last move", async () => {
  const p = await openViewer();
  frameBox(p, 540, 1200);
  p.window.handleScreenPointerDown(pointer(10, 10));
  await settle();
  p.transport.answer("CONTROL", "event", { ok: true });
  await settle();
  p.window.handleScreenPointerMove(pointer(20, 20));
  await settle();
  for (let i = 1; i <= 10; i += 1) p.window.handleScreenPointerMove(pointer(20 + i, 20));
  p.window.handleScreenPointerUp(pointer(40, 20));
  // A right button and another pointer's moves do nothing.
  p.window.handleScreenPointerDown(pointer(10, 10, { button: 2, pointerId: 5 }));
  p.window.handleScreenPointerMove(pointer(99, 99, { pointerId: 5 }));
  for (let i = 0; i < 6; i += 1) {
    await settle();
    assert.ok(p.transport.waiting("CONTROL", "event").length <= 1, "one request at a time");
    for (const call of p.transport.waiting("CONTROL", "event")) call.answer({ ok: true });
  }
  assert.deepEqual(touches(p), [["down", 20, 20], ["move", 40, 40], ["move", 60, 40], ["up", 80, 40]]);
  p.close();
});

test("closing mid-drag sends the cancel before the stop", async () => {
  const p = await openViewer();
  frameBox(p, 540, 1200);
  p.window.handleScreenPointerDown(pointer(100, 100));
  await settle();
  p.transport.answer("CONTROL", "event", { ok: true });
  p.window.handleScreenPointerMove(pointer(120, 100));
  await settle();
  p.eval("toggleControls(false)");
  await settle();
  // The move in flight finishes, the pending one is dropped, the cancel goes, then the stop.
  assert.equal(p.transport.waiting("STREAM", "stop").length, 0);
  p.transport.answer("CONTROL", "event", { ok: true });
  await settle();
  assert.deepEqual(touches(p), [["down", 200, 200], ["move", 240, 200], ["cancel", 240, 200]]);
  assert.equal(p.transport.waiting("STREAM", "stop").length, 0);
  p.transport.answer("CONTROL", "event", { ok: true });
  await settle();
  assert.equal(p.transport.waiting("STREAM", "stop").length, 1);
  assert.equal(p.eval("controlsState.statusMessage"), "Viewer closed");
  // A phone that never answers holds the stop at most 500 ms.
  const q = await openViewer();
  frameBox(q, 540, 1200);
  q.window.handleScreenPointerDown(pointer(100, 100));
  await settle();
  q.eval("toggleControls(false)");
  await settle();
  q.clock.advance(499);
  await settle();
  assert.equal(q.transport.waiting("STREAM", "stop").length, 0);
  q.clock.advance(1);
  await settle();
  assert.equal(q.transport.waiting("STREAM", "stop").length, 1);
  p.close();
  q.close();
});

test("touch refusals and the control channel's failures", async () => {
  const p = await openViewer({ status: { controlConnected: false, videoWidth: 0, videoHeight: 0 } });
  frameBox(p, 540, 1200);
  p.window.handleScreenPointerDown(pointer(10, 10));
  assert.equal(p.eval("controlsState.statusMessage"), "scrcpy native touch is not connected");
  p.window.applyScreenStreamStatus({ ok: true, running: true, controlConnected: true }, { quiet: true });
  p.window.handleScreenPointerDown(pointer(10, 10));
  assert.equal(p.eval("controlsState.statusMessage"), "Waiting for scrcpy video size before enabling touch");
  p.window.applyScreenStreamStatus({ ok: true, running: true, videoWidth: 70000, videoHeight: 100 }, { quiet: true });
  assert.equal((await p.window.sendScreenNativeTouch("down", 1, 1)).error, "Screen dimensions exceed scrcpy control protocol limit");
  assert.equal(controlCalls(p).length, 0);
  p.close();

  const answers = [
    ["scrcpy control socket is not connected", false, "waiting"],
    ["The screen stream belongs to a different device. Reopen the viewer for the selected device.", true, "streaming"],
  ];
  for (const [error, stillOn, kind] of answers) {
    const q = await openViewer();
    q.eval("streamState.active = true");
    q.window.sendScreenKey("KEYCODE_HOME");
    await settle();
    q.transport.answer("CONTROL", "event", { ok: false, native: true, error });
    await settle();
    assert.equal(q.eval("streamState.nativeControlActive"), stillOn, error);
    assert.equal(q.$$('[data-action="send-screen-key"]').every((b) => b.disabled === !stillOn), true, error);
    assert.equal(q.eval("streamState.statusTimer !== null"), true, error);
    assert.equal(q.eval("controlsState.statusKind"), kind, error);
    assert.equal(q.eval("controlsState.statusMessage"), error, error);
    q.close();
  }
});

test("isNativeControlUnavailable reads the backend's texts", async () => {
  const p = await openPage();
  const cases = [
    ["scrcpy control socket is not connected", true],
    ["Stream not started", true],
    ["Input coordinator unavailable", true],
    ["no active stream", true],
    ["No running session", true],
    ["no control", true],
    ["stream is stopped", true],
    ["stream closed", true],
    ["device disconnected", true],
    ["Unsupported keycode for scrcpy control: FOO", false],
    ["The screen stream belongs to a different device. Reopen the viewer for the selected device.", false],
    ["write failed: broken pipe", false],
    ["", false],
  ];
  for (const [error, expected] of cases) assert.equal(p.window.isNativeControlUnavailable({ ok: false, error }), expected, error);
  assert.equal(p.window.isNativeControlUnavailable({ ok: true, error: "not connected" }), false);
  p.close();
});

test("keys: one at a time, labels, preview suffix and failures", async () => {
  const p = await openViewer();
  p.window.sendScreenKey("KEYCODE_BACK");
  p.window.sendScreenKey("KEYCODE_BACK");
  await settle();
  assert.deepEqual(controlCalls(p), [{ eventType: "key", keycode: "KEYCODE_BACK" }]);
  assert.equal(p.eval("controlsState.statusMessage"), "Sending BACK key via scrcpy...");
  p.transport.answer("CONTROL", "event", { ok: true, native: true, dry_run: true });
  await settle();
  assert.equal(p.eval("controlsState.statusMessage"), "BACK key sent via scrcpy [preview]");
  assert.equal(p.eval("logState.entries[0].message"), "BACK via scrcpy [preview]");
  p.window.sendScreenKey("KEYCODE_APP_SWITCH");
  await settle();
  p.transport.answer("CONTROL", "event", { ok: true, native: true });
  await settle();
  assert.equal(p.eval("controlsState.statusMessage"), "APP SWITCH key sent via scrcpy");
  p.window.sendScreenKey("KEYCODE_HOME");
  await settle();
  p.transport.fail("CONTROL", "event", new Error(""));
  await settle();
  assert.equal(p.eval("logState.entries[0].message"), "scrcpy key request failed");
  // A request of a closed stream never reaches the backend.
  p.eval("streamState.videoSessionGeneration += 1");
  const stale = p.window.enqueueScreenNativeControl(() => p.window.transport.sendScreenControl({ eventType: "key", keycode: "KEYCODE_HOME" }));
  p.eval("streamState.videoSessionGeneration += 1");
  assert.deepEqual(JSON.parse(JSON.stringify(await stale)), { ok: false, cancelled: true, error: "Screen session changed" });
  assert.equal(controlCalls(p).length, 3);
  p.close();
});

test("status kinds and the notice the user sees", async () => {
  const p = await openViewer();
  const cases = [
    ["Viewer closed", "closed"],
    ["WebCodecs unavailable; scrcpy video cannot render in this WebView", "unsupported"],
    ["scrcpy stream error: boom", "error"],
    ["scrcpy stream failed: gone", "error"],
    ["Starting scrcpy stream...", "starting"],
    ["scrcpy connected; waiting for video", "waiting"],
    ["Live stream ready (1x1)", "streaming"],
    ["scrcpy stream stopped", "stopped"],
    ["Native touch down at (1, 2)", "waiting"],
  ];
  for (const [text, kind] of cases) assert.equal(p.window.inferScreenStatusKind(text), kind, text);
  p.window.setScreenTouchStatus("scrcpy stream error: boom");
  assert.equal(p.text("screen-touch-status"), "The viewer encountered a problem. Stop and start it again. Details are in Support.\nscrcpy stream error: boom");
  assert.equal(p.$("#screen-touch-status").className, "screen-touch-status screen-touch-status-error");
  p.window.setScreenTouchStatus("scrcpy stream stopped");
  assert.equal(p.text("screen-touch-status"), "The stream stopped. Stop and start the viewer to reconnect.");
  p.window.setScreenTouchStatus("scrcpy connected; waiting for video");
  assert.equal(p.text("screen-touch-status"), "Connecting to your device\u2026");
  assert.equal(p.$("#screen-stream-toggle-btn").textContent, "Stop viewer");
  p.close();
});

test("a viewer failure says why, is logged once and outlives the viewer", async () => {
  const p = await openViewer();
  const missing =
    "scrcpy stream start failed: scrcpy-server-v3.1 not found. Set QUARNIX_SCRCPY_SERVER or place scrcpy-server-v3.1 under resources/scrcpy/.";
  const cases = [
    [missing, "The viewer can\u2019t start: a file it needs is missing. Setup says which file, where to get it and where to put it."],
    ["scrcpy stream error: connection reset", "The viewer encountered a problem. Stop and start it again. Details are in Support."],
    ["WebCodecs unavailable; scrcpy video cannot render in this WebView", "Live view is unavailable. Check Support for connection details."],
  ];
  for (const [reason, lead] of cases) {
    p.eval("clearLog()");
    p.window.setScreenTouchStatus(reason);
    p.window.setScreenTouchStatus(reason);
    assert.equal(p.text("screen-touch-status"), `${lead}\n${reason}`, reason);
    assert.deepEqual(p.json("logState.entries.map((e) => e.message)"), [`Screen viewer failed: ${reason}`], reason);
  }
  // Support closes the viewer; its diagnostics still carry the failure.
  p.window.setScreenTouchStatus(missing);
  p.eval("setRoute('support')");
  assert.equal(p.eval("controlsState.open"), false);
  assert.match(p.eval("buildDiagnosticsSummary()"), /last_error +\S+ Screen viewer failed: scrcpy stream start failed: scrcpy-server-v3\.1 not found/);
  p.close();
});

test("a server file the phone cannot run says it is damaged, which file and what to do, with the core's reason below", async () => {
  const damaged = loadRecord("screen.stream.start.damaged_server");
  const file = damaged.serverFile.path;
  const name = `scrcpy-server-v${damaged.version}`;
  const damagedLead =
    `The viewer can\u2019t start: its server file ${file} is damaged, so the phone can\u2019t run it. ` +
    `Download ${name} from the scrcpy releases page (github.com/Genymobile/scrcpy/releases), put it in place of ${file}, ` +
    "then start the viewer again.";
  const generic = "The viewer encountered a problem. Stop and start it again. Details are in Support.";
  const pushFailed = "adb push scrcpy-server failed: remote couldn't create file";
  const cases = [
    // As the core answers: the phone found no server in it, and the file is no archive.
    ["the core's answer", damaged, damagedLead],
    ["an archive the phone still cannot run", { ...damaged, serverFile: { ...damaged.serverFile, archive: true } }, damagedLead],
    ["no archive, whatever else failed", { ...damaged, error: pushFailed }, damagedLead],
    ["a good archive and another failure", { ...damaged, error: pushFailed, serverFile: { ...damaged.serverFile, archive: true } }, generic],
    ["no file named", { ...damaged, error: pushFailed, serverFile: undefined }, generic],
    ["the file missing", loadRecord("screen.stream.start.no_server"),
      "The viewer can\u2019t start: a file it needs is missing. Setup says which file, where to get it and where to put it."],
    // A damaged server's log may also say a class was "not found": still damaged, not missing.
    ["a damaged file whose log says not found", { ...damaged, error: `${damaged.error}; class com.genymobile.scrcpy.Server not found` }, damagedLead],
    ["a server of another version", { ...damaged, serverFile: { ...damaged.serverFile, archive: true },
      error: "scrcpy server exited: java.lang.IllegalArgumentException: The server version (2.7) does not match the client (3.3.4)" },
      `The viewer can\u2019t start: its server file ${file} is for another version; this Mavrikon needs ${name}. ` +
      `Download ${name} from the scrcpy releases page (github.com/Genymobile/scrcpy/releases), put it in place of ${file}, ` +
      "then start the viewer again."],
  ];
  for (const [label, answer, lead] of cases) {
    const p = await openPage({ storage: { "mavrikon.activeRoute": "controls" } });
    p.eval("toggleControls(true)");
    await settle();
    p.transport.answer("STREAM", "start", answer);
    await settle();
    assert.equal(p.text("screen-touch-status"), `${lead}\nscrcpy stream failed: ${answer.error}`, label);
    assert.equal(p.eval("screenStatusLabel()"), "error", label);
    assert.ok(p.json("logState.entries.map((e) => e.message)").includes(`Screen viewer failed: scrcpy stream failed: ${answer.error}`), label);
    // Nothing runs: the toggle offers a new start, not "Stop viewer", and pressing it starts again.
    const toggle = p.$("#screen-stream-toggle-btn");
    assert.equal(toggle.textContent, "Start viewer", label);
    assert.equal(toggle.getAttribute("aria-pressed"), "false", label);
    const starts = () => p.transport.calls.filter((c) => c.method === "STREAM" && c.path === "start").length;
    const before = starts();
    toggle.dispatchEvent(new p.window.MouseEvent("click", { bubbles: true }));
    await settle();
    if (p.transport.waiting("STREAM", "stop").length) p.transport.answer("STREAM", "stop", loadRecord("screen.stream.stop"));
    await settle();
    assert.equal(p.eval("controlsState.open"), true, label);
    assert.equal(starts(), before + 1, label);
    p.close();
  }

  // The next start forgets the file of the last one.
  const q = await openPage({ storage: { "mavrikon.activeRoute": "controls" } });
  q.eval("toggleControls(true)");
  await settle();
  q.transport.answer("STREAM", "start", { ...damaged, error: pushFailed });
  await settle();
  q.eval("toggleControls(false)");
  await settle();
  q.transport.answer("STREAM", "stop", loadRecord("screen.stream.stop"));
  q.eval("toggleControls(true)");
  await settle();
  q.transport.answer("STREAM", "start", { ...damaged, error: pushFailed, serverFile: undefined });
  await settle();
  assert.equal(q.text("screen-touch-status"), `${generic}\nscrcpy stream failed: ${pushFailed}`);
  q.close();
});

test("a stream the phone's end closed says what is wrong with the phone, with the stream's reason below", async () => {
  const lead = "Mavrikon can\u2019t reach your phone, so the live screen stopped.";
  // As the core sends and answers them, with the phone unplugged and with adb's server killed.
  const cases = [
    ["phone_unplugged", /^USB device SIM0001 is not connected or not authorized\. /],
    ["adb_gone", /^Could not list ADB devices: /],
  ];
  for (const [name, problem] of cases) {
    const message = loadRecord(`stream.message.error.${name}`);
    const status = loadRecord(`screen.stream_status.${name}`);
    assert.match(message.data.deviceProblem, problem, name);
    const notice = `${lead} ${message.data.deviceProblem}\nscrcpy stream error: ${message.data.error}`;
    // The channel's message, and the status poll's record when the message was missed.
    for (const [via, deliver] of [
      ["message", (p) => p.window.handleScreenStreamEvent(message)],
      ["status", (p) => p.window.applyScreenStreamStatus(status)],
    ]) {
      const p = await openViewer();
      p.transport.answer("STREAM", "start", loadRecord("screen.stream.start"));
      await settle();
      deliver(p);
      assert.equal(p.text("screen-touch-status"), notice, `${name} by ${via}`);
      assert.equal(p.eval("screenStatusLabel()"), "error", `${name} by ${via}`);
      assert.equal(p.$("#screen-touch-status").hidden, false, `${name} by ${via}`);
      // The activity log, which outlives the viewer, names the phone's problem too.
      const failed = p.json("logState.entries.map((e) => e.message)").filter((m) => m.startsWith("Screen viewer failed: "));
      assert.deepEqual(failed, [`Screen viewer failed: ${lead} ${message.data.deviceProblem} scrcpy stream error: ${message.data.error}`], `${name} by ${via}`);
      // A new start forgets the phone's problem of the last stream: its own failure, which
      // says nothing of the phone, has the plain lead.
      p.eval("toggleControls(false)");
      await settle();
      p.transport.answer("STREAM", "stop", loadRecord("screen.stream.stop"));
      p.eval("toggleControls(true)");
      await settle();
      p.transport.fail("STREAM", "start", new Error("bridge gone"));
      await settle();
      assert.equal(
        p.text("screen-touch-status"),
        "The viewer encountered a problem. Stop and start it again. Details are in Support.\nscrcpy stream start failed: bridge gone",
        `${name} by ${via}, again`,
      );
      p.close();
    }
  }
});

test("a status poll answered after the phone's end closed the stream does not hide the end", async () => {
  const message = loadRecord("stream.message.error.phone_unplugged");
  const p = await openViewer({ status: false });
  p.transport.answer("STREAM", "start", loadRecord("screen.stream.start"));
  await settle();
  // Asked while the stream ran (no picture yet), answered once it had ended.
  p.window.refreshScreenStreamStatus();
  p.window.handleScreenStreamEvent(message);
  const notice = p.text("screen-touch-status");
  assert.ok(notice.startsWith("Mavrikon can\u2019t reach your phone, so the live screen stopped. "), notice);
  p.transport.answer("STREAM", "status", { ok: true, running: true, controlConnected: true, videoWidth: 1080, videoHeight: 2400, frames: 30 });
  await settle();
  assert.equal(p.text("screen-touch-status"), notice);
  assert.equal(p.eval("screenStatusLabel()"), "error");
  p.close();
});

test("a start the phone's absence refused says what is wrong with the phone, with the core's reason below", async () => {
  // It never began, so it did not stop.
  const lead = "Mavrikon can\u2019t reach your phone, so the live screen can\u2019t start.";
  for (const name of ["phone_unplugged", "adb_gone"]) {
    const answer = loadRecord(`screen.stream.start.${name}`);
    const p = await openViewer({ status: false });
    p.transport.answer("STREAM", "start", answer);
    await settle();
    assert.equal(p.text("screen-touch-status"), `${lead} ${answer.deviceProblem}\nscrcpy stream failed: ${answer.error}`, name);
    assert.equal(p.eval("screenStatusLabel()"), "error", name);
    // The status poll's record of that start keeps it a start that never began.
    p.window.applyScreenStreamStatus(loadRecord(`screen.stream_status.${name}`));
    assert.ok(p.text("screen-touch-status").startsWith(`${lead} `), name);
    p.close();
  }
});

test("the first picture, decoded after the phone's end closed the stream, leaves the phone's problem said", async () => {
  const p = await decodingViewer();
  const message = loadRecord("stream.message.error.phone_unplugged");
  p.window.handleScreenStreamEvent(message);
  await showPicture(p, picture(1));
  assert.equal(p.eval("videoState.firstFrameRendered"), true, "the picture is shown");
  assert.equal(p.eval("screenStatusLabel()"), "error");
  assert.equal(
    p.text("screen-touch-status"),
    `Mavrikon can\u2019t reach your phone, so the live screen stopped. ${message.data.deviceProblem}\nscrcpy stream error: ${message.data.error}`,
  );
  assert.equal(p.$("#screen-touch-status").hidden, false);
  p.close();
});

test("every stream error shows as an error, whatever words its reason holds", async () => {
  // Reasons whose words alone would read as closed, unsupported or a live stream's hiccup.
  const reasons = [
    "scrcpy video channel closed",
    "Network device 192.168.1.20:5555 is unavailable. Check its address, network connection, and ADB debugging settings.",
  ];
  const p = await openViewer();
  p.transport.answer("STREAM", "start", loadRecord("screen.stream.start"));
  await settle();
  p.eval("videoState.firstFrameRendered = true");
  for (const error of reasons) {
    const message = loadRecord("stream.message.error");
    message.data.error = error;
    p.window.handleScreenStreamEvent(message);
    assert.equal(p.eval("screenStatusLabel()"), "error", `message: ${error}`);
    assert.equal(p.$("#screen-touch-status").hidden, false, `message: ${error}`);
    p.window.applyScreenStreamStatus({ ...loadRecord("screen.stream_status.adb_gone"), error });
    assert.equal(p.eval("screenStatusLabel()"), "error", `status: ${error}`);
  }
  p.close();
  // A start refused with any of those reasons, one refused without a reason, one whose call failed.
  const refused = { ...loadRecord("screen.stream.start"), ok: false, running: false };
  const starts = [
    ...reasons.map((error) => ["answer", { ...refused, error }]),
    ["answer", refused],
    ["fail", new Error(reasons[0])],
  ];
  for (const [how, value] of starts) {
    const q = await openViewer({ status: false });
    q.transport[how]("STREAM", "start", value);
    await settle();
    assert.equal(q.eval("screenStatusLabel()"), "error", `start: ${q.eval("controlsState.statusMessage")}`);
    q.close();
  }
  // The stream's end reached the page before the start's answer did.
  for (const error of reasons) {
    const q = await openViewer({ status: false });
    const message = loadRecord("stream.message.error");
    message.data.error = error;
    q.transport.waiting("STREAM", "start")[0].body.onEvent(message);
    q.transport.answer("STREAM", "start", loadRecord("screen.stream.start"));
    await settle();
    assert.equal(q.eval("controlsState.statusMessage"), `scrcpy stream error: ${error}`);
    assert.equal(q.eval("screenStatusLabel()"), "error", `error before the answer: ${error}`);
    q.close();
  }
});

test("leaving the route closes the viewer and returning reopens it", async () => {
  const p = await openViewer();
  p.eval("setRoute('log')");
  assert.equal(p.eval("controlsState.open"), false);
  await settle();
  p.eval("setRoute('controls')");
  p.clock.advance(0);
  await settle();
  assert.equal(p.eval("controlsState.open"), true);
  assert.equal(p.$("#screen-stream-toggle-btn").getAttribute("aria-pressed"), "true");
  p.eval("toggleControls(false)");
  p.eval("setRoute('log')");
  p.eval("setRoute('controls')");
  p.clock.advance(0);
  assert.equal(p.eval("controlsState.open"), false);
  p.close();
});

// ---- stream messages -------------------------------------------------------------------------

test("stream messages and the start answer set the viewer's state", async () => {
  const p = await openViewer({ status: false });
  // Each message as the stream sends it, with only the figures the case needs changed.
  const send = (event, data = {}) => {
    const message = loadRecord(`stream.message.${event}`);
    for (const key of Object.keys(data)) assert.ok(key in message.data, `the ${event} message has ${key}`);
    Object.assign(message.data, data);
    p.window.handleScreenStreamEvent(message);
  };
  send("starting", { version: "3.3.4" });
  assert.equal(p.eval("controlsState.statusMessage"), "Starting scrcpy 3.3.4");
  send("started", { control: true });
  assert.equal(p.eval("controlsState.statusMessage"), "scrcpy connected; waiting for video");
  send("videoCodec", { codec: "h264", width: 0, height: 2400 });
  assert.equal(p.eval("streamState.dimensions"), null);
  send("videoCodec", { codec: "h264", width: 1080, height: 2400 });
  assert.equal(p.eval("controlsState.statusMessage"), "scrcpy h264 stream 1080x2400; native touch ready; waiting for first frame");
  send("firstFrame", { bytesRead: 2048, elapsedMs: 15 });
  assert.equal(p.eval("controlsState.statusMessage"), "scrcpy stream receiving video; native touch ready (2.0 KB in 15ms)");
  send("stats", { bytesRead: 4096, frames: 3, bytesPerSecond: 1024, droppedFrames: 2 });
  assert.equal(p.eval("streamState.transportDrops"), 2);
  send("stats", { bytesRead: 8192, frames: 5, bytesPerSecond: 2048, droppedFrames: 4 });
  assert.deepEqual([p.eval("streamState.byteCount"), p.eval("streamState.transportDrops")], [8192, 2]);
  p.transport.answer("STREAM", "start", loadRecord("screen.stream.start"));
  await settle();
  assert.equal(p.eval("streamState.active"), true);
  send("error");
  assert.equal(p.eval("controlsState.statusMessage"), "scrcpy stream error: scrcpy video channel closed");
  assert.equal(p.eval("streamState.statusTimer"), null);
  send("videoCodec", { codec: "h265", width: 10, height: 10 });
  assert.equal(p.eval("controlsState.statusMessage"), "scrcpy h265 stream is not supported by this viewer yet");
  p.close();

  const refused = { ...loadRecord("screen.stream.start"), ok: false, running: false };
  const starts = [
    [refused, "scrcpy stream failed: scrcpy stream unavailable"],
    [{ ...refused, error: "no device" }, "scrcpy stream failed: no device"],
  ];
  for (const [answer, status] of starts) {
    const q = await openViewer({ status: false });
    q.transport.answer("STREAM", "start", answer);
    await settle();
    assert.equal(q.eval("controlsState.statusMessage"), status);
    assert.equal(q.eval("streamState.active"), false);
    q.close();
  }
  // The answer of a start the user already closed changes nothing.
  const r = await openViewer({ status: false });
  r.eval("toggleControls(false)");
  r.transport.answer("STREAM", "start", loadRecord("screen.stream.start"));
  await settle();
  assert.equal(r.eval("streamState.active"), false);
  assert.equal(r.eval("controlsState.statusMessage"), "Viewer closed");
  r.close();
});

// ---- device panel --------------------------------------------------------------------------

const ROWS = [
  ["adb_reconnect", "Reconnect", "Reconnect a network device or re-check USB/emulator availability"],
  ["launch_app", "Launch game", "Open the game and bring it to the foreground"],
  ["force_stop_app", "Force stop game", "Force-stop the game"],
  ["device_status", "Device status", "Check ADB device connectivity"],
  ["find_package", "Find package", "Search installed packages for the game's name"],
].map(([key, label, description]) => ({ key, label, icon: "x", description, configured_device: "", app_package: "com.TechTreeGames.TheTower" }));

test("device panel: rows, subtitle, outcomes and the 2,000 ms display", async () => {
  const p = await openViewer({ controls: ROWS });
  p.transport.answer("GET", "/api/settings", { adb_device: "  ", app_package: "com.TechTreeGames.TheTower", dry_run: true });
  await settle();
  assert.equal(p.text("device-subtitle"), "auto device \u00b7 com.TechTreeGames.TheTower");
  p.eval("renderDeviceControls()");
  assert.deepEqual(p.$$(".device-control-btn").map((b) => [b.id, b.textContent.trim()]), ROWS.map((r) => [`device-control-${r.key}`, r.label]));
  assert.equal(p.$("#device-control-force_stop_app").title, "Force-stop the game. Sent even in preview mode.");

  const outcomes = [
    ["device_status", { ok: true, connected: true, message: "Connected to emu (emulator)", connected_devices: ["emu"] }, "Connected to emu (emulator); devices: emu", "success"],
    ["device_status", { ok: true, connected: false, message: "No device found" }, "No device found", "error"],
    ["find_package", { ok: true, matches: [], message: "Found 0 package(s) matching 'thetower'" }, "Found 0 package(s) matching 'thetower'; adjust App Package in settings", "success"],
    ["find_package", { ok: true, matches: ["a.b", "c.d"], message: "x" }, "Packages: a.b, c.d", "success"],
    ["launch_app", { ok: true, dry_run: true, message: "Would launch game" }, "Would launch game", "success"],
    ["force_stop_app", { ok: false, error: "device offline" }, "device offline", "error"],
    ["launch_app", {}, "Device control failed", "error"],
  ];
  for (const [key, answer, text, kind] of outcomes) {
    p.window.executeDeviceControl(key);
    p.window.executeDeviceControl(key); // the second click while the first runs is ignored
    const button = p.$(`#device-control-${key}`);
    assert.equal(button.textContent.trim(), "Working");
    assert.equal(button.disabled, true);
    p.transport.answer("POST", `/api/device-controls/${key}`, answer);
    await settle();
    assert.equal(p.transport.waiting("POST", `/api/device-controls/${key}`).length, 0, key);
    assert.equal(p.text("device-diagnostics"), text, key);
    assert.equal(p.$("#device-diagnostics").classList.contains("notice-error"), kind === "error", key);
    assert.equal(button.classList.contains(`device-control-btn-${kind}`), true, key);
    assert.equal(button.textContent.trim(), kind === "error" ? "Failed" : "Done");
    assert.equal(p.eval("logState.entries[0].message"), text);
    assert.equal(p.eval("logSourceLabel(logState.entries[0].source)"), "ADB", key);
    p.clock.advance(1999);
    assert.equal(button.textContent.trim(), kind === "error" ? "Failed" : "Done");
    p.clock.advance(1);
    assert.equal(button.textContent.trim(), ROWS.find((r) => r.key === key).label, key);
    assert.equal(button.className, "device-control-btn", key);
  }
  // A rejected call: the key's text, the normal content at once.
  p.window.executeDeviceControl("adb_reconnect");
  p.transport.fail("POST", "/api/device-controls/adb_reconnect", new Error("boom"));
  await settle();
  assert.equal(p.text("device-diagnostics"), "Device control failed: adb_reconnect");
  assert.equal(p.$("#device-control-adb_reconnect").textContent.trim(), "Reconnect");
  // Reconnect reads the device status after it; a failed read counts as a rejected call.
  p.window.executeDeviceControl("adb_reconnect");
  p.transport.answer("POST", "/api/device-controls/adb_reconnect", { ok: true, message: "Reconnected" });
  await settle();
  p.transport.answer("POST", "/api/device-controls/device_status", { ok: true, connected: true, message: "Connected to emu (emulator)" });
  await settle();
  assert.equal(p.text("device-diagnostics"), "Reconnected");
  assert.equal(p.eval("deviceState.statusSnapshot.message"), "Connected to emu (emulator)");
  // The panel's own outcome cleared, the notice falls back to the status record.
  p.eval("setDeviceDiagnostics('')");
  assert.equal(p.text("device-diagnostics"), "Connected to emu (emulator)");
  assert.equal(p.$("#device-diagnostics").classList.contains("notice-error"), false);
  p.eval("renderDeviceControls([])");
  assert.equal(p.text("device-controls-grid").trim(), "No device controls");
  p.close();
});
