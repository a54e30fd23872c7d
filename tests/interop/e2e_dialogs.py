#!/usr/bin/python3
"""End-to-end runs of the program's windows: the real vorlik.exe under Wine,
worked through the numbered controls of its windows (the Windows half is
Interop.E2EWindows in the test binary), with opentracker and
python3-libtorrent peers on loopback.

usage: e2e_dialogs.py CASE --emulator WINE_RUN --exe VORLIK_EXE --tests VORLIK_TESTS_EXE --work DIR

Cases:
  create    a .torrent made in the create-torrent window from a folder with
            nested files, two tiers typed with CR LF and a blank line, a
            piece size and the private flag: libtorrent reads it as made, and
            added to the program it seeds to a libtorrent leecher
  settings  the settings window's OK moves the listen port (the new one
            accepts, the old one refuses), a lower "MaxLoad" holds a torrent
            back (its "stopped" reaches opentracker), and the global download
            limit of the speed-limit window holds against a libtorrent seeder
  dialogs   a label for two selected torrents, a per-torrent upload limit
            against a libtorrent leecher, a peer added by hand that gets our
            handshake, the add-peer refusals, and a re-announce that reaches
            the tracker for an active torrent and not for a paused one
  ipfilter  a range added in the IP-filter editor keeps that address out
            ("ipfilter.dat" as written), and deleting every row lets it in
"""
import hashlib
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
import e2e_run as r  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402
from e2e_seeder import PSTR  # noqa: E402

import libtorrent as lt  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
LABEL_COLUMN = 10
PEER_IP = "127.0.0.6"
FILTERED_IP = "127.0.0.7"
OTHER_IP = "127.0.0.8"
CMD_CREATE, CMD_SETTINGS, CMD_IPFILTER = 3, 5, 6
CMD_REANNOUNCE, CMD_TORRENT_LIMIT, CMD_LABEL, CMD_GLOBAL_LIMIT, CMD_ADD_PEER = 23, 24, 25, 83, 87
check = r.check


def steps(prog, *actions, timeout=90):
    """Runs the steps in the running program's windows; the job's output."""
    kw = {"a%03d" % (i + 1): a for i, a in enumerate(actions)}
    out, lines = prog.job("windows", timeout=timeout, test="Interop.E2EWindows", **kw)
    return out, lines


def boxes_of(lines):
    return [v for k, v in lines if k == "box"]


def add_torrent(prog, path, start=True):
    """A .torrent handed to the running program and confirmed in its dialog."""
    check(prog.hand_over([e.win_path(path)]) == 0, "the second start failed")
    d, _ = prog.job("dialog", **({} if start else {"start": 0}))
    return d.get("states", "").split(",")[-1]


def make_torrent(run, name, files, piece_length, multi, seed, folder):
    plan = e.TorrentPlan(name, files, piece_length, run.tracker.url, multi, seed=seed)
    raw = plan.create(folder)
    path = os.path.join(run.work, name + ".torrent")
    with open(path, "wb") as f:
        f.write(raw)
    return plan, path


def rate_over(what, seconds, counter):
    """Bytes per second of counter() over the given seconds: the slope of a
    straight line fitted to samples five times a second, so that where the
    window falls against the program's once-a-second budgets does not count."""
    samples = []
    t0 = time.monotonic()
    while True:
        t = time.monotonic() - t0
        samples.append((t, counter()))
        if t >= seconds:
            break
        time.sleep(0.2)
    n = len(samples)
    mt = sum(t for t, _ in samples) / n
    mb = sum(b for _, b in samples) / n
    rate = sum((t - mt) * (b - mb) for t, b in samples) / sum((t - mt) ** 2 for t, _ in samples)
    log("%s: %.1f KiB/s over %d s (%d bytes in all)" % (what, rate / KIB, seconds, samples[-1][1] - samples[0][1]))
    return rate


def up_to_speed(what, limit, counter, timeout=40):
    """Waits until a one-second sample of counter() reaches most of the limit."""
    def sample():
        start = counter()
        time.sleep(1)
        return counter() - start >= 0.8 * limit
    e.poll("%s comes up to speed" % what, timeout, sample, interval=0)


def within(rate, limit, share=0.10):
    return abs(rate - limit) <= share * limit


