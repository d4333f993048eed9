#!/usr/bin/env bash
# Upload speed and memory of `kestil-desktop upload` against `curl -T` of the
# same file to the storage origin, on a local kestil-devserver.
#
#   bench/upload/run.sh            # 1 GiB, 3 runs per way, parallelism 3
#   SIZE_MIB=256 RUNS=1 bench/upload/run.sh
#
# Ways measured: relay and direct parts, each hashed first (the parallel way:
# bound parallelism x part size + 32 MiB) and pipelined (bound 128 MiB + one
# part + 32 MiB). Prints per-run seconds and peak RSS, then the median ratio
# kestil/curl per way. Needs the programs built (PRESET, default "default").
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
parallel="${PARALLEL:-3}"
part=$((10 * 1024 * 1024))  # the client's preferred part size, which the server keeps
need "$desktop" "$devserver"
make_work upload
start_devserver "$work/service"

file="$work/sample.bin"
head -c "${size_mib}M" /dev/urandom >"$file"
size=$(stat -c %s "$file")
mkdir -p "$work/slices" && split -b 64M -d -a 4 "$file" "$work/slices/s"
echo "file: $size_mib MiB, parallelism $parallel, $runs runs per way, service $api"

field() { sed -E "s/.*\"$1\":\"?([^\",}]*)\"?.*/\1/"; }

# curl -T of the same bytes to storage addresses the service hands out: the
# file in 64 MiB slices (the largest part the service takes), `parallel` PUTs
# at a time. Addresses and digests are fetched before the clock starts.
curl_storage() {
  flags "{\"partSize\":67108864,\"directUpload\":true,\"requiresSourceChecksum\":false}"
  local prep id token n=0 slice md5 sha grant url
  prep=$(curl -fsS -X POST -H 'Content-Type: application/json' \
    -d "{\"filename\":\"curl.bin\",\"size\":$size,\"mode\":\"multipart\",\"expiresAt\":\"\",\"sourceChecksum\":\"\"}" \
    "$api/api/upload/prepare")
  id=$(field id <<<"$prep"); token=$(field uploadToken <<<"$prep")
  : >"$work/puts.txt"
  for slice in "$work"/slices/*; do
    n=$((n + 1))
    md5=$(openssl dgst -md5 -binary "$slice" | base64)
    sha=$(openssl dgst -sha256 -binary "$slice" | base64)
    grant=$(curl -fsS -X POST -H 'Content-Type: application/json' -H "Upload-Token: $token" \
      -d "{\"checksum\":\"sha256 $sha\",\"md5\":\"$md5\"}" "$api/api/upload/direct/$id/parts/$n")
    url=$(field URL <<<"$grant")
    printf '%s %s %s\n' "$slice" "$md5" "$url" >>"$work/puts.txt"
  done
  flags '{"partSize":0}'
  timed xargs -P "$parallel" -L 1 sh -c \
    'curl -fsS -o /dev/null -X PUT -T "$0" -H "Content-MD5: $1" -H "Content-Type: application/octet-stream" "$2"' \
    <"$work/puts.txt"
}

kestil_upload() {  # $1 relay|direct  $2 hashfirst|pipelined  $3 run number
  local direct=false hashfirst=false
  [[ $1 == direct ]] && direct=true
  [[ $2 == hashfirst ]] && hashfirst=true
  # No artificial "verification pending" answers: only the real check counts.
  flags "{\"directUpload\":$direct,\"requiresSourceChecksum\":$hashfirst,\"verificationPendingPolls\":0}"
  # A fresh configuration folder per run, so nothing is resumed or skipped.
  export KESTIL_VO_HOME="$work/config-$1-$2-$3"
  timed "$desktop" --server "$api" --parallel "$parallel" upload "$file"
}

declare -A ratios peaks
for way in relay/hashfirst relay/pipelined direct/hashfirst direct/pipelined; do ratios[$way]=""; peaks[$way]=0; done
for run in $(seq "$runs"); do
  read -r curl_s curl_kib < <(curl_storage)
  echo "run $run: curl -T ${curl_s}s"
  for way in relay/hashfirst relay/pipelined direct/hashfirst direct/pipelined; do
    read -r s kib < <(kestil_upload "${way%/*}" "${way#*/}" "$run")
    echo "run $run: $way ${s}s, peak $((kib / 1024)) MiB"
    ratios[$way]+="$(awk -v a="$s" -v b="$curl_s" 'BEGIN {printf "%.3f", a / b}') "
    (( kib > peaks[$way] )) && peaks[$way]=$kib
  done
done

echo
printf '%-18s %-14s %-12s %s\n' way "median ratio" "peak MiB" "bound MiB"
for way in relay/hashfirst relay/pipelined direct/hashfirst direct/pipelined; do
  if [[ $way == */hashfirst ]]; then bound=$(( (parallel * part) / 1048576 + 32 ));
  else bound=$(( 128 + part / 1048576 + 32 )); fi
  m=$(median <<<"${ratios[$way]}")
  printf '%-18s %-14s %-12s %s\n' "$way" "$m" "$((peaks[$way] / 1024))" "$bound"
done
