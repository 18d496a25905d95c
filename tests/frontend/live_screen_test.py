#!/usr/bin/python3
"""The controls view's live screen in the real web view under Xvfb.

frontend_page_host (MAVRIKON_PAGE_HOST) runs the real shell with the registry's live-screen
commands against the simulated phone behind the real adb client; the device controls stay
the host's scripted answers. The page's own code starts the viewer, decodes with WebCodecs,
paints the canvas and sends WebDriver's pointer drags and the Back key to the phone.
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "support"))

import webview  # noqa: E402  (the window harness: display, profile, driver)
from phone_window import SERIAL, PhoneWindowCase  # noqa: E402

PACKAGE = "com.TechTreeGames.TheTower"

VIEW = """return (() => {
  const r = document.getElementById('screen-stream-frame').getBoundingClientRect();
  const c = document.getElementById('screen-canvas');
  let pixel = null;
  if (c.width && c.height) {
    const ctx = c.getContext('2d', { alpha: false, desynchronized: true });
    pixel = Array.from(ctx.getImageData(c.width >> 1, c.height >> 1, 1, 1).data);
  }
  return { status: controlsState.statusMessage, kind: controlsState.statusKind, open: controlsState.open, native: streamState.nativeControlActive,
           picture: videoState.pictureSize ? [videoState.pictureSize.width, videoState.pictureSize.height] : [c.width, c.height],
           backing: [c.width, c.height], frames: videoState.frameCount, rect: [r.left, r.top, r.width, r.height], pixel };
})()"""


# The next decoded picture painted both ways at its own size: drawn whole by the web view, and
# from its copied planes through the viewer's own paint; the mean and largest channel
# difference. Twice: the planes as the decoder hands them out, and laid out again with a coded
# area 16 columns wider than the visible one, bright past it, as decoders aligned to whole
# blocks hand pictures out (this web view crops the coded width to the visible one, even for a
# frame built wider, so the wider picture is given to the paint as the fields it reads).
PLANES_AGAINST_DRAWN = r"""
// A clone reads its format as null here, so the format is the decoded picture's own.
let format = null;
const picture = await new Promise((resolve) => {
  const display = window.displayScreenVideoFrame;
  window.displayScreenVideoFrame = (p) => { window.displayScreenVideoFrame = display; format = p.format; resolve(p.clone()); display(p); };
});
const w = picture.displayWidth, h = picture.displayHeight;
const pixels = async (paint) => {
  const c = document.createElement('canvas');
  c.width = w; c.height = h;
  const ctx = c.getContext('2d', { alpha: false, willReadFrequently: true });
  await paint(ctx);
  return ctx.getImageData(0, 0, w, h).data;
};
const drawn = await pixels((ctx) => ctx.drawImage(picture, 0, 0));
const bytes = new Uint8Array(picture.allocationSize());
const layout = await picture.copyTo(bytes);
const compare = async (shape, planes, planesLayout) => {
  const painted = await pixels((ctx) => {
    const image = ctx.createImageData(w, h);
    image.data.fill(255);
    screenPicturePixels(shape, planes, planesLayout, image.data, w, h);
    ctx.putImageData(image, 0, 0);
  });
  let sum = 0, most = 0;
  for (let i = 0; i < drawn.length; i++) {
    if (i % 4 === 3) continue;
    const d = Math.abs(drawn[i] - painted[i]);
    sum += d;
    most = Math.max(most, d);
  }
  return { mean: sum / (w * h * 3), most, widths: [shape.codedWidth, shape.visibleRect.width] };
};
// The picture as the paint reads one, with the decoded picture's format.
const shape = { format, colorSpace: picture.colorSpace, visibleRect: picture.visibleRect, codedWidth: picture.codedWidth, codedHeight: picture.codedHeight };
const decoded = await compare(shape, bytes, layout);
// The planes again, tightly packed at 16 more columns.
const cw = w + 16;
const rows = format === 'NV12' ? [[w, cw, h], [w, cw, h / 2]] : [[w, cw, h], [w / 2, cw / 2, h / 2], [w / 2, cw / 2, h / 2]];
let size = 0;
const wideLayout = rows.map(([, stride, count]) => { const plane = { offset: size, stride }; size += stride * count; return plane; });
const wide = new Uint8Array(size).fill(255);
rows.forEach(([width, , count], k) => {
  for (let r = 0; r < count; r++) {
    const from = layout[k].offset + r * layout[k].stride;
    wide.set(bytes.subarray(from, from + width), wideLayout[k].offset + r * wideLayout[k].stride);
  }
});
const wider = await compare(Object.assign({}, shape, { codedWidth: cw, visibleRect: { x: 0, y: 0, width: w, height: h } }), wide, wideLayout);
picture.close();
return { format, planes: videoState.paintPlanes, decoded, wider };
"""


def mapped(view, cx, cy):
    """Where a client point lands on the picture, computed here from the frame and the picture size."""
    left, top, width, height = view["rect"]
    pw, ph = view["picture"]
    if pw / ph > width / height:
        w, h = width, width * ph / pw
    else:
        w, h = height * pw / ph, height
    ox, oy = left + (width - w) / 2, top + (height - h) / 2
    dx, dy = min(max(cx - ox, 0), w), min(max(cy - oy, 0), h)
    return min(int(dx / w * pw + 0.5), pw - 1), min(int(dy / h * ph + 0.5), ph - 1)


class LiveScreenTest(PhoneWindowCase):
    program_variable = "MAVRIKON_PAGE_HOST"

    def setUp(self):
        super().setUp()
        self.open()

    def view(self):
        return self.driver.eval(VIEW[len("return "):])

    def click(self, selector):
        webview.wait_for(lambda: self.driver.eval("!!document.querySelector(%r)" % selector), 20, selector)
        self.driver.eval("(document.querySelector(%r).click(), true)" % selector)

    def live(self, what):
        # Ready is announced as the first picture is handed to the canvas; on a loaded machine the
        # canvas may show it a moment later, so the wait is for both.
        def painted(v):
            return v if v["status"].startswith("Live stream ready") and v["pixel"] and v["pixel"][3] else None
        return webview.wait_for(lambda: painted(self.view()), 40, what)

    def control(self):
        sessions = self.phone.call("scrcpy_sessions", serial=SERIAL)
        return sessions[-1]["control"] if sessions else []

    def touches(self):
        return [(m["action_name"], m["x"], m["y"]) for m in self.control() if m["name"] == "inject_touch_event"]

    def drag(self, points, release=True):
        """A mouse drag through client points with WebDriver's pointer actions."""
        acts = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": int(points[0][0]), "y": int(points[0][1])},
                {"type": "pointerDown", "button": 0}]
        for x, y in points[1:]:
            acts.append({"type": "pointerMove", "duration": 30, "origin": "viewport", "x": int(x), "y": int(y)})
        if release:
            acts.append({"type": "pointerUp", "button": 0})
        self.driver.request("POST", self.driver.path("/actions"), {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": acts}]})

    def test_viewer_paints_follows_a_resize_and_sends_touches_and_keys(self):
        self.click('[data-route="controls"]')
        self.click("#screen-stream-toggle-btn")
        first = self.live("the first painted picture")
        self.assertTrue(first["native"], first)
        self.assertEqual(first["status"], "Live stream ready with native touch (360x800)")
        self.assertNotEqual(first["pixel"][:3], [0, 0, 0], first)
        # The viewer paints from the pictures' planes, in the colours the web view itself draws.
        same = self.driver.run(webview.CALL % PLANES_AGAINST_DRAWN)["ok"]
        self.assertTrue(same["planes"] and same["format"] in ("I420", "NV12"), same)
        self.assertLess(same["decoded"]["mean"], 2, same)
        # A picture wider in its coded area than in its visible one: the paint shows the visible.
        self.assertEqual(same["wider"]["widths"], [same["wider"]["widths"][1] + 16, 360], same)
        self.assertLess(same["wider"]["mean"], 2, same)
        # Rotation: a new configuration inside the stream.
        self.phone.call("scrcpy_resize", serial=SERIAL, width=800, height=360)
        resized = webview.wait_for(lambda: (lambda v: v if v["picture"] == [800, 360] else None)(self.view()), 40,
                                   "a picture at the new size")
        painted = resized["frames"]
        webview.wait_for(lambda: self.view()["frames"] > painted + 5, 20, "painting at the new size")

        # A drag from the picture's centre to the right, beyond its edge.
        view = self.view()
        left, top, width, height = view["rect"]
        # The canvas holds the picture at its shown size (the display's pixel ratio is 1 here).
        bw, bh = view["backing"]
        self.assertTrue(bw <= min(800, width + 1) and bh <= min(360, height + 1), view)
        self.assertAlmostEqual(bw / bh, 800 / 360, delta=0.02)
        cx, cy = int(left + width / 2), int(top + height / 2)
        points = [(cx, cy), (cx + 40, cy + 10), (int(left + width) + 30, cy + 10)]
        self.drag(points)
        got = webview.wait_for(lambda: (lambda t: t if t and t[-1][0] == "up" else None)(self.touches()), 20,
                               "the touch-up on the phone")
        self.assertEqual(got[0], ("down",) + mapped(view, *points[0]))
        self.assertEqual(got[-1], ("up", 799, mapped(view, *points[2])[1]))
        self.assertTrue(all(a == "move" for a, _, _ in got[1:-1]) and len(got) >= 3, got)
        self.assertEqual(got[-2][1:], got[-1][1:])

        # Back reaches the phone as KEYCODE_BACK, down then up.
        self.click('[data-keycode="KEYCODE_BACK"]')
        keys = webview.wait_for(
            lambda: (lambda k: k if len(k) >= 2 else None)([m for m in self.control() if m["name"] == "inject_keycode"]), 20,
            "the Back key")
        self.assertEqual([(k["action"], k["keycode"]) for k in keys], [(0, 4), (1, 4)])

        # Closing mid-drag lifts the finger before the stream goes.
        before = len(self.touches())
        self.drag([(cx, cy), (cx + 20, cy)], release=False)
        webview.wait_for(lambda: len(self.touches()) > before, 20, "the second touch-down")
        self.driver.eval("(toggleControls(false), true)")
        ended = webview.wait_for(lambda: (lambda t: t if t[-1][0] in ("cancel", "up") else None)(self.touches()), 20,
                                 "the cancel on the phone")
        self.assertEqual(ended[-1][0], "cancel", ended[before:])
        self.driver.request("POST", self.driver.path("/actions"), {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
             "actions": [{"type": "pointerUp", "button": 0}]}]})
        closed = self.view()
        self.assertEqual((closed["open"], closed["status"]), (False, "Viewer closed"))

        # Leaving the route with the viewer open and coming back opens it again.
        self.click("#screen-stream-toggle-btn")
        self.live("the reopened viewer")
        self.click('[data-route="log"]')
        self.assertFalse(self.view_open())
        self.click('[data-route="controls"]')
        again = self.live("the viewer after returning")
        self.assertTrue(again["open"])

    def view_open(self):
        return self.driver.eval("controlsState.open")


