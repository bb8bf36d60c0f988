// Retirement: taking a provisioned block device out of service for good
// (pbba retire), and forgetting one that is gone (pbba retire --missing).
//
// Retire, for a device that is there, in this order:
//   1. writes the retired mark, a file "Retired" in the stamp directory
//      (.ZnrkLumora) of its file system: on the device itself, so that it
//      survives a reboot and a reinstalled root. A device that is not
//      mounted is staged for it and unmounted again in step 4;
//   2. removes its mount path from the disk library
//      (MMInterface::RemoveMountPathFromDiskLibrary), for a DataPath device;
//   3. removes the /etc/fstab lines of its mount path (one atomic
//      replacement of the file, under the fstab lock);
//   4. unmounts it.
// Nothing is formatted; the data stay. Each step first looks whether it is
// done already, so a run killed at any point leaves /etc/fstab whole (it is
// only ever replaced by rename) and the same call run again finishes the
// job: the mark goes first, so that no boot in between brings the device
// back, and the fstab line goes before the unmount, so that no boot in
// between mounts it again.
//
// Retire with `missing`, for a device that is gone for good: steps 2 and 3
// only. It is refused while the device (or anything at its mount path) is
// still there.
//
// A DDB device is refused while the appliance's disk library has DataPath
// mount paths registered: the library keeps its deduplication database on
// it. A retired device is left alone by pbba activate (reported as retired)
// and refused by pbba mount-stamped; pbba provision takes it again only with
// --wipe, which formats it (and so removes the mark).
//
// The manager is a type-1 LumoraLinuxStorageManager over the given
// directories; its media configuration must be reachable for a DataPath
// device. A failed step throws ZnException with the steps before it done;
// a refusal changes nothing and is reported, not thrown.
#ifndef PBBA_LINUX_RETIRE_H_
#define PBBA_LINUX_RETIRE_H_

#include <string>
#include <vector>

#include <pbba/export.h>
#include <pbba/manager/BlkDevInfo.h>

namespace pbba {

enum class RetireStep {
  kMark,        // the retired mark written beside the stamp
  kDeregister,  // the mount path removed from the disk library
  kFstab,       // the /etc/fstab lines of the mount path removed
  kUnmount,     // unmounted (from its mount path, or the staging path)
};

// "mark", "deregister", "fstab", "unmount".
PBBA_EXPORT const char* RetireStepName(RetireStep step);

struct RetireStepResult {
  RetireStep step = RetireStep::kMark;
  // False when there was nothing to do (done by an earlier run, or never
  // there); a plan's steps are all false.
  bool changed = false;
  std::string detail;
};

struct RetireOptions {
  // A block device (any of its names) or a mount path of the layout
  // (/DiskStorage/<name>, /DDBStorage/<name>).
  std::string target;
  // The device is gone for good: only deregister it and drop its fstab line.
  bool missing = false;
  std::string currentDir, lastKnownDir, deltaDir, errorDir;
  // Initialize's instance and node name.
  std::string instance, nodeName;
};

struct PBBA_EXPORT RetireReport {
  std::string target;
  // The block device: as mounted, else as its fstab line names it; for a
  // device named as the target that has neither, the target.
  std::string device;
  std::string mountPath;
  BlkDevType role = BLKDEV_TYPE_INVALID;
  bool missing = false;
  // Not empty: nothing was changed, and this says why.
  std::string refusal;
  // The device carries the retired mark and nothing of it is left in
  // /etc/fstab, the mount table or the disk library.
  bool alreadyRetired = false;
  // What was (Retire) or will be (PlanRetire) done, in order.
  std::vector<RetireStepResult> steps;
  bool ok() const { return refusal.empty(); }
};

// What Retire would do for these options, changing nothing (the mark of a
// device that is not mounted is not looked for: it would need staging).
PBBA_EXPORT RetireReport PlanRetire(const RetireOptions& options);

// Runs the retirement described above.
PBBA_EXPORT RetireReport Retire(const RetireOptions& options);

// Whether the file system mounted at mountPath carries the retired mark;
// *when (when not null) gets the mark's value, the UTC time it was written
// ("2027-01-03T17:49:42Z"). A symlinked stamp directory or mark is no mark.
PBBA_EXPORT bool ReadRetiredMark(const std::string& mountPath, std::string* when = nullptr);

}  // namespace pbba

#endif  // PBBA_LINUX_RETIRE_H_
