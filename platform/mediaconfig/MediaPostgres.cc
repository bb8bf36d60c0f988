// PostgreSQL statement layer of the media configuration (libpq).
//
// Credentials come only from the connection string, the libpq password file
// or the libpq environment; nothing here supplies one, and no message ever
// carries the password: locations are described by host, port, database and
// user only.
#include <string>

#include "platform/mediaconfig/MediaStore.h"

#ifdef PBBA_WITH_POSTGRESQL
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "platform/mediaconfig/LibPq.h"
#endif

namespace pbba::detail {

#ifdef PBBA_WITH_POSTGRESQL
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// "PostgreSQL server <host>:<port> database <db> user <user>" from parsed
// options, falling back to what libpq itself would use.
std::string DescribeOptions(PQconninfoOption* options) {
  std::string host, port, db, user;
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (!o->val || !*o->val) continue;
    const std::string key = o->keyword;
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") db = o->val;
    if (key == "user") user = o->val;
  }
  if (host.empty()) host = EnvOr("PGHOST", "localhost");
  if (port.empty()) port = EnvOr("PGPORT", "5432");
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

void IgnoreNotice(void*, const char*) {}

std::string FirstLine(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

class PostgresConnection : public MediaConnection {
 public:
  PostgresConnection(PGconn* conn, std::string describe, int lockTimeoutMs)
      : m_pConn(conn), m_sDescribe(std::move(describe)), m_iLockTimeoutMs(lockTimeoutMs) {}
  ~PostgresConnection() override { PQfinish(m_pConn); }
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  MediaDialect Dialect() const override { return MediaDialect::kPostgres; }
  std::string Describe() const override { return m_sDescribe; }
  bool InTransaction() const override { return PQtransactionStatus(m_pConn) == PQTRANS_INTRANS; }

  MediaResult Exec(const std::string& sql, const std::vector<MediaParam>& params) override {
    MediaResult result;
    // A connection lost between transactions is made again once; inside a
    // transaction the failure is reported, since its work is gone.
    if (PQstatus(m_pConn) == CONNECTION_BAD && PQtransactionStatus(m_pConn) != PQTRANS_INTRANS &&
        PQtransactionStatus(m_pConn) != PQTRANS_INERROR) {
      PQreset(m_pConn);
      // The server forgot the statements of the old session.
      m_Prepared.clear();
      if (PQstatus(m_pConn) == CONNECTION_OK && !ApplySettings()) {
        result.ok = false;
        result.error = m_sDescribe + ": " + FirstLine(PQerrorMessage(m_pConn));
        return result;
      }
    }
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
      result.error =
          m_sDescribe + ": " + FirstLine(res ? PQresultErrorMessage(res) : PQerrorMessage(m_pConn));
      if (result.error.size() == m_sDescribe.size() + 2) {
        result.error += FirstLine(PQerrorMessage(m_pConn));
      }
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

  // Session settings, made again after a reconnection: a write waits for
  // another appliance's write as long as a SQLite writer waits for another
  // process.
  bool ApplySettings() {
    PQsetNoticeProcessor(m_pConn, &IgnoreNotice, nullptr);
    const std::string timeout = std::to_string(m_iLockTimeoutMs);
    const char* values[] = {timeout.c_str()};
    PGresult* res = PQexecParams(m_pConn, "SELECT set_config('lock_timeout', $1, false)", 1,
                                 nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    return ok;
  }

 private:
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
  int m_iLockTimeoutMs;
  // Prepared statements by SQL text, as long as the session lasts.
  std::unordered_map<std::string, std::string> m_Prepared;
  unsigned m_iStatements = 0;
};

}  // namespace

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

std::unique_ptr<MediaConnection> OpenPostgresConnection(const std::string& conninfo, int timeoutMs,
                                                        std::string* error) {
  if (!LoadLibPq(error)) return nullptr;
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (!options) {
    PQfreemem(message);
    *error = "invalid PostgreSQL connection string";
    return nullptr;
  }
  const std::string describe = DescribeOptions(options);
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
  PGconn* conn = PQconnectdbParams(k.data(), v.data(), 0);
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = describe + ": " + (conn ? FirstLine(PQerrorMessage(conn)) : "out of memory");
    PQfinish(conn);
    return nullptr;
  }
  auto connection = std::make_unique<PostgresConnection>(conn, describe, timeoutMs);
  if (!connection->ApplySettings()) {
    *error = describe + ": " + FirstLine(PQerrorMessage(conn));
    return nullptr;
  }
  return connection;
}

#else

std::unique_ptr<MediaConnection> OpenPostgresConnection(const std::string&, int,
                                                        std::string* error) {
  *error = "PostgreSQL support is not built into this library";
  return nullptr;
}

bool ParsePostgresLocation(const std::string&, std::string*, std::string* error) {
  *error = "PostgreSQL support is not built into this library";
  return false;
}

#endif

}  // namespace pbba::detail
