#!/usr/bin/python3
"""End-to-end runs of the real program: vorlik.exe under Wine downloads a
torrent on loopback from a python3-libtorrent seeder found through Debian's
opentracker, turns to seeding, and a libtorrent leecher then downloads it
from the program alone.

usage: e2e_run.py CASE --emulator WINE_RUN --exe VORLIK_EXE --tests VORLIK_TESTS_EXE --work DIR

Cases:
  single   single-file torrent, last piece short
  multi    multi-file torrent, files across piece boundaries, last piece short
  skip     multi-file torrent with a skipped middle file: its boundary parts
           go to the piece-state file, the file itself is never created
  resume   killed (kill -9) after it saved its torrent list, started again:
           what it claimed verified is, and the download completes
  exitmid  closed (WM_CLOSE) in the middle of a download from a scripted
           seeder: every piece it told the seeder it has is in its list, the
           pieces in progress are saved with the blocks that came, and a
           second run asks only for what is missing
  badpeer  a scripted seeder corrupts one block: it is banned, and the piece
           comes from an honest libtorrent seeder
  starve   five torrents downloading, the first of which can connect to
           nobody (its tracker names no peer, refuses connections, or names
           one peer that refuses them; three programs side by side): the
           four behind it, each with a libtorrent seeder, complete
  self     60 runs side by side, 8 at a time: the tracker names the program
           itself before the seeder, after it, or only the seeder names it
           in its peer exchange: every run completes within 30 s and keeps
           no connection to itself
  dialog   the user's road through the windows: a .torrent on the command
           line opens the add-torrent dialog, a file is unticked there, the
           row shows "Добавление" while the data already on disk is checked,
           the rest downloads; two more torrents come by later starts (one
           held back by the queue, one added stopped); a picture of the
           window with the three; stop, start, pause, force-start, a row
           dragged to the top, and delete with and without files, each
           checked in the rows, at the tracker and on disk
  trseed   a torrent made by transmission-create (pieces across file
           boundaries, a short last piece): downloaded from a Transmission
           seeder, then, under an upload limit, seeded to a Transmission
           leecher the program meets on its next start; no stall above 2 s
  trswarm  the same torrent seeded to two Transmission leechers and a
           libtorrent one at once
  trpex    peer exchange with Transmission, read on the wire through a tap:
           a peer only Transmission knows reaches the program's peer list,
           and one only the program knows reaches Transmission
  views    the detail pages while a multi-file torrent downloads from two
           libtorrent seeders found through opentracker: the test selects
           the row, clicks every tab (the tab control's own notifications),
           reads each page back through Win32 messages, saves a picture of
           it, checks the status bar, the port icon's tooltip and the tray
           tooltip, and at the end the shell's balloon of the finished
           download
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
import libtorrent as lt  # noqa: E402
from e2e_seeder import ScriptedSeeder, probe_handshake  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

KIB = 1024


def check(cond, what):
    if not cond:
        raise Failure(what)


def setup(run, name, files, piece_length, multi, seed_ip=e.SEED_IP, seeder=True, upload_limit=0):
    """Tracker, torrent, seed data and (unless seeder=False) a libtorrent
    seeder announced to the tracker. Returns (plan, torrent path, seeder)."""
    tracker = run.new_tracker()
    plan = e.TorrentPlan(name, files, piece_length, tracker.url, multi)
    seed_dir = os.path.join(run.work, "seed")
    raw = plan.create(seed_dir)
    torrent_path = os.path.join(run.work, name + ".torrent")
    with open(torrent_path, "wb") as f:
        f.write(raw)
    run.start_tracker([plan.info_hash])
    log("torrent %s: %d bytes, %d pieces of %d, info hash %s" %
        (name, plan.total, plan.piece_count, piece_length, plan.info_hash))
    peer = None
    if seeder:
        peer = run.peer(seed_ip, upload_limit=upload_limit)
        peer.add(raw, seed_dir)
        peer.wait_seeding()
        peer.wait_announced(tracker, plan.info_hash)
        log("libtorrent seeds on %s:%d" % (seed_ip, peer.port))
    return plan, torrent_path, peer


def record_of(prog, plan):
    info = e.read_torrent_info(os.path.join(prog.sys, "TorrentInfo.dat"))
    recs = [t for t in info["torrents"] if t["info_hash"] == plan.info_hash]
    check(len(recs) == 1, "TorrentInfo.dat lists the torrent %d times" % len(recs))
    return recs[0]


def check_prepared(prog, plan, skipped):
    t = record_of(prog, plan)
    check(t["state"] == 1, "prepared state %d, not downloading" % t["state"])
    check(os.path.getsize(os.path.join(prog.sys, t["torrent_file"])) == len(plan.raw), "stored copy differs")
    want = [3 if i in skipped else 1 for i in range(len(plan.files))]
    check(t["priorities"] == want, "prepared priorities %s" % t["priorities"])
    return t


def save_folder(prog, plan):
    return prog.save_root


def dump(prog, logs=None, rows=None):
    if logs is None and prog.running():
        try:
            rows, logs = prog.lists()
        except Failure as err:
            log("could not read the program's lists:", err)
            return
    for r in rows or []:
        log("  row:", r)
    for line in logs or []:
        log("  log:", line)


def wait_complete(prog, plan, skipped=(), timeout=90):
    folder = save_folder(prog, plan)

    def done():
        if not prog.running():
            raise Failure("vorlik.exe ended during the download (exit %s)" % prog.proc.returncode)
        return e.files_match(plan, folder, skipped)
    try:
        e.poll("the download completes", timeout, done, interval=0.5)
    except Failure:
        bad = e.mismatching_pieces(plan, folder, skipped)
        log("pieces not (yet) right on disk: %d of %d: %s" % (len(bad), len(plan.wanted_pieces(skipped)), bad[:40]))
        dump(prog)
        raise
    log("every wanted file is byte-identical to the seed's")


def wait_completed_announce(run, plan, count=1):
    """The tracker hears "completed": the torrent list has taken the
    finished download over from the network side by then."""
    e.poll("the program announces completed", 20,
           lambda: (run.tracker.scrape(plan.info_hash) or {}).get("downloaded", 0) >= count)
    log("opentracker counts the download: %s" % run.tracker.scrape(plan.info_hash))


def leech_from_us(run, prog, plan, skipped=(), timeout=90):
    """A libtorrent leecher that reaches only the program; its files must end
    right."""
    leech_dir = os.path.join(run.work, "leech")
    os.makedirs(leech_dir, exist_ok=True)
    leecher = run.peer(e.LEECH_IP)
    # A small torrent can complete, and the two seeds part, between two looks
    # at the peer list: the connection alerts say who it met all the same.
    leecher.watch_connections()
    prios = [0 if i in skipped else 4 for i in range(len(plan.files))]
    h = leecher.add(plan.raw, leech_dir, file_priorities=prios)
    h.connect_peer(("127.0.0.1", prog.port))
    wanted = sum(size for i, (_, size) in enumerate(plan.files) if i not in skipped)
    sources = {}

    def done():
        if not prog.running():
            raise Failure("vorlik.exe ended while the leecher downloaded")
        st = leecher.status()
        for ip, port, down, _ in leecher.peers():
            sources[(ip, port)] = max(sources.get((ip, port), 0), down)
        others = {k: v for k, v in sources.items() if k != ("127.0.0.1", prog.port) and v > 0}
        if others:
            raise Failure("the leecher got data from others: %s" % others)
        if st.total_wanted_done < st.total_wanted and not st.is_seeding:
            # Tracker replies may name no one else; keep asking for us.
            if not leecher.peers():
                h.connect_peer(("127.0.0.1", prog.port))
            return False
        return True
    try:
        e.poll("the libtorrent leecher completes from us", timeout, done, interval=0.05)
    except Failure:
        st = leecher.status()
        log("leecher: %d of %d wanted bytes, peers %s" % (st.total_wanted_done, st.total_wanted, leecher.peers()))
        for a in leecher.alerts[-20:]:
            log("  leecher alert:", a)
        dump(prog)
        raise
    got = leecher.status().total_payload_download
    met = set(sources) | leecher.met
    check(("127.0.0.1", prog.port) in met, "the leecher never met us: %s" % met)
    check(got >= wanted, "the leecher received %d payload bytes for %d wanted" % (got, wanted))
    leecher.close()
    check(e.files_match(plan, leech_dir, skipped), "the leecher's files differ from the seed's")
    log("the leecher has every wanted file, %d payload bytes from us alone" % got)


def close_clean(prog):
    rc, rows, logs = prog.close()
    dump(prog, logs, rows)
    check(rc == 0, "vorlik.exe exited with %s after WM_CLOSE" % rc)
    return logs


def check_seeding_record(prog, plan, skipped=(), counted_all=True):
    """counted_all: every byte came from peers that stayed connected past the
    second they sent it in (the bytes of a peer's last second are not
    counted when it is dropped within it)."""
    t = record_of(prog, plan)
    wanted = plan.wanted_pieces(skipped)
    have = e.have_pieces(t["have_bits"], plan.piece_count)
    wanted_bytes = sum(size for i, (_, size) in enumerate(plan.files) if i not in skipped)
    log("TorrentInfo.dat: state %s, %d pieces have, have bytes %d, wanted pieces %d/%d, downloaded %d" %
        (e.STATE_NAMES.get(t["state"], t["state"]), len(have), t["have_bytes"], t["wanted_pieces_have"],
         t["wanted_pieces"], t["downloaded"]))
    problems = []
    if t["state"] != 2:
        problems.append("state %d, not seeding" % t["state"])
    if have != wanted:
        problems.append("have bits differ from the wanted pieces: missing %s, extra %s" %
                        (sorted(wanted - have)[:20], sorted(have - wanted)[:20]))
    if t["piece_count"] != plan.piece_count:
        problems.append("piece count %d" % t["piece_count"])
    if t["wanted_bytes"] != wanted_bytes:
        problems.append("wanted bytes %d, not %d" % (t["wanted_bytes"], wanted_bytes))
    if t["have_bytes"] != wanted_bytes:
        problems.append("have bytes %d, not %d" % (t["have_bytes"], wanted_bytes))
    if t["wanted_pieces"] != len(wanted) or t["wanted_pieces_have"] != len(wanted):
        problems.append("wanted pieces %d/%d, not %d" % (t["wanted_pieces_have"], t["wanted_pieces"], len(wanted)))
    if t["total_length"] != plan.total:
        problems.append("total length %d" % t["total_length"])
    if counted_all and t["downloaded"] < wanted_bytes:
        problems.append("downloaded counter %d below the %d bytes it fetched" % (t["downloaded"], wanted_bytes))
    check(not problems, "TorrentInfo.dat after the exit: " + "; ".join(problems))
    return t


# --- the cases ----------------------------------------------------------------------------


def download_and_seed(run, name, files, piece_length, multi, skipped=()):
    plan, torrent_path, seeder = setup(run, name, files, piece_length, multi)
    prog = run.program()
    prog.prep(plan, torrent_path, skipped)
    check_prepared(prog, plan, skipped)
    prog.start()
    wait_complete(prog, plan, skipped)
    if not skipped:
        wait_completed_announce(run, plan)
    seeder.close()
    leech_from_us(run, prog, plan, skipped)
    if skipped:
        # Bytes of the skipped file are missing: no "completed" (the
        # leecher, which skipped it too, sends none either).
        s = run.tracker.scrape(plan.info_hash)
        check(s and s["downloaded"] == 0, "opentracker heard a completed download: %s" % s)
    close_clean(prog)
    check_seeding_record(prog, plan, skipped)
    return plan, prog


def case_single(run):
    # 40 pieces and a short one.
    download_and_seed(run, "single.bin", [("single.bin", 40 * 32 * KIB + 5000)], 32 * KIB, multi=False)


MULTI_FILES = [
    ("a.bin", 100000),         # ends inside piece 1 (64 KiB pieces)
    ("sub/b.bin", 700001),     # crosses several boundaries
    ("sub/deeper/c.bin", 1),   # one byte in the middle of a piece
    ("d.bin", 1048576 + 333),  # the last piece is short
]


def case_multi(run):
    download_and_seed(run, "multi", MULTI_FILES, 64 * KIB, multi=True)


SKIP_FILES = [
    ("first.bin", 100000),
    ("skipped.bin", 400000),   # pieces 3..15 of 32 KiB: 3 and 15 are shared
    ("last.bin", 170001),
]


def case_skip(run):
    skipped = {1}
    plan, prog = download_and_seed(run, "withskip", SKIP_FILES, 32 * KIB, multi=True, skipped=skipped)
    folder = os.path.join(save_folder(prog, plan), plan.name)
    check(not os.path.exists(os.path.join(folder, "skipped.bin")), "the skipped file was created")
    # Beside the torrent's files: its save folder + its name + the suffix.
    pf = os.path.join(folder, plan.name + "_piece.vkpm")
    check(os.path.exists(pf), "no piece-state file %s" % pf)
    check(sorted(os.listdir(folder)) == sorted(["first.bin", "last.bin", os.path.basename(pf)]),
          "the save folder holds %s" % sorted(os.listdir(folder)))
    records = e.read_piece_file(pf, plan.info_hash)
    start, end = plan.file_span(1)
    pl = plan.piece_length
    first, last = start // pl, (end - 1) // pl
    expect = {(first, start - first * pl, min(pl, end - first * pl)), (last, 0, end - last * pl)}
    got = {(p, b, en) for p, b, en, _ in records}
    log("piece-state file %s: records %s" % (os.path.basename(pf), sorted(got)))
    check(got == expect, "piece-state records %s, expected %s" % (sorted(got), sorted(expect)))
    for p, b, en, body in records:
        check(body == plan.piece(p)[b:en], "piece-state record (%d, %d, %d) holds wrong bytes" % (p, b, en))
    check(len(records) == len(got), "a key is stored twice")


def case_resume(run):
    # About half of it by the time the program saves its list (every 120 s).
    files = [("r1.bin", 1500000), ("r2.bin", 2500000 + 77)]
    limit = 16 * KIB
    plan, torrent_path, seeder = setup(run, "resume", files, 32 * KIB, multi=True, upload_limit=limit)
    prog = run.program()
    prog.prep(plan, torrent_path)
    first = check_prepared(prog, plan, ())
    check(not e.have_pieces(first["have_bits"], plan.piece_count), "prepared with pieces")
    prog.start()

    def saved_with_pieces():
        if not prog.running():
            raise Failure("vorlik.exe ended during the download (exit %s)" % prog.proc.returncode)
        try:
            t = record_of(prog, plan)
        except (Failure, OSError):
            return None
        return t if e.have_pieces(t["have_bits"], plan.piece_count) else None
    try:
        e.poll("the program saves its torrent list with pieces", 180, saved_with_pieces, interval=0.5)
    except Failure:
        dump(prog)
        raise
    # A little more arrives after the save; then the process dies.
    up_before = seeder.status().total_payload_upload
    e.poll("more data after the save", 20, lambda: seeder.status().total_payload_upload > up_before + 2 * limit)
    prog.kill()
    log("killed vorlik.exe")
    t = record_of(prog, plan)
    claimed = e.have_pieces(t["have_bits"], plan.piece_count)
    folder = save_folder(prog, plan)
    bad = set(e.mismatching_pieces(plan, folder)) & claimed
    log("after the kill: %d of %d pieces claimed, have bytes %d, state %d" %
        (len(claimed), plan.piece_count, t["have_bytes"], t["state"]))
    check(not bad, "pieces claimed verified but wrong on disk: %s" % sorted(bad))
    check(t["have_bytes"] == sum(plan.piece_size(n) for n in claimed),
          "have bytes %d do not add up to the %d claimed pieces" % (t["have_bytes"], len(claimed)))
    check(len(claimed) < plan.piece_count, "it had everything before the kill")
    claimed_bytes = sum(plan.piece_size(n) for n in claimed)

    seeder.set_limits(0, 0)
    up_first = seeder.status().total_payload_upload
    prog.start()
    wait_complete(prog, plan)
    refetched = seeder.status().total_payload_upload - up_first
    log("second run fetched %d bytes; %d were missing" % (refetched, plan.total - claimed_bytes))
    wait_completed_announce(run, plan)
    close_clean(prog)
    check_seeding_record(prog, plan)
    check(refetched <= plan.total - claimed_bytes + plan.total // 10,
          "the second run fetched %d bytes though only %d were missing" % (refetched, plan.total - claimed_bytes))


def case_exitmid(run):
    # 129 pieces of two blocks from a scripted seeder that sends a block
    # every 30 ms and, once 40 went out (the program then asks for many at
    # a time), leaves block 1 of the next three pieces whose block 0 it sent
    # unanswered; the program is closed a third of the way through.
    files = [("em.bin", 4 * 1024 * KIB + 4321)]
    plan, torrent_path, _ = setup(run, "exitmid.bin", files, 32 * KIB, multi=False, seeder=False)
    held = []

    def hold(index, begin):
        if begin != 16 * KIB or (index not in held and (len(held) >= 3 or seeder.served_count() < 40)):
            return False
        if not any((index, 0) in c.served for c in seeder.snapshot()):
            return False
        if index not in held:
            held.append(index)
        return True
    seeder = ScriptedSeeder(plan, e.SEED_IP, interval=0.03, hold=hold)
    run.closers.append(seeder.close)
    run.tracker.announce(plan.info_hash, e.SEED_IP, seeder.port, 0)
    prog = run.program()
    prog.prep(plan, torrent_path)
    prog.start()
    try:
        e.poll("a third of it arrives", 60, lambda: seeder.served_count() >= 90)
    except Failure:
        dump(prog)
        raise
    close_clean(prog)
    first = seeder.snapshot("127.0.0.1")
    told = set().union(*(c.haves for c in first))
    served = {(i, b) for c in first for i, b in c.served}
    t = record_of(prog, plan)
    claimed = e.have_pieces(t["have_bits"], plan.piece_count)
    folder = save_folder(prog, plan)
    wrong = set(e.mismatching_pieces(plan, folder))
    saved = {index: (size, mask) for index, size, mask in t["saved_pieces"]}
    log("after the exit: state %d, %d pieces claimed, %d announced to the seeder, saved partly %s, held %s" %
        (t["state"], len(claimed), len(told), sorted(saved), held))
    check(t["state"] == 1, "state %d after an exit while downloading" % t["state"])
    check(not (claimed & wrong), "pieces claimed verified but wrong on disk: %s" % sorted(claimed & wrong))
    lost = told - claimed
    run.expect(not lost, "pieces it announced as verified (have) but left out of its list at exit: %s (right on disk: "
          "%s)" % (sorted(lost), sorted(lost - wrong)))
    check(t["have_bytes"] == sum(plan.piece_size(n) for n in claimed),
          "have bytes %d do not add up to the %d claimed pieces" % (t["have_bytes"], len(claimed)))
    check(len(held) == 3, "held %s" % held)
    data = open(os.path.join(folder, plan.files[0][0]), "rb").read()
    for index, (size, mask) in saved.items():
        check(index not in claimed, "piece %d is both present and saved partly" % index)
        check(size == plan.piece_size(index), "saved piece %d has size %d" % (index, size))
        for k in range((size + 16 * KIB - 1) // (16 * KIB)):
            if k // 8 < len(mask) and mask[k // 8] >> (k % 8) & 1:
                check((index, k * 16 * KIB) in served, "saved piece %d: block %d was never sent" % (index, k))
                at = index * plan.piece_length + k * 16 * KIB
                block = plan.blob[at:min(at + 16 * KIB, index * plan.piece_length + size)]
                check(data[at:at + len(block)] == block, "saved piece %d: block %d is wrong on disk" % (index, k))
    for index in held:
        check(index in saved and saved[index][1][:1] == b"\x01",
              "piece %d (block 0 in, block 1 held) is not saved with block 0 alone: %s" % (index, saved.get(index)))

    # Again, at full speed: only what is missing is asked for.
    seeder.hold = None
    seeder.interval = 0
    before = set(id(c) for c in seeder.snapshot())
    prog.start()
    wait_complete(prog, plan)
    again = [(i, b) for c in seeder.snapshot("127.0.0.1") if id(c) not in before for i, b in c.served]
    log("second run: %d blocks served, %d of them of the pieces left out of the list at exit" %
        (len(again), len([1 for i, _ in again if i in lost])))
    check(not {i for i, _ in again} & claimed, "pieces it had were fetched again: %s" %
          sorted({i for i, _ in again} & claimed))
    restored = [(i, 0) for i in held if (i, 0) in again]
    check(not restored, "blocks kept in saved partial pieces were fetched again: %s" % restored)
    wait_completed_announce(run, plan)
    close_clean(prog)
    check_seeding_record(prog, plan)


def case_badpeer(run):
    files = [("bp.bin", 48 * 32 * KIB + 999)]
    plan, torrent_path, _ = setup(run, "badpeer.bin", files, 32 * KIB, multi=False, seeder=False)
    bad_piece = 17
    bad = ScriptedSeeder(plan, e.SEED_IP, corrupt=(bad_piece, 16 * KIB))
    run.closers.append(bad.close)
    run.tracker.announce(plan.info_hash, e.SEED_IP, bad.port, 0)
    log("scripted seeder on %s:%d corrupts block 1 of piece %d" % (e.SEED_IP, bad.port, bad_piece))
    prog = run.program()
    prog.prep(plan, torrent_path)
    prog.start()

    def dropped():
        if not prog.running():
            raise Failure("vorlik.exe ended (exit %s)" % prog.proc.returncode)
        for c in bad.snapshot():
            if c.error:
                raise Failure("scripted seeder: %s" % c.error)
            if c.corrupt_sent is not None and c.closed is not None:
                return c
        return None
    try:
        conn = e.poll("the program drops the seeder that sent bad data", 60, dropped, interval=0.3)
    except Failure:
        log("scripted seeder connections:", [(c.addr, c.requests, c.corrupt_sent, c.closed) for c in bad.snapshot()])
        dump(prog)
        raise
    log("the program closed the connection %.2f s after the bad block" % (conn.closed - conn.corrupt_sent))
    folder = save_folder(prog, plan)
    check(bad_piece in e.mismatching_pieces(plan, folder), "the bad piece is on disk already")

    # The ban: a new connection from the seeder's address is refused, one
    # from another address is answered.
    def banned_line():
        _, logs = prog.lists()
        return [line for line in logs if "Заблокирован пир с IP: " + e.SEED_IP in line]
    try:
        lines = e.poll("the ban is logged", 30, banned_line, interval=1)
        log("log:", lines[0])
    except Failure:
        dump(prog)
        raise
    answer_banned = probe_handshake(e.SEED_IP, prog.port, plan.info_hash)
    answer_other = probe_handshake(e.PROBE_IP, prog.port, plan.info_hash)
    log("handshake from %s: %s; from %s: %s" % (e.SEED_IP, answer_banned, e.PROBE_IP, answer_other))
    check(answer_other == "answered", "a handshake from %s got %s" % (e.PROBE_IP, answer_other))
    check(answer_banned == "closed", "a handshake from the banned %s got %s" % (e.SEED_IP, answer_banned))
    accepted_at_ban = len(bad.snapshot("127.0.0.1"))

    # The honest seeder gives the piece.
    honest = run.peer(e.SEED2_IP)
    honest.add(plan.raw, os.path.join(run.work, "seed"))
    honest.wait_seeding()
    honest.handle.connect_peer(("127.0.0.1", prog.port))
    log("libtorrent seeds on %s:%d and connects to us" % (e.SEED2_IP, honest.port))
    wait_complete(prog, plan, timeout=60)
    wait_completed_announce(run, plan)
    conns = bad.snapshot("127.0.0.1")
    check(len(conns) == accepted_at_ban, "the program connected to the banned seeder again: %s" %
          [(c.addr, round(c.opened - conn.corrupt_sent, 2), c.handshaken, c.requests, c.error) for c in conns])
    close_clean(prog)
    t = check_seeding_record(prog, plan, counted_all=False)
    check(t["wasted"] >= plan.piece_size(bad_piece),
          "wasted counter %d below the failed piece's %d bytes" % (t["wasted"], plan.piece_size(bad_piece)))


# --- the user's road through the windows ------------------------------------------------

MIB = 1024 * KIB
CMD_FORCE, CMD_START, CMD_PAUSE, CMD_STOP, CMD_DELETE, CMD_DELETE_FILES = 14, 15, 16, 17, 18, 22

DIALOG_FILES = [
    ("big.bin", 48 * MIB + 1000),  # on disk before the add; its last piece is shared
    ("unticked.bin", 700001),      # unticked in the dialog
    ("last.bin", 300001),
]


def fmt_size(n, decimals=2):
    """The program's size text."""
    if n < 0:
        return "\u221e"
    if n < 1000:
        return "%d Б" % n
    value = n
    for unit in (" КБ", " МБ", " ГБ", " ТБ"):
        if value // 1024 < 1000:
            text = "%.*f" % (decimals, value / 1024.0)
            text = text.rstrip("0").rstrip(".")
            return text + unit
        value //= 1024
    return ""


