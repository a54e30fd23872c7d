#!/usr/bin/python3
"""Loads the torrents our creator made in libtorrent, compares them with the
manifest the creator test wrote, and lets libtorrent verify the data."""
import hashlib
import json
import os
import sys
import time

import libtorrent as lt

WAIT_SECONDS = 60


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def check_metadata(ti, m):
    if ti.name() != m["name"]:
        fail(f"{m['torrent']}: name {ti.name()!r}, expected {m['name']!r}")
    if ti.piece_length() != m["piece_length"]:
        fail(f"{m['torrent']}: piece length {ti.piece_length()}, expected {m['piece_length']}")
    if bool(ti.priv()) != bool(m["private"]):
        fail(f"{m['torrent']}: private {ti.priv()}, expected {m['private']}")
    if ti.comment() != m["comment"]:
        fail(f"{m['torrent']}: comment {ti.comment()!r}, expected {m['comment']!r}")
    if ti.creator() != m["creator"]:
        fail(f"{m['torrent']}: creator {ti.creator()!r}, expected {m['creator']!r}")
    fs = ti.files()
    got = [(fs.file_path(i).replace(os.sep, "/"), fs.file_size(i)) for i in range(fs.num_files())]
    want = [(p, n) for p, n in m["files"]]
    if got != want:
        fail(f"{m['torrent']}: files {got}, expected {want}")
    total = sum(n for _, n in want)
    if ti.total_size() != total:
        fail(f"{m['torrent']}: total size {ti.total_size()}, expected {total}")
    if ti.num_pieces() != (total + m["piece_length"] - 1) // m["piece_length"]:
        fail(f"{m['torrent']}: {ti.num_pieces()} pieces for {total} bytes")
    tiers = {}
    for t in ti.trackers():
        tiers.setdefault(t.tier, []).append(t.url)
    # libtorrent shuffles the URLs within a tier, as clients should.
    got_tiers = [sorted(tiers[k]) for k in sorted(tiers)]
    if got_tiers != [sorted(t) for t in m["trackers"]]:
        fail(f"{m['torrent']}: trackers {got_tiers}, expected {m['trackers']}")


def check_pieces_by_hand(ti, save_path, m):
    fs = ti.files()
    data = bytearray()
    for i in range(fs.num_files()):
        with open(os.path.join(save_path, fs.file_path(i)), "rb") as f:
            data += f.read()
    pl = ti.piece_length()
    for i in range(ti.num_pieces()):
        digest = hashlib.sha1(data[i * pl:(i + 1) * pl]).digest()
        if digest != ti.hash_for_piece(i):
            fail(f"{m['torrent']}: piece {i} does not match the data")


def check_with_session(ses, ti, save_path, m):
    atp = lt.add_torrent_params()
    atp.ti = ti
    atp.save_path = save_path
    h = ses.add_torrent(atp)
    h.force_recheck()
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        st = h.status()
        if st.errc.value() != 0:
            fail(f"{m['torrent']}: libtorrent error {st.errc.message()}")
        if st.state == lt.torrent_status.seeding and st.progress >= 1.0 and st.num_pieces == ti.num_pieces():
            ses.remove_torrent(h)
            return
        time.sleep(0.05)
    st = h.status()
    fail(f"{m['torrent']}: not verified within {WAIT_SECONDS} s (state {st.state}, {st.num_pieces}/{ti.num_pieces()} pieces)")


def main():
    out = sys.argv[1]
    with open(os.path.join(out, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    if len(manifest) < 2:
        fail("the manifest lists fewer than two torrents")
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": 0,
    })
    for m in manifest:
        ti = lt.torrent_info(os.path.join(out, m["torrent"]))
        save_path = os.path.join(out, m["save_path"])
        check_metadata(ti, m)
        check_pieces_by_hand(ti, save_path, m)
        check_with_session(ses, ti, save_path, m)
        print(f"ok: {m['torrent']}: {ti.num_files()} files, {ti.num_pieces()} pieces of {ti.piece_length()}, "
              f"info hash {ti.info_hashes().v1}")
    print(f"{len(manifest)} passed, 0 failed")


if __name__ == "__main__":
    main()
