// Recognition of appliance block devices: staging, stamp validation and the
// choice of the provisioning steps a device needs.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/StorageManager.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>

#include "manager/StorageManagerFlow.h"

namespace {

// The stamp layout version that Validate accepts. The comparison is for equality, so a stamp with
// a higher version is turned down just like one with a lower version.
constexpr uint32_t kStampVersion = 1;

// Formats in two passes. The first, with no buffer, gives the length; the second writes the text.
// With "id %d" and 42 the first pass gives 5, the string gets 5 characters, and the second pass
// may write 6 bytes, the last being the terminator, which falls on the string's own.
__attribute__((format(printf, 1, 0))) std::string VFormat(const char* format, va_list args) {
  va_list copy;
  // A va_list is used up by the call that reads it, so the measuring pass works on a copy and
  // leaves args for the writing pass.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative size means that the formatting failed; like an empty result it gives an empty
  // string, so the conversion to size_t does not see a negative number.
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

// printf into a string: the text a check logs is also the reason the plan
// gives for it.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  return text;
}

}  // namespace

namespace pbba {
namespace detail {

// Turns the manager's pointer into a reference once, so the callers need no null checks after it.
// The caller passes its own function, file and line, so the error names the place that needed the
// interface and not this helper.
MMInterface& RequireMMInterface(MMInterface* mm, EvDebug& log, PBBAError& error,
                                const char* function, const char* file, int line) {
  if (mm == nullptr) {
    log.DebugLvl(function, 0, "Media management interface is not available");
    PushAndThrow(error, PBBA_INVALID_POINTER, "m_pMMInterface", function, file, line);
  }
  return *mm;
}

// The order of the tests matters. Unreadable content says nothing about the device, so that comes
// first, and contradictory signatures come before the type, which cannot be relied on then. With
// "xfs" configured, a probed "xfs" is refused, while "ext4" or an empty type gets "" and may be
// formatted.
std::string FormatRefusal(const BlockDevContent& content, const std::string& fileSystem,
                          bool mountedAsOtherType) {
  if (!content.readable) {
    return content.error.empty() ? "cannot be read" : "cannot be read (" + content.error + ")";
  }
  if (content.ambivalent) return "holds signatures that contradict one another";
  if (!content.type.empty() && content.type == fileSystem) {
    return "holds an " + fileSystem + " file system " +
           (mountedAsOtherType ? "mounted with another file-system type" : "that did not mount");
  }
  return "";
}

}  // namespace detail
}  // namespace pbba

