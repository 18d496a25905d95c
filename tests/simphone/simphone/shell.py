"""The phone's shell: parses a command line the way sh would and answers from the model."""

import re

from . import accessibility
from . import device as devmod
from . import images


class Result:
    def __init__(self, stdout=b"", stderr=b"", exit=0, longrun=None):
        self.stdout = stdout if isinstance(stdout, bytes) else stdout.encode()
        self.stderr = stderr if isinstance(stderr, bytes) else stderr.encode()
        self.exit = exit
        # A long-running command (app_process): called as longrun(out, err, stop) -> exit.
        self.longrun = longrun


def ok(text=""):
    return Result(text)


def fail(stderr, code=1, stdout=""):
    return Result(stdout, stderr, code)


PUNCT = ";&|<>"


class Op(str):
    """An operator the shell acts on (; && || | & and the redirections)."""


class Word:
    """One shell word before expansion: parts ("lit", text) or ("var", name, quoted)."""

    def __init__(self):
        self.parts = []
        self.quoted = False

    def add(self, text):
        if self.parts and self.parts[-1][0] == "lit":
            self.parts[-1] = ("lit", self.parts[-1][1] + text)
        else:
            self.parts.append(("lit", text))

    def literal(self):
        """The word with quotes removed and variables left as written (fault matching)."""
        return "".join(p[1] if p[0] == "lit" else "$" + p[1] for p in self.parts)

    def expand(self, variables):
        """Fields after expansion, as sh makes them: an unquoted expansion is split at
        blanks, and a word that expands to nothing without quotes vanishes."""
        fields, cur, has = [], "", self.quoted
        for part in self.parts:
            if part[0] == "lit":
                cur += part[1]
                has = True
                continue
            value = variables.get(part[1], "")
            if part[2]:
                cur += value
                has = True
                continue
            pieces = value.split()
            if not pieces:
                continue
            if value[:1].isspace() and (cur or has):
                fields.append(cur)
                cur, has = "", False
            cur += pieces[0]
            has = True
            for piece in pieces[1:]:
                fields.append(cur)
                cur = piece
            if value[-1:].isspace():
                fields.append(cur)
                cur, has = "", False
        if cur or has:
            fields.append(cur)
        return fields


def _variable(line, i, word, quoted):
    """Reads $NAME, ${NAME} or $? at line[i] == "$"; returns the index after it."""
    rest = line[i + 1:]
    m = re.match(r"\?|[A-Za-z_][A-Za-z0-9_]*|\{([A-Za-z_][A-Za-z0-9_]*|\?)\}", rest)
    if not m:
        word.add("$")
        return i + 1
    name = m.group(1) if m.group(0).startswith("{") else m.group(0)
    word.parts.append(("var", name, quoted))
    return i + 1 + len(m.group(0))


def lex(line):
    """Words and operators of a command line, quoting as sh does."""
    tokens, word, i = [], None, 0
    while i < len(line):
        c = line[i]
        if c in " \t\n":
            if word is not None:
                tokens.append(word)
                word = None
            i += 1
            continue
        if c in PUNCT:
            if word is not None:
                tokens.append(word)
                word = None
            j = i
            while j < len(line) and line[j] in PUNCT:
                j += 1
            tokens.append(Op(line[i:j]))
            i = j
            continue
        if word is None:
            word = Word()
        if c == "'":
            end = line.find("'", i + 1)
            if end < 0:
                raise ValueError("No closing quotation")
            word.add(line[i + 1:end])
            word.quoted = True
            i = end + 1
        elif c == '"':
            word.quoted = True
            i += 1
            while True:
                if i >= len(line):
                    raise ValueError("No closing quotation")
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\" and i + 1 < len(line) and line[i + 1] in '$`"\\\n':
                    word.add(line[i + 1])
                    i += 2
                elif c == "$":
                    i = _variable(line, i, word, True)
                else:
                    word.add(c)
                    i += 1
        elif c == "\\":
            if i + 1 >= len(line):
                raise ValueError("No escaped character")
            word.add(line[i + 1])
            word.quoted = True
            i += 2
        elif c == "$":
            i = _variable(line, i, word, False)
        else:
            word.add(c)
            i += 1
    if word is not None:
        tokens.append(word)
    return tokens


