// How the library gives up on an operation: push one entry onto the
// owner's error record (or none, when the failure was pushed already) and
// throw pbba::ErrorRecordException with the record's XML text. The caller
// logs its own line first.
#ifndef PBBA_FOUNDATION_PUSHANDTHROW_H_
#define PBBA_FOUNDATION_PUSHANDTHROW_H_

#include <string>

#include <pbba/foundation/PBBAError.h>

namespace pbba::detail {

// Throws ErrorRecordException(function, error.ToString() + trailer,
// sourceFile, line, -1) carrying error's entries.
[[noreturn]] void ThrowRecord(const PBBAError& error, const char* function, const char* sourceFile,
                              int line, const std::string& trailer = std::string());

// Pushes (code, reason) onto error, then ThrowRecord.
[[noreturn]] void PushAndThrow(PBBAError& error, PBBAErrorCodes code, const std::string& reason,
                               const char* function, const char* sourceFile, int line,
                               const std::string& trailer = std::string());

}  // namespace pbba::detail

#endif  // PBBA_FOUNDATION_PUSHANDTHROW_H_
