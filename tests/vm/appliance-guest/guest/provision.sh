# First boot of the appliance: every disk present. Sets up the media
# configuration and provisions the DDB disk, the map and four DataPath
# disks with pbba; one of those then gets the stamp of another appliance,
# and one more disk is plain ext4 (no stamp). The boots after this one
# start with some of them missing.
. /share/lib.sh
set -o pipefail
for dev in "$DDB" "$DATA" "$LATE" "$HOT" "$FOREIGN" "$PLAIN" "$MAP"; do
  wait_until 60 test -b "$dev" || bad "$dev is not there"
done
udevadm settle
check "the media configuration is set up" \
  sh -c 'pbba media init && pbba media server vm-vantor && pbba media add-node appliance' 
check "the DDB disk is provisioned" pbba provision "$DDB" --role ddb --yes
for dev in "$MAP" "$DATA" "$LATE" "$HOT" "$FOREIGN"; do
  check "$dev is provisioned as DataPath" pbba provision "$dev" --role datapath --yes
  echo "data of ${dev##*/}" >"$(path_of "$dev")/pbba-vm-data"
done
check "the map's first stamp recorded its two paths, the baseline of its health" \
  test "$(cat "$(path_of "$MAP")/.pbba/MapPaths")" = 2
check "the plain disk holds ext4 and nothing of ours" mkfs.ext4 -q -F "$PLAIN"
# A disk of another appliance: its stamp names another BIOS serial, and this
# appliance's fstab does not know it.
foreign=$(path_of "$FOREIGN")
echo OTHER-APPLIANCE >"$foreign/.ZnrkLumora/SerialNumber"
umount "$foreign"
sed -i "\\|$foreign|d" /etc/fstab
# What the next boots wait for at boot (the registry we ship, or the host's).
if [[ -s /share/next-wait ]]; then
  sed -i "s/^sLumoraActivationWaitSeconds = .*/sLumoraActivationWaitSeconds = $(cat /share/next-wait)/" \
    /etc/pbba/registry.ini
fi
cat /etc/fstab
pbba status
finish
