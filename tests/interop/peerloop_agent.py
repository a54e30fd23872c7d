#!/usr/bin/python3
"""The outside world of the peer loopback tests: python3-libtorrent sessions,
raw listeners and dialers, and a scripted hostile peer, all on 127.0.0.x.

Usage: peerloop_agent.py WORKDIR COMMAND...

Runs COMMAND (our test binary) with VORLIK_PEERLOOP_DIR (WORKDIR) and
VORLIK_PEERLOOP_CTL (the port of a line-based control server on 127.0.0.1)
in its environment, and does what the test asks over that connection until
the test ends. One request per line, words separated by spaces; the reply is
one line: "ok" followed by key=value words (values percent-encoded), or
"err" and a text. Every wait is bounded; the exit code is the test's.

Commands:
  make NAME SIZE PIECE        data file and v1 .torrent (no trackers);
                              -> hash, torrent, data, pieces
  copy NAME DIR               copies the data file of NAME into DIR
  session SID IP              a libtorrent session listening on IP -> port
  add SID NAME seed|leech [DOWN]  adds the torrent and waits until it is
                              checked and started (a seed: seeding), with a
                              download limit in B/s
  connect SID NAME IP PORT    connect_peer
  status SID NAME             -> down, up (payload totals), pdown, pup (the
                              same over the open connections), peers, seeding
  peers SID NAME              -> n, and peerK=ip:port|client|pex(0/1)|outgoing
  alerts SID                  -> text: the session's latest alerts
  listen LID IP NAME          raw listener answering with a handshake -> port
  listener LID                -> accepts, closed (by the other side), first (hex)
  dial SRCIP PORT NAME [KIND] raw connect with a handshake -> got (hex), closed
  hopen CASE PORT NAME        hostile peer: connect, handshake, preamble
  hsend CASE                  sends the case's bytes (never blocks long)
  hwait CASE                  rest of the bytes, then the probe -> outcome
"""
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

import libtorrent as lt

WORK = None
TORRENTS = {}   # name -> dict(ti, hash (bytes), data (path), bytes, piece, pieces, size)
SESSIONS = {}   # sid -> (session, ip, {name: handle})
LISTENERS = {}  # lid -> Listener
HOSTILE = {}    # case -> Hostile
HOSTILE_COUNT = [0]  # hostile peers so far: each has a peer id of its own

DEADLINE_TOTAL = 150


def enc(v):
    return urllib.parse.quote(str(v), safe="")


def reply(**kv):
    return "ok" + "".join(" %s=%s" % (k, enc(v)) for k, v in kv.items())


# --- torrents and libtorrent sessions ------------------------------------------


def cmd_make(name, size, piece):
    size, piece = int(size), int(piece)
    folder = os.path.join(WORK, "lt-data", name)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".bin")
    data = random.Random(name).randbytes(size)
    with open(path, "wb") as f:
        f.write(data)
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, piece, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, folder)
    raw = lt.bencode(ct.generate())
    tpath = os.path.join(WORK, name + ".torrent")
    with open(tpath, "wb") as f:
        f.write(raw)
    ti = lt.torrent_info(tpath)
    h = bytes.fromhex(str(ti.info_hashes().v1))
    TORRENTS[name] = dict(ti=ti, hash=h, data=path, folder=folder, bytes=data, piece=piece,
                          pieces=ti.num_pieces(), size=size)
    return reply(hash=h.hex(), torrent=tpath, data=path, pieces=ti.num_pieces())


def cmd_copy(name, folder):
    os.makedirs(folder, exist_ok=True)
    shutil.copy(TORRENTS[name]["data"], os.path.join(folder, name + ".bin"))
    return reply()


def cmd_session(sid, ip):
    ses = lt.session({
        "listen_interfaces": ip + ":0",
        "outgoing_interfaces": ip,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "out_enc_policy": 2,  # plaintext: no refused first attempt
        # Kept for "alerts", which failure messages quote.
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.peer_notification |
        lt.alert.category_t.connect_notification | lt.alert.category_t.status_notification,
    })
    SESSIONS[sid] = (ses, ip, {})
    return reply(port=ses.listen_port())