namespace pbba {

// There is no default case, so compilers that check switches over an enumeration can point out a
// step added without names. The last return serves values outside the enumeration. The second name
// is null for several steps, so a caller must test it before use; the two library steps share
// "register".
StepNames NamesOf(ProvisioningStep step) {
  switch (step) {
    case ProvisioningStep::kStage:
      return {"stage", "staging"};
    case ProvisioningStep::kReadStamp:
      return {"read-stamp", nullptr};
    case ProvisioningStep::kValidateStamp:
      return {"validate-stamp", nullptr};
    case ProvisioningStep::kProbe:
      return {"probe", nullptr};
    case ProvisioningStep::kUnmount:
      return {"unmount", "unmount"};
    case ProvisioningStep::kCreateMountPath:
      return {"mount-path", nullptr};
    case ProvisioningStep::kFormat:
      return {"format", "format"};
    case ProvisioningStep::kMount:
      return {"mount", "mount"};
    case ProvisioningStep::kUpdateSystemConfig:
      return {"fstab", "fstab"};
    case ProvisioningStep::kCreateDiskLibrary:
      return {"create-library", "register"};
    case ProvisioningStep::kAddMountPath:
      return {"add-mount-path", "register"};
    case ProvisioningStep::kWriteStamp:
      return {"stamp", "stamp"};
  }
  return {"unknown", nullptr};
}

const char* StepName(ProvisioningStep step) { return NamesOf(step).name; }

namespace detail {

// Keeps the observer that is current now, so a scope that replaces the manager's observer later
// does not separate this step's start from its end. The event is filled before it is sent, and the
// same object is sent again for the ending with whatever the caller added through event().
ProvisionSteps::ObservedStep::ObservedStep(StorageManager& m, ProvisioningStep step,
                                           const std::string& device, const std::string& path,
                                           const std::string& fileSystem)
    : m_(m), observer_(m.m_pObserver), started_(std::chrono::steady_clock::now()) {
  event_.step = step;
  event_.device = device;
  event_.path = path;
  event_.fileSystem = fileSystem;
  if (observer_ != nullptr) observer_->OnEvent(event_);
}

// Sends nothing yet. The caller sets the reason through event() and then calls Fail or FailLogged,
// so the observer gets a single failed event for a step that did not begin.
ProvisionSteps::ObservedStep::ObservedStep(StorageManager& m, ProvisioningStep step,
                                           const std::string& device, Refused)
    : m_(m), observer_(m.m_pObserver), started_(std::chrono::steady_clock::now()) {
  event_.step = step;
  event_.device = device;
}

ProvisionSteps::ObservedStep::~ObservedStep() {
  // Finished, Decided and the Fail methods have all set this flag, so a step gets its automatic
  // ending just when the code left it without one.
  if (ended_) return;
  // An exception is passing (or the step was left without its ending): the
  // observer hears of the failure, and nothing it throws replaces the
  // exception under way.
  try {
    End(Kind::kFailed, StepOutcome::kFailed);
  } catch (...) {
  }
}

void ProvisionSteps::ObservedStep::End(Kind kind, StepOutcome outcome) {
  // Set before the observer is called. If the observer throws, the destructor then finds the step
  // ended and does not report a second ending.
  ended_ = true;
  event_.kind = kind;
  event_.outcome = outcome;
  event_.elapsed = std::chrono::steady_clock::now() - started_;
  if (observer_ != nullptr) observer_->OnEvent(event_);
}

void ProvisionSteps::ObservedStep::Finished(StepOutcome outcome) { End(Kind::kFinished, outcome); }

// Sends the same kFailed event as Fail but returns to the caller, pushes no error and throws
// nothing. It is for results that steer the plan, such as a device that does not mount at its
// staging path.
void ProvisionSteps::ObservedStep::Decided(StepOutcome outcome) { End(Kind::kFailed, outcome); }

void ProvisionSteps::ObservedStep::Fail(StepOutcome outcome, PBBAErrorCodes code,
                                        const std::string& reason, const char* function,
                                        const char* sourceFile, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VFormat(format, args);
  va_end(args);
  // The finished text goes through "%s", because it can hold device names or stamp contents with
  // percent signs that must not be read as a format again.
  m_.m_Log.DebugLvl(function, 0, "%s", text.c_str());
  FailLogged(outcome, code, reason, function, sourceFile, line);
}

void ProvisionSteps::ObservedStep::FailLogged(StepOutcome outcome, PBBAErrorCodes code,
                                              const std::string& reason, const char* function,
                                              const char* sourceFile, int line) {
  // The ending is sent before the throw. The other way round, the destructor would send it while
  // the stack unwinds and the step's own outcome, such as kLocked or kRefused, would be lost.
  End(Kind::kFailed, outcome);
  PushAndThrow(m_.m_Error, code, reason, function, sourceFile, line);
}

}  // namespace detail
}  // namespace pbba

namespace {

using Steps = pbba::detail::ProvisionSteps;
using Kind = pbba::ProvisioningEvent::Kind;
using Step = pbba::ProvisioningStep;

// A BIOS serial number as a person reads it: a machine whose firmware
// reports none (a virtual machine, a board without one) says so.
std::string SerialText(const std::string& serial) { return serial.empty() ? "none" : serial; }

// A plan that refuses to format throws as recognition always has: from
// CalculateBlkDevConfigParams, with the device and the refusal as reason.
const char kCalculate[] = "StorageManager::CalculateBlkDevConfigParams";

}  // namespace

// Plans and executes in one go. The result of ExecutePlan can be left aside: with this role it
// returns 0 or throws, and an exception goes through to the caller without the closing log line.
int StorageManager::ProcessDDBBlkDev(std::string blkDev) {
  OperationScope operation(*this);
  const char* function = "ProcessDDBBlkDev";
  m_Log.DebugLvl(
      function, 0,
      "####################Will start processsing DDB block device [%s]####################.",
      blkDev.c_str());
  // Every outcome of the recognition needs the media interface (to validate a
  // stamp or to write one): refuse before anything is mounted or formatted.
  pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error, function, __FILE__,
                                   __LINE__);
  ExecutePlan(PlanProvisioning(blkDev, BLKDEV_TYPE_DDB));
  m_Log.DebugLvl(function, 0, "Succesfully processed DDB block device [%s].", blkDev.c_str());
  return 0;
}

