#!/usr/bin/env bash
# The set-up's long steps show their progress while they run, and a failed step keeps its whole
# log where the message says. The whisper.cpp build is played by a stand-in cmake that prints a
# Ninja-like count slowly; the other third-party parts are shared with the source tree.
# Usage: progress_test.sh SOURCE_DIR CACHE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-setup-progress.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tree="$work/tree"
mkdir -p "$tree/third_party" "$tree/resources/models" "$work/bin"
cp -a "$src/scripts" "$tree/"
for p in "$src"/third_party/*; do
  case ${p##*/} in whisper.cpp-*) ;; *) ln -s "$p" "$tree/third_party/${p##*/}" ;; esac
done
cp "$src/resources/models/silero_vad_v4.onnx" "$tree/resources/models/"

# cmake: configuring notes the install prefix in the build folder and installing writes a CMake
# file that names it; a build prints 40 steps over 4 seconds and fails at the end when
# FAKE_CMAKE_FAIL is 1.
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
case " $* " in
  *" -S "*)
    build="" prefix=""
    while [ $# -gt 0 ]; do
      case $1 in
        -B) build=$2; shift ;;
        -DCMAKE_INSTALL_PREFIX=*) prefix=${1#*=} ;;
      esac
      shift
    done
    mkdir -p "$build" && echo "$prefix" >"$build/prefix"
    ;;
  *" --install "*)
    prefix=$(cat "$2/prefix")
    mkdir -p "$prefix/lib/cmake/whisper"
    echo "set(WHISPER_PREFIX $prefix)" >"$prefix/lib/cmake/whisper/whisper-config.cmake"
    ;;
  *" --build "*)
    for i in $(seq 1 40); do
      echo "[$i/40] Building C object ggml/src/CMakeFiles/ggml-base.dir/part$i.c.o"
      sleep 0.1
    done
    if [ "${FAKE_CMAKE_FAIL:-0}" = 1 ]; then
      echo "FAILED: ggml/src/CMakeFiles/ggml-base.dir/part40.c.o"
      exit 1
    fi
    ;;
esac
exit 0
EOF
chmod +x "$work/bin/cmake"
run_setup() { # OUT ERR
  PATH="$work/bin:$PATH" VELMO_SETUP_TICK=1 "$tree/scripts/setup" >"$1" 2>"$2"
}
progress_lines() { grep -cE '^setup:   building whisper\.cpp: [0-9]+ s, \[[0-9]+/40\]$' "$1" || true; }

# A failed build: progress while it ran, the end of its log shown, the whole log kept and named.
if FAKE_CMAKE_FAIL=1 run_setup "$work/out1" "$work/err1"; then
  fail "the set-up succeeded although the build failed"
fi
grep -qx "setup: fetching and building whisper.cpp 1.9.1" "$work/out1" || fail "no step line"
[ "$(progress_lines "$work/out1")" -ge 2 ] || {
  cat "$work/out1"
  fail "no progress lines during the build"
}
last=$(tail -n 1 "$work/err1")
log="$tree/third_party/.setup-logs/whisper-build.log"
[ "$last" = "setup: error: building whisper.cpp failed (full log: $log)" ] || fail "message: $last"
grep -q "^FAILED: " "$work/err1" || fail "the end of the log is not shown"
grep -q '^\[1/40\] ' "$work/err1" && fail "more than the end of the log is shown"
[ -f "$log" ] || fail "the failed step's log was removed"
[ "$(grep -c '^\[[0-9]*/40\] ' "$log")" -eq 40 ] || fail "the kept log is not whole"
! ls -d "$tree"/third_party/.work.* >/dev/null 2>&1 || fail "a work folder stayed behind"

# The same step succeeding: progress again, and no log left over.
FAKE_CMAKE_FAIL=0 run_setup "$work/out2" "$work/err2" || {
  cat "$work/out2" "$work/err2"
  fail "the set-up failed"
}
[ "$(progress_lines "$work/out2")" -ge 2 ] || fail "no progress lines during the second build"
grep -qx "setup: done" "$work/out2" || fail "the set-up did not end"
[ ! -e "$tree/third_party/.setup-logs" ] || fail "logs of steps that succeeded stayed"
dest="$tree/third_party/whisper.cpp-1.9.1"
[ -f "$dest/.complete" ] || fail "whisper.cpp not marked complete"
grep -qx "set(WHISPER_PREFIX $dest/install)" "$dest/install/lib/cmake/whisper/whisper-config.cmake" ||
  fail "the installed CMake files do not name the final place"
echo "PASS"