def cells(row):
    return row.split(" | ")


def rows_of(prog):
    rows, _ = prog.lists()
    return [cells(r) for r in rows]


def wait_rows(prog, what, want, timeout=30):
    """Polls until want(rows) is true; the rows as lists of cells."""
    got = []

    def ok():
        if not prog.running():
            raise Failure("vorlik.exe ended (exit %s)" % prog.proc.returncode)
        got[:] = [rows_of(prog)]
        return want(got[0])
    try:
        e.poll(what, timeout, ok, interval=0.5)
    except Failure:
        for r in got[0] if got else []:
            log("  row:", " | ".join(r))
        raise
    return got[0]


def states(rows):
    return [(r[0], r[1]) for r in rows]


def wait_states(prog, want, timeout=30):
    rows = wait_rows(prog, "the rows show %s" % want, lambda rs: states(rs) == want, timeout)
    log("rows:", states(rows))
    return rows


def wait_scrape(run, plan, key, value, timeout=20):
    e.poll("opentracker counts %s %s = %d" % (plan.name, key, value), timeout,
           lambda: (run.tracker.scrape(plan.info_hash) or {}).get(key) == value)


def command(prog, cmd, row, box=None):
    kw = {"cmd": cmd, "row": row}
    if box:
        kw["box"] = box
    out, lines = prog.job("command", **kw)
    return out


