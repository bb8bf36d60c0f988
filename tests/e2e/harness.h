// The end-to-end test fixture: real loop devices, real mkfs and mount, a
// real /etc/fstab, all inside the sandbox that tests/e2e/sandbox-run builds.
//
// SandboxTest refuses to run (GTEST_SKIP with the reason) unless the process
// is inside that sandbox: the marker PBBA_SANDBOX=1 must be set AND the mount
// table must show "/" and "/run" on tmpfs and "/etc" and "/var" on
// overlays. Only then may a test format, mount or rewrite fstab. Each test
// gets:
//   - NewLoopDevice(): a loop device over a sparse image under the sandbox's
//     work directory; TearDown unmounts it wherever it is mounted and
//     detaches it, also after a failed assertion;
//   - /etc/fstab restored byte for byte and /etc/mtab pointed back at
//     /proc/self/mounts after the test;
//   - /DiskStorage and /DDBStorage emptied (and made directories again)
//     after the test, once nothing is mounted below them;
//   - no /run/pbba (the runtime records of pbba, on the sandbox's own /run)
//     at the start and after the test;
//   - an empty registry file ($PBBA_REGISTRY) at the start; WriteRegistry
//     fills its "Ferrand" section.
// MakeExt4 formats only loop devices this test created.
#ifndef PBBA_TESTS_E2E_HARNESS_H_
#define PBBA_TESTS_E2E_HARNESS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pbba::e2e {

// Why this process is not inside the sandbox, or "" when it is.
std::string SandboxRefusal();

// Runs argv with the machine's own command runner, whatever fake a test has
// installed. Returns the exit status.
int RunHost(const std::vector<std::string>& argv, std::string* out = nullptr,
            std::string* err = nullptr, const std::string& standardInput = "");

// Mount points of every current mount whose source is device, from
// /proc/self/mounts, in table order.
std::vector<std::string> MountPointsOf(const std::string& device);

// The first of MountPointsOf(device), "" when it is mounted nowhere.
std::string MountOf(const std::string& device);

// The last component of a device or path ("/dev/loop3" -> "loop3").
std::string Basename(const std::string& path);

// True when path is a mount point in /proc/self/mountinfo.
bool IsMountPoint(const std::string& path);

// A loop device over a sparse image file.
class LoopDevice {
 public:
  LoopDevice() = default;
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  // Unmounts whatever the device backs, detaches it and removes the image.
  ~LoopDevice();

  // Creates a sparse image of `mebibytes` in dir and attaches it.
  bool Attach(const std::string& dir, uint64_t mebibytes, std::string* error);
  void Detach();
  // Unmounts it and empties its image, keeping it attached: a node of no
  // size.
  bool Empty();

  const std::string& device() const { return m_sDevice; }
  const std::string& image() const { return m_sImage; }

 private:
  std::string m_sDevice;
  std::string m_sImage;
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The sandbox's work directory ($PBBA_SANDBOX_WORK).
  static std::string WorkDir();
  // A fresh directory under the work directory, removed in TearDown.
  std::string NewTempDir(const std::string& prefix = "t");

  // A new loop device ("/dev/loopN"); "" with a test failure when none could
  // be made.
  std::string NewLoopDevice(uint64_t mebibytes = 32);
  // A loop device of this test as if the disk was pulled: unmounted, and
  // its node stays with nothing behind it (a size of 0). It stays attached
  // until TearDown, so no other program's loop device takes its number
  // meanwhile and brings a disk back under its name. false when it is not
  // this test's.
  bool PullLoopDevice(const std::string& device);
  // mkfs.ext4 on a loop device of this test. Refuses (false, test failure)
  // any other device.
  bool MakeExt4(const std::string& device);

  // Replaces the registry file with a "Ferrand" section holding values.
  static void WriteRegistry(const std::map<std::string, std::string>& values);

  static std::string ReadFstab();
  static bool WriteFstab(const std::string& content);

 private:
  void CleanLayoutDir(const std::string& dir);

  bool m_bActive = false;
  std::vector<std::unique_ptr<LoopDevice>> m_loops;
  std::vector<std::string> m_tempDirs;
  std::string m_sSavedFstab;
};

}  // namespace pbba::e2e

#endif  // PBBA_TESTS_E2E_HARNESS_H_
