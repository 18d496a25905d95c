#!/usr/bin/python3
"""The live screen's whole path to the page, in the real web view under Xvfb.

The simulated phone plays the scrcpy server (real H.264 from ffmpeg); the program side is
the real desktop shell with the live-screen commands (SCRCPY_PAGE_HOST). A page script
reads the "QXV1" packets from the shell's channel, acknowledges each, decodes them with
WebCodecs and draws the frames on a canvas; a resolution change inside the stream is met
with flush and configure. Touches sent back must reach the simulated server byte for byte.
Xvfb, the session bus, WebKitWebDriver and the phone are started and stopped here.
"""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
from phone_window import PAGE_PACKET, SERIAL, PhoneWindowCase  # noqa: E402

PAGE = PAGE_PACKET + r"""
const b = window.__MAVRIKON__;
const t = window.__live = { events: [], packets: 0, configs: 0, decoded: [], errors: [], acks: 0,
                            configures: [], flushMs: [], pixel: null, start: null, awaitingKey: false };
const canvas = document.createElement('canvas');
canvas.width = 16; canvas.height = 16;
document.body.appendChild(canvas);
const ctx = canvas.getContext('2d');
const hex2 = (n) => n.toString(16).padStart(2, '0');

// The codec string from the SPS inside the configuration packet (Annex B).
function codecOf(config) {
  for (let i = 0; i + 4 < config.length; i++) {
    if (config[i] === 0 && config[i + 1] === 0 && config[i + 2] === 1 && (config[i + 3] & 0x1f) === 7)
      return 'avc1.' + hex2(config[i + 4]) + hex2(config[i + 5]) + hex2(config[i + 6]);
  }
  throw new Error('no SPS in the configuration packet');
}

let decoder = null, config = null, fresh = true;
function newDecoder() {
  return new VideoDecoder({
    output: (frame) => {
      const w = frame.displayWidth, h = frame.displayHeight;
      t.decoded.push([w, h]);
      if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
      ctx.drawImage(frame, 0, 0);
      frame.close();
      const p = ctx.getImageData(w >> 1, h >> 1, 1, 1).data;
      t.pixel = [p[0], p[1], p[2], p[3]];
    },
    error: (e) => t.errors.push(String(e)),
  });
}

async function take(m) {
  if (!(m instanceof ArrayBuffer)) { t.events.push(m); return; }
  const { magic, flags, pts, seq, id, len } = pagePacket(m);
  if (magic !== 'QXV1') { t.errors.push('bad magic ' + magic); return; }
  if (len !== m.byteLength - 32) t.errors.push('bad length ' + len);
  const payload = new Uint8Array(m, 32, len);
  t.packets++;
  if (flags & 1) {
    config = payload.slice();
    fresh = true;
    t.configs++;
    t.awaitingKey = true;
  } else if (!fresh || (flags & 2)) {
    let data = payload;
    if (fresh) {
      // WebKit does not follow a new SPS by itself: flush, then configure again.
      if (decoder) {
        const began = performance.now();
        await decoder.flush();
        t.flushMs.push(performance.now() - began);
      } else {
        decoder = newDecoder();
      }
      const codec = codecOf(config);
      decoder.configure({ codec, optimizeForLatency: true });
      t.configures.push(codec);
      data = new Uint8Array(config.length + payload.length);
      data.set(config, 0);
      data.set(payload, config.length);
      fresh = false;
      t.awaitingKey = false;
    }
    decoder.decode(new EncodedVideoChunk({ type: (flags & 2) ? 'key' : 'delta', timestamp: pts, data }));
  }
  await b.invoke('acknowledge_screen_video', { streamId: id, sequence: seq });
  t.acks++;
}

const channel = new b.Channel();
let queue = Promise.resolve();
channel.onmessage = (m) => { queue = queue.then(() => take(m)).catch((e) => t.errors.push(String(e))); };
window.__liveChannel = channel;
t.start = await b.invoke('start_screen_stream', { onEvent: channel });
return t.start;
"""


