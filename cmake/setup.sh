#!/bin/sh
# Installs what the two builds and the tests need on Debian 12. Idempotent:
# does nothing when every package is already there.
set -e
PKGS="g++ libtsan2 make cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest
 zlib1g-dev libgcrypt20-dev clang libclang-rt-14-dev
 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
 libz-mingw-w64-dev libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
 wine wine64 fonts-wine libgnutls30 libxrender1 libxrandr2 libxi6 libxcursor1
 libxcomposite1 libxinerama1 libxfixes3 libxxf86vm1
 xvfb xauth x11-apps xdotool imagemagick python3 procps locales util-linux
 opentracker python3-libtorrent aria2 mktorrent libarchive-zip-perl time
 transmission-daemon transmission-cli"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
# Russian locale, so Wine uses the 1251 ANSI code page as on the users' machines.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  echo "setup: generating ru_RU.UTF-8"
  grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null ||
    echo 'ru_RU.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
