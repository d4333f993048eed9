# Shared start of the single-topic benchmark scripts; sourced, never run.
# Gives: bench_root, build, desktop, devserver (BUILD or PRESET choose the
# build folder), and the functions below.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$bench_root/build/${PRESET:-default}}"
desktop="$build/programs/kestil-desktop"
devserver="$build/devserver/kestil-devserver"

# need BIN...: stops the script when a program is not built.
need() {
  local b
  for b; do [[ -x $b ]] || { echo "missing $b; build it first" >&2; exit 1; }; done
  command -v jq >/dev/null || { echo "jq is needed" >&2; exit 1; }
}

# make_work TAG: sets `work`, a temporary folder removed on exit (after the
# servers started from here are stopped). The client's configuration, home
# and sealing key stay inside it, never in the real home.
make_work() {
  work="$(mktemp -d "/tmp/kestil-bench-$1-XXXXXX")"
  server_pids=()
  trap 'stop_servers; rm -rf "$work"' EXIT
  export KESTIL_VO_HOME="$work/config" KESTIL_SEALING_KEY_FILE="$work/sealing.key" HOME="$work/home"
  export XDG_CONFIG_HOME="$work/xdg-config" XDG_DATA_HOME="$work/xdg-data"
  mkdir -p "$HOME"
}

# start_devserver DATA [BIN]: starts a service on free loopback ports with its
# data in DATA and sets `api` to its API address. Flags that every benchmark
# wants: only the real verification counts, no artificial "pending" answers.
start_devserver() {
  local data=$1 bin=${2:-$devserver}
  rm -f "$data.ports.json"
  "$bin" --data "$data" --test-hooks --port-file "$data.ports.json" >"$data.log" 2>&1 &
  server_pids+=($!)
  local _
  for _ in $(seq 200); do [[ -s $data.ports.json ]] && break; sleep 0.05; done
  [[ -s $data.ports.json ]] || { echo "kestil-devserver did not start" >&2; cat "$data.log" >&2; exit 1; }
  api=$(jq -r .apiURL "$data.ports.json")
  flags '{"verificationPendingPolls":0}'
}

stop_servers() {
  local p
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  server_pids=()
}

# flags JSON [API]: merges test flags into a service's.
flags() { curl -fsS -X PUT -H 'Content-Type: application/json' -d "$1" "${2:-$api}/_test/flags" >/dev/null; }

# timed CMD...: runs CMD under GNU time with its output in $work/run.log and
# prints "SECONDS KIB" (wall time, peak resident set).
timed() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
  cat "$work/time.txt"
}

# The median of the numbers on standard input, one or more a line.
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
