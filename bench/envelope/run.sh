#!/usr/bin/env bash
# Envelope sealing and opening throughput against the machine's own
# AES-256-GCM speed (`openssl speed -evp aes-256-gcm` on 1 MiB blocks, the
# envelope's chunk size), reported as a ratio. The envelope loop reads,
# seals, writes and finally flushes every chunk to disk, so the same file
# copied with `dd conv=fsync` is reported beside it as the I/O floor.
#
#   bench/envelope/run.sh                 # 1 GiB, 3 runs
#   SIZE_MIB=256 RUNS=1 bench/envelope/run.sh
#
# Needs the program built: cmake --build --preset default --target kestil-envelope-bench
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/${PRESET:-default}}"
bench="$build/bench/envelope/kestil-envelope-bench"
size_mib="${SIZE_MIB:-1024}"
runs="${RUNS:-3}"
work="$(mktemp -d /tmp/kestil-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

head -c "${size_mib}M" /dev/urandom >"$work/sample.bin"
echo "file: $size_mib MiB, $runs runs"
"$bench" "$work/sample.bin" "$runs" | tee "$work/bench.txt"

/usr/bin/time -f '%e' -o "$work/copy.txt" dd if="$work/sample.bin" of="$work/copy.bin" bs=1M conv=fsync 2>/dev/null
copy=$(cat "$work/copy.txt")
rm -f "$work/copy.bin"
echo "dd conv=fsync copy: $copy s"

# The last figure of openssl's table is kB/s (1000 bytes) at the largest block.
openssl speed -evp aes-256-gcm -bytes 1048576 -seconds 3 2>/dev/null | tee "$work/openssl.txt" | tail -n 2
gcm=$(awk '/^AES-256-GCM/ {v=$NF} END {sub(/k$/, "", v); print v / 1000}' "$work/openssl.txt")
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seal=$(awk '{print $8}' "$work/bench.txt" | median)
open=$(awk '{print $15}' "$work/bench.txt" | median)
echo
awk -v gcm="$gcm" -v seal="$seal" -v open="$open" -v copy="$copy" -v mib="$size_mib" 'BEGIN {
  dd = mib * 1.048576 / copy
  printf "openssl aes-256-gcm (1 MiB blocks): %.0f MB/s; dd copy with fsync: %.0f MB/s\n", gcm, dd
  printf "seal, median: %.0f MB/s, ratio to openssl %.2f, to the copy %.2f\n", seal, seal / gcm, seal / dd
  printf "open, median: %.0f MB/s, ratio to openssl %.2f, to the copy %.2f\n", open, open / gcm, open / dd
}'
