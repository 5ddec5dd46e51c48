#!/bin/sh
# Builds the Debian packages from the install rules: a release build in build-package/, installed
# into a staging tree, split into three packages and packed with dpkg-deb:
#
#   vedizodez            the daemon, its account tools, the helpers, the web directory,
#                        /etc/Vedizodez with a commented configuration and the MIME table,
#                        the systemd unit
#   vedizodez-drivesim   the drive simulator (simulated writers for trying the server out)
#   pelmora              the command-line client
#
# The packages land in build-package/debs/. Their maintainer scripts create the daemon's user
# and group and give the set-user-id helpers their group and mode.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF -DVZ_SANITIZE=OFF \
  >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$root/src/core/Version.h")
arch=$(dpkg --print-architecture)
user=vynserve
stage="$build/stage"
out="$build/debs"
rm -rf "$stage" "$build/pkg" "$out"
mkdir -p "$out"
DESTDIR="$stage" cmake --install "$build" >/dev/null 2>"$build/install.log" || {
  cat "$build/install.log" >&2
  exit 1
}

# Moves path (relative to the staging tree) into package pkg.
take() {
  pkg=$1
  shift
  for path in "$@"; do
    mkdir -p "$build/pkg/$pkg/$(dirname "$path")"
    mv "$stage/$path" "$build/pkg/$pkg/$path"
  done
}

# What the install rules leave for the maintainer scripts: ownership, the set-user-id bits and
# the accounts file (data, not a configuration file the package may replace).
rm -f "$stage/etc/Vedizodez/accounts"
for helper in RuvozozAdir setScheduler Ziruruzuv; do chmod 0750 "$stage/usr/bin/$helper"; done
install -m 0644 "$root/etc/config.commented" "$stage/etc/Vedizodez/config"
printf '# The user and group the daemon switches to after binding its port.\nuser = %s\ngroup = %s\n' \
  "$user" "$user" >"$stage/etc/Vedizodez/config-root"
find "$stage/usr/share/man" -type f -exec gzip -9n {} +
# Nothing is shipped below /var: the web directory lives with the other shared data and the
# maintainer script links it to where the daemon looks; the tools directory and the data
# directories (spool, log, projects, export) are made by the maintainer script for the daemon's
# user, so the administrator's changes stay his.
mkdir -p "$stage/usr/share/vedizodez"
mv "$stage/var/Vedizodez/http" "$stage/usr/share/vedizodez/http"
rm -rf "$stage/var"
find "$stage/usr/bin" -type f -perm -u+x -exec strip --strip-unneeded --remove-section=.comment \
  --remove-section=.note {} +

# Every simulated tool the install rules name goes with the simulator.
take vedizodez-drivesim usr/bin/drivesim
for path in "$stage"/usr/bin/*-dummy; do take vedizodez-drivesim "usr/bin/${path##*/}"; done
take pelmora usr/bin/pelmora usr/share/man/man1/pelmora.1.gz
rmdir "$stage/usr/share/man/man1" 2>/dev/null || true
mkdir -p "$build/pkg/vedizodez"
(cd "$stage" && tar cf - .) | (cd "$build/pkg/vedizodez" && tar xf -)

changelog_date=$(date -R -d "@$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)")
for pkg in vedizodez vedizodez-drivesim pelmora; do
  dir="$build/pkg/$pkg"
  doc="$dir/usr/share/doc/$pkg"
  mkdir -p "$doc" "$dir/DEBIAN"
  cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Vedizodez
Source: the Vedizodez source tree

Files: *
Copyright: 2026 the Vedizodez developers
License: GPL-2+
 This program is free software; you can redistribute it and/or modify it under the terms of the
 GNU General Public License as published by the Free Software Foundation; either version 2 of
 the License, or (at your option) any later version.
 .
 On Debian systems, the full text of the GNU General Public License version 2 can be found in
 the file /usr/share/common-licenses/GPL-2.
