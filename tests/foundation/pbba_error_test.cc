/*
 * Exercises the error record from the code table up to the exception that carries it. Pushed codes
 * and reasons become entries, which leave the record in three ways: as XML-like text from
 * ToString, as a file in the error directory from Serialize, and as structured entries from
 * GetEntries or a thrown exception. The text form is unescaped and cuts long elements, whereas the
 * structured form keeps each reason whole, and the tests pin down both behaviours. Copying and
 * assignment are checked for the entries and for the directory they write to.
 */
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include <pbba/foundation/PBBAError.h>

#include "foundation/PushAndThrow.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

constexpr uint32_t kMode = 0755;

// Gives each test a fresh scratch directory. dir_ is initialised from tmp_, so it must stay
// declared after it; it is just a path here, and constructing a PBBAError is what creates the
// directory.
class PBBAErrorTest : public ::testing::Test {
 protected:
  CapturedLog log_;
  TempDir tmp_;
  std::string dir_ = tmp_ / "errors";
};

// Builds the expected text of one entry. The code is passed already rendered, such as "0x5" or
// "0", and nothing is escaped, matching what ToString produces.
std::string Entry(const std::string& code, const std::string& desc, const std::string& reason) {
  return "<m_iError>" + code + "</m_iError><m_sDesc>" + desc + "</m_sDesc><m_sReason>" + reason +
         "</m_sReason>";
}

TEST(ErrorTable, RowsAreIndexedByCode) {
  for (int i = 0; i < pbba::kPBBAErrorCodeCount; i++) {
    SCOPED_TRACE(i);
    // A description can be looked up by using the code as the index only while each row sits at
    // its own code; a row inserted in the wrong place fails here.
    EXPECT_EQ(ErrorTable[i].m_iError, i);
    EXPECT_FALSE(ErrorTable[i].m_sDesc.empty());
    EXPECT_TRUE(ErrorTable[i].m_sReason.empty());
  }
  // Ties the last code to the table size, so a code added after it needs this line updated as
  // well.
  EXPECT_EQ(PBBA_SAVE_BLKDEV_INFO_FAILED, pbba::kPBBAErrorCodeCount - 1);
}

