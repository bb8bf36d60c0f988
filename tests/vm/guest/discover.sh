# First boot on blank disks: the snapshot Initialize writes must agree with
# what the kernel and the standard tools say about the same disks; the delta
# against an empty last known configuration lists everything as new. Also
# captures the tools' real outputs as fixtures for the unit tests.
source /share/guest/lib.sh

restore_state
start_multipathd || fail multipathd "no multipath map"

# ---- capture ---------------------------------------------------------------
cap=$OUT/captured
mkdir -p "$cap/disks"
{
  for b in /sys/block/sd*; do
    n=${b##*/}
    h=$(basename "$(readlink -f "$b/device")")
    host=${h%%:*}
    echo "$n hctl=$h proc_name=$(cat "/sys/class/scsi_host/host$host/proc_name")" \
      "sas_host=$([[ -e /sys/class/sas_host/host$host ]] && echo yes || echo no)" \
      "vendor=$(cat "$b/device/vendor" | tr -d ' ') model=$(cat "$b/device/model" | tr -d ' ')" \
      "wwid=$(cat "$b/device/wwid")"
    sg_inq --page=0x83 --raw "/dev/$n" >"$cap/disks/$n.vpd83.bin" 2>/dev/null
    sg_readcap --16 --raw "/dev/$n" >"$cap/disks/$n.readcap16.bin" 2>/dev/null
    sg_inq "/dev/$n" >"$cap/disks/$n.sg_inq.txt" 2>&1
    sg_inq --page=0x83 "/dev/$n" >"$cap/disks/$n.vpd83.txt" 2>&1
    sg_readcap --16 "/dev/$n" >"$cap/disks/$n.readcap16.txt" 2>&1
    [[ -r $b/device/vpd_pg83 ]] && cat "$b/device/vpd_pg83" >"$cap/disks/$n.sysfs-vpd_pg83.bin"
  done
} >"$cap/disks/index.txt"
for c in sas_host fc_host; do
  if [[ -d /sys/class/$c ]]; then
    for h in /sys/class/$c/*; do [[ -e $h ]] && echo "${h##*/} -> $(readlink "$h")"; done
  else
    echo "no /sys/class/$c"
  fi >"$cap/$c.txt"
done
multipath -l mpatha >"$cap/multipath-l-mpatha.stdout" 2>"$cap/multipath-l-mpatha.stderr"
dmsetup table >"$cap/dmsetup-table.txt" 2>&1
dmsetup table | grep multipath | awk '{print $1}' | cut -d ':' -f 1 >"$cap/dmsetup-volume-names.txt"
dmidecode -t 1 | grep  -e 'Serial Number' | awk '{print $3}' >"$cap/dmidecode-serial.txt"
dmidecode -t 1 >"$cap/dmidecode-t1.txt" 2>&1
cp /etc/issue "$cap/etc-issue"
cat "$cap/disks/index.txt"

# ---- run the library -------------------------------------------------------
driver media media-setup:$SERVER || fail media-setup "the media database could not be made"
grep -o '"node_id":[0-9]*' "$OUT/media.jsonl" | cut -d: -f2 >/state/node_id
rotate_snapshot
driver init init
check_eq "Initialize returns 0" '"rc":0' "$(step_line init init | grep -o '"rc":[0-9-]*')"
cp -a "$CFG/current" "$cap/snapshot"
snap=$CFG/current

# ---- BIOS serial -------------------------------------------------------------
check_eq "bios serial = SMBIOS (dmidecode -s)" "$(dmidecode -s system-serial-number)" "$(val "$snap/bios_serial_num")"
check_eq "bios serial = the one qemu was given" "$BIOS_SERIAL" "$(val "$snap/bios_serial_num")"

# ---- disks -------------------------------------------------------------------
# expected: every path of the supported LUNs and the internal disk, by the
# transport its HBA gives it; the unsupported model on the SAS HBA absent
declare -A want_transport=([$WWN_LUNA]=Internal [$WWN_INT0]=Internal [$WWN_LUNB]=SAS)
declare -A want_serial=([$WWN_LUNA]=SV0A000001 [$WWN_INT0]=ZN1000A1 [$WWN_LUNB]=SV0B000002)
expected_dirs=()
for w in "$WWN_LUNA" "$WWN_INT0" "$WWN_LUNB"; do
  for n in $(paths_of "$w"); do expected_dirs+=("$n"); done
done
check_eq "LUN with two paths seen twice" 2 "$(paths_of "$WWN_LUNA" | wc -l)"
mapfile -t expected_sorted < <(printf '%s\n' "${expected_dirs[@]}" | sort)
check_eq "snapshot holds exactly the supported disks" "${expected_sorted[*]}" \
  "$(cd "$snap" && ls -d sd* 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//')"