class PageTest(PhoneWindowCase):
    program_variable = "SCRCPY_PAGE_HOST"

    def live(self):
        return self.driver.eval("window.__live")

    def test_page_decodes_follows_a_resolution_change_and_touches_arrive(self):
        self.open()
        started = self.call(PAGE)
        self.assertTrue(started["ok"], started)
        self.assertEqual(started["state"], "waiting_video_metadata")

        # Well past the 16 packets flow control lets out unacknowledged.
        live = webview.wait_for(lambda: (lambda t: t if len(t["decoded"]) >= 40 else None)(self.live()), 30,
                                "40 decoded frames")
        self.assertEqual(live["errors"], [])
        self.assertEqual(set(map(tuple, live["decoded"])), {(360, 800)})
        self.assertEqual(live["events"][:3], [
            {"event": "starting", "data": {"version": "3.3.4", "port": started["port"]}},
            {"event": "started", "data": {"version": "3.3.4", "port": started["port"], "control": True}},
            {"event": "videoCodec", "data": {"codec": "h264", "width": 360, "height": 800}},
        ])
        self.assertEqual(live["events"][3]["event"], "firstFrame")
        self.assertNotEqual(live["pixel"][:3], [0, 0, 0], live["pixel"])

        # Rotation: a new configuration inside the stream.
        self.phone.call("scrcpy_resize", serial=SERIAL, width=800, height=360)
        live = webview.wait_for(
            lambda: (lambda t: t if [800, 360] in t["decoded"][-5:] else None)(self.live()), 30,
            "frames at the new size")
        self.assertEqual(live["errors"], [])
        self.assertGreaterEqual(live["configs"], 2)
        # Every configuration packet is followed by its key frame and configures the decoder once.
        # The web view's first decode can stall the page for a few hundred milliseconds, enough
        # for the stream to drop; it then resumes with the held configuration, which configures
        # again.
        # A configuration packet goes out with its key frame in the next packet: read between the
        # two, the last one has not configured yet.
        self.assertEqual(len(live["configures"]) + (1 if live["awaitingKey"] else 0), live["configs"], live["configures"])
        sizes = [tuple(s) for s in live["decoded"]]
        first_new = sizes.index((800, 360))
        self.assertEqual(set(sizes[:first_new]), {(360, 800)})
        self.assertEqual(set(sizes[first_new:]), {(800, 360)})

        status = self.call("return await window.__MAVRIKON__.invoke('get_screen_stream_status', {});")
        self.assertEqual(status["state"], "streaming")
        self.assertGreater(status["frames"], 0)

        # Touches from the page reach the server byte for byte.
        answers = self.call("""
            const b = window.__MAVRIKON__;
            const out = [];
            for (const [action, x, y] of [['down', 400, 180], ['move', 410, 182], ['up', 410, 182]])
              out.push(await b.invoke('screen_control_event', { eventType: 'touch', action, x, y, width: 800, height: 360 }));
            return out;
        """)
        self.assertEqual(answers[0], {"action": "down", "native": True, "ok": True, "x": 400, "y": 180})
        want = [
            "0200fffffffffffffffe" "00000190" "000000b4" "0320" "0168" "ffff" "00000001" "00000001",
            "0202fffffffffffffffe" "0000019a" "000000b6" "0320" "0168" "ffff" "00000000" "00000001",
            "0201fffffffffffffffe" "0000019a" "000000b6" "0320" "0168" "0000" "00000001" "00000000",
        ]
        control = webview.wait_for(
            lambda: (lambda c: c if len(c) >= 3 else None)(self.phone.call("scrcpy_sessions", serial=SERIAL)[-1]["control"]),
            10, "the control messages")
        self.assertEqual([m["hex"] for m in control], want)

        stopped = self.call("return await window.__MAVRIKON__.invoke('stop_screen_stream', {});")
        self.assertEqual(stopped["state"], "stopped")
        self.assertEqual(self.phone.call("forwards"), [])
        shot = os.path.join(os.environ.get("MAVRIKON_TEST_OUT", tempfile.gettempdir()), "live-screen.png")
        os.makedirs(os.path.dirname(shot), exist_ok=True)
        self.display.screenshot(shot)
        print("decoded %d frames (%d at 360x800, %d at 800x360), %d packets acknowledged, %d dropped, "
              "flushes took %s ms" % (len(sizes), first_new, len(sizes) - first_new, live["acks"],
                                     status["droppedFrames"], [round(f) for f in live["flushMs"]]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
