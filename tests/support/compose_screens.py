#!/usr/bin/python3
"""Composes game screens for the screen-reader tests.

Usage: compose_screens.py SPEC.json

Every control is drawn once at its template's reference size (CONTROLS below); the request
names the templates to save into "templates_dir" under their file names, and the screens to
compose: each control is pasted scaled by W / reference width, centred on a point given in
fractions of the frame; text is rendered at frame size (its "px" are pixels of a 1080-wide
frame, scaled by W / 1080). Prints JSON: per screen, the box (x, y, width, height) of every
pasted control, in frame pixels, so tests can hand-make detections and expected boxes.

Request:
{
  "templates_dir": "/tmp/t/templates",
  "templates": ["missions_return.png", ...]    (or "*": every control),
  "screens": [
    {"out": "/tmp/t/a.png", "width": 1080, "height": 2400, "background": [18, 22, 30],
     "items": [
       {"control": "missions_return.png", "at": [0.5, 0.93], "look": "neutral"},
       {"text": "12/35", "at": [0.8, 0.2], "px": 44, "fill": [240, 240, 240], "anchor": "lm"},
       {"dot": [0.2, 0.1], "r": 14},
       {"rect": [0.1, 0.1, 0.2, 0.05], "fill": [200, 0, 0]},
       {"rect": [0.1, 0.3, 0.7, 0.07], "outline": [235, 235, 235], "line": 4}
     ]}
  ]
}
Colours are RGB; a rect with "outline" is drawn as a frame "line" pixels (of a 1080-wide
frame) thick, filled only when it has a "fill". "look" chooses a variant of a control's frame colour ("neutral": the same
brightness without the colour a reader tests for; "disabled": the whole control greyed and dimmed).

A control item with "native": true is drawn afresh at the frame's scale, as the phone renders
it, instead of resizing the reference drawing: shapes are anti-aliased from a 4x drawing, the
label is set in a font of the scaled size, and the control keeps the fractional part of its
position (sub-pixel placement). Its box is the pixel rectangle it covers.
"""
import hashlib
import json
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
PLAIN = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"

GREEN = (40, 230, 60)
PINK = (245, 105, 215)


def neutral(rgb):
    """A grey of the same luminance (what a greyscale matcher sees)."""
    y = int(round(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]))
    return (y, y, y)


class Control:
    """kind: "button" (textured plate with a label), "word" (a label only), "icon" (a disc with
    a mark). frame: colour of the border drawn h/12 thick, or None."""

    def __init__(self, ref, size, kind="button", label="", base=(70, 80, 110), frame=None, text_px=None, like=None):
        self.like = like  # another control whose texture this one shares (a look-alike)
        self.ref = ref
        self.size = size
        self.kind = kind
        self.label = label
        self.base = base
        self.frame = frame
        self.text_px = text_px


