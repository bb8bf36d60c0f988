// Activation: what an appliance runs at boot (pbba activate, the unit
// pbba-activate.service) to bring back every block device it provisioned.
//
// Activate, in order:
//   1. waits, for a bounded time, for the devices the appliance expects:
//      the devices of its /etc/fstab lines under /DiskStorage/ and
//      /DDBStorage/ and the multipath maps of the last known configuration;
//   2. discovers into a fresh current directory (pbba::FreshDirectory: no
//      disk or volume of an earlier boot lingers), loads the last known one
//      and writes the delta, as StorageManager::Initialize does;
//   3. takes every discovered disk that is no path of a multipath map, and
//      every map (by its /dev/mapper/ name), that holds the configured file
//      system and a stamp (it is staged once to read the stamp; a device
//      without one is unmounted from the staging path again and left
//      alone), and plans its recognition from that staging and that stamp
//      (StorageManager::PlanRecognition) under its name: the stamp's Name
//      when that names this device now, else the name of
//      pbba::ChooseDeviceName. A device whose stamp is valid in everything
//      but its Name (the kernel renumbered the disks under a kernel-name
//      stamp) gets a renamed plan: mounted at the mount path its stamp and
//      its library registration name, its fstab line moved to the new name,
//      registered and stamped nothing.
//      A device carrying the retired mark (pbba retire) is left alone.
//      Of devices carrying one stamp (a byte copy of a disk), only the one
//      its stamp's Name and the fstab line of its mount path point at goes
//      on; the others are unmounted and reported as its copies, and where
//      none or several are pointed at, all are left for a person. A device
//      such a stamp points at that is no candidate of the run (a hot-plug
//      activation of one device) is looked at too;
//   4. carries out each plan (ExecutePlan); a staged device is never
//      formatted;
//   5. reports, per device, what was done, and every fstab line of the
//      layout whose mount path no device took as missing.
//
// Steps 3 and 4 are one pipeline over the devices, on up to `jobs` workers,
// each with a manager of its own (and its media connection) that shares
// the discovery of step 2. A worker takes the next device, examines it
// (step 3) and carries out its plan (step 4) right away when nothing it
// depends on is unknown: what points at a device (its stamp's Name, the
// fstab line of its mount path, a mount there) points at it alone, so no
// copy found later can change what becomes of it. A DataPath device waits
// only until the devices before it have been examined and the DDB devices
// among them recognised. A device that needs more waits, unmounted from
// its staging path, until every stamp of the run is known: one that may be
// a copy or the original of another, and a DataPath device that may have
// to create the disk library (it is created with a DDB device's mount
// path). Those go on last, DDB devices first. So no more staging mounts of
// the run are alive at once than `jobs`, and each device is probed for its
// content once. Aside stay a device moved to its staging path from where
// it was mounted before the run, one whose stamp names no valid role (left
// staged, reported refused) and those a device event leaves as it found
// them (unstaged at its end). Whichever device finishes first, the report
// lists the devices refused, left alone or found to be copies in step 3,
// then the DDB devices and then the DataPath devices carried out in step
// 4, each in the order of the candidates. A failure of one device is
// caught, reported as refused with its error record's last entry, and the
// others go on.
//
// The devices a run leaves for a person (refused, copies, several carrying
// one stamp) are kept in a runtime record (waitingPath) that pbba status
// shows: each run replaces the entries of the devices it looked at.
//
// A device named in `devices` that is not there, is no block device, is in
// use (a path of a map) or holds no stamp of the configured file system is
// reported refused with why. A device whose target mount path is already a
// mount of another device (a copy carrying the same stamp) is refused and
// left alone. One activation runs at a time on a machine (lockPath).
//
// When the media configuration cannot be reached (its server is down or
// away), step 3 plans nothing with it: a device whose stamp validates
// against what the machine itself holds (its stamp's Name names it, its
// role's mount path is the one its stamp and its /etc/fstab line name for
// it, its BIOS serial number is the machine's and the last known
// configuration's) is mounted at that path in step 4 and reported as
// "mounted; registration not checked"; nothing is stamped, registered or
// written to fstab. Any other device is unmounted from its staging path
// again and refused, as are renamed ones (their path needs the library).
//
// The manager is a type-1 LumoraLinuxStorageManager over the given
// directories.
#ifndef PBBA_LINUX_ACTIVATION_H_
#define PBBA_LINUX_ACTIVATION_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pbba/export.h>
#include <pbba/manager/BlkDevInfo.h>

