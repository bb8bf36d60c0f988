// PostgreSQL statement layer of the media configuration (libpq).
#include <string>

#include "platform/MediaStore.h"

namespace pbba::detail {

#ifndef PBBA_WITH_POSTGRESQL
// Compiled only while PBBA_WITH_POSTGRESQL is undefined: opening yields no connection, and the
// reason goes to *error, which must point to a string.
std::unique_ptr<MediaConnection> OpenPostgresConnection(const std::string&, int,
                                                        std::string* error) {
  *error = "PostgreSQL support is not built into this library";
  return nullptr;
}

// Fails for any location and leaves the output string untouched.
bool ParsePostgresLocation(const std::string&, std::string*, std::string* error) {
  *error = "PostgreSQL support is not built into this library";
  return false;
}
#endif

}  // namespace pbba::detail