def case_dialog(run):
    tracker = run.new_tracker()
    seed_dir = os.path.join(run.work, "seed")
    a = e.TorrentPlan("dialog", DIALOG_FILES, 256 * KIB, tracker.url, True, seed=3)
    b = e.TorrentPlan("queued.bin", [("queued.bin", 3 * MIB + 77)], 64 * KIB, tracker.url, False, seed=4)
    c = e.TorrentPlan("idle", [("x.bin", 100000), ("y.bin", 5000)], 32 * KIB, tracker.url, True, seed=5)
    paths = {}
    for plan, folder in ((a, seed_dir), (b, seed_dir), (c, os.path.join(run.work, "nobody"))):
        raw = plan.create(folder)
        paths[plan.name] = os.path.join(run.work, plan.name + ".torrent")
        with open(paths[plan.name], "wb") as f:
            f.write(raw)
    run.start_tracker([a.info_hash, b.info_hash, c.info_hash])
    seeders = []
    for plan, ip in ((a, e.SEED_IP), (b, e.SEED2_IP)):
        peer = run.peer(ip)
        peer.add(plan.raw, seed_dir)
        peer.wait_seeding(60)
        peer.wait_announced(tracker, plan.info_hash)
        seeders.append(peer)
    log("libtorrent seeds %s and %s" % (a.name, b.name))

    prog = run.program()
    prog.job("prep", port=prog.port, max_active=1)
    # The first file is there already: the add checks it and keeps it.
    folder_a = os.path.join(prog.save_root, a.name)
    os.makedirs(folder_a)
    with open(os.path.join(folder_a, "big.bin"), "wb") as f:
        f.write(a.contents[0])

    # A .torrent on the command line: the dialog; one file unticked.
    prog.start(args=[e.win_path(paths[a.name])])
    d, lines = prog.job("dialog", untick="unticked.bin")
    log("dialog: %r, save path %r, size %r -> %r, states %s" %
        (d.get("title"), d.get("save_path"), d.get("size_before"), d.get("size_after"), d.get("states")))
    items = [v for k, v in lines if k == "item"]
    log("tree:", items)
    check(d.get("title") == "dialog - добавление торрента.", "dialog title %r" % d.get("title"))
    check(d.get("save_path", "").lower() == (e.win_path(folder_a) + "\\").lower(), "save path %r" % d.get("save_path"))
    check(d.get("size_before") == fmt_size(a.total, 3), "size %r, not %r" % (d.get("size_before"), fmt_size(a.total, 3)))
    want_after = fmt_size(a.total - DIALOG_FILES[1][1], 3)
    check(d.get("size_after") == want_after, "size after unticking %r, not %r" % (d.get("size_after"), want_after))
    ticks = {v.rsplit("|", 1)[0]: int(v.rsplit("|", 1)[1]) for v in items}
    for name, _ in DIALOG_FILES:
        item = [t for t in ticks if t.startswith(name)]
        check(len(item) == 1, "the tree shows %s %d times: %s" % (name, len(item), items))
        check(ticks[item[0]] == (1 if name == "unticked.bin" else 2), "%s shows check %d" % (name, ticks[item[0]]))
    seen = d.get("states", "").split(",")
    check(seen[0].startswith("Добавление"), "the new row showed %s first" % seen)
    check(seen[-1] == "Загружается", "after the add the row shows %s" % seen[-1])
    check(d.get("dialog_visible") == "0", "the dialog is still shown")

    wait_complete(prog, a, skipped={1})
    check(not os.path.exists(os.path.join(folder_a, "unticked.bin")), "the unticked file was created")
    t = record_of(prog, a)
    check(t["priorities"] == [1, 3, 1], "priorities %s" % t["priorities"])
    rows = wait_states(prog, [(a.name, "Раздаётся")])
    check(rows[0][2] == fmt_size(a.total), "size cell %r" % rows[0][2])
    check(re.fullmatch(r"\d\d\.\d\d\.\d{4}  \d\d:\d\d", rows[0][13]) is not None, "date cell %r" % rows[0][13])
    # Bytes of the unticked file are left: the tracker lists us as a leecher.
    wait_scrape(run, a, "incomplete", 1)

    # Stop, start, pause, start: the rows and the announces.
    command(prog, CMD_STOP, 0)
    wait_states(prog, [(a.name, "Остановлен")])
    wait_scrape(run, a, "incomplete", 0)
    command(prog, CMD_START, 0)
    wait_states(prog, [(a.name, "Раздаётся")])
    wait_scrape(run, a, "incomplete", 1)
    command(prog, CMD_PAUSE, 0)
    wait_states(prog, [(a.name, "Пауза")])
    time.sleep(3)
    check((tracker.scrape(a.info_hash) or {}).get("incomplete") == 1, "a pause announced: %s" % tracker.scrape(a.info_hash))
    command(prog, CMD_START, 0)
    wait_states(prog, [(a.name, "Раздаётся")])

    # A second start hands the next file over: the queue (one active
    # torrent) holds it back, so it does not announce.
    rc = prog.hand_over([e.win_path(paths[b.name])])
    check(rc == 0, "the second start ended with %s" % rc)
    d, _ = prog.job("dialog")
    log("dialog %r: states %s" % (d.get("title"), d.get("states")))
    check(d.get("states", "").split(",")[-1] == "В очереди загрузок", "the queued row shows %s" % d.get("states"))
    # And one added stopped.
    check(prog.hand_over([e.win_path(paths[c.name])]) == 0, "the third start failed")
    d, _ = prog.job("dialog", start=0)
    check(d.get("states", "").split(",")[-1] == "Остановлен", "the stopped row shows %s" % d.get("states"))
    three = [(a.name, "Раздаётся"), (b.name, "В очереди загрузок"), (c.name, "Остановлен")]
    rows = wait_states(prog, three)
    time.sleep(2)
    for plan in (b, c):
        s = tracker.scrape(plan.info_hash) or {}
        check(s.get("incomplete") == 0, "%s announced: %s" % (plan.name, s))

    # The picture, and the controls read back at that moment.
    out, lines = prog.job("shot")
    x, y, w, h = (int(v) for v in out["rect"].split(","))
    shot = os.path.join(run.work, "main-window.png")
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, timeout=30)
    if xwd.returncode == 0:
        subprocess.run(["convert", "xwd:-", "-crop", "%dx%d+%d+%d" % (w, h, max(x, 0), max(y, 0)), "+repage", shot],
                       input=xwd.stdout, timeout=30)
    check(os.path.exists(shot), "no picture of the window")
    shown = [cells(v) for k, v in lines if k == "torrent"]
    log("picture %s of the window at %s; its rows:" % (shot, out["rect"]))
    for r in shown:
        log("  ", " | ".join(r))
    check(out.get("title") == "Vorlik 1.4.4 x64", "window title %r" % out.get("title"))
    check(states(shown) == three, "rows in the picture: %s" % states(shown))
    check([r[2] for r in shown] == [fmt_size(p.total) for p in (a, b, c)], "sizes %s" % [r[2] for r in shown])

    # The queued row dragged to the top: it starts, the other is held back.
    prog.job("drag", **{"from": 1, "to": 0})
    wait_states(prog, [(b.name, "Загружается"), (a.name, "В очереди раздач"), (c.name, "Остановлен")], 20)
    wait_scrape(run, a, "incomplete", 0)
    wait_complete(prog, b)
    wait_completed_announce(run, b)
    wait_states(prog, [(b.name, "Раздаётся"), (a.name, "В очереди раздач"), (c.name, "Остановлен")])

    # A forced start passes the queue.
    command(prog, CMD_FORCE, 1)
    wait_states(prog, [(b.name, "Раздаётся"), (a.name, "Раздаётся (принудительно)"), (c.name, "Остановлен")])
    wait_scrape(run, a, "incomplete", 1)

    # Delete without files: the data stays.
    out = command(prog, CMD_DELETE, 0, box="yes")
    log("asked:", repr(out.get("box_text")))
    check(out.get("box_text") == "Вы действительно хотите удалить торрент?", "question %r" % out.get("box_text"))
    wait_states(prog, [(a.name, "Раздаётся (принудительно)"), (c.name, "Остановлен")])
    wait_scrape(run, b, "complete", 1)
    check(e.files_match(b, prog.save_root), "the deleted torrent's data changed")
    # Delete with files: they go.
    out = command(prog, CMD_DELETE_FILES, 0, box="yes")
    log("asked:", repr(out.get("box_text")))
    check(out.get("box_text") == "Вы действительно хотите удалить торренты (1)\\nи все их файлы?",
          "question %r" % out.get("box_text"))
    wait_states(prog, [(c.name, "Остановлен")])
    wait_scrape(run, a, "incomplete", 0)
    left = sorted(os.listdir(folder_a)) if os.path.isdir(folder_a) else []
    check(not any(n in left for n in ("big.bin", "last.bin", a.name + "_piece.vkpm")), "files left: %s" % left)

    close_clean(prog)
    info = e.read_torrent_info(os.path.join(prog.sys, "TorrentInfo.dat"))
    check([t["info_hash"] for t in info["torrents"]] == [c.info_hash], "TorrentInfo.dat lists %s" %
          [t["info_hash"] for t in info["torrents"]])
    check(info["torrents"][0]["state"] == 4, "the stopped torrent's state %d" % info["torrents"][0]["state"])
    for p in seeders:
        p.close()


