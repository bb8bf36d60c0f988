// SQLite statement layer of the media configuration.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "platform/mediaconfig/MediaStore.h"

namespace pbba::detail {
namespace {

// True when this process lacks the rights a connection to the database file
// needs, which root has: reading and writing the file, and making the
// write-ahead log and its index beside it (also for reading).
bool LacksRights(const std::string& location) {
  if (geteuid() == 0) return false;
  const std::string::size_type slash = location.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : location.substr(0, slash + 1);
  return access(location.c_str(), R_OK | W_OK) != 0 || access(dir.c_str(), W_OK | X_OK) != 0;
}

// The condition of the database file a failed SQLite call shows.
std::string SqliteConditionOf(int rc, const std::string& location) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "locked by another connection";
    case SQLITE_READONLY:
      return "read-only";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "corrupt or not a database";
    case SQLITE_CANTOPEN: {
      struct stat st;
      if (stat(location.c_str(), &st) != 0) return errno == ENOENT ? "missing" : "cannot be opened";
      // A database in write-ahead mode cannot be opened at all where its
      // index file cannot be made: on a read-only file system, say so.
      struct statvfs fs;
      if (statvfs(location.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return "read-only";
      return "cannot be opened";
    }
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "permission denied";
    case SQLITE_FULL:
      return "full";
    case SQLITE_IOERR:
      return "I/O error";
    default:
      return sqlite3_errstr(rc);
  }
}

// What a failed SQLite call says about the database file, in the words an
// operator acts on (locked, read-only, corrupt, missing), followed by
// SQLite's own message. When this user's missing rights are why, it says
// that root is needed instead of SQLite's message, which for a reader of a
// database in write-ahead mode is "attempt to write a readonly database".
std::string SqliteFailure(int rc, const std::string& location, const char* sqliteMessage) {
  const std::string condition = SqliteConditionOf(rc, location);
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      if (condition != "missing" && LacksRights(location)) {
        return condition + " for this user: root is needed";
      }
      break;
    default:
      break;
  }
  return condition + " (" + sqliteMessage + ")";
}

// How long a connection waits for a lock another connection holds (the
// write lock of a registration, mostly): in short steps, 0.1 ms doubling up
// to 2 ms, for at most the busy time-out. sqlite3_busy_timeout's own steps
// grow to 25 ms and more, so a device whose registration queued behind
// another's, held for about a millisecond, would sleep long past its
// release.
struct BusyWait {
  int timeoutMs = 0;
  std::chrono::steady_clock::time_point since;
};

int WaitWhileBusy(void* arg, int count) {
  auto* wait = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->since = now;
  if (now - wait->since >= std::chrono::milliseconds(wait->timeoutMs)) return 0;
  const std::chrono::microseconds step(std::min(100 << std::min(count, 5), 2000));
  std::this_thread::sleep_for(step);
  return 1;
}

class SqliteConnection : public MediaConnection {
 public:
  SqliteConnection(sqlite3* db, std::string location, int busyTimeoutMs)
      : m_pDb(db), m_sLocation(std::move(location)) {
    m_Busy.timeoutMs = busyTimeoutMs;
    sqlite3_busy_handler(m_pDb, WaitWhileBusy, &m_Busy);
  }
  ~SqliteConnection() override {
    for (auto& entry : m_Statements) sqlite3_finalize(entry.second);
    sqlite3_close_v2(m_pDb);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  MediaDialect Dialect() const override { return MediaDialect::kSqlite; }
  std::string Describe() const override { return "SQLite database " + m_sLocation; }
  bool InTransaction() const override { return sqlite3_get_autocommit(m_pDb) == 0; }

  MediaResult Exec(const std::string& sql, const std::vector<MediaParam>& params) override {
    MediaResult result;
    sqlite3_stmt* stmt = nullptr;
    int rc = Prepared(sql, &stmt);
    if (rc != SQLITE_OK) return Fail(&result, rc);
    // Reset on every way out, so that a cached statement never holds a
    // read open or keeps the values of this call.
    std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> reset(stmt, [](sqlite3_stmt* s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    });
    for (size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i) + 1;
      const MediaParam& p = params[i];
      if (const int64_t* v = std::get_if<int64_t>(&p)) {
        rc = sqlite3_bind_int64(stmt, index, *v);
      } else if (const std::string* s = std::get_if<std::string>(&p)) {
        rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()),
                               SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, index);
      }
      if (rc != SQLITE_OK) return Fail(&result, rc);
    }
    const int n = sqlite3_column_count(stmt);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      MediaRow row;
      row.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                         text ? static_cast<size_t>(sqlite3_column_bytes(stmt, c)) : 0);
      }
      result.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) Fail(&result, rc);
    return result;
  }

 private:
  // The cached statement of sql, prepared on first use. Statements stay
  // prepared for the connection's life, one per SQL text: the texts are
  // constants of this library, so the cache stays small, and a
  // registration runs the same dozen statements every time.
  int Prepared(const std::string& sql, sqlite3_stmt** stmt) {
    auto it = m_Statements.find(sql);
    if (it != m_Statements.end()) {
      *stmt = it->second;
      return SQLITE_OK;
    }
    const int rc = sqlite3_prepare_v3(m_pDb, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    m_Statements.emplace(sql, *stmt);
    return SQLITE_OK;
  }

  MediaResult& Fail(MediaResult* result, int rc) {
    result->ok = false;
    result->rows.clear();
    const int extended = sqlite3_extended_errcode(m_pDb);
    result->uniqueViolation =
        extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY;
    result->error = Describe() + ": " + SqliteFailure(rc, m_sLocation, sqlite3_errmsg(m_pDb));
    return *result;
  }

  sqlite3* m_pDb;
  std::string m_sLocation;
  BusyWait m_Busy;
  std::unordered_map<std::string, sqlite3_stmt*> m_Statements;
};

}  // namespace

