// The media-configuration layer: locations, the database, objects and
// several processes sharing one configuration.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <pbba/media/LumoraLinuxMMInterface.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/ZNFRCMediaConfig.h>
#include <pbba/platform/ZnException.h>

#include "media/media_fixture.h"
#include "platform/mediaconfig/MediaStore.h"
#include "support/ChildProcesses.h"

namespace pbba::test {
namespace {

TEST(MediaLocationTest, OverrideThenRegistryThenDefault) {
  MemoryRegistry registry;
  // Puts the in-memory registry in place for this scope, so the machine's own settings cannot
  // influence the expected locations.
  ScopedRegistry installed(&registry);
  EXPECT_EQ(MediaConfigLocation("Instance002"), "/var/lib/pbba/Instance002/media.db");
  // An empty instance name falls back to Instance001 and does not leave a gap in the path.
  EXPECT_EQ(MediaConfigLocation(""), "/var/lib/pbba/Instance001/media.db");
  registry.Set("MediaConfig", "Instance002", "postgresql://db.example/media");
  EXPECT_EQ(MediaConfigLocation("Instance002"), "postgresql://db.example/media");
  // A registry entry with an empty value counts as no entry, so the default path is used.
  registry.Set("MediaConfig", "Instance003", "");
  EXPECT_EQ(MediaConfigLocation("Instance003"), "/var/lib/pbba/Instance003/media.db");
  // The return value is the earlier override, not the location that was in effect. The registry
  // supplied a location here, yet the call returns an empty string because no override had been
  // set.
  EXPECT_EQ(SetMediaConfigLocation("Instance002", "/tmp/x.db"), "");
  EXPECT_EQ(MediaConfigLocation("Instance002"), "/tmp/x.db");
  // An empty location removes the override and returns it. The registry entry was only hidden
  // meanwhile and applies again on the next line.
  EXPECT_EQ(SetMediaConfigLocation("Instance002", ""), "/tmp/x.db");
  EXPECT_EQ(MediaConfigLocation("Instance002"), "postgresql://db.example/media");
}

// The rows sit close to the border between the two kinds. An equals sign alone does not make a
// server: it also occurs in a directory name and in the query part of a file: URI. A slash does
// not rule one out either, since a host may be given as a socket directory.
TEST(MediaLocationTest, TellsServersFromFiles) {
  const struct {
    const char* location;
    bool postgres;
  } cases[] = {
      {"postgresql://u@h/db", true},
      {"postgres://h/db", true},
      {"host=/run/pg dbname=media", true},
      {"/var/lib/pbba/I/media.db", false},
      {"/tmp/a=b/media.db", false},
      {"file:/tmp/media.db?mode=ro", false},
      {"./media.db", false},
      {"media.db", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPostgresLocation(c.location), c.postgres) << c.location;
  }
}

// Adds nothing to the fixture but gives these tests a suite name of their own. The instantiation
// at the end of the file runs each TEST_P of this suite once per backend.
class MediaConfigTest : public MediaTest {};

TEST_P(MediaConfigTest, DatabaseNeedsTheExpectedSchemaVersion) {
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize(kInstance)) << config.GetLastErrorText();
  EXPECT_TRUE(config.TestConnectToOrvane()) << config.GetLastErrorText();
  // Creating again keeps what is there.
  EXPECT_TRUE(admin().CreateDatabase()) << admin().LastError();
  EXPECT_EQ(admin().GetServerName(), kServer);
  // The expected version is 2, so this stores 3, as a newer program would have left it.
  // CreateDatabase brings older databases up to date but must refuse a newer one.
  ASSERT_TRUE(admin().SetSchemaVersion(kMediaSchemaVersion + 1));
  EXPECT_FALSE(admin().CreateDatabase());
  ZNFRCMediaConfig later;
  // Initialize does not look at the schema version and succeeds; the mismatch first shows when the
  // connection is tested. Callers therefore need both calls before they can rely on the database.
  ASSERT_TRUE(later.Initialize(kInstance));
  EXPECT_FALSE(later.TestConnectToOrvane());
  EXPECT_NE(later.GetLastErrorText().find("schema version 3, expected 2"), std::string::npos)
      << later.GetLastErrorText();
}

// A database as version 1 of the schema left it: no owner of any row. The
// statements are those that version wrote, kept here as they were.
std::string VersionOneSchema(const std::string& backend) {
  const bool pg = backend == "postgresql";
  std::string sql;
  // Returns the id column for a table and, for PostgreSQL, also appends a CREATE SEQUENCE
  // statement to sql. The calls below stand inside the expression being appended, so the sequence
  // reaches sql before the CREATE TABLE text does, and the column default finds it already
  // defined.
  auto id = [&](const std::string& table) {
    if (!pg) return std::string("id INTEGER PRIMARY KEY AUTOINCREMENT");
    // The upper bound is 2^32 - 1, the largest id that fits in 32 bits. SQLite has no such bound
    // on its column.
    sql += "CREATE SEQUENCE " + table + "_id_seq AS bigint MINVALUE 1 MAXVALUE 4294967295;";
    return "id BIGINT PRIMARY KEY DEFAULT nextval('" + table + "_id_seq')";
  };
  sql += "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
  sql += "CREATE TABLE ferrand (" + id("ferrand") + ", name TEXT NOT NULL UNIQUE);";
  sql += "CREATE TABLE maglib (" + id("maglib") +
         ", name TEXT NOT NULL DEFAULT '', alias TEXT NOT NULL DEFAULT '',"
         " type INTEGER NOT NULL, disk_array INTEGER NOT NULL, low_watermark INTEGER NOT NULL,"
         " dedup_location TEXT NOT NULL, auto_create_sp INTEGER NOT NULL);";
  // The index covers only disk array libraries that have an alias. Several libraries may have an
  // empty alias, and a library with disk_array 0 may repeat a name, without breaking uniqueness.
  sql += "CREATE UNIQUE INDEX maglib_alias ON maglib (alias) WHERE disk_array = 1 AND alias <> '';";
  sql += "CREATE TABLE mount_path (" + id("mount_path") +
         ", library_id BIGINT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,"
         " foreign_agent_id BIGINT NOT NULL, max_writers INTEGER NOT NULL,"
         " max_streams INTEGER NOT NULL);";
  sql += "CREATE INDEX mount_path_library ON mount_path (library_id, name);";
  sql += "CREATE TABLE disk_device (" + id("disk_device") + ", kind INTEGER NOT NULL);";
  sql += "CREATE TABLE disk_volume (" + id("disk_volume") +
         ", node_id BIGINT NOT NULL, device_id BIGINT NOT NULL, volume_path TEXT NOT NULL,"
         " detected INTEGER NOT NULL);";
  // The value '1' is what the migration goes by. The server name is there to show that settings
  // survive it.
  sql += "INSERT INTO settings VALUES ('schema_version', '1'), ('server_name', 'vantor-old');";
  // node-a has a library with a registered path; node-b and lab_node-b
  // libraries without any, found by their aliases (the longer name wins).
  sql += "INSERT INTO ferrand (name) VALUES ('node-a'), ('node-b'), ('lab_node-b');";
  // The ids come from the insertion order in a new table: 1 for node-a, 2 for node-b, 3 for
  // lab_node-b, 4 for the tape library. The mount path below and the test's expectations count on
  // these numbers. The third alias also ends in node-b, so matching by suffix alone would be
  // ambiguous.
  sql +=
      "INSERT INTO maglib (name, alias, type, disk_array, low_watermark, dedup_location,"
      " auto_create_sp) VALUES"
      " ('', 'LumoraDiskLibrary_node-a', 3, 1, 15, '/DDBStorage/sdb', 1),"
      " ('', 'LumoraDiskLibrary_node-b', 3, 1, 15, '/DDBStorage/sdb', 1),"
      " ('', 'LumoraDiskLibrary_lab_node-b', 3, 1, 15, '/DDBStorage/sdb', 1),"
      " ('', 'TapeLibrary', 1, 0, 0, '', 0);";
  sql += "INSERT INTO disk_device (kind) VALUES (1);";
  // Node 1 and device 1 are the first rows of their tables. This row is the link from the device
  // to node-a, which version 1 recorded nowhere else.
  sql +=
      "INSERT INTO disk_volume (node_id, device_id, volume_path, detected)"
      " VALUES (1, 1, '/DiskStorage/sdc', 1);";
  // The path belongs to library 1, and its foreign_agent_id of 1 is the id of the device above.
  sql +=
      "INSERT INTO mount_path (library_id, name, type, foreign_agent_id, max_writers,"
      " max_streams) VALUES (1, '/DiskStorage/sdc', 4, 1, 1000, 1000);";
  return sql;
}

// pbba media init brings a version 1 database up to date: every row gets
// its owner, nothing else changes, and appliances work on it again.
TEST_P(MediaConfigTest, InitMigratesAVersionOneDatabase) {
  std::string why;
  bool fatal = false;
  std::unique_ptr<MediaTestDb> legacy = MediaTestDb::Make(GetParam(), &why, &fatal);
  ASSERT_TRUE(legacy) << why;
  // The old tables are made with plain SQL because CreateDatabase would produce the current
  // schema, leaving nothing to migrate.
  ASSERT_TRUE(legacy->Run(VersionOneSchema(GetParam())));
  SetMediaConfigLocation("Legacy", legacy->Location());

  ZNFRCMediaConfig before;
  ASSERT_TRUE(before.Initialize("Legacy"));
  EXPECT_FALSE(before.TestConnectToOrvane());
  EXPECT_NE(before.GetLastErrorText().find(
                "schema version 1, expected 2; pbba media init brings it up to date"),
            std::string::npos)
      << before.GetLastErrorText();

  {
    MediaConfigAdmin admin("Legacy");
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    EXPECT_EQ(admin.GetSchemaVersion(), kMediaSchemaVersion);
    EXPECT_EQ(admin.GetServerName(), "vantor-old");
    // Running it again changes nothing.
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
    std::vector<MediaLibraryRecord> libraries;
    ASSERT_TRUE(admin.ListLibraries(&libraries)) << admin.LastError();
    ASSERT_EQ(libraries.size(), 4u);
    // Owners in id order. node-a is found through its registered path, the next two through their
    // aliases; the tape library matches no node and keeps an empty owner.
    const char* owners[] = {"node-a", "node-b", "lab_node-b", ""};
    for (size_t i = 0; i < libraries.size(); ++i) {
      EXPECT_EQ(libraries[i].ownerNode, owners[i]) << libraries[i].alias;
    }
    EXPECT_EQ(libraries[0].dedupLocation, "/DDBStorage/sdb");
    std::vector<MediaMountPathRecord> paths;
    ASSERT_TRUE(admin.ListMountPaths(&paths));
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].ownerNode, "node-a");
    EXPECT_EQ(paths[0].foreignAgentId, 1);
    std::vector<MediaDiskDeviceRecord> devices;
    ASSERT_TRUE(admin.ListDiskDevices(&devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].ownerNode, "node-a");
    std::vector<MediaNodeRecord> nodes;
    ASSERT_TRUE(admin.ListNodes(&nodes));
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2].name, "lab_node-b");
    // Version 1 kept only a name for each node, so the role has nothing to be filled from and
    // stays empty.
    EXPECT_EQ(nodes[2].dbRole, "");
  }

  // node-b's appliance finds its library and adds to it, as its owner.
  LumoraLinuxMMInterface mm("Legacy", "node-b", dirs.Join("errors"), 0755);
  ASSERT_TRUE(mm.isReady()) << mm.getErrorRecord().ToString();
  ASSERT_TRUE(mm.PBBADiskLibraryExists());
  // Id 2 is node-b's own library. Id 3, whose alias ends in the same letters, belongs to
  // lab_node-b and must not be picked.
  EXPECT_EQ(mm.getLibraryId(), 2u);
  // Registering a path adds a mount path and a device, so both lists grow from one row to two, and
  // the new rows carry the owner of the interface that wrote them.
  ASSERT_EQ(mm.AddMountPathToPBBADiskLibrary("/DiskStorage/sdd"), 0);
  MediaConfigAdmin admin("Legacy");
  std::vector<MediaMountPathRecord> paths;
  ASSERT_TRUE(admin.ListMountPaths(&paths));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1].libraryId, 2);
  EXPECT_EQ(paths[1].ownerNode, "node-b");
  std::vector<MediaDiskDeviceRecord> devices;
  ASSERT_TRUE(admin.ListDiskDevices(&devices));
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].ownerNode, "node-b");
  // Removes the override, so that no later test finds this instance pointing at a database that is
  // gone.
  SetMediaConfigLocation("Legacy", "");
}

