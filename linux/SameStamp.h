// Devices that carry one stamp: a byte-for-byte copy of a provisioned disk
// (a dd image, a cloned LUN) carries its stamp, and only one of the two may
// be mounted at the stamp's mount path.
//
// The device that both the stamp's Name and the /etc/fstab line of its
// mount path point at (or the one of them that points at any) is the
// original; every other holder of that stamp is a copy of it. When no
// holder, or more than one, is pointed at, they cannot be told apart and
// every one of them is undecided: left for a person. Names are compared by
// device number through the pbba::DeviceNodes seam.
#ifndef PBBA_LINUX_SAMESTAMP_H_
#define PBBA_LINUX_SAMESTAMP_H_

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/ZnMntParser.h>

namespace pbba::detail {

struct StampHolder {
  std::string device;  // as discovered (/dev/sdc, /dev/mapper/mpatha)
  std::string stampName;
  std::string stampMountPath;
  BlkDevType role = BLKDEV_TYPE_INVALID;
};

enum class HolderFate {
  kAlone,      // no other holder of its stamp
  kOriginal,   // the one the stamp's name and its fstab line point at
  kCopy,       // a copy of `original`
  kUndecided,  // one of several that cannot be told apart
};

struct HolderDecision {
  HolderFate fate = HolderFate::kAlone;
  // kCopy: the index of the original. kUndecided: the first other holder.
  size_t other = 0;
  // kCopy, kUndecided: every other holder of the same stamp.
  std::vector<size_t> others;
};

// One decision per holder, in their order. fstab: the lines of /etc/fstab.
std::vector<HolderDecision> SettleSameStamps(const std::vector<StampHolder>& holders,
                                             const std::list<ZnMntInfo>& fstab);

// Whether h is the original of its stamp or its only holder whatever the
// other devices turn out to hold, so that it may go on before any other
// device's stamp is known: its stamp's Name or the fstab line of its mount
// path names it, and neither of the two nor a mount at that path (mounts:
// the live table) names another device. SettleSameStamps then decides
// kAlone or kOriginal for it, and no device SameStampSuspects would name
// for it can hold its stamp.
bool SettledAlone(const StampHolder& h, const std::list<ZnMntInfo>& fstab,
                  const std::list<ZnMntInfo>& mounts);

// Names of devices that a holder's stamp points at (its Name, the device
// of the fstab line of its mount path, what is mounted there now) and that
// are among none of the given devices, by device number: such a device may
// hold the same stamp, and must be looked at before the holder is mounted.
std::vector<std::string> SameStampSuspects(const std::vector<StampHolder>& holders,
                                           const std::vector<std::string>& devices,
                                           const std::list<ZnMntInfo>& fstab,
                                           const std::list<ZnMntInfo>& mounts);

}  // namespace pbba::detail

#endif  // PBBA_LINUX_SAMESTAMP_H_
