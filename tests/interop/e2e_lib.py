"""Pieces of the end-to-end runs: the real vorlik.exe under Wine with Debian's
opentracker, python3-libtorrent and transmission-daemon peers, all on
loopback addresses.

Everything started here is stopped by the Run object's close(); every wait
is a poll with a deadline.
"""
import base64
import fcntl
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import zlib

import libtorrent as lt

# Loopback addresses of the peers: the program listens on 127.0.0.1.
SEED_IP = "127.0.0.2"
SEED2_IP = "127.0.0.3"
LEECH_IP = "127.0.0.4"
PROBE_IP = "127.0.0.5"
# Another loopback address of the program's own (it listens on every address).
ALIAS_IP = "127.0.0.9"
TRACKER_IP = "127.0.0.1"

STATE_NAMES = {0: "adding", 1: "downloading", 2: "seeding", 3: "paused", 4: "stopped", 5: "error"}


class Failure(Exception):
    pass


def log(*args):
    print("[%8.2f]" % (time.monotonic() - _T0), *args, flush=True)


_T0 = time.monotonic()


def poll(what, timeout, check, interval=0.2):
    """Calls check() until it returns a true value, at most timeout seconds."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out after %.0f s: %s" % (timeout, what))
        time.sleep(interval)


_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "vorlik-e2e-ports")
_held_ports = {}  # port -> the open lock file that holds it for this process
_ports_mutex = threading.Lock()


def _hold_port(port):
    """Holds port for this process until it ends: a port handed out once is
    never handed out again to a program of this run or of a run beside it,
    even before the program it is for opens it."""
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    f = open(os.path.join(_PORT_LOCKS, str(port)), "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _held_ports[port] = f
    return True


def free_port(udp_too=False):
    """A port that is free on every address (the program listens on all),
    for UDP too when asked (opentracker serves both on one port). It lies
    below the host's ephemeral ports: one of those can go to any outgoing
    connection of a test beside this one before the process it is for opens
    it (the program then asks for another port and never listens). The
    tests inside Wine pick theirs below 26000."""
    with _ports_mutex:
        for _ in range(200):
            port = random.randrange(26000, 32000)
            if port in _held_ports or not _bindable(port, udp_too) or not _hold_port(port):
                continue
            return port
    raise Failure("no free port")


def _bindable(port, udp_too):
    kinds = [socket.SOCK_STREAM] + ([socket.SOCK_DGRAM] if udp_too else [])
    for kind in kinds:
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def win_path(path):
    """A host path in the program's form (Wine's Z: drive)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# --- data and torrents ---------------------------------------------------------


def make_bytes(seed, n):
    return random.Random(seed).randbytes(n)