TEST(MediaSqliteTest, MissingOrForeignFilesDoNotConnect) {
  TempDir dir;
  SetMediaConfigLocation("Missing", dir.Join("media.db"));
  ZNFRCMediaConfig missing;
  // A file that does not exist is already refused here, and the message names the path so that a
  // wrong location can be recognised.
  EXPECT_FALSE(missing.Initialize("Missing"));
  EXPECT_NE(missing.GetLastErrorText().find(dir.Join("media.db")), std::string::npos);
  ASSERT_TRUE(WriteFile(dir.Join("media.db"), "not a database, just text"));
  ZNFRCMediaConfig foreign;
  // The file exists now, so Initialize accepts it. SQLite examines the content only on first use,
  // which is why the next calls fail instead, each in its own way: false, -1 and an empty name.
  EXPECT_TRUE(foreign.Initialize("Missing"));
  EXPECT_FALSE(foreign.TestConnectToOrvane());
  EXPECT_EQ(foreign.ReadCurrentConfig({}, 1, false), -1);
  EXPECT_EQ(foreign.GetServerName(), "");
  SetMediaConfigLocation("Missing", "");
}

TEST(MediaSqliteTest, CreateDatabaseMakesTheDirectory) {
  TempDir dir;
  // Neither a nor b exists yet, so both levels have to be created before SQLite can create the
  // file: SQLite itself makes no directories.
  SetMediaConfigLocation("Fresh", dir.Join("a/b/media.db"));
  MediaConfigAdmin admin("Fresh");
  ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
  EXPECT_EQ(admin.GetSchemaVersion(), kMediaSchemaVersion);
  EXPECT_EQ(admin.GetServerName(), "");
  SetMediaConfigLocation("Fresh", "");
}

