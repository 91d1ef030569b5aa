#!/usr/bin/env bash
# scripts/build-frontend builds the front end only when its sources changed since the build in
# dist: not again for the same sources, again for a changed source file, and again when dist
# holds another build (none at first, or one made by hand).
# Usage: frontend_build_test.sh SOURCE_DIR CACHE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-frontend-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tree="$work/tree"
mkdir -p "$tree"
cp -a "$src/scripts" "$tree/"
ln -s "$src/third_party" "$tree/third_party"
(cd "$src" && tar -cf - --exclude=node_modules --exclude=dist --exclude=test-artifacts \
  --exclude=.test-build frontend) | (cd "$tree" && tar -xf -)
ln -s "$src/frontend/node_modules" "$tree/frontend/node_modules"
. "$tree/scripts/node-env"

dist="$tree/frontend/dist"
built() { [ -f "$dist/index.html" ] && stat -c %Y.%i "$dist/index.html"; }
"$tree/scripts/build-frontend" || fail "first build"
first=$(built) || fail "no build output"
grep -q "Velmo" "$dist/index.html" || fail "not the main page"

sleep 1.1
"$tree/scripts/build-frontend" || fail "second run"
[ "$(built)" = "$first" ] || fail "built again with nothing changed"

echo "// changed" >>"$tree/frontend/src/main.tsx"
"$tree/scripts/build-frontend" || fail "run after a change"
second=$(built)
[ "$second" != "$first" ] || fail "not built again after a source changed"

# A build made by hand leaves no digest: the next run builds again.
(cd "$tree/frontend" && npm run -s build >/dev/null) || fail "build by hand"
hand=$(built)
sleep 1.1
"$tree/scripts/build-frontend" || fail "run after a build by hand"
[ "$(built)" != "$hand" ] || fail "a build by hand was taken for this script's"
[ -f "$dist/.velmo-sources" ] || fail "no digest"
echo "PASS"