# --- Transmission -------------------------------------------------------------------------
# transmission-daemon 3.00 never dials a 127.x address, whether a tracker or
# peer exchange names it: every connection between it and the program is one
# the program makes. So the program has to learn a Transmission leecher from
# an announce (here the announce of its next start), and what Transmission
# does with peers it learns by peer exchange cannot be seen from outside on
# loopback; the wire between the two shows what each tells the other.

TR_FILES = [                   # names in the order transmission-create lists them
    ("a.bin", 9 * MIB + 12345),    # ends inside a piece
    ("b/b.bin", 7 * MIB + 1),      # starts and ends inside pieces
    ("c.bin", 10 * MIB + 777),     # the last piece is short
]
TR_SEED_IP = "127.0.0.3"
TR_LEECH_IPS = ("127.0.0.6", "127.0.0.7")
TAP_IP = "127.0.0.8"
PEX_X_IP = "127.0.0.9"
# A Transmission leecher keeps ten seconds' worth of requests outstanding: at
# this upload rate that is about 1900, more than a send queue of 1000 takes.
TR_UP_LIMIT = 3 * MIB


def tr_plan(run, name, files, seed=1):
    """Tracker, a torrent made by transmission-create and its seed data."""
    tracker = run.new_tracker()
    plan = e.TorrentPlan(name, files, 256 * KIB, tracker.url, True, seed=seed)
    plan.create_with_transmission(os.path.join(run.work, "seed"))
    torrent_path = os.path.join(run.work, name + ".torrent")
    with open(torrent_path, "wb") as f:
        f.write(plan.raw)
    run.start_tracker([plan.info_hash])
    log("torrent %s by transmission-create: %d bytes, %d pieces, info hash %s" %
        (name, plan.total, plan.piece_count, plan.info_hash))
    return plan, torrent_path


