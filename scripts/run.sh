#!/bin/sh
# Installs what is missing, builds the release build in build/, lays out a local environment under
# run/ (configuration, root file naming the current user and group, MIME table, spool, log,
# projects, export, web directory = share/http) and runs the daemon there in the foreground with
# its log on standard output. The configuration and the MIME table under run/etc are made once and
# kept, so edits to them survive.
#
#   PORT=12411 scripts/run.sh      the port to listen on when run/etc/config is first made
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

if ! "$root/scripts/install-deps.sh"; then
  echo "Going on with what is installed." >&2
fi

build="$root/build"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVZ_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

run="$root/run"
mkdir -p "$run/etc" "$run/spool" "$run/log" "$run/projects" "$run/export"
[ -e "$run/http" ] || ln -s ../share/http "$run/http"

user=$(id -un)
group=$(id -gn)
# The page server's MIME table; one already there may have been edited and is kept.
[ -e "$run/etc/mime.types" ] || cp "$root/etc/mime.types" "$run/etc/mime.types"
# The accounts file must exist and belong to the daemon's user, or the reload refuses to start.
[ -e "$run/etc/accounts" ] || { : >"$run/etc/accounts"; chmod 600 "$run/etc/accounts"; }
if [ ! -s "$run/etc/config" ]; then
  {
    echo "# Local configuration made by scripts/run.sh; edit freely."
    echo "portNo = ${PORT:-12411}"
    echo "logLevel = 3"
    if [ -x "$build/bin/cdrecord-dummy" ]; then
      echo "# Simulated drives, so a burn completes without hardware (state in run/drives)."
      echo "simulation = on"
      echo "# The written disc stays in the simulated drive, where drivesim status shows it."
      echo "ejectOnDone = off"
    fi
    # Audio CDs from MP3 and Ogg files, with the system's decoders.
    if command -v mpg123 >/dev/null 2>&1; then echo "MP3decoding = on"; fi
    if command -v ogg123 >/dev/null 2>&1; then echo "oggDecoding = on"; fi
    echo "# Discs may be read into a session (pelmora read) and burnt from it."
    echo "importImageSupport = on"
  } >"$run/etc/config"
fi
# The tools the daemon always takes from its tools directory, linked to the system's own.
mkdir -p "$run/tools"
for tool in mkisofs:genisoimage readcd:readom cdrecord:wodim cdrdao:cdrdao; do
  name=${tool%%:*}
  path=$(command -v "$name" || command -v "${tool#*:}" || true)
  if [ -n "$path" ]; then ln -sf "$path" "$run/tools/$name"; fi
done
# The daemon runs as whoever starts this script.
printf 'user = %s\ngroup = %s\n' "$user" "$group" >"$run/etc/config-root"

port=$(sed -n 's/^portNo[ \t=]*\([0-9][0-9]*\).*/\1/p' "$run/etc/config" | head -n 1)
# A port that another program listens on would keep the daemon trying to bind it for minutes,
# while a client started meanwhile talks to that other program.
if command -v ss >/dev/null 2>&1 && [ -n "$(ss -Htln "sport = :${port:-12411}" 2>/dev/null)" ]; then
  echo "Port ${port:-12411} is in use by another program (another Vedizodez?)." >&2
  echo "Choose a free one in the portNo line of $run/etc/config and run this again." >&2
  exit 1
fi
echo "Vedizodez runs in $run as $user:$group."
echo "Connect a client to port ${port:-12411} of this machine (browser: http://localhost:${port:-12411}/)."
echo "Stop it with Ctrl-C. To burn a folder on the simulated writer and watch it, run in another terminal:"
echo
echo "  $build/bin/pelmora --port ${port:-12411} burn $root/docs/"
echo

export CONFIGDIR="$run/etc"
export LOGDIR="$run/log"
export SPOOLDIR="$run/spool"
export PROJECTSDIR="$run/projects"
export EXPORTDIR="$run/export"
export HTTPDIR="$root/share/http"
export BINDIR="$build/bin"
export TOOLSDIR="$run/tools"
# The simulated drives: their state under run/drives, the -dummy programs from build/bin.
export DRIVESIM_DIR="$run/drives"
export PATH="$build/bin:$PATH"
export pidFile="$run/Vedizodez.pid"
unset VedizodezConfig 2>/dev/null || true
exec "$build/bin/Vedizodez" --fg --stdout
