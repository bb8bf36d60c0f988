// Helpers shared by the provisioning and recognition flows of StorageManager.
#ifndef PBBA_MANAGER_STORAGEMANAGERFLOW_H_
#define PBBA_MANAGER_STORAGEMANAGERFLOW_H_

#include <chrono>
#include <list>
#include <memory>
#include <string>

#include <pbba/foundation/PBBAError.h>
#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/manager/StorageManager.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include "foundation/PushAndThrow.h"

class EvDebug;
class MMInterface;

namespace pbba {
namespace detail {

// The media management interface, or, when the manager has none (a type other
// than the Linux one, or Initialize not run), a logged PBBA_INVALID_POINTER
// with the reason "m_pMMInterface" and a ZnException.
MMInterface& RequireMMInterface(MMInterface* mm, EvDebug& log, PBBAError& error,
                                const char* function, const char* file, int line);

// Why a device that could not be staged must not be formatted, or "" when it
// may be. content is what the block-device probe found on it; fileSystem is
// the configured type. A device that cannot be read, that holds a file system
// of the configured type (ours, failing to mount for a passing reason), or
// whose signatures contradict one another (nothing says it is not ours) is
// refused; a blank device, another file system, a partition table or another
// signature may be formatted. mountedAsOtherType: staging found the device
// mounted with a type other than fileSystem (only the wording differs).
std::string FormatRefusal(const BlockDevContent& content, const std::string& fileSystem,
                          bool mountedAsOtherType);

// The named steps of the provisioning and recognition flows, with access to
// the manager's record, log and observer.
struct ProvisionSteps {
  using Kind = ProvisioningEvent::Kind;

  // One step as the observer sees it: kStarted when it is made, one ending
  // (finished or failed, with the time since the start) through Finished,
  // Decided or Fail. A step left without an ending (an exception of a
  // platform or media operation passing through) reports kFailed with
  // kFailed as it goes. Without an observer only the clock is read.
  class ObservedStep {
   public:
    ObservedStep(StorageManager& m, ProvisioningStep step, const std::string& device,
                 const std::string& path = std::string(),
                 const std::string& fileSystem = std::string());
    // A step refused before it starts: no kStarted is sent, only its ending.
    struct Refused {};
    ObservedStep(StorageManager& m, ProvisioningStep step, const std::string& device, Refused);
    ~ObservedStep();
    ObservedStep(const ObservedStep&) = delete;
    ObservedStep& operator=(const ObservedStep&) = delete;

    // The fields the ending carries; set before it is reported.
    ProvisioningEvent& event() { return event_; }
    void Finished(StepOutcome outcome = StepOutcome::kDone);
    // An ending that decides the plan's course (a device that does not
    // stage, a stamp that does not validate): kFailed, no throw.
    void Decided(StepOutcome outcome);
    // How a step gives up: logs the line (level 0, under function), reports
    // the failure with outcome, pushes (code, reason) onto the record and
    // throws its XML text from function.
    [[noreturn]] __attribute__((format(printf, 8, 9))) void Fail(
        StepOutcome outcome, PBBAErrorCodes code, const std::string& reason, const char* function,
        const char* sourceFile, int line, const char* format, ...);
    // The same for a failure whose line was logged when it was decided.
    [[noreturn]] void FailLogged(StepOutcome outcome, PBBAErrorCodes code,
                                 const std::string& reason, const char* function,
                                 const char* sourceFile, int line);

   private:
    void End(Kind kind, StepOutcome outcome);

    StorageManager& m_;
    // The observer of the step's start hears its end as well (a staging
    // mount's inner steps stay unheard).
    ProvisioningObserver* observer_;
    ProvisioningEvent event_;
    std::chrono::steady_clock::time_point started_;
    bool ended_ = false;
  };

  // Makes observer the manager's for one call (and restores the previous one
  // on every exit, a throw included).
  class ObserverScope {
   public:
    ObserverScope(StorageManager& m, ProvisioningObserver* observer)
        : m_(m), previous_(m.m_pObserver) {
      m.m_pObserver = observer;
    }
    ~ObserverScope() { m_.m_pObserver = previous_; }
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;

   private:
    StorageManager& m_;
    ProvisioningObserver* previous_;
  };

  // StageBlkDev; plan (when not null) gets the file-system type and the
  // reason it did or did not stage.
  static int Stage(StorageManager& m, const std::string& blkDev, BlkDevType type,
                   std::string& stagingMountPath, ProvisioningPlan* plan);
  // The stamp part of a plan: the stamp read into info checked (the
  // validate-stamp step) and the three flags set. renames: a stamp valid
  // but for its Name gives a renamed plan (PlanRecognition).
  static void PlanStamp(StorageManager& m, ProvisioningPlan* plan, BlkDevInfo& info, bool renames);
  // After the disk library was created with the DDB device mounted at
  // ddbMountPath: a stamp of that DDB device written before the library
  // existed (library id 0, this library's name) gets the library's real id
  // and type, its other fields as they are, so that its next recognition
  // finds it valid. Anything else there is left alone; a field that cannot
  // be written is logged and leaves the stamp as it was.
  static void CompleteDDBStamp(StorageManager& m, MMInterface& mm, const std::string& ddbMountPath);
  // IsValidPBBABlkDev; *reason gets the failed check or why it is valid.
  static bool Validate(StorageManager& m, const std::string& blkDev, BlkDevInfo& info,
                       std::string* reason);

  // The steps of CreateMountPathAndMountBlkDev, in order. Each logs its
  // lines and, on failure, pushes its code and throws.
  // true when blkDev is mounted at mountPath with fileSystem already;
  // *mountedAt gets where it is mounted ("" when it is not).
  static bool MountedProperly(StorageManager& m, const std::string& blkDev,
                              const std::string& mountPath, const std::string& fileSystem,
                              std::string* mountedAt);
  static void UnmountElsewhere(StorageManager& m, const std::string& blkDev,
                               const std::string& mountedAt);
  static void MakeMountPath(StorageManager& m, const std::string& blkDev,
                            const std::string& mountPath);
  static void FormatLocked(StorageManager& m, const std::string& blkDev,
                           const std::string& fileSystem, std::unique_ptr<BlockDeviceLock>& lock);
  static void MountAt(StorageManager& m, const std::string& blkDev, const std::string& mountPath,
                      const std::string& fileSystem, std::list<std::string>& fsArgs);
  static void MakeMountPermanent(StorageManager& m, const std::string& blkDev,
                                 const std::string& mountPath, const std::string& fileSystem,
                                 std::list<std::string>& fsArgs);
  static void WriteStamp(StorageManager& m, const std::string& blkDev, BlkDevType type,
                         std::unique_ptr<BlockDeviceLock>& lock);
};

}  // namespace detail
}  // namespace pbba

#endif  // PBBA_MANAGER_STORAGEMANAGERFLOW_H_
