// The simulated appliance itself: description checks, generator shape,
// install and uninstall.
#include "sim/Appliance.h"

#include <stdlib.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include <pbba/platform/SystemPaths.h>

#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

using pbba::sim::Appliance;
using pbba::sim::ApplianceDescription;

// Every description has to make FromJson throw a std::runtime_error whose text contains the listed
// fragment, so rewording a message means updating its row here.
TEST(SimulatedAppliance, RejectsDescriptionsThatWouldEscapeItsDirectory) {
  struct Case {
    const char* json;
    const char* error;  // part of the message
  } cases[] = {
      {"{", "not JSON"},
      {R"({"disks": [{"address": "0:0:0:0"}]})", "bad description"},
      {R"({"disks": [{"path": "/dev/../etc/passwd"}]})", "device path must be /dev/<name>"},
      {R"({"disks": [{"path": "/tmp/sdb"}]})", "device path must be /dev/<name>"},
      {R"({"disks": [{"path": "/dev/sdb", "address": "0:0:0"}]})", "address must be H:C:T:L"},
      {R"({"disks": [{"path": "/dev/sdb", "vpd83": "0g"}]})", "not hexadecimal"},
      {R"({"disks": [{"path": "/dev/sdb", "faults": {"inquiry": "explode"}}]})", "unknown fault"},
      {R"({"volumes": [{"name": "../mpatha"}]})", "bad volume name"},
      {R"({"volumes": [{"name": ".hidden"}]})", "bad volume name"},
      {R"({"volumes": [{"name": "mpatha", "paths": ["/dev/sd b"]}]})",
       "device path must be /dev/<name>"},
  };
  for (const Case& c : cases) {
    try {
      ApplianceDescription::FromJson(c.json);
      // Reached only when FromJson returns normally; the failure is non-fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error))
          << c.json << " gave " << e.what();
    }
  }
}

TEST(SimulatedAppliance, GeneratorShape) {
  // Twenty volumes would need 40 paths, so 30 disks limit the result to 15.
  EXPECT_EQ(15u, ApplianceDescription::Generate(30, 20).volumes.size());  // two paths each
  // Ten volumes use up 20 of the 30 disks, which is why the checks below look at both sides of the
  // boundary, indexes 19 and 20.
  ApplianceDescription d = ApplianceDescription::Generate(30, 10);
  ASSERT_EQ(30u, d.disks.size());
  ASSERT_EQ(10u, d.volumes.size());
  EXPECT_EQ("/dev/sda", d.disks[0].path);
  EXPECT_EQ("/dev/sdz", d.disks[25].path);
  EXPECT_EQ("/dev/sdaa", d.disks[26].path);
  EXPECT_EQ("mpathaa", ApplianceDescription::Generate(60, 30).volumes[26].name);
  EXPECT_EQ((std::vector<std::string>{"/dev/sda", "/dev/sdb"}), d.volumes[0].paths);
  EXPECT_EQ("3:0:0:0", d.disks[0].address);
  EXPECT_EQ("4:0:0:0", d.disks[1].address);
  EXPECT_EQ("NETAPP", d.disks[19].vendor);
  EXPECT_EQ("0:0:0:0", d.disks[20].address);
  EXPECT_EQ("SEAGATE", d.disks[29].vendor);
  // There are 26 one-letter and 26 * 26 = 676 two-letter suffixes, 702 in all, so index 701 is the
  // last two-letter name and 702 the first with three.
  EXPECT_EQ("sdzz", pbba::sim::DiskName(26 * 27 - 1));
  EXPECT_EQ("sdaaa", pbba::sim::DiskName(26 * 27));
  // Two paths of one LUN differ only in the relative target port.
  std::vector<uint8_t> a = pbba::sim::BuildVpd83(d.disks[0]);
  std::vector<uint8_t> b = pbba::sim::BuildVpd83(d.disks[1]);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // The sizes match and the pages differ, so equality up to the last byte pins the difference to
  // that byte.
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end() - 1),
            std::vector<uint8_t>(b.begin(), b.end() - 1));
}

TEST(SimulatedAppliance, InstallAndUninstallPutEverythingBack) {
  // Copied into a string because install changes PATH, after which the pointer from getenv may no
  // longer hold the old value.
  const std::string pathBefore = getenv("PATH") != nullptr ? getenv("PATH") : "";
  ScsiBackend* backendBefore = GetScsiBackend();
  const std::string rootBefore = GetSystemRoot();
  std::string directory;
  {
    // Nothing here calls uninstall: the end of this scope destroys the appliance, and that alone
    // must restore what is checked afterwards.
    auto appliance = Appliance::generate(4, 1);
    appliance->install();
    directory = appliance->directory();
    EXPECT_EQ(appliance->root(), GetSystemRoot());
    EXPECT_EQ(&appliance->scsi(), GetScsiBackend());
    // Position 0 means binDir leads PATH, so its commands are found before the system's.
    EXPECT_EQ(0, std::string(getenv("PATH")).find(appliance->binDir() + ":"));
    EXPECT_EQ(4u, UXScsi::getDeviceList(UXScsi::Device::DISK, true, true, false).size());
    // Were the second call to save the already replaced PATH, backend and root as the state to
    // restore, the comparisons after the scope would fail.
    appliance->install();  // a second install changes nothing
    EXPECT_EQ(directory, appliance->directory());
  }
  EXPECT_EQ(pathBefore, getenv("PATH"));
  EXPECT_EQ(backendBefore, GetScsiBackend());
  EXPECT_EQ(rootBefore, GetSystemRoot());
  struct stat st;
  // A non-zero result from stat shows that the directory was removed too.
  EXPECT_NE(0, ::stat(directory.c_str(), &st));
}

}  // namespace
}  // namespace pbba::test
