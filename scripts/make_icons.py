#!/usr/bin/python3
"""Draws the application icons from the brand mark (Debian's python3-pil).

  make_icons.py [ICONS_DIR]          writes 32x32.png, 128x128.png, 128x128@2x.png,
                                     icon.icns and icon.ico (default: icons/ of the tree)
  make_icons.py --window-icon PNG OUT.cpp
                                     the build step: PNG's pixels as 4,096 bytes of
                                     straight RGBA in a C++ source for the window icon

The mark is the page's: a rounded square tinted with the blue-to-violet gradient, its
outline in the gradient, and three bars widening downwards. It is drawn at 1024 pixels and
scaled down, so every size comes from the same drawing.
"""
import os
import sys

from PIL import Image, ImageChops, ImageDraw

BLUE = (0x6B, 0x8C, 0xFF)
VIOLET = (0xA7, 0x8B, 0xFA)
CANVAS = 1024
SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}


def gradient(size):
    """The diagonal gradient from the top-left (blue) to the bottom-right (violet)."""
    g = Image.new("RGB", (size, size))
    px = g.load()
    span = 2 * (size - 1)
    for y in range(size):
        for x in range(size):
            t = (x + y) / span
            px[x, y] = tuple(round(a + (b - a) * t) for a, b in zip(BLUE, VIOLET))
    return g


def mask(draw_shapes):
    m = Image.new("L", (CANVAS, CANVAS), 0)
    draw_shapes(ImageDraw.Draw(m))
    return m


def brand_mark():
    # The page draws the mark in a 26-unit box; here the box fills the canvas less a margin.
    unit = CANVAS / 22.0
    off = -2 * unit  # the page's square starts at 3 units; this leaves one unit of margin

    def box(x, y, w, h):
        return [off + x * unit, off + y * unit, off + (x + w) * unit, off + (y + h) * unit]

    paint = gradient(CANVAS).convert("RGBA")
    fill = mask(lambda d: d.rounded_rectangle(box(3, 3, 20, 20), radius=6 * unit, fill=255))
    outline = mask(lambda d: d.rounded_rectangle(box(3.5, 3.5, 19, 19), radius=5.5 * unit, outline=255,
                                                 width=round(unit * 1.1)))
    bars = Image.new("L", (CANVAS, CANVAS), 0)
    for (x, y, w, opacity) in [(9, 8, 8, 1.0), (8, 11.5, 10, 0.85), (7, 15, 12, 0.65)]:
        bar = mask(lambda d: d.rounded_rectangle(box(x, y, w, 2.4), radius=unit, fill=round(255 * opacity)))
        bars = ImageChops.lighter(bars, bar)
    # The page tints the square at 18 %; an icon stands on any background, so it gets a dark
    # body under the tint to keep the bars readable.
    body = Image.new("RGBA", (CANVAS, CANVAS), (0x0C, 0x0E, 0x18, 0))
    body.putalpha(fill)
    tint = paint.copy()
    tint.putalpha(fill.point(lambda v: round(v * 0.18)))
    out = Image.alpha_composite(body, tint)
    for layer in (outline, bars):
        shape = paint.copy()
        shape.putalpha(layer)
        out = Image.alpha_composite(out, shape)
    return out


def write_icons(folder):
    os.makedirs(folder, exist_ok=True)
    mark = brand_mark()
    for name, size in SIZES.items():
        mark.resize((size, size), Image.LANCZOS).save(os.path.join(folder, name), optimize=True)
    big = mark.resize((1024, 1024), Image.LANCZOS)
    big.save(os.path.join(folder, "icon.icns"))
    big.save(os.path.join(folder, "icon.ico"), sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])


def write_window_icon(png, out):
    with Image.open(png) as image:
        if image.size != (32, 32):
            raise SystemExit("%s: the window icon must be 32 x 32, not %d x %d" % (png, *image.size))
        rgba = image.convert("RGBA").tobytes()
    assert len(rgba) == 4096
    rows = [", ".join("0x%02x" % b for b in rgba[i:i + 16]) for i in range(0, len(rgba), 16)]
    text = (
        "// Generated from %s at build time: the window icon's 32 x 32 RGBA pixels.\n"
        "#include \"application_context.hpp\"\n\n"
        "namespace application_context {\n"
        "namespace {\n"
        "constexpr unsigned char WINDOW_ICON[4096] = {\n  %s};\n"
        "}  // namespace\n\n"
        "std::span<const unsigned char, 4096> window_icon_rgba() { return std::span<const unsigned char, 4096>(WINDOW_ICON); }\n\n"
        "}  // namespace application_context\n" % (os.path.basename(png), ",\n  ".join(rows))
    )
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)


def main(argv):
    if len(argv) >= 2 and argv[1] == "--window-icon":
        if len(argv) != 4:
            raise SystemExit(__doc__)
        write_window_icon(argv[2], argv[3])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    write_icons(argv[1] if len(argv) > 1 else os.path.join(here, "..", "icons"))


if __name__ == "__main__":
    main(sys.argv)
