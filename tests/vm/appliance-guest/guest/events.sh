# The boot of an appliance whose devices come and go: two of its DataPath
# disks are missing at boot. One comes right after the boot's activation
# gave up waiting, the others while the appliance runs; one path of the map
# goes and comes back; udev's events are replayed; a disk goes away. Each
# device event is handled by pbba-activate@.service alone: nothing here
# runs pbba to make a device come back.
. /share/lib.sh
boot_checks

# -- a disk that comes after the boot's activation stopped waiting
wait_until 120 mounted "$LATE" "$(path_of "$LATE")"
check "the disk that came after the boot's wait is mounted at its path" \
  mounted "$LATE" "$(path_of "$LATE")"
check "its own unit reports it remounted" \
  sh -c "journalctl -b -u '$(unit_of "$LATE")' -o cat | grep -q 'remounted at $(path_of "$LATE")'"
check "its data is there" grep -qx "data of ${LATE##*/}" "$(path_of "$LATE")/pbba-vm-data"

# -- a stamped disk added while the appliance runs
step add-hot
t0=$SECONDS
wait_until 120 mounted "$HOT" "$(path_of "$HOT")"
check "a stamped disk hot-added is mounted at its path" mounted "$HOT" "$(path_of "$HOT")"
echo "TIMING hot_add_to_mounted_s=$((SECONDS - t0))"

# -- disks that are not this appliance's to take
refused() {  # refused DEV WHY
  local unit rc=0
  wait_until 60 test -b "$1" || { echo "$1 did not appear"; return 1; }
  unit=$(unit_of "$1")
  wait_until 60 state_is "$unit" failed || rc=1
  ((rc == 0)) && unmounted "$1" && journalctl -b -u "$unit" -o cat | grep -q "refused.*$2" && return 0
  # what went otherwise
  systemctl status --no-pager "$unit"
  journalctl -b -u "$unit" -o cat --no-pager
  udevadm info "$(readlink -f "$1")"
  findmnt -rn -S "$(readlink -f "$1")"
  return 1
}
step add-foreign
check "a disk stamped by another appliance is left unmounted, its unit failed with why" \
  refused "$FOREIGN" "does not validate for this appliance"
step add-plain
check "a plain ext4 disk is left unmounted, its unit failed with why" \
  refused "$PLAIN" "holds ext4 but no stamp of this appliance"
check "nothing else was mounted at a staging path" \
  sh -c '! findmnt -rn -o TARGET | grep -q _Staging'
# pbba status lists what the events left for a person, each with why.
waiting_with() {  # waiting_with DEV WHY: a line of status's waiting devices
  local dev
  dev=$(readlink -f "$1")
  pbba status 2>/dev/null | sed -n '/^Waiting for a person/,$p' |
    grep -F "  $dev " | grep -qF "$2"
}
check "status lists the foreign disk as waiting for a person, with why" \
  waiting_with "$FOREIGN" "does not validate for this appliance"
check "status lists the plain disk as waiting for a person, with why" \
  waiting_with "$PLAIN" "holds ext4 but no stamp of this appliance"

# -- the rule as udev sees it
wants() { udevadm test "/sys/class/block/${1##*/}" 2>/dev/null | sed -n 's/^SYSTEMD_WANTS=//p'; }
hot=$(readlink -f "$HOT")
check "udevadm test: a stamped disk wants its unit" \
  grep -qx "$(unit_of "$HOT")" <<<"$(wants "$hot" | tr ' ' '\n')"
map=$(readlink -f "$MAP")
check "udevadm test: the map wants its unit by its /dev/mapper name" \
  grep -qx 'pbba-activate@dev-mapper-mpatha.service' <<<"$(wants "$map" | tr ' ' '\n')"
paths=$(ls "/sys/class/block/${map##*/}/slaves")
for p in $paths; do
  check "udevadm test: the map's path $p wants nothing of ours" \
    sh -c "! udevadm test /sys/class/block/$p 2>/dev/null | grep -q pbba-activate"
