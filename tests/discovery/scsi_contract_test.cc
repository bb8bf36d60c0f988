// The two SCSI backends over the same simulated appliance: the sysfs device
// list and the kernel's cached VPD pages must give what the scripted backend
// gives.
#include <gtest/gtest.h>

#include <pbba/platform/UXScsi.h>

#include "sim/Appliance.h"
#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

// Feeds both backends from one loaded description, compares their disk lists field by field with
// trimming on and off, then compares the raw bytes of one inquiry per disk.
TEST(ScsiBackendContract, LinuxSysfsAndScriptedAgree) {
  auto appliance = pbba::sim::Appliance::load(DataFile("testbed-appliance.json"));
  appliance->install();
  ScsiBackend* sysfs = DefaultScsiBackend();
  ScsiBackend* scripted = &appliance->scsi();
  for (bool trim : {true, false}) {
    std::list<UXScsi::Device> a = sysfs->ListDevices(UXScsi::Device::DISK, trim, true, false);
    std::list<UXScsi::Device> b = scripted->ListDevices(UXScsi::Device::DISK, trim, true, false);
    // The fixed count keeps two empty lists from passing as agreement. Equal sizes are asserted
    // because the loop below tests only a's end and would run past a shorter b.
    ASSERT_EQ(7u, a.size());
    ASSERT_EQ(a.size(), b.size());
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      SCOPED_TRACE(x->getTarget().getName());
      EXPECT_EQ(x->getTarget().getName(), y->getTarget().getName());
      EXPECT_EQ(x->getTarget().getNativePath(), y->getTarget().getNativePath());
      EXPECT_EQ(x->getVendorId(), y->getVendorId());
      EXPECT_EQ(x->getProductId(), y->getProductId());
      EXPECT_EQ(x->getRevision(), y->getRevision());
      EXPECT_EQ(x->getSerialNumber(), y->getSerialNumber());
    }
  }
  for (const pbba::sim::SimDisk& disk : appliance->description().disks) {
    SCOPED_TRACE(disk.path);
    UXScsiTarget target(disk.path.c_str(), true);
    EXPECT_EQ(disk.address, target.getName());  // resolved through sys/block/<name>/device
    // INQUIRY (0x12) with the EVPD bit set asks for page 0x83, device identification. Bytes 3 and
    // 4 hold the allocation length, 0x0080 = 128, the size of both buffers.
    unsigned char inquiry[16] = {0x12, 0x01, 0x83, 0x00, 0x80};
    unsigned char fromSysfs[128] = {0};
    unsigned char fromScript[128] = {0};
    ASSERT_EQ(0, sysfs->Send(target, inquiry, 16, fromSysfs, 128, false, true, nullptr, 0, 5));
    ASSERT_EQ(0, scripted->Send(target, inquiry, 16, fromScript, 128, false, true, nullptr, 0, 5));
    // Both buffers start zeroed, so bytes that neither backend writes compare equal.
    EXPECT_EQ(0, memcmp(fromSysfs, fromScript, sizeof(fromSysfs)));
  }
}

}  // namespace
}  // namespace pbba::test
