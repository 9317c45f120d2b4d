#!/usr/bin/env bash
# Checks every tracked C++ source and header against the root .clang-format.
# Prints the files that differ and exits 1 when there is any; --fix formats them in place instead.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fix=0
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  *)
    echo "usage: $0 [--fix]" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')

unformatted=()
for f in "${files[@]}"; do
  # A deleted but still tracked file is not ours to judge.
  [[ -f "$f" ]] || continue
  if ! out=$("$clang_format" --dry-run -Werror "$f" 2>&1); then
    # Anything but a formatting difference (a broken .clang-format, an unreadable file) must not pass
    # as "needs formatting": --fix could not cure it.
    if [[ "$out" != *clang-format-violations* ]]; then
      printf 'check-format: %s: %s\n' "$f" "$out" >&2
      exit 2
    fi
    unformatted+=("$f")
  fi
done

if ((${#unformatted[@]} == 0)); then
  exit 0
fi

if ((fix)); then
  "$clang_format" -i -- "${unformatted[@]}"
  printf 'formatted: %s\n' "${unformatted[@]}"
  exit 0
fi

printf '%s\n' "${unformatted[@]}"
echo "check-format: ${#unformatted[@]} file(s) not formatted; run scripts/check-format.sh --fix" >&2
exit 1