int StorageManager::ProcessDataPathBlkDev(std::string blkDev) {
  OperationScope operation(*this);
  const char* function = "StorageManager::ProcessDataPathBlkDev";
  m_Log.DebugLvl(
      function, 0,
      "####################Will start processsing DataPath block device [%s]####################.",
      blkDev.c_str());
  // Called for its check alone, ahead of the planning, because the planning already mounts the
  // device at its staging path.
  pbba::detail::RequireMMInterface(m_pMMInterface.get(), m_Log, m_Error, function, __FILE__,
                                   __LINE__);
  ExecutePlan(PlanProvisioning(blkDev, BLKDEV_TYPE_DATAPATH));
  m_Log.DebugLvl(function, 0, "Succesfully processed DataPath block device [%s].", blkDev.c_str());
  return 0;
}

// Gives a plan's three decisions to callers that want just the flags. They are set before a
// refusal throws, so they hold values on that way out as well. Nothing is formatted or stamped,
// but a device that stages stays mounted when this returns.
int StorageManager::CalculateBlkDevConfigParams(std::string blkDev, BlkDevType type, bool& format,
                                                bool& addToLibrary, bool& dumpBlkDevInfo) {
  OperationScope operation(*this);
  const pbba::ProvisioningPlan plan = PlanProvisioning(blkDev, type);
  format = plan.format;
  addToLibrary = plan.addToLibrary;
  dumpBlkDevInfo = plan.dumpBlkDevInfo;
  if (!plan.refusal.empty()) {
    pbba::detail::PushAndThrow(m_Error, PBBA_FORMAT_BLKDEV_FAILED, blkDev + " " + plan.refusal,
                               kCalculate, __FILE__, __LINE__);
  }
  return 0;
}

