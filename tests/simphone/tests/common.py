"""Shared set-up of the simulator's own tests."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from simphone.harness import PAIR_WRAPPER, SimPhone  # noqa: E402,F401

GAME = "com.TechTreeGames.TheTower"
SAVE = "/sdcard/Android/data/com.TechTreeGames.TheTower/files/playerInfo.dat"
EXPORT = "/sdcard/Android/data/com.TechTreeGames.TheTower/files/tool_export.json"


def phone(serial="R58N123ABC", **extra):
    desc = {"serial": serial, "size": [360, 800], "model": "SM_G998B",
            "packages": {GAME: {"activity": "com.unity3d.player.UnityPlayerActivity", "version": "26.4.2"}}}
    desc.update(extra)
    return desc


class PhoneTest(unittest.TestCase):
    """One simulator for the whole class (starting one costs ~0.1 s)."""

    scenario = {"devices": [phone()]}

    @classmethod
    def setUpClass(cls):
        cls.sim = SimPhone(cls.scenario)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def adb(self, *args, **kw):
        return self.sim.adb(*args, **kw)

    def sh(self, *args, serial="R58N123ABC", **kw):
        return self.sim.adb("-s", serial, "shell", *args, **kw)
