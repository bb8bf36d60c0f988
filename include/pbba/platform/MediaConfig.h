// Administration of media-configuration databases: where an instance's
// database is, creating it, the server name, Ferrand nodes, and reading back
// what the set-up code wrote. The pbba command and the tests use it; the
// storage manager reaches the configuration only through ZNFRC* classes.
//
// Every call works on its own connection and its own transaction, so it can
// run beside set-up processes that share the database. Values from callers
// only ever travel as statement parameters.
#ifndef PBBA_PLATFORM_MEDIACONFIG_H_
#define PBBA_PLATFORM_MEDIACONFIG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pbba/export.h>

namespace pbba {

namespace detail {
class MediaStore;
}  // namespace detail
class MediaConfigTestAdmin;

// Schema version this library writes and expects. Version 2 records the
// node that owns each library, mount path and disk device; CreateDatabase
// (pbba media init) brings a version 1 database up to it.
constexpr int kMediaSchemaVersion = 2;
// Registry section naming each instance's database (key = instance name).
PBBA_EXPORT extern const char* const kMediaConfigRegistrySection;

// Overrides the registry for one instance ("" = the default instance). An
// empty location removes the override. Returns the previous override.
PBBA_EXPORT std::string SetMediaConfigLocation(const std::string& instance,
                                               const std::string& location);
// The location an instance resolves to now: override, registry entry, or
// /var/lib/pbba/<instance>/media.db.
PBBA_EXPORT std::string MediaConfigLocation(const std::string& instance);
// True when a location names a PostgreSQL server (a "postgresql://" or
// "postgres://" URI, or a libpq "key=value" string) rather than a SQLite file.
PBBA_EXPORT bool IsPostgresLocation(const std::string& location);
// How long a write waits for another process's write to finish (SQLite busy
// time-out, PostgreSQL lock time-out) and a connection attempt may take, in
// milliseconds; 10000 by default. Connections opened afterwards use it.
// Returns the previous value.
PBBA_EXPORT int SetMediaBusyTimeout(int milliseconds);
// How long a PostgreSQL server that went away (a restart, a reset
// connection) is waited for, with a back-off from 50 ms to 1 s, before the
// statement or transaction fails; 30000 by default. Returns the previous
// value.
PBBA_EXPORT int SetMediaReconnectWindow(int milliseconds);
// The location as it may be shown: a PostgreSQL connection string or URI
// that carries a password comes back as a libpq "key=value" string with the
// password as "****"; one that cannot be parsed as "PostgreSQL server (the
// connection string cannot be parsed)". Anything else is returned as it is.
PBBA_EXPORT std::string MediaConfigLocationText(const std::string& location);

struct MediaNodeRecord {
  int64_t id = 0;
  std::string name;
  std::string dbRole;  // the database role bound to the node, "" for none
};

struct MediaLibraryRecord {
  int64_t id = 0;  // row id as stored, 0 .. 2^32-1
  std::string name;
  std::string alias;
  int32_t type = 0;
  bool diskArray = false;
  int32_t lowWatermark = 0;
  std::string dedupLocation;
  bool autoCreateStoragePolicy = false;
  std::string ownerNode;  // the node whose appliance made it ("" before version 2)
};

struct MediaMountPathRecord {
  int64_t id = 0;
  int64_t libraryId = 0;
  std::string name;
  int32_t type = 0;
  int64_t foreignAgentId = 0;  // disk device row id
  int32_t maxWriters = 0;
  int32_t maxStreams = 0;
  std::string ownerNode;
};

struct MediaDiskDeviceRecord {
  int64_t id = 0;
  int32_t kind = 0;
  std::string ownerNode;
};

struct MediaDiskVolumeRecord {
  int64_t id = 0;
  int64_t nodeId = 0;
  int64_t deviceId = 0;
  std::string volumePath;
  bool detected = false;
};

// How a MediaConfigAdmin opens the database: for reading only (commands
// that only show what is there), or for reading and writing.
enum class MediaAccess { kReadWrite, kReadOnly };

class PBBA_EXPORT MediaConfigAdmin {
 public:
  // Works on the database the instance resolves to ("" = default).
  explicit MediaConfigAdmin(const std::string& instance);
  // kReadOnly: the database is opened read-only and never changed; every
  // call that would write fails (CreateDatabase, SetServerName,
  // AddFerrandNode).
  MediaConfigAdmin(const std::string& instance, MediaAccess access);
  ~MediaConfigAdmin();
  MediaConfigAdmin(const MediaConfigAdmin&) = delete;
  MediaConfigAdmin& operator=(const MediaConfigAdmin&) = delete;

  // Creates the database (a SQLite file and its directory, mode 0755) and
  // its schema when missing; an existing database of the current version is
  // left as it is. False on any failure, or when the database holds another
  // schema version.
  bool CreateDatabase();

  bool SetServerName(const std::string& name);
  std::string GetServerName();
  // Adds a Ferrand node; *id (optional) gets its row id. Adding a name that
  // exists already gives that node's id and succeeds.
  bool AddFerrandNode(const std::string& name, int64_t* id);

  bool ListNodes(std::vector<MediaNodeRecord>* out);
  bool ListLibraries(std::vector<MediaLibraryRecord>* out);
  bool ListMountPaths(std::vector<MediaMountPathRecord>* out);
  bool ListDiskDevices(std::vector<MediaDiskDeviceRecord>* out);
  bool ListDiskVolumes(std::vector<MediaDiskVolumeRecord>* out);

  // The stored schema version, or -1 when it cannot be read.
  int GetSchemaVersion();

  // "" when the connected database role may act for the node: the node is
  // bound to no role or to this one, or the role is not kept to its own
  // rows (the tables' owner, a superuser, BYPASSRLS). Otherwise why not.
  std::string NodeRefusal(const std::string& node);
  // PostgreSQL, from an admin connection (the tables' owner): keeps every
  // other role to the libraries, mount paths, disk devices and volumes of
  // the nodes bound to it (row-level security). Idempotent.
  bool EnableRowSecurity();
  // PostgreSQL, from an admin connection: binds the node (added when
  // missing) to an existing database role and grants that role what an
  // appliance needs: reading the settings and nodes, and its own rows.
  bool BindNodeRole(const std::string& node, const std::string& role);

  // Why the last call failed (no password is ever part of it).
  const std::string& LastError() const { return m_sLastError; }
  // True when the last call failed because the server did not answer (as
  // against a database that is missing or refused the login).
  bool ServerUnreachable() const { return m_bUnreachable; }

 private:
  friend class MediaConfigTestAdmin;  // fixture rows for tests, not installed
  detail::MediaStore* Store(bool create);
  std::string m_sInstance;
  MediaAccess m_eAccess = MediaAccess::kReadWrite;
  std::string m_sLastError;
  bool m_bUnreachable = false;
  std::unique_ptr<detail::MediaStore> m_pStore;
};

}  // namespace pbba

#endif  // PBBA_PLATFORM_MEDIACONFIG_H_
