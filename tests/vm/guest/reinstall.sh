# Ninth boot: the root file system reinstalled (empty /etc/fstab, no
# snapshot directories, no multipath bindings), the same media configuration
# and every disk back; one path of the multipath map is down. Activation
# mounts every stamped device at its path from the map, never from its
# member path, and writes fstab.
source /share/guest/lib.sh
[[ -x /share/bin/pbba ]] || { fail "pbba command shipped" "not built"; finish; }

restore_state
: >/etc/fstab
rm -rf "$CFG/current" "$CFG/lastknown" "$CFG/delta" /etc/multipath/bindings /etc/multipath/wwids
start_multipathd || fail multipathd "no multipath map"
offline_first_path "$WWN_LUNA"
before=$(media_objects media-before)
pbba_cmd activate activate --wait 5
check_eq "pbba activate exit (nothing needs a person)" 0 $?
check_in_place
check_eq "three fstab lines written" 3 \
  "$(grep -cE '      /(DiskStorage|DDBStorage)/' /etc/fstab)"
for p in $(paths_of "$WWN_LUNA"); do
  check_eq "member path $p mounted nowhere" "" "$(findmnt -n -o TARGET --source "/dev/$p")"
done
check_eq "nothing registered twice (media configuration unchanged)" "$before" \
  "$(media_objects media-after)"
echo running >"/sys/block/$gone/device/state"
cat /etc/fstab

# ---- a new device goes in under its stable name ------------------------------
blank=/dev/$(paths_of "$WWN_EXT0")
stable=/dev/disk/by-id/wwn-0x50060e8000000e01
m_new=/DiskStorage/${stable##*/}
pbba_cmd provision-new provision "$blank" --role datapath --yes
check_eq "pbba provision of the blank $blank exit" 0 $?
check_eq "the new device is mounted at the path of its stable name" "$(kname "$blank")" \
  "$(kname "$(findmnt -n -o SOURCE --mountpoint "$m_new")")"
check_eq "its stamp names it by the stable name" "$stable" "$(val "$m_new/.ZnrkLumora/Name")"
check_eq "its fstab line names it by the stable name" 1 \
  "$(grep -cE "^$stable +$m_new +ext4 +defaults,nofail" /etc/fstab)"
umount "$m_new"
pbba_cmd activate-new activate --wait 0 "$blank"
check_eq "activation recognises it by that name" remounted "$(outcome activate-new "$m_new")"

save_state
finish