def set_global_up_limit(prog, limit):
    """The global upload limit (bytes/s) in the stopped program's torrent
    list file, where the speed-limit window keeps it."""
    path = os.path.join(prog.sys, "TorrentInfo.dat")
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<i", data, 28, limit)
    struct.pack_into("<I", data, len(data) - 4, zlib.crc32(bytes(data[:-4])))
    with open(path, "wb") as f:
        f.write(data)
    check(e.read_torrent_info(path)["up_limit"] == limit, "the upload limit did not stick")


class Progress:
    """Samples of a Transmission leecher's downloaded bytes, for the longest
    time without a new byte between its first byte and its completion."""

    def __init__(self, peer, want):
        self.peer = peer
        self.want = want
        self.samples = []   # (time asked, bytes downloaded)
        self.finished = False

    def sample(self):
        asked = time.monotonic()
        i = self.peer.info(["downloadedEver", "haveValid", "percentDone", "error", "errorString"])
        if i.get("error"):
            raise Failure("transmission %s: %s" % (self.peer.name, i.get("errorString")))
        self.samples.append((asked, i["downloadedEver"]))
        self.finished = i["percentDone"] >= 1.0 and i["haveValid"] >= self.want
        return self.finished

    def longest_stall(self):
        """(seconds, bytes it stood at)."""
        worst, at, since, value = 0.0, 0, None, 0
        for t, down in self.samples:
            if down > value:
                if since is not None and t - since > worst:
                    worst, at = t - since, value
                since, value = t, down
        return worst, at

    def summary(self):
        first = next((t for t, down in self.samples if down > 0), None)
        stall, at = self.longest_stall()
        took = self.samples[-1][0] - first if first is not None and self.samples else 0.0
        return "%s: first byte after %.1f s, %d bytes in %.1f s, longest stall %.2f s at %d" % (
            self.peer.name, first - self.samples[0][0] if first is not None else -1,
            self.samples[-1][1] if self.samples else 0, took, stall, at)


def watch_leechers(prog, plan, leechers, lt_leechers=(), timeout=120):
    """Polls until every leecher has everything; returns the Progress of
    each Transmission leecher."""
    progress = [Progress(p, plan.total) for p in leechers]

    def done():
        if not prog.running():
            raise Failure("vorlik.exe ended while the leechers downloaded")
        ok = True
        for pr in progress:
            if not pr.finished:
                ok = pr.sample() and ok
        for lt_peer in lt_leechers:
            if lt_peer.status().is_seeding:
                lt_done.setdefault(lt_peer.ip, time.monotonic() - started)
            else:
                ok = False
        return ok
    started = time.monotonic()
    lt_done = {}
    try:
        e.poll("every leecher completes", timeout, done, interval=0.1)
    except Failure:
        for pr in progress:
            log("  " + pr.summary(), pr.peer.info(["peers"]).get("peers"))
            for line in pr.peer.log_tail(10):
                log("    transmission:", line)
        for lt_peer in lt_leechers:
            st = lt_peer.status()
            log("  libtorrent %s: %d of %d, peers %s" % (lt_peer.ip, st.total_wanted_done, st.total_wanted,
                                                          lt_peer.peers()))
        dump(prog)
        raise
    for pr in progress:
        log(pr.summary())
    for ip, t in lt_done.items():
        log("libtorrent %s: complete after %.1f s" % (ip, t))
    return progress


def check_leecher_files(plan, leechers):
    for p in leechers:
        check(e.files_match(plan, p.data), "transmission %s: files differ from the seed's (pieces %s)" %
              (p.name, e.mismatching_pieces(plan, p.data)[:20]))


def check_no_stall(progress, limit=8.0):
    # A connection the program drops comes back no sooner than 20 s later;
    # the bound leaves room for a loaded machine's pauses below that.
    for pr in progress:
        stall, at = pr.longest_stall()
        check(stall <= limit, "transmission %s stood %.2f s at %d bytes" % (pr.peer.name, stall, at))


def restart_after_leechers_joined(run, prog, plan, count):
    """The leechers have announced; the program starts and learns them from
    its own announce."""
    e.poll("%d leechers announced" % count, 30,
           lambda: (run.tracker.scrape(plan.info_hash) or {}).get("incomplete", 0) >= count)
    prog.start()


def case_trseed(run):
    plan, torrent_path = tr_plan(run, "trx", TR_FILES)
    seed = run.transmission(TR_SEED_IP, "seed")
    seed.add(plan.raw, os.path.join(run.work, "seed"))
    seed.wait_seeding(60)
    log("transmission seeds on %s:%d" % (seed.ip, seed.port))

    # From a Transmission seeder.
    prog = run.program()
    prog.prep(plan, torrent_path)
    prog.start()
    wait_complete(prog, plan, timeout=120)
    wait_completed_announce(run, plan)
    up = seed.info(["uploadedEver"])["uploadedEver"]
    check(up >= plan.total, "the Transmission seeder sent %d bytes of %d" % (up, plan.total))
    seed.close()
    close_clean(prog)
    check_seeding_record(prog, plan)

    # To a Transmission leecher it has never met, at an upload limit that
    # has the leecher ask for more than a send queue holds.
    set_global_up_limit(prog, TR_UP_LIMIT)
    leech = run.transmission(TR_LEECH_IPS[0], "leech")
    leech.add(plan.raw)
    restart_after_leechers_joined(run, prog, plan, 1)
    progress = watch_leechers(prog, plan, [leech])
    check_leecher_files(plan, [leech])
    check_no_stall(progress)
    close_clean(prog)


def case_trswarm(run):
    # Two Transmission leechers and a libtorrent one at once, no limit. The
    # libtorrent leecher knows only the program (it dials it, and has no
    # tracker and no peer exchange), so the Transmission leechers get every
    # byte from the program.
    plan, torrent_path = tr_plan(run, "trs", TR_FILES, seed=2)
    seeder = run.peer(e.SEED_IP)
    seeder.add(plan.raw, os.path.join(run.work, "seed"))
    seeder.wait_seeding(60)
    seeder.wait_announced(run.tracker, plan.info_hash)
    prog = run.program()
    prog.prep(plan, torrent_path)
    prog.start()
    wait_complete(prog, plan, timeout=120)
    wait_completed_announce(run, plan)
    seeder.close()
    close_clean(prog)

    leechers = [run.transmission(ip, "leech%d" % (i + 1)) for i, ip in enumerate(TR_LEECH_IPS)]
    for p in leechers:
        p.add(plan.raw)
    lt_dir = os.path.join(run.work, "lt-leech")
    lt_leech = run.peer(e.LEECH_IP, plugins=False)
    lt_leech.add(plan.without_trackers(), lt_dir)
    restart_after_leechers_joined(run, prog, plan, len(leechers))
    # Dialled once the torrent runs in the program (it sends to a
    # Transmission leecher): a connection that comes sooner is refused, and
    # libtorrent waits a minute before it tries again.
    e.poll("the program sends to a Transmission leecher", 60,
           lambda: any(tr.info(["downloadedEver"])["downloadedEver"] > 0 for tr in leechers))
    lt_leech.handle.connect_peer(("127.0.0.1", prog.port))
    progress = watch_leechers(prog, plan, leechers, [lt_leech], timeout=180)
    check_leecher_files(plan, leechers)
    lt_leech.close()
    check(e.files_match(plan, lt_dir), "the libtorrent leecher's files differ from the seed's")
    check_no_stall(progress)
    close_clean(prog)


def pex_added(payload):
    """The (ip, port) entries of a ut_pex payload's "added"."""
    try:
        d = lt.bdecode(payload)
    except RuntimeError:
        return set()
    added = d.get(b"added", b"") if isinstance(d, dict) else b""
    return {(socket.inet_ntoa(added[k:k + 4]), struct.unpack(">H", added[k + 4:k + 6])[0])
            for k in range(0, len(added) - 5, 6)}


class PexSeen:
    """What the two sides of a tapped connection told each other by ut_pex:
    for each (ip, port), when it was first named."""

    def __init__(self, conn):
        self.conn = conn
        self.ids = [None, None]   # ut_pex ids announced: ours, the peer's
        self.used = [set(), set()]  # extended ids the ut_pex messages went with
        self.named = [{}, {}]     # ours, the peer's: (ip, port) -> time
        with conn.lock:
            for side, stream in enumerate((conn.out, conn.back)):
                for t, payload in stream.of(20):
                    if payload[:1] == b"\x00":
                        d = lt.bdecode(payload[1:])
                        if isinstance(d, dict) and self.ids[side] is None:
                            self.ids[side] = d.get(b"m", {}).get(b"ut_pex")
                        continue
                    self.used[side].add(payload[0])
                    for entry in pex_added(payload[1:]):
                        self.named[side].setdefault(entry, t)


