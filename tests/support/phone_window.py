#!/usr/bin/python3
"""A window test case on the simulated phone: the set-up the live-screen and command window
tests share.

PhoneWindowCase gives each class one display of its own (webview.Display) and each case a
simulated phone whose one device (SERIAL) plays the scrcpy server, and a fresh profile whose
only adb server it is. The class names the environment variable that holds the program the
driver starts (`program_variable`) and is skipped without it; `open` starts the program and
waits for its page. After a case a live stream it left running is stopped, then the run, the
profile and the phone are ended.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "simphone"))

import webview  # noqa: E402  (display, profile, driver)
from simphone.harness import SimPhone  # noqa: E402

SERIAL = "SIM0001"

# For page scripts: a "QXV1" live-screen packet taken apart, its magic and, when that is
# right, the header's fields (the payload follows the 32-byte header).
PAGE_PACKET = r"""
function pagePacket(m) {
  const v = new DataView(m);
  const magic = String.fromCharCode(v.getUint8(0), v.getUint8(1), v.getUint8(2), v.getUint8(3));
  if (magic !== 'QXV1') return { magic };
  return { magic, flags: v.getUint8(4), pts: Number(v.getBigUint64(8)), seq: Number(v.getBigUint64(16)),
           id: v.getUint32(24), len: v.getUint32(28) };
}
"""


class PhoneWindowCase(unittest.TestCase):
    program_variable = "MAVRIKON_EXE"

    @classmethod
    def setUpClass(cls):
        program = os.environ.get(cls.program_variable, "")
        if not program or not os.access(program, os.X_OK):
            raise unittest.SkipTest(cls.program_variable + " does not name a program")
        webview.EXE = program
        cls.display = webview.Display()

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def setUp(self):
        self.driver = None
        self.phone = SimPhone({"devices": [{"serial": SERIAL, "size": [360, 800],
                                            "scrcpy": {"fps": 30, "gop": 10}}]})
        self.addCleanup(self.phone.close)
        self.profile = webview.Profile(self.display)
        webview.use_phone(self.profile, self.phone, SERIAL, scrcpy_server=True)

    def tearDown(self):
        if self.driver:
            try:
                self.call("await window.__MAVRIKON__.invoke('stop_screen_stream', {});")
            except Exception:
                pass
        webview.end_run(self.profile, self.driver)

    def open(self, what="the page"):
        self.driver = webview.open_page(self.profile, what)
        return self.driver

    def call(self, body, *args):
        answer = self.driver.run(webview.CALL % body, *args)
        self.assertIn("ok", answer, answer)
        return answer["ok"]
