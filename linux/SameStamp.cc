/*
 * Decides which of several devices with the same stamp is the original, using the stamp's name,
 * the fstab and the mount table. SettleSameStamps groups holders by stamp and judges each group;
 * SettledAlone answers for one holder before the others are known, and SameStampSuspects lists
 * devices still to be looked at. All work on the lists passed in and only look up device numbers.
 */
#include "linux/SameStamp.h"

#include <map>
#include <set>
#include <tuple>

#include <pbba/platform/DeviceNodes.h>

namespace pbba::detail {
namespace {

bool SameDevice(const std::string& a, const std::string& b) {
  // An empty name points at nothing: a missing fstab line must not match a holder.
  return !a.empty() && (a == b || SameBlockDevice(a, b));
}

using StampKey = std::tuple<std::string, std::string, int>;

StampKey KeyOf(const StampHolder& h) {
  return {h.stampName, h.stampMountPath, static_cast<int>(h.role)};
}

// The device of the last fstab line of mountPath ("" when none): the line
// a boot mounts there.
std::string FstabDeviceOf(const std::list<ZnMntInfo>& fstab, const std::string& mountPath) {
  std::string device;
  for (const ZnMntInfo& e : fstab) {
    if (e.GetMountPoint() == mountPath) device = e.GetBackingDevice();
  }
  return device;
}

}  // namespace

std::vector<HolderDecision> SettleSameStamps(const std::vector<StampHolder>& holders,
                                             const std::list<ZnMntInfo>& fstab) {
  // Starts as kAlone throughout, which groups of one keep.
  std::vector<HolderDecision> decisions(holders.size());
  std::map<StampKey, std::vector<size_t>> groups;
  for (size_t i = 0; i < holders.size(); ++i) groups[KeyOf(holders[i])].push_back(i);
  for (const auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // The mount path is part of the key, so the first member's serves for the whole group.
    const std::string fstabDevice = FstabDeviceOf(fstab, holders[members.front()].stampMountPath);
    std::vector<size_t> pointedAt;
    for (size_t i : members) {
      const StampHolder& h = holders[i];
      // With /dev/sdb and /dev/sdc both carrying the name /dev/sdb, an fstab line for /dev/sdb
      // points at one holder, and /dev/sdc becomes a copy. A line for /dev/sdc makes two, and both
      // are undecided.
      if (SameDevice(h.stampName, h.device) || SameDevice(fstabDevice, h.device)) {
        pointedAt.push_back(i);
      }
    }
    for (size_t i : members) {
      HolderDecision& d = decisions[i];
      for (size_t j : members) {
        if (j != i) d.others.push_back(j);
      }
      if (pointedAt.size() == 1) {
        d.fate = i == pointedAt.front() ? HolderFate::kOriginal : HolderFate::kCopy;
        // For the original this is its own index.
        d.other = pointedAt.front();
      } else {
        d.fate = HolderFate::kUndecided;
        d.other = d.others.front();
      }
    }
  }
  return decisions;
}

bool SettledAlone(const StampHolder& h, const std::list<ZnMntInfo>& fstab,
                  const std::list<ZnMntInfo>& mounts) {
  DeviceNodes* nodes = GetDeviceNodes();
  // 1: names h's device; 0: names no block device; -1: names another one.
  auto names = [&](const std::string& name) {
    if (name.empty()) return 0;
    if (SameDevice(name, h.device)) return 1;
    uint64_t n = 0;
    return nodes->BlockDeviceNumber(name, &n) ? -1 : 0;
  };
  const int byName = names(h.stampName);
  const int byFstab = names(FstabDeviceOf(fstab, h.stampMountPath));
  // One pointer must name h and neither may name another device; a 0 beside a 1 is accepted.
  if (byName < 0 || byFstab < 0 || (byName == 0 && byFstab == 0)) return false;
  for (const ZnMntInfo& m : mounts) {
    if (m.GetMountPoint() == h.stampMountPath && names(m.GetBackingDevice()) < 0) return false;
  }
  return true;
}

std::vector<std::string> SameStampSuspects(const std::vector<StampHolder>& holders,
                                           const std::vector<std::string>& devices,
                                           const std::list<ZnMntInfo>& fstab,
                                           const std::list<ZnMntInfo>& mounts) {
  DeviceNodes* nodes = GetDeviceNodes();
  std::set<uint64_t> known;
  std::set<std::string> knownNames(devices.begin(), devices.end());
  for (const std::string& d : devices) {
    uint64_t n = 0;
    if (nodes->BlockDeviceNumber(d, &n)) known.insert(n);
  }
  std::vector<std::string> suspects;
  auto consider = [&](const std::string& name) {
    uint64_t n = 0;
    // A name without a block device number is skipped, as there is nothing to look at.
    if (name.empty() || knownNames.count(name) != 0 || !nodes->BlockDeviceNumber(name, &n) ||
        known.count(n) != 0) {
      return;
    }
    // Recorded at once, so a second name for the same device is not listed again.
    known.insert(n);
    knownNames.insert(name);
    suspects.push_back(name);
  };
  for (const StampHolder& h : holders) {
    consider(h.stampName);
    consider(FstabDeviceOf(fstab, h.stampMountPath));
    for (const ZnMntInfo& m : mounts) {
      // Takes every mount at the path, not just the last.
      if (m.GetMountPoint() == h.stampMountPath) consider(m.GetBackingDevice());
    }
  }
  return suspects;
}

}  // namespace pbba::detail
