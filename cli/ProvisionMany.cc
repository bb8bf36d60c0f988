#include "cli/ProvisionMany.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/discovery/StorageExplorer.h>
#include <pbba/manager/StorageManager.h>
#include <pbba/platform/Processors.h>

#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"
#include "platform/Parallel.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pbba::cli {

namespace {

// The delta's list of new disks or volumes (one device path a line).
std::vector<std::string> DeltaList(const std::string& dir, const char* name) {
  std::vector<std::string> out;
  std::ifstream in(fs::path(dir) / name);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// Member disks of every multipath volume of the snapshot: a volume's
// directory links to each member disk's.
std::set<std::string> VolumeMembers(const std::string& current) {
  std::set<std::string> members;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(current, ec)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    if (ReadValue(entry.path().string(), PATH_NAME).empty()) continue;
    for (const auto& link : fs::directory_iterator(entry.path(), ec)) {
      if (!link.is_symlink()) continue;
      const std::string member = ReadValue(fs::canonical(link.path(), ec).string(), DEVICE_PATH);
      if (!member.empty()) members.insert(member);
    }
  }
  return members;
}

// The "MAJOR:MINOR" of a block device node; "" when it is none.
std::string DeviceNumber(const std::string& node) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "";
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// The whole disk a block device belongs to, as "MAJOR:MINOR": its own
// number, or its parent's for a partition.
std::string WholeDiskNumber(const std::string& number) {
  const fs::path sys = fs::path("/sys/dev/block") / number;
  std::error_code ec;
  if (!fs::exists(sys / "partition", ec)) return number;
  std::ifstream in(fs::canonical(sys, ec).parent_path() / "dev");
  std::string parent;
  in >> parent;
  return parent.empty() ? number : parent;
}

// Whether the device or a partition of it is the source of a mount, by
// device number (a name prefix would take /dev/sda1 for /dev/sdaa's too).
bool HoldsMount(const std::string& device) {
  const std::string number = DeviceNumber(device);
  if (number.empty()) return false;
  std::ifstream in("/proc/self/mounts");
  std::string source, rest;
  while (in >> source && std::getline(in, rest)) {
    if (source.compare(0, 5, "/dev/") != 0) continue;
    const std::string n = DeviceNumber(source);
    if (!n.empty() && (n == number || WholeDiskNumber(n) == number)) return true;
  }
  return false;
}

// One line of output at a time from the devices' threads.
class Lines {
 public:
  // out nullptr (-q): nothing is printed.
  explicit Lines(std::ostream* out) : out_(out) {}
  void Print(const std::string& line) {
    if (out_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    *out_ << line << std::endl;
  }

 private:
  std::ostream* out_;
  std::mutex mutex_;
};

// The progress of one device: its step lines as they happen, named by the
// device, and kept for its report.
class DeviceProgress : public ProgressPrinter {
 public:
  DeviceProgress(const std::string& device, Lines* lines, bool everyStep)
      : ProgressPrinter(nullptr, everyStep), device_(device), lines_(lines) {}

 protected:
  void Show(const std::string& line) override { lines_->Print(device_ + ": " + line); }

