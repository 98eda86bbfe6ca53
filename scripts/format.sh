#!/usr/bin/env bash
# Lays out every C++ file of the tree as .clang-format says; with --check it
# changes nothing and fails when a file differs from that layout. Debian 12's
# clang-format 14 is the reference: another version lays some lines out
# differently.
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-14
command -v "$format" >/dev/null 2>&1 || format=clang-format

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' ':!:desktop/web/**')
else
  mapfile -t files < <(find core service desktop tools tests bench fuzz \
    -path desktop/web -prune -o \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print)
fi

if [ "${1:-}" = "--check" ]; then
  exec "$format" --dry-run --Werror "${files[@]}"
fi
exec "$format" -i "${files[@]}"
