#!/usr/bin/python3
"""Hash check and .torrent creation of the same data set (four files, 1 GiB
by default, page cache warm), ours beside the rivals in one run:

check   ours (the torrent model's check of an add) natively and under Wine;
        python3-libtorrent's force-recheck; sha1sum over the files; SHA-1 of
        libgcrypt alone on one core (the machine's SHA-1 speed);
create  ours natively and under Wine; mktorrent with one thread and with one
        per core; transmission-create.

Each row is the best of --runs runs by wall time, with that run's CPU time
(under Wine with the wineserver's share) and peak memory.

usage: bench/heavy_bench.py [--mib N] [--runs N] [--jobs check,create]
                            [--native DIR] [--win64 DIR] [--work DIR]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from download_bench import cpu_seconds, wineserver_pid  # noqa: E402

RECHECK = r'''
import resource, sys, time, libtorrent as lt
raw, save = sys.argv[1], sys.argv[2]
ses = lt.session({"enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                  "listen_interfaces": "127.0.0.1:0", "alert_mask": 0})
h = ses.add_torrent({"ti": lt.torrent_info(raw), "save_path": save})
def wait_seeding():
    end = time.monotonic() + 600
    while not h.status().is_seeding:
        if time.monotonic() > end:
            sys.exit(1)
        time.sleep(0.002)
wait_seeding()  # the check of the add
r0 = resource.getrusage(resource.RUSAGE_SELF)
t0 = time.monotonic()
h.force_recheck()
time.sleep(0.002)
wait_seeding()
t1 = time.monotonic()
r1 = resource.getrusage(resource.RUSAGE_SELF)
print("seconds=%.4f cpu=%.4f" % (t1 - t0, r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime), flush=True)
'''


def run_child(cmd, prefix=None, cwd=None):
    """(wall s, CPU s, peak MiB, output) of one child; under Wine the CPU
    includes the wineserver's share."""
    srv = wineserver_pid(prefix) if prefix else None
    s0 = cpu_seconds(srv) if srv else None
    # Peak memory through /usr/bin/time: a child forked from this process
    # would start its count at our own size.
    fd, peak_file = tempfile.mkstemp(prefix="vorlik-peak-")
    os.close(fd)
    t0 = time.monotonic()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak_file] + cmd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd)
    out = proc.stdout.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t0
    cpu = usage.ru_utime + usage.ru_stime
    try:
        peak_kib = int(open(peak_file).read().split()[-1])
    except (OSError, ValueError, IndexError):
        peak_kib = 0
    os.remove(peak_file)
    if srv:
        s1 = cpu_seconds(srv)
        if s0 is not None and s1 is not None:
            cpu += s1 - s0
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s" % (cmd[0], proc.returncode, out[-2000:]))
    return wall, cpu, peak_kib / 1024, out


def seconds_in(out, label):
    """The seconds figure of a bench_torrent line."""
    for line in out.splitlines():
        if line.startswith(label):
            return float(line.split(":")[-1].split()[0])
    raise RuntimeError("no %r line in:\n%s" % (label, out))


