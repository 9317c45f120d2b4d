#!/usr/bin/env bash
# Installs what is missing, builds, then runs the local sandbox and the client against each other.
# Closing the client (tray menu, "Exit Application") stops the sandbox too.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# SENTREL_DEMO_BUILT=1: installed and built just before (the smoke test), so no second look at the build.
[[ -n "${SENTREL_DEMO_BUILT:-}" ]] || "$here/scripts/setup.sh"

bin="$here/build/bin"
data="$here/build/sandbox-data"
mkdir -p "$data"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  echo "No display found: the client runs offscreen (set DISPLAY to see its windows)."
  export QT_QPA_PLATFORM=offscreen
fi

"$bin/sentrel-sandbox" --data "$data" --config "$bin/Resources/sconfig.ini" \
  --ca-copy "$bin/Resources/sandbox-ca.pem" > "$data/sandbox.out" 2> "$data/sandbox.log" &
sandbox=$!
trap 'kill "$sandbox" 2>/dev/null || true; wait "$sandbox" 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  grep -q '^READY ' "$data/sandbox.out" 2>/dev/null && break
  kill -0 "$sandbox" 2>/dev/null || { cat "$data/sandbox.log" >&2; echo "The sandbox did not start." >&2; exit 1; }
  sleep 0.1
done
echo "Sandbox running: $(grep '^READY ' "$data/sandbox.out")"
echo "Control interface: http://127.0.0.1:27190/ (see README). Sandbox log: $data/sandbox.log"

"$bin/sentrel-client" "$@"
