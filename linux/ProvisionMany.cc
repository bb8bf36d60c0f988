#include "pbba/linux/ProvisionMany.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/linux/Retire.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZnException.h>

#include "linux/ManagerPool.h"
#include "linux/ManyDevices.h"
#include "linux/OperationMemo.h"
#include "platform/RememberedDeviceNodes.h"

namespace pbba {
namespace {

std::vector<ProvisionedDevice> Order(const ManyProvisioningOptions& o,
                                     const std::vector<std::string>& fromDelta) {
  std::vector<ProvisionedDevice> order;
  std::set<std::string> seen;
  auto add = [&](const std::string& device, BlkDevType role) {
    if (!seen.insert(device).second) return;
    ProvisionedDevice d;
    d.device = device;
    d.role = role;
    order.push_back(d);
  };
  for (const std::string& d : o.ddb) add(d, BLKDEV_TYPE_DDB);
  for (const std::string& d : o.devices) add(d, o.role);
  for (const std::string& d : fromDelta) add(d, o.role);
  std::stable_partition(order.begin(), order.end(),
                        [](const ProvisionedDevice& d) { return d.role == BLKDEV_TYPE_DDB; });
  return order;
}

// The step events of one device: kept for its report and passed on, one
// call at a time across the run's threads.
class DeviceEvents : public ProvisioningObserver {
 public:
  DeviceEvents(ProvisionedDevice* device, const std::function<void(const ProvisioningEvent&)>& out,
               std::mutex* mutex)
      : device_(device), out_(out), mutex_(mutex) {}
  void OnEvent(const ProvisioningEvent& event) override {
    device_->events.push_back(event);
    if (!out_) return;
    std::lock_guard<std::mutex> lock(*mutex_);
    out_(event);
  }

