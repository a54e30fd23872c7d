#!/bin/sh
# The Wine test runner (cmake/wine-test.sh.in) against a fake wine-run.sh
# beside it: only a process that ended within a second with no output and a
# failure is started again, at most twice, and each new start is logged.
# Usage: wine_test_check.sh TEMPLATE WORKDIR
TEMPLATE=$1 WORK=$2
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
LOG="$WORK/retries.log"
sed "s|@VORLIK_WINE_RETRY_LOG@|$LOG|" "$TEMPLATE" >"$WORK/wine-test.sh" && chmod +x "$WORK/wine-test.sh" || exit 1
# The fake: each start is counted; BEHAVIOUR names what start N does.
cat >"$WORK/wine-run.sh" <<'EOF'
#!/bin/sh
n=$(($(cat "$FAKE_DIR/starts" 2>/dev/null || echo 0) + 1))
echo $n >"$FAKE_DIR/starts"
what=$(echo "$BEHAVIOUR" | cut -d, -f$n)
[ -n "$what" ] || what=$(echo "$BEHAVIOUR" | awk -F, '{ print $NF }')
case $what in
  silent-fail) exit 3 ;;
  silent-ok) exit 0 ;;
  talk-fail) echo "[  FAILED  ] Suite.Case: assertion"; exit 1 ;;
  talk-ok) echo "[  PASSED  ] 1 test."; exit 0 ;;
  err-fail) echo "wine: could not load" >&2; exit 1 ;;
  slow-silent-fail) sleep 1.3; exit 3 ;;
esac
EOF
chmod +x "$WORK/wine-run.sh"

fails=0
# case: behaviour of each start, exit wanted, starts wanted, log lines wanted
check() {
  : >"$LOG"
  rm -f "$WORK/starts"
  out=$(FAKE_DIR=$WORK BEHAVIOUR=$1 VORLIK_WINE_RETRY_LOG= "$WORK/wine-test.sh" prog.exe --gtest_filter=Suite.Case 2>&1)
  rc=$?
  starts=$(cat "$WORK/starts" 2>/dev/null || echo 0)
  notes=$(grep -c 'Suite.Case: ended in [0-9]* ms with exit 3 and no output; started again' "$LOG")
  lines=$(wc -l <"$LOG")
  if [ "$rc" != "$2" ] || [ "$starts" != "$3" ] || [ "$notes" != "$4" ] || [ "$lines" != "$4" ]; then
    echo "FAIL $1: exit $rc (want $2), starts $starts (want $3), logged $lines (want $4); output: $out"
    cat "$LOG"
    fails=$((fails + 1))
  else
    echo "ok   $1: exit $rc, $starts starts, $lines logged"
  fi
  case $1 in
    talk-*) echo "$out" | grep -q 'Suite.Case: assertion\|PASSED' || { echo "FAIL $1: the output was not passed on"; fails=$((fails + 1)); } ;;
  esac
}
check silent-fail,silent-fail,talk-ok 0 3 2
check silent-fail,talk-ok 0 2 1
check silent-fail 3 3 2
check talk-fail 1 1 0
check silent-fail,talk-fail 1 2 1
check err-fail 1 1 0
check silent-ok 0 1 0
check slow-silent-fail 3 1 0
[ $fails -eq 0 ] && echo "all cases passed" && exit 0
echo "$fails cases failed"
exit 1
