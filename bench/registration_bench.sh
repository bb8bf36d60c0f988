#!/bin/bash
# registration_bench.sh [APPLIANCES...]
#
# A fleet registering into one PostgreSQL media configuration: 8, 16 and 32
# appliances at once (each a process of its own, its own node and library),
# each registering 100 mount paths, against a psql script per appliance that
# inserts the same rows (the library, then each path's disk device, volume
# and mount path, one transaction per path) at the same concurrency. Each
# side runs on a fresh database of a throw-away cluster on a unix socket
# (no TCP listener), three rounds; prints "BENCH
# registration/<N>x<paths>/pbba|psql <seconds>" for scripts/bench. The program that links the library runs in
# the e2e sandbox. Prints "SKIPPED: ..." without the PostgreSQL server.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PBBA_BUILD_DIR:-$root/build}
sizes=("${@:-8 16 32}")
read -r -a sizes <<<"${sizes[*]}"
paths=100
rounds=3

bindir=""
for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
  [[ -x "$d/initdb" && -x "$d/pg_ctl" ]] && { bindir=$d; break; }
done
[[ -n $bindir ]] || { echo "SKIPPED: the PostgreSQL server binaries are not installed"; exit 0; }
[[ -x $build/registration_load ]] || { echo "SKIPPED: $build/registration_load not built"; exit 0; }
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  id postgres >/dev/null 2>&1 || { echo "SKIPPED: no postgres account"; exit 0; }
  as_pg=(runuser -u postgres --)
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pbba-regbench.XXXXXX")
cleanup() {
  "${as_pg[@]}" "$bindir/pg_ctl" -D "$tmp/data" -m immediate stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 0755 "$tmp"
mkdir "$tmp/sock" "$tmp/sql"
[[ ${#as_pg[@]} -gt 0 ]] && chown postgres "$tmp" "$tmp/sock"
"${as_pg[@]}" "$bindir/initdb" -D "$tmp/data" -U pbba --auth=trust -E UTF8 >"$tmp/initdb.log" 2>&1 ||
  { echo "FAILED registration initdb"; cat "$tmp/initdb.log" >&2; exit 1; }
"${as_pg[@]}" "$bindir/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w \
  -o "-k $tmp/sock -c listen_addresses='' -c max_connections=120 -c fsync=on" start >/dev/null ||
  { echo "FAILED registration server"; cat "$tmp/server.log" >&2; exit 1; }
server="host=$tmp/sock user=pbba"
psql=("$bindir/psql" -X -q -v ON_ERROR_STOP=1)

# The rows of appliance i, as pbba writes them: one transaction for the
# library, one per path for its device, volume and mount path.
script() {
  local i=$1 p
  echo "BEGIN;"
  echo "INSERT INTO maglib (name, alias, type, disk_array, low_watermark, dedup_location,"
  echo "  auto_create_sp, owner_node) VALUES ('', 'LumoraDiskLibrary_node$i', 3, 1, 15,"
  echo "  '/DDBStorage/sdb', 1, 'node$i');"
  echo "COMMIT;"
  for ((p = 0; p < paths; p++)); do
    echo "BEGIN;"
    echo "INSERT INTO disk_device (kind, owner_node) VALUES (1, 'node$i');"
    echo "INSERT INTO disk_volume (node_id, device_id, volume_path, detected)"
    echo "  VALUES ((SELECT id FROM ferrand WHERE name = 'node$i'),"
    echo "  currval('disk_device_id_seq'), '/DiskStorage/sd$p', 1);"
    echo "INSERT INTO mount_path (library_id, name, type, foreign_agent_id, max_writers,"
    echo "  max_streams, owner_node) VALUES ((SELECT id FROM maglib WHERE alias ="
    echo "  'LumoraDiskLibrary_node$i'), '/DiskStorage/sd$p', 4, currval('disk_device_id_seq'),"
    echo "  1000, 1000, 'node$i');"
    echo "COMMIT;"
  done
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

db=0
for n in "${sizes[@]}"; do
  for ((i = 1; i <= n; i++)); do script "$i" >"$tmp/sql/$i.sql"; done
  ours=() theirs=() cpu=() failed=0
  for ((r = 0; r < rounds; r++)); do
    db=$((db + 1))
    "${psql[@]}" "$server dbname=postgres" -c "CREATE DATABASE bench_$db" || exit 1
    out=$("$root/tests/e2e/sandbox-run" "$build/registration_load" "$server dbname=bench_$db" \
      "$n" "$paths")
    t=$(awk '$1 == "BENCH" {print $3}' <<<"$out")
    c=$(awk '$1 == "CPU" {print $3}' <<<"$out")
    if [[ -n $t ]]; then ours+=("$t"); cpu+=("$c"); else failed=$((failed + 1)); echo "$out" >&2; fi
    # The same rows by psql, on a database with the same schema and nodes.
    db=$((db + 1))
    "${psql[@]}" "$server dbname=postgres" -c "CREATE DATABASE bench_$db TEMPLATE bench_$((db - 1))" || exit 1
    "${psql[@]}" "$server dbname=bench_$db" \
      -c "TRUNCATE maglib, mount_path, disk_device, disk_volume" || exit 1
    start=$(now)
    pids=()
    for ((i = 1; i <= n; i++)); do
      "${psql[@]}" "$server dbname=bench_$db" -f "$tmp/sql/$i.sql" >/dev/null &
      pids+=($!)
    done
    ok=1
    for pid in "${pids[@]}"; do wait "$pid" || ok=0; done
    end=$(now)
    ((ok)) && theirs+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f", b - a}')")
    rows=$("${psql[@]}" "$server dbname=bench_$db" -tAc "SELECT count(*) FROM mount_path")
    [[ $rows == $((n * paths)) ]] || echo "CHECK psql round of $n appliances wrote $rows mount paths" >&2
  done
  ((failed)) && echo "FAILED registration/${n}x$paths/pbba $failed"
  if ((${#ours[@]})); then
    echo "BENCH registration/${n}x$paths/pbba $(median "${ours[@]}")"
    echo "CPU registration/${n}x$paths/pbba $(median "${cpu[@]}")"
  fi
  ((${#theirs[@]})) && echo "BENCH registration/${n}x$paths/psql $(median "${theirs[@]}")"
done
echo "CHECK registration: $paths mount paths per appliance, $rounds rounds, medians"
