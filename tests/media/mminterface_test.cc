// The media management interface against a real configuration database.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/ZnException.h>

#include "media/media_fixture.h"
#include "support/LogOrder.h"

namespace pbba::test {
namespace {

using Entries = std::vector<std::pair<PBBAErrorCodes, std::string>>;

// The message of the ZnException fn throws; fails the test when it does not.
// With sourceFile, the base name of the file the exception names.
template <class Fn>
std::string ThrownXml(Fn&& fn, std::string* function = nullptr, std::string* sourceFile = nullptr) {
  try {
    fn();
  } catch (const ZnException& e) {
    // A soft check, so that the message still reaches the caller's comparison when the code
    // differs.
    EXPECT_EQ(e.getCode(), -1);
    if (function) *function = e.getFunction();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
    // "/a/b.cc" becomes "b.cc".
    if (sourceFile) *sourceFile = e.getSourceFile().substr(e.getSourceFile().rfind('/') + 1);
    return e.getMessage();
  }
  // Reached when fn returned normally. The failure is recorded without stopping the test, and the
  // empty string goes on to the caller's comparison. An exception of another type is not caught
  // here and leaves the helper.
  ADD_FAILURE() << "no ZnException";
  return "";
}

// The entries of the record carried by the ZnException fn throws.
template <class Fn>
std::vector<ErrorDesc> ThrownEntries(Fn&& fn, std::string* function = nullptr) {
  try {
    fn();
  } catch (const ZnException& e) {
    if (function) *function = e.getFunction();
    const std::list<ErrorDesc>& entries = ErrorEntriesOf(e);
    // Copied into a vector because the list is reached through the exception, which is destroyed
    // when the handler ends.
    return {entries.begin(), entries.end()};
  }
  ADD_FAILURE() << "no ZnException";
  return {};
}

// printf into a string, for log lines that carry ids.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Output longer than 511 characters is cut, never overrun; vsnprintf writes the terminating NUL
  // within the given size.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// The 64-bit form in which the interface reports a row id: the low 32 bits are read as a signed
// number and sign-extended. 5 stays 5, while 0x90000002 becomes 0xFFFFFFFF90000002.
uint64_t Widened(int64_t rowId) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rowId)));
}

// Adds nothing to MediaTest; the separate type gives these tests a suite name of their own, which
// the instantiation at the end refers to.
class MMInterfaceTest : public MediaTest {};

TEST_P(MMInterfaceTest, InitialisesAndReportsIdentity) {
  LumoraLinuxMMInterface& mm = Make();
  EXPECT_TRUE(mm.isReady());
  EXPECT_EQ(mm.getErrorRecord().ToString(), ExpectedXml({}));
  EXPECT_EQ(mm.getDiskLibraryName(), "LumoraDiskLibrary_node1");
  EXPECT_EQ(mm.getVantorName(), kServer);
  EXPECT_EQ(mm.getFerrandHostId(), static_cast<uint64_t>(nodeId));
  // Id and type are 0 until a library has been found or created; the lookup two lines further down
  // finds none in the fresh database.
  EXPECT_EQ(mm.getLibraryId(), 0u);
  EXPECT_EQ(mm.getLibraryType(), 0u);
  EXPECT_FALSE(mm.PBBADiskLibraryExists());
  EXPECT_FALSE(mm.CheckDiskAlreadyConfigured("/dev/sdb"));
  EXPECT_FALSE(mm.CheckVolumeAlreadyConfigured("/dev/mapper/mpatha"));
  EXPECT_TRUE(log.Contains("Successfully connected to Orvane service"));
  // 0x1ed is octal 0755, the directory mode, as the log prints it in hexadecimal.
  EXPECT_TRUE(log.Contains("Mode      [0x1ed]"));
}

TEST_P(MMInterfaceTest, EmptyInstanceUsesTheDefaultInstance) {
  // The empty name stands for the default instance here. Its location is a setting that outlives
  // the test, so the previous value is kept and put back at the end.
  const std::string previous = SetMediaConfigLocation("", db->Location());
  LumoraLinuxMMInterface& mm = Make(kNode, "");
  EXPECT_TRUE(mm.isReady());
  EXPECT_FALSE(log.Contains("initialized instance"));
  EXPECT_EQ(mm.getVantorName(), kServer);
  // The interface goes first, so that it does not outlive the location it was made under.
  iface.reset();
  SetMediaConfigLocation("", previous);
}

TEST_P(MMInterfaceTest, FailedInitialisationSkipsTheConnectionTest) {
  TempDir empty;
  // The directory "none" does not exist, so the file can be neither opened nor created. The
  // location is an SQLite path under both backends, which is why the expected text below names
  // SQLite even in the postgresql run.
  SetMediaConfigLocation("Missing", empty.Join("none/media.db"));
  LumoraLinuxMMInterface& mm = Make(kNode, "Missing");
  // Can be cleared straight after Make, because the failure is already in the interface's error
  // record and the checks below read it from there.
  SetMediaConfigLocation("Missing", "");
  EXPECT_FALSE(mm.isReady());
  // The connection test logs a line with this word whether it succeeds or fails, so its absence
  // shows that the test was not run at all.
  EXPECT_FALSE(log.Contains("Orvane"));
  std::string function, sourceFile;
  EXPECT_EQ(ThrownXml([&] { mm.getDiskLibraryName(); }, &function, &sourceFile),
            ExpectedXml({{PBBA_INIT_INSTANCE_FAILED,
                          "Missing: SQLite database " + empty.Join("none/media.db") +
                              ": missing (unable to open database file)"}}));
  EXPECT_EQ(function, "LumoraLinuxMMInterface::GetDiskLibraryName");
  // The position is that of the throw: file and line name the same place.
  EXPECT_EQ(sourceFile, "LumoraLinuxMMInterface.cc");
  EXPECT_TRUE(log.Contains("Failed to initialize instance", "MMInterface::MMInterface"));
}

TEST_P(MMInterfaceTest, UnusableInstanceNameFailsInitialisation) {
  // A name that looks like a path has to be refused as a name, before it could lead to a location.
  // The reason keeps the offending name in front of the explanation.
  LumoraLinuxMMInterface& mm = Make(kNode, "../etc");
  EXPECT_FALSE(mm.isReady());
  EXPECT_EQ(mm.getErrorRecord().ToString(),
            ExpectedXml({{PBBA_INIT_INSTANCE_FAILED, "../etc: invalid instance name"}}));
}

TEST_P(MMInterfaceTest, WrongSchemaVersionFailsTheConnectionTest) {
  // One version too high: the instance can still be initialised, but the connection test compares
  // versions and refuses. With a supported version of 2 the reason reads "schema version 3,
  // expected 2".
  ASSERT_TRUE(admin().SetSchemaVersion(kMediaSchemaVersion + 1));
  LumoraLinuxMMInterface& mm = Make();
  EXPECT_FALSE(mm.isReady());
  EXPECT_TRUE(log.Contains("Failed to connect to Orvane service"));
  uint64_t id = 0;
  // Asserted, not just expected, because front() on an empty list would be undefined.
  ASSERT_EQ(mm.getErrorRecord().GetEntries().size(), 1u);
  const std::string why = mm.getErrorRecord().GetEntries().front().m_sReason;
  EXPECT_NE(why.find(": schema version 3, expected 2"), std::string::npos) << why;
  // The failed call keeps the original entry and appends a second one whose reason is the XML of
  // the record as it stood before the call. The text of the first entry therefore shows up twice,
  // once nested.
  EXPECT_EQ(ThrownXml([&] { mm.PBBADiskLibraryExists("x", id); }),
            ExpectedXml({{PBBA_CONNECT_MEDIA_SERVICE_FAILED, why},
                         {PBBA_INIT_APPLIANCE_FAILED,
                          ExpectedXml({{PBBA_CONNECT_MEDIA_SERVICE_FAILED, why}})}}));
}

