#!/usr/bin/env python3
"""Makes the icon files in res/images/ and res/flags/ from Debian's public-domain
Tango icons and famfamfam flags. Run once by hand when the choice of images
changes; the build uses only the committed .ico files.

Needs: tango-icon-theme, famfamfam-flag-png, imagemagick (/usr/bin/convert),
librsvg2-bin (rsvg-convert, for the 128 x 128 picture).
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TANGO = "/usr/share/icons/Tango"
FLAGS = "/usr/share/flags/countries/16x11"
CONVERT = "/usr/bin/convert"  # the real ImageMagick, not a stand-in earlier on PATH

# number: (size, source under Tango, overlay under Tango 16x16 or None)
IMAGES = {
    10: (24, "24x24/actions/document-open.png", None),          # add torrent
    11: (24, "24x24/actions/document-new.png", None),           # create torrent
    12: (24, "24x24/categories/preferences-system.png", None),  # settings; settings window icon
    13: (24, "24x24/actions/media-playback-start.png", None),   # start
    14: (24, "24x24/actions/media-playback-pause.png", None),   # pause
    15: (24, "24x24/actions/media-playback-stop.png", None),    # stop
    16: (24, "24x24/actions/edit-delete.png", None),            # remove from the list
    17: (16, "16x16/status/network-transmit-receive.png", None),  # tray
    18: (16, "16x16/status/network-idle.png", None),            # port: incoming peers
    19: (16, "16x16/actions/go-down.png", None),                # downloading
    20: (16, "16x16/actions/go-down.png", "16x16/status/dialog-warning.png"),
    21: (16, "16x16/actions/go-up.png", None),                  # seeding
    22: (16, "16x16/actions/go-up.png", "16x16/status/dialog-warning.png"),
    23: (16, "16x16/actions/media-playback-pause.png", None),   # paused
    24: (16, "16x16/actions/media-playback-stop.png", None),    # stopped
    25: (16, "16x16/status/dialog-error.png", None),            # error (state and log)
    26: (16, "16x16/actions/list-add.png", None),               # adding
    27: (24, "24x24/actions/system-search.png", None),          # search button
    28: (16, "16x16/status/dialog-information.png", None),      # log: success
    29: (16, "16x16/actions/document-properties.png", None),    # tab: general
    30: (16, "16x16/places/network-server.png", None),          # tab: trackers
    31: (16, "16x16/apps/system-users.png", None),              # tab: peers
    32: (16, "16x16/mimetypes/text-x-generic.png", None),       # tab: files
    33: (16, "16x16/mimetypes/x-office-spreadsheet.png", None), # tab: pieces
    34: (16, "16x16/apps/utilities-system-monitor.png", None),  # tab: speed
    35: (16, "16x16/apps/accessories-text-editor.png", None),   # tab: log
    36: (16, "16x16/status/network-error.png", None),           # port: server failed
    37: (16, "16x16/status/network-offline.png", None),         # port: nothing yet
    38: (16, "16x16/places/folder.png", None),                  # folder of the file tree
    39: (128, "scalable/emblems/emblem-favorite.svg", None),    # donation picture
    40: (16, "16x16/status/dialog-warning.png", None),          # warning (log, port)
}


def rgba(args):
    return subprocess.run([CONVERT] + args + ["-depth", "8", "rgba:-"], check=True,
                          stdout=subprocess.PIPE).stdout


def ico(width, height, pixels):
    """One-image .ico: 32-bit BGRA DIB, bottom-up, with its AND mask."""
    assert len(pixels) == width * height * 4
    mask_stride = ((width + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for y in range(height - 1, -1, -1):
        row = pixels[y * width * 4:(y + 1) * width * 4]
        bits = bytearray(mask_stride)
        for x in range(width):
            r, g, b, a = row[x * 4:x * 4 + 4]
            if a == 0:
                r = g = b = 0
                bits[x // 8] |= 0x80 >> (x % 8)
            xor += bytes((b, g, r, a))
        mask += bits
    dib = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, len(xor) + len(mask),
                      0, 0, 0, 0) + xor + mask
    entry = struct.pack("<BBBBHHII", width & 0xFF, height & 0xFF, 0, 0, 1, 32, len(dib), 22)
    return struct.pack("<HHH", 0, 1, 1) + entry + dib


def pmr_flag():
    # Red, green, red bands with a small gold emblem, in the 16 x 11 frame of the other flags.
    red, green, gold = (0xD2, 0x22, 0x2D, 0xFF), (0x00, 0x93, 0x3C, 0xFF), (0xF2, 0xC4, 0x1C, 0xFF)
    px = bytearray(16 * 16 * 4)
    for y in range(11):
        band = green if 4 <= y <= 6 else red
        for x in range(16):
            c = band
            if (x, y) in ((2, 1), (3, 1), (2, 2), (3, 2), (4, 1)):
                c = gold
            o = ((y + 3) * 16 + x) * 4
            px[o:o + 4] = bytes(c)
    return px


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    img_dir = os.path.join(HERE, "images")
    flag_dir = os.path.join(HERE, "flags")
    os.makedirs(img_dir, exist_ok=True)
    os.makedirs(flag_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for n, (size, src, overlay) in sorted(IMAGES.items()):
            src = os.path.join(TANGO, src)
            if src.endswith(".svg"):
                png = os.path.join(tmp, "%d.png" % n)
                subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", png, src], check=True)
                src = png
            geom = "%dx%d" % (size, size)
            args = [src, "-background", "none", "-resize", geom, "-gravity", "center", "-extent", geom]
            if overlay:
                args += ["(", os.path.join(TANGO, overlay), "-resize", "9x9", ")",
                         "-gravity", "southeast", "-composite"]
            write(os.path.join(img_dir, "%d.ico" % n), ico(size, size, rgba(args)))
        for line in open(os.path.join(HERE, "flags.txt"), encoding="utf-8"):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            name = line[1]
            if name == "pmr":
                px = pmr_flag()
            else:
                px = rgba([os.path.join(FLAGS, name + ".png"), "-background", "none",
                           "-gravity", "center", "-extent", "16x16"])
            write(os.path.join(flag_dir, name + ".ico"), ico(16, 16, px))
    return 0


if __name__ == "__main__":
    sys.exit(main())