class RealProgramTest(LiveScreenTest):
    """The same viewer in the real program, whose registry answers the five device buttons too."""

    program_variable = "MAVRIKON_EXE"

    def setUp(self):
        super().setUp()
        webview.wait_started(self.profile)

    def test_viewer_paints_follows_a_resize_and_sends_touches_and_keys(self):
        super().test_viewer_paints_follows_a_resize_and_sends_touches_and_keys()

    def press(self, key):
        """Clicks a device button and waits for its outcome: the button is usable again."""
        selector = "#device-control-" + key
        self.click(selector)
        webview.wait_for(lambda: self.driver.eval("!document.querySelector(%r).disabled" % selector), 20,
                         "the outcome of " + key)
        return self.driver.eval("document.getElementById('device-diagnostics').textContent")

    def test_the_five_device_buttons_answer_from_the_registry(self):
        self.phone.call("update", serial=SERIAL, set={
            "packages": {PACKAGE: {"activity": "com.unity3d.player.UnityPlayerActivity"}}, "running": [PACKAGE]})
        self.phone.call("input_log", serial=SERIAL, clear=True)
        self.click('[data-route="controls"]')
        self.click("#screen-stream-toggle-btn")
        self.live("the first painted picture")
        webview.wait_for(lambda: self.driver.eval("document.querySelectorAll('[id^=device-control-]').length") == 5,
                         20, "the five device buttons")

        status = self.press("device_status")
        self.assertIn("devices: " + SERIAL, status)
        found = self.press("find_package")
        self.assertEqual(found, "Packages: " + PACKAGE)
        self.press("launch_app")
        self.press("force_stop_app")
        kinds = [e["kind"] for e in self.phone.call("input_log", serial=SERIAL)]
        self.assertIn("am_start", kinds)
        self.assertIn("force_stop", kinds)
        reconnect = self.press("adb_reconnect")
        self.assertTrue(reconnect, "no outcome shown")
        self.assertFalse(self.driver.eval("document.getElementById('device-diagnostics').classList.contains('notice-error')"),
                         reconnect)


if __name__ == "__main__":
    unittest.main(verbosity=2)
