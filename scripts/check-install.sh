#!/bin/sh
# Installs the Debian packages that scripts/package.sh made into a throwaway root and checks what
# their maintainer scripts do there: the daemon's user and group, the helpers' owner and mode, the
# directories, the configuration files, the enabled service; then the daemon started as the unit
# starts it, from the installed files and configuration in simulation, answering the installed
# client and burning a folder on a simulated writer; then removal and purge.
#
# The throwaway root is the host's own root file system under a copy-on-write overlay held in
# memory, in private mount, process and network namespaces: nothing reaches the host's files, its
# package database or its ports, and every process started here ends with the check. No network
# is needed. It needs root; as another user, or where the namespaces or the overlay cannot be
# made, it says why and skips.
#
#   scripts/check-install.sh [DEBS-DIRECTORY]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
user=vynserve
helpers="RuvozozAdir setScheduler Ziruruzuv"

failed=0
fail() {
  echo "install check: $*" >&2
  failed=1
}
# Skipping inside the namespaces ends with 77, which the outer part passes on as a skip.
skip() {
  echo "install check skipped: $*"
  exit "${skip_status:-0}"
}

# mode_is PATH OWNER:GROUP MODE: the path (not followed) has that owner, group and octal mode.
mode_is() {
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then
    fail "$1 is missing"
    return
  fi
  seen=$(stat -c '%U:%G %a' "$1")
  [ "$seen" = "$2 $3" ] || fail "$1 is $seen, not $2 $3"
}
gone() {
  for p in "$@"; do
    if [ -d "$p" ] && [ ! -L "$p" ]; then
      fail "$p is still there, holding: $(ls -A "$p" | tr '\n' ' ')"
    elif [ -e "$p" ] || [ -L "$p" ]; then
      fail "$p is still there"
    fi
  done
}
there() { for p in "$@"; do if [ ! -e "$p" ] && [ ! -L "$p" ]; then fail "$p is gone"; fi; done; }

# Runs "$@" quietly; on failure shows its output and counts it.
quietly() {
  if ! out=$("$@" 2>&1); then
    printf '%s\n' "$out" >&2
    fail "'$*' failed"
    return 1
  fi
}

