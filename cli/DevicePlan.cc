/*
 * Turns the storage manager's provisioning decision for one device into a view that can be
 * printed, written as JSON and agreed to. MakePlan asks the manager for the plan, has ViewOf
 * translate it, then adds what ViewOf cannot know: current mounts, a retired mark, identity and
 * the disk library. Print, ToJson and the consent functions only read the finished Plan. The
 * decision is held twice, in the Plan's own flags and in its source member, so a later change to
 * the outcome has to be made in both. Confirm is the gate before the work: ConfirmConsent decides
 * from the options, and ConfirmQuestion words what is left to ask.
 */
#include "cli/DevicePlan.h"

#include <unistd.h>

#include <iostream>
#include <list>
#include <string>

#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/Retire.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>

#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

// A device that could not be read is not blank, and neither is one whose probe was ambivalent.
// Both therefore fall on the careful side in ViewOf, where not being blank can make a format need
// --wipe.
bool IsBlank(const BlockDevContent& c) {
  return c.readable && c.type.empty() && c.usage.empty() && !c.hasPartitionTable && !c.ambivalent;
}

std::string Describe(const BlockDevContent& c) {
  return DescribeBlockDevContent(c, ContentWording::kUser);
}

json ContentJson(const BlockDevContent& c) {
  return {{"readable", c.readable}, {"type", c.type},   {"label", c.label},
          {"uuid", c.uuid},         {"usage", c.usage}, {"partition_table", c.partitionTableType},
          {"error", c.error}};
}

// Size falls back to the textual id.size only when the byte count is 0, and the stable name is
// given only when id.stable is set; stable_name_note is passed on in either case.
json IdentityJson(const pbba::DeviceIdentity& id) {
  // What is not known is empty (0 for the size), never null.
  return {{"discovered_as", id.discoveredAs},
          {"multipath", id.volume},
          {"size_bytes", id.sizeBytes},
          {"size", id.sizeBytes != 0 ? HumanSize(id.sizeBytes) : id.size},
          {"vendor", id.vendor},
          {"model", id.model},
          {"serial", id.serial},
          {"stable_name", id.stable ? id.stableName : ""},
          {"stable_name_note", id.stableNote}};
}

namespace {

// A THIS RUN cell: "yes", or "no" and, for a step the device had done
// already, "already done" (the device's state is not "no").
std::string Will(bool runs, bool doneAlready) {
  // A step that runs is "yes" even if doneAlready is set, so a valid stamp shows as "already done"
  // only when the step is left out.
  return runs ? "yes" : doneAlready ? "no, already done" : "no";
}

}  // namespace

// Builds one phrase from the probe result plus the current use, for instance "<content>, mounted
// at /data, on a disk that carries a system mount". Print, the refusals and the question share it,
// so they describe the device in the same words.
std::string Plan::Holds() const {
  std::string text = Describe(content);
  if (!mountedAt.empty()) text += ", mounted at " + mountedAt;
  if (systemMount) text += ", on a disk that carries a system mount";
  return text;
}

// The register value is tied to the role as well as to addToLibrary, so a DDB device reports false
// whatever the flag holds.
json Plan::ToJson() const {
  json j = {{"device", device},
            {"role", role},
            {"file_system", fileSystem},
            {"staged", staged},
            {"staging_mount_path", stagedAt},
            {"stamp", stamp},
            {"why", why},
            {"format", format},
            {"register", role == "datapath" && addToLibrary},
            {"write_stamp", dumpBlkDevInfo},
            {"holds", ContentJson(content)},
            {"mounted_at", mountedAt},
            {"mounted_elsewhere", mountedElsewhere},
            {"mount_path", properPath},
            {"system_mount", systemMount},
            {"format_refused", formatRefused},
            {"needs_wipe", needsWipe},
            {"retired", retiredAt},
            {"identity", IdentityJson(identity)},
            {"refusal", refusal}};
  // A DDB device has no disk library of its own: its fields are empty.
  const bool dataPath = role == "datapath";
  j["ddb_mount_path"] = dataPath ? ddbMountPath : "";
  // libraryState has three outcomes: below 0 gives "unknown", 1 gives "yes", and 0 gives "no". The
  // role is tested first because a DDB plan from MakePlan keeps the default -1, which would
  // otherwise read as "unknown".
  j["disk_library"] = {{"name", dataPath ? library : ""},
                       {"exists", !dataPath           ? ""
                                  : libraryState < 0  ? "unknown"
                                  : libraryState == 1 ? "yes"
                                                      : "no"}};
  return j;
}

