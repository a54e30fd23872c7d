#!/usr/bin/python3
"""End-to-end runs of the real program's download queue and of the sweep of
stored .torrent copies: vorlik.exe under Wine with python3-libtorrent
seeders and a scripted tracker, all on loopback.

usage: e2e_queue.py CASE --emulator WINE_RUN --exe VORLIK_EXE --tests VORLIK_TESTS_EXE --work DIR

The torrents in front of the queue get no peer from the tracker: they wait
until the test connects their seeder to the program, so the queue is seen
holding the others back for as long as the test likes. The tracker names a
seeder for every torrent behind them, which it hears from only once the
queue lets that torrent in.

Cases:
  load4  MaxLoad 4 (the default), five torrents: the fifth is held back;
         once the first completes it starts and completes, while the other
         three, still without a peer, keep downloading
  load1  MaxLoad 1, three torrents: the second and third are held back; fed
         the first, all three complete in turn
  fail   MaxLoad 1, two torrents: the first fails, as its download folder
         was removed and a plain file put in its place (it cannot write its
         first piece); the second gets in and completes
  sweep  a .torrent copy in SysFiles that no torrent uses is gone after a
         clean quit, the listed torrent's copy stays; after a list file (and
         its backup) that cannot be read, every copy stays
"""
import os
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

KIB = 1024
SIZE = 1024 * KIB + 321
PIECE = 64 * KIB
# One libtorrent seeder per torrent, each on its own loopback address.
SEEDER_IPS = ["127.0.0.%d" % n for n in range(21, 26)]

DOWNLOADING = "Загружается"
QUEUED = "В очереди загрузок"
SEEDING = "Раздаётся"
ERROR = "Ошибка."


def check(cond, what):
    if not cond:
        raise Failure(what)


class Queue:
    """count torrents listed downloading with MaxLoad max_load, a seeder for
    each; the tracker names the seeders of those behind the first max_load."""

    def __init__(self, run, name, count, max_load, multi_first=False):
        self.run = run
        self.peers = {}
        self.tracker = e.ScriptedTracker(lambda info_hash, port, client: self.peers.get(info_hash, []))
        run.closers.append(self.tracker.stop)
        seed_dir = os.path.join(run.work, "seed")
        self.plans, self.seeders, paths = [], [], []
        for k in range(count):
            base = "%s-%d" % (name, k)
            if multi_first and k == 0:
                plan = e.TorrentPlan(base, [("a.bin", SIZE), ("b.bin", 77777)], PIECE, self.tracker.url, True, seed=k)
            else:
                plan = e.TorrentPlan(base + ".bin", [(base + ".bin", SIZE)], PIECE, self.tracker.url, False, seed=k)
            raw = plan.create(seed_dir)
            path = os.path.join(run.work, plan.name + ".torrent")
            with open(path, "wb") as f:
                f.write(raw)
            seeder = run.peer(SEEDER_IPS[k])
            seeder.add(raw, seed_dir)
            self.plans.append(plan)
            self.seeders.append(seeder)
            paths.append(path)
        for s in self.seeders:
            s.wait_seeding()
        for k in range(max_load, count):
            self.peers[self.plans[k].info_hash] = [(self.seeders[k].ip, self.seeders[k].port)]
        self.prog = run.program()
        self.prog.prep_many([(plan, path, ()) for plan, path in zip(self.plans, paths)], max_load=max_load)
        self.prog.start()
        log("%d torrents, MaxLoad %d, vorlik.exe on port %d" % (count, max_load, self.prog.port))

    def rows(self):
        rows, _ = self.prog.lists()
        return [r.split(" | ") for r in rows]

    def wait_states(self, want, timeout=30):
        """Polls until the state cells of the rows, in list order, are want."""
        got = []

        def ok():
            if not self.prog.running():
                raise Failure("vorlik.exe ended (exit %s)" % self.prog.proc.returncode)
            got[:] = [self.rows()]
            return [r[1] if len(r) > 1 else "" for r in got[0]] == want
        try:
            e.poll("the rows show %s" % want, timeout, ok, interval=0.5)
        except Failure:
            for r in got[0] if got else []:
                log("  row:", " | ".join(r))
            raise
        log("rows:", want)

    def program_announces(self, k):
        """The announces the program sent for torrent k (the seeders announce too)."""
        return [a for a in self.tracker.announced(self.plans[k].info_hash) if a[1] == self.prog.port]

    def complete(self, k):
        return e.files_match(self.plans[k], self.prog.save_root)

    def feed(self, k):
        """The seeder of torrent k connects to the program (again, while it
        has no connection)."""
        s = self.seeders[k]
        if not s.handle.get_peer_info():
            s.handle.connect_peer(("127.0.0.1", self.prog.port))

    def wait(self, what, done, feed=(), timeout=60):
        def ok():
            if not self.prog.running():
                raise Failure("vorlik.exe ended (exit %s)" % self.prog.proc.returncode)
            for k in feed:
                if not self.complete(k):
                    self.feed(k)
            return done()
        try:
            e.poll(what, timeout, ok, interval=0.5)
        except Failure:
            for k, plan in enumerate(self.plans):
                bad = e.mismatching_pieces(plan, self.prog.save_root)
                log("torrent %d (%s): %d of %d pieces missing; tracker heard %d announces" %
                    (k, plan.name, len(bad), plan.piece_count, len(self.program_announces(k))))
            try:
                rows, logs = self.prog.lists()
                for r in rows:
                    log("  row:", r)
                for line in logs:
                    log("  log:", line)
            except Failure as err:
                log("could not read the lists:", err)
            raise
        log(what)

    def close(self):
        rc, rows, logs = self.prog.close()
        for r in rows:
            log("  row:", r)
        check(rc == 0, "vorlik.exe exited with %s after WM_CLOSE" % rc)
        info = e.read_torrent_info(os.path.join(self.prog.sys, "TorrentInfo.dat"))
        by_hash = {t["info_hash"]: t for t in info["torrents"]}
        check(len(by_hash) == len(self.plans), "TorrentInfo.dat lists %d torrents" % len(by_hash))
        return [by_hash[p.info_hash] for p in self.plans]

    def check_record(self, rec, k, state):
        plan = self.plans[k]
        have = e.have_pieces(rec["have_bits"], plan.piece_count)
        check(rec["state"] == state, "torrent %d: state %d in the list file, not %d" % (k, rec["state"], state))
        if state == 2:
            check(have == set(range(plan.piece_count)) and rec["have_bytes"] == plan.total,
                  "torrent %d: %d of %d pieces, %d bytes in the list file" %
                  (k, len(have), plan.piece_count, rec["have_bytes"]))
        elif state == 1:
            check(not have, "torrent %d: pieces %s marked present without a peer" % (k, sorted(have)[:10]))


