#include "pbba/linux/Status.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <list>
#include <map>
#include <stdexcept>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>

namespace pbba {
namespace {

std::string OptionText(const ZnMntInfo& e) {
  std::list<std::string> options;
  e.GetMountOptions(options);
  std::string text;
  for (const auto& o : options) text += (text.empty() ? "" : ",") + o;
  return text;
}

// The member disks of a device-mapper device, by its device node; empty for
// anything that is not a map.
std::vector<MapMember> MultipathMembers(const std::string& device) {
  char resolved[PATH_MAX];
  if (realpath(device.c_str(), resolved) == nullptr) return {};
  const std::string node = resolved;
  const std::string name = node.substr(node.rfind('/') + 1);
  if (name.compare(0, 3, "dm-") != 0) return {};
  return MapMembersOf(name);
}

bool SameDevice(const std::string& a, const std::string& b) {
  return a == b || SameBlockDevice(a, b);
}

void FindProblems(DeviceStatus& d) {
  if (d.inFstab && !d.mounted) d.problems.push_back("missing: in /etc/fstab but not mounted");
  if (d.mounted && !d.inFstab) d.problems.push_back("mounted but not in /etc/fstab");
  if (d.mounted && d.inFstab && !SameDevice(d.fstabDevice, d.device)) {
    d.problems.push_back("/etc/fstab names " + d.fstabDevice + " but " + d.device + " is mounted");
  }
  if (d.mounted && !d.stamp) d.problems.push_back("no stamp");
  if (d.stamp && d.stamp->mountPath != d.mountPath) {
    d.problems.push_back("the stamp names mount path " + d.stamp->mountPath);
  }
  const bool dataPath = d.role == BLKDEV_TYPE_DATAPATH;
  if (dataPath && d.registered) {
    if (*d.registered && !d.inFstab) {
      d.problems.push_back("registered but not in /etc/fstab");
    } else if (!*d.registered && (d.inFstab || d.mounted)) {
      d.problems.push_back("not registered in the media configuration");
    }
  }
  if (dataPath && !d.registered && (d.inFstab || d.mounted)) {
    d.problems.push_back("registration unknown: the media configuration cannot be read");
  }
  for (const auto& m : d.paths) {
    if (m.state != "running") d.problems.push_back("path " + m.name + " is " + m.state);
  }
}

}  // namespace

StatusReport Status(StorageManager& stampReader, const StatusOptions& options) {
  ApplianceStateOptions read;
  read.manager = &stampReader;
  read.readStamps = true;
  read.readRegistrations = true;
  read.instance = options.instance;
  read.nodeName = options.nodeName;
  const ApplianceState state = ApplianceState::Read(read);
  if (!state.fstabRead()) throw std::runtime_error("cannot read " + sFstabPath);
  if (!state.mountTableRead()) throw std::runtime_error("cannot read " + sRunTimeMountPath);

  std::map<std::string, DeviceStatus> devices;
  auto at = [&devices](const std::string& mountPath) -> DeviceStatus& {
    DeviceStatus& d = devices[mountPath];
    d.mountPath = mountPath;
    return d;
  };
  for (const ZnMntInfo& e : state.layoutFstab()) {
    DeviceStatus& d = at(e.GetMountPoint());
    d.inFstab = true;
    d.fstabDevice = e.GetBackingDevice();
    d.fstabOptions = OptionText(e);
  }
  for (const ZnMntInfo& e : state.mounts()) {
    const std::string& path = e.GetMountPoint();
    if (e.IsPseudoFs() || e.IsSwap()) continue;
    if (!IsLayoutPath(path) && !HasStampDirectory(path)) continue;
    DeviceStatus& d = at(path);
    d.mounted = true;  // the last entry of a path is the one in effect
    d.device = e.GetBackingDevice();
    d.fsType = e.GetFileSystemType();
  }
  const std::optional<NodeRegistrations>& registrations = state.registrations();
  if (registrations) {
    for (const std::string& name : registrations->mountPaths) at(name);
  }

  StatusReport report;
  report.mediaLocation = state.mediaLocation();
  report.registrationsRead = registrations.has_value();
  for (auto& [path, d] : devices) {
    d.role = LayoutRole(path) == BLKDEV_TYPE_DDB ? BLKDEV_TYPE_DDB : BLKDEV_TYPE_DATAPATH;
    if (d.mounted) {
      struct statvfs vfs;
      if (statvfs(path.c_str(), &vfs) == 0) {
        d.sizeBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        d.usedBytes = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
      }
      auto stamp = state.stamps().find(path);
      if (stamp != state.stamps().end()) {
        d.stamp = stamp->second;
        d.role = stamp->second.role;
      }
      d.paths = MultipathMembers(d.device);
    }
    if (registrations) {
      if (d.role == BLKDEV_TYPE_DDB) {
        d.registered = registrations->libraryExists && registrations->ddbLocation == path;
      } else {
        const auto& names = registrations->mountPaths;
        d.registered = std::find(names.begin(), names.end(), path) != names.end();
      }
    }
    FindProblems(d);
    if (!d.problems.empty()) ++report.disagreements;
    report.devices.push_back(std::move(d));
  }
  return report;
}

}  // namespace pbba