namespace {

// The location as a URI with one more query parameter: a path becomes
// "file:" and the path with the characters a URI gives a meaning escaped.
std::string UriWith(const std::string& location, const char* parameter) {
  if (location.compare(0, 5, "file:") == 0) {
    return location + (location.find('?') == std::string::npos ? "?" : "&") + parameter;
  }
  std::string uri = "file:";
  for (const char c : location) {
    if (c == '%' || c == '?' || c == '#') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      uri += buf;
    } else {
      uri += c;
    }
  }
  return uri + "?" + parameter;
}

// The file of a location that is a path or a "file:" URI.
std::string SqliteFileOf(const std::string& location) {
  if (location.compare(0, 5, "file:") != 0) return location;
  return location.substr(
      5, location.find('?') == std::string::npos ? std::string::npos : location.find('?') - 5);
}

sqlite3* OpenSqlite(const std::string& uri, int flags, int* rc) {
  sqlite3* db = nullptr;
  *rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  // The open is lazy: a first read finds a file that cannot be read.
  if (*rc == SQLITE_OK) {
    *rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  return db;
}

}  // namespace

std::unique_ptr<MediaConnection> OpenSqliteConnection(const std::string& location, bool create,
                                                      int busyTimeoutMs, std::string* error,
                                                      bool readOnly) {
  sqlite3* db = nullptr;
  int rc = SQLITE_OK;
  if (readOnly) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    db = OpenSqlite(UriWith(location, "mode=ro"), flags, &rc);
    // A WAL database that no process has open has no shared-memory file,
    // and a reader that may not create one beside it (a user without
    // root) cannot read it: without a writer there is no log to consult,
    // so the file alone is the whole database, read as immutable.
    if ((rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN) {
      struct stat st;
      const std::string wal = SqliteFileOf(location) + "-wal";
      if (stat(wal.c_str(), &st) != 0) {
        sqlite3_close_v2(db);
        db = OpenSqlite(UriWith(location, "immutable=1"), flags, &rc);
      }
    }
  } else {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                      (create ? SQLITE_OPEN_CREATE : 0);
    rc = sqlite3_open_v2(location.c_str(), &db, flags, nullptr);
  }
  if (rc != SQLITE_OK) {
    *error = "SQLite database " + location + ": " +
             SqliteFailure(rc, location, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  auto connection = std::make_unique<SqliteConnection>(db, location, busyTimeoutMs);
  // WAL lets readers go on while one set-up process writes. A read-only
  // file keeps its journal mode; that is not an error for reading.
  if (!readOnly) connection->Exec("PRAGMA journal_mode=WAL", {});
  return connection;
}

}  // namespace pbba::detail
