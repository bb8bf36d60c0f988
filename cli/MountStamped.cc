// pbba mount-stamped: recognise a device stamped earlier and, when its
// stamp validates against this appliance, mount it at the proper path of
// its stamp's role.
#include <iostream>
#include <string>
#include <vector>

#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/Retire.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/DeviceNodes.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"
#include "cli/StampView.h"

using nlohmann::json;

namespace pbba::cli {

int RunMountStamped(const GlobalOptions& g, const std::string& device) {
  return Guarded(g, [&]() -> int {
    if (const std::string problem = BlockDeviceProblem(device); !problem.empty()) {
      return Fail(g, problem);
    }
    LogEcho echo(g.verbose, &std::cerr);
    ProgressPrinter progress(g);
    Session s(g, STORAGE_TYPE_LUMORA_LINUX);
    s.mgr.Initialize(g.instance, g.nodeName, s.dirs.errors);
    std::string mountedBefore, fsBefore;
    const bool wasMounted = s.mgr.IsBlkDevMounted(device, mountedBefore, fsBefore);
    // Staged and its stamp checked as recognition does it; nothing is
    // formatted or registered here.
    const pbba::ProvisioningPlan plan =
        s.mgr.PlanProvisioning(device, BLKDEV_TYPE_DATAPATH, &progress);
    if (!plan.staged) {
      return Fail(g, device + " could not be staged: it does not mount with " + plan.fileSystem +
                         " (" + plan.stageReason + "); see pbba plan");
    }
    const std::string& staging = plan.stagingMountPath;
    BlkDevInfo info;
    s.mgr.ReadBlkDevInfo(device, staging, info);
    // A refusal leaves the device as it found it: the staging mount made
    // here goes again, a mount that was there before stays.
    auto refuse = [&](const std::string& why) {
      std::string left = " (" + device + " is left unmounted)";
      if (wasMounted) {
        left = " (" + device + " is left mounted at " + staging + ")";
      } else if (s.mgr.CheckAndUnMountBlkDev(device) != 0) {
        left = " (" + device + " is left staged at " + staging + ": it could not be unmounted)";
      }
      return Fail(g, why + left, {{"stamp", StampJson(info)}});
    };
    const BlkDevType role = info.getBlkDevType();
    if (role != BLKDEV_TYPE_DDB && role != BLKDEV_TYPE_DATAPATH) {
      return refuse(device + " carries no stamp with a valid role; not mounting it");
    }
    // The library mounts the device the stamp names; a stamp that names
    // another device (renamed since, or copied) must not move that one.
    if (info.getBlkDevName() != device) {
      return refuse("the stamp on " + device + " names " + info.getBlkDevName() +
                    "; not mounting another device");
    }
    std::string retiredAt;
    if (ReadRetiredMark(staging, &retiredAt)) {
      return refuse(device + " was retired " + retiredAt +
                    "; only pbba provision --wipe takes it again");
    }
    // Never a second device on one mount path: what is mounted there now
    // (a copy carrying the same stamp, or anything else) stays alone.
    const std::string target = role == BLKDEV_TYPE_DDB ? s.mgr.GetDDBMountPathName(device)
                                                       : s.mgr.GetDataPathMountPathName(device);
    const ApplianceState now = ApplianceState::Read(ApplianceStateOptions());
    for (const ZnMntInfo& m : now.mounts()) {
      const std::string& other = m.GetBackingDevice();
      if (m.GetMountPoint() != target || other == device || SameBlockDevice(other, device)) {
        continue;
      }
      BlkDevInfo there;
      const bool sameStamp = s.mgr.ReadBlkDevInfo(other, target, there) == 0 &&
                             there.getBlkDevName() == info.getBlkDevName() &&
                             there.getMountPath() == info.getMountPath();
      return refuse(target + " is in use by " + other +
                    (sameStamp ? ", which carries the same stamp: one of the two is a copy of "
                                 "the other; not mounting a second device there"
                               : "; not mounting a second device there"));
    }
    // Only a stamp of this appliance (serial number, disk library and its
    // id, the device's registration, media server, host id) is mounted and
    // entered in /etc/fstab.
    if (plan.stamp != pbba::StampState::kValid) {
      return refuse("the stamp on " + device + " does not validate against this appliance: " +
                    plan.stampReason + "; not mounting it");
    }
    const bool valid = true;
    std::vector<std::string> why;
    int rc = s.mgr.MountPBBABlkDev(info, false);
    if (rc != 0) return Fail(g, "MountPBBABlkDev returned " + std::to_string(rc));
    std::string at, fsType;
    s.mgr.IsBlkDevMounted(device, at, fsType);
    if (g.json) {
      PrintJson({{"ok", true},
                 {"device", device},
                 {"role", RoleName(role)},
                 {"valid", valid},
                 {"why", why},
                 {"mount_path", at},
                 {"stamp", StampJson(info)}});
    } else {
      std::cout << Visible(device) << " (" << RoleName(role) << ") mounted at " << Visible(at)
                << "\n";
      std::cout << "Stamp " << (valid ? "is valid for this appliance" : "does not validate")
                << "\n";
      for (const auto& w : why) std::cout << "  " << Visible(w) << "\n";
    }
    return kExitOk;
  });
}

}  // namespace pbba::cli
