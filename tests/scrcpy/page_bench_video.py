#!/usr/bin/python3
"""Live-screen video benchmark in the real page: a 1080x2400 H.264 clip made with ffmpeg at
64 Mbit/s (8 MB/s), 60 frames a second, goes from a loopback device through the real video
reader and the shell's channel into the real web view, where the page's own code (the
controls view's viewer: packet checks, acknowledgements, WebCodecs decoding, canvas painting)
takes it. The benchmark only watches that code: it notes when each packet arrives, when the
page calls decode() for it, when the decoder hands its picture out and when that is painted.

Runs at native size and at stream_max_size 1280 (the device then sends 576x1280), each first with
the reference (every picture drawn whole with drawImage), then with the planes sampled at the
canvas size; a run before them paints nothing and shows what the decoder alone delivers.
PAGE_BENCH_ROUNDS=n repeats the six runs n times.
Run: SCRCPY_PAGE_HOST=build/tests/scrcpy/scrcpy_page_host /usr/bin/python3 tests/scrcpy/page_bench_video.py
Prints per run, for the steady part (from the first painted picture on): packet receipt to
decode() call, decode() to decoder output, output to the canvas, the paint from its display
refresh to the canvas with its parts (copyTo, conversion, putImageData, drawImage), the display
refresh gap, painted frames a second against display refreshes, and the frames dropped and
why; then the median painted frames a second per size and path. Xvfb, the session bus,
WebKitWebDriver and a simulated phone (for adb) are started here.
"""
import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "simphone"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
from simphone.harness import SimPhone  # noqa: E402

FPS, SECONDS = 60, 3
FEED_MS = 16000
NATIVE = (1080, 2400)


def scaled(size, max_size):
    """What the device sends under stream_max_size: the long side cut to it, both sides even."""
    width, height = size
    longest = max(width, height)
    if not max_size or longest <= max_size:
        return size
    return (width * max_size // longest) & ~1, (height * max_size // longest) & ~1


def make_clip(folder, width, height):
    """The clip as access units: [flags u8 (1 parameter sets, 2 key)][length u32 BE][Annex B bytes]."""
    raw = os.path.join(folder, "clip.h264")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=%dx%d:rate=%d,noise=alls=12:allf=t" % (width, height, FPS),
                    "-t", str(SECONDS), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                    "-profile:v", "high", "-pix_fmt", "yuv420p", "-b:v", "64M", "-maxrate", "64M",
                    "-bufsize", "16M", "-g", str(FPS), "-x264-params", "aud=1", "-f", "h264", raw],
                   check=True, timeout=300)
    with open(raw, "rb") as f:
        data = f.read()
    # NAL units between start codes; an access unit delimiter (type 9) begins each picture.
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    nals = []
    for n, s in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(data)
        while end > s and data[end - 1] == 0:
            end -= 1
        nals.append(data[s:end])
    units, current = [], []
    for nal in nals + [b"\x09"]:
        if nal[0] & 0x1F == 9:
            if current:
                units.append(current)
            current = []
        else:
            current.append(nal)
    out = bytearray()
    for n, unit in enumerate(units):
        types = [u[0] & 0x1F for u in unit]
        if n == 0:
            config = [u for u in unit if u[0] & 0x1F in (7, 8)]
            out += struct.pack(">BI", 1, sum(4 + len(u) for u in config)) + b"".join(b"\0\0\0\1" + u for u in config)
            unit = [u for u in unit if u[0] & 0x1F not in (7, 8)]
        body = b"".join(b"\0\0\0\1" + u for u in unit)
        out += struct.pack(">BI", 2 if 5 in types else 0, len(body)) + body
    path = os.path.join(folder, "clip.units")
    with open(path, "wb") as f:
        f.write(out)
    return path, len(data) / SECONDS, len(units)


