// Disk and volume records are values: the explorer's lists and a volume's
// members hold copies, so a copy (constructed or assigned) must carry every
// field and open its own store, which makes the directory again when it has
// gone.
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/discovery/Path.h>

#include "tests/discovery/discovery_test_util.h"

namespace pbba::test {
namespace {

// The two ways a record is copied: constructed from source, and assigned
// over the record other makes.
template <class Record>
std::vector<std::pair<const char*, std::function<Record()>>> Copies(const Record& source,
                                                                    std::function<Record()> other) {
  return {{"constructed", [&source] { return Record(source); }}, {"assigned", [&source, other] {
                                                                    Record target = other();
                                                                    target = source;
                                                                    return target;
                                                                  }}};
}

class RecordCopyTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    SetUpTwoPathHost("SV2");
    probe.SetTraits("sdb", SsdTraits("deadline", 7200, 6));
    runner.On("multipath -l mpatha", {0, ReadFile(DataFile("multipath-l-rhel67.txt")), ""});
  }

  // What a record leaves in an emptied configuration directory.
  template <typename Record>
  std::map<std::string, std::string> DumpAlone(Record& record) {
    RemoveTree(dir.path());
    EXPECT_EQ(0, ::mkdir(dir.path().c_str(), 0755));
    EXPECT_EQ(0, record.DumpParams());
    return ReadTree(dir.path());
  }

  TempDir elsewhere{"pbba-elsewhere"};
};

TEST_F(RecordCopyTest, DiskCopiesCarryEveryKeyAndMakeTheirDirectory) {
  Disk original(dir.path(), 0755, "/dev/sdb", "7:0:0:1", "NETAPP", "INF-01-00", "SV1", "UUID",
                false, SCSI_TRANSPORT_SAS);
  // A snapshot record read back, so that the configured flag is set too.
  ASSERT_EQ(0, original.DumpParams());
  WriteFile(dir.Join("sdb/is_configured"), "1");
  Disk read(dir.path(), 0755, "sdb");
  ASSERT_EQ(0, read.ExtractParams());
  const std::map<std::string, std::string> expected = DumpAlone(read);
  ASSERT_EQ("1", expected.at("/sdb/is_configured"));
  ASSERT_EQ("deadline", expected.at("/sdb/disk_scheduler"));

  for (const auto& [how, makeCopy] :
       Copies<Disk>(read, [&] { return Disk(elsewhere.path(), 0700, "sdz"); })) {
    SCOPED_TRACE(how);
    RemoveTree(dir.path());
    Disk copy = makeCopy();
    EXPECT_TRUE(IsDir(dir.path())) << "the copy's store makes its directory again";
    EXPECT_EQ(expected, DumpAlone(copy));
    EXPECT_EQ("/dev/sdb", copy.GetDiskName());
    EXPECT_EQ("aabb", copy.GetUID());
    EXPECT_TRUE(copy.IsSSDDisk());
  }
}

TEST_F(RecordCopyTest, VolumeCopiesCarryMembersAndPathId) {
  Path original(dir.path(), 0755, "mpatha", true);
  ASSERT_TRUE(original.IsDiskPathPresent("/dev/sdc"));
  const std::map<std::string, std::string> expected = DumpAlone(original);
  ASSERT_EQ("dm-3", expected.at("/mpatha/dev_mapper_name"));

  for (const auto& [how, makeCopy] :
       Copies<Path>(original, [&] { return Path(elsewhere.path(), 0700, "mpathz", false); })) {
    SCOPED_TRACE(how);
    RemoveTree(dir.path());
    runner.ClearCalls();
    Path copy = makeCopy();
    EXPECT_TRUE(runner.CommandLines().empty()) << "a copy does not discover again";
    EXPECT_TRUE(IsDir(dir.path())) << "the copy's store makes its directory again";
    EXPECT_EQ(expected, DumpAlone(copy));
    EXPECT_EQ(original.GetPathID(), copy.GetPathID());
    EXPECT_TRUE(copy.IsSSDVolume());  // sdb's probe said SSD
    std::list<std::string> delta;
    copy.GetDeltaDisks(original, delta);
    EXPECT_TRUE(delta.empty()) << "members are copied with their UIDs";
  }
}

}  // namespace
}  // namespace pbba::test
