/*
 * Pushes the failure onto the caller's error record before building the exception, so the thrown
 * text already includes that newest entry.
 */
#include "manager/ManagerError.h"

#include <pbba/platform/ZnException.h>

namespace pbba::detail {

void PushAndThrow(PBBAError& error, PBBAErrorCodes code, const std::string& reason,
                  const char* function, const char* sourceFile, int line,
                  const std::string& suffix) {
  error.PushError(code, reason);
  throw ZnException(function, error.ToString() + suffix, sourceFile, line, -1);
}

}  // namespace pbba::detail
