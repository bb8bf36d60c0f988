#include "pbba/linux/Activation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/discovery/StorageExplorer.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/DeviceNaming.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/linux/Retire.h>
#include <pbba/media/MMInterface.h>
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/FreshDirectory.h>
#include <pbba/platform/RegistryKeys.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>

#include "linux/ManagerPool.h"
#include "linux/ManyDevices.h"
#include "linux/OperationMemo.h"
#include "linux/SameStamp.h"
#include "linux/WaitingDevices.h"
#include "platform/Parallel.h"
#include "platform/Posix.h"
#include "platform/RememberedDeviceNodes.h"
#include "platform/Text.h"

namespace pbba {
namespace {

using detail::FailureOf;
using detail::ForEachInParallel;
using detail::LastEntryText;
using detail::StartsWith;

constexpr uint32_t kDirMode = 0755;
const char kLockPath[] = "/run/pbba-activate.lock";

// One activation at a time on a machine: an exclusive flock(2) on the lock
// file, waited for and held until destruction.
class ActivationLock {
 public:
  explicit ActivationLock(const std::string& path) {
    const std::string file = path.empty() ? kLockPath : path;
    m_fd =
        detail::OpenFd(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    int error = m_fd.valid() ? 0 : errno;
    struct stat st;
    if (error == 0 && (fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) error = EINVAL;
    if (error == 0 && detail::RetryOnEintr([this] { return ::flock(m_fd.get(), LOCK_EX); }) != 0) {
      error = errno;
    }
    if (error != 0) {
      throw ZnException("pbba::Activate",
                        "cannot take the activation lock " + file + ": " + detail::ErrnoText(error),
                        __FILE__, __LINE__, -1);
    }
  }

 private:
  detail::UniqueFd m_fd;  // closing it drops the lock
};

// The devices the appliance expects: those of its layout's fstab lines and
// the maps of the last known configuration.
std::vector<std::string> ExpectedDevices(const std::string& lastKnownDir) {
  ApplianceStateOptions options;
  options.snapshotDir = lastKnownDir;
  const ApplianceState state = ApplianceState::Read(options);
  std::set<std::string> expected;
  for (const ZnMntInfo& e : state.layoutFstab()) {
    if (StartsWith(e.GetBackingDevice(), "/")) expected.insert(e.GetBackingDevice());
  }
  for (const DiscoveredVolume& v : state.volumes()) expected.insert(v.device);
  return std::vector<std::string>(expected.begin(), expected.end());
}

// A device is absent when its block device number cannot be obtained; the number itself is not
// used.
std::vector<std::string> Absent(const std::vector<std::string>& devices) {
  std::vector<std::string> absent;
  for (const std::string& d : devices) {
    uint64_t n = 0;
    if (!GetDeviceNodes()->BlockDeviceNumber(d, &n)) absent.push_back(d);
  }
  return absent;
}

// A device with the configured file system and a stamp, staged.
struct Stamped {
  ActivatedDevice report;
  BlkDevInfo info;
  // The name the naming rule gives it (ChooseDeviceName).
  std::string chosen;
  // Its recognition, planned from the one staging and stamp read of
  // ExamineCandidate (a valid role only).
  ProvisioningPlan plan;
  // Where it was staged (or found mounted), and whether it was mounted
  // before this run.
  std::string staging;
  bool wasMounted = false;
  // Without the media configuration: where it is mounted, on its stamp and
  // the machine's own records alone.
  std::string offlineMountPath;
};

// What a run without the media configuration checks stamps against.
struct Offline {
  std::string why;         // why the configuration cannot be reached
  std::string biosSerial;  // the machine's (and the last known one's)
  bool biosMismatch = false;
  const std::list<ZnMntInfo>* fstab = nullptr;
};

// Why s may not be mounted on what the machine holds, or "" when it may;
// *mountPath gets its path.
std::string OfflineRefusal(LumoraLinuxStorageManager& mgr, Stamped& s, const std::string& device,
                           const Offline& offline, std::string* mountPath) {
  const BlkDevType role = s.report.role;
  if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH)
    return "its stamp names no valid role";
  if (s.report.stampName != s.report.name) {
    return "it is stamped as " + s.report.stampName +
           ", and where a renamed device goes needs the "
           "media configuration";
  }
  BlkDevInfo& info = s.info;
  if (offline.biosMismatch) {
    return "the machine's BIOS serial number is not the last known configuration's";
  }
  if (info.getBiosSerialNum() != offline.biosSerial) {
    return "its stamp names BIOS serial number " + info.getBiosSerialNum() + ", not this machine's";
  }
  const std::string path = role == BLKDEV_TYPE_DDB ? mgr.GetDDBMountPathName(s.report.name)
                                                   : mgr.GetDataPathMountPathName(s.report.name);
  if (info.getMountPath() != path) {
    return "its stamp names mount path " + info.getMountPath() + ", not " + path;
  }
  for (const ZnMntInfo& line : *offline.fstab) {
    if (line.GetMountPoint() != path) continue;
    const std::string& named = line.GetBackingDevice();
    if (named == device || named == s.report.name || SameBlockDevice(named, device)) {
      *mountPath = path;
      return "";
    }
    return "the /etc/fstab line of " + path + " names " + named;
  }
  return "no /etc/fstab line mounts it at " + path;
}

// One candidate of a run and the manager that works on it.
struct Candidate {
  enum State {
    kSkipped,  // not ours (another file system, no stamp, in use): not reported
    kDone,     // reported already: it could not be staged or its stamp read
    kStamped,  // staged with a stamp and planned: goes through recognition
  };
  State state = kSkipped;
  // Why a skipped candidate is not ours (reported when it was named).
  std::string skipped;
  Stamped s;
  // Where a DDB device's recognition mounted it: the disk library of the
  // DataPath devices is created with it.
  std::string ddbMountPath;
  // Its recognition ran on the worker that examined it, without waiting
  // for the run's other stamps.
  bool recognised = false;
};

void FileSystemArgs(LumoraLinuxStorageManager& mgr, BlkDevType role, std::list<std::string>* args) {
  if (role == BLKDEV_TYPE_DDB) {
    mgr.GetDDBFileSystemArgs(*args);
  } else {
    mgr.GetDataPathFileSystemArgs(*args);
  }
}

// Stages a candidate, reads its stamp and plans its recognition; c->state
// says what came of it. named: the device was asked for by name (a path
// that is no block device is said so); event: a device mounted outside the
// layout, or whose recognition would stamp it again, is left alone.
void ExamineCandidate(LumoraLinuxStorageManager& mgr, const std::string& device,
                      const std::string& fileSystem, DeviceNaming naming, bool named, bool event,
                      const Offline* offline, Candidate* c) {
  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t number = 0;
  const bool isBlock = nodes->BlockDeviceNumber(device, &number);
  if (!isBlock && named) {
    std::error_code ec;
    c->skipped = std::filesystem::exists(device, ec) ? "not a block device" : "no such device";
    return;
  }
  const std::vector<std::string> holders =
      isBlock ? nodes->Holders(number) : std::vector<std::string>();
  if (!holders.empty()) {
    std::string names;
    for (const std::string& h : holders) names += (names.empty() ? "" : ", ") + h;
    c->skipped = "in use by " + names + " (a path of a multipath map, or held otherwise)";
    return;
  }
  // Open from the probe to the staging mount: the kernel drops a block
  // device's cached blocks when its last opener closes it, and the mount
  // would read again from the disk what the probe just read.
  detail::UniqueFd held = detail::OpenFd(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const BlockDevContent content = GetBlockDevProbe()->ProbeContent(device);
  if (!content.readable) {
    c->skipped = "cannot be read: " + content.error;
    return;
  }
  if (content.type != fileSystem) {
    c->skipped = content.type.empty() ? "holds no " + fileSystem + " file system"
                                      : "holds " + content.type + ", not " + fileSystem;
    return;
  }
  Stamped& s = c->s;
  const std::string chosen = ChooseDeviceName(device, naming).name;
  std::string at, type;
  const bool wasMounted = mgr.IsBlkDevMounted(chosen, at, type);
  s.wasMounted = wasMounted;
  if (event && wasMounted && !IsLayoutPath(at)) {
    // Mounted by someone else (a provisioning at its staging path): not an
    // event's to touch.
    c->skipped = "mounted at " + at + " already; left to whoever mounted it";
    return;
  }
  s.report.device = device;
  s.report.name = chosen;
  s.chosen = chosen;
  c->state = Candidate::kDone;
  std::string& staging = s.staging;
  try {
    if (mgr.StageBlkDev(chosen, staging, BLKDEV_TYPE_DATAPATH) != 0) {
      s.report.reason = "holds " + fileSystem + " but cannot be mounted to read its stamp";
      return;
    }
    mgr.ReadBlkDevInfo(chosen, staging, s.info);
  } catch (const ZnException& e) {
    s.report.reason = LastEntryText(e);
    return;
  }
  if (s.info.getMagicStr() != kBlkDevMagic) {
    // Not one of ours: left as it was found.
    c->state = Candidate::kSkipped;
    c->skipped = "holds " + fileSystem + " but no stamp of this appliance";
    if (!wasMounted) {
      try {
        mgr.UnMountPath(staging);
      } catch (const ZnException&) {
      }
    }
    return;
  }
  s.report.stampName = s.info.getBlkDevName();
  s.report.role = s.info.getBlkDevType();
  std::string retiredAt;
  if (ReadRetiredMark(staging, &retiredAt)) {
    s.report.outcome = ActivationOutcome::kRetired;
    if (wasMounted) {
      s.report.mountPath = staging;
      s.report.reason = "retired " + retiredAt +
                        ", but its retirement did not finish: run pbba "
                        "retire " +
                        staging + " again";
      return;
    }
    s.report.reason = "retired " + retiredAt + "; pbba provision --wipe takes it again";
    try {
      mgr.UnMountPath(staging);
    } catch (const ZnException&) {
      s.report.mountPath = staging;
    }
    return;
  }
  if (s.report.stampName != chosen && SameBlockDevice(s.report.stampName, device)) {
    // Provisioned under a name that still names it: it keeps that name.
    s.report.name = s.report.stampName;
  }
  const bool validRole = s.report.role == BLKDEV_TYPE_DDB || s.report.role == BLKDEV_TYPE_DATAPATH;
  if (offline) {
    // Nothing is planned with the configuration: the stamp is checked
    // against the machine's own records, and a device that passes is
    // mounted at its path in step 4.
    const std::string refusal = OfflineRefusal(mgr, s, device, *offline, &s.offlineMountPath);
    if (!refusal.empty()) {
      s.report.outcome = ActivationOutcome::kRefused;
      s.report.reason = "the media configuration cannot be reached, and " + refusal +
                        ": left unmounted until it answers (" + offline->why + ")";
      if (!wasMounted) {
        try {
          if (mgr.UnMountPath(staging) != 0) s.report.mountPath = staging;
        } catch (const ZnException&) {
          s.report.mountPath = staging;
        }
      }
      return;
    }
    c->state = Candidate::kStamped;
    return;
  }
  try {
    // The plan says whether it is renamed: valid but for its Name.
    if (validRole) s.plan = mgr.PlanRecognition(s.report.name, staging, s.info);
    // A device found mounted at a path it does not belong at (a kernel-name
    // fstab line mounted another disk there at boot) goes to its staging
    // path first, so that no device is mounted over another.
    const std::string target = s.plan.renamed ? s.plan.stampedMountPath
                               : s.report.role == BLKDEV_TYPE_DDB
                                   ? mgr.GetDDBMountPathName(s.report.name)
                                   : mgr.GetDataPathMountPathName(s.report.name);
    if (staging != target && staging != mgr.GetStagingMountPathName(chosen)) {
      mgr.UnMountPath(staging);
      if (mgr.StageBlkDev(chosen, staging, BLKDEV_TYPE_DATAPATH) != 0) {
        throw ZnException("pbba::Activate", "cannot stage " + chosen + " again", __FILE__, __LINE__,
                          -1);
      }
      s.plan.stagingMountPath = staging;
    }
  } catch (const ZnException& e) {
    s.report.reason = LastEntryText(e);
    // A staging mount of this run is not left behind.
    if (!wasMounted && staging == mgr.GetStagingMountPathName(chosen)) {
      try {
        mgr.UnMountPath(staging);
      } catch (const ZnException&) {
        s.report.mountPath = staging;
      }
    }
    return;
  }
  const ProvisioningPlan& plan = s.plan;
  if (event && validRole && (plan.addToLibrary || plan.dumpBlkDevInfo)) {
    const std::string& why =
        plan.stampReason.empty()
            ? (plan.addToLibrary ? plan.addToLibraryReason : plan.dumpBlkDevInfoReason)
            : plan.stampReason;
    s.report.reason = "its stamp does not validate for this appliance (" + why +
                      "); a device event stamps nothing again: pbba activate " + device +
                      " takes it over";
    return;
  }
  c->state = Candidate::kStamped;
}

// A device whose stamp validated on the machine's records alone, mounted at
// its path: no stamp, registration or fstab line is written.
void MountOffline(LumoraLinuxStorageManager& mgr, const std::string& fileSystem,
                  const Offline& offline, Candidate* c) {
  Stamped& s = c->s;
  ActivatedDevice& d = s.report;
  try {
    std::list<std::string> fsArgs;
    FileSystemArgs(mgr, d.role, &fsArgs);
    mgr.CreateMountPathAndMountBlkDev(d.name, s.offlineMountPath, fileSystem, fsArgs,
                                      /*format=*/false, /*updateSystemConfig=*/false, d.role,
                                      /*dumpBlkDevInfo=*/false);
    d.mountPath = s.offlineMountPath;
    d.outcome = ActivationOutcome::kMountedUnchecked;
    d.reason = "the media configuration cannot be reached (" + offline.why +
               "); its stamp, its /etc/fstab line and the machine agree: mounted, its "
               "registration to be checked by the next activation";
  } catch (const ZnException& e) {
    d.outcome = ActivationOutcome::kRefused;
    d.reason = LastEntryText(e);
    try {
      if (mgr.CheckAndUnMountBlkDev(d.name) != 0) d.mountPath = s.staging;
    } catch (const ZnException&) {
      d.mountPath = s.staging;
    }
  }
}

// The names a person finds a device by: the one discovered and its
// persistent one.
std::vector<std::string> NamesOf(const std::string& device) {
  std::vector<std::string> names{device};
  const std::string stable = ChooseDeviceName(device, DeviceNaming::kStable).name;
  if (stable != device) names.push_back(stable);
  return names;
}

detail::StampHolder HolderOf(Candidate& c) {
  return {c.s.report.device, c.s.report.stampName, c.s.info.getMountPath(), c.s.report.role};
}

using detail::Managers;

// What a worker does with a candidate it examined and found stamped.
enum class NextStep {
  kRecognise,  // at once (a DataPath device: once the DDB devices before it are done)
  kPark,       // later: it waits for every stamp of the run, or for every
               // DDB device (its disk library may have to be created);
               // unmounted from its staging path meanwhile
  kHold,       // later, staged: its stamp names no valid role
};

// Whether a device other than c's is mounted at path, as the run found
// the mounts.
bool TakenByAnother(const Candidate& c, const std::string& path,
                    const std::list<ZnMntInfo>& mounts) {
  DeviceNodes* nodes = GetDeviceNodes();
  for (const ZnMntInfo& m : mounts) {
    if (m.GetMountPoint() != path) continue;
    const std::string& backing = m.GetBackingDevice();
    uint64_t n = 0;
    if (backing == c.s.report.device || backing == c.s.chosen ||
        SameBlockDevice(backing, c.s.report.device) || !nodes->BlockDeviceNumber(backing, &n)) {
      continue;
    }
    return true;
  }
  return false;
}

NextStep NextStepOf(LumoraLinuxStorageManager& mgr, Candidate& c, const std::list<ZnMntInfo>& fstab,
                    const std::list<ZnMntInfo>& mounts, bool offline) {
  const BlkDevType role = c.s.report.role;
  if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH) return NextStep::kHold;
  if (!detail::SettledAlone(HolderOf(c), fstab, mounts)) return NextStep::kPark;
  const ProvisioningPlan& plan = c.s.plan;
  // Where it goes: a device there when the run began (a copy an earlier
  // boot mounted) leaves only when the copies are settled.
  const std::string target = offline        ? c.s.offlineMountPath
                             : plan.renamed ? plan.stampedMountPath
                             : role == BLKDEV_TYPE_DDB
                                 ? mgr.GetDDBMountPathName(c.s.report.name)
                                 : mgr.GetDataPathMountPathName(c.s.report.name);
  if (TakenByAnother(c, target, mounts)) return NextStep::kPark;
  if (role == BLKDEV_TYPE_DATAPATH && !offline && plan.addToLibrary && !plan.renamed) {
    return NextStep::kPark;
  }
  return NextStep::kRecognise;
}

// A parked device gives its staging mount back: at most as many staging
// mounts of the run are alive as devices are worked on. Its recognition
// later mounts it at its path from there; a device found mounted before
// the run is left where it is.
void Unstage(LumoraLinuxStorageManager& mgr, Candidate* c) {
  const Stamped& s = c->s;
  if (s.wasMounted || s.staging != mgr.GetStagingMountPathName(s.chosen)) return;
  try {
    mgr.UnMountPath(s.staging);
  } catch (const ZnException&) {
    // Still staged: the recognition or the copies' settling unmounts it.
  }
}

// The order of a run's DataPath recognitions: one starts when every device
// before it in the run has been examined and the DDB devices among them
// that go on at once have been recognised, so that a DDB device found
// first is mounted first. Positions are taken in ascending order.
class Progress {
 public:
  explicit Progress(size_t count) : m_examined(count, false) {}

