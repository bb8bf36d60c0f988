// Throw-away media-configuration databases for the media tests, one per
// test, on either backend. The suites are parameterised by backend name:
// "sqlite" always runs (a file in a temporary directory); "postgresql" runs
// when PBBA_TEST_PG names a server (a libpq connection string to a
// database the test user may create databases from, e.g.
// "host=/tmp/pg port=5432 dbname=postgres"), and is skipped otherwise.
//
// Besides the location, a database offers the faults the tests inject
// from outside the library: a failing trigger, a read-only connection and
// a write lock held by another connection.
#ifndef PBBA_TESTS_MEDIA_MEDIA_TEST_DB_H_
#define PBBA_TESTS_MEDIA_MEDIA_TEST_DB_H_

#include <memory>
#include <string>
#include <vector>

namespace pbba::test {

class MediaTestDb {
 public:
  // Null, with *skipReason set, when the backend is not available here.
  // *fatal tells a broken backend (which fails the test) from a missing one.
  static std::unique_ptr<MediaTestDb> Make(const std::string& backend, std::string* skipReason,
                                           bool* fatal);
  virtual ~MediaTestDb() = default;

  // Location for pbba::SetMediaConfigLocation.
  virtual std::string Location() const = 0;
  // The same database through a connection that may not write.
  virtual std::string ReadOnlyLocation() const = 0;
  // Makes every `op` ("INSERT", "DELETE", "UPDATE") on `table` fail, and
  // lets it succeed again.
  virtual bool FailOn(const std::string& table, const std::string& op) = 0;
  virtual bool StopFailing(const std::string& table, const std::string& op) = 0;
  // Holds (or releases) a write lock on the configuration tables from
  // another connection, as a second set-up process in mid-write would.
  virtual bool HoldWriteLock() = 0;
  virtual void ReleaseWriteLock() = 0;
  // Runs statements (";"-separated) on a connection of their own.
  virtual bool Run(const std::string& sql) = 0;
};

// Backends the suites run on.
std::vector<std::string> MediaBackends();

}  // namespace pbba::test

#endif  // PBBA_TESTS_MEDIA_MEDIA_TEST_DB_H_