def cmd_add(sid, name, kind, down_limit="0"):
    ses, _, handles = SESSIONS[sid]
    t = TORRENTS[name]
    if kind == "seed":
        save = t["folder"]
    else:
        save = os.path.join(WORK, "lt-" + sid)
        os.makedirs(save, exist_ok=True)
    h = ses.add_torrent({"ti": t["ti"], "save_path": save})
    if int(down_limit) > 0:
        h.set_download_limit(int(down_limit))  # the torrent's own limit holds for local peers too
    handles[name] = h
    # Ready once checked and started: an auto-managed torrent stays paused a
    # moment after its check, and libtorrent refuses connections for it then.
    deadline = time.time() + 20
    while True:
        st = h.status()
        started = not st.flags & lt.torrent_flags.paused
        if kind == "seed" and st.is_seeding and started:
            break
        if kind != "seed" and started and st.state not in (lt.torrent_status.checking_files,
                                                           lt.torrent_status.checking_resume_data):
            break
        if time.time() > deadline:
            return "err torrent not ready"
        time.sleep(0.02)
    return reply()


def cmd_connect(sid, name, ip, port):
    SESSIONS[sid][2][name].connect_peer((ip, int(port)))
    return reply()


def cmd_status(sid, name):
    h = SESSIONS[sid][2][name]
    st = h.status()
    # The torrent's totals take in its peers' bytes once a second; the
    # connections' own counters (pdown, pup) are exact at any moment.
    infos = h.get_peer_info()
    return reply(down=st.total_payload_download, up=st.total_payload_upload, peers=st.num_peers,
                 seeding=int(st.is_seeding), done=st.total_done,
                 pdown=sum(p.total_download for p in infos), pup=sum(p.total_upload for p in infos))


def cmd_alerts(sid):
    ses = SESSIONS[sid][0]
    lines = [a.message() for a in ses.pop_alerts()][-40:]
    return reply(text=" | ".join(lines))


def client_text(c):
    if isinstance(c, bytes):
        return c.decode("utf-8", "replace")
    return str(c)


def cmd_peers(sid, name):
    out = {}
    infos = SESSIONS[sid][2][name].get_peer_info()
    for k, p in enumerate(infos):
        pex = 1 if p.source & lt.peer_info.pex else 0
        outgoing = 1 if p.flags & lt.peer_info.local_connection else 0
        out["peer%d" % k] = "%s:%d|%s|%d|%d" % (p.ip[0], p.ip[1], client_text(p.client), pex, outgoing)
    return reply(n=len(infos), **out)


# --- raw wire helpers ------------------------------------------------------------


def handshake(info_hash, peer_id, ext=True, protocol=b"BitTorrent protocol"):
    reserved = bytearray(8)
    if ext:
        reserved[5] = 0x10
    return bytes([len(protocol)]) + protocol + bytes(reserved) + info_hash + peer_id


def msg(mid, payload=b""):
    return struct.pack(">IB", 1 + len(payload), mid) + payload


def ext_msg(ext_id, payload):
    return msg(20, bytes([ext_id]) + payload)


def request(index, begin, length, mid=6):
    return msg(mid, struct.pack(">iii", index, begin, length))


class Wire:
    """A client socket with a read buffer; every read has a deadline."""

    def __init__(self, sock):
        self.s = sock
        self.buf = b""
        self.eof = False
        self.total = 0  # bytes ever received

    def fill(self, deadline):
        if self.eof:
            return False
        left = deadline - time.time()
        if left <= 0:
            return False
        self.s.settimeout(left)
        try:
            data = self.s.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        self.total += len(data)
        return True

    def take(self, n, deadline):
        while len(self.buf) < n:
            if not self.fill(deadline):
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self, deadline):
        """(id, payload); (None, b'') for a keep-alive; None on EOF or time-out."""
        head = self.take(4, deadline)
        if head is None:
            return None
        (n,) = struct.unpack(">I", head)
        if n == 0:
            return (None, b"")
        body = self.take(n, deadline)
        if body is None:
            return None
        return (body[0], body[1:])

    def wait_eof(self, deadline):
        while not self.eof and time.time() < deadline:
            self.buf = b""
            self.fill(deadline)
        return self.eof

    def send(self, data):
        self.s.settimeout(5)
        self.s.sendall(data)


