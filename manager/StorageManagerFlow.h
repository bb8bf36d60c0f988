// Helpers shared by the provisioning and recognition flows of StorageManager.
#ifndef PBBA_MANAGER_STORAGEMANAGERFLOW_H_
#define PBBA_MANAGER_STORAGEMANAGERFLOW_H_

#include <pbba/foundation/PBBAError.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include <string>

#include "foundation/PushAndThrow.h"

class EvDebug;
class MMInterface;

namespace pbba {
namespace detail {

// The media management interface, or, when the manager has none (a type other
// than the Linux one, or Initialize not run), a logged PBBA_INVALID_POINTER
// with the reason "m_pMMInterface" and a ZnException.
MMInterface& RequireMMInterface(MMInterface* mm, EvDebug& log, PBBAError& error,
                                const char* function, const char* file, int line);

// Why a device that could not be staged must not be formatted, or "" when it
// may be. content is what the block-device probe found on it; fileSystem is
// the configured type. A device that cannot be read, that holds a file system
// of the configured type (ours, failing to mount for a passing reason), or
// whose signatures contradict one another (nothing says it is not ours) is
// refused; a blank device, another file system, a partition table or another
// signature may be formatted. mountedAsOtherType: staging found the device
// mounted with a type other than fileSystem (only the wording differs).
std::string FormatRefusal(const BlockDevContent& content, const std::string& fileSystem,
                          bool mountedAsOtherType);

}  // namespace detail
}  // namespace pbba

#endif  // PBBA_MANAGER_STORAGEMANAGERFLOW_H_
