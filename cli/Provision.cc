// pbba provision: the plan, the confirmation of a format, then the steps
// the plan calls for, each printed as it happens.
#include <iostream>
#include <string>

#include "cli/Cli.h"
#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "cli/Progress.h"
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
        return Fail(g, why, {{"plan", p.ToJson()}});
      }
    }
    // The plan just shown (and confirmed) is the one carried out, without
    // staging the device a second time.
    s.mgr.ExecutePlan(p.source, &progress);
    std::string at, fsType;
    s.mgr.IsBlkDevMounted(d.device, at, fsType);
    if (g.json) {
      json j = {{"ok", true},
                {"plan", p.ToJson()},
                {"steps", progress.StepsJson()},
                {"mount_path", at},
                {"file_system", fsType}};
      PrintJson(j);
    } else {
      Table t({"DEVICE", "ROLE", "MOUNTED AT", "FORMATTED", "REGISTERED", "STAMPED"});
      t.AddRow({d.device, d.role, at, YesNo(p.format),
                d.role == "ddb" ? "-" : YesNo(p.addToLibrary), YesNo(p.dumpBlkDevInfo)});
      t.Print(std::cout);
    }
    return kExitOk;
  });
}

}  // namespace pbba::cli
