// The provisioning of one block device as a plan and its execution.
//
// StorageManager::PlanProvisioning stages a device (the staging mount is
// left in place), reads and checks its stamp, and, when it does not stage,
// probes what it holds; it returns what provisioning will do and why, as a
// ProvisioningPlan. StorageManager::ExecutePlan then carries out exactly
// that plan. Both report each step to an optional ProvisioningObserver as
// it starts and as it ends (finished or failed, with the time it took; a
// step ended by an exception reports its failure too), so callers show
// progress and explanations from typed values, never from the log. The recognition entry points
// (CalculateBlkDevConfigParams, ProcessDDBBlkDev, ProcessDataPathBlkDev)
// are these two calls with the same log lines, error codes and steps.
//
// StorageManager::PlanRecognition plans a device that is staged already
// and whose stamp has been read (what pbba::Activate examines at boot):
// the same checks without a second staging, and one decision more, the
// rename (see `renamed`).
//
// A plan is plain data: copy it, show it, change its inputs (see
// ddbMountPath) before executing it. The observer is called on the
// caller's thread, inside the manager's call; it must not call back into
// the manager, and should not throw: what it throws while an exception of
// the manager passes is dropped.
#ifndef PBBA_MANAGER_PROVISIONINGPLAN_H_
#define PBBA_MANAGER_PROVISIONINGPLAN_H_

#include <chrono>
#include <string>

#include <pbba/export.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/ZNBlockDevParam.h>

namespace pbba {

// The steps a plan and its execution take, in the order they can run.
enum class ProvisioningStep {
  kStage,               // staging mount (or the mount already in place)
  kReadStamp,           // the stamp read from the staging mount
  kValidateStamp,       // the stamp checked against this appliance
  kProbe,               // content probed on a device that did not stage
  kUnmount,             // unmounted from where it was before its proper mount
  kCreateMountPath,     // the proper mount path made
  kFormat,              // new file system written
  kMount,               // mounted at the proper mount path
  kUpdateSystemConfig,  // /etc/fstab entry added or found in place
  kCreateDiskLibrary,   // the appliance's disk library created (DataPath)
  kAddMountPath,        // mount path added to the disk library (DataPath)
  kWriteStamp,          // stamp written
};

// The two names of a step. `name` is short and stable, for scripts
// ("stage", "read-stamp", "validate-stamp", "probe", "unmount",
// "mount-path", "format", "mount", "fstab", "create-library",
// "add-mount-path", "stamp"). `label` is the word a person follows the step
// by in progress output ("staging", "unmount", "format", "mount", "fstab",
// "register" for both disk library steps, "stamp"); nullptr for the steps
// that only look or prepare (the stamp checks, the probe, the mount path).
struct StepNames {
  const char* name;
  const char* label;
};
PBBA_EXPORT StepNames NamesOf(ProvisioningStep step);
// NamesOf(step).name.
PBBA_EXPORT const char* StepName(ProvisioningStep step);

// How a step ended, beyond finished or failed: the endings that differ in
// what they mean to the reader.
enum class StepOutcome {
  kDone,              // the step did what it names
  kAlreadyMounted,    // stage: it was mounted with the configured type already
  kRefused,           // refused before anything ran; `reason` says why
  kLocked,            // format: another program holds the device's lock
  kOtherFileSystem,   // stage: mounted at `path` with `foundFileSystem`
  kInvalidRole,       // stage: the role is neither DDB nor DataPath
  kNoDDBMountPath,    // create-library: no DDB mount path to create it with
  kValuesUnreadable,  // stamp: the stamp's values could not be gathered
  kFailed,            // the step's operation failed (or threw)
};

// One step starting or ending. Which fields a step fills:
//   stage           path (staging path, or where it is mounted already),
//                   fileSystem; foundFileSystem for kOtherFileSystem
//   read-stamp      path (the staging mount path)
//   validate-stamp  reason: the failed check, or why the stamp is valid
//   probe           content (finished): what the device holds
//   unmount         path: where it was mounted
//   mount-path      path
//   format          fileSystem
//   mount           path, fileSystem
//   fstab           path: the mount path entered, fileSystem
//   create-library  path: the DDB mount path it is created with
//   add-mount-path  path: the mount path registered
//   stamp           path (finished): the mount path the stamp is under
// A refused step (format or mount: not a block device, or a plan that
// refuses its format) sends no kStarted, only its kFailed, with `reason` as
// words that follow "it" ("is not a block device (a regular file)").
struct ProvisioningEvent {
  enum class Kind { kStarted, kFinished, kFailed };
  Kind kind = Kind::kStarted;
  ProvisioningStep step = ProvisioningStep::kStage;
  std::string device;
  // kFinished or kFailed only. A failed step is followed by the manager's
  // ZnException, except kStage, kReadStamp and kValidateStamp, whose
  // failure is a decision of the plan.
  StepOutcome outcome = StepOutcome::kDone;
  std::string path;
  std::string fileSystem;
  std::string foundFileSystem;
  std::string reason;
  BlockDevContent content;
  // kFinished or kFailed: the time since the step's kStarted event.
  std::chrono::steady_clock::duration elapsed{};
};

// What a run did to the device, from its step events: a flag is set when
// its step finished. A plan says what a run will do; this says what it
// did, also for a run that failed halfway.
struct ProvisioningDone {
  bool formatted = false;   // format
  bool registered = false;  // add-mount-path
  bool stamped = false;     // stamp
  void Add(const ProvisioningEvent& e) {
    if (e.kind != ProvisioningEvent::Kind::kFinished) return;
    if (e.step == ProvisioningStep::kFormat) formatted = true;
    if (e.step == ProvisioningStep::kAddMountPath) registered = true;
    if (e.step == ProvisioningStep::kWriteStamp) stamped = true;
  }
  template <typename Events>
  static ProvisioningDone Of(const Events& events) {
    ProvisioningDone done;
    for (const ProvisioningEvent& e : events) done.Add(e);
    return done;
  }
};

class PBBA_EXPORT ProvisioningObserver {
 public:
  virtual ~ProvisioningObserver() = default;
  virtual void OnEvent(const ProvisioningEvent& event) = 0;
};

// What recognition found on the stamp of a device that staged.
enum class StampState {
  kNotRead,     // the device did not stage
  kUnreadable,  // staged, but the stamp could not be read
  kInvalid,     // read, but a check failed (stampReason says which)
  kValid,       // a stamp of this appliance
};

struct ProvisioningPlan {
  // ---- inputs
  std::string device;
  BlkDevType role = BLKDEV_TYPE_INVALID;
  // The DDB mount path a DataPath device's disk library is created with when
  // the library does not exist yet. PlanProvisioning fills in the path this
  // manager provisioned or mounted its DDB device at (empty when none); a
  // caller that knows it otherwise (a DDB device mounted by an earlier
  // process) sets it before ExecutePlan. Unused for a DDB device.
  std::string ddbMountPath;

