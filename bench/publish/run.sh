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
[[ -n ${1:-} ]] && BUILD=$1
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
FILES=${2:-300}
ROUNDS=${3:-3}
need "$desktop" "$devserver"
make_work publish

# A fresh service per round: its state file grows with every stored file, and
# rounds should not pay for the ones before them.
start_service() {
  stop_servers
  rm -rf "$work/data"
  start_devserver "$work/data"
}

# 300 files in 10 folders of two levels, each with its own bytes.
SRC=$work/folder
for i in $(seq 0 $((FILES - 1))); do
  dir=$SRC/group$((i % 10))/part$((i % 3))
  mkdir -p "$dir"
  head -c 65536 /dev/urandom >"$dir/file$i.bin"
done
echo "folder: $FILES files of 64 KiB, $ROUNDS rounds"

# Elapsed seconds of one command (GNU time's); its output goes to $work/run.log.
seconds() { timed "$@" | cut -d' ' -f1; }

publish_times="" download_times="" curl_times=""
for round in $(seq 1 "$ROUNDS"); do
  start_service
  # A fresh configuration folder per round, so nothing is resumed or skipped.
  export KESTIL_VO_HOME=$work/config-$round
  t_pub=$(seconds "$desktop" --server "$api" publish "$SRC")
  link=$(grep -oE 'http://[^ ]+/sites/st_[A-Za-z0-9_-]+/' "$work/run.log" | tail -1)
  [ -n "$link" ] || { echo "no site link in the output" >&2; cat "$work/run.log" >&2; exit 1; }

  out=$work/out-$round
  t_down=$(seconds "$desktop" --server "$api" download "$link" -o "$out")
  diff -r "$SRC" "$out" >/dev/null || { echo "the downloaded tree differs" >&2; exit 1; }

  # The same files from the storage origin: their signed addresses are asked
  # for before the clock starts; then one curl fetches them one after another.
  site=${link%/}
  site=${site##*/}
  : >"$work/curl.cfg"
  while read -r url; do
    direct=$(curl -fsSI -H 'Kestil-Download-Mode: direct' "$url" | tr -d '\r' |
      awk -F': ' 'tolower($1) == "kestil-direct-url" {print $2}')
    [ -n "$direct" ] || { echo "no storage address for $url" >&2; exit 1; }
    printf 'url = "%s"\noutput = "/dev/null"\n' "$direct" >>"$work/curl.cfg"
  done < <(curl -fsS "$api/api/sites/$site/manifest" | jq -r '.files[].downloadUrl')
  t_curl=$(seconds curl -fsS -K "$work/curl.cfg")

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
