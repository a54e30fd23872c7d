#!/bin/sh
# Starts the program: directly on Windows, otherwise under Wine, on the user's
# display or on a private Xvfb when there is none.
EXE=$1
shift
case "$(uname -s)" in
  MINGW*|MSYS*|CYGWIN*) exec "$EXE" "$@" ;;
esac
export WINEPREFIX="${WINEPREFIX:-$HOME/.vorlik-wine}" WINEDEBUG="${WINEDEBUG:--all}"
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
if [ -z "${DISPLAY:-}" ]; then
  dfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap 'kill $XVFB_PID 2>/dev/null; rm -f "$dfile"' EXIT INT TERM
  i=0; while [ ! -s "$dfile" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  n=$(head -n 1 "$dfile")
  echo "run: no display; started Xvfb on :$n (screenshot: xwd -root -display :$n | convert xwd:- shot.png)"
  DISPLAY=":$n"; export DISPLAY
fi
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
if [ ! -f "$WINEPREFIX/.vorlik-desktop" ]; then
  # A virtual desktop: without a window manager every hide or destroy stalls 2 s.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.vorlik-desktop"
fi
echo "run: starting $EXE under Wine; its data goes to the Vorlik folder beside it"
wine "$EXE" "$@"