TEST_P(MMInterfaceTest, EmptyNodeNameShowsInTheRecord) {
  LumoraLinuxMMInterface& mm = Make("");
  EXPECT_FALSE(mm.isReady());
  const std::string first = ExpectedXml({{PBBA_NODE_NAME_INVALID, "Lumora Linux MMInterface"}});
  // Without arguments the name derivation throws before anything is added.
  EXPECT_EQ(ThrownXml([&] { mm.PBBADiskLibraryExists(); }), first);
  // A value that no lookup would produce here; finding it unchanged afterwards proves that the
  // failing call did not write to its output argument.
  uint64_t id = 7;
  std::string function;
  EXPECT_EQ(ThrownXml([&] { mm.PBBADiskLibraryExists("LumoraDiskLibrary_", id); }, &function),
            ExpectedXml({{PBBA_NODE_NAME_INVALID, "Lumora Linux MMInterface"},
                         {PBBA_INIT_APPLIANCE_FAILED, first}}));
  EXPECT_EQ(function, "MMInterface::PBBADiskLibraryExists");
  EXPECT_EQ(id, 7u);
  EXPECT_TRUE(LoggedInOrder(log.Lines(), {{"MMInterface::ExtractPBBAParams",
                                           "Exception caught. Reason [" + first + "]"}}));
  // Every further checked call adds one more entry 6.
  EXPECT_THROW(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), ZnException);
  // Its reason is the record's text at that time, entry 6 included.
  const std::string second = ExpectedXml(
      {{PBBA_NODE_NAME_INVALID, "Lumora Linux MMInterface"}, {PBBA_INIT_APPLIANCE_FAILED, first}});
  // Three entries: the original, one from the lookup with two arguments, and one from the
  // creation. Each later reason nests the whole record before it, so the text grows with every
  // checked call on a broken interface.
  EXPECT_EQ(mm.getErrorRecord().ToString(),
            ExpectedXml({{PBBA_NODE_NAME_INVALID, "Lumora Linux MMInterface"},
                         {PBBA_INIT_APPLIANCE_FAILED, first},
                         {PBBA_INIT_APPLIANCE_FAILED, second}}));
  // The creation threw before it wrote anything.
  EXPECT_TRUE(Libraries().empty());
}

// One registry state and the library name it leads to for node1. The flag present separates a
// value that is missing from one that is there but empty; both fall back to the built-in prefix.
struct PrefixCase {
  const char* label;
  bool present;
  const char* value;
  const char* expected;
};

TEST_P(MMInterfaceTest, PrefixComesFromTheRegistryOncePerProcess) {
  const PrefixCase cases[] = {
      {"registry value", true, "SiteLib", "SiteLib_node1"},
      {"empty value", true, "", "LumoraDiskLibrary_node1"},
      {"no value", false, "", "LumoraDiskLibrary_node1"},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.label);
    ::sPBBADiskLibPrefix.clear();
    // Each case ends with "Changed" stored in the registry. Without the erase that value would
    // leak into the "no value" case, which sets nothing itself.
    registry.Erase("Ferrand", "sLumoraDiskLibraryPrefix");
    if (c.present) registry.Set("Ferrand", "sLumoraDiskLibraryPrefix", c.value);
    LumoraLinuxMMInterface& mm = Make();
    EXPECT_EQ(mm.getDiskLibraryName(), c.expected);
    // A later change, even seen by a new interface, has no effect.
    registry.Set("Ferrand", "sLumoraDiskLibraryPrefix", "Changed");
    // A new interface still gets the old prefix, because the first use stored it in the global
    // that is cleared at the top of the loop.
    EXPECT_EQ(Make().getDiskLibraryName(), c.expected);
    // The node names differ in their last character alone, so replacing it gives the expected
    // name: "SiteLib_node1" becomes "SiteLib_node2". The prefix is shared between nodes; the
    // suffix is not.
    EXPECT_EQ(Make("node2").getDiskLibraryName(),
              std::string(c.expected).replace(std::string(c.expected).size() - 1, 1, "2"));
  }
}

TEST_P(MMInterfaceTest, FindsOnlyDiskArrayLibrariesByAliasOrName) {
  // Carries the wanted name but is not a disk array, so a lookup that went by name alone could
  // return this row instead of byName.
  const int64_t plain = SeedLibrary("", "LumoraDiskLibrary_node1", false);
  const int64_t byName = SeedLibrary("LumoraDiskLibrary_node1", "", true, 9);
  SeedLibrary("other", "LumoraDiskLibrary_node2", true);
  LumoraLinuxMMInterface& mm = Make();
  uint64_t id = 0;
  ASSERT_TRUE(mm.PBBADiskLibraryExists("LumoraDiskLibrary_node1", id));
  EXPECT_NE(id, static_cast<uint64_t>(plain));
  EXPECT_EQ(id, static_cast<uint64_t>(byName));
  EXPECT_EQ(mm.getLibraryId(), static_cast<uint64_t>(byName));
  // The 9 comes from the seeded row, so the type is read from the database and not assumed to be
  // the 3 that a newly created library gets.
  EXPECT_EQ(mm.getLibraryType(), 9u);
  char detected[96];
  std::snprintf(detected, sizeof(detected), "Detected PBBA Disk Library [%s] ID [%#lx]",
                "LumoraDiskLibrary_node1", static_cast<unsigned long>(byName));
  EXPECT_TRUE(log.Contains(detected));
  // A miss leaves what an earlier hit found.
  uint64_t missed = 42;
  EXPECT_FALSE(mm.PBBADiskLibraryExists("LumoraDiskLibrary_node3", missed));
  EXPECT_EQ(missed, 42u);
  EXPECT_EQ(mm.getLibraryId(), static_cast<uint64_t>(byName));
  // Names match exactly.
  EXPECT_FALSE(mm.PBBADiskLibraryExists("lumoradisklibrary_node1", missed));
}

