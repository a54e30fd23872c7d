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
  cmdqueue  "MaxLoad" 1, two downloads with no seeder and opentracker: a stop
            of the first lets the second in, and a start of the first again
            holds the second back; opentracker hears "started" and "stopped"
            for the second each time, and the rows show the queue
"""
import os
import re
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


def tier_answered(prog, row):
    """The trackers page of the row shows the tracker's reply applied: the
    tier works and counts down the tracker's interval."""
    out, lines = prog.job("tab", row=row, tab=1, want=3, size="1000,700")
    rows = r.list_rows(lines, "trackers")
    if len(rows) == 3 and rows[2][0][1] == "Работает" and re.fullmatch(r"\d+ мин\. \d+ сек\.", rows[2][0][2]):
        return True
    log("trackers page of row %d:" % row, [x[0] for x in rows])
    return False


def case_cmdqueue(run):
    tracker = run.new_tracker()
    first = e.TorrentPlan("front.bin", [("front.bin", 1 * MIB + 5)], 64 * KIB, tracker.url, False, seed=41)
    second = e.TorrentPlan("back.bin", [("back.bin", 1 * MIB + 7)], 64 * KIB, tracker.url, False, seed=42)
    paths = [write_plan(run, p, os.path.join(run.work, "nowhere")) for p in (first, second)]
    run.start_tracker([first.info_hash, second.info_hash])

    prog = run.program()
    prog.prep_many([(first, paths[0], ()), (second, paths[1], ())], max_load=1)
    prog.start()
    r.wait_states(prog, [(first.name, "Загружается"), (second.name, "В очереди загрузок")], 30)
    r.wait_scrape(run, first, "incomplete", 1)
    check((tracker.scrape(second.info_hash) or {}).get("incomplete") == 0, "the queued torrent announced")
    e.poll("the first torrent's tier has the tracker's answer", 60, lambda: tier_answered(prog, 0), interval=0.5)

    # A stop of the first lets the second in.
    r.command(prog, r.CMD_STOP, 0)
    r.wait_states(prog, [(first.name, "Остановлен"), (second.name, "Загружается")], 30)
    r.wait_scrape(run, first, "incomplete", 0)
    r.wait_scrape(run, second, "incomplete", 1)
    # Its "started" is answered before the next command, or no "stopped" is due.
    e.poll("the second torrent's tier has the tracker's answer", 60, lambda: tier_answered(prog, 1), interval=0.5)

    # A start of the first holds the second back, and its tracker hears so.
    r.command(prog, r.CMD_START, 0)
    r.wait_states(prog, [(first.name, "Загружается"), (second.name, "В очереди загрузок")], 30)
    r.wait_scrape(run, first, "incomplete", 1)
    r.wait_scrape(run, second, "incomplete", 0)
    log("opentracker: %s / %s" % (tracker.scrape(first.info_hash), tracker.scrape(second.info_hash)))

    r.close_clean(prog)
    info = e.read_torrent_info(os.path.join(prog.sys, "TorrentInfo.dat"))
    listed = [(t["info_hash"], t["state"]) for t in info["torrents"]]
    check(listed == [(first.info_hash, 1), (second.info_hash, 1)], "TorrentInfo.dat lists %s" % listed)


CASES = {"delqueue": case_delqueue, "cmdqueue": case_cmdqueue}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
