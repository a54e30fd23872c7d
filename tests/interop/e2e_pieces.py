#!/usr/bin/python3
"""End-to-end runs of the real vorlik.exe under Wine around the pieces a
torrent claims to have: what the hash check found and what the tracker is
told, and a file taken back after it was skipped.

usage: e2e_pieces.py CASE --emulator WINE_RUN --exe VORLIK_EXE --tests VORLIK_TESTS_EXE --work DIR

Cases:
  addcheck  a three-file torrent whose data is all in place (two pieces span
            file boundaries), added from the command line through the
            add-torrent dialog with the hash check: it seeds, and its first
            announce to a scripted tracker says left=0; a second one handed
            over whose data has the right sizes but a wrong byte in a piece
            two files share: it downloads, and its first announce says
            left= one piece
  takeback  a three-file torrent downloading from a libtorrent seeder; the
            middle file is set to "Не загружать" on the files page once the
            program has written some of it; the rest completes and seeds;
            "TorrentInfo.dat" after the quit claims no piece whose bytes are
            not there; after a restart the file is taken back ("Загрузить
            файл") and every file completes byte-identical
"""
import http.server
import os
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
import e2e_run as r  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
CMD_NOT_LOADED = 102  # files menu: "Не загружать" / "Загрузить файл"
check = r.check