TEST_P(MMInterfaceTest, CreatesTheLibraryAndRegistersMountPaths) {
  LumoraLinuxMMInterface& mm = Make();
  // The lookup comes first, as in a real registration, and must find nothing in an empty database;
  // the creation below then has to make the library itself.
  ASSERT_FALSE(mm.PBBADiskLibraryExists());
  ASSERT_EQ(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
  const std::vector<MediaLibraryRecord> libs = Libraries();
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0].alias, "LumoraDiskLibrary_node1");
  EXPECT_EQ(libs[0].type, 3);
  EXPECT_TRUE(libs[0].diskArray);
  EXPECT_EQ(libs[0].lowWatermark, 15);
  EXPECT_EQ(libs[0].dedupLocation, "/DDBStorage/sdb");
  EXPECT_TRUE(libs[0].autoCreateStoragePolicy);
  EXPECT_EQ(mm.getLibraryId(), static_cast<uint64_t>(libs[0].id));
  EXPECT_EQ(mm.getLibraryType(), 3u);

  // No PBBADiskLibraryExists needed after a creation.
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdd"), 0);
  const std::vector<MediaMountPathRecord> paths = MountPaths();
  const std::vector<MediaDiskVolumeRecord> volumes = Volumes();
  ASSERT_EQ(paths.size(), 2u);
  ASSERT_EQ(volumes.size(), 2u);
  // Pairing paths[i] with volumes[i] relies on both lists coming back in the order in which the
  // rows were added.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i].name);
    EXPECT_EQ(paths[i].libraryId, libs[0].id);
    EXPECT_EQ(paths[i].type, 4);
    EXPECT_EQ(paths[i].maxWriters, 1000);
    EXPECT_EQ(paths[i].maxStreams, 1000);
    EXPECT_EQ(volumes[i].volumePath, paths[i].name);
    EXPECT_EQ(volumes[i].nodeId, nodeId);
    EXPECT_TRUE(volumes[i].detected);
    // The three records hang together through the device: the mount path stores the device's row
    // id as foreignAgentId and the volume stores the same id as deviceId. The controller id
    // checked below is the row id of the volume itself.
    EXPECT_EQ(volumes[i].deviceId, paths[i].foreignAgentId);
    uint64_t device = 0, controller = 0;
    EXPECT_TRUE(mm.getDeviceId(paths[i].name, device));
    EXPECT_TRUE(mm.getDeviceControllerId(paths[i].name, controller));
    EXPECT_EQ(device, static_cast<uint64_t>(paths[i].foreignAgentId));
    EXPECT_EQ(controller, static_cast<uint64_t>(volumes[i].id));
    EXPECT_TRUE(mm.IsMountPathPartOfDiskLibrary(paths[i].name));
    EXPECT_TRUE(mm.PBBADiskDeviceExists(device, paths[i].name));
    // The device is found through the mount path's foreignAgentId. An unknown path gives null and
    // no exception, as the check after the loop shows.
    ZNFRCDiskDevice* found = mm.GetDiskDeviceForMountPath(paths[i].name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetRowId(), paths[i].foreignAgentId);
  }
  EXPECT_EQ(paths[0].name, "/DiskStorage/sdc");
  EXPECT_NE(paths[0].foreignAgentId, paths[1].foreignAgentId);
  EXPECT_EQ(mm.GetDiskDeviceForMountPath("/DiskStorage/none"), nullptr);

  // A later process finds the library and checks the stamp's pair, but
  // does not know the ids of paths it did not add.
  LumoraLinuxMMInterface& later = Make();
  uint64_t id = 0;
  ASSERT_TRUE(later.PBBADiskLibraryExists("LumoraDiskLibrary_node1", id));
  EXPECT_EQ(id, static_cast<uint64_t>(libs[0].id));
  EXPECT_TRUE(later.PBBADiskDeviceExists(paths[1].foreignAgentId, "/DiskStorage/sdd"));
  // Unlike PBBADiskLibraryExists, these two getters do write on a miss: they set the argument to
  // 0. The 99 makes that visible.
  uint64_t unknown = 99;
  EXPECT_FALSE(later.getDeviceId("/DiskStorage/sdd", unknown));
  EXPECT_EQ(unknown, 0u);
  unknown = 99;
  EXPECT_FALSE(later.getDeviceControllerId("/DiskStorage/sdd", unknown));
  EXPECT_EQ(unknown, 0u);
}

// The level-0 lines of a whole registration, under the names of the methods
// that log them, in order.
TEST_P(MMInterfaceTest, RegistrationLogsEveryStep) {
  const char kCtor[] = "MMInterface::MMInterface";
  const char kAdd[] = "MMInterface::AddMountPathToPBBADiskLibrary";
  const char kRemove[] = "MMInterface::RemoveMountPathFromDiskLibrary";
  const char kDevice[] = "MMInterface::GetDiskDeviceForMountPath";
  const char kExists[] = "MMInterface::PBBADiskDeviceExists";
  const char kLibExists[] = "MMInterface::PBBADiskLibraryExists";
  const char kDevId[] = "MMInterface::getDeviceId";
  const char kCtlId[] = "MMInterface::getDeviceControllerId";
  const std::string errors = dirs.Join("errors");
  LumoraLinuxMMInterface& mm = Make();
  ASSERT_FALSE(mm.PBBADiskLibraryExists());
  ASSERT_EQ(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
  // The ids are read between the two additions of the same path, because the second one replaces
  // the mount path row and brings a new device and volume.
  const int64_t library = Libraries().at(0).id;
  const int64_t firstDevice = MountPaths().at(0).foreignAgentId;
  const int64_t firstVolume = Volumes().at(0).id;
  uint64_t id = 0;
  ASSERT_TRUE(mm.getDeviceId("/DiskStorage/sdc", id));
  ASSERT_TRUE(mm.getDeviceControllerId("/DiskStorage/sdc", id));
  ASSERT_TRUE(mm.IsMountPathPartOfDiskLibrary("/DiskStorage/sdc"));
  ASSERT_NE(mm.GetDiskDeviceForMountPath("/DiskStorage/sdc"), nullptr);
  // The device id is compared in its widened 64-bit form, so the stored row id has to pass through
  // Widened first.
  ASSERT_TRUE(mm.PBBADiskDeviceExists(Widened(firstDevice), "/DiskStorage/sdc"));
  // Adding the path again is what produces the two deconfigure lines and the second pair of
  // configure lines expected below.
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
  // These two misses supply the last two expected lines, "Failed to detect", one from each getter.
  EXPECT_FALSE(mm.getDeviceId("/DiskStorage/none", id));
  EXPECT_FALSE(mm.getDeviceControllerId("/DiskStorage/none", id));
  // The replaced mount path is gone, so the new one is at index 0 again. The old volume stays in
  // its table, so the new volume has to be taken from the back.
  const int64_t secondDevice = MountPaths().at(0).foreignAgentId;
  const int64_t secondVolume = Volumes().back().id;

  // Ids appear in two widths: the lines about adding and detecting ids print 32 bits, those about
  // discovering and comparing devices print the widened 64 bits. For small ids both look the same;
  // they part once the top bit is set.
  EXPECT_TRUE(LoggedInOrder(
      log.Lines(),
      {{kCtor, std::string("Instance  [") + kInstance + "]"},
       {kCtor, std::string("Node name [") + kNode + "]"},
       {kCtor, "ErrorPath [" + errors + "]"},
       {kCtor, "Mode      [0x1ed]"},
       {kCtor, "Succesfully initialized instance"},
       {kCtor, "Successfully connected to Orvane service"},
       {"LumoraLinuxMMInterface::GetDiskLibraryName",
        "Will use the prefix [LumoraDiskLibrary] for creating disk library"},
       {"MMInterface::ExtractPBBAParams", "Disk Library Name [LumoraDiskLibrary_node1]"},
       {"MMInterface::CreatePBBADiskLibrary",
        Format("Disk Library [LumoraDiskLibrary_node1] UID [%#lx] created succesfully",
               static_cast<unsigned long>(library))},
       {kAdd, Format("Succesfully configured device controller with id [%#x]",
                     static_cast<unsigned>(firstVolume))},
       {kAdd, Format("Succesfully added mount path [/DiskStorage/sdc] Device Id [%#x] to disk "
                     "library [LumoraDiskLibrary_node1]",
                     static_cast<unsigned>(firstDevice))},
       {kDevId, Format("Succesfully detected Dev ID for mount path [/DiskStorage/sdc] as [%#x]",
                       static_cast<unsigned>(firstDevice))},
       {kCtlId, Format("Succesfully detected Device controller ID for mount path "
                       "[/DiskStorage/sdc] as [%#x]",
                       static_cast<unsigned>(firstVolume))},
       {"MMInterface::IsMountPathPartOfDiskLibrary",
        "Mount path [/DiskStorage/sdc] is part of disk Library [LumoraDiskLibrary_node1]"},
       {kDevice, "Will attempt to discover the disk device for mount path [/DiskStorage/sdc]"},
       {kDevice, Format("Will attempt to discover the disk device corresponding to device id "
                        "[%#lx]",
                        static_cast<unsigned long>(Widened(firstDevice)))},
       {kLibExists, Format("Detected PBBA Disk Library [LumoraDiskLibrary_node1] ID [%#lx]",
                           static_cast<unsigned long>(library))},
       {kExists, Format("Mount path [/DiskStorage/sdc] expected dev id [%#lx] actual dev id "
                        "[%#lx]",
                        static_cast<unsigned long>(Widened(firstDevice)),
                        static_cast<unsigned long>(Widened(firstDevice)))},
       {kRemove,
        "Will deconfigure Mount path [/DiskStorage/sdc] from disk Library "
        "[LumoraDiskLibrary_node1]"},
       {kRemove, "Mount path [/DiskStorage/sdc] deconfigure successful"},
       {kAdd, Format("Succesfully configured device controller with id [%#x]",
                     static_cast<unsigned>(secondVolume))},
       {kAdd, Format("Succesfully added mount path [/DiskStorage/sdc] Device Id [%#x] to disk "
                     "library [LumoraDiskLibrary_node1]",
                     static_cast<unsigned>(secondDevice))},
       {kDevId, "Failed to detect Dev ID for mount path [/DiskStorage/none]"},
       {kCtlId, "Failed to detect Device controller ID for mount path [/DiskStorage/none]"}}));
}

TEST_P(MMInterfaceTest, ReAddingAMountPathDeconfiguresEverySameNamedEntry) {
  const int64_t lib = SeedLibrary("", "LumoraDiskLibrary_node1", true);
  const int64_t first = SeedMountPath(lib, "/DiskStorage/sdc", 4, 501);
  // The same name with another type: both entries have to go, so the removal matches by name and
  // not by type.
  const int64_t second = SeedMountPath(lib, "/DiskStorage/sdc", 2, 502);
  const int64_t other = SeedMountPath(lib, "/DiskStorage/sdd", 4, 503);
  LumoraLinuxMMInterface& mm = Make();
  ASSERT_TRUE(mm.PBBADiskLibraryExists());
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
  std::vector<int64_t> ids;
  for (const auto& p : MountPaths()) ids.push_back(p.id);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), first), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), second), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), other), 1);
  // What remains is the untouched sdd and the newly added sdc: three rows, less two, plus one.
  EXPECT_EQ(ids.size(), 2u);
  // Two lines for each of the two removed entries, the announcement and the result.
  EXPECT_EQ(log.Messages("MMInterface::RemoveMountPathFromDiskLibrary").size(), 4u);
}