def tokenize(line):
    """The words as text with quotes removed (variables not expanded), operators as text."""
    return [t if isinstance(t, Op) else t.literal() for t in lex(line)]


def split_commands(tokens):
    """[(connector, [tokens])] with connector in (None, ';', '&&', '||', '|')."""
    out, cur, conn = [], [], None
    for tok in tokens:
        if isinstance(tok, Op) and tok in (";", "&&", "||", "|", "&"):
            out.append((conn, cur))
            cur, conn = [], tok
        else:
            cur.append(tok)
    out.append((conn, cur))
    return [(c, t) for c, t in out if t or c is None]


def expand(tokens, variables):
    argv = []
    for tok in tokens:
        if isinstance(tok, Op):
            argv.append(str(tok))
        else:
            argv.extend(tok.expand(variables))
    return argv


class Shell:
    def __init__(self, model, scrcpy_launcher):
        self.model = model
        self.scrcpy_launcher = scrcpy_launcher

    def run(self, dev, line):
        override = dev.outputs.get(line.strip())
        if override is not None:
            return Result(override.get("stdout", ""), override.get("stderr", ""),
                          int(override.get("exit", 0)))
        try:
            tokens = lex(line)
        except ValueError as e:
            return fail("/system/bin/sh: syntax error: %s\n" % e, 2)
        parts = split_commands(tokens)
        result = Result()
        stdout, stderr = b"", b""
        last_exit = 0
        prev_out = None
        for idx, (conn, argv) in enumerate(parts):
            if conn == "&&" and last_exit != 0:
                continue
            if conn == "||" and last_exit == 0:
                continue
            piped_in = prev_out if conn == "|" else None
            if conn != "|" and prev_out is not None:
                stdout += prev_out
            argv, merge_err, drop_err = self._redirections(expand(argv, {"?": str(last_exit)}))
            override = dev.outputs.get(" ".join(argv))
            if override is not None:
                r = Result(override.get("stdout", ""), override.get("stderr", ""), int(override.get("exit", 0)))
            else:
                r = self._one(dev, argv, piped_in)
            if r.longrun is not None:
                return r
            err = r.stderr
            out = r.stdout
            if merge_err:
                out, err = err + out, b""
            if drop_err:
                err = b""
            stderr += err
            prev_out = out
            last_exit = r.exit
        if prev_out is not None:
            stdout += prev_out
        result.stdout, result.stderr, result.exit = stdout, stderr, last_exit
        return result

    @staticmethod
    def _redirections(argv):
        out, merge, drop = [], False, False
        i = 0
        while i < len(argv):
            tok = argv[i]
            if tok in (">", ">>") and out and out[-1] == "2" and i + 1 < len(argv):
                out.pop()
                drop = argv[i + 1] == "/dev/null" or drop
                i += 2
                continue
            if tok == ">&" and out and out[-1] == "2" and i + 1 < len(argv) and argv[i + 1] == "1":
                out.pop()
                merge = True
                i += 2
                continue
            if tok in (">", ">>") and i + 1 < len(argv):
                i += 2  # stdout into a device file: discarded
                continue
            out.append(tok)
            i += 1
        return out, merge, drop

    def _one(self, dev, argv, stdin):
        env = {}
        while argv and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", argv[0]):
            k, v = argv[0].split("=", 1)
            env[k] = v
            argv = argv[1:]
        if not argv:
            return ok()
        name, args = argv[0], argv[1:]
        handler = getattr(self, "cmd_" + name.replace("-", "_").replace("/", "_"), None)
        if name == "sleep":
            return self.cmd_sleep(dev, args)
        if name == "env":
            return self._one(dev, args, stdin) if args else ok()
        with self.model.lock:
            if name == "app_process" and accessibility.is_helper(args):
                return accessibility.run_helper(dev, env, args)
            if name == "uiautomator":
                return accessibility.uiautomator(dev, args)
            if name == "app_process":
                return self.scrcpy_launcher(dev, env, args)
            if handler is None:
                return fail("/system/bin/sh: %s: inaccessible or not found\n" % name, 127)
            if name == "gzip":
                return handler(dev, args, stdin)
            return handler(dev, args)

    # ----- plain tools -----
    def cmd_echo(self, dev, args):
        return ok(" ".join(args) + "\n")

    def cmd_true(self, dev, args):
        return ok()

    def cmd_false(self, dev, args):
        return Result(exit=1)

    def cmd_exit(self, dev, args):
        return Result(exit=int(args[0]) if args else 0)

    def cmd_sleep(self, dev, args):
        import time
        time.sleep(min(float(args[0]) if args else 0, 60))
        return ok()

    def cmd_cat(self, dev, args):
        out = b""
        for path in args:
            if path == "/proc/uptime":
                u = dev.uptime()
                out += ("%.2f %.2f\n" % (u, u * 1.9)).encode()
                continue
            entry = dev.files.get(path)
            if entry is None:
                return fail("cat: %s: No such file or directory\n" % path)
            if entry["denied"]:
                return fail("cat: %s: Permission denied\n" % path)
            out += entry["data"]
        return ok(out)

    def cmd_ls(self, dev, args):
        paths = [a for a in args if not a.startswith("-")] or ["/sdcard"]
        out = []
        for p in paths:
            if p in dev.files:
                out.append(p)
            elif dev.is_dir(p):
                prefix = p.rstrip("/") + "/"
                names = sorted({f[len(prefix):].split("/")[0] for f in dev.files if f.startswith(prefix)})
                out.extend(names)
            else:
                return fail("ls: %s: No such file or directory\n" % p)
        return ok("".join(n + "\n" for n in out))

    def cmd_chmod(self, dev, args):
        if len(args) < 2 or not re.match(r"^[0-7]{3,4}$", args[0]):
            return fail("chmod: bad mode\n")
        for p in args[1:]:
            entry = dev.files.get(p)
            if entry is None:
                return fail("chmod: %s: No such file or directory\n" % p)
            entry["mode"] = (entry["mode"] & ~0o7777) | int(args[0], 8)
        return ok()

    def cmd_rm(self, dev, args):
        for p in args:
            if not p.startswith("-"):
                dev.files.pop(p, None)
        return ok()

    def cmd_getprop(self, dev, args):
        if args:
            return ok(dev.properties.get(args[0], "") + "\n")
        return ok("".join("[%s]: [%s]\n" % kv for kv in sorted(dev.properties.items())))

    def cmd_reboot(self, dev, args):
        self._reboot(dev)
        return ok()

    def _reboot(self, dev):
        dev.reboots += 1
        for pkg in list(dev.running):
            dev.stop_app(pkg)
        dev.bring_to_front(devmod.LAUNCHER)
        dev.started = __import__("time").monotonic()
        dev.uptime_base = 5.0
        dev.record_input("reboot", [])

    def cmd_pidof(self, dev, args):
        pids = [str(dev.pids[a]) for a in args if a in dev.running and a in dev.pids]
        if not pids:
            return Result(exit=1)
        return ok(" ".join(pids) + "\n")

    def cmd_ps(self, dev, args):
        lines = ["USER           PID  PPID        VSZ    RSS WCHAN            ADDR S NAME"]
        system = [("root", 1, 0, "init"), ("system", 610, 1, "system_server"),
                  ("u0_a60", 1200, 610, "com.android.systemui")]
        if "-A" not in args:
            system = []
        for user, pid, ppid, name in system:
            lines.append("%-10s %8d %5d %10d %6d 0                   0 S %s" % (user, pid, ppid, 100000, 9000, name))
        for pkg in sorted(dev.running):
            if pkg in dev.pids:
                lines.append("%-10s %8d %5d %10d %6d 0                   0 S %s" % (
                    "u0_a100", dev.pids[pkg], 600, 200000, 90000, pkg))
                for sub in (dev.packages.get(pkg) or {}).get("processes", []):
                    lines.append("%-10s %8d %5d %10d %6d 0                   0 S %s:%s" % (
                        "u0_a100", dev.pids[pkg] + 50, 600, 200000, 9000, pkg, sub))
        return ok("\n".join(lines) + "\n")

    # ----- window manager -----
    def cmd_wm(self, dev, args):
        sub = args[0] if args else ""
        if sub == "size":
            out = "Physical size: %dx%d\n" % tuple(dev.size)
            if dev.override_size:
                out += "Override size: %dx%d\n" % tuple(dev.override_size)
            return ok(out)
        if sub == "density":
            out = "Physical density: %s\n" % dev.density
            if dev.override_density:
                out += "Override density: %s\n" % dev.override_density
            return ok(out)
        if sub == "dismiss-keyguard":
            dev.record_input("dismiss-keyguard", [], "wm")
            if dev.unlock == "dismiss":
                dev.locked = False
            return ok()
        return fail("Unknown command: %s\n" % sub, 255)

    def _focus_window(self, dev):
        if dev.locked:
            return "Window{1f2e3d u0 NotificationShade}"
        return "Window{4a5b6c u0 %s/%s}" % (dev.foreground, dev.foreground_activity)

    def _activity_record(self, dev):
        return "ActivityRecord{7d8e9f u0 %s/%s t%d}" % (
            dev.foreground, dev.foreground_activity, 100 + dev.transport_id)

    def _cover_record(self, dev):
        cover = dev.cover_display
        return "ActivityRecord{3c4d5e u0 %s/%s t3}" % (cover["package"], cover.get("activity", "CoverHome"))

    def _displays_dump(self, dev):
        """The window dump of a phone with a cover display: each display's focus under its own
        header, the cover display first, and no focus outside them (as Android 12 and later)."""
        cover = dev.cover_display
        cw, ch = cover.get("size", [512, 260])
        w, h = dev.override_size or dev.size
        return ("WINDOW MANAGER DISPLAY CONTENTS (dumpsys window displays)\n"
                "  Display: mDisplayId=1 rootTasks=2\n"
                "    init=%dx%d 302dpi cur=%dx%d app=%dx%d\n"
                "\n  mCurrentFocus=Window{6b7c8d u0 %s/%s}\n"
                "  mFocusedApp=%s\n"
                "  Display: mDisplayId=0 rootTasks=7\n"
                "    init=%dx%d 420dpi cur=%dx%d app=%dx%d\n"
                "\n  mCurrentFocus=%s\n"
                "  mFocusedApp=%s\n"
                "\nWINDOW MANAGER WINDOWS (dumpsys window windows)\n"
                "  Window #0 Window{4a5b6c u0 %s/%s}:\n"
                "    mDisplayId=0 rootTaskId=12 mSession=Session{abc 1234:u0a10100}\n"
                "  mTopFocusedDisplayId=0\n"
                "  isKeyguardShowing=%s\n" % (
                    cw, ch, cw, ch, cw, ch, cover["package"], cover.get("activity", "CoverHome"),
                    self._cover_record(dev), w, h, w, h, w, h, self._focus_window(dev),
                    self._activity_record(dev), dev.foreground, dev.foreground_activity,
                    str(dev.locked).lower()))

    def cmd_dumpsys(self, dev, args):
        what = args[0] if args else ""
        if what == "window" and len(args) > 1 and args[1] == "policy":
            lk = "true" if dev.locked else "false"
            return ok("WINDOW MANAGER POLICY STATE (dumpsys window policy)\n"
                      "    mSafeMode=false mSystemReady=true mSystemBooted=true\n"
                      "    mShowingLockscreen=%s mShowingDream=false mDreamingLockscreen=false\n"
                      "    mScreenOnEarly=%s mScreenOnFully=%s\n"
                      "    KeyguardServiceDelegate\n"
                      "      showing=%s\n      inputRestricted=%s\n" % (
                          lk, str(dev.screen_on).lower(), str(dev.screen_on).lower(), lk, lk))
        if what == "window" and dev.cover_display:
            return ok(self._displays_dump(dev))
        if what == "window":
            return ok("WINDOW MANAGER WINDOWS (dumpsys window windows)\n"
                      "  Window #0 Window{4a5b6c u0 %s/%s}:\n"
                      "    mDisplayId=0 rootTaskId=12 mSession=Session{abc 1234:u0a10100}\n"
                      "\n  mGlobalConfiguration={1.0 ?mcc?mnc [en_US] ldltr sw411dp}\n"
                      "  mCurrentFocus=%s\n"
                      "  mFocusedApp=%s\n"
                      "  isKeyguardShowing=%s\n" % (
                          dev.foreground, dev.foreground_activity, self._focus_window(dev),
                          self._activity_record(dev), str(dev.locked).lower()))
        if what == "activity" and len(args) > 1 and args[1] in ("activities", "a"):
            cover = ""
            if dev.cover_display:
                record = self._cover_record(dev)
                cover = ("Display #1 (activities from top to bottom):\n"
                         "  * Task{3 #3 type=home A=10050:%s}\n"
                         "  topResumedActivity=%s\n"
                         "  ResumedActivity: %s\n" % (dev.cover_display["package"], record, record))
            return ok("ACTIVITY MANAGER ACTIVITIES (dumpsys activity activities)\n" + cover +
                      "Display #0 (activities from top to bottom):\n"
                      "  * Task{12 #12 type=standard A=10100:%s}\n"
                      "  topResumedActivity=%s\n"
                      "  ResumedActivity: %s\n" % (
                          dev.foreground, self._activity_record(dev), self._activity_record(dev)))
        if what == "package" and len(args) > 1:
            pkg = args[1]
            info = dev.packages.get(pkg)
            if info is None:
                return ok("")
            return ok("Packages:\n  Package [%s] (5e6f7a):\n    userId=10100\n"
                      "    versionCode=%s minSdk=24 targetSdk=34\n    versionName=%s\n" % (
                          pkg, info.get("version_code", 1), info.get("version", "1.0")))
        return ok("")

    # ----- activity manager -----
    def _component(self, dev, comp):
        if "/" not in comp:
            return None, None
        pkg, act = comp.split("/", 1)
        if act.startswith("."):
            act = pkg + act
        return pkg, act

    def cmd_am(self, dev, args):
        sub = args[0] if args else ""
        if sub == "start":
            comp = None
            extras = {}
            i = 1
            while i < len(args):
                if args[i] == "-n" and i + 1 < len(args):
                    comp = args[i + 1]
                    i += 2
                elif args[i] in ("-e", "--es") and i + 2 < len(args):
                    extras[args[i + 1]] = args[i + 2]
                    i += 3
                else:
                    i += 1
            dev.record_input("am_start", {"component": comp, "extras": extras}, "am")
            out = "Starting: Intent { cmp=%s }\n" % comp
            pkg, act = self._component(dev, comp or "")
            info = dev.packages.get(pkg) if pkg else None
            acts = []
            if info:
                acts = [info.get("activity")] + list(info.get("activities", []))
                acts = [a if not a or not a.startswith(".") else pkg + a for a in acts if a]
            if not info or act not in acts:
                return ok(out + "Error type 3\nError: Activity class {%s} does not exist.\n" % comp)
            dev.bring_to_front(pkg, act)
            dev.last_extras = extras
            return ok(out)
        if sub == "force-stop" and len(args) > 1:
            dev.record_input("force_stop", [args[1]], "am")
            dev.stop_app(args[1])
            return ok()
        if sub == "stack" and len(args) > 1:
            if args[1] == "list":
                return ok(self._stack_list(dev))
            if args[1] == "remove" and len(args) > 2:
                for t in dev.tasks:
                    if str(t.get("id")) == args[2]:
                        dev.tasks.remove(t)
                        dev.record_input("stack_remove", [args[2]], "am")
                        return ok()
                return fail("java.lang.IllegalArgumentException: Unable to find task with id %s\n" % args[2], 255)
        return fail("Unknown command: %s\n" % sub, 255)

    @staticmethod
    def _stack_list(dev):
        out = []
        for t in dev.tasks:
            b = t.get("bounds", [0, 0] + list(dev.size))
            mode = t.get("mode", "freeform")
            comp = "%s/%s" % (t["package"], t.get("activity", ".MainActivity"))
            out.append("RootTask id=%d bounds=[%d,%d][%d,%d] displayId=0 userId=0" % (
                t["id"], b[0], b[1], b[2], b[3]))
            cfg = " configuration={1.0 ?mcc?mnc [en_US] winConfig={ mBounds=Rect(%d, %d - %d, %d) mWindowingMode=%s" % (
                b[0], b[1], b[2], b[3], mode)
            if "scale" in t:
                cfg += " mWindowingScale=%s" % t["scale"]
            out.append(cfg + "}}")
            out.append("  taskId=%d: %s bounds=[%d,%d][%d,%d] userId=0 visible=%s topActivity=ComponentInfo{%s}" % (
                t["id"], comp, b[0], b[1], b[2], b[3], str(t.get("visible", True)).lower(), comp))
            out.append("")
        return "\n".join(out) + "\n"

    def cmd_monkey(self, dev, args):
        pkg = args[args.index("-p") + 1] if "-p" in args and args.index("-p") + 1 < len(args) else None
        dev.record_input("monkey", args, "monkey")
        if not pkg or pkg not in dev.packages or not (dev.packages[pkg] or {}).get("activity"):
            return Result("  bash arg: -p\n", "** No activities found to run, monkey aborted.\n", 252)
        dev.bring_to_front(pkg)
        return ok("  bash arg: -p\n  bash arg: %s\nEvents injected: 1\n## Network stats: elapsed time=12ms (0ms mobile, 0ms wifi, 12ms not connected)\n" % pkg)

    # ----- package manager -----
    def cmd_pm(self, dev, args):
        if args[:2] == ["list", "packages"]:
            flt = args[2] if len(args) > 2 and not args[2].startswith("-") else ""
            return ok("".join("package:%s\n" % p for p in sorted(dev.packages) if flt in p))
        if args[:1] == ["path"] and len(args) > 1 and args[1] in dev.packages:
            return ok("package:/data/app/%s/base.apk\n" % args[1])
        return fail("Error: unknown command\n", 255)

    def cmd_cmd(self, dev, args):
        if args[:2] == ["package", "resolve-activity"]:
            pkg = args[-1]
            info = dev.packages.get(pkg)
            if not info or not info.get("activity"):
                return ok("No activity found\n")
            act = info["activity"]
            if act.startswith("."):
                act = pkg + act
            return ok("priority=0 preferredOrder=0 match=0x108000 specificIndex=-1 isDefault=true\n%s/%s\n" % (pkg, act))
        return fail("Unknown command\n", 255)

    # ----- input -----
    def cmd_input(self, dev, args):
        if args and args[0] in ("touchscreen", "keyboard", "mouse", "touchpad"):
            args = args[1:]
        if not args:
            return fail("Error: no command given\n", 1)
        sub, rest = args[0], args[1:]
        if sub == "tap" and len(rest) == 2 and all(_num(a) for a in rest):
            dev.record_input("tap", [int(float(a)) for a in rest])
            return ok()
        if sub == "swipe" and len(rest) in (4, 5) and all(_num(a) for a in rest):
            dev.record_input("swipe", [int(float(a)) for a in rest])
            return ok()
        if sub == "draganddrop" and len(rest) in (4, 5) and all(_num(a) for a in rest):
            dev.record_input("long_press", [int(float(a)) for a in rest])
            return ok()
        if sub == "motionevent" and len(rest) == 3 and rest[0] in ("DOWN", "UP", "MOVE", "CANCEL") \
                and all(_num(a) for a in rest[1:]):
            dev.record_input("motionevent", [rest[0]] + [int(float(a)) for a in rest[1:]])
            return ok()
        if sub == "keyevent" and rest:
            dev.record_input("keyevent", rest)
            return ok()
        if sub == "text" and rest:
            dev.record_input("text", [" ".join(rest)])
            return ok()
        return fail("Error: Invalid arguments for command: %s\n" % sub, 1)

    def cmd_screencap(self, dev, args):
        if "-p" in args:
            return ok(dev.encoded_screen("png", lambda img: images.png_bytes(img)))
        return ok(dev.encoded_screen(("raw", dev.raw_format, dev.raw_header),
                                     lambda img: images.raw_bytes(img, dev.raw_format, dev.raw_header)))

    def cmd_gzip(self, dev, args, stdin):
        # Compressing the same frame again is the slow part of a raw capture: keep the last one.
        if stdin and dev.encoded_cache.get("gzip_in") is stdin:
            return ok(dev.encoded_cache["gzip_out"])
        out = images.gzip_fast(stdin or b"")
        dev.encoded_cache["gzip_in"], dev.encoded_cache["gzip_out"] = stdin, out
        return ok(out)


def _num(text):
    return re.fullmatch(r"-?\d+(\.\d+)?", text) is not None
