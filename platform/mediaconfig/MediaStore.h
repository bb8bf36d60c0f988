// The storage behind the media-configuration classes: a small statement
// layer with one implementation per database (SQLite, PostgreSQL) and the
// backend-neutral store above it that knows the schema.
//
// SQL texts are constants of this library with "?" placeholders; every value
// travels as a parameter. Ids are row ids in 1 .. 2^32-1 so that the
// ZNFRC classes can report them as signed 32-bit values.
#ifndef PBBA_PLATFORM_MEDIACONFIG_MEDIASTORE_H_
#define PBBA_PLATFORM_MEDIACONFIG_MEDIASTORE_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace pbba::detail {

using MediaParam = std::variant<std::monostate, int64_t, std::string>;
using MediaRow = std::vector<std::string>;  // NULL reads as ""

struct MediaResult {
  bool ok = true;
  bool uniqueViolation = false;
  // The server went away (a reset connection, a shutdown or restart) or
  // asked for the transaction to be tried again (a deadlock or
  // serialization failure): the statement's transaction, if any, is gone,
  // and the same work may succeed on a new attempt.
  bool transient = false;
  std::string error;
  std::vector<MediaRow> rows;
};

enum class MediaDialect { kSqlite, kPostgres };

// One open connection. Exec runs one statement.
class MediaConnection {
 public:
  virtual ~MediaConnection() = default;
  virtual MediaDialect Dialect() const = 0;
  virtual MediaResult Exec(const std::string& sql, const std::vector<MediaParam>& params) = 0;
  // True inside a transaction that can still commit: false once the
  // database ended it on its own (SQLite rolls back on some errors) or a
  // failed statement spoilt it (PostgreSQL).
  virtual bool InTransaction() const = 0;
  // Where the connection goes, without secrets.
  virtual std::string Describe() const = 0;
};

// Largest id a row may have.
constexpr int64_t kMaxMediaId = 0xFFFFFFFFLL;

// readOnly: opened for reading only (SQLITE_OPEN_READONLY), the journal mode
// left as it is; a write on it fails.
// Closes the SQLite handles this process keeps open for its next store;
// for one that must be alone on a database file (a journal-mode change).
void CloseIdleSqliteConnections();
std::unique_ptr<MediaConnection> OpenSqliteConnection(const std::string& location, bool create,
                                                      int busyTimeoutMs, std::string* error,
                                                      bool readOnly = false);
// Connects now; null with an error naming host and database (never the
// password). A server that is starting up or shutting down is waited for
// within the reconnect window; *unreachable (optional) is set when no
// server answered at all, as against one that refused the login.
// readOnly: a session whose transactions may not write.
std::unique_ptr<MediaConnection> OpenPostgresConnection(const std::string& conninfo, int timeoutMs,
                                                        std::string* error,
                                                        bool* unreachable = nullptr,
                                                        bool readOnly = false);
// Parses a PostgreSQL location without connecting; *describe gets
// "host ... database ..." (never the password).
bool ParsePostgresLocation(const std::string& conninfo, std::string* describe, std::string* error);

// A PostgreSQL location as it may be shown (see MediaConfigLocationText).
std::string PostgresLocationText(const std::string& conninfo);

int MediaBusyTimeoutMs();
// How long a lost server is waited for before a step fails, in ms.
int MediaReconnectWindowMs();
// The pause before attempt n (0, 1, ...) of a bounded back-off: 50 ms
// doubling up to one second.
int MediaBackoffMs(int attempt);
// Sleeps for ms milliseconds.
void MediaPause(int ms);
// The monotonic clock, in ms.
int64_t MediaNowMs();

// The schema and the statements of the configuration, over one connection
// that is made on first use.
class MediaStore {
 public:
  // SQLite locations are opened here (a missing file fails unless create);
  // PostgreSQL ones are parsed here and connected on first use. readOnly: a
  // store for reading only (a SQLite file opened read-only, PostgreSQL
  // transactions read-only).
  static std::unique_ptr<MediaStore> Open(const std::string& location, bool create,
                                          std::string* error, bool readOnly = false);
  ~MediaStore();
  MediaStore(const MediaStore&) = delete;
  MediaStore& operator=(const MediaStore&) = delete;

