#!/usr/bin/env bash
# Receive and send speed of kestil-devserver's own listeners on loopback:
# relay part PUTs (SHA-256 checked), direct storage part PUTs (MD5 and SHA-256
# checked), and ranged GETs through the link and from storage.
#
#   bench/devserver/run.sh [DEVSERVER_BIN ...]     # default: build/default's
#   SIZE_MIB=1024 ROUNDS=3 bench/devserver/run.sh old/kestil-devserver new/kestil-devserver
#
# With several binaries the rows alternate between them, so a busy machine
# weighs on each alike. Throughput is bytes over curl's total time, in MB/s.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bins=("$@")
((${#bins[@]})) || bins=("$devserver")
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-3}"
part=$((64 * 1024 * 1024))
make_work devserver

head -c "${size_mib}M" /dev/urandom >"$work/file.bin"
size=$(stat -c %s "$work/file.bin")
mkdir -p "$work/parts" && split -b "$part" -d -a 4 "$work/file.bin" "$work/parts/p"
for p in "$work"/parts/*; do
  printf '%s %s %s\n' "$p" "$(openssl dgst -sha256 -binary "$p" | base64)" "$(openssl dgst -md5 -binary "$p" | base64)"
done >"$work/digests.txt"
nparts=$(wc -l <"$work/digests.txt")

apis=()
for i in "${!bins[@]}"; do
  start_devserver "$work/data$i" "${bins[$i]}"
  apis+=("$api")
  flags "{\"partSize\":$part}"
done

mbps() { awk -v b="$1" -v t="$2" 'BEGIN {printf "%.0f", b / t / 1e6}'; }

prepare() {  # $1 api -> "id token"
  curl -fsS -X POST -H 'Content-Type: application/json' \
    -d "{\"filename\":\"b.bin\",\"size\":$size,\"mode\":\"multipart\",\"expiresAt\":\"\",\"sourceChecksum\":\"\",\"preferredPartSize\":$part}" \
    "$1/api/upload/prepare" | jq -r '.id + " " + .uploadToken'
}

relay() {  # $1 api -> seconds for every part through the relay
  local id token n=0 total=0 t
  read -r id token < <(prepare "$1")
  while read -r p sha _; do
    n=$((n + 1))
    t=$(curl -fsS -o /dev/null -w '%{time_total}' -XPUT -T "$p" -H "Upload-Token: $token" \
      -H "Upload-Checksum: sha256 $sha" "$1/api/upload/part/$id/$n")
    total=$(awk -v a="$total" -v b="$t" 'BEGIN {print a + b}')
  done <"$work/digests.txt"
  echo "$total"
}

direct() {  # $1 api -> seconds for every part PUT to storage
  local id token n=0 total=0 t url
  read -r id token < <(prepare "$1")
  while read -r p sha md5; do
    n=$((n + 1))
    url=$(curl -fsS -X POST -H 'Content-Type: application/json' -H "Upload-Token: $token" \
      -d "{\"checksum\":\"sha256 $sha\",\"md5\":\"$md5\"}" "$1/api/upload/direct/$id/parts/$n" | jq -r .URL)
    t=$(curl -fsS -o /dev/null -w '%{time_total}' -XPUT -T "$p" -H "Content-MD5: $md5" \
      -H 'Content-Type: application/octet-stream' "$url")
    total=$(awk -v a="$total" -v b="$t" 'BEGIN {print a + b}')
  done <"$work/digests.txt"
  echo "$total"
}

seeded=()
for i in "${!apis[@]}"; do
  curl -fsS -XPUT -T "$work/file.bin" "${apis[$i]}/_test/files?name=b.bin" >"$work/seed$i.json"
  seeded+=("$(jq -r .id "$work/seed$i.json")")
done

ranged() {  # $1 api $2 id -> seconds for one ranged GET of the whole file via /d/ID
  curl -fsS -o /dev/null -w '%{time_total}' -H "Range: bytes=0-$((size - 1))" "$1/d/$2"
}
storage_get() {  # $1 api $2 id -> seconds for the same from the storage origin
  local url
  url=$(curl -fsS -I -H 'Kestil-Download-Mode: direct' "$1/d/$2" | tr -d '\r' | awk -F': ' 'tolower($1)=="kestil-direct-url" {print $2}')
  curl -fsS -o /dev/null -w '%{time_total}' -H "Range: bytes=0-$((size - 1))" "$url"
}

rm -f "$work/file.bin"
echo "$size_mib MiB in $nparts parts of 64 MiB, $rounds rounds, MB/s (10^6 bytes/s)"
printf '%-40s %-10s %-10s %-10s %-10s\n' binary "relay PUT" "direct PUT" "GET /d" "GET /o"
for r in $(seq "$rounds"); do
  for i in "${!apis[@]}"; do
    a=${apis[$i]}
    printf '%-40s %-10s %-10s %-10s %-10s\n' "$(basename "$(dirname "$(dirname "${bins[$i]}")")")/$i" \
      "$(mbps "$size" "$(relay "$a")")" "$(mbps "$size" "$(direct "$a")")" \
      "$(mbps "$size" "$(ranged "$a" "${seeded[$i]}")")" "$(mbps "$size" "$(storage_get "$a" "${seeded[$i]}")")"
  done
done
