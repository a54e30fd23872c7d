#!/usr/bin/env python3
"""The real vorlik.exe under Wine under load and hostile connections, on
loopback only.

flood: the program seeds; a client of ours keeps 500 silent connections,
500 that send 40 of the 68 handshake bytes and stall, and 500 with a whole
handshake for an info hash the program does not have open to its listen
port, each reopened as soon as the program closes it, for a minute. During
it, valid handshakes are answered, a python3-libtorrent leecher downloads
the torrent byte-identical, and every silent or stalled connection is
closed within the program's bound; afterwards the program's sockets fall
back to what it held before.

slots: one seed with SlotTorrent 40 (above the settings window's 1..20, read
as stored) and [Lan] MaxPeer 100 in "Setting.dat" and
40 python3-libtorrent leechers, each on its own loopback address and
knowing only the program: every one is unchoked within one choker run and
completes byte-identical, and the window answers meanwhile.
"""
import os
import selectors
import socket
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_lib as e  # noqa: E402
import libtorrent as lt  # noqa: E402
from e2e_lib import Failure, log  # noqa: E402

KIB = 1024
PSTR = b"\x13BitTorrent protocol"
# The program closes a connection that has not sent its whole handshake this
# many seconds after its accept (kPendingIncomingSeconds); the check leaves
# room for the accept lag and the one-second clock of a loaded machine.
BOUND = 20
BOUND_CHECKED = 30
FLOOD_IPS = ["127.0.0.%d" % n for n in range(20, 30)]
LEECHER_IPS = ["127.0.0.%d" % n for n in range(100, 140)]


def raise_fd_limit(need):
    """The flood's sockets and the program's (its Wine process inherits the
    limit) need more descriptors than the usual 1024."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else max(soft, need)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    check(want >= need, "%d file descriptors allowed, the flood needs %d (ulimit -n)" % (want, need))


def fd_limit_of(pid):
    try:
        for line in open("/proc/%d/limits" % pid):
            if line.startswith("Max open files"):
                return int(line.split()[3])
    except (OSError, ValueError):
        pass
    return -1


def check(cond, what):
    if not cond:
        raise Failure(what)


def handshake(info_hash, peer_id):
    return PSTR + bytes(8) + info_hash + peer_id[:20].ljust(20, b"-")


def sockets_of(pid):
    """Open sockets of a process (its /proc fd links)."""
    n = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                    n += 1
            except OSError:
                pass
    except OSError:
        return -1
    return n


def wineserver_of(run):
    """The wineserver of the run's Wine prefix (it holds a descriptor for
    every socket of the prefix's processes): its working folder is named
    after the prefix's device and inode."""
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(run.emulator), "wineprefix")
    st = os.stat(prefix)
    tail = "/server-%x-%x" % (st.st_dev, st.st_ino)
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % pid).endswith(tail) and b"wineserver" in open(
                    "/proc/%s/cmdline" % pid, "rb").read():
                return int(pid)
        except OSError:
            pass
    raise Failure("no wineserver for %s" % prefix)


