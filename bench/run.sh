#!/bin/sh
# Runs the benchmarks of a Release build and prints the figures side by side
# with sha1sum, md5sum and crc32 on the same data. Usage: bench/run.sh BUILD_DIR [DATA_MIB]
set -e
BUILD=${1:?usage: run.sh BUILD_DIR [DATA_MIB]}
MIB=${2:-512}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vorlik-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

echo "=== .torrent creator and reader ($MIB MiB of data, page cache warm)"
"$BUILD/bench_torrent" "$WORK" "$MIB"

# sha1sum over the same files, best of three, for comparison with the creator.
best=""
for run in 1 2 3; do
  t0=$(date +%s%N)
  sha1sum "$WORK"/data/*.bin >/dev/null
  t1=$(date +%s%N)
  ns=$((t1 - t0))
  if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
done
bytes=$(cat "$WORK"/data/*.bin | wc -c)
awk -v b="$bytes" -v ns="$best" -v mib="$MIB" 'BEGIN {
  printf "sha1sum   %6d MiB in 4 files:                  %8.3f s  %8.1f MB/s of data hashed\n",
         mib, ns / 1e9, b / (ns / 1e9) / 1e6 }'

# Hash View's three digests at once beside sha1sum, md5sum and crc32.
/usr/bin/python3 "$(dirname "$0")/hashview_bench.py" "$BUILD" "$WORK" "${HASHVIEW_MIB:-1024}"

echo "=== views: the once-a-second refresh of every detail page (100,000 pieces, 10,000 files, 200 peers)"
"$BUILD/bench_views" "${VIEWS_SECONDS:-30}"

# The same refresh on the real main window under Wine (needs the win64 build).
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$ROOT/build/win64/bench_views_win.exe" ]; then
  XVFB_PID=""
  if [ -z "${DISPLAY:-}" ]; then
    dfile="$WORK/xvfb-display"
    : >"$dfile"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
    XVFB_PID=$!
    i=0; while [ ! -s "$dfile" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    DISPLAY=":$(head -n 1 "$dfile")"; export DISPLAY
  fi
  "$ROOT/build/win64/wine-run.sh" "$ROOT/build/win64/bench_views_win.exe" "${VIEWS_SECONDS:-30}" ||
    echo "views bench under Wine failed"
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
else
  echo "views bench under Wine skipped: make win64 first (bench/win32/bench_views_win.cpp)"
fi

# Hash check and creation beside python3-libtorrent, sha1sum, libgcrypt alone,
# mktorrent and transmission-create on the same files.
/usr/bin/python3 "$ROOT/bench/heavy_bench.py" --native "$BUILD" --win64 "$ROOT/build/win64" \
  --mib "${HEAVY_MIB:-1024}" || echo "heavy bench failed"

# Download and seeding on loopback: the real program and the engine (under
# Wine and natively) next to python3-libtorrent and aria2c (needs the win64
# build too).
if [ -f "$ROOT/build/win64/vorlik.exe" ] && [ -f "$ROOT/build/win64/bench_engine.exe" ]; then
  /usr/bin/python3 "$ROOT/bench/download_bench.py" --win64 "$ROOT/build/win64" --native "$BUILD" \
    --mib "${DOWNLOAD_MIB:-1024}" --runs "${BENCH_RUNS:-2}" || echo "transfer bench failed"
else
  echo "transfer bench skipped: make win64 first (bench/download_bench.py)"
fi
