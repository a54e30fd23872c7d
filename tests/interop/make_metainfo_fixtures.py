#!/usr/bin/python3
"""Makes .torrent files with mktorrent and libtorrent and writes libtorrent's
reading of each into reference.txt, for Interop.MetainfoMatchesLibtorrent.

usage: make_metainfo_fixtures.py <output folder>
"""
import os
import shutil
import subprocess
import sys

import libtorrent as lt

ANNOUNCE = "http://127.0.0.1:1/announce"


def content(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes((i * seed + i // 251) & 0xFF for i in range(size)))


def mktorrent(out, target, log2_piece, *extra):
    subprocess.run(["mktorrent", "-a", ANNOUNCE, "-l", str(log2_piece), "-o", out, *extra, target],
                   check=True, timeout=60, stdout=subprocess.DEVNULL)


def lt_create(out, target, piece_length, private=False, web_seed=None):
    fs = lt.file_storage()
    lt.add_files(fs, target)
    ct = lt.create_torrent(fs, piece_length, flags=lt.create_torrent.v1_only)
    ct.add_tracker(ANNOUNCE)
    ct.add_tracker("udp://127.0.0.1:2/announce", 1)
    if private:
        ct.set_priv(True)
    if web_seed:
        ct.add_url_seed(web_seed)
    ct.set_comment("Проверка")
    lt.set_piece_hashes(ct, os.path.dirname(target))
    with open(out, "wb") as f:
        f.write(lt.bencode(ct.generate()))


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    src = os.path.join(out, "src")
    single = os.path.join(src, "Пример файла.bin")
    folder = os.path.join(src, "Папка с файлами")
    content(single, 100000, 7)
    content(os.path.join(folder, "первый.txt"), 50000, 3)
    content(os.path.join(folder, "вложенная", "второй.dat"), 70001, 5)
    content(os.path.join(folder, "вложенная", "глубже", "третий"), 16384, 11)
    content(os.path.join(folder, "zz.bin"), 1, 13)

    torrents = {
        "mk_single.torrent": lambda p: mktorrent(p, single, 15),
        "mk_multi.torrent": lambda p: mktorrent(p, folder, 16, "-p", "-c", "комментарий"),
        "lt_single.torrent": lambda p: lt_create(p, single, 16384, web_seed="http://127.0.0.1:3/seed/"),
        "lt_multi.torrent": lambda p: lt_create(p, folder, 32768, private=True),
        "lt_multi_16k.torrent": lambda p: lt_create(p, folder, 16384),
    }
    lines = []
    for name, make in torrents.items():
        path = os.path.join(out, name)
        make(path)
        ti = lt.torrent_info(path)
        fs = ti.files()
        lines.append("\t".join(["T", name, str(ti.info_hashes().v1), str(ti.num_pieces()), str(ti.piece_length()),
                                str(ti.total_size()), str(fs.num_files()), "1" if ti.priv() else "0", ti.name()]))
        for t in ti.trackers():
            lines.append("\t".join(["R", name, str(t.tier), t.url]))
        for i in range(fs.num_files()):
            lines.append("\t".join(["F", name, str(i), str(fs.file_size(i)),
                                    fs.file_path(i).replace(os.sep, "/")]))
    with open(os.path.join(out, "reference.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
