// pbba provision of many devices: the options in, pbba::ProvisionMany, its
// report out as a table or JSON. The consent to a format comes from the
// same rule as a single provision's (--yes for a blank device, --wipe for
// one that holds data); nobody is asked.
#include "cli/ProvisionMany.h"

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <pbba/linux/ProvisionMany.h>
#include <pbba/platform/Processors.h>

#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

// One line of output at a time from the devices' threads.
class Lines {
 public:
  // out nullptr (-q): nothing is printed.
  explicit Lines(std::ostream* out) : out_(out) {}
  // out_ is set once, in the constructor, so it can be tested without the lock. The lock is held
  // through the flush, so a line from one thread is out before the next one begins.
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
// device.
class DeviceProgress : public ProgressPrinter {
 public:
  // The base gets no stream, because Show below sends the lines to the Lines object that the
  // devices share. lines is borrowed and must outlive this object; RunProvisionMany declares it
  // before the map that owns these printers, so it is destroyed after them.
  DeviceProgress(const std::string& device, Lines* lines, bool everyStep)
      : ProgressPrinter(nullptr, everyStep), device_(device), lines_(lines) {}

 protected:
  void Show(const std::string& line) override { lines_->Print(device_ + ": " + line); }

 private:
  std::string device_;
  Lines* lines_;
};

ManyProvisioningOptions LibraryOptions(const GlobalOptions& g, const ManyOptions& m,
                                       const Directories& dirs) {
  ManyProvisioningOptions o;
  dirs.Fill(g, &o);
  o.ddb = m.ddb;
  o.devices = m.devices;
  o.role = RoleType(m.role);
  o.allNew = m.allNew;
  // These two come from g and not from dirs: the caller's dirs are a fresh scratch tree, in which
  // no earlier discovery has left a snapshot or a delta.
  o.discoveredSnapshotDir = g.currentDir;
  o.discoveredDeltaDir = g.deltaDir;
  // Zero and negative counts both take the default, while --jobs 3 stays 3.
  o.jobs = m.jobs > 0 ? m.jobs : DefaultJobs();
  return o;
}

// Restates the flags of the whole run as the options of a single provisioning, so that
// ConfirmConsent can judge each device by itself. The role is passed in rather than read from
// m.role, because a device listed in m.ddb can have a different one.
DeviceOptions ConsentOptions(const ManyOptions& m, const std::string& device, BlkDevType role) {
  DeviceOptions d;
  d.device = device;
  d.role = RoleName(role);
  d.yes = m.yes;
  d.wipe = m.wipe;
  d.takeOver = m.takeOver;
  return d;
}

// The plan as pbba shows it.
Plan View(const PlannedDevice& planned, BlkDevType role) {
  // ViewOf comes first because the retirement test at the end reads its formatRefused and edits
  // its list of reasons.
  Plan p = ViewOf(planned.plan, RoleName(role), planned.content, planned.stampDirectory);
  p.mountedAt = planned.mountedAt;
  p.properPath = planned.mountPath;
  p.mountedElsewhere = planned.mountedElsewhere;
  p.systemMount = planned.systemMount;
  p.library = planned.libraryName;
  p.libraryState = planned.libraryState;
  p.retiredAt = planned.retiredAt;
  if (!p.retiredAt.empty()) {
    if (p.formatRefused) {
      // Overwrites the last reason instead of adding one, so why must not be empty here: a refused
      // format has to come out of ViewOf with its reason.
      p.why.back() = "will not be formatted: its retirement did not finish";
    } else {
      // The device may be taken again, but only by --wipe, so the plan is marked that way even
      // where ViewOf did not ask for it.
      p.needsWipe = true;
      p.why.push_back("retired " + p.retiredAt + "; provision needs --wipe to take it again");
    }
  }
  return p;
}

// What one device's provisioning reports: the document `pbba --json
// provision DEVICE` prints.
json DeviceJson(const ProvisionedDevice& d) {
  // Replays the recorded events through a printer that has no stream, which rebuilds the steps and
  // the done flags from the report alone.
  ProgressPrinter steps(nullptr);
  for (const ProvisioningEvent& e : d.events) steps.OnEvent(e);
  const json plan = d.planned ? View(d.planning, d.role).ToJson() : json::object();
  // Stays null for a provisioned device; ProvisionJson takes anything but an object as success.
  json error;
  switch (d.outcome) {
    case ManyOutcome::kProvisioned:
      break;
    case ManyOutcome::kNotApproved:
      error = ErrorJson(d.message);
      break;
    case ManyOutcome::kFailed:
      // The plain message is the fallback. It is replaced when the stored exception is a
      // ZnException, and stands when there is none or it has another type. d.failure is tested
      // first because rethrowing a null exception_ptr is undefined.
      error = ErrorJson(d.message);
      try {
        if (d.failure) std::rethrow_exception(d.failure);
      } catch (const ZnException& e) {
        error = ErrorReportJson(e.getFunction(), ErrorReportOf(e), e.getMessage());
      } catch (...) {
      }
      break;
  }
  return ProvisionJson(plan, steps.StepsJson(), steps.done(), d.mountPath, d.fileSystem, error);
}

// What went wrong with a device that was not provisioned, in one line:
// the last entry of its error record as description and reason, or the
// message.
std::string FailureText(const ProvisionedDevice& d) {
  // Goes from the most exact source to the least. A last entry with the description "mount failed"
  // and the reason "busy" gives "mount failed: busy". A record that parsed but has no entries
  // falls through to d.message.
  if (d.outcome == ManyOutcome::kFailed && d.failure) {
    try {
      std::rethrow_exception(d.failure);
    } catch (const ZnException& e) {
      const ErrorReport report = ErrorReportOf(e);
      if (!report.parsed) return e.getMessage();
      if (!report.entries.empty()) {
        const ErrorEntry& last = report.entries.back();
        return last.reason.empty() ? last.description : last.description + ": " + last.reason;
      }
    } catch (...) {
    }
  }
  return d.message.empty() ? "failed" : d.message;
}

// Of three devices, no failure gives kExitOk, one or two give kExitSomeFailed and three give
// kExitFailed. Zero is tested first, so a report with no devices and no failures does not count as
// all failed.
int ExitStatus(const ManyProvisioningReport& r) {
  const size_t failed = r.NotProvisioned();
  return failed == 0 ? kExitOk : failed == r.devices.size() ? kExitFailed : kExitSomeFailed;
}

void PrintTable(const ManyProvisioningReport& r) {
  std::cout << "\n";
  Table t({"DEVICE", "ROLE", "RESULT", "MOUNTED AT", "FORMATTED", "REGISTERED", "STAMPED"});
  for (const ProvisionedDevice& d : r.devices) {
    const std::string role = RoleName(d.role);
    // A device that was not approved is listed as failed too. Passing false to the cells turns
    // "already" into "no", so the table claims no earlier state for a device that did not get
    // through.
    if (d.outcome != ManyOutcome::kProvisioned) {
      // What it got to before it failed.
      const ProvisioningDone done = ProvisioningDone::Of(d.events);
      t.AddRow({d.device, role, "failed", "-", FormattedCell(done.formatted, false),
                d.role == BLKDEV_TYPE_DDB ? "-" : DoneCell(done.registered, false),
                DoneCell(done.stamped, false)});
      continue;
    }
    const ProvisioningDone done = ProvisioningDone::Of(d.events);
    t.AddRow({d.device, role, "provisioned", d.mountPath, FormattedCell(done.formatted, true),
              d.role == BLKDEV_TYPE_DDB ? "-" : DoneCell(done.registered, true),
              DoneCell(done.stamped, true)});
  }
  t.Print(std::cout);
  // The reasons go to standard error, which leaves the table alone on standard output. With 2 of 5
  // failed, the closing line adds that the others are provisioned; with 5 of 5 it does not.
  const size_t failed = r.NotProvisioned();
  if (failed == 0) return;
  std::cerr << "\n";
  for (const ProvisionedDevice& d : r.devices) {
    if (d.outcome == ManyOutcome::kProvisioned) continue;
    std::cerr << "pbba: " << Visible(d.device) << ": " << Visible(FailureText(d)) << "\n";
  }
  std::cerr << "pbba: " << failed << " of " << r.devices.size() << " devices failed"
            << (failed < r.devices.size() ? "; the others are provisioned\n" : "\n");
}

}  // namespace

