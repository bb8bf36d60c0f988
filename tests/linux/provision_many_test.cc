// pbba::ProvisionMany without a device touched: the order it works on and
// reports the devices in, and the refusals made before anything is
// changed. Provisioning itself runs on loop devices in the e2e sandbox.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/linux/ProvisionMany.h>

#include "support/TestUtil.h"

namespace pbba::test {
namespace {

const char* Role(BlkDevType t) { return t == BLKDEV_TYPE_DDB ? "ddb" : "datapath"; }

// The DDB devices go first (DataPath registration needs a DDB mount path),
// each device once with the first role it was named with, otherwise in the
// order given.
TEST(ProvisionMany, DdbFirstEachDeviceOnceInTheOrderGiven) {
  struct Case {
    std::vector<std::string> devices;
    BlkDevType role;
    std::vector<std::string> ddb;
    std::vector<std::string> order;  // "device:role"
  } cases[] = {
      {{"/dev/c", "/dev/a", "/dev/b"},
       BLKDEV_TYPE_DATAPATH,
       {"/dev/d"},
       {"/dev/d:ddb", "/dev/c:datapath", "/dev/a:datapath", "/dev/b:datapath"}},
      {{"/dev/a", "/dev/d", "/dev/a"},
       BLKDEV_TYPE_DATAPATH,
       {"/dev/d"},
       {"/dev/d:ddb", "/dev/a:datapath"}},
      {{"/dev/a", "/dev/b"}, BLKDEV_TYPE_DDB, {}, {"/dev/a:ddb", "/dev/b:ddb"}},
      {{}, BLKDEV_TYPE_DATAPATH, {}, {}},
  };
  for (const auto& c : cases) {
    ManyProvisioningOptions options;
    options.devices = c.devices;
    options.role = c.role;
    options.ddb = c.ddb;
    std::vector<std::string> got;
    for (const ProvisionedDevice& d : ProvisioningOrder(options)) {
      got.push_back(d.device + ":" + Role(d.role));
    }
    EXPECT_EQ(got, c.order);
  }
}

// A run that cannot go through whole is refused before its discovery: no
// device, a name that is no block device, an empty delta for --all-new.
TEST(ProvisionMany, RefusesBeforeAnythingIsDone) {
  TempDir dir("pbba-many");
  ASSERT_TRUE(WriteFile(dir / "file", "not a device"));
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    bool allNew;
    std::string refused;
  } cases[] = {
      {"nothing given", {}, false, "no device to provision"},
      {"an empty delta",
       {},
       true,
       "no device to provision (--all-new takes the new disks and volumes of the last pbba "
       "discover and every disk and volume it found blank; it found none in " +
           dir.Join("snapshot") + ": run pbba discover first)"},
      {"a missing device",
       {dir / "missing"},
       false,
       "no such device: " + dir.Join("missing") + " (nothing was provisioned)"},
      {"a regular file",
       {dir / "file"},
       false,
       dir.Join("file") + " is not a block device (nothing was provisioned)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManyProvisioningOptions options;
    options.currentDir = dir / "current";
    options.devices = c.devices;
    options.allNew = c.allNew;
    options.discoveredSnapshotDir = dir / "snapshot";
    options.discoveredDeltaDir = dir / "delta";
    bool started = false;
    options.onStart = [&](const ManyProvisioningReport&) { started = true; };
    const ManyProvisioningReport report = ProvisionMany(options);
    EXPECT_EQ(report.refused, c.refused);
    EXPECT_FALSE(started);
    EXPECT_FALSE(Exists(dir / "current")) << "nothing is discovered";
  }
}

}  // namespace
}  // namespace pbba::test