done
truncate -s 64M /run/loop.img && mkfs.ext4 -q /run/loop.img
loop=$(losetup -f --show /run/loop.img)
udevadm settle
check "udevadm test: an ext4 loop device wants nothing of ours" \
  sh -c "! udevadm test /sys/class/block/${loop##*/} 2>/dev/null | grep -q pbba-activate"
losetup -d "$loop"

# -- one path of the mounted map goes, then comes back
map_unit=$(unit_of "$MAP")
invocation=$(prop "$map_unit" InvocationID)
npaths() { dmsetup deps -o devname "$MAP" | grep -o '(' | wc -l; }
npaths_is() { test "$(npaths)" = "$1"; }
check "the map has two paths" test "$(npaths)" = 2
step del-path
wait_until 60 npaths_is 1
check "one path gone: the map has one" test "$(npaths)" = 1
map_writable() {
  mounted "$MAP" "$(path_of "$MAP")" &&
    dd if=/dev/zero of="$(path_of "$MAP")/io" bs=64k count=16 oflag=direct status=none
}
check "one path gone: the map is still mounted and writable" map_writable
map_status() { pbba status 2>/dev/null | grep -F "$(path_of "$MAP")"; }
check "one path gone: status says the map is degraded" \
  grep -qF "$(path_of "$MAP"): degraded: 1 of 2 paths" <<<"$(map_status)"
step add-path
wait_until 90 npaths_is 2
check "the path back: the map has two again" test "$(npaths)" = 2
check "the path back: the map is still mounted" mounted "$MAP" "$(path_of "$MAP")"
check "the map's unit did not run again" test "$(prop "$map_unit" InvocationID)" = "$invocation"
map_healthy() { grep -q "(healthy)" <<<"$(map_status)" && ! grep -q degraded <<<"$(map_status)"; }
wait_until 30 map_healthy
check "the path back: status says the map is healthy" map_healthy

# -- every event replayed
layout() { findmnt -rn -o SOURCE,TARGET | grep -E ' /D(isk|DB)Storage/' | sort; }
runs() { journalctl -b -o cat -u 'pbba-activate@*' | grep -c '^Activating /dev'; }
before_mounts=$(layout) before_fstab=$(md5sum </etc/fstab) before_runs=$(runs)
udevadm trigger --action=add --subsystem-match=block
udevadm settle
udevadm trigger --action=change --subsystem-match=block
udevadm settle
wait_until 120 sh -c '! systemctl list-jobs --no-legend | grep -q .'
check "udev events replayed: the same mounts, each device once" test "$(layout)" = "$before_mounts"
check "udev events replayed: fstab unchanged" test "$(md5sum </etc/fstab)" = "$before_fstab"
check "udev events replayed: no device staged again" \
  sh -c '! findmnt -rn -o TARGET | grep -q _Staging'
echo "activations by events before the replay: $before_runs, after: $(runs)"

# -- a mounted disk removed at run time
before_fstab=$(md5sum </etc/fstab) before_media=$(pbba --json media show) before_runs=$(runs)
step del-hot
wait_until 30 test ! -e "$HOT"
wait_until 60 sh -c '! systemctl list-jobs --no-legend | grep -q .'
check "a disk removed: fstab unchanged" test "$(md5sum </etc/fstab)" = "$before_fstab"
check "a disk removed: the media configuration unchanged" \
  test "$(pbba --json media show)" = "$before_media"
check "a disk removed: no activation ran" test "$(runs)" = "$before_runs"
others_in_place() {
  mounted "$MAP" "$(path_of "$MAP")" && mounted "$DATA" "$(path_of "$DATA")" &&
    mounted "$LATE" "$(path_of "$LATE")" && mounted "$DDB" "$DDB_PATH"
}
check "a disk removed: the others stay at their paths" others_in_place
status=$(pbba status 2>&1)
echo "$status"
check "a disk removed: status says it is missing" \
  grep -qF "$(path_of "$HOT"): missing: in /etc/fstab but not mounted" <<<"$status"
finish
