// Failure reporting shared by the storage manager and its platform
// implementations: push one entry onto the owner's error record and throw
// the record's XML text.
#ifndef PBBA_MANAGER_MANAGERERROR_H_
#define PBBA_MANAGER_MANAGERERROR_H_

#include <pbba/foundation/PBBAError.h>

#include <string>

namespace pbba::detail {

// Pushes (code, reason) onto `error` and throws ZnException(function,
// error.ToString() + suffix, sourceFile, line, -1).
[[noreturn]] void PushAndThrow(PBBAError& error, PBBAErrorCodes code, const std::string& reason,
                               const char* function, const char* sourceFile, int line,
                               const std::string& suffix = std::string());

}  // namespace pbba::detail

#endif  // PBBA_MANAGER_MANAGERERROR_H_
