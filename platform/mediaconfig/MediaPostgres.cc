// PostgreSQL statement layer of the media configuration (libpq).
//
// Credentials come only from the connection string, the libpq password file
// or the libpq environment; nothing here supplies one, and no message ever
// carries the password: locations are described by host, port, database and
// user only.
#include <string>

#include "platform/mediaconfig/MediaStore.h"

#ifdef PBBA_WITH_POSTGRESQL
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "platform/mediaconfig/LibPq.h"
#endif

namespace pbba::detail {

#ifdef PBBA_WITH_POSTGRESQL
namespace {

// A variable set to an empty string counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// "PostgreSQL server <host>:<port> database <db> user <user>" from parsed
// options, falling back to what libpq itself would use.
std::string DescribeOptions(PQconninfoOption* options) {
  std::string host, port, db, user;
  // libpq ends the option array with an entry whose keyword is null.
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    const std::string key = o->keyword;
    // A host name wins over hostaddr in whichever order the two come: hostaddr is taken while host
    // is empty, and a later host replaces it.
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") db = o->val;
    if (key == "user") user = o->val;
  }
  if (host.empty()) host = EnvOr("PGHOST", "localhost");
  if (port.empty()) port = EnvOr("PGPORT", "5432");
  // The user has to be settled before the database, because a missing database name defaults to
  // the user name. With no PG variables set, "host=db1 user=pb" gives "PostgreSQL server db1:5432
  // database pb user pb".
  if (user.empty()) user = EnvOr("PGUSER", "");
  if (db.empty()) db = EnvOr("PGDATABASE", user.c_str());
  std::string text = "PostgreSQL server " + host + ":" + port + " database " + db;
  if (!user.empty()) text += " user " + user;
  return text;
}

// Rewrites the "?" placeholders of our statements as $1, $2, ...
std::string Numbered(const std::string& sql) {
  std::string out;
  int n = 0;
  // Tracks single-quoted literals so that a '?' inside one stays text; a doubled quote flips the
  // flag twice and changes nothing. "a = ? AND b <> '?'" becomes "a = $1 AND b <> '?'". Comments
  // and double-quoted names are not recognized, so statements must keep '?' out of those.
  bool quoted = false;
  for (char c : sql) {
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces libpq's default processor, which prints to stderr. CREATE ... IF NOT EXISTS raises a
// notice for each object that is already there.
void IgnoreNotice(void*, const char*) {}

// Keeps error messages to one line: trailing line ends go first, then what follows the first
// remaining one, such as a DETAIL line. Null gives an empty string.
std::string FirstLine(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// text with every occurrence of secret replaced by "****". libpq's own
// messages do not quote the password, but a server or a proxy may echo what
// it was sent; nothing that reaches a message or a log keeps it.
std::string Scrubbed(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
    text.replace(at, secret.size(), "****");
  }
  return text;
}

// SQLSTATEs after which the same work may succeed again: the connection
// class (08...), the server shutting down or starting up, and the two
// conflicts a transaction is expected to retry.
bool TransientState(const char* state) {
  if (!state) return false;
  const std::string s = state;
  return s.compare(0, 2, "08") == 0 || s == "57P01" || s == "57P02" || s == "57P03" ||
         s == "40001" || s == "40P01";
}

class PostgresConnection : public MediaConnection {
 public:
  PostgresConnection(PGconn* conn, std::string describe, std::string password, int lockTimeoutMs,
                     bool readOnly)
      : m_pConn(conn),
        m_sDescribe(std::move(describe)),
        m_sPassword(std::move(password)),
        m_iLockTimeoutMs(lockTimeoutMs),
        m_bReadOnly(readOnly) {}
  ~PostgresConnection() override { PQfinish(m_pConn); }
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  MediaDialect Dialect() const override { return MediaDialect::kPostgres; }
  std::string Describe() const override { return m_sDescribe; }
  bool InTransaction() const override {
    return !m_bLost && PQstatus(m_pConn) == CONNECTION_OK &&
           PQtransactionStatus(m_pConn) == PQTRANS_INTRANS;
  }
  // True from BEGIN to the COMMIT or ROLLBACK that ends it, a transaction
  // spoilt by a failed statement or lost with the server included.
  bool TransactionOpen() const {
    if (m_bLost) return true;
    if (PQstatus(m_pConn) != CONNECTION_OK) return false;
    const PGTransactionStatusType status = PQtransactionStatus(m_pConn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }

  MediaResult Exec(const std::string& sql, const std::vector<MediaParam>& params) override {
    MediaResult result;
    if (m_bLost) {
      // The session that held the transaction is gone, and its work with
      // it: only the roll-back that ends it runs, and nothing meanwhile
      // runs outside a transaction in its place.
      if (sql == "ROLLBACK" || sql.compare(0, 20, "ROLLBACK TO SAVEPOIN") == 0 ||
          sql.compare(0, 17, "RELEASE SAVEPOINT") == 0) {
        if (sql == "ROLLBACK") m_bLost = false;
        return result;
      }
      result.ok = false;
      result.transient = true;
      result.error = m_sLostError;
      return result;
    }
    const int64_t deadline = MediaNowMs() + MediaReconnectWindowMs();
    for (int attempt = 0;; ++attempt) {
      if (PQstatus(m_pConn) == CONNECTION_BAD && !Reconnect(deadline, &result)) return result;
      const PGTransactionStatusType before = PQtransactionStatus(m_pConn);
      result = Run(sql, params);
      if (result.ok || !result.transient) return result;
      const bool connected = PQstatus(m_pConn) == CONNECTION_OK;
      if (before != PQTRANS_IDLE) {
        // Inside a transaction: the caller runs it again from its start.
        if (!connected) {
          m_bLost = true;
          m_sLostError = result.error;
        }
        return result;
      }
      // A statement of its own: the server was restarting; wait for it.
      if (connected || m_bGaveUp || MediaNowMs() + MediaBackoffMs(attempt) > deadline) {
        return result;
      }
      MediaPause(MediaBackoffMs(attempt));
    }
  }

  // Session settings, made again after a reconnection: a write waits for
  // another appliance's write as long as a SQLite writer waits for another
  // process; a read-only session's transactions refuse writes.
  bool ApplySettings() {
    PQsetNoticeProcessor(m_pConn, &IgnoreNotice, nullptr);
    const std::string timeout = std::to_string(m_iLockTimeoutMs);
    const char* values[] = {timeout.c_str()};
    // A session that may write keeps what its connection string set.
    const char* sql = m_bReadOnly ? "SELECT set_config('lock_timeout', $1, false),"
                                    " set_config('default_transaction_read_only', 'on', false)"
                                  : "SELECT set_config('lock_timeout', $1, false)";
    PGresult* res = PQexecParams(m_pConn, sql, 1, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    return ok;
  }

 private:
  std::string Message(const char* text) const { return Scrubbed(FirstLine(text), m_sPassword); }

  // Connects again, with a bounded back-off: a server that restarts
  // refuses connections, then says it is starting up, for a moment.
  // Once a whole window has passed without the server, later statements
  // try once each rather than wait again: a step of many statements waits
  // for one window in all.
  bool Reconnect(int64_t deadline, MediaResult* result) {
    if (m_bGaveUp) deadline = 0;
    for (int attempt = 0;; ++attempt) {
      PQreset(m_pConn);
      // The server forgot the statements of the old session.
      m_Prepared.clear();
      if (PQstatus(m_pConn) == CONNECTION_OK) {
        if (ApplySettings()) {
          m_bGaveUp = false;
          return true;
        }
      } else if (MediaNowMs() + MediaBackoffMs(attempt) <= deadline) {
        MediaPause(MediaBackoffMs(attempt));
        continue;
      }
      m_bGaveUp = PQstatus(m_pConn) != CONNECTION_OK;
      result->ok = false;
      result->transient = true;
      result->error =
          m_sDescribe + ": the server cannot be reached: " + Message(PQerrorMessage(m_pConn));
      return false;
    }
  }

  MediaResult Run(const std::string& sql, const std::vector<MediaParam>& params) {
    MediaResult result;
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (size_t i = 0; i < params.size(); ++i) {
      if (const int64_t* v = std::get_if<int64_t>(&params[i])) {
        texts[i] = std::to_string(*v);
        values[i] = texts[i].c_str();
      } else if (const std::string* s = std::get_if<std::string>(&params[i])) {
        values[i] = s->c_str();
      }
    }
    PGresult* res = nullptr;
    if (params.empty()) {
      // Transaction control and schema statements: nothing to plan again.
      res = PQexecParams(m_pConn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
      const std::string* name = Prepared(sql, &res);
      if (name) {
        res = PQexecPrepared(m_pConn, name->c_str(), static_cast<int>(values.size()), values.data(),
                             nullptr, nullptr, 0);
      }
    }
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      result.ok = false;
      const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
      result.uniqueViolation = state && std::string(state) == "23505";
      result.transient = TransientState(state) || PQstatus(m_pConn) == CONNECTION_BAD;
      std::string why = Message(res ? PQresultErrorMessage(res) : PQerrorMessage(m_pConn));
      if (why.empty()) why = Message(PQerrorMessage(m_pConn));
      if (PQstatus(m_pConn) == CONNECTION_BAD) {
        why = "the connection to the server was lost: " + why;
      } else if (state && std::string(state) == "42501") {
        why += " (the role of this appliance may not read or change these rows)";
      }
      result.error = m_sDescribe + ": " + why;
      PQclear(res);
      return result;
    }
    const int rows = PQntuples(res);
    const int cols = PQnfields(res);
    for (int r = 0; r < rows; ++r) {
      MediaRow row;
      for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(res, r, c));
      result.rows.push_back(std::move(row));
    }
    PQclear(res);
    return result;
  }

  // The name of sql's prepared statement in this session, preparing it on
  // first use. Null when the server refused it; *failed then holds its
  // result.
  const std::string* Prepared(const std::string& sql, PGresult** failed) {
    auto it = m_Prepared.find(sql);
    if (it != m_Prepared.end()) return &it->second;
    std::string name = "pbba_" + std::to_string(++m_iStatements);
    PGresult* res = PQprepare(m_pConn, name.c_str(), Numbered(sql).c_str(), 0, nullptr);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      *failed = res;
      return nullptr;
    }
    PQclear(res);
    return &m_Prepared.emplace(sql, std::move(name)).first->second;
  }

  PGconn* m_pConn;
  std::string m_sDescribe;
  std::string m_sPassword;  // only ever to take it out of messages
  int m_iLockTimeoutMs;
  bool m_bReadOnly;
  // The connection broke inside a transaction that has not been rolled
  // back yet, and why.
  bool m_bLost = false;
  std::string m_sLostError;
  // The last reconnection waited a whole window in vain.
  bool m_bGaveUp = false;
  // Prepared statements by SQL text, as long as the session lasts.
  std::unordered_map<std::string, std::string> m_Prepared;
  unsigned m_iStatements = 0;
};

// The password among parsed options, "" when there is none.
std::string PasswordOf(PQconninfoOption* options) {
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (o->val && std::string(o->keyword) == "password") return o->val;
  }
  return "";
}

// A first connection that the server answers with "starting up" or
// "shutting down", or closes as it goes down, is tried again; one that finds no server at all fails
// at once (the server is down, not restarting), as does a refused login.
bool StartingOrStopping(const std::string& message) {
  return message.find("starting up") != std::string::npos ||
         message.find("shutting down") != std::string::npos ||
         message.find("in recovery mode") != std::string::npos ||
         message.find("server closed the connection unexpectedly") != std::string::npos;
}

}  // namespace

std::string PostgresLocationText(const std::string& conninfo) {
  const char* const unparsed = "PostgreSQL server (the connection string cannot be parsed)";
  std::string error;
  if (!LoadLibPq(&error)) return unparsed;
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (!options) {
    PQfreemem(message);
    return unparsed;
  }
  if (PasswordOf(options).empty()) {
    PQconninfoFree(options);
    return conninfo;
  }
  // Written again from libpq's own parse, so that no form of the original
  // (a URI's user:password@, a quoted value with blanks or quotes) can
  // carry the password through.
  std::string text;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    std::string value = std::string(o->keyword) == "password" ? "****" : o->val;
    std::string quoted;
    bool plain = true;
    for (char c : value) {
      if (c == '\'' || c == '\\') quoted += '\\';
      if (c == '\'' || c == '\\' || c == ' ' || c == '\t' || c == '\n') plain = false;
      quoted += c;
    }
    if (!text.empty()) text += ' ';
    text += std::string(o->keyword) + "=" + (plain ? value : "'" + quoted + "'");
  }
  PQconninfoFree(options);
  return text;
}

