#include "platform/mediaconfig/MediaStore.h"

#include <cstdlib>
#include <string>

#include <pbba/platform/MediaConfig.h>

namespace pbba::detail {
namespace {

// Tables, in creation order. Only these constant names are ever part of a
// statement text.
const char* const kTables[] = {"ferrand", "maglib", "mount_path", "disk_device", "disk_volume"};

// AUTOINCREMENT makes SQLite keep its counter in sqlite_sequence, which SetNextId writes. On
// PostgreSQL the default draws from a named sequence, such as maglib_id_seq for maglib, which has
// to exist before the table.
std::string IdColumn(MediaDialect dialect, const std::string& table) {
  if (dialect == MediaDialect::kSqlite) return "id INTEGER PRIMARY KEY AUTOINCREMENT";
  return "id BIGINT PRIMARY KEY DEFAULT nextval('" + table + "_id_seq')";
}

std::vector<std::string> SchemaStatements(MediaDialect dialect) {
  std::vector<std::string> out;
  if (dialect == MediaDialect::kPostgres) {
    for (const char* table : kTables) {
      // Ids stay within 32 bits: the ZNFRC classes report them as signed
      // 32-bit values, and callers widen those with their sign.
      out.push_back(std::string("CREATE SEQUENCE IF NOT EXISTS ") + table +
                    "_id_seq AS bigint MINVALUE 1 MAXVALUE 4294967295");
    }
  }
  out.push_back("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  // owner_node: the Ferrand node (by name) whose appliance made the row;
  // db_role: the database role that node's appliance connects as, when
  // row-level security keeps appliances to their own rows.
  out.push_back("CREATE TABLE IF NOT EXISTS ferrand (" + IdColumn(dialect, "ferrand") +
                ", name TEXT NOT NULL UNIQUE, db_role TEXT NOT NULL DEFAULT '')");
  out.push_back("CREATE TABLE IF NOT EXISTS maglib (" + IdColumn(dialect, "maglib") +
                ", name TEXT NOT NULL DEFAULT '', alias TEXT NOT NULL DEFAULT '',"
                " type INTEGER NOT NULL, disk_array INTEGER NOT NULL,"
                " low_watermark INTEGER NOT NULL, dedup_location TEXT NOT NULL,"
                " auto_create_sp INTEGER NOT NULL, owner_node TEXT NOT NULL DEFAULT '')");
  // One disk-array library per alias, so that set-up processes racing to
  // create the same library end with one.
  out.push_back(
      "CREATE UNIQUE INDEX IF NOT EXISTS maglib_alias ON maglib (alias)"
      " WHERE disk_array = 1 AND alias <> ''");
  out.push_back("CREATE TABLE IF NOT EXISTS mount_path (" + IdColumn(dialect, "mount_path") +
                ", library_id BIGINT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,"
                " foreign_agent_id BIGINT NOT NULL, max_writers INTEGER NOT NULL,"
                " max_streams INTEGER NOT NULL, owner_node TEXT NOT NULL DEFAULT '')");
  out.push_back("CREATE INDEX IF NOT EXISTS mount_path_library ON mount_path (library_id, name)");
  out.push_back("CREATE TABLE IF NOT EXISTS disk_device (" + IdColumn(dialect, "disk_device") +
                ", kind INTEGER NOT NULL, owner_node TEXT NOT NULL DEFAULT '')");
  out.push_back("CREATE TABLE IF NOT EXISTS disk_volume (" + IdColumn(dialect, "disk_volume") +
                ", node_id BIGINT NOT NULL, device_id BIGINT NOT NULL,"
                " volume_path TEXT NOT NULL, detected INTEGER NOT NULL)");
  return out;
}

// From version 1: who owns each row. A device is its volume's node's, a
// mount path its device's, a library its mount paths' or, when it holds
// none yet, the node whose name ends its alias ("<prefix>_<node>").
const char* const kOwnershipMigration[] = {
    "ALTER TABLE ferrand ADD COLUMN db_role TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE maglib ADD COLUMN owner_node TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE mount_path ADD COLUMN owner_node TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE disk_device ADD COLUMN owner_node TEXT NOT NULL DEFAULT ''",
    "UPDATE disk_device SET owner_node = COALESCE((SELECT f.name FROM disk_volume v"
    " JOIN ferrand f ON f.id = v.node_id WHERE v.device_id = disk_device.id"
    " ORDER BY v.id LIMIT 1), '')",
    "UPDATE mount_path SET owner_node = COALESCE((SELECT d.owner_node FROM disk_device d"
    " WHERE d.id = mount_path.foreign_agent_id), '')",
    "UPDATE maglib SET owner_node = COALESCE((SELECT MIN(p.owner_node) FROM mount_path p"
    " WHERE p.library_id = maglib.id AND p.owner_node <> ''), '')",
    "UPDATE maglib SET owner_node = COALESCE((SELECT f.name FROM ferrand f"
    " WHERE length(maglib.alias) > length(f.name)"
    " AND substr(maglib.alias, length(maglib.alias) - length(f.name)) = '_' || f.name"
    " ORDER BY length(f.name) DESC LIMIT 1), '') WHERE owner_node = ''",
};

}  // namespace

// Text without a leading number gives 0, so a NULL column, which arrives as an empty string, reads
// as 0. Insert relies on this to reject an unusable id.
int64_t ParseMediaInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::unique_ptr<MediaStore> MediaStore::Open(const std::string& location, bool create,
                                             std::string* error, bool readOnly) {
  std::unique_ptr<MediaStore> store(new MediaStore());
  store->m_sLocation = location;
  store->m_bReadOnly = readOnly;
  if (IsPostgresLocation(location)) {
    store->m_eDialect = MediaDialect::kPostgres;
    if (!ParsePostgresLocation(location, &store->m_sDescribe, error)) return nullptr;
    return store;
  }
  store->m_eDialect = MediaDialect::kSqlite;
  store->m_sDescribe = "SQLite database " + location;
  store->m_pConnection =
      OpenSqliteConnection(location, create && !readOnly, MediaBusyTimeoutMs(), error, readOnly);
  if (!store->m_pConnection) return nullptr;
  return store;
}

MediaStore::~MediaStore() = default;

std::string MediaStore::Describe() const { return m_sDescribe; }

bool MediaStore::Connect() {
  if (m_pConnection) return true;
  std::string error;
  bool unreachable = false;
  if (m_eDialect == MediaDialect::kPostgres) {
    // A read-only store gets a session of its own that refuses writes.
    m_pConnection = OpenPostgresConnection(m_sLocation, MediaBusyTimeoutMs(), &error, &unreachable,
                                           m_bReadOnly);
  } else {
    m_pConnection =
        OpenSqliteConnection(m_sLocation, false, MediaBusyTimeoutMs(), &error, m_bReadOnly);
  }
  if (!m_pConnection) {
    m_sError = error;
    m_bServerLost = unreachable;
    return false;
  }
  return true;
}

MediaResult MediaStore::Exec(const std::string& sql, const std::vector<MediaParam>& params) {
  if (!Connect()) {
    MediaResult result;
    result.ok = false;
    result.error = m_sError;
    return result;
  }
  MediaResult result = m_pConnection->Exec(sql, params);
  if (!result.ok) {
    m_sError = result.error;
    m_bServerLost = result.transient;
  }
  return result;
}

// Returns -1 with m_sError set if the settings table is missing, the row is absent or the database
// cannot be read.
int MediaStore::SchemaVersion() {
  MediaResult r = Exec("SELECT value FROM settings WHERE key = ?", {std::string("schema_version")});
  if (!r.ok) return -1;
  if (r.rows.empty() || r.rows[0].empty()) {
    m_sError = m_sDescribe + ": no schema version";
    return -1;
  }
  return static_cast<int>(ParseMediaInt(r.rows[0][0]));
}

bool MediaStore::CreateSchema() {
  return Transaction([this](bool*) {
    if (m_eDialect == MediaDialect::kPostgres) {
      // Two processes creating the schema at once would clash on the
      // catalog; the advisory lock lets one go first.
      if (!Exec("SELECT pg_advisory_xact_lock(?)", {int64_t{0x7062626d}}).ok) return false;
    }
    // The tables of a database made by an earlier version are there: only
    // what is missing is created, and then the migrations bring them up.
    if (!Exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
             .ok) {
      return false;
    }
    MediaResult stored =
        Exec("SELECT value FROM settings WHERE key = ?", {std::string("schema_version")});
    const int version =
        stored.ok && !stored.rows.empty() ? std::atoi(stored.rows[0][0].c_str()) : 0;
    if (version > kMediaSchemaVersion) return true;  // the caller reports it
    for (const std::string& sql : SchemaStatements(m_eDialect)) {
      if (!Exec(sql).ok) return false;
    }
    if (version == 1) {
      for (const char* sql : kOwnershipMigration) {
        if (!Exec(sql).ok) return false;
      }
    }
    return Exec(
               "INSERT INTO settings (key, value) VALUES (?, ?)"
               " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
               {std::string("schema_version"), std::to_string(kMediaSchemaVersion)})
        .ok;
  });
}

bool MediaStore::Transaction(const std::function<bool(bool* retry)>& body) {
  if (m_eWrite == WriteState::kFailed) {
    m_sError = m_sWriteError;
    return false;
  }
  const bool nested = m_iDepth > 0;
  // Statements run now would commit one by one.
  if (nested && !m_pConnection->InTransaction()) {
    if (m_sError.empty()) m_sError = m_sDescribe + ": the transaction was rolled back";
    return false;
  }
  const char* begin = nested                                ? "SAVEPOINT pbba"
                      : m_eDialect == MediaDialect::kSqlite ? "BEGIN IMMEDIATE"
                                                            : "BEGIN";
  const int64_t deadline = MediaNowMs() + MediaReconnectWindowMs();
  bool clashed = false;
  for (int attempt = 0;; ++attempt) {
    m_bServerLost = false;
    if (!Exec(begin).ok) return false;
    ++m_iDepth;
    bool retry = false;
    const bool ok = body(&retry);
    --m_iDepth;
    if (ok && (nested ? Exec("RELEASE SAVEPOINT pbba").ok : Commit())) return true;
    const bool lost = m_bServerLost;
    if (nested) {
      // Rolled back to where the body began; the outer transaction goes on.
      RollBack({"ROLLBACK TO SAVEPOINT pbba", "RELEASE SAVEPOINT pbba"});
    } else {
      RollBack({"ROLLBACK"});
    }
    m_bServerLost = lost;
    // A transaction of its own whose server went away is run again once the
    // server is back (the next BEGIN waits for it); inside another one, the
    // outer transaction is gone too and its owner decides.
    if (lost && !nested) {
      if (MediaNowMs() + MediaBackoffMs(attempt) > deadline) return false;
      MediaPause(MediaBackoffMs(attempt));
      continue;
    }
    // A body that could not commit is not run again; a clash once.
    if (ok || !retry || clashed) return false;
    clashed = true;
  }
}

void MediaStore::RollBack(std::initializer_list<const char*> statements) {
  const std::string error = m_sError;
  for (const char* sql : statements) Exec(sql);
  m_sError = error;
}

bool MediaStore::Commit() {
  if (!MediaCommitAllowed()) {
    m_sError = m_sDescribe + ": commit refused (injected failure)";
    return false;
  }
  // A PostgreSQL transaction spoilt by a failed statement answers COMMIT
  // with a rollback; m_sError still says what failed.
  if (!m_pConnection->InTransaction()) return false;
  return Exec("COMMIT").ok;
}

bool MediaStore::BeginWrite(const std::string& scope) {
  m_eWrite = WriteState::kFailed;
  const bool sqlite = m_eDialect == MediaDialect::kSqlite;
  if (m_iDepth > 0) {
    m_sError = m_sDescribe + ": a write began inside a transaction";
  } else if (Exec(sqlite ? "BEGIN IMMEDIATE" : "BEGIN").ok) {
    // Held-open writes of one scope take the same lock, so two of them
    // never overlap: one set-up process finds what the other wrote before
    // it looks. Writes of other scopes take other locks and go on at once.
    // (SQLite's write lock, taken by BEGIN IMMEDIATE, is one for all.)
    if (sqlite || Exec("SELECT pg_advisory_xact_lock(?, hashtext(?))",
                       {int64_t{0x70626272}, "pbba registration " + scope})
                      .ok) {
      m_eWrite = WriteState::kOpen;
      m_iDepth = 1;
      return true;
    }
    RollBack({"ROLLBACK"});
  }
  m_sWriteError = m_sError;
  return false;
}

bool MediaStore::CommitWrite() {
  if (m_eWrite != WriteState::kOpen) {
    if (m_eWrite == WriteState::kFailed) m_sError = m_sWriteError;
    m_eWrite = WriteState::kNone;
    return false;
  }
  m_eWrite = WriteState::kNone;
  m_iDepth = 0;
  if (Commit()) return true;
  RollBack({"ROLLBACK"});
  return false;
}

void MediaStore::RollbackWrite() {
  if (m_eWrite == WriteState::kOpen) RollBack({"ROLLBACK"});
  m_eWrite = WriteState::kNone;
  m_iDepth = 0;
}

// The statement must return the new id as its first column, as RETURNING id does. Valid ids start
// at 1, which leaves 0 free to mean failure.
int64_t MediaStore::Insert(const std::string& sql, const std::vector<MediaParam>& params) {
  MediaResult r = Exec(sql, params);
  if (!r.ok) return 0;
  if (r.rows.empty() || r.rows[0].empty()) {
    m_sError = m_sDescribe + ": insert returned no id";
    return 0;
  }
  const int64_t id = ParseMediaInt(r.rows[0][0]);
  // SQLite's counter has no upper limit of its own, unlike the PostgreSQL sequences, so the range
  // is checked here. The row is already inserted at this point; the caller has to roll back on 0.
  if (id <= 0 || id > kMaxMediaId) {
    m_sError = m_sDescribe + ": row id " + r.rows[0][0] + " is outside the 32-bit id range";
    return 0;
  }
  return id;
}

// Has to be called inside a Transaction, because PostgreSQL holds the row lock until that ends. On
// SQLite, BEGIN IMMEDIATE already keeps other writers out, so there is nothing to do.
bool MediaStore::LockLibrary(int64_t id) {
  if (m_eDialect == MediaDialect::kSqlite) return true;
  MediaResult r = Exec("SELECT id FROM maglib WHERE id = ? FOR UPDATE", {id});
  return r.ok;
}

std::string MediaStore::NodeRefusal(const std::string& node) {
  if (m_eDialect == MediaDialect::kSqlite) return "";
  MediaResult bound = Exec("SELECT db_role FROM ferrand WHERE name = ?", {node});
  if (!bound.ok) return bound.error;
  if (bound.rows.empty() || bound.rows[0][0].empty()) return "";
  const std::string& owner = bound.rows[0][0];
  MediaResult me = Exec(
      "SELECT current_user, r.rolsuper OR r.rolbypassrls OR"
      " pg_has_role(current_user, c.relowner, 'USAGE')"
      " FROM pg_roles r, pg_class c WHERE r.rolname = current_user AND c.oid = CAST(? AS regclass)",
      {std::string("maglib")});
  if (!me.ok) return me.error;
  if (me.rows.empty()) return m_sDescribe + ": the connected role cannot be read";
  if (me.rows[0][0] == owner || me.rows[0][1] == "t") return "";
  return "node " + node + " belongs to database role " + owner + "; this connection is role " +
         me.rows[0][0] + ", which may act only for its own nodes";
}

namespace {

// Tables whose rows belong to a node, and how a row names it.
const struct {
  const char* table;
  const char* owner;
} kOwnedTables[] = {
    {"maglib", "owner_node IN (SELECT name FROM ferrand WHERE db_role = current_user)"},
    {"mount_path", "owner_node IN (SELECT name FROM ferrand WHERE db_role = current_user)"},
    {"disk_device", "owner_node IN (SELECT name FROM ferrand WHERE db_role = current_user)"},
    {"disk_volume", "node_id IN (SELECT id FROM ferrand WHERE db_role = current_user)"},
};

}  // namespace

bool MediaStore::EnableRowSecurity() {
  if (m_eDialect == MediaDialect::kSqlite) {
    m_sError = m_sDescribe + ": row-level security needs a PostgreSQL media configuration";
    return false;
  }
  return Transaction([this](bool*) {
    if (!Exec("SELECT pg_advisory_xact_lock(?)", {int64_t{0x7062626d}}).ok) return false;
    for (const auto& t : kOwnedTables) {
      const std::string table = t.table;
      if (!Exec("ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY").ok ||
          !Exec("DROP POLICY IF EXISTS pbba_own_rows ON " + table).ok ||
          !Exec("CREATE POLICY pbba_own_rows ON " + table + " USING (" + t.owner + ")").ok) {
        return false;
      }
    }
    return true;
  });
}

bool MediaStore::BindNodeRole(const std::string& node, const std::string& role) {
  if (m_eDialect == MediaDialect::kSqlite) {
    m_sError = m_sDescribe + ": database roles need a PostgreSQL media configuration";
    return false;
  }
  if (role.empty()) {
    m_sError = "empty database role name";
    return false;
  }
  return Transaction([&](bool*) {
    if (!Exec("INSERT INTO ferrand (name, db_role) VALUES (?, ?)"
              " ON CONFLICT (name) DO UPDATE SET db_role = excluded.db_role",
              {node, role})
             .ok) {
      return false;
    }
    // The role's name reaches the statements quoted by the server itself.
    MediaResult grants = Exec(
        "SELECT format('GRANT SELECT ON settings, ferrand TO %I', CAST(? AS text)),"
        " format('GRANT SELECT, INSERT, UPDATE, DELETE ON maglib, mount_path, disk_device,"
        " disk_volume TO %I', CAST(? AS text)),"
        " format('GRANT USAGE ON SEQUENCE maglib_id_seq, mount_path_id_seq, disk_device_id_seq,"
        " disk_volume_id_seq TO %I', CAST(? AS text))",
        {role, role, role});
    if (!grants.ok || grants.rows.empty()) return false;
    for (const std::string& sql : grants.rows[0]) {
      if (!Exec(sql).ok) return false;
    }
    return true;
  });
}

bool MediaStore::SetNextId(const char* table, int64_t nextId) {
  if (nextId < 1 || nextId > kMaxMediaId) {
    m_sError = "next id out of range";
    return false;
  }
  if (m_eDialect == MediaDialect::kPostgres) {
    // With false as the third argument, the next nextval returns nextId itself and not the number
    // after it.
    return Exec("SELECT setval(CAST(? AS regclass), ?, false)",
                {std::string(table) + "_id_seq", nextId})
        .ok;
  }
  // SQLite stores the last id used, hence nextId - 1: a seed of 100 stores 99 and the next row
  // gets 100. The old entry is deleted first because sqlite_sequence has no unique key to upsert
  // on. Rows with higher ids still win, as AUTOINCREMENT continues from the larger of the two.
  return Transaction([&](bool*) {
    return Exec("DELETE FROM sqlite_sequence WHERE name = ?", {std::string(table)}).ok &&
           Exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)",
                {std::string(table), nextId - 1})
               .ok;
  });
}

}  // namespace pbba::detail
