#!/usr/bin/python3
"""Transfer speed on loopback, ours beside python3-libtorrent and aria2c on
the same torrent (1 GiB by default), all in one run:

download  from one python3-libtorrent seeder (this process), by vorlik.exe
          under Wine, by the engine headless under Wine and natively
          (bench_engine), by a python3-libtorrent leecher and by aria2c;
seed      to one python3-libtorrent leecher, from vorlik.exe under Wine, from
          the engine under Wine and natively, from a python3-libtorrent
          seeder and from an aria2c seeder.

For each row: wall time (process start to the finished download), transfer
time (first to last payload byte), speed, CPU time of the client's process
(under Wine also with the wineserver's share), peak memory, and for the
engine its socket system calls per MiB. Each row is the best of --runs runs.

usage: bench/download_bench.py [--mib N] [--piece-kib N] [--runs N]
                               [--jobs download,seed] [--win64 DIR] [--native DIR]

Needs the win64 build (vorlik.exe, vorlik_tests.exe for the prepared
torrent list, bench_engine.exe), the native bench build (bench_engine) and
about 2.2 times the data size of free disk.
"""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
import e2e_lib as e  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

import libtorrent as lt  # noqa: E402

ARIA_IP = "127.0.0.6"
ENGINE_IP = "127.0.0.1"
SETTINGS = r'''
import libtorrent as lt
def session(ip):
    return lt.session({"listen_interfaces": ip + ":0", "outgoing_interfaces": ip, "enable_dht": False,
                       "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
                       "enable_outgoing_utp": False, "enable_incoming_utp": False, "alert_mask": 0,
                       "allow_multiple_connections_per_ip": True})
'''
# Downloads from the given peer; prints the times of its first and last
# payload byte (monotonic clock) when done.
LEECHER = SETTINGS + r'''
import sys, time
raw, save, ip, seed_ip, seed_port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
ses = session(ip)
h = ses.add_torrent({"ti": lt.torrent_info(raw), "save_path": save})
h.connect_peer((seed_ip, seed_port))
end = time.monotonic() + 1800
first = None
while True:
    st = h.status()
    if first is None and st.total_payload_download > 0:
        first = time.monotonic()
    if st.is_seeding:
        break
    if time.monotonic() > end:
        sys.exit(1)
    time.sleep(0.005)
print("first=%.6f done=%.6f" % (first or time.monotonic(), time.monotonic()), flush=True)
'''
# Seeds the data in save until its standard input ends; prints its port.
SEEDER = SETTINGS + r'''
import sys, time
raw, save, ip = sys.argv[1], sys.argv[2], sys.argv[3]
ses = session(ip)
h = ses.add_torrent({"ti": lt.torrent_info(raw), "save_path": save})
end = time.monotonic() + 300
while not h.status().is_seeding and time.monotonic() < end:
    time.sleep(0.05)
print("listening=%d" % ses.listen_port(), flush=True)
sys.stdin.read()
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


def wineserver_pid(prefix):
    """The wineserver of a Wine prefix, None when none runs."""
    want = ("WINEPREFIX=" + os.path.abspath(prefix)).encode()
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            cmd = open("/proc/%s/cmdline" % d, "rb").read()
            if b"wineserver" not in cmd.split(b"\0")[0]:
                continue
            env = open("/proc/%s/environ" % d, "rb").read().split(b"\0")
        except OSError:
            continue
        if want in env:
            return int(d)
    return None


class Usage:
    """CPU time of a process (and of the wineserver beside it) between
    start() and stop(), and its peak memory."""

    def __init__(self, pid, server=None, prefix=None):
        self.pid, self.server, self.prefix = pid, server, prefix
        self.cpu0 = self.srv0 = None
        self.cpu = self.srv = None
        self.hwm = 0

    def sample(self):
        self.hwm = max(self.hwm, peak_rss_kib(self.pid) or 0)

    def start(self):
        if self.server is None and self.prefix:  # started after its first program
            self.server = wineserver_pid(self.prefix)
        self.cpu0 = cpu_seconds(self.pid)
        self.srv0 = cpu_seconds(self.server) if self.server else None

    def stop(self):
        self.sample()
        c = cpu_seconds(self.pid)
        if c is not None and self.cpu0 is not None:
            self.cpu = c - self.cpu0
        if self.server and self.srv0 is not None:
            s = cpu_seconds(self.server)
            if s is not None:
                self.srv = s - self.srv0


class Lines:
    """The lines a child prints, read by a thread."""

    def __init__(self, pipe):
        self.lines = []
        self.cv = threading.Condition()
        self.t = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.t.start()

    def _read(self, pipe):
        for raw in pipe:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").strip())
                self.cv.notify_all()
        with self.cv:
            self.lines.append(None)
            self.cv.notify_all()

    def value(self, key, timeout=0):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for ln in reversed(self.lines):  # the latest
                    if ln and ln.startswith(key + "="):
                        return ln.split("=", 1)[1]
                left = end - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    return None
                self.cv.wait(left)


def sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 22)
            if not b:
                return h.hexdigest()
            h.update(b)


def row(name, total, wall, transfer, usage, ok, calls=None):
    return {"name": name, "total": total, "wall": wall, "transfer": transfer, "cpu": usage.cpu,
            "srv": usage.srv, "rss_mib": usage.hwm / 1024, "ok": ok, "calls": calls}


def stop_child(proc, timeout=30):
    """Ends a child we started, by its pid."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Bench:
    def __init__(self, args, run, plan, torrent_path, seed_dir):
        self.args, self.run, self.plan = args, run, plan
        self.torrent_path, self.seed_dir = torrent_path, seed_dir
        self.prefix = os.path.join(args.win64, "wineprefix")
        self.emulator = os.path.join(args.win64, "wine-run.sh")
        self.count = 0
        self.seeder = None
        self.check_seconds = {}
        # The leechers of the seeding rows know only the seeder under test.
        entry = lt.bdecode(plan.raw)
        entry.pop(b"announce", None)
        entry.pop(b"announce-list", None)
        self.quiet_torrent = torrent_path + ".quiet"
        with open(self.quiet_torrent, "wb") as f:
            f.write(lt.bencode(entry))

    def folder(self, name):
        self.count += 1
        d = os.path.join(self.run.work, "%s-%d" % (name, self.count))
        os.makedirs(d)
        return d

    def data_file(self, folder):
        return os.path.join(folder, self.plan.files[0][0])

    def ok(self, path):
        return sha1_file(path) == self.plan.sha1

    # --- download from the seeder of this process ----------------------------

    def watch_seeder(self, usage, timeout, done):
        """Samples the seeder's upload until done() or the time is up; the
        first and last payload times."""
        seeder = self.seeder
        base = seeder.status().total_payload_upload
        first = last = None
        end = time.monotonic() + timeout
        while True:
            usage.sample()
            sent = seeder.status().total_payload_upload - base
            now = time.monotonic()
            if first is None and sent > 0:
                first = now
                usage.start()
            if last is None and sent >= self.plan.total:
                last = now
                usage.stop()  # the transfer's share; writing the last piece may follow
            if done(last):
                break
            if now > end:
                raise Failure("no end of the download in %d s" % timeout)
            time.sleep(0.005)
        if last is None:
            usage.stop()
        return first, last

    def dl_vorlik(self):
        prog = self.run.program("vorlik-%d" % self.count)
        self.count += 1
        prog.prep(self.plan, self.torrent_path)
        t0 = time.monotonic()
        prog._launch()
        usage = Usage(prog.proc.pid, None, self.prefix)
        path = os.path.join(prog.save_root, self.plan.files[0][0])

        def done(last):
            if prog.proc.poll() is not None:
                raise Failure("vorlik.exe ended (%s)" % prog.proc.returncode)
            if last is None:
                return False
            # The seeder has our have for the last piece, or has already
            # closed the connection as one between two seeds.
            ours = [p for p in self.seeder.handle.get_peer_info() if p.ip[0] == "127.0.0.1"]
            return not ours or any(p.flags & lt.peer_info.seed for p in ours)
        first, last = self.watch_seeder(usage, 1800, done)
        wall = time.monotonic() - t0
        rc, _, _ = prog.close(timeout=120)
        ok = rc == 0 and self.ok(path)
        shutil.rmtree(prog.save_root, ignore_errors=True)
        return row("vorlik.exe (Wine)", self.plan.total, wall, last - first, usage, ok)

    def dl_engine(self, wine):
        d = self.folder("engine")
        save = self.data_file(d)
        cmd = ["download", e.win_path(self.torrent_path) if wine else self.torrent_path,
               e.win_path(save) if wine else save, e.win_path(os.path.join(d, "sys")) if wine else
               os.path.join(d, "sys"), self.seeder.ip, str(self.seeder.port)]
        exe = [self.emulator, os.path.join(self.args.win64, "bench_engine.exe")] if wine else \
            os.environ.get("BENCH_NATIVE_WRAP", "").split() + [os.path.join(self.args.native, "bench_engine")]
        t0 = time.monotonic()
        proc = subprocess.Popen(exe + cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        out = Lines(proc.stdout)
        usage = Usage(proc.pid, None, self.prefix if wine else None)
        first, last = self.watch_seeder(usage, 1800, lambda last: proc.poll() is not None)
        wall = time.monotonic() - t0
        calls = out.value("transfer_calls", 10)
        log("engine: %s passes, %s idle pauses, %s s idle" % (out.value("passes"), out.value("idle_pauses"),
                                                           out.value("idle_seconds")))
        ok = proc.wait() == 0 and last is not None and self.ok(save)
        shutil.rmtree(d, ignore_errors=True)
        return row("engine, Wine" if wine else "engine, native", self.plan.total, wall,
                   (last or time.monotonic()) - first, usage, ok, int(calls) if calls else None)

    def dl_libtorrent(self):
        save = self.folder("lt")
        t0 = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/python3", "-c", LEECHER, self.torrent_path, save, e.LEECH_IP,
                                 self.seeder.ip, str(self.seeder.port)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL)
        usage = Usage(proc.pid)
        first, last = self.watch_seeder(usage, 1800, lambda last: proc.poll() is not None)
        wall = time.monotonic() - t0
        ok = proc.wait() == 0 and last is not None and self.ok(self.data_file(save))
        shutil.rmtree(save, ignore_errors=True)
        return row("python3-libtorrent %s" % lt.__version__, self.plan.total, wall, last - first, usage, ok)

    def dl_aria2(self):
        save = self.folder("aria2")
        version = subprocess.run(["aria2c", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
        logf = open(os.path.join(save, "..", "aria2c-%d.log" % self.count), "wb")
        t0 = time.monotonic()
        proc = subprocess.Popen(
            ["aria2c", "--dir", save, "--seed-time=0", "--enable-dht=false", "--enable-dht6=false",
             "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--interface", ARIA_IP,
             "--listen-port", str(e.free_port()), "--file-allocation=falloc", "--summary-interval=0",
             "--console-log-level=warn", "--bt-stop-timeout=0", "--follow-torrent=false", self.torrent_path],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT)
        usage = Usage(proc.pid)
        first, last = self.watch_seeder(usage, 1800, lambda last: proc.poll() is not None)
        wall = time.monotonic() - t0
        logf.close()
        ok = proc.wait() == 0 and last is not None and self.ok(self.data_file(save))
        shutil.rmtree(save, ignore_errors=True)
        return row(version, self.plan.total, wall, last - first, usage, ok)

    # --- seed to a leecher process ------------------------------------------------

    def leech_from(self, ip, port, usage, timeout=1800):
        """A libtorrent leecher that downloads from ip:port; (first, last,
        ok, wall) as the leecher saw them."""
        save = self.folder("leech")
        t0 = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/python3", "-c", LEECHER, self.quiet_torrent, save, e.LEECH_IP, ip,
                                 str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        out = Lines(proc.stdout)
        usage.start()
        end = time.monotonic() + timeout
        while proc.poll() is None:
            usage.sample()
            if time.monotonic() > end:
                stop_child(proc)
                raise Failure("the leecher did not finish in %d s" % timeout)
            time.sleep(0.01)
        usage.stop()
        wall = time.monotonic() - t0
        out.t.join(5)
        first = done = None
        line = [ln for ln in out.lines if ln and ln.startswith("first=")]
        if line:
            parts = dict(p.split("=") for p in line[0].split())
            first, done = float(parts["first"]), float(parts["done"])
        ok = proc.returncode == 0 and done is not None and self.ok(self.data_file(save))
        shutil.rmtree(save, ignore_errors=True)
        return (done - first) if done else float("nan"), ok, wall

    def seed_vorlik(self):
        prog = self.run.program("vorlik-%d" % self.count)
        self.count += 1
        os.makedirs(prog.save_root, exist_ok=True)
        os.link(self.data_file(self.seed_dir), os.path.join(prog.save_root, self.plan.files[0][0]))
        out = prog.prep(self.plan, self.torrent_path)
        if out.get("state") != "2":
            raise Failure("vorlik.exe does not seed the data (state %s)" % out.get("state"))
        prog.start()
        usage = Usage(prog.proc.pid, None, self.prefix)
        transfer, ok, wall = self.leech_from("127.0.0.1", prog.port, usage)
        rc, _, _ = prog.close(timeout=120)
        shutil.rmtree(prog.save_root, ignore_errors=True)
        return row("vorlik.exe (Wine)", self.plan.total, wall, transfer, usage, ok and rc == 0)

    def seed_engine(self, wine):
        d = self.folder("engine")
        data = self.data_file(d)
        os.link(self.data_file(self.seed_dir), data)
        cmd = ["seed", e.win_path(self.torrent_path) if wine else self.torrent_path,
               e.win_path(data) if wine else data,
               e.win_path(os.path.join(d, "sys")) if wine else os.path.join(d, "sys")]
        exe = [self.emulator, os.path.join(self.args.win64, "bench_engine.exe")] if wine else \
            [os.path.join(self.args.native, "bench_engine")]
        proc = subprocess.Popen(exe + cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        out = Lines(proc.stdout)
        try:
            port = out.value("listening", 300)
            if not port:
                raise Failure("the engine does not seed")
            usage = Usage(proc.pid, None, self.prefix if wine else None)
            proc.stdin.write(b"mark\n")
            proc.stdin.flush()
            transfer, ok, wall = self.leech_from(ENGINE_IP, int(port), usage)
            proc.stdin.write(b"end\n")
            proc.stdin.flush()
            calls = out.value("transfer_calls", 30)
            log("engine: %s passes, %s idle pauses, %s s idle" % (out.value("passes", 5), out.value("idle_pauses"),
                                                               out.value("idle_seconds")))
            self.check_seconds[wine] = out.value("check_seconds")
        finally:
            proc.stdin.close()
            try:
                proc.wait(300)
            except subprocess.TimeoutExpired:
                log("the engine did not end in 300 s after its input ended")
                stop_child(proc)
        shutil.rmtree(d, ignore_errors=True)
        return row("engine, Wine" if wine else "engine, native", self.plan.total, wall, transfer, usage, ok,
                   int(calls) if calls else None)

    def seed_libtorrent(self):
        proc = subprocess.Popen(["/usr/bin/python3", "-c", SEEDER, self.torrent_path, self.seed_dir, e.SEED2_IP],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        out = Lines(proc.stdout)
        try:
            port = out.value("listening", 300)
            if not port:
                raise Failure("the libtorrent seeder does not seed")
            usage = Usage(proc.pid)
            transfer, ok, wall = self.leech_from(e.SEED2_IP, int(port), usage)
        finally:
            proc.stdin.close()
            proc.wait(60)
        return row("python3-libtorrent %s" % lt.__version__, self.plan.total, wall, transfer, usage, ok)

    def seed_aria2(self):
        port = e.free_port()
        version = subprocess.run(["aria2c", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
        logf = open(os.path.join(self.run.work, "aria2c-seed-%d.log" % self.count), "wb")
        proc = subprocess.Popen(
            ["aria2c", "--dir", self.seed_dir, "--seed-ratio=0.0", "--bt-seed-unverified=true",
             "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
             "--interface", ARIA_IP, "--listen-port", str(port), "--summary-interval=0",
             "--console-log-level=warn", "--follow-torrent=false", self.torrent_path],
            stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT)
        try:
            def listening():
                import socket
                s = socket.socket()
                s.settimeout(1)
                try:
                    s.connect((ARIA_IP, port))
                    return True
                except OSError:
                    return False
                finally:
                    s.close()
            e.poll("aria2c seeds", 60, listening, interval=0.1)
            usage = Usage(proc.pid)
            transfer, ok, wall = self.leech_from(ARIA_IP, port, usage)
        finally:
            stop_child(proc)
            logf.close()
        return row(version, self.plan.total, wall, transfer, usage, ok)


def best(rows):
    """Per client name the run with the shortest transfer, in first-seen order."""
    out = {}
    for r in rows:
        b = out.get(r["name"])
        if b is None or (r["ok"] and (not b["ok"] or r["transfer"] < b["transfer"])):
            out[r["name"]] = r
    return list(out.values())


def table(title, rows):
    print(title)
    print("%-30s %8s %10s %8s %8s %10s %9s %10s  %s" %
          ("client", "wall s", "transfer s", "MB/s", "CPU s", "+server s", "peak MiB", "calls/MiB", "data"))
    for r in rows:
        rate = r["total"] / r["transfer"] / 1e6 if r["transfer"] and r["transfer"] > 0 else float("nan")
        srv = "%10.2f" % (r["cpu"] + r["srv"]) if r["srv"] is not None and r["cpu"] is not None else "%10s" % "-"
        cpu = "%8.2f" % r["cpu"] if r["cpu"] is not None else "%8s" % "-"
        calls = "%10.1f" % (r["calls"] / (r["total"] / 1048576.0)) if r["calls"] else "%10s" % "-"
        print("%-30s %8.2f %10.2f %8.1f %s %s %9.1f %s  %s" %
              (r["name"][:30], r["wall"], r["transfer"], rate, cpu, srv, r["rss_mib"], calls,
               "ok" if r["ok"] else "WRONG"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--piece-kib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--jobs", default="download,seed")
    ap.add_argument("--rows", default="", help="only these rows (vorlik,wine,native,lt,aria2)")
    ap.add_argument("--win64", default=os.path.join(ROOT, "build", "win64"))
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--exe", default=None, help="vorlik.exe (default: the one in --win64)")
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    args.win64 = os.path.abspath(args.win64)
    args.native = os.path.abspath(args.native)
    exe = os.path.abspath(args.exe) if args.exe else os.path.join(args.win64, "vorlik.exe")
    for f in (os.path.join(args.win64, "wine-run.sh"), exe, os.path.join(args.win64, "vorlik_tests.exe"),
              os.path.join(args.win64, "bench_engine.exe"), os.path.join(args.native, "bench_engine")):
        if not os.path.exists(f):
            print("transfer bench: no %s (make win64 and make bench first)" % f)
            return 1
    jobs = set(args.jobs.split(","))
    rows_wanted = set(args.rows.split(",")) if args.rows else {"vorlik", "wine", "native", "lt", "aria2"}
    base = args.work or tempfile.mkdtemp(prefix="vorlik-dlbench-", dir=os.environ.get("TMPDIR", "/tmp"))
    free = shutil.disk_usage(base).free
    if free < args.mib * 2.3 * (1 << 20):
        print("transfer bench: %d MiB free in %s, need %d" % (free >> 20, base, args.mib * 23 // 10))
        return 1

    def on_term(signum, frame):
        raise Failure("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_term)

    ns = argparse.Namespace(emulator=os.path.join(args.win64, "wine-run.sh"), exe=exe,
                            tests=os.path.join(args.win64, "vorlik_tests.exe"), work=base, case="run")
    run = e.Run(ns)
    down, up = [], []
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
        b = Bench(args, run, plan, torrent_path, seed_dir)
        for n in range(args.runs):
            if "download" in jobs:
                if b.seeder is None:
                    b.seeder = run.peer(e.SEED_IP)
                    b.seeder.add(plan.raw, seed_dir)
                    b.seeder.wait_seeding(timeout=300)
                    b.seeder.wait_announced(tracker, plan.info_hash)
                for key, fn in (("vorlik", b.dl_vorlik), ("wine", lambda: b.dl_engine(True)),
                                ("native", lambda: b.dl_engine(False)), ("lt", b.dl_libtorrent),
                                ("aria2", b.dl_aria2)):
                    if key in rows_wanted:
                        r = fn()
                        log("download %s: %.2f s" % (r["name"], r["transfer"]))
                        down.append(r)
            if "seed" in jobs:
                if b.seeder is not None:  # no second seed beside the one under test
                    b.seeder.close()
                    b.seeder = None
                for key, fn in (("vorlik", b.seed_vorlik), ("wine", lambda: b.seed_engine(True)),
                                ("native", lambda: b.seed_engine(False)), ("lt", b.seed_libtorrent),
                                ("aria2", b.seed_aria2)):
                    if key in rows_wanted:
                        r = fn()
                        log("seed %s: %.2f s" % (r["name"], r["transfer"]))
                        up.append(r)
    except Failure as err:
        log("transfer bench failed:", err)
        return 1
    finally:
        run.close()
        if not args.work:
            shutil.rmtree(base, ignore_errors=True)

    note = ("wall: start of the process (seed: of the leecher) to the finished download; transfer: first to "
            "last payload byte; CPU: the client's process during the transfer, +server: with the wineserver's "
            "share; peak memory: VmHWM (libtorrent maps its files, so its figure counts their cached pages); "
            "calls/MiB: the engine's socket system calls; best of %d run(s)" % args.runs)
    if down:
        table("=== download of %d MiB on loopback from a python3-libtorrent seeder (piece %d KiB)" %
              (args.mib, args.piece_kib), best(down))
    if up:
        table("=== seeding of %d MiB on loopback to a python3-libtorrent leecher (piece %d KiB)" %
              (args.mib, args.piece_kib), best(up))
    print(note)
    return 0 if all(r["ok"] for r in down + up) else 1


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


if __name__ == "__main__":
    sys.exit(main())
