#!/usr/bin/python3
"""A libtorrent seed on 127.0.0.1 for the peer-wire interop test.

Usage: peerwire_libtorrent.py WORKDIR COMMAND...

Makes a small v1 torrent with known data, seeds it from a libtorrent session
(127.0.0.1 only; no DHT, LSD, UPnP, NAT-PMP, uTP), runs COMMAND (our test
binary) with the session's port and the torrent in its environment, and
connects the session to the listen port the test writes into WORKDIR/port.txt.
Everything is bounded in time; the exit code is the test's.
"""
import os
import shutil
import subprocess
import sys
import time

import libtorrent as lt

PIECE_LENGTH = 16384
TOTAL = 4 * PIECE_LENGTH + 1000  # the last piece is short


def data_byte(i):
    return (i * 7 + 3) & 0xFF


def main():
    work, command = sys.argv[1], sys.argv[2:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    path = os.path.join(work, "payload.bin")
    with open(path, "wb") as f:
        f.write(bytes(data_byte(i) for i in range(TOTAL)))
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, PIECE_LENGTH, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(ct, work)
    ti = lt.torrent_info(ct.generate())
    info_hash = str(ti.info_hashes().v1)

    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_outgoing_utp": False, "enable_incoming_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })
    h = ses.add_torrent({"ti": ti, "save_path": work})
    # Seeding and started: an auto-managed torrent stays paused a moment after
    # its check, and libtorrent refuses connections for it then.
    deadline = time.time() + 30
    while not h.status().is_seeding or h.status().flags & lt.torrent_flags.paused:
        if time.time() > deadline:
            print("libtorrent did not start seeding")
            return 1
        time.sleep(0.05)

    env = dict(os.environ)
    env.update({
        "VORLIK_PEERWIRE_DIR": work,
        "VORLIK_PEERWIRE_PORT": str(ses.listen_port()),
        "VORLIK_PEERWIRE_INFOHASH": info_hash,
        "VORLIK_PEERWIRE_PIECE_LENGTH": str(PIECE_LENGTH),
        "VORLIK_PEERWIRE_TOTAL": str(TOTAL),
    })
    proc = subprocess.Popen(command, env=env)
    port_file = os.path.join(work, "port.txt")
    connected = False
    try:
        deadline = time.time() + 90
        while proc.poll() is None:
            if time.time() > deadline:
                print("the test did not finish in time")
                proc.kill()
                proc.wait()
                return 1
            if not connected and os.path.exists(port_file):
                text = open(port_file).read().strip()
                if text.isdigit():
                    h.connect_peer(("127.0.0.1", int(text)))
                    connected = True
            time.sleep(0.05)
    finally:
        del h
        del ses
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
