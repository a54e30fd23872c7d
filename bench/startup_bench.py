#!/usr/bin/python3
"""Start-up with a long torrent list: vorlik.exe under Wine over a
"TorrentInfo.dat" of 1,000 small seeding torrents (their trackers refuse
connections on loopback). Prints the time from the start of the process to
the main window shown, the CPU time of that start, the idle CPU per second
over the next --idle seconds (with the wineserver's share) and the memory.

usage: bench/startup_bench.py [--torrents N] [--runs N] [--idle S] [--win64 DIR] [--work DIR]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
from download_bench import cpu_seconds, wineserver_pid  # noqa: E402


def status_kib(pid, key):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--torrents", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--win64", default=os.path.join(ROOT, "build", "win64"))
    ap.add_argument("--exe", default=None, help="vorlik.exe (default: the one in --win64)")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    win64 = os.path.abspath(args.win64)
    exe = os.path.abspath(args.exe) if args.exe else os.path.join(win64, "vorlik.exe")
    prefix = os.path.join(win64, "wineprefix")
    base = args.work or tempfile.mkdtemp(prefix="vorlik-start-", dir=os.environ.get("TMPDIR", "/tmp"))
    ns = argparse.Namespace(emulator=os.path.join(win64, "wine-run.sh"), exe=exe,
                            tests=os.path.join(win64, "vorlik_tests.exe"), work=base, case="start")
    run = e.Run(ns)
    rows = []
    try:
        prog = run.program("vorlik")
        os.makedirs(prog.save_root, exist_ok=True)
        t0 = time.monotonic()
        out, _ = prog.job("prep", timeout=1800, many=args.torrents, port=prog.port,
                          data=e.win_path(os.path.join(prog.save_root, "small")))
        e.log("%s torrents listed (%s seeding) in %.1f s" % (out.get("torrents"), out.get("seeding"),
                                                            time.monotonic() - t0))
        for n in range(args.runs):
            start_unix = time.time()
            prog._launch()
            pid = prog.proc.pid
            vis, _ = prog.job("visible", timeout=120, exe=e.win_path(prog.exe), wait_ms=60000)
            shown = int(vis["visible_unix_ms"]) / 1000.0 - start_unix
            cpu_start = cpu_seconds(pid) or 0.0
            srv = wineserver_pid(prefix)
            time.sleep(3)  # the loader and the first announces settle
            c0, s0 = cpu_seconds(pid), cpu_seconds(srv) if srv else None
            time.sleep(args.idle)
            c1, s1 = cpu_seconds(pid), cpu_seconds(srv) if srv else None
            idle = (c1 - c0) / args.idle if c0 is not None and c1 is not None else float("nan")
            idle_srv = (s1 - s0) / args.idle if s0 is not None and s1 is not None else float("nan")
            rss, hwm = status_kib(pid, "VmRSS"), status_kib(pid, "VmHWM")
            rc, _, _ = prog.close(timeout=120)
            rows.append((shown, cpu_start, idle, idle + idle_srv, rss / 1024, hwm / 1024, vis.get("rows"), rc))
            e.log("run %d: shown after %.2f s, idle %.2f%% of a core" % (n + 1, shown, idle * 100))
    except e.Failure as err:
        e.log("start-up bench failed:", err)
        return 1
    finally:
        run.close()
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)

    best = min(rows)
    print("=== start-up of vorlik.exe under Wine with %d small seeding torrents in TorrentInfo.dat" % args.torrents)
    print("%-10s %10s %12s %14s %12s %10s %6s" % ("shown s", "CPU s", "idle %core", "+server %core", "memory MiB",
                                                 "peak MiB", "rows"))
    for r in [best]:
        print("%-10.2f %10.2f %12.2f %14.2f %12.1f %10.1f %6s" % (r[0], r[1], r[2] * 100, r[3] * 100, r[4], r[5],
                                                              r[6]))
    print("shown: start of the process to the main window visible (best of %d); CPU: the process until then; "
          "idle: CPU per second of wall time over %.0f s after it settled, +server with the wineserver's share; "
          "memory: resident and peak of the process" % (args.runs, args.idle))
    return 0 if all(r[7] == 0 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
