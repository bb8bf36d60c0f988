// Mount tables: one contract for every reader (libmount on files, the
// in-memory fake), then what only the file reader has to get right.
#include <unistd.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/ZnMntParser.h>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace {

using pbba::test::MakeMntInfo;
using pbba::test::TempDir;
using pbba::test::WriteFile;

// Holds the fields that take part in comparisons. The pass number and the swap and pseudo flags
// are left out, so two tables that differ only in those compare equal here; DescribeFully adds
// them where they matter.
struct Row {
  std::string device, mountPoint, type;
  std::list<std::string> options;
};

std::vector<Row> Rows(const std::list<ZnMntInfo>& entries) {
  std::vector<Row> rows;
  for (const ZnMntInfo& entry : entries) {
    Row row{entry.GetBackingDevice(), entry.GetMountPoint(), entry.GetFileSystemType(), {}};
    entry.GetMountOptions(row.options);
    rows.push_back(row);
  }
  return rows;
}

// Turns rows into text so that a failed comparison prints both tables readably. Each option ends
// with its own semicolon, which keeps one option "a,b" (printed "a,b;") apart from the two options
// "a" and "b" (printed "a;b;"). No rows give the empty string.
std::string Describe(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& row : rows) {
    text += "[" + row.device + "|" + row.mountPoint + "|" + row.type + "|";
    for (const std::string& option : row.options) text += option + ";";
    text += "]\n";
  }
  return text;
}

// A place to put a table and the reader that reads it back.
class TableWorld {
 public:
  virtual ~TableWorld() = default;
  // The pointer is borrowed: callers must not delete it, and must not use it after the world is
  // gone, since MemoryWorld hands out the address of its own member.
  virtual pbba::MountTableReader* reader() = 0;
  // Makes the table at the returned path hold entries.
  virtual std::string Install(const std::string& name, const std::list<ZnMntInfo>& entries) = 0;
  virtual std::string MissingPath() = 0;
};

// Writes a field the way fstab expects it, with blanks as three-digit octal escapes, because a raw
// blank would end the field. "/DiskStorage/with blank" becomes "/DiskStorage/with\040blank".
std::string Escape(const std::string& field) {
  std::string out;
  for (char c : field) {
    switch (c) {
      case ' ':
        out += "\\040";
        break;
      case '\t':
        out += "\\011";
        break;
      case '\n':
        out += "\\012";
        break;
      // The backslash needs an escape of its own. Otherwise a name that really contains the
      // characters \040 would be read back with a space in their place.
      case '\\':
        out += "\\134";
        break;
      default:
        out += c;
    }
  }
  return out;
}

class FileWorld : public TableWorld {
 public:
  pbba::MountTableReader* reader() override { return pbba::DefaultMountTableReader(); }
  std::string Install(const std::string& name, const std::list<ZnMntInfo>& entries) override {
    // These two lines are no entries, and ParseLinesGivesTheEntriesOfParseInOrder counts on
    // exactly two such lines from this world. Changing the header means changing that count.
    std::string text = "# test table\n\n";
    for (const ZnMntInfo& entry : entries) {
      std::list<std::string> options;
      entry.GetMountOptions(options);
      std::string joined;
      // Undoes the split done by GetMountOptions. The comma goes in front of every option but the
      // first, so {"noatime", "nobarrier"} becomes "noatime,nobarrier" without a trailing comma.
      for (const std::string& option : options) joined += (joined.empty() ? "" : ",") + option;
      // Tab and space are mixed on purpose of coverage, as both separate fields. Type and options
      // are written unescaped, so entries passed in must have no blanks there. The dump field is
      // fixed at 0; the pass number is taken from the entry.
      text += Escape(entry.GetBackingDevice()) + "\t" + Escape(entry.GetMountPoint()) + " " +
              entry.GetFileSystemType() + " " + joined + " 0 " +
              std::to_string(entry.GetPassNumber()) + "\n";
    }
    std::string path = m_dir.Join(name);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void. After a failed write the path is still returned, and the
    // caller's Parse then reports the trouble.
    EXPECT_TRUE(WriteFile(path, text));
    return path;
  }
  std::string MissingPath() override { return m_dir.Join("no-such-table"); }

