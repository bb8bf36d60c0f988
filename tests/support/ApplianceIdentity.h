// The identity a storage manager discovers at start-up, for provisioning
// tests: an appliance of the release whose BIOS serial number command is the
// dmidecode pipeline, with no SCSI disks and no multipath volumes.
//
// While the guard lives, system paths are mapped under a temporary root whose
// etc/issue names that release, and the given recording runner answers the
// discovery pipelines (the serial number pipeline prints `serial`; multipathd,
// dmsetup and multipath print nothing). Everything else the runner sees goes
// its own way (its forward target, e.g. the real runner in the sandbox). The
// caller installs the runner.
#ifndef PBBA_TESTS_SUPPORT_APPLIANCEIDENTITY_H_
#define PBBA_TESTS_SUPPORT_APPLIANCEIDENTITY_H_

#include <memory>
#include <string>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {

class ApplianceIdentity {
 public:
  ApplianceIdentity(RecordingCommandRunner* runner, const std::string& serial);
  ApplianceIdentity(const ApplianceIdentity&) = delete;
  ApplianceIdentity& operator=(const ApplianceIdentity&) = delete;
  ~ApplianceIdentity();

 private:
  TempDir m_root;
  std::unique_ptr<ScopedSystemRoot> m_pSystemRoot;
};

// Points instance's media configuration at location and creates it there
// with the server's name and the node, as set-up does before provisioning.
// Empty on success; otherwise what failed.
std::string CreateMediaConfig(const std::string& instance, const std::string& location,
                              const std::string& server, const std::string& node);

}  // namespace pbba::test

#endif  // PBBA_TESTS_SUPPORT_APPLIANCEIDENTITY_H_