def connect_from(src_ip, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.bind((src_ip, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", port))
    return s


# --- raw listener ---------------------------------------------------------------------


class Listener:
    """Accepts connections, answers with a handshake for the torrent and keeps
    reading; counts the connections and those the other side closed."""

    def __init__(self, ip, name):
        self.t = TORRENTS[name]
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.srv.bind((ip, 0))
        self.srv.listen(16)
        self.srv.settimeout(0.2)
        self.accepts = 0
        self.closed = 0
        self.first = b""
        self.lock = threading.Lock()
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.accepts += 1
                index = self.accepts
            threading.Thread(target=self.serve, args=(c, index), daemon=True).start()

    def serve(self, c, index):
        w = Wire(c)
        got = w.take(68, time.time() + 5)
        if got is not None:
            w.send(handshake(self.t["hash"], b"-RL0001-%012d" % index))
        end = time.time() + 120
        while not w.eof and not self.stop and time.time() < end:
            w.fill(min(end, time.time() + 0.2))
            with self.lock:
                if index == 1 and len(self.first) < 400:
                    self.first = (got or b"") + w.buf[:400]
        with self.lock:
            if w.eof:
                self.closed += 1
        c.close()


def cmd_listen(lid, ip, name):
    LISTENERS[lid] = Listener(ip, name)
    return reply(port=LISTENERS[lid].srv.getsockname()[1])


def cmd_listener(lid):
    li = LISTENERS[lid]
    with li.lock:
        return reply(accepts=li.accepts, closed=li.closed, first=li.first.hex())


def cmd_dial(src_ip, port, name, kind="plain"):
    """Connects from src_ip with a handshake and reads what comes back for up
    to 3 s or until the other side closes."""
    t = TORRENTS[name]
    s = connect_from(src_ip, int(port))
    w = Wire(s)
    w.send(handshake(t["hash"], b"-DL0001-%012d" % random.randrange(10 ** 12)))
    deadline = time.time() + 3
    while not w.eof and time.time() < deadline:
        w.fill(deadline)
        if kind == "plain" and len(w.buf) >= 68:
            break
        if kind == "ext" and ext_handshake_seen(w.buf):
            break
    s.close()
    return reply(got=w.buf.hex(), closed=int(w.eof))


def ext_handshake_seen(buf):
    """True once buf (our handshake and the messages after it) holds a whole
    extension handshake."""
    at = 68
    while len(buf) >= at + 4:
        (n,) = struct.unpack(">I", buf[at:at + 4])
        if len(buf) < at + 4 + n:
            return False
        if n >= 2 and buf[at + 4] == 20 and buf[at + 5] == 0:
            return True
        at += 4 + n
    return False


# --- the hostile peer -----------------------------------------------------------------

# Per case: whether interest and unchoke come first, the chunks it sends, and
# (for handshake cases) its own first bytes. The test holds the expected
# outcome.


def hostile_cases(t):
    pc = t["pieces"]
    last = t["size"] - (pc - 1) * t["piece"]
    n_bytes = (pc + 7) // 8
    ext = b"d1:md6:ut_pexi1ee1:pi6881e1:v7:hostilee"
    c = {}
    c["length_negative"] = dict(chunks=[b"\xff\xff\xff\xff\x00"])
    c["length_over_limit"] = dict(chunks=[struct.pack(">IB", 262144, 99)])
    # A message that can never be complete: 262143 bytes of body.
    c["bytes_held_over_limit"] = dict(chunks=[struct.pack(">IB", 262143, 99)] + [b"\0" * 65536] * 4 + [b"\0" * 200])
    c["choke_wrong_length"] = dict(chunks=[struct.pack(">IBB", 2, 0, 0)])
    c["have_wrong_length"] = dict(chunks=[struct.pack(">IBiB", 6, 4, 0, 0)])
    c["have_index_out_of_range"] = dict(chunks=[msg(4, struct.pack(">i", pc)) + msg(4, struct.pack(">i", -1))])
    c["bitfield_wrong_size"] = dict(chunks=[msg(5, b"\0" * (n_bytes + 1))])
    spare = bytearray(n_bytes)
    spare[-1] = 0x80 >> (pc % 8) if pc % 8 else 0
    c["bitfield_spare_bit"] = dict(chunks=[msg(5, bytes(spare))])
    full = bytearray(b"\xff" * n_bytes)
    if pc % 8:
        full[-1] = (0xFF00 >> (pc % 8)) & 0xFF
    c["bitfield_every_piece"] = dict(chunks=[msg(5, bytes(full))])
    c["request_while_choked"] = dict(chunks=[request(0, 0, 16384) * 50])
    c["request_index_out_of_range"] = dict(pre=True, chunks=[request(pc, 0, 16384)])
    c["request_offset_past_piece"] = dict(pre=True, chunks=[request(pc - 1, last - 100, 16384)])
    c["request_negative_offset"] = dict(pre=True, chunks=[request(0, -1, 16384)])
    c["request_too_long"] = dict(pre=True, chunks=[request(0, 0, 131073)])
    c["request_zero_length"] = dict(pre=True, chunks=[request(0, 0, 0)])
    c["request_wrong_length_field"] = dict(pre=True, chunks=[struct.pack(">IBiiH", 11, 6, 0, 0, 0)])
    c["piece_unrequested"] = dict(chunks=[msg(7, struct.pack(">ii", 0, 0) + b"\0" * 16384)])
    c["piece_block_too_long"] = dict(chunks=[msg(7, struct.pack(">ii", 0, 0) + b"\0" * 16385)])
    c["piece_too_short"] = dict(chunks=[msg(7, b"\0\0\0\0")])
    c["cancel_wrong_length"] = dict(chunks=[struct.pack(">IBiiiB", 14, 8, 0, 0, 16384, 0)])
    c["unknown_message"] = dict(chunks=[msg(99, b"\x01" * 9)])
    c["extended_without_ext_id"] = dict(chunks=[msg(20)])
    c["extended_truncated_dictionary"] = dict(chunks=[ext_msg(0, b"d1:md6:ut_pexi1")])
    whole = ext_msg(0, ext)
    c["extended_split_message"] = dict(chunks=[whole[:9], whole[9:]], gap=True)
    c["extended_deep_nesting"] = dict(chunks=[ext_msg(0, b"d" * 3000 + b"1:pi1e")])
    c["extended_unknown_id"] = dict(chunks=[ext_msg(9, b"\xff" * 40)])
    c["pex_malformed"] = dict(chunks=[ext_msg(1, b"d5:added999:abc")])
    c["keepalive_flood"] = dict(chunks=[b"\0\0\0\0" * 20000])
    c["interested_flood"] = dict(chunks=[msg(2) * 14000])
    c["have_flood"] = dict(chunks=[msg(4, struct.pack(">i", 0)) * 30000])
    c["request_flood_while_choked"] = dict(chunks=[request(0, 0, 16384) * 20000])
    # Handshake cases: what the peer sends instead of a good handshake.
    hid = b"-HS0001-000000000000"
    c["handshake_bad_protocol"] = dict(hs=handshake(t["hash"], hid, protocol=b"BitTorrent protocoX"))
    c["handshake_unknown_hash"] = dict(hs=handshake(bytes(20), hid))
    c["handshake_empty_peer_id"] = dict(hs=handshake(t["hash"], bytes(20)))
    c["handshake_not_bittorrent"] = dict(hs=b"GET / HTTP/1.0\r\n\r\n" + b"\0" * 50)
    c["handshake_split"] = dict(hs_split=True)
    # The start of a handshake, and then nothing: dropped after its time.
    c["handshake_stalled"] = dict(hs=handshake(t["hash"], hid)[:30])
    # A thousand bogus addresses by peer exchange: the honest peer that
    # connects afterwards must still get in.
    entries = b"".join(bytes([127, 1, k // 256, k % 256]) + struct.pack(">H", 6881) for k in range(1000))
    c["pex_flood"] = dict(chunks=[ext_msg(1, b"d5:added6000:" + entries + b"e")])
    return c


class Hostile:
    def __init__(self, case, port, name, index):
        self.t = TORRENTS[name]
        self.plan = hostile_cases(self.t)[case]
        self.case = case
        self.peer_id = b"-HS%04d-" % index + b"%012d" % index
        self.s = connect_from("127.0.0.1", port)
        self.w = Wire(self.s)
        self.pending = list(self.plan.get("chunks", []))
        self.unchoked = False
        self.early_piece = False
        self.outcome = None

    def open(self):
        """Handshake and what we send after it; the case's preamble."""
        plan = self.plan
        if "hs" in plan:
            self.w.send(plan["hs"])
            return
        hs = handshake(self.t["hash"], self.peer_id)
        if plan.get("hs_split"):
            self.w.send(hs[:20])
            time.sleep(0.1)  # two reads on the other side
            self.w.send(hs[20:])
        else:
            self.w.send(hs)
        deadline = time.time() + 5
        got = self.w.take(68, deadline)
        if got is None or got[28:48] != self.t["hash"]:
            self.outcome = "refused"
            return
        while not ext_handshake_seen(got + self.w.buf):
            if not self.w.fill(deadline):
                self.outcome = "no extension handshake"
                return
        # Drop what came so far (bitfield, extension handshake).
        self.w.buf = b""
        if plan.get("pre"):
            self.w.send(msg(2))
            if not self.wait_unchoke(time.time() + 5):
                self.outcome = "not unchoked"

    def wait_unchoke(self, deadline):
        while not self.unchoked:
            m = self.w.message(deadline)
            if m is None:
                return False
            if m[0] == 1:
                self.unchoked = True
            elif m[0] == 7:
                self.early_piece = True
        return True

    def send_some(self):
        """Sends as much as the socket takes at once (the other side may not
        be reading)."""
        self.s.setblocking(False)
        try:
            while self.pending:
                chunk = self.pending[0]
                n = self.s.send(chunk)
                if n < len(chunk):
                    self.pending[0] = chunk[n:]
                    break
                self.pending.pop(0)
        except (BlockingIOError, OSError):
            pass
        finally:
            self.s.setblocking(True)

    def finish(self):
        if self.outcome:
            return self.outcome
        deadline = time.time() + 8
        try:
            if "hs" in self.plan:
                # Refused without a word: the other side closes, nothing comes.
                if self.w.wait_eof(deadline):
                    return "refused" if self.w.total == 0 else "closed"
                return "timeout"
            while self.pending:
                self.w.send(self.pending.pop(0))
                if self.pending and self.plan.get("gap"):
                    time.sleep(0.1)  # the rest in a later read of the other side
            # The probe: interest, unchoke, then a block whose bytes we know.
            if not self.unchoked:
                self.w.send(msg(2))
                if not self.wait_unchoke(deadline):
                    return "closed" if self.w.eof else "timeout"
            if self.early_piece:
                return "answered a request while choking"
            size = min(16384, self.t["size"])
            self.w.send(request(0, 0, size))
            while True:
                m = self.w.message(deadline)
                if m is None:
                    return "closed" if self.w.eof else "timeout"
                if m[0] == 7:
                    index, begin = struct.unpack(">ii", m[1][:8])
                    if index == 0 and begin == 0 and m[1][8:] == self.t["bytes"][:size]:
                        return "alive"
                    return "wrong block"
        except OSError:
            return "closed"
        finally:
            self.s.close()


def cmd_hopen(case, port, name):
    HOSTILE_COUNT[0] += 1
    HOSTILE[case] = Hostile(case, int(port), name, HOSTILE_COUNT[0])
    try:
        HOSTILE[case].open()
    except OSError:
        HOSTILE[case].outcome = "closed"
    return reply(peer=HOSTILE[case].peer_id.decode())


def cmd_hsend(case):
    HOSTILE[case].send_some()
    return reply()


def cmd_hwait(case):
    return reply(outcome=HOSTILE.pop(case).finish())


COMMANDS = {
    "make": cmd_make, "copy": cmd_copy, "session": cmd_session, "add": cmd_add, "connect": cmd_connect,
    "status": cmd_status, "peers": cmd_peers, "alerts": cmd_alerts, "listen": cmd_listen, "listener": cmd_listener,
    "dial": cmd_dial, "hopen": cmd_hopen, "hsend": cmd_hsend, "hwait": cmd_hwait,
}


def serve(conn):
    f = conn.makefile("rwb", buffering=0)
    while True:
        line = f.readline()
        if not line:
            return
        words = line.decode().split()
        if not words:
            continue
        try:
            out = COMMANDS[words[0]](*words[1:])
        except Exception as e:  # reported to the test, which fails on it
            out = "err %s: %s" % (type(e).__name__, e)
        f.write((out.replace("\n", " ") + "\n").encode())


def main():
    global WORK
    WORK, command = os.path.abspath(sys.argv[1]), sys.argv[2:]
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ctl.bind(("127.0.0.1", 0))
    ctl.listen(1)
    env = dict(os.environ)
    env.update({"VORLIK_PEERLOOP_DIR": WORK, "VORLIK_PEERLOOP_CTL": str(ctl.getsockname()[1])})
    proc = subprocess.Popen(command, env=env)

    def accept_loop():
        while True:
            try:
                c, _ = ctl.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    try:
        proc.wait(timeout=DEADLINE_TOTAL)
    except subprocess.TimeoutExpired:
        print("the test did not finish in time")
        proc.kill()
        proc.wait()
        return 1
    finally:
        for li in LISTENERS.values():
            li.stop = True
        ctl.close()
        SESSIONS.clear()
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
