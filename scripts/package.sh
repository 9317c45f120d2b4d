#!/usr/bin/env bash
# Installs what is missing, builds the client and the updater, and makes both packages into
# build/packages/: the archive of the application folder, which unpacks into sentrel-client/ (the
# installer an update downloads), and the Debian package (under /opt/sentrel-client, its settings in
# /etc/opt/sentrel-client, with a menu entry and a start at login). Both ship a settings template.
#   SENTREL_PACKAGE_VERSION=5.0.0.2 scripts/package.sh
# packages the same binaries as another version (they read it from Resources/version).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$here/build"
SENTREL_BUILD_TARGETS="sentrel-client SCUP2" "$here/scripts/setup.sh"

cmake -S "$here" -B "$build" -DSENTREL_VERSION_OVERRIDE="${SENTREL_PACKAGE_VERSION:-}" >/dev/null
cmake --build "$build" --target sentrel-client SCUP2 -j"$(nproc)"
mkdir -p "$build/packages"
rm -f "$build"/packages/*.deb "$build"/packages/*.tar.gz
(cd "$build" && cpack)
ls -1 "$build"/packages/*.deb "$build"/packages/*.tar.gz
