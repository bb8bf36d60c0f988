# Fifth boot: the same disks in a machine with another BIOS serial number.
# The delta says the configuration belongs to another machine; the stamps no
# longer match, so each device keeps its file system and data and is stamped
# again with this machine's serial (a DataPath device is registered again).
# The serial check comes before the library check, so the manager has not
# looked the library up when it stamps the DDB device: the stamp must carry
# the library's id and type all the same (the cli boot then finds it valid).
source /share/guest/lib.sh
here_serial=PBBAVM0002

restore_state
start_multipathd || fail multipathd "no multipath map"
check_eq "SMBIOS serial of this machine" "$here_serial" "$(dmidecode -s system-serial-number)"
steps=()
while read -r dev m uuid sum; do
  [[ $m == /DDBStorage/* ]] && steps+=("ddb:$dev") || steps+=("datapath:$dev")
done </state/provisioned

lib_id=$(grep '"media":"library"' /state/media-objects | grep -o '"id":[0-9]*' | cut -d: -f2)
lib_type=$(grep '"media":"library"' /state/media-objects | grep -o '"type":[0-9]*' | cut -d: -f2)

rotate_snapshot
driver moved init "${steps[@]}" error
driver media-moved media
for s in init "${steps[@]}"; do
  check_eq "$s returns 0" '"rc":0' "$(step_line moved "$s" | grep -o '"rc":[0-9-]*')"
done
check_eq "bios_serial_mismatch = live:last known" "$here_serial:$BIOS_SERIAL" \
  "$(cat "$CFG/delta/bios_serial_mismatch" 2>&1)"

log=$(cat "$PBBA_LOG_DIR"/* 2>/dev/null)
while read -r dev m uuid sum; do
  st=$m/.ZnrkLumora
  check_true "$dev fails the BIOS serial check" "no such log line" grep -qF \
    "BlkDev[$dev] expected BIOS serial number [$here_serial] detected bios serial number [$BIOS_SERIAL]" <<<"$log"
  check_eq "$dev not formatted (file system UUID)" "$uuid" "$(blkid -s UUID -o value "$dev")"
  check_eq "$dev data intact" "$sum" "$(sha256sum <"$m/data.bin" 2>/dev/null | cut -d' ' -f1)"
  check_eq "$dev mounted at $m" "$(readlink -f "$dev")" \
    "$(readlink -f "$(findmnt -n -o SOURCE --mountpoint "$m")")"
  check_eq "$dev stamped with this machine's serial" "$here_serial" "$(val "$st/SerialNumber")"
  check_eq "$dev stamped with the library's id and type" "$lib_id $lib_type" \
    "$(val "$st/LibraryId") $(val "$st/LibraryType")"
  if [[ $m == /DiskStorage/* ]]; then
    mp=$(grep '"media":"mount_path"' "$OUT/media-moved.jsonl" | grep -F "\"name\":\"$m\"")
    old=$(grep '"media":"mount_path"' /state/media-objects | grep -F "\"name\":\"$m\"")
    check_eq "$dev registered again: one mount path $m" 1 "$(grep -c . <<<"$mp")"
    check_true "$dev registered again: a new mount path record" "old [$old] now [$mp]" \
      test "$(grep -o '"id":[0-9]*' <<<"$mp")" != "$(grep -o '"id":[0-9]*' <<<"$old")"
    check_eq "$dev registered again: stamp DeviceId = the new mount path's device" \
      "$(grep -o '"device_id":[0-9]*' <<<"$mp" | cut -d: -f2)" "$(val "$st/DeviceId")"
  fi
done </state/provisioned

save_state
finish
