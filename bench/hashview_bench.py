#!/usr/bin/python3
"""Hash View's pipeline (CRC-32, MD5 and SHA-1 at once) on a file in the page
cache, beside sha1sum, md5sum and crc32 run one after another on the same
file. One table: wall time, speed, CPU time, peak memory; the digests must
agree. Usage: hashview_bench.py BUILD_DIR WORK_DIR [MIB]"""
import os, subprocess, sys


def run(cmd):
    """Wall seconds, CPU seconds, peak RSS (KiB) and stdout of one program,
    measured by GNU time (a child of Python would count Python's memory)."""
    stats = os.path.join(os.path.dirname(cmd[-1]), "time.txt")
    out = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats] + cmd, check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    with open(stats) as f:
        wall, user, sys_, rss = f.read().split()[-4:]
    return float(wall), float(user) + float(sys_), int(rss), out


def best_of(cmd, n=3):
    runs = [run(cmd) for _ in range(n)]
    return min(runs, key=lambda r: r[0])


def main():
    build, work = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    path = os.path.join(work, "hashview.bin")
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(mib):
            f.write(block[i % 7:] + block[: i % 7])
    with open(path, "rb") as f:  # into the page cache
        while f.read(1 << 24):
            pass
    size = os.path.getsize(path)
    ours = best_of([os.path.join(build, "bench_hashview"), path])
    crc, md5, sha1, _ = ours[3].split()
    tools = [("sha1sum", ["sha1sum", path]), ("md5sum", ["md5sum", path]), ("crc32", ["crc32", path])]
    rows = [("Hash View, all three at once", ours)]
    total = [0.0, 0.0, 0]
    for name, cmd in tools:
        r = best_of(cmd)
        rows.append((name, r))
        total[0] += r[0]
        total[1] += r[1]
        total[2] = max(total[2], r[2])
        digest = r[3].split()[0].upper()
        want = {"sha1sum": sha1, "md5sum": md5, "crc32": crc}[name]
        if digest != want:
            sys.exit("%s says %s, Hash View %s" % (name, digest, want))
    rows.append(("the three tools one after another", (total[0], total[1], total[2], "")))
    print("=== Hash View on %d MiB in the page cache (best of 3)" % mib)
    print("%-36s %9s %10s %9s %10s" % ("", "wall s", "MB/s", "CPU s", "peak MiB"))
    for name, (wall, cpu, rss, _) in rows:
        print("%-36s %9.3f %10.1f %9.3f %10.1f" % (name, wall, size / wall / 1e6, cpu, rss / 1024.0))
    slowest = max(r[1][0] for r in rows[1:4])
    print("goal: all three in no more time than the slowest single tool (%.3f s): %s"
          % (slowest, "met" if ours[0] <= slowest else "not met"))


if __name__ == "__main__":
    main()