class Native:
    """The same look cut from a 1080 x 2400 screen: the base drawing enlarged 1.5 times, as a
    higher-resolution capture of the same control would show it."""

    def __init__(self, base_name):
        self.base_name = base_name
        base = CONTROLS[base_name]
        self.ref = (1080, 2400)
        self.size = (base.size[0] * 3 // 2, base.size[1] * 3 // 2)
        self.frame = base.frame


def native(base_name):
    return Native(base_name)


# The reader templates, at their reference sizes.
CONTROLS = {}


def add(name, control):
    CONTROLS[name] = control


R720 = (720, 1280)
R1600 = (720, 1600)
# missions
add("missions_menu_closed.png", Control(R720, (64, 64), "icon", "≡", (90, 110, 160)))
add("missions_menu_close.png", Control(R720, (64, 64), "icon", "X", (150, 60, 60)))
add("settings_heading.png", Control((1080, 2400), (330, 72), "word", "SETTINGS", (30, 40, 60)))
add("disclaimer_heading.png", Control(R720, (240, 48), "word", "DISCLAIMER", (30, 40, 60)))
add("missions_menu_icon.png", Control(R720, (72, 72), "icon", "M", (70, 140, 90)))
add("missions_heading.png", Control(R720, (220, 48), "word", "MISSIONS", (40, 30, 70)))
add("missions_heading_native.png", native("missions_heading.png"))
add("missions_weekly_heading.png", Control(R720, (200, 40), "word", "WEEKLY", (60, 40, 40)))
add("missions_weekly_heading_native.png", native("missions_weekly_heading.png"))
add("missions_completed.png", Control(R720, (150, 36), "word", "completed", (25, 25, 35), text_px=26))
add("missions_return.png", Control(R720, (200, 60), "button", "RETURN", (60, 90, 140)))
add("missions_daily_claim.png", Control(R720, (120, 48), "button", "CLAIM", (50, 150, 70)))
add("missions_daily_claim_top_native.png", Control((1080, 2400), (180, 72), "button", "CLAIM!", (60, 140, 150)))
add("missions_weekly_available.png", Control(R720, (52, 52), "icon", "+", (200, 170, 40)))
add("missions_weekly_locked.png", Control(R720, (52, 52), "icon", "L", (90, 90, 100)))
add("missions_weekly_claimed.png", Control(R720, (52, 52), "icon", "V", (60, 170, 90)))
add("missions_reward_skip.png", Control(R720, (110, 44), "button", "SKIP", (120, 60, 140)))
add("missions_reward_next.png", Control(R720, (160, 56), "button", "NEXT", (60, 120, 160)))
# not a template: a reward tile drawn like the closed menu button, with another mark
add("menu_like_tile.png", Control(R720, (64, 64), "icon", "=", (90, 110, 160), like="missions_menu_closed.png"))
# run controls
add("nuke.png", Control((1080, 2400), (150, 150), "icon", "N", (160, 70, 40), frame=GREEN))
add("demon_ready.png", Control(R1600, (96, 96), "icon", "D", (120, 40, 110), frame=PINK))
add("demon_ready_native.png", native("demon_ready.png"))
add("demon_glyph.png", Control(R1600, (80, 80), "icon", "ψ", (60, 20, 70)))
add("demon_glyph_native.png", native("demon_glyph.png"))
add("run_exit.png", Control(R1600, (200, 60), "button", "EXIT BATTLE", (150, 50, 50)))
add("end_round.png", Control((1080, 2400), (300, 90), "button", "END ROUND", (140, 60, 40)))
add("run_exit_heading.png", Control(R1600, (260, 50), "word", "EXIT RUN?", (40, 30, 30)))
add("run_surrender.png", Control(R1600, (180, 60), "button", "SURRENDER", (170, 60, 50)))
add("run_exit_close.png", Control(R1600, (56, 56), "icon", "x", (100, 100, 120)))
add("run_results_heading.png", Control(R1600, (280, 56), "word", "GAME STATS", (30, 40, 40)))
add("run_results_heading_169.png", Control(R720, (280, 50), "word", "GAME STATS", (30, 40, 40)))
add("run_retry.png", Control(R1600, (180, 64), "button", "RETRY", (60, 150, 80)))
# store
add("store_cart.png", Control(R720, (64, 64), "icon", "$", (170, 130, 40)))
add("store_heading.png", Control(R720, (200, 46), "word", "STORE", (50, 30, 60)))
add("store_return.png", Control(R720, (200, 60), "button", "BACK", (60, 100, 130)))
add("daily_free_offer.png", Control(R720, (140, 60), "button", "GET", (60, 160, 90)))
add("daily_gem_icon.png", Control(R720, (60, 60), "icon", "◆", (40, 120, 170)))
add("daily_reward_claim.png", Control(R720, (170, 60), "button", "CLAIM", (70, 160, 60)))
add("daily_reward_gems_label.png", Control(R720, (110, 40), "word", "GEMS", (30, 50, 80)))
add("daily_free_label.png", Control(R720, (90, 32), "word", "FREE", (30, 60, 40)))
add("weekly_website_label.png", Control(R720, (200, 40), "word", "WEBSITE", (50, 40, 30)))
add("weekly_website_label_current.png", Control((1080, 2340), (300, 60), "word", "WEB GIFT", (50, 40, 30)))
add("weekly_website_claim.png", Control(R720, (150, 54), "button", "OPEN", (70, 130, 170)))
# workshop
add("attack_ws.png", Control((1080, 2400), (120, 120), "icon", "A", (170, 70, 60)))
add("defense_ws.png", Control((1080, 2400), (120, 120), "icon", "D", (60, 110, 170)))
add("utility_ws.png", Control((1080, 2400), (120, 120), "icon", "U", (80, 160, 80)))
add("cash_currency.png", Control((1080, 2400), (44, 44), "icon", "c", (200, 170, 40)))
add("upgrade_currency.png", Control((1080, 2400), (36, 36), "icon", "c", (200, 170, 40)))
add("upgrade_max.png", Control((1080, 2400), (110, 46), "word", "Max", (72, 72, 82)))

# event missions
add("event_menu_star.png", Control(R720, (72, 72), "icon", "*", (200, 150, 40)))
add("event_heading.png", Control(R720, (240, 48), "word", "EVENT", (60, 30, 50)))
add("event_missions_tab.png", Control(R720, (180, 50), "button", "MISSIONS", (50, 70, 120)))
add("event_medal_icon.png", Control(R720, (44, 44), "icon", "E", (170, 90, 40)))
add("event_medal_zero.png", Control(R720, (26, 40), "word", "0", (25, 25, 35)))
add("event_tier_1.png", Control(R720, (40, 40), "icon", "I", (90, 60, 130)))
add("event_tier_2.png", Control(R720, (40, 40), "icon", "II", (90, 60, 130)))
add("event_tier_3.png", Control(R720, (40, 40), "icon", "III", (90, 60, 130)))
add("event_claim_word.png", Control(R720, (110, 40), "button", "CLAIM", (40, 120, 70)))
add("event_claim_medal.png", Control(R720, (36, 36), "icon", "E", (150, 80, 30)))
add("event_boost_heading.png", Control(R720, (200, 44), "word", "BOOSTS", (50, 40, 80)))
# guild
add("guild_menu_banner.png", Control(R1600, (200, 70), "button", "GUILD", (110, 80, 40)))
add("guild_heading.png", Control(R1600, (240, 50), "word", "GUILD HALL", (40, 40, 60)))
add("guild_members_tab.png", Control(R1600, (180, 56), "button", "MEMBERS", (60, 80, 120)))
add("guild_chat_tab.png", Control(R1600, (150, 56), "button", "CHAT", (80, 60, 120)))
add("guild_chat_input.png", Control(R1600, (400, 56), "button", "Say something", (70, 70, 80)))
add("guild_members_heading.png", Control(R1600, (260, 44), "word", "MEMBER LIST", (30, 50, 50)))
add("guild_chest_available.png", Control(R1600, (72, 72), "icon", "$", (170, 120, 30)))
add("guild_chest_check.png", Control(R1600, (48, 48), "icon", "V", (50, 160, 70)))


def seed_of(name):
    return int.from_bytes(hashlib.sha256(name.encode()).digest()[:4], "little")


def texture(name, size, base):
    """Smooth, deterministic texture around the base colour: distinct per control, and
    robust to the small differences between resamplers."""
    rng = np.random.default_rng(seed_of(name))
    w, h = size
    coarse = rng.integers(0, 256, (max(2, h // 12), max(2, w // 12)), dtype=np.uint8)
    img = Image.fromarray(coarse, "L").resize((w, h), Image.BICUBIC).filter(ImageFilter.GaussianBlur(max(1, w // 40)))
    a = np.asarray(img, dtype=np.float32) / 255.0 - 0.5
    out = np.zeros((h, w, 3), dtype=np.float32)
    for c in range(3):
        out[:, :, c] = np.clip(base[c] + a * 110.0, 0, 255)
    return Image.fromarray(out.astype(np.uint8), "RGB")


def fit_font(text, w, h, path=BOLD, px=None):
    size = px or h
    while size > 6:
        font = ImageFont.truetype(path, size)
        l, t, r, b = font.getbbox(text)
        if px or (r - l <= w and b - t <= h):
            return font
        size -= 1
    return ImageFont.truetype(path, 6)


def draw_control(name, control, look=None):
    if isinstance(control, Native):
        base = draw_control(control.base_name, CONTROLS[control.base_name], look)
        return base.resize(control.size, Image.LANCZOS)
    w, h = control.size
    name = control.like or name
    img = texture(name, (w, h), control.base)
    d = ImageDraw.Draw(img)
    if control.kind == "word":
        img = Image.new("RGB", (w, h), control.base)
        d = ImageDraw.Draw(img)
    elif control.kind == "icon":
        img = Image.new("RGB", (w, h), tuple(max(0, c // 3) for c in control.base))
        d = ImageDraw.Draw(img)
        tex = texture(name, (w, h), control.base)
        mask = Image.new("L", (w, h), 0)
        ImageDraw.Draw(mask).ellipse((w // 10, h // 10, w - w // 10 - 1, h - h // 10 - 1), fill=255)
        img.paste(tex, (0, 0), mask)
    if control.kind == "button":
        d.rectangle((0, 0, w - 1, h - 1), outline=(235, 235, 235), width=max(2, h // 20))
    if control.frame:
        colour = neutral(control.frame) if look == "neutral" else control.frame
        t = max(3, h // 11)
        d.rectangle((0, 0, w - 1, h - 1), outline=colour, width=t)
    draw_label(img, control, 1.0, (0, 0))
    return img


SUPER = 4


def draw_label(img, control, scale, phase):
    """Sets the control's label on `img` as the game's own vector art: outlines of the reference
    font size scaled by `scale`, centred at the sub-pixel `phase`, anti-aliased from a SUPER-times
    drawing without hinting for the target size. The template and a phone's drawing at another
    scale are then one artwork; glyph hinting at each size would make them two."""
    if not control.label:
        return
    w0, h0 = control.size
    inset = max(3, h0 // 8) if control.kind != "word" else 2
    ref_font = fit_font(control.label, w0 - 2 * inset, h0 - 2 * inset, px=control.text_px)
    font = ImageFont.truetype(BOLD, max(1, int(round(ref_font.size * scale * SUPER))))
    mask = Image.new("L", (img.size[0] * SUPER, img.size[1] * SUPER), 0)
    d = ImageDraw.Draw(mask)
    l, t, r, b = d.textbbox((0, 0), control.label, font=font)
    cx, cy = (phase[0] + w0 * scale / 2) * SUPER, (phase[1] + h0 * scale / 2) * SUPER
    d.text((cx - (r - l) / 2 - l, cy - (b - t) / 2 - t), control.label, fill=255, font=font)
    img.paste((245, 245, 245), (0, 0), mask.resize(img.size, Image.BOX))


def draw_native(name, control, scale, phase, look=None):
    """The control drawn directly at `scale` of its reference drawing, its content shifted by
    `phase` (the fractional pixel offset of its left and top edges)."""
    if isinstance(control, Native):
        return draw_native(control.base_name, CONTROLS[control.base_name], scale * control.size[0] / CONTROLS[control.base_name].size[0], phase, look)
    w0, h0 = control.size
    name = control.like or name
    fw, fh = w0 * scale, h0 * scale
    px, py = phase
    w, h = int(np.ceil(px + fw)), int(np.ceil(py + fh))
    big = (w * SUPER, h * SUPER)
    k = scale * SUPER

    def box(x0, y0, x1, y1):
        return ((px + x0 * scale) * SUPER, (py + y0 * scale) * SUPER, (px + x1 * scale) * SUPER - 1,
                (py + y1 * scale) * SUPER - 1)

    # The same coarse pattern as the reference drawing, rendered at this size.
    rng = np.random.default_rng(seed_of(name))
    coarse = rng.integers(0, 256, (max(2, h0 // 12), max(2, w0 // 12)), dtype=np.uint8)
    sw, sh = max(1, int(round(fw * SUPER))), max(1, int(round(fh * SUPER)))
    pattern = Image.fromarray(coarse, "L").resize((sw, sh), Image.BICUBIC).filter(
        ImageFilter.GaussianBlur(max(1, w0 // 40) * k))
    a = np.asarray(pattern, dtype=np.float32) / 255.0 - 0.5
    tex = np.zeros((sh, sw, 3), dtype=np.float32)
    for c in range(3):
        tex[:, :, c] = np.clip(control.base[c] + a * 110.0, 0, 255)
    tex = Image.fromarray(tex.astype(np.uint8), "RGB")
    origin = (int(round(px * SUPER)), int(round(py * SUPER)))

    if control.kind == "word":
        img = Image.new("RGB", big, control.base)
        img.paste(Image.new("RGB", (sw, sh), control.base), origin)
    elif control.kind == "icon":
        img = Image.new("RGB", big, tuple(max(0, c // 3) for c in control.base))
        placed = Image.new("RGB", big, (0, 0, 0))
        placed.paste(tex, origin)
        mask = Image.new("L", big, 0)
        ImageDraw.Draw(mask).ellipse(box(w0 / 10, h0 / 10, w0 - w0 / 10, h0 - h0 / 10), fill=255)
        img.paste(placed, (0, 0), mask)
    else:
        img = Image.new("RGB", big, control.base)
        img.paste(tex, origin)
    d = ImageDraw.Draw(img)
    if control.kind == "button":
        d.rectangle(box(0, 0, w0, h0), outline=(235, 235, 235), width=max(1, int(round(max(2, h0 // 20) * k))))
    if control.frame:
        colour = neutral(control.frame) if look == "neutral" else control.frame
        d.rectangle(box(0, 0, w0, h0), outline=colour, width=max(1, int(round(max(3, h0 // 11) * k))))
    img = img.resize((w, h), Image.BOX)
    draw_label(img, control, scale, phase)
    return img


def dressed(image, look):
    """A "disabled" control is the same drawing greyed and dimmed, as the game shows a control
    that cannot be used: no pixel stays lit, but its shape in grey is the enabled one's."""
    if look != "disabled":
        return image
    return image.convert("L").point(lambda v: v * 45 // 100).convert("RGB")


def paste_native(frame, name, control, centre, scale, look):
    w, h = control.size
    left, top = centre[0] - w * scale / 2, centre[1] - h * scale / 2
    x, y = int(np.floor(left)), int(np.floor(top))
    image = dressed(draw_native(name, control, scale, (left - x, top - y), look), look)
    frame.paste(image, (x, y))
    return [x, y, image.size[0], image.size[1]]


def paste_scaled(frame, image, centre, scale):
    w, h = image.size
    sw, sh = max(1, int(round(w * scale))), max(1, int(round(h * scale)))
    scaled = image if (sw, sh) == (w, h) else image.resize((sw, sh), Image.LANCZOS)
    x = int(round(centre[0] - sw / 2))
    y = int(round(centre[1] - sh / 2))
    frame.paste(scaled, (x, y))
    return [x, y, sw, sh]


def compose(screen):
    W, H = screen["width"], screen["height"]
    frame = Image.new("RGB", (W, H), tuple(screen.get("background", [18, 22, 30])))
    d = ImageDraw.Draw(frame)
    boxes = []
    text_scale = W / 1080.0
    for item in screen.get("items", []):
        if "control" in item:
            name = item["control"]
            control = CONTROLS[name]
            scale = W / control.ref[0] * item.get("scale", 1.0)
            fx, fy = item["at"]
            if item.get("native"):
                box = paste_native(frame, name, control, (fx * W, fy * H), scale, item.get("look"))
            else:
                look = item.get("look")
                box = paste_scaled(frame, dressed(draw_control(name, control, look), look), (fx * W, fy * H), scale)
            boxes.append({"control": name, "box": box})
        elif "text" in item:
            px = max(6, int(round(item.get("px", 40) * text_scale)))
            font = ImageFont.truetype(BOLD if item.get("bold", True) else PLAIN, px)
            fx, fy = item["at"]
            d.text((fx * W, fy * H), item["text"], fill=tuple(item.get("fill", [240, 240, 240])), font=font,
                   anchor=item.get("anchor", "mm"))
        elif "dot" in item:
            fx, fy = item["dot"]
            r = item.get("r", 12) * text_scale
            cx, cy = fx * W, fy * H
            d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=tuple(item.get("fill", [230, 30, 30])))
        elif "rect" in item:
            fx, fy, fw, fh = item["rect"]
            box = (fx * W, fy * H, (fx + fw) * W - 1, (fy + fh) * H - 1)
            if "outline" in item:
                fill = item.get("fill")
                d.rectangle(box, fill=tuple(fill) if fill else None, outline=tuple(item["outline"]),
                            width=max(1, int(round(item.get("line", 4) * text_scale))))
            else:
                d.rectangle(box, fill=tuple(item.get("fill", [0, 0, 0])))
    os.makedirs(os.path.dirname(os.path.abspath(screen["out"])), exist_ok=True)
    frame.save(screen["out"])
    return {"out": screen["out"], "controls": boxes}


def main():
    with open(sys.argv[1]) as f:
        request = json.load(f)
    out_dir = request.get("templates_dir")
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        names = request.get("templates", [])
        for name in (sorted(CONTROLS) if names == "*" else names):
            draw_control(name, CONTROLS[name]).save(os.path.join(out_dir, name))
    result = {"screens": [compose(s) for s in request.get("screens", [])]}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
