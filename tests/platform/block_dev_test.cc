// Block-device traits from a fixture sysfs tree, and content probing of
// plain files with libblkid.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::TempDir;
using pbba::test::WriteFile;

// A Block Device Characteristics page reporting rate in bytes 4-5.
std::string VpdB1(unsigned rate) {
  // The page is 64 bytes, a 4-byte header plus the 0x3c (60) bytes that byte 3 announces. The rate
  // is stored high byte first: 7200 is 0x1c20, so byte 4 becomes 0x1c and byte 5 becomes 0x20.
  // Only the low 16 bits of rate survive.
  std::string page(64, '\0');
  page[1] = '\xb1';
  page[3] = 0x3c;
  page[4] = static_cast<char>(rate >> 8);
  page[5] = static_cast<char>(rate & 0xff);
  return page;
}

// Contents of one fake disk's attribute files. A null pointer leaves the file out, while ""
// creates an empty one, so the tests can tell a missing attribute from a blank one. vpd cannot
// make that distinction, because empty already means missing. The pointers are borrowed and must
// stay valid until MakeDisk returns.
struct Attrs {
  const char* discard;
  const char* rotational;
  const char* scheduler;
  std::string vpd;  // empty: no vpd_pgb1
  const char* scsiLevel;
};

// Returns void because the ASSERT macros need it. A failed write ends this helper but not the
// calling test, which goes on with an incomplete tree and reports the failure.
void MakeDisk(const std::string& root, const std::string& name, const Attrs& a) {
  std::string base = root + "/sys/block/" + name + "/";
  if (a.discard) {
    ASSERT_TRUE(WriteFile(base + "queue/discard_max_bytes", a.discard));
  }
  if (a.rotational) {
    ASSERT_TRUE(WriteFile(base + "queue/rotational", a.rotational));
  }
  if (a.scheduler) {
    ASSERT_TRUE(WriteFile(base + "queue/scheduler", a.scheduler));
  }
  if (!a.vpd.empty()) {
    ASSERT_TRUE(WriteFile(base + "device/vpd_pgb1", a.vpd));
  }
  if (a.scsiLevel) {
    ASSERT_TRUE(WriteFile(base + "device/scsi_level", a.scsiLevel));
  }
}

// Runs each row through both spellings of the device name, "/dev/sdb" and "sdb", which must give
// the same traits. The rows go from complete attributes through malformed ones to missing and
// empty files, and the last three must yield the zero or empty defaults rather than an error.
TEST(BlockDevParamTest, ReadsTraitsFromSysfs) {
  // The expected values show the rules: the scheduler is the bracketed word, or a lone unbracketed
  // one as for sde, and the SCSI version is one less than scsi_level, so "7" gives 6 and "-1"
  // gives 0. A rate of 1 goes with an SSD, and sde, which has no page, counts as one through
  // rotational "0".
  struct Case {
    const char* name;
    Attrs attrs;
    bool trim;
    std::string scheduler;
    int64_t rotation;
    bool ssd;
    uint32_t scsiVersion;
  } cases[] = {
      {"sdb",
       {"0\n", "1\n", "mq-deadline kyber [bfq] none\n", VpdB1(7200), "7\n"},
       false,
       "bfq",
       7200,
       false,
       6},
      {"sdc",
       {"2147450880\n", "0\n", "[none] mq-deadline\n", VpdB1(1), "8\n"},
       true,
       "none",
       1,
       true,
       7},
      {"sdd",
       {"0\n", "1\n", "noop deadline [cfq] \n", VpdB1(15000), "3\n"},
       false,
       "cfq",
       15000,
       false,
       2},
      {"sde", {"4096", "0", "none", "", "2"}, true, "none", 0, true, 1},
      {"sdf",
       {"garbage", "x", "[unterminated", std::string("\0\xb1", 2), "-1"},
       false,
       "",
       0,
       false,
       0},
      {"sdg", {nullptr, nullptr, nullptr, "", nullptr}, false, "", 0, false, 0},
      {"sdh", {"", "", "", "", ""}, false, "", 0, false, 0},
  };
  TempDir root;
  for (const Case& c : cases) MakeDisk(root.path(), c.name, c.attrs);
  // The mapping lasts for the rest of the scope. It is declared after root, so it is undone before
  // the directory object is destroyed.
  pbba::test::ScopedSystemRoot mapped(root.path());

  for (const Case& c : cases) {
    for (const std::string& device : {std::string("/dev/") + c.name, std::string(c.name)}) {
      ZNBlockDevParam param(device);
      EXPECT_EQ(param.IsTrimSupported(), c.trim) << device;
      EXPECT_EQ(param.GetDiskScheduler(), c.scheduler) << device;
      EXPECT_EQ(param.GetDiskRotationSpeed(), c.rotation) << device;
      EXPECT_EQ(param.IsSSDDrive(), c.ssd) << device;
      EXPECT_EQ(param.GetScsiVersion(), c.scsiVersion) << device;
    }
  }
}

