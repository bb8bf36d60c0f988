/*
 * Builds the status report of the appliance's block devices. Status reads one snapshot of fstab,
 * mount table, stamps and registrations, then merges them into one DeviceStatus per mount path.
 * Each merged entry gets its role, size, stamp, map health and registration first, and only then
 * goes through FindProblems, which compares those fields and words the differences. Devices
 * recorded as waiting are checked against the same snapshot and listed apart. What could not be
 * read goes into notRead, and Summary turns the counts into one line of text.
 */
#include "pbba/linux/Status.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <list>
#include <map>
#include <stdexcept>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/MediaConfig.h>

#include "linux/StampFile.h"
#include "linux/WaitingDevices.h"
#include "platform/Posix.h"

namespace pbba {
namespace {

// Equal names match without a look at the device nodes, so an entry whose device is gone still
// equals itself. Different names can still be one device, for example a persistent link and its
// kernel node.
bool SameDevice(const std::string& a, const std::string& b) {
  return a == b || SameBlockDevice(a, b);
}

// Joins the options with commas in list order, so "rw" and "noatime" give "rw,noatime"; no options
// give an empty text.
std::string OptionText(const ZnMntInfo& e) {
  std::list<std::string> options;
  e.GetMountOptions(options);
  std::string text;
  for (const auto& o : options) text += (text.empty() ? "" : ",") + o;
  return text;
}

// The kernel name of a device-mapper device ("dm-3"), by its device node;
// "" for anything that is not a map.
std::string MapKernelName(const std::string& device) {
  std::string name = DeviceMapperName(device);
  if (!name.empty()) return name;
  char resolved[PATH_MAX];
  // realpath follows links, so a name under /dev/mapper that links to /dev/dm-3 ends as "dm-3". A
  // device whose node is gone cannot be resolved and counts as no map.
  if (realpath(device.c_str(), resolved) == nullptr) return "";
  const std::string node = resolved;
  name = node.substr(node.rfind('/') + 1);
  return name.compare(0, 3, "dm-") == 0 ? name : "";
}

// The count of paths recorded when the map mounted at mountPath was
// provisioned, or -1.
int ProvisionedPaths(const std::string& mountPath) {
  detail::StampDir dir;
  std::string value;
  // Only one to four decimal digits pass, which keeps std::stoi from throwing: "4" gives 4, while
  // "", "-1", "4x" and "12345" all give -1.
  if (!dir.Open(mountPath, detail::kMapRecordDir, false) ||
      dir.Read(detail::kMapPathsKey, value) != 0 || value.empty() || value.size() > 4 ||
      value.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stoi(value);
}

// The devices activations left for a person that are still so: the same
// device is there (its number and its persistent names, and it has a
// size), is no path of a map and is not mounted at a layout path.
std::vector<WaitingDevice> StillWaiting(const std::string& path, const ApplianceState& state) {
  std::vector<WaitingDevice> out;
  DeviceNodes* nodes = GetDeviceNodes();
  for (const detail::WaitingEntry& e : detail::ReadWaitingDevices(path)) {
    // The number is compared with the recorded one, because a node name can be given to another
    // device after the first one is gone.
    uint64_t number = 0;
    if (!nodes->BlockDeviceNumber(e.device.device, &number) || number != e.number ||
        !detail::NodeHasSize(e.device.device)) {
      continue;
    }
    if (!nodes->Holders(number).empty()) continue;
    // Another disk at the same node (sdg again after the first one went)
    // has none of the first one's persistent names.
    bool same = true;
    // The loop starts at 1 because NamesOf puts the device node first when it builds the list, and
    // that node's number was compared above. An entry with one name or none passes. A single name
    // that is gone or leads elsewhere drops the entry.
    for (size_t i = 1; i < e.device.names.size(); ++i) {
      uint64_t n = 0;
      if (!nodes->BlockDeviceNumber(e.device.names[i], &n) || n != number) same = false;
    }
    if (!same) continue;
    bool placed = false;
    for (const ZnMntInfo& m : state.mounts()) {
      // SameDevice is needed here since the mount table may give the device under another name
      // than the record does.
      if (IsLayoutPath(m.GetMountPoint()) && SameDevice(m.GetBackingDevice(), e.device.device)) {
        placed = true;
      }
    }
    if (!placed) out.push_back(e.device);
  }
  return out;
}

// Appends one text per disagreement and reads nothing from the system itself, apart from the
// device comparison. The role, stamp, registration, paths and health must be filled in before the
// call, because an unset field is judged as it stands.
void FindProblems(DeviceStatus& d) {
  if (d.inFstab && !d.mounted) d.problems.push_back("missing: in /etc/fstab but not mounted");
  if (d.mounted && !d.inFstab) d.problems.push_back("mounted but not in /etc/fstab");
  if (d.mounted && d.inFstab && !SameDevice(d.fstabDevice, d.device)) {
    d.problems.push_back("/etc/fstab names " + d.fstabDevice + " but " + d.device + " is mounted");
  }
  // A stamp that could not be read is not reported as absent; Status lists it under notRead
  // instead.
  if (d.mounted && !d.stamp && d.stampNotRead.empty()) d.problems.push_back("no stamp");
  if (d.stamp && d.stamp->mountPath != d.mountPath) {
    d.problems.push_back("the stamp names mount path " + d.stamp->mountPath);
  }
  const bool dataPath = d.role == BLKDEV_TYPE_DATAPATH;
  // registered has three states: true, false, and no value when the registrations were not read.
  // It may be dereferenced only after this test. The no-value case has its own message further
  // down.
  if (dataPath && d.registered) {
    if (*d.registered && !d.inFstab) {
      d.problems.push_back("registered but not in /etc/fstab");
    } else if (!*d.registered && d.mounted && d.inFstab && !d.stamp && d.stampNotRead.empty()) {
      // A provision that stopped between its fstab line and its
      // registration (the media configuration went away): running it
      // again finishes the device.
      d.problems.push_back("mounted, registration pending: pbba provision of " + d.device +
                           " completes it");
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
  // With 3 members found and 4 recorded this reads "degraded: 3 of 4 paths".
  if (d.health == MapHealth::kDegraded) {
    d.problems.push_back("degraded: " + std::to_string(d.paths.size()) + " of " +
                         std::to_string(d.provisionedPaths) + " paths");
  }
}

// Why the media configuration's registrations were not read, as words that
// follow its location.
std::string WhyNotRead(const std::string& location) {
  struct stat st;
  // A server location is no file path, so it has to be sorted out before stat is asked about it.
  if (IsPostgresLocation(location)) return ": the server could not be asked";
  if (stat(location.c_str(), &st) != 0) return ": it does not exist";
  if (access(location.c_str(), R_OK) != 0) return ": root is needed to read it";
  return ": it could not be read";
}

// Why the stamp under a mount path cannot be read by this process, or ""
// when it can (or there is none to read).
std::string StampAccess(const std::string& mountPath) {
  const std::string dir = mountPath + "/" + sBlkDevConfigDumpDir;
  struct stat st;
  // lstat does not follow a link, so a symbolic link in place of the directory counts as nothing
  // to read. The empty answer then lets FindProblems report "no stamp".
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  if (access(dir.c_str(), R_OK | X_OK) == 0) return "";
  return "root is needed to read it";
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator is not handled. The last
// return covers a value outside the enum.
const char* MapHealthName(MapHealth health) {
  switch (health) {
    case MapHealth::kNotAMap:
      return "";
    case MapHealth::kHealthy:
      return "healthy";
    case MapHealth::kDegraded:
      return "degraded";
    case MapHealth::kUnknown:
      return "unknown";
  }
  return "unknown";
}

// disagreements counts devices, not problems. With 3 devices, 1 of them in disagreement and 2
// waiting, the text is "1 of 3 devices needs attention, and 2 devices waiting for a person" and
// needAttention is 3.
StatusSummary StatusReport::Summary() const {
  StatusSummary s;
  s.devices = static_cast<int>(devices.size());
  s.needAttention = disagreements;
  const std::string count = std::to_string(s.devices) + (s.devices == 1 ? " device" : " devices");
  if (s.devices == 0) {
    s.text = "no provisioned device";
  } else if (s.needAttention == 0) {
    s.text = count + (s.devices == 1 ? ", in place" : ", all in place");
  } else {
    s.text = std::to_string(s.needAttention) + " of " + count +
             (s.needAttention == 1 ? " needs attention" : " need attention");
  }
  if (!waiting.empty()) {
    const size_t n = waiting.size();
    // Added only after the text above is made, so that "1 of 3" compares provisioned devices
    // alone.
    s.needAttention += static_cast<int>(n);
    s.text +=
        ", and " + std::to_string(n) + (n == 1 ? " device" : " devices") + " waiting for a person";
  }
  if (!notRead.empty()) s.text += " (not everything could be read)";
  return s;
}

// Throws when fstab or the mount table cannot be read, as no device could be judged without them.
// Missing stamps or registrations only make the report less complete.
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
  // Finds or creates the entry of a mount path, so the three sources can add to one device in
  // turn. The map also puts the report in order of mount path.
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
    // A mount outside the layout paths is still reported when it carries a stamp directory.
    if (!IsLayoutPath(path) && !HasStampDirectory(path)) continue;
    DeviceStatus& d = at(path);
    d.mounted = true;  // the last entry of a path is the one in effect
    d.device = e.GetBackingDevice();
    d.fsType = e.GetFileSystemType();
  }
  const std::optional<NodeRegistrations>& registrations = state.registrations();
  if (registrations) {
    // A path that is registered but neither in fstab nor mounted gets an entry too; otherwise
    // FindProblems would not see it.
    for (const std::string& name : registrations->mountPaths) at(name);
  }

  StatusReport report;
  int unreadStamps = 0;
  report.mediaLocation = MediaConfigLocationText(state.mediaLocation());
  report.registrationsRead = registrations.has_value();
  for (auto& [path, d] : devices) {
    // This first role comes from the path alone, and whatever is not BLKDEV_TYPE_DDB counts as a
    // data path. A stamp found below overrides it, so the registration check has to come after the
    // stamp.
    d.role = LayoutRole(path) == BLKDEV_TYPE_DDB ? BLKDEV_TYPE_DDB : BLKDEV_TYPE_DATAPATH;
    if (d.mounted) {
      struct statvfs vfs;
      if (statvfs(path.c_str(), &vfs) == 0) {
        // statvfs counts blocks in units of f_frsize, and the cast makes the product 64 bits wide.
        // With 1000 blocks of 4096 bytes and 250 free, the size is 4096000 and 3072000 are used.
        d.sizeBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        d.usedBytes = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
      }
      auto stamp = state.stamps().find(path);
      if (stamp != state.stamps().end()) {
        d.stamp = stamp->second;
        d.role = stamp->second.role;
      } else {
        d.stampNotRead = StampAccess(path);
      }
      const std::string map = MapKernelName(d.device);
      if (!map.empty()) {
        d.paths = MapMembersOf(map);
        d.provisionedPaths = ProvisionedPaths(path);
        // The test for -1 comes first, since any number of paths would otherwise pass as healthy.
        // With 4 recorded, 3 found is degraded, and 4 or more is healthy.
        d.health = d.provisionedPaths < 0                                  ? MapHealth::kUnknown
                   : static_cast<int>(d.paths.size()) < d.provisionedPaths ? MapHealth::kDegraded
                                                                           : MapHealth::kHealthy;
      }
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
    // The counts are taken before the entry is moved into the report, because d must not be read
    // after the move.
    if (!d.problems.empty()) ++report.disagreements;
    if (!d.stampNotRead.empty()) ++unreadStamps;
    report.devices.push_back(std::move(d));
  }
  report.waiting = StillWaiting(options.waitingPath, state);
  if (unreadStamps > 0) {
    report.notRead.push_back("the stamps of " + std::to_string(unreadStamps) + " mounted " +
                             (unreadStamps == 1 ? "device" : "devices") +
                             ": root is needed to read them");
  }
  if (!report.registrationsRead) {
    report.notRead.push_back("the registrations in the media configuration " +
                             report.mediaLocation + WhyNotRead(report.mediaLocation));
  }
  return report;
}

}  // namespace pbba
