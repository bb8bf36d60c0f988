/*
 * Decides where an instance's media configuration is kept and reads and writes its records there,
 * in SQLite or PostgreSQL. The location comes from an in-process override, else the registry, else
 * a default path, and its form picks the backend. An admin object opens its store on first use
 * through Store() and keeps it; the other methods run their statements on that store. Failure
 * shows in the return value, with the reason left in m_sLastError. The overrides and the two
 * timeouts are shared by the whole process, the first under a mutex, the others as atomics.
 */
#include "pbba/platform/MediaConfig.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <pbba/platform/ZNPlatformInfo.h>

#include "platform/Posix.h"
#include "platform/Text.h"
#include "platform/mediaconfig/MediaConfigTestHelper.h"
#include "platform/mediaconfig/MediaStore.h"

namespace pbba {

const char* const kMediaConfigRegistrySection = "MediaConfig";

namespace {

const char kDefaultInstance[] = "Instance001";

// Set by the pbba command and by tests, read by every interface that binds
// an instance, from any thread.
struct LocationOverrides {
  std::mutex mutex;
  std::map<std::string, std::string> locations;
};

// The object is never destroyed, so threads still running while the process exits can go on using
// the mutex and the map.
LocationOverrides& Overrides() {
  static LocationOverrides* overrides = new LocationOverrides;
  return *overrides;
}

std::atomic<int> g_iBusyTimeoutMs{10000};
std::atomic<int> g_iReconnectWindowMs{30000};

// An empty instance and "Instance001" become the same key, so they share one override, one
// registry value and one default path.
std::string Normalize(const std::string& instance) {
  return instance.empty() ? std::string(kDefaultInstance) : instance;
}

using pbba::detail::StartsWith;

// mkdir -p of the directory part of path, mode 0755.
bool MakeParentDirs(const std::string& path, std::string* error) {
  const size_t slash = path.rfind('/');
  // There is nothing to create for a bare name or a file directly under the root: "media.db" and
  // "/media.db" return here, while "/a/b/media.db" goes on to create "/a/b".
  if (slash == std::string::npos || slash == 0) return true;
  std::string failed;
  const int rc = pbba::detail::MakeDirectories(path.substr(0, slash), 0755, &failed);
  if (rc == 0) return true;
  *error = "cannot create directory " + failed + ": " + pbba::detail::ErrnoText(rc);
  return false;
}

// The file part of a SQLite location ("file:" URIs included).
std::string SqliteFile(const std::string& location) {
  if (!StartsWith(location, "file:")) return location;
  // "file:/a/m.db?x=1" becomes "/a/m.db". The query is cut off only for such URIs; a '?' in a
  // plain path is part of the file name and was returned with it above.
  std::string path = location.substr(5);
  const size_t q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  return path;
}

// Runs a SELECT and turns each row into a record. *out is replaced only when
// the statement succeeds; otherwise *error gets the reason.
template <typename Record, typename FromRow>
bool ListRecords(detail::MediaStore* store, const char* sql, FromRow fromRow,
                 std::vector<Record>* out, std::string* error) {
  detail::MediaResult r = store->Exec(sql);
  if (!r.ok) {
    *error = r.error;
    return false;
  }
  out->clear();
  // fromRow picks columns by position, so the indexes in each caller's lambda must follow the
  // order of its SELECT list.
  for (const auto& row : r.rows) out->push_back(fromRow(row));
  return true;
}

// Inserts one row in a transaction of its own. *id gets the new row id and
// is left as it is on failure, when *error gets the reason.
bool InsertRecord(detail::MediaStore* store, const char* sql,
                  const std::vector<detail::MediaParam>& params, int64_t* id, std::string* error) {
  // An id of 0 stands for a failed insert and makes the lambda return false. The id is collected
  // here and handed to the caller only once the whole transaction has succeeded.
  int64_t newId = 0;
  const bool ok = store->Transaction([&](bool*) {
    newId = store->Insert(sql, params);
    return newId != 0;
  });
  if (!ok) {
    *error = store->Error();
    return false;
  }
  *id = newId;
  return true;
}

}  // namespace

// Returns the override that was in force, or "" when there was none. As an empty location removes
// the override, passing the returned value back restores the earlier state. An admin object that
// already holds an open store keeps using it; only stores opened later see the change.
std::string SetMediaConfigLocation(const std::string& instance, const std::string& location) {
  LocationOverrides& overrides = Overrides();
  const std::string key = Normalize(instance);
  std::lock_guard<std::mutex> lock(overrides.mutex);
  std::string previous;
  auto it = overrides.locations.find(key);
  if (it != overrides.locations.end()) previous = it->second;
  if (location.empty()) {
    overrides.locations.erase(key);
  } else {
    overrides.locations[key] = location;
  }
  return previous;
}

// The first non-empty source wins: override, registry value, then the default, which for an empty
// instance is "/var/lib/pbba/Instance001/media.db". The mutex covers only the map lookup and is
// released before the registry is read.
std::string MediaConfigLocation(const std::string& instance) {
  const std::string key = Normalize(instance);
  {
    LocationOverrides& overrides = Overrides();
    std::lock_guard<std::mutex> lock(overrides.mutex);
    auto it = overrides.locations.find(key);
    if (it != overrides.locations.end()) return it->second;
  }
  std::string value;
  ZNPlatformInfo registry;
  if (registry.getString(kMediaConfigRegistrySection, key, &value) != 0 && !value.empty()) {
    return value;
  }
  return "/var/lib/pbba/" + key + "/media.db";
}

// Tells a connection string from a file name by its form alone. "host=db1 dbname=media" is
// PostgreSQL because of its '='. Path-like forms are ruled out before that test, so "/data/a=b.db"
// stays SQLite; a relative name containing '=' has to be written "./a=b.db" to be taken as a file.
bool IsPostgresLocation(const std::string& location) {
  if (StartsWith(location, "postgresql://") || StartsWith(location, "postgres://")) return true;
  if (location.empty() || location[0] == '/' || location[0] == '.' ||
      StartsWith(location, "file:")) {
    return false;
  }
  return location.find('=') != std::string::npos;
}

// Hands back the value it replaces, in one atomic step, so a caller can put it back later.
int SetMediaBusyTimeout(int milliseconds) { return g_iBusyTimeoutMs.exchange(milliseconds); }

std::string MediaConfigLocationText(const std::string& location) {
  if (!IsPostgresLocation(location)) return location;
  return detail::PostgresLocationText(location);
}

// A negative window is stored as 0. The result is the previous window, not the one just stored.
int SetMediaReconnectWindow(int milliseconds) {
  return g_iReconnectWindowMs.exchange(milliseconds < 0 ? 0 : milliseconds);
}

namespace detail {
int MediaBusyTimeoutMs() { return g_iBusyTimeoutMs.load(); }
int MediaReconnectWindowMs() { return g_iReconnectWindowMs.load(); }

// Attempts count from 0: the pauses are 50, 100, 200, 400 and 800 ms, then 1000 ms from attempt 5
// on. The cap also keeps the shift from overflowing for large counts; attempt must not be
// negative.
int MediaBackoffMs(int attempt) { return attempt >= 5 ? 1000 : 50 << attempt; }

// 1500 ms is split into 1 s and 500000000 ns, as tv_nsec must stay below one second. nanosleep
// writes the unslept time back into pause, so after a signal the loop sleeps only the remainder.
// Any error other than EINTR ends it.
void MediaPause(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Read from the monotonic clock, so setting the system time does not disturb deadlines. The value
// has meaning only when compared with another one from this function.
int64_t MediaNowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}
}  // namespace detail

// ---------------------------------------------------------------- admin

MediaConfigAdmin::MediaConfigAdmin(const std::string& instance) : m_sInstance(instance) {}
MediaConfigAdmin::MediaConfigAdmin(const std::string& instance, MediaAccess access)
    : m_sInstance(instance), m_eAccess(access) {}
MediaConfigAdmin::~MediaConfigAdmin() = default;

// Gives the open store, opening it when there is none yet, or nullptr with the reason in
// m_sLastError. Once open, the store is returned as it is and the location is not looked up again.
// After a failure m_pStore stays empty, so the next call makes a fresh attempt. The pointer
// remains owned by this object.
detail::MediaStore* MediaConfigAdmin::Store(bool create) {
  if (m_pStore) return m_pStore.get();
  const std::string location = MediaConfigLocation(m_sInstance);
  std::string error;
  const bool readOnly = m_eAccess == MediaAccess::kReadOnly;
  if (create && readOnly) {
    m_sLastError = "the media configuration is open for reading only";
    return nullptr;
  }
  // Directories are made only when creating, and only for SQLite: a PostgreSQL location names a
  // server, not a local file.
  if (create && !IsPostgresLocation(location) && !MakeParentDirs(SqliteFile(location), &error)) {
    m_sLastError = error;
    return nullptr;
  }
  // Cleared ahead of the attempt, so that afterwards it is true only if this Connect failed
  // because the server was lost.
  m_bUnreachable = false;
  m_pStore = detail::MediaStore::Open(location, create, &error, readOnly);
  if (!m_pStore) {
    m_sLastError = error;
    return nullptr;
  }
  if (!m_pStore->Connect()) {
    // The error text and the lost state have to be read before reset() destroys the store that
    // holds them.
    m_sLastError = m_pStore->Error();
    m_bUnreachable = m_pStore->ServerLost();
    m_pStore.reset();
    return nullptr;
  }
  return m_pStore.get();
}

// Creates the schema, then checks the version actually found, so a database that already carries a
// different version is refused here. This is the call that lets Store() create directories and the
// database.
bool MediaConfigAdmin::CreateDatabase() {
  detail::MediaStore* store = Store(true);
  if (!store) return false;
  if (!store->CreateSchema()) {
    m_sLastError = store->Error();
    return false;
  }
  const int version = store->SchemaVersion();
  if (version != kMediaSchemaVersion) {
    m_sLastError = store->Describe() + ": schema version " + std::to_string(version) +
                   ", expected " + std::to_string(kMediaSchemaVersion);
    return false;
  }
  return true;
}

bool MediaConfigAdmin::SetServerName(const std::string& name) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  // The upsert keeps a single row per key: a second call overwrites the value rather than failing
  // on the duplicate. The name is bound as a parameter, so quotes in it need no escaping.
  detail::MediaResult r = store->Exec(
      "INSERT INTO settings (key, value) VALUES (?, ?)"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {std::string("server_name"), name});
  if (!r.ok) m_sLastError = r.error;
  return r.ok;
}

