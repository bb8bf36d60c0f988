# Seventh boot: the same disks with the SAS HBA's driver loaded before
# virtio-scsi's, so the kernel names every disk differently. A boot that
# honours the old fstab (mount -a) mounts whatever the old names mean now;
# pbba activate then brings every device to the mount path its stamp and
# registration name, the fstab lines to the devices that hold those file
# systems, and formats and registers nothing.
source /share/guest/lib.sh
[[ -x /share/bin/pbba ]] || { fail "pbba command shipped" "not built"; finish; }

restore_state
start_multipathd || fail multipathd "no multipath map"
read -r old_ddb _ < <(grep /DDBStorage/ /state/provisioned)
new_ddb=/dev/$(paths_of "$WWN_LUNB")
echo "the DDB LUN was $old_ddb, is $new_ddb"
check_true "the kernel named the DDB LUN differently" "$old_ddb both times" \
  test "$old_ddb" != "$new_ddb"
make_mount_points
mount -a 2>&1 | sed 's/^/mount -a: /'
awk '$2 ~ "^/(DiskStorage|DDBStorage)/" {print "mounted by the old fstab:", $1, $2}' /proc/mounts

before=$(media_objects media-before)
rotate_snapshot
pbba_cmd activate activate --wait 20
check_eq "pbba activate exit (nothing needs a person)" 0 $?
check_in_place
while read -r dev m uuid sum; do
  o=$(outcome activate "$m")
  check_true "$m remounted or renamed, not stamped again ($o)" "$o" \
    grep -qxE 'remounted|renamed' <<<"$o"
done </state/provisioned
check_eq "the stamped-away DDB name is reported renamed" renamed \
  "$(outcome activate "$(awk '$2 ~ "^/DDBStorage/" {print $2}' /state/provisioned)")"
check_eq "nothing registered twice (media configuration unchanged)" "$before" \
  "$(media_objects media-after)"
check_eq "three fstab lines of the layout" 3 \
  "$(grep -cE '      /(DiskStorage|DDBStorage)/' /etc/fstab)"
check_true "no fstab line names a kernel sd name" "$(cat /etc/fstab)" \
  bash -c "! grep -qE '^/dev/sd' /etc/fstab"
cat /etc/fstab

save_state
finish