// A command that only shows the configuration opens it for reading: it sees
// everything, and changes nothing, not even by accident.
TEST_P(MediaConfigTest, AReaderReadsEverythingAndWritesNothing) {
  MediaConfigAdmin reader(kInstance, MediaAccess::kReadOnly);
  EXPECT_EQ(reader.GetServerName(), kServer) << reader.LastError();
  std::vector<MediaNodeRecord> nodes;
  ASSERT_TRUE(reader.ListNodes(&nodes)) << reader.LastError();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, kNode);
  EXPECT_EQ(reader.GetSchemaVersion(), kMediaSchemaVersion);

  // Three different kinds of write: a setting, a new row and the schema. For a writer,
  // CreateDatabase on an up-to-date database succeeds without changing anything; a reader is
  // refused even then.
  EXPECT_FALSE(reader.SetServerName("other"));
  EXPECT_FALSE(reader.AddFerrandNode("node2", nullptr));
  EXPECT_FALSE(reader.CreateDatabase());
  // The check goes through the fixture's own administrator, so it sees what the database holds and
  // not what the reader may have kept.
  EXPECT_EQ(admin().GetServerName(), kServer);
  std::vector<MediaNodeRecord> after;
  ASSERT_TRUE(admin().ListNodes(&after));
  EXPECT_EQ(after.size(), 1u);
}

