#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), then configures and builds.
# Idempotent and non-interactive: when everything is present it only runs the incremental build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  cmake make g++ pkg-config ca-certificates curl
  # the build's generator and compiler cache (CMakeLists.txt)
  ninja-build ccache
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
  # In CI (a clone or a brand-new root that is thrown away afterwards) dpkg does not wait for every
  # file it unpacks to reach the disk (a brand-new root's thousand packages: 394 s rather than 437 s).
  unsafe_io=()
  [[ -z "${CI:-}" ]] || unsafe_io=(-o Dpkg::Options::=--force-unsafe-io)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${unsafe_io[@]}" "${missing[@]}"
fi

# SENTREL_BUILD_DIR names another build folder, relative to the checkout (the sanitized run's).
build="$here/${SENTREL_BUILD_DIR:-build}"
# Ninja where it is installed; a build folder keeps the generator it was first made with.
generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SENTREL_CMAKE_ARGS:-} >/dev/null
# In CI, what the compiler cache gave this build (its counts start again here).
ccache_stats=0
[[ -n "${CI:-}" ]] && command -v ccache >/dev/null && ccache -z >/dev/null && ccache_stats=1
# SENTREL_BUILD_TARGETS limits the build to those targets (scripts/package.sh needs only the programs).
cmake --build "$build" -j"$(nproc)" ${SENTREL_BUILD_TARGETS:+--target $SENTREL_BUILD_TARGETS}
if ((ccache_stats)); then
  echo "Compiler cache, $build:"
  ccache -s
fi
