#!/usr/bin/python3
"""Starts or stops Debian's opentracker on 127.0.0.1 for the tracker interop
tests. "start" whitelists one info hash, announces a second client for it
(peer id -PY0001-..., port 7001) and writes "port pid folder" to the state
file; "stop" ends that opentracker by its pid and removes its folder.

usage: opentracker_fixture.py start|stop <state file> [info hash hex]
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


def free_port():
    # A port free for TCP and UDP alike: opentracker serves both on it. Below
    # the ephemeral ports, which an outgoing connection of a test beside this
    # one could take before opentracker opens it; the tests inside Wine pick
    # theirs below 26000.
    for _ in range(200):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        port = random.randrange(26000, 32000)
        try:
            t.bind(("127.0.0.1", port))
        except OSError:
            t.close()
            continue
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", port))
            return port
        except OSError:
            pass
        finally:
            u.close()
            t.close()
    raise SystemExit("no free port")


def start(state, info_hash):
    folder = tempfile.mkdtemp(prefix="vorlik-opentracker-")
    os.chmod(folder, 0o755)  # opentracker reads it as nobody
    with open(os.path.join(folder, "whitelist"), "w") as f:
        f.write(info_hash + "\n")
    os.chmod(os.path.join(folder, "whitelist"), 0o644)
    port = free_port()
    proc = subprocess.Popen(["opentracker", "-i", "127.0.0.1", "-p", str(port), "-P", str(port), "-d", folder,
                             "-u", "nobody", "-w", "/whitelist"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    with open(state, "w") as f:
        f.write("%d %d %s\n" % (port, proc.pid, folder))
    query = ("info_hash=" + urllib.parse.quote_from_bytes(bytes.fromhex(info_hash)) +
             "&peer_id=-PY0001-abcdefghijkl&port=7001&uploaded=0&downloaded=0&left=100&event=started&compact=1")
    deadline = time.time() + 20
    while True:
        try:
            body = urllib.request.urlopen("http://127.0.0.1:%d/announce?%s" % (port, query), timeout=5).read()
            if not body.startswith(b"d"):
                raise SystemExit("unexpected reply: %r" % body)
            # opentracker reads its whitelist in a thread of its own: until it
            # has, the announce is refused and the other client is not listed.
            if b"failure reason" not in body:
                return
            raise OSError("not whitelisted yet")
        except OSError:
            if time.time() > deadline or proc.poll() is not None:
                stop(state)
                raise SystemExit("opentracker did not answer")
            time.sleep(0.1)


def stop(state):
    try:
        with open(state) as f:
            port, pid, folder = f.read().split()
    except (OSError, ValueError):
        return
    try:
        os.kill(int(pid), signal.SIGTERM)
        for _ in range(50):
            os.kill(int(pid), 0)
            time.sleep(0.1)
        os.kill(int(pid), signal.SIGKILL)
    except OSError:
        pass
    shutil.rmtree(folder, ignore_errors=True)
    os.remove(state)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "start":
        start(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "deadbeef000102030405060708090a0b0c0d0eff")
    elif len(sys.argv) >= 3 and sys.argv[1] == "stop":
        stop(sys.argv[2])
    else:
        raise SystemExit(__doc__)
