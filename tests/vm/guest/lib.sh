# Shared by the guest scripts (bash, inside the guest; sourced).
#
# Every check prints one line, "PASS: name" or "FAIL: name: why"; the host
# counts them. Expected values come from the kernel and the standard tools
# (sysfs, sg_inq, sg_readcap, multipath, dmsetup, dmidecode, blkid), never
# from the library.

export PATH=/usr/sbin:/usr/bin:/sbin:/bin
OUT=/share/out
CFG=/state/cfg
MEDIA=/state/media/Instance001.db
SERVER=pbba-media-server
NODE=pbba-guest
BIOS_SERIAL=PBBAVM0001
export PBBA_LOG_DIR=$OUT/log
mkdir -p "$OUT/log"

# The hardware the host gave the guest, by SCSI WWN (see tests/vm/run).
WWN_LUNA=naa.500a098000000a01   # NETAPP, two paths -> mpatha
WWN_INT0=naa.5000c50000000a01   # internal disk of another model
WWN_LUNB=naa.500a098000000b02   # NETAPP on the SAS HBA
WWN_LUNC=naa.500a098000000c03   # NETAPP on the SAS HBA, delta boot only
WWN_EXT0=naa.50060e8000000e01   # unsupported model on the SAS HBA

npass=0 nfail=0
pass() { echo "PASS: $1"; npass=$((npass + 1)); }
fail() { echo "FAIL: $1: $2"; nfail=$((nfail + 1)); }
# last line of every guest script: the exit status says whether all passed
finish() {
  echo "guest: $npass passed, $nfail failed"
  ((nfail == 0))
  exit
}
check_eq() {  # check_eq NAME EXPECTED ACTUAL
  if [[ "$2" == "$3" ]]; then pass "$1"; else fail "$1" "expected [$2] got [$3]"; fi
}
check_true() {  # check_true NAME WHY COMMAND...
  local name=$1 why=$2
  shift 2
  if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}
note() { echo "note: $*"; }

# sd names of the paths with that WWN, in name order
paths_of() {
  local b
  for b in /sys/block/sd*; do
    [[ "$(cat "$b/device/wwid" 2>/dev/null)" == "$1" ]] && echo "${b##*/}"
  done
}
# value file of the library's stores (no trailing newline)
val() { cat "$1" 2>/dev/null; }
# stamp_text DIR [SKIP...]: "name=value" of every stamp file but SKIP
stamp_text() {
  local dir=$1 f
  shift
  for f in "$dir"/*; do
    [[ " $* " == *" ${f##*/} "* ]] || echo "${f##*/}=$(cat "$f")"
  done
}
hex_of() { od -An -tx1 -v | tr -d ' \n'; }

