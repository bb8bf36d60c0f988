// A Linux storage manager for tests, over a quiet appliance: log lines go to
// a recording sink, commands to a recording runner (which forwards what it
// does not answer to `forwardTo`, or answers status 0 when that is null),
// discovery sees an appliance with the given BIOS serial number and no SCSI
// disks (an empty scripted SCSI backend), and the four directories are fresh
// temporary ones. Header only: it needs the manager library, which the
// test-support object library must not depend on.
#ifndef PBBA_TESTS_SUPPORT_MANAGERENV_H_
#define PBBA_TESTS_SUPPORT_MANAGERENV_H_

#include <memory>
#include <string>

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/UXScsi.h>

#include "sim/ScriptedScsi.h"
#include "support/ApplianceIdentity.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {

class ManagerEnv {
 public:
  explicit ManagerEnv(CommandRunner* forwardTo = nullptr, const std::string& serial = "SER123",
                      StorageManagerType type = static_cast<StorageManagerType>(2))
      : logInstalled(&log),
        runner(forwardTo),
        runnerInstalled(&runner),
        identity(&runner, serial),
        previousScsi(SetScsiBackend(&scsi)),
        dirs("pbba-manager") {
    manager = std::make_unique<LumoraLinuxStorageManager>(CurrentDir(), LastKnownDir(), DeltaDir(),
                                                          ErrorDir(), type);
  }
  ManagerEnv(const ManagerEnv&) = delete;
  ManagerEnv& operator=(const ManagerEnv&) = delete;
  ~ManagerEnv() {
    manager.reset();
    SetScsiBackend(previousScsi);
  }

  // Replaces the manager with one over other directories.
  void Rebuild(const std::string& current, const std::string& lastKnown, const std::string& delta,
               const std::string& error, StorageManagerType type) {
    manager.reset();
    manager = std::make_unique<LumoraLinuxStorageManager>(current, lastKnown, delta, error, type);
  }

  std::string CurrentDir() const { return dirs.Join("current"); }
  std::string LastKnownDir() const { return dirs.Join("lastknown"); }
  std::string DeltaDir() const { return dirs.Join("delta"); }
  std::string ErrorDir() const { return dirs.Join("error"); }

  LumoraLinuxStorageManager& operator*() { return *manager; }
  LumoraLinuxStorageManager* operator->() { return manager.get(); }

  RecordingLogSink log;
  ScopedLogSink logInstalled;
  RecordingCommandRunner runner;
  ScopedCommandRunner runnerInstalled;
  ApplianceIdentity identity;
  ScriptedScsiBackend scsi;
  ScsiBackend* previousScsi;
  TempDir dirs;
  std::unique_ptr<LumoraLinuxStorageManager> manager;
};

}  // namespace pbba::test

#endif  // PBBA_TESTS_SUPPORT_MANAGERENV_H_
