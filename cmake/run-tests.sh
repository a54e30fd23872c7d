#!/bin/sh
# Runs every test of the native, fuzz, ThreadSanitizer and win64 builds;
# prints one closing line: passed, failed, and skipped (the tests that ran
# and skipped themselves, and the disabled ones) apart from the passed.
# Usage: run-tests.sh NATIVE_DIR WIN64_DIR FUZZ_DIR [TSAN_DIR]
NATIVE=$1 WIN64=$2 FUZZ=$3 TSAN=${4:-}
JOBS=${JOBS:-$(nproc)}
LOGDIR=build/test-logs
mkdir -p "$LOGDIR"
status=0

run_ctest() { # name dir [extra ctest args]
  name=$1 dir=$2; shift 2
  echo "=== $name tests"
  $CTEST_PREFIX ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 600 "$@" >"$LOGDIR/$name.log" 2>&1
  rc=$?
  # CTest's summary: the count, then the failed tests by name.
  awk '/tests passed, [0-9]+ tests? failed out of/ { print; next }
       /The following tests FAILED:/ { f = 1; print; next }
       f && /^[[:space:]]+[0-9]+ - / { print; next }
       { f = 0 }' "$LOGDIR/$name.log" | head -n 60
  if [ $rc -ne 0 ]; then
    status=1
    grep -q 'tests passed' "$LOGDIR/$name.log" || { echo "$name: ctest exit $rc"; tail -n 60 "$LOGDIR/$name.log"; }
    # The end of each failed test's own output: what it found is there.
    awk 'function flush() { if (head != "") { print head; s = n > 40 ? n - 40 : 0
                                              for (i = s + 1; i <= n; i++) print "    " buf[i] }
                            head = ""; n = 0 }
         /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { flush(); if ($0 ~ /\*\*\*/ && $0 !~ /\*\*\*Skipped/) head = $0; next }
         /^ +Start +[0-9]+: / || /tests passed, / { flush(); next }
         head != "" { buf[++n] = $0 }
         END { flush() }' "$LOGDIR/$name.log" | head -n 400
  fi
}

CTEST_PREFIX=""
run_ctest native "$NATIVE"
run_ctest fuzz "$FUZZ"
if [ -n "$TSAN" ]; then
  # GCC's ThreadSanitizer cannot map its shadow memory on kernels with more
  # address randomisation than it expects; the run goes without it then.
  setarch "$(uname -m)" -R true 2>/dev/null && CTEST_PREFIX="setarch $(uname -m) -R"
  TSAN_OPTIONS="second_deadlock_stack=1" run_ctest tsan "$TSAN"
  CTEST_PREFIX=""
fi

# --- win64 under Wine, with a private prefix, a virtual desktop and Xvfb ---
WINEPREFIX="$PWD/$WIN64/wineprefix"; export WINEPREFIX
# The wineserver holds a descriptor for every socket of the programs it
# serves, and the flood run opens about 2,000: the soft limit goes up to the
# hard one (at most 65536) before the first Wine process starts.
fd_max=$(ulimit -H -n 2>/dev/null || echo 0)
case $fd_max in unlimited) fd_max=65536 ;; ''|*[!0-9]*) fd_max=0 ;; esac
[ "$fd_max" -gt 65536 ] && fd_max=65536
[ "$fd_max" -gt "$(ulimit -n)" ] 2>/dev/null && ulimit -n "$fd_max" 2>/dev/null
export WINEDEBUG=-all LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
XVFB_PID=""
if [ -z "${DISPLAY:-}" ] || [ -n "${CI:-}" ]; then
  # Xvfb picks a free display itself: two runs side by side never share one.
  dfile="$LOGDIR/xvfb-display"
  : >"$dfile"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  i=0; while [ ! -s "$dfile" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  DISPLAY=":$(head -n 1 "$dfile")"; export DISPLAY
fi
"$WIN64/wine-run.sh" cmd /c exit </dev/null >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/.vorlik-desktop" ]; then
  # A virtual desktop: without a window manager every hide or destroy stalls 2 s.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.vorlik-desktop"
fi
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
# A Wine process now and then fails to start under a full parallel load: it
# ends at once with no output. wine-test.sh starts only such a process again
# and names it here; any other failure fails the run.
RETRIES="$PWD/$LOGDIR/wine-retries.log"
: >"$RETRIES"
VORLIK_WINE_RETRY_LOG="$RETRIES" WINE_WARM=1 run_ctest win64 "$WIN64"
[ -s "$RETRIES" ] && { echo; echo "Started again after Wine failed to start them:"; cat "$RETRIES"; } >>"$LOGDIR/win64.log"
wineserver -k >/dev/null 2>&1
[ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null

# One closing line over all the runs. CTest counts a skipped test among the
# passed ones ("out of" leaves the disabled ones out); its list of the tests
# that did not run names both.
passed=0 failed=0 skipped=0
for f in "$LOGDIR/native.log" "$LOGDIR/fuzz.log" ${TSAN:+"$LOGDIR/tsan.log"} "$LOGDIR/win64.log"; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$f" | tail -n 1)
  [ -n "$line" ] || { failed=$((failed + 1)); continue; }  # CTest itself failed there
  f_=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t_=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
  s_=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$f")
  d_=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Disabled\)$' "$f")
  passed=$((passed + t_ - f_ - s_)); failed=$((failed + f_)); skipped=$((skipped + s_ + d_))
done
[ $failed -eq 0 ] || status=1
if [ -s "$RETRIES" ]; then
  echo "Started again after Wine failed to start them ($(wc -l <"$RETRIES")):"
  sed 's/^/  /' "$RETRIES"
fi
echo "$passed passed, $failed failed, $skipped skipped"
exit $status
