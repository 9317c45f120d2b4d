#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest (in build/, or in the folder
# SENTREL_BUILD_DIR names).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
# The official JavaScript client of the chat service, exactly as locked, for the interop test. When
# the registry cannot be reached the test says so and skips; every other test still runs.
if ! (cd "$here/tests/chat/interop" && npm ci --no-audit --no-fund --loglevel=error); then
  export SENTREL_CHAT_INTEROP_SKIP="npm ci could not install the official JavaScript client"
  echo "WARNING: $SENTREL_CHAT_INTEROP_SKIP; the chat interop test will skip." >&2
fi
# Most tests spend their time waiting on clocks and peers rather than computing, so CTest runs one
# more of them at a time than there are cores.
ctest --test-dir "$here/${SENTREL_BUILD_DIR:-build}" --output-on-failure -j"$(($(nproc) + 1))" "$@"
