#!/usr/bin/env bash
# Formats the tracked C++ sources with the repository's .clang-format, using
# the pinned clang-format (Debian's clang-format-16, installed by setup.sh, the
# same release as the fuzz compiler; another release formats differently).
#   scripts/format.sh check   lists the files that differ; exit 1 if any
#   scripts/format.sh fix     rewrites them in place
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-16}
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "format: $CLANG_FORMAT not found; run scripts/setup.sh" >&2
  exit 2
fi

mode=${1:-}
case "$mode" in
  check|fix) ;;
  *) echo "usage: $0 check|fix" >&2; exit 2 ;;
esac

# Tracked files only: build trees, the virtualenv and untracked scratch files
# are never touched.
mapfile -d '' files < <(git ls-files -z -- '*.h' '*.hpp' '*.cc' '*.cpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ files tracked" >&2
  exit 2
fi

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$CLANG_FORMAT" -i --style=file
  exit 0
fi

# One clang-format run per batch of files; each file that would change is
# named in a "code should be clang-formatted" diagnostic.
mapfile -t differ < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 50 "$CLANG_FORMAT" --style=file --dry-run --Werror 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ ${#differ[@]} -gt 0 ]; then
  printf '%s\n' "${differ[@]}"
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (scripts/format.sh fix)" >&2
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
