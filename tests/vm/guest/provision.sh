# Second boot, same hardware: the delta is empty; then a DDB device on the
# SAS LUN, DataPath on the multipath volume and on the internal disk, on the
# guest's real SCSI disks: mkfs, mount, fstab, media configuration, stamps.
# Leaves data and checksums behind for the reboot.
source /share/guest/lib.sh

restore_state
start_multipathd || fail multipathd "no multipath map"
ddb=/dev/$(paths_of "$WWN_LUNB")
dp_plain=/dev/$(paths_of "$WWN_INT0")
dp_mpath=/dev/mapper/mpatha
echo "DDB $ddb, DataPath $dp_mpath and $dp_plain"

rotate_snapshot
driver prov init "ddb:$ddb" "datapath:$dp_mpath" "datapath:$dp_plain" error
driver media-after media

for s in init "ddb:$ddb" "datapath:$dp_mpath" "datapath:$dp_plain"; do
  check_eq "$s returns 0" '"rc":0' "$(step_line prov "$s" | grep -o '"rc":[0-9-]*')"
done
for f in new_disks new_volumes missing_volumes missing_disks missing_disks_in_volume new_disks_in_volume; do
  check_eq "unchanged hardware: $f empty" "" "$(cat "$CFG/delta/$f" 2>&1)"
done

# ---- file systems, mounts, fstab --------------------------------------------
declare -A mount_of=([$ddb]=/DDBStorage/${ddb##*/} [$dp_mpath]=/DiskStorage/mpatha
  [$dp_plain]=/DiskStorage/${dp_plain##*/})
declare -A role_of=([$ddb]=1 [$dp_mpath]=2 [$dp_plain]=2)
fstab_header=$(head -7 /etc/fstab)
check_eq "fstab header" "$(printf '#\n#/etc/fstab\n#Created by Zanrock PBBA\n#\n%s\n%s\n#' \
  "#Accessible filesystems, by reference, are maintained under '/dev/disk'" \
  "#See man pages fstab(5), findfs(8), mount(8) and/or blkid(8) for more info")" "$fstab_header"
: >/state/provisioned
for dev in "$ddb" "$dp_mpath" "$dp_plain"; do
  m=${mount_of[$dev]}
  check_eq "$dev has ext4 (blkid)" ext4 "$(blkid -s TYPE -o value "$dev")"
  src=$(findmnt -n -o SOURCE --mountpoint "$m")
  check_eq "$dev mounted at $m (kernel)" "$(readlink -f "$dev") ext4" \
    "$(readlink -f "$src") $(findmnt -n -o FSTYPE --mountpoint "$m")"
  check_eq "$dev fstab entry" "$dev      $m      ext4      defaults      0   0" \
    "$(grep -F "      $m      " /etc/fstab)"
  st=$m/.ZnrkLumora
  check_eq "$dev stamp: 14 files" 14 "$(ls "$st" 2>/dev/null | wc -l)"
  check_eq "$dev stamp: magic version name type mount path serial" \
    "ZNRKPBBABLKDEV 1 $dev ${role_of[$dev]} $m $BIOS_SERIAL" \
    "$(val "$st/MagicString") $(val "$st/Version") $(val "$st/Name") $(val "$st/Type") $(val "$st/MountPath") $(val "$st/SerialNumber")"
  # data for the reboot to find again
  dd if=/dev/urandom of="$m/data.bin" bs=1M count=4 2>/dev/null
  sync
  echo "$dev $m $(blkid -s UUID -o value "$dev") $(sha256sum <"$m/data.bin" | cut -d' ' -f1)" >>/state/provisioned
  mkdir -p "/state/stamps/${m//\//_}"
  cp -a "$st/." "/state/stamps/${m//\//_}/"
done
cat /state/provisioned
check_eq "fstab: one entry per device" 3 "$(grep -c '^/dev/' /etc/fstab)"

# ---- media configuration -----------------------------------------------------
node_id=$(cat /state/node_id)
lib_name=LumoraDiskLibrary_$NODE
library=$(grep '"media":"library"' "$OUT/media-after.jsonl" | grep -F "\"alias\":\"$lib_name\"")
lib_id=$(grep -o '"id":[0-9]*' <<<"$library" | cut -d: -f2)
check_eq "one disk library $lib_name" 1 "$(grep -c . <<<"$library")"
check_true "library's dedup location = the DDB mount path" "$library" \
  grep -qF "\"dedup_location\":\"${mount_of[$ddb]}\"" <<<"$library"
for dev in "$dp_mpath" "$dp_plain"; do
  m=${mount_of[$dev]}
  mp=$(grep '"media":"mount_path"' "$OUT/media-after.jsonl" | grep -F "\"name\":\"$m\"")
  check_true "mount path $m registered in the library" "[$mp]" \
    grep -qF "\"library_id\":$lib_id," <<<"$mp"
  check_eq "$dev stamp DeviceId = the mount path's device" \
    "$(grep -o '"device_id":[0-9]*' <<<"$mp" | cut -d: -f2)" "$(val "$m/.ZnrkLumora/DeviceId")"
done
check_eq "DDB mount path not registered as a mount path" 0 \
  "$(grep '"media":"mount_path"' "$OUT/media-after.jsonl" | grep -cF "\"name\":\"${mount_of[$ddb]}\"")"
lib_type=$(grep -o '"type":[0-9]*' <<<"$library" | cut -d: -f2)
# The DDB device is stamped before the first DataPath device creates the
# library; the run that creates it completes the DDB's stamp with its id and
# type, so every stamp names the library.
for dev in "$ddb" "$dp_mpath" "$dp_plain"; do
  st=${mount_of[$dev]}/.ZnrkLumora
  check_eq "$dev stamp: library, library id and type, vantor, host id" \
    "$lib_name $lib_id $lib_type $SERVER $node_id" \
    "$(val "$st/DiskLibrary") $(val "$st/LibraryId") $(val "$st/LibraryType") $(val "$st/Vantor") $(val "$st/FRHostId")"
done
grep '"media":' "$OUT/media-after.jsonl" >/state/media-objects

save_state
finish