 private:
  TempDir m_dir;
};

class MemoryWorld : public TableWorld {
 public:
  pbba::MountTableReader* reader() override { return &m_reader; }
  std::string Install(const std::string& name, const std::list<ZnMntInfo>& entries) override {
    // The string given to SetTable and the one returned must stay identical, since the returned
    // path is what callers hand to the reader to find the table.
    m_reader.SetTable("/memory/" + name, entries);
    return "/memory/" + name;
  }
  std::string MissingPath() override { return "/memory/no-such-table"; }

 private:
  pbba::test::MemoryMountTableReader m_reader;
};

// One reader to run the contract against. The name becomes the suffix of the test names and is
// also compared with "libmount" in one test, so renaming it touches both places. A factory is kept
// rather than a world, so that tests share no tables.
struct WorldParam {
  const char* name;
  std::function<std::unique_ptr<TableWorld>()> make;
};

class MountTableContract : public ::testing::TestWithParam<WorldParam> {
 protected:
  // Runs before each test body, so every test starts with a new world and has to install its own
  // table.
  void SetUp() override { m_world = GetParam().make(); }
  std::unique_ptr<TableWorld> m_world;
};

// Each entry brings its own difficulty: a blank in a mount point, a tag instead of a device path,
// a swap entry without a mount point, and a device listed twice, which must not be merged. The
// last one has a comma inside quotes, so its options are two, not three: ro and the whole context
// value.
const std::list<ZnMntInfo> kTable = {
    MakeMntInfo("/dev/sdc", "/DiskStorage/sdc", "ext4", "defaults"),
    MakeMntInfo("/dev/sdd", "/DiskStorage/with blank", "xfs", "noatime,nobarrier"),
    MakeMntInfo("UUID=0c2f7e6a-1c1d-4b51-a3c4-6cbb7e8f0001", "/", "ext4", "errors=remount-ro"),
    MakeMntInfo("/dev/sde", "none", "swap", "sw"),
    MakeMntInfo("/dev/sdc", "/mnt/second", "ext4", "ro,context=\"system_u:object_r:a,b\""),
};

TEST_P(MountTableContract, ParseAppendsEveryEntryInTableOrder) {
  std::string path = m_world->Install("fstab", kTable);
  // The entry already in the list exposes a reader that clears the list or puts its own entries
  // first; it must come out ahead of the table's five.
  std::list<ZnMntInfo> entries = {MakeMntInfo("/dev/keep", "/keep", "ext4")};
  ASSERT_EQ(m_world->reader()->Parse(path, &entries), 0);
  std::list<ZnMntInfo> expected = kTable;
  expected.push_front(MakeMntInfo("/dev/keep", "/keep", "ext4"));
  EXPECT_EQ(Describe(Rows(entries)), Describe(Rows(expected)));
}

