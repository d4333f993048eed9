#!/usr/bin/env bash
# The long crash-resume run: `kestil-desktop` killed with SIGKILL at random
# moments of an upload and of a download, restarted until it finishes, both
# directions; then the same for a folder, published and downloaded from its
# site, which must end as the same tree. Prints, per direction, the kills, restarts, bytes transferred
# again and the time; fails when the result differs from the source, when a
# stored part or recorded chunk is transferred again, or when anything of the
# killed runs is left behind.
#
#   bench/crash-resume/run.sh                 # 100 kills on 256 MiB each way (folders: 128 files)
#   KILLS=10 SIZE_MIB=64 bench/crash-resume/run.sh
#   SEED=1234 bench/crash-resume/run.sh       # repeat the kill moments of a run
#
# Needs the integration tests built (PRESET, default "default").
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BUILD:-$root/build/${PRESET:-default}}"
export KESTIL_CRASH_KILLS="${KILLS:-100}" KESTIL_CRASH_MIB="${SIZE_MIB:-256}"
if [[ -n ${SEED:-} ]]; then export KESTIL_CRASH_SEED="$SEED"; fi
exec "$build/tests/kestil_integration_tests" --gtest_filter='CrashResume.*'