bool ParsePostgresLocation(const std::string& conninfo, std::string* describe, std::string* error) {
  if (!LoadLibPq(error)) return false;
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (!options) {
    // libpq's message may quote the string, password included.
    PQfreemem(message);
    *error = "invalid PostgreSQL connection string";
    return false;
  }
  *describe = DescribeOptions(options);
  PQconninfoFree(options);
  return true;
}

namespace {

// A new session of the server; null with *error and *unreachable set.
std::unique_ptr<PostgresConnection> Connect(const std::string& conninfo, int timeoutMs,
                                            std::string* error, bool* unreachable, bool readOnly) {
  if (!LoadLibPq(error)) return nullptr;
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (!options) {
    PQfreemem(message);
    *error = "invalid PostgreSQL connection string";
    return nullptr;
  }
  const std::string describe = DescribeOptions(options);
  const std::string password = PasswordOf(options);
  std::vector<std::string> keys, vals;
  bool hasTimeout = false;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    keys.push_back(o->keyword);
    vals.push_back(o->val);
    if (keys.back() == "connect_timeout") hasTimeout = true;
  }
  PQconninfoFree(options);
  if (!hasTimeout) {
    keys.push_back("connect_timeout");
    vals.push_back(std::to_string(timeoutMs <= 1000 ? 1 : (timeoutMs + 999) / 1000));
  }
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(vals[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);
  const int64_t deadline = MediaNowMs() + MediaReconnectWindowMs();
  PGconn* conn = nullptr;
  for (int attempt = 0;; ++attempt) {
    conn = PQconnectdbParams(k.data(), v.data(), 0);
    if (conn && PQstatus(conn) == CONNECTION_OK) break;
    const std::string why =
        conn ? Scrubbed(FirstLine(PQerrorMessage(conn)), password) : std::string("out of memory");
    PQfinish(conn);
    if (conn && StartingOrStopping(why) && MediaNowMs() + MediaBackoffMs(attempt) <= deadline) {
      MediaPause(MediaBackoffMs(attempt));
      continue;
    }
    // A server that answers and refuses the login, or names no such
    // database, is there; anything else is a server that is not.
    const bool answered = why.find("authentication") != std::string::npos ||
                          why.find("does not exist") != std::string::npos ||
                          why.find("pg_hba.conf") != std::string::npos ||
                          why.find("permission denied") != std::string::npos;
    *error = describe + (answered ? ": " : ": the server cannot be reached: ") + why;
    *unreachable = !answered;
    return nullptr;
  }
  auto connection =
      std::make_unique<PostgresConnection>(conn, describe, password, timeoutMs, readOnly);
  if (!connection->ApplySettings()) {
    *error = describe + ": " + Scrubbed(FirstLine(PQerrorMessage(conn)), password);
    return nullptr;
  }
  return connection;
}

// The one session a process keeps with a database, shared by every
// configuration object of the process that names the same location (the
// storage managers of its threads, the command's own checks): an
// appliance process holds one connection, whatever it does at once. A
// statement waits for a transaction of another user of the session to end.
struct SharedSession {
  std::mutex mutex;
  std::condition_variable released;
  const void* owner = nullptr;  // the user whose statement or transaction runs
  std::unique_ptr<PostgresConnection> connection;
  // The process that connected: a child made by fork shares the socket and
  // must never speak on it; it connects again.
  pid_t pid = getpid();
};

struct Sessions {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<SharedSession>> byLocation;
};

Sessions& TheSessions() {
  static Sessions* sessions = new Sessions;
  return *sessions;
}

class SharedConnection : public MediaConnection {
 public:
  SharedConnection(std::shared_ptr<SharedSession> session, std::string describe, int waitMs)
      : m_pSession(std::move(session)), m_sDescribe(std::move(describe)), m_iWaitMs(waitMs) {}
  ~SharedConnection() override {
    // A transaction left open by its user ends with it.
    std::unique_lock<std::mutex> lock(m_pSession->mutex);
    if (m_pSession->owner != this) return;
    lock.unlock();
    m_pSession->connection->Exec("ROLLBACK", {});
    lock.lock();
    m_pSession->owner = nullptr;
    m_pSession->released.notify_all();
  }
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  MediaDialect Dialect() const override { return MediaDialect::kPostgres; }
  std::string Describe() const override { return m_sDescribe; }
  bool InTransaction() const override {
    std::lock_guard<std::mutex> lock(m_pSession->mutex);
    return m_pSession->owner == this && m_pSession->connection->InTransaction();
  }

