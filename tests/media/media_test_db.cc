/*
 * Gives the media tests throw-away databases on SQLite or PostgreSQL and lets them inject faults
 * from outside the tested code. Make picks the backend: SQLite gets a file in a temporary
 * directory, while PostgreSQL first has a database created on the configured server. Triggers and
 * plain statements run on short-lived connections, so a fault lives in the database itself and
 * meets whatever connection the tested code opens. The write lock is different: it lasts as long
 * as its transaction, so m_lock keeps that connection open from HoldWriteLock until
 * ReleaseWriteLock or destruction.
 */
#include "media/media_test_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <sqlite3.h>

#ifdef PBBA_WITH_POSTGRESQL
#include <libpq-fe.h>
#endif

#include "support/TestUtil.h"

namespace pbba::test {
namespace {

class SqliteTestDb : public MediaTestDb {
 public:
  SqliteTestDb() : m_dir("pbba-media") {}
  // The body runs before m_dir is destroyed, so the lock connection is closed while the directory
  // object still exists.
  ~SqliteTestDb() override { ReleaseWriteLock(); }

  std::string Location() const override { return m_dir.Join("media.db"); }
  std::string ReadOnlyLocation() const override { return "file:" + Location() + "?mode=ro"; }

  bool FailOn(const std::string& table, const std::string& op) override {
    // The name is built from both arguments so that StopFailing can rebuild it: INSERT on maglib
    // gives fail_INSERT_maglib.
    return Exec("CREATE TRIGGER fail_" + op + "_" + table + " BEFORE " + op + " ON " + table +
                " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  }
  bool StopFailing(const std::string& table, const std::string& op) override {
    return Exec("DROP TRIGGER fail_" + op + "_" + table);
  }

  bool HoldWriteLock() override {
    if (m_lock) return true;
    if (sqlite3_open(Location().c_str(), &m_lock) != SQLITE_OK) return false;
    // EXCLUSIVE takes the lock at once; a plain BEGIN would hold nothing until its first write.
    return sqlite3_exec(m_lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void ReleaseWriteLock() override {
    if (!m_lock) return;
    sqlite3_exec(m_lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_lock);
    m_lock = nullptr;
  }
  bool Run(const std::string& sql) override { return Exec(sql); }

 private:
  bool Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(Location().c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // sqlite3_open normally hands back a handle even when it fails, so the close belongs on both
    // paths; closing null does nothing.
    sqlite3_close(db);
    return ok;
  }

  TempDir m_dir;
  sqlite3* m_lock = nullptr;
};

#ifdef PBBA_WITH_POSTGRESQL
class PostgresTestDb : public MediaTestDb {
 public:
  PostgresTestDb(std::string server, std::string name)
      : m_server(std::move(server)), m_name(std::move(name)) {}
  ~PostgresTestDb() override {
    ReleaseWriteLock();
    // Runs on the server's own database because PostgreSQL refuses to drop the one a session is
    // connected to. FORCE ends sessions a test left open.
    ExecOn(m_server, "DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
  }

  bool Create() { return ExecOn(m_server, "CREATE DATABASE " + m_name); }

  // libpq lets a later keyword replace an earlier one, so this dbname wins over the one in
  // m_server.
  std::string Location() const override { return m_server + " dbname=" + m_name; }
  std::string ReadOnlyLocation() const override {
    return Location() + " options='-c default_transaction_read_only=on'";
  }

  bool FailOn(const std::string& table, const std::string& op) override {
    const std::string fn = "fail_" + op + "_" + table;
    return ExecOn(Location(), "CREATE FUNCTION " + fn +
                                  "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
                                  "EXCEPTION 'injected failure'; END $$") &&
           ExecOn(Location(), "CREATE TRIGGER " + fn + " BEFORE " + op + " ON " + table +
                                  " FOR EACH ROW EXECUTE FUNCTION " + fn + "()");
  }
  bool StopFailing(const std::string& table, const std::string& op) override {
    return ExecOn(Location(), "DROP TRIGGER fail_" + op + "_" + table + " ON " + table);
  }

  bool HoldWriteLock() override {
    if (m_lock) return true;
    m_lock = PQconnectdb(Location().c_str());
    if (PQstatus(m_lock) != CONNECTION_OK) return false;
    return Run(m_lock, "BEGIN") &&
           Run(m_lock, "LOCK TABLE maglib, mount_path, disk_volume, disk_device IN EXCLUSIVE MODE");
  }
  void ReleaseWriteLock() override {
    if (!m_lock) return;
    Run(m_lock, "ROLLBACK");
    PQfinish(m_lock);
    m_lock = nullptr;
  }
  bool Run(const std::string& sql) override { return ExecOn(Location(), sql); }

 private:
  static bool Run(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  static bool ExecOn(const std::string& conninfo, const std::string& sql) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK && Run(conn, sql);
    // PQconnectdb returns an object for failed connections too, and it must be freed as well.
    PQfinish(conn);
    return ok;
  }

  std::string m_server;
  std::string m_name;
  PGconn* m_lock = nullptr;
};
#endif

}  // namespace

std::unique_ptr<MediaTestDb> MediaTestDb::Make(const std::string& backend, std::string* skipReason,
                                               bool* fatal) {
  *fatal = false;
  if (backend == "sqlite") return std::make_unique<SqliteTestDb>();
  if (backend == "postgresql") {
#ifdef PBBA_WITH_POSTGRESQL
    const char* server = std::getenv("PBBA_TEST_PG");
    if (!server || !*server) {
      *skipReason = "PBBA_TEST_PG is not set (tests/pg/run sets it)";
      return nullptr;
    }
    static std::atomic<int> counter{0};
    // Process id and counter keep names apart between parallel processes and within one: the
    // second database of process 4321 is pbba_media_4321_2.
    auto db = std::make_unique<PostgresTestDb>(
        server, "pbba_media_" + std::to_string(getpid()) + "_" + std::to_string(++counter));
    if (!db->Create()) {
      *skipReason = "cannot create a database on the PBBA_TEST_PG server";
      *fatal = true;
      return nullptr;
    }
    return db;
#else
    *skipReason = "built without PostgreSQL support";
    return nullptr;
#endif
  }
  *skipReason = "unknown backend " + backend;
  return nullptr;
}

// Lists postgresql in builds without it too, so that Make can give the reason for skipping.
std::vector<std::string> MediaBackends() { return {"sqlite", "postgresql"}; }

}  // namespace pbba::test
