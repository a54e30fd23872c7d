"""A scripted BitTorrent seeder for the end-to-end runs: handshake, a full
bitfield, unchoke, and blocks served from the real data. It can corrupt one
block, leave chosen requests unanswered, and pace its answers; it records
every connection it accepts, what it served and the pieces the other side
announced (bitfield and have messages)."""
import hashlib
import queue
import socket
import struct
import threading
import time

BLOCK = 16384
PSTR = b"\x13BitTorrent protocol"


class Conn:
    def __init__(self, addr):
        self.addr = addr
        self.opened = time.monotonic()
        self.handshaken = False
        self.requests = 0
        self.served = []          # (piece, begin) in the order sent
        self.haves = set()        # pieces the other side announced
        self.corrupt_sent = None  # monotonic time the bad block went out
        self.closed = None        # monotonic time the other side closed
        self.error = None
        self.done = False


class ScriptedSeeder:
    """corrupt: (piece, begin) of a block sent with its bytes flipped.
    interval: seconds between two blocks sent. hold: a function (piece,
    begin) -> True for requests to leave unanswered, asked when the request's
    turn to be answered comes."""

    def __init__(self, plan, ip, corrupt=None, interval=0.0, hold=None):
        self.plan = plan
        self.ip = ip
        self.corrupt = corrupt
        self.interval = interval
        self.hold = hold
        self.held = []
        self.peer_id = b"-PY0001-" + hashlib.sha1(ip.encode()).hexdigest()[:12].encode()
        self.info_hash = bytes.fromhex(plan.info_hash)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((ip, 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        self.stopping = False
        self.threads = []
        self.accepting = threading.Thread(target=self._accept, daemon=True)
        self.accepting.start()

    def _accept(self):
        while not self.stopping:
            try:
                s, addr = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c = Conn(addr)
            with self.lock:
                self.conns.append(c)
            t = threading.Thread(target=self._serve, args=(s, c), daemon=True)
            self.threads.append(t)
            t.start()

    def _recv(self, s, n):
        buf = b""
        while len(buf) < n:
            if self.stopping:
                raise EOFError
            try:
                part = s.recv(n - len(buf))
            except socket.timeout:
                continue
            if not part:
                raise EOFError
            buf += part
        return buf

    def _bitfield(self):
        n = self.plan.piece_count
        bits = bytearray((n + 7) // 8)
        for i in range(n):
            bits[i // 8] |= 0x80 >> (i % 8)
        return bytes(bits)

    def _serve(self, s, c):
        s.settimeout(0.2)
        try:
            head = self._recv(s, 68)
            if head[:20] != PSTR or head[28:48] != self.info_hash:
                c.error = "bad handshake %r" % head[:48]
                return
            s.sendall(PSTR + bytes(8) + self.info_hash + self.peer_id)
            c.handshaken = True
            bf = self._bitfield()
            s.sendall(struct.pack(">IB", 1 + len(bf), 5) + bf)
            s.sendall(struct.pack(">IB", 1, 1))  # unchoke
            # Requests are answered by a thread of their own, so that what
            # the other side sends is read at once whatever the pace.
            requests = queue.Queue()
            sender = threading.Thread(target=self._send_loop, args=(s, c, requests), daemon=True)
            sender.start()
            while True:
                length = struct.unpack(">I", self._recv(s, 4))[0]
                if length == 0:
                    continue  # keep-alive
                if length > 1 << 20:
                    c.error = "message of %d bytes" % length
                    return
                msg = self._recv(s, length)
                if msg[0] == 4 and length == 5:
                    c.haves.add(struct.unpack(">I", msg[1:])[0])
                elif msg[0] == 5:
                    c.haves.update(i for i in range(self.plan.piece_count)
                                   if i // 8 < len(msg) - 1 and msg[1 + i // 8] & (0x80 >> (i % 8)))
                elif msg[0] == 6 and length == 13:
                    index, begin, size = struct.unpack(">III", msg[1:])
                    piece = self.plan.piece(index)
                    if begin + size > len(piece) or size > BLOCK:
                        c.error = "bad request %d %d %d" % (index, begin, size)
                        return
                    c.requests += 1
                    requests.put((index, begin, size))
        except (EOFError, ConnectionError):
            c.closed = time.monotonic()
        except OSError as e:
            c.error = str(e)
            c.closed = time.monotonic()
        finally:
            c.done = True
            s.close()

    def _send_loop(self, s, c, requests):
        while not self.stopping and not c.done:
            try:
                index, begin, size = requests.get(timeout=0.1)
            except queue.Empty:
                continue
            # Decided when its turn comes, so that what was asked before
            # it has gone out.
            if self.hold and self.hold(index, begin):
                with self.lock:
                    self.held.append((index, begin))
                continue
            try:
                self._answer(s, c, index, begin, size)
            except OSError:
                return

    def _answer(self, s, c, index, begin, size):
        data = self.plan.piece(index)[begin:begin + size]
        bad = self.corrupt == (index, begin)
        if bad:
            data = bytes(b ^ 0x5A for b in data)
        s.sendall(struct.pack(">IBII", 9 + size, 7, index, begin) + data)
        with self.lock:
            c.served.append((index, begin))
        if bad and c.corrupt_sent is None:
            c.corrupt_sent = time.monotonic()
        if self.interval:
            time.sleep(self.interval)

    def snapshot(self, source=None):
        """The connections, only those from the address source when given."""
        with self.lock:
            return [c for c in self.conns if source is None or c.addr[0] == source]

    def served_count(self):
        with self.lock:
            return sum(len(c.served) for c in self.conns)

    def close(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        self.accepting.join(2)
        for t in self.threads:
            t.join(2)


def probe_handshake(ip, port, info_hash, timeout=10):
    """Connects from ip to port and sends a handshake. Returns 'answered'
    when a handshake for info_hash came back, 'closed' when the other side
    closed the connection without one, 'silent' at the time-out."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((ip, 0))
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(PSTR + bytes(8) + bytes.fromhex(info_hash) + b"-PY0001-probeprobe00")
        buf = b""
        end = time.monotonic() + timeout
        while len(buf) < 68 and time.monotonic() < end:
            try:
                part = s.recv(68 - len(buf))
            except socket.timeout:
                break
            if not part:
                return "closed"
            buf += part
        if len(buf) >= 48 and buf[:20] == PSTR and buf[28:48] == bytes.fromhex(info_hash):
            return "answered"
        return "silent" if not buf else "garbage"
    except ConnectionError:
        return "closed"
    finally:
        s.close()
