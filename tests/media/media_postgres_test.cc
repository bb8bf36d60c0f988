// PostgreSQL connections: a server that does not answer or refuses the
// login leaves the interface not ready, and no message carries the
// password. The other PostgreSQL cases are the "postgresql" instances of
// the media suites (tests/pg/run).
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNFRCMediaConfig.h>
#include <pbba/platform/ZnException.h>

#include "media/media_fixture.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

constexpr char kSecret[] = "TopSecret7x";

class MediaPostgresTest : public ::testing::Test {
 protected:
  MediaPostgresTest() : logInstalled(&log), registryInstalled(&registry) {}
  void SetUp() override {
#ifndef PBBA_WITH_POSTGRESQL
    GTEST_SKIP() << "built without PostgreSQL support";
#endif
    ::sPBBADiskLibPrefix.clear();
  }
  void TearDown() override {
    SetMediaConfigLocation("InstancePg", "");
    SetLibPqFileName(nullptr);
  }

  void ExpectNoSecret(const std::string& text) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
  void ExpectNoSecretLogged() {
    for (const std::string& line : log.Messages()) ExpectNoSecret(line);
  }

  RecordingLogSink log;
  ScopedLogSink logInstalled;
  MemoryRegistry registry;
  ScopedRegistry registryInstalled;
  TempDir dirs;
};

TEST_F(MediaPostgresTest, ServerThatDoesNotAnswerLeavesTheInterfaceNotReady) {
  const struct {
    const char* label;
    bool viaRegistry;
    std::string location;
  } cases[] = {
      {"key/value override", false,
       "host=" + dirs.Join("nosock") + " port=5999 dbname=media user=pbba password=" + kSecret},
      {"URI in the registry", true,
       std::string("postgresql://pbba:") + kSecret + "@/media?host=" + dirs.Join("nosock") +
           "&port=5999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.Clear();
    if (c.viaRegistry) {
      registry.Set("MediaConfig", "InstancePg", c.location);
    } else {
      SetMediaConfigLocation("InstancePg", c.location);
    }
    ZNFRCMediaConfig config;
    ASSERT_TRUE(config.Initialize("InstancePg")) << config.GetLastErrorText();
    EXPECT_FALSE(config.TestConnectToOrvane());
    const std::string error = config.GetLastErrorText();
    EXPECT_NE(error.find(dirs.Join("nosock") + ":5999 database media"), std::string::npos) << error;
    ExpectNoSecret(error);
    ExpectNoSecret(config.GetLocationText());

    LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
    EXPECT_FALSE(mm.isReady());
    EXPECT_EQ(mm.getErrorRecord().ToString(),
              ExpectedXml({{PBBA_CONNECT_MEDIA_SERVICE_FAILED, error}}));
    ExpectNoSecretLogged();
    SetMediaConfigLocation("InstancePg", "");
    registry.Erase("MediaConfig", "InstancePg");
  }
}

TEST_F(MediaPostgresTest, MalformedConnectionStringFailsInitialisation) {
  SetMediaConfigLocation("InstancePg", std::string("host=h password='") + kSecret);
  ZNFRCMediaConfig config;
  EXPECT_FALSE(config.Initialize("InstancePg"));
  ExpectNoSecret(config.GetLastErrorText());
  LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
  EXPECT_EQ(mm.getErrorRecord().ToString(),
            ExpectedXml({{PBBA_INIT_INSTANCE_FAILED, "InstancePg: " + config.GetLastErrorText()}}));
  ExpectNoSecret(mm.getErrorRecord().ToString());
  ExpectNoSecretLogged();
}

// libpq is loaded with the first PostgreSQL configuration; one that cannot
// be loaded fails the initialisation with the loader's reason, and a
// library that can be found again serves the next configuration.
TEST_F(MediaPostgresTest, LibPqThatCannotBeLoadedFailsInitialisationWithTheReason) {
  const struct {
    const char* label;
    const char* fileName;
    const char* reason;
  } cases[] = {
      {"no such library", "libpq-absent.so.5", "libpq-absent.so.5: cannot open shared object file"},
      {"a library without libpq's functions", "libc.so.6", "undefined symbol: PQ"},
  };
  const std::string prefix = "PostgreSQL media configuration needs libpq.so.5: ";
  SetMediaConfigLocation("InstancePg", "host=" + dirs.Join("nosock") + " dbname=media");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetLibPqFileName(c.fileName);
    ZNFRCMediaConfig config;
    EXPECT_FALSE(config.Initialize("InstancePg"));
    const std::string error = config.GetLastErrorText();
    EXPECT_EQ(error.find(prefix), 0u) << error;
    EXPECT_NE(error.find(c.reason, prefix.size()), std::string::npos) << error;
    LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
    EXPECT_FALSE(mm.isReady());
    EXPECT_EQ(mm.getErrorRecord().ToString(),
              ExpectedXml({{PBBA_INIT_INSTANCE_FAILED, "InstancePg: " + error}}));
  }
  SetLibPqFileName(nullptr);
  ZNFRCMediaConfig config;
  EXPECT_TRUE(config.Initialize("InstancePg")) << config.GetLastErrorText();
}