// Decides what a device needs without formatting, registering or stamping it. There are three
// courses: a path that is not a block device is refused; a device that does not stage is new, or
// refused for what it holds; a device that stages keeps its file system, and its stamp decides the
// rest. The reasons in the plan are for a person to read.
pbba::ProvisioningPlan StorageManager::PlanProvisioning(const std::string& blkDev, BlkDevType role,
                                                        pbba::ProvisioningObserver* observer) {
  OperationScope operation(*this);
  const char* function = kCalculate;
  Steps::ObserverScope scope(*this, observer);
  pbba::ProvisioningPlan plan;
  plan.device = blkDev;
  plan.role = role;
  // Carried in the plan so that ExecutePlan can hand it back to the manager before a DataPath
  // device is registered.
  plan.ddbMountPath = m_sDDBMountPath;
  // A path that is not a block device (a typo'd image or database file) is
  // refused before any step: staging would loop-mount it, and a device that
  // does not stage is formatted.
  const std::string notBlock = NotABlockDevice(blkDev);
  if (!notBlock.empty()) {
    m_Log.DebugLvl(function, 0, "Block device [%s] will not be formatted: it %s", blkDev.c_str(),
                   notBlock.c_str());
    // The refusal is what stops ExecutePlan, which tests it before it looks at any of the flags.
    plan.refusal = notBlock;
    plan.stageReason = "not staged: it " + notBlock;
    plan.formatReason = "refused: it " + notBlock;
    plan.addToLibraryReason = plan.dumpBlkDevInfoReason = "refused: it " + notBlock;
    return plan;
  }
  std::string stagingMountPath;
  const int staged = Steps::Stage(*this, blkDev, role, stagingMountPath, &plan);
  if (staged != 0) {
    // The flags describe a new device first, and the probe below may then add a refusal. They stay
    // set in that case, so a reader of the plan must look at refusal before acting on format.
    plan.format = true;
    plan.addToLibrary = true;
    plan.dumpBlkDevInfo = true;
    plan.formatReason = "it did not stage, so it is treated as a new device";
    plan.addToLibraryReason = plan.dumpBlkDevInfoReason = "a new device";
    m_Log.DebugLvl(function, 0,
                   "Failed to stage block device [%s]. Will be processed as new Block device.",
                   blkDev.c_str());
    // A device that did not stage is not necessarily blank: one of ours whose
    // journal is dirty, or that hit an I/O error, fails the staging mount too.
    // Formatting it would erase its data, so look at what it holds first.
    Steps::ObservedStep probe(*this, Step::kProbe, blkDev);
    plan.content = ProbeBlkDevContent(blkDev);
    plan.probed = true;
    const std::string described =
        pbba::DescribeBlockDevContent(plan.content, pbba::ContentWording::kLog);
    m_Log.DebugLvl(function, 0, "Block device [%s] holds [%s]", blkDev.c_str(), described.c_str());
    probe.event().content = plan.content;
    probe.Finished();
    // Stage gives -14 for a device mounted with another file-system type and -22 for its other
    // failures. The distinction changes just the wording of the refusal, not whether there is one.
    plan.refusal = pbba::detail::FormatRefusal(plan.content, GetFileSystem(), staged == -14);
    const pbba::BlockDevContent& c = plan.content;
    // Blank is narrower than "may be formatted". A disk with a partition table, or with a file
    // system of another type, passes FormatRefusal with an empty refusal but is not blank: it is
    // still planned for formatting, with the reason that it did not stage.
    plan.blank = plan.refusal.empty() && c.readable && c.type.empty() && c.usage.empty() &&
                 !c.hasPartitionTable && !c.ambivalent;
    if (plan.blank) {
      // The expected start of a new device, not a failure.
      plan.stageReason = "it is blank: there is no file system to stage yet";
      plan.formatReason = "a new device is formatted first";
    }
    if (!plan.refusal.empty()) {
      m_Log.DebugLvl(function, 0, "Block device [%s] will not be formatted: it %s", blkDev.c_str(),
                     plan.refusal.c_str());
      plan.formatReason = "refused: it " + plan.refusal;
    }
    return plan;
  }

  m_Log.DebugLvl(function, 0, "Succesfully staged block device [%s] @ [%s].", blkDev.c_str(),
                 stagingMountPath.c_str());
  plan.staged = true;
  plan.stagingMountPath = stagingMountPath;
  // Staging is proof of a usable file system, so from here on the plan does not ask for a format.
  // Whatever is wrong with the stamp leads at most to a new registration and a new stamp.
  plan.format = false;
  plan.formatReason = "it staged, so its file system is kept";
  BlkDevInfo info;
  Steps::ObservedStep read(*this, Step::kReadStamp, blkDev, stagingMountPath);
  // A device that mounts but gives no readable stamp, such as one left without it by an
  // interrupted provisioning, is registered and stamped while its data stays. The step ends
  // through Decided, because this is an answer and not an error.
  if (ReadBlkDevInfo(blkDev, stagingMountPath, info) != 0) {
    m_Log.DebugLvl(function, 0, "Failed to read information about block device [%s].",
                   blkDev.c_str());
    plan.stamp = pbba::StampState::kUnreadable;
    plan.stampReason = "its stamp could not be read";
    read.Decided(pbba::StepOutcome::kFailed);
    plan.addToLibrary = true;
    plan.dumpBlkDevInfo = true;
    plan.addToLibraryReason = plan.dumpBlkDevInfoReason = plan.stampReason;
    return plan;
  }
  m_Log.DebugLvl(function, 0, "Succesfully read information about block device [%s].",
                 blkDev.c_str());
  read.Finished();
  // Without renames, a stamp naming another device counts as invalid here, and the device is
  // registered and stamped under its present name.
  Steps::PlanStamp(*this, &plan, info, /*renames=*/false);
  return plan;
}

// Plans for a device that the caller has already staged and whose stamp it has already read, so
// there is no staging, probe or read step. The role comes from the stamp, which is unchecked until
// PlanStamp has run, and renames are allowed, unlike in PlanProvisioning.
pbba::ProvisioningPlan StorageManager::PlanRecognition(const std::string& blkDev,
                                                       const std::string& stagingMountPath,
                                                       BlkDevInfo& stamp,
                                                       pbba::ProvisioningObserver* observer) {
  OperationScope operation(*this);
  Steps::ObserverScope scope(*this, observer);
  pbba::ProvisioningPlan plan;
  plan.device = blkDev;
  plan.role = stamp.getBlkDevType();
  plan.ddbMountPath = m_sDDBMountPath;
  plan.fileSystem = GetFileSystem();
  plan.staged = true;
  plan.stagingMountPath = stagingMountPath;
  plan.stageReason = "staged at " + stagingMountPath;
  plan.format = false;
  plan.formatReason = "it staged, so its file system is kept";
  Steps::PlanStamp(*this, &plan, stamp, /*renames=*/true);
  return plan;
}