// The database's journal mode is the writers' business: a reader that opened
// the file for writing used to switch a rollback-journal database to WAL.
TEST(MediaSqliteTest, AReaderLeavesTheJournalModeAlone) {
  TempDir dir;
  const std::string file = dir.Join("media.db");
  SetMediaConfigLocation("Journal", file);
  {
    MediaConfigAdmin admin("Journal");
    ASSERT_TRUE(admin.CreateDatabase()) << admin.LastError();
  }
  // The writer's handle, kept for this process's next store, would keep
  // the mode from changing.
  detail::CloseIdleSqliteConnections();
  auto journalMode = [&](const char* statement) {
    sqlite3* db = nullptr;
    std::string mode;
    // Without SQLITE_OPEN_CREATE a wrong path is an error and does not quietly produce a new,
    // empty database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, statement, -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
        // into the string first.
        mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      // Finalizing must come before closing, because sqlite3_close refuses a connection that still
      // has statements. A null statement, left by a failed prepare, does no harm here.
      sqlite3_finalize(st);
    }
    // SQLite usually hands back a handle even when opening fails, so the close is outside the
    // success branch.
    sqlite3_close(db);
    return mode;
  };
  ASSERT_EQ(journalMode("PRAGMA journal_mode=DELETE"), "delete");
  {
    MediaConfigAdmin reader("Journal", MediaAccess::kReadOnly);
    std::vector<MediaNodeRecord> nodes;
    EXPECT_TRUE(reader.ListNodes(&nodes)) << reader.LastError();
  }
  EXPECT_EQ(journalMode("PRAGMA journal_mode"), "delete");
  SetMediaConfigLocation("Journal", "");
}

// A process keeps its handle on a database between the stores that use it:
// whoever comes next must still get the file the location names now, and
// never a write somebody left open.
TEST(MediaSqliteTest, ReusedHandlesSeeTheFileAndNoLeftOverWrite) {
  TempDir dir;
  const std::string location = dir.Join("media.db");
  // Opens a store on whatever file the location names at that moment. The check is an EXPECT
  // because the ASSERT macros return without a value and cannot be used in a lambda that returns
  // one.
  auto open = [&] {
    std::string error;
    std::unique_ptr<detail::MediaStore> store = detail::MediaStore::Open(location, true, &error);
    EXPECT_TRUE(store) << error;
    return store;
  };
  // The ORDER BY makes the result independent of the order in which rows were stored, so whole
  // vectors can be compared.
  auto rows = [](detail::MediaStore& store) {
    detail::MediaResult r = store.Exec("SELECT v FROM t ORDER BY v");
    EXPECT_TRUE(r.ok) << r.error;
    std::vector<std::string> values;
    for (const detail::MediaRow& row : r.rows) values.push_back(row.at(0));
    return values;
  };
  {
    // Each block ends the life of its store, which gives the handle back to the process; the next
    // open() may then receive that same handle.
    auto store = open();
    ASSERT_TRUE(store->Exec("CREATE TABLE t (v TEXT)").ok);
    ASSERT_TRUE(store->Exec("INSERT INTO t VALUES ('old')").ok);
  }
  {
    // Left inside its write: the handle goes, and the write with it.
    auto store = open();
    ASSERT_TRUE(store->BeginWrite()) << store->Error();
    ASSERT_TRUE(store->Exec("INSERT INTO t VALUES ('uncommitted')").ok);
  }
  {
    auto store = open();
    EXPECT_EQ(rows(*store), std::vector<std::string>{"old"});
    // Beginning a new write is a check of its own: SQLite does not nest transactions, so this
    // would fail on a handle whose earlier write was still open.
    ASSERT_TRUE(store->BeginWrite()) << store->Error();
    ASSERT_TRUE(store->Exec("INSERT INTO t VALUES ('next')").ok);
    ASSERT_TRUE(store->CommitWrite()) << store->Error();
  }
  // The file replaced by another one at the same path.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((location + suffix).c_str());
  {
    auto store = open();
    // Creating the table again is what exposes a stale handle. A connection to the removed file
    // would still see the old table t and refuse the statement; the new file has no tables.
    ASSERT_TRUE(store->Exec("CREATE TABLE t (v TEXT)").ok);
    ASSERT_TRUE(store->Exec("INSERT INTO t VALUES ('new')").ok);
  }
  auto store = open();
  EXPECT_EQ(rows(*store), std::vector<std::string>{"new"});
}