// Writes one table row per provisioning step, in the order staging, format, mount, fstab,
// register, stamp, then free lines on the disk. A refused format turns the rows after it into
// "no", since provisioning stops there. Text that goes out directly passes through Visible first.
void Plan::Print(std::ostream& out) const {
  out << "Device " << Visible(device) << ", role " << role << ", file system "
      << Visible(fileSystem) << "\n";
  // What the plan found (staging), then what the run will do; a step it
  // leaves out because the device has it already says so.
  Table t({"STEP", "THIS RUN", "WHY"});
  const std::string stageWhy = source.stageReason;
  // A device that did not stage is told apart by source.blank: a blank one is merely new, while
  // anything else failed to mount.
  t.AddRow({"staging", staged ? "done" : source.blank ? "new device" : "did not mount", stageWhy});
  std::string formatWhy = formatRefused ? "refused: " + refusal : source.formatReason;
  if (needsWipe) formatWhy += "; it holds data, so provision needs --wipe";
  t.AddRow({"format",
            formatRefused ? "refused"
            : format      ? "yes"
            : staged      ? "no, data kept"
                          : "no",
            formatWhy});
  if (formatRefused) {
    t.AddRow({"mount", "no", "provisioning stops at the refused format"});
    t.AddRow({"fstab", "no", "provisioning stops at the refused format"});
  } else {
    t.AddRow({"mount", "yes",
              "at its proper path" + std::string(staged ? " (moved from the staging mount)" : "")});
    t.AddRow({"fstab", "yes", "the entry is added or brought up to date"});
  }
  // This reason is shared by the register and stamp rows. Any stamp word other than "valid" or
  // "invalid" ends in the last text.
  std::string stampWhy = stamp == "valid"     ? "a valid stamp of this appliance is on it"
                         : stamp == "invalid" ? "its stamp does not belong to this appliance"
                                              : "it carries no readable stamp";
  if (role == "datapath") {
    std::string regWhy = stampWhy;
    // The library is mentioned only when registration will run. The order of the tests matters: a
    // negative state must be caught before the DDB path is looked at, because only a library known
    // to be absent would be created.
    if (addToLibrary) {
      if (libraryState == 1) {
        regWhy += "; disk library " + library + " exists";
      } else if (libraryState < 0) {
        regWhy += "; the media configuration cannot be read, so registration will fail";
      } else if (ddbMountPath.empty()) {
        regWhy += "; disk library " + library +
                  " does not exist and no DDB device is mounted to create it with, so "
                  "registration will fail";
      } else {
        regWhy += "; disk library " + library + " will be created with the DDB at " + ddbMountPath;
      }
    }
    t.AddRow({"register", formatRefused ? "no" : Will(addToLibrary, stamp == "valid"),
              formatRefused ? "provisioning stops at the refused format" : regWhy});
  } else {
    t.AddRow({"register", "no", "DDB devices are not registered"});
  }
  if (formatRefused) {
    t.AddRow({"stamp", "no", "provisioning stops at the refused format"});
  } else {
    t.AddRow({"stamp", Will(dumpBlkDevInfo, stamp == "valid"), stampWhy});
  }
  t.Print(out);
  if (!identity.device.empty()) out << "Disk: " << Visible(identity.Describe()) << "\n";
  out << "Holds now: " << Visible(Holds()) << "\n";
  if (!why.empty()) {
    out << "Details:\n";
    for (const auto& w : why) out << "  " << Visible(w) << "\n";
  }
  // At most one of these three endings is printed. A mount elsewhere comes first because it is
  // what the user has to agree to; stagingUndone is tested before staged, since staged stays true
  // after the mount is undone and would otherwise claim it is still there.
  if (!mountedElsewhere.empty()) {
    out << "In use: mounted at " << Visible(mountedElsewhere)
        << "; provisioning unmounts it there and mounts it at " << Visible(properPath)
        << " (provision asks first, or needs --take-over)\n";
  } else if (stagingUndone) {
    out << "Staging mount undone: " << Visible(stagedAt) << " was unmounted again\n";
  } else if (staged) {
    out << "Staging mount left in place: " << Visible(stagedAt) << "\n";
  }
}