void pbba::detail::ProvisionSteps::PlanStamp(StorageManager& m, ProvisioningPlan* plan,
                                             BlkDevInfo& info, bool renames) {
  const char* function = kCalculate;
  const std::string& blkDev = plan->device;
  plan->stampName = info.getBlkDevName();
  plan->stampedMountPath = info.getMountPath();
  // One validate step covers both tries below, so the observer hears a single result. If the media
  // interface is missing, Validate throws and the step reports its failure as it is destroyed.
  ObservedStep validate(m, Step::kValidateStamp, blkDev);
  if (Validate(m, blkDev, info, &plan->stampReason)) {
    m.m_Log.DebugLvl(function, 0, "Block device [%s] validation successful.", blkDev.c_str());
    validate.event().reason = plan->stampReason;
    validate.Finished();
    plan->stamp = pbba::StampState::kValid;
    plan->addToLibrary = false;
    plan->dumpBlkDevInfo = false;
    plan->addToLibraryReason = plan->dumpBlkDevInfoReason = "it carries a valid stamp";
    return;
  }
  std::string underItsName;
  // The name is the first thing Validate checks, so a stamp with another name has failed on that
  // alone. Asking again with the stamp's own name runs the remaining checks. For a disk stamped as
  // /dev/sdb that now appears as /dev/sdc, success here means that just the name has changed.
  if (renames && plan->stampName != blkDev && Validate(m, plan->stampName, info, &underItsName)) {
    m.m_Log.DebugLvl(function, 0, "Block device [%s] carries a valid stamp of [%s].",
                     blkDev.c_str(), plan->stampName.c_str());
    plan->stamp = pbba::StampState::kValid;
    plan->stampReason = "a valid stamp of this appliance under the name " + plan->stampName;
    validate.event().reason = plan->stampReason;
    validate.Finished();
    plan->renamed = true;
    plan->addToLibrary = false;
    plan->dumpBlkDevInfo = false;
    plan->addToLibraryReason = plan->dumpBlkDevInfoReason =
        "it carries a valid stamp under the name " + plan->stampName +
        ": it stays at its registered mount path " + plan->stampedMountPath;
    return;
  }
  m.m_Log.DebugLvl(function, 0, "Block device [%s] validation failed.", blkDev.c_str());
  validate.event().reason = plan->stampReason;
  validate.Decided(pbba::StepOutcome::kFailed);
  // The reason kept is that of the first try. For a renamed device that fails under its own name
  // too, the plan therefore speaks of the name and not of the later check.
  plan->stamp = pbba::StampState::kInvalid;
  plan->addToLibrary = true;
  plan->dumpBlkDevInfo = true;
  plan->addToLibraryReason = plan->dumpBlkDevInfoReason =
      "its stamp does not validate: " + plan->stampReason;
}

// Staging for callers without a plan: the null pointer makes Stage leave out the reasons, and the
// result and path are the same as in planning.
int StorageManager::StageBlkDev(std::string blkDev, std::string& stagingMountPath,
                                BlkDevType type) {
  OperationScope operation(*this);
  return Steps::Stage(*this, blkDev, type, stagingMountPath, nullptr);
}

