/*
 * Takes one provisioned device out of use, or tells what that would take. Both public entry points
 * call Run: Resolve first turns the target, a layout path or a device name, into a Found and
 * refuses what must not go on, then the steps run in a fixed order: mark, deregister, fstab,
 * unmount. A condition that forbids the work comes back as the report's refusal, while a step that
 * fails throws. Work found already done is reported as unchanged, so a run that stopped half-way
 * can be started again.
 */
#include "pbba/linux/Retire.h"

#include <list>
#include <string>
#include <vector>

#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>

#include "linux/FstabFile.h"
#include "linux/StampFile.h"
#include "platform/Posix.h"
#include "platform/ReplaceFile.h"
#include "platform/Text.h"

namespace pbba {
namespace {

const char kFunction[] = "pbba::Retire";
// The file in the stamp directory that holds the time of the marking. Run writes it and
// ReadRetiredMark looks for it, so under another name devices marked earlier would read as
// unmarked.
const char kMarkKey[] = "Retired";

[[noreturn]] void Throw(const std::string& message) {
  // The file and line recorded are those of this helper, not of the caller, so the message alone
  // has to tell one failure from another.
  throw ZnException(kFunction, message, __FILE__, __LINE__, -1);
}

using detail::StartsWith;

// Lets "/dev/sdb//" match "/dev/sdb" in the comparisons by text. The size check keeps "/" itself
// and leaves an empty string empty.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Equal text is enough, so the fstab line of a disk whose node is gone still matches its name;
// only differing names need the lookup by device.
bool SameDevice(const std::string& a, const std::string& b) {
  return a == b || SameBlockDevice(a, b);
}

// A device is there when its node is and it can be read: a disk that is
// gone leaves no node, a detached loop device or a dead disk cannot be
// opened or read, and neither can be mounted or marked.
bool Present(const std::string& device) {
  uint64_t number = 0;
  // The order matters: an empty name or one without a block device number is turned down before
  // its content is probed.
  if (device.empty() || !GetDeviceNodes()->BlockDeviceNumber(device, &number) ||
      !GetBlockDevProbe()->ProbeContent(device).readable) {
    return false;
  }
  // A loop device without its file, or a disk whose medium went, is a node
  // of no size.
  return detail::NodeHasSize(device);
}

// What is there of the device now.
struct Found {
  // The device as the caller named it, or for a path target what is mounted there, else what its
  // fstab line names. Empty when only a registration of the path is left.
  std::string device;
  std::string mountPath;
  std::string fstabDevice;    // the fstab line of the mount path, "" when none
  std::string mountedDevice;  // what is mounted at the mount path, "" when nothing
  std::string elsewhere;      // where the device is mounted other than at its path
  // Whether mountPath is among dataPaths.
  bool registered = false;
  std::vector<std::string> dataPaths;  // the disk library's mount paths
};

MMInterface& MediaOf(LumoraLinuxStorageManager& mgr) {
  MMInterface* mm = mgr.getMediaInterface();
  // Throws rather than refuses: it is first called in the deregister step, when the mark may
  // already be written.
  if (mm == nullptr) Throw("the media configuration is not available");
  return *mm;
}

// Resolves the target into the report's device, mount path and role and
// fills found; returns a refusal, or "".
std::string Resolve(const RetireOptions& options, RetireReport* report, Found* found) {
  ApplianceStateOptions read;
  read.readRegistrations = true;
  read.instance = options.instance;
  read.nodeName = options.nodeName;
  const ApplianceState state = ApplianceState::Read(read);
  // Without the registrations neither the deregister step nor the check on the deduplication
  // database below could be decided, so nothing is attempted.
  if (!state.registrations()) {
    return "the media configuration " + MediaConfigLocationText(state.mediaLocation()) +
           " cannot be read, so the registration of the device cannot be told";
  }
  const std::list<ZnMntInfo>& fstab = state.layoutFstab();
  const std::list<ZnMntInfo>& mounts = state.mounts();
  const std::string target = WithoutTrailingSlashes(options.target);
  if (StartsWith(target, sMountPathBaseDir) || StartsWith(target, sDDBMountPathBaseDir)) {
    if (!IsLayoutPath(target)) {
      return target + " is no mount path of the layout (" + sMountPathBaseDir + "<name> or " +
             sDDBMountPathBaseDir + "<name>)";
    }
    found->mountPath = target;
  } else {
    // A device: where it is mounted in the layout, else its fstab line.
    for (const ZnMntInfo& m : mounts) {
      // A device can be mounted more than once: the last layout mount point in the table is taken,
      // while the first one outside the layout is kept as elsewhere.
      if (!SameDevice(m.GetBackingDevice(), target)) continue;
      if (IsLayoutPath(m.GetMountPoint())) {
        found->mountPath = m.GetMountPoint();
      } else if (found->elsewhere.empty()) {
        found->elsewhere = m.GetMountPoint();
      }
    }
    for (const ZnMntInfo& e : fstab) {
      // The fstab counts only when no layout mount was found, and its first matching line wins
      // because mountPath is no longer empty after it.
      if (found->mountPath.empty() && IsLayoutPath(e.GetMountPoint()) &&
          SameDevice(e.GetBackingDevice(), target)) {
        found->mountPath = e.GetMountPoint();
      }
    }
    found->device = target;
  }
  for (const ZnMntInfo& e : fstab) {
    if (!found->mountPath.empty() && e.GetMountPoint() == found->mountPath) {
      // With several lines for one path the last one stays, here as for the mounts below.
      found->fstabDevice = e.GetBackingDevice();
    }
  }
  for (const ZnMntInfo& m : mounts) {
    if (!found->mountPath.empty() && m.GetMountPoint() == found->mountPath) {
      found->mountedDevice = m.GetBackingDevice();
    }
  }
  if (found->device.empty()) {
    // The live mount goes before the fstab line, since the mark is written to whatever is mounted
    // at the path now.
    found->device = !found->mountedDevice.empty() ? found->mountedDevice : found->fstabDevice;
  }
  // Looks for a second mount of the device, unless the search by device name above has already
  // found one outside the layout.
  if (!found->mountPath.empty() && found->elsewhere.empty()) {
    for (const ZnMntInfo& m : mounts) {
      if (SameDevice(m.GetBackingDevice(), found->device) &&
          m.GetMountPoint() != found->mountPath && found->elsewhere.empty()) {
        found->elsewhere = m.GetMountPoint();
      }
    }
  }
  report->device = found->device;
  report->mountPath = found->mountPath;
  if (!found->mountPath.empty()) report->role = LayoutRole(found->mountPath);

  found->dataPaths = state.registrations()->mountPaths;
  for (const std::string& p : found->dataPaths) {
    if (p == found->mountPath) found->registered = true;
  }
  if (found->mountPath.empty()) return "";  // nothing of it in the layout: see Unprovisioned
  // Any one of the three is enough to go on, so a run that was cut short after removing the fstab
  // line still finds its path by the mount.
  if (found->fstabDevice.empty() && found->mountedDevice.empty() && !found->registered) {
    return "nothing is provisioned at " + found->mountPath + ": no " + sFstabPath +
           " line, mount or registration of it";
  }

  // Checked before the --missing branch, so a lost database disk is held back too while data paths
  // remain registered.
  if (report->role == BLKDEV_TYPE_DDB && !found->dataPaths.empty()) {
    std::string paths;
    for (const std::string& p : found->dataPaths) paths += (paths.empty() ? "" : ", ") + p;
    return "the disk library " + state.registrations()->libraryName +
           " keeps its deduplication database on " + found->mountPath +
           " and still has DataPath mount paths registered (" + paths + "): retire those first";
  }
  if (options.missing) {
    if (!found->mountedDevice.empty()) {
      return found->mountedDevice + " is mounted at " + found->mountPath +
             ": it is not missing; retire it without --missing";
    }
    // Present is false for an empty device, so a path of which only the registration is left can
    // be retired with --missing.
    if (Present(found->device)) {
      return found->device + " is there: it is not missing; retire it without --missing";
    }
    return "";
  }
  // Being mounted elsewhere as well is no obstacle when the device is also mounted at its path:
  // then the run marks and unmounts it there.
  if (!found->elsewhere.empty() && found->mountedDevice.empty()) {
    return found->device + " is mounted at " + found->elsewhere + ", not at " + found->mountPath +
           ": unmount it there first";
  }
  if (found->mountedDevice.empty() && !Present(found->device)) {
    return found->device.empty()
               ? "nothing is mounted at " + found->mountPath + " and no /etc/fstab line names it"
               : found->device +
                     " is not there: for a device that is gone for good, use "
                     "pbba retire --missing " +
                     found->mountPath;
  }
  return "";
}

// Removes every /etc/fstab line that mounts something at mountPath, as one
// replacement of the file under its lock. Returns how many went.
int RemoveFstabLines(LumoraLinuxStorageManager& mgr, const std::string& mountPath) {
  // The lock is taken before the file is read, so that an edit made by another holder of it
  // between the read and the replacement cannot be lost.
  detail::SystemFileLock lock;
  if (int rc = lock.Acquire(sFstabPath)) Throw(sFstabPath + ": " + detail::ErrnoText(rc));
  std::vector<MountTableLine> lines;
  if (int rc = detail::ReadFstabLines(sFstabPath, &lines)) {
    // A negative result is a parse failure and a positive one an errno value, hence the two texts.
    Throw(sFstabPath + (rc < 0 ? ": cannot be parsed" : ": " + detail::ErrnoText(rc)));
  }
  int removed = 0;
  std::string content = detail::kFstabHeader;
  for (const MountTableLine& line : lines) {
    if (!line.isEntry) {
      // Comments, blank lines and lines libmount cannot read stay as they
      // were, where they were.
      content += line.text + "\n";
      continue;
    }
    const ZnMntInfo& e = line.entry;
    if (e.GetMountPoint() == mountPath) {
      ++removed;
      continue;
    }
    std::list<std::string> options;
    e.GetMountOptions(options);
    // Kept entries are built again from their parsed fields, so their spacing may change while
    // their order does not.
    content +=
        detail::FstabLine(e.GetBackingDevice(), e.GetMountPoint(), e.GetFileSystemType(),
                          mgr.CreateFsArgs(options), mgr.IsSystemMountPath(e.GetMountPoint()));
  }
  // Leaves the file unwritten when no entry matched, as happens when a run is repeated.
  if (removed == 0) return 0;
  detail::RemoveStaleTemporaries(sFstabPath);
  std::string directory;
  if (int rc = detail::ReplaceFstab(sFstabPath, content, &directory)) {
    Throw(sFstabPath + ": " + detail::ErrnoText(rc));
  }
  // From here on the new file is in place, so the directory is synced without keeping others
  // waiting for the lock.
  lock.Release();
  detail::SyncDirectory(directory);
  return removed;
}

void Unmount(LumoraLinuxStorageManager& mgr, const std::string& path) {
  int rc = -1;
  try {
    // An exception and a non-zero result end in the same message. The steps done before are kept,
    // and the next run finds them done.
    rc = mgr.UnMountPath(path);
  } catch (const ZnException&) {
    rc = -1;
  }
  if (rc != 0) {
    Throw("cannot unmount " + path + " (in use?): run pbba retire again once nothing uses it");
  }
}

// Steps are listed in the order they are called. A plan passes false for changed throughout, as it
// alters nothing.
void Step(RetireReport* report, RetireStep step, bool changed, std::string detail) {
  report->steps.push_back({step, changed, std::move(detail)});
}

// The report of a device named as the target that is in no fstab line and
// mounted at no layout path: retired already when it carries the mark.
void Unprovisioned(LumoraLinuxStorageManager& mgr, const RetireOptions& options,
                   RetireReport* report) {
  const std::string target = WithoutTrailingSlashes(options.target);
  // With --missing, or when the device is not there, no mark can be read, so the answer is given
  // without trying to mount anything.
  if (StartsWith(target, sMountPathBaseDir) || StartsWith(target, sDDBMountPathBaseDir) ||
      options.missing || !Present(target)) {
    report->refusal =
        "nothing is provisioned at " + target + ": no /etc/fstab line, mount or registration of it";
    return;
  }
  std::string mountedAt, fs;
  // Asked before staging, because afterwards the device would be mounted either way and nothing
  // would tell whose mount it is.
  const bool wasMounted = mgr.IsBlkDevMounted(target, mountedAt, fs);
  std::string staging;
  // The role is unknown here, as no layout path gave one; the staging serves only to read the
  // mark.
  if (mgr.StageBlkDev(target, staging, BLKDEV_TYPE_DATAPATH) != 0) {
    report->refusal = target +
                      " is no device of this appliance: it is in no /etc/fstab line, "
                      "mounted at no mount path and does not mount to show a stamp";
    return;
  }
  std::string when;
  const bool retired = ReadRetiredMark(staging, &when);
  // Only a mount made here is taken down again; one that was there before stays.
  if (!wasMounted) Unmount(mgr, staging);
  if (retired) {
    report->alreadyRetired = true;
  } else {
    report->refusal = target + " is no provisioned device of this appliance: it is in no " +
                      sFstabPath + " line and mounted at no mount path";
  }
}

RetireReport Run(const RetireOptions& options, bool execute) {
  RetireReport report;
  report.target = options.target;
  report.missing = options.missing;
  LumoraLinuxStorageManager mgr(options.currentDir, options.lastKnownDir, options.deltaDir,
                                options.errorDir, STORAGE_TYPE_LUMORA_LINUX);
  mgr.Initialize(options.instance, options.nodeName, options.errorDir);
  Found found;
  report.refusal = Resolve(options, &report, &found);
  if (!report.refusal.empty()) return report;
  // An empty refusal with an empty mount path means a device that has no place in the layout.
  if (found.mountPath.empty()) {
    if (execute) {
      Unprovisioned(mgr, options, &report);
    } else {
      // Telling needs staging: Retire looks for the mark.
      Step(&report, RetireStep::kMark, false, "look for the retired mark on " + report.device);
    }
    return report;
  }
  const bool dataPath = report.role == BLKDEV_TYPE_DATAPATH;
  const bool mounted = !found.mountedDevice.empty();

  if (!execute) {
    if (!options.missing) {
      // An unmounted device is not staged just to plan, so its step says the mark would be written
      // even if it is already there.
      const bool marked = mounted && ReadRetiredMark(found.mountPath);
      Step(&report, RetireStep::kMark, false,
           marked ? "already marked" : "write the retired mark on " + report.device);
    }
    if (dataPath) {
      Step(&report, RetireStep::kDeregister, false,
           found.registered ? "remove " + found.mountPath + " from the disk library"
                            : "not registered");
    }
    Step(&report, RetireStep::kFstab, false,
         found.fstabDevice.empty() ? "no line" : "remove the line of " + found.mountPath);
    if (!options.missing) {
      Step(&report, RetireStep::kUnmount, false,
           mounted ? "unmount " + found.mountPath : "not mounted");
    }
    return report;
  }

  // 1. The mark, on the device itself, before anything else goes.
  std::string markedAt = found.mountPath;
  // True while a mount made by this run is open: each return or throw in the marking below must
  // undo it first, and step 4 unmounts it otherwise.
  bool staged = false;
  if (!options.missing) {
    if (!mounted) {
      std::string staging;
      // A failure here is still a refusal, since neither the registration nor the fstab has been
      // touched.
      if (mgr.StageBlkDev(found.device, staging, report.role) != 0) {
        report.refusal = found.device + " does not mount, so it cannot be marked retired";
        return report;
      }
      markedAt = staging;
      staged = true;
    }
    // An existing mark is not written again, so it keeps the time of the first marking.
    if (ReadRetiredMark(markedAt)) {
      Step(&report, RetireStep::kMark, false, "already marked");
    } else {
      detail::StampDir dir;
      // Opened without creating: a file system that has no stamp directory is refused, not given
      // one.
      if (!dir.Open(markedAt, sBlkDevConfigDumpDir, false)) {
        if (staged) Unmount(mgr, markedAt);
        report.refusal = found.device + " carries no stamp at " + markedAt +
                         ": it is no device this appliance provisioned";
        return report;
      }
      if (dir.Write(kMarkKey, detail::UtcNow()) != 0) {
        if (staged) Unmount(mgr, markedAt);
        Throw("cannot write the retired mark under " + markedAt + "/" + sBlkDevConfigDumpDir);
      }
      Step(&report, RetireStep::kMark, true,
           "marked retired under " + markedAt + "/" + sBlkDevConfigDumpDir);
    }
  }

  // 2. Out of the disk library (found first: without it the interface
  // has nothing to remove from).
  if (dataPath) {
    if (!found.registered) {
      // Not an error: an earlier run may have removed the registration and stopped later.
      Step(&report, RetireStep::kDeregister, false, "not registered");
    } else if (!MediaOf(mgr).PBBADiskLibraryExists() ||
               !MediaOf(mgr).RemoveMountPathFromDiskLibrary(found.mountPath)) {
      Throw("cannot remove " + found.mountPath +
            " from the disk library: " + MediaOf(mgr).getMediaConfig().GetLastErrorText());
    } else {
      Step(&report, RetireStep::kDeregister, true,
           found.mountPath + " removed from the disk library");
    }
  }

  // 3. Out of /etc/fstab, before the unmount: a boot in between mounts
  // nothing there.
  const int removed = RemoveFstabLines(mgr, found.mountPath);
  Step(&report, RetireStep::kFstab, removed > 0,
       removed > 0 ? "the line of " + found.mountPath + " removed" : "no line");

  // 4. Unmounted.
  if (!options.missing) {
    if (mounted || staged) {
      // markedAt is the staging path when this run mounted the device, else the layout path.
      Unmount(mgr, markedAt);
      Step(&report, RetireStep::kUnmount, true, "unmounted from " + markedAt);
    } else {
      Step(&report, RetireStep::kUnmount, false, "not mounted");
    }
  }
  bool changed = false;
  for (const RetireStepResult& s : report.steps) changed = changed || s.changed;
  // A run in which no step had anything to change counts as already retired. Where the device is
  // there, the unmount is a change, so that outcome can come from here only with --missing.
  report.alreadyRetired = !changed;
  return report;
}

}  // namespace

const char* RetireStepName(RetireStep step) {
  switch (step) {
    case RetireStep::kMark:
      return "mark";
    case RetireStep::kDeregister:
      return "deregister";
    case RetireStep::kFstab:
      return "fstab";
    case RetireStep::kUnmount:
      return "unmount";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn of an enumerator left out.
  return "mark";
}

// False covers a missing stamp directory as well as a mark that is absent or cannot be read. The
// time is handed out only on success, so when keeps its old value otherwise.
bool ReadRetiredMark(const std::string& mountPath, std::string* when) {
  detail::StampDir dir;
  if (!dir.Open(mountPath, sBlkDevConfigDumpDir, false)) return false;
  std::string value;
  if (dir.Read(kMarkKey, value) != 0) return false;
  if (when != nullptr) *when = value;
  return true;
}

RetireReport PlanRetire(const RetireOptions& options) { return Run(options, false); }

RetireReport Retire(const RetireOptions& options) { return Run(options, true); }

}  // namespace pbba