TEST_P(MountTableContract, UnreadableTableLeavesTheListAlone) {
  std::list<ZnMntInfo> entries = {MakeMntInfo("/dev/keep", "/keep", "ext4")};
  EXPECT_EQ(m_world->reader()->Parse(m_world->MissingPath(), &entries), -1);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_P(MountTableContract, ParserFacadeUsesTheInstalledReader) {
  std::string path = m_world->Install("mtab", kTable);
  // The parser is given only a path, so installing the world's reader is what lets it reach a
  // table that exists in memory alone. The installation has to come before the parsing calls
  // below.
  pbba::test::ScopedMountTableReader installed(m_world->reader());
  std::list<ZnMntInfo> entries;
  ZnMntParser parser(path);
  EXPECT_EQ(parser.ParseMountPointInfo(entries), 0);
  EXPECT_EQ(Describe(Rows(entries)), Describe(Rows(kTable)));
  std::list<ZnMntInfo> none;
  EXPECT_EQ(ZnMntParser(m_world->MissingPath()).ParseMountPointInfo(none), -1);
  EXPECT_TRUE(none.empty());
}

// Every reader gives its entries among the table's lines, in order, as
// Parse gives them.
TEST_P(MountTableContract, ParseLinesGivesTheEntriesOfParseInOrder) {
  std::string path = m_world->Install("fstab", kTable);
  // One default line stands in the vector beforehand to show that ParseLines appends. That is why
  // the loop below starts at index 1 and why 1 is subtracted from the size.
  std::vector<pbba::MountTableLine> lines(1);
  ASSERT_EQ(m_world->reader()->ParseLines(path, &lines), 0);
  std::list<ZnMntInfo> entries;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].isEntry) entries.push_back(lines[i].entry);
  }
  EXPECT_EQ(Describe(Rows(entries)), Describe(Rows(kTable)));
  // For the file, 1 line held before plus 2 header lines and 5 entries make 8, and 8 - 1 - 5 = 2.
  // In memory it is 6 - 1 - 5 = 0. The std::string makes the comparison one of characters; two
  // char pointers would be compared by address.
  EXPECT_EQ(lines.size() - 1 - entries.size(), GetParam().name == std::string("libmount") ? 2u : 0u)
      << "the file's comment and blank line";
  std::vector<pbba::MountTableLine> none(1);
  EXPECT_EQ(m_world->reader()->ParseLines(m_world->MissingPath(), &none), -1);
  EXPECT_EQ(none.size(), 1u);
}

// Runs each TEST_P above once per world. The last argument builds the test name from the param's
// name, which therefore has to be unique and made of letters, digits or underscores to suit
// googletest.
INSTANTIATE_TEST_SUITE_P(
    Readers, MountTableContract,
    ::testing::Values(WorldParam{"libmount", [] { return std::make_unique<FileWorld>(); }},
                      WorldParam{"memory", [] { return std::make_unique<MemoryWorld>(); }}),
    [](const ::testing::TestParamInfo<WorldParam>& info) { return info.param.name; });

// ---------------------------------------------------------------- the file reader

std::vector<Row> ParseText(const std::string& text) {
  // The file is needed only until the parser returns; the rows handed back are copies of the
  // fields. Parse must report 0 even where the text has no entries, as with the empty file or
  // lines that are all refused.
  TempDir dir;
  EXPECT_TRUE(WriteFile(dir.Join("table"), text));
  std::list<ZnMntInfo> entries;
  EXPECT_EQ(ZnMntParser(dir.Join("table")).ParseMountPointInfo(entries), 0);
  return Rows(entries);
}

TEST(MountTableFileTest, ReadsTheFstabLayout) {
  // An escaped blank does not end its field: in the first case \040, \011 and \134 are decoded to
  // a space, a tab and a backslash within one mount point. The backslashes are doubled in the
  // source so that the file holds the escape itself and not the decoded character.
  struct Case {
    const char* what;
    const char* text;
    std::string expected;
  } cases[] = {
      {"escaped blanks, tab and backslash",
       "/dev/sdc /Disk\\040Storage/a\\011b\\134c ext4 defaults 0 0\n",
       "[/dev/sdc|/Disk Storage/a\tb\\c|ext4|defaults;]\n"},
      {"comments, blank lines and blanks around fields",
       "# comment\n\n   \t\n  /dev/sdc\t\t/x   ext4  rw,noatime  0 2 \n#/dev/sdd /y xfs defaults 0 "
       "0\n",
       "[/dev/sdc|/x|ext4|rw;noatime;]\n"},
      {"missing dump and pass fields", "/dev/sdc /x ext4 defaults\n",
       "[/dev/sdc|/x|ext4|defaults;]\n"},
      {"last line without newline", "/dev/sdc /x ext4 defaults 0 0",
       "[/dev/sdc|/x|ext4|defaults;]\n"},
      {"a malformed line is skipped", "/dev/sdc\n/dev/sdd /y xfs defaults 0 0\n",
       "[/dev/sdd|/y|xfs|defaults;]\n"},
      {"tag sources kept as written", "LABEL=data /data ext4 defaults 0 0\n",
       "[LABEL=data|/data|ext4|defaults;]\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseText(c.text)), c.expected) << c.what;
  }
}

TEST(MountTableFileTest, KeepsPassNumberAndClassifiesEntries) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("fstab"),
                        "/dev/sda1 / ext4 defaults 1 1\n/dev/sda2 none swap sw 0 0\n"
                        "proc /proc proc defaults 0 0\n"));
  std::list<ZnMntInfo> entries;
  ASSERT_EQ(ZnMntParser(dir.Join("fstab")).ParseMountPointInfo(entries), 0);
  // Fatal, because the iterator below is advanced twice and dereferenced without a check against
  // end(); with fewer than three entries it would run off the list.
  ASSERT_EQ(entries.size(), 3u);
  auto it = entries.begin();
  EXPECT_EQ(it->GetPassNumber(), 1);
  EXPECT_FALSE(it->IsSwap());
  EXPECT_FALSE(it->IsPseudoFs());
  ++it;
  EXPECT_TRUE(it->IsSwap());
  ++it;
  EXPECT_TRUE(it->IsPseudoFs());
}