def case_trpex(run):
    from e2e_tap import WireTap
    files = [("a.bin", 2 * MIB + 100), ("b.bin", 1 * MIB + 5)]
    plan, torrent_path = tr_plan(run, "trp", files, seed=3)
    # The program downloads from a libtorrent seeder and then seeds.
    seeder = run.peer(e.SEED_IP)
    seeder.add(plan.raw, os.path.join(run.work, "seed"))
    seeder.wait_seeding(60)
    seeder.wait_announced(run.tracker, plan.info_hash)
    # A slow Transmission leecher known to no tracker, behind a tap that
    # reads the wire; the tracker lists the tap.
    leech = run.transmission(TR_LEECH_IPS[0], "leech", download_limit_kib=8, deep_log=True)
    leech.add(plan.without_trackers())
    tap = WireTap(TAP_IP, (leech.ip, leech.port))
    run.closers.append(tap.close)
    run.tracker.announce(plan.info_hash, TAP_IP, tap.port, plan.total)
    # X: a peer only Transmission knows. It dials Transmission and, without
    # peer exchange of its own, learns of and tells of no one else; so the
    # program can learn of X only from Transmission's ut_pex.
    x = run.peer(PEX_X_IP, download_limit=8 * KIB, plugins=False)
    x.add(plan.without_trackers(), os.path.join(run.work, "x"))
    # Dialled once Transmission's torrent runs (status 4, downloading): a
    # connection that comes sooner is refused, and libtorrent waits a minute
    # before it tries again.
    e.poll("Transmission's torrent runs", 30, lambda: leech.info(["status"])["status"] == 4)
    x.handle.connect_peer((leech.ip, leech.port))
    e.poll("X is connected to Transmission", 30, lambda: any(p["address"] == PEX_X_IP for p in leech.peers()))

    prog = run.program()
    prog.prep(plan, torrent_path)
    prog.start()
    # Y: a peer only the program knows (it dials the program, no exchange),
    # once the torrent runs in the program (the seeder sends to it): a
    # connection that comes sooner is refused.
    e.poll("the seeder sends to the program", 60, lambda: seeder.status().total_payload_upload > 0)
    y = run.peer(e.LEECH_IP, download_limit=8 * KIB, plugins=False)
    y.add(plan.without_trackers(), os.path.join(run.work, "y"))
    y.handle.connect_peer(("127.0.0.1", prog.port))
    wait_complete(prog, plan, timeout=60)
    seeder.close()
    x_entry, y_entry = (PEX_X_IP, x.port), (e.LEECH_IP, y.port)

    def ours():
        conns = [c for c in tap.snapshot() if c.out.handshake and c.out.handshake[48:56] == b"-vk1440-"]
        return conns[0] if conns else None

    def exchanged():
        if not prog.running():
            raise Failure("vorlik.exe ended")
        c = ours()
        if not c:
            return None
        seen = PexSeen(c)
        ours_named, theirs_named = seen.named
        # Y goes from us to Transmission; X from Transmission to us, and
        # then, as one of our peers, in our next message.
        return (y_entry in ours_named and x_entry in theirs_named and x_entry in ours_named) and seen
    try:
        seen = e.poll("peer exchange both ways", 200, exchanged, interval=0.5)
    except Failure:
        c = ours()
        if c:
            seen = PexSeen(c)
            log("we named %s; Transmission named %s" % (sorted(seen.named[0]), sorted(seen.named[1])))
        log("X is %s:%d, Y is %s:%d" % (x_entry + y_entry))
        dump(prog)
        raise
    log("we named %s; Transmission named %s" % (sorted(seen.named[0]), sorted(seen.named[1])))
    check(seen.named[1][x_entry] < seen.named[0][x_entry], "we named X before Transmission did")
    check(seen.ids[0] == 1 and seen.ids[1], "ut_pex ids %s" % seen.ids)
    # Each side writes its messages with the id the other announced.
    check(seen.used == [{seen.ids[1]}, {1}], "ut_pex sent with ids %s, announced %s" % (seen.used, seen.ids))
    # Transmission took our message in (its debug log says so) and kept us.
    # It reads at its download limit, which it shares out unevenly: our
    # message can wait behind a few blocks it reads at 2 KiB/s.
    e.poll("Transmission logs our ut_pex", 90,
           lambda: any("[-vk1440-]: got ut pex" in line for line in leech.log_lines()))
    c = ours()
    check(c.out.closed is None and c.back.closed is None, "the connection to Transmission closed")
    close_clean(prog)

# --- the detail pages ------------------------------------------------------------------

VIEWS_FILES = [
    ("video.mkv", 9 * MIB + 77),     # crosses many pieces
    ("skip.bin", 2 * MIB + 5),       # unticked
    ("doc/readme.txt", 3000),        # inside one piece
    ("doc/data.bin", 9 * MIB),       # the last piece is short
]
VIEWS_RATE = 192 * KIB  # per seeder: the download takes about half a minute
TAB_NAMES = ["general", "trackers", "peers", "files", "pieces", "speed", "log"]


def picture(run, rect, name):
    x, y, w, h = (int(v) for v in rect.split(","))
    shot = os.path.join(run.work, name + ".png")
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, timeout=30)
    if xwd.returncode == 0:
        subprocess.run(["convert", "xwd:-", "-crop", "%dx%d+%d+%d" % (w, h, max(x, 0), max(y, 0)), "+repage", shot],
                       input=xwd.stdout, timeout=30)
    check(os.path.exists(shot), "no picture %s" % shot)
    return shot


def unescape(text):
    return text.replace("\\n", "\n")


def shown_tab(prog, tab, want=1, **kw):
    out, lines = prog.job("tab", row=0, tab=tab, want=want, size="1000,700", **kw)
    check(out.get("filled") == "1", "the %s page never showed its data" % TAB_NAMES[tab])
    check(out.get("tab_selected") == str(tab), "tab %s selected, not %d" % (out.get("tab_selected"), tab))
    visible = [i for i in range(7) if out.get("page_visible_%d" % i) == "1"]
    check(visible == [tab], "visible pages %s after clicking tab %d" % (visible, tab))
    return out, lines


def list_rows(lines, key):
    rows = []
    for k, v in lines:
        if k != key:
            continue
        parts = v.split("\t")
        rows.append((parts[:-2], int(parts[-2].split("=")[1]), int(parts[-1].split("=")[1])))
    return rows


def check_status(out, lines):
    fields = [out.get("status_%d" % i, "").strip("\t") for i in range(4)]
    log("status bar:", fields)
    check(re.fullmatch(r"\d+(\.\d)? %", fields[0]) is not None, "status field 0 %r" % fields[0])
    check(re.fullmatch(r"Вх\. скорость: \S+ \S+/c  Всего: \S+ \S+", fields[2]) is not None,
          "status field 2 %r" % fields[2])
    check(re.fullmatch(r"Исх\. скорость: \S+ \S+/c  Всего: \S+ \S+", fields[3]) is not None,
          "status field 3 %r" % fields[3])
    return fields


def check_port_tip(prog, out):
    tip, title = unescape(out.get("port_tip", "")), unescape(out.get("port_title", ""))
    log("port icon: %r / %r" % (title, tip))
    states = {
        1: ("Нет входящих соединений, \nпроверьте настройки сети.", "Порт: %d." % prog.port),
        2: ("Есть входящие соединения.", "ОК."),
    }
    # Wine's tooltips do not give their title back (TTM_GETTITLE): the
    # text tells the state, the title is checked where it can be read.
    match = [st for st, (t, ti) in states.items() if t == tip and title in (ti, "")]
    check(match, "port tooltip %r / %r" % (tip, title))
    check(out.get("port_icon_image") == "1", "the port icon shows no image")


def tray_tips(lines):
    return [unescape(v) for k, v in lines if k in ("shell_tip", "shell_tip_shown")
            and v.startswith("Vorlik 1.4.4 x64\\nВходящая скорость: ")]


