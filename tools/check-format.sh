#!/usr/bin/env bash
# Checks that every C and C++ file of the project is laid out as
# .clang-format says; with --fix, rewrites the ones that are not.
# Generated code and the fuzz corpora are not the project's own layout.
set -euo pipefail
cd "$(dirname "$0")/.."

fmt=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$fmt" ] || { echo "clang-format is not installed (tools/install-deps.sh)" >&2; exit 2; }

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v -e '^fuzz/corpus/' -e '/generated/' -e '\.pb-c\.[ch]$')
if [ "${1:-}" = --fix ]; then
  "$fmt" -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "not laid out as .clang-format says (bash tools/check-format.sh --fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
