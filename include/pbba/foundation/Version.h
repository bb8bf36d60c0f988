// The version of the pbba library that is loaded, as opposed to the one a
// caller was compiled against. The text is "MAJOR.MINOR.PATCH"; MAJOR is also
// the shared library's SONAME number (libpbba.so.MAJOR) and the package
// version of the library's Debian package, so all three agree by
// construction. Any thread may call these; they allocate nothing.
#ifndef PBBA_FOUNDATION_VERSION_H_
#define PBBA_FOUNDATION_VERSION_H_

#include <pbba/export.h>

namespace pbba {

// "MAJOR.MINOR.PATCH" of the loaded library; a static string.
PBBA_EXPORT const char* LibraryVersion();

// The MAJOR part: the number in the library's SONAME.
PBBA_EXPORT int LibraryVersionMajor();

}  // namespace pbba

#endif  // PBBA_FOUNDATION_VERSION_H_
