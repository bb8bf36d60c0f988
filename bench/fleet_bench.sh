#!/bin/bash
# fleet_bench.sh [ARGS...]
#
# Runs bench/fleet_bench.py inside the sandbox (tests/e2e/sandbox-run): pbba
# provision of 1, 8, 24 and 48 blank loop devices with --jobs 1 and the
# default, and pbba activate of 24, 96, 192 and 1,000 stamped ones, each
# against plain and durable plain scripts running the same commands at the
# same parallelism. ARGS go to fleet_bench.py (--sizes, --activate, --mib,
# --repeat, --build); without ARGS, $PBBA_FLEET_BENCH_ARGS (words) do.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/tests/e2e/sandbox-run" python3 "$root/bench/fleet_bench.py" \
  --build "${PBBA_BUILD_DIR:-$root/build}" ${PBBA_FLEET_BENCH_ARGS:-} "$@"