// An empty result means either that no name is stored or that the query failed. Only a failure
// writes m_sLastError, and success does not clear an older message there.
std::string MediaConfigAdmin::GetServerName() {
  detail::MediaStore* store = Store(false);
  if (!store) return "";
  detail::MediaResult r =
      store->Exec("SELECT value FROM settings WHERE key = ?", {std::string("server_name")});
  if (!r.ok) {
    m_sLastError = r.error;
    return "";
  }
  return r.rows.empty() ? "" : r.rows[0][0];
}

// Finds or adds a node by name: adding "n1" twice succeeds both times and gives the same id. id
// may be null when the caller does not need it.
bool MediaConfigAdmin::AddFerrandNode(const std::string& name, int64_t* id) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  if (name.empty()) {
    m_sLastError = "empty Ferrand node name";
    return false;
  }
  int64_t nodeId = 0;
  // The lambda may run more than once. A failed SELECT gives up at once, whereas an insert that
  // yields no id asks for another run, whose SELECT can then find the row a concurrent process
  // added. nodeId is passed on only after the transaction has succeeded.
  const bool ok = store->Transaction([&](bool* retry) {
    detail::MediaResult r = store->Exec("SELECT id FROM ferrand WHERE name = ?", {name});
    if (!r.ok) return false;
    if (!r.rows.empty()) {
      nodeId = detail::ParseMediaInt(r.rows[0][0]);
      return true;
    }
    nodeId = store->Insert("INSERT INTO ferrand (name) VALUES (?) RETURNING id", {name});
    if (nodeId == 0) {
      // Another process added the same name meanwhile: look again.
      *retry = true;
      return false;
    }
    return true;
  });
  if (!ok) {
    m_sLastError = store->Error();
    return false;
  }
  if (id) *id = nodeId;
  return true;
}

