# Helpers of the appliance guest's boots (sourced by their scripts).
pass=0 fail=0
ok() { echo "PASS: $1"; pass=$((pass + 1)); }
bad() { echo "FAIL: $1"; fail=$((fail + 1)); }
# check TEXT COMMAND...: PASS when the command succeeds.
check() { local text=$1; shift; if "$@"; then ok "$text"; else bad "$text"; fi; }
# wait_until SECONDS COMMAND...: polls the command until it succeeds (its
# arguments are expanded once: put what must be read again in a function).
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < end)) || return 1; sleep 0.3; done
}
# step NAME: the host changes the hardware (drive.py's step NAME); waits
# until it says it has.
step() {
  echo "PBBA-VM step $1" >/dev/console
  wait_until 120 test -e "/share/go/$1" || { bad "the host did not carry out step $1"; return 1; }
}
finish() { echo "guest: $pass passed, $fail failed"; ((fail == 0)); }

# The appliance's disks, by their persistent names (wwn of drive.py).
wwn() { echo "/dev/disk/by-id/wwn-0x5000c500112200$1"; }
DDB=$(wwn 01) DATA=$(wwn 02) LATE=$(wwn 03) HOT=$(wwn 04) FOREIGN=$(wwn 05) PLAIN=$(wwn 06)
MAP=/dev/mapper/mpatha
path_of() {  # the mount path pbba gives a DataPath device
  echo "/DiskStorage/${1##*/}"
}
DDB_PATH=/DDBStorage/${DDB##*/}

# mounted DEV PATH: PATH is a mount of DEV, and DEV is mounted nowhere else.
mounted() {
  local want got
  want=$(readlink -f "$1") || return 1
  got=$(findmnt -rn -o SOURCE --mountpoint "$2" 2>/dev/null) || return 1
  [[ $(readlink -f "$got") == "$want" ]] || [[ $got == "$1" ]] || return 1
  [[ $(findmnt -rn -S "$want" -o TARGET | wc -l) == 1 ]]
}
unmounted() { [[ -e $1 ]] && ! findmnt -rn -S "$(readlink -f "$1")" >/dev/null; }
# unit_of DEV: the per-device activation unit the udev rule names.
unit_of() {
  local dev=$1
  [[ $dev == /dev/mapper/* ]] || dev=$(readlink -f "$dev")
  systemd-escape --path --template=pbba-activate@.service "$dev"
}
prop() { systemctl show -p "$2" --value "$1"; }
state_is() { test "$(prop "$1" ActiveState)" = "$2"; }

# Every boot: the boot's activation ran and finished before
# multi-user.target, its journal holds the report, and the devices present
# at boot are at their paths. Prints the boot's figures as TIMING lines.
boot_checks() {
  systemctl is-system-running --wait >/dev/null
  local mu start end
  mu=$(prop multi-user.target ActiveEnterTimestampMonotonic)
  start=$(prop pbba-activate.service ExecMainStartTimestampMonotonic)
  end=$(prop pbba-activate.service ExecMainExitTimestampMonotonic)
  check "the boot's activation ran and finished before multi-user.target" \
    test "$start" -gt 0 -a "$end" -gt "$start" -a "$end" -le "$mu"
  local report
  report=$(journalctl -b -u pbba-activate.service -o cat)
  check "its journal holds the report" grep -q "Changes since the last known configuration" <<<"$report"
  check "the report has the map remounted" grep -q "remounted at $(path_of "$MAP")\$" <<<"$report"
  # (the first boot after provisioning stamps the DDB disk again: its stamp
  # was written before the disk library existed)
  check "the report has the DDB disk at its path" \
    grep -Eq "(remounted|stamped again) at $DDB_PATH\$" <<<"$report"
  check "the report has the disks missing at boot missing" \
    grep -Eq "missing +$(path_of "$LATE") " <<<"$report"
  check "the map is at its path" mounted "$MAP" "$(path_of "$MAP")"
  check "the DDB disk is at its path" mounted "$DDB" "$DDB_PATH"
  check "the DataPath disk is at its path" mounted "$DATA" "$(path_of "$DATA")"
  echo "TIMING multi_user_s=$(awk "BEGIN {printf \"%.2f\", $mu / 1e6}")" \
    "activation_s=$(awk "BEGIN {printf \"%.2f\", ($end - $start) / 1e6}")"
  systemd-analyze | head -1
  echo "$report"
}