// Makes the device readable at a staging path, or takes the mount it already has. Gives 0 with
// stagingMountPath set, -14 when it is mounted with another type, and -22 for an invalid role or a
// failed mount; stagingMountPath is not written in the last two cases.
int pbba::detail::ProvisionSteps::Stage(StorageManager& m, const std::string& blkDev,
                                        BlkDevType type, std::string& stagingMountPath,
                                        ProvisioningPlan* plan) {
  const char* function = "StorageManager::StageBlkDev";
  const std::string staging = m.GetStagingMountPathName(blkDev);
  const std::string fileSystem = m.GetFileSystem();
  if (plan != nullptr) plan->fileSystem = fileSystem;
  ObservedStep step(m, Step::kStage, blkDev, staging, fileSystem);
  // Each way out goes through this, so the step's ending, the plan's reason and the returned
  // number agree. Result 0 finishes the step and other values end it as failed without a throw.
  auto decided = [&](int result, StepOutcome outcome, const std::string& why) {
    if (plan != nullptr) plan->stageReason = why;
    if (result == 0) {
      step.Finished(outcome);
    } else {
      step.Decided(outcome);
    }
    return result;
  };
  std::list<std::string> fsArgs;
  if (type == BLKDEV_TYPE_DATAPATH) {
    m.GetDataPathFileSystemArgs(fsArgs);
  } else if (type == BLKDEV_TYPE_DDB) {
    m.GetDDBFileSystemArgs(fsArgs);
  } else {
    m.m_Log.DebugLvl(function, 0, "BlkDev [%s] invalid block device type", blkDev.c_str());
    return decided(-22, StepOutcome::kInvalidRole, "invalid block device type");
  }
  // The device may come from anywhere until its stamp has been checked:
  // device nodes, set-user-id programs and executables on it stay inert at
  // the staging path. Added last, they win over the role's options; the
  // final mount uses the role's options alone.
  for (const char* inert : {"nodev", "nosuid", "noexec"}) {
    // An option that the role already has is not added twice: noatime and nodev become noatime,
    // nodev, nosuid and noexec.
    if (std::find(fsArgs.begin(), fsArgs.end(), inert) == fsArgs.end()) fsArgs.push_back(inert);
  }

  std::string mountedAt;
  std::string mountedFs;
  if (m.IsBlkDevMounted(blkDev, mountedAt, mountedFs)) {
    m.m_Log.DebugLvl(function, 0, "BlkDev [%s] currently mounted @ [%s] with file system [%s]",
                     blkDev.c_str(), mountedAt.c_str(), mountedFs.c_str());
    step.event().path = mountedAt;
    if (mountedFs == fileSystem) {
      // The caller gets the place where the device really is, which may be its final mount path
      // and not the staging path. stagingMounted is left unset, so UndoStaging will not unmount
      // something that was in use before.
      stagingMountPath = mountedAt;
      return decided(0, StepOutcome::kAlreadyMounted,
                     "already mounted at " + mountedAt + " with " + fileSystem);
    }
    step.event().foundFileSystem = mountedFs;
    return decided(-14, StepOutcome::kOtherFileSystem,
                   "mounted at " + mountedAt + " with " + mountedFs + ", not " + fileSystem);
  }

  try {
    // The staging mount is one step to the observer, not the steps of a mount.
    ObserverScope quiet(m, nullptr);
    // The three false flags reduce the call to creating the directory and mounting: no format, no
    // system configuration entry and no stamp. The device is not mounted at this point, so there
    // is nothing to unmount either.
    m.CreateMountPathAndMountBlkDev(blkDev, staging, fileSystem, fsArgs, false, false, type, false);
  } catch (const ZnException&) {
    m.m_Log.DebugLvl(function, 0, "Failed to mount BlkDev [%s] @ [%s] with file system [%s]",
                     blkDev.c_str(), staging.c_str(), fileSystem.c_str());
    // The quiet scope has ended by now, and the step holds its own observer in any case, so this
    // failure is heard. PlanProvisioning takes it as a reason to probe the device.
    return decided(-22, StepOutcome::kFailed,
                   "did not mount at " + staging + " with " + fileSystem);
  }
  m.m_Log.DebugLvl(function, 0, "Mounted BlkDev [%s] @ [%s] with file system [%s]", blkDev.c_str(),
                   staging.c_str(), fileSystem.c_str());
  stagingMountPath = staging;
  if (plan != nullptr) plan->stagingMounted = true;
  return decided(0, StepOutcome::kDone, "mounted at " + staging + " with " + fileSystem);
}

void pbba::detail::ProvisionSteps::CompleteDDBStamp(StorageManager& m, MMInterface& mm,
                                                    const std::string& ddbMountPath) {
  const char* function = "StorageManager::CompleteDDBStamp";
  BlkDevInfo info;
  if (m.ReadBlkDevInfo("", ddbMountPath, info) != 0) return;
  // Just a DDB stamp that lacks nothing but its library qualifies. A nonzero library id may belong
  // to another library, and a different path or library name means that the stamp was not written
  // for this mount, so those are left alone.
  if (info.getMagicStr() != pbba::kBlkDevMagic || info.getBlkDevType() != BLKDEV_TYPE_DDB ||
      info.getMountPath() != ddbMountPath || info.getLibraryId() != 0 ||
      info.getDiskLibrary() != mm.getDiskLibraryName()) {
    return;
  }
  const std::string name = info.getBlkDevName();
  // The lock is taken under the name from the stamp and kept until the function returns, so it
  // covers both field writes.
  const std::unique_ptr<BlockDeviceLock> lock = m.LockBlkDev(name);
  // The type first: a stamp that keeps library id 0 is still one to complete.
  bool saved = false;
  try {
    // The second write is tried only if the first succeeded. If the type cannot be saved, the id
    // stays 0, and the test above would still let the stamp through on another run.
    saved = m.SaveBlkDevDiskLibraryType(ddbMountPath, name, mm.getLibraryType()) == 0 &&
            m.SaveBlkDevDiskLibraryId(ddbMountPath, name, mm.getLibraryId()) == 0;
  } catch (const ZnException&) {
    // The DataPath device's provisioning goes on; the DDB device is stamped
    // again at its next recognition, as before.
  }
  if (!saved) {
    m.m_Log.DebugLvl(function, 0, "BlkDev [%s] stamp under [%s] not completed", name.c_str(),
                     ddbMountPath.c_str());
    return;
  }
  m.m_Log.DebugLvl(function, 0, "BlkDev [%s] stamp under [%s] completed with library id [%#lx]",
                   name.c_str(), ddbMountPath.c_str(), mm.getLibraryId());
}

