// pbba status: every device this appliance provisioned, gathered from the
// three places that know about it (the mounted file systems and their
// stamps, /etc/fstab, and the mount paths registered in the media
// configuration) and joined on the mount path, with what disagrees.
#include "cli/Status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/ZnMntParser.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

// Lists the entries of the device's slaves directory in sysfs: for "dm-0" that is
// /sys/block/dm-0/slaves. A directory that cannot be opened gives an empty list, the same as a
// device with no members.
std::vector<PathState> MapMembers(const std::string& kernelName) {
  std::vector<PathState> out;
  const std::string slaves = SystemPath("/sys/block/" + kernelName + "/slaves");
  DIR* dir = opendir(slaves.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const std::string member = e->d_name;
    if (member == "." || member == "..") continue;
    std::ifstream in(SystemPath("/sys/block/" + member + "/device/state"));
    std::string state;
    // An absent or empty state file does not drop the member; RunStatus then reports it, as it
    // does every state but "running".
    if (!(in >> state)) state = "unknown";
    out.push_back({member, state});
  }
  closedir(dir);
  // readdir returns entries in no fixed order; sorting keeps the output the same from run to run.
  // The order is that of text, so sdaa comes before sdb.
  std::sort(out.begin(), out.end(),
            [](const PathState& a, const PathState& b) { return a.name < b.name; });
  return out;
}

namespace {

// What is known of one mount path, filled in step by step by RunStatus. The flags mounted, inFstab
// and stamped say whether the fields after them mean anything; without the flag they keep their
// defaults.
struct DeviceStatus {
  std::string mountPath;
  std::string role;  // ddb or datapath
  // The mounted file system, when mounted.
  bool mounted = false;
  std::string device, fsType;
  uint64_t sizeBytes = 0, usedBytes = 0;
  // The fstab line, when there is one.
  bool inFstab = false;
  std::string fstabDevice, fstabOptions;
  // The stamp, when the mounted file system has one.
  bool stamped = false;
  std::string stampName, stampMountPath, stampSerial, stampLibrary;
  uint32_t stampDeviceId = 0;
  // The registration (DataPath: a mount path of a disk library; DDB: the
  // deduplication location of one). Empty when the media configuration
  // cannot be read.
  std::optional<bool> registered;
  // Filled only for a mounted device, since the members are found through the mounted device's
  // name.
  std::vector<PathState> paths;  // members of a multipath map
  std::vector<std::string> problems;
};

// Whether path is a direct child of base, which has to end in "/". With base "/x/", "/x/a" passes
// while "/x/" and "/x/a/b" do not; with base "/x" the slash in "/x/a" would itself count as a
// deeper level.
bool Under(const std::string& path, const std::string& base) {
  return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
         path.find('/', base.size()) == std::string::npos;
}

bool IsLayoutPath(const std::string& path) {
  if (Under(path, sMountPathBaseDir)) {
    const std::string& suffix = sStagingPostFix;
    // A path with the staging suffix is not counted as a provisioned device's. The length is
    // tested first, since the subtraction on the next line would otherwise wrap around.
    return !(path.size() >= suffix.size() &&
             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0);
  }
  return Under(path, sDDBMountPathBaseDir);
}

std::string OptionText(const ZnMntInfo& e) {
  std::list<std::string> options;
  e.GetMountOptions(options);
  std::string text;
  for (const auto& o : options) text += (text.empty() ? "" : ",") + o;
  return text;
}

bool SameBlockDevice(const std::string& a, const std::string& b) {
  // Equal names settle it without a look at the file system, so they match even when the device is
  // gone.
  if (a == b) return true;
  struct stat sa, sb;
  // st_rdev is the device a node stands for, where st_dev would be the file system holding the
  // node. Two names such as /dev/mapper/mpatha and /dev/dm-0 thus compare equal when they lead to
  // the same device.
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) &&
         S_ISBLK(sb.st_mode) && sa.st_rdev == sb.st_rdev;
}

// The member disks of a device-mapper device, by its device node; empty for
// anything that is not a map.
std::vector<PathState> MultipathMembers(const std::string& device) {
  char resolved[PATH_MAX];
  // The names under /dev/mapper are usually links; the resolved one, such as /dev/dm-0, ends in
  // the kernel name that sysfs uses. A name that does not resolve counts as no map.
  if (realpath(device.c_str(), resolved) == nullptr) return {};
  const std::string node = resolved;
  const std::string name = node.substr(node.rfind('/') + 1);
  if (name.compare(0, 3, "dm-") != 0) return {};
  return MapMembers(name);
}

