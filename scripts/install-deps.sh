#!/bin/sh
# Installs the Debian packages needed to build, run and test the daemon. Run as root it installs
# what is missing; run as another user it only says which packages to install.
set -eu

PACKAGES="g++ cmake ninja-build pkg-config libgtest-dev libssl-dev openssl libcrypt-dev
libpam0g-dev libcdio-dev libiso9660-dev clang libclang-rt-14-dev
wodim genisoimage growisofs dvd+rw-tools cdrdao mpg123 vorbis-tools sox libsox-fmt-mp3 lame
lintian groff-base iproute2 adduser chromium fonts-dejavu-core tmux"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing; install them as root with:" >&2
  echo "  apt-get install$missing" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
