// The pbba command's renderers, tested in-process over the CLI's object
// library: tables, the words for what a device holds.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/DevicePlan.h"
#include "cli/Output.h"
#include "support/PlatformFakes.h"

namespace pbba::cli {
namespace {

TEST(CliTable, PadsEveryColumnToItsWidestCellAndTrimsTheLineEnd) {
  Table t({"A", "LONG HEADER", "C"});
  t.AddRow({"wide cell", "x"});  // shorter than the header: padded
  t.AddRow({"", "", "last"});
  std::ostringstream out;
  t.Print(out);
  EXPECT_EQ(out.str(),
            "A          LONG HEADER  C\n"
            "wide cell  x\n"
            "                        last\n");
}

TEST(CliDescribe, WordsForWhatADeviceHolds) {
  struct Case {
    const char* name;
    BlockDevContent content;
    const char* expected;
  };
  auto content = [](auto... args) { return pbba::test::MakeContent(args...); };
  const Case cases[] = {
      {"blank", content(true, "", "", "", ""), "nothing recognisable (blank)"},
      {"unreadable", content(false, "", "", "", "", "Permission denied"),
       "cannot be read (Permission denied)"},
      {"unreadable without reason", content(false, "", "", "", ""), "cannot be read"},
      {"file system with label", content(true, "ext4", "data", "filesystem", ""),
       "ext4 file system labelled \"data\""},
      {"raid signature", content(true, "linux_raid_member", "", "raid", ""),
       "linux_raid_member signature"},
      {"partition table only", content(true, "", "", "", "gpt"), "a gpt partition table"},
      {"signature and partition table", content(true, "xfs", "", "filesystem", "dos"),
       "xfs file system; a dos partition table"},
      // Refused by the library as holding data: never shown as blank.
      {"contradicting signatures", content(true, "", "", "", "", "", true),
       "signatures that contradict one another"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.content), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pbba::cli
