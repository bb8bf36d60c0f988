// LumoraLinuxMMInterface: the media management interface of the Linux
// appliance. Its disk library is named <prefix>_<node name>, the prefix
// coming from the registry (section "Ferrand", key
// "sLumoraDiskLibraryPrefix") or, without a non-empty value there,
// sLumoraDiskLibraryPrefix. The registry is read at most once per process:
// the prefix in use is kept in sPBBADiskLibPrefix and shared by every
// interface; getDiskLibraryName reads and fills it under a lock, so
// interfaces on several threads may derive their names at once (code that
// clears it, as tests do, must do so while no interface runs).
#ifndef PBBA_MEDIA_LUMORALINUXMMINTERFACE_H_
#define PBBA_MEDIA_LUMORALINUXMMINTERFACE_H_

#include <cstdint>
#include <string>

#include <pbba/export.h>
#include <pbba/media/MMInterface.h>

// Built-in prefix of disk library names: "LumoraDiskLibrary".
PBBA_EXPORT extern const std::string sLumoraDiskLibraryPrefix;
// The prefix in use; empty until the first name derivation of the process.
PBBA_EXPORT extern std::string sPBBADiskLibPrefix;

namespace pbba {

// The name of nodeName's disk library, <prefix>_<node name>, derived as
// getDiskLibraryName derives it (the prefix in use, else the registry's,
// else the built-in one) without an interface and without setting
// sPBBADiskLibPrefix.
PBBA_EXPORT std::string DiskLibraryNameOf(const std::string& nodeName);

}  // namespace pbba

class PBBA_EXPORT LumoraLinuxMMInterface : public MMInterface {
 public:
  // An empty nodeName pushes PBBA_NODE_NAME_INVALID (16) and leaves the
  // interface not ready; nothing is thrown.
  LumoraLinuxMMInterface(const std::string& instance, const std::string& nodeName,
                         const std::string& errorPath, uint32_t mode);
  ~LumoraLinuxMMInterface() override = default;

  // <prefix>_<node name>. Throws ZnException when the interface is not
  // ready.
  std::string getDiskLibraryName() override;
};

#endif  // PBBA_MEDIA_LUMORALINUXMMINTERFACE_H_
