#!/usr/bin/env bash
# The test command once more, with everything built with AddressSanitizer (leak detection on) and
# UndefinedBehaviorSanitizer in a build folder of its own. Any report, from a test or from a program a
# test started (the sandbox, the client, the updater), fails the run: each process writes its reports
# into one folder, which must stay empty.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export SENTREL_BUILD_DIR=build-sanitized
export SENTREL_CMAKE_ARGS="${SENTREL_CMAKE_ARGS:-} -DSENTREL_SANITIZE=ON"
# --build-only: install and build, run nothing (CI builds this while other steps run).
if [[ "${1:-}" == --build-only ]]; then
  exec "$here/scripts/setup.sh"
fi
reports="$here/$SENTREL_BUILD_DIR/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
"$here/scripts/test.sh" "$@" || status=$?
shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  echo "Sanitizer reports (${#found[@]} files):"
  for f in "${found[@]}"; do
    echo "=== $f"
    cat "$f"
  done
  status=1
fi
exit "$status"
