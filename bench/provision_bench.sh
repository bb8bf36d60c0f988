#!/bin/bash
# provision_bench.sh [BUILD_DIR]
#
# Runs provision_bench inside the sandbox (tests/e2e/sandbox-run: private
# mount namespace, tmpfs layout directories, overlay /etc, loop devices over
# sparse files that are detached afterwards) and prints, from the same run
# (the median of the rounds when it repeats them):
#   provisioning ratio = ProcessDataPathBlkDev on a blank 1 GiB device
#                        / its commands alone (failing staging mount, mkfs,
#                        mount, fstab append) on an identical one
#   remount ratio      = ProcessDataPathBlkDev on a device with a valid stamp
#                        / its commands alone (staging mount, umount, mount)
#   against one mount  = the same remount / a single plain mount
# BUILD_DIR defaults to ./build under the repository root and must hold a
# built provision_bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/provision_bench
[[ -x "$bin" ]] || { echo "provision_bench not built in $build" >&2; exit 1; }

out=$("$root/tests/e2e/sandbox-run" "$bin" --benchmark_format=csv 2>/dev/null)
if grep -q '^SKIPPED' <<<"$out"; then
  echo "$out"
  exit 0
fi
echo "$out" | grep -E '^(name|"BM_)'
echo "$out" | awk -F, '
  /^"BM_/ {
    gsub(/"/, "", $1)
    name = $1
    sub(/\/.*/, "", name)
    if ($1 ~ /_median$/) { t[name] = $3; median[name] = 1 }
    else if ($1 !~ /_(mean|stddev|cv)$/ && !(name in median)) t[name] = $3
  }
  END {
    if (t["BM_PlainScriptBlank"] > 0 && t["BM_PlainRemount"] > 0 && t["BM_PlainMount"] > 0) {
      printf "provisioning ratio (ProcessDataPathBlkDev blank / its commands alone): %.2f (goal 1.10)\n",
             t["BM_ProcessDataPathBlank"] / t["BM_PlainScriptBlank"]
      printf "remount ratio (ProcessDataPathBlkDev valid stamp / staging mount + umount + mount): %.2f (goal 1.10)\n",
             t["BM_ProcessDataPathStamped"] / t["BM_PlainRemount"]
      printf "remount against one plain mount: %.2f\n",
             t["BM_ProcessDataPathStamped"] / t["BM_PlainMount"]
    } else {
      print "provision_bench: no timings" > "/dev/stderr"; exit 1
    }
  }'
