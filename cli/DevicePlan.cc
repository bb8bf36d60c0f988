#include "cli/DevicePlan.h"

#include <pbba/manager/BlkDevInfo.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>
#include <unistd.h>

#include <iostream>
#include <list>
#include <string>

#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

// Where the DDB device is mounted now: the first mount directly under
// /DDBStorage/ in the live mount table; empty when none.
std::string FindDDBMountPath() {
  std::list<ZnMntInfo> mounts;
  ZnMntParser(sRunTimeMountPath).ParseMountPointInfo(mounts);
  for (const auto& m : mounts) {
    const std::string& mp = m.GetMountPoint();
    if (mp.size() > sDDBMountPathBaseDir.size() && mp.rfind(sDDBMountPathBaseDir, 0) == 0 &&
        mp.find('/', sDDBMountPathBaseDir.size()) == std::string::npos) {
      return mp;
    }
  }
  return "";
}

}  // namespace

std::string Describe(const BlockDevContent& c) {
  return DescribeBlockDevContent(c, ContentWording::kUser);
}

json ContentJson(const BlockDevContent& c) {
  return {{"readable", c.readable}, {"type", c.type},   {"label", c.label},
          {"uuid", c.uuid},         {"usage", c.usage}, {"partition_table", c.partitionTableType},
          {"error", c.error}};
}

std::string Plan::Holds() const {
  std::string text = Describe(content);
  if (!mountedAt.empty()) text += ", mounted at " + mountedAt;
  if (systemMount) text += ", on a disk that carries a system mount";
  return text;
}

json Plan::ToJson() const {
  json j = {
      {"device", device},
      {"role", role},
      {"file_system", fileSystem},
      {"staged", staged},
      {"staging_mount_path", staged ? json(stagedAt) : json(nullptr)},
      {"stamp", stamp},
      {"why", why},
      {"format", format},
      {"register", addToLibrary},
      {"write_stamp", dumpBlkDevInfo},
      {"holds", ContentJson(content)},
      {"mounted_at", mountedAt.empty() ? json(nullptr) : json(mountedAt)},
      {"mounted_elsewhere", mountedElsewhere.empty() ? json(nullptr) : json(mountedElsewhere)},
      {"mount_path", properPath},
      {"system_mount", systemMount},
      {"format_refused", formatRefused}};
  if (formatRefused) j["refusal"] = refusal;
  if (role == "datapath") {
    j["ddb_mount_path"] = ddbMountPath;
    j["disk_library"] = {{"name", library},
                         {"exists", libraryState < 0 ? json(nullptr) : json(libraryState == 1)}};
  }
  return j;
}

void Plan::Print(std::ostream& out) const {
  out << "Device " << device << ", role " << role << ", file system " << fileSystem << "\n";
  Table t({"STEP", "WILL RUN", "WHY"});
  std::string stageWhy =
      staged ? "mounted at " + stagedAt + " with " + stagedFs : "did not mount with " + fileSystem;
  t.AddRow({"staging", staged ? "done" : "failed", stageWhy});
  std::string formatWhy =
      format ? "not staged, so it is treated as a new device" : "its file system is kept";
  if (formatRefused) formatWhy = "refused: " + refusal;
  t.AddRow({"format", formatRefused ? "refused" : YesNo(format), formatWhy});
  if (formatRefused) {
    t.AddRow({"mount", "no", "provisioning stops at the refused format"});
    t.AddRow({"fstab", "no", "provisioning stops at the refused format"});
  } else {
    t.AddRow({"mount", "yes",
              "at its proper path" + std::string(staged ? " (moved from the staging mount)" : "")});
    t.AddRow({"fstab", "yes", "the entry is added or brought up to date"});
  }
  std::string stampWhy = stamp == "valid"     ? "a valid stamp of this appliance is on it"
                         : stamp == "invalid" ? "its stamp does not belong to this appliance"
                                              : "it carries no readable stamp";
  if (role == "datapath") {
    std::string regWhy = stampWhy;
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
    t.AddRow({"register", formatRefused ? "no" : YesNo(addToLibrary),
              formatRefused ? "provisioning stops at the refused format" : regWhy});
  } else {
    t.AddRow({"register", "no", "DDB devices are not registered"});
  }
  if (formatRefused) {
    t.AddRow({"stamp", "no", "provisioning stops at the refused format"});
  } else {
    t.AddRow({"stamp", YesNo(dumpBlkDevInfo), stampWhy});
  }
  t.Print(out);
  out << "Holds now: " << Holds() << "\n";
  if (!why.empty()) {
    out << "Details:\n";
    for (const auto& w : why) out << "  " << w << "\n";
  }
  if (!mountedElsewhere.empty()) {
    out << "In use: mounted at " << mountedElsewhere << "; provisioning unmounts it there and "
        << "mounts it at " << properPath << " (provision asks first, or needs --yes)\n";
  } else if (staged) {
    out << "Staging mount left in place: " << stagedAt << "\n";
  }
}

