#!/usr/bin/python3
"""End-to-end runs of the roads between the program's parts: the real
vorlik.exe under Wine (the Windows half is Interop.E2EPrep in the test
binary), a scripted tracker and python3-libtorrent seeders on loopback.

usage: e2e_seams.py CASE --emulator WINE_RUN --exe VORLIK_EXE --tests VORLIK_TESTS_EXE --work DIR

Cases:
  delqueue  "MaxLoad" 1: the first of two downloads can connect to nobody,
            the second waits "В очереди загрузок"; deleting the first from
            the list lets the second in, and it completes byte-identical
            from its libtorrent seeder
"""
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
import e2e_run as r  # noqa: E402
from e2e_lib import log  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
SEEDER_IP = "127.0.0.21"
check = r.check


def write_plan(run, plan, folder):
    raw = plan.create(folder)
    path = os.path.join(run.work, plan.name + ".torrent")
    with open(path, "wb") as f:
        f.write(raw)
    return path


def case_delqueue(run):
    peers = {}
    tracker = e.ScriptedTracker(lambda info_hash, port, client: peers.get(info_hash, []))
    run.closers.append(tracker.stop)
    seed_dir = os.path.join(run.work, "seed")
    # The first has no seeder anywhere: it stays downloading for good.
    first = e.TorrentPlan("nobody.bin", [("nobody.bin", 1 * MIB + 11)], 64 * KIB, tracker.url, False, seed=31)
    second = e.TorrentPlan("behind.bin", [("behind.bin", 2 * MIB + 333)], 64 * KIB, tracker.url, False, seed=32)
    first_path = write_plan(run, first, os.path.join(run.work, "nowhere"))
    second_path = write_plan(run, second, seed_dir)
    seeder = run.peer(SEEDER_IP)
    seeder.add(second.raw, seed_dir)
    seeder.wait_seeding(60)
    peers[second.info_hash] = [(seeder.ip, seeder.port)]
    log("libtorrent seeds %s on %s:%d" % (second.name, seeder.ip, seeder.port))

    prog = run.program()
    prog.prep_many([(first, first_path, ()), (second, second_path, ())], max_load=1)
    prog.start()
    r.wait_states(prog, [(first.name, "Загружается"), (second.name, "В очереди загрузок")], 30)
    def ours(plan):
        return [a[2] for a in tracker.announced(plan.info_hash) if a[1] == prog.port]
    e.poll("the first torrent announces", 20, lambda: "started" in ours(first))
    check(not ours(second), "the queued torrent announced: %s" % ours(second))

    out = r.command(prog, r.CMD_DELETE, 0, box="yes")
    check(out.get("box_text") == "Вы действительно хотите удалить торрент?", "question %r" % out.get("box_text"))
    r.wait_complete(prog, second, timeout=60)
    r.wait_states(prog, [(second.name, "Раздаётся")], 30)
    heard = ours(second)
    log("the tracker heard from us for %s: %s" % (second.name, heard))
    check("started" in heard, "the torrent let in never announced started: %s" % heard)

    r.close_clean(prog)
    info = e.read_torrent_info(os.path.join(prog.sys, "TorrentInfo.dat"))
    listed = [(t["info_hash"], t["state"]) for t in info["torrents"]]
    check(listed == [(second.info_hash, 2)], "TorrentInfo.dat lists %s" % listed)
    seeder.close()


CASES = {"delqueue": case_delqueue}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
