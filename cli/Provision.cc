// pbba provision: the plan, the confirmation of a format, then the steps
// the plan calls for, each printed as it happens.
#include <iostream>
#include <string>

#include "cli/Cli.h"
#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "cli/Progress.h"
#include "cli/ProvisionMany.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

int RunProvision(const GlobalOptions& g, const DeviceOptions& d) {
  return Guarded(g, [&]() -> int {
    if (const std::string problem = BlockDeviceProblem(d.device); !problem.empty()) {
      return Fail(g, problem);
    }
    if (const std::string problem = UnregisteredNode(g); !problem.empty()) {
      return Fail(g, problem);
    }
    LogEcho echo(g.verbose, &std::cerr);
    ProgressPrinter progress(g);
    Session s(g, STORAGE_TYPE_LUMORA_LINUX);
    s.mgr.Initialize(g.instance, g.nodeName, s.dirs.errors);
    if (!g.json && !g.quiet)
      std::cout << "Provisioning " << Visible(d.device) << " as " << d.role << "\n";
    Plan p = MakePlan(s.mgr, d, &progress);
    // A refused format needs no confirmation: executing the plan fails with
    // the library's refusal.
    if (!p.formatRefused && (p.format || !p.mountedElsewhere.empty())) {
      std::string why;
      if (!Confirm(p, d, &why)) {
        // Nothing was done: the plan is what would have been, under its name.
        if (!g.json) return Fail(g, why);
        PrintJson(ProvisionJson(p.ToJson(), progress.StepsJson(), progress.done(), "", "",
                                ErrorJson(why)));
        return kExitFailed;
      }
    }
    // The plan just shown (and confirmed) is the one carried out, without
    // staging the device a second time.
    try {
      s.mgr.ExecutePlan(p.source, &progress);
    } catch (const ZnException& e) {
      if (!g.json) throw;
      // What it got to before it failed is part of the report.
      std::string at, fsType;
      s.mgr.IsBlkDevMounted(d.device, at, fsType);
      PrintJson(ProvisionJson(p.ToJson(), progress.StepsJson(), progress.done(), at, fsType,
                              ErrorReportJson(e.getFunction(), ErrorReportOf(e), e.getMessage())));
      return kExitFailed;
    }
    std::string at, fsType;
    s.mgr.IsBlkDevMounted(d.device, at, fsType);
    if (g.json) {
      PrintJson(ProvisionJson(p.ToJson(), progress.StepsJson(), progress.done(), at, fsType));
    } else {
      // What this run did, and for what it did not: that it was so already.
      const ProvisioningDone& done = progress.done();
      Table t({"DEVICE", "ROLE", "MOUNTED AT", "FORMATTED", "REGISTERED", "STAMPED"});
      t.AddRow({d.device, d.role, at, FormattedCell(done.formatted, true),
                d.role == "ddb" ? "-" : DoneCell(done.registered, true),
                DoneCell(done.stamped, true)});
      t.Print(std::cout);
    }
    return kExitOk;
  });
}

}  // namespace pbba::cli