TEST(MountTableFileTest, MtabSymlinkToTheKernelTableIsRead) {
  TempDir dir;
  ASSERT_EQ(symlink("/proc/self/mounts", dir.Join("mtab").c_str()), 0);
  std::list<ZnMntInfo> viaLink, direct;
  ASSERT_EQ(ZnMntParser(dir.Join("mtab")).ParseMountPointInfo(viaLink), 0);
  ASSERT_EQ(ZnMntParser("/proc/self/mounts").ParseMountPointInfo(direct), 0);
  // Two empty lists would compare equal below, so the table read through the link must first be
  // shown to hold something. The comparison itself relies on no mount changing between the two
  // reads.
  ASSERT_FALSE(viaLink.empty());
  EXPECT_EQ(Describe(Rows(viaLink)), Describe(Rows(direct)));
  bool hasRoot = false;
  // Or-ing the results accepts more than one entry at "/", which is normal when one file system is
  // mounted over another.
  for (const ZnMntInfo& entry : viaLink) hasRoot |= entry.GetMountPoint() == "/";
  EXPECT_TRUE(hasRoot);
}

// Describe's text followed by one line per entry, in the same order, with the pass number and the
// flags that Row lacks. A swap entry with pass 0 adds "0 swap". Used where two ways of reading
// must agree on everything.
std::string DescribeFully(const std::list<ZnMntInfo>& entries) {
  std::string text = Describe(Rows(entries));
  for (const ZnMntInfo& entry : entries) {
    text += std::to_string(entry.GetPassNumber()) + (entry.IsSwap() ? " swap" : "") +
            (entry.IsPseudoFs() ? " pseudo" : "") + "\n";
  }
  return text;
}

// The kernel's lists are read in the fstab layout like any table: a line of
// /proc/self/mountinfo, or one whose dump or pass field is no number, is
// no entry, whether it comes from a file or from the kernel.
TEST(MountTableFileTest, LinesLibmountRefusesAreNoEntries) {
  // Read in the fstab layout, "20 1 0:3 / /proc ..." has device 20, mount point 1, type 0:3 and
  // options "/". The fifth field, the dump number, is then "/proc", which is no number, so the
  // line is refused. A missing dump or pass is accepted; fewer than four fields are not.
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"mountinfo lines",
       "20 1 0:3 / /proc rw,relatime - proc proc rw\n"
       "15 20 0:3 / /sys rw shared:2 - sysfs sysfs rw\n",
       ""},
      {"a mountinfo line first, an entry after it",
       "1 2 3:4 / / rw - ext4 /dev/x rw\n/dev/c /c ext4 rw 0 0\n", "[/dev/c|/c|ext4|rw;]\n"},
      {"dump and pass that are no numbers", "/dev/a /a ext4 rw x y\n/dev/e /e ext4 rw 0 z\n", ""},
      {"one number only", "/dev/d /d ext4 rw 1\n", "[/dev/d|/d|ext4|rw;]\n"},
      {"two fields", "/dev/half /way\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(ParseText(c.text)), c.expected) << c.what;
  }
  std::list<ZnMntInfo> entries;
  // Still 0, not -1: a file that can be read but holds no entry is an empty table and not a
  // failure.
  ASSERT_EQ(ZnMntParser("/proc/self/mountinfo").ParseMountPointInfo(entries), 0);
  EXPECT_EQ(Describe(Rows(entries)), "");
}

