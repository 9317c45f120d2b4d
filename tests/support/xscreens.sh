#!/usr/bin/env bash
# Starts an X server with several monitors side by side, one QScreen each to Qt. Xvfb cannot do this:
# with +xinerama its heads overlap and Qt sees one screen. Xorg's dummy video driver with one RandR
# output per monitor can.
#   tests/support/xscreens.sh auto|:N COUNT [WIDTHxHEIGHT] [WATCHED_PID]
# Prints ":N PID" (the display and the server's process id; stop it with kill); "auto" takes a free
# display number. With WATCHED_PID the server is stopped once that
# process has ended, so a test that crashes leaves no server behind. The outputs are DUMMY0 to
# DUMMY<COUNT-1>; `xrandr --output DUMMY2 --off` unplugs a monitor, `--auto --right-of DUMMY1` plugs
# it in again. Needs xserver-xorg-core, xserver-xorg-video-dummy and x11-xserver-utils
# (scripts/setup.sh installs them); Xorg with a configuration file of its own needs root.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,11p' "$0"; exit 2; }
display=$1 count=$2 size=${3:-1280x1024} watched=${4:-}
w=${size%x*} h=${size#*x}
command -v Xorg >/dev/null && command -v xrandr >/dev/null || { echo "Xorg or xrandr missing" >&2; exit 1; }
[ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ] || { echo "Xorg's dummy driver missing" >&2; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/xscreens.XXXXXX")
modeline=$(cvt "$w" "$h" 60 2>/dev/null | sed -n 's/^Modeline "[^"]*" *//p' || true)
[ -n "$modeline" ] || modeline="109.62 1280 1336 1472 1664 1024 1025 1028 1052"
cat >"$dir/xorg.conf" <<CONF
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 512000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "${w}x${h}" $modeline
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual $((w * count)) $h
    Modes "${w}x${h}"
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
CONF

# "auto" tries display numbers from 60 up: well away from a desktop's own, and the server takes each
# number's lock file itself, so two starts at once never share one.
if [ "$display" = auto ]; then candidates=$(seq 60 99); else candidates=${display#:}; fi
pid=
for n in $candidates; do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xorg ":$n" -config "$dir/xorg.conf" -noreset -nolisten tcp -logfile "$dir/xorg.log" >/dev/null 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    DISPLAY=:$n xrandr >/dev/null 2>&1 && break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null && DISPLAY=:$n xrandr >/dev/null 2>&1; then
    display=:$n
    break
  fi
  kill "$pid" 2>/dev/null || true
  pid=
done
if [ -z "$pid" ]; then
  tail -5 "$dir/xorg.log" >&2 2>/dev/null || true
  exit 1
fi
stop() { kill "$pid" 2>/dev/null || true; tail -5 "$dir/xorg.log" >&2 2>/dev/null || true; exit 1; }
DISPLAY=$display xrandr --fb "$((w * count))x$h" || stop
for i in $(seq 1 $((count - 1))); do
  DISPLAY=$display xrandr --addmode "DUMMY$i" "${w}x${h}" || stop
  DISPLAY=$display xrandr --output "DUMMY$i" --mode "${w}x${h}" --right-of "DUMMY$((i - 1))" || stop
done
# A full probe: until one has run, a client that connects now may see only the first monitor, and
# monitors switched on later may never reach it.
DISPLAY=$display xrandr --verbose >/dev/null || stop
if [ -n "$watched" ]; then
  (
    while kill -0 "$watched" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
    kill "$pid" 2>/dev/null
    sleep 1
    rm -rf "$dir"
  ) >/dev/null 2>&1 </dev/null &
fi
echo "$display $pid"
