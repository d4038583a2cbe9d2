#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a layer above its own or beside it. The layers, lowest
# first: Platform; Utils; Mp4Writer, DisplayInputStream and Office side by side; CaptureSession; Node.
#   check-includes.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
declare -A level=([Platform]=0 [Utils]=1 [Mp4Writer]=2 [DisplayInputStream]=2 [Office]=2 [CaptureSession]=3 [Node]=4)
bad=0
while IFS= read -r -d '' file; do
  rel=${file#"$root"/src/}
  own=${rel%%/*}
  mine=${level[$own]:-}
  if [ -z "$mine" ]; then
    echo "src/$rel: folder '$own' is no known layer" >&2
    bad=1
    continue
  fi
  while IFS= read -r inc; do
    top=${inc%%/*}
    theirs=${level[$top]:-}
    [ -n "$theirs" ] || continue
    if [ "$top" != "$own" ] && [ "$theirs" -ge "$mine" ]; then
      echo "src/$rel includes $inc: $own may include only layers below it" >&2
      bad=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find "$root/src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)
exit $bad
