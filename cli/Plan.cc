// pbba plan: stage the device, check its stamp, and explain what a
// provisioning would do with it.
#include <iostream>

#include "cli/Cli.h"
#include "cli/DevicePlan.h"
#include "cli/Progress.h"
#include "cli/Session.h"

using nlohmann::json;

namespace pbba::cli {

int RunPlan(const GlobalOptions& g, const DeviceOptions& d) {
  return Guarded(g, [&]() -> int {
    if (const std::string problem = BlockDeviceProblem(d.device); !problem.empty()) {
      return Fail(g, problem);
    }
    LogEcho echo(g.verbose, &std::cerr);
    ProgressPrinter progress(g);
    Session s(g, STORAGE_TYPE_LUMORA_LINUX);
    s.mgr.Initialize(g.instance, g.nodeName, s.dirs.errors);
    Plan p = MakePlan(s.mgr, d, &progress);
    // A dry run: nothing it staged outlives it.
    if (p.source.stagingMounted) p.stagingUndone = s.mgr.UndoStaging(p.source) == 0;
    if (g.json) {
      json j = p.ToJson();
      j["ok"] = true;
      PrintJson(j);
    } else {
      p.Print(std::cout);
    }
    return kExitOk;
  });
}

}  // namespace pbba::cli