namespace pbba {

enum class ActivationOutcome {
  kRemounted,         // valid stamp: mounted at its path, fstab right, nothing else
  kStampedAgain,      // stamp of another appliance or library, or unreadable:
                      // kept its data, stamped again (a DataPath device also
                      // registered again)
  kRenamed,           // valid stamp under another name: mounted at its stamped
                      // path, not registered or stamped again
  kRefused,           // the recognition flow failed or would format: see reason
  kMissing,           // an fstab line of the layout whose mount path nothing took
  kRetired,           // carries the retired mark: left alone
  kCopy,              // carries the stamp of another device here (copyOf): unmounted
  kMountedUnchecked,  // the media configuration could not be reached: its stamp
                      // validated against what the machine holds, mounted at
                      // its path, nothing registered or stamped
};

// "remounted", "stamped again", "renamed", "refused", "missing", "retired",
// "copy", "mounted; registration not checked".
PBBA_EXPORT const char* ActivationOutcomeName(ActivationOutcome outcome);

struct ActivatedDevice {
  // The device as discovered (/dev/sdc, /dev/mapper/mpatha), or the device
  // of a missing fstab line.
  std::string device;
  // The name it was handed to the flow under.
  std::string name;
  BlkDevType role = BLKDEV_TYPE_INVALID;
  ActivationOutcome outcome = ActivationOutcome::kRefused;
  // Where it is mounted now (missing: the mount path of the fstab line).
  std::string mountPath;
  // The Name field of its stamp ("" when none was read).
  std::string stampName;
  // Why, for refused, renamed, missing, retired and copied devices.
  std::string reason;
  // A copy: the device it is a copy of. Refused as one of several that
  // cannot be told apart: one of the others.
  std::string copyOf;
  // A copy or one of several: the device's names (its node and its
  // persistent name), so a person can find it.
  std::vector<std::string> names;
};

struct ActivationOptions {
  std::string currentDir, lastKnownDir, deltaDir, errorDir;
  // Initialize's instance and node name.
  std::string instance, nodeName;
  // Seconds to wait for expected devices; negative: registry "Ferrand" /
  // "sLumoraActivationWaitSeconds" (default 5).
  int waitSeconds = -1;
  // Only these devices (as discovery would name them); empty: every disk
  // and volume discovery finds.
  std::vector<std::string> devices;
  // Devices worked on at once (steps 3 and 4); below 1 counts as 1.
  int jobs = 1;
  // A device event (pbba activate --device, the unit pbba-activate@.service):
  // no wait for late devices and no report of the layout's fstab lines; only
  // the named devices, each brought back only when its stamp validates for
  // this appliance as it stands (remounted, renamed). A device that would be
  // stamped again, holds no stamp or is refused is left as it was found
  // (its staging mount undone) and reported refused, for a person to decide.
  bool event = false;
  // The file whose flock(2) serialises activations on this machine, held
  // for the whole run: boot sweep and events never work on a device at the
  // same time. Empty: "/run/pbba-activate.lock".
  std::string lockPath;
  // The record of the devices left for a person (refused, copies, several
  // carrying one stamp) that pbba status shows, replaced under the lock for
  // the devices this run looked at. Empty: "/run/pbba/waiting.json".
  std::string waitingPath;
  // Called for each device as soon as it is done, one call at a time, from
  // the thread that worked on it: in the order devices finish, which with
  // jobs > 1 need not be the report's. With one job, in the report's order:
  // each device as it joins the report, once the devices before it there
  // are done.
  std::function<void(const ActivatedDevice&)> onDevice;
};

struct PBBA_EXPORT ActivationReport {
  std::vector<ActivatedDevice> devices;
  // The six delta lists of this boot by file name ("missing_disks" ...),
  // entries as the delta files hold them.
  std::map<std::string, std::vector<std::string>> delta;
  // "live:last known" when the BIOS serial numbers differ, else "".
  std::string biosSerialMismatch;
  // The BIOS serial number differs from the last known configuration's (the
  // appliance's head was replaced): what it was, what it is, and how many
  // devices were stamped again for this machine in this run (outcome
  // "stamped again"). Absent when the serial is unchanged or there is no
  // last known configuration to compare with.
  struct BiosSerialChange {
    std::string from, to;
    int stampedForThisMachine = 0;
  };
  std::optional<BiosSerialChange> biosSerialChange;
  // Expected devices still absent when the wait ended, and how long it was.
  std::vector<std::string> lateDevices;
  int waitedSeconds = 0;
  // False when the media configuration could not be reached: the devices
  // were mounted on what the machine holds, their registrations unchecked
  // (the next activation checks them), and why.
  bool registrationsChecked = true;
  std::string mediaUnreachable;
  // True when a device was refused, is missing or is a copy: a person has
  // to look.
  bool NeedsAttention() const;
};

// Registry "Ferrand" / "sLumoraActivationWaitSeconds": a decimal number of
// seconds (0 to 3600), else 5.
PBBA_EXPORT int ConfiguredActivationWaitSeconds();

// Runs the activation described above. Throws ZnException when the manager
// cannot be initialised.
PBBA_EXPORT ActivationReport Activate(const ActivationOptions& options);

}  // namespace pbba

#endif  // PBBA_LINUX_ACTIVATION_H_
