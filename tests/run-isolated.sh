#!/usr/bin/env bash
# Runs one test executable with its own configuration, home and temporary folders, headless.
# With --keyring first, the test runs in a private D-Bus session with an unlocked gnome-keyring.
set -euo pipefail
keyring=0
if [[ "${1:-}" == "--keyring" ]]; then keyring=1; shift; fi

root=$(mktemp -d "${TMPDIR:-/tmp}/sentrel-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/config" "$root/home" "$root/tmp" "$root/data" "$root/runtime"
chmod 700 "$root/runtime"
export XDG_CONFIG_HOME="$root/config" HOME="$root/home" TMPDIR="$root/tmp" XDG_DATA_HOME="$root/data"
export XDG_RUNTIME_DIR="$root/runtime"
export QT_QPA_PLATFORM=offscreen
# No sound server unless a test starts its own: none is started on the client's behalf.
printf 'autospawn = no\n' >"$root/pulse-client.conf"
export PULSE_CLIENTCONFIG="$root/pulse-client.conf"

if ((keyring)); then
  exec dbus-run-session -- bash -c \
    'echo -n sentrel-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' \
    keyring "$@"
fi
"$@"
