// Mapping of system paths under a simulation root.
//
// Reads of sysfs ("/sys/...") and of "/etc/issue" go through SystemPath so
// that tests and the simulated appliance can lay out a fake tree in a
// temporary directory. Mount tables, /etc/fstab and device nodes are not
// mapped: they are always the machine's own.
#ifndef PBBA_PLATFORM_SYSTEMPATHS_H_
#define PBBA_PLATFORM_SYSTEMPATHS_H_

#include <string>

#include <pbba/export.h>

namespace pbba {

// Returns path prefixed with the system root ("/sys/class/fc_host" under
// root "/tmp/x" gives "/tmp/x/sys/class/fc_host"); with no root set, path
// itself. path should be absolute.
PBBA_EXPORT std::string SystemPath(const std::string& path);
// Sets the root ("" = the real machine; a trailing "/" is dropped) and
// returns the previous one. Not meant to change while another thread reads.
PBBA_EXPORT std::string SetSystemRoot(const std::string& root);
PBBA_EXPORT std::string GetSystemRoot();

}  // namespace pbba

#endif  // PBBA_PLATFORM_SYSTEMPATHS_H_
