#!/usr/bin/env bash
# Envelope sealing and opening throughput against the machine's own
# AES-256-GCM speed (`openssl speed -evp aes-256-gcm` on 1 MiB blocks, the
# envelope's chunk size), reported as a ratio. The envelope loop reads,
# seals, writes and finally flushes every chunk to disk, so the same file
# copied with `dd conv=fsync` is reported beside it as the I/O floor, and the
# one key derivation (scrypt, paid once per envelope) on its own.
# bench/run has the same rows beside the transfers.
#
#   bench/envelope/run.sh                 # 1 GiB, 3 runs
#   SIZE_MIB=256 RUNS=1 bench/envelope/run.sh
#
# Needs the program built: cmake --build --preset default --target kestil-envelope-bench
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bench="$build/bench/envelope/kestil-envelope-bench"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
need "$bench"
make_work envelope

head -c "${size_mib}M" /dev/urandom >"$work/sample.bin"
echo "file: $size_mib MiB, $runs runs"
kdf=$("$bench" kdf)
seals="" opens=""
for run in $(seq "$runs"); do
  read -r seal seal_kib < <(timed "$bench" seal "$work/sample.bin" "$work/sample.ksenc")
  read -r open open_kib < <(timed "$bench" open "$work/sample.ksenc" "$work/opened")
  rm -rf "$work/opened" "$work/sample.ksenc"
  echo "run $run: seal $seal s (peak $((seal_kib / 1024)) MiB), open $open s (peak $((open_kib / 1024)) MiB)"
  seals+="$seal " opens+="$open "
done
read -r copy _ < <(timed dd if="$work/sample.bin" of="$work/copy.bin" bs=1M conv=fsync)
rm -f "$work/copy.bin"

# The last figure of openssl's table is kB/s (1000 bytes) at the largest block.
openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 3 2>/dev/null >"$work/openssl.txt"
gcm=$(awk '/^AES-256-GCM/ {v=$NF} END {sub(/k$/, "", v); print v / 1000}' "$work/openssl.txt")
echo
awk -v gcm="$gcm" -v seal="$(median <<<"$seals")" -v open="$(median <<<"$opens")" -v copy="$copy" \
  -v kdf="$kdf" -v mib="$size_mib" 'BEGIN {
  mb = mib * 1.048576
  printf "openssl aes-256-gcm (1 MiB blocks): %.0f MB/s; dd copy with fsync: %.0f MB/s; key derivation %.2f s\n", gcm, mb / copy, kdf
  printf "seal, median: %.0f MB/s, ratio to openssl %.2f, to the copy %.2f\n", mb / seal, mb / seal / gcm, copy / seal
  printf "open, median: %.0f MB/s, ratio to openssl %.2f, to the copy %.2f\n", mb / open, mb / open / gcm, copy / open
}'
