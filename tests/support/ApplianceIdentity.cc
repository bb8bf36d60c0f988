/*
 * Sets up the appliance a test wants discovered, through files under a temporary root and scripted
 * pipeline answers, and separately creates a media configuration.
 */
#include "support/ApplianceIdentity.h"

#include <pbba/platform/MediaConfig.h>

namespace pbba::test {

ApplianceIdentity::ApplianceIdentity(RecordingCommandRunner* runner, const std::string& serial)
    : m_root("pbba-appliance-root") {
  WriteFile(m_root.Join("etc/issue"),
            "Red Hat Enterprise Linux Server release 6.7 (Santiago)\nKernel \\r on an \\m\n");
  WriteFile(m_root.Join("sys/class/.keep"), "");
  // Declared after m_root, this guard is destroyed first, so the path mapping ends before the
  // directory goes.
  m_pSystemRoot = std::make_unique<ScopedSystemRoot>(m_root.path());
  // Matches pipes alone: the same command line sent through Run or RunShell is not answered by
  // these rules.
  auto pipe = [](const std::string& prefix) {
    return [prefix](const CommandCall& call) {
      return call.kind == CommandKind::kPipe && call.commandLine.rfind(prefix, 0) == 0;
    };
  };
  runner->OnCall(pipe("dmidecode"), {0, serial + "\n", ""});
  for (const char* program : {"multipathd", "dmsetup", "multipath"}) {
    runner->OnCall(pipe(program), {0, "", ""});
  }
}

ApplianceIdentity::~ApplianceIdentity() = default;

std::string CreateMediaConfig(const std::string& instance, const std::string& location,
                              const std::string& server, const std::string& node) {
  // A failing step ends the sequence and nothing here undoes the earlier ones.
  SetMediaConfigLocation(instance, location);
  MediaConfigAdmin admin(instance);
  if (!admin.CreateDatabase()) return "CreateDatabase: " + admin.LastError();
  if (!admin.SetServerName(server)) return "SetServerName: " + admin.LastError();
  if (!admin.AddFerrandNode(node, nullptr)) return "AddFerrandNode: " + admin.LastError();
  return "";
}

}  // namespace pbba::test
