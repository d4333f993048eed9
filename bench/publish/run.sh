#!/usr/bin/env bash
# Publishes a folder of 300 files of 64 KiB with kestil-desktop and downloads
# the site back, against curl fetching the same 300 files one after another
# from the storage origin, on a local kestil-devserver. Reports the median
# times and the ratios.
#
#   bench/publish/run.sh [BUILD_DIR] [FILES] [ROUNDS]
#
# BUILD_DIR defaults to build/default, FILES to 300, ROUNDS to 3. Everything
# lives in a temporary folder that is removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/default}
FILES=${2:-300}
ROUNDS=${3:-3}
DESKTOP=$BUILD/programs/kestil-desktop
DEVSERVER=$BUILD/devserver/kestil-devserver
for bin in "$DESKTOP" "$DEVSERVER"; do
  [ -x "$bin" ] || { echo "missing $bin; build it first" >&2; exit 1; }
done
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/kestil-bench-publish-XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

export KESTIL_SEALING_KEY_FILE=$WORK/sealing.key HOME=$WORK/home
export XDG_CONFIG_HOME=$WORK/xdg-config XDG_DATA_HOME=$WORK/xdg-data
mkdir -p "$HOME"

# A fresh service per round: its state file grows with every stored file, and
# rounds should not pay for the ones before them.
start_service() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK/data" "$WORK/ports.json"
  "$DEVSERVER" --data "$WORK/data" --test-hooks --port-file "$WORK/ports.json" >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 200); do [ -s "$WORK/ports.json" ] && break; sleep 0.05; done
  API=$(jq -r .apiURL "$WORK/ports.json")
  curl -fsS -X PUT -H 'Content-Type: application/json' -d '{"verificationPendingPolls":0}' "$API/_test/flags" >/dev/null
}

# 300 files in 10 folders of two levels, each with its own bytes.
SRC=$WORK/folder
for i in $(seq 0 $((FILES - 1))); do
  dir=$SRC/group$((i % 10))/part$((i % 3))
  mkdir -p "$dir"
  head -c 65536 /dev/urandom >"$dir/file$i.bin"
done
echo "folder: $FILES files of 64 KiB, $ROUNDS rounds"

# Elapsed seconds of one command; its output goes to $WORK/run.log.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$WORK/run.log" 2>&1 || { cat "$WORK/run.log" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}'
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

publish_times="" download_times="" curl_times=""
for round in $(seq 1 "$ROUNDS"); do
  start_service
  # A fresh configuration folder per round, so nothing is resumed or skipped.
  export KESTIL_VO_HOME=$WORK/config-$round
  t_pub=$(timed "$DESKTOP" --server "$API" publish "$SRC")
  link=$(grep -oE 'http://[^ ]+/sites/st_[A-Za-z0-9_-]+/' "$WORK/run.log" | tail -1)
  [ -n "$link" ] || { echo "no site link in the output" >&2; cat "$WORK/run.log" >&2; exit 1; }

  out=$WORK/out-$round
  t_down=$(timed "$DESKTOP" --server "$API" download "$link" -o "$out")
  diff -r "$SRC" "$out" >/dev/null || { echo "the downloaded tree differs" >&2; exit 1; }

  # The same files from the storage origin: their signed addresses are asked
  # for before the clock starts; then one curl fetches them one after another.
  site=${link%/}
  site=${site##*/}
  : >"$WORK/curl.cfg"
  while read -r url; do
    direct=$(curl -fsSI -H 'Kestil-Download-Mode: direct' "$url" | tr -d '\r' |
      awk -F': ' 'tolower($1) == "kestil-direct-url" {print $2}')
    [ -n "$direct" ] || { echo "no storage address for $url" >&2; exit 1; }
    printf 'url = "%s"\noutput = "/dev/null"\n' "$direct" >>"$WORK/curl.cfg"
  done < <(curl -fsS "$API/api/sites/$site/manifest" | jq -r '.files[].downloadUrl')
  t_curl=$(timed curl -fsS -K "$WORK/curl.cfg")

  echo "round $round: publish ${t_pub}s, download ${t_down}s, curl ${t_curl}s"
  publish_times+="$t_pub " download_times+="$t_down " curl_times+="$t_curl "
done

pub=$(median <<<"$publish_times")
down=$(median <<<"$download_times")
cur=$(median <<<"$curl_times")
echo
echo "median publish ${pub}s, download ${down}s, curl ${cur}s"
awk -v d="$down" -v p="$pub" -v c="$cur" 'BEGIN {
  printf "download / curl:             %.2f\n", d / c
  printf "(publish + download) / curl: %.2f\n", (p + d) / c
}'
