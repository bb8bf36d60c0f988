// Provisioning of many block devices at once, as pbba provision runs it for
// several devices: one discovery for the run, then each device provisioned
// by a manager of its own that shares it, on at most `jobs` threads. Every
// DDB device is done before the first DataPath device starts (a new disk
// library is created with a DDB device's mount path); the DataPath devices
// then run at once. What the devices share is serialised where it is
// written: the fstab update holds the fstab lock, a registration is one
// exclusive media write (the first creates the disk library, the others
// find it). A failing device stops nothing else.
//
// For each device, in order:
//   1. PlanDevice: its plan (PlanProvisioning: staged, stamp checked, or
//      probed; a retired device is a new one) and what the caller needs to
//      decide on it: what it holds, where it is mounted, the disk library;
//   2. when the plan formats it or takes it over from a mount of the
//      user's, the caller's `approve` decides; a device not approved is
//      left as its plan left it (staged, when it staged);
//   3. ExecutePlan, exactly that plan.
#ifndef PBBA_LINUX_PROVISIONMANY_H_
#define PBBA_LINUX_PROVISIONMANY_H_

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <pbba/export.h>
#include <pbba/linux/ApplianceState.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/platform/ZNBlockDevParam.h>

class LumoraLinuxStorageManager;

namespace pbba {

// A device's plan and the facts around it that a caller shows and decides
// on before the plan is carried out.
struct PlannedDevice {
  ProvisioningPlan plan;
  // What the device holds: the plan's own probe when it made one, else a
  // probe of its own.
  BlockDevContent content;
  // The staged device has a stamp directory (a stamp that fails its first
  // check for want of one is no stamp at all).
  bool stampDirectory = false;
  // Where the device is mounted now, when it did not stage ("" when not).
  std::string mountedAt;
  // Where provisioning mounts it: its role's mount path.
  std::string mountPath;
  // Where it is mounted other than at its mount path or staging path (a
  // mount of the user's, which provisioning unmounts); "" when it is not.
  std::string mountedElsewhere;
  // The disk it is on carries a system mount.
  bool systemMount = false;
  // The staged device carries the retired mark (pbba retire), written then.
  // Its plan formats it as a new device (registered and stamped anew; a
  // caller takes it only with the user's leave to erase it), or, when it is
  // still at its mount path (its retirement did not finish), refuses it.
  std::string retiredAt;
  // DataPath devices: the disk library's name and whether it exists (1), does
  // not (0) or cannot be told (-1).
  std::string libraryName;
  int libraryState = -1;
};

// Plans device for role on mgr (an initialised manager) and gathers the
// facts above. A DataPath plan whose manager knows no DDB mount path gets
// ddbMountPath (where an earlier process mounted the DDB device). The
// observer gets the plan's steps. Exceptions of PlanProvisioning pass.
PBBA_EXPORT PlannedDevice PlanDevice(LumoraLinuxStorageManager& mgr, const std::string& device,
                                     BlkDevType role, ProvisioningObserver* observer,
                                     const std::string& ddbMountPath);

// Why a device named by a caller cannot be worked on: "" for a block device,
// else "no such device: X" (with "; did you mean /dev/X?" when X is a bare
// name that exists under /dev), "X is not a block device" or "cannot look
// at X: <why>".
PBBA_EXPORT std::string BlockDeviceProblem(const std::string& device);

// Why provisioning on nodeName would fail at registration or at the stamp
// after the device was formatted and mounted: "" when the media
// configuration of instance holds the node, else what to run first.
PBBA_EXPORT std::string UnregisteredNode(const std::string& instance, const std::string& nodeName);

enum class ManyOutcome {
  kProvisioned,  // the plan was carried out
  kNotApproved,  // approve said no: nothing was formatted or taken over
  kFailed,       // planning or carrying out failed: see failure
};

struct ProvisionedDevice {
  std::string device;
  BlkDevType role = BLKDEV_TYPE_INVALID;
  ManyOutcome outcome = ManyOutcome::kFailed;
  // Set once the device was planned.
  bool planned = false;
  PlannedDevice planning;
  // Every step event of its plan and execution, in order.
  std::vector<ProvisioningEvent> events;
  // Provisioned: where it is mounted now and with which file system.
  std::string mountPath, fileSystem;
  // Not approved: why (approve's words). Failed: the error record's last
  // entry, or the exception's text.
  std::string message;
  // Failed: what was thrown (a ZnException, with the error record, or a
  // std::exception).
  std::exception_ptr failure;
};

struct ManyProvisioningReport;

struct ManyProvisioningOptions {
  // The directories of the run's manager (its discovery writes the current
  // one), and Initialize's instance and node name.
  std::string currentDir, lastKnownDir, deltaDir, errorDir;
  std::string instance, nodeName;
  // Provisioned as DDB devices, first.
  std::vector<std::string> ddb;
  // Provisioned with `role`.
  std::vector<std::string> devices;
  BlkDevType role = BLKDEV_TYPE_DATAPATH;
  // Also every new disk and volume of an earlier discovery's delta
  // directory, with `role`, less those ApplianceState::
  // ProvisionableNewDevices leaves out (members of a map of that
  // discovery's snapshot, devices that hold a mount); and after them every
  // disk and volume of that snapshot that ApplianceState::UseOf finds
  // blank, new or not (a foreign one is reported as skipped, provisioned
  // ones and map members are left out silently).
  bool allNew = false;
  std::string discoveredSnapshotDir, discoveredDeltaDir;
  // Devices worked on at once; below 1 counts as 1.
  int jobs = 1;
  // Asked, on the device's thread, before a plan that formats the device or
  // takes it over from a mount of the user's is carried out; true lets it
  // go on, false (with *why) leaves it. Null: never approved.
  std::function<bool(const std::string& device, const PlannedDevice& planned, std::string* why)>
      approve;
  // Once the run's devices (and the devices left out) are known, before
  // the first one starts; not called for a refused run.
  std::function<void(const ManyProvisioningReport&)> onStart;
  // Each step event of every device as it happens, and each device when it
  // is done; one call at a time, from the device's thread.
  std::function<void(const ProvisioningEvent&)> onEvent;
  std::function<void(const ProvisionedDevice&)> onDevice;
};

struct PBBA_EXPORT ManyProvisioningReport {
  // Not empty: nothing was provisioned, and this says why (no device given,
  // a device that is not a block device, a node that is not registered).
  std::string refused;
  // Every device once (the first role it was named with wins), in the order
  // provisioned and reported: the DDB devices, then the others, each in the
  // order given.
  std::vector<ProvisionedDevice> devices;
  // The new devices of the delta that were left out, and why.
  std::vector<SkippedDevice> skipped;
  int jobs = 1;
  // How many devices were not provisioned.
  size_t NotProvisioned() const;
};

// The devices given by options.ddb and options.devices (not the delta's) in
// the order ProvisionMany works on and reports them: the DDB devices first,
// then the others, each in the order given and each once (the first role it
// was named with wins). Only device and role are set.
PBBA_EXPORT std::vector<ProvisionedDevice> ProvisioningOrder(
    const ManyProvisioningOptions& options);

// Runs the provisioning described above. Throws ZnException when the run's
// manager cannot be initialised.
PBBA_EXPORT ManyProvisioningReport ProvisionMany(const ManyProvisioningOptions& options);

}  // namespace pbba

#endif  // PBBA_LINUX_PROVISIONMANY_H_
