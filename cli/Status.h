// What pbba status reads from sysfs about a multipath map.
#ifndef PBBA_CLI_STATUS_H_
#define PBBA_CLI_STATUS_H_

#include <string>
#include <vector>

namespace pbba::cli {

struct PathState {
  std::string name;   // member disk, e.g. sdc
  std::string state;  // its SCSI device state: running, offline, blocked, ...
};

// The member disks of the device-mapper device kernelName ("dm-0"), from
// /sys/block/<kernelName>/slaves (under the system root), sorted by name,
// each with its state; "unknown" when a member has no readable state. Empty
// when the device has no members or is not there.
std::vector<PathState> MapMembers(const std::string& kernelName);

}  // namespace pbba::cli

#endif  // PBBA_CLI_STATUS_H_