Plan ViewOf(const pbba::ProvisioningPlan& plan, const std::string& role,
            const BlockDevContent& content, bool stampDirectory) {
  Plan p;
  p.source = plan;
  p.device = plan.device;
  p.role = role;
  p.fileSystem = plan.fileSystem;
  p.format = plan.format;
  p.addToLibrary = plan.addToLibrary;
  p.dumpBlkDevInfo = plan.dumpBlkDevInfo;
  p.staged = plan.staged;
  if (p.staged) {
    p.stagedAt = plan.stagingMountPath;
    p.stagedFs = plan.fileSystem;
  }
  switch (plan.stamp) {
    case pbba::StampState::kValid:
      p.stamp = "valid";
      break;
    case pbba::StampState::kInvalid:
      // The manager reports kInvalid also for a file system without a stamp directory. Showing
      // that as "none" keeps "invalid" for a stamp that is really there.
      p.stamp = stampDirectory ? "invalid" : "none";
      break;
    case pbba::StampState::kNotRead:
    case pbba::StampState::kUnreadable:
      p.stamp = "none";
      break;
  }
  p.why.push_back(plan.stageReason);
  if (plan.stamp == pbba::StampState::kInvalid || plan.stamp == pbba::StampState::kUnreadable) {
    // A file system without a stamp directory was never stamped at all.
    p.why.push_back(plan.stamp == pbba::StampState::kInvalid && !stampDirectory
                        ? "it carries no stamp"
                        : plan.stampReason);
  }
  // Uses the plan's own probe and not the content argument, so the line appears only when planning
  // itself looked at the device.
  if (plan.probed) p.why.push_back("holds " + Describe(plan.content));
  p.content = content;
  p.formatRefused = !plan.refusal.empty();
  if (p.formatRefused) {
    // plan.refusal is a phrase without a subject, such as "was retired ...", so the device path or
    // "it" is put in front. MakePlan words its own refusal the same way.
    p.refusal = plan.device + " " + plan.refusal;
    p.why.push_back("will not be formatted: it " + plan.refusal);
  }
  p.ddbMountPath = plan.ddbMountPath;
  // Our own file system that did not stage is the library's refusal; what
  // else is not blank belongs to someone else.
  p.needsWipe = p.format && !p.formatRefused && !IsBlank(content) &&
                !(content.type == plan.fileSystem && !content.hasPartitionTable);
  return p;
}

// Produces the full plan. Planning may leave the device mounted at a staging path, and the retired
// mark and stamp directory are read from that mount, so it has to be still in place here. The
// order counts: ViewOf sets the defaults, the mount paths are settled next, and the retired check
// then overrides format and needsWipe.
Plan MakePlan(LumoraLinuxStorageManager& mgr, const DeviceOptions& d, ProgressPrinter* progress) {
  pbba::ProvisioningPlan plan = mgr.PlanProvisioning(d.device, RoleType(d.role), progress);
  // A DDB device provisioned by an earlier pbba process is where it mounted
  // it; the disk library of a first DataPath device is created with it.
  ApplianceStateOptions read;
  read.manager = &mgr;
  const ApplianceState state = ApplianceState::Read(read);
  if (d.role == "datapath" && plan.ddbMountPath.empty()) plan.ddbMountPath = state.DDBMountPath();
  // The plan's probe is reused when it made one; otherwise the device is probed now, so that Holds
  // and needsWipe have something to go by in either case.
  const BlockDevContent content = plan.probed ? plan.content : mgr.ProbeBlkDevContent(d.device);
  Plan p = ViewOf(plan, d.role, content, plan.staged && HasStampDirectory(plan.stagingMountPath));
  if (!p.staged) {
    std::string mountedAt, mountedFs;
    if (mgr.IsBlkDevMounted(d.device, mountedAt, mountedFs)) p.mountedAt = mountedAt;
  }
  p.properPath =
      d.role == "ddb" ? mgr.GetDDBMountPathName(d.device) : mgr.GetDataPathMountPathName(d.device);
  const std::string current = p.staged ? p.stagedAt : p.mountedAt;
  // Compares the present mount with the two paths provisioning itself uses. A device at /data
  // whose proper and staging paths are different ones gets mountedElsewhere = "/data"; one that is
  // not mounted gives an empty current and stays empty.
  if (!current.empty() && current != p.properPath &&
      current != mgr.GetStagingMountPathName(d.device)) {
    p.mountedElsewhere = current;
  }
  if (p.staged && ReadRetiredMark(p.stagedAt, &p.retiredAt)) {
    // The mark found on a device still at its proper path means that its retirement stopped
    // halfway. That is refused outright, and --wipe does not change it; elsewhere the mark only
    // forces a format.
    if (p.stagedAt == p.properPath) {
      p.formatRefused = true;
      p.source.refusal = "was retired " + p.retiredAt +
                         ", but its retirement did not finish: run pbba retire " + p.properPath +
                         " again first";
      p.refusal = d.device + " " + p.source.refusal;
      p.why.push_back("will not be formatted: its retirement did not finish");
    } else {
      // Retired: nothing of its old self comes back; taking it again is a
      // new device, formatted, registered and stamped.
      p.format = p.source.format = true;
      p.addToLibrary = p.source.addToLibrary = d.role == "datapath";
      p.dumpBlkDevInfo = p.source.dumpBlkDevInfo = true;
      p.source.formatReason = "it was retired " + p.retiredAt + ": taking it again formats it";
      p.source.addToLibraryReason = p.source.dumpBlkDevInfoReason = "a retired device";
      // Must be set by hand: ViewOf sees our own file system type and would not ask for --wipe,
      // although the data are about to be erased.
      p.needsWipe = true;
      p.why.push_back("retired " + p.retiredAt + "; provision needs --wipe to take it again");
    }
  }
  p.identity = state.IdentityOf(d.device);
  std::string disk = d.device;
  p.systemMount = mgr.ContainsSystemMountPath(disk);
  if (d.role == "datapath") p.libraryState = DiskLibraryState(mgr, &p.library);
  return p;
}

