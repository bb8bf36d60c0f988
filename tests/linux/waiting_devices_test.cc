// The record of the devices activations left for a person: what a run
// keeps, replaces and drops of the record before it, and the record as a
// file.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux/WaitingDevices.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba {
namespace {

using detail::LookedAt;
using detail::WaitingEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Existing entries carry kBefore and every run is given kNow, so the time in a result line tells a
// kept entry (08:00) from one left anew (09:30).
constexpr char kBefore[] = "2027-01-03T08:00:00Z";
constexpr char kNow[] = "2027-01-03T09:30:00Z";

// The one name is the device path itself and the time is fixed at kBefore, so a test need not set
// either to show that an entry was carried over.
WaitingEntry Entry(const std::string& device, uint64_t number, const std::string& outcome,
                   const std::string& why) {
  WaitingEntry e;
  e.device.device = device;
  e.device.names = {device};
  e.device.outcome = outcome;
  e.device.why = why;
  e.device.since = kBefore;
  e.number = number;
  return e;
}

// Leaves names unset; the test about names fills that list on its own copy.
ActivatedDevice Reported(const std::string& device, ActivationOutcome outcome,
                         const std::string& reason) {
  ActivatedDevice d;
  d.device = device;
  d.name = device;
  d.outcome = outcome;
  d.reason = reason;
  return d;
}

// One line per entry, in order: "device outcome since: why".
std::vector<std::string> Lines(const std::vector<WaitingEntry>& entries) {
  std::vector<std::string> out;
  for (const WaitingEntry& e : entries) {
    // Number and names are left out of the line, so tests that care about them compare those
    // fields separately.
    out.push_back(e.device.device + " " + e.device.outcome + " " + e.device.since + ": " +
                  e.device.why);
  }
  return out;
}

class WaitingDevicesTest : public ::testing::Test {
 protected:
  WaitingDevicesTest() : nodesInstalled(&nodes) {
    // sdc and by-id/wwn-c share the number 8:32, which makes them two paths of one device.
    // /dev/pbba-no-such-disk and /dev/sdx get no node, and the cases below rely on that.
    nodes.AddNode("/dev/sdc", 8, 32);
    nodes.AddNode("/dev/disk/by-id/wwn-c", 8, 32);
    nodes.AddNode("/dev/sdd", 8, 48);
    nodes.AddNode("/dev/sde", 8, 64);
    nodes.AddNode("/dev/sdf", 8, 80);
    nodes.AddNode("/dev/sdg", 8, 96);
  }

  // sdc refused, sdd an unstamped disk an event refused, sdf refused by a
  // run that no later run looked at.
  std::vector<WaitingEntry> Before() const {
    // Each entry's number is that of its fake node. The case that looks at wwn-c has nothing else
    // in common with the sdc entry: the paths differ, but both are 8:32.
    return {Entry("/dev/sdc", test::FakeDeviceNodes::Number(8, 32), "refused",
                  "its stamp does not validate for this appliance"),
            Entry("/dev/sdd", test::FakeDeviceNodes::Number(8, 48), "refused",
                  "holds ext4 but no stamp of this appliance"),
            Entry("/dev/sdf", test::FakeDeviceNodes::Number(8, 80), "refused", "left alone")};
  }