// For callers that want just the verdict. Validate writes its reason without testing the pointer,
// hence the local string.
bool StorageManager::IsValidPBBABlkDev(std::string blkDev, BlkDevInfo& info) {
  std::string reason;
  return Steps::Validate(*this, blkDev, info, &reason);
}

// Compares the stamp with the device, this machine and the media configuration, and stops at the
// first mismatch. The checks that need just the stamp and the live serial number come first, so a
// foreign disk is turned down before the media interface is asked. A mismatch returns false; a
// missing interface throws.
bool pbba::detail::ProvisionSteps::Validate(StorageManager& m, const std::string& blkDev,
                                            BlkDevInfo& info, std::string* reason) {
  const char* function = "StorageManager::IsValidPBBABlkDev";
  // The log keeps the check's own line; the reason is for a person.
  auto failed = [&](const std::string& logged, std::string words) {
    m.m_Log.DebugLvl(function, 0, "%s", logged.c_str());
    *reason = std::move(words);
    return false;
  };
  const std::string name = info.getBlkDevName();
  // Must stay the first check: PlanStamp relies on a differing name being the whole cause when it
  // tries again under the stamp's own name.
  if (name != blkDev) {
    return failed(Format("Expected block device name [%s] detected block device name [%s]",
                         blkDev.c_str(), name.c_str()),
                  name.empty() ? "its stamp names no device"
                               : "its stamp names device " + name + ", not " + blkDev);
  }
  if (info.getMagicStr() != pbba::kBlkDevMagic) {
    return failed(
        Format("BlkDev[%s] expected magic string [%s] detected magic string [%s]", name.c_str(),
               pbba::kBlkDevMagic, info.getMagicStr().c_str()),
        "its stamp is not one this system writes (magic string " + info.getMagicStr() + ")");
  }
  // The log and the reason put the numbers in different orders. For a stamp of version 2 the log
  // says expected 0x1, detected 0x2, and the reason says that the stamp has version 0x2 and this
  // system writes 0x1.
  if (info.getVersion() != kStampVersion) {
    return failed(Format("BlkDev[%s] expected version [%#x] detected version [%#x]", name.c_str(),
                         kStampVersion, info.getVersion()),
                  Format("its stamp has version %#x; this system writes version %#x",
                         info.getVersion(), kStampVersion));
  }
  const BlkDevType role = info.getBlkDevType();
  // Has to pass before the registration check further down, which applies to one role and would
  // let an unknown role through unnoticed.
  if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH) {
    return failed(Format("BlkDev[%s] detected invalid BlkDev type [%#x]", name.c_str(),
                         static_cast<unsigned>(role)),
                  Format("its stamp names no role (type %#x)", static_cast<unsigned>(role)));
  }
  const std::string liveSerial = m.m_pLive->getBiosSerialNumber();
  if (info.getBiosSerialNum() != liveSerial) {
    return failed(
        Format("BlkDev[%s] expected BIOS serial number [%s] detected bios serial number [%s]",
               name.c_str(), liveSerial.c_str(), info.getBiosSerialNum().c_str()),
        "its stamp is of another machine: BIOS serial number " +
            SerialText(info.getBiosSerialNum()) + ", this machine's is " + SerialText(liveSerial));
  }

  MMInterface& mm =
      RequireMMInterface(m.m_pMMInterface.get(), m.m_Log, m.m_Error, function, __FILE__, __LINE__);
  uint64_t libraryId = 0;
  // Looks the library up by the name in the stamp and gets the id it has now. The name alone is
  // not enough, because a library that was deleted and created again can have the same name with
  // another id.
  if (!mm.PBBADiskLibraryExists(info.getDiskLibrary(), libraryId)) {
    return failed(
        Format("BlkDev[%s] failed to detect disk library [%s]", name.c_str(),
               info.getDiskLibrary().c_str()),
        "the disk library its stamp names (" + info.getDiskLibrary() + ") does not exist");
  }
  // This is where a DDB stamp written before the library existed fails: it holds 0 while the
  // library has a real id. CompleteDDBStamp fills the id in to prevent that.
  if (info.getLibraryId() != libraryId) {
    return failed(Format("BlkDev[%s] expected library id [%#lx] detected library id [%#lx]",
                         name.c_str(), libraryId, info.getLibraryId()),
                  Format("its stamp names disk library id %#lx; the disk library's id is %#lx",
                         info.getLibraryId(), libraryId));
  }
  // Device id and mount path are checked together, so a path registered as another device does not
  // pass. DDB devices are left out, as they are not registered as devices and their stamp holds 0.
  if (role == BLKDEV_TYPE_DATAPATH &&
      !mm.PBBADiskDeviceExists(info.getDeviceId(), info.getMountPath())) {
    return failed(Format("BlkDev[%s] failed to detect combination of [%#lx]:[%#lx]:[%s]",
                         name.c_str(), libraryId, info.getDeviceId(), info.getMountPath().c_str()),
                  Format("its mount path %s is not registered as device %#lx of the disk library",
                         info.getMountPath().c_str(), info.getDeviceId()));
  }
  const std::string vantor = mm.getVantorName();
  if (info.getVantorName() != vantor) {
    return failed(
        Format("BlkDev[%s] expected vantor name [%s] detected vantor name [%s]", name.c_str(),
               vantor.c_str(), info.getVantorName().c_str()),
        "its stamp names media server " + info.getVantorName() + "; this appliance's is " + vantor);
  }
  const uint64_t hostId = mm.getFerrandHostId();
  // The last check ties the stamp to this node as the media configuration knows it, apart from the
  // BIOS serial number, which ties it to the hardware.
  if (info.getFRHostId() != hostId) {
    return failed(
        Format("BlkDev[%s] expected ferrand host id [%#lx] detected ferrand host id [%#lx]",
               name.c_str(), hostId, info.getFRHostId()),
        Format("its stamp names Ferrand host id %#lx; this node's is %#lx", info.getFRHostId(),
               hostId));
  }
  m.m_Log.DebugLvl(function, 0, "BlkDev[%s] is a valid PBBA Block Device", name.c_str());
  *reason = "a valid stamp of this appliance";
  return true;
}

