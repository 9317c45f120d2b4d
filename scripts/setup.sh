#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Idempotent and non-interactive: when everything is present it only runs the incremental build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake make g++ pkg-config ca-certificates curl
  qtbase5-dev qtmultimedia5-dev libqt5multimedia5-plugins
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  qtkeychain-qt5-dev libssl-dev libcpp-httplib-dev zlib1g-dev openssl
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb fonts-liberation
  # tests/support/xscreens.sh: an X server with several monitors, which Xvfb cannot give Qt
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils
  # the network-change test sets up a network of its own in a namespace
  iproute2
  # the "no sound" test runs a sound server of its own, with a null sink or without an output
  pulseaudio
  clang-format
  # scripts/fuzz.sh: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  dpkg-dev file lintian
)

# The chat's interop test runs the official JavaScript client: any node with its npm will do.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SENTREL_BUILD_DIR names another build folder, relative to the checkout (the sanitized run's).
build="$here/${SENTREL_BUILD_DIR:-build}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SENTREL_CMAKE_ARGS:-} >/dev/null
# SENTREL_BUILD_TARGETS limits the build to those targets (scripts/package.sh needs only the programs).
cmake --build "$build" -j"$(nproc)" ${SENTREL_BUILD_TARGETS:+--target $SENTREL_BUILD_TARGETS}
