/*
 * Tests for CfgFileInterface, a store that keeps each named value in its own file under one
 * directory. Most tests build a store on a path inside a temporary directory, act through the
 * store, then check the result from outside with plain file calls and the captured log. Value
 * reads and writes depend on whether the file can be opened, while creating, removing and checking
 * entries also need the store to be ready, which is decided when it is constructed, copied,
 * assigned or rebound. Output variables start with marker contents, so a call that leaves them
 * alone can be told from one that sets them.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/foundation/CfgFileInterface.h>

#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

// Appears in the expected log lines in hexadecimal: 0755 is 493, printed as 0x1ed.
constexpr uint32_t kMode = 0755;

// Every entry of dir, dot-files included, in name order.
std::vector<std::string> EntriesOf(const std::string& dir) {
  // Stays empty if the directory cannot be opened, so a missing directory and an empty one give
  // the same result.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const struct dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  // readdir returns entries in no fixed order; without the sort, comparisons against a literal
  // list would depend on the file system.
  std::sort(names.begin(), names.end());
  return names;
}

// Googletest builds a new fixture for each test, so neither files nor log lines carry over from
// one test to the next.
class CfgFileTest : public ::testing::Test {
 protected:
  CapturedLog log_;
  TempDir tmp_;
  // Only a path: nothing exists there until a store or the test creates it. It is built from tmp_,
  // so it has to be declared after it.
  std::string base_ = tmp_ / "cfg";
};

// Needs no directory or log, hence no fixture. The logging test further down expects this same
// name on every captured line.
TEST(CfgFileConstants, Values) {
  EXPECT_EQ(PathSeparator, "/");
  EXPECT_EQ(sLogFileName, "ZNPBBA");
}

// ---------------------------------------------------------------- value forms

TEST_F(CfgFileTest, StringWriteIsExactBytesAndReadStopsAtFirstWhiteSpace) {
  struct Case {
    std::string value;
    // What the store returns for the value, which differs from the file's bytes as soon as the
    // value holds white space.
    std::string readBack;
  };
  // Leading white space is not skipped: " leading" ends at its first character and reads back as
  // an empty string. A NUL is not white space, so it survives; its literal needs the explicit
  // length 8, because the conversion from a plain literal would stop after "nul".
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"two words", "two"},
      {"tab\tafter", "tab"},
      {"line\nnext", "line"},
      {" leading", ""},
      {"crlf\r\n", "crlf"},
      {"vt\vff\f", "vt"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  CfgFileInterface store(base_, kMode);
  for (const Case& c : cases) {
    SCOPED_TRACE("value [" + c.value + "]");
    ASSERT_EQ(store.WriteToFile("key", c.value), 0);
    // Reads the file without the store, so that a write error and a matching read error cannot
    // cancel out.
    EXPECT_EQ(ReadFile(base_ + "/key"), c.value);
    // For rows that read back empty, this shows that the store cleared the variable and did not
    // merely leave it alone.
    std::string got = "stale";
    EXPECT_EQ(store.ReadFromFile("key", got), 0);
    EXPECT_EQ(got, c.readBack);
  }
}

TEST_F(CfgFileTest, NumbersAreWrittenInPlainDecimal) {
  struct Case {
    uint64_t value;
    // Picks the 64-bit overloads when true and the 32-bit ones when false.
    bool wide;
    std::string file;
  };
  // Covers both ends of each type, plus 4294967296, which is 2^32 and the first value that no
  // longer fits in 32 bits.
  const Case cases[] = {
      {0, false, "0"},
      {7, false, "7"},
      {std::numeric_limits<uint32_t>::max(), false, "4294967295"},
      {0, true, "0"},
      {4294967296ULL, true, "4294967296"},
      {std::numeric_limits<uint64_t>::max(), true, "18446744073709551615"},
  };
  CfgFileInterface store(base_, kMode);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + (c.wide ? " (64-bit)" : " (32-bit)"));
    if (c.wide) {
      ASSERT_EQ(store.WriteToFile("n", c.value), 0);
      // No row uses 1, so a read that stores nothing is caught, even in the rows that expect 0.
      uint64_t back = 1;
      EXPECT_EQ(store.ReadFromFile("n", back), 0);
      EXPECT_EQ(back, c.value);
    } else {
      // The cast selects the 32-bit overload; c.value itself is 64 bits wide and would select the
      // other one.
      ASSERT_EQ(store.WriteToFile("n", static_cast<uint32_t>(c.value)), 0);
      uint32_t back = 1;
      EXPECT_EQ(store.ReadFromFile("n", back), 0);
      EXPECT_EQ(back, c.value);
    }
    EXPECT_EQ(ReadFile(base_ + "/n"), c.file);
  }
}

TEST_F(CfgFileTest, NumberReadsFollowStreamExtractionWithoutSkippingWhiteSpace) {
  struct Case {
    std::string file;
    uint32_t u32;
    uint64_t u64;
  };
  // A number too large for its type is stored as the type's maximum and the read still returns 0.
  // So 4294967296 becomes 4294967295 in 32 bits but is kept exactly in 64.
  const uint32_t max32 = std::numeric_limits<uint32_t>::max();
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  // Digits are taken up to the first other character, always in base ten: "0012" gives 12, and
  // "0x1f" gives 0 because reading stops at the x. Text that does not begin with a digit, leading
  // white space included, gives 0.
  const Case cases[] = {
      {"12abc", 12, 12},
      {"12 34", 12, 12},
      {"42\n", 42, 42},
      {"0012", 12, 12},
      {" 12", 0, 0},
      {"\n12", 0, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"0x1f", 0, 0},
      {"4294967296", max32, 4294967296ULL},
      {"99999999999999999999999", max32, max64},
  };
  CfgFileInterface store(base_, kMode);
  for (const Case& c : cases) {
    SCOPED_TRACE("file [" + c.file + "]");
    WriteFile(base_ + "/n", c.file);
    // 777 is not expected in any row, so a stored 0 can be told from a variable left untouched.
    uint32_t v32 = 777;
    uint64_t v64 = 777;
    // The return value says that the file was read, not that it held a number: "abc" and an empty
    // file return 0 as well.
    EXPECT_EQ(store.ReadFromFile("n", v32), 0);
    EXPECT_EQ(store.ReadFromFile("n", v64), 0);
    EXPECT_EQ(v32, c.u32);
    EXPECT_EQ(v64, c.u64);
  }
}

TEST_F(CfgFileTest, ListIsOneEntryPerLineAndReadsBackAsWords) {
  CfgFileInterface store(base_, kMode);
  // The round trip is not exact for entries that contain white space: two entries go in, and "b c"
  // comes back as two words, making three.
  ASSERT_EQ(store.WriteToFile("l", std::list<std::string>{"a", "b c"}), 0);
  EXPECT_EQ(ReadFile(base_ + "/l"), "a\nb c\n");
  std::list<std::string> back{"stale"};
  EXPECT_EQ(store.ReadFromFile("l", back), 0);
  EXPECT_EQ(back, (std::list<std::string>{"a", "b", "c"}));

  // An empty list still creates its file, with no bytes in it, so an earlier list under the same
  // name would not live on.
  ASSERT_EQ(store.WriteToFile("empty", std::list<std::string>{}), 0);
  EXPECT_TRUE(Exists(base_ + "/empty"));
  EXPECT_EQ(ReadFile(base_ + "/empty"), "");
  back = {"stale"};
  EXPECT_EQ(store.ReadFromFile("empty", back), 0);
  EXPECT_TRUE(back.empty());

  // Hand-made file: blank lines, runs of white space, no final newline.
  WriteFile(base_ + "/messy", "  /dev/sdb\n\n\t/dev/sdc  \r\n/dev/sdd");
  // The carriage return counts as white space and is not part of "/dev/sdc", and the last word is
  // kept although no newline follows it.
  EXPECT_EQ(store.ReadFromFile("messy", back), 0);
  EXPECT_EQ(back, (std::list<std::string>{"/dev/sdb", "/dev/sdc", "/dev/sdd"}));
}

TEST_F(CfgFileTest, MapReadsDescriptorAndValuePerLine) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> expected;
  };
  // In the first row the second "alpha" line overrides the first, "third" is dropped because only
  // two words of a line count, and "beta" gets an empty value because its line has no second word.
  const Case cases[] = {
      {"alpha 1\n\nbeta\nalpha 2 third\n", {{"alpha", "2"}, {"beta", ""}}},
      {"", {}},
      {"k v", {{"k", "v"}}},
      {"k\tv\r\n", {{"k", "v"}}},
      {"   leading  spaced   \n", {{"leading", "spaced"}}},
      // A line of blanks has no descriptor and adds nothing.
      {"a 1\n   \n\t\nb 2\n", {{"a", "1"}, {"b", "2"}}},
  };
  CfgFileInterface store(base_, kMode);
  for (const Case& c : cases) {
    SCOPED_TRACE("file [" + c.file + "]");
    WriteFile(base_ + "/m", c.file);
    // The read replaces the map's contents and does not merge into them, so this entry must be
    // gone afterwards.
    std::map<std::string, std::string> got{{"stale", "x"}};
    EXPECT_EQ(store.ReadFromFile("m", got), 0);
    EXPECT_EQ(got, c.expected);
  }
}

// Single values and containers differ here. A string or number read returns -1 and leaves the
// variable as it was, which lets a caller preset a default.
TEST_F(CfgFileTest, ReadingAnAbsentFile) {
  CfgFileInterface store(base_, kMode);
  std::string s = "keep";
  uint32_t u32 = 32;
  uint64_t u64 = 64;
  std::list<std::string> list{"stale"};
  std::map<std::string, std::string> map{{"stale", "x"}};
  EXPECT_EQ(store.ReadFromFile("absent", s), -1);
  EXPECT_EQ(store.ReadFromFile("absent", u32), -1);
  EXPECT_EQ(store.ReadFromFile("absent", u64), -1);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(u32, 32u);
  EXPECT_EQ(u64, 64u);
  // Containers are emptied and the call returns 0, so the result code does not tell an absent file
  // from an empty one.
  EXPECT_EQ(store.ReadFromFile("absent", list), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(store.ReadFromFile("absent", map), 0);
  EXPECT_TRUE(map.empty());
}

// What a value directory holds may come from anywhere: entries that are
// not regular files are refused without being opened, and no read costs
// more memory than the largest file of ours.
TEST_F(CfgFileTest, ReadsRefuseSpecialEntriesAndBoundWhatTheyRead) {
  CfgFileInterface store(base_, kMode);
  // 1048576 bytes: a file of exactly this size is still read whole, one byte more is refused.
  const size_t kLimit = 1 << 20;
  struct Case {
    const char* what;
    // Creates the entry under test at the given path, which has been cleared beforehand.
    std::function<void(const std::string& path)> make;
    bool readable;  // the string read succeeds
    // listSize also serves as the expected map size, since the one long word becomes either one
    // list entry or one descriptor without a value. In the row with a short value, the string read
    // needs just the first word and gets the 2 bytes of "ab", while list and map need the whole
    // file, 1048579 bytes, and so come back empty.
    size_t stringSize, listSize;
  } cases[] = {
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, false,
       0, 0},
      {"a link to a directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(tmp_.path().c_str(), p.c_str()), 0); },
       false, 0, 0},
      {"a value at the limit",
       [&](const std::string& p) { WriteFile(p, std::string(kLimit, 'a')); }, true, kLimit, 1},
      {"a value one byte longer",
       [&](const std::string& p) { WriteFile(p, std::string(kLimit + 1, 'a')); }, false, 0, 0},
      {"a short value in a long file",
       [&](const std::string& p) { WriteFile(p, "ab\n" + std::string(kLimit, 'b')); }, true, 2, 0},
      {"a sparse terabyte",
       [](const std::string& p) {
         // truncate needs an existing file. It then sets the length to 2^40 bytes without writing
         // data; the shift is done in off_t because it would overflow an int.
         WriteFile(p, "");
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 40), 0);
       },
       false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same name, so the previous entry is removed first. unlink takes files
    // and links, rmdir takes directories, and whichever does not apply fails without effect.
    const std::string path = base_ + "/v";
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    c.make(path);
    std::string value = "keep";
    EXPECT_EQ(store.ReadFromFile("v", value), c.readable ? 0 : -1);
    // 4 is the length of "keep": a refused read leaves the string untouched.
    EXPECT_EQ(value.size(), c.readable ? c.stringSize : 4u);
    std::list<std::string> list{"stale"};
    // A refusal shows in a container read as an empty result, not as an error code, just as for an
    // absent file.
    EXPECT_EQ(store.ReadFromFile("v", list), 0);
    EXPECT_EQ(list.size(), c.listSize);
    std::map<std::string, std::string> map{{"stale", "x"}};
    EXPECT_EQ(store.ReadFromFile("v", map), 0);
    EXPECT_EQ(map.size(), c.listSize);
  }
  // Only the leading bytes of a number's file are read: a terabyte of
  // digits ends in the same overflow as any number too large.
  const std::string digits = base_ + "/n";
  // 4096 nines are far more than 64 bits can hold, so this exercises the overflow without needing
  // a huge file.
  WriteFile(digits, std::string(4096, '9'));
  uint64_t u64 = 0;
  EXPECT_EQ(store.ReadFromFile("n", u64), 0);
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());

  // A FIFO whose writer waits for a reader: opening it would let the writer
  // go on.
  const std::string fifo = base_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The child acts as a detector: opening a FIFO for writing blocks until some process opens it
  // for reading, so the child exits as soon as anyone does.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
  // test process.
  if (writer == 0) _exit(::open(fifo.c_str(), O_WRONLY) >= 0 ? 0 : 1);
  ::usleep(100 * 1000);
  // The pause before this gives the child time to block in its open; the one after the reads gives
  // it time to exit if a read did open the FIFO.
  std::string value = "keep";
  uint32_t u32 = 32;
  std::list<std::string> list;
  EXPECT_EQ(store.ReadFromFile("fifo", value), -1);
  EXPECT_EQ(store.ReadFromFile("fifo", u32), -1);
  EXPECT_EQ(store.ReadFromFile("fifo", list), 0);
  EXPECT_EQ(value, "keep");
  EXPECT_EQ(u32, 32u);
  ::usleep(100 * 1000);
  int status = 0;
  // With WNOHANG, 0 means that the child is still running, thus still blocked, and no read has
  // opened the FIFO.
  EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
  // Lets the child go, as the blocking wait below would otherwise not return. A non-blocking open
  // for reading succeeds at once on a FIFO, and the descriptor stays open until the child has been
  // collected.
  const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  if (release >= 0) ::close(release);
}

TEST_F(CfgFileTest, WriteReplacesTheOldFileWhole) {
  CfgFileInterface store(base_, kMode);
  ASSERT_EQ(store.WriteToFile("k", std::string("a much longer old value")), 0);
  ASSERT_EQ(store.WriteToFile("k", std::string("new")), 0);
  // The new value is shorter than the old one, so a leftover tail of the old bytes would show
  // here.
  EXPECT_EQ(ReadFile(base_ + "/k"), "new");
  // A hard link elsewhere keeps the old content: the file is replaced, not
  // rewritten in place.
  ASSERT_EQ(::link((base_ + "/k").c_str(), (tmp_ / "other").c_str()), 0);
  ASSERT_EQ(store.WriteToFile("k", std::string("newer")), 0);
  EXPECT_EQ(ReadFile(base_ + "/k"), "newer");
  // The second name still refers to the old file. Had the write reused that file, this would read
  // "newer" too.
  EXPECT_EQ(ReadFile(tmp_ / "other"), "new");
}

// Two reasons for failure: the name belongs to a directory, or a directory on the way to the file
// is missing. The second is tried with each kind of value, because each has its own overload.
TEST_F(CfgFileTest, WriteFailsWhenTheFileCannotBeOpened) {
  CfgFileInterface store(base_, kMode);
  ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
  EXPECT_EQ(store.WriteToFile("dir", std::string("v")), -1);
  EXPECT_TRUE(IsDir(base_ + "/dir"));
  EXPECT_EQ(store.WriteToFile("nosub/k", std::string("v")), -1);
  EXPECT_EQ(store.WriteToFile("nosub/k", std::list<std::string>{"a"}), -1);
  EXPECT_EQ(store.WriteToFile("nosub/k", uint32_t{1}), -1);
  EXPECT_EQ(store.WriteToFile("nosub/k", uint64_t{1}), -1);
}

TEST_F(CfgFileTest, WriteNeverFollowsALinkAtTheValueName) {
  CfgFileInterface store(base_, kMode);
  const std::string outside = tmp_ / "outside";
  // Dangling link: the write must not create the link's target.
  ASSERT_EQ(::symlink(outside.c_str(), (base_ + "/dangling").c_str()), 0);
  // What the link points to decides the outcome: a link without a target is refused, while one to
  // a regular file, further down, is replaced by a new file.
  EXPECT_EQ(store.WriteToFile("dangling", std::string("v")), -1);
  EXPECT_FALSE(Exists(outside));
  // Link to a regular file: the link is replaced, the target keeps its bytes.
  WriteFile(outside, "target");
  ASSERT_EQ(::symlink(outside.c_str(), (base_ + "/linked").c_str()), 0);
  EXPECT_EQ(store.WriteToFile("linked", std::string("v")), 0);
  EXPECT_EQ(ReadFile(outside), "target");
  // With the target's bytes unchanged, reading "v" here means that the name now holds a file of
  // its own.
  EXPECT_EQ(ReadFile(base_ + "/linked"), "v");
}

// Names held by something a value must not replace are refused and left as
// they were; nothing of the attempt stays behind.
TEST_F(CfgFileTest, WriteRefusesANameHeldByAnythingButARegularFile) {
  CfgFileInterface store(base_, kMode);
  const std::string outsideDir = tmp_ / "outside-dir";
  ASSERT_EQ(::mkdir(outsideDir.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
    // The errno value expected in the log line, since WriteToFile itself returns just -1. A link
    // to a directory reports EISDIR like a directory does, whereas a dangling link and a link to a
    // device report ELOOP.
    int error;
  } cases[] = {
      {"dangling",
       [&](const std::string& p) { return ::symlink((tmp_ / "none").c_str(), p.c_str()); }, ELOOP},
      {"dirlink", [&](const std::string& p) { return ::symlink(outsideDir.c_str(), p.c_str()); },
       EISDIR},
      {"devlink", [](const std::string& p) { return ::symlink("/dev/null", p.c_str()); }, ELOOP},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, EEXIST},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0755); }, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base_ + "/" + c.name;
    ASSERT_EQ(c.make(path), 0);
    struct stat before;
    // lstat describes the entry itself. With stat, the links would be followed and the dangling
    // one could not be examined at all.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    EXPECT_EQ(store.WriteToFile(c.name, std::string("v")), -1);
    EXPECT_EQ(store.WriteToFile(c.name, std::list<std::string>{"a", "b"}), -1);
    struct stat after;
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // Same inode and same mode mean that the entry was neither replaced nor recreated under its
    // name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(
        log_.Has("CfgFileInterface::WriteToFile", pbba::kLogErrorLevel,
                 "Failed to write file [" + path + "] error [" + std::to_string(c.error) + "]"));
  }
  EXPECT_TRUE(IsDir(outsideDir));
  EXPECT_FALSE(Exists(tmp_ / "none"));
  // Each case leaves the single entry it made, so five names are expected. EntriesOf lists
  // dot-files too, so a hidden temporary would raise the count.
  EXPECT_EQ(EntriesOf(base_).size(), std::size(cases));  // no temporary left
}

// A value is replaced, never rewritten in place: whoever holds the old file
// keeps all of it, and no temporary stays in the directory.
TEST_F(CfgFileTest, RewriteReplacesTheFileWhole) {
  CfgFileInterface store(base_, kMode);
  ASSERT_EQ(store.WriteToFile("k", std::string("old-value")), 0);
  // The open descriptor stays tied to the old file even after its name points to a new one.
  int held = ::open((base_ + "/k").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(store.WriteToFile("k", std::string("new")), 0);
  ASSERT_EQ(store.WriteToFile("l", std::list<std::string>{"a"}), 0);
  ASSERT_EQ(store.WriteToFile("l", std::list<std::string>{"b", "c"}), 0);
  char text[32] = {};
  // "old-value" has 9 bytes. If the file had been rewritten in place, the descriptor would see the
  // 3 bytes of "new". Reading one byte less than the zeroed buffer holds keeps the text
  // terminated.
  EXPECT_EQ(::pread(held, text, sizeof text - 1, 0), 9);
  EXPECT_STREQ(text, "old-value");
  ::close(held);
  EXPECT_EQ(ReadFile(base_ + "/k"), "new");
  EXPECT_EQ(ReadFile(base_ + "/l"), "b\nc\n");
  EXPECT_EQ(EntriesOf(base_), (std::vector<std::string>{"k", "l"}));
}

TEST_F(CfgFileTest, NamesMayReachIntoSubdirectories) {
  CfgFileInterface store(base_, kMode);
  int error = -1;
  // This step is required: a write does not create missing directories on the way to its file.
  ASSERT_EQ(store.CreateDirectory("disk_1", kMode, error), 0);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(store.WriteToFile("disk_1" + PathSeparator + "capacity", uint64_t{1024}), 0);
  EXPECT_EQ(ReadFile(base_ + "/disk_1/capacity"), "1024");
}

TEST_F(CfgFileTest, BaseDirectoryIsUsedExactlyAsGiven) {
  // A trailing separator is kept, giving a doubled one in value paths.
  CfgFileInterface store(base_ + "/", kMode);
  ASSERT_EQ(store.WriteToFile("k", std::string("v")), 0);
  // POSIX treats repeated slashes inside a path as one, so the file is found under the ordinary
  // path as well.
  EXPECT_EQ(ReadFile(base_ + "/k"), "v");
  EXPECT_TRUE(log_.Has("CfgFileInterface::WriteToFile", 2, "path [" + base_ + "//k] value [v]"));
}

// ---------------------------------------------------------------- directories

TEST_F(CfgFileTest, ConstructionMakesOnlyTheLastComponentWithTheGivenMode) {
  // The umask reduces the mode that mkdir applies, so it is set to a known value here. 022 clears
  // the write bits of group and others, which 0750 does not have, so the mode arrives unchanged.
  // The setting belongs to the whole process and is put back below.
  const mode_t old = ::umask(022);
  {
    CfgFileInterface store(base_, 0750);
    struct stat st;
    ASSERT_EQ(::stat(base_.c_str(), &st), 0);
    // st_mode also contains the file type; the mask keeps the permission bits alone.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // One creation is logged twice, at level 0 by the helper and at level 2 by the constructor.
    // 0x1e8 is 0750.
    EXPECT_TRUE(log_.Has("CfgFileInterface::MakeDirectoryInternal", 0,
                         "Created directory [" + base_ + "] Mode[0x1e8]"));
    EXPECT_TRUE(log_.Has("CfgFileInterface::CfgFileInterface", 2,
                         "Created directory [" + base_ + "] Mode[0x1e8]"));
  }
  ::umask(old);
  EXPECT_TRUE(IsDir(base_));  // never removed on destruction

  // Two parents are missing here, and not even the first of them is created.
  CfgFileInterface deep(tmp_ / "a/b/c", kMode);
  EXPECT_FALSE(Exists(tmp_ / "a"));
}

TEST_F(CfgFileTest, ExistingDirectoryIsReady) {
  ASSERT_EQ(::mkdir(base_.c_str(), 0700), 0);
  WriteFile(base_ + "/kept", "x");
  CfgFileInterface store(base_, kMode);
  int error = -1;
  // A store that is not ready refuses this call, so its success shows that the existing directory
  // was accepted.
  EXPECT_EQ(store.CreateDirectory("sub", kMode, error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadFile(base_ + "/kept"), "x");
  EXPECT_TRUE(log_.Has("CfgFileInterface::MakeDirectoryInternal", 2,
                       "Directory [" + base_ + "] already exists"));
}

TEST_F(CfgFileTest, CreateDirectoryResults) {
  CfgFileInterface store(base_, kMode);
  ASSERT_EQ(::mkdir((base_ + "/existing").c_str(), 0755), 0);
  WriteFile(base_ + "/file", "x");
  struct Case {
    std::string name;
    int result;
    int error;
    bool isDirAfter;
  };
  // The error code alone does not tell success from failure: EEXIST comes with 0 when the name is
  // already a directory and with -1 when it is a file. The result has to be checked first.
  const Case cases[] = {
      {"new", 0, 0, true},
      {"existing", 0, EEXIST, true},
      {"file", -1, EEXIST, false},
      {"missing/child", -1, ENOENT, false},
      {"file/child", -1, ENOTDIR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker outside the expected codes, which shows that error is set on success too.
    int error = 12345;
    EXPECT_EQ(store.CreateDirectory(c.name, kMode, error), c.result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(IsDir(base_ + "/" + c.name), c.isDirAfter);
  }
}

TEST_F(CfgFileTest, UnlinkFileResults) {
  CfgFileInterface store(base_, kMode);
  WriteFile(base_ + "/file", "x");
  ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
  struct Case {
    std::string name;
    int result;
    int error;
  };
  // The order matters: the first row removes "file", so the second finds it gone. A directory is
  // reported as ENOENT, the same as a name that does not exist.
  const Case cases[] = {
      {"file", 0, 0},
      {"file", -1, ENOENT},  // already gone
      {"dir", -1, ENOENT},
      {"absent", -1, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 12345;
    EXPECT_EQ(store.UnlinkFile(c.name, error), c.result);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(Exists(base_ + "/file"));
  EXPECT_TRUE(IsDir(base_ + "/dir"));
  // Success is logged with the full path, failure with the bare name as the caller passed it.
  EXPECT_TRUE(log_.Has("CfgFileInterface::UnlinkFile", 0, "unlinked file [" + base_ + "/file]"));
  EXPECT_TRUE(
      log_.Has("CfgFileInterface::UnlinkFile", 2, "Failed to unlink file [absent] error [2]"));
  // A failed unlink on a ready store is logged at level 2, so no line from UnlinkFile may carry
  // the error level.
  for (const auto& line : log_.lines())
    EXPECT_FALSE(line.function == "CfgFileInterface::UnlinkFile" &&
                 line.level == pbba::kLogErrorLevel)
        << line.message;
}

TEST_F(CfgFileTest, UnlinkDirectoryResults) {
  CfgFileInterface store(base_, kMode);
  ASSERT_EQ(::mkdir((base_ + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/full").c_str(), 0755), 0);
  WriteFile(base_ + "/full/k", "x");
  WriteFile(base_ + "/file", "x");
  struct Case {
    std::string name;
    int result;
    int error;
  };
  // Only an empty directory is removed. A regular file under the name gives ENOENT, so callers
  // cannot tell it from an absent one by the code.
  const Case cases[] = {
      {"empty", 0, 0},
      {"full", -1, ENOTEMPTY},
      {"file", -1, ENOENT},
      {"absent", -1, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 12345;
    EXPECT_EQ(store.UnlinkDirectory(c.name, error), c.result);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(Exists(base_ + "/empty"));
  EXPECT_EQ(ReadFile(base_ + "/full/k"), "x");
  EXPECT_EQ(ReadFile(base_ + "/file"), "x");
}

TEST_F(CfgFileTest, ExistenceChecks) {
  CfgFileInterface store(base_, kMode);
  WriteFile(base_ + "/file", "x");
  ASSERT_EQ(::mkdir((base_ + "/dir").c_str(), 0755), 0);
  // The relative target is resolved from the directory that holds the link, so it means base_/dir.
  ASSERT_EQ(::symlink("dir", (base_ + "/dirlink").c_str()), 0);
  struct Case {
    std::string name;
    bool file;
    bool dir;
    int error;
  };
  // A name of the other kind gives false with error 0, while an absent one gives false with
  // ENOENT. The error thus separates "something else is there" from "nothing is there".
  const Case cases[] = {
      {"file", true, false, 0},
      {"dir", false, true, 0},
      {"dirlink", false, true, 0},  // links are followed
      {"absent", false, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = 12345;
    EXPECT_EQ(store.CheckFileExists(c.name, error), c.file);
    EXPECT_EQ(error, c.error);
    // Set back so that the second check cannot pass on the value left by the first.
    error = 12345;
    EXPECT_EQ(store.CheckDirectoryExists(c.name, error), c.dir);
    EXPECT_EQ(error, c.error);
  }
}

// ---------------------------------------------------------------- not ready

TEST_F(CfgFileTest, UnusableDirectoryLeavesTheStoreNotReady) {
  // The parent does not exist, so the directory cannot be made and the constructor records ENOENT,
  // which is 2 in the log.
  const std::string dir = tmp_ / "missing/child";
  CfgFileInterface store(dir, kMode);
  EXPECT_TRUE(log_.Has("CfgFileInterface::CfgFileInterface", pbba::kLogErrorLevel,
                       "Failed to create directory [" + dir + "] error [2]"));

  // Even once the directory appears, the refusing operations keep refusing
  // until the store is rebound.
  ASSERT_EQ(::mkdir((tmp_ / "missing").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "/f", "x");
  int error = 0;
  EXPECT_EQ(store.CreateDirectory("sub", kMode, error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(Exists(dir + "/sub"));
  error = 0;
  // The file exists by now and could be removed, yet the store refuses because of its state and
  // reports ENOENT.
  EXPECT_EQ(store.UnlinkFile("f", error), -1);
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(Exists(dir + "/f"));
  error = 0;
  EXPECT_EQ(store.UnlinkDirectory("sub", error), -1);
  EXPECT_EQ(error, ENOENT);
  error = 0;
  EXPECT_FALSE(store.CheckFileExists("f", error));
  EXPECT_EQ(error, ENOENT);
  error = 0;
  // "." is the store's own directory, which exists at this point; the answer is false all the
  // same.
  EXPECT_FALSE(store.CheckDirectoryExists(".", error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_TRUE(log_.Has("CfgFileInterface::CreateDirectory", pbba::kLogErrorLevel,
                       "Not ready. Cannot create directory [sub] error [2]"));

  // Value operations ignore the state and go by whether the file opens.
  std::string s;
  EXPECT_EQ(store.ReadFromFile("f", s), 0);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(store.WriteToFile("g", std::string("y")), 0);
  EXPECT_EQ(ReadFile(dir + "/g"), "y");

  // Rebinding to the same path evaluates the directory again. It exists now, which counts as
  // success, so the store becomes ready.
  EXPECT_EQ(store.SetNewCfgDir(dir, kMode), 0);
  error = 0;
  EXPECT_EQ(store.CreateDirectory("sub", kMode, error), 0);
  EXPECT_TRUE(IsDir(dir + "/sub"));
}

// Unlike in the test above, the directory does not appear later, so the value's file cannot be
// opened and the calls fail for that reason.
TEST_F(CfgFileTest, ValueOperationsFailWithoutADirectory) {
  CfgFileInterface store(tmp_ / "missing/child", kMode);
  std::string s = "keep";
  EXPECT_EQ(store.WriteToFile("k", std::string("v")), -1);
  EXPECT_EQ(store.ReadFromFile("k", s), -1);
  EXPECT_EQ(s, "keep");
}

TEST_F(CfgFileTest, SetNewCfgDirRebinds) {
  CfgFileInterface store(base_, kMode);
  // A failed rebind does not fall back to the previous directory: base_ is still usable, but the
  // store is no longer ready.
  EXPECT_EQ(store.SetNewCfgDir(tmp_ / "missing/child", kMode), -1);
  int error = 0;
  EXPECT_EQ(store.CreateDirectory("sub", kMode, error), -1);
  EXPECT_EQ(error, ENOENT);

  const std::string other = tmp_ / "other";
  EXPECT_EQ(store.SetNewCfgDir(other, kMode), 0);
  EXPECT_TRUE(IsDir(other));
  EXPECT_EQ(store.SetNewCfgDir(other, kMode), 0);  // existing is fine
  ASSERT_EQ(store.WriteToFile("k", std::string("v")), 0);
  EXPECT_EQ(ReadFile(other + "/k"), "v");
  EXPECT_FALSE(Exists(base_ + "/k"));
}

// ---------------------------------------------------------------- copies

TEST_F(CfgFileTest, CopyIsBoundToTheSameDirectoryAndMakesItAgain) {
  CfgFileInterface original(base_, kMode);
  // Removed so that its presence after the next line can come only from the copy.
  ASSERT_EQ(::rmdir(base_.c_str()), 0);
  CfgFileInterface copy(original);
  EXPECT_TRUE(IsDir(base_));
  ASSERT_EQ(copy.WriteToFile("k", std::string("v")), 0);
  std::string back;
  // The value lives in the file, not in the object, so the original sees what was written through
  // the copy.
  EXPECT_EQ(original.ReadFromFile("k", back), 0);
  EXPECT_EQ(back, "v");
}

TEST_F(CfgFileTest, CopyOfANotReadyStoreTriesAgain) {
  const std::string dir = tmp_ / "late/child";
  CfgFileInterface broken(dir, kMode);
  // Creates the parent alone; "child" is left for the copy to make.
  ASSERT_EQ(::mkdir((tmp_ / "late").c_str(), 0755), 0);
  CfgFileInterface copy(broken);
  int error = 0;
  // Readiness is worked out anew for the copy and not taken over from the source, which was not
  // ready.
  EXPECT_EQ(copy.CreateDirectory("sub", kMode, error), 0);
  EXPECT_EQ(error, 0);
}

TEST_F(CfgFileTest, AssignmentRebindsAndCanMakeTheStoreReady) {
  CfgFileInterface broken(tmp_ / "missing/child", kMode);
  CfgFileInterface good(base_, 0700);
  // With the directory gone, the assignment has to create it again, using the mode held by the
  // source: 0700 is 0x1c0 in the log.
  ASSERT_EQ(::rmdir(base_.c_str()), 0);
  // Drops the lines logged by the two constructors, leaving the assignment's own.
  log_.clear();
  broken = good;
  EXPECT_TRUE(IsDir(base_));
  EXPECT_TRUE(
      log_.Has("CfgFileInterface::operator=", 2, "Created directory [" + base_ + "] Mode[0x1c0]"));
  int error = 0;
  EXPECT_EQ(broken.CreateDirectory("sub", kMode, error), 0);
  EXPECT_TRUE(IsDir(base_ + "/sub"));

  CfgFileInterface elsewhere(tmp_ / "missing/other", kMode);
  broken = elsewhere;  // assigning from an unusable directory makes it not ready again
  EXPECT_EQ(broken.CreateDirectory("sub2", kMode, error), -1);
  EXPECT_EQ(error, ENOENT);
  // The division operator binds tighter than the plus signs, so the path is joined first and then
  // placed into the message.
  EXPECT_TRUE(log_.Has("CfgFileInterface::operator=", pbba::kLogErrorLevel,
                       "Failed to create directory [" + tmp_ / "missing/other" + "] error [2]"));

  const CfgFileInterface& same = broken;
  broken = same;  // self-assignment keeps the binding
  // The bound directory still cannot be made, so the store stays not ready after being assigned to
  // itself.
  EXPECT_EQ(broken.CreateDirectory("sub2", kMode, error), -1);
}

// ---------------------------------------------------------------- logging

TEST_F(CfgFileTest, EveryLineGoesToTheSharedLogWithRotationSettings) {
  CfgFileInterface store(base_, kMode);
  CfgFileInterface copy(store);
  std::string s;
  uint64_t n = 0;
  store.WriteToFile("k", std::string("v"));
  copy.ReadFromFile("k", s);
  // "v" is not a number, so this stores 0 and returns 0, which is the second message looked for at
  // the end.
  copy.ReadFromFile("k", n);
  // Without any captured line the loop below would pass without checking anything.
  ASSERT_FALSE(log_.lines().empty());
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.logName, "ZNPBBA") << line.function << ": " << line.message;
    EXPECT_EQ(line.maxFileMiB, 10u);
    EXPECT_EQ(line.maxFiles, 10u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(line.function.rfind("CfgFileInterface::", 0), 0u) << line.function;
  }
  EXPECT_TRUE(log_.Has("CfgFileInterface::ReadFromFile", 2, "File [k] String [v] ret [0]"));
  EXPECT_TRUE(log_.Has("CfgFileInterface::ReadFromFile", 2, "File [k] Value [0] ret [0]"));
}

// Each line under its operation's name at its level: failures as errors,
// the rest at the level the store's readers expect.
TEST_F(CfgFileTest, MessagesCarryFunctionAndLevel) {
  constexpr int E = pbba::kLogErrorLevel;
  struct Line {
    const char* function;
    int level;
    std::string message;
  };
  struct Case {
    const char* what;
    // Receives a path that does not exist yet; most cases have their store create it.
    std::function<void(const std::string& dir)> run;
    std::vector<Line> expected;  // "@" in a message stands for the case's directory
  } cases[] = {
      {"existence checks",
       [](const std::string& dir) {
         CfgFileInterface store(dir, kMode);
         WriteFile(dir + "/f", "x");
         int error = 0;
         store.CheckFileExists("f", error);
         store.CheckDirectoryExists(".", error);
         // The same check logs at different levels: 0 when the name is a file, 2 when stat fails.
         store.CheckFileExists("absent", error);
       },
       {{"CfgFileInterface::CheckFileInternal", 0, "[@/f] is a file"},
        {"CfgFileInterface::CheckDirectoryInternal", 2, "[@/.] is a directory"},
        {"CfgFileInterface::CheckFileInternal", 2, "Stat on [@/absent] failed with error [2]"}}},
      {"not ready",
       [](const std::string& dir) {
         // Two levels are missing below the test's directory, so the store starts out not ready
         // and each call after it is refused with error 2.
         CfgFileInterface store(dir + "/missing/child", kMode);
         int error = 0;
         store.UnlinkFile("f", error);
         store.UnlinkDirectory("d", error);
         store.CheckFileExists("f", error);
         store.CheckDirectoryExists("d", error);
       },
       {{"CfgFileInterface::MakeDirectoryInternal", E,
         "Failed to create directory [@/missing/child] error [2]"},
        {"CfgFileInterface::UnlinkFile", E, "Not ready. Cannot unlink file [f] error [2]"},
        {"CfgFileInterface::UnlinkDirectory", E,
         "Not ready. Cannot unlink directory [d] error [2]"},
        {"CfgFileInterface::CheckFileExists", E,
         "Not ready. Cannot check whether file [f] exists error [2]"},
        {"CfgFileInterface::CheckDirectoryExists", E,
         "Not ready. Cannot check whether directory [d] exists error [2]"}}},
      {"directories made and removed",
       [](const std::string& dir) {
         CfgFileInterface store(dir, kMode);
         CfgFileInterface copy(store);
         int error = 0;
         store.CreateDirectory("sub", kMode, error);
         WriteFile(dir + "/sub/f", "x");
         // Fails while "f" is inside; 39 in the expected line is Linux's number for ENOTEMPTY.
         // Once the file is unlinked, the last call on the same name succeeds.
         store.UnlinkDirectory("sub", error);  // not empty
         store.UnlinkDirectory("none", error);
         ::unlink((dir + "/sub/f").c_str());
         store.UnlinkDirectory("sub", error);
       },
       {{"CfgFileInterface::CfgFileInterface", 2, "Created directory [@] Mode[0x1ed]"},
        {"CfgFileInterface::MakeDirectoryInternal", 0, "Created directory [@/sub] Mode[0x1ed]"},
        {"CfgFileInterface::UnlinkDirectory", E, "Failed to unlink directory [sub] error [39]"},
        {"CfgFileInterface::UnlinkDirectory", E, "Failed to unlink directory [none] error [2]"},
        {"CfgFileInterface::UnlinkDirectory", 0, "unlinked directory [@/sub]"}}},
      {"rebinding",
       [](const std::string& dir) {
         CfgFileInterface store(dir, kMode);
         store.SetNewCfgDir(dir + "/missing/child", kMode);
         // The directory is already there from the first line of this case, and the expected
         // message says "Created" with the given mode nevertheless.
         store.SetNewCfgDir(dir, kMode);
       },
       {{"CfgFileInterface::SetNewCfgDir", E,
         "Failed to create directory [@/missing/child] error [2]"},
        {"CfgFileInterface::SetNewCfgDir", 2, "Created directory [@] Mode[0x1ed]"}}},
      {"lists and maps",
       [](const std::string& dir) {
         CfgFileInterface store(dir, kMode);
         store.WriteToFile("l", std::list<std::string>{"a", "b"});
         std::list<std::string> words;
         store.ReadFromFile("l", words);
         // A map read logs each line twice, first as the raw entry "alpha 1" and then split into
         // descriptor and value.
         WriteFile(dir + "/m", "alpha 1\n");
         std::map<std::string, std::string> pairs;
         store.ReadFromFile("m", pairs);
       },
       {{"CfgFileInterface::WriteToFile", 2, "path [@/l]"},
        {"CfgFileInterface::WriteToFile", 2, "Entry [b]"},
        {"CfgFileInterface::ReadFromFile", 2, "File [l]"},
        {"CfgFileInterface::ReadFromFile", 2, "entry [b]"},
        {"CfgFileInterface::ReadFromFile", 2, "File [m]"},
        {"CfgFileInterface::ReadFromFile", 2, "entry [alpha 1]"},
        {"CfgFileInterface::ReadFromFile", 2, "Descriptor [alpha] Value [1]"}}},
      {"numbers",
       [](const std::string& dir) {
         CfgFileInterface store(dir, kMode);
         store.WriteToFile("big", std::numeric_limits<uint64_t>::max());
         uint64_t big = 0;
         store.ReadFromFile("big", big);
         // The log shows the variable as it is after the call, so a failed read prints this
         // untouched 7 together with ret [-1].
         uint32_t kept = 7;
         store.ReadFromFile("absent", kept);
       },
       {{"CfgFileInterface::ReadFromFile", 2, "path [@/big]"},
        {"CfgFileInterface::ReadFromFile", 2, "File [big] Value [18446744073709551615] ret [0]"},
        {"CfgFileInterface::ReadFromFile", 2, "File [absent] Value [7] ret [-1]"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter gives each case its own directory, case0, case1 and so on, so files from one
    // case cannot affect another.
    const std::string dir = tmp_ / ("case" + std::to_string(n++));
    // Keeps lines of earlier cases from satisfying the expectations of this one.
    log_.clear();
    c.run(dir);
    for (const Line& e : c.expected) {
      std::string message = e.message;
      // Replaces every "@": with dir "/t/case0", "[@/f] is a file" becomes "[/t/case0/f] is a
      // file". Each search starts at the beginning again, so the directory's path must not contain
      // an "@" itself.
      for (size_t at; (at = message.find('@')) != std::string::npos;) {
        message.replace(at, 1, dir);
      }
      // Collects the whole captured log as text, so that a failure shows what was logged in place
      // of the missing line.
      std::string logged;
      for (const auto& line : log_.lines()) {
        logged +=
            "  " + line.function + " [" + std::to_string(line.level) + "] " + line.message + "\n";
      }
      // Expected lines are looked up one by one; neither their order nor additional lines are
      // checked.
      EXPECT_TRUE(log_.Has(e.function, e.level, message))
          << "missing: " << e.function << " [" << e.level << "] " << message << "\nlogged:\n"
          << logged;
    }
  }
}

}  // namespace
}  // namespace pbba::test
