#!/bin/sh
# Lists the Debian packages that scripts/package.sh made and checks what an installation relies
# on: the programs and their modes, the helpers' rights given by the maintainer script, the
# configuration, the unit, the man pages; then lintian, where it is installed, without errors;
# then, as root, the packages installed and removed on a throwaway root (scripts/check-install.sh).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
debs="$root/build-package/debs"
failed=0
fail() {
  echo "package check: $*" >&2
  failed=1
}

deb() { ls "$debs/$1"_*.deb 2>/dev/null | head -n 1; }
server=$(deb vedizodez)
sim=$(deb vedizodez-drivesim)
client=$(deb pelmora)
for f in "$server" "$sim" "$client"; do [ -n "$f" ] || { fail "a package is missing in $debs"; exit 1; }; done

# "mode path" lines of a package ("l" marks a link).
listing() { dpkg-deb -c "$1" | awk '{ print $1, $6 }' | sed 's| \./| /|'; }

# expect PACKAGE MODE PATH: the package holds path with exactly that mode.
expect() {
  line=$(listing "$1" | awk -v p="$3" '$2 == p')
  if [ -z "$line" ]; then
    fail "$(basename "$1") lacks $3"
  elif [ "${line%% *}" != "$2" ]; then
    fail "$(basename "$1"): $3 has mode ${line%% *}, not $2"
  fi
}

for f in "$server" "$sim" "$client"; do
  echo "== $(basename "$f")"
  listing "$f"
done

expect "$server" -rwxr-xr-x /usr/bin/Vedizodez
expect "$server" lrwxrwxrwx /usr/bin/Rodovuruz
expect "$server" lrwxrwxrwx /usr/bin/Zararirevo
for helper in RuvozozAdir setScheduler Ziruruzuv; do
  expect "$server" -rwxr-x--- /usr/bin/$helper
done
expect "$server" -rw-r--r-- /lib/systemd/system/Vedizodez.service
expect "$server" -rw-r--r-- /etc/Vedizodez/config
expect "$server" -rw-r--r-- /etc/Vedizodez/config-root
expect "$server" -rw-r--r-- /etc/Vedizodez/mime.types
expect "$server" -rw-r--r-- /etc/pam.d/vedizodez
expect "$server" -rw-r--r-- /usr/share/vedizodez/http/status.html
expect "$server" -rw-r--r-- /usr/share/doc/vedizodez/ADMIN.md
expect "$server" -rw-r--r-- /usr/share/doc/vedizodez/copyright
for page in Vedizodez Rodovuruz Zararirevo; do
  expect "$server" -rw-r--r-- /usr/share/man/man8/$page.8.gz
done
expect "$sim" -rwxr-xr-x /usr/bin/drivesim
for link in cdrecord-dummy cdrdao-dummy growisofs-dummy dvd+rw-format-dummy Ziruruzuv-dummy \
  readcd-dummy; do
  expect "$sim" lrwxrwxrwx /usr/bin/$link
done
expect "$client" -rwxr-xr-x /usr/bin/pelmora
expect "$client" -rw-r--r-- /usr/share/man/man1/pelmora.1.gz
listing "$server" | grep -q ' /var/' && fail "vedizodez ships files below /var"
listing "$server" | grep -q ' /usr/bin/pelmora$' && fail "the client is in the server package"
listing "$server" | grep -q ' /usr/bin/drivesim$' && fail "the simulator is in the server package"
listing "$server" | grep -q -- '-dummy$' && fail "a simulated tool is in the server package"

# Every file below /etc is a configuration file of the package, and the accounts are not shipped.
conffiles=$(dpkg-deb -f "$server" Package >/dev/null && dpkg-deb --ctrl-tarfile "$server" |
  tar xOf - ./conffiles)
for f in /etc/Vedizodez/config /etc/Vedizodez/config-root /etc/Vedizodez/mime.types \
  /etc/pam.d/vedizodez; do
  echo "$conffiles" | grep -qx "$f" || fail "$f is not a conffile"
done
listing "$server" | grep -q ' /etc/Vedizodez/accounts$' && fail "the package ships an accounts file"

# The MIME table is the one of the source tree, so the logo is no download.
dpkg-deb --fsys-tarfile "$server" | tar xOf - ./etc/Vedizodez/mime.types |
  cmp -s - "$root/etc/mime.types" || fail "/etc/Vedizodez/mime.types is not etc/mime.types"

# The root file names the daemon's own user; the unit starts the daemon in the foreground.
user=$(dpkg-deb --fsys-tarfile "$server" | tar xOf - ./etc/Vedizodez/config-root | sed -n 's/^user = //p')
[ "$user" = vynserve ] || fail "config-root names user '$user'"
dpkg-deb --fsys-tarfile "$server" | tar xOf - ./lib/systemd/system/Vedizodez.service |
  grep -qx 'ExecStart=/usr/bin/Vedizodez --fg --stdout' || fail "the unit does not start the daemon"

# The maintainer script makes the user and group and gives each helper group and mode.
postinst=$(dpkg-deb --ctrl-tarfile "$server" | tar xOf - ./postinst)
echo "$postinst" | grep -q 'adduser --system --ingroup vynserve' || fail "postinst makes no user"
echo "$postinst" | grep -q 'addgroup --system vynserve' || fail "postinst makes no group"
echo "$postinst" | grep -q 'dpkg-statoverride --update --add root vynserve 4750 /usr/bin/\$helper' ||
  fail "postinst does not give the helpers their rights"
echo "$postinst" | grep -q 'for helper in RuvozozAdir setScheduler Ziruruzuv' ||
  fail "postinst misses a helper"
sh -n -c "$postinst" || fail "postinst is no valid shell script"

# The man pages are well-formed roff.
for f in "$server" "$client"; do
  for page in $(listing "$f" | awk '$1 ~ /^-/ && $2 ~ /\/man\/man[18]\// { print $2 }'); do
    warnings=$(dpkg-deb --fsys-tarfile "$f" | tar xOf - ".$page" | gunzip |
      LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) || true
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
done

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error --suppress-tags file-in-unusual-dir "$server" "$sim" "$client" ||
    fail "lintian found errors"
else
  echo "lintian is not installed; skipped"
fi

[ "$failed" -eq 0 ] && echo "packages checked: $(basename "$server") $(basename "$sim") $(basename "$client")"

# The packages installed into a throwaway root, their maintainer scripts run there.
"$root/scripts/check-install.sh" "$debs" || failed=1
exit "$failed"