Plan MakePlan(CliStorageManager& mgr, ProgressSink& sink, const DeviceOptions& d,
              bool explainRefusal) {
  Plan p;
  p.device = d.device;
  p.role = d.role;
  p.fileSystem = mgr.GetFileSystem();
  sink.ClearReasons();
  try {
    mgr.CalculateBlkDevConfigParams(d.device, RoleType(d.role), p.format, p.addToLibrary,
                                    p.dumpBlkDevInfo);
  } catch (const ZnException& e) {
    ErrorReport report = ParseErrorRecord(e.getMessage());
    if (!explainRefusal || e.getFunction() != "StorageManager::CalculateBlkDevConfigParams" ||
        report.entries.empty() || report.entries.back().code != PBBA_FORMAT_BLKDEV_FAILED) {
      throw;
    }
    p.format = p.addToLibrary = p.dumpBlkDevInfo = true;
    p.formatRefused = true;
    p.refusal = report.entries.back().reason;
  }
  std::string at, fsType;
  p.staged = !p.format && mgr.IsBlkDevMounted(d.device, at, fsType);
  if (p.staged) {
    p.stagedAt = at;
    p.stagedFs = fsType;
  }
  p.stamp = p.format ? "none" : (p.dumpBlkDevInfo ? "invalid" : "valid");
  for (const auto& r : sink.reasons()) {
    // Keep the lines that explain; drop the bookkeeping ones.
    if (r.find("Succesfully") == 0 || r.find("Mounted BlkDev") == 0 ||
        r.find("is a valid PBBA Block Device") != std::string::npos) {
      continue;
    }
    p.why.push_back(r);
  }
  p.content = GetBlockDevProbe()->ProbeContent(d.device);
  if (!p.staged) {
    std::string mountedAt, mountedFs;
    if (mgr.IsBlkDevMounted(d.device, mountedAt, mountedFs)) p.mountedAt = mountedAt;
  }
  p.properPath =
      d.role == "ddb" ? mgr.GetDDBMountPathName(d.device) : mgr.GetDataPathMountPathName(d.device);
  const std::string current = p.staged ? p.stagedAt : p.mountedAt;
  if (!current.empty() && current != p.properPath &&
      current != mgr.GetStagingMountPathName(d.device)) {
    p.mountedElsewhere = current;
  }
  std::string disk = d.device;
  p.systemMount = mgr.ContainsSystemMountPath(disk);
  // A stamp that failed a check (its log line says which) or none at all.
  if (p.stamp == "invalid" && !HasStampDirectory(p.stagedAt)) p.stamp = "none";
  if (d.role == "datapath") {
    if (mgr.ddbMountPath().empty()) mgr.setDDBMountPath(FindDDBMountPath());
    p.ddbMountPath = mgr.ddbMountPath();
    p.libraryState = mgr.DiskLibraryState(&p.library);
  }
  return p;
}

bool Confirm(const Plan& p, const DeviceOptions& d, std::string* why) {
  if (d.yes) return true;
  if (!isatty(STDIN_FILENO)) {
    if (p.format) {
      *why = d.device + " would be formatted as " + p.fileSystem + " (it holds " + p.Holds() +
             "); standard input is not a terminal, so pass --yes to format";
    } else {
      *why = d.device + " is mounted at " + p.mountedElsewhere +
             " and would be unmounted there and mounted at " + p.properPath +
             "; standard input is not a terminal, so pass --yes to take it over";
    }
    return false;
  }
  if (p.format) {
    std::cerr << d.device << " holds " << p.Holds() << ".\n"
              << "Format it as " << p.fileSystem
              << "? Everything on it is lost. Type yes: " << std::flush;
  } else {
    std::cerr << d.device << " is mounted at " << p.mountedElsewhere << ".\n"
              << "Unmount it there and mount it at " << p.properPath
              << "? Type yes: " << std::flush;
  }
  std::string answer;
  std::getline(std::cin, answer);
  if (answer == "yes" || answer == "y" || answer == "YES") return true;
  *why = "not confirmed; " + d.device + (p.format ? " was not formatted" : " was left where it is");
  return false;
}

}  // namespace pbba::cli