// registered is null when the media configuration could not be read, which keeps "unknown" apart
// from false. The groups for the mount, the fstab line, the stamp and the paths are left out when
// there is nothing to put in them.
json DeviceJson(const DeviceStatus& d) {
  json j = {{"mount_path", d.mountPath},
            {"role", d.role},
            {"mounted", d.mounted},
            {"in_fstab", d.inFstab},
            {"registered", d.registered ? json(*d.registered) : json(nullptr)},
            {"stamped", d.stamped},
            {"problems", d.problems}};
  if (d.mounted) {
    j["device"] = d.device;
    j["fs_type"] = d.fsType;
    j["size_bytes"] = d.sizeBytes;
    j["used_bytes"] = d.usedBytes;
  }
  if (d.inFstab) j["fstab"] = {{"device", d.fstabDevice}, {"options", d.fstabOptions}};
  if (d.stamped) {
    j["stamp"] = {{"name", d.stampName},
                  {"mount_path", d.stampMountPath},
                  {"serial_number", d.stampSerial},
                  {"disk_library", d.stampLibrary},
                  {"device_id", d.stampDeviceId}};
  }
  if (!d.paths.empty()) {
    json p = json::array();
    for (const auto& m : d.paths) p.push_back({{"disk", m.name}, {"state", m.state}});
    j["paths"] = p;
  }
  return j;
}

std::string Use(const DeviceStatus& d) {
  // A size of 0 also stands for a failed statvfs, and testing for it keeps the division below from
  // dividing by zero.
  if (!d.mounted || d.sizeBytes == 0) return "-";
  const uint64_t gib = 1024ull * 1024 * 1024;
  // Whole numbers, rounded down: 123 GiB used of 500 GiB is 12300 / 500, shown as "24% of 500
  // GiB". Sizes below 1 GiB are given in MiB, as they would otherwise read 0 GiB.
  return std::to_string(d.usedBytes * 100 / d.sizeBytes) + "% of " +
         (d.sizeBytes >= gib ? std::to_string(d.sizeBytes / gib) + " GiB"
                             : std::to_string(d.sizeBytes / (1024 * 1024)) + " MiB");
}

}  // namespace