bool MediaConfigAdmin::ListNodes(std::vector<MediaNodeRecord>* out) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  // Unlike the other listings, this one also keeps m_bUnreachable current, so a caller can tell a
  // lost server from another query error. It is cleared first so that it describes this listing.
  m_bUnreachable = false;
  const bool ok = ListRecords(
      store, "SELECT id, name, db_role FROM ferrand ORDER BY id",
      [](const detail::MediaRow& row) {
        MediaNodeRecord rec;
        rec.id = detail::ParseMediaInt(row[0]);
        rec.name = row[1];
        rec.dbRole = row[2];
        return rec;
      },
      out, &m_sLastError);
  if (!ok) m_bUnreachable = store->ServerLost();
  return ok;
}

bool MediaConfigAdmin::ListLibraries(std::vector<MediaLibraryRecord>* out) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return ListRecords(
      store,
      "SELECT id, name, alias, type, disk_array, low_watermark, dedup_location, auto_create_sp,"
      " owner_node FROM maglib ORDER BY id",
      [](const detail::MediaRow& row) {
        // Values arrive as text and are parsed by position. The two flags are kept as integers and
        // any nonzero value reads as true. A column added in the middle of the SELECT shifts every
        // index after it.
        MediaLibraryRecord rec;
        rec.id = detail::ParseMediaInt(row[0]);
        rec.name = row[1];
        rec.alias = row[2];
        rec.type = static_cast<int32_t>(detail::ParseMediaInt(row[3]));
        rec.diskArray = detail::ParseMediaInt(row[4]) != 0;
        rec.lowWatermark = static_cast<int32_t>(detail::ParseMediaInt(row[5]));
        rec.dedupLocation = row[6];
        rec.autoCreateStoragePolicy = detail::ParseMediaInt(row[7]) != 0;
        rec.ownerNode = row[8];
        return rec;
      },
      out, &m_sLastError);
}