// The lines of a table read through the seam hold the entries Parse reads
// from the same file.
TEST(MountTableFileTest, ParseLinesReadsTheEntriesOfParse) {
  // Texts with a NUL byte are built with an explicit length, since a string made from the pointer
  // alone would end at that byte. The length must follow each edit: the first is 30 bytes for its
  // first line and 22 for the second, hence 52.
  const std::string cases[] = {
      "/dev/sda1 / ext4 defaults 0 1\n/dev/sda2 none swap sw 0 0\nproc /proc proc defaults 0 0\n",
      "# head\n\n  /dev/sdc\t/DiskStorage/sdc  ext4 rw,nodev,nosuid  0 2\n"
      "UUID=0c2f /data xfs noatime 0 0\n/dev/sdd /y ext4 defaults",
      "/dev/sdc /x ext4 rw,context=\"a,b\" 0 0\n/dev/sdd /y ext4 rw 0 0 extra\n",
      "/dev/a /with\\040blank ext4 rw 0 0\n/dev/b /b xfs rw 0 x\n/dev/half /way\n",
      "/dev/sdc /x ext4 rw 0 0\r\n/dev/sdd /y ext4 rw 00 007\n\f\n",
      // A NUL byte, in an entry and in a comment.
      std::string("/dev/sda1 /\0exp4 defaults 0 2\n/dev/z /z ext4 rw 0 0\n", 52),
      std::string("# a\0b\n/dev/z /z ext4 rw 0 0\n", 28),
      // What libmount reads of a line ends at a NUL byte, and loses a
      // carriage return before it.
      std::string(" \r\0/dev/q /q ext4 rw 0 0\n/dev/z /z ext4 rw 0 0\n", 47),
  };
  TempDir dir;
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFile(dir.Join("fstab"), text));
    std::list<ZnMntInfo> byParse, byLines;
    ASSERT_EQ(ZnMntParser(dir.Join("fstab")).ParseMountPointInfo(byParse), 0);
    std::vector<pbba::MountTableLine> lines;
    ASSERT_EQ(pbba::GetMountTableReader()->ParseLines(dir.Join("fstab"), &lines), 0);
    for (const auto& line : lines) {
      if (line.isEntry) byLines.push_back(line.entry);
    }
    // No expected text is written down; the two ways of reading are only held against each other,
    // pass numbers and flags included, which is what the "00 007" and "0 x" lines are for.
    EXPECT_EQ(DescribeFully(byLines), DescribeFully(byParse));
  }
}

// A table read again gives what it holds now: a rewrite of the same size in
// place, another table read between, or the same text again.
TEST(MountTableFileTest, ParseLinesReadsATableAgainAsItIsNow) {
  TempDir dir;
  const std::string fstab = dir.Join("fstab"), other = dir.Join("other");
  ASSERT_TRUE(WriteFile(other, "/dev/o /o ext4 rw 0 0\n"));
  // The steps build on each other in one directory, so their order matters. The second changes
  // only /x to /y, which leaves the size as it was: a reader that judged by size alone would
  // return the old entry. A null text means the file is read as it stands.
  const struct {
    const char* what;
    const char* path;
    const char* text;
  } steps[] = {
      {"first read", "fstab", "# n\n/dev/a /x ext4 rw 0 0\n"},
      {"same size, one byte changed", "fstab", "# n\n/dev/a /y ext4 rw 0 0\n"},
      {"the same text again", "fstab", "# n\n/dev/a /y ext4 rw 0 0\n"},
      {"another table", "other", nullptr},
      {"back, changed", "fstab", "# n\n/dev/b /y ext4 rw 0 0\n/dev/c /z xfs rw 0 0\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string path = dir.Join(step.path);
    if (step.text != nullptr) {
      ASSERT_TRUE(WriteFile(path, step.text));
    }
    std::list<ZnMntInfo> byParse;
    ASSERT_EQ(ZnMntParser(path).ParseMountPointInfo(byParse), 0);
    // Lines are appended to what the caller holds, read or remembered.
    std::vector<pbba::MountTableLine> lines(1);
    lines[0].text = "kept";
    ASSERT_EQ(pbba::GetMountTableReader()->ParseLines(path, &lines), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "kept");
    std::list<ZnMntInfo> byLines;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].isEntry) byLines.push_back(lines[i].entry);
    }
    EXPECT_EQ(DescribeFully(byLines), DescribeFully(byParse));
  }
}

