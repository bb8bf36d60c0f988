# Third boot on the same disk images: the same calls as in the provisioning
# boot recognise the devices by their stamps: no format, data intact, each
# device mounted at its proper path again, nothing registered twice.
#
# The DDB device was stamped before the library existed and completed with
# the library's id when it was made, so the first pass already recognises
# all three; a second pass (a new manager, devices unmounted first) does
# the same.
source /share/guest/lib.sh

restore_state
start_multipathd || fail multipathd "no multipath map"
[[ -s /state/provisioned ]] || { fail "provisioning boot left its record" "/state/provisioned missing"; finish; }
cat /state/provisioned
check_eq "nothing mounted before the calls" "" \
  "$(awk '$2 ~ "^/(DiskStorage|DDBStorage)/" {print $2}' /proc/mounts)"

steps=()
while read -r dev m uuid sum; do
  [[ $m == /DDBStorage/* ]] && steps+=("ddb:$dev") || steps+=("datapath:$dev")
done </state/provisioned

recognise() {  # recognise PASS
  local pass=$1 dev m uuid sum st saved
  rotate_snapshot
  rm -f "$PBBA_LOG_DIR"/*
  driver "$pass" init "${steps[@]}" error
  driver "media-$pass" media
  for s in init "${steps[@]}"; do
    check_eq "$pass: $s returns 0" '"rc":0' "$(step_line "$pass" "$s" | grep -o '"rc":[0-9-]*')"
  done
  for f in new_disks new_volumes missing_volumes missing_disks missing_disks_in_volume new_disks_in_volume; do
    check_eq "$pass: same hardware after reboot: $f empty" "" "$(cat "$CFG/delta/$f" 2>&1)"
  done
  local log
  log=$(cat "$PBBA_LOG_DIR"/* 2>/dev/null)
  cp -a "$PBBA_LOG_DIR" "$OUT/log-$pass"
  while read -r dev m uuid sum; do
    st=$m/.ZnrkLumora
    saved=/state/stamps/${m//\//_}
    check_eq "$pass: $dev not formatted again (file system UUID)" "$uuid" "$(blkid -s UUID -o value "$dev")"
    check_eq "$pass: $dev mounted at $m again" "$(readlink -f "$dev")" \
      "$(readlink -f "$(findmnt -n -o SOURCE --mountpoint "$m")")"
    check_eq "$pass: $dev data intact" "$sum" "$(sha256sum <"$m/data.bin" 2>/dev/null | cut -d' ' -f1)"
    check_true "$pass: $dev no longer at its staging path" "still mounted there" \
      bash -c "! findmnt -n --mountpoint /DiskStorage/${dev##*/}_Staging >/dev/null"
    check_eq "$pass: $dev one fstab entry" 1 "$(grep -cF "      $m      " /etc/fstab)"
    check_true "$pass: $dev recognised by its stamp (log)" "no validation line in the log" \
      grep -qF "Block device [$dev] validation successful." <<<"$log"
    check_eq "$pass: $dev stamp not rewritten" "$(stamp_text "$saved")" "$(stamp_text "$st")"
  done </state/provisioned
  check_true "$pass: media configuration unchanged (no second registration)" \
    "$(diff /state/media-objects <(grep '"media":' "$OUT/media-$pass.jsonl"))" \
    diff -q /state/media-objects <(grep '"media":' "$OUT/media-$pass.jsonl")
}

recognise first
# another reboot: unmount everything, a new manager
while read -r dev m uuid sum; do umount "$m"; done </state/provisioned
recognise second
while read -r dev m uuid sum; do
  umount "$m"
  if report=$(e2fsck -fn "$dev" 2>&1); then
    pass "$dev file system clean (e2fsck -fn)"
  else
    fail "$dev file system clean (e2fsck -fn)" "$(tail -3 <<<"$report" | tr '\n' ' ')"
  fi
done </state/provisioned

save_state
finish