  MediaResult Exec(const std::string& sql, const std::vector<MediaParam>& params) override {
    SharedSession& s = *m_pSession;
    {
      std::unique_lock<std::mutex> lock(s.mutex);
      if (!s.released.wait_for(lock, std::chrono::milliseconds(m_iWaitMs),
                               [&] { return s.owner == nullptr || s.owner == this; })) {
        MediaResult busy;
        busy.ok = false;
        busy.error = m_sDescribe +
                     ": the connection is locked by a transaction of another thread of this "
                     "process";
        return busy;
      }
      s.owner = this;
    }
    MediaResult result = s.connection->Exec(sql, params);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.connection->TransactionOpen()) {
      s.owner = nullptr;
      s.released.notify_all();
    }
    return result;
  }

 private:
  std::shared_ptr<SharedSession> m_pSession;
  std::string m_sDescribe;
  int m_iWaitMs;
};

}  // namespace

std::unique_ptr<MediaConnection> OpenPostgresConnection(const std::string& conninfo, int timeoutMs,
                                                        std::string* error, bool* unreachable,
                                                        bool readOnly) {
  if (unreachable) *unreachable = false;
  Sessions& sessions = TheSessions();
  std::lock_guard<std::mutex> lock(sessions.mutex);
  // Readers that may not write have a session of their own.
  const std::string key = (readOnly ? "r " : "w ") + conninfo;
  std::shared_ptr<SharedSession> session = sessions.byLocation[key].lock();
  if (session && session->pid != getpid()) session.reset();
  if (!session) {
    bool lost = false;
    std::unique_ptr<PostgresConnection> connection =
        Connect(conninfo, timeoutMs, error, &lost, readOnly);
    if (!connection) {
      sessions.byLocation.erase(key);
      if (unreachable) *unreachable = lost;
      return nullptr;
    }
    session = std::make_shared<SharedSession>();
    session->connection = std::move(connection);
    sessions.byLocation[key] = session;
  }
  std::string describe = session->connection->Describe();
  return std::make_unique<SharedConnection>(std::move(session), std::move(describe), timeoutMs);
}

#else

std::unique_ptr<MediaConnection> OpenPostgresConnection(const std::string&, int, std::string* error,
                                                        bool* unreachable, bool) {
  if (unreachable) *unreachable = false;
  *error = "PostgreSQL support is not built into this library";
  return nullptr;
}

bool ParsePostgresLocation(const std::string&, std::string*, std::string* error) {
  *error = "PostgreSQL support is not built into this library";
  return false;
}

// Without libpq nothing can say which part is the password.
std::string PostgresLocationText(const std::string&) {
  return "PostgreSQL server (the connection string cannot be parsed)";
}

#endif

}  // namespace pbba::detail
