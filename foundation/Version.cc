/*
 * Gives out PBBA_VERSION as text and its leading digits as a number.
 */
#include "pbba/foundation/Version.h"

#include <cstdlib>

namespace pbba {

const char* LibraryVersion() { return PBBA_VERSION; }

int LibraryVersionMajor() { return std::atoi(PBBA_VERSION); }

}  // namespace pbba