 private:
  ProvisionedDevice* device_;
  const std::function<void(const ProvisioningEvent&)>& out_;
  std::mutex* mutex_;
};

// Provisions one device with a manager of a worker's (taken from
// `managers`) that shares the run's discovery. Never throws: a failure is
// the device's report. A manager whose device failed is not used again: the
// next device gets a new one, as every device did when each had its own.
void ProvisionOne(detail::Managers& managers, const ManyProvisioningOptions& o,
                  const std::string& ddbMountPath, std::mutex* eventMutex, ProvisionedDevice* d) {
  DeviceEvents events(d, o.onEvent, eventMutex);
  try {
    detail::Managers::Lease mgr = managers.Take();
    try {
      d->planning = PlanDevice(*mgr, d->device, d->role, &events, ddbMountPath);
      d->planned = true;
      const ProvisioningPlan& plan = d->planning.plan;
      // A refused format needs no approval: executing the plan fails with
      // the library's refusal.
      if (plan.refusal.empty() && (plan.format || !d->planning.mountedElsewhere.empty())) {
        std::string why = "not approved";
        if (!o.approve || !o.approve(d->device, d->planning, &why)) {
          d->outcome = ManyOutcome::kNotApproved;
          d->message = why;
          return;
        }
      }
      mgr->ExecutePlan(plan, &events);
      mgr->IsBlkDevMounted(d->device, d->mountPath, d->fileSystem);
      d->outcome = ManyOutcome::kProvisioned;
    } catch (...) {
      mgr.Discard();
      throw;
    }
  } catch (const ZnException& e) {
    d->outcome = ManyOutcome::kFailed;
    d->message = detail::LastEntryText(e);
    d->failure = std::current_exception();
  } catch (const std::bad_alloc&) {
    d->outcome = ManyOutcome::kFailed;
    d->message = "out of memory";
    d->failure = std::current_exception();
  } catch (const std::exception& e) {
    d->outcome = ManyOutcome::kFailed;
    d->message = e.what();
    d->failure = std::current_exception();
  }
}

}  // namespace

PlannedDevice PlanDevice(LumoraLinuxStorageManager& mgr, const std::string& device, BlkDevType role,
                         ProvisioningObserver* observer, const std::string& ddbMountPath) {
  PlannedDevice p;
  p.plan = mgr.PlanProvisioning(device, role, observer);
  ProvisioningPlan& plan = p.plan;
  if (role == BLKDEV_TYPE_DATAPATH && plan.ddbMountPath.empty()) plan.ddbMountPath = ddbMountPath;
  p.content = plan.probed ? plan.content : mgr.ProbeBlkDevContent(device);
  p.stampDirectory = plan.staged && HasStampDirectory(plan.stagingMountPath);
  if (!plan.staged) {
    std::string fileSystem;
    mgr.IsBlkDevMounted(device, p.mountedAt, fileSystem);
  }
  p.mountPath = role == BLKDEV_TYPE_DDB ? mgr.GetDDBMountPathName(device)
                                        : mgr.GetDataPathMountPathName(device);
  const std::string current = plan.staged ? plan.stagingMountPath : p.mountedAt;
  if (!current.empty() && current != p.mountPath &&
      current != mgr.GetStagingMountPathName(device)) {
    p.mountedElsewhere = current;
  }
  if (plan.staged && ReadRetiredMark(plan.stagingMountPath, &p.retiredAt)) {
    if (plan.stagingMountPath == p.mountPath) {
      plan.refusal = "was retired " + p.retiredAt +
                     ", but its retirement did not finish: run pbba retire " + p.mountPath +
                     " again first";
    } else {
      // Retired: nothing of its old self comes back; taking it again is a
      // new device, formatted, registered and stamped.
      plan.format = true;
      plan.addToLibrary = role == BLKDEV_TYPE_DATAPATH;
      plan.dumpBlkDevInfo = true;
      plan.formatReason = "it was retired " + p.retiredAt + ": taking it again formats it";
      plan.addToLibraryReason = plan.dumpBlkDevInfoReason = "a retired device";
    }
  }
  std::string disk = device;
  p.systemMount = mgr.ContainsSystemMountPath(disk);
  if (role == BLKDEV_TYPE_DATAPATH) {
    if (MMInterface* mm = mgr.getMediaInterface()) {
      try {
        p.libraryName = mm->getDiskLibraryName();
        p.libraryState = mm->PBBADiskLibraryExists() ? 1 : 0;
      } catch (const ZnException&) {
        p.libraryState = -1;
      }
    }
  }
  return p;
}

std::string BlockDeviceProblem(const std::string& device) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // "sdb" for "/dev/sdb": the name of a device node under /dev.
      struct stat dev;
      const std::string underDev = "/dev/" + device;
      if (!device.empty() && device.find('/') == std::string::npos &&
          stat(underDev.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode)) {
        return "no such device: " + device + "; did you mean " + underDev + "?";
      }
      return "no such device: " + device;
    }
    return "cannot look at " + device + ": " + std::strerror(error);
  }
  if (!S_ISBLK(st.st_mode)) return device + " is not a block device";
  return "";
}

std::string UnregisteredNode(const std::string& instance, const std::string& nodeName) {
  MediaConfigAdmin admin(instance);
  std::vector<MediaNodeRecord> nodes;
  const std::string where = " (" + MediaConfigLocationText(MediaConfigLocation(instance)) + ")";
  if (!admin.ListNodes(&nodes)) {
    // A server that is away (restarting, or the network) needs no set-up:
    // the same command succeeds once it answers again.
    if (admin.ServerUnreachable()) {
      return "the media configuration" + where + " cannot be reached: " + admin.LastError() +
             "; nothing was changed: run the command again once the server answers";
    }
    return "the media configuration" + where + " cannot be read: " + admin.LastError() +
           "; set it up with pbba media init, pbba media server NAME and pbba media add-node " +
           nodeName + " first";
  }
  for (const MediaNodeRecord& n : nodes) {
    if (n.name != nodeName) continue;
    // A node bound to another database role is never acted for.
    const std::string refusal = admin.NodeRefusal(nodeName);
    return refusal.empty() ? "" : refusal + " (nothing was changed)";
  }
  return "node " + nodeName + " is not registered in the media configuration" + where +
         "; run pbba media add-node " + nodeName + " first (nothing was changed)";
}

