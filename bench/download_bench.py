#!/usr/bin/python3
"""Download speed on loopback: one torrent (1 GiB by default) seeded by a
python3-libtorrent session, downloaded in turn by vorlik.exe under Wine, by
a python3-libtorrent leecher and by aria2c, all found through opentracker.
Prints, for each, the wall time from its start to the finished download,
the transfer time as the seeder saw it (first to last payload byte), CPU
time and peak memory of the client's process.

usage: bench/download_bench.py [--mib N] [--piece-kib N] [--win64 BUILD_DIR] [--work DIR]

Needs the win64 build (vorlik.exe and vorlik_tests.exe, for the prepared
torrent list) and about 2.2 times the data size of free disk.
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
import e2e_lib as e  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

import libtorrent as lt  # noqa: E402

ARIA_IP = "127.0.0.6"
LEECHER = r'''
import sys, time, libtorrent as lt
raw, save, ip, seed_ip, seed_port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
ses = lt.session({"listen_interfaces": ip + ":0", "outgoing_interfaces": ip, "enable_dht": False,
                  "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                  "enable_outgoing_utp": False, "enable_incoming_utp": False, "alert_mask": 0,
                  "allow_multiple_connections_per_ip": True})
h = ses.add_torrent({"ti": lt.torrent_info(raw), "save_path": save})
h.connect_peer((seed_ip, seed_port))
end = time.monotonic() + 1800
while not h.status().is_seeding:
    if time.monotonic() > end:
        sys.exit(1)
    time.sleep(0.01)
'''


def cpu_seconds(pid):
    """utime + stime of a running process, None when it is gone."""
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def peak_rss_kib(pid):
    """VmHWM of a running process (KiB), None when it is gone. Sampled, as
    the wait4 figure of a child forked from this large process starts at
    our own size."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except (OSError, ValueError):
        return None
    return None


class Watch:
    """What the seeder sent since the client started, sampled every 10 ms."""

    def __init__(self, seeder, total, pid):
        self.seeder = seeder
        self.total = total
        self.pid = pid
        self.base = seeder.status().total_payload_upload
        self.started = time.monotonic()
        self.first = None
        self.last = None
        self.cpu_first = None
        self.cpu_last = None
        self.hwm = 0

    def step(self):
        self.hwm = max(self.hwm, peak_rss_kib(self.pid) or 0)
        sent = self.seeder.status().total_payload_upload - self.base
        now = time.monotonic()
        if self.first is None and sent > 0:
            self.first = now
            self.cpu_first = cpu_seconds(self.pid)
        if self.last is None and sent >= self.total:
            self.last = now
            self.cpu_last = cpu_seconds(self.pid)
        return sent


def follow(proc, watch, timeout):
    """Samples the seeder until the client process ends; (exit code, end
    time, resource use)."""
    end = time.monotonic() + timeout
    while True:
        watch.step()
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, time.monotonic(), usage
        if time.monotonic() > end:
            proc.kill()
            raise Failure("pid %d did not end in %d s" % (proc.pid, timeout))
        time.sleep(0.01)


def sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 22)
            if not b:
                return h.hexdigest()
            h.update(b)


def result(name, watch, done, usage, ok):
    transfer = watch.last - watch.first if watch.first and watch.last else float("nan")
    cpu_transfer = (watch.cpu_last - watch.cpu_first) if watch.cpu_first is not None and watch.cpu_last is not None \
        else float("nan")
    return {"name": name, "wall": done - watch.started, "transfer": transfer, "total": watch.total,
            "cpu": usage.ru_utime + usage.ru_stime, "cpu_transfer": cpu_transfer,
            "rss_mib": watch.hwm / 1024, "ok": ok}


def bench_vorlik(run, seeder, plan, torrent_path):
    prog = run.program("vorlik")
    prog.prep(plan, torrent_path)
    prog._launch()
    watch = Watch(seeder, plan.total, prog.proc.pid)
    watch.started = time.monotonic()
    path = os.path.join(prog.save_root, plan.files[0][0])

    def finished():
        watch.step()
        if prog.proc.poll() is not None:
            raise Failure("vorlik.exe ended (%s)" % prog.proc.returncode)
        if watch.last is None:
            return False
        # The seeder has our have for the last piece, or has already closed
        # the connection as one between two seeds.
        ours = [p for p in seeder.handle.get_peer_info() if p.ip[0] == "127.0.0.1"]
        return not ours or any(p.flags & lt.peer_info.seed for p in ours)
    e.poll("vorlik.exe completes", 1800, finished, interval=0.01)
    done = time.monotonic()
    if watch.cpu_last is None:
        watch.cpu_last = cpu_seconds(prog.proc.pid)
    rc, _, _ = prog.close(timeout=120)
    ok = rc == 0 and sha1_file(path) == plan.sha1
    shutil.rmtree(prog.save_root, ignore_errors=True)
    return result("vorlik.exe 1.4.4 (Wine)", watch, done, prog.rusage, ok)


def bench_libtorrent(run, seeder, plan, torrent_path):
    save = os.path.join(run.work, "lt")
    os.makedirs(save)
    proc = subprocess.Popen(["/usr/bin/python3", "-c", LEECHER, torrent_path, save, e.LEECH_IP, seeder.ip,
                             str(seeder.port)], stdin=subprocess.DEVNULL)
    watch = Watch(seeder, plan.total, proc.pid)
    rc, done, usage = follow(proc, watch, 1800)
    watch.step()
    ok = rc == 0 and sha1_file(os.path.join(save, plan.files[0][0])) == plan.sha1
    shutil.rmtree(save, ignore_errors=True)
    return result("python3-libtorrent %s" % lt.__version__, watch, done, usage, ok)


