// PostgreSQL connections: a server that does not answer or refuses the
// login leaves the interface not ready, and no message carries the
// password. The other PostgreSQL cases are the "postgresql" instances of
// the media suites (tests/pg/run).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNFRCMagLib.h>
#include <pbba/platform/ZNFRCMediaConfig.h>
#include <pbba/platform/ZnException.h>

#ifdef PBBA_WITH_POSTGRESQL
#include <libpq-fe.h>
#endif

#include "media/media_fixture.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {
namespace {

// An unusual word that no message would contain by chance, so finding it means that the password
// was passed on.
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
    // Goes through all recorded lines, whichever function logged them.
    for (const std::string& line : log.Messages()) ExpectNoSecret(line);
  }

  RecordingLogSink log;
  ScopedLogSink logInstalled;
  MemoryRegistry registry;
  ScopedRegistry registryInstalled;
  TempDir dirs;
};

TEST_F(MediaPostgresTest, ServerThatDoesNotAnswerLeavesTheInterfaceNotReady) {
  // The two cases cover both spellings of a connection string and both places it can come from.
  // The host is a directory that was never created, which PostgreSQL's client takes as the place
  // of a Unix socket, so no network is involved.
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
    // The registry counts only while no override is set, which the clean-up at the end of the loop
    // body ensures.
    if (c.viaRegistry) {
      registry.Set("MediaConfig", "InstancePg", c.location);
    } else {
      SetMediaConfigLocation("InstancePg", c.location);
    }
    ZNFRCMediaConfig config;
    // Initialize checks the string without contacting the server, so it succeeds here.
    ASSERT_TRUE(config.Initialize("InstancePg")) << config.GetLastErrorText();
    EXPECT_FALSE(config.TestConnectToOrvane());
    const std::string error = config.GetLastErrorText();
    // The message still has to say which server and database were meant, without the password next
    // to them.
    EXPECT_NE(error.find(dirs.Join("nosock") + ":5999 database media"), std::string::npos) << error;
    ExpectNoSecret(error);
    ExpectNoSecret(config.GetLocationText());

    LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
    // The constructor does not throw when the server is missing. It leaves the interface not ready
    // and the cause in the error record.
    EXPECT_FALSE(mm.isReady());
    // The reason is the text the configuration object reported, so both paths describe the failure
    // in the same words.
    EXPECT_EQ(mm.getErrorRecord().ToString(),
              ExpectedXml({{PBBA_CONNECT_MEDIA_SERVICE_FAILED, error}}));
    // Checked last, so that the lines logged by the interface are covered too.
    ExpectNoSecretLogged();
    SetMediaConfigLocation("InstancePg", "");
    registry.Erase("MediaConfig", "InstancePg");
  }
}