// Chooses by the role recorded in info, without checking the stamp: a caller that needs a valid
// one has to run IsValidPBBABlkDev first. A record without a known role gives -22 and nothing is
// mounted.
int StorageManager::MountPBBABlkDev(BlkDevInfo& info, bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  switch (info.getBlkDevType()) {
    case BLKDEV_TYPE_DDB:
      return MountPBBADDBBlkDev(info, dumpBlkDevInfo);
    case BLKDEV_TYPE_DATAPATH:
      return MountPBBADataPathBlkDev(info, dumpBlkDevInfo);
    default:
      return -22;
  }
}

int StorageManager::MountPBBADDBBlkDev(BlkDevInfo& info, bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  const std::string name = info.getBlkDevName();
  // Worked out from the device name in the record and kept in the manager, so that DataPath
  // devices registered afterwards can have the disk library created at this path.
  m_sDDBMountPath = GetDDBMountPathName(name);
  m_Log.DebugLvl("StorageManager::MountPBBADDBBlkDev", 0, "BlkDev [%s] DDB Mountpath [%s]",
                 name.c_str(), m_sDDBMountPath.c_str());
  // Never a format request: the record names a device that carries data.
  CreateMountPathAndMountDDBBlkDev(name, m_sDDBMountPath, false, true, dumpBlkDevInfo);
  return 0;
}

int StorageManager::MountPBBADataPathBlkDev(BlkDevInfo& info, bool dumpBlkDevInfo) {
  OperationScope operation(*this);
  const std::string name = info.getBlkDevName();
  const std::string mountPath = GetDataPathMountPathName(name);
  m_Log.DebugLvl("StorageManager::MountPBBADataPathBlkDev", 0, "BlkDev [%s] mountpath [%s]",
                 name.c_str(), mountPath.c_str());
  // Mounts and makes the mount permanent, with a stamp if asked, in a single call. Unlike
  // ProcessNewDataPathBlkDev it does not register the path, so a stamp written here relies on a
  // registration that already exists. Failures throw, so 0 means success.
  CreateMountPathAndMountDataPathBlkDev(name, mountPath, false, true, dumpBlkDevInfo);
  return 0;
}