def peak_memory_kib(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return -1


def seeding_program(run, name, size, piece_length):
    """A program that seeds a torrent of size bytes from the start: the data
    is in its save folder before the torrent is added. No tracker answers."""
    dead = e.free_port()
    plan = e.TorrentPlan(name, [(name, size)], piece_length, "http://127.0.0.1:%d/announce" % dead, False)
    raw = plan.create(os.path.join(run.work, "seed"))
    path = os.path.join(run.work, name + ".torrent")
    with open(path, "wb") as f:
        f.write(raw)
    prog = run.program()
    plan.write_data(prog.save_root)
    out = prog.prep(plan, path)
    check(out.get("state") == "2", "prepared state %s, not seeding" % out.get("state"))
    log("torrent %s: %d bytes, %d pieces of %d, seeded by the program" %
        (name, plan.total, plan.piece_count, piece_length, ))
    return plan, prog


def set_keys(path, changes):
    """Sets keys of "Setting.dat" in place: changes maps (group, key) to the
    value text; the lines stay as the program wrote them."""
    text = open(path, "rb").read().decode("utf-8-sig")
    lines = text.split("\r\n")
    group = ""
    left = dict(changes)
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("[") and s.endswith("]"):
            group = s[1:-1]
            continue
        key = s.partition("=")[0].strip()
        if (group, key) in left:
            lines[i] = "%s = %s" % (key, left.pop((group, key)))
    check(not left, "Setting.dat has no %s" % sorted(left))
    with open(path, "wb") as f:
        f.write(b"\xef\xbb\xbf" + "\r\n".join(lines).encode("utf-8"))


def wait_window(prog):
    """The window answers: a job reads its torrent rows through it."""
    t0 = time.monotonic()
    rows, _ = prog.lists()
    took = time.monotonic() - t0
    check(rows, "the window lists no torrent")
    return took


# --- flood -----------------------------------------------------------------------------


class Flood:
    """Keeps count connections of each style open to port, reopening each
    one the other side closes; records how long the program kept each."""

    STYLES = ("silent", "partial", "whole")

    def __init__(self, port, count, stranger_hash):
        self.port = port
        self.count = count
        self.first = {"silent": b"", "partial": handshake(stranger_hash, b"-FL0001-partial")[:40],
                      "whole": handshake(stranger_hash, b"-FL0001-stranger")}
        self.sel = selectors.DefaultSelector()
        self.open = {s: 0 for s in self.STYLES}       # connected, not closed
        self.kept = {s: [] for s in self.STYLES}      # seconds the program kept the closed ones
        self.opened = {s: 0 for s in self.STYLES}     # connections made
        self.failed_connects = 0
        self.held_samples = []
        self.next_ip = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.lock = threading.Lock()

    def start(self):
        self.started = time.monotonic()
        self.thread.start()

    def _connect(self, style):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((FLOOD_IPS[self.next_ip % len(FLOOD_IPS)], 0))
        self.next_ip += 1
        s.connect_ex(("127.0.0.1", self.port))
        self.sel.register(s, selectors.EVENT_WRITE, [style, "connecting", None])

    def _closed(self, key):
        style, state, since = key.data
        self.sel.unregister(key.fileobj)
        key.fileobj.close()
        if state == "open":
            with self.lock:
                self.open[style] -= 1
                self.kept[style].append(time.monotonic() - since)
        else:
            self.failed_connects += 1
        if not self.stopping:
            self._connect(style)

    def _run(self):
        for style in self.STYLES:
            for _ in range(self.count):
                self._connect(style)
        last_sample = 0
        while not self.stopping:
            for key, mask in self.sel.select(0.1):
                style, state, since = key.data
                s = key.fileobj
                if state == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        self._closed(key)
                        continue
                    key.data[1], key.data[2] = "open", time.monotonic()
                    with self.lock:
                        self.open[style] += 1
                        self.opened[style] += 1
                    if self.first[style]:
                        try:
                            s.send(self.first[style])
                        except OSError:
                            self._closed(key)
                            continue
                    self.sel.modify(s, selectors.EVENT_READ, key.data)
                    continue
                try:
                    got = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if not got:
                    self._closed(key)
            now = time.monotonic()
            if now - last_sample >= 1:
                last_sample = now
                with self.lock:
                    self.held_samples.append(sum(self.open.values()))

    def oldest_open(self, style):
        """Age of the oldest connection of the style the program still keeps."""
        now = time.monotonic()
        ages = [now - k.data[2] for k in list(self.sel.get_map().values())
                if k.data[0] == style and k.data[1] == "open"]
        return max(ages) if ages else 0.0

    def stop(self):
        """Stops reopening and closes every connection; returns the ages of
        the still open silent and partial ones at that moment."""
        self.stopping = True
        self.thread.join(10)
        ages = {s: self.oldest_open(s) for s in ("silent", "partial")}
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()
        return ages


class Prober:
    """Valid handshakes for the program's torrent, one after the other from
    its own address: answered when the program's handshake comes back."""

    def __init__(self, port, info_hash, total, spacing):
        self.port = port
        self.info_hash = info_hash
        self.total = total
        self.spacing = spacing
        self.answers = []   # seconds to the answer, None when none came
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _one(self, n):
        t0 = time.monotonic()
        s = socket.socket()
        s.settimeout(10)  # about what a client gives a handshake
        try:
            s.bind((e.PROBE_IP, 0))
            s.connect(("127.0.0.1", self.port))
            s.sendall(handshake(self.info_hash, b"-PR0001-probe%07d" % n))
            got = b""
            while len(got) < 68:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            if len(got) >= 68 and got[:20] == PSTR and got[28:48] == self.info_hash:
                return time.monotonic() - t0
            return None
        except OSError:
            return None
        finally:
            s.close()

    def _run(self):
        for n in range(self.total):
            t0 = time.monotonic()
            self.answers.append(self._one(n))
            if self.answers[-1] is None:
                log("probe %d: no answer in %.1f s" % (n, time.monotonic() - t0))
            time.sleep(max(0.0, self.spacing - (time.monotonic() - t0)))

    def wait(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()


def case_flood(run):
    count = int(os.environ.get("VORLIK_FLOOD_COUNT", "500"))
    hold = float(os.environ.get("VORLIK_FLOOD_SECONDS", "60"))
    raise_fd_limit(3 * count + 512)
    plan, prog = seeding_program(run, "flood.bin", 8 * 1024 * KIB, 64 * KIB)
    prog.start()
    pid = prog.proc.pid
    info_hash = bytes.fromhex(plan.info_hash)
    server = wineserver_of(run)
    log("vorlik.exe may open %d files, its wineserver %d" % (fd_limit_of(pid), fd_limit_of(server)))
    check(fd_limit_of(server) >= 3 * count + 512,
          "the wineserver may open %d files: start it with a higher ulimit -n" % fd_limit_of(server))
    e.poll("the program settles", 10, lambda: sockets_of(server) > 0)
    time.sleep(2)
    before = sockets_of(server)
    log("the program holds %d sockets before the flood (%d in its own process)" % (before, sockets_of(pid)))

    flood = Flood(prog.port, count, b"\x5a" * 20)
    flood.start()
    # The list of partial handshakes fills first.
    e.poll("the flood is up", 30, lambda: sum(flood.open.values()) >= 2 * count)
    log("flood up after %.1f s: %s open" % (time.monotonic() - flood.started, flood.open))
    prober = Prober(prog.port, info_hash, 40, (hold - 15) / 40)
    prober.start()

    leech_dir = os.path.join(run.work, "leech")
    os.makedirs(leech_dir)
    leecher = run.peer(e.LEECH_IP, plugins=False)
    leecher.watch_connections()
    h = leecher.add(plan.raw, leech_dir)
    h.connect_peer(("127.0.0.1", prog.port))
    t_leech = time.monotonic()
    leech_done = None
    peak_sockets = 0
    window_took = None
    while time.monotonic() - flood.started < hold:
        if not prog.running():
            raise Failure("vorlik.exe ended during the flood (exit %s)" % prog.proc.returncode)
        peak_sockets = max(peak_sockets, sockets_of(server))
        st = leecher.status()
        if leech_done is None:
            if st.is_seeding:
                leech_done = time.monotonic() - t_leech
                log("the leecher completed %.1f s after it started, during the flood" % leech_done)
            elif not leecher.peers():
                h.connect_peer(("127.0.0.1", prog.port))
        if window_took is None and time.monotonic() - flood.started > hold / 2:
            window_took = wait_window(prog)
            log("the window answered in %.1f s during the flood" % window_took)
        time.sleep(0.2)
    check(prober.wait(30), "the probes did not end")
    ages = flood.stop()
    flood_seconds = time.monotonic() - flood.started
    if leech_done is None:
        st = leecher.status()
        raise Failure("the leecher did not complete during the flood: %d of %d bytes, peers %s, alerts %s" %
                      (st.total_wanted_done, st.total_wanted, leecher.peers(), leecher.alerts[-10:]))
    leecher.close()
    check(e.files_match(plan, leech_dir), "the leecher's file differs from the seed's")

    answered = [a for a in prober.answers if a is not None]
    log("flood of %d s: connections made %s, failed connects %d" % (flood_seconds, flood.opened, flood.failed_connects))
    log("flood connections held open at once: peak %d, median %d" %
        (max(flood.held_samples), statistics.median(flood.held_samples)))
    for style in Flood.STYLES:
        kept = flood.kept[style]
        if kept:
            log("%s: %d closed by the program, kept %.2f s median, %.2f s at most; oldest still open %.1f s" %
                (style, len(kept), statistics.median(kept), max(kept), ages.get(style, 0.0)))
    log("valid handshakes answered during the flood: %d of %d (%.1f s median, %.1f s at most)" %
        (len(answered), len(prober.answers), statistics.median(answered) if answered else -1,
         max(answered) if answered else -1))
    log("the program's sockets: %d before, %d at the peak" % (before, peak_sockets))

    check(len(answered) >= 0.9 * len(prober.answers),
          "only %d of %d valid handshakes were answered" % (len(answered), len(prober.answers)))
    for style in ("silent", "partial"):
        kept = flood.kept[style]
        check(kept, "the program closed no %s connection" % style)
        longest = max(max(kept), ages[style])
        check(longest <= BOUND_CHECKED, "a %s connection was kept %.1f s" % (style, longest))

    # Back to what it held before.
    t0 = time.monotonic()
    e.poll("the program's sockets fall back", 60, lambda: sockets_of(server) <= before + 2, interval=0.5)
    log("the program holds %d sockets %.1f s after the flood" % (sockets_of(server), time.monotonic() - t0))
    log("vorlik.exe peak memory %d KiB" % peak_memory_kib(pid))
    rc, _, _ = prog.close()
    check(rc == 0, "vorlik.exe exited with %s" % rc)


# --- slots -----------------------------------------------------------------------------


def case_slots(run):
    plan, prog = seeding_program(run, "slots.bin", 4 * 1024 * KIB, 64 * KIB)
    set_keys(os.path.join(prog.sys, "Setting.dat"), {("Lan", "SlotTorrent"): "40", ("Lan", "MaxPeer"): "100"})
    prog.start()
    pid = prog.proc.pid

    leechers = []
    for ip in LEECHER_IPS:
        p = run.peer(ip, plugins=False)
        d = os.path.join(run.work, "leech-" + ip)
        os.makedirs(d)
        p.add(plan.raw, d)
        p.data = d
        leechers.append(p)
    t0 = time.monotonic()
    for p in leechers:
        p.handle.connect_peer(("127.0.0.1", prog.port))
    connected = {}    # ip -> seconds to its connection with us
    unchoked = {}     # ip -> seconds to its first payload byte from us
    done = {}
    window_took = None

    def look():
        if not prog.running():
            raise Failure("vorlik.exe ended while the leechers downloaded")
        now = time.monotonic() - t0
        for p in leechers:
            if p.ip in done:
                continue
            st = p.status()
            info = p.handle.get_peer_info()
            if info and p.ip not in connected:
                connected[p.ip] = now
            if not info and p.ip not in connected:
                p.handle.connect_peer(("127.0.0.1", prog.port))
            if p.ip not in unchoked and (st.total_payload_download > 0 or
                                         any(not q.flags & lt.peer_info.remote_choked for q in info)):
                unchoked[p.ip] = now
            if st.is_seeding:
                done[p.ip] = now
        return len(done) == len(leechers)

    try:
        while not look():
            if window_took is None and len(unchoked) >= len(leechers) // 2:
                window_took = wait_window(prog)
                log("the window answered in %.1f s while %d leechers downloaded" % (window_took, len(leechers)))
            if time.monotonic() - t0 > 150:
                raise Failure("not every leecher completed in 150 s")
            time.sleep(0.1)
    except Failure:
        for p in leechers:
            if p.ip not in done:
                st = p.status()
                log("  %s: %d of %d, connected %s, unchoked %s" % (p.ip, st.total_wanted_done, st.total_wanted,
                                                                  connected.get(p.ip), unchoked.get(p.ip)))
        raise
    waits = sorted(unchoked[ip] - connected.get(ip, 0.0) for ip in unchoked)
    log("%d leechers: connected within %.1f s, unchoked %.1f s after their connection at most (median %.1f)" %
        (len(leechers), max(connected.values()), waits[-1], statistics.median(waits)))
    log("completion after %.1f s median, %.1f s first, %.1f s last" %
        (statistics.median(done.values()), min(done.values()), max(done.values())))
    log("vorlik.exe peak memory %d KiB" % peak_memory_kib(pid))
    for p in leechers:
        p.close()
    for p in leechers:
        check(e.files_match(plan, p.data), "leecher %s: file differs from the seed's" % p.ip)
    # One choker run every 11 s: every leecher is unchoked at once (the
    # slots are free) or by the next run.
    check(waits[-1] <= 15, "a leecher waited %.1f s for its slot" % waits[-1])
    check(window_took is not None, "the window was not asked")
    rc, _, _ = prog.close()
    check(rc == 0, "vorlik.exe exited with %s" % rc)


CASES = {"flood": case_flood, "slots": case_slots}

if __name__ == "__main__":
    sys.exit(e.main(CASES))