TEST_P(MediaConfigTest, IdsNeverLeaveTheThirtyTwoBitRange) {
  int64_t again = 0;
  ASSERT_TRUE(admin().AddFerrandNode(kNode, &again));
  EXPECT_EQ(again, nodeId);  // an existing name gives its id
  EXPECT_FALSE(admin().AddFerrandNode("", nullptr));
  // The next id must lie between 1 and 0xFFFFFFFF. Zero is just below that range and 0x100000000,
  // which is 2^32, just above it.
  EXPECT_FALSE(admin().SetNextId(MediaTable::kLibrary, 0));
  EXPECT_FALSE(admin().SetNextId(MediaTable::kLibrary, 0x100000000));

  // The seeded library takes the last valid id, 4294967295, so the one after it would need
  // 4294967296.
  ASSERT_TRUE(admin().SetNextId(MediaTable::kLibrary, 0xFFFFFFFF));
  EXPECT_EQ(SeedLibrary("last", "", true), 0xFFFFFFFF);
  // The next library would need a 33rd bit: its commit fails.
  LumoraLinuxMMInterface& mm = Make();
  EXPECT_THROW(mm.CreatePBBADiskLibrary("/DDBStorage/sdb"), ZnException);
  const std::list<ErrorDesc>& entries = mm.getErrorRecord().GetEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().m_iError, PBBA_CONFIGURE_DISK_LIBRARY_FAILED);
  // SQLite hands out the row and the store refuses it; PostgreSQL's
  // sequence stops at the 32-bit maximum itself.
  const std::string cause = std::string(GetParam()) == "postgresql"
                                ? "reached maximum value of sequence"
                                : "row id 4294967296 is outside the 32-bit id range";
  EXPECT_NE(entries.front().m_sReason.find(cause), std::string::npos) << entries.front().m_sReason;
  // The refused library left no row behind, so only the seeded one remains.
  ASSERT_EQ(Libraries().size(), 1u);
  EXPECT_EQ(Libraries()[0].name, "last");
}

// A committed library of the configuration, for the object tests.
ZNFRCMagLib* CommitLibrary(ZNFRCMediaConfig* config, const std::string& alias) {
  ZNFRCMagLib* lib = new ZNFRCMagLib();
  lib->SetMediaConfig(config);
  lib->SetIsCreatedForDiskArrayFlag(true);
  lib->SetMagLibType(3);
  // An object whose commit fails is still this function's to delete. After a successful commit the
  // callers use the pointer but do not delete it.
  if (!lib->Commit(false)) {
    delete lib;
    return nullptr;
  }
  // The alias is set on the committed row; SetAliasName stores it by itself, without a further
  // Commit.
  lib->SetAliasName(alias);
  return lib;
}

MountPathInfo Info(int32_t library, const std::string& path, int32_t device) {
  MountPathInfo info;
  // Zeroing the whole record gives the fields not set below a defined value, and it supplies the
  // terminator for each path shorter than its field.
  std::memset(&info, 0, sizeof(info));
  info.m_iLibraryId = library;
  // The copy is cut at the size of the field. A path that fills the field leaves no terminator,
  // which the test of bad records uses on purpose.
  std::memcpy(info.m_szMountPath, path.data(), std::min(path.size(), sizeof(info.m_szMountPath)));
  info.m_iMountPathType = 4;
  info.m_iDeviceId = device;
  return info;
}

TEST_P(MediaConfigTest, AddMountPathRefusesBadRecords) {
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize(kInstance));
  ZNFRCMagLib* lib = CommitLibrary(&config, "L1");
  ASSERT_NE(lib, nullptr) << config.GetLastErrorText();
  ASSERT_NE(lib->AddMountPath(Info(lib->GetId(), "/DiskStorage/sdc", 3)), nullptr);

  // 1052 characters fill the path field completely, so a reader looking for the terminator would
  // run past its end. AddMountPath has to notice this from the field's size.
  MountPathInfo unterminated = Info(lib->GetId(), std::string(1052, 'x'), 3);
  const struct {
    const char* label;
    MountPathInfo info;
  } cases[] = {
      {"another library", Info(lib->GetId() + 1, "/DiskStorage/sdd", 3)},
      {"empty path", Info(lib->GetId(), "", 3)},
      {"no terminator in the field", unterminated},
      {"same name again", Info(lib->GetId(), "/DiskStorage/sdc", 4)},
  };
  // The rows share one library, so each refusal must also leave that library usable for the next
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(lib->AddMountPath(c.info), nullptr) << c.label;
  }
  ZNFRCMagLib uncommitted;
  uncommitted.SetMediaConfig(&config);
  // The record is well formed, but the library was never committed, so there is no row the path
  // could belong to.
  EXPECT_EQ(uncommitted.AddMountPath(Info(0, "/DiskStorage/sde", 3)), nullptr);
  ASSERT_EQ(MountPaths().size(), 1u);
  // Device 3 is the one from the first call. The repeated name came with device 4, so this shows
  // that it neither added a row nor overwrote the existing one.
  EXPECT_EQ(MountPaths()[0].foreignAgentId, 3);
}

