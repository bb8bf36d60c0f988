# Fourth boot: the SAS LUN lunb is gone and lunc has come. The delta files
# must say exactly that. Then one path of the multipath volume is taken
# offline: the next snapshot still has the same volume.
source /share/guest/lib.sh

restore_state
start_multipathd || fail multipathd "no multipath map"
last=$CFG/current   # becomes the last known configuration below
old_lunb=$(grep -lx SV0B000002 "$last"/sd*/serial_num 2>/dev/null | head -1)
old_lunb=$(val "$(dirname "$old_lunb")/device_path")
new_lunc=/dev/$(paths_of "$WWN_LUNC")
check_true "lunb left the machine" "still there" test -z "$(paths_of "$WWN_LUNB")"
echo "lunb was $old_lunb, lunc is $new_lunc"

rotate_snapshot
driver delta init
check_eq "Initialize returns 0" '"rc":0' "$(step_line delta init | grep -o '"rc":[0-9-]*')"
d=$CFG/delta
check_eq "missing_disks = the removed LUN's last known path" "$old_lunb" "$(cat "$d/missing_disks")"
check_eq "new_disks = the added LUN's path" "$new_lunc" "$(cat "$d/new_disks")"
check_delta_empty "$d" missing_volumes new_volumes missing_disks_in_volume new_disks_in_volume
line=$(step_line delta init)
check_true "GetNewDisks = new_disks" "$line" grep -qF "\"new_disks\":[\"$new_lunc\"]" <<<"$line"
check_eq "lunc's transport" SAS "$(val "$CFG/current/${new_lunc##*/}/scsi_transport_type")"
cp -a "$d" "$OUT/delta-lun-swap"

# ---- a path of mpatha offline ----------------------------------------------
offline_first_path "$WWN_LUNA"
multipath -l mpatha >"$OUT/multipath-l-path-offline.stdout" 2>&1
rotate_snapshot
driver offline init
check_eq "Initialize with a path offline returns 0" '"rc":0' "$(step_line offline init | grep -o '"rc":[0-9-]*')"
for k in path_name path_id dev_mapper_name vendor_id product_id size; do
  check_eq "path offline: mpatha $k unchanged" "$(val "$CFG/lastknown/mpatha/$k")" "$(val "$CFG/current/mpatha/$k")"
done
check_eq "path offline: no volume missing" "" "$(cat "$d/missing_volumes")"
check_eq "path offline: no volume new" "" "$(cat "$d/new_volumes")"
check_eq "path offline: mpatha keeps both member paths" "$(ls -d "$CFG"/lastknown/mpatha/sd* | xargs -n1 basename | tr '\n' ' ')" \
  "$(ls -d "$CFG"/current/mpatha/sd* 2>/dev/null | xargs -n1 basename | tr '\n' ' ')"
# the member keeps its identity: the kernel still holds its VPD 0x83 page
check_eq "path offline: the offline member's uid unchanged" "$(val "$CFG/lastknown/$gone/uid")" \
  "$(val "$CFG/current/$gone/uid")"
for f in missing_disks_in_volume new_disks_in_volume missing_disks new_disks; do
  check_eq "path offline: $f empty" "" "$(cat "$d/$f")"
done
note "offline path: num_blocks [$(val "$CFG/current/$gone/num_blocks")] (READ CAPACITY fails on it)"
cp -a "$d" "$OUT/delta-path-offline"
cp -a "$CFG/current" "$OUT/snapshot-path-offline"
echo running >"/sys/block/$gone/device/state"

save_state
finish
