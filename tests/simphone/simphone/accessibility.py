"""The phone's side of the accessibility capture: the helper started under app_process and
the uiautomator dump.

Device key "accessibility" (all optional):
  {"helper": {"stdout": text, "stderr": text, "exit": n},   what the helper prints
   "dump": {"xml": text} or {"stdout", "stderr", "exit"}}   the dump written or its failure
A screen may carry its own "accessibility" (the same keys) in its description: while it is
shown, its answers stand in for the device's. Without "helper" the helper fails as on a phone without the platform classes; without "dump"
the dump fails with "ERROR: could not get idle state.".

The helper runs only from a pushed DEX file that is whole: the "dex\\n035\\0" magic, the
Adler-32 checksum of its header, and the helper class inside; anything else fails the way
app_process does on a phone.
"""

import struct
import zlib

CLASS = "com.mavrikon.accessibility.Snapshot"
DESCRIPTOR = b"Lcom/mavrikon/accessibility/Snapshot;"


def dex_problem(data):
    """None for a loadable helper DEX, else the reason."""
    if len(data) < 112 or data[:8] != b"dex\n035\x00":
        return "bad magic"
    (checksum,) = struct.unpack_from("<I", data, 8)
    if zlib.adler32(data[12:]) & 0xFFFFFFFF != checksum:
        return "bad checksum"
    if DESCRIPTOR not in data:
        return "class missing"
    return None


def answers(dev):
    """The device's answers, with those of the screen shown over them."""
    out = dict(dev.accessibility)
    out.update(dev.screens.get(dev.visible_screen(), {}).get("accessibility", {}))
    return out


def is_helper(args):
    return len(args) >= 2 and args[0] == "/" and args[1] == CLASS


def run_helper(dev, env, args):
    from . import shell as shellmod
    classpath = env.get("CLASSPATH", "")
    entry = dev.files.get(classpath)
    dev.record_input("app_process", {"classpath": classpath, "args": args}, "shell")
    if entry is None or dex_problem(entry["data"]):
        return shellmod.fail("Error: Could not find or load main class %s\n"
                             "Caused by: java.lang.ClassNotFoundException: %s\n" % (CLASS, CLASS), 1)
    answer = answers(dev).get("helper")
    if answer is None:
        return shellmod.fail("Mavrikon accessibility capture unavailable\n", 1)
    return shellmod.Result(answer.get("stdout", ""), answer.get("stderr", ""), int(answer.get("exit", 0)))


def uiautomator(dev, args):
    from . import shell as shellmod
    if not args or args[0] != "dump":
        return shellmod.fail("Usage: uiautomator <subcommand> [options]\n", 1)
    paths = [a for a in args[1:] if not a.startswith("--")]
    path = paths[0] if paths else "/sdcard/window_dump.xml"
    answer = answers(dev).get("dump")
    if answer is None:
        return shellmod.fail("ERROR: could not get idle state.\n", 1)
    if "xml" in answer:
        dev.put_file(path, {"text": answer["xml"]})
        return shellmod.ok("UI hierchary dumped to: %s\n" % path)
    return shellmod.Result(answer.get("stdout", ""), answer.get("stderr", ""), int(answer.get("exit", 1)))
