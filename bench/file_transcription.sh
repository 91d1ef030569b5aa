#!/usr/bin/env bash
# File transcription on a generated one-hour MP3 (44.1 kHz stereo, 128 kbit/s): decoding and
# resampling to 16 kHz mono against `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -`, both into
# /dev/null and alternating; then the peak memory above idle of a whole transcription of ten
# minutes and of two hours with an engine that answers at once.
# Usage: bench/file_transcription.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-5}
bin="$build/bench/bench_file_transcription"
[ -x "$bin" ] || { echo "build bench_file_transcription first (cmake --build --preset release)" >&2; exit 1; }
w=$(mktemp -d /tmp/velmo-filebench.XXXXXX)
trap 'rm -rf "$w"' EXIT
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)
echo "generating one hour of audio..."
"${ff[@]}" -f lavfi -i "sine=f=440:r=44100:d=3600" -f lavfi -i "anoisesrc=r=44100:a=0.05:d=3600" \
  -filter_complex "[0][1]amerge=inputs=2" -c:a libmp3lame -b:a 128k "$w/hour.mp3"
printf "file 'hour.mp3'\nfile 'hour.mp3'\n" >"$w/two.txt"
"${ff[@]}" -f concat -safe 0 -i "$w/two.txt" -c copy "$w/twohours.mp3"
"${ff[@]}" -i "$w/hour.mp3" -t 600 -c copy "$w/tenmin.mp3"

seconds() { local s; s=$(date +%s.%N); "$@" >/dev/null; echo "$(date +%s.%N) - $s" | bc; }
ours=() theirs=()
for i in $(seq "$runs"); do
  ours+=("$(seconds "$bin" decode "$w/hour.mp3")")
  theirs+=("$(seconds "${ff[@]}" -i "$w/hour.mp3" -ac 1 -ar 16000 -f f32le -)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m1=$(median "${ours[@]}") m2=$(median "${theirs[@]}")
echo "velmo decode+resample, 1 h: ${ours[*]} (median $m1 s)"
echo "ffmpeg -ac 1 -ar 16000:     ${theirs[*]} (median $m2 s)"
echo "ratio: $(echo "scale=3; $m1 / $m2" | bc)"
echo "transcription, 10 min: $("$bin" transcribe "$w/tenmin.mp3")"
echo "transcription, 2 h:    $("$bin" transcribe "$w/twohours.mp3")"
