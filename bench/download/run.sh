#!/usr/bin/env bash
# Downloads one file from a local kestil-devserver with kestil-desktop
# (parallelism 3), aria2c -x3 -s3 -k8M and curl, several rounds each, and
# reports the median times, their ratios and kestil-desktop's peak memory.
# bench/run has the full comparison; this is the quick one.
#
#   bench/download/run.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# BUILD_DIR defaults to build/default; SIZE_MIB to 1024; ROUNDS to 3.
# Everything lives in a temporary folder that is removed at the end.
set -euo pipefail
[[ -n ${1:-} ]] && BUILD=$1
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
size_mib=${2:-1024}
rounds=${3:-3}
need "$desktop" "$devserver"
command -v aria2c >/dev/null || { echo "aria2c is needed (bench/run installs it)" >&2; exit 1; }

make_work download
mkdir -p "$work/out"
start_devserver "$work/data"

echo "preparing ${size_mib} MiB"
head -c "${size_mib}M" /dev/urandom >"$work/source.bin"
want=$(sha256sum "$work/source.bin" | cut -d' ' -f1)
url=$(curl -fsS -XPUT -T "$work/source.bin" "$api/_test/files?name=big.bin" | jq -r .url)
rm -f "$work/source.bin"

check() {
  local got
  got=$(sha256sum "$1" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "wrong bytes from $2" >&2; exit 1; }
  rm -f "$1" "$1".kestil-vo.json.lock
}

k_times="" k_rss=0 a_times="" c_times=""
for r in $(seq 1 "$rounds"); do
  read -r k rss < <(timed "$desktop" --server "$api" download "$url" -o "$work/out/k.bin")
  check "$work/out/k.bin" kestil-desktop
  read -r a _ < <(timed aria2c -q -x3 -s3 -k8M --allow-overwrite=true --file-allocation=none -d "$work/out" -o a.bin "$url")
  check "$work/out/a.bin" aria2c
  read -r c _ < <(timed curl -fsS -o "$work/out/c.bin" "$url")
  check "$work/out/c.bin" curl
  echo "round $r: kestil $k s, aria2c $a s, curl $c s"
  k_times+="$k " a_times+="$a " c_times+="$c "
  ((rss > k_rss)) && k_rss=$rss
done

K=$(median <<<"$k_times"); A=$(median <<<"$a_times"); C=$(median <<<"$c_times")
limit_kib=$(((3 * (8 * 1024 * 1024 + 1) + 32 * 1024 * 1024) / 1024))
echo
echo "size ${size_mib} MiB, ${rounds} rounds, medians:"
awk -v k="$K" -v a="$A" -v c="$C" -v mib="$size_mib" 'BEGIN {
  printf "  kestil-desktop (parallel 3)  %8.2f s  %8.1f MB/s\n", k, mib * 1.048576 / k
  printf "  aria2c -x3 -s3 -k8M          %8.2f s  %8.1f MB/s\n", a, mib * 1.048576 / a
  printf "  curl                         %8.2f s  %8.1f MB/s\n", c, mib * 1.048576 / c
  printf "  time ratio kestil/aria2c %.2f, kestil/curl %.2f\n", k / a, k / c
}'
echo "  kestil-desktop peak RSS ${k_rss} KiB (limit ${limit_kib} KiB: parallelism x (8 MiB + 1) + 32 MiB)"
[ "$k_rss" -le "$limit_kib" ] || echo "  PEAK MEMORY OVER THE LIMIT"
