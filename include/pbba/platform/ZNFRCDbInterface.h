// ZNFRCDbInterface: the connection of a media configuration to the
// configuration database of one product instance.
//
// Each instance names its database in the registry, section "MediaConfig",
// key = the instance name: a SQLite file path, or a PostgreSQL connection
// (a "postgresql://" URI or a libpq "key=value" string). Without an entry
// the instance uses the SQLite file /var/lib/pbba/<instance>/media.db.
// pbba::SetMediaConfigLocation overrides both for one instance (tests, the
// pbba command). An empty instance name means the default instance.
//
// The database is opened lazily and kept open for the object's life. SQLite
// files run in WAL mode with a busy time-out, so several set-up processes of
// one appliance can share one file; a PostgreSQL connection has a connect
// time-out and takes its credentials from the connection settings, a libpq
// password file or the libpq environment only. Every statement is
// parameterised. One thread uses an object at a time.
#ifndef PBBA_PLATFORM_ZNFRCDBINTERFACE_H_
#define PBBA_PLATFORM_ZNFRCDBINTERFACE_H_

#include <memory>
#include <string>

#include <pbba/export.h>

namespace pbba {
namespace detail {
class MediaStore;
}  // namespace detail
}  // namespace pbba

class PBBA_EXPORT ZNFRCDbInterface {
 public:
  ZNFRCDbInterface();
  virtual ~ZNFRCDbInterface();
  ZNFRCDbInterface(const ZNFRCDbInterface&) = delete;
  ZNFRCDbInterface& operator=(const ZNFRCDbInterface&) = delete;

  // Binds the object to the instance's database and opens it. False when
  // the instance name is unusable (it may not contain "/" or be "." or
  // ".."), the location cannot be parsed, or a SQLite file does not exist or
  // cannot be opened. A PostgreSQL location is only parsed here; the server
  // is reached by TestConnectToOrvane. Calling it again rebinds.
  bool Initialize(const std::string& instance);

  // True only when the database answers and holds the schema version this
  // library writes. Binds the default instance first if Initialize was
  // never called. On false GetLastErrorText() says why (naming the file, or
  // the host and database of a server, never a password).
  bool TestConnectToOrvane();

  const std::string& GetInstanceName() const { return m_sInstance; }
  // The database location without any password, for messages.
  std::string GetLocationText() const;
  // Text of the last failure of this object (or of its objects' writes).
  const std::string& GetLastErrorText() const { return m_sLastError; }
  // True when the last failure was the server going away or not answering
  // (a restart, a reset connection): the same work may succeed once it is
  // back. False when it was any other failure.
  bool ServerLost() const;

  // The instance name used for an empty one.
  static std::string DefaultInstance();

 protected:
  // The open store, opening the default instance when none is bound;
  // null (with GetLastErrorText set) when it cannot be opened.
  pbba::detail::MediaStore* Store();
  void SetLastErrorText(const std::string& text) { m_sLastError = text; }
  friend class ZNFRCMagLib;
  friend class ZNFRCMountPath;
  friend class ZNFRCDiskVolume;

 private:
  bool Bind(const std::string& instance);
  std::string m_sInstance;
  std::string m_sLocation;
  bool m_bBound = false;
  std::string m_sLastError;
  std::unique_ptr<pbba::detail::MediaStore> m_pStore;
};

#endif  // PBBA_PLATFORM_ZNFRCDBINTERFACE_H_