for w in "$WWN_LUNA" "$WWN_INT0" "$WWN_LUNB"; do
  for n in $(paths_of "$w"); do
    d=$snap/$n
    t="disk $n ($w)"
    hctl=$(basename "$(readlink -f "/sys/block/$n/device")")
    check_eq "$t device_path" "/dev/$n" "$(val "$d/device_path")"
    check_eq "$t device_location = sysfs H:C:T:L" "$hctl" "$(val "$d/device_location")"
    check_eq "$t vendor/product = sysfs" \
      "$(tr -d ' ' <"/sys/block/$n/device/vendor")/$(sed 's/ *$//' "/sys/block/$n/device/model")" \
      "$(val "$d/vendor_id")/$(val "$d/product_id")"
    serial=$(sg_inq --page=0x80 "/dev/$n" 2>/dev/null | awk -F': *' '/Unit serial number:/ {print $2}')
    check_eq "$t serial_num = sg_inq VPD 0x80" "$serial" "$(val "$d/serial_num")"
    check_eq "$t serial_num = the one qemu was given" "${want_serial[$w]}" "$(val "$d/serial_num")"
    check_eq "$t uid = hex of sg_inq --page=0x83 --raw" "$(uid_from_sg_inq "$n")" "$(val "$d/uid")"
    check_eq "$t num_blocks block_size = sg_readcap --16" "$(capacity_from_sg_readcap "$n")" \
      "$(val "$d/num_blocks") $(val "$d/block_size")"
    host=${hctl%%:*}
    kernel_transport=Internal
    [[ -e /sys/class/sas_host/host$host ]] && kernel_transport=SAS
    check_eq "$t transport = its HBA's (sas_host)" "$kernel_transport" "$(val "$d/scsi_transport_type")"
    check_eq "$t transport = the HBA qemu gave it" "${want_transport[$w]}" "$(val "$d/scsi_transport_type")"
    version=$(sg_inq "/dev/$n" 2>/dev/null | grep -o 'version=0x[0-9a-f]*' | head -1)
    check_eq "$t scsi_version = sg_inq version" "$((${version#version=}))" "$(val "$d/scsi_version")"
    ssd=0
    [[ $(cat "/sys/block/$n/queue/rotational") == 0 ]] && ssd=1
    trim=0
    (($(cat "/sys/block/$n/queue/discard_max_bytes") > 0)) && trim=1
    sched=$(grep -o '\[[^]]*\]' "/sys/block/$n/queue/scheduler" | tr -d '[]')
    check_eq "$t traits (ssd trim scheduler configured) = the kernel's" "$ssd $trim $sched 0" \
      "$(val "$d/is_ssd_drive") $(val "$d/trim_supported") $(val "$d/disk_scheduler") $(val "$d/is_configured")"
  done
done
for n in $(paths_of "$WWN_EXT0"); do
  check_true "unsupported model on the SAS HBA ($n) absent" "$snap/$n exists" test ! -e "$snap/$n"
done
check_true "unsupported model's serial in no disk record" "found in the snapshot" \
  bash -c "! grep -qs 50412345 $snap/sd*/serial_num"

# ---- the multipath volume ----------------------------------------------------
v=$snap/mpatha
check_eq "volumes in the snapshot = dmsetup's multipath maps" \
  "$(dmsetup table | grep multipath | awk '{print $1}' | cut -d ':' -f 1 | sort | tr '\n' ' ')" \
  "$(cd "$snap" && ls -d [!s]* | grep -vx bios_serial_num | sort | tr '\n' ' ')"
header=$(multipath -l mpatha 2>/dev/null | head -1)
read -r _ _ mp_dm mp_model <<<"$header"
check_eq "mpatha path_name" mpatha "$(val "$v/path_name")"
check_eq "mpatha dev_mapper_name = multipath -l header" "$mp_dm" "$(val "$v/dev_mapper_name")"
check_eq "mpatha dev_mapper_name = /dev/mapper link" "$(basename "$(readlink -f /dev/mapper/mpatha)")" \
  "$(val "$v/dev_mapper_name")"
check_eq "mpatha vendor,product = multipath -l header" "$mp_model" "$(val "$v/vendor_id"),$(val "$v/product_id")"
check_eq "mpatha size = multipath -l size=" \
  "$(multipath -l mpatha 2>/dev/null | sed -n '2s/^size=\([^ ]*\).*/\1/p')" "$(val "$v/size")"
check_eq "mpatha is_configured" 0 "$(val "$v/is_configured")"
mp_members=$(multipath -l mpatha 2>/dev/null | tail -n +3 | grep -v 'policy=' |
  grep -o '[0-9]*:[0-9]*:[0-9]*:[0-9]* sd[a-z]*' | awk '{print $2}' | sort | tr '\n' ' ')
check_eq "mpatha members = multipath -l path lines" "$mp_members" \
  "$(cd "$v" && ls -d sd* | sort | tr '\n' ' ')"
check_eq "mpatha members = the LUN's paths in sysfs" "$(paths_of "$WWN_LUNA" | tr '\n' ' ')" \
  "$(cd "$v" && ls -d sd* | sort | tr '\n' ' ')"
for m in $(cd "$v" && ls -d sd*); do
  check_eq "mpatha member link $m" "../$m" "$(readlink "$v/$m")"
done
slaves=$(ls "/sys/block/$mp_dm/slaves" 2>/dev/null | sort | tr '\n' ' ')
check_eq "mpatha members = the dm device's slaves" "$slaves" "$(cd "$v" && ls -d sd* | sort | tr '\n' ' ')"

# ---- delta against an empty last known configuration ----------------------
delta=$CFG/delta
check_eq "new_disks = every supported disk" \
  "$(printf '/dev/%s\n' "${expected_sorted[@]}" | tr '\n' ' ')" "$(tr '\n' ' ' <"$delta/new_disks")"
check_eq "new_volumes" "/dev/mapper/mpatha" "$(cat "$delta/new_volumes")"
check_delta_empty "$delta" missing_volumes missing_disks missing_disks_in_volume new_disks_in_volume
line=$(step_line init init)
for n in $(paths_of "$WWN_LUNA"); do
  check_true "IsPartOfVolume(/dev/$n) true" "$line" grep -qF "\"/dev/$n\":{\"ssd\":false,\"part_of_volume\":true}" <<<"$line"
done
for n in $(paths_of "$WWN_INT0") $(paths_of "$WWN_LUNB"); do
  check_true "IsPartOfVolume(/dev/$n) false" "$line" grep -qF "\"/dev/$n\":{\"ssd\":false,\"part_of_volume\":false}" <<<"$line"
done

save_state
finish