def case_load4(run):
    q = Queue(run, "load4", 5, 4)
    q.wait_states([DOWNLOADING] * 4 + [QUEUED])
    check(not q.program_announces(4), "the held-back torrent announced")
    check(not q.complete(4), "the held-back torrent downloaded")

    q.wait("the first torrent completes and the fifth after it", lambda: q.complete(0) and q.complete(4), feed=[0])
    q.wait_states([SEEDING] + [DOWNLOADING] * 3 + [SEEDING])
    recs = q.close()
    for k, state in enumerate([2, 1, 1, 1, 2]):
        q.check_record(recs[k], k, state)


def case_load1(run):
    q = Queue(run, "load1", 3, 1)
    q.wait_states([DOWNLOADING, QUEUED, QUEUED])
    check(not q.complete(1) and not q.complete(2), "a held-back torrent downloaded")

    q.wait("all three complete in turn", lambda: all(q.complete(k) for k in range(3)), feed=[0], timeout=90)
    q.wait_states([SEEDING] * 3)
    recs = q.close()
    for k in range(3):
        q.check_record(recs[k], k, 2)


def case_fail(run):
    q = Queue(run, "fail", 2, 1, multi_first=True)
    q.wait_states([DOWNLOADING, QUEUED])
    check(not q.complete(1), "the held-back torrent downloaded")
    # Its folder gone and a plain file of that name in its place: the
    # program cannot make the folder again, nor write its first piece.
    folder = os.path.join(q.prog.save_root, q.plans[0].name)
    shutil.rmtree(folder, ignore_errors=True)
    with open(folder, "wb") as f:
        f.write(b"not a folder")

    q.wait("the second torrent gets in after the first failed, and completes", lambda: q.complete(1), feed=[0])
    q.wait_states([ERROR, SEEDING])
    recs = q.close()
    q.check_record(recs[0], 0, 5)
    q.check_record(recs[1], 1, 2)
    with open(folder, "rb") as f:
        check(f.read() == b"not a folder", "the plain file in the folder's place was changed")


def case_sweep(run):
    tracker_url = "http://%s:%d/announce" % (e.TRACKER_IP, e.closed_port(e.TRACKER_IP))
    plan = e.TorrentPlan("sweep.bin", [("sweep.bin", 300000)], PIECE, tracker_url, False)
    raw = plan.create(os.path.join(run.work, "seed"))
    path = os.path.join(run.work, "sweep.torrent")
    with open(path, "wb") as f:
        f.write(raw)
    prog = run.program()
    copy = prog.prep(plan, path)["torrent_file"]
    sys_dir = prog.sys

    def present():
        return sorted(n for n in os.listdir(sys_dir) if n.lower().endswith(".torrent") or n == "notes.txt")

    def quit_clean():
        rc, _, _ = prog.close()
        check(rc == 0, "vorlik.exe exited with %s after WM_CLOSE" % rc)

    # A copy left by an add that never finished, and a file that is none.
    for name, data in (("orphan.torrent", raw), ("notes.txt", b"kept")):
        with open(os.path.join(sys_dir, name), "wb") as f:
            f.write(data)
    prog.start()
    quit_clean()
    log("SysFiles after a clean quit:", present())
    check(present() == sorted([copy, "notes.txt"]), "after a clean quit SysFiles holds %s" % present())
    info = e.read_torrent_info(os.path.join(sys_dir, "TorrentInfo.dat"))
    check([t["torrent_file"] for t in info["torrents"]] == [copy], "the list file lists %s" % info["torrents"])

    # Both list files damaged: nothing may go, the copies are all that is left.
    for name in ("TorrentInfo.dat", "TorrentInfo.datbk"):
        full = os.path.join(sys_dir, name)
        data = bytearray(open(full, "rb").read()) if os.path.exists(full) else bytearray(b"\0" * 100)
        data[len(data) // 2] ^= 0xFF
        with open(full, "wb") as f:
            f.write(bytes(data))
    with open(os.path.join(sys_dir, "orphan.torrent"), "wb") as f:
        f.write(raw)
    prog.start()
    quit_clean()
    log("SysFiles after a list that could not be read:", present())
    check(present() == sorted([copy, "orphan.torrent", "notes.txt"]),
          "after a list that could not be read SysFiles holds %s" % present())


CASES = {
    "load4": case_load4,
    "load1": case_load1,
    "fail": case_fail,
    "sweep": case_sweep,
}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