  // Position k is examined; ddb: a DDB device whose recognition follows.
  void Examined(size_t k, bool ddb) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_examined[k] = true;
    if (ddb) m_ddb.insert(k);
    while (m_firstUnexamined < m_examined.size() && m_examined[m_firstUnexamined]) {
      ++m_firstUnexamined;
    }
    m_changed.notify_all();
  }
  // The recognition of the DDB device at k ended.
  void Recognised(size_t k) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ddb.erase(k);
    m_changed.notify_all();
  }
  void AwaitBefore(size_t k) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(
        lock, [&] { return m_firstUnexamined >= k && (m_ddb.empty() || *m_ddb.begin() >= k); });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<bool> m_examined;
  size_t m_firstUnexamined = 0;
  std::set<size_t> m_ddb;
};

// Of the stamped candidates that carry one stamp, only the original goes on
// to recognition; the copies are unmounted from where this run or an
// earlier boot put them, and those that cannot be told apart are left as
// they were found but for the staging mounts of this run.
void SettleCopies(std::deque<Candidate>& slots, const std::list<ZnMntInfo>& fstab,
                  LumoraLinuxStorageManager& mgr,
                  const std::function<void(const ActivatedDevice&)>& finished) {
  std::vector<Candidate*> stamped;
  std::vector<detail::StampHolder> holders;
  for (Candidate& c : slots) {
    if (c.state != Candidate::kStamped) continue;
    stamped.push_back(&c);
    holders.push_back(HolderOf(c));
  }
  const std::vector<detail::HolderDecision> decisions = detail::SettleSameStamps(holders, fstab);
  for (size_t i = 0; i < stamped.size(); ++i) {
    const detail::HolderDecision& d = decisions[i];
    if (d.fate == detail::HolderFate::kAlone || d.fate == detail::HolderFate::kOriginal) continue;
    Candidate& c = *stamped[i];
    if (c.recognised) continue;  // settled alone: SettleSameStamps agrees
    ActivatedDevice& r = c.s.report;
    r.names = NamesOf(r.device);
    r.copyOf = holders[d.other].device;
    std::string others;
    for (size_t j : d.others) others += (others.empty() ? "" : ", ") + holders[j].device;
    const bool unmount = d.fate == detail::HolderFate::kCopy || !c.s.wasMounted;
    if (d.fate == detail::HolderFate::kCopy) {
      r.outcome = ActivationOutcome::kCopy;
      r.reason = "a copy of " + r.copyOf + " (same stamp " + r.stampName +
                 "); left unmounted: pbba provision --wipe reuses it";
    } else {
      r.outcome = ActivationOutcome::kRefused;
      r.reason = "carries the same stamp " + r.stampName + " as " + others +
                 ", and neither the stamp nor /etc/fstab tells which is the original: left "
                 "for a person";
    }
    if (unmount) {
      try {
        if (mgr.CheckAndUnMountBlkDev(r.device) != 0) r.mountPath = c.s.staging;
      } catch (const ZnException&) {
        r.mountPath = c.s.staging;
      }
    } else {
      r.mountPath = c.s.staging;
    }
    c.state = Candidate::kDone;
    finished(r);
  }
}

// The recognition of one stamped device on its own manager: its plan
// carried out; the outcome lands in c->s.report. ddbMountPath: what a
// DataPath device's disk library is created with when it is missing.
// Returns where a DDB device is mounted now ("" for a DataPath device or a
// failure).
std::string Recognise(LumoraLinuxStorageManager& mgr, const std::string& fileSystem,
                      const std::string& ddbMountPath, Candidate* c) {
  Stamped& s = c->s;
  ActivatedDevice& d = s.report;
  ProvisioningPlan& plan = s.plan;
  const BlkDevType role = d.role;
  std::string ddb;
  const std::optional<std::string> failure = FailureOf([&] {
    if (role == BLKDEV_TYPE_DATAPATH) plan.ddbMountPath = ddbMountPath;
    mgr.ExecutePlan(plan);
    // Carried out, the plan leaves the device mounted at its stamped path
    // (renamed) or at its role's path (found there, or mounted there and
    // checked by the mount command).
    if (plan.renamed) {
      d.mountPath = plan.stampedMountPath;
      d.outcome = ActivationOutcome::kRenamed;
      d.reason = "stamped as " + d.stampName + "; kept at its registered mount path";
    } else {
      d.mountPath = role == BLKDEV_TYPE_DDB ? mgr.GetDDBMountPathName(d.name)
                                            : mgr.GetDataPathMountPathName(d.name);
      d.outcome = plan.addToLibrary || plan.dumpBlkDevInfo ? ActivationOutcome::kStampedAgain
                                                           : ActivationOutcome::kRemounted;
    }
    if (role == BLKDEV_TYPE_DDB) ddb = d.mountPath;
    // A device that keeps a kernel name for its stamp and mount path
    // still gets an fstab line that names it by its stable name.
    if (s.chosen != d.name) {
      std::list<std::string> fsArgs;
      FileSystemArgs(mgr, role, &fsArgs);
      mgr.UpdateSystemConfigFiles(s.chosen, d.mountPath, fileSystem, fsArgs);
    }
  });
  if (failure) {
    d.outcome = ActivationOutcome::kRefused;
    d.reason = *failure;
  }
  return ddb;
}

// What a device event did not bring back is left as it was found: the
// staging mount this run made to read its stamp is undone.
void LeaveAsFound(LumoraLinuxStorageManager& mgr, Candidate* c) {
  if (c->s.wasMounted || c->s.staging.empty()) return;
  const ActivationOutcome o = c->s.report.outcome;
  if (c->state == Candidate::kStamped &&
      (o == ActivationOutcome::kRemounted || o == ActivationOutcome::kRenamed)) {
    return;
  }
  try {
    std::string at, type;
    if (mgr.IsBlkDevMounted(c->s.chosen, at, type) && at == c->s.staging) {
      mgr.UnMountPath(c->s.staging);
    }
  } catch (const ZnException&) {
  } catch (const std::exception&) {
  }
}

// The devices this run left for a person, kept for pbba status: the
// entries of the candidates it looked at are replaced. A record that cannot
// be written leaves them to the journal.
void RecordLeftForAPerson(const std::string& path, const std::vector<std::string>& candidates,
                          const std::deque<Candidate>& slots, const ActivationReport& report) {
  std::vector<detail::LookedAt> looked;
  for (size_t i = 0; i < candidates.size() && i < slots.size(); ++i) {
    looked.push_back(
        {candidates[i], slots[i].state == Candidate::kSkipped ? slots[i].skipped : ""});
  }
  detail::RecordWaitingDevices(path, looked, report.devices);
}

}  // namespace