def case_views(run):
    tracker = run.new_tracker()
    plan = e.TorrentPlan("views", VIEWS_FILES, 256 * KIB, tracker.url, True, seed=7)
    seed_dir = os.path.join(run.work, "seed")
    raw = plan.create(seed_dir)
    torrent_path = os.path.join(run.work, "views.torrent")
    with open(torrent_path, "wb") as f:
        f.write(raw)
    run.start_tracker([plan.info_hash])
    seeders = []
    for ip in (e.SEED_IP, e.SEED2_IP):
        peer = run.peer(ip, upload_limit=VIEWS_RATE)
        peer.add(raw, seed_dir)
        peer.wait_seeding()
        peer.wait_announced(tracker, plan.info_hash)
        seeders.append(peer)
    tracker_peers = {(p.ip, p.port) for p in seeders}
    log("libtorrent seeds on %s" % sorted(tracker_peers))

    skipped = {1}
    prog = run.program()
    out, _ = prog.job("prep", torrent=e.win_path(torrent_path), save=e.win_path(os.path.join(prog.save_root, plan.name)),
                      port=prog.port, skip="1", balloons=1)
    check(out.get("info_hash") == plan.info_hash, "prep listed %r" % out.get("info_hash"))
    fingerprint = seeders[0].ses.get_settings()["peer_fingerprint"]
    looked, look_lines = prog.job("look", ips="%s,%s" % (e.SEED_IP, e.SEED2_IP),
                                  peer_ids=fingerprint + "abcdefghijkl")
    expect = {v.split("|")[0]: v.split("|")[1:] for k, v in look_lines if k == "look"}
    by_id = [v.split("|", 1)[1] for k, v in look_lines if k == "client"][0]
    # The peer layer keeps the name a peer gives in its extension handshake
    # ("v", libtorrent's user agent); the peer id's name stands in for peers
    # that send none.
    client = seeders[0].ses.get_settings()["user_agent"] or by_id
    log("expected peers: %s, client %r (peer id: %r)" % (expect, client, by_id))
    prog.start()
    pictures = []

    # 0: the general page.
    out, lines = shown_tab(prog, 0)
    pictures.append(picture(run, out["rect"], "tab-0-general"))
    g = {k[len("general_"):]: v for k, v in lines if k.startswith("general_")}
    log("general page:", g)
    check(g["60"] == plan.info_hash.upper(), "hash %r" % g["60"])
    check(g["56"].lower() == (e.win_path(os.path.join(prog.save_root, plan.name)) + "\\").lower(),
          "save path %r" % g["56"])
    check(re.fullmatch(re.escape(fmt_size(plan.total, 3)) + r" \(\S+ \S+ присутствует\)", g["57"]) is not None,
          "size %r" % g["57"])
    m = re.fullmatch(r"(\d+) x " + re.escape(fmt_size(plan.piece_length)) + r" \((\d+) присутствует\)", g["58"])
    check(m is not None and int(m.group(1)) == plan.piece_count and int(m.group(2)) <= plan.piece_count,
          "pieces %r" % g["58"])
    check(g["47"] == "Загружается", "state %r" % g["47"])
    check(re.fullmatch(r"\S+ (Б|КБ|МБ)/c", g["45"]) is not None, "download speed %r" % g["45"])
    check(re.fullmatch(r"\S+ (Б|КБ|МБ)/c", g["50"]) is not None, "upload speed %r" % g["50"])
    check(g["46"] == "∞" and g["51"] == "∞", "limits %r %r" % (g["46"], g["51"]))
    check(re.fullmatch(r"\d\d\.\d\d\.\d{4}  \d\d:\d\d    программой 'e2e'", g["59"]) is not None, "created %r" % g["59"])
    check(re.fullmatch(r"\d+(\.\d+)? %", g["18"]) is not None, "done %r" % g["18"])
    check(out.get("bar_15") == "1" and out.get("bar_16") == "1", "piece bars without a picture")
    check_status(out, lines)

    # 1: the trackers page, beside what opentracker reports.
    def announced():
        o, ls = shown_tab(prog, 1, want=3)
        rs = list_rows(ls, "trackers")
        # Before the first reply the tier counts down its first 2 seconds.
        if len(rs) == 3 and rs[2][0][1] == "Работает" and re.fullmatch(r"\d+ мин\. \d+ сек\.", rs[2][0][2]):
            return o, ls, rs
        log("trackers page before the reply:", [r[0] for r in rs])
        return None
    out, lines, rows = e.poll("the tracker's reply on the trackers page", 60, announced, interval=0.5)
    pictures.append(picture(run, out["rect"], "tab-1-trackers"))
    scrape = tracker.scrape(plan.info_hash)
    log("trackers page:", [r[0] for r in rows], "opentracker:", scrape)
    check(len(rows) == 3, "%d tracker rows" % len(rows))
    check(rows[0][0] == ["DHT", "Отключено", "", "", ""], "DHT row %s" % rows[0][0])
    check(rows[1][0][:2] == ["Обмен пирами", "Работает"] and rows[1][0][2] == "" and
          all(c.isdigit() for c in rows[1][0][3:]), "peer exchange row %s" % rows[1][0])
    url, status, countdown, seeds, peers = rows[2][0]
    check(url == tracker.url and status == "Работает", "tracker row %s" % rows[2][0])
    check(re.fullmatch(r"\d+ мин\. \d+ сек\.", countdown) is not None, "countdown %r" % countdown)
    check((int(seeds), int(peers)) == (scrape["complete"], scrape["incomplete"]),
          "seeds %s, peers %s; opentracker %s" % (seeds, peers, scrape))
    # The torrent is active by now: the port icon says whether a peer came in.
    check_port_tip(prog, out)

    # 2: the peers page: both seeders, their client, country and flag as the
    # look-up gives them, and speeds while the data moves.
    def peers_moving():
        o, ls = shown_tab(prog, 2, want=2)
        rs = list_rows(ls, "peers")
        if len(rs) == 2 and all(r[0][6] not in ("0 Б/с", "") for r in rs) and all(r[0][0] for r in rs):
            return o, ls, rs
        log("peers page not there yet:", [r[0] for r in rs])
        return None
    out, lines, rows = e.poll("both seeders send", 60, peers_moving, interval=0.5)
    pictures.append(picture(run, out["rect"], "tab-2-peers"))
    by_port = {}
    for cells_, image, data in rows:
        log("peer:", cells_, "image", image, "data", data)
        by_port[int(cells_[11])] = (cells_, image, data)
    check(set(by_port) == {p for _, p in tracker_peers}, "peer ports %s, seeders %s" % (sorted(by_port), tracker_peers))
    for ip, port in tracker_peers:
        cells_, image, data = by_port[port]
        host, country, flag = expect[ip]
        check(cells_[0] == host, "peer %s shows %r, not %r" % (ip, cells_[0], host))
        check(cells_[1] == country, "peer %s country %r, not %r" % (ip, cells_[1], country))
        check(int(flag) == image, "peer %s flag image %d, not %s" % (ip, image, flag))
        check(cells_[2] == client, "peer %s client %r, not %r" % (ip, cells_[2], client))
        check(cells_[5] == "100.0", "peer %s has %r" % (ip, cells_[5]))
        a, b, c, d = (int(x) for x in ip.split("."))
        check(data & 0xFFFFFFFF == a | b << 8 | c << 16 | d << 24, "peer %s item data %d" % (ip, data))

    # 3: the files page.
    out, lines = shown_tab(prog, 3, want=len(plan.files))
    pictures.append(picture(run, out["rect"], "tab-3-files"))
    rows = list_rows(lines, "files")
    check(len(rows) == len(plan.files), "%d file rows" % len(rows))
    for i, ((path, size), (cells_, image, _)) in enumerate(zip(plan.files, rows)):
        log("file:", cells_, "image", image)
        check(cells_[0] == path.replace("/", "\\") and cells_[1] == str(i + 1), "file row %d: %s" % (i, cells_))
        check(cells_[2] == fmt_size(size), "file %s size %r" % (path, cells_[2]))
        check(re.fullmatch(r"\d+\.\d", cells_[4]) is not None, "file %s percent %r" % (path, cells_[4]))
        check(re.fullmatch(r"\d+ \(\d+\)", cells_[5]) is not None, "file %s pieces %r" % (path, cells_[5]))
        want = "Пропуск файла" if i in skipped else "Нормальный"
        check(cells_[7] == want, "file %s priority %r, not %r" % (path, cells_[7], want))
        check(image >= 0, "file %s has no icon" % path)
    check(int(rows[2][0][5].split()[0]) <= 1 and rows[2][0][5].endswith("(1)"), "one piece %r" % rows[2][0][5])

    # 4: the pieces page while pieces are in progress.
    def pieces_in_progress():
        o, ls = shown_tab(prog, 4, want=1)
        rs = list_rows(ls, "pieces")
        return (o, ls, rs) if rs else None
    out, lines, rows = e.poll("pieces in progress", 60, pieces_in_progress, interval=0.5)
    pictures.append(picture(run, out["rect"], "tab-4-pieces"))
    for cells_, _, _ in rows:
        log("piece:", cells_)
        index = int(cells_[0])
        blocks = (plan.piece_size(index) + 16 * KIB - 1) // (16 * KIB)
        check(cells_[1] == fmt_size(plan.piece_size(index)), "piece %d size %r" % (index, cells_[1]))
        check(cells_[2] == str(blocks), "piece %d: %s blocks, not %d" % (index, cells_[2], blocks))
        check(0 <= int(cells_[4]) <= blocks, "piece %d: %s received" % (index, cells_[4]))
        check(0 <= int(cells_[5]) <= 2, "piece %d available at %s" % (index, cells_[5]))

    # 5 and 6: the speed graph and the log.
    out, lines = shown_tab(prog, 5)
    pictures.append(picture(run, out["rect"], "tab-5-speed"))
    check(out.get("graph") == "1", "no speed graph")
    out, lines = shown_tab(prog, 6)
    pictures.append(picture(run, out["rect"], "tab-6-log"))
    check_status(out, lines)
    tips = tray_tips(lines)
    log("tray tooltips:", tips)
    check(any(re.fullmatch(r"Vorlik 1\.4\.4 x64\nВходящая скорость: (\S+ \S+)/c;  исходящая: \S+ \S+/c", t)
              for t in tips), "no tray tooltip of the program: %s" % tips)
    log("pictures:", pictures)

    # The end of the download: the balloon the transfer engine queues.
    wait_complete(prog, plan, skipped)
    out, _ = prog.job("balloon", text="Скачан торрент 'views'", wait_ms=30000)
    check(out.get("seen") == "1", "no balloon of the finished download")
    log("balloon shown: %r" % [v for k, v in out.items() if k.startswith("shell_tip_shown")])
    out, lines = shown_tab(prog, 0)
    pictures.append(picture(run, out["rect"], "tab-0-general-done"))
    check(out.get("general_47") == "Раздаётся", "state at the end %r" % out.get("general_47"))
    close_clean(prog)
    for p in seeders:
        p.close()


