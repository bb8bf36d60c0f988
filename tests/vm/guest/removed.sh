# Eighth boot: the internal data disk is gone. A boot script honouring
# fstab (mount -a) does not fail on it (nofail), activation completes, the
# delta reports the disk missing and every other device is in place.
source /share/guest/lib.sh
[[ -x /share/bin/pbba ]] || { fail "pbba command shipped" "not built"; finish; }

restore_state
start_multipathd || fail multipathd "no multipath map"
check_true "the internal disk left the machine" "still there" test -z "$(paths_of "$WWN_INT0")"
read -r _ m_int0 _ < <(grep -E '/DiskStorage/[^m]' /state/provisioned)
old_int0=$(grep -lx ZN1000A1 "$CFG"/current/sd*/serial_num 2>/dev/null | head -1)
old_int0=$(val "$(dirname "$old_int0")/device_path")
echo "the internal disk was $old_int0, at $m_int0"
make_mount_points
out=$(mount -a 2>&1)
check_eq "mount -a does not fail on the missing disk" 0 $?
echo "$out"
rotate_snapshot
pbba_cmd activate activate --wait 5
check_eq "pbba activate exit 3 (a device is missing)" 3 $?
check_eq "$m_int0 reported missing" missing "$(outcome activate "$m_int0")"
check_true "the delta lists the disk as missing ($old_int0)" "$(tr -d '\n ' <"$OUT/activate.json")" \
  grep -qF "\"missing_disks\":[\"$old_int0\"]" <(tr -d '\n ' <"$OUT/activate.json")
check_true "activation reports it needs a person" "$(tr -d '\n ' <"$OUT/activate.json")" \
  grep -qF '"needs_attention":true' <(tr -d '\n ' <"$OUT/activate.json")
check_in_place "$m_int0"

save_state
finish