// One stored mount path and the answer expected when it is asked about device 700. A null path
// means that nothing is stored and the query uses a name that no row has.
struct DeviceCase {
  const char* label;
  const char* path;
  int32_t type;
  int64_t storedDevice;
  bool expected;
};

TEST_P(MMInterfaceTest, DeviceExistsNeedsTheDiskTypeAndTheSameDevice) {
  const DeviceCase cases[] = {
      {"type 4, same id", "/DiskStorage/a", 4, 700, true},
      {"type 5, same id", "/DiskStorage/b", 5, 700, true},
      {"type 4, other id", "/DiskStorage/c", 4, 701, false},
      {"type 2 only", "/DiskStorage/d", 2, 700, false},
      {"unknown path", nullptr, 0, 0, false},
  };
  const int64_t lib = SeedLibrary("", "LumoraDiskLibrary_node1", true);
  // All rows are stored before the interface is made, and no lookup is called first:
  // PBBADiskDeviceExists finds the library by itself.
  for (const DeviceCase& c : cases) {
    if (c.path) SeedMountPath(lib, c.path, c.type, c.storedDevice);
  }
  LumoraLinuxMMInterface& mm = Make();
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Types 4 and 5 count as disk paths and type 2 does not, even with the right device. The
    // stored device must also equal 700, so 701 gives false.
    EXPECT_EQ(mm.PBBADiskDeviceExists(700, c.path ? c.path : "/DiskStorage/zz"), c.expected);
  }
  // Without its library the answer is false.
  LumoraLinuxMMInterface& other = Make("node9");
  // The path and the device do exist, but under the library of node1; the search does not look
  // beyond the library of the interface's own node.
  EXPECT_FALSE(other.PBBADiskDeviceExists(700, "/DiskStorage/a"));
  EXPECT_TRUE(
      log.Contains("Mount path [/DiskStorage/a] failed to find disk library "
                   "[LumoraDiskLibrary_node9]"));
}

