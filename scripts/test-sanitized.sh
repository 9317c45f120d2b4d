#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer in a
# build folder of its own and runs every test there. Any report, from a test or from a program a test
# started (the sandbox, the client, the updater), fails the run: each process writes its reports into
# one folder, which must stay empty.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build-sanitized"
"$here/scripts/setup.sh" >/dev/null
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENTREL_SANITIZE=ON ${SENTREL_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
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