TEST(BlockDevParamTest, NamesThatAreNotADiskGiveNothing) {
  TempDir root;
  // The one real disk has a non-default value for every trait checked below, so a bad name that
  // wrongly resolved to it would show up. Of the names tried, only "sdz" is well formed; it simply
  // has no directory.
  MakeDisk(root.path(), "sdb", {"1", "0", "[none]", VpdB1(1), "7"});
  pbba::test::ScopedSystemRoot mapped(root.path());
  for (const char* name : {"", "/", "/dev/", "..", "/dev/..", "sdz"}) {
    ZNBlockDevParam param(name);
    EXPECT_FALSE(param.IsTrimSupported()) << name;
    EXPECT_EQ(param.GetDiskScheduler(), "") << name;
    EXPECT_EQ(param.GetScsiVersion(), 0u) << name;
  }
}

TEST(BlockDevParamTest, AttributesLongerThanOneReadAreReadWhole) {
  // Real attributes fit one page; a fixture may not, and its end still counts.
  TempDir root;
  // The bracketed word starts after 6005 characters, beyond a 4096-byte read. A truncated read
  // would see only blanks and return no scheduler.
  std::string scheduler = std::string(6000, ' ') + "none [kyber]";
  // This is 5001 digits whose value is 1. Cut short it would read as 0, and trim would look
  // unsupported.
  std::string discard = std::string(5000, '0') + "1";
  MakeDisk(root.path(), "sdb", {discard.c_str(), "0\n", scheduler.c_str(), VpdB1(1), "7"});
  pbba::test::ScopedSystemRoot mapped(root.path());
  ZNBlockDevParam param("/dev/sdb");
  EXPECT_EQ(param.GetDiskScheduler(), "kyber");
  EXPECT_TRUE(param.IsTrimSupported());
  EXPECT_TRUE(param.IsSSDDrive());
  EXPECT_EQ(param.GetScsiVersion(), 6u);
}

TEST(BlockDevParamTest, UsesTheInstalledProbe) {
  pbba::test::FakeBlockDevProbe fake;
  pbba::BlockDevTraits traits;
  traits.scheduler = "kyber";
  traits.rotationRate = 10000;
  // The traits are registered under the full path while the parameter below is built from the bare
  // name, so the lookup succeeds only if both spellings lead to the same device.
  fake.SetTraits("/dev/sdq", traits);
  // The fake is declared earlier and so outlives its installation, which holds only a pointer to
  // it.
  pbba::test::ScopedBlockDevProbe installed(&fake);
  ZNBlockDevParam param("sdq");
  EXPECT_EQ(param.GetDiskScheduler(), "kyber");
  EXPECT_EQ(param.GetDiskRotationSpeed(), 10000);
}

// Trailing slashes of the root are dropped however many there are, so joining never doubles one. A
// root of "/" therefore behaves like the empty root and leaves the path unchanged.
TEST(SystemPathTest, MapsUnderTheRoot) {
  struct Case {
    std::string root, path, mapped;
  } cases[] = {
      {"", "/sys/class/fc_host", "/sys/class/fc_host"},
      {"/tmp/sim", "/sys/class/fc_host", "/tmp/sim/sys/class/fc_host"},
      {"/tmp/sim/", "/etc/issue", "/tmp/sim/etc/issue"},
      {"/tmp/sim//", "/etc/issue", "/tmp/sim/etc/issue"},
      {"/", "/etc/issue", "/etc/issue"},
  };
  for (const Case& c : cases) {
    pbba::test::ScopedSystemRoot mapped(c.root);
    EXPECT_EQ(pbba::SystemPath(c.path), c.mapped) << c.root << " " << c.path;
  }
  // Each scoped root has ended with its loop pass, so the global root must be empty again; a
  // leftover would redirect later tests.
  EXPECT_EQ(pbba::GetSystemRoot(), "");
}