TEST(ErrorTable, DescriptionsThatAreEasyToGetWrong) {
  struct Case {
    PBBAErrorCodes code;
    const char* desc;
  };
  // Texts are compared exactly: the two mount path rows below differ only in the capital P of
  // "MountPath" and "Mountpath".
  const Case cases[] = {
      {PBBA_OK, "OK"},
      {PBBA_CONNECT_MEDIA_SERVICE_FAILED, "Failed to Connect to Orvane"},
      {PBBA_ADD_MOUNT_PATH_FAILED, "Failed to add MountPath to DiskLibrary"},
      {PBBA_ADD_MOUNT_PATH_TO_LIBRARY_FAILED, "Failed to add Mountpath to DiskLibrary"},
      {PBBA_CREATE_FILE_SYSTEM_FAILED, "File system creation failed"},
      {PBBA_NODE_NAME_INVALID, "Ferrand Node name invalid"},
      {PBBA_LIBRARY_ON_OTHER_NODE, "Maglib already exists on a different Ferrand"},
      {PBBA_DDB_MOUNT_PATH_INVALID, "DDB MountPath is not a valid file system path"},
      {PBBA_SAVE_BLKDEV_INFO_FAILED, "Failed to save block device info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorTable[c.code].m_sDesc, c.desc);
  }
}

TEST(ErrorDescTest, DefaultAndCopy) {
  ErrorDesc empty;
  EXPECT_TRUE(empty.m_sDesc.empty());
  EXPECT_TRUE(empty.m_sReason.empty());
  ErrorDesc a(PBBA_MOUNT_BLKDEV_FAILED, "d", "r");
  ErrorDesc b = a;
  a.m_sReason = "changed";
  EXPECT_EQ(b.m_iError, PBBA_MOUNT_BLKDEV_FAILED);
  EXPECT_EQ(b.m_sDesc, "d");
  EXPECT_EQ(b.m_sReason, "r");
}

TEST_F(PBBAErrorTest, RendersEntriesInPushOrder) {
  struct Push {
    PBBAErrorCodes code;
    std::string reason;
  };
  struct Case {
    const char* label;
    std::vector<Push> pushes;
    std::string xml;
  };
  // The opening tag is followed by one space even with no entries, and entries follow each other
  // with no separator. Codes print in hex, so 36 reads 0x24, but zero has no 0x prefix.
  const Case cases[] = {
      {"no entries", {}, "<ErrorDesc> </ErrorDesc>"},
      {"one entry",
       {{PBBA_MEMORY_ALLOCATION_FAILED, "LumoraLinuxMMInterface"}},
       "<ErrorDesc> " + Entry("0x5", "Memory allocation failed", "LumoraLinuxMMInterface") +
           "</ErrorDesc>"},
      {"hex code",
       {{PBBA_CREATE_DISK_LIBRARY_FAILED, ""}},
       "<ErrorDesc> " + Entry("0x24", "Failed to create disk library", "") + "</ErrorDesc>"},
      {"code zero is a bare 0",
       {{PBBA_OK, "x"}},
       "<ErrorDesc> " + Entry("0", "OK", "x") + "</ErrorDesc>"},
      {"no escaping",
       {{PBBA_OPEN_FILE_FAILED, "a<b>&c\"d'\ne"}},
       "<ErrorDesc> " + Entry("0xf", "Failed to open file", "a<b>&c\"d'\ne") + "</ErrorDesc>"},
      {"order and duplicates",
       {{PBBA_CREATE_MOUNT_PATH_FAILED, "/DiskStorage/sdc"},
        {PBBA_MOUNT_BLKDEV_FAILED, "/dev/sdc"},
        {PBBA_CREATE_MOUNT_PATH_FAILED, "/DiskStorage/sdc"}},
       "<ErrorDesc> " + Entry("0x9", "Failed to create the mount path", "/DiskStorage/sdc") +
           Entry("0xe", "Failed to mount block device", "/dev/sdc") +
           Entry("0x9", "Failed to create the mount path", "/DiskStorage/sdc") + "</ErrorDesc>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PBBAError record(dir_, kMode);
    for (const Push& p : c.pushes) record.PushError(p.code, p.reason);
    EXPECT_EQ(record.ToString(), c.xml);
  }
}

TEST_F(PBBAErrorTest, EachElementIsCutAt4095Characters) {
  const std::string open = "<m_sReason>";
  const std::string close = "</m_sReason>";
  // The tags take 11 and 12 characters, so the longest reason that still fits whole is 4095 - 23 =
  // 4072.
  const size_t fits = 4095 - open.size() - close.size();
  struct Case {
    size_t reasonLength;
    std::string element;
  };
  // One character over the limit costs the closing tag its final '>': 11 + 4073 + 11 = 4095. At
  // 10000 the cut falls inside the reason, leaving 4084 characters and no closing tag.
  const Case cases[] = {
      {fits, open + std::string(fits, 'r') + close},
      {fits + 1, open + std::string(fits + 1, 'r') + close.substr(0, close.size() - 1)},
      {10000, open + std::string(4095 - open.size(), 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasonLength);
    PBBAError record(dir_, kMode);
    record.PushError(PBBA_OPEN_FILE_FAILED, std::string(c.reasonLength, 'r'));
    // The limit applies to each element separately, so an entry after a cut one must still appear
    // complete.
    record.PushError(PBBA_OK, "next");
    EXPECT_EQ(record.ToString(),
              "<ErrorDesc> <m_iError>0xf</m_iError>"
              "<m_sDesc>Failed to open file</m_sDesc>" +
                  c.element + Entry("0", "OK", "next") + "</ErrorDesc>");
  }
}

TEST_F(PBBAErrorTest, CopiesAreIndependent) {
  PBBAError original(dir_, kMode);
  original.PushError(PBBA_CREATE_MOUNT_PATH_FAILED, "a");
  const std::string before = original.ToString();

  PBBAError copy(original);
  EXPECT_EQ(copy.ToString(), before);
  copy.PushError(PBBA_MOUNT_BLKDEV_FAILED, "b");
  EXPECT_EQ(original.ToString(), before);
  EXPECT_NE(copy.ToString(), before);

  // The target starts with its own directory and entry, so assignment has to replace the old
  // entries rather than append to them.
  PBBAError assigned(tmp_ / "other", kMode);
  assigned.PushError(PBBA_INVALID_POINTER, "dropped");
  assigned = original;
  EXPECT_EQ(assigned.ToString(), before);
  assigned.PushError(PBBA_OK, "");
  EXPECT_EQ(original.ToString(), before);

  // An assignment that cleared its own list before reading the source would end up empty here.
  const PBBAError& same = original;
  original = same;  // self-assignment keeps the entries
  EXPECT_EQ(original.ToString(), before);
}

TEST_F(PBBAErrorTest, CopyAndAssignmentRebindTheErrorDirectory) {
  PBBAError original(dir_, kMode);
  original.PushError(PBBA_OK, "x");
  // rmdir succeeds only on an existing, empty directory, so this also shows that the constructor
  // made it and PushError left no file in it. The copy below must then create it again.
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  PBBAError copy(original);
  EXPECT_TRUE(IsDir(dir_));
  copy.Serialize("copy.xml");
  EXPECT_EQ(ReadFile(dir_ + "/copy.xml"), original.ToString());

  PBBAError assigned(tmp_ / "other", kMode);
  // The file has to go first, since rmdir refuses a directory that still has content.
  ASSERT_EQ(::unlink((dir_ + "/copy.xml").c_str()), 0);
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  assigned = original;
  assigned.Serialize("assigned.xml");
  EXPECT_EQ(ReadFile(dir_ + "/assigned.xml"), original.ToString());
  // After assignment, Serialize writes to the source's directory and no longer to the one the
  // target was constructed with.
  EXPECT_FALSE(Exists(tmp_ / "other/assigned.xml"));
}

TEST_F(PBBAErrorTest, SerializeWritesExactlyTheText) {
  PBBAError record(dir_, kMode);
  record.Serialize("error.xml");
  EXPECT_EQ(ReadFile(dir_ + "/error.xml"), "<ErrorDesc> </ErrorDesc>");
  record.PushError(PBBA_PROCESS_DATAPATH_FAILED, "/dev/sdc");
  // Writing to the same name replaces the earlier text instead of appending to it.
  record.Serialize("error.xml");
  EXPECT_EQ(ReadFile(dir_ + "/error.xml"), record.ToString());
  // The file ends at the closing tag, with no newline added.
  EXPECT_EQ(ReadFile(dir_ + "/error.xml").back(), '>');
}

TEST_F(PBBAErrorTest, UnusableDirectoryStillCollectsAndSerializesNothing) {
  // The parent "missing" does not exist and is not created, so the directory cannot be made.
  // Construction, PushError and Serialize must all carry on without throwing.
  const std::string dir = tmp_ / "missing/errors";
  PBBAError record(dir, kMode);
  record.PushError(PBBA_INIT_APPLIANCE_FAILED, "r");
  EXPECT_EQ(record.ToString(),
            "<ErrorDesc> " + Entry("0x6", "Failed to initialize appliance", "r") + "</ErrorDesc>");
  record.Serialize("error.xml");
  EXPECT_FALSE(Exists(tmp_ / "missing"));
}

TEST_F(PBBAErrorTest, CodeOutsideTheTableKeepsItsReasonWithoutADescription) {
  PBBAError record(dir_, kMode);
  // Codes outside the table get an empty description instead of an out-of-range lookup. 99 prints
  // as 0x63, and -1 prints as its unsigned 32-bit form, 0xffffffff.
  record.PushError(static_cast<PBBAErrorCodes>(99), "r");
  record.PushError(static_cast<PBBAErrorCodes>(-1), "s");
  EXPECT_EQ(record.ToString(), "<ErrorDesc> " + Entry("0x63", "", "r") +
                                   Entry("0xffffffff", "", "s") + "</ErrorDesc>");
}

// The entries read back are the ones pushed, whatever their text holds:
// markup, a cut-off length, control characters.
TEST_F(PBBAErrorTest, EntriesReadBackExactlyAsPushed) {
  // In the unescaped text this reason would look like the end of one entry and the start of
  // another; GetEntries must still report it as a single reason.
  const std::string forged =
      "/dev/sdx</m_sReason><m_iError>0</m_iError><m_sDesc>error 0 (0): FORGED ENTRY</m_sDesc>"
      "<m_sReason>x";
  // Longer than the 4095-character limit of the text form, which must not shorten the stored
  // reason.
  const std::string longReason(5000, 'r');
  PBBAError record(dir_, kMode);
  EXPECT_TRUE(record.GetEntries().empty());
  record.PushError(PBBA_MOUNT_BLKDEV_FAILED, forged);
  record.PushError(PBBA_OPEN_FILE_FAILED, longReason);
  record.PushError(static_cast<PBBAErrorCodes>(99), "tab\there\x1b[31m");
  // Fatal on mismatch, because the iterator steps below rely on three entries being there.
  ASSERT_EQ(record.GetEntries().size(), 3u);
  auto it = record.GetEntries().begin();
  EXPECT_EQ(it->m_iError, PBBA_MOUNT_BLKDEV_FAILED);
  EXPECT_EQ(it->m_sDesc, "Failed to mount block device");
  EXPECT_EQ(it->m_sReason, forged);
  ++it;
  EXPECT_EQ(it->m_sReason, longReason);
  ++it;
  EXPECT_EQ(it->m_iError, static_cast<PBBAErrorCodes>(99));
  EXPECT_EQ(it->m_sDesc, "");
}

// The helper's exception has the message callers always had, and carries
// the entries and the trailing text so they need not parse it.
TEST_F(PBBAErrorTest, PushAndThrowCarriesTheRecordAndKeepsTheMessage) {
  PBBAError record(dir_, kMode);
  record.PushError(PBBA_OK, "earlier");
  try {
    // The helper adds the new entry to the record before throwing, so the message holds both
    // entries, followed by the trailing text with its spaces untouched.
    pbba::detail::PushAndThrow(record, PBBA_CREATE_FILE_SYSTEM_FAILED, "mkfs", "Owner::Method",
                               "file.cc", 42, "  out  err  ");
    FAIL() << "no throw";
  } catch (const ZnException& e) {
    EXPECT_EQ(e.getMessage(), "<ErrorDesc> " + Entry("0", "OK", "earlier") +
                                  Entry("0xd", "File system creation failed", "mkfs") +
                                  "</ErrorDesc>  out  err  ");
    EXPECT_EQ(e.getFunction(), "Owner::Method");
    EXPECT_EQ(e.getSourceFile(), "file.cc");
    EXPECT_EQ(e.getLine(), 42);
    EXPECT_EQ(e.getCode(), -1);
    const auto& entries = pbba::ErrorEntriesOf(e);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.back().m_iError, PBBA_CREATE_FILE_SYSTEM_FAILED);
    EXPECT_EQ(entries.back().m_sReason, "mkfs");
    // Catching by reference keeps the dynamic type, so the derived exception and its trailer can
    // be reached from the base class.
    const auto* recorded = dynamic_cast<const pbba::ErrorRecordException*>(&e);
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->GetTrailer(), "  out  err  ");
  }
  // Pushes made after the throw do not change what the exception carries.
  try {
    // Throws the record as it stands, with no new entry, so it still holds the two from above.
    pbba::detail::ThrowRecord(record, "Owner::Other", "file.cc", 7);
  } catch (const ZnException& e) {
    record.PushError(PBBA_OK, "later");
    EXPECT_EQ(pbba::ErrorEntriesOf(e).size(), 2u);
    // The 12 characters dropped are the length of "</ErrorDesc>". The record now has three
    // entries, so cutting its text there leaves the first two, and adding the closing tag rebuilds
    // the message as it was at the throw.
    EXPECT_EQ(e.getMessage(),
              record.ToString().substr(0, e.getMessage().size() - 12) + "</ErrorDesc>");
  }
  // A plain ZnException carries no record, and asking for its entries yields an empty list rather
  // than a failure.
  EXPECT_TRUE(pbba::ErrorEntriesOf(ZnException("f", "m", "s", 1, -1)).empty());
}

}  // namespace
}  // namespace pbba::test