const char* ActivationOutcomeName(ActivationOutcome outcome) {
  switch (outcome) {
    case ActivationOutcome::kRemounted:
      return "remounted";
    case ActivationOutcome::kStampedAgain:
      return "stamped again";
    case ActivationOutcome::kRenamed:
      return "renamed";
    case ActivationOutcome::kRefused:
      return "refused";
    case ActivationOutcome::kMissing:
      return "missing";
    case ActivationOutcome::kRetired:
      return "retired";
    case ActivationOutcome::kCopy:
      return "copy";
    case ActivationOutcome::kMountedUnchecked:
      return "mounted; registration not checked";
  }
  return "refused";
}

bool ActivationReport::NeedsAttention() const {
  for (const ActivatedDevice& d : devices) {
    if (d.outcome == ActivationOutcome::kRefused || d.outcome == ActivationOutcome::kMissing ||
        d.outcome == ActivationOutcome::kCopy) {
      return true;
    }
  }
  return false;
}

int ConfiguredActivationWaitSeconds() {
  const char* key = "sLumoraActivationWaitSeconds";
  const int fallback = std::atoi(FindRegistryKey("Ferrand", key)->defaultValue);
  const std::string value = RegistrySetting("Ferrand", key);
  if (value.find_first_not_of("0123456789") != std::string::npos || value.size() > 4) {
    return fallback;
  }
  const int seconds = std::atoi(value.c_str());
  return seconds > 3600 ? fallback : seconds;
}

