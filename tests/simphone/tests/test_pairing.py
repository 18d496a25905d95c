"""The pairing wrapper used as QUARNIX_ADB: `pair` against the simulator, the rest to real adb."""
import unittest

from common import PAIR_WRAPPER, PhoneTest, phone

PAIR_ADDR = "127.0.0.1:37123"
DEVICE_ADDR = "192.168.1.77:41235"


class Pairing(PhoneTest):
    scenario = {"devices": [phone(), {"serial": DEVICE_ADDR, "connectable": False}],
                "pairing": [{"address": PAIR_ADDR, "code": "482913", "device": DEVICE_ADDR},
                            {"address": "127.0.0.1:37999", "code": "111111", "delay": 3},
                            {"address": "127.0.0.1:37124", "code": "222222",
                             "answer": "Successfully paired to 10.0.0.9:37124 [guid=adb-XYZ-abc]\n"}]}

    def wrapper(self, *args, **kw):
        return self.sim.adb(*args, adb=PAIR_WRAPPER, **kw)

    def test_code_on_standard_input_like_the_program_sends_it(self):
        r = self.wrapper("pair", PAIR_ADDR, input=b"482913\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertIn("Enter pairing code: ", out)
        self.assertIn("Successfully paired to %s" % PAIR_ADDR, out)
        self.assertNotIn("482913", out)
        # Pairing makes the device reachable for `adb connect`.
        r = self.wrapper("connect", DEVICE_ADDR)
        self.assertEqual(r.stdout.decode().strip(), "connected to %s" % DEVICE_ADDR)
        self.assertIn(DEVICE_ADDR, self.wrapper("devices").stdout.decode())
        self.assertTrue(self.sim.call("paired")[-1]["ok"])

    def test_outcomes(self):
        cases = [
            (["pair", PAIR_ADDR, "482913"], None, 0, "Successfully paired"),
            (["pair", PAIR_ADDR, "000000"], None, 1, "Failed: Wrong password or connection was dropped."),
            (["pair", PAIR_ADDR], b"123456\n", 1, "Failed: Wrong password"),
            (["pair", "127.0.0.1:1"], b"482913\n", 1, "Failed: Unable to start pairing client."),
        ]
        for args, stdin, code, text in cases:
            with self.subTest(args=args):
                r = self.wrapper(*args, input=stdin)
                self.assertEqual(r.returncode, code, r)
                self.assertIn(text, r.stdout.decode())

    def test_a_set_answer_is_printed_for_the_right_code_only(self):
        r = self.wrapper("pair", "127.0.0.1:37124", "222222")
        self.assertEqual((r.returncode, r.stdout.decode()), (0, "Successfully paired to 10.0.0.9:37124 [guid=adb-XYZ-abc]\n"))
        r = self.wrapper("pair", "127.0.0.1:37124", "333333")
        self.assertIn("Failed: Wrong password", r.stdout.decode())

    def test_record_and_echo_show_what_the_caller_handed_over(self):
        import json
        import os
        path = os.path.join(self.sim.tmp, "pairs.jsonl")
        env = {"SIMPHONE_PAIR_RECORD": path, "SIMPHONE_PAIR_ECHO": "1"}
        r = self.wrapper("pair", PAIR_ADDR, input=b"654321\n", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed: Wrong password or connection was dropped. (received code 654321)", r.stdout.decode())
        r = self.wrapper("pair", "127.0.0.1:1", "777777", env=env)
        self.assertIn("(received code 777777)", r.stdout.decode())
        with open(path) as f:
            entries = [json.loads(line) for line in f]
        self.assertEqual([(e["code_from"], e["stdin"]) for e in entries], [("stdin", "654321\n"), ("argument", None)])
        self.assertEqual(entries[0]["argv"], ["pair", PAIR_ADDR])

    def test_a_hanging_pairing_runs_into_the_callers_limit(self):
        import subprocess
        with self.assertRaises(subprocess.TimeoutExpired):
            self.wrapper("pair", "127.0.0.1:37999", input=b"111111\n", timeout=0.5)

    def test_every_other_command_goes_to_the_real_adb(self):
        r = self.wrapper("-s", "R58N123ABC", "shell", "exit 4")
        self.assertEqual(r.returncode, 4)
        r = self.wrapper("version")
        self.assertIn("Android Debug Bridge version", r.stdout.decode())
        self.assertEqual(self.adb("pair", PAIR_ADDR).returncode, 1)  # the real client cannot pair


if __name__ == "__main__":
    unittest.main()
