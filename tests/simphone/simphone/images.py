"""Screen images of the simulated phone: PNG files or images drawn from a small desc."""

import io
import os
import struct
import zlib

from PIL import Image, ImageDraw, ImageFont

# Android's screencap pixel-format codes.
RGBA_8888 = 1
RGBX_8888 = 2
RGB_888 = 3
RGB_565 = 4
BGRA_8888 = 5

_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def _color(value, default=(0, 0, 0)):
    if value is None:
        return tuple(default)
    if isinstance(value, str):
        return value
    return tuple(int(c) for c in value)


def render(desc, size, base_dir="."):
    """Builds an RGBA image of `size` (w, h) from a screen desc.

    A desc is {"png": path} (scaled to the screen when its size differs), or
    {"fill": [r, g, b], "rects": [{"box": [x1, y1, x2, y2], "color": [r, g, b]}],
     "text": [{"xy": [x, y], "text": "...", "size": 40, "color": [r, g, b]}]}.
    """
    width, height = size
    if "frames" in desc:
        desc = {"png": desc["frames"][0]}
    if "png" in desc:
        path = desc["png"]
        if not os.path.isabs(path):
            path = os.path.join(base_dir, path)
        with Image.open(path) as src:
            img = src.convert("RGBA")
        if img.size != (width, height) and desc.get("scale", True):
            img = img.resize((width, height))
        return img
    fill = _color(desc.get("fill"), (0, 0, 0))
    img = Image.new("RGBA", (width, height), fill if isinstance(fill, str) else fill[:3] + (255,))
    draw = ImageDraw.Draw(img)
    for rect in desc.get("rects", []):
        draw.rectangle(list(rect["box"]), fill=_color(rect.get("color"), (255, 255, 255)))
    for item in desc.get("text", []):
        font = ImageFont.truetype(_FONT, int(item.get("size", 40)))
        draw.text(tuple(item["xy"]), item["text"], font=font,
                  fill=_color(item.get("color"), (255, 255, 255)))
    return img


def draw_text(img, item, text):
    """One line of text on `img`: {"xy": [x, y], "size", "color", "anchor"} (anchor as PIL's)."""
    font = ImageFont.truetype(item.get("font", _FONT), int(item.get("size", 40)))
    ImageDraw.Draw(img).text(tuple(item["xy"]), text, font=font, anchor=item.get("anchor", "la"),
                             fill=_color(item.get("color"), (255, 255, 255)))


def png_bytes(img):
    out = io.BytesIO()
    img.save(out, format="PNG", compress_level=1)
    return out.getvalue()


def raw_bytes(img, pixel_format=RGBA_8888, header_len=16):
    """screencap's raw form: width, height, format (and colour space) LE u32, then pixels."""
    width, height = img.size
    if pixel_format in (RGBA_8888, RGBX_8888):
        pixels = img.convert("RGBA").tobytes()
    elif pixel_format == RGB_888:
        pixels = img.convert("RGB").tobytes()
    elif pixel_format == BGRA_8888:
        r, g, b, a = img.convert("RGBA").split()
        pixels = Image.merge("RGBA", (b, g, r, a)).tobytes()
    elif pixel_format == RGB_565:
        rgb = img.convert("RGB").tobytes()
        out = bytearray()
        for i in range(0, len(rgb), 3):
            v = ((rgb[i] >> 3) << 11) | ((rgb[i + 1] >> 2) << 5) | (rgb[i + 2] >> 3)
            out += struct.pack("<H", v)
        pixels = bytes(out)
    else:
        pixels = img.convert("RGBA").tobytes()
    header = struct.pack("<III", width, height, pixel_format)
    if header_len == 16:
        header += struct.pack("<I", 0)
    return header + pixels


def gzip_fast(data):
    """gzip -1 as the phone's toybox writes it (RFC 1952 stream)."""
    comp = zlib.compressobj(1, zlib.DEFLATED, 31)
    return comp.compress(data) + comp.flush()