EOF
  printf '%s (%s) unstable; urgency=medium\n\n  * Built from the source tree.\n\n -- Vedizodez developers <vedizodez@example.org>  %s\n' \
    "$pkg" "$version" "$changelog_date" | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/copyright" "$doc/changelog.gz"
done

size() { du -sk "$1" | cut -f1; }
common="Version: $version
Architecture: $arch
Maintainer: Vedizodez developers <vedizodez@example.org>
Section: otherosfs
Priority: optional
Homepage: https://vedizodez.example.org/"

cat >"$build/pkg/vedizodez/DEBIAN/control" <<EOF
Package: vedizodez
$common
Installed-Size: $(size "$build/pkg/vedizodez")
Depends: adduser, libc6, libssl3, libcrypt1, libpam0g, libstdc++6, libgcc-s1, wodim, genisoimage, cdrdao, growisofs, dvd+rw-tools
Recommends: sox, mpg123, vorbis-tools, pelmora
Suggests: vedizodez-drivesim
Description: network CD and DVD writing server
 Vedizodez runs on a machine with CD and DVD writers and makes discs
 for users on other machines: data discs from uploaded file trees,
 audio CDs from WAV, MP3 and Ogg files, copies of inserted discs and
 ISO images. Users share the writers through per-writer queues;
 browsers get status pages and a configuration editor.
EOF
cat >"$build/pkg/vedizodez-drivesim/DEBIAN/control" <<EOF
Package: vedizodez-drivesim
$common
Installed-Size: $(size "$build/pkg/vedizodez-drivesim")
Depends: libc6, libstdc++6, libgcc-s1
Enhances: vedizodez
Description: simulated CD and DVD writers for Vedizodez
 With the setting "simulation" on, the Vedizodez server runs these
 programs in place of the real writing tools. They behave like the
 tools towards the server and keep what they write as image files, so
 the server can be tried out on a machine without drives.
EOF
cat >"$build/pkg/pelmora/DEBIAN/control" <<EOF
Package: pelmora
$common
Installed-Size: $(size "$build/pkg/pelmora")
Depends: libc6, libssl3, libstdc++6, libgcc-s1
Description: command-line client of the Vedizodez CD and DVD writing server
 pelmora uploads files, directories and audio tracks to a Vedizodez
 server, asks it for data discs, audio CDs, copies and ISO images, and
 shows the progress of each writer on the terminal, as plain lines or
 as JSON events.
EOF

(cd "$build/pkg/vedizodez" && find etc -type f | sed 's|^|/|' | sort) \
  >"$build/pkg/vedizodez/DEBIAN/conffiles"