# Watches the page's own functions; each keeps doing what it did. Every stage is noted with the
# time it ended, so the steady part (from the first painted picture on) can be picked out.
WATCH = r"""
const m = window.__bench = { received: new Map(), decodeAt: new Map(), receiptToDecode: [], decodeToOutput: [],
                             outputAt: new Map(), outputToPaint: [], paints: [], packets: 0, deltas: 0, bytes: 0,
                             first: null, last: null, decodes: 0, outputs: 0, firstOutput: null, firstPaint: null, ended: false,
                             copy: [], convert: [], put: [], draw: [], paintCall: [], frameGap: [], lastFrame: null,
                             painting: null };
const now = () => performance.now();
const handle = window.handleScreenStreamEvent;
window.handleScreenStreamEvent = function (message) {
  if (isByteMessage(message)) {
    const bytes = packetBytes(message);
    if (bytes.length > 32 && !(bytes[4] & 1)) {
      const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      m.received.set(v.getUint32(8) * 4294967296 + v.getUint32(12), now());
      m.packets++;
      m.bytes += bytes.length;
      if (m.first === null) m.first = now();
      m.last = now();
    }
  }
  else if (message && message.event === 'stopped') m.ended = true;
  return handle.apply(this, arguments);
};
const decode = VideoDecoder.prototype.decode;
VideoDecoder.prototype.decode = function (chunk) {
  const t = now();
  const at = m.received.get(chunk.timestamp);
  if (at !== undefined) {
    m.receiptToDecode.push([t, t - at]);
    m.received.delete(chunk.timestamp);
  }
  m.decodeAt.set(chunk.timestamp, t);
  m.decodes++;
  return decode.call(this, chunk);
};
// With decodeOnly each picture is released as it comes out: the decoder's own pace.
const decodeOnly = arguments[0] === null;
const display = window.displayScreenVideoFrame;
window.displayScreenVideoFrame = function (picture) {
  const t = now();
  m.outputs++;
  const at = m.decodeAt.get(picture.timestamp);
  if (at !== undefined) {
    m.decodeToOutput.push([t, t - at]);
    m.decodeAt.delete(picture.timestamp);
  }
  if (m.firstOutput === null) m.firstOutput = t;
  if (decodeOnly) {
    if (m.firstPaint === null) m.firstPaint = t;
    m.paints.push(t);
    picture.close();
    return;
  }
  m.outputAt.set(picture.timestamp, t);
  return display.apply(this, arguments);
};
// A paint begins at a display refresh with the newest picture and ends when it is on the canvas
// (for the planes, after their copy); one is in progress at a time.
const paint = window.paintScreenVideoFrame;
window.paintScreenVideoFrame = function () {
  const picture = videoState.pendingDisplay;
  if (picture) m.painting = { ts: picture.timestamp, began: now() };
  return paint.apply(this, arguments);
};
const painted = window.screenVideoPainted;
window.screenVideoPainted = function () {
  const t = now();
  if (m.painting) {
    m.paintCall.push([t, t - m.painting.began]);
    const out = m.outputAt.get(m.painting.ts);
    if (out !== undefined) m.outputToPaint.push([t, t - out]);
    m.painting = null;
  }
  m.outputAt.clear();
  m.paints.push(t);
  if (m.firstPaint === null) m.firstPaint = t;
  return painted.apply(this, arguments);
};
const timed = (list, fn) => function () {
  const t = now();
  const r = fn.apply(this, arguments);
  m[list].push([now(), now() - t]);
  return r;
};
window.screenPlanesToRgba = timed('convert', window.screenPlanesToRgba);
CanvasRenderingContext2D.prototype.putImageData = timed('put', CanvasRenderingContext2D.prototype.putImageData);
CanvasRenderingContext2D.prototype.drawImage = timed('draw', CanvasRenderingContext2D.prototype.drawImage);
const copyTo = VideoFrame.prototype.copyTo;
VideoFrame.prototype.copyTo = function () {
  const t = now();
  return copyTo.apply(this, arguments).then((r) => { m.copy.push([now(), now() - t]); return r; });
};
const spin = (t) => {
  if (m.lastFrame !== null) m.frameGap.push([t, t - m.lastFrame]);
  m.lastFrame = t;
  if (!m.ended) requestAnimationFrame(spin);
};
requestAnimationFrame(spin);
let tick = Infinity;
for (let i = 0, a = performance.now(); i < 100000; i++) {
  const n = performance.now();
  if (n > a) { tick = Math.min(tick, n - a); a = n; }
}
m.tick = tick;
// The reference: every picture drawn whole with drawImage.
videoState.paintPlanes = arguments[0] !== false;
return true;
"""

