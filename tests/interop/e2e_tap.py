"""A relay between the program and a peer that reads the BitTorrent stream
of both directions as it passes: the program connects to the tap's address,
the tap connects on to the peer from that same address and forwards every
byte unchanged. It records, per connection and direction, the time of every
message with its id, the (piece, begin) of requests and blocks, the
extended messages whole, and when each side closed.

Only plain (unencrypted) streams can be read; the peer behind it must prefer
them (Transmission's "encryption" 0 does when the program's handshake is
plain)."""
import socket
import struct
import threading
import time

MSG_NAMES = {0: "choke", 1: "unchoke", 2: "interested", 3: "not interested", 4: "have", 5: "bitfield",
             6: "request", 7: "piece", 8: "cancel", 20: "extended"}


class Stream:
    """One direction of one connection: 'out' is program -> peer."""

    def __init__(self, direction):
        self.direction = direction
        self.buf = bytearray()
        self.handshake = None
        self.messages = []   # (time, id, detail): detail is (piece, begin[, length]) or the payload
        self.closed = None
        self.bytes = 0

    def feed(self, data, now):
        self.bytes += len(data)
        self.buf += data
        if self.handshake is None:
            if len(self.buf) < 68:
                return
            self.handshake = bytes(self.buf[:68])
            del self.buf[:68]
        pos = 0
        n = len(self.buf)
        while n - pos >= 4:
            length = struct.unpack_from(">I", self.buf, pos)[0]
            if length == 0:
                self.messages.append((now, None, None))
                pos += 4
                continue
            if n - pos < 4 + length:
                break
            mid = self.buf[pos + 4]
            body = self.buf[pos + 5:pos + 4 + length]
            if mid in (6, 8) and len(body) == 12:
                detail = struct.unpack(">III", bytes(body))
            elif mid == 7 and len(body) >= 8:
                detail = struct.unpack_from(">II", body) + (len(body) - 8,)
            elif mid == 4 and len(body) == 4:
                detail = struct.unpack(">I", bytes(body))
            elif mid in (20,):
                detail = bytes(body)
            else:
                detail = None
            self.messages.append((now, mid, detail))
            pos += 4 + length
        del self.buf[:pos]

    def of(self, mid):
        return [(t, d) for t, m, d in self.messages if m == mid]


class TapConn:
    def __init__(self, addr):
        self.addr = addr
        self.opened = time.monotonic()
        self.out = Stream("out")   # what the program sends
        self.back = Stream("back")  # what the peer sends
        self.lock = threading.Lock()


class WireTap:
    """Listens on (ip, free port); forwards each connection to target."""

    def __init__(self, ip, target):
        self.ip = ip
        self.target = target
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((ip, 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        self.stopping = False
        self.sockets = []
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping:
            try:
                s, addr = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                peer = socket.create_connection(self.target, timeout=5, source_address=(self.ip, 0))
            except OSError:
                s.close()
                continue
            for x in (s, peer):
                x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                x.settimeout(None)
            c = TapConn(addr)
            with self.lock:
                self.conns.append(c)
                self.sockets += [s, peer]
            for src, dst, stream in ((s, peer, c.out), (peer, s, c.back)):
                t = threading.Thread(target=self._pump, args=(src, dst, stream, c), daemon=True)
                self.threads.append(t)
                t.start()

    def _pump(self, src, dst, stream, conn):
        try:
            while True:
                data = src.recv(262144)
                if not data:
                    break
                with conn.lock:
                    stream.feed(data, time.monotonic())
                dst.sendall(data)
        except OSError:
            pass
        with conn.lock:
            stream.closed = time.monotonic()
        for x in (src, dst):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def snapshot(self):
        with self.lock:
            return list(self.conns)

    def close(self):
        self.stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for x in self.sockets:
                try:
                    x.close()
                except OSError:
                    pass
        for t in self.threads:
            t.join(5)