ActivationReport Activate(const ActivationOptions& options) {
  const ActivationLock lock(options.lockPath);
  // Facts of the run read once: device numbers, and the mount table as the
  // run's own mounts and unmounts change it.
  detail::RememberedDeviceNodes numbers;
  detail::RunMounts mounts;
  ActivationReport report;
  // onDevice is called one device at a time, from whichever thread finished
  // it. With one job every device is worked on by this thread, and each is
  // announced as it joins the report: in the report's order. add and done
  // put a device in the report (from this thread only); done is for
  // devices that are done as they join it.
  std::mutex reportMutex;
  const bool inReportOrder = options.jobs <= 1;
  auto announce = [&](const ActivatedDevice& d) {
    if (!options.onDevice) return;
    std::lock_guard<std::mutex> lock(reportMutex);
    options.onDevice(d);
  };
  auto finished = [&](const ActivatedDevice& d) {
    if (!inReportOrder) announce(d);
  };
  auto add = [&](const ActivatedDevice& d) {
    report.devices.push_back(d);
    if (inReportOrder) announce(d);
  };
  auto done = [&](const ActivatedDevice& d) {
    report.devices.push_back(d);
    announce(d);
  };

  // 1. Late devices and maps (a device event waits for none: it is one).
  const int wait = options.event              ? 0
                   : options.waitSeconds >= 0 ? options.waitSeconds
                                              : ConfiguredActivationWaitSeconds();
  const std::vector<std::string> expected =
      options.event ? std::vector<std::string>() : ExpectedDevices(options.lastKnownDir);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> absent = Absent(expected);
  while (!absent.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(wait)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    absent = Absent(expected);
  }
  report.lateDevices = absent;
  report.waitedSeconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count());

  // 2. Discovery into a fresh current directory.
  FreshDirectory fresh(options.currentDir, kDirMode);
  LumoraLinuxStorageManager mgr(fresh.path(), options.lastKnownDir, options.deltaDir,
                                options.errorDir, STORAGE_TYPE_LUMORA_LINUX);
  mgr.Initialize(options.instance, options.nodeName, options.errorDir);
  fresh.Commit();

  for (const std::string* name : {&sNEW_DISKS, &sNEW_VOLUMES, &sNEW_DISKS_IN_VOLUME,
                                  &sMISSING_DISKS, &sMISSING_VOLUMES, &sMISSING_DISKS_IN_VOLUME}) {
    std::list<std::string> words;
    mgr.GetNewDrives(words, *name);
    report.delta[*name] = DeltaListEntries(*name, words);
  }
  if (mgr.getLastKnownExplorer().HoldsSnapshot()) {
    const std::string live = mgr.getLiveExplorer().getBiosSerialNumber();
    const std::string last = mgr.getLastKnownExplorer().getBiosSerialNumber();
    if (live != last) {
      report.biosSerialMismatch = live + ":" + last;
      report.biosSerialChange = ActivationReport::BiosSerialChange{last, live, 0};
    }
  }
  // A media configuration whose server does not answer: the run goes on on
  // what the machine holds.
  const MMInterface* media = mgr.getMediaInterface();
  std::unique_ptr<Offline> offline;
  std::optional<ApplianceState> layout;
  if (media && !media->isReady() && media->MediaServerLost()) {
    layout.emplace(ApplianceState::Read(ApplianceStateOptions()));
    offline = std::make_unique<Offline>();
    const auto& entries = media->getErrorRecord().GetEntries();
    offline->why = entries.empty() ? "no answer" : entries.back().m_sReason;
    offline->biosSerial = mgr.getLiveExplorer().getBiosSerialNumber();
    offline->biosMismatch = !report.biosSerialMismatch.empty();
    offline->fstab = &layout->layoutFstab();
    report.registrationsChecked = false;
    report.mediaUnreachable = offline->why;
  }
  // The workers' managers do the media work: the first takes this
  // connection over instead of opening one beside it.
  mgr.ReleaseMediaInterface();

  // 3. The candidates: whole disks that are no path of a map, and the maps.
  std::vector<std::string> candidates = options.devices;
  if (candidates.empty()) {
    ApplianceStateOptions discovered;
    discovered.manager = &mgr;
    const ApplianceState state = ApplianceState::Read(discovered);
    for (const DiscoveredDisk& d : state.disks()) {
      std::string disk = d.devicePath;
      if (mgr.IsPartOfVolume(disk) || mgr.ContainsSystemMountPath(disk)) continue;
      candidates.push_back(disk);
    }
    for (const DiscoveredVolume& v : state.volumes()) candidates.push_back(v.device);
  }
  const std::string fileSystem = mgr.GetFileSystem();
  const DeviceNaming naming = ConfiguredDeviceNaming();
  const int jobs = std::max(1, options.jobs);

  // Every device is worked on, on one of `jobs` threads, by a manager of
  // the worker's that shares this run's discovery; what a device's work
  // reports is kept in its slot, so the report keeps the order of the
  // candidates. A worker takes the next device, examines it and, when
  // nothing it waits for is unknown, carries out its recognition right
  // away: a staging mount lives from its device's examination to its
  // recognition, on one worker.
  Managers managers(mgr, options);
  std::deque<Candidate> slots(candidates.size());
  // The layout's fstab lines and the mounts as the run found them: what
  // decides which holder of a stamp is the original.
  const ApplianceState found = ApplianceState::Read(ApplianceStateOptions());
  auto recognise = [&](LumoraLinuxStorageManager& worker, Candidate& c,
                       const std::string& ddbMountPath) {
    if (offline) {
      MountOffline(worker, fileSystem, *offline, &c);
    } else {
      c.ddbMountPath = Recognise(worker, fileSystem, ddbMountPath, &c);
    }
  };
  // A recognition that threw refuses its device, with why.
  auto refuseOn = [](Candidate& c, const std::optional<std::string>& failure) {
    if (!failure) return;
    c.s.report.outcome = ActivationOutcome::kRefused;
    c.s.report.reason = *failure;
  };
  // Position k of progress, slot i.
  auto work = [&](Progress& progress, size_t k, size_t i) {
    Candidate& c = slots[i];
    bool examined = false;
    const std::optional<std::string> failure = FailureOf([&] {
      const Managers::Lease worker = managers.Take();
      if (const auto refusal = FailureOf([&] {
            ExamineCandidate(*worker, candidates[i], fileSystem, naming, !options.devices.empty(),
                             options.event, offline.get(), &c);
          })) {
        c.state = Candidate::kDone;
        c.s.report.reason = *refusal;
      }
      const NextStep next =
          c.state == Candidate::kStamped
              ? NextStepOf(*worker, c, found.layoutFstab(), found.mounts(), offline != nullptr)
              : NextStep::kHold;
      if (next == NextStep::kPark) Unstage(*worker, &c);
      const bool ddb = next == NextStep::kRecognise && c.s.report.role == BLKDEV_TYPE_DDB;
      progress.Examined(k, ddb);
      examined = true;
      if (c.state == Candidate::kDone) finished(c.s.report);
      if (next != NextStep::kRecognise) return;
      // A DataPath device's disk library is created with a DDB device's
      // mount path only when it is missing, and a device that may have to
      // create it was parked; the wait keeps a DDB device found first
      // mounted first.
      if (!ddb) progress.AwaitBefore(k);
      refuseOn(c, FailureOf([&] { recognise(*worker, c, ""); }));
      c.recognised = true;
      if (ddb) progress.Recognised(k);
      finished(c.s.report);
    });
    if (failure) {
      // No manager could be set up for it.
      c.state = Candidate::kDone;
      c.s.report.reason = *failure;
      if (!examined) progress.Examined(k, false);
      finished(c.s.report);
    }
  };
  {
    Progress progress(candidates.size());
    ForEachInParallel(candidates.size(), jobs, [&](size_t i) { work(progress, i, i); });
  }
  // A device a stamp points at that this run did not look at (one device
  // activated alone) may carry the same stamp: it is looked at too.
  {
    std::vector<detail::StampHolder> holders;
    for (Candidate& c : slots) {
      if (c.state == Candidate::kStamped) {
        holders.push_back(HolderOf(c));
      }
    }
    const std::vector<std::string> suspects =
        detail::SameStampSuspects(holders, candidates, found.layoutFstab(), found.mounts());
    const size_t first = candidates.size();
    candidates.insert(candidates.end(), suspects.begin(), suspects.end());
    slots.resize(candidates.size());
    Progress progress(suspects.size());
    ForEachInParallel(suspects.size(), jobs, [&](size_t k) { work(progress, k, first + k); });
  }
  SettleCopies(slots, found.layoutFstab(), mgr, finished);
  for (size_t i = 0; i < slots.size(); ++i) {
    Candidate& c = slots[i];
    if (c.state == Candidate::kDone) add(c.s.report);
    if (c.state == Candidate::kSkipped && i < options.devices.size()) {
      // A device asked for by name that is not ours is said so.
      ActivatedDevice d;
      d.device = candidates[i];
      d.name = d.device;
      d.reason = c.skipped.empty() ? "holds no stamp of this appliance" : c.skipped;
      done(d);
    }
  }

  // 4. The recognition flow of the devices that waited for every stamp of
  // the run, DDB devices first; the DataPath devices' disk library is
  // created (when missing) with the DDB device's mount path, as one
  // manager working through them in order would.
  std::vector<Candidate*> stamped, parked;
  std::vector<BlkDevType> roles, parkedRoles;
  for (Candidate& c : slots) {
    const BlkDevType role = c.s.report.role;
    if (c.state != Candidate::kStamped) continue;
    if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH) continue;
    stamped.push_back(&c);
    roles.push_back(role);
    if (c.recognised) continue;
    parked.push_back(&c);
    parkedRoles.push_back(role);
  }
  std::string ddbMountPath;
  detail::ForEachDDBFirst(
      parkedRoles, jobs,
      [&](size_t i) {
        Candidate& c = *parked[i];
        refuseOn(c, FailureOf([&] {
                   const Managers::Lease worker = managers.Take();
                   recognise(*worker, c, ddbMountPath);
                 }));
        finished(c.s.report);
      },
      [&] {
        for (const Candidate* c : stamped) {
          if (!c->ddbMountPath.empty()) ddbMountPath = c->ddbMountPath;
        }
      });
  // The report's order: DDB devices first, each role in the candidates'.
  std::vector<size_t> order;
  for (const BlkDevType role : {BLKDEV_TYPE_DDB, BLKDEV_TYPE_DATAPATH}) {
    for (size_t i = 0; i < roles.size(); ++i) {
      if (roles[i] == role) order.push_back(i);
    }
  }
  std::set<std::string> taken;
  for (size_t i : order) {
    add(stamped[i]->s.report);
    if (!stamped[i]->s.report.mountPath.empty()) taken.insert(stamped[i]->s.report.mountPath);
  }
  for (const Candidate& c : slots) {
    if (c.state != Candidate::kStamped) continue;
    if (c.s.report.role != BLKDEV_TYPE_DDB && c.s.report.role != BLKDEV_TYPE_DATAPATH) {
      ActivatedDevice d = c.s.report;
      d.reason = "its stamp names no valid role";
      done(d);
    }
  }
  if (options.event) {
    for (Candidate& c : slots) LeaveAsFound(mgr, &c);
  }
  RecordLeftForAPerson(options.waitingPath, candidates, slots, report);
  slots.clear();
  if (options.event) return report;

  // 5. Lines of the layout that no device took.
  DeviceNodes* nodes = GetDeviceNodes();
  const ApplianceState after = ApplianceState::Read(ApplianceStateOptions());
  for (const ZnMntInfo& m : after.mounts()) taken.insert(m.GetMountPoint());
  for (const ZnMntInfo& line : after.layoutFstab()) {
    if (taken.count(line.GetMountPoint()) != 0) continue;
    ActivatedDevice d;
    d.device = line.GetBackingDevice();
    d.name = d.device;
    d.role = LayoutRole(line.GetMountPoint());
    d.outcome = ActivationOutcome::kMissing;
    d.mountPath = line.GetMountPoint();
    uint64_t n = 0;
    d.reason = nodes->BlockDeviceNumber(d.device, &n)
                   ? "the device is there but holds no stamp of this appliance"
                   : "no such device";
    done(d);
    taken.insert(d.mountPath);
  }
  if (report.biosSerialChange) {
    for (const ActivatedDevice& d : report.devices) {
      if (d.outcome == ActivationOutcome::kStampedAgain) {
        ++report.biosSerialChange->stampedForThisMachine;
      }
    }
  }
  return report;
}

}  // namespace pbba