RESULT = r"""
const m = window.__bench;
// The steady part: from the first painted picture on (the decoder's set-up comes before).
const steady = (list) => (m.firstPaint === null ? [] : list.filter(([t]) => t >= m.firstPaint));
const q = (list, p) => {
  const s = steady(list).map(([, v]) => v).sort((x, y) => x - y);
  return s.length ? Math.round(s[Math.min(s.length - 1, Math.floor(s.length * p))] * 100) / 100 : null;
};
const stage = (list) => ({ n: steady(list).length, median: q(list, 0.5), p95: q(list, 0.95) });
// Painted frames a second over the steady part: after the first second, until the last paint;
// display refreshes over the same time.
const paints = m.paints.filter((t) => t >= m.paints[0] + 1000);
const span = paints.length > 1 ? paints[paints.length - 1] - paints[0] : 0;
const fps = span ? (paints.length - 1) / (span / 1000) : 0;
const refreshes = span ? m.frameGap.filter(([t]) => t >= paints[0] && t <= paints[paints.length - 1]).length : 0;
const canvas = document.getElementById('screen-canvas');
return { packets: m.packets, mbps: m.bytes / (m.last - m.first) / 1000, decodes: m.decodes, outputs: m.outputs,
         receiptToDecode: stage(m.receiptToDecode), decodeMax: q(m.receiptToDecode, 1),
         decodeToOutput: stage(m.decodeToOutput), outputToPaint: stage(m.outputToPaint), paintCall: stage(m.paintCall),
         copy: stage(m.copy), convert: stage(m.convert), put: stage(m.put), draw: stage(m.draw), gap: stage(m.frameGap),
         firstPicture: m.firstPaint === null ? null : m.firstPaint - m.first,
         firstOutput: m.firstOutput === null ? null : m.firstOutput - m.first, painted: videoState.frameCount, fps,
         refreshes, steadyPaints: paints.length > 1 ? paints.length - 1 : 0, canvas: [canvas.width, canvas.height],
         displayDrops: videoState.displayDrops, overloadResets: videoState.overloadResets, tick: m.tick,
         planes: videoState.paintPlanes, status: controlsState.statusMessage, error: videoState.decoderError,
         format: videoState.decoderBitstreamFormat };
"""


def media_registry(folder):
    """GStreamer's plugin registry, built once before the page starts, as a user's machine keeps
    it in its cache: a fresh profile otherwise scans every plugin while the first packets wait."""
    path = os.path.join(folder, "gst-registry.bin")
    subprocess.run(["/usr/bin/python3", "-c", "import ctypes; ctypes.CDLL('libgstreamer-1.0.so.0').gst_init(None, None)"],
                   env=dict(os.environ, GST_REGISTRY=path), check=True, timeout=120)
    return path


@contextlib.contextmanager
def warm_session(host, phone):
    """webview.session with the media registry in place."""
    webview.EXE = host
    display = webview.Display()
    profile = webview.Profile(display)
    driver = None
    try:
        profile.env["GST_REGISTRY"] = media_registry(profile.root)
        webview.use_phone(profile, phone)
        driver = webview.open_page(profile, "the page")
        yield driver
    finally:
        webview.end_run(profile, driver)
        display.close()


def ms(value):
    return value if value == "-" else round(value)


def stage(r, name):
    s = r[name]
    return "%s ms median, %s p95 (%d)" % (s["median"], s["p95"], s["n"]) if s["n"] else "-"


PATHS = {None: "decoder only, each picture released as it comes out",
         False: "reference, drawImage of the whole picture", True: "planes sampled at the canvas size"}


