#!/usr/bin/env bash
# The configuration refuses a source file that no target names: a copy of the tree configures, and the
# same copy with one test file added where no CMakeLists.txt names it fails and names the file.
#   check-stray-source.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree"
for item in CMakeLists.txt cmake src tests bench package.json; do
  [ -e "$root/$item" ] && cp -r "$root/$item" "$work/tree/"
done
# The addon's headers come from the tree's npm packages.
[ -d "$root/node_modules" ] && ln -s "$root/node_modules" "$work/tree/node_modules"
configure() {
  cmake -S "$work/tree" -B "$work/build" -DBREVANT_BUILD_BENCH=OFF >"$work/out.txt" 2>&1
}
if ! configure; then
  echo "the unchanged copy does not configure:" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
printf '#include <gtest/gtest.h>\nTEST(Stray, NeverBuilt) {}\n' >"$work/tree/tests/CaptureSession/StrayTest.cpp"
rm -rf "$work/build"
if configure; then
  echo "a stray source configured without complaint" >&2
  exit 1
fi
grep -q "tests/CaptureSession/StrayTest.cpp" "$work/out.txt" || {
  echo "the failure does not name the stray source:" >&2
  cat "$work/out.txt" >&2
  exit 1
}
echo "stray source refused"