 private:
  std::string device_;
  Lines* lines_;
};

// What one device's provisioning reports: the document `pbba --json
// provision DEVICE` prints, and its exit status.
struct DeviceResult {
  json report = json::object();
  int status = kExitFailed;
};

// Provisions one device with a manager of its own that shares the run's
// discovery. Never throws: a failure is the device's report.
DeviceResult ProvisionOne(const GlobalOptions& g, const ManyOptions& m, const ManyDevice& md,
                          Session& session, Lines* lines) {
  DeviceResult r;
  DeviceOptions d;
  d.device = md.device;
  d.role = md.role;
  d.yes = m.yes;
  d.wipe = m.wipe;
  try {
    LumoraLinuxStorageManager mgr(session.mgr, session.dirs.errors);
    mgr.Initialize(g.instance, g.nodeName, session.dirs.errors);
    DeviceProgress progress(d.device, lines, g.verbosity > 0);
    Plan p = MakePlan(mgr, d, &progress);
    if (!p.formatRefused && (p.format || !p.mountedElsewhere.empty())) {
      // Nobody is asked: many devices at once need --yes (or --wipe).
      std::string why;
      if (ConfirmConsent(p, d, /*terminal=*/false, &why) != Consent::kGranted) {
        r.report = p.ToJson();
        r.report["ok"] = false;
        r.report["message"] = why;
        return r;
      }
    }
    mgr.ExecutePlan(p.source, &progress);
    std::string at, fsType;
    mgr.IsBlkDevMounted(d.device, at, fsType);
    r.report = {{"ok", true},
                {"plan", p.ToJson()},
                {"steps", progress.StepsJson()},
                {"mount_path", at},
                {"file_system", fsType}};
    r.status = kExitOk;
  } catch (const ZnException& e) {
    r.report = ErrorReportJson(e.getFunction(), ErrorReportOf(e), e.getMessage());
  } catch (const std::bad_alloc&) {
    r.report = {{"ok", false}, {"message", "out of memory"}};
  } catch (const std::exception& e) {
    r.report = {{"ok", false}, {"message", e.what()}};
  }
  return r;
}

// What went wrong, in one line, from a device's failure report.
std::string FailureText(const json& r) {
  if (r.contains("message") && r["message"].is_string()) return r["message"];
  if (r.contains("errors") && r["errors"].is_array() && !r["errors"].empty()) {
    const json& e = r["errors"].back();
    std::string text = e.value("description", std::string());
    const std::string reason = e.value("reason", std::string());
    if (!reason.empty()) text += ": " + reason;
    return text;
  }
  return "failed";
}

bool Flag(const json& r, const char* key) {
  return r.contains("plan") && r["plan"].value(key, false);
}

}  // namespace

std::vector<ManyDevice> ProvisioningOrder(const ManyOptions& m) {
  std::vector<ManyDevice> order;
  std::set<std::string> seen;
  auto add = [&](const std::string& device, const std::string& role) {
    if (seen.insert(device).second) order.push_back({device, role});
  };
  for (const auto& d : m.ddb) add(d, "ddb");
  for (const auto& d : m.devices) add(d, m.role);
  // A stable order within each role: the DDB devices stay first.
  std::stable_partition(order.begin(), order.end(),
                        [](const ManyDevice& d) { return d.role == "ddb"; });
  return order;
}

std::vector<std::string> NewDevicesOfDelta(const GlobalOptions& g,
                                           std::vector<std::string>* skipped) {
  const std::set<std::string> members = VolumeMembers(g.currentDir);
  std::vector<std::string> out;
  for (const char* list : {sNewDisks.c_str(), sNewVolumes.c_str()}) {
    for (std::string device : DeltaList(g.deltaDir, list)) {
      if (device.find('/') == std::string::npos) device = "/dev/mapper/" + device;
      if (members.count(device) != 0) {
        skipped->push_back(device + ": a member of a multipath volume");
      } else if (HoldsMount(device)) {
        skipped->push_back(device + ": holds a mounted file system");
      } else {
        out.push_back(device);
      }
    }
  }
  return out;
}

int DefaultJobs() { return UsableProcessors(); }

int RunProvisionMany(const GlobalOptions& g, const ManyOptions& given) {
  ManyOptions m = given;
  std::vector<std::string> skipped;
  if (m.allNew) {
    for (const auto& d : NewDevicesOfDelta(g, &skipped)) m.devices.push_back(d);
  }
  const std::vector<ManyDevice> devices = ProvisioningOrder(m);
  if (devices.empty()) {
    return Fail(g, "no device to provision" +
                       std::string(m.allNew ? " (the delta lists no new disk or volume that "
                                              "may be provisioned; run pbba discover first)"
                                            : ""));
  }
  for (const ManyDevice& d : devices) {
    if (const std::string problem = BlockDeviceProblem(d.device); !problem.empty()) {
      return Fail(g, problem + " (nothing was provisioned)");
    }
  }
  for (const ManyDevice& d : devices) {
    if (d.role == "datapath") {
      if (const std::string problem = UnregisteredNode(g); !problem.empty())
        return Fail(g, problem);
      break;
    }
  }
  const int jobs = std::max(1, m.jobs > 0 ? m.jobs : DefaultJobs());
  std::ostream* progress = ProgressStream(g);
  if (progress != nullptr) {
    *progress << "Provisioning " << devices.size() << " device" << (devices.size() == 1 ? "" : "s")
              << ", at most " << jobs << " at a time" << std::endl;
    for (const auto& s : skipped) *progress << "  skipped " << Visible(s) << std::endl;
  }

  Lines lines(progress);
  std::vector<json> results(devices.size());
  std::vector<int> statuses(devices.size(), kExitFailed);
  // One discovery for the run; every device's manager shares it.
  Session session(g, STORAGE_TYPE_LUMORA_LINUX);
  session.mgr.Initialize(g.instance, g.nodeName, session.dirs.errors);
  auto run = [&](size_t i) {
    DeviceResult r = ProvisionOne(g, m, devices[i], session, &lines);
    results[i] = std::move(r.report);
    statuses[i] = r.status;
    lines.Print(devices[i].device + ": " +
                (statuses[i] == 0 ? "provisioned" : "FAILED: " + Visible(FailureText(results[i]))));
  };
  // The DDB devices are finished before the first DataPath device starts:
  // a new disk library is created with a DDB device's mount path. The
  // DataPath devices then all run at once: their registrations are one
  // exclusive media write each, so the first creates the library and the
  // others find it.
  std::vector<size_t> ddb, dataPath;
  for (size_t i = 0; i < devices.size(); ++i) {
    (devices[i].role == "ddb" ? ddb : dataPath).push_back(i);
  }
  detail::ForEachInParallel(ddb.size(), jobs, [&](size_t k) { run(ddb[k]); });
  detail::ForEachInParallel(dataPath.size(), jobs, [&](size_t k) { run(dataPath[k]); });

  std::vector<std::string> failed;
  for (size_t i = 0; i < devices.size(); ++i) {
    if (statuses[i] != 0) failed.push_back(devices[i].device);
  }
  const int status = failed.empty()                    ? kExitOk
                     : failed.size() == devices.size() ? kExitFailed
                                                       : kExitSomeFailed;
  if (g.json) {
    json list = json::array();
    for (size_t i = 0; i < devices.size(); ++i) {
      list.push_back({{"device", devices[i].device},
                      {"role", devices[i].role},
                      {"ok", statuses[i] == 0},
                      {"exit_status", statuses[i]},
                      {"report", results[i]}});
    }
    PrintJson({{"ok", failed.empty()},
               {"jobs", jobs},
               {"devices", list},
               {"failed", failed},
               {"skipped", skipped}});
    return status;
  }
  std::cout << "\n";
  Table t({"DEVICE", "ROLE", "RESULT", "MOUNTED AT", "FORMATTED", "REGISTERED", "STAMPED"});
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& r = results[i];
    if (statuses[i] != 0) {
      t.AddRow({devices[i].device, devices[i].role, "failed"});
      continue;
    }
    t.AddRow({devices[i].device, devices[i].role, "provisioned", r.value("mount_path", ""),
              YesNo(Flag(r, "format")), devices[i].role == "ddb" ? "-" : YesNo(Flag(r, "register")),
              YesNo(Flag(r, "write_stamp"))});
  }
  t.Print(std::cout);
  if (!failed.empty()) {
    std::cerr << "\n";
    for (size_t i = 0; i < devices.size(); ++i) {
      if (statuses[i] == 0) continue;
      std::cerr << "pbba: " << Visible(devices[i].device) << ": "
                << Visible(FailureText(results[i])) << "\n";
    }
    std::cerr << "pbba: " << failed.size() << " of " << devices.size() << " devices failed"
              << (failed.size() < devices.size() ? "; the others are provisioned\n" : "\n");
  }
  return status;
}

}  // namespace pbba::cli