# The disk's UID as the library must build it: the hex of the designation
# descriptors of VPD page 0x83 (bytes 4 to 3 + page length, at most up to
# byte 127), taken from sg_inq.
uid_from_sg_inq() {
  local hex len
  hex=$(sg_inq --page=0x83 --raw "/dev/$1" 2>/dev/null | hex_of)
  len=$((16#${hex:6:2}))
  ((len > 124)) && len=124
  echo "${hex:8:$((2 * len))}"
}
# "num_blocks block_size" from READ CAPACITY(16), by sg_readcap
capacity_from_sg_readcap() {
  local hex
  hex=$(sg_readcap --16 --raw "/dev/$1" 2>/dev/null | hex_of)
  echo "$((16#${hex:0:16} + 1)) $((16#${hex:16:8}))"
}

# Brings the guest's persistent root state back (a tmpfs root forgets it):
# /etc/fstab and multipath's bindings and wwids live on the state disk.
restore_state() {
  # the release text the library looks for on the first line
  printf 'Red Hat Enterprise Linux Server release 6.7 (Santiago)\nKernel \\r on an \\m\n\n' >/etc/issue
  mkdir -p /state/etc/multipath /state/media "$CFG"
  [[ -f /state/etc/fstab ]] && cp /state/etc/fstab /etc/fstab
  cp -a /state/etc/multipath/. /etc/multipath/ 2>/dev/null
  # qemu cannot answer the RDAC pages that multipath-tools' built-in entry
  # for this model relies on: without the override no map is created.
  cat >/etc/multipath.conf <<'EOF'
defaults {
    user_friendly_names yes
    find_multipaths yes
}
devices {
    device {
        vendor "NETAPP"
        product "INF-01-00"
        hardware_handler "0"
        path_checker tur
        prio const
        path_grouping_policy multibus
    }
}
EOF
}
save_state() {
  cp /etc/fstab /state/etc/fstab
  cp -a /etc/multipath/. /state/etc/multipath/ 2>/dev/null
  sync
}

# multipathd runs as a service on the appliance: start it and wait until
# the map of the two-path LUN is there (the checkers run slowly under TCG).
start_multipathd() {
  multipathd
  local i
  for i in $(seq 1 120); do
    dmsetup table 2>/dev/null | grep -q ' multipath ' && [[ -e /dev/mapper/mpatha ]] && return 0
    sleep 0.5
  done
  echo "multipathd made no map in 60 s"
  dmsetup table
  return 1
}

# check_delta_empty DIR NAME...: the delta files NAME in DIR are empty and no
# bios_serial_mismatch was written there.
check_delta_empty() {
  local dir=$1 f
  shift
  for f in "$@"; do
    check_eq "$f empty" "" "$(cat "$dir/$f" 2>&1)"
  done
  check_true "no bios_serial_mismatch" "file written" test ! -e "$dir/bios_serial_mismatch"
}

# offline_first_path WWN: takes the first path of the LUN offline and waits
# until the map mpatha shows it so; the path's name is left in $gone.
offline_first_path() {
  set -- $(paths_of "$1")
  gone=$1
  echo offline >"/sys/block/$gone/device/state"
  local i
  for i in $(seq 1 60); do
    multipath -l mpatha 2>/dev/null | grep -q "$gone .*offline" && break
    sleep 0.5
  done
  multipath -l mpatha
}

# The set-up tool keeps the previous snapshot as the last known one.
rotate_snapshot() {
  rm -rf "$CFG/lastknown"
  [[ -d $CFG/current ]] && mv "$CFG/current" "$CFG/lastknown"
  rm -rf "$CFG/delta"
}

# driver TAG STEP... : runs the guest driver; its JSON lines go to
# $OUT/TAG.jsonl and to the output; returns its exit status.
driver() {
  local tag=$1
  shift
  echo "\$ pbba_vm_driver $*"
  LD_LIBRARY_PATH=/share/lib /share/bin/pbba_vm_driver --cfg "$CFG" --media "$MEDIA" --node "$NODE" "$@" \
    >"$OUT/$tag.jsonl" 2>"$OUT/$tag.stderr"
  local rc=$?
  cat "$OUT/$tag.jsonl" "$OUT/$tag.stderr"
  echo "[exit $rc]"
  return $rc
}
# the JSON line of one step in a driver transcript
step_line() { grep -F "\"step\":\"$2\"" "$OUT/$1.jsonl" | head -1; }

# ---- activation boots (reorder, removed, reinstall) --------------------------
# pbba TAG ARGS... : the pbba command with the registry file we ship; its JSON
# on $OUT/TAG.json; returns its exit status.
pbba_cmd() {
  local tag=$1
  shift
  echo "\$ pbba $*"
  PBBA_REGISTRY=/share/registry.ini LD_LIBRARY_PATH=/share/lib /share/bin/pbba \
    --current "$CFG/current" --last-known "$CFG/lastknown" --delta "$CFG/delta" \
    --error-dir "$CFG/error" --instance Instance001 --media-db "$MEDIA" --node "$NODE" \
    --json "$@" >"$OUT/$tag.json" 2>"$OUT/$tag.stderr" </dev/null
  local rc=$?
  cat "$OUT/$tag.json" "$OUT/$tag.stderr"
  echo "[exit $rc]"
  return $rc
}
# The media objects as the driver lists them, one JSON line each.
media_objects() { driver "$1" media >/dev/null; grep '"media":' "$OUT/$1.jsonl"; }
# Kernel device behind a block device name (/dev/mapper/mpatha -> dm-0).
kname() { basename "$(readlink -f "$1")"; }

# check_in_place [SKIP_MOUNT_PATH]: against the guest's own tools,
# every provisioned mount path of /state/provisioned but SKIP holds the
# file system it was given (same UUID: nothing formatted), with its data,
# from a whole disk or a map (never a path of a map), and /etc/fstab has
# exactly one line for it, naming that same device.
check_in_place() {
  local skip=${1:-} dev m uuid sum src k line fdev
  while read -r dev m uuid sum; do
    [[ $m == "$skip" ]] && continue
    src=$(findmnt -n -o SOURCE --mountpoint "$m")
    if [[ -z $src ]]; then
      fail "something mounted at $m" "nothing is"
      continue
    fi
    k=$(kname "$src")
    check_eq "$m holds its file system (UUID, blkid)" "$uuid" "$(blkid -s UUID -o value "$src")"
    check_eq "$m data intact" "$sum" "$(sha256sum <"$m/data.bin" 2>/dev/null | cut -d' ' -f1)"
    check_eq "$m is backed by no path of a map (holders of $k)" "" \
      "$(ls "/sys/class/block/$k/holders" 2>/dev/null)"
    [[ $m == */mpatha ]] && check_true "$m backed by the map, not a member path" "$src = $k" \
      test "${k#dm-}" != "$k"
    check_eq "one fstab line for $m" 1 "$(grep -cF "      $m      " /etc/fstab)"
    line=$(grep -F "      $m      " /etc/fstab | head -1)
    fdev=${line%% *}
    check_eq "the fstab line of $m names the device mounted there ($fdev)" "$k" "$(kname "$fdev")"
    check_true "the fstab line of $m has nofail and a bounded device timeout" "$line" \
      grep -qE 'nofail.*x-systemd\.device-timeout=[0-9]+' <<<"$line"
  done </state/provisioned
  check_eq "nothing left at a staging path" "" \
    "$(awk '$2 ~ "_Staging$" {print $2}' /proc/mounts)"
}
# The mount points of the layout's fstab lines: a real root file system keeps
# them across boots, the guest's tmpfs root does not.
make_mount_points() {
  awk '$2 ~ "^/(DiskStorage|DDBStorage)/" {print $2}' /etc/fstab | xargs -r mkdir -p
}
# outcome TAG DEVICE_OR_MOUNT_PATH: the outcome pbba activate reported for it
outcome() {
  tr -d '\n' <"$OUT/$1.json" | grep -o "{[^{}]*\"mount_path\": *\"$2\"[^{}]*}" | head -1 |
    grep -o '"outcome": *"[^"]*"' | cut -d'"' -f4
}