// ---------------------------------------------------------------- content

std::string SparseFile(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.Join(name);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // EXPECT is used because ASSERT cannot return from a function with a result. The path comes back
  // even after a failure, which the test has then already recorded.
  EXPECT_GE(fd, 0);
  // Extending the file this way leaves a hole that reads as zeros, so a large image starts out
  // blank without its bytes being written.
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return path;
}

bool Have(const std::string& program) {
  std::string out, err;
  // "command -v" is a shell builtin, hence the call through a shell and the quoting of the name.
  // It exits with 0 only when the program is found.
  return ZnProcess::system("command -v " + pbba::ShellQuoteWord(program), &out, &err, 0, false) ==
         0;
}

TEST(ProbeContentTest, FindsSignaturesMadeByTheSystemTools) {
  struct Case {
    std::vector<std::string> make;  // the image path is appended
    std::string type, usage;
  } cases[] = {
      {{"mkfs.ext4", "-F", "-q", "-L", "pbba-test"}, "ext4", "filesystem"},
      {{"mkswap", "-L", "pbba-test"}, "swap", "other"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    if (!Have(c.make[0])) {
      // A missing tool counts as a failure here, not a skip, but the remaining tools are still
      // tried.
      ADD_FAILURE() << c.make[0] << " is not installed";
      continue;
    }
    // A plain file, never a device.
    std::vector<std::string> argv = c.make;
    argv.push_back(SparseFile(dir, c.type + ".img", 64 << 20));
    std::string out, err;
    // A failed format ends the whole test, since probing an unformatted image would only add
    // misleading failures.
    ASSERT_EQ(ZnProcess::run(argv, &out, &err), 0) << pbba::ShellQuote(argv) << ": " << err;
    pbba::BlockDevContent content = pbba::DefaultBlockDevProbe()->ProbeContent(argv.back());
    EXPECT_TRUE(content.readable) << c.type << ": " << content.error;
    EXPECT_EQ(content.type, c.type);
    EXPECT_EQ(content.usage, c.usage) << c.type;
    EXPECT_EQ(content.label, "pbba-test") << c.type;
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
    EXPECT_EQ(content.uuid.size(), 36u) << c.type << ": " << content.uuid;
    EXPECT_FALSE(content.hasPartitionTable) << c.type;
    EXPECT_FALSE(content.ambivalent) << c.type;
  }
}

TEST(ProbeContentTest, BlankFileIsReadableAndEmpty) {
  TempDir dir;
  pbba::BlockDevContent content =
      pbba::DefaultBlockDevProbe()->ProbeContent(SparseFile(dir, "blank.img", 64 << 20));
  // An empty type alone does not mean blank, because an unreadable device has one too; readable
  // tells the two apart.
  EXPECT_TRUE(content.readable) << content.error;
  EXPECT_EQ(content.type, "");
  EXPECT_EQ(content.usage, "");
  EXPECT_FALSE(content.hasPartitionTable);
}

// Writes `bytes` at `offset` of the file at `path`.
void WriteAt(const std::string& path, off_t offset, const void* bytes, size_t size) {
  // Opened without O_CREAT or O_TRUNC: the file must already exist, and everything outside the
  // written range stays as it was.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(pwrite(fd, bytes, size, offset), static_cast<ssize_t>(size)) << path;
  close(fd);
}

// A DOS label with one Linux partition from sector 2048, 16384 sectors.
void WriteDosLabel(const std::string& path) {
  unsigned char mbr[512] = {};
  // The four 16-byte partition entries start at byte 446 and end at 510, where the two signature
  // bytes follow. Only the first entry is filled in.
  unsigned char* entry = mbr + 446;
  entry[4] = 0x83;
  // Both numbers are little-endian 32-bit values whose upper bytes stay zero: 00 08 is 0x0800, or
  // 2048, and 00 40 is 0x4000, or 16384. The partition ends at sector 18432, 9 MiB in, so the
  // image must be at least that large.
  entry[8] = 0x00, entry[9] = 0x08;    // start 2048
  entry[12] = 0x00, entry[13] = 0x40;  // 16384 sectors
  mbr[440] = 0x78, mbr[441] = 0x56, mbr[442] = 0x34, mbr[443] = 0x12;
  mbr[510] = 0x55, mbr[511] = 0xaa;
  WriteAt(path, 0, mbr, sizeof mbr);
}

// The start of an MD RAID 0.90 member's superblock, which lies in the last
// 64 KiB-aligned 64 KiB of the device: magic, major 0, minor 90.
void WriteMdSuperblockAtTheEnd(const std::string& path, off_t size) {
  const unsigned char sb[16] = {0xfc, 0x4e, 0x2b, 0xa9, 0, 0, 0, 0, 90, 0, 0, 0, 0, 0, 0, 0};
  // Rounds the size down to 64 KiB and steps back one block. For 64 MiB + 100 KiB, 65636 KiB
  // rounds down to 65600 and the block goes at 65536 KiB; for 1600 KiB, already aligned, it goes
  // at 1536 KiB. The size must be at least 64 KiB or the offset turns negative.
  WriteAt(path, (size & ~off_t{0xffff}) - 0x10000, sb, sizeof sb);
}

// Records a failure with the tool's error output and also returns the result, so the caller
// decides whether to stop the test or only skip a case.
bool RunTool(const std::vector<std::string>& argv) {
  std::string out, err;
  const int rc = ZnProcess::run(argv, &out, &err);
  EXPECT_EQ(rc, 0) << pbba::ShellQuote(argv) << ": " << err;
  return rc == 0;
}

TEST(ProbeContentTest, FindsAPartitionTable) {
  TempDir dir;
  std::string image = SparseFile(dir, "mbr.img", 16 << 20);
  WriteDosLabel(image);
  pbba::BlockDevContent content = pbba::DefaultBlockDevProbe()->ProbeContent(image);
  EXPECT_TRUE(content.readable) << content.error;
  EXPECT_TRUE(content.hasPartitionTable);
  EXPECT_EQ(content.partitionTableType, "dos");
}

// Where signatures lie and what lies over them, as libblkid judges them.
// The probe reads the first and the last areas of a device ahead of
// libblkid and must find there what libblkid finds without it: on sizes
// that are and are not multiples of those areas, and smaller than them.
TEST(ProbeContentTest, FindsSignaturesAtBothEnds) {
  if (!Have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 missing";
  struct Case {
    const char* name;
    off_t size;
    bool ext4, dosLabel, mdAtTheEnd;
    const char* type;
    const char* usage;
  } cases[] = {
      {"blank, smaller than the areas", 100 << 10, false, false, false, "", ""},
      {"ext4, smaller than the areas", 700 << 10, true, false, false, "ext4", "filesystem"},
      {"ext4 under a dos label", 64 << 20, true, true, false, "ext4", "filesystem"},
      {"RAID member at the end, over ext4", 64 << 20, true, false, true, "linux_raid_member",
       "raid"},
      {"RAID member at the end of an unaligned size", (64 << 20) + (100 << 10), false, false, true,
       "linux_raid_member", "raid"},
      {"RAID member at the end of a small device", 1600 << 10, false, false, true,
       "linux_raid_member", "raid"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = SparseFile(dir, std::to_string(n++) + ".img", c.size);
    // Formatting comes first, so that the label and the RAID block written next cannot be
    // overwritten by it. If it fails, RunTool has already recorded that and the loop moves on.
    if (c.ext4 && !RunTool({"mkfs.ext4", "-F", "-q", image})) continue;
    if (c.dosLabel) WriteDosLabel(image);
    if (c.mdAtTheEnd) WriteMdSuperblockAtTheEnd(image, c.size);
    const pbba::BlockDevContent content = pbba::DefaultBlockDevProbe()->ProbeContent(image);
    EXPECT_TRUE(content.readable) << content.error;
    EXPECT_EQ(content.type, c.type);
    EXPECT_EQ(content.usage, c.usage);
    // A label and a file system are reported side by side: the third case expects type ext4
    // together with a dos table, and no ambivalence.
    EXPECT_EQ(content.hasPartitionTable, c.dosLabel);
    EXPECT_EQ(content.partitionTableType, c.dosLabel ? "dos" : "");
    EXPECT_FALSE(content.ambivalent);
    EXPECT_EQ(content.sizeBytes, static_cast<uint64_t>(c.size));
  }
}

// An XFS superblock at the start and an ext4 one at 1 KiB: two file systems
// that exclude one another, refused as such, never taken for either.
TEST(ProbeContentTest, TwoFileSystemsContradictOneAnother) {
  if (!Have("mkfs.xfs") || !Have("mkfs.ext4")) GTEST_SKIP() << "mkfs.xfs or mkfs.ext4 missing";
  TempDir dir;
  // XFS wants 300 MiB at least; the file stays sparse.
  const std::string both = SparseFile(dir, "both.img", 320 << 20);
  const std::string ext4 = SparseFile(dir, "ext4.img", 64 << 20);
  ASSERT_TRUE(RunTool({"mkfs.xfs", "-q", "-f", both}));
  ASSERT_TRUE(RunTool({"mkfs.ext4", "-F", "-q", ext4}));
  char superblock[1024];
  int fd = open(ext4.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The ext4 superblock is 1024 bytes long and starts at byte 1024. It is copied from a separately
  // formatted image because running mkfs.ext4 on the XFS image could destroy the XFS signature.
  ASSERT_EQ(pread(fd, superblock, sizeof superblock, 1024), 1024);
  close(fd);
  // Touches bytes 1024 to 2047 only, so the XFS signature at byte 0 survives and both are present.
  WriteAt(both, 1024, superblock, sizeof superblock);
  const pbba::BlockDevContent content = pbba::DefaultBlockDevProbe()->ProbeContent(both);
  // A contradiction is not a read error: the device stays readable, and ambivalent is what sets it
  // apart from a blank one, as type and usage are empty in both cases.
  EXPECT_TRUE(content.readable) << content.error;
  EXPECT_TRUE(content.ambivalent);
  EXPECT_EQ(content.type, "");
  EXPECT_EQ(content.usage, "");
}

TEST(ProbeContentTest, UnreadableDeviceSaysWhy) {
  TempDir dir;
  // Covers a path that does not exist and an empty one. Both must give a reason in error, not just
  // a false flag.
  for (const std::string& path : {dir.Join("missing.img"), std::string("")}) {
    pbba::BlockDevContent content = pbba::DefaultBlockDevProbe()->ProbeContent(path);
    EXPECT_FALSE(content.readable) << path;
    EXPECT_NE(content.error, "") << path;
    EXPECT_EQ(content.type, "") << path;
  }
}

// The log keeps its old terse form; people get the fuller one. Both must see
// contradicting signatures as such: the library refuses to format that
// device, so calling it blank would tell the operator the opposite.
TEST(DescribeContentTest, BothWordingsFollowTheSameDecisions) {
  // A generic lambda forwards however many arguments a case gives, five to seven here, so the
  // trailing error text and ambivalent flag can be left out.
  auto content = [](auto... args) { return pbba::test::MakeContent(args...); };
  pbba::BlockDevContent withUuid = content(true, "ext4", "data", "filesystem", "dos");
  withUuid.uuid = "0b5e";
  // The rows pin down the choices: unreadable and contradicting content are named as such instead
  // of blank, and a table is mentioned with or without a file system. The error text appears only
  // in the user wording for unreadable content; the contradicting row carries one too, but neither
  // wording repeats it.
  const struct {
    const char* name;
    pbba::BlockDevContent content;
    const char* log;
    const char* user;
  } cases[] = {
      {"blank", content(true, "", "", "", ""), "no known signature",
       "nothing recognisable (blank)"},
      {"unreadable", content(false, "", "", "", "", "Permission denied"), "unreadable",
       "cannot be read (Permission denied)"},
      {"contradicting", content(true, "", "", "", "", "several conflicting signatures", true),
       "conflicting signatures", "signatures that contradict one another"},
      {"file system, label, uuid, table", withUuid, "ext4 labelled data and dos partition table",
       "ext4 file system labelled \"data\" (UUID 0b5e); a dos partition table"},
      {"raid member", content(true, "linux_raid_member", "", "raid", ""), "linux_raid_member",
       "linux_raid_member signature"},
      {"table only", content(true, "", "", "", "gpt"), "gpt partition table",
       "a gpt partition table"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pbba::DescribeBlockDevContent(c.content, pbba::ContentWording::kLog), c.log)
        << c.name;
    EXPECT_EQ(pbba::DescribeBlockDevContent(c.content, pbba::ContentWording::kUser), c.user)
        << c.name;
  }
}

}  // namespace
