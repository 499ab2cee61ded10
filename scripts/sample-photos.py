#!/usr/bin/env python3
"""Draws the demo's parcel photos as small baseline JPEG files.

Usage: sample-photos.py DIR

Writes DIR/chegada-1.jpg, DIR/chegada-2.jpg and DIR/entrega-2.jpg: a parcel
on a counter with a caption, 320x240 pixels, a few kilobytes each. They are
drawn afresh each time, so no binary picture is kept in the repository.
Needs Pillow (Debian's python3-pil). Exits 1 with one line on standard
error when the files cannot be written.
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

PHOTOS = [
    # file name, caption, background, parcel colour
    ("chegada-1.jpg", "Chegada - encomenda 1", (196, 222, 240), (181, 136, 82)),
    ("chegada-2.jpg", "Chegada - encomenda 2", (214, 236, 206), (160, 112, 64)),
    ("entrega-2.jpg", "Entrega - encomenda 2", (240, 224, 200), (160, 112, 64)),
]


def font():
    for path in ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",):
        if os.path.exists(path):
            return ImageFont.truetype(path, 18)
    return ImageFont.load_default()


def draw(path, caption, background, parcel):
    img = Image.new("RGB", (320, 240), background)
    d = ImageDraw.Draw(img)
    d.rectangle([0, 170, 320, 240], fill=(120, 120, 120))           # counter
    d.polygon([(90, 170), (230, 170), (230, 90), (90, 90)], fill=parcel)
    d.polygon([(90, 90), (230, 90), (260, 70), (120, 70)], fill=tuple(min(255, c + 40) for c in parcel))
    d.polygon([(230, 170), (260, 150), (260, 70), (230, 90)], fill=tuple(max(0, c - 40) for c in parcel))
    d.rectangle([150, 90, 170, 170], fill=(230, 210, 160))         # tape
    d.text((12, 200), caption, fill=(255, 255, 255), font=font())
    img.save(path, "JPEG", quality=85, progressive=False)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: sample-photos.py DIR\n")
        return 2
    out = sys.argv[1]
    try:
        os.makedirs(out, exist_ok=True)
        for name, caption, background, parcel in PHOTOS:
            draw(os.path.join(out, name), caption, background, parcel)
    except OSError as e:
        sys.stderr.write("sample-photos: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