class QueryTracker:
    """An HTTP tracker on loopback that names no peer and keeps the query of
    every announce (a dict of its parameters, info_hash as hex)."""

    def __init__(self):
        self.queries = []
        self.lock = threading.Lock()
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, encoding="latin-1")
                got = {k: v[0] for k, v in q.items()}
                got["info_hash"] = got.get("info_hash", "").encode("latin-1").hex()
                with tracker.lock:
                    tracker.queries.append(got)
                body = b"d8:intervali1800e5:peers0:e"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((e.TRACKER_IP, 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://%s:%d/announce" % (e.TRACKER_IP, self.server.server_address[1])
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def of(self, info_hash):
        with self.lock:
            return [q for q in self.queries if q["info_hash"] == info_hash]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def files_tab_priority(prog, row, files, cmd=CMD_NOT_LOADED):
    """The files menu command on these rows of the files page of torrent row
    `row`, as a user gives it (right click, then the item); the page's rows."""
    out, lines = prog.job("files", test="Interop.E2EPieces", row=row, files=",".join(str(f) for f in files),
                          cmd=cmd)
    rows = [v for k, v in lines if k == "file"]
    log("files page after command %d on %s: %s" % (cmd, files, rows))
    check(out.get("menu") == "1", "the files menu did not open")
    return rows


def stored_parts(prog, plan):
    pf = os.path.join(prog.save_root, plan.name, plan.name + "_piece.vkpm")
    if not os.path.exists(pf):
        return {}
    return {(p, b, en): body for p, b, en, body in e.read_piece_file(pf, plan.info_hash)}


def unbacked_pieces(prog, plan, have):
    """Pieces marked present whose bytes are neither in the data files nor
    (for the parts of a skipped file) in the piece-state file."""
    parts = stored_parts(prog, plan)
    folder = prog.save_root
    bad = []
    for n in sorted(have):
        start, end = n * plan.piece_length, min((n + 1) * plan.piece_length, plan.total)
        ok = True
        for i, (path, size) in enumerate(plan.files):
            fs, fe = plan.file_span(i)
            lo, hi = max(start, fs), min(end, fe)
            if lo >= hi:
                continue
            want = plan.blob[lo:hi]
            try:
                with open(os.path.join(folder, plan.rel_path(path)), "rb") as f:
                    f.seek(lo - fs)
                    on_disk = f.read(hi - lo)
            except OSError:
                on_disk = b""
            if on_disk == want:
                continue
            key = (n, lo - start, hi - start)
            if parts.get(key) != want:
                ok = False
        if not ok:
            bad.append(n)
    return bad


# --- the cases ----------------------------------------------------------------------------

BOUNDARY_FILES = [
    ("a.bin", 6 * MIB + 11),
    ("b.bin", 3 * MIB),
    ("c.bin", 5 * MIB + 999),
]


def add_with_check(run, prog, tracker, plan, torrent, hand_over):
    """Adds the torrent from the command line (the first start, or a start
    that hands it over) through the dialog; its first announce."""
    if hand_over:
        check(prog.hand_over([e.win_path(torrent)]) == 0, "the second start failed")
    else:
        prog.start(args=[e.win_path(torrent)])
    d, _ = prog.job("dialog")
    log("%s: the row showed %s" % (plan.name, d.get("states")))

    def started():
        return [q for q in tracker.of(plan.info_hash) if q.get("event") == "started"]
    first = e.poll("the started announce of %s" % plan.name, 30, started)[0]
    log("%s: first announce: event %s left %s downloaded %s uploaded %s" %
        (plan.name, first.get("event"), first.get("left"), first.get("downloaded"), first.get("uploaded")))
    return d.get("states", "").split(",")[-1], first


def case_addcheck(run):
    tracker = QueryTracker()
    run.closers.append(tracker.stop)
    prog = run.program()
    prog.job("prep", port=prog.port)
    plans = []
    for name, seed in (("boundary", 7), ("wrongbyte", 8)):
        plan = e.TorrentPlan(name, BOUNDARY_FILES, 256 * KIB, tracker.url, True, seed=seed)
        raw = plan.create(os.path.join(run.work, "seed"))
        check(plan.piece_count == 57, "%d pieces" % plan.piece_count)
        torrent = os.path.join(run.work, plan.name + ".torrent")
        with open(torrent, "wb") as f:
            f.write(raw)
        plan.write_data(prog.save_root)
        plans.append((plan, torrent))
    # The second one's data has the right sizes, but the first byte of b.bin
    # (in piece 24, which a.bin and b.bin share) is wrong: the fast resume
    # trusts it, the check does not.
    wrong = os.path.join(prog.save_root, plans[1][0].rel_path("b.bin"))
    with open(wrong, "r+b") as f:
        byte = f.read(1)
        f.seek(0)
        f.write(bytes([byte[0] ^ 0x5A]))

    state, first = add_with_check(run, prog, tracker, plans[0][0], plans[0][1], hand_over=False)
    check(state == "Раздаётся", "after the check the row shows %s" % state)
    check(first.get("left") == "0", "the started announce says left=%s" % first.get("left"))
    state, first = add_with_check(run, prog, tracker, plans[1][0], plans[1][1], hand_over=True)
    check(state == "Загружается", "after the check of the wrong data the row shows %s" % state)
    check(first.get("left") == str(256 * KIB), "the started announce says left=%s, not one piece" % first.get("left"))

    r.close_clean(prog)
    for (plan, _), pieces in zip(plans, (57, 56)):
        t = r.record_of(prog, plan)
        have = e.have_pieces(t["have_bits"], plan.piece_count)
        log("TorrentInfo.dat, %s: state %d, %d pieces have, have bytes %d" %
            (plan.name, t["state"], len(have), t["have_bytes"]))
        check(len(have) == pieces and t["have_bytes"] == plan.total - (57 - pieces) * 256 * KIB,
              "%s: %d pieces, have bytes %d" % (plan.name, len(have), t["have_bytes"]))
        check(t["state"] == (2 if pieces == 57 else 1), "%s: state %d" % (plan.name, t["state"]))


TAKEBACK_FILES = [
    ("first.bin", 300000),
    ("middle.bin", 700001),   # pieces 9..30 of 32 KiB: 9 and 30 are shared
    ("last.bin", 560000),
]


def case_takeback(run):
    plan, torrent, seeder = r.setup(run, "takeback", TAKEBACK_FILES, 32 * KIB, multi=True,
                                    upload_limit=400 * KIB)
    prog = run.program()
    prog.prep(plan, torrent)
    prog.start()
    middle = os.path.join(prog.save_root, plan.name, "middle.bin")
    # Some of the middle file is written first: the skip then leaves bytes
    # of it on disk and sends the rest of its boundary pieces elsewhere.
    e.poll("the program writes the middle file", 60, lambda: os.path.exists(middle), interval=0.1)
    files_tab_priority(prog, 0, [1])
    e.poll("the record skips the middle file", 30,
           lambda: r.record_of(prog, plan)["priorities"] == [1, 3, 1], interval=0.5)
    seeder.set_limits(upload=0)
    r.wait_complete(prog, plan, skipped={1})
    r.wait_states(prog, [(plan.name, "Раздаётся")])
    r.close_clean(prog)
    t = r.record_of(prog, plan)
    have = e.have_pieces(t["have_bits"], plan.piece_count)
    log("TorrentInfo.dat after the seed: state %d, %d of %d pieces, priorities %s, wanted %d/%d" %
        (t["state"], len(have), plan.piece_count, t["priorities"], t["wanted_pieces_have"], t["wanted_pieces"]))
    bad = unbacked_pieces(prog, plan, have)
    check(not bad, "pieces claimed without their bytes: %s" % bad)
    check(plan.wanted_pieces({1}) <= have, "wanted pieces missing: %s" % sorted(plan.wanted_pieces({1}) - have))

    prog.start()
    r.wait_states(prog, [(plan.name, "Раздаётся")])
    files_tab_priority(prog, 0, [1])
    r.wait_complete(prog, plan)
    r.wait_states(prog, [(plan.name, "Раздаётся")])
    r.close_clean(prog)
    t = r.record_of(prog, plan)
    have = e.have_pieces(t["have_bits"], plan.piece_count)
    log("TorrentInfo.dat after the take-back: state %d, %d of %d pieces, priorities %s, have bytes %d" %
        (t["state"], len(have), plan.piece_count, t["priorities"], t["have_bytes"]))
    check(t["priorities"] == [1, 1, 1], "priorities %s" % t["priorities"])
    check(len(have) == plan.piece_count and t["state"] == 2, "state %d with %d pieces" % (t["state"], len(have)))
    bad = unbacked_pieces(prog, plan, have)
    check(not bad, "pieces claimed without their bytes: %s" % bad)
    check(e.files_match(plan, prog.save_root), "the files differ from the seed's")


CASES = {"addcheck": case_addcheck, "takeback": case_takeback}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
