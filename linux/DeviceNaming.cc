/*
 * Picks the name to use for a block device, preferring one that survives a reboot over a kernel
 * name that may change. Candidates are matched by device number, so different paths to one device
 * count as the same. A device-mapper name wins over a by-id link, and the given name is the
 * fallback. Set-up probes the content first and keeps the given name when the configured file
 * system is already on the device.
 */
#include "pbba/linux/DeviceNaming.h"

#include <climits>
#include <cstdint>

#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/RegistryKeys.h>
#include <pbba/platform/ZNBlockDevParam.h>

#include "platform/Text.h"

namespace pbba {
namespace {

const char kMapperDir[] = "/dev/mapper/";
const char kByIdDir[] = "/dev/disk/by-id/";

using detail::StartsWith;

// Rank of a by-id link: lower is preferred; INT_MAX is never chosen (links
// of device-mapper, LVM and MD devices, which name stacked devices).
int LinkRank(const std::string& link) {
  static const char* const kNever[] = {"dm-", "lvm-", "md-"};
  for (const char* prefix : kNever) {
    if (StartsWith(link, prefix)) return INT_MAX;
  }
  // The first match wins, so "scsi-3" must stand before "scsi-": "scsi-3600a" ranks 1 and
  // "scsi-SATA_x" ranks 2. An unlisted prefix ends at rank 5 and can still be chosen.
  static const char* const kPreferred[] = {"wwn-", "scsi-3", "scsi-", "nvme-", "ata-"};
  int rank = 0;
  for (const char* prefix : kPreferred) {
    if (StartsWith(link, prefix)) return rank;
    ++rank;
  }
  return rank;
}

std::string MapperNameOf(DeviceNodes* nodes, uint64_t number) {
  for (const std::string& name : nodes->ListDirectory(kMapperDir)) {
    if (name == "control") continue;
    uint64_t n = 0;
    if (nodes->BlockDeviceNumber(kMapperDir + name, &n) && n == number) return kMapperDir + name;
  }
  return "";
}

}  // namespace

DeviceNaming ConfiguredDeviceNaming() {
  return RegistrySetting("Ferrand", "sLumoraDeviceNaming") == "kernel" ? DeviceNaming::kKernel
                                                                       : DeviceNaming::kStable;
}

std::string MapperName(const std::string& device) {
  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t number = 0;
  if (!nodes->BlockDeviceNumber(device, &number)) return "";
  // sizeof counts the terminating NUL, so the search starts at index 12, just past the directory's
  // slash. A direct child is returned as given, not swapped for another name with the same number.
  if (StartsWith(device, kMapperDir) &&
      device.find('/', sizeof kMapperDir - 1) == std::string::npos)
    return device;
  return MapperNameOf(nodes, number);
}

DeviceNameChoice ChooseDeviceName(const std::string& device, DeviceNaming naming) {
  DeviceNameChoice choice;
  // Set first so that the early returns hand back the given name, with a note saying why.
  choice.name = device;
  if (naming == DeviceNaming::kKernel) {
    choice.note = "kernel naming configured";
    return choice;
  }
  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t number = 0;
  if (!nodes->BlockDeviceNumber(device, &number)) {
    choice.note = "not a block device";
    return choice;
  }
  std::string mapper = MapperName(device);
  if (!mapper.empty()) {
    choice.name = mapper;
    choice.stable = true;
    return choice;
  }
  std::string best;
  int bestRank = INT_MAX;
  for (const std::string& link : nodes->ListDirectory(kByIdDir)) {
    const int rank = LinkRank(link);
    // Skipping equal ranks keeps the first name among ties, and INT_MAX links never pass because
    // bestRank starts there.
    if (rank >= bestRank) continue;  // the listing is in name order
    uint64_t n = 0;
    if (!nodes->BlockDeviceNumber(kByIdDir + link, &n) || n != number) continue;
    best = link;
    bestRank = rank;
  }
  if (best.empty()) {
    choice.note = "no persistent link under /dev/disk/by-id";
    return choice;
  }
  choice.name = kByIdDir + best;
  choice.stable = true;
  return choice;
}

std::string ProvisioningDeviceName(const std::string& device) {
  return ChooseDeviceName(device, ConfiguredDeviceNaming()).name;
}

std::string ConfiguredFileSystem() { return RegistrySetting("Ferrand", "sLumoraFileSystem"); }

std::string SetUpDeviceName(const std::string& device) {
  const BlockDevContent content = GetBlockDevProbe()->ProbeContent(device);
  if (content.readable && content.type == ConfiguredFileSystem()) return device;
  return ProvisioningDeviceName(device);
}

}  // namespace pbba
