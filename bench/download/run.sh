#!/usr/bin/env bash
# Downloads one file from a local kestil-devserver with kestil-desktop
# (parallelism 3), aria2c -x3 -s3 -k8M and curl, several rounds each, and
# reports the median times, their ratios and kestil-desktop's peak memory.
#
#   bench/download/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# BUILD_DIR defaults to build/default; SIZE_MIB to 1024; ROUNDS to 3.
# Everything lives in a temporary folder that is removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/default}
SIZE_MIB=${2:-1024}
ROUNDS=${3:-3}
DESKTOP=$BUILD/programs/kestil-desktop
DEVSERVER=$BUILD/devserver/kestil-devserver
for bin in "$DESKTOP" "$DEVSERVER"; do
  [ -x "$bin" ] || { echo "missing $bin; build it first" >&2; exit 1; }
done
if ! command -v aria2c >/dev/null; then
  echo "installing aria2 (Debian package) for the comparison" >&2
  if [ "$(id -u)" = 0 ]; then apt-get install -y -q aria2 >/dev/null; else sudo apt-get install -y -q aria2 >/dev/null; fi
fi
command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/kestil-bench-download-XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# The client's configuration and home stay inside the work folder.
export KESTIL_VO_HOME=$WORK/config KESTIL_SEALING_KEY_FILE=$WORK/sealing.key HOME=$WORK/home
export XDG_CONFIG_HOME=$WORK/xdg-config XDG_DATA_HOME=$WORK/xdg-data
mkdir -p "$HOME" "$WORK/out"

"$DEVSERVER" --data "$WORK/data" --test-hooks --port-file "$WORK/ports.json" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do [ -s "$WORK/ports.json" ] && break; sleep 0.05; done
API=$(jq -r .apiURL "$WORK/ports.json")

echo "preparing ${SIZE_MIB} MiB"
head -c "${SIZE_MIB}M" /dev/urandom >"$WORK/source.bin"
WANT=$(sha256sum "$WORK/source.bin" | cut -d' ' -f1)
URL=$(curl -fsS -XPUT -T "$WORK/source.bin" "$API/_test/files?name=big.bin" | jq -r .url)
rm -f "$WORK/source.bin"

# One timed run: elapsed seconds and peak RSS (KiB) go to $WORK/last.
timed() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/run.log" 2>&1 || { cat "$WORK/run.log" >&2; exit 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$WORK/time.txt" |
    awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  echo "$wall $rss" >"$WORK/last"
}
check() {
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  [ "$got" = "$WANT" ] || { echo "wrong bytes from $2" >&2; exit 1; }
  rm -f "$1" "$1".kestil-vo.json.lock
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: >"$WORK/kestil.t"; : >"$WORK/kestil.rss"; : >"$WORK/aria2.t"; : >"$WORK/curl.t"
for r in $(seq 1 "$ROUNDS"); do
  timed "$DESKTOP" download "$URL" -o "$WORK/out/k.bin"
  read -r t rss <"$WORK/last"; echo "$t" >>"$WORK/kestil.t"; echo "$rss" >>"$WORK/kestil.rss"
  check "$WORK/out/k.bin" kestil-desktop
  timed aria2c -q -x3 -s3 -k8M --allow-overwrite=true --file-allocation=none -d "$WORK/out" -o a.bin "$URL"
  read -r t _ <"$WORK/last"; echo "$t" >>"$WORK/aria2.t"
  check "$WORK/out/a.bin" aria2c
  timed curl -fsS -o "$WORK/out/c.bin" "$URL"
  read -r t _ <"$WORK/last"; echo "$t" >>"$WORK/curl.t"
  check "$WORK/out/c.bin" curl
  echo "round $r: kestil $(sed -n "${r}p" "$WORK/kestil.t") s, aria2c $(sed -n "${r}p" "$WORK/aria2.t") s, curl $(sed -n "${r}p" "$WORK/curl.t") s"
done

K=$(median <"$WORK/kestil.t"); A=$(median <"$WORK/aria2.t"); C=$(median <"$WORK/curl.t")
RSS=$(sort -g "$WORK/kestil.rss" | tail -1)
LIMIT_KIB=$(( (3 * (8 * 1024 * 1024 + 1) + 32 * 1024 * 1024) / 1024 ))
echo
echo "size ${SIZE_MIB} MiB, ${ROUNDS} rounds, medians:"
printf '  kestil-desktop (parallel 3)  %8.2f s  %8.1f MB/s\n' "$K" "$(echo "$SIZE_MIB * 1.048576 / $K" | bc -l)"
printf '  aria2c -x3 -s3 -k8M          %8.2f s  %8.1f MB/s\n' "$A" "$(echo "$SIZE_MIB * 1.048576 / $A" | bc -l)"
printf '  curl                         %8.2f s  %8.1f MB/s\n' "$C" "$(echo "$SIZE_MIB * 1.048576 / $C" | bc -l)"
printf '  time ratio kestil/aria2c %.2f, kestil/curl %.2f\n' "$(echo "$K / $A" | bc -l)" "$(echo "$K / $C" | bc -l)"
echo "  kestil-desktop peak RSS ${RSS} KiB (limit ${LIMIT_KIB} KiB: parallelism x (8 MiB + 1) + 32 MiB)"
[ "$RSS" -le "$LIMIT_KIB" ] || echo "  PEAK MEMORY OVER THE LIMIT"
