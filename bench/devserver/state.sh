#!/usr/bin/env bash
# What one state change costs kestil-devserver once it holds many records:
# FILES finished files are stored first (as a few published sites leave
# behind), then one curl sends REQUESTS changes of one file's link options
# (PUT /_test/links/ID, a change saved before its answer) one after another,
# and as many reads of the flags (GET /_test/flags, nothing saved) for the
# request's own cost. Reports the mean time per request in ms.
#
#   bench/devserver/state.sh [DEVSERVER_BIN ...]     # default: build/default's
#   FILES=600 REQUESTS=300 bench/devserver/state.sh old/kestil-devserver new/kestil-devserver
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
bins=("$@")
((${#bins[@]})) || bins=("$devserver")
files="${FILES:-600}"
requests="${REQUESTS:-300}"
make_work devstate

# mean_ms: the mean of curl's time_total lines on standard input, in ms.
mean_ms() { awk '{s += $1; n++} END {printf "%.2f", s / n * 1000}'; }
# Options every request of a config repeats: "next" starts afresh (the last
# one is cut, or curl looks for one more address).
each='fail\nsilent\nshow-error\nwrite-out = "%%{time_total}\\n"\nnext\n'

printf '%-28s %-8s %-22s %-22s %-14s\n' binary files "seeding ms/request" "change ms/request" "read ms/request"
for i in "${!bins[@]}"; do
  start_devserver "$work/data$i" "${bins[$i]}"
  : >"$work/seed.cfg"
  for n in $(seq "$files"); do
    printf 'url = "%s/_test/files?name=f%d.bin"\nupload-file = "%s"\noutput = "%s"\n'"$each" \
      "$api" "$n" "$work/body" "$work/seeded-$n.json" >>"$work/seed.cfg"
  done
  echo "bytes of a seeded file" >"$work/body"
  sed -i '$ d' "$work/seed.cfg"
  seed=$(curl -K "$work/seed.cfg" | mean_ms)
  id=$(jq -r .id "$work/seeded-1.json")
  : >"$work/change.cfg"
  : >"$work/read.cfg"
  for n in $(seq "$requests"); do
    printf 'url = "%s/_test/links/%s"\nrequest = "PUT"\ndata = "{\\"downloadLimit\\":%d}"\nheader = "Content-Type: application/json"\noutput = "/dev/null"\n'"$each" \
      "$api" "$id" "$n" >>"$work/change.cfg"
    printf 'url = "%s/_test/flags"\noutput = "/dev/null"\n'"$each" "$api" >>"$work/read.cfg"
  done
  sed -i '$ d' "$work/change.cfg" "$work/read.cfg"
  change=$(curl -K "$work/change.cfg" | mean_ms)
  read=$(curl -K "$work/read.cfg" | mean_ms)
  printf '%-28s %-8s %-22s %-22s %-14s\n' "$(basename "$(dirname "$(dirname "${bins[$i]}")")")/$i" "$files" \
    "$seed" "$change" "$read"
  stop_servers
done
