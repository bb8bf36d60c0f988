# Sixth boot (the machine of the "moved" boot): the pbba command on the same
# disks: discover, plan, mount-stamped, stamp show, provision of a stamped
# device, and a provision of a blank disk that is refused without --yes.
source /share/guest/lib.sh
here_serial=PBBAVM0002
[[ -x /share/bin/pbba ]] || { fail "pbba command shipped" "not built"; finish; }

pbba() {  # pbba TAG ARGS... : JSON on $OUT/TAG.json, exit status returned
  local tag=$1
  shift
  echo "\$ pbba $*"
  LD_LIBRARY_PATH=/share/lib /share/bin/pbba --current "$CFG/current" --last-known "$CFG/lastknown" \
    --delta "$CFG/delta" --error-dir "$CFG/error" --instance Instance001 --media-db "$MEDIA" \
    --node "$NODE" --json "$@" >"$OUT/$tag.json" 2>"$OUT/$tag.stderr" </dev/null
  local rc=$?
  cat "$OUT/$tag.json" "$OUT/$tag.stderr"
  echo "[exit $rc]"
  return $rc
}
compact() { tr -d ' \n' <"$OUT/$1.json"; }

restore_state
start_multipathd || fail multipathd "no multipath map"
read -r _ m_mpath uuid_mpath sum_mpath < <(grep mpatha /state/provisioned)
read -r dev_plain m_plain uuid_plain sum_plain < <(grep /DiskStorage/sd /state/provisioned)
read -r dev_ddb m_ddb _ _ < <(grep /DDBStorage/ /state/provisioned)
blank=/dev/$(paths_of "$WWN_EXT0")

rotate_snapshot
pbba discover discover
check_eq "pbba discover exit" 0 $?
check_eq "pbba discover wrote the snapshot" "$here_serial" "$(val "$CFG/current/bios_serial_num")"
check_true "pbba discover lists mpatha" "$(compact discover)" grep -qF '"mpatha"' <(compact discover)

pbba plan-mpath plan /dev/mapper/mpatha --role datapath
check_eq "pbba plan (stamped) exit" 0 $?
for kv in '"stamp":"valid"' '"format":false' '"register":false' '"write_stamp":false'; do
  check_true "plan of the stamped volume: $kv" "$(compact plan-mpath)" grep -qF "$kv" <(compact plan-mpath)
done
check_true "plan did not mount it at its proper path" "mounted" \
  bash -c "! findmnt -n --mountpoint $m_mpath >/dev/null"

pbba plan-blank plan "$blank" --role datapath
check_eq "pbba plan (blank) exit" 0 $?
check_true "plan of a blank disk: format" "$(compact plan-blank)" grep -qF '"format":true' <(compact plan-blank)
pbba provision-blank provision "$blank" --role datapath
check_eq "pbba provision of a blank disk without --yes refused (exit 1)" 1 $?
check_eq "the refused disk is still blank" "" "$(blkid -o value -s TYPE "$blank")"

pbba mount-plain mount-stamped "$dev_plain"
check_eq "pbba mount-stamped exit" 0 $?
check_eq "mount-stamped: $dev_plain at $m_plain" "$(readlink -f "$dev_plain")" \
  "$(readlink -f "$(findmnt -n -o SOURCE --mountpoint "$m_plain")")"
check_eq "mount-stamped: data intact" "$sum_plain" "$(sha256sum <"$m_plain/data.bin" | cut -d' ' -f1)"
pbba stamp-plain stamp show "$m_plain"
check_eq "pbba stamp show exit" 0 $?
check_true "stamp show: this machine's serial" "$(compact stamp-plain)" grep -qF "\"$here_serial\"" <(compact stamp-plain)

pbba provision-mpath provision /dev/mapper/mpatha --role datapath
check_eq "pbba provision of a stamped device exit (no --yes needed)" 0 $?
check_eq "provision: mpatha not formatted" "$uuid_mpath" "$(blkid -s UUID -o value /dev/mapper/mpatha)"
check_eq "provision: mpatha at $m_mpath, data intact" "$sum_mpath" \
  "$(sha256sum <"$m_mpath/data.bin" 2>/dev/null | cut -d' ' -f1)"

# The moved boot stamped the DDB device again after its serial check failed;
# on this boot that stamp validates, library id included, and stays as it is.
rm -f "$PBBA_LOG_DIR"/*
driver ddb-again init "ddb:$dev_ddb" error
check_eq "DDB step on the boot after the moved one returns 0" '"rc":0' \
  "$(step_line ddb-again "ddb:$dev_ddb" | grep -o '"rc":[0-9-]*')"
log=$(cat "$PBBA_LOG_DIR"/* 2>/dev/null)
check_true "the DDB stamped on the moved boot validates (log)" "no validation line in the log" \
  grep -qF "Block device [$dev_ddb] validation successful." <<<"$log"
check_true "the DDB passes the library id check" "a library id line in the log" \
  bash -c "! grep -qF 'BlkDev[$dev_ddb] expected library id' <<<\"\$1\"" _ "$log"
check_eq "the DDB mounted at $m_ddb" "$(readlink -f "$dev_ddb")" \
  "$(readlink -f "$(findmnt -n -o SOURCE --mountpoint "$m_ddb")")"

save_state
finish
