#!/usr/bin/env bash
# run.sh BUILD_DIR: the URL loading layer against plain libcurl and the curl
# command line on loopback nginx. Prints each run and the ratios.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: run.sh BUILD_DIR}"
bin="$build/bench/urlsession/bench_urlsession"
[ -x "$bin" ] || { echo "build $bin first (a Release build)" >&2; exit 1; }

peers="${DZ_PEERS:-}"
started=""
if [ -z "$peers" ]; then
  peers="$(mktemp -d)/peers.json"
  /usr/bin/python3 "$here/tests/servers/peers.py" start "$peers" >&2
  started=1
fi
work="$(mktemp -d)"
cleanup() {
  rm -rf "$work"
  [ -n "$started" ] && /usr/bin/python3 "$here/tests/servers/peers.py" stop "$peers" >&2 || true
}
trap cleanup EXIT

field() { /usr/bin/python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$peers" "$1"; }
nginx="$(field nginx_http)"
static="$(field static_dir)"
big="$static/bench-1g.bin"
[ -f "$big" ] || head -c $((1024 * 1024 * 1024)) /dev/urandom > "$big"

val() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
ratio() { /usr/bin/python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

echo "== 10000 GETs of 1 KiB, 64 at a time"
ours="$("$bin" session-gets "$nginx/1k.bin" 10000 64)"; echo "$ours"
theirs="$("$bin" curl-gets "$nginx/1k.bin" 10000 64)"; echo "$theirs"
echo "requests/s ratio (ours/curl, want >= 0.9): $(ratio "$(val seconds "$theirs")" "$(val seconds "$ours")")"
echo "CPU ratio (ours/curl, want <= 1.2): $(ratio "$(val cpu "$ours")" "$(val cpu "$theirs")")"
echo "peak RSS KiB: ours $(val maxrss_kib "$ours"), curl loop $(val maxrss_kib "$theirs")"

echo "== 1 GiB download to a file"
ours="$("$bin" session-download "$nginx/bench-1g.bin" "$work/ours.bin")"; echo "$ours"
start=$(date +%s.%N)
/usr/bin/time -f "curl-cli maxrss_kib=%M" curl -s -o "$work/cli.bin" "$nginx/bench-1g.bin" 2> "$work/time.txt"
end=$(date +%s.%N)
cli_seconds=$(/usr/bin/python3 -c "print('%.3f' % ($end - $start))")
echo "curl-cli seconds=$cli_seconds $(cat "$work/time.txt")"
cmp -s "$work/ours.bin" "$work/cli.bin" && echo "files identical" || { echo "files differ"; exit 1; }
echo "throughput ratio (ours/curl CLI, want >= 0.9): $(ratio "$cli_seconds" "$(val seconds "$ours")")"
echo "peak RSS of the download (want < 65536 KiB): $(val maxrss_kib "$ours")"
