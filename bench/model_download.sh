#!/usr/bin/env bash
# Times a 1 GiB model download from nginx on 127.0.0.1 (sendfile) through ModelManager against
# `curl | tee file | openssl dgst -sha256`, alternating the two. Usage: bench/model_download.sh
# [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-5}
bin="$build/bench/bench_model_download"
[ -x "$bin" ] || { echo "build bench_model_download first (cmake --build --preset release)" >&2; exit 1; }
w=$(mktemp -d /tmp/velmo-dlbench.XXXXXX)
trap 'kill $(cat "$w/nginx.pid" 2>/dev/null) 2>/dev/null; rm -rf "$w"' EXIT
mkdir -p "$w/www" "$w/app" "$w/tmp"
chmod 755 "$w" "$w/www"  # nginx's workers read the file as another user
head -c 1073741824 /dev/urandom >"$w/www/model.bin"
chmod 644 "$w/www/model.bin"
sha=$(openssl dgst -sha256 -r "$w/www/model.bin" | cut -d' ' -f1)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$w/nginx.conf" <<CONF
daemon on; pid $w/nginx.pid; error_log $w/error.log; worker_processes 1;
events {}
http {
  access_log off; sendfile on; tcp_nopush on;
  client_body_temp_path $w/tmp; proxy_temp_path $w/tmp; fastcgi_temp_path $w/tmp;
  uwsgi_temp_path $w/tmp; scgi_temp_path $w/tmp;
  server { listen 127.0.0.1:$port; root $w/www; }
}
CONF
nginx -c "$w/nginx.conf" -p "$w"
url="http://127.0.0.1:$port/model.bin"
ours=() theirs=()
for i in $(seq "$runs"); do
  ours+=("$("$bin" "$url" "$sha" "$w/app")")
  start=$(date +%s.%N)
  curl -s "$url" | tee "$w/curl.bin" | openssl dgst -sha256 >/dev/null
  theirs+=("$(echo "$(date +%s.%N) - $start" | bc)")
  rm -f "$w/curl.bin"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
m1=$(median "${ours[@]}") m2=$(median "${theirs[@]}")
echo "velmo download+verify: ${ours[*]} (median $m1 s)"
echo "curl|tee|openssl:      ${theirs[*]} (median $m2 s)"
echo "ratio: $(echo "scale=3; $m1 / $m2" | bc)"