bool MediaConfigAdmin::ListMountPaths(std::vector<MediaMountPathRecord>* out) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return ListRecords(
      store,
      "SELECT id, library_id, name, type, foreign_agent_id, max_writers, max_streams, owner_node"
      " FROM mount_path ORDER BY id",
      [](const detail::MediaRow& row) {
        // Ids keep their full 64 bits; type and the two limits are narrowed to 32 bits, the width
        // of their record fields.
        MediaMountPathRecord rec;
        rec.id = detail::ParseMediaInt(row[0]);
        rec.libraryId = detail::ParseMediaInt(row[1]);
        rec.name = row[2];
        rec.type = static_cast<int32_t>(detail::ParseMediaInt(row[3]));
        rec.foreignAgentId = detail::ParseMediaInt(row[4]);
        rec.maxWriters = static_cast<int32_t>(detail::ParseMediaInt(row[5]));
        rec.maxStreams = static_cast<int32_t>(detail::ParseMediaInt(row[6]));
        rec.ownerNode = row[7];
        return rec;
      },
      out, &m_sLastError);
}

bool MediaConfigAdmin::ListDiskDevices(std::vector<MediaDiskDeviceRecord>* out) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return ListRecords(
      store, "SELECT id, kind, owner_node FROM disk_device ORDER BY id",
      [](const detail::MediaRow& row) {
        MediaDiskDeviceRecord rec;
        rec.id = detail::ParseMediaInt(row[0]);
        rec.kind = static_cast<int32_t>(detail::ParseMediaInt(row[1]));
        rec.ownerNode = row[2];
        return rec;
      },
      out, &m_sLastError);
}

bool MediaConfigAdmin::ListDiskVolumes(std::vector<MediaDiskVolumeRecord>* out) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return ListRecords(
      store, "SELECT id, node_id, device_id, volume_path, detected FROM disk_volume ORDER BY id",
      [](const detail::MediaRow& row) {
        MediaDiskVolumeRecord rec;
        rec.id = detail::ParseMediaInt(row[0]);
        rec.nodeId = detail::ParseMediaInt(row[1]);
        rec.deviceId = detail::ParseMediaInt(row[2]);
        rec.volumePath = row[3];
        rec.detected = detail::ParseMediaInt(row[4]) != 0;
        return rec;
      },
      out, &m_sLastError);
}

