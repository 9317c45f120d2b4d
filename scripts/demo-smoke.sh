#!/usr/bin/env bash
# Runs the README's demo command for a while without a person and checks that it came up: the sandbox
# ready, the client started and waiting in its login box. Everything it started is stopped at the end.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Installed and built first, so that the time limit below is all the demo's own.
"$here/scripts/setup.sh" >/dev/null
# The client waits for a login that never comes; the time limit ends the demo and all it started.
# The demo's ports are fixed; one still held by a program that is ending (or by a passing outgoing
# connection) makes the sandbox refuse to start, so that case is tried again a little later.
for attempt in 1 2 3; do
  SENTREL_DEMO_BUILT=1 timeout --signal=TERM 30 "$here/scripts/demo.sh" >"$log" 2>&1 || true
  sleep 1
  grep -q 'port .* is taken' "$log" || break
  echo "demo: $(grep -m1 'port .* is taken' "$log"); trying again in 10 s (attempt $attempt)"
  sleep 10
done

missing=0
for line in 'Sandbox running: READY' '*** SENTREL CLIENT ***' 'sandbox-ca.pem" 1 certificates' \
  'Login type chosen 3' 'Card number 17'; do
  if ! grep -qF -- "$line" "$log"; then
    echo "demo: missing \"$line\""
    missing=1
  fi
done
# (No pgrep on a minimal system: the process table is read directly.) Only this checkout's programs
# count: a container may see the host's processes, and other checkouts run their own sandboxes.
if grep -qaF -e "$here/build/bin/sentrel-sandbox" -e "$here/build/bin/sentrel-client" /proc/[0-9]*/cmdline 2>/dev/null; then
  echo "demo: a sandbox or client is still running after the demo ended"
  missing=1
fi
if ((missing)); then
  tail -n 40 "$log"
  exit 1
fi
echo "demo: the sandbox and the client came up and stopped again"