def handshake_reply(ip, port, info_hash, timeout=10):
    """Sends a handshake from ip; the bytes that came back before the other
    side closed or the time-out (None when it did not even connect)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((ip, 0))
    s.settimeout(timeout)
    buf = b""
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(PSTR + bytes(8) + bytes.fromhex(info_hash) + b"-PY0001-filterprobe0")
        end = time.monotonic() + timeout
        while len(buf) < 68 and time.monotonic() < end:
            part = s.recv(68 - len(buf))
            if not part:
                return buf, "closed"
            buf += part
        return buf, "open"
    except socket.timeout:
        return buf, "open"
    except ConnectionError:
        return buf, "closed"
    except OSError:
        return None, "refused"
    finally:
        s.close()


class AnnounceRecorder:
    """A loopback HTTP relay in front of opentracker that notes the info hash
    of every announce it passes on."""

    def __init__(self, tracker):
        self.tracker = tracker
        self.srv = socket.socket()
        self.srv.bind((e.TRACKER_IP, 0))
        self.srv.listen(16)
        self.port = self.srv.getsockname()[1]
        self.url = "http://%s:%d/announce" % (e.TRACKER_IP, self.port)
        self.seen = []  # (wall-clock time, info hash hex, event, port)
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.srv.settimeout(0.5)
        while not self.stop:
            try:
                c, addr = self.srv.accept()
            except OSError:
                continue
            threading.Thread(target=self._relay, args=(c, addr[0]), daemon=True).start()

    def _relay(self, c, client_ip):
        c.settimeout(10)
        try:
            req = b""
            while b"\r\n\r\n" not in req:
                part = c.recv(4096)
                if not part:
                    return
                req += part
            line = req.split(b"\r\n", 1)[0].decode("latin-1")
            self._note(line)
            # From the client's own address: the tracker lists the peer there.
            up = socket.create_connection((e.TRACKER_IP, self.tracker.port), timeout=10,
                                          source_address=(client_ip, 0))
            up.sendall(req)
            while True:
                part = up.recv(65536)
                if not part:
                    break
                c.sendall(part)
            up.close()
        except OSError:
            pass
        finally:
            c.close()

    def _note(self, line):
        import urllib.parse
        path = line.split(" ")[1] if " " in line else ""
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, encoding="latin-1")
        ih = q.get("info_hash", [""])[0].encode("latin-1").hex()
        with self.lock:
            self.seen.append((time.time(), ih, q.get("event", [""])[0], q.get("port", [""])[0]))

    def since(self, t0, info_hash, port=None):
        """(time, event) of the announces of the torrent since t0 (from the
        peer listening on port, when given)."""
        with self.lock:
            return [(t, ev) for t, ih, ev, p in self.seen
                    if ih == info_hash and t >= t0 and (port is None or p == str(port))]

    def close(self):
        self.stop = True
        self.srv.close()


# --- the cases ---------------------------------------------------------------------------


def case_create(run):
    run.new_tracker()  # its port is fixed now; it starts once the info hash is known
    prog = run.program()
    prog.job("prep", port=prog.port)
    files = [("top.bin", 700001), ("sub/inner.bin", 300000), ("sub/deeper/last.bin", 5000)]
    plan = e.TorrentPlan("созданный", files, 128 * KIB, run.tracker.url, True, seed=7)
    plan.write_data(prog.save_root)
    src = os.path.join(prog.save_root, plan.name)
    out = os.path.join(run.work, "made.torrent")
    prog.start()
    second = "http://127.0.0.9:1/announce"
    trackers = "%s\\nudp://%s:%d\\n\\n%s" % (run.tracker.url, e.TRACKER_IP, run.tracker.port, second)
    o, lines = steps(prog, "cmd|%d" % CMD_CREATE, "window|3", "text|71|x", "click|70", "waittext|71|",
                     "text|71|" + e.win_path(src), "text|74|" + e.win_path(out), "text|78|" + trackers,
                     "check|84|1", "cbsel|85|4", "click|87", "box|ok", "read|88")
    check(boxes_of(lines) == ["Торрент-файл успешно создан."], "boxes %s" % boxes_of(lines))

    ti = lt.torrent_info(out)
    fs = ti.files()
    got = sorted((fs.file_path(i).replace("\\", "/"), fs.file_size(i)) for i in range(fs.num_files()))
    want = sorted((plan.name + "/" + p, n) for p, n in files)
    check(got == want, "files %s, not %s" % (got, want))
    check(ti.piece_length() == 128 * KIB, "piece length %d" % ti.piece_length())
    check(ti.priv(), "the private flag is not set")
    # libtorrent shuffles the URLs of a tier: it gives the tiers, the file their order.
    tiers = {}
    for t in ti.trackers():
        tiers.setdefault(t.tier, []).append(t.url)
    first = [run.tracker.url, "udp://%s:%d" % (e.TRACKER_IP, run.tracker.port)]
    check({k: sorted(v) for k, v in tiers.items()} == {0: sorted(first), 1: [second]}, "tiers %s" % tiers)
    raw = open(out, "rb").read()
    listed = [[u.decode() for u in tier] for tier in lt.bdecode(raw)[b"announce-list"]]
    check(listed == [first, [second]], "announce-list %s" % listed)
    plan.raw = raw
    plan.info_hash = hashlib.sha1(lt.bencode(lt.bdecode(raw)[b"info"])).hexdigest()
    log("made %s: %d pieces, tiers %s, info hash %s" % (out, ti.num_pieces(), tiers, plan.info_hash))

    # Added to the program it finds its data and seeds.
    run.start_tracker([plan.info_hash])
    state = add_torrent(prog, out)
    check(state == "Раздаётся", "the added torrent shows %s" % state)
    r.leech_from_us(run, prog, plan)
    r.close_clean(prog)


def case_settings(run):
    run.new_tracker()
    recorder = AnnounceRecorder(run.tracker)
    run.closers.append(recorder.close)
    run.tracker.url = recorder.url
    seed_dir = os.path.join(run.work, "seed")
    a, a_path = make_torrent(run, "first.bin", [("first.bin", 8 * MIB + 3)], 256 * KIB, False, 11, seed_dir)
    b, b_path = make_torrent(run, "second.bin", [("second.bin", 2 * MIB + 5)], 256 * KIB, False, 12, seed_dir)
    run.start_tracker([a.info_hash, b.info_hash])
    # A slow seeder keeps both downloading until the limit is in place.
    seeder = run.peer(e.SEED_IP, upload_limit=8 * KIB)
    ha = seeder.add(a.raw, seed_dir)
    seeder.wait_seeding(60)
    hb = seeder.ses.add_torrent({"ti": lt.torrent_info(lt.bdecode(b.raw)), "save_path": seed_dir})
    e.poll("the seeder has the second torrent", 30, lambda: hb.status().is_seeding)
    seeder.wait_announced(run.tracker, a.info_hash)

    prog = run.program()
    prog.job("prep", port=prog.port)
    old_port = prog.port
    prog.start()
    for path in (a_path, b_path):
        check(add_torrent(prog, path) == "Загружается", "not downloading")
    # A stop is told only to a tracker that heard the start.
    for plan in (a, b):
        e.poll("the program's start of %s reaches the tracker" % plan.name, 30,
               lambda: "started" in [ev for _, ev in recorder.since(0, plan.info_hash, prog.port)])
    time.sleep(1)

    # "MaxLoad" 1: the second is held back and tells the tracker.
    steps(prog, "cmd|%d" % CMD_SETTINGS, "window|4", "text|124|1", "click|147", "gone", "nobox|500")
    r.wait_rows(prog, "the second torrent is queued", lambda rows: rows[1][1] == "В очереди загрузок")
    e.poll("the held-back torrent tells the tracker", 20,
           lambda: [ev for _, ev in recorder.since(0, b.info_hash, prog.port)][-1:] == ["stopped"])
    r.wait_scrape(run, b, "incomplete", 0)
    check((run.tracker.scrape(a.info_hash) or {}).get("incomplete") == 1, "the first torrent stopped too")

    # The global download limit, then the seeder at four times the limit.
    # The program takes a new limit at its next second: a seeder let loose
    # at once sent the whole torrent before that, and the window saw nothing.
    limit = 200 * KIB
    o, lines = steps(prog, "cmd|%d" % CMD_GLOBAL_LIMIT, "window|10", "text|174|200", "text|175|0",
                     "click|178", "gone")
    seeder.set_limits(upload=4 * limit)
    counter = lambda: ha.status().total_payload_upload  # noqa: E731
    up_to_speed("the download", limit, counter)
    rate = rate_over("download under the global limit", 10, counter)
    check(within(rate, limit), "the download ran at %.1f KiB/s under a limit of 200 KiB/s" % (rate / KIB))

    # A new listen port: it accepts, the old one refuses.
    new_port = e.free_port()
    steps(prog, "cmd|%d" % CMD_SETTINGS, "window|4", "text|109|%d" % new_port, "click|147", "gone", "nobox|500")
    prog.port = new_port
    e.poll("the new listen port accepts", 20, prog.listening)
    s = socket.socket()
    s.settimeout(2)
    try:
        refused = s.connect_ex(("127.0.0.1", old_port)) != 0
    finally:
        s.close()
    check(refused, "the old port %d still accepts" % old_port)
    log("the listen port moved from %d to %d" % (old_port, new_port))
    r.close_clean(prog)


def case_dialogs(run):
    run.new_tracker()
    recorder = AnnounceRecorder(run.tracker)
    run.closers.append(recorder.close)
    run.tracker.url = recorder.url  # the torrents announce through the recorder
    prog = run.program()
    prog.job("prep", port=prog.port)
    plans = []
    for name, size, seed in (("big.bin", 6 * MIB + 11, 21), ("small.bin", MIB + 1, 22), ("paused.bin", 300000, 23)):
        plans.append(make_torrent(run, name, [(name, size)], 256 * KIB, False, seed, prog.save_root))
    wanted, wanted_path = make_torrent(run, "wanted.bin", [("wanted.bin", 400000)], 64 * KIB, False, 24,
                                       os.path.join(run.work, "nowhere"))
    run.start_tracker([p.info_hash for p, _ in plans] + [wanted.info_hash])
    prog.start()
    for _, path in plans:
        check(add_torrent(prog, path) == "Раздаётся", "not seeding")
    check(add_torrent(prog, wanted_path) == "Загружается", "not downloading")
    big, small, paused = (p for p, _ in plans)
    r.command(prog, r.CMD_PAUSE, 2)
    r.wait_rows(prog, "the third torrent pauses", lambda rows: rows[2][1] == "Пауза")

    # A label typed for the first two torrents.
    o, lines = steps(prog, "cmd|%d|0,1" % CMD_LABEL, "window|5", "text|151|набор", "click|152", "gone")
    rows = r.wait_rows(prog, "the label shows", lambda rows: [x[LABEL_COLUMN] for x in rows] ==
                       ["набор", "набор", "", ""])
    log("labels:", [x[LABEL_COLUMN] for x in rows])

    # A peer added by hand: a listener of ours gets the handshake.
    listener = socket.socket()
    listener.bind((PEER_IP, 0))
    listener.listen(4)
    peer_port = listener.getsockname()[1]
    got = {}

    def accept():
        listener.settimeout(30)
        try:
            c, addr = listener.accept()
            c.settimeout(10)
            data = b""
            while len(data) < 68:
                part = c.recv(68 - len(data))
                if not part:
                    break
                data += part
            got["time"] = time.time()
            got["data"] = data
            c.close()
        except OSError as err:
            got["error"] = str(err)
    t = threading.Thread(target=accept, daemon=True)
    t.start()
    o, lines = steps(prog, "cmd|%d|3" % CMD_ADD_PEER, "window|6", "ip|154|" + PEER_IP, "text|155|0", "click|156",
                     "box|ok", "text|155|65536", "click|156", "box|ok", "text|155|%d" % peer_port, "stamp",
                     "click|156", "gone")
    refusals = boxes_of(lines)
    check(refusals == ["Укажите корректный номер порта пира."] * 2, "refusals %s" % refusals)
    t.join(40)
    listener.close()
    check("data" in got, "no connection to the added peer: %s" % got)
    data = got["data"]
    check(len(data) == 68 and data[:20] == PSTR and data[28:48] == bytes.fromhex(wanted.info_hash),
          "the added peer got %r" % data[:68])
    delay = got["time"] - int(o["stamp"]) / 1000.0
    log("the added peer got our handshake %.2f s after OK" % delay)
    check(delay <= 2.0, "the handshake came %.2f s after OK" % delay)

    # Re-announce: the active torrent asks the tracker again, the paused one does not.
    e.poll("the first announce is done", 30, lambda: recorder.since(0, big.info_hash))
    time.sleep(3)
    o, _ = steps(prog, "cmd|%d|0" % CMD_REANNOUNCE, "stamp")
    t0 = int(o["stamp"]) / 1000.0
    e.poll("the active torrent announces again", 10, lambda: recorder.since(t0, big.info_hash))
    delay = recorder.since(t0, big.info_hash)[0][0] - t0
    log("re-announce reached the tracker %.2f s after the command" % delay)
    check(delay <= 3.0, "the re-announce took %.2f s" % delay)
    o, _ = steps(prog, "cmd|%d|2" % CMD_REANNOUNCE, "stamp")
    t1 = int(o["stamp"]) / 1000.0
    time.sleep(5)
    check(not recorder.since(t1, paused.info_hash), "the paused torrent announced")

    # A per-torrent upload limit against a libtorrent leecher.
    limit = 150 * KIB
    o, lines = steps(prog, "cmd|%d|0" % CMD_TORRENT_LIMIT, "window|10", "text|174|0", "text|175|150", "click|178",
                     "gone")
    leech_dir = os.path.join(run.work, "leech")
    os.makedirs(leech_dir)
    leecher = run.peer(e.LEECH_IP)
    h = leecher.add(big.raw, leech_dir)
    h.connect_peer(("127.0.0.1", prog.port))
    counter = lambda: leecher.status().total_payload_download  # noqa: E731
    up_to_speed("the upload", limit, counter)
    rate = rate_over("upload under the torrent's limit", 10, counter)
    check(within(rate, limit), "the upload ran at %.1f KiB/s under a limit of 150 KiB/s" % (rate / KIB))
    leecher.close()
    r.close_clean(prog)


def case_ipfilter(run):
    run.new_tracker()
    prog = run.program()
    prog.job("prep", port=prog.port)
    plan, path = make_torrent(run, "filtered.bin", [("filtered.bin", 500000)], 64 * KIB, False, 31, prog.save_root)
    run.start_tracker([plan.info_hash])
    prog.start()
    check(add_torrent(prog, path) == "Раздаётся", "not seeding")
    def let_in():
        reply, how = handshake_reply(FILTERED_IP, prog.port, plan.info_hash, timeout=5)
        return how == "open" and len(reply) == 68
    e.poll("the address is answered before the filter", 20, let_in, interval=0.5)

    o, lines = steps(prog, "cmd|%d" % CMD_IPFILTER, "window|12", "click|194", "titled|Дбавление IP адреса",
                     "ipn|0|" + FILTERED_IP, "ipn|1|" + FILTERED_IP, "textn|0|тест", "clicktext|OK",
                     "window|12", "check|192|1", "click|197", "gone", "nobox|500")
    dat = os.path.join(prog.sys, "ipfilter.dat")
    body = open(dat, "rb").read()
    want = ("%s - %s , 0 , " % (FILTERED_IP, FILTERED_IP)).encode() + "тест".encode("cp1251")
    check(body == want, "ipfilter.dat holds %r" % body)

    def kept_out():
        reply, how = handshake_reply(FILTERED_IP, prog.port, plan.info_hash, timeout=5)
        return how == "closed" and reply == b""
    e.poll("the filtered address is kept out", 20, kept_out, interval=0.5)
    check(kept_out(), "the filtered address got in on a second try")
    reply, how = handshake_reply(OTHER_IP, prog.port, plan.info_hash)
    check(how == "open" and len(reply) == 68, "another address: %s %r" % (how, reply))
    log("%s is closed out before a byte, %s is answered" % (FILTERED_IP, OTHER_IP))

    # Every row deleted: the file goes and the address is let in again.
    o, lines = steps(prog, "cmd|%d" % CMD_IPFILTER, "window|12", "selectall|193", "click|196", "box|yes",
                     "click|197", "gone")
    check(boxes_of(lines) == ["Вы действительно хотите удалить выделеные строки в таблице?"], "boxes %s" %
          boxes_of(lines))
    check(not os.path.exists(dat), "ipfilter.dat is still there")
    e.poll("the address is let in again", 20, let_in, interval=0.5)
    r.close_clean(prog)


CASES = {
    "create": case_create,
    "settings": case_settings,
    "dialogs": case_dialogs,
    "ipfilter": case_ipfilter,
}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
