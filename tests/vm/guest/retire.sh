# Tenth boot: the internal data disk is retired with pbba retire. It keeps
# its data and carries the retired mark; it leaves the disk library,
# /etc/fstab and the mount table; every other device stays in place.
source /share/guest/lib.sh
[[ -x /share/bin/pbba ]] || { fail "pbba command shipped" "not built"; finish; }

restore_state
start_multipathd || fail multipathd "no multipath map"
make_mount_points
out=$(mount -a 2>&1)
check_eq "mount -a" 0 $?
echo "$out"
read -r _ m_int0 _ sum_int0 < <(grep -E '/DiskStorage/[^m]' /state/provisioned)
k=$(paths_of "$WWN_INT0")
check_eq "the internal disk is mounted at $m_int0 before" "$k" \
  "$(kname "$(findmnt -n -o SOURCE --mountpoint "$m_int0")")"
before=$(media_objects media-before)
check_eq "$m_int0 registered before" 1 \
  "$(grep '"media":"mount_path"' <<<"$before" | grep -cF "\"name\":\"$m_int0\"")"

pbba_cmd retire retire "$m_int0" --yes
check_eq "pbba retire exit" 0 $?
check_eq "nothing mounted at $m_int0" "" "$(findmnt -n -o SOURCE --mountpoint "$m_int0")"
check_eq "the disk mounted nowhere" "" "$(findmnt -n -o TARGET --source "/dev/$k")"
check_eq "no fstab line for $m_int0" 0 "$(grep -cF "      $m_int0      " /etc/fstab)"
# Its disk volume and device stay: deconfiguring the mount path is all the
# media configuration is asked to do.
check_eq "$m_int0 left the disk library" 0 \
  "$(media_objects media-after | grep '"media":"mount_path"' | grep -cF "\"name\":\"$m_int0\"")"
mkdir -p /mnt/look
if mount -o ro "/dev/$k" /mnt/look; then
  check_eq "its data kept" "$sum_int0" "$(sha256sum </mnt/look/data.bin | cut -d' ' -f1)"
  check_true "it carries the retired mark" "no .ZnrkLumora/Retired" \
    test -f /mnt/look/.ZnrkLumora/Retired
  umount /mnt/look
else
  fail "the retired disk still mounts" "mount -o ro /dev/$k failed"
fi
check_in_place "$m_int0"

save_state
finish
