#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
# The official JavaScript client of the chat service, exactly as locked, for the interop test.
(cd "$here/tests/chat/interop" && npm ci --no-audit --no-fund --loglevel=error)
ctest --test-dir "$here/build" --output-on-failure -j"$(nproc)" "$@"