def bench_aria2(run, seeder, plan, torrent_path):
    save = os.path.join(run.work, "aria2")
    os.makedirs(save)
    version = subprocess.run(["aria2c", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    logf = open(os.path.join(run.work, "aria2c.log"), "wb")
    proc = subprocess.Popen(
        ["aria2c", "--dir", save, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
         "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--interface", ARIA_IP,
         "--listen-port", str(e.free_port()), "--file-allocation=falloc", "--summary-interval=0",
         "--console-log-level=warn", "--bt-stop-timeout=0", "--follow-torrent=false", torrent_path],
        stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT)
    watch = Watch(seeder, plan.total, proc.pid)
    rc, done, usage = follow(proc, watch, 1800)
    watch.step()
    logf.close()
    ok = rc == 0 and sha1_file(os.path.join(save, plan.files[0][0])) == plan.sha1
    shutil.rmtree(save, ignore_errors=True)
    return result(version, watch, done, usage, ok)


class BigPlan(e.TorrentPlan):
    """A single-file torrent of random data written in chunks (no copy of
    it is kept in memory)."""

    def __init__(self, name, size, piece_length, tracker_url):
        self.name = name
        self.files = [(name, size)]
        self.piece_length = piece_length
        self.multi = False
        self.total = size
        self.piece_count = (size + piece_length - 1) // piece_length
        self.tracker_url = tracker_url

    def write_data(self, folder):
        os.makedirs(folder, exist_ok=True)
        h = hashlib.sha1()
        with open(os.path.join(folder, self.name), "wb") as f:
            left = self.total
            while left:
                chunk = os.urandom(min(left, 16 << 20))
                h.update(chunk)
                f.write(chunk)
                left -= len(chunk)
        self.sha1 = h.hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--piece-kib", type=int, default=1024)
    ap.add_argument("--win64", default=os.path.join(ROOT, "build", "win64"))
    ap.add_argument("--exe", default=None, help="vorlik.exe (default: the one in --win64)")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    win64 = os.path.abspath(args.win64)
    exe = os.path.abspath(args.exe) if args.exe else os.path.join(win64, "vorlik.exe")
    for f in (os.path.join(win64, "wine-run.sh"), exe, os.path.join(win64, "vorlik_tests.exe")):
        if not os.path.exists(f):
            print("download bench: no %s (make win64 first)" % f)
            return 1
    base = args.work or tempfile.mkdtemp(prefix="vorlik-dlbench-", dir=os.environ.get("TMPDIR", "/tmp"))
    free = shutil.disk_usage(base).free
    if free < args.mib * 2.3 * (1 << 20):
        print("download bench: %d MiB free in %s, need %d" % (free >> 20, base, args.mib * 23 // 10))
        return 1

    def on_term(signum, frame):
        raise Failure("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_term)

    ns = argparse.Namespace(emulator=os.path.join(win64, "wine-run.sh"), exe=exe,
                            tests=os.path.join(win64, "vorlik_tests.exe"), work=base, case="run")
    run = e.Run(ns)
    results = []
    try:
        tracker = run.new_tracker()
        plan = BigPlan("bench.bin", args.mib << 20, args.piece_kib << 10, tracker.url)
        t0 = time.monotonic()
        seed_dir = os.path.join(run.work, "seed")
        plan.create(seed_dir)
        torrent_path = os.path.join(run.work, "bench.torrent")
        with open(torrent_path, "wb") as f:
            f.write(plan.raw)
        log("%d MiB in %d pieces of %d KiB made and hashed in %.1f s" %
            (args.mib, plan.piece_count, args.piece_kib, time.monotonic() - t0))
        run.start_tracker([plan.info_hash])
        seeder = run.peer(e.SEED_IP)
        seeder.add(plan.raw, seed_dir)
        seeder.wait_seeding(timeout=300)
        seeder.wait_announced(tracker, plan.info_hash)
        for bench in (bench_vorlik, bench_libtorrent, bench_aria2):
            # The seed's data stays in the page cache for each of them.
            r = bench(run, seeder, plan, torrent_path)
            log("%s: %.2f s" % (r["name"], r["wall"]))
            results.append(r)
    except Failure as err:
        log("download bench failed:", err)
        return 1
    finally:
        run.close()
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)

    print("=== download of %d MiB on loopback from a python3-libtorrent seeder (piece %d KiB)" %
          (args.mib, args.piece_kib))
    print("%-28s %9s %11s %9s %9s %12s %9s  %s" %
          ("client", "wall s", "transfer s", "MB/s", "CPU s", "CPU xfer s", "peak MiB", "data"))
    for r in results:
        rate = r["total"] / r["transfer"] / 1e6 if r["transfer"] > 0 else float("nan")
        print("%-28s %9.2f %11.2f %9.1f %9.2f %12.2f %9.1f  %s" %
              (r["name"][:28], r["wall"], r["transfer"], rate, r["cpu"], r["cpu_transfer"], r["rss_mib"],
               "ok" if r["ok"] else "WRONG"))
    print("wall: start of the process to the finished download; transfer: the seeder's first to last payload "
          "byte; CPU and peak memory (VmHWM) of the client's process: for vorlik.exe without the shared "
          "wineserver; libtorrent 2.0 maps its files, so its peak counts their cached pages")
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