// The paths fail in different ways: no such name, a link to nothing, a regular file used as a
// directory, a directory itself, and an empty name. On Linux a directory can be opened for reading
// and fails only at the read, so checking the open alone would not give -1 there.
TEST(MountTableFileTest, UnreadablePathsGiveNothing) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  ASSERT_EQ(symlink(dir.Join("gone").c_str(), dir.Join("dangling").c_str()), 0);
  const std::string paths[] = {dir.Join("missing"), dir.Join("dangling"), dir.Join("file/below"),
                               dir.path(), ""};
  for (const std::string& path : paths) {
    std::list<ZnMntInfo> entries;
    EXPECT_EQ(ZnMntParser(path).ParseMountPointInfo(entries), -1) << path;
    EXPECT_TRUE(entries.empty()) << path;
  }
}

TEST(MountOptionsTest, SplitsAtCommasOutsideQuotes) {
  // Commas split only outside quotes, and empty pieces are dropped, so ",a,,b," gives a and b. In
  // a"b,c"d,e the quote opens after a and closes before d; the first comma is therefore kept and
  // only the second splits, giving two options.
  struct Case {
    std::string text;
    std::list<std::string> options;
  } cases[] = {
      {"defaults", {"defaults"}},
      {"noatime,nobarrier", {"noatime", "nobarrier"}},
      {"", {}},
      {",a,,b,", {"a", "b"}},
      {"context=\"u:r:t:s0:c1,c2\",ro", {"context=\"u:r:t:s0:c1,c2\"", "ro"}},
      {",", {}},
      // An unclosed quote runs to the end; quotes are kept wherever they stand.
      {"\"open,x", {"\"open,x"}},
      {"a\"b,c\"d,e", {"a\"b,c\"d", "e"}},
      {"\"\",x", {"\"\"", "x"}},
      {"q\"\"q,,", {"q\"\"q"}},
  };
  for (const Case& c : cases) {
    ZnMntInfo entry;
    entry.SetMountOptions(c.text);
    // The old content must disappear: GetMountOptions replaces the list, unlike Parse and
    // ParseLines, which append.
    std::list<std::string> options = {"stale"};
    entry.GetMountOptions(options);
    EXPECT_EQ(options, c.options) << c.text;
  }
}