TEST_P(MMInterfaceTest, IdsWithTheTopBitSetAreWidenedWithTheirSign) {
  // The next row added to each table gets an id above the largest signed 32-bit number. 0x80000001
  // is 2147483649, which becomes negative when it is held in an int32_t.
  ASSERT_TRUE(admin().SetNextId(MediaTable::kLibrary, 0x80000001));
  ASSERT_TRUE(admin().SetNextId(MediaTable::kDiskDevice, 0x90000002));
  ASSERT_TRUE(admin().SetNextId(MediaTable::kDiskVolume, 0xA0000003));
  ASSERT_TRUE(admin().SetNextId(MediaTable::kNode, 0xFFFFFFF0));
  int64_t node = 0;
  ASSERT_TRUE(admin().AddFerrandNode("node2", &node));
  ASSERT_EQ(node, 0xFFFFFFF0);
  LumoraLinuxMMInterface& mm = Make("node2");
  // 0xFFFFFFF0 read as a signed 32-bit number is -16, and -16 widened to 64 bits has all the upper
  // bits set.
  EXPECT_EQ(mm.getFerrandHostId(), 0xFFFFFFFFFFFFFFF0ull);
  ASSERT_EQ(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
  EXPECT_EQ(mm.getLibraryId(), 0xFFFFFFFF80000001ull);
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
  uint64_t device = 0, controller = 0;
  ASSERT_TRUE(mm.getDeviceId("/DiskStorage/sdc", device));
  ASSERT_TRUE(mm.getDeviceControllerId("/DiskStorage/sdc", controller));
  EXPECT_EQ(device, 0xFFFFFFFF90000002ull);
  EXPECT_EQ(controller, 0xFFFFFFFFA0000003ull);
  // Stored as the unsigned 32-bit row ids.
  ASSERT_EQ(MountPaths().size(), 1u);
  // The database keeps the positive value without sign extension, so reading it back and comparing
  // it with an id from the interface needs the conversion done two lines further down.
  EXPECT_EQ(MountPaths()[0].foreignAgentId, 0x90000002);
  EXPECT_EQ(MountPaths()[0].libraryId, 0x80000001);
  EXPECT_EQ(Widened(MountPaths()[0].foreignAgentId), device);

  LumoraLinuxMMInterface& later = Make("node2");
  uint64_t id = 0;
  ASSERT_TRUE(later.PBBADiskLibraryExists("LumoraDiskLibrary_node2", id));
  EXPECT_EQ(id, 0xFFFFFFFF80000001ull);
  EXPECT_TRUE(later.PBBADiskDeviceExists(device, "/DiskStorage/sdc"));
  // The comparison covers all 64 bits: the plain row id does not match, so callers have to pass
  // the id as getDeviceId returned it.
  EXPECT_FALSE(later.PBBADiskDeviceExists(0x90000002ull, "/DiskStorage/sdc"));
  ZNFRCDiskDevice* found = later.GetDiskDeviceForMountPath("/DiskStorage/sdc");
  ASSERT_NE(found, nullptr);
  // GetId gives the same 32 bits as a signed number, which is negative here, whereas GetRowId is
  // compared with the stored positive id elsewhere in these tests.
  EXPECT_EQ(found->GetId(), static_cast<int32_t>(0x90000002u));
}

TEST_P(MMInterfaceTest, AddingWithoutALibraryCreatesNothing) {
  // Neither PBBADiskLibraryExists nor CreatePBBADiskLibrary is called, so the interface holds no
  // library when the path is added.
  LumoraLinuxMMInterface& mm = Make();
  std::string function;
  EXPECT_EQ(ThrownXml([&] { mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"); }, &function),
            ExpectedXml({{PBBA_INVALID_POINTER, "m_pMagLib"}}));
  EXPECT_EQ(function, "MMInterface::AddMountPathToPBBADiskLibrary");
  EXPECT_TRUE(log.Contains("Maglib [LumoraDiskLibrary_node1] missing"));
  // The missing library is noticed before anything is stored, so no volume is left without a mount
  // path.
  EXPECT_TRUE(Volumes().empty());
  EXPECT_TRUE(MountPaths().empty());
  // Before a library is known the path queries answer without a library.
  EXPECT_FALSE(mm.IsMountPathPartOfDiskLibrary("/DiskStorage/sdc"));
  // Nothing to remove counts as success; this is what lets an addition always begin with a
  // removal.
  EXPECT_TRUE(mm.RemoveMountPathFromDiskLibrary("/DiskStorage/sdc"));
  EXPECT_EQ(mm.GetDiskDeviceForMountPath("/DiskStorage/sdc"), nullptr);
}

TEST_P(MMInterfaceTest, MissingFerrandNodeIsReported) {
  // The library is there but the node is not, so the lookup below succeeds and the addition gets
  // as far as asking for the node.
  SeedLibrary("", "LumoraDiskLibrary_ghost", true);
  LumoraLinuxMMInterface& mm = Make("ghost");
  EXPECT_EQ(ThrownXml([&] { mm.getFerrandHostId(); }),
            ExpectedXml({{PBBA_EXTRACT_NODE_FAILED, "ghost"}}));
  ASSERT_TRUE(mm.PBBADiskLibraryExists());
  // The record lasts as long as the interface. The first entry is left over from getFerrandHostId
  // above and the second comes from this call; one failing call does not report itself twice.
  EXPECT_EQ(
      ThrownXml([&] { mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"); }),
      ExpectedXml({{PBBA_EXTRACT_NODE_FAILED, "ghost"}, {PBBA_EXTRACT_NODE_FAILED, "ghost"}}));
  EXPECT_TRUE(Volumes().empty());
  EXPECT_TRUE(LoggedInOrder(
      log.Lines(),
      {{"MMInterface::getFerrandHostId", "Failed to find ferrand node [ghost]"},
       {"MMInterface::AddMountPathToPBBADiskLibrary", "Failed to find ferrand node [ghost]"}}));
}

TEST_P(MMInterfaceTest, MountPathWithoutItsDeviceIsReported) {
  const int64_t lib = SeedLibrary("", "LumoraDiskLibrary_node1", true);
  // No device row is stored for this id. Its top bit is set, so the error and the log line show it
  // widened: 0xffffff01 becomes 0xffffffffffffff01.
  SeedMountPath(lib, "/DiskStorage/sdc", 4, 0xFFFFFF01);
  LumoraLinuxMMInterface& mm = Make();
  ASSERT_TRUE(mm.PBBADiskLibraryExists());
  std::string function;
  EXPECT_EQ(ThrownXml([&] { mm.GetDiskDeviceForMountPath("/DiskStorage/sdc"); }, &function),
            ExpectedXml({{PBBA_FIND_DISK_DEVICE_FAILED, "0xffffffffffffff01"}}));
  EXPECT_EQ(function, "MMInterface::GetDiskDeviceForMountPath");
  EXPECT_TRUE(LoggedInOrder(log.Lines(), {{"MMInterface::GetDiskDeviceForMountPath",
                                           "Failed to find DiskDevice corresponding to device id "
                                           "[0xffffffffffffff01]"}}));
}

TEST_P(MMInterfaceTest, TooLongMountPathIsRefusedNotCut) {
  LumoraLinuxMMInterface& mm = Make();
  ASSERT_EQ(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
  const std::string fits = "/" + std::string(1050, 'a');     // 1051 + NUL = 1052
  const std::string tooLong = "/" + std::string(1051, 'b');  // no room for the NUL
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary(fits), 0);
  // The reason repeats the path in full, and the record holds a single entry because the longest
  // path that fits was added without an error just before.
  EXPECT_EQ(ThrownXml([&] { mm.AddMountPathToPBBADiskLibrary(tooLong); }),
            ExpectedXml({{PBBA_ADD_MOUNT_PATH_FAILED,
                          tooLong + ": mount path is empty or longer than its field"}}));
  const std::vector<MediaMountPathRecord> paths = MountPaths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].name, fits);
}

// A database file that is locked by another connection, read-only,
// garbage or missing: the entry that reports it says which, after what it
// is about, instead of an empty reason.
TEST_P(MMInterfaceTest, DatabaseFailuresSayWhy) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "the conditions of a database file";
  // Keeps the locked case from waiting out the usual timeout. The setting outlives the test, so
  // the old value is put back at the end.
  const int previousTimeout = SetMediaBusyTimeout(200);
  TempDir dir;
  const std::string garbage = dir.Join("garbage.db");
  // A file of this size could hold database pages, but it lacks the header that SQLite expects at
  // the start, so it is rejected as soon as its content is read.
  ASSERT_TRUE(WriteFile(garbage, std::string(8192, 'x')));
  const struct {
    const char* label;
    std::function<void()> prepare;  // before the interface connects
    bool createLibrary;             // fails at writing the library, not at connecting
    PBBAErrorCodes code;
    std::string about, says;
  } cases[] = {
      {"locked", [&] { ASSERT_TRUE(db->HoldWriteLock()); }, true,
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "", ": locked by another connection ("},
      {"read-only", [&] { SetMediaConfigLocation(kInstance, db->ReadOnlyLocation()); }, true,
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "", ": read-only ("},
      {"garbage", [&] { SetMediaConfigLocation(kInstance, garbage); }, false,
       PBBA_CONNECT_MEDIA_SERVICE_FAILED, "", garbage + ": corrupt or not a database ("},
      {"missing", [&] { SetMediaConfigLocation(kInstance, dir.Join("none.db")); }, false,
       PBBA_INIT_INSTANCE_FAILED, std::string(kInstance) + ": ",
       dir.Join("none.db") + ": missing ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Runs before Make, so the interface connects with the fault in place. An ASSERT inside the
    // lambda leaves the lambda alone, and the loop goes on after it.
    c.prepare();
    LumoraLinuxMMInterface& mm = Make();
    std::vector<ErrorDesc> entries;
    if (c.createLibrary) {
      // A lock or a read-only location must not keep the interface from getting ready, since
      // connecting writes nothing; the failure is due at the first write.
      ASSERT_TRUE(mm.isReady()) << mm.getErrorRecord().ToString();
      entries = ThrownEntries([&] { mm.CreatePBBADiskLibrary("/DDBStorage/sdb"); });
    } else {
      EXPECT_FALSE(mm.isReady());
      const std::list<ErrorDesc>& record = mm.getErrorRecord().GetEntries();
      entries.assign(record.begin(), record.end());
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_iError, c.code);
    const std::string& reason = entries[0].m_sReason;
    // rfind with position 0 can match at the very start and nowhere else, which makes it a test
    // for a prefix.
    EXPECT_EQ(reason.rfind(c.about + "SQLite database ", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    iface.reset();
    // Undoes each of the possible faults without asking which one was set: releasing a lock that
    // is not held does nothing, and the original location is simply set again for the next case.
    db->ReleaseWriteLock();
    SetMediaConfigLocation(kInstance, db->Location());
  }
  SetMediaBusyTimeout(previousTimeout);
}

// Faults injected from outside the library, one commit each.
enum class Fault { kReadOnly, kLocked, kTrigger };
// The call that is expected to fail. It also decides the setup, because adding a mount path needs
// a library that is stored beforehand.
enum class Step { kCreateLibrary, kAddMountPath };

// One fault, the call that meets it and the error expected from that call. The field says holds a
// fragment and not a whole message, since the wording around it depends on the backend.
struct CommitCase {
  const char* label;
  Fault fault;
  const char* table;  // for kTrigger
  const char* op;     // for kTrigger
  Step step;
  PBBAErrorCodes code;
  const char* says;  // in the entry's reason, after what it is about
};

TEST_P(MMInterfaceTest, FailedCommitsGiveTheirCodes) {
  // The UPDATE trigger on maglib makes a creation fail, so a new library is first inserted and
  // then updated within the same call. Volume and device faults share one code; a fault at the
  // mount path row has its own.
  const CommitCase cases[] = {
      {"read-only library", Fault::kReadOnly, "", "", Step::kCreateLibrary,
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "read-only"},
      {"read-only volume", Fault::kReadOnly, "", "", Step::kAddMountPath,
       PBBA_CONFIGURE_BLKDEV_FAILED, "read-only"},
      {"locked library", Fault::kLocked, "", "", Step::kCreateLibrary,
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "lock"},
      {"locked volume", Fault::kLocked, "", "", Step::kAddMountPath, PBBA_CONFIGURE_BLKDEV_FAILED,
       "lock"},
      {"library trigger", Fault::kTrigger, "maglib", "INSERT", Step::kCreateLibrary,
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "injected failure"},
      {"alias trigger", Fault::kTrigger, "maglib", "UPDATE", Step::kCreateLibrary,
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "injected failure"},
      {"volume trigger", Fault::kTrigger, "disk_volume", "INSERT", Step::kAddMountPath,
       PBBA_CONFIGURE_BLKDEV_FAILED, "injected failure"},
      {"device trigger", Fault::kTrigger, "disk_device", "INSERT", Step::kAddMountPath,
       PBBA_CONFIGURE_BLKDEV_FAILED, "injected failure"},
      {"mount path trigger", Fault::kTrigger, "mount_path", "INSERT", Step::kAddMountPath,
       PBBA_ADD_MOUNT_PATH_FAILED, "injected failure"},
  };
  // The failure line of each code (a failed library commit has none of its own).
  const std::map<PBBAErrorCodes, ExpectedLogLine> failureLines = {
      {PBBA_CONFIGURE_BLKDEV_FAILED,
       {"MMInterface::AddMountPathToPBBADiskLibrary", "Failed to configure disk volume"}},
      {PBBA_ADD_MOUNT_PATH_FAILED,
       {"MMInterface::AddMountPathToPBBADiskLibrary",
        "Failed to add mount path [/DiskStorage/sdc] to disk library [LumoraDiskLibrary_node1]"}},
  };
  const int previousTimeout = SetMediaBusyTimeout(200);
  for (const CommitCase& c : cases) {
    SCOPED_TRACE(c.label);
    log.Clear();
    // A new database for each case, so that no trigger, lock or row of the previous case can cause
    // the failure seen in this one.
    std::unique_ptr<MediaTestDb> fresh = FreshDatabase();
    ASSERT_TRUE(fresh);
    // The library is stored through the admin before any fault is set, so that the addition is the
    // first write to meet it.
    if (c.step == Step::kAddMountPath) {
      MediaConfigTestAdmin setup(kInstance);
      MediaLibraryRecord rec;
      rec.alias = "LumoraDiskLibrary_node1";
      rec.diskArray = true;
      ASSERT_TRUE(setup.AddLibrary(&rec));
    }
    // The order of the faults matters. A trigger bites on writes alone and can be set early; the
    // read-only location has to be in place before the interface connects; the lock is taken after
    // isReady, so that connecting cannot be what fails.
    if (c.fault == Fault::kTrigger) {
      ASSERT_TRUE(fresh->FailOn(c.table, c.op));
    }
    if (c.fault == Fault::kReadOnly) SetMediaConfigLocation(kInstance, fresh->ReadOnlyLocation());
    LumoraLinuxMMInterface& mm = Make();
    ASSERT_TRUE(mm.isReady()) << mm.getErrorRecord().ToString();
    if (c.fault == Fault::kLocked) {
      ASSERT_TRUE(fresh->HoldWriteLock());
    }
    std::string function;
    // The one entry names the code, and its reason says why the database
    // refused (after the mount path it is about).
    auto expectEntry = [&](const std::vector<ErrorDesc>& entries, const std::string& about) {
      // An ASSERT in a lambda returns from the lambda, not from the test, so the checks after each
      // call to expectEntry still run.
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].m_iError, c.code);
      const std::string& reason = entries[0].m_sReason;
      EXPECT_EQ(reason.rfind(about, 0), 0u) << reason;
      // The search starts behind the prefix, so the fragment cannot be matched by the path itself.
      EXPECT_NE(reason.find(c.says, about.size()), std::string::npos) << reason;
    };
    if (c.step == Step::kCreateLibrary) {
      expectEntry(ThrownEntries([&] { mm.CreatePBBADiskLibrary("/DDBStorage/sdb"); }, &function),
                  "");
      EXPECT_EQ(function, "MMInterface::CreatePBBADiskLibrary");
    } else {
      // Finding the library must work under each of the faults, as it reads and writes nothing.
      ASSERT_TRUE(mm.PBBADiskLibraryExists());
      expectEntry(
          ThrownEntries([&] { mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"); }, &function),
          "/DiskStorage/sdc: ");
      EXPECT_EQ(function, "MMInterface::AddMountPathToPBBADiskLibrary");
      uint64_t id = 5;
      // The failed addition must not leave an id behind, although the path's device may already
      // have been created in memory when the commit failed.
      EXPECT_FALSE(mm.getDeviceId("/DiskStorage/sdc", id));
      // at() is enough here, because the codes of the addition cases all have an entry in the map;
      // the library code has none and is not looked up in this branch.
      EXPECT_TRUE(LoggedInOrder(log.Lines(), {failureLines.at(c.code)}));
    }
    fresh->ReleaseWriteLock();
    // Ends the interface while its database still exists, since fresh is destroyed at the end of
    // the iteration.
    iface.reset();
  }
  SetMediaBusyTimeout(previousTimeout);
}

TEST_P(MMInterfaceTest, FailedDeconfigureStopsTheAdd) {
  const int64_t lib = SeedLibrary("", "LumoraDiskLibrary_node1", true);
  SeedMountPath(lib, "/DiskStorage/sdc", 4, 5);
  // Adding a path that is already stored removes the old row first, so a refused DELETE hits
  // before any new row is due.
  ASSERT_TRUE(db->FailOn("mount_path", "DELETE"));
  LumoraLinuxMMInterface& mm = Make();
  ASSERT_TRUE(mm.PBBADiskLibraryExists());
  const std::vector<ErrorDesc> entries =
      ThrownEntries([&] { mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"); });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].m_iError, PBBA_DECONFIGURE_MOUNT_PATH_FAILED);
  EXPECT_EQ(entries[0].m_sReason.rfind("/DiskStorage/sdc: ", 0), 0u) << entries[0].m_sReason;
  EXPECT_NE(entries[0].m_sReason.find("injected failure"), std::string::npos)
      << entries[0].m_sReason;
  EXPECT_TRUE(
      LoggedInOrder(log.Lines(), {{"MMInterface::RemoveMountPathFromDiskLibrary",
                                   "Mount path [/DiskStorage/sdc] deconfigure failed"},
                                  {"MMInterface::AddMountPathToPBBADiskLibrary",
                                   "Failed to deconfigure Mount path [/DiskStorage/sdc]"}}));
  // The old row survives and there is no new volume: the addition stops at the failed removal and
  // does not store a second path beside the first.
  EXPECT_EQ(MountPaths().size(), 1u);
  EXPECT_TRUE(Volumes().empty());
}

// A global because the hook is a plain function pointer and cannot carry state. Null lets every
// allocation pass.
const char* g_failClass = nullptr;
void FailAllocationOf(const char* className) {
  // Compares the text and not the pointers, since equal names may lie at different addresses.
  // Throwing here takes the place of an allocation that fails.
  if (g_failClass && std::string(className) == g_failClass) throw std::bad_alloc();
}

struct MemoryCase {
  const char* failing;
  Step step;
  const char* reason;
};

TEST_P(MMInterfaceTest, OutOfMemoryPushesCodeFiveAndPropagates) {
  // The last two cases expect the same text: a failed ZNFRCDiskDevice is reported under the name
  // of ZNFRCDiskVolume, so the reason does not tell the two apart.
  const MemoryCase cases[] = {
      {"ZNFRCMagLib", Step::kCreateLibrary, "Failed to allocate ZNFRCMagLib"},
      {"ZNFRCDiskVolume", Step::kAddMountPath, "Failed to allocate ZNFRCDiskVolume"},
      {"ZNFRCDiskDevice", Step::kAddMountPath, "Failed to allocate ZNFRCDiskVolume"},
  };
  // The addition cases need a library to add to. It also gives the final count something to
  // compare with: still one library after the failed creation.
  SeedLibrary("", "LumoraDiskLibrary_node1", true);
  const MediaAllocationHook previous = SetMediaAllocationHook(&FailAllocationOf);
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.failing);
    LumoraLinuxMMInterface& mm = Make();
    // Set after Make, so that building the interface is not affected. The lookup in the else
    // branch passes as well, because the failing class there is a volume or a device and not the
    // library.
    g_failClass = c.failing;
    if (c.step == Step::kCreateLibrary) {
      // The original std::bad_alloc reaches the caller and is not turned into a ZnException, so
      // code that catches ZnException alone misses it. The error record still gets its entry.
      EXPECT_THROW(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), std::bad_alloc);
    } else {
      ASSERT_TRUE(mm.PBBADiskLibraryExists());
      EXPECT_THROW(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), std::bad_alloc);
    }
    g_failClass = nullptr;
    EXPECT_EQ(mm.getErrorRecord().ToString(),
              ExpectedXml({{PBBA_MEMORY_ALLOCATION_FAILED, c.reason}}));
    if (c.step == Step::kAddMountPath) {
      EXPECT_TRUE(LoggedInOrder(log.Lines(), {{"MMInterface::AddMountPathToPBBADiskLibrary",
                                               "Failed to allocate ZNFRCDiskVolume"}}));
    }
  }
  SetMediaAllocationHook(previous);
  EXPECT_EQ(Libraries().size(), 1u);
  EXPECT_TRUE(Volumes().empty());
}

// Counts for CountCommit, which, as a plain function used as a hook, has nowhere else to keep a
// number. The test sets it back to 0 before each step.
int g_commits = 0;
bool CountCommit() {
  ++g_commits;
  // True lets the commit go ahead; RefuseCommit returns false to make it fail.
  return true;
}
bool RefuseCommit() { return false; }

// Every registration reaches the database as one commit, whether it creates
// the library, finds it or deconfigures an old path first; so do the two
// writing calls made on their own.
TEST_P(MMInterfaceTest, RegistrationIsOneCommit) {
  // The second interface adds a mount path of its own, and that fails without a node row for its
  // host.
  ASSERT_TRUE(admin().AddFerrandNode("node2", nullptr));
  LumoraLinuxMMInterface& mm = Make();
  // Built as a local with its own node and error directory, so that it exists side by side with
  // mm. It has no library yet, which the "library alone" step needs.
  LumoraLinuxMMInterface second(kInstance, "node2", dirs.Join("errors2"), 0755);
  ASSERT_TRUE(second.isReady()) << second.getErrorRecord().ToString();
  // The steps build on each other: the first creates the library, the second finds it, the third
  // replaces the path of the first, and the last adds to the library that the fourth created.
  const struct {
    const char* label;
    std::function<void()> run;
  } steps[] = {
      {"library created", [&] { RegisterMountPath(mm, "/DiskStorage/sdc"); }},
      {"library found", [&] { RegisterMountPath(mm, "/DiskStorage/sdd"); }},
      {"old path deconfigured", [&] { RegisterMountPath(mm, "/DiskStorage/sdc"); }},
      {"library alone", [&] { second.CreatePBBADiskLibrary("/DDBStorage/sdx"); }},
      {"mount path alone", [&] { second.AddMountPathToPBBADiskLibrary("/DiskStorage/sdy"); }},
  };
  // Installed after the setup, so that adding the node and connecting are not counted.
  const MediaCommitHook previous = SetMediaCommitHook(&CountCommit);
  for (const auto& step : steps) {
    g_commits = 0;
    step.run();
    EXPECT_EQ(g_commits, 1) << step.label;
  }
  SetMediaCommitHook(previous);
  // One library for each of the two nodes; the second and third registrations reused the first.
  EXPECT_EQ(Libraries().size(), 2u);
  const std::vector<MediaMountPathRecord> paths = MountPaths();
  ASSERT_EQ(paths.size(), 3u);
  // The path sdc was removed and stored again, so its row is now newer than that of sdd and comes
  // after it; sdy is third.
  EXPECT_EQ(paths[0].name, "/DiskStorage/sdd");
  EXPECT_EQ(paths[1].name, "/DiskStorage/sdc");
  EXPECT_EQ(Volumes().size(), 4u);  // the deconfigured path's volume stays
}

// Where the registration is made to fail: at one statement, at the final commit, in an allocation
// or at the first write against a held lock.
enum class Inject { kTrigger, kCommit, kMemory, kLock };

struct RollbackCase {
  const char* label;
  bool libraryExists;  // with a path of the same name, deconfigured first
  Inject inject;
  const char* table;  // for kTrigger
  const char* op;     // for kTrigger
  PBBAErrorCodes code;
  const char* says;
};

// A registration that fails anywhere leaves no row of it and the interface
// as it was; the same interface then registers the path once it can.
TEST_P(MMInterfaceTest, FailedRegistrationLeavesNothing) {
  // The commit cases expect the mount path code even when the library is new. A registration
  // commits once, at its end, so a refused commit appears in the mount path step although the
  // library rows are lost with it.
  const RollbackCase cases[] = {
      {"alias of the new library", false, Inject::kTrigger, "maglib", "UPDATE",
       PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "injected failure"},
      {"volume after the new library", false, Inject::kTrigger, "disk_volume", "INSERT",
       PBBA_CONFIGURE_BLKDEV_FAILED, "injected failure"},
      {"mount path after the new library", false, Inject::kTrigger, "mount_path", "INSERT",
       PBBA_ADD_MOUNT_PATH_FAILED, "injected failure"},
      {"commit of the new library", false, Inject::kCommit, "", "", PBBA_ADD_MOUNT_PATH_FAILED,
       "injected failure"},
      {"memory after the new library", false, Inject::kMemory, "", "",
       PBBA_MEMORY_ALLOCATION_FAILED, "Failed to allocate ZNFRCDiskVolume"},
      {"locked", false, Inject::kLock, "", "", PBBA_CONFIGURE_DISK_LIBRARY_FAILED, "lock"},
      {"mount path after deconfiguring", true, Inject::kTrigger, "mount_path", "INSERT",
       PBBA_ADD_MOUNT_PATH_FAILED, "injected failure"},
      {"commit after deconfiguring", true, Inject::kCommit, "", "", PBBA_ADD_MOUNT_PATH_FAILED,
       "injected failure"},
  };
  const int previousTimeout = SetMediaBusyTimeout(200);
  for (const RollbackCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<MediaTestDb> fresh = FreshDatabase();
    ASSERT_TRUE(fresh);
    MediaConfigTestAdmin setup(kInstance);
    MediaMountPathRecord old;
    if (c.libraryExists) {
      MediaLibraryRecord rec;
      rec.alias = "LumoraDiskLibrary_node1";
      rec.diskArray = true;
      ASSERT_TRUE(setup.AddLibrary(&rec));
      old.libraryId = rec.id;
      old.name = "/DiskStorage/sdc";
      old.type = 4;
      // No device row has this id, which is why the list of devices is expected to be empty
      // further down even when the old path exists.
      old.foreignAgentId = 77;
      ASSERT_TRUE(setup.AddMountPath(&old));
    }
    LumoraLinuxMMInterface& mm = Make();
    ASSERT_TRUE(mm.isReady()) << mm.getErrorRecord().ToString();
    // Kept as pointers so that the checks after the failure can ask for the very same objects, not
    // for equal copies. Both stay null when there is no library beforehand.
    ZNFRCMagLib* libraryBefore = nullptr;
    ZNFRCMountPath* pathBefore = nullptr;
    if (c.libraryExists) {
      ASSERT_TRUE(mm.PBBADiskLibraryExists());
      libraryBefore = mm.getMagLib();
      pathBefore = libraryBefore->GetMountPathList().GetFirstNode();
      ASSERT_NE(pathBefore, nullptr);
    }
    const uint64_t libraryIdBefore = mm.getLibraryId();
    // Faults are set after the interface is ready and any library has been looked up, so the
    // registration is the first to meet them.
    switch (c.inject) {
      case Inject::kTrigger:
        ASSERT_TRUE(fresh->FailOn(c.table, c.op));
        break;
      case Inject::kCommit:
        SetMediaCommitHook(&RefuseCommit);
        break;
      case Inject::kMemory:
        SetMediaAllocationHook(&FailAllocationOf);
        // A device is needed in the mount path step, so by the time this allocation fails the new
        // library has already been written within the open transaction and has to be rolled back.
        g_failClass = "ZNFRCDiskDevice";
        break;
      case Inject::kLock:
        ASSERT_TRUE(fresh->HoldWriteLock());
        break;
    }
    try {
      RegisterMountPath(mm, "/DiskStorage/sdc");
      ADD_FAILURE() << "the registration succeeded";
    } catch (const ZnException&) {
      // The kind of exception has to fit the fault: memory failures come through as
      // std::bad_alloc, the others as ZnException. Each handler checks its half of that rule.
      EXPECT_NE(c.inject, Inject::kMemory);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(c.inject, Inject::kMemory);
    }
    // The hooks are cleared whatever the case, which does no harm where none was set. The reads
    // and the second registration below need all faults gone.
    SetMediaCommitHook(nullptr);
    SetMediaAllocationHook(nullptr);
    g_failClass = nullptr;
    fresh->ReleaseWriteLock();
    // Restricted to trigger cases, because dropping a trigger that was never created would fail.
    if (c.inject == Inject::kTrigger) {
      ASSERT_TRUE(fresh->StopFailing(c.table, c.op));
    }

    const std::list<ErrorDesc>& entries = mm.getErrorRecord().GetEntries();
    ASSERT_FALSE(entries.empty());
    // The first entry is the cause; later ones may follow it, so their number is not checked.
    EXPECT_EQ(entries.front().m_iError, c.code);
    EXPECT_NE(entries.front().m_sReason.find(c.says), std::string::npos)
        << entries.front().m_sReason;
    // Nothing of the registration is stored; the old path keeps its row.
    std::vector<MediaLibraryRecord> libs;
    std::vector<MediaMountPathRecord> paths;
    std::vector<MediaDiskDeviceRecord> devices;
    std::vector<MediaDiskVolumeRecord> volumes;
    ASSERT_TRUE(setup.ListLibraries(&libs) && setup.ListMountPaths(&paths) &&
                setup.ListDiskDevices(&devices) && setup.ListDiskVolumes(&volumes))
        << setup.LastError();
    EXPECT_EQ(libs.size(), c.libraryExists ? 1u : 0u);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(volumes.empty());
    ASSERT_EQ(paths.size(), c.libraryExists ? 1u : 0u);
    if (c.libraryExists) {
      // The same row id as before, so the old row was never really deleted; a copy stored again
      // would carry a new id.
      EXPECT_EQ(paths[0].id, old.id);
    }
    // Nor does the interface hold on to any of it.
    EXPECT_EQ(mm.getMagLib(), libraryBefore);
    EXPECT_EQ(mm.getLibraryId(), libraryIdBefore);
    uint64_t id = 9;
    EXPECT_FALSE(mm.getDeviceId("/DiskStorage/sdc", id));
    if (c.libraryExists) {
      ZNFRCLinkedList<ZNFRCMountPath> list = libraryBefore->GetMountPathList();
      EXPECT_EQ(list.GetCount(), 1u);
      EXPECT_EQ(list.GetFirstNode(), pathBefore);
      // The removal had marked this path before the failure, and the rollback has to take the mark
      // off again in memory as well as in the database.
      EXPECT_FALSE(pathBefore->IsDeconfigured());
      EXPECT_TRUE(mm.IsMountPathPartOfDiskLibrary("/DiskStorage/sdc"));
    }

    // The same interface is used on purpose: a stale library pointer or a transaction left open by
    // the failure would show up here.
    ASSERT_NO_THROW(RegisterMountPath(mm, "/DiskStorage/sdc")) << mm.getErrorRecord().ToString();
    ASSERT_TRUE(setup.ListLibraries(&libs) && setup.ListMountPaths(&paths) &&
                setup.ListDiskVolumes(&volumes));
    ASSERT_EQ(libs.size(), 1u);
    ASSERT_EQ(paths.size(), 1u);
    // One volume, from the second attempt. The failed one left none, and the old path was seeded
    // without any.
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(paths[0].libraryId, libs[0].id);
    // Checks the link between the rows and then, below, that the ids held in memory are those of
    // the committed rows and not of the ones rolled back.
    EXPECT_EQ(paths[0].foreignAgentId, volumes[0].deviceId);
    EXPECT_EQ(mm.getLibraryId(), static_cast<uint64_t>(libs[0].id));
    ASSERT_TRUE(mm.getDeviceId("/DiskStorage/sdc", id));
    EXPECT_EQ(id, static_cast<uint64_t>(paths[0].foreignAgentId));
    ASSERT_TRUE(mm.getDeviceControllerId("/DiskStorage/sdc", id));
    EXPECT_EQ(id, static_cast<uint64_t>(volumes[0].id));
    ZNFRCDiskDevice* device = mm.GetDiskDeviceForMountPath("/DiskStorage/sdc");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetRowId(), volumes[0].deviceId);
    iface.reset();
  }
  SetMediaBusyTimeout(previousTimeout);
}

// Runs each test above once for every name that MediaBackends returns; DatabaseFailuresSayWhy then
// skips itself for any backend but sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, MMInterfaceTest, ::testing::ValuesIn(MediaBackends()),
                         BackendName);

}  // namespace
}  // namespace pbba::test