namespace {

// The device as a prompt names it: its path, then who it is.
std::string Named(const Plan& p, const std::string& device) {
  if (p.identity.device.empty()) return device;  // nobody looked it up
  return device + " (" + p.identity.Describe() + ")";
}

// True also for --yes on a device that needs --wipe, so ConfirmConsent has to test needsWipe
// before it relies on this.
bool FormatConsented(const Plan& p, const DeviceOptions& d) { return !p.format || d.yes || d.wipe; }

bool TakeOverConsented(const Plan& p, const DeviceOptions& d) {
  return p.mountedElsewhere.empty() || d.takeOver;
}

}  // namespace

// Decides without reading or printing, with the terminal passed in as a flag. The --wipe test
// comes first and ignores the terminal: an xfs device to be formatted as ext4 with only --yes is
// refused even there. After that, format and take-over must both be consented; if one is not, a
// terminal leads to kAsk. *why is written only for kRefused.
Consent ConfirmConsent(const Plan& p, const DeviceOptions& d, bool terminal, std::string* why) {
  if (p.format && p.needsWipe) {
    if (!d.wipe) {
      if (!p.retiredAt.empty()) {
        *why = d.device + " was retired " + p.retiredAt +
               "; it is provisioned again only with --wipe, which formats it (its data are lost)";
        return Consent::kRefused;
      }
      *why = Named(p, d.device) + " holds " + p.Holds() + "; formatting it as " + p.fileSystem +
             " erases that, and --yes formats only blank devices: pass --wipe to format it";
      return Consent::kRefused;
    }
  }
  const bool format = FormatConsented(p, d);
  const bool takeOver = TakeOverConsented(p, d);
  if (format && takeOver) return Consent::kGranted;
  if (terminal) return Consent::kAsk;
  // A missing format consent is reported first. If the take-over also lacks consent, its message
  // appears only on a run where the format is already consented.
  if (!format) {
    *why = Named(p, d.device) + " would be formatted as " + p.fileSystem + " (it holds " +
           p.Holds() + "); standard input is not a terminal, so pass --yes to format";
  } else {
    *why = Named(p, d.device) + " is mounted at " + p.mountedElsewhere +
           ", a path of the user's; taking it over unmounts it there and mounts it at " +
           p.properPath + ". --yes does not cover that: pass --take-over to take it over";
  }
  return Consent::kRefused;
}

// Meant for a plan for which ConfirmConsent returned kAsk. One question covers both matters when
// neither is consented: the take-over is asked and the format is added as a warning, so a single
// yes agrees to both.
std::string ConfirmQuestion(const Plan& p, const DeviceOptions& d) {
  std::string q = Visible(Named(p, d.device));
  // The take-over is asked about unless it is consented and a format is
  // what remains to ask.
  if (!p.mountedElsewhere.empty() && (!TakeOverConsented(p, d) || !p.format)) {
    q += " is mounted at " + Visible(p.mountedElsewhere) + ".\nUnmount it there and mount it at " +
         Visible(p.properPath) + "?";
    if (!FormatConsented(p, d)) {
      q += " It is then formatted as " + Visible(p.fileSystem) + " (it holds " +
           Visible(p.Holds()) + "): everything on it is lost.";
    }
    return q + " Type yes: ";
  }
  return q + " holds " + Visible(p.Holds()) + ".\nFormat it as " + Visible(p.fileSystem) +
         "? Everything on it is lost. Type yes: ";
}

bool IsYes(const std::string& answer) {
  return answer == "yes" || answer == "y" || answer == "YES";
}

// End of input leaves answer empty, which IsYes rejects, so a closed terminal counts as a no. The
// question goes to standard error, which keeps standard output for results.
bool Confirm(const Plan& p, const DeviceOptions& d, std::string* why) {
  switch (ConfirmConsent(p, d, isatty(STDIN_FILENO) == 1, why)) {
    case Consent::kGranted:
      return true;
    case Consent::kRefused:
      return false;
    case Consent::kAsk:
      break;
  }
  std::cerr << ConfirmQuestion(p, d) << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  if (IsYes(answer)) return true;
  *why = "not confirmed; " + d.device +
         (TakeOverConsented(p, d) ? " was not formatted" : " was left where it is");
  return false;
}

}  // namespace pbba::cli