int RunStatus(const GlobalOptions& g) {
  return Guarded(g, [&]() -> int {
    std::map<std::string, DeviceStatus> devices;
    // Finds or creates the entry of a mount path, so each source can add its part without knowing
    // which came first. The map also gives the order of the report, sorted by mount path.
    auto at = [&devices](const std::string& mountPath) -> DeviceStatus& {
      DeviceStatus& d = devices[mountPath];
      d.mountPath = mountPath;
      return d;
    };

    std::list<ZnMntInfo> fstab, mounts;
    // The fstab and the mount table are both needed, and failing to read either ends the command;
    // an unreadable media configuration only leaves the registrations unknown.
    if (ZnMntParser(sFstabPath).ParseMountPointInfo(fstab) != 0) {
      return Fail(g, "cannot read " + sFstabPath);
    }
    if (ZnMntParser(sRunTimeMountPath).ParseMountPointInfo(mounts) != 0) {
      return Fail(g, "cannot read " + sRunTimeMountPath);
    }
    for (const auto& e : fstab) {
      if (!IsLayoutPath(e.GetMountPoint())) continue;
      DeviceStatus& d = at(e.GetMountPoint());
      d.inFstab = true;
      d.fstabDevice = e.GetBackingDevice();
      d.fstabOptions = OptionText(e);
    }
    for (const auto& e : mounts) {
      const std::string& path = e.GetMountPoint();
      if (e.IsPseudoFs() || e.IsSwap()) continue;
      // A file system mounted outside the two base directories is still listed when it carries a
      // stamp directory. Pseudo file systems and swap are dropped first, so their mount points are
      // not searched for one.
      if (!IsLayoutPath(path) && !HasStampDirectory(path)) continue;
      DeviceStatus& d = at(path);
      d.mounted = true;  // the last entry of a path is the one in effect
      d.device = e.GetBackingDevice();
      d.fsType = e.GetFileSystemType();
    }

    // Registrations, when the media configuration is there to ask.
    const std::string location = MediaConfigLocation(g.instance);
    struct stat st;
    std::optional<std::vector<MediaMountPathRecord>> mountPaths;
    std::vector<MediaLibraryRecord> libraries;
    // A location that is a file has to exist before it is opened; a Postgres location is no path
    // to look for and is asked straight away.
    if (IsPostgresLocation(location) || stat(location.c_str(), &st) == 0) {
      MediaConfigAdmin admin(g.instance);
      std::vector<MediaMountPathRecord> paths;
      // Both lists have to be readable, because DDB registrations are looked up in the libraries.
      // If either fails, mountPaths stays empty and every registration counts as unknown.
      if (admin.ListMountPaths(&paths) && admin.ListLibraries(&libraries)) mountPaths = paths;
    }
    if (mountPaths) {
      // Adds an entry for a path that is registered but neither mounted nor in the fstab, so that
      // it can be reported.
      for (const auto& m : *mountPaths) at(m.name);
    }

    LogEcho echo(g.verbose, &std::cerr);
    Session s(g, static_cast<StorageManagerType>(0));
    int disagreements = 0;
    for (auto& [path, d] : devices) {
      // A first answer from the path alone; a readable stamp replaces it below, which also settles
      // the role of a device mounted elsewhere.
      d.role = Under(path, sDDBMountPathBaseDir) ? "ddb" : "datapath";
      if (d.mounted) {
        struct statvfs vfs;
        if (statvfs(path.c_str(), &vfs) == 0) {
          // Block counts are in units of f_frsize, and widening comes before the multiplication.
          // f_bfree includes the blocks reserved for root, so those do not count as used.
          d.sizeBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
          d.usedBytes = static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize;
        }
        if (HasStampDirectory(path)) {
          BlkDevInfo info;
          // Only a result of 0 makes the device stamped; with another result it is reported as
          // having no stamp, although the directory is there. An exception here ends the whole
          // command through Guarded.
          if (s.mgr.ReadBlkDevInfo("", path, info) == 0) {
            d.stamped = true;
            d.role = RoleName(info.getBlkDevType());
            d.stampName = info.getBlkDevName();
            d.stampMountPath = info.getMountPath();
            d.stampSerial = info.getBiosSerialNum();
            d.stampLibrary = info.getDiskLibrary();
            d.stampDeviceId = info.getDeviceId();
          }
        }
        d.paths = MultipathMembers(d.device);
      }
      if (mountPaths) {
        bool found = false;
        // The role decides where to look: a DDB device is registered as some library's
        // deduplication location, any other as a mount path of its own.
        if (d.role == "ddb") {
          for (const auto& l : libraries) found = found || l.dedupLocation == path;
        } else {
          for (const auto& m : *mountPaths) found = found || m.name == path;
        }
        d.registered = found;
      }

      // What disagrees.
      if (d.inFstab && !d.mounted) d.problems.push_back("missing: in /etc/fstab but not mounted");
      if (d.mounted && !d.inFstab) d.problems.push_back("mounted but not in /etc/fstab");
      // Compared only when both sides exist, so a device that is just missing from one of them
      // gets one problem and not two.
      if (d.mounted && d.inFstab && !SameBlockDevice(d.fstabDevice, d.device)) {
        d.problems.push_back("/etc/fstab names " + d.fstabDevice + " but " + d.device +
                             " is mounted");
      }
      if (d.mounted && !d.stamped) d.problems.push_back("no stamp");
      // A difference shows that the file system was stamped for another mount path than the one it
      // is mounted at now.
      if (d.stamped && d.stampMountPath != path) {
        d.problems.push_back("the stamp names mount path " + d.stampMountPath);
      }
      // d.registered by itself asks whether the answer is known, *d.registered what it is. Only
      // DataPath devices are judged by it; for a DDB device the registration is shown but never
      // counted as a problem.
      if (d.role == "datapath" && d.registered) {
        if (*d.registered && !d.inFstab) {
          d.problems.push_back("registered but not in /etc/fstab");
        } else if (!*d.registered && (d.inFstab || d.mounted)) {
          d.problems.push_back("not registered in the media configuration");
        }
      }
      if (d.role == "datapath" && !d.registered && (d.inFstab || d.mounted)) {
        d.problems.push_back("registration unknown: the media configuration cannot be read");
      }
      for (const auto& m : d.paths) {
        if (m.state != "running") d.problems.push_back("path " + m.name + " is " + m.state);
      }
      // Counts devices and not problems: a device with three of them adds one.
      if (!d.problems.empty()) ++disagreements;
    }

    if (g.json) {
      json list = json::array();
      for (const auto& [path, d] : devices) list.push_back(DeviceJson(d));
      // "ok" says that the command ran, and is true even when devices disagree; "agree" and the
      // exit code carry the verdict.
      PrintJson({{"ok", true},
                 {"agree", disagreements == 0},
                 {"disagreements", disagreements},
                 {"media_configuration", mountPaths ? json(location) : json(nullptr)},
                 {"devices", list}});
    } else if (devices.empty()) {
      std::cout << "No provisioned device: nothing under " << sDDBMountPathBaseDir << " or "
                << sMountPathBaseDir << " is mounted, in " << sFstabPath << " or registered.\n";
    } else {
      Table t(
          {"MOUNT PATH", "ROLE", "DEVICE", "USE", "FSTAB", "REGISTERED", "STAMP NAME", "PATHS"});
      for (const auto& [path, d] : devices) {
        std::string paths;
        for (const auto& m : d.paths) paths += (paths.empty() ? "" : " ") + m.name + ":" + m.state;
        t.AddRow({path, d.role, d.mounted ? d.device : "(missing)", Use(d), YesNo(d.inFstab),
                  d.registered ? YesNo(*d.registered) : "?", d.stamped ? d.stampName : "-",
                  paths.empty() ? "-" : paths});
      }
      t.Print(std::cout);
      // The problems follow the table as lines of their own, each led by its mount path, since a
      // device can have several.
      for (const auto& [path, d] : devices) {
        for (const auto& p : d.problems) std::cout << path << ": " << p << '\n';
      }
      if (!mountPaths) {
        std::cout << "(media configuration " << location
                  << " not readable: registrations unknown)\n";
      }
    }
    // Disagreements give kExitAttention, so a script can tell them from a status that could not be
    // gathered, which returns kExitFailed.
    return disagreements == 0 ? kExitOk : kExitAttention;
  });
}

}  // namespace pbba::cli
