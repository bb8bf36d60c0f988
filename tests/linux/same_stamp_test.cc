// Which of several devices carrying one stamp is the original, over an
// in-memory /dev tree: the stamp's Name and the fstab line of its mount
// path decide, by device number.
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linux/SameStamp.h"
#include "support/ManagerEnv.h"

namespace {

using pbba::detail::HolderFate;
using pbba::detail::StampHolder;
using pbba::test::MakeMntInfo;

const char* FateName(HolderFate f) {
  switch (f) {
    case HolderFate::kAlone:
      return "alone";
    case HolderFate::kOriginal:
      return "original";
    case HolderFate::kCopy:
      return "copy";
    case HolderFate::kUndecided:
      return "undecided";
  }
  return "?";
}

class SameStampTest : public ::testing::Test {
 protected:
  SameStampTest() {
    nodes.AddNode("/dev/sdb", 8, 16);
    nodes.AddNode("/dev/sdc", 8, 32);
    nodes.AddNode("/dev/sdd", 8, 48);
    nodes.AddNode("/dev/disk/by-id/wwn-0xb", 8, 16);
    nodes.AddNode("/dev/disk/by-id/wwn-0xc", 8, 32);
  }
  pbba::test::FakeDeviceNodes nodes;
  pbba::test::ScopedDeviceNodes installed{&nodes};
};

StampHolder Holder(const std::string& device, const std::string& name,
                   BlkDevType role = BLKDEV_TYPE_DATAPATH) {
  const std::string base = role == BLKDEV_TYPE_DDB ? "/DDBStorage/" : "/DiskStorage/";
  return {device, name, base + name.substr(name.rfind('/') + 1), role};
}

TEST_F(SameStampTest, TheDeviceTheNameAndTheFstabLinePointAtIsTheOriginal) {
  struct Case {
    const char* what;
    std::vector<StampHolder> holders;
    std::list<ZnMntInfo> fstab;
    std::vector<HolderFate> fates;
    size_t other;  // of the second holder
  } cases[] = {
      {"one holder alone, even when nothing points at it (renamed)",
       {Holder("/dev/sdd", "/dev/sdb")},
       {},
       {HolderFate::kAlone},
       0},
      {"a byte copy under a kernel name: the name points at the original",
       {Holder("/dev/sdc", "/dev/sdb"), Holder("/dev/sdb", "/dev/sdb")},
       {MakeMntInfo("/dev/sdb", "/DiskStorage/sdb", "ext4")},
       {HolderFate::kCopy, HolderFate::kOriginal},
       1},
      {"a copy under another stable name: the stable name is the original's",
       {Holder("/dev/sdb", "/dev/disk/by-id/wwn-0xb"),
        Holder("/dev/sdc", "/dev/disk/by-id/wwn-0xb")},
       {},
       {HolderFate::kOriginal, HolderFate::kCopy},
       0},
      {"the DDB copied: the same rule",
       {Holder("/dev/sdb", "/dev/sdb", BLKDEV_TYPE_DDB),
        Holder("/dev/sdc", "/dev/sdb", BLKDEV_TYPE_DDB)},
       {},
       {HolderFate::kOriginal, HolderFate::kCopy},
       0},
      {"the name points at no holder, the fstab line at one",
       {Holder("/dev/sdc", "/dev/sdx"), Holder("/dev/sdd", "/dev/sdx")},
       {MakeMntInfo("/dev/disk/by-id/wwn-0xc", "/DiskStorage/sdx", "ext4")},
       {HolderFate::kOriginal, HolderFate::kCopy},
       0},
      {"the name and the fstab line point at different holders",
       {Holder("/dev/sdb", "/dev/sdb"), Holder("/dev/sdc", "/dev/sdb")},
       {MakeMntInfo("/dev/sdc", "/DiskStorage/sdb", "ext4")},
       {HolderFate::kUndecided, HolderFate::kUndecided},
       0},
      {"nothing points at either",
       {Holder("/dev/sdc", "/dev/sdx"), Holder("/dev/sdd", "/dev/sdx")},
       {},
       {HolderFate::kUndecided, HolderFate::kUndecided},
       0},
      {"different stamps are no copies, whatever points where",
       {Holder("/dev/sdb", "/dev/sdb"), Holder("/dev/sdc", "/dev/sdc")},
       {},
       {HolderFate::kAlone, HolderFate::kAlone},
       0},
      {"one name in two roles is two stamps",
       {Holder("/dev/sdb", "/dev/sdb"), Holder("/dev/sdc", "/dev/sdb", BLKDEV_TYPE_DDB)},
       {},
       {HolderFate::kAlone, HolderFate::kAlone},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decisions = pbba::detail::SettleSameStamps(c.holders, c.fstab);
    ASSERT_EQ(decisions.size(), c.holders.size());
    for (size_t i = 0; i < decisions.size(); ++i) {
      EXPECT_STREQ(FateName(decisions[i].fate), FateName(c.fates[i])) << "holder " << i;
    }
    if (c.fates.size() > 1 && c.fates[1] != HolderFate::kAlone) {
      EXPECT_EQ(decisions[1].other, c.other);
      EXPECT_EQ(decisions[1].others, std::vector<size_t>{0});
    }
  }
}

// A holder that needs no other device's stamp to go on: what points at a
// device points at it alone. Whenever it is said to, a byte copy of it
// found later is its copy.
TEST_F(SameStampTest, AHolderEverythingPointsAtIsSettledWithoutTheOthers) {
  struct Case {
    const char* what;
    StampHolder holder;
    std::list<ZnMntInfo> fstab;
    std::list<ZnMntInfo> mounts;
    bool settled;
  } cases[] = {
      {"its name names it, no fstab line (a reinstalled root)",
       Holder("/dev/sdb", "/dev/sdb"),
       {},
       {},
       true},
      {"its stable name and its fstab line's kernel name",
       Holder("/dev/sdb", "/dev/disk/by-id/wwn-0xb"),
       {MakeMntInfo("/dev/sdb", "/DiskStorage/wwn-0xb", "ext4")},
       {},
       true},
      {"its name names no device, its fstab line names it",
       Holder("/dev/sdc", "/dev/sdx"),
       {MakeMntInfo("/dev/disk/by-id/wwn-0xc", "/DiskStorage/sdx", "ext4")},
       {},
       true},
      {"an fstab line by UUID names no device",
       Holder("/dev/sdb", "/dev/sdb"),
       {MakeMntInfo("UUID=0a1b", "/DiskStorage/sdb", "ext4")},
       {},
       true},
      {"the last fstab line of the path is the one",
       Holder("/dev/sdb", "/dev/sdb"),
       {MakeMntInfo("/dev/sdc", "/DiskStorage/sdb", "ext4"),
        MakeMntInfo("/dev/sdb", "/DiskStorage/sdb", "ext4")},
       {},
       true},
      {"mounted at its path itself, by another name",
       Holder("/dev/sdb", "/dev/sdb"),
       {},
       {MakeMntInfo("/dev/disk/by-id/wwn-0xb", "/DiskStorage/sdb", "ext4")},
       true},
      {"its fstab line names another device",
       Holder("/dev/sdb", "/dev/sdb"),
       {MakeMntInfo("/dev/sdc", "/DiskStorage/sdb", "ext4")},
       {},
       false},
      {"its name names another device (renumbered disks)",
       Holder("/dev/sdc", "/dev/sdb"),
       {MakeMntInfo("/dev/sdc", "/DiskStorage/sdb", "ext4")},
       {},
       false},
      {"nothing points at it", Holder("/dev/sdc", "/dev/sdx"), {}, {}, false},
      {"another device is mounted at its path",
       Holder("/dev/sdb", "/dev/sdb"),
       {MakeMntInfo("/dev/sdb", "/DiskStorage/sdb", "ext4")},
       {MakeMntInfo("/dev/sdd", "/DiskStorage/sdb", "ext4")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pbba::detail::SettledAlone(c.holder, c.fstab, c.mounts), c.settled);
    if (!c.settled) continue;
    StampHolder copy = c.holder;
    copy.device = "/dev/sdd";
    const auto decisions = pbba::detail::SettleSameStamps({copy, c.holder}, c.fstab);
    EXPECT_STREQ(FateName(decisions[1].fate), "original");
    EXPECT_STREQ(FateName(decisions[0].fate), "copy");
  }
}

TEST_F(SameStampTest, SuspectsAreTheDevicesAStampPointsAtThatTheRunDidNotLookAt) {
  // A copy activated alone (a hot-plug event): its stamp names the original,
  // whose fstab line and mount name it under its stable name; /dev/sdd is
  // mounted there by nobody's choice. Each device is named once, by its
  // first name; the copy itself and absent names are no suspects.
  const std::vector<StampHolder> holders = {Holder("/dev/sdc", "/dev/sdb")};
  const std::list<ZnMntInfo> fstab = {
      MakeMntInfo("/dev/disk/by-id/wwn-0xb", "/DiskStorage/sdb", "ext4"),
      MakeMntInfo("/dev/gone", "/DiskStorage/sdb", "ext4")};
  const std::list<ZnMntInfo> mounts = {
      MakeMntInfo("/dev/disk/by-id/wwn-0xc", "/DiskStorage/sdb", "ext4"),
      MakeMntInfo("/dev/sdd", "/DiskStorage/sdb", "ext4"),
      MakeMntInfo("/dev/sdd", "/DiskStorage/other", "ext4")};
  EXPECT_EQ(pbba::detail::SameStampSuspects(holders, {"/dev/sdc"}, fstab, mounts),
            (std::vector<std::string>{"/dev/sdb", "/dev/sdd"}));
  EXPECT_TRUE(pbba::detail::SameStampSuspects(
                  holders, {"/dev/sdc", "/dev/disk/by-id/wwn-0xb", "/dev/sdd"}, fstab, mounts)
                  .empty());
}

}  // namespace