  // ---- staging
  bool staged = false;
  // Where it is mounted with the configured type: the staging mount path, or
  // the mount it already had. Empty when not staged.
  std::string stagingMountPath;
  // Staging mounted it at the staging mount path itself (it was not mounted
  // before): what StorageManager::UndoStaging unmounts.
  bool stagingMounted = false;
  std::string fileSystem;   // the configured file-system type
  std::string stageReason;  // why it did or did not stage

  // ---- stamp (staged devices only)
  StampState stamp = StampState::kNotRead;
  std::string stampReason;  // the failed check, or why the stamp is valid

  // ---- content (probed only when the device did not stage)
  bool probed = false;
  BlockDevContent content;
  // Probed and found to hold nothing (no signature, no partition table):
  // a new device, for which not staging is the expected first step.
  bool blank = false;
  // Not empty: the device must be formatted (it did not stage) but holds
  // what must not be erased ("holds an ext4 file system that did not mount",
  // "cannot be read (...)"); ExecutePlan refuses it with
  // PBBA_FORMAT_BLKDEV_FAILED.
  std::string refusal;

  // ---- the three flags of recognition, each with its reason
  bool format = false;
  bool addToLibrary = false;
  bool dumpBlkDevInfo = false;
  std::string formatReason;
  std::string addToLibraryReason;
  std::string dumpBlkDevInfoReason;

  // ---- the stamp's own Name and MountPath (read stamps), and the rename
  // (PlanRecognition only)
  // The stamp is valid in everything but its Name, which is not `device`
  // (the kernel renumbered the disks under a kernel-name stamp). ExecutePlan
  // then mounts the device at stampedMountPath, the mount path its stamp and
  // its library registration name, and makes the /etc/fstab line of that
  // path name `device`; it registers and stamps nothing (the three flags are
  // false). A stamped mount path that is not a mount path of the stamp's
  // role is refused there with PBBA_MOUNT_BLKDEV_FAILED before anything is
  // touched.
  bool renamed = false;
  std::string stampName;         // the Name the stamp carries
  std::string stampedMountPath;  // the MountPath it carries
};

}  // namespace pbba

#endif  // PBBA_MANAGER_PROVISIONINGPLAN_H_