  // Must be declared before nodesInstalled, which takes its address on construction and is
  // destroyed first, while the nodes still exist.
  test::FakeDeviceNodes nodes;
  test::ScopedDeviceNodes nodesInstalled;
};

// An entry survives untouched when its device was not looked at, as sdf shows in each case. For a
// device that was looked at, the outcome or the skip reason decides: the same reason keeps the old
// time, a different refusal takes the new one, and success or a different skip reason removes the
// entry.
TEST_F(WaitingDevicesTest, EachRunReplacesTheEntriesOfTheDevicesItLookedAt) {
  const char* kKeptSdd =
      "/dev/sdd refused 2027-01-03T08:00:00Z: holds ext4 but no stamp of this "
      "appliance";
  const char* kKeptSdf = "/dev/sdf refused 2027-01-03T08:00:00Z: left alone";
  struct Case {
    const char* what;
    // The second string of a LookedAt is the reason the run skipped the device. It is empty where
    // the run went on to handle it, and then the result is in the reported list.
    std::vector<LookedAt> looked;
    std::vector<ActivatedDevice> reported;
    std::vector<std::string> want;
  } cases[] = {
      {"an event refusing sdc again for the same reason keeps when it was first left",
       {{"/dev/sdc", ""}},
       {Reported("/dev/sdc", ActivationOutcome::kRefused,
                 "its stamp does not validate for this appliance")},
       {kKeptSdd, kKeptSdf,
        "/dev/sdc refused 2027-01-03T08:00:00Z: its stamp does not validate for this appliance"}},
      {"refused for another reason, it is left anew",
       {{"/dev/sdc", ""}},
       {Reported("/dev/sdc", ActivationOutcome::kRefused, "cannot be read: EIO")},
       {kKeptSdd, kKeptSdf, "/dev/sdc refused 2027-01-03T09:30:00Z: cannot be read: EIO"}},
      {"brought back (a person took it over), it drops out",
       {{"/dev/sdc", ""}},
       {Reported("/dev/sdc", ActivationOutcome::kStampedAgain, "")},
       {kKeptSdd, kKeptSdf}},
      {"looked at under another name of the device, it drops out as well",
       {{"/dev/disk/by-id/wwn-c", ""}},
       {Reported("/dev/disk/by-id/wwn-c", ActivationOutcome::kRemounted, "")},
       {kKeptSdd, kKeptSdf}},
      {"a boot sweep that skips the unstamped disk for the same reason keeps it",
       {{"/dev/sdd", "holds ext4 but no stamp of this appliance"}},
       {},
       {"/dev/sdc refused 2027-01-03T08:00:00Z: its stamp does not validate for this appliance",
        kKeptSdf, kKeptSdd}},
      {"skipped for another reason (wiped, or now a path of a map), it drops out",
       {{"/dev/sdd", "holds no ext4 file system"}, {"/dev/sde", "in use by dm-0"}},
       {},
       {"/dev/sdc refused 2027-01-03T08:00:00Z: its stamp does not validate for this appliance",
        kKeptSdf}},
      {"a new copy and one of several carrying a stamp are added; a device that is no block "
       "device is not",
       {{"/dev/sdg", ""}, {"/dev/sde", ""}, {"/dev/pbba-no-such-disk", ""}},
       {Reported("/dev/sdg", ActivationOutcome::kCopy, "a copy of /dev/sdh"),
        Reported("/dev/sde", ActivationOutcome::kRefused, "carries the same stamp"),
        Reported("/dev/pbba-no-such-disk", ActivationOutcome::kRefused, "no such device")},
       {"/dev/sdc refused 2027-01-03T08:00:00Z: its stamp does not validate for this appliance",
        kKeptSdd, kKeptSdf, "/dev/sdg copy 2027-01-03T09:30:00Z: a copy of /dev/sdh",
        "/dev/sde refused 2027-01-03T09:30:00Z: carries the same stamp"}},
      {"retired and missing devices wait for nobody",
       {{"/dev/sdg", ""}},
       {Reported("/dev/sdg", ActivationOutcome::kRetired, "retired"),
        Reported("/dev/sdx", ActivationOutcome::kMissing, "no such device")},
       {"/dev/sdc refused 2027-01-03T08:00:00Z: its stamp does not validate for this appliance",
        kKeptSdd, kKeptSdf}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got =
        Lines(detail::NextWaitingDevices(Before(), c.looked, c.reported, kNow));
    std::vector<std::string> want = c.want;
    // Both sides are sorted, so the cases fix which entries remain and not the order
    // NextWaitingDevices returns them in.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(WaitingDevicesTest, ADeviceKeepsTheNamesItWasReportedWith) {
  ActivatedDevice copy = Reported("/dev/sdg", ActivationOutcome::kCopy, "a copy of /dev/sdh");
  copy.names = {"/dev/sdg", "/dev/disk/by-id/wwn-g"};
  const std::vector<WaitingEntry> next =
      detail::NextWaitingDevices({}, {{"/dev/sdg", ""}}, {copy}, kNow);
  // Fatal on purpose: the lines below index next[0], which does not exist in an empty result.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_THAT(next[0].device.names, ElementsAre("/dev/sdg", "/dev/disk/by-id/wwn-g"));
  // The report holds no number, so 8:96 has to come from looking up the node of /dev/sdg.
  EXPECT_EQ(next[0].number, test::FakeDeviceNodes::Number(8, 96));
}

// The record as a file: written whole where its directory is missing,
// readable by anyone, read back as written; a record that is no record of
// ours reads as none.
TEST_F(WaitingDevicesTest, TheRecordIsReadBackAsWritten) {
  test::TempDir dir("pbba-waiting");
  // Neither run nor run/pbba exists in the fresh directory, so the first write that has entries
  // must create both.
  const std::string path = dir.Join("run/pbba/waiting.json");
  ASSERT_EQ(detail::WriteWaitingDevices(path, {}), 0);
  EXPECT_FALSE(test::Exists(path)) << "nothing to record and no record: nothing is written";

  const std::vector<WaitingEntry> before = Before();
  ASSERT_EQ(detail::WriteWaitingDevices(path, before), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Lines(detail::ReadWaitingDevices(path)), Lines(before));
  // Lines does not show the numbers, yet entries are matched to devices by them, so they have to
  // survive the file too.
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(detail::ReadWaitingDevices(path)[i].number, before[i].number);
  }
  // The last entry gone: the record is replaced, not left as it was.
  ASSERT_EQ(detail::WriteWaitingDevices(path, {}), 0);
  EXPECT_THAT(detail::ReadWaitingDevices(path), IsEmpty());

  // The samples break at different depths: no text, no JSON, an array at the top, a number where
  // the list belongs, and a list with a 7 in it. The last yields nothing at all, not even an entry
  // for /dev/sdc.
  for (const char* junk : {"", "not json", "[1,2]", "{\"devices\": 3}",
                           "{\"devices\": [{\"device\": \"/dev/sdc\"}, 7]}"}) {
    SCOPED_TRACE(junk);
    ASSERT_TRUE(test::WriteFile(path, junk));
    EXPECT_THAT(detail::ReadWaitingDevices(path), IsEmpty());
  }
  // A missing file reads like an empty record, so a first run needs no special case.
  EXPECT_THAT(detail::ReadWaitingDevices(dir.Join("none.json")), IsEmpty());
}

}  // namespace
}  // namespace pbba