// Inserts the record and writes the new row id into rec->id; an id set beforehand is ignored, and
// stays as it was on failure. The parameters must follow the column list in order. Flags are
// written as 1 or 0, which ListLibraries reads back as nonzero or zero.
bool MediaConfigTestAdmin::AddLibrary(MediaLibraryRecord* rec) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return InsertRecord(
      store,
      "INSERT INTO maglib (name, alias, type, disk_array, low_watermark, dedup_location,"
      " auto_create_sp, owner_node) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {rec->name, rec->alias, int64_t{rec->type}, int64_t{rec->diskArray ? 1 : 0},
       int64_t{rec->lowWatermark}, rec->dedupLocation,
       int64_t{rec->autoCreateStoragePolicy ? 1 : 0}, rec->ownerNode},
      &rec->id, &m_sLastError);
}

// Works like AddLibrary. rec->libraryId is stored as given, with no lookup of the library here.
bool MediaConfigTestAdmin::AddMountPath(MediaMountPathRecord* rec) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return InsertRecord(
      store,
      "INSERT INTO mount_path (library_id, name, type, foreign_agent_id, max_writers,"
      " max_streams, owner_node) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id",
      {rec->libraryId, rec->name, int64_t{rec->type}, rec->foreignAgentId, int64_t{rec->maxWriters},
       int64_t{rec->maxStreams}, rec->ownerNode},
      &rec->id, &m_sLastError);
}

bool MediaConfigTestAdmin::AddDiskDevice(MediaDiskDeviceRecord* rec) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  return InsertRecord(store,
                      "INSERT INTO disk_device (kind, owner_node) VALUES (?, ?) RETURNING id",
                      {int64_t{rec->kind}, rec->ownerNode}, &rec->id, &m_sLastError);
}

bool MediaConfigTestAdmin::SetNextId(MediaTable table, int64_t nextId) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  // The enum is mapped to fixed table names, so no caller's text becomes a table name. The initial
  // value is also what a number outside the enumerators would get.
  const char* name = "ferrand";
  switch (table) {
    case MediaTable::kNode:
      name = "ferrand";
      break;
    case MediaTable::kLibrary:
      name = "maglib";
      break;
    case MediaTable::kMountPath:
      name = "mount_path";
      break;
    case MediaTable::kDiskDevice:
      name = "disk_device";
      break;
    case MediaTable::kDiskVolume:
      name = "disk_volume";
      break;
  }
  if (!store->SetNextId(name, nextId)) {
    m_sLastError = store->Error();
    return false;
  }
  return true;
}

// If the store cannot be opened, the reason for that is returned as the refusal text itself, since
// there is no separate status.
std::string MediaConfigAdmin::NodeRefusal(const std::string& node) {
  detail::MediaStore* store = Store(false);
  if (!store) return m_sLastError;
  return store->NodeRefusal(node);
}

bool MediaConfigAdmin::EnableRowSecurity() {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  if (!store->EnableRowSecurity()) {
    m_sLastError = store->Error();
    return false;
  }
  return true;
}

bool MediaConfigAdmin::BindNodeRole(const std::string& node, const std::string& role) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  // Only the node name is checked here; the role goes to the store as given.
  if (node.empty()) {
    m_sLastError = "empty Ferrand node name";
    return false;
  }
  if (!store->BindNodeRole(node, role)) {
    m_sLastError = store->Error();
    return false;
  }
  return true;
}

// A negative result means failure, -1 when the store could not be opened, and the reason is in
// m_sLastError either way.
int MediaConfigAdmin::GetSchemaVersion() {
  detail::MediaStore* store = Store(false);
  if (!store) return -1;
  const int version = store->SchemaVersion();
  if (version < 0) m_sLastError = store->Error();
  return version;
}

bool MediaConfigTestAdmin::SetSchemaVersion(int version) {
  detail::MediaStore* store = Store(false);
  if (!store) return false;
  // A plain UPDATE, unlike the upsert in SetServerName: it changes an existing schema_version row
  // and never adds one. Settings values are text, hence the conversion of the number.
  detail::MediaResult r = store->Exec("UPDATE settings SET value = ? WHERE key = ?",
                                      {std::to_string(version), std::string("schema_version")});
  if (!r.ok) m_sLastError = r.error;
  return r.ok;
}

}  // namespace pbba