std::vector<ProvisionedDevice> ProvisioningOrder(const ManyProvisioningOptions& options) {
  return Order(options, {});
}

size_t ManyProvisioningReport::NotProvisioned() const {
  size_t n = 0;
  for (const ProvisionedDevice& d : devices) n += d.outcome != ManyOutcome::kProvisioned;
  return n;
}

ManyProvisioningReport ProvisionMany(const ManyProvisioningOptions& o) {
  ManyProvisioningReport report;
  report.jobs = std::max(1, o.jobs);
  std::vector<std::string> fromDelta;
  std::string allNewWhy;
  if (o.allNew) {
    ApplianceStateOptions options;
    options.snapshotDir = o.discoveredSnapshotDir;
    options.deltaDir = o.discoveredDeltaDir;
    fromDelta = ApplianceState::Read(options).AllNewDevices(&report.skipped, &allNewWhy);
    if (fromDelta.empty()) {
      allNewWhy =
          " (--all-new takes the new disks and volumes of the last pbba discover and "
          "every disk and volume it found blank; " +
          (allNewWhy.empty()
               ? "it found none in " + o.discoveredSnapshotDir + ": run pbba discover first"
               : allNewWhy) +
          ")";
    }
  }
  report.devices = Order(o, fromDelta);
  if (report.devices.empty()) {
    report.refused = "no device to provision" + allNewWhy;
    return report;
  }
  // Nothing is changed for a run with a device that is not there, or on a
  // node that is not registered (a DataPath device would be formatted and
  // mounted, then fail at its registration).
  bool dataPath = false;
  for (const ProvisionedDevice& d : report.devices) {
    if (const std::string problem = BlockDeviceProblem(d.device); !problem.empty()) {
      report.refused = problem + " (nothing was provisioned)";
      return report;
    }
    dataPath = dataPath || d.role != BLKDEV_TYPE_DDB;
  }
  if (dataPath) {
    report.refused = UnregisteredNode(o.instance, o.nodeName);
    if (!report.refused.empty()) return report;
  }

  // Facts of the run read once: device numbers, and the mount table as the
  // run's own mounts and unmounts change it.
  detail::RememberedDeviceNodes numbers;
  detail::RunMounts mounts;
  // One discovery for the run; every device's manager shares it.
  LumoraLinuxStorageManager discovered(o.currentDir, o.lastKnownDir, o.deltaDir, o.errorDir,
                                       STORAGE_TYPE_LUMORA_LINUX);
  discovered.Initialize(o.instance, o.nodeName, o.errorDir);
  // Its media connection would stay unused while the first worker opened
  // another: the workers' first manager takes it over instead.
  discovered.ReleaseMediaInterface();
  if (o.onStart) o.onStart(report);
  std::vector<BlkDevType> roles;
  for (const ProvisionedDevice& d : report.devices) roles.push_back(d.role);
  std::mutex eventMutex, deviceMutex;
  // A DDB device of this run, or one an earlier process mounted: a new
  // disk library is created with its mount path.
  std::string ddbMountPath;
  // Each worker works with a manager (and media connection) of its own
  // through its devices. The DDB devices' managers go before the others
  // start: a manager that provisioned a DDB device keeps its mount path,
  // and every DataPath device is to take the one found between the two.
  std::optional<detail::Managers> ddbManagers(std::in_place, discovered, o);
  detail::Managers managers(discovered, o);
  detail::ForEachDDBFirst(
      roles, report.jobs,
      [&](size_t i) {
        ProvisionedDevice& d = report.devices[i];
        ProvisionOne(d.role == BLKDEV_TYPE_DDB ? *ddbManagers : managers, o, ddbMountPath,
                     &eventMutex, &d);
        if (!o.onDevice) return;
        std::lock_guard<std::mutex> lock(deviceMutex);
        o.onDevice(d);
      },
      [&] {
        ddbManagers.reset();
        ddbMountPath = ApplianceState::Read(ApplianceStateOptions()).DDBMountPath();
      });
  return report;
}

}  // namespace pbba