TEST_F(MediaPostgresTest, RefusedLoginNamesServerNotPassword) {
  const char* server = std::getenv("PBBA_TEST_PG");
  if (!server || !*server) GTEST_SKIP() << "PBBA_TEST_PG is not set (tests/pg/run sets it)";
  SetMediaConfigLocation("InstancePg", std::string(server) + " password=" + kSecret);
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize("InstancePg"));
  EXPECT_FALSE(config.TestConnectToOrvane());
  const std::string error = config.GetLastErrorText();
  EXPECT_NE(error.find("database postgres"), std::string::npos) << error;
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  ExpectNoSecret(error);
}

// The server goes away between two registrations and comes back.
TEST_F(MediaPostgresTest, ServerStoppedInTheMiddleGivesCleanErrors) {
  const char* stop = std::getenv("PBBA_TEST_PG_STOP");
  const char* start = std::getenv("PBBA_TEST_PG_START");
  if (!stop || !start)
    GTEST_SKIP() << "PBBA_TEST_PG_STOP/START are not set (tests/pg/run sets them)";
  std::string why;
  bool fatal = false;
  std::unique_ptr<MediaTestDb> db = MediaTestDb::Make("postgresql", &why, &fatal);
  ASSERT_TRUE(db) << why;
  SetMediaConfigLocation("InstancePg", db->Location());
  {
    MediaConfigAdmin admin("InstancePg");
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    ASSERT_TRUE(admin.AddFerrandNode(kNode, nullptr));
  }
  LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
  ASSERT_TRUE(mm.isReady());
  ASSERT_EQ(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);

  ASSERT_EQ(std::system(stop), 0);
  try {
    mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdd");
    ADD_FAILURE() << "no ZnException while the server is down";
  } catch (const ZnException& e) {
    // The mount path first, as the entry has always named it, then the cause.
    const std::string prefix = ExpectedXml({{PBBA_CONFIGURE_BLKDEV_FAILED, "/DiskStorage/sdd: "}});
    const std::string head = prefix.substr(0, prefix.find("</m_sReason>"));
    EXPECT_EQ(e.getMessage().compare(0, head.size(), head), 0) << e.getMessage();
    EXPECT_NE(e.getMessage().find(": PostgreSQL server "), std::string::npos) << e.getMessage();
    EXPECT_EQ(e.getFunction(), "MMInterface::AddMountPathToPBBADiskLibrary");
  }
  ASSERT_EQ(std::system(start), 0);

  // The interface reconnects; the failed registration left nothing behind.
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sde"), 0);
  MediaConfigAdmin admin("InstancePg");
  std::vector<MediaMountPathRecord> paths;
  ASSERT_TRUE(admin.ListMountPaths(&paths)) << admin.LastError();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].name, "/DiskStorage/sdc");
  EXPECT_EQ(paths[1].name, "/DiskStorage/sde");
  std::vector<MediaDiskVolumeRecord> volumes;
  ASSERT_TRUE(admin.ListDiskVolumes(&volumes));
  EXPECT_EQ(volumes.size(), 2u);
}

}  // namespace
}  // namespace pbba::test