TEST(MountInfoTest, StartsEmptyAndCopiesWhole) {
  ZnMntInfo blank;
  EXPECT_EQ(blank.GetMountPoint(), "");
  EXPECT_EQ(blank.GetPassNumber(), 0);
  EXPECT_FALSE(blank.IsSwap());
  EXPECT_FALSE(blank.IsPseudoFs());
  ZnMntInfo entry = MakeMntInfo("/dev/sdc", "/x", "ext4", "a,b");
  entry.SetSwap(true);
  entry.SetPassNumber(2);
  // The original's options change right after the copy, so a copy that shared them with the
  // original would show "c" instead of a and b.
  ZnMntInfo copy(entry);
  entry.SetMountOptions("c");
  std::list<std::string> options;
  copy.GetMountOptions(options);
  EXPECT_EQ(options, (std::list<std::string>{"a", "b"}));
  EXPECT_TRUE(copy.IsSwap());
  EXPECT_EQ(copy.GetPassNumber(), 2);

  // Whichever way the options were set last is what they are.
  blank.GetMountOptions(options);
  // The list still held a and b from the copy, so this also shows that an entry without options
  // empties the caller's list.
  EXPECT_TRUE(options.empty());
  // Options set as a list are taken as they are: "x,y" stays one option, whereas the same
  // characters given to SetMountOptions would be split at the comma.
  entry.SetMountOptionList({"x,y", "z"});
  entry.GetMountOptions(options);
  EXPECT_EQ(options, (std::list<std::string>{"x,y", "z"}));
  entry.SetMountOptions("p,q");
  entry.GetMountOptions(options);
  EXPECT_EQ(options, (std::list<std::string>{"p", "q"}));
  // An empty list counts as a setting too and must remove p and q, not leave the earlier text in
  // force.
  entry.SetMountOptionList({});
  entry.GetMountOptions(options);
  EXPECT_TRUE(options.empty());
}

// The lines of a table as a rewrite keeps them: entries as libmount reads
// them; comments, blank lines and rejected lines as written, each in its
// place. "E:" marks an entry (its four fields), "K:" a line kept as written.
TEST(MountTableFileTest, ParseLinesKeepsEveryOtherLineInItsPlace) {
  // An escape \000 decodes to a NUL byte, which ends the field at once, so the field counts as
  // present but empty. "\000 /x \000 rw 0 0" thus stays an entry and is expected as "E:|/x||rw".
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {}},
      {"comments and blanks",
       "# one\n   # two\n\n \t \n",
       {"K:# one", "K:   # two", "K:", "K: \t "}},
      {"an entry without a final newline",
       "/dev/sda1 / ext4 defaults 0 1",
       {"E:/dev/sda1|/|ext4|defaults"}},
      {"escapes decoded, empty fields",
       "/dev/a /with\\040blank ext4 \\000 0 0\n\\000 /x \\000 rw 0 0\n",
       {"E:/dev/a|/with blank|ext4|", "E:|/x||rw"}},
      // libmount forgets the comments before a line it rejects, and a last
      // comment without a newline: the text keeps them.
      {"rejected lines and the comments around them",
       "# about garbage\n   garbage\n# b\n/dev/b /b xfs rw 0 0\n\n/dev/half /way\n# end",
       {"K:# about garbage", "K:   garbage", "K:# b", "E:/dev/b|/b|xfs|rw",
        "K:", "K:/dev/half /way", "K:# end"}},
      // A first line shaped like mountinfo must not make libmount read the
      // whole text in that layout.
      {"a mountinfo line first",
       "1 2 3:4 / / rw - ext4 /dev/x rw\n/dev/c /c ext4 rw 0 0\n",
       {"K:1 2 3:4 / / rw - ext4 /dev/x rw", "E:/dev/c|/c|ext4|rw"}},
      {"a form feed is no blank", "\f\n/dev/c /c ext4 rw 0 0\n", {"K:\f", "E:/dev/c|/c|ext4|rw"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteFile(dir.Join("fstab"), c.text));
    std::vector<pbba::MountTableLine> parsed;
    ASSERT_EQ(pbba::GetMountTableReader()->ParseLines(dir.Join("fstab"), &parsed), 0);
    std::vector<std::string> lines;
    for (const auto& line : parsed) {
      if (!line.isEntry) {
        lines.push_back("K:" + line.text);
        continue;
      }
      std::list<std::string> options;
      line.entry.GetMountOptions(options);
      std::string joined;
      // Joins the options again so that an entry fits on one line; an entry without options ends
      // in a bare "|".
      for (const std::string& o : options) joined += (joined.empty() ? "" : ",") + o;
      lines.push_back("E:" + line.entry.GetBackingDevice() + "|" + line.entry.GetMountPoint() +
                      "|" + line.entry.GetFileSystemType() + "|" + joined);
    }
    // Whole vectors are compared, so a line that is lost, doubled or moved fails the case just as
    // a changed one does.
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
