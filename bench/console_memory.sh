#!/bin/bash
# The display program's resident memory around big background uploads.
# Starts the program under Xvfb with a data directory and loopback ports of
# its own, sets the console password from loopback (which signs in), uploads
# 5000x3000 images (made with ffmpeg) and prints VmRSS idle at start,
# after sign-in, after each upload and idle at the end. Fails when the idle
# program ends more than 20 MB above where it started.
#
#   bench/console_memory.sh [program] [uploads]
#   (default build/release/apps/server/mirravane-server, 8 uploads)
set -euo pipefail

program=$(realpath "${1:-build/release/apps/server/mirravane-server}")
uploads=${2:-8}
idle=${MV_BENCH_IDLE_SECS:-5}
work=$(mktemp -d /tmp/mv-console-memory.XXXXXX)
pids=()

cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server/status"; }
say_rss() { awk -v what="$1" -v kb="$(rss_kb)" 'BEGIN { printf "%-28s %7.1f MB\n", what, kb / 1024 }'; }

picture() {
  ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=5000x3000 -vf "$1" -frames:v 1 -q:v 3 "$2"
}
picture format=rgb24,noise=alls=12:allf=t "$work/upload.jpg"  # about 4.5 MB
picture format=rgb24 "$work/upload.png"                      # about 1.7 MB

Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=:$(cat "$work/display")

read -r admin control media http https < <(/usr/bin/python3 "$(dirname "$0")/free_ports.py" 5)
mkdir -p "$work/data" "$work/xdg"
cat >"$work/data/config.json" <<EOF
{"room_name": "Memory", "hostname": "127.0.0.1", "ports": {"control": $control,
 "admin": $admin, "media": $media, "http": $http, "https": $https}}
EOF

DISPLAY=$display XDG_DATA_HOME=$work/xdg "$program" --data-dir "$work/data" \
  >"$work/log" 2>&1 &
server=$!
pids+=("$server")

url=https://127.0.0.1:$admin
for _ in $(seq 300); do
  curl -ks -o /dev/null "$url/admin/" && break
  kill -0 "$server" || { cat "$work/log" >&2; exit 1; }
  sleep 0.1
done
sleep "$idle"
start_kb=$(rss_kb)
say_rss "idle at start"

post() {
  curl -ks -o "$work/body" -w '%{http_code}' -b "$work/jar" -c "$work/jar" \
    -H "Origin: $url" "$@"
}
code=$(post -d password=memory-bench-pw -d confirm=memory-bench-pw "$url/admin/setup")
[ "$code" = 303 ] || { echo "setup answered $code" >&2; exit 1; }
curl -ks -b "$work/jar" "$url/admin/" >"$work/page"
csrf=$(grep -o 'name=csrf value="[0-9a-f]*"' "$work/page" | head -1 | cut -d'"' -f2)
[ -n "$csrf" ] || { echo "no csrf token on the console page" >&2; exit 1; }
sleep "$idle"
say_rss "idle after sign-in"

for i in $(seq "$uploads"); do
  fmt=$([ $((i % 2)) = 1 ] && echo jpg || echo png)
  code=$(post -F "csrf=$csrf" -F "image=@$work/upload.$fmt" "$url/admin/background")
  [ "$code" = 303 ] || { echo "upload $i answered $code" >&2; exit 1; }
  say_rss "after upload $i ($fmt)"
done
sleep "$idle"
say_rss "idle after $uploads uploads"
[ $(($(rss_kb) - start_kb)) -le $((20 * 1024)) ] || { echo "more than 20 MB above the start" >&2; exit 1; }
