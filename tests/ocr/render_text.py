#!/usr/bin/python3
"""Renders the OCR fixtures: game-style numbers in DejaVu fonts, light on dark and dark on
light. Usage: render_text.py OUT_DIR. Writes one PNG per case and cases.txt
(name, expected text, one per line, tab-separated)."""
import os
import sys

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# name, text, size (w, h), font px, foreground, background
CASES = [
    ("light_1234", "1,234", (200, 50), 34, 235, 25),
    ("dark_12_5k", "12.5K", (200, 50), 34, 20, 230),
    ("light_3_40m", "3.40M", (200, 50), 34, 240, 40),
    ("small_12h", "12h", (90, 32), 22, 245, 30),
    ("tall_wave", "Wave 125", (360, 100), 56, 250, 10),
]


def render(text, size, px, fg, bg):
    image = Image.new("L", size, bg)
    draw = ImageDraw.Draw(image)
    font = ImageFont.truetype(FONT, px)
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
    x = (size[0] - (right - left)) // 2 - left
    y = (size[1] - (bottom - top)) // 2 - top
    draw.text((x, y), text, fill=fg, font=font)
    return image


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "cases.txt"), "w") as listing:
        for name, text, size, px, fg, bg in CASES:
            render(text, size, px, fg, bg).save(os.path.join(out, name + ".png"))
            listing.write(f"{name}\t{text}\n")


if __name__ == "__main__":
    main()
