// pbba retire: take a device out of service for good, keeping its data, or
// forget one that is gone (--missing). Asks first on a terminal.
#include <unistd.h>

#include <iostream>
#include <string>

#include <pbba/linux/Retire.h>

#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

namespace {

// A role that is neither of the two shows as "-", which serves the table text and the JSON alike.
const char* RoleText(BlkDevType role) {
  return role == BLKDEV_TYPE_DDB ? "ddb" : role == BLKDEV_TYPE_DATAPATH ? "datapath" : "-";
}

// Leaves "ok" out, because the same fields are also merged into the error document by Fail;
// RunRetire adds it on success.
json ReportJson(const RetireReport& r) {
  json steps = json::array();
  for (const RetireStepResult& s : r.steps) {
    steps.push_back(
        {{"step", RetireStepName(s.step)}, {"changed", s.changed}, {"detail", s.detail}});
  }
  return {{"target", r.target},
          {"device", r.device},
          {"mount_path", r.mountPath},
          {"role", RoleText(r.role)},
          {"missing", r.missing},
          {"already_retired", r.alreadyRetired},
          {"steps", steps}};
}

// The device can be empty, and the target as the user gave it then stands in. Only a datapath
// device has the disk library named in the question; for a ddb device that part is left out.
std::string Question(const RetireReport& plan) {
  std::string what = Visible(plan.device.empty() ? plan.target : plan.device);
  if (!plan.mountPath.empty())
    what += " (" + std::string(RoleText(plan.role)) + ") at " + Visible(plan.mountPath);
  if (plan.missing) {
    return "Forget " + what + ": remove it from " +
           (plan.role == BLKDEV_TYPE_DATAPATH ? "the disk library and " : std::string()) +
           "/etc/fstab? Type yes: ";
  }
  return "Retire " + what + "? It is " +
         (plan.role == BLKDEV_TYPE_DATAPATH ? "removed from the disk library, " : std::string()) +
         "removed from /etc/fstab, unmounted and marked retired; its data stay, and only pbba "
         "provision --wipe takes it again. Type yes: ";
}

}  // namespace

// Plans first, so that a refusal or the question comes before anything is changed, then retires.
// dirs has to live through both calls, as its scratch tree is removed when it goes out of scope.
int RunRetire(const GlobalOptions& g, const RetireCommandOptions& o) {
  return Guarded(g, [&]() -> int {
    LogEcho echo(g.verbose, &std::cerr);
    Directories dirs(g, /*scratch=*/true);
    RetireOptions options;
    options.target = o.target;
    options.missing = o.missing;
    dirs.Fill(g, &options);

    const RetireReport plan = PlanRetire(options);
    if (!plan.ok()) return Fail(g, plan.refusal, ReportJson(plan));
    if (!o.yes) {
      // Without a terminal nobody can answer, so the command fails at once instead of waiting for
      // input or taking a piped line as consent.
      if (isatty(STDIN_FILENO) != 1) {
        return Fail(g,
                    "retire asks first; standard input is not a terminal, so pass --yes to " +
                        std::string(o.missing ? "forget " : "retire ") + o.target,
                    ReportJson(plan));
      }
      // Asked on standard error, so that standard output holds nothing but the JSON document under
      // --json.
      std::cerr << Question(plan) << std::flush;
      std::string answer;
      std::getline(std::cin, answer);
      // At end of input answer stays empty and counts as a no. The match is exact: "yes", "y" and
      // "YES" pass, "Yes" does not.
      if (answer != "yes" && answer != "y" && answer != "YES") {
        return Fail(g, "not confirmed; " + o.target + " was left as it is", ReportJson(plan));
      }
    }

    // Retire is given the options and not the plan that was shown, so its own report can still
    // hold a refusal and is checked again.
    const RetireReport report = Retire(options);
    if (!report.ok()) return Fail(g, report.refusal, ReportJson(report));
    if (g.json) {
      json j = ReportJson(report);
      j["ok"] = true;
      PrintJson(j);
      return kExitOk;
    }
    const std::string device = report.device.empty() ? report.target : report.device;
    // alreadyRetired is tested before missing, so it decides the message when both are set.
    if (report.alreadyRetired) {
      std::cout << Visible(device) << " is retired already; nothing was left to do\n";
    } else if (report.missing) {
      std::cout << "Forgot " << Visible(device) << " (" << RoleText(report.role) << ") at "
                << Visible(report.mountPath) << "\n";
    } else {
      std::cout << "Retired " << Visible(device) << " (" << RoleText(report.role) << ") from "
                << Visible(report.mountPath) << "; its data are kept\n";
    }
    if (!report.steps.empty()) {
      Table t({"STEP", "DONE", "DETAIL"});
      for (const RetireStepResult& s : report.steps) {
        // An unchanged step reads "already": it was found done, not left out.
        t.AddRow({RetireStepName(s.step), s.changed ? "yes" : "already", s.detail});
      }
      t.Print(std::cout);
    }
    return kExitOk;
  });
}

}  // namespace pbba::cli
