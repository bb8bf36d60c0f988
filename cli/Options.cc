// The global options that change process-wide settings.
#include <unistd.h>

#include <string>

#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNPlatformInfo.h>

#include "cli/Cli.h"
#include "cli/Session.h"

namespace pbba::cli {

// Writes into g as well: an empty nodeName is filled in from the host, and false means the failure
// has already been reported through Fail().
bool ApplyGlobalOptions(GlobalOptions& g) {
  if (!g.registry.empty()) SetRegistryPath(g.registry);
  if (!g.mediaDb.empty()) SetMediaConfigLocation(g.instance, g.mediaDb);
  if (g.nodeName.empty()) {
    // The length passed is one short, so the last zero byte still ends a cut name.
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) g.nodeName = host;
  }
  if (!g.simulate.empty()) {
    std::string error;
    if (!StartSimulation(g.simulate, &error)) {
      Fail(g, "--simulate " + g.simulate + ": " + error);
      return false;
    }
  }
  return true;
}

}  // namespace pbba::cli