int DefaultJobs() { return UsableProcessors(); }

json ProvisionJson(const json& plan, const json& steps, const ProvisioningDone& done,
                   const std::string& mountPath, const std::string& fileSystem, const json& error) {
  // Starts from an error document even on success, so that a reader finds the same error fields
  // either way. The assignments below overwrite equal keys, so they win over whatever error
  // brought along.
  json j = error.is_object() ? error : ErrorJson("");
  j["ok"] = !error.is_object();
  j["plan"] = plan;
  j["steps"] = steps;
  j["formatted"] = done.formatted;
  j["registered"] = done.registered;
  j["stamped"] = done.stamped;
  j["mount_path"] = mountPath;
  j["file_system"] = fileSystem;
  return j;
}

// doneNow is tested first, so a step that was carried out before a later one failed still reads
// "now": DoneCell(true, false).
std::string DoneCell(bool doneNow, bool provisioned) {
  return doneNow ? "now" : provisioned ? "already" : "no";
}

std::string FormattedCell(bool doneNow, bool provisioned) {
  return doneNow ? "now" : provisioned ? "no (data kept)" : "no";
}

// Runs the library once over all the devices and prints from the report it returns; the callbacks
// serve only consent and live progress. They capture locals by reference, so lines and progress
// must live until ProvisionMany returns.
int RunProvisionMany(const GlobalOptions& g, const ManyOptions& m) {
  return Guarded(g, [&]() -> int {
    LogEcho echo(g.verbose, &std::cerr);
    Directories dirs(g, /*scratch=*/true);
    Lines lines(ProgressStream(g));
    // Each device's progress, made before the first device starts; the
    // library calls onEvent one event at a time.
    std::map<std::string, std::unique_ptr<DeviceProgress>> progress;
    ManyProvisioningOptions o = LibraryOptions(g, m, dirs);
    // Many devices at once need --yes (or --wipe): nobody is asked.
    o.approve = [&](const std::string& device, const PlannedDevice& planned, std::string* why) {
      // The role comes from the plan, since one run can mix ddb and datapath devices.
      const Plan p = View(planned, planned.plan.role);
      return ConfirmConsent(p, ConsentOptions(m, device, planned.plan.role), /*terminal=*/false,
                            why) == Consent::kGranted;
    };
    o.onStart = [&](const ManyProvisioningReport& r) {
      lines.Print("Provisioning " + std::to_string(r.devices.size()) + " device" +
                  (r.devices.size() == 1 ? "" : "s") + ", at most " + std::to_string(r.jobs) +
                  " at a time");
      for (const SkippedDevice& s : r.skipped) {
        lines.Print("  skipped " + Visible(s.device + ": " + s.reason));
      }
      // The printers are made from the report's devices and not from m.devices, which lacks the
      // ddb devices and those that allNew adds.
      for (const ProvisionedDevice& d : r.devices) {
        progress[d.device] = std::make_unique<DeviceProgress>(d.device, &lines, g.verbosity > 0);
      }
    };
    o.onEvent = [&](const ProvisioningEvent& e) {
      // Uses find because operator[] would insert a null pointer for an unknown device, and the
      // call would then go through it.
      const auto it = progress.find(e.device);
      if (it != progress.end()) it->second->OnEvent(e);
    };
    o.onDevice = [&](const ProvisionedDevice& d) {
      lines.Print(d.device + ": " +
                  (d.outcome == ManyOutcome::kProvisioned ? "provisioned"
                                                          : "FAILED: " + Visible(FailureText(d))));
    };
    const ManyProvisioningReport r = ProvisionMany(o);
    // A refusal concerns the run as a whole, so it is reported before any table or device list.
    if (!r.refused.empty()) return Fail(g, r.refused);
    const int status = ExitStatus(r);
    if (g.json) {
      json list = json::array();
      std::vector<std::string> failed, skipped;
      for (const ProvisionedDevice& d : r.devices) {
        const bool ok = d.outcome == ManyOutcome::kProvisioned;
        if (!ok) failed.push_back(d.device);
        // exit_status is what the device would give on its own, kExitOk or kExitFailed;
        // kExitSomeFailed can only be the status of the whole run.
        list.push_back({{"device", d.device},
                        {"role", RoleName(d.role)},
                        {"ok", ok},
                        {"exit_status", ok ? kExitOk : kExitFailed},
                        {"report", DeviceJson(d)}});
      }
      for (const SkippedDevice& s : r.skipped) skipped.push_back(s.device + ": " + s.reason);
      PrintJson({{"ok", failed.empty()},
                 {"jobs", r.jobs},
                 {"devices", list},
                 {"failed", failed},
                 {"skipped", skipped}});
      return status;
    }
    PrintTable(r);
    return status;
  });
}

}  // namespace pbba::cli
