# Eleventh boot, the first after the retirement: mount -a passes and mounts
# nothing at the retired disk's path, pbba activate leaves the disk alone
# and reports it retired, registers nothing, and every other device is in
# place.
source /share/guest/lib.sh
[[ -x /share/bin/pbba ]] || { fail "pbba command shipped" "not built"; finish; }

restore_state
start_multipathd || fail multipathd "no multipath map"
make_mount_points
read -r _ m_int0 _ _ < <(grep -E '/DiskStorage/[^m]' /state/provisioned)
k=$(paths_of "$WWN_INT0")
check_true "the retired disk is in the machine" "not there" test -n "$k"
out=$(mount -a 2>&1)
check_eq "mount -a passes" 0 $?
echo "$out"
check_eq "nothing at $m_int0 after mount -a" "" "$(findmnt -n -o SOURCE --mountpoint "$m_int0")"
rotate_snapshot
before=$(media_objects media-before)
pbba_cmd activate activate --wait 5
check_eq "pbba activate exit (nothing needs a person)" 0 $?
retired=$(tr -d '\n' <"$OUT/activate.json" | grep -o '{[^{}]*"outcome": *"retired"[^{}]*}')
check_true "the disk reported retired" "$(cat "$OUT/activate.json")" \
  grep -qF "\"device\": \"/dev/$k\"" <<<"$retired"
check_eq "the retired disk mounted nowhere" "" "$(findmnt -n -o TARGET --source "/dev/$k")"
check_eq "no fstab line for $m_int0" 0 "$(grep -cF "      $m_int0      " /etc/fstab)"
check_eq "nothing registered (media configuration unchanged)" "$before" \
  "$(media_objects media-after)"
check_in_place "$m_int0"

save_state
finish