def play(host, max_size, planes):
    """One run of the clip; planes False is the reference (every picture drawn whole), None
    paints nothing (what the decoder delivers)."""
    width, height = scaled(NATIVE, max_size)
    print("stream_max_size %s, %s:" % (max_size or "0 (native)", PATHS[planes]))
    folder = tempfile.mkdtemp(prefix="page-bench-clip-")
    phone = SimPhone()
    try:
        clip, rate, units = make_clip(folder, width, height)
        with warm_session(host, phone) as driver:
            def run(body, *args):
                return webview.call(driver, body, *args)

            run(WATCH, planes)
            armed = run("return await window.__MAVRIKON__.invoke('bench_clip', "
                        "{ path: arguments[0], width: arguments[1], height: arguments[2], fps: arguments[3], ms: arguments[4] });",
                        clip, width, height, FPS, FEED_MS)
            driver.eval("(document.querySelector('[data-route=\"controls\"]').click(), true)")
            webview.wait_for(lambda: driver.eval("!!document.querySelector('#screen-stream-toggle-btn')"), 20, "the viewer")
            driver.eval("(document.querySelector('#screen-stream-toggle-btn').click(), true)")
            # The feed runs its course; the reader's "stopped" event ends it, then the last pictures are painted.
            webview.wait_for(lambda: driver.eval("window.__bench.ended"), FEED_MS / 1000 + 60, "the end of the feed")
            time.sleep(1)
            r = run(RESULT)
            stream = run("return await window.__MAVRIKON__.invoke('get_screen_stream_status', {});")
            if r["error"]:
                sys.exit("decoder failed: %s" % r["error"])
            if r["planes"] != (planes is not False):
                sys.exit("the planes path was given up (a picture's copy failed): see the page's console")
            r = {k: "-" if v is None else v for k, v in r.items()}
            print("  clip %dx%d, %d frames at %d/s, %.2f MB/s as encoded (%d units armed); canvas %dx%d"
                  % (width, height, units, FPS, rate / 1e6, armed["units"], r["canvas"][0], r["canvas"][1]))
            print("  reader took %d frames, dropped %d unacknowledged; page received %d packets (%.2f MB/s), "
                  "called decode() %d times (%s bitstream), the decoder handed out %d pictures; "
                  "first decoder output %s ms and first painted picture %s ms after the first packet"
                  % (stream["frames"], stream["droppedFrames"], r["packets"], r["mbps"], r["decodes"], r["format"],
                     r["outputs"], ms(r["firstOutput"]), ms(r["firstPicture"])))
            print("  stages after the first picture (page timer step %.3f ms):" % r["tick"])
            print("    packet receipt -> decode() call: %s, max %s ms" % (stage(r, "receiptToDecode"), r["decodeMax"]))
            print("    decode() call -> decoder output: %s" % stage(r, "decodeToOutput"))
            print("    decoder output -> on the canvas: %s" % stage(r, "outputToPaint"))
            print("    paint, refresh to on the canvas: %s" % stage(r, "paintCall"))
            print("      copyTo of the planes: %s; conversion at the canvas size: %s; putImageData: %s; drawImage: %s"
                  % (stage(r, "copy"), stage(r, "convert"), stage(r, "put"), stage(r, "draw")))
            print("    display refresh gap: %s" % stage(r, "gap"))
            print("  page status: %s" % r["status"])
            if planes is None:
                print("  decoder handed out %.1f pictures/s steady; %d not decoded (%d overload events), %d dropped by the reader"
                      % (r["fps"], r["packets"] - r["decodes"], r["overloadResets"], stream["droppedFrames"]))
                return r["fps"]
            print("  painted %d frames, %.1f frames/s steady (%d paints in %d display refreshes); dropped: %d replaced "
                  "before their refresh, %d not decoded (%d overload events), %d by the reader"
                  % (r["painted"], r["fps"], r["steadyPaints"], r["refreshes"], r["displayDrops"],
                     r["packets"] - r["decodes"], r["overloadResets"], stream["droppedFrames"]))
            return r["fps"]
    finally:
        phone.close()
        shutil.rmtree(folder, ignore_errors=True)


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def main():
    host = os.environ.get("SCRCPY_PAGE_HOST", "")
    if not host or not os.access(host, os.X_OK):
        sys.exit("set SCRCPY_PAGE_HOST to the page host (build/tests/scrcpy/scrcpy_page_host)")
    rounds = int(os.environ.get("PAGE_BENCH_ROUNDS", "1"))
    figures = {}
    for _ in range(rounds):
        for max_size in (0, 1280):
            for planes in (None, False, True):
                print("load average: %s" % load())
                figures.setdefault((max_size, planes), []).append(play(host, max_size, planes))
    print("load average: %s" % load())
    for (max_size, planes), fps in sorted(figures.items(), key=lambda kv: (kv[0][0], -1 if kv[0][1] is None else int(kv[0][1]))):
        fps = sorted(fps)
        median = (fps[(len(fps) - 1) // 2] + fps[len(fps) // 2]) / 2
        print("stream_max_size %-4s %-12s %s median %.1f of %s"
              % (max_size, {None: "decoder only", False: "reference", True: "planes"}[planes],
                 "decoded pictures/s" if planes is None else "painted frames/s", median,
                 ", ".join("%.1f" % f for f in fps)))


if __name__ == "__main__":
    main()