  const std::string& Error() const { return m_sError; }
  // True when the last failure was the server going away or not answering
  // (see MediaResult::transient): the same work may succeed later.
  bool ServerLost() const { return m_bServerLost; }
  std::string Describe() const;
  MediaDialect Dialect() const { return m_eDialect; }

  // Connects when needed; false with Error() set.
  bool Connect();
  // The stored schema version; -1 when it cannot be read.
  int SchemaVersion();
  // Creates tables, indexes and sequences when missing and sets the version.
  bool CreateSchema();

  MediaResult Exec(const std::string& sql, const std::vector<MediaParam>& params = {});
  // Runs body inside a transaction; commits when it returns true, rolls
  // back otherwise. A body that reports a unique-key clash (retry set true)
  // is run again once in a new transaction; one that lost the server is run
  // again, within the reconnect window, once the server is back. Inside another transaction (a
  // body's, or a write begun with BeginWrite) it is a savepoint: a failed
  // body undoes only its own statements, and nothing is committed before
  // the outer transaction is.
  bool Transaction(const std::function<bool(bool* retry)>& body);

  // A write transaction held open across several operations, so that they
  // commit once and together. It is exclusive among the writes of the same
  // scope (one appliance's library) of every process and thread on the
  // database from its first statement on: SQLite takes the write lock at
  // once (waiting as long as the busy time-out allows), PostgreSQL an
  // advisory lock of the transaction keyed by the scope, so that writes of
  // other scopes (other appliances) never wait for it. When it cannot begin,
  // BeginWrite returns false with Error() set, and every Transaction until
  // CommitWrite or RollbackWrite fails with that reason; statements outside
  // transactions still run.
  bool BeginWrite(const std::string& scope = "");
  // Commits the write; false (rolled back, Error() set) when the database
  // refuses or the write never began.
  bool CommitWrite();
  void RollbackWrite();
  // Inserts a row and returns its id (0 on failure, Error() set); the
  // statement must end with "RETURNING id". Ids beyond the 32-bit range are
  // refused.
  int64_t Insert(const std::string& sql, const std::vector<MediaParam>& params);
  // Locks a library row for the rest of the transaction (PostgreSQL; the
  // SQLite transaction holds the write lock already).
  bool LockLibrary(int64_t id);

  // "" when the connected role may act for node (see
  // ZNFRCMediaConfig::NodeRefusal), else why not.
  std::string NodeRefusal(const std::string& node);
  // Keeps every role but the tables' owner to the rows of the nodes bound
  // to it (PostgreSQL row-level security; idempotent). False with Error()
  // set; SQLite has no roles and refuses.
  bool EnableRowSecurity();
  // Binds node (made when missing) to a database role and grants the role
  // what an appliance needs. PostgreSQL only.
  bool BindNodeRole(const std::string& node, const std::string& role);

  // Name of a table whose next id can be seeded, and seeding it.
  bool SetNextId(const char* table, int64_t nextId);

  void SetError(const std::string& error) { m_sError = error; }

 private:
  enum class WriteState { kNone, kOpen, kFailed };

  MediaStore() = default;
  // COMMIT of the outermost transaction; false (Error() set) when refused.
  bool Commit();
  // Runs the statements that undo a transaction or savepoint, leaving
  // Error() saying what made it fail.
  void RollBack(std::initializer_list<const char*> statements);
  std::string m_sLocation;
  std::string m_sDescribe;
  MediaDialect m_eDialect = MediaDialect::kSqlite;
  bool m_bReadOnly = false;
  std::unique_ptr<MediaConnection> m_pConnection;
  std::string m_sError;
  bool m_bServerLost = false;
  // Transactions open on the connection: the outermost one, then savepoints.
  int m_iDepth = 0;
  WriteState m_eWrite = WriteState::kNone;
  std::string m_sWriteError;  // why BeginWrite failed
};

// False when the commit hook of the tests refuses the next commit.
bool MediaCommitAllowed();

int64_t ParseMediaInt(const std::string& text);

// Stored row ids are 0 .. 2^32-1; the ZNFRC classes give them as signed
// 32-bit values (GetId), and maps are keyed by those.
inline int64_t RowOfId(int32_t id) { return static_cast<int64_t>(static_cast<uint32_t>(id)); }
inline int32_t IdOfRow(int64_t rowId) { return static_cast<int32_t>(static_cast<uint32_t>(rowId)); }

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_MEDIACONFIG_MEDIASTORE_H_