// What the command and the logs show of a location: the password never,
// in whichever form it was written (the rest in libpq's order of keys);
// the location as written when there is no password to take out.
TEST_F(MediaPostgresTest, LocationTextNeverCarriesThePassword) {
  const std::string secret = kSecret;
  const struct {
    const char* label;
    std::string location;
    std::string shown;  // "" = the location as it is
  } cases[] = {
      {"key/value", "host=db dbname=media user=appl_a password=" + secret,
       "user=appl_a password=**** dbname=media host=db"},
      {"quoted, with blanks and quotes", "host=db password='a " + secret + " \\' b' user=appl_a",
       "user=appl_a password=**** host=db"},
      {"URI user:password@", "postgresql://appl_a:" + secret + "@db:5433/media?sslmode=require",
       "user=appl_a password=**** dbname=media host=db port=5433 sslmode=require"},
      {"URI query parameter", "postgres://db/media?user=appl_a&password=" + secret,
       "user=appl_a password=**** dbname=media host=db"},
      {"percent-encoded in a URI", "postgresql://appl_a:Top%53ecret7x@db/media",
       "user=appl_a password=**** dbname=media host=db"},
      {"no password", "postgresql://appl_a@db/media?connect_timeout=5", ""},
      {"malformed", "host=db password='" + secret,
       "PostgreSQL server (the connection string cannot be parsed)"},
      {"SQLite file", "/var/lib/pbba/Instance001/media.db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string shown = MediaConfigLocationText(c.location);
    ExpectNoSecret(shown);
    EXPECT_EQ(shown.find("Top%53ecret"), std::string::npos) << shown;
    EXPECT_EQ(shown, c.shown.empty() ? c.location : c.shown);
  }
}

TEST_F(MediaPostgresTest, MalformedConnectionStringFailsInitialisation) {
  // The quote is never closed, so the string cannot be parsed. The faulty part is the password
  // itself, which a message quoting the bad input would repeat.
  SetMediaConfigLocation("InstancePg", std::string("host=h password='") + kSecret);
  ZNFRCMediaConfig config;
  // Unlike an unreachable server, a malformed string already fails here, before a connection is
  // tried.
  EXPECT_FALSE(config.Initialize("InstancePg"));
  ExpectNoSecret(config.GetLastErrorText());
  LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
  // Hence a different code from the one for a failed connection, with the instance name in front
  // of the reason.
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

#ifdef PBBA_WITH_POSTGRESQL
// Statements on a connection of the test's own (as the cluster's admin).
bool AdminExec(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(conn, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  PQfinish(conn);
  return ok;
}

// A configuration on its own database with this appliance's node.
class MediaPostgresServerTest : public MediaPostgresTest {
 protected:
  void SetUp() override {
    MediaPostgresTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    bool fatal = false;
    db = MediaTestDb::Make("postgresql", &why, &fatal);
    if (!db) {
      if (fatal) FAIL() << why;
      GTEST_SKIP() << why;
    }
    SetMediaConfigLocation("InstancePg", db->Location());
    MediaConfigAdmin admin("InstancePg");
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    ASSERT_TRUE(admin.SetServerName("vantor-pg"));
    ASSERT_TRUE(admin.AddFerrandNode(kNode, nullptr));
  }
  void TearDown() override {
    SetMediaReconnectWindow(previousWindow);
    MediaPostgresTest::TearDown();
  }

  std::vector<std::string> MountPathNames() {
    MediaConfigAdmin admin("InstancePg");
    std::vector<MediaMountPathRecord> paths;
    EXPECT_TRUE(admin.ListMountPaths(&paths)) << admin.LastError();
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.name);
    return names;
  }
  size_t VolumeCount() {
    MediaConfigAdmin admin("InstancePg");
    std::vector<MediaDiskVolumeRecord> volumes;
    EXPECT_TRUE(admin.ListDiskVolumes(&volumes)) << admin.LastError();
    return volumes.size();
  }

  std::unique_ptr<MediaTestDb> db;
  int previousWindow = SetMediaReconnectWindow(30000);
};

// The server restarts under a registration: one that finds it gone waits
// for it; one whose server stays away longer than the window fails saying
// the server cannot be reached (not that anything needs setting up), leaves
// nothing, and the next one succeeds once the server is back.
TEST_F(MediaPostgresServerTest, ServerAwayIsWaitedForWithinTheWindow) {
  const char* stop = std::getenv("PBBA_TEST_PG_STOP");
  const char* start = std::getenv("PBBA_TEST_PG_START");
  if (!stop || !start)
    GTEST_SKIP() << "PBBA_TEST_PG_STOP/START are not set (tests/pg/run sets them)";
  LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
  ASSERT_TRUE(mm.isReady()) << mm.getErrorRecord().ToString();
  ASSERT_EQ(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);

  // Back within the window: the registration goes through.
  ASSERT_EQ(std::system(stop), 0);
  std::thread restart([start] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(std::system(start), 0);
  });
  EXPECT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdd"), 0);
  restart.join();

  // Away for longer: a clean failure that names the server.
  SetMediaReconnectWindow(600);
  ASSERT_EQ(std::system(stop), 0);
  const auto began = std::chrono::steady_clock::now();
  try {
    mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sde");
    ADD_FAILURE() << "no ZnException while the server is down";
  } catch (const ZnException& e) {
    // The mount path first, as the entry has always named it, then the cause.
    const std::string prefix = ExpectedXml({{PBBA_CONFIGURE_BLKDEV_FAILED, "/DiskStorage/sde: "}});
    const std::string head = prefix.substr(0, prefix.find("</m_sReason>"));
    EXPECT_EQ(e.getMessage().compare(0, head.size(), head), 0) << e.getMessage();
    EXPECT_NE(e.getMessage().find(": PostgreSQL server "), std::string::npos) << e.getMessage();
    EXPECT_NE(e.getMessage().find("the server cannot be reached"), std::string::npos)
        << e.getMessage();
    EXPECT_EQ(e.getMessage().find("media init"), std::string::npos) << e.getMessage();
    EXPECT_EQ(e.getFunction(), "MMInterface::AddMountPathToPBBADiskLibrary");
    EXPECT_TRUE(mm.MediaServerLost());
  }
  // One window in all, not one per statement of the step.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // A stamp never gets an empty server name for a server that is away.
  EXPECT_THROW(mm.getVantorName(), ZnException);
  ASSERT_EQ(std::system(start), 0);
  EXPECT_EQ(mm.getVantorName(), "vantor-pg");

  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdf"), 0);
  EXPECT_EQ(MountPathNames(),
            (std::vector<std::string>{"/DiskStorage/sdc", "/DiskStorage/sdd", "/DiskStorage/sdf"}));
  EXPECT_EQ(VolumeCount(), 3u);
  ExpectNoSecretLogged();
}

// The session is cut in the middle of a held registration (the library
// created, the mount path not yet): nothing of it stays, the failure is a
// lost server and no half of it was written outside the transaction; the
// same registration made again completes.
TEST_F(MediaPostgresServerTest, SessionLostInsideARegistrationLeavesNothing) {
  LumoraLinuxMMInterface mm("InstancePg", kNode, dirs.Join("errors"), 0755);
  ASSERT_TRUE(mm.isReady()) << mm.getErrorRecord().ToString();
  const auto attempt = [&](bool cut) {
    MediaRegistration registration(mm);
    if (!mm.PBBADiskLibraryExists()) mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
    if (cut) {
      EXPECT_TRUE(AdminExec(db->Location(),
                            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                            " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
    }
    return mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc");
  };
  try {
    attempt(true);
    ADD_FAILURE() << "the registration survived its session";
  } catch (const ZnException& e) {
    EXPECT_TRUE(mm.MediaServerLost()) << e.getMessage();
    EXPECT_NE(e.getMessage().find("lost"), std::string::npos) << e.getMessage();
  }
  MediaConfigAdmin admin("InstancePg");
  std::vector<MediaLibraryRecord> libraries;
  ASSERT_TRUE(admin.ListLibraries(&libraries)) << admin.LastError();
  EXPECT_TRUE(libraries.empty());
  EXPECT_TRUE(MountPathNames().empty());
  EXPECT_EQ(VolumeCount(), 0u);

  EXPECT_EQ(attempt(false), 0);
  ASSERT_TRUE(admin.ListLibraries(&libraries));
  ASSERT_EQ(libraries.size(), 1u);
  EXPECT_EQ(libraries[0].ownerNode, kNode);
  EXPECT_EQ(MountPathNames(), std::vector<std::string>{"/DiskStorage/sdc"});
}

// The sessions the server has with the database, this query's own left out.
int SessionCount(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  int count = -1;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn,
                         "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                         " AND pid <> pg_backend_pid()");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) count = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(conn);
  return count;
}

// However many interfaces and threads of a process register at once, the
// process holds one session with the server, and every registration lands.
TEST_F(MediaPostgresServerTest, OneSessionPerProcess) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::unique_ptr<LumoraLinuxMMInterface>> interfaces;
  for (int t = 0; t < kThreads; ++t) {
    interfaces.push_back(std::make_unique<LumoraLinuxMMInterface>(
        "InstancePg", kNode, dirs.Join("errors" + std::to_string(t)), 0755));
    ASSERT_TRUE(interfaces.back()->isReady()) << interfaces.back()->getErrorRecord().ToString();
  }
  MediaConfigAdmin admin("InstancePg");
  ASSERT_NE(admin.GetServerName(), "");
  EXPECT_EQ(SessionCount(db->Location()), 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LumoraLinuxMMInterface& mm = *interfaces[t];
      for (int i = 0; i < kEach; ++i) {
        try {
          MediaRegistration registration(mm);
          if (!mm.PBBADiskLibraryExists()) mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
          mm.AddMountPathToPBBADiskLibrary("/DiskStorage/t" + std::to_string(t) + "_" +
                                           std::to_string(i));
        } catch (const ZnException&) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(SessionCount(db->Location()), 1);
  EXPECT_EQ(MountPathNames().size(), size_t{kThreads * kEach});
  std::vector<MediaLibraryRecord> libraries;
  ASSERT_TRUE(admin.ListLibraries(&libraries));
  EXPECT_EQ(libraries.size(), 1u);
  interfaces.clear();
}

// Two appliances, each with a role of its own bound to its node, under
// row-level security: A sees and changes only its rows, is refused B's
// node, and a write of B's rows is denied with a message that says why.
TEST_F(MediaPostgresServerTest, RolesKeepEachApplianceToItsOwnRows) {
  const std::string suffix = std::to_string(getpid());
  const std::string roleA = "pbba_appl_a_" + suffix, roleB = "pbba_appl_b_" + suffix;
  const std::string passA = "Sa-" + suffix, passB = "Sb-" + suffix;
  const std::string server = std::getenv("PBBA_TEST_PG");
  for (const auto& [role, pass] : {std::pair{roleA, passA}, std::pair{roleB, passB}}) {
    ASSERT_TRUE(AdminExec(server, "DROP ROLE IF EXISTS " + role));
    ASSERT_TRUE(AdminExec(server, "CREATE ROLE " + role + " LOGIN PASSWORD '" + pass + "'"));
  }
  struct DropRoles {
    std::string db, server, a, b;
    ~DropRoles() {
      for (const std::string& role : {a, b}) {
        AdminExec(db, "DROP OWNED BY " + role);
        AdminExec(server, "DROP ROLE IF EXISTS " + role);
      }
    }
  } dropRoles{db->Location(), server, roleA, roleB};
  {
    MediaConfigAdmin admin("InstancePg");
    ASSERT_TRUE(admin.EnableRowSecurity()) << admin.LastError();
    ASSERT_TRUE(admin.EnableRowSecurity()) << admin.LastError();  // idempotent
    ASSERT_TRUE(admin.BindNodeRole("node-a", roleA)) << admin.LastError();
    ASSERT_TRUE(admin.BindNodeRole("node-b", roleB)) << admin.LastError();
    EXPECT_FALSE(admin.BindNodeRole("node-c", "pbba_no_such_role_" + suffix));
    EXPECT_NE(admin.LastError().find("does not exist"), std::string::npos) << admin.LastError();
    EXPECT_EQ(admin.NodeRefusal("node-b"), "");  // the owner acts for every node
  }
  const std::string asA = db->Location() + " user=" + roleA + " password=" + passA;
  const std::string asB = db->Location() + " user=" + roleB + " password=" + passB;

  SetMediaConfigLocation("InstancePgB", asB);
  {
    LumoraLinuxMMInterface b("InstancePgB", "node-b", dirs.Join("errors"), 0755);
    ASSERT_TRUE(b.isReady()) << b.getErrorRecord().ToString();
    ASSERT_EQ(b.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
    ASSERT_EQ(b.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
  }
  SetMediaConfigLocation("InstancePgA", asA);
  {
    // --node node-b with A's role.
    LumoraLinuxMMInterface wrong("InstancePgA", "node-b", dirs.Join("errors"), 0755);
    EXPECT_FALSE(wrong.isReady());
    ASSERT_EQ(wrong.getErrorRecord().GetEntries().size(), 1u);
    EXPECT_EQ(wrong.getErrorRecord().GetEntries().front().m_sReason,
              "node node-b belongs to database role " + roleB + "; this connection is role " +
                  roleA + ", which may act only for its own nodes");
    MediaConfigAdmin adminA("InstancePgA");
    EXPECT_NE(adminA.NodeRefusal("node-b"), "");
    EXPECT_EQ(adminA.NodeRefusal("node-a"), "");

    // A's own appliance works, and sees its rows only.
    LumoraLinuxMMInterface a("InstancePgA", "node-a", dirs.Join("errors"), 0755);
    ASSERT_TRUE(a.isReady()) << a.getErrorRecord().ToString();
    EXPECT_FALSE(a.PBBADiskLibraryExists());
    ASSERT_EQ(a.CreatePBBADiskLibrary("/DDBStorage/sdb"), 0);
    ASSERT_EQ(a.AddMountPathToPBBADiskLibrary("/DiskStorage/sdc"), 0);
    std::vector<MediaMountPathRecord> paths;
    ASSERT_TRUE(adminA.ListMountPaths(&paths)) << adminA.LastError();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].ownerNode, "node-a");
    std::vector<MediaLibraryRecord> libraries;
    ASSERT_TRUE(adminA.ListLibraries(&libraries));
    ASSERT_EQ(libraries.size(), 1u);
    EXPECT_EQ(libraries[0].alias, "LumoraDiskLibrary_node-a");
  }
  // A's role by SQL: B's rows are out of reach (no row matches), and a row
  // written in B's name is denied.
  EXPECT_TRUE(AdminExec(asA, "DELETE FROM mount_path WHERE owner_node = 'node-b'"));
  EXPECT_TRUE(AdminExec(asA, "UPDATE maglib SET dedup_location = 'x' WHERE owner_node = 'node-b'"));
  EXPECT_FALSE(AdminExec(asA,
                         "INSERT INTO maglib (name, alias, type, disk_array, low_watermark,"
                         " dedup_location, auto_create_sp, owner_node)"
                         " VALUES ('', 'stolen', 3, 1, 15, '', 1, 'node-b')"));
  // And through the library, a configuration of A's that claims node-b.
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize("InstancePgA"));
  config.SetOwnerNode("node-b");
  std::unique_ptr<ZNFRCMagLib> lib(new ZNFRCMagLib());
  lib->SetMediaConfig(&config);
  lib->SetIsCreatedForDiskArrayFlag(true);
  lib->SetDeDupLocation("/DDBStorage/sdz");
  EXPECT_FALSE(lib->Commit(false));
  EXPECT_NE(config.GetLastErrorText().find("row-level security"), std::string::npos)
      << config.GetLastErrorText();
  EXPECT_NE(config.GetLastErrorText().find(
                "(the role of this appliance may not read or change these rows)"),
            std::string::npos)
      << config.GetLastErrorText();
  ExpectNoSecret(config.GetLastErrorText());
  EXPECT_EQ(config.GetLastErrorText().find(passA), std::string::npos);

  MediaConfigAdmin admin("InstancePg");
  std::vector<MediaMountPathRecord> all;
  ASSERT_TRUE(admin.ListMountPaths(&all));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ownerNode, "node-b");
  std::vector<MediaLibraryRecord> libraries;
  ASSERT_TRUE(admin.ListLibraries(&libraries));
  ASSERT_EQ(libraries.size(), 2u);
  EXPECT_EQ(libraries[0].dedupLocation, "/DDBStorage/sdb");
  SetMediaConfigLocation("InstancePgA", "");
  SetMediaConfigLocation("InstancePgB", "");
}
#endif

}  // namespace
}  // namespace pbba::test