class TorrentPlan:
    """A torrent made by libtorrent from generated data.

    files: list of (relative path, size); one entry and multi=False gives a
    single-file torrent."""

    def __init__(self, name, files, piece_length, tracker_url, multi, seed=1):
        self.name = name
        self.files = files
        self.piece_length = piece_length
        self.multi = multi
        self.seed = seed
        self.contents = [make_bytes("%s/%d/%s" % (name, seed, path), size) for path, size in files]
        self.blob = b"".join(self.contents)
        self.total = len(self.blob)
        self.piece_count = (self.total + piece_length - 1) // piece_length
        self.tracker_url = tracker_url
        self.raw = None
        self.info_hash = None

    def write_data(self, folder):
        """The files below folder as libtorrent and the program lay them out."""
        for (path, _), data in zip(self.files, self.contents):
            full = os.path.join(folder, self.rel_path(path))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)

    def rel_path(self, path):
        return os.path.join(self.name, path) if self.multi else path

    def create(self, folder):
        """Writes the data below folder and returns the .torrent bytes."""
        self.write_data(folder)
        fs = lt.file_storage()
        for path, size in self.files:
            fs.add_file(self.rel_path(path), size)
        ct = lt.create_torrent(fs, self.piece_length, flags=lt.create_torrent.v1_only)
        ct.add_tracker(self.tracker_url)
        ct.set_creator("e2e")
        lt.set_piece_hashes(ct, folder)
        entry = ct.generate()
        files = entry[b"info"].get(b"files", [])
        if any(b"attr" in f for f in files):
            raise Failure("libtorrent added pad files")
        self.raw = lt.bencode(entry)
        self.info_hash = hashlib.sha1(lt.bencode(entry[b"info"])).hexdigest()
        return self.raw

    def create_with_transmission(self, folder):
        """The same, with transmission-create (multi-file plans only; it
        lists the files in name order, so the plan must list them so too)."""
        if not self.multi:
            raise Failure("transmission-create makes multi-file torrents here")
        self.write_data(folder)
        out = os.path.join(folder, self.name + ".tr.torrent")
        subprocess.run(["transmission-create", "-o", out, "-t", self.tracker_url, "-s",
                        str(self.piece_length // 1024), os.path.join(folder, self.name)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                       check=True, timeout=120)
        with open(out, "rb") as f:
            self.raw = f.read()
        os.remove(out)
        info = lt.bdecode(self.raw)[b"info"]
        listed = [("/".join(p.decode() for p in f[b"path"]), f[b"length"]) for f in info[b"files"]]
        if listed != list(self.files) or info[b"piece length"] != self.piece_length:
            raise Failure("transmission-create listed %s in pieces of %d" % (listed, info[b"piece length"]))
        self.info_hash = hashlib.sha1(lt.bencode(info)).hexdigest()
        return self.raw

    def without_trackers(self):
        """The torrent (same info hash) with no tracker in it."""
        d = lt.bdecode(self.raw)
        d.pop(b"announce", None)
        d.pop(b"announce-list", None)
        return lt.bencode(d)

    def piece(self, n):
        return self.blob[n * self.piece_length:(n + 1) * self.piece_length]

    def piece_size(self, n):
        return len(self.piece(n))

    def file_span(self, index):
        """(first byte, end byte) of file index in the torrent."""
        start = sum(size for _, size in self.files[:index])
        return start, start + self.files[index][1]

    def pieces_of_file(self, index):
        start, end = self.file_span(index)
        if end == start:
            return range(0)
        return range(start // self.piece_length, (end - 1) // self.piece_length + 1)

    def wanted_pieces(self, skipped):
        wanted = set()
        for i in range(len(self.files)):
            if i not in skipped:
                wanted.update(self.pieces_of_file(i))
        return wanted


# --- opentracker ------------------------------------------------------------------


class Tracker:
    def __init__(self, workdir):
        self.port = free_port(udp_too=True)
        self.url = "http://%s:%d/announce" % (TRACKER_IP, self.port)
        self.folder = tempfile.mkdtemp(prefix="vorlik-e2e-ot-", dir=workdir)
        self.proc = None

    def start(self, info_hashes):
        os.chmod(self.folder, 0o755)  # opentracker reads it as nobody
        wl = os.path.join(self.folder, "whitelist")
        with open(wl, "w") as f:
            f.write("".join(h + "\n" for h in info_hashes))
        os.chmod(wl, 0o644)
        self.proc = subprocess.Popen(
            ["opentracker", "-i", TRACKER_IP, "-p", str(self.port), "-P", str(self.port), "-d", self.folder,
             "-u", "nobody", "-w", "/whitelist"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        poll("opentracker answers", 20, lambda: self.scrape(info_hashes[0]) is not None or self._dead())

    def _dead(self):
        if self.proc.poll() is not None:
            raise Failure("opentracker ended with %s" % self.proc.returncode)
        return False

    def scrape(self, info_hash):
        """{'complete', 'incomplete', 'downloaded'} of the torrent, None on error."""
        try:
            c = http.client.HTTPConnection(TRACKER_IP, self.port, timeout=3)
            c.request("GET", "/scrape?info_hash=" + urllib.parse.quote_from_bytes(bytes.fromhex(info_hash)))
            body = c.getresponse().read()
            c.close()
        except OSError:
            return None
        d = lt.bdecode(body)
        if not isinstance(d, dict) or b"files" not in d:
            return None
        for v in d[b"files"].values():
            return {k.decode(): v[k] for k in v}
        return {"complete": 0, "incomplete": 0, "downloaded": 0}

    def announce(self, info_hash, ip, port, left, event="started"):
        """An announce sent from ip, so that the tracker lists ip:port."""
        q = ("info_hash=" + urllib.parse.quote_from_bytes(bytes.fromhex(info_hash)) +
             "&peer_id=-PY0001-" + hashlib.sha1(("%s%d" % (ip, port)).encode()).hexdigest()[:12] +
             "&port=%d&uploaded=0&downloaded=0&left=%d&event=%s&compact=1" % (port, left, event))
        c = http.client.HTTPConnection(TRACKER_IP, self.port, timeout=5, source_address=(ip, 0))
        c.request("GET", "/announce?" + q)
        body = c.getresponse().read()
        c.close()
        return lt.bdecode(body)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        shutil.rmtree(self.folder, ignore_errors=True)


class ScriptedTracker:
    """An HTTP tracker of our own on TRACKER_IP whose replies the test writes:
    answer(info_hash hex, announced port, client address) gives the peers as
    a list of (ip, port), in reply order. Compact replies; every announce is
    kept in self.announces as (info_hash, port, event, client address)."""

    def __init__(self, answer):
        import http.server
        import threading
        self.answer = answer
        self.announces = []
        self.lock = threading.Lock()
        tracker = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = urllib.parse.parse_qs(url.query, encoding="latin-1")
                raw = query.get("info_hash", [""])[0].encode("latin-1")
                info_hash = raw.hex()
                try:
                    port = int(query.get("port", ["0"])[0])
                except ValueError:
                    port = 0
                event = query.get("event", [""])[0]
                with tracker.lock:
                    tracker.announces.append((info_hash, port, event, self.client_address[0]))
                peers = tracker.answer(info_hash, port, self.client_address[0])
                if peers is None:
                    body = b"d14:failure reason12:not servinge"
                else:
                    packed = b"".join(socket.inet_aton(ip) + struct.pack(">H", p) for ip, p in peers)
                    body = b"d8:intervali1800e5:peers%d:%se" % (len(packed), packed)
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                import sys
                err = sys.exc_info()[1]
                if not isinstance(err, ConnectionError):  # a client gone before the reply is no fault
                    log("scripted tracker: request from %s failed: %r" % (client_address, err))

        self.server = Server((TRACKER_IP, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://%s:%d/announce" % (TRACKER_IP, self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def announced(self, info_hash):
        with self.lock:
            return [a for a in self.announces if a[0] == info_hash]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ListenPortClaim:
    """A bare peer connected from ALIAS_IP to a libtorrent peer, whose
    extension handshake names the program's listen port as its own: the
    libtorrent peer then lists ALIAS_IP and that port, an address of the
    program itself, in the peer exchange it sends to the program."""

    def __init__(self, to_ip, to_port, info_hash, port):
        import threading
        self.sock = socket.create_connection((to_ip, to_port), timeout=10, source_address=(ALIAS_IP, 0))
        ext = b"d1:md6:ut_pexi1ee1:pi%de1:v5:claime" % port
        self.sock.sendall(b"\x13BitTorrent protocol" + b"\0\0\0\0\0\x10\0\0" + bytes.fromhex(info_hash) +
                          b"-CL0001-" + os.urandom(6).hex().encode() +
                          struct.pack(">IBB", len(ext) + 2, 20, 0) + ext)
        self.stopping = False
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        self.sock.settimeout(0.5)
        while not self.stopping:
            try:
                if not self.sock.recv(65536):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stopping = True
        self.sock.close()
        self.thread.join(5)


def closed_port(ip):
    """A port on ip that refuses connections: bound for a moment, then let go."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((ip, 0))
        return s.getsockname()[1]
    finally:
        s.close()


def self_connections(port, established=True):
    """TCP connections between loopback addresses in which one end is the
    program's listen port, as (state, local, remote) of /proc/net/tcp: in
    these runs only the program itself connects to that port from a loopback
    address (the test's peers use other ports). established=False: in any
    state, those closed lately (TIME_WAIT) too."""
    def loopback(end):
        return end.split(":")[0].endswith("7F")
    mine = "%04X" % port
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if len(fields) < 4 or (established and fields[3] != "01"):
                continue
            local, remote = fields[1], fields[2]
            if not (loopback(local) and loopback(remote)):
                continue
            if local.endswith(":" + mine) or remote.endswith(":" + mine):
                found.append((fields[3], local, remote))
    return found


# --- libtorrent peers ----------------------------------------------------------------


class LtPeer:
    """A libtorrent session bound to one loopback address. plugins=False
    leaves out its default extensions (peer exchange among them): such a
    peer learns and tells no one about other peers."""

    def __init__(self, ip, upload_limit=0, download_limit=0, plugins=True):
        self.ip = ip
        self.ses = lt.session({
            "listen_interfaces": "%s:0" % ip,
            "outgoing_interfaces": ip,
            "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
            "enable_outgoing_utp": False, "enable_incoming_utp": False,
            "allow_multiple_connections_per_ip": True,
            "ignore_limits_on_local_network": False,
            "upload_rate_limit": upload_limit,
            "download_rate_limit": download_limit,
            "stop_tracker_timeout": 2,
            # Every torrent active: the session's queue would hold some back.
            "active_downloads": -1, "active_seeds": -1, "active_limit": -1, "active_checking": -1,
            "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.tracker_notification,
        }, 1 if plugins else 0)
        self.handle = None
        self.alerts = []
        self.met = set()  # (ip, port) of every connection the session made or took

    def watch_connections(self):
        """Records every peer connection in self.met from the alerts, also
        one that opens and closes between two looks at the peer list."""
        self.ses.apply_settings({"alert_mask": lt.alert.category_t.error_notification
                                 | lt.alert.category_t.tracker_notification
                                 | lt.alert.category_t.connect_notification})

    @property
    def port(self):
        return self.ses.listen_port()

    def add(self, raw, save_path, seed_mode=False, file_priorities=None):
        params = {"ti": lt.torrent_info(lt.bdecode(raw)), "save_path": save_path}
        if file_priorities is not None:
            params["file_priorities"] = file_priorities
        self.handle = self.ses.add_torrent(params)
        return self.handle

    def pump(self):
        for a in self.ses.pop_alerts():
            if isinstance(a, (lt.peer_connect_alert, lt.peer_disconnected_alert)):
                self.met.add((a.endpoint[0], a.endpoint[1]))
                continue
            self.alerts.append("%s: %s" % (a.what(), a.message()))

    def status(self):
        self.pump()
        return self.handle.status()

    def wait_seeding(self, timeout=30):
        # Started too: an auto-managed torrent stays paused a moment after its
        # check, and libtorrent refuses connections for it then.
        def seeding():
            st = self.status()
            return st.is_seeding and not st.flags & lt.torrent_flags.paused
        poll("libtorrent on %s seeds" % self.ip, timeout, seeding)

    def wait_announced(self, tracker, info_hash, timeout=20):
        def listed():
            self.pump()
            s = tracker.scrape(info_hash)
            return s and s["complete"] + s["incomplete"] >= 1
        poll("libtorrent on %s announced" % self.ip, timeout, listed)

    def set_limits(self, upload=0, download=0):
        self.ses.apply_settings({"upload_rate_limit": upload, "download_rate_limit": download})

    def peers(self):
        return [(p.ip[0], p.ip[1], p.total_download, p.total_upload) for p in self.handle.get_peer_info()]

    def close(self):
        if self.ses is None:
            return
        if self.handle is not None:
            try:
                self.ses.remove_torrent(self.handle)
            except RuntimeError:
                pass
            self.handle = None
        self.pump()
        self.ses = None


# --- Transmission peers ---------------------------------------------------------------


class TrPeer:
    """A transmission-daemon bound to one loopback address, with its own
    configuration folder below workdir and its RPC on a free port of
    127.0.0.1. Plain TCP only: no DHT, LPD, uTP or port mapping."""

    def __init__(self, workdir, ip, name, download_limit_kib=0, deep_log=False):
        self.ip = ip
        self.name = name
        self.folder = tempfile.mkdtemp(prefix="vorlik-e2e-tr-%s-" % name, dir=workdir)
        self.config = os.path.join(self.folder, "config")
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.config)
        os.makedirs(self.data)
        self.rpc_port = free_port()
        self.port = free_port()
        self.download_limit_kib = download_limit_kib
        self.deep_log = deep_log  # its debug messages too, on stderr
        self.proc = None
        self.session_id = ""
        self.log_path = os.path.join(self.folder, "daemon.log")

    def start(self, timeout=30):
        settings = {
            "bind-address-ipv4": self.ip, "bind-address-ipv6": "::1",
            "rpc-bind-address": "127.0.0.1", "rpc-port": self.rpc_port,
            "rpc-authentication-required": False, "rpc-whitelist-enabled": False,
            "rpc-host-whitelist-enabled": False,
            "peer-port": self.port, "peer-port-random-on-start": False, "port-forwarding-enabled": False,
            "dht-enabled": False, "lpd-enabled": False, "utp-enabled": False, "pex-enabled": True,
            "encryption": 0,  # plain handshakes preferred, encrypted ones tolerated
            "download-dir": self.data, "incomplete-dir-enabled": False, "watch-dir-enabled": False,
            "start-added-torrents": True, "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False,
            "speed-limit-up-enabled": False, "alt-speed-enabled": False,
            "speed-limit-down-enabled": self.download_limit_kib > 0,
            "speed-limit-down": self.download_limit_kib or 100,
            "message-level": 2,
        }
        with open(os.path.join(self.config, "settings.json"), "w") as f:
            json.dump(settings, f)
        self.log_file = open(self.log_path, "wb")
        env = dict(os.environ)
        env.pop("TR_DEBUG_FD", None)
        if self.deep_log:
            env["TR_DEBUG_FD"] = "2"
        self.proc = subprocess.Popen(["transmission-daemon", "-f", "-g", self.config],
                                     stdin=subprocess.DEVNULL, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=env)

        def answers():
            if self.proc.poll() is not None:
                raise Failure("transmission-daemon %s ended with %s" % (self.name, self.proc.returncode))
            try:
                self.rpc("session-get")
                return True
            except (OSError, Failure):
                return False
        poll("transmission-daemon %s answers its RPC" % self.name, timeout, answers, interval=0.2)

    def rpc(self, method, **arguments):
        body = json.dumps({"method": method, "arguments": arguments}).encode()
        for _ in range(2):
            c = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=10)
            try:
                c.request("POST", "/transmission/rpc", body,
                          {"X-Transmission-Session-Id": self.session_id, "Content-Type": "application/json"})
                r = c.getresponse()
                data = r.read()
                if r.status == 409:  # the first call learns the session id
                    self.session_id = r.getheader("X-Transmission-Session-Id", "")
                    continue
                if r.status != 200:
                    raise Failure("transmission RPC %s: HTTP %d" % (method, r.status))
                reply = json.loads(data)
                if reply.get("result") != "success":
                    raise Failure("transmission RPC %s: %s" % (method, reply.get("result")))
                return reply.get("arguments", {})
            finally:
                c.close()
        raise Failure("transmission RPC %s: no session id" % method)

    def add(self, raw, download_dir=None):
        args = {"metainfo": base64.b64encode(raw).decode(), "download-dir": download_dir or self.data}
        out = self.rpc("torrent-add", **args)
        added = out.get("torrent-added") or out.get("torrent-duplicate")
        if not added:
            raise Failure("transmission %s did not add the torrent: %s" % (self.name, out))
        self.torrent_id = added["id"]
        return self.torrent_id

    FIELDS = ["percentDone", "status", "error", "errorString", "haveValid", "peers", "downloadedEver",
              "uploadedEver"]

    def info(self, fields=None):
        out = self.rpc("torrent-get", ids=[self.torrent_id], fields=fields or self.FIELDS)
        torrents = out.get("torrents", [])
        if not torrents:
            raise Failure("transmission %s lost its torrent" % self.name)
        return torrents[0]

    def peers(self):
        return self.info()["peers"]

    def wait_seeding(self, timeout=60):
        # status 6: seeding (4 downloading, 2 checking)
        def done():
            i = self.info()
            if i.get("error"):
                raise Failure("transmission %s: %s" % (self.name, i.get("errorString")))
            return i["percentDone"] >= 1.0 and i["status"] == 6
        poll("transmission %s seeds" % self.name, timeout, done, interval=0.3)

    def log_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return []

    def log_tail(self, n=30):
        return self.log_lines()[-n:]

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self.proc = None
        if getattr(self, "log_file", None):
            self.log_file.close()
            self.log_file = None


# --- the program ------------------------------------------------------------------


class Display:
    """An X display for Wine: the one we have, or a private Xvfb."""

    def __init__(self):
        self.proc = None
        if os.environ.get("DISPLAY"):
            return
        # Xvfb picks a free display itself and writes its number to the pipe.
        rfd, wfd = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(wfd,),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(wfd)
        with os.fdopen(rfd) as r:
            n = r.readline().strip()
        if not n.isdigit():
            raise Failure("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + n

    def close(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait(5)


class Program:
    """One copy of vorlik.exe in its own folder, started and stopped here."""

    def __init__(self, run, folder):
        self.run = run
        self.folder = folder
        os.makedirs(os.path.join(folder, "Vorlik", "SysFiles"), exist_ok=True)
        self.exe = os.path.join(folder, "vorlik.exe")
        # A copy, not a hard link: under Wine, programs started from links
        # to one file can be named by another link's path, and a second
        # start then does not find its running copy.
        shutil.copyfile(run.vorlik_exe, self.exe)
        self.sys = os.path.join(folder, "Vorlik", "SysFiles")
        self.save_root = os.path.join(folder, "Vorlik", "TorrentFiles")
        self.port = free_port()
        self.proc = None
        self.out = None
        self.starts = 0
        self.jobs = 0
        self.rusage = None

    # Jobs for the Windows half (tests/win32/E2EPrep_test.cpp).
    def job(self, kind, timeout=90, test="Interop.E2EPrep", **values):
        self.jobs += 1
        job = os.path.join(self.folder, "job-%d-%s.txt" % (self.jobs, kind))
        result = job.replace(".txt", ".out")
        values.update({"job": kind, "exe": win_path(self.exe), "out": win_path(result)})
        with open(job, "w", encoding="utf-8") as f:
            f.write("".join("%s=%s\n" % kv for kv in values.items()))
        env = dict(os.environ, VORLIK_E2E_JOB=job)
        # A Wine process now and then fails to start under a full parallel
        # load (no output at all): two more tries then.
        for attempt in range(3):
            with open(job.replace(".txt", ".log"), "wb") as logf:
                p = subprocess.Popen([self.run.emulator, self.run.tests_exe, "--gtest_filter=" + test],
                                     env=env, stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT,
                                     cwd=self.folder, start_new_session=True)
                try:
                    rc = p.wait(timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
                    raise Failure("job %s did not finish in %d s" % (kind, timeout))
            if rc == 0 or "[==========]" in open(job.replace(".txt", ".log"), errors="replace").read():
                break
            log("job %s: the test binary did not start (exit %s), again" % (kind, rc))
        out = {}
        lines = []
        if os.path.exists(result):
            with open(result, encoding="utf-8", errors="replace") as f:
                for line in f.read().splitlines():
                    k, _, v = line.partition("=")
                    lines.append((k, v))
                    out.setdefault(k, v)
        text = open(job.replace(".txt", ".log"), encoding="utf-8", errors="replace").read()
        if rc != 0 or "[  PASSED  ] 1 test" not in text:
            raise Failure("job %s failed (exit %s):\n%s" % (kind, rc, text[-3000:]))
        return out, lines

    def prep(self, plan, torrent_path, skipped=()):
        return self.prep_many([(plan, torrent_path, skipped)])

    def prep_many(self, torrents, **settings):
        """Lists (plan, torrent path, skipped files) in this order, all
        downloading; settings go to the job as they are (max_load...)."""
        os.makedirs(self.save_root, exist_ok=True)
        values = dict(settings, port=self.port)
        for n, (plan, torrent_path, skipped) in enumerate(torrents):
            if plan.multi:
                save = os.path.join(self.save_root, plan.name)
            else:
                save = os.path.join(self.save_root, plan.files[0][0])
            suffix = "" if n == 0 else str(n)
            values["torrent" + suffix] = win_path(torrent_path)
            values["save" + suffix] = win_path(save)
            values["skip" + suffix] = ",".join(str(i) for i in skipped)
        out, _ = self.job("prep", **values)
        for n, (plan, _, _) in enumerate(torrents):
            key = "info_hash" + ("" if n == 0 else str(n))
            if out.get(key, "").lower() != plan.info_hash:
                raise Failure("prep listed %r, not %s" % (out.get(key), plan.info_hash))
        return out

    def start(self, timeout=60, args=()):
        """Starts the program and waits until it listens on its port."""
        for attempt in range(3):
            self._launch(args)
            try:
                self.wait_listening(timeout)
                return
            except Failure:
                # Again only when Wine did not get it going at all (it
                # happens under a full parallel load).
                if attempt == 2 or self.proc.poll() is None:
                    raise
                log("vorlik.exe ended at start with %s (%s), again" %
                    (self.proc.returncode, open(self.out.name, "rb").read()[-300:]))
                self.out.close()
                time.sleep(1)

    def _launch(self, args=()):
        self.starts += 1
        self.out = open(os.path.join(self.folder, "wine-%d.log" % self.starts), "wb")
        self.proc = subprocess.Popen([self.run.emulator, self.exe] + list(args), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT, cwd=self.folder)
        log("started vorlik.exe (pid %d, port %d)" % (self.proc.pid, self.port))

    def hand_over(self, args, timeout=60):
        """A second start of the same copy with args: it hands them to the
        running one and ends; returns its exit code."""
        self.starts += 1
        with open(os.path.join(self.folder, "wine-%d.log" % self.starts), "wb") as out:
            p = subprocess.Popen([self.run.emulator, self.exe] + list(args), stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, cwd=self.folder)
            try:
                return p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
                raise Failure("the second start of vorlik.exe did not end in %d s" % timeout)

    def listening(self):
        s = socket.socket()
        s.settimeout(1)
        # Closed with a reset: no TIME_WAIT left behind on the program's port.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            s.connect(("127.0.0.1", self.port))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def wait_listening(self, timeout=60):
        def up():
            if self.proc.poll() is not None:
                raise Failure("vorlik.exe ended at start with %s" % self.proc.returncode)
            return self.listening()
        poll("vorlik.exe listens on %d" % self.port, timeout, up, interval=0.3)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def lists(self):
        """(torrent rows, log lines) of the running program."""
        _, lines = self.job("log", timeout=60)
        return [v for k, v in lines if k == "torrent"], [v for k, v in lines if k == "log"]

    def close(self, timeout=60):
        """WM_CLOSE to the main window; returns (exit code, torrent rows, log lines)."""
        out, lines = self.job("close", timeout=timeout + 30, wait_ms=timeout * 1000)
        rows = [v for k, v in lines if k == "torrent"]
        logs = [v for k, v in lines if k == "log"]
        rc = self._reap(30)
        if rc is None:
            raise Failure("vorlik.exe still runs after its main window closed")
        self.proc = None
        self.out.close()
        return rc, rows, logs

    def _reap(self, timeout):
        """Waits for the process with wait4, keeping its resource use in
        self.rusage; the exit code, or None at the time-out."""
        end = time.monotonic() + timeout
        while True:
            if self.proc.returncode is not None:
                return self.proc.returncode
            try:
                pid, status, usage = os.wait4(self.proc.pid, os.WNOHANG)
            except ChildProcessError:
                return self.proc.wait()
            if pid:
                self.rusage = usage
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return self.proc.returncode
            if time.monotonic() > end:
                return None
            time.sleep(0.05)

    def kill(self):
        """kill -9 of the Wine process of vorlik.exe."""
        pid = self.proc.pid
        try:
            cmd = open("/proc/%d/cmdline" % pid, "rb").read()
        except OSError:
            cmd = b""
        if b"vorlik.exe" not in cmd:
            raise Failure("pid %d is not vorlik.exe: %r" % (pid, cmd))
        os.kill(pid, signal.SIGKILL)
        self._reap(30)
        self.proc = None
        self.out.close()
        # The Windows side is gone once the port is free again.
        poll("the killed program's port is free", 30, lambda: not self.listening())

    def stop_hard(self):
        if self.running():
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(30)
            except OSError:
                pass
        self.proc = None


# --- the program's files ---------------------------------------------------------------


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.d = data
        self.p = pos
        self.end = len(data) if end is None else end

    def take(self, n):
        if n < 0 or self.p + n > self.end:
            raise Failure("field beyond the record at %d" % self.p)
        v = self.d[self.p:self.p + n]
        self.p += n
        return v

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i64(self):
        return struct.unpack("<q", self.take(8))[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u8(self):
        return self.take(1)[0]

    def string(self):
        return self.take(self.i32()).decode("utf-8", "replace")


def read_torrent_info(path):
    """The torrent list file as a dict: header values and 'torrents'."""
    data = open(path, "rb").read()
    if len(data) < 56 or zlib.crc32(data[:-4]) != struct.unpack("<I", data[-4:])[0]:
        raise Failure("%s is not intact (%d bytes)" % (path, len(data)))
    r = Reader(data, 0, len(data) - 4)
    r.take(22)
    out = {"version": r.u16(), "down_limit": r.i32(), "up_limit": r.i32(), "all_down": r.i64(), "all_up": r.i64()}
    count = r.i32()
    out["torrents"] = []
    for _ in range(count):
        start = r.p
        length = r.i32()
        crc = r.u32()
        end = start + length
        if zlib.crc32(data[start + 8:end]) != crc:
            raise Failure("record at %d fails its CRC" % start)
        rec = Reader(data, r.p, end)
        t = {"torrent_file": rec.string(), "info_hash": rec.string(), "name": rec.string(), "label": rec.string(),
             "save_path": rec.string()}
        if rec.i32() != 40:
            raise Failure("statistics length is not 40")
        stats = rec.take(40)
        t["downloaded"], t["uploaded"], t["down_limit"], t["up_limit"], t["wasted"], t["eta"], t["ratio"] = \
            struct.unpack("<qqiiqif", stats)
        t["have_bits"] = rec.take(rec.i32() + 1)
        t["piece_count"] = rec.i32()
        t["have_bytes"] = rec.i64()
        t["state"] = rec.u8()
        t["added"] = rec.i32()
        t["active_seconds"] = rec.i32()
        t["progress"] = rec.u16()
        t["wanted_bytes"] = rec.i64()
        t["total_length"] = rec.i64()
        t["flags"] = rec.u8()
        rec.take(31)
        t["priorities"] = list(rec.take(rec.i32()))
        t["wanted_pieces"] = rec.i32()
        t["wanted_pieces_have"] = rec.i32()
        t["single_file_name"] = rec.string()
        t["saved_pieces"] = []
        n = rec.i32()
        if n > 0:
            rec.i32()
            for _ in range(n):
                index, size, last = rec.i32(), rec.i32(), rec.i32()
                t["saved_pieces"].append((index, size, rec.take(last + 1)))
        t["saved_peers"] = []
        n = rec.i32()
        if n > 0:
            rec.i32()
            for _ in range(n):
                ip, port, idlen = struct.unpack("<iHH", rec.take(8))
                peer_id = rec.take(52)[:idlen]
                t["saved_peers"].append((socket.inet_ntoa(struct.pack("<i", ip)), port, peer_id))
        out["torrents"].append(t)
        r.p = end
    return out


def have_pieces(bits, count):
    return {n for n in range(count) if n // 8 < len(bits) - 1 and bits[n // 8] >> (n % 8) & 1}


def read_piece_file(path, info_hash):
    """The records of a piece-state file: list of (piece, begin, end, data)."""
    data = open(path, "rb").read()
    if len(data) < 34 or data[:4] != b"vkt:" or data[4:24] != bytes.fromhex(info_hash) or data[24:34] != bytes(10):
        raise Failure("%s has a bad header" % path)
    out = []
    pos = 34
    while pos < len(data):
        head = data[pos:pos + 36]
        if len(head) < 36:
            raise Failure("%s ends inside a record header at %d" % (path, pos))
        piece, begin, end = struct.unpack("<iii", head[:12])
        data_crc = struct.unpack("<I", head[20:24])[0]
        head_crc = struct.unpack("<I", head[32:36])[0]
        if zlib.crc32(head[:32]) != head_crc or end <= begin:
            raise Failure("%s: bad record header at %d" % (path, pos))
        if head[12:20] != bytes(8) or head[24:32] != bytes(8):
            raise Failure("%s: record at %d has non-zero reserved bytes" % (path, pos))
        body = data[pos + 36:pos + 36 + end - begin]
        if len(body) != end - begin or zlib.crc32(body) != data_crc:
            raise Failure("%s: record (%d, %d, %d) has bad data" % (path, piece, begin, end))
        out.append((piece, begin, end, body))
        pos += 36 + end - begin
    return out


# --- one run ---------------------------------------------------------------------------


class Run:
    """The paths of the build and the processes of one case; close() ends them."""

    def __init__(self, args):
        self.emulator = os.path.abspath(args.emulator)
        self.vorlik_exe = os.path.abspath(args.exe)
        self.tests_exe = os.path.abspath(args.tests)
        self.work = os.path.join(os.path.abspath(args.work), args.case)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.display = Display()
        self.tracker = None
        self.peers = []
        self.programs = []
        self.closers = []
        self.problems = []

    def expect(self, cond, what):
        """A check whose failure is reported at the end; the case goes on."""
        if not cond:
            log("FAILED (going on):", what)
            self.problems.append(what)

    def start_tracker(self, info_hashes):
        self.tracker.start(info_hashes)

    def new_tracker(self):
        self.tracker = Tracker(self.work)
        return self.tracker

    def peer(self, ip, **kw):
        p = LtPeer(ip, **kw)
        self.peers.append(p)
        return p

    def transmission(self, ip, name, **kw):
        p = TrPeer(self.work, ip, name, **kw)
        self.closers.append(p.close)
        p.start()
        return p

    def program(self, name="vorlik"):
        p = Program(self, os.path.join(self.work, name))
        self.programs.append(p)
        return p

    def close(self):
        for p in self.programs:
            p.stop_hard()
        for p in self.peers:
            try:
                p.close()
            except Exception as e:  # keep on closing the rest
                log("closing a libtorrent session:", e)
        for c in self.closers:
            try:
                c()
            except Exception as e:
                log("closing:", e)
        if self.tracker:
            self.tracker.stop()
        self.display.close()


def files_match(plan, folder, skipped=()):
    """True when every wanted file below folder holds the expected bytes."""
    for i, ((path, size), data) in enumerate(zip(plan.files, plan.contents)):
        if i in skipped:
            continue
        full = os.path.join(folder, plan.rel_path(path))
        try:
            if os.path.getsize(full) != size:
                return False
            with open(full, "rb") as f:
                if f.read() != data:
                    return False
        except OSError:
            return False
    return True


def mismatching_pieces(plan, folder, skipped=()):
    """Pieces of the wanted files whose bytes on disk differ (for messages)."""
    blob = bytearray(plan.total)
    for i, ((path, size), _) in enumerate(zip(plan.files, plan.contents)):
        start, _ = plan.file_span(i)
        if i in skipped:
            blob[start:start + size] = plan.contents[i]
            continue
        try:
            with open(os.path.join(folder, plan.rel_path(path)), "rb") as f:
                got = f.read(size)
        except OSError:
            got = b""
        blob[start:start + len(got)] = got
    wanted = plan.wanted_pieces(skipped)
    return sorted(n for n in wanted if bytes(blob[n * plan.piece_length:(n + 1) * plan.piece_length]) != plan.piece(n))


def main(cases, argv=None):
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(cases))
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--tests", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args(argv)

    def on_term(signum, frame):
        raise Failure("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, on_term)
    run = Run(args)
    try:
        cases[args.case](run)
        if run.problems:
            raise Failure("; ".join(run.problems))
    except Failure as e:
        log("FAILED:", e)
        return 1
    except Exception:
        import traceback
        traceback.print_exc()
        log("FAILED with an exception")
        return 1
    finally:
        run.close()
    # A passing case leaves nothing behind; a failing one keeps its folder to read.
    shutil.rmtree(run.work, ignore_errors=True)
    log("PASS", args.case)
    return 0