TEST_P(MediaConfigTest, ObjectsKeepTheirAddressesAcrossReads) {
  const int64_t libId = SeedLibrary("", "L1", true);
  const int64_t keep = SeedMountPath(libId, "/DiskStorage/a", 4, 1);
  const int64_t gone = SeedMountPath(libId, "/DiskStorage/b", 4, 2);
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize(kInstance));
  ASSERT_EQ(config.ReadCurrentConfig({}, 1, false), 0);
  ZNFRCLinkedList<ZNFRCMagLib> libs = config.GetMagLibList();
  ZNFRCMagLib* lib = libs.GetFirstNode();
  ASSERT_NE(lib, nullptr);
  // Walking past the end returns null, and does so again on the next call; the list does not start
  // over.
  EXPECT_EQ(libs.GetNextNode(), nullptr);
  EXPECT_EQ(libs.GetNextNode(), nullptr);
  ZNFRCLinkedList<ZNFRCMountPath> paths = lib->GetMountPathList();
  ASSERT_EQ(paths.GetCount(), 2u);
  ZNFRCMountPath* a = paths.GetFirstNode();
  ZNFRCMountPath* b = paths.GetNextNode();
  ASSERT_EQ(b->GetRowId(), gone);

  // Another process removes one path and adds one.
  {
    // A second configuration object with its own state stands in for the other process: what it
    // writes reaches the first one only through the database.
    ZNFRCMediaConfig other;
    ASSERT_TRUE(other.Initialize(kInstance));
    ZNFRCMagLib* otherLib = other.GetMagLibList().GetFirstNode();
    ZNFRCLinkedList<ZNFRCMountPath> otherPaths = otherLib->GetMountPathList();
    // Called only to place the list's cursor on the first path, so that the GetNextNode below
    // returns the second one, /DiskStorage/b.
    otherPaths.GetFirstNode();
    ASSERT_TRUE(otherPaths.GetNextNode()->Deconfigure(true));
    ASSERT_NE(otherLib->AddMountPath(Info(otherLib->GetId(), "/DiskStorage/c", 3)), nullptr);
  }
  // The second read updates the objects already handed out instead of replacing them. The library
  // and path a keep their addresses, b is marked as removed, and c appears as a new object, so
  // pointers held by callers stay usable.
  ASSERT_EQ(config.ReadCurrentConfig({}, 1, false), 0);
  EXPECT_EQ(config.GetMagLibList().GetFirstNode(), lib);
  ZNFRCLinkedList<ZNFRCMountPath> again = lib->GetMountPathList();
  ASSERT_EQ(again.GetCount(), 2u);
  EXPECT_EQ(again.GetFirstNode(), a);
  EXPECT_EQ(a->GetRowId(), keep);
  EXPECT_EQ(again.GetNextNode()->GetName(), "/DiskStorage/c");
  // The old list still walks; its removed element is marked.
  EXPECT_TRUE(b->IsDeconfigured());
  EXPECT_EQ(b->GetName(), "/DiskStorage/b");
  // The lookup forgets the removed path although its object lives on. Whoever kept the pointer has
  // to ask IsDeconfigured().
  EXPECT_EQ(config.FindDBNode<ZNFRCMountPath>(b->GetId()), nullptr);
  EXPECT_EQ(config.FindDBNode<ZNFRCMountPath>(a->GetId()), a);
  EXPECT_EQ(config.FindDBNode<ZNFRCMagLib>(lib->GetId()), lib);
  // The id exists among the libraries, but the requested type does not fit that kind. The lookup
  // returns null and not a library pointer under the wrong type.
  EXPECT_EQ(config.FindDBNode<ZNFRCFerrand>(lib->GetId(), ZNFRC_NODE_MAGLIB), nullptr);
  EXPECT_TRUE(config.GetNodeMap(99).empty());
}

// Mount paths, devices and volumes of a full read are read when first
// asked for, as they are then; a volume comes with its device.
TEST_P(MediaConfigTest, FullReadGivesEveryKindWhenAskedFor) {
  RegisterMountPath(Make(), "/DiskStorage/a");
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize(kInstance));
  ASSERT_EQ(config.ReadCurrentConfig({}, 1, false), 0);
  RegisterMountPath(*iface, "/DiskStorage/b");
  // The second path was registered after ReadCurrentConfig, yet it is counted: the rows of this
  // kind are fetched here and not by the full read.
  EXPECT_EQ(config.GetNodeMap(ZNFRC_NODE_MOUNT_PATH).size(), 2u);
  const auto& volumes = config.GetNodeMap(ZNFRC_NODE_DISK_VOLUME);
  ASSERT_EQ(volumes.size(), 2u);
  for (const auto& entry : volumes) {
    // The map holds pointers to a common base type. The cast relies on the kind asked for, as this
    // map holds only disk volumes.
    const auto* volume = static_cast<ZNFRCDiskVolume*>(entry.second);
    ASSERT_NE(volume->GetDiskDevice(), nullptr) << volume->GetVolume();
    // Looking up the device by id must give the very object the volume points to, so there is one
    // object per device and no second copy.
    EXPECT_EQ(config.FindDBNode<ZNFRCDiskDevice>(volume->GetDiskDevice()->GetId()),
              volume->GetDiskDevice());
  }
  EXPECT_EQ(config.GetNodeMap(ZNFRC_NODE_DISK_DEVICE).size(), 2u);
}

