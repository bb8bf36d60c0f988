// SQLite statement layer of the media configuration.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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

// An open database with its prepared statements and its busy wait: what a
// connection is made of, and what outlives it in the pool below.
struct SqliteHandle {
  SqliteHandle(sqlite3* handle, int busyTimeoutMs) : db(handle) {
    busy.timeoutMs = busyTimeoutMs;
    sqlite3_busy_handler(db, WaitWhileBusy, &busy);
  }
  ~SqliteHandle() {
    for (auto& entry : statements) sqlite3_finalize(entry.second);
    sqlite3_close_v2(db);
  }
  SqliteHandle(const SqliteHandle&) = delete;
  SqliteHandle& operator=(const SqliteHandle&) = delete;

  sqlite3* db;
  BusyWait busy;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  // The database file the handle was opened on: a file removed or
  // replaced since is not the configuration the location now names.
  dev_t device = 0;
  ino_t inode = 0;
  // A child process never takes over its parent's handles: its file locks
  // are not the parent's.
  pid_t owner = getpid();
};

// Handles no connection uses at the moment, by location. A process opens
// each database once: the set-up checks, the appliance state and the
// manager of one run take turns on the same handle, and parallel workers
// each keep the one they took. What the pool holds at exit is left to the
// exit to close: nothing of it is unwritten (see OpenSqliteConnection).
class SqlitePool {
 public:
  // Made on first use and never destroyed, like the seams: a store that
  // ends during static destruction still finds it.
  static SqlitePool& Instance() {
    static SqlitePool* pool = new SqlitePool;
    return *pool;
  }

  // An idle handle on the file location names now, or null.
  std::unique_ptr<SqliteHandle> Take(const std::string& location) {
    struct stat st;
    if (stat(location.c_str(), &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto range = m_Idle.equal_range(location);
    const pid_t self = getpid();
    for (auto it = range.first; it != range.second;) {
      const SqliteHandle& idle = *it->second;
      if (idle.owner == self && idle.device == st.st_dev && idle.inode == st.st_ino) {
        std::unique_ptr<SqliteHandle> handle = std::move(it->second);
        m_Idle.erase(it);
        return handle;
      }
      // Opened on a file that is gone, or by the parent: of no use here.
      it = m_Idle.erase(it);
    }
    return nullptr;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Idle.clear();
  }

  void Give(const std::string& location, std::unique_ptr<SqliteHandle> handle) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (handle->owner == getpid() && m_Idle.count(location) < kMaxIdlePerLocation) {
      m_Idle.emplace(location, std::move(handle));
    }
  }

 private:
  // More idle handles than workers ever run at once are not kept.
  static constexpr size_t kMaxIdlePerLocation = 64;
  std::mutex m_Mutex;
  std::unordered_multimap<std::string, std::unique_ptr<SqliteHandle>> m_Idle;
};

class SqliteConnection : public MediaConnection {
 public:
  SqliteConnection(std::unique_ptr<SqliteHandle> handle, std::string location)
      : m_pHandle(std::move(handle)), m_pDb(m_pHandle->db), m_sLocation(std::move(location)) {}
  ~SqliteConnection() override {
    // A handle left inside a transaction goes with its connection: the
    // rollback of closing is the only safe end for a write nobody commits.
    // One on no file of its own (a URI, an in-memory database) is nobody
    // else's either.
    if (sqlite3_get_autocommit(m_pDb) != 0 && m_pHandle->inode != 0) {
      SqlitePool::Instance().Give(m_sLocation, std::move(m_pHandle));
    }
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
    auto it = m_pHandle->statements.find(sql);
    if (it != m_pHandle->statements.end()) {
      *stmt = it->second;
      return SQLITE_OK;
    }
    const int rc = sqlite3_prepare_v3(m_pDb, sql.c_str(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    m_pHandle->statements.emplace(sql, *stmt);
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

  std::unique_ptr<SqliteHandle> m_pHandle;
  sqlite3* m_pDb;
  std::string m_sLocation;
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

void CloseIdleSqliteConnections() { SqlitePool::Instance().Clear(); }

std::unique_ptr<MediaConnection> OpenSqliteConnection(const std::string& location, bool create,
                                                      int busyTimeoutMs, std::string* error,
                                                      bool readOnly) {
  if (!readOnly) {
    if (std::unique_ptr<SqliteHandle> idle = SqlitePool::Instance().Take(location)) {
      idle->busy.timeoutMs = busyTimeoutMs;
      return std::make_unique<SqliteConnection>(std::move(idle), location);
    }
  }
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
  // Every commit is on disk already (the write-ahead log is synced at each
  // one), so closing need not copy the log into the database: that is left
  // to the automatic checkpoint of a later commit, and a reader that opens
  // the database next reads the log as it is.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto handle = std::make_unique<SqliteHandle>(db, busyTimeoutMs);
  // Only writers' handles are kept for the next store: a reader's may see
  // the file as immutable.
  struct stat st;
  if (!readOnly && stat(location.c_str(), &st) == 0) {
    handle->device = st.st_dev;
    handle->inode = st.st_ino;
  }
  auto connection = std::make_unique<SqliteConnection>(std::move(handle), location);
  // WAL lets readers go on while one set-up process writes. A read-only
  // file keeps its journal mode; that is not an error for reading.
  if (!readOnly) connection->Exec("PRAGMA journal_mode=WAL", {});
  return connection;
}

}  // namespace pbba::detail