def best_of(runs, fn):
    best = None
    for _ in range(runs):
        r = fn()
        if best is None or r[0] < best[0]:
            best = r
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", default="check,create")
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--win64", default=os.path.join(ROOT, "build", "win64"))
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    native = os.path.join(os.path.abspath(args.native), "bench_torrent")
    wine_exe = os.path.join(os.path.abspath(args.win64), "bench_torrent.exe")
    emulator = os.path.join(os.path.abspath(args.win64), "wine-run.sh")
    prefix = os.path.join(os.path.abspath(args.win64), "wineprefix")
    wine = os.path.exists(wine_exe) and os.path.exists(emulator)
    if not os.path.exists(native):
        print("heavy bench: no %s (make bench first)" % native)
        return 1
    base = args.work or tempfile.mkdtemp(prefix="vorlik-heavy-", dir=os.environ.get("TMPDIR", "/tmp"))
    work = os.path.join(base, "heavy")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    jobs = set(args.jobs.split(","))
    cores = os.cpu_count() or 1
    size = args.mib << 20
    rows = []
    try:
        subprocess.run([native, work, str(args.mib), "data"], check=True)
        data = os.path.join(work, "data")
        files = sorted(os.path.join(data, f) for f in os.listdir(data))
        torrent = os.path.join(work, "data.torrent")
        piece_kib = 0
        raw = open(torrent, "rb").read()
        key = b"12:piece lengthi"
        at = raw.find(key)
        piece_kib = int(raw[at + len(key):raw.index(b"e", at + len(key))]) // 1024
        for f in files:  # page cache warm for everybody
            with open(f, "rb") as fh:
                while fh.read(1 << 24):
                    pass

        def ours(mode, label, on_wine):
            def one():
                if on_wine:
                    wall, cpu, rss, out = run_child([emulator, wine_exe, work, str(args.mib), mode],
                                                    prefix)
                else:
                    wall, cpu, rss, out = run_child([native, work, str(args.mib), mode])
                return seconds_in(out, label), cpu, rss
            return one

        if "check" in jobs:
            rows.append(("check", "ours, native", best_of(args.runs, ours("check", "check", False))))
            if wine:
                rows.append(("check", "ours, Wine", best_of(args.runs, ours("check", "check", True))))

            def recheck():
                wall, cpu, rss, out = run_child(["/usr/bin/python3", "-c", RECHECK, torrent, work])
                d = dict(p.split("=") for p in out.split())
                return float(d["seconds"]), float(d["cpu"]), rss
            rows.append(("check", "python3-libtorrent force-recheck", best_of(args.runs, recheck)))
            rows.append(("check", "sha1sum (one core)", best_of(args.runs, lambda: run_child(["sha1sum"] + files)[:3])))
            rows.append(("check", "libgcrypt SHA-1 alone (one core)", best_of(args.runs, ours("sha1", "sha1", False))))
        if "create" in jobs:
            rows.append(("create", "ours, native", best_of(args.runs, ours("create", "creator", False))))
            if wine:
                rows.append(("create", "ours, Wine", best_of(args.runs, ours("create", "creator", True))))
            out = os.path.join(work, "rival.torrent")
            log2 = piece_kib.bit_length() - 1 + 10

            def mktorrent(threads):
                def one():
                    if os.path.exists(out):
                        os.remove(out)
                    return run_child(["mktorrent", "-l", str(log2), "-t", str(threads), "-a",
                                      "http://127.0.0.1:6969/announce", "-o", out, data])[:3]
                return one
            rows.append(("create", "mktorrent -t 1", best_of(args.runs, mktorrent(1))))
            ours_threads = min(cores, 8, max(1, (64 << 20) // (piece_kib << 10)))
            if ours_threads not in (1, cores):  # the thread count of our creator
                rows.append(("create", "mktorrent -t %d" % ours_threads, best_of(args.runs, mktorrent(ours_threads))))
            rows.append(("create", "mktorrent -t %d" % cores, best_of(args.runs, mktorrent(cores))))

            def tcreate():
                if os.path.exists(out):
                    os.remove(out)
                return run_child(["transmission-create", "-s", str(piece_kib), "-t",
                                  "http://127.0.0.1:6969/announce", "-o", out, data])[:3]
            rows.append(("create", "transmission-create", best_of(args.runs, tcreate)))
    finally:
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)
        else:
            shutil.rmtree(work, ignore_errors=True)

    print("=== hash check and creation of %d MiB in 4 files, %d KiB pieces, page cache warm, %d cores" %
          (args.mib, piece_kib, cores))
    print("%-7s %-34s %9s %9s %9s %9s" % ("job", "tool", "s", "MB/s", "CPU s", "peak MiB"))
    for job, name, (s, cpu, rss) in rows:
        print("%-7s %-34s %9.3f %9.1f %9.2f %9.1f" % (job, name, s, size / s / 1e6, cpu, rss))
    print("s: the job's own time (ours and libtorrent: as they time it, without start-up; the others: the "
          "process); CPU: the whole process (under Wine with the wineserver's share); best of %d runs" % args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
