#!/usr/bin/env bash
# The include check itself: a small tree with one include per direction; only the upward and the sideways
# ones are reported.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/Platform" "$work/src/Utils" "$work/src/Mp4Writer" "$work/src/DisplayInputStream"
echo '#include "Platform/A.h"' >"$work/src/Utils/Down.cpp"
echo '#include "Utils/B.h"' >"$work/src/Mp4Writer/Down.cpp"
if ! bash "$here/check-includes.sh" "$work" 2>"$work/err.txt"; then
  echo "downward includes refused:" >&2; cat "$work/err.txt" >&2; exit 1
fi
echo '#include "Utils/Log.h"' >"$work/src/Platform/Up.cpp"
echo '#include "DisplayInputStream/C.h"' >"$work/src/Mp4Writer/Sideways.h"
if bash "$here/check-includes.sh" "$work" 2>"$work/err.txt"; then
  echo "an upward include passed" >&2; exit 1
fi
grep -q "src/Platform/Up.cpp includes Utils/Log.h" "$work/err.txt"
grep -q "src/Mp4Writer/Sideways.h includes DisplayInputStream/C.h" "$work/err.txt"
echo "upward and sideways includes refused"