TEST_P(MediaConfigTest, SameAliasFromTwoWritersEndsWithOneLibrary) {
  ZNFRCMediaConfig first, second;
  ASSERT_TRUE(first.Initialize(kInstance));
  ASSERT_TRUE(second.Initialize(kInstance));
  // Both looked and found nothing, both create.
  ASSERT_EQ(first.GetMagLibList().GetCount(), 0u);
  // Reading both lists before either commit fixes the order that causes the race: each side has
  // already decided that the library is missing.
  ASSERT_EQ(second.GetMagLibList().GetCount(), 0u);
  ZNFRCMagLib* a = new ZNFRCMagLib();
  a->SetMediaConfig(&first);
  a->SetIsCreatedForDiskArrayFlag(true);
  ZNFRCMagLib* b = new ZNFRCMagLib();
  b->SetMediaConfig(&second);
  b->SetIsCreatedForDiskArrayFlag(true);
  // Both commits succeed because neither library has an alias yet. The conflict arises only when
  // the second one is named.
  ASSERT_TRUE(a->Commit(false));
  ASSERT_TRUE(b->Commit(false));
  EXPECT_NE(a->GetId(), b->GetId());
  a->SetAliasName("LumoraDiskLibrary_node1");
  b->SetAliasName("LumoraDiskLibrary_node1");
  // Finding the alias taken, the second object takes over the id of the first library, and the row
  // it had committed itself disappears. Code holding b goes on with the shared library without
  // noticing.
  EXPECT_EQ(b->GetId(), a->GetId());
  EXPECT_EQ(b->GetAliasName(), "LumoraDiskLibrary_node1");
  ASSERT_EQ(Libraries().size(), 1u);
  EXPECT_EQ(Libraries()[0].id, a->GetRowId());
  // The second configuration now lists the shared id and resolves it to its existing object, so
  // pointer b remains valid there.
  EXPECT_EQ(second.FindDBNode<ZNFRCMagLib>(a->GetId()), b);
}

TEST_P(MediaConfigTest, VolumeCommitWritesDeviceAndVolumeTogether) {
  ZNFRCMediaConfig config;
  ASSERT_TRUE(config.Initialize(kInstance));
  ZNFRCFerrand* node = config.FindDBNode(kNode);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(config.FindDBNode("node-unknown"), nullptr);
  // Only the insert into disk_volume is made to fail. The volume row refers to its device by id,
  // so the device row comes first, and the failure strikes when half the work is done.
  ASSERT_TRUE(db->FailOn("disk_volume", "INSERT"));
  ZNFRCDiskDevice* device = ZNFRCDiskDevice::GetNewNetworkSharingDiskObject(1);
  config.AddDiskDevice(device);
  ZNFRCDiskVolume* volume = new ZNFRCDiskVolume(nullptr);
  volume->SetFerrand(node);
  volume->SetDiskDevice(device, true);
  volume->SetVolume("/DiskStorage/sdc");
  EXPECT_FALSE(volume->Commit(false));
  // Neither row was written and neither object got an id.
  EXPECT_FALSE(device->IsCommitted());
  EXPECT_FALSE(volume->IsCommitted());
  std::vector<MediaDiskDeviceRecord> devices;
  ASSERT_TRUE(admin().ListDiskDevices(&devices));
  // The device's own insert was not the one that failed, so an empty table shows that it was
  // rolled back with the volume.
  EXPECT_TRUE(devices.empty());
  EXPECT_NE(config.GetLastErrorText().find("injected failure"), std::string::npos)
      << config.GetLastErrorText();
}

// Several set-up processes of one appliance start at once, each finding or
// creating the disk library and adding its own mount paths.
TEST_P(MediaConfigTest, ProcessesSharingTheDatabaseLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kPathsEach = 6;
  // A fatal failure inside RunChildrenTogether only returns from that function. The wrapper ends
  // the test as well, so the row counts below are not read after a broken run.
  ASSERT_NO_FATAL_FAILURE(RunChildrenTogether(
      kProcesses,
      [&](size_t p) {
        // The children report through their status, because a check failing in a child's memory
        // would not reach the parent's test result. 2 means a path could not be added or found
        // again, 3 an exception.
        int status = 0;
        try {
          LumoraLinuxMMInterface mm(kInstance, kNode, dirs.Join("child" + std::to_string(p)), 0755);
          // Between the question and the creation another child may create the library. The test
          // depends on that gap: the children must still end up with one library.
          if (!mm.PBBADiskLibraryExists()) mm.CreatePBBADiskLibrary("/DDBStorage/sdb");
          for (int i = 0; i < kPathsEach; ++i) {
            const std::string path = "/DiskStorage/p" + std::to_string(p) + "_" + std::to_string(i);
            uint64_t id = 0;
            if (mm.AddMountPathToPBBADiskLibrary(path) != 0 || !mm.getDeviceId(path, id)) {
              status = 2;
            }
          }
        } catch (...) {
          status = 3;
        }
        return status;
      },
      "child"));
  const std::vector<MediaLibraryRecord> libs = Libraries();
  ASSERT_EQ(libs.size(), 1u);
  const std::vector<MediaMountPathRecord> paths = MountPaths();
  const std::vector<MediaDiskVolumeRecord> volumes = Volumes();
  // 4 processes with 6 paths each must leave 24 rows. A smaller number means that one writer's
  // registration was lost to another's.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kProcesses * kPathsEach));
  EXPECT_EQ(volumes.size(), paths.size());
  std::set<std::string> names;
  std::set<int64_t> devices;
  for (const auto& path : paths) {
    EXPECT_EQ(path.libraryId, libs[0].id) << path.name;
    names.insert(path.name);
    devices.insert(path.foreignAgentId);
  }
  EXPECT_EQ(names.size(), paths.size());
  // A set drops duplicates, so equal sizes mean that no two paths were given the same device.
  EXPECT_EQ(devices.size(), paths.size());
  for (const auto& volume : volumes) {
    EXPECT_TRUE(names.count(volume.volumePath)) << volume.volumePath;
    EXPECT_TRUE(devices.count(volume.deviceId)) << volume.volumePath;
  }
}