# --- several torrents, one of them with nobody to connect to -------------------------------

STARVE_SIZE = 2 * MIB + 4321
STARVE_SEEDER_IPS = ["127.0.0.%d" % n for n in (11, 12, 13, 14)]


def case_starve(run):
    """Five torrents downloading, all active; the first can connect to
    nobody: its tracker names no peer, refuses connections, or names one
    peer that refuses them. The four behind it have a libtorrent seeder each
    and must complete. The three programs run side by side."""
    peers = {}
    tracker = e.ScriptedTracker(lambda info_hash, port, client: peers.get(info_hash, []))
    run.closers.append(tracker.stop)
    refusing_tracker = "http://%s:%d/announce" % (e.TRACKER_IP, e.closed_port(e.TRACKER_IP))
    refusing_peer = (e.PROBE_IP, e.closed_port(e.PROBE_IP))
    seed_dir = os.path.join(run.work, "seed")
    seeders = [run.peer(ip) for ip in STARVE_SEEDER_IPS]
    variants = ("empty", "tracker_refuses", "peer_refuses")
    programs = []
    for v, variant in enumerate(variants):
        plans = []
        for k in range(5):
            url = refusing_tracker if (k == 0 and variant == "tracker_refuses") else tracker.url
            plan = e.TorrentPlan("starve-%s-%d.bin" % (variant, k), [("starve-%s-%d.bin" % (variant, k), STARVE_SIZE)],
                                 64 * KIB, url, False, seed=10 * v + k)
            raw = plan.create(seed_dir if k else os.path.join(run.work, "nobody"))
            path = os.path.join(run.work, plan.name + ".torrent")
            with open(path, "wb") as f:
                f.write(raw)
            if k:
                seeders[k - 1].add(raw, seed_dir)
            elif variant == "peer_refuses":
                peers[plan.info_hash] = [refusing_peer]
            plans.append((plan, path))
        programs.append((variant, run.program("vorlik-" + variant), plans))
    e.poll("the libtorrent seeders seed", 60,
           lambda: all(h.status().is_seeding for s in seeders for h in s.ses.get_torrents()))
    for _, _, plans in programs:
        for k in range(1, 5):
            peers[plans[k][0].info_hash] = [(seeders[k - 1].ip, seeders[k - 1].port)]
    log("four libtorrent seeders on %s, the scripted tracker on port %d" % (STARVE_SEEDER_IPS, tracker.port))

    for variant, prog, plans in programs:
        prog.prep_many([(plan, path, ()) for plan, path in plans], max_load=100)
    for variant, prog, plans in programs:
        prog.start()
        log("%s: vorlik.exe on port %d" % (variant, prog.port))

    def done():
        for variant, prog, plans in programs:
            if not prog.running():
                raise Failure("%s: vorlik.exe ended (exit %s)" % (variant, prog.proc.returncode))
        return all(e.files_match(plan, prog.save_root) for _, prog, plans in programs for plan, _ in plans[1:])
    try:
        e.poll("the four torrents behind the first complete, in all three programs", 90, done, interval=0.5)
    except Failure:
        for variant, prog, plans in programs:
            for plan, _ in plans[1:]:
                bad = e.mismatching_pieces(plan, prog.save_root)
                log("%s: %s misses %d of %d pieces" % (variant, plan.name, len(bad), plan.piece_count))
            dump(prog)
        raise
    for variant, prog, plans in programs:
        first = plans[0][0]
        heard = tracker.announced(first.info_hash)
        log("%s: the four complete byte-identical; the first torrent's tracker heard %d announces" %
            (variant, len(heard)))
        if variant != "tracker_refuses":
            check(heard, "%s: the first torrent never announced" % variant)
    for s in seeders:
        s.close()


# --- a tracker or a peer names our own address -------------------------------------------

SELF_SIZE = 4 * MIB + 777
SELF_RUNS = 20
SELF_PARALLEL = 8


def case_self(run):
    """Runs of the program, each on its own torrent from one libtorrent
    seeder: the tracker's reply names the program itself (127.0.0.1 and its
    listen port) before the seeder, or after it, and gives the seeder the
    same swarm; or it names the seeder alone, whose peer exchange names the
    program at another of its addresses. Each run must be complete within
    30 s of its start, must have tried a connection to itself, and must keep
    none open."""
    import concurrent.futures
    seeder = run.peer(e.SEED_IP)
    seed_at = (seeder.ip, seeder.port)
    kinds = ["self-first"] * SELF_RUNS + ["self-last"] * SELF_RUNS + ["pex"] * SELF_RUNS
    order = {}
    handles = {}
    programs = {}

    def answer(info_hash, port, client):
        """The swarm as a tracker lists it, to the program and to the seeder
        alike: the program (once it announced) and the seeder, in the run's
        order; the seeder hears of the program at once."""
        kind = order.get(info_hash)
        if (client, port) != seed_at and info_hash not in programs:
            programs[info_hash] = (client, port)
            if kind != "pex":
                handles[info_hash].force_reannounce()
        swarm = [programs[info_hash]] if info_hash in programs else []
        return {"self-first": swarm + [seed_at], "self-last": [seed_at] + swarm, "pex": [seed_at]}.get(kind, [])
    tracker = e.ScriptedTracker(answer)
    run.closers.append(tracker.stop)
    seed_dir = os.path.join(run.work, "seed")
    runs = []
    for n, kind in enumerate(kinds):
        name = "self-%02d.bin" % n
        plan = e.TorrentPlan(name, [(name, SELF_SIZE)], 64 * KIB, tracker.url, False, seed=100 + n)
        raw = plan.create(seed_dir)
        path = os.path.join(run.work, name + ".torrent")
        with open(path, "wb") as f:
            f.write(raw)
        h = seeder.add(raw, seed_dir)
        handles[plan.info_hash] = h
        if kind == "pex":
            h.set_upload_limit(1024 * KIB)  # the peer exchange comes while it downloads
        order[plan.info_hash] = kind
        runs.append((n, kind, plan, path))
    e.poll("libtorrent seeds all %d torrents" % len(runs), 120,
           lambda: all(h.status().is_seeding for h in seeder.ses.get_torrents()))
    log("libtorrent seeds %d torrents on %s:%d" % (len(runs), seeder.ip, seeder.port))

    def one(n, kind, plan, path):
        prog = run.program("vorlik-%02d" % n)
        prog.prep(plan, path)
        claim = None
        if kind == "pex":
            # The seeder lists "us" in its peer exchange before we connect.
            claim = e.ListenPortClaim(seed_at[0], seed_at[1], plan.info_hash, prog.port)
        t0 = time.monotonic()
        prog.start()
        try:
            def complete():
                if not prog.running():
                    raise Failure("vorlik.exe ended (exit %s)" % prog.proc.returncode)
                return e.files_match(plan, prog.save_root)
            e.poll("run %d (%s) completes" % (n, kind), 30 - (time.monotonic() - t0), complete, interval=0.2)
            took = time.monotonic() - t0
            e.poll("run %d: a connection to ourselves was tried" % n, 20,
                   lambda: e.self_connections(prog.port, established=False))
            try:
                e.poll("run %d: no connection to ourselves" % n, 5, lambda: not e.self_connections(prog.port))
            except Failure:
                raise Failure("connections to ourselves still open: %s" % e.self_connections(prog.port))
        except Failure:
            bad = e.mismatching_pieces(plan, prog.save_root)
            log("run %d (%s): %d of %d pieces missing" % (n, kind, len(bad), plan.piece_count))
            dump(prog)
            raise
        finally:
            prog.stop_hard()
            if claim:
                claim.close()
        # Sixty copies of the program would take gigabytes: a run that
        # passed leaves nothing behind.
        shutil.rmtree(prog.folder, ignore_errors=True)
        return took

    results = {}
    problems = []
    with concurrent.futures.ThreadPoolExecutor(SELF_PARALLEL) as pool:
        futures = {pool.submit(one, *r): r for r in runs}
        for f in concurrent.futures.as_completed(futures):
            n, kind, _, _ = futures[f]
            try:
                results[n] = f.result()
            except Exception as err:  # every run is reported
                problems.append("run %d (%s): %s" % (n, kind, err))
    for kind in ("self-first", "self-last", "pex"):
        took = [results[n] for n, k, _, _ in runs if k == kind and n in results]
        if took:
            log("%s: %d of %d runs complete, %.1f to %.1f s after the start" %
                (kind, len(took), sum(1 for r in runs if r[1] == kind), min(took), max(took)))
    check(not problems, "; ".join(sorted(problems)))
    seeder.close()


CASES = {
    "starve": case_starve,
    "self": case_self,
    "single": case_single,
    "multi": case_multi,
    "skip": case_skip,
    "resume": case_resume,
    "exitmid": case_exitmid,
    "badpeer": case_badpeer,
    "dialog": case_dialog,
    "trseed": case_trseed,
    "trswarm": case_trswarm,
    "trpex": case_trpex,
    "views": case_views,
}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