cat >"$build/pkg/vedizodez/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  if ! getent group $user >/dev/null; then
    addgroup --system $user
  fi
  if ! getent passwd $user >/dev/null; then
    adduser --system --ingroup $user --no-create-home --home /var/spool/Vedizodez \\
      --shell /usr/sbin/nologin --gecos "Vedizodez daemon" $user
  fi
  # The helpers run set-user-id root for the daemon's group only.
  for helper in RuvozozAdir setScheduler Ziruruzuv; do
    if ! dpkg-statoverride --list /usr/bin/\$helper >/dev/null; then
      dpkg-statoverride --update --add root $user 4750 /usr/bin/\$helper
    fi
  done
  for dir in /var/spool/Vedizodez /var/log/Vedizodez /var/Vedizodez/projects /var/Vedizodez/export; do
    [ -d "\$dir" ] || install -d -m 0750 "\$dir"
    chown $user:$user "\$dir"
  done
  [ -e /var/Vedizodez/http ] || ln -s /usr/share/vedizodez/http /var/Vedizodez/http
  # The tools the daemon runs from its tools directory, linked to Debian's programs; a file the
  # administrator put there (a set-user-id copy) is left alone.
  install -d -m 0755 /var/Vedizodez/bin
  for pair in cdrecord:wodim mkisofs:genisoimage readcd:readom cdrdao:cdrdao; do
    name=\${pair%%:*}
    if [ ! -e /var/Vedizodez/bin/\$name ] && [ ! -L /var/Vedizodez/bin/\$name ]; then
      ln -s /usr/bin/\${pair#*:} /var/Vedizodez/bin/\$name
    fi
  done
  if [ ! -e /etc/Vedizodez/accounts ]; then
    install -m 0600 -o $user -g $user /dev/null /etc/Vedizodez/accounts
  fi
  # The daemon writes its configuration back from the editor and makes its TLS key here; the
  # root file, which names the user it becomes, stays root's.
  chgrp $user /etc/Vedizodez
  chmod 0770 /etc/Vedizodez
  chown $user:$user /etc/Vedizodez/config
fi
# The service is enabled on the first installation and keeps the administrator's choice after
# that; it is started (or restarted after an upgrade) where systemd runs.
case "\$1" in
  configure | abort-upgrade | abort-deconfigure | abort-remove)
    deb-systemd-helper unmask Vedizodez.service >/dev/null || true
    if deb-systemd-helper --quiet was-enabled Vedizodez.service; then
      deb-systemd-helper enable Vedizodez.service >/dev/null || true
    else
      deb-systemd-helper update-state Vedizodez.service >/dev/null || true
    fi
    if [ -d /run/systemd/system ]; then
      systemctl --system daemon-reload >/dev/null || true
      if [ -n "\${2:-}" ]; then action=restart; else action=start; fi
      deb-systemd-invoke \$action Vedizodez.service >/dev/null || true
    fi
    ;;
esac
exit 0
EOF
cat >"$build/pkg/vedizodez/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = remove ] && [ -d /run/systemd/system ]; then
  deb-systemd-invoke stop Vedizodez.service >/dev/null || true
fi
exit 0
EOF
cat >"$build/pkg/vedizodez/DEBIAN/postrm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = purge ]; then
  for helper in RuvozozAdir setScheduler Ziruruzuv; do
    if dpkg-statoverride --list /usr/bin/\$helper >/dev/null; then
      dpkg-statoverride --remove /usr/bin/\$helper
    fi
  done
  # What the daemon made in its configuration directory: the accounts, the editor's passwords,
  # the TLS key, the message files, and what a write that was cut short left.
  for name in accounts password firstPassword internal-cert.pem greeting waitForCD; do
    rm -f /etc/Vedizodez/\$name /etc/Vedizodez/\$name.new
  done
  rm -f /etc/Vedizodez/config.new
  rmdir /etc/Vedizodez 2>/dev/null || true
  # Logs and statistics go with the package, and so do uploads that were waiting to be burnt;
  # projects that users saved stay until the administrator removes them.
  rm -rf /var/log/Vedizodez /var/spool/Vedizodez
  rm -f /var/Vedizodez/http
  for name in cdrecord mkisofs readcd cdrdao; do
    if [ -L /var/Vedizodez/bin/\$name ]; then rm -f /var/Vedizodez/bin/\$name; fi
  done
  rmdir /var/Vedizodez/bin /var/Vedizodez/export /var/Vedizodez/projects /var/Vedizodez \
    2>/dev/null || true
fi
if [ "\$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
if [ "\$1" = remove ]; then
  deb-systemd-helper mask Vedizodez.service >/dev/null || true
fi
if [ "\$1" = purge ]; then
  deb-systemd-helper purge Vedizodez.service >/dev/null || true
  deb-systemd-helper unmask Vedizodez.service >/dev/null || true
fi
exit 0
EOF
chmod 0755 "$build/pkg/vedizodez/DEBIAN/postinst" "$build/pkg/vedizodez/DEBIAN/prerm" \
  "$build/pkg/vedizodez/DEBIAN/postrm"

for pkg in vedizodez vedizodez-drivesim pelmora; do
  dpkg-deb --root-owner-group -Zxz --build "$build/pkg/$pkg" "$out/${pkg}_${version}_${arch}.deb" \
    >/dev/null
  echo "$out/${pkg}_${version}_${arch}.deb"
done
