#!/usr/bin/python3
"""End-to-end runs of what the user sees of the program's windows: the real
vorlik.exe under Wine (the Windows half is Interop.E2EUi in the test binary),
looked at through screenshots of the X display it draws on.

usage: e2e_ui.py CASE --emulator WINE_RUN --exe VORLIK_EXE --tests VORLIK_TESTS_EXE --work DIR

Cases:
  boxes   every message box of the create-torrent window ("Укажите путь к
          файлам.", the abort question and its answer, the result, and a
          box of the window opened again after a requester ran on its
          thread) and one of the main window's is painted in a screenshot
          of the display taken while it is up: most of its pixels are not
          black
"""
import os
import struct
import subprocess
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

CMD_CREATE, CMD_HASHVIEW = 3, 8
WIN_CREATE, WIN_HASHVIEW = 3, 11
CREATE_SOURCE, CREATE_CHOOSE_SOURCE, CREATE_OUTPUT, CREATE_BUTTON, CREATE_CURRENT_FILE = 71, 72, 74, 87, 88
HASHVIEW_RUN = 181
PAINTED_SHARE = 0.5


def screenshot():
    """(width, height, pixel(x, y) -> (r, g, b)) of the whole X display, or
    None when xwd failed (a window it walked went away meanwhile)."""
    got = subprocess.run(["xwd", "-root", "-screen", "-silent"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=30)
    raw = got.stdout
    if got.returncode != 0 or len(raw) < 100:
        return None
    fields = struct.unpack(">25I", raw[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    if bits_per_pixel not in (24, 32):
        raise Failure("the display has %d bits a pixel" % bits_per_pixel)
    data = raw[header_size + 12 * ncolors:]
    size = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def pixel(x, y):
        at = y * bytes_per_line + size * x
        v = int.from_bytes(data[at:at + size], order)
        return v & red_mask, v & green_mask, v & blue_mask
    return width, height, pixel


def painted_share(rect):
    """The share of the rectangle's pixels in a screenshot that are not black
    (0 when no screenshot could be taken)."""
    shot = screenshot()
    if shot is None:
        return 0.0
    width, height, pixel = shot
    left, top, right, bottom = rect
    left, top = max(left, 0), max(top, 0)
    right, bottom = min(right, width), min(bottom, height)
    if right <= left or bottom <= top:
        raise Failure("the box %s lies off the display" % (rect,))
    lit = sum(1 for y in range(top, bottom) for x in range(left, right) if any(pixel(x, y)))
    return lit / ((right - left) * (bottom - top))


def run_holding(prog, hold, boxes, *actions, timeout=120):
    """Runs the steps; each box named in boxes is looked at in a screenshot
    while the Windows half holds it up. [(text, share)] of the boxes."""
    os.makedirs(hold, exist_ok=True)
    kw = {"a%03d" % (i + 1): a for i, a in enumerate(actions)}
    result = {}

    def job():
        try:
            result["out"] = prog.job("ui", timeout=timeout, test="Interop.E2EUi", hold=e.win_path(hold), **kw)
        except Failure as f:
            result["error"] = f
    t = threading.Thread(target=job)
    t.start()
    seen = []
    try:
        for k in boxes:
            txt = os.path.join(hold, "box-%s.txt" % k)
            e.poll("box %s is up" % k, timeout, lambda: os.path.exists(txt) or "error" in result)
            if "error" in result:
                break
            with open(txt, encoding="utf-8") as f:
                rect_line, text = f.read().split("\n", 2)[:2]
            rect = tuple(int(v) for v in rect_line.split())
            # What the display shows once the box had time to draw itself.
            share = first = painted_share(rect)

            def drawn():
                nonlocal share
                share = painted_share(rect)
                return share > PAINTED_SHARE
            try:
                e.poll("box %s is painted" % k, 10, drawn, interval=0.5)
            except Failure as f:
                log("box %s: %s" % (k, f))
            log("box %s \"%s\" at %s: %.0f%% painted (%.0f%% at first look)" % (k, text, rect, share * 100, first * 100))
            seen.append((text, share))
            open(os.path.join(hold, "box-%s.go" % k), "w").close()
    finally:
        for k in boxes:  # let the Windows half go whatever happened
            open(os.path.join(hold, "box-%s.go" % k), "w").close()
        t.join()
    if "error" in result:
        raise result["error"]
    return seen


def case_boxes(run):
    prog = run.program()
    prog.job("prep", port=prog.port)
    src = os.path.join(run.work, "data")
    os.makedirs(src)
    small = os.path.join(src, "small.bin")
    with open(small, "wb") as f:
        f.write(e.make_bytes(3, 300000))
    # Sparse: hashing it takes long enough to ask to abort, and costs no disk.
    big = os.path.join(src, "big.bin")
    with open(big, "wb") as f:
        f.truncate(16 << 30)
    out_big, out_small = os.path.join(run.work, "big.torrent"), os.path.join(run.work, "small.torrent")
    prog.start()
    hold = os.path.join(run.work, "hold")

    seen = run_holding(
        prog, hold, ["main", "nopath", "ask", "aborted", "done", "again"],
        # One of the main window's boxes (Hash View runs on its thread).
        "cmd|%d" % CMD_HASHVIEW, "window|%d" % WIN_HASHVIEW, "click|%d" % HASHVIEW_RUN, "hold|main|ok",
        "close", "gone",
        "cmd|%d" % CMD_CREATE, "window|%d" % WIN_CREATE, "click|%d" % CREATE_BUTTON, "hold|nopath|ok",
        "text|%d|%s" % (CREATE_SOURCE, e.win_path(big)), "text|%d|%s" % (CREATE_OUTPUT, e.win_path(out_big)),
        "click|%d" % CREATE_BUTTON, "waittext|%d" % CREATE_CURRENT_FILE, "close", "hold|ask|yes", "hold|aborted|ok",
        "text|%d|%s" % (CREATE_SOURCE, e.win_path(small)), "text|%d|%s" % (CREATE_OUTPUT, e.win_path(out_small)),
        "click|%d" % CREATE_BUTTON, "hold|done|ok", "close", "gone",
        # Opened again, on the thread that ran the window before, after a
        # requester ran there.
        "cmd|%d" % CMD_CREATE, "window|%d" % WIN_CREATE, "click|%d" % CREATE_CHOOSE_SOURCE, "cancelrequester",
        "click|%d" % CREATE_BUTTON, "hold|again|ok", "close", "gone")
    texts = [t for t, _ in seen]
    want = ["Не найден файл", "Укажите путь к файлам.", "Торрент файл в процессе создания.", "прервано по запросу",
            "Торрент-файл успешно создан.", "Укажите путь к файлам."]
    for w, t in zip(want, texts):
        run.expect(w in t, "a box reads %r, not %r" % (t, w))
    run.expect(len(texts) == len(want), "%d boxes, not %d" % (len(texts), len(want)))
    for t, share in seen:
        run.expect(share > PAINTED_SHARE, "the box \"%s\" is drawn black (%.0f%% painted)" % (t, share * 100))
    run.expect(os.path.exists(out_small), "small.torrent was not made")
    rc, _, _ = prog.close()
    run.expect(rc == 0, "vorlik.exe ended with %s" % rc)


CASES = {
    "boxes": case_boxes,
}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