// Registrations that start together on an empty configuration, each with
// its own interface: one of them creates the library, and every path lands
// in it with its own device and volume.
class RegistrationsAtOnce {
 public:
  static constexpr int kEach = 8;
  static std::string Path(int i) { return "/DiskStorage/r" + std::to_string(i); }

  // Libraries, paths and volumes as one library holding paths 0..count-1.
  static void ExpectOneLibraryHolding(MediaConfigTestAdmin& admin, int count) {
    std::vector<MediaLibraryRecord> libs;
    std::vector<MediaMountPathRecord> paths;
    std::vector<MediaDiskVolumeRecord> volumes;
    // The && stops at the first list that fails, so LastError still describes that failure.
    ASSERT_TRUE(admin.ListLibraries(&libs) && admin.ListMountPaths(&paths) &&
                admin.ListDiskVolumes(&volumes))
        << admin.LastError();
    // ASSERT returns from this helper only, but that is enough to keep the code from reading
    // libs[0] when there is none.
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].alias, "LumoraDiskLibrary_node1");
    ASSERT_EQ(paths.size(), static_cast<size_t>(count));
    ASSERT_EQ(volumes.size(), paths.size());
    std::set<std::string> names;
    std::set<int64_t> devices;
    for (const auto& path : paths) {
      EXPECT_EQ(path.libraryId, libs[0].id) << path.name;
      names.insert(path.name);
      devices.insert(path.foreignAgentId);
    }
    // With the count already checked, finding each expected name rules out both a missing path and
    // a foreign one.
    for (int i = 0; i < count; ++i) EXPECT_TRUE(names.count(Path(i))) << Path(i);
    EXPECT_EQ(devices.size(), paths.size());
    for (const auto& volume : volumes) {
      EXPECT_TRUE(names.count(volume.volumePath)) << volume.volumePath;
      EXPECT_TRUE(devices.count(volume.deviceId)) << volume.volumePath;
    }
  }
};

TEST_P(MediaConfigTest, RegistrationsInProcessesAtOnceMakeOneLibrary) {
  constexpr int kProcesses = RegistrationsAtOnce::kEach;
  ASSERT_NO_FATAL_FAILURE(RunChildrenTogether(
      kProcesses,
      [&](size_t p) {
        try {
          LumoraLinuxMMInterface mm(kInstance, kNode, dirs.Join("child" + std::to_string(p)), 0755);
          bool created = false;
          // Finds or creates the library and adds the path in one call; created tells whether this
          // call was the one that made the library.
          RegisterMountPath(mm, RegistrationsAtOnce::Path(static_cast<int>(p)), &created);
          // The one that created the library says so.
          if (created && !WriteFile(dirs.Join("created" + std::to_string(p)), "")) return 4;
          return 0;
        } catch (...) {
          return 3;
        }
      },
      "child"));
  int creators = 0;
  for (int p = 0; p < kProcesses; ++p) {
    creators += access(dirs.Join("created" + std::to_string(p)).c_str(), F_OK) == 0 ? 1 : 0;
  }
  // Exactly one: with 0 nobody admitted to creating the library, and with 2 or more several
  // children believed they had.
  EXPECT_EQ(creators, 1);
  RegistrationsAtOnce::ExpectOneLibraryHolding(admin(), kProcesses);
}

TEST_P(MediaConfigTest, RegistrationsInThreadsAtOnceMakeOneLibrary) {
  constexpr int kThreads = RegistrationsAtOnce::kEach;
  std::mutex mutex;
  std::condition_variable go;
  bool started = false;
  std::atomic<int> creators{0};
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Everything else is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      try {
        // The interface is built before the wait, so its set-up does not spread out the
        // registrations that should collide.
        LumoraLinuxMMInterface mm(kInstance, kNode, dirs.Join("thread" + std::to_string(t)), 0755);
        {
          std::unique_lock<std::mutex> lock(mutex);
          // The predicate covers a thread that arrives after the signal: it finds started already
          // true and does not wait for a notification that has passed.
          go.wait(lock, [&] { return started; });
        }
        bool created = false;
        RegisterMountPath(mm, RegistrationsAtOnce::Path(t), &created);
        if (created) ++creators;
      } catch (const ZnException& e) {
        // Several threads may fail at once, so the shared vector is changed only under the lock.
        // The messages are turned into test failures later, on the main thread.
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(e.getMessage());
      }
    });
  }
  {
    // The flag is set under the mutex. Otherwise a thread that had just read false but was not yet
    // asleep could miss the notification and wait forever.
    std::lock_guard<std::mutex> lock(mutex);
    started = true;
  }
  go.notify_all();
  // After the joins no thread is left that could touch failures or creators, so both are read
  // without the lock.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(creators.load(), 1);
  RegistrationsAtOnce::ExpectOneLibraryHolding(admin(), kThreads);
}

// Supplies the backends as the parameter that GetParam() returns, and BackendName gives each
// instance its name in the test output.
INSTANTIATE_TEST_SUITE_P(Backends, MediaConfigTest, ::testing::ValuesIn(MediaBackends()),
                         BackendName);

}  // namespace
}  // namespace pbba::test
