// --simulate: the command runs against a simulated appliance instead of the
// machine's SCSI disks. Discovery then sees the disks, volumes, host
// adapters, release file and BIOS serial number of the description file;
// everything else (the block devices named, mkfs, mount, /etc/fstab, the
// mount table, libblkid) stays real.
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/Cli.h"
#include "sim/Appliance.h"

namespace pbba::cli {

namespace {
std::unique_ptr<pbba::sim::Appliance>& Current() {
  static std::unique_ptr<pbba::sim::Appliance> appliance;
  return appliance;
}
}  // namespace

bool StartSimulation(const std::string& file, std::string* error) {
  try {
    auto appliance = pbba::sim::Appliance::load(file);
    appliance->install();
    Current() = std::move(appliance);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

void StopSimulation() { Current().reset(); }

}  // namespace pbba::cli
