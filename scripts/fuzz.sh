#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer and the address and undefined-behaviour sanitizers in
# build-fuzz/, and runs each for the given seconds (default 60) from its seeds in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs go to a scratch folder (build-fuzz/fuzz-new/<target>/), never into the committed corpus;
# an input that fails (crash, leak, undefined behaviour, over 1 s, over 512 MB) is written to
# fuzz/crashes/<target>/, where CTest replays it from then on. Prints one line per target and exits 1
# when anything was found.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true

if ! command -v clang++ >/dev/null || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  echo "fuzz: clang and libFuzzer are missing; scripts/setup.sh installs them" >&2
  exit 2
fi

build="$here/build-fuzz"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSENTREL_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target fuzz

if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in "$here"/fuzz/*/; do
    name=$(basename "$dir")
    [[ -f "$dir/main.cpp" ]] && targets+=("$name")
  done
fi

# A smaller quarantine and no filling of new blocks: fresh pages cost the GUI targets two thirds of
# their time, and the inputs are small enough for 32 MB to hold what they free.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=32:max_malloc_fill_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
logs="$build/fuzz-logs"
mkdir -p "$logs"
found_any=0
printf '%-18s %7s %10s %8s %8s %8s  %s\n' target seconds 'exec/s' cov corpus 'cpu s' found
for target in "${targets[@]}"; do
  binary="$build/bin/fuzz_$target"
  [[ -x "$binary" ]] || { echo "fuzz: no target $target" >&2; exit 2; }
  scratch="$build/fuzz-new/$target"
  crashes="$here/fuzz/crashes/$target"
  mkdir -p "$scratch" "$crashes"
  before=$(find "$crashes" -type f | wc -l)
  log="$logs/$target.log"
  # Its own home, configuration and temporary folders, offscreen, as the tests run.
  TIMEFORMAT='%U %S'
  { time "$here/tests/run-isolated.sh" "$binary" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=1 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$scratch" "$here/fuzz/corpus/$target" \
      >"$log" 2>&1 || true; } 2>"$logs/$target.time"
  cpu=$(awk '{ printf "%.0f", $1 + $2 }' "$logs/$target.time")
  stats=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stats")
  corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$stats")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  after=$(find "$crashes" -type f | wc -l)
  found=no
  if ((after > before)); then
    found="yes: $((after - before)) in fuzz/crashes/$target/ (log: $log)"
    found_any=1
  fi
  # A folder with nothing found stays out of the tree.
  rmdir "$crashes" 2>/dev/null || true
  printf '%-18s %7s %10s %8s %8s %8s  %s\n' "$target" "$seconds" "${rate:-?}" "${cov:-?}" "${corpus:-?}" "$cpu" "$found"
done
exit "$found_any"