# Inside the throwaway root: install, check, start, remove, purge. Run as root by chroot.
in_root() {
  debs=$1
  unset DRIVESIM_DIR DRIVESIM_SPEED VedizodezConfig CONFIGDIR LOGDIR SPOOLDIR HTTPDIR BINDIR 2>/dev/null || true
  export HOME=/tmp/home PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
  mkdir -p "$HOME"

  quietly dpkg -i "$debs"/vedizodez_*.deb "$debs"/vedizodez-drivesim_*.deb "$debs"/pelmora_*.deb ||
    return 0
  [ "$(dpkg-query -W -f='${Status}' vedizodez)" = "install ok installed" ] ||
    fail "vedizodez is not installed and configured"

  # The system user and group, without a login.
  entry=$(getent passwd $user) || fail "no user $user"
  group=$(getent group $user) || fail "no group $user"
  if [ -n "${entry:-}" ] && [ -n "${group:-}" ]; then
    uid=$(echo "$entry" | cut -d: -f3)
    [ "$uid" -lt 1000 ] || fail "$user is no system user (uid $uid)"
    [ "$(echo "$entry" | cut -d: -f4)" = "$(echo "$group" | cut -d: -f3)" ] ||
      fail "the primary group of $user is not $user"
    [ "$(echo "$entry" | cut -d: -f7)" = /usr/sbin/nologin ] || fail "$user can log in: $entry"
  fi

  # The helpers: set-user-id root for the daemon's group only, recorded as statoverrides.
  for helper in $helpers; do
    mode_is /usr/bin/$helper root:$user 4750
    dpkg-statoverride --list /usr/bin/$helper | grep -qx "root $user 4750 /usr/bin/$helper" ||
      fail "no statoverride for /usr/bin/$helper"
  done
  mode_is /usr/bin/Vedizodez root:root 755

  # The directories and files the daemon works in.
  for dir in /var/spool/Vedizodez /var/log/Vedizodez /var/Vedizodez/projects /var/Vedizodez/export; do
    mode_is $dir $user:$user 750
  done
  mode_is /etc/Vedizodez root:$user 770
  mode_is /etc/Vedizodez/accounts $user:$user 600
  mode_is /etc/Vedizodez/config $user:$user 644
  mode_is /etc/Vedizodez/config-root root:root 644
  mode_is /etc/Vedizodez/mime.types root:root 644
  [ "$(readlink /var/Vedizodez/http)" = /usr/share/vedizodez/http ] ||
    fail "/var/Vedizodez/http does not lead to the web directory"
  for pair in cdrecord:wodim mkisofs:genisoimage readcd:readom cdrdao:cdrdao; do
    [ "$(readlink /var/Vedizodez/bin/${pair%%:*})" = "/usr/bin/${pair#*:}" ] ||
      fail "/var/Vedizodez/bin/${pair%%:*} does not lead to /usr/bin/${pair#*:}"
  done
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' vedizodez | awk 'NF { print $1 }')
  for f in /etc/Vedizodez/config /etc/Vedizodez/config-root /etc/Vedizodez/mime.types \
    /etc/pam.d/vedizodez; do
    echo "$conffiles" | grep -qx "$f" || fail "$f is not a conffile of the installed package"
  done
  quietly dpkg --verify vedizodez vedizodez-drivesim pelmora || true

  # The unit is enabled, and systemd finds nothing wrong with it on the installed system.
  [ -L /etc/systemd/system/multi-user.target.wants/Vedizodez.service ] ||
    fail "the service is not enabled"
  there /var/lib/systemd/deb-systemd-helper-enabled/Vedizodez.service.dsh-also
  if command -v systemd-analyze >/dev/null 2>&1; then
    if ! out=$(systemd-analyze verify /lib/systemd/system/Vedizodez.service 2>&1); then
      printf '%s\n' "$out" >&2
      fail "systemd-analyze finds fault with the unit"
    fi
  fi

  # The daemon as the unit starts it, with the installed configuration switched to simulation the
  # way the administrator's guide says; the simulated drives live in a directory the daemon owns.
  sed -i 's/^#simulation = off$/simulation = on/; s/^#ejectOnDone = on$/ejectOnDone = off/' \
    /etc/Vedizodez/config
  grep -qx 'simulation = on' /etc/Vedizodez/config || fail "no simulation setting in the config"
  # What systemd does for the unit: its environment, its runtime directory, its command line.
  unit=/lib/systemd/system/Vedizodez.service
  command=$(sed -n 's/^ExecStart=//p' $unit)
  runtime=$(sed -n 's/^RuntimeDirectory=//p' $unit)
  environment=$(sed -n 's/^Environment=//p' $unit)
  [ -z "$runtime" ] || install -d -m 0755 "/run/$runtime"
  drives=/var/lib/vedizodez-drives
  install -d -o $user -g $user -m 0750 $drives
  # shellcheck disable=SC2086
  env $environment DRIVESIM_DIR=$drives DRIVESIM_SPEED=0 $command >/tmp/daemon.out 2>&1 &
  daemon=$!
  # Waits for the greeting: each try ends when the daemon answers or refuses the connection.
  answered=""
  tries=0
  while [ $tries -lt 300 ] && kill -0 $daemon 2>/dev/null; do
    if info=$(pelmora --host 127.0.0.1 info 2>&1); then
      answered=yes
      break
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
  if [ -z "$answered" ]; then
    cat /tmp/daemon.out >&2
    fail "the installed daemon did not answer: ${info:-}"
  else
    echo "$info" | grep -q '^server: .*Vedizodez' || fail "the greeting names no server: $info"
    [ "$(ps -o user= -p $daemon)" = $user ] || fail "the daemon does not run as $user"
    pidfile=$(echo "$environment" | tr ' ' '\n' | sed -n 's/^pidFile=//p')
    [ -n "$pidfile" ] && [ "$(cat "$pidfile" 2>/dev/null)" = "$daemon" ] ||
      fail "the pid file ${pidfile:-(none)} does not hold the daemon's pid"
    # A folder burnt on the first simulated writer lands on its disc.
    mkdir -p /tmp/folder/sub
    marker="installed-system-check-$$"
    echo "$marker" >/tmp/folder/sub/file.txt
    if ! out=$(pelmora --host 127.0.0.1 burn /tmp/folder 2>&1); then
      printf '%s\n' "$out" >&2
      tail -n 40 /tmp/daemon.out >&2
      fail "the burn on the installed daemon failed"
    elif ! grep -qa "$marker" $drives/drive0/medium.img; then
      fail "the burnt folder is not on the simulated disc"
    fi
    [ -s /var/log/Vedizodez/connects ] || fail "the daemon wrote no connects log"
    # The installed MIME table gives the logo its type, so a browser shows it.
    if command -v curl >/dev/null 2>&1; then
      type=$(curl -s -o /dev/null -w '%{content_type}' http://127.0.0.1:12411/penguin.png) || true
      [ "$type" = image/png ] || fail "the logo is answered as '$type', not image/png"
    else
      echo "curl is not installed; the logo's type is not checked"
    fi
  fi
  # The service manager stops it with SIGTERM; anything but status 0 would count as a failure.
  kill -TERM $daemon 2>/dev/null || true
  ended=0
  wait $daemon || ended=$?
  [ $ended -eq 0 ] || fail "the daemon ended with status $ended on SIGTERM"
  # systemd removes the runtime directory; nothing of the daemon may stay elsewhere in /run.
  [ -z "$runtime" ] || rm -rf "/run/$runtime"
  gone /run/Vedizodez.pid

  # Installing the same version again keeps the administrator's changes and the rights.
  echo 'text/x-local		local' >>/etc/Vedizodez/mime.types
  quietly dpkg -i "$debs"/vedizodez_*.deb || true
  grep -qx 'simulation = on' /etc/Vedizodez/config || fail "a reinstall lost the changed config"
  grep -q '^text/x-local' /etc/Vedizodez/mime.types || fail "a reinstall lost the changed MIME table"
  for helper in $helpers; do mode_is /usr/bin/$helper root:$user 4750; done

  # Removal takes the programs and keeps the configuration, the data and the user.
  quietly dpkg -r vedizodez || true
  [ "$(dpkg-query -W -f='${Status}' vedizodez)" = "deinstall ok config-files" ] ||
    fail "vedizodez is not left with its configuration files"
  gone /usr/bin/Vedizodez /usr/bin/RuvozozAdir /lib/systemd/system/Vedizodez.service
  there /etc/Vedizodez/config /etc/Vedizodez/config-root /etc/Vedizodez/accounts \
    /var/log/Vedizodez/connects
  grep -qx 'simulation = on' /etc/Vedizodez/config || fail "removal changed the config"
  getent passwd $user >/dev/null || fail "removal took the user"
  # A unit file left by the administrator cannot start the removed daemon.
  [ "$(readlink /etc/systemd/system/Vedizodez.service)" = /dev/null ] ||
    fail "removal did not mask the service"

  # Purge takes everything the package and the daemon made, except the user and group (files
  # may still belong to them) and projects that users saved.
  echo saved >/var/Vedizodez/projects/kept
  quietly dpkg -P vedizodez || true
  state=$(dpkg-query -W -f='${Status}' vedizodez 2>/dev/null) || true
  [ -z "$state" ] || [ "$state" = "unknown ok not-installed" ] ||
    fail "vedizodez is left as '$state' after purge"
  gone /etc/Vedizodez /var/log/Vedizodez /var/spool/Vedizodez /var/Vedizodez/http \
    /var/Vedizodez/bin /var/Vedizodez/export /etc/pam.d/vedizodez \
    /etc/systemd/system/multi-user.target.wants/Vedizodez.service \
    /etc/systemd/system/Vedizodez.service \
    /var/lib/systemd/deb-systemd-helper-enabled/Vedizodez.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-masked/Vedizodez.service
  there /var/Vedizodez/projects/kept
  for helper in $helpers; do
    dpkg-statoverride --list /usr/bin/$helper >/dev/null && fail "statoverride of $helper left"
  done
  getent passwd $user >/dev/null || fail "purge took the user"
  getent group $user >/dev/null || fail "purge took the group"
  quietly dpkg -P pelmora vedizodez-drivesim || true
  gone /usr/bin/pelmora /usr/bin/drivesim /usr/bin/cdrecord-dummy
  return 0
}

# In the private namespaces: build the throwaway root, run the checks in it.
in_namespaces() {
  work=$1
  debs=$2
  mount -t tmpfs -o mode=0755 throwaway "$work" 2>/dev/null ||
    skip "no file system can be mounted here, not even in a private mount namespace"
  mkdir "$work/upper" "$work/scratch" "$work/root"
  if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/scratch" \
    "$work/root" 2>/dev/null; then
    skip "this kernel or container cannot mount an overlay on the root file system"
  fi
  r=$work/root
  mount -t proc proc "$r/proc"
  mount --bind /dev "$r/dev"
  mount -t tmpfs tmpfs "$r/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  ip link set lo up
  # The host may have had the packages or their leftovers: start from none of them.
  chroot "$r" sh -c "dpkg -P vedizodez vedizodez-drivesim pelmora >/dev/null 2>&1 || true
    userdel $user >/dev/null 2>&1 || true; groupdel $user >/dev/null 2>&1 || true
    rm -rf /etc/Vedizodez /var/Vedizodez /var/spool/Vedizodez /var/log/Vedizodez"
  mkdir "$r/tmp/debs"
  cp "$debs"/*.deb "$r/tmp/debs/"
  cp "$0" "$r/tmp/check-install.sh"
  chroot "$r" sh /tmp/check-install.sh --in-root /tmp/debs
}

case "${1:-}" in
  --in-root)
    in_root "$2"
    exit "$failed"
    ;;
  --in-namespaces)
    skip_status=77
    in_namespaces "$2" "$3"
    exit $?
    ;;
esac

debs=${1:-$root/build-package/debs}
for pkg in vedizodez vedizodez-drivesim pelmora; do
  ls "$debs/$pkg"_*.deb >/dev/null 2>&1 || { echo "install check: no $pkg package in $debs" >&2; exit 1; }
done
debs=$(cd "$debs" && pwd)
[ "$(id -u)" -eq 0 ] || skip "installing packages and running their maintainer scripts needs root"
for tool in unshare chroot ip; do
  command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
done
unshare -m -n -p -f --propagation private true 2>/dev/null ||
  skip "no private mount, process and network namespaces here (a container without CAP_SYS_ADMIN?)"

work=$(mktemp -d)
trap 'rmdir "$work"' EXIT
status=0
timeout 300 unshare -m -n -p -f --kill-child --propagation private \
  sh "$root/scripts/check-install.sh" --in-namespaces "$work" "$debs" || status=$?
case $status in
  0) echo "installed system checked: install, start, burn, remove, purge" ;;
  77) exit 0 ;;
  124) echo "install check: gave up after 300 seconds" >&2 ;;
esac
exit "$status"
