#include "linux/OperationMemo.h"

#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/platform/DeviceNodes.h>

namespace pbba::detail {

MountTable::MountTable(const std::string& path) {
  ZnMntParser parser(path);
  parser.ParseMountPointInfo(m_entries);
}

const ZnMntInfo* MountTable::FindDevice(const std::string& blkDev) {
  // The mount table names a device the way it was mounted (/dev/sdc), which
  // need not be the name asked for (/dev/disk/by-id/wwn-..., /dev/mapper/x
  // listed as /dev/dm-0). An entry of the very name wins; otherwise the
  // first entry of the same block device.
  for (const ZnMntInfo& entry : m_entries) {
    if (entry.GetBackingDevice() == blkDev) return &entry;
  }
  DeviceNodes* nodes = GetDeviceNodes();
  uint64_t wanted = 0;
  if (!nodes->BlockDeviceNumber(blkDev, &wanted)) return nullptr;
  if (m_numbers.empty()) {
    m_numbers.reserve(m_entries.size());
    for (const ZnMntInfo& entry : m_entries) {
      uint64_t number = 0;
      const bool known = nodes->BlockDeviceNumber(entry.GetBackingDevice(), &number);
      m_numbers.emplace_back(known, number);
    }
  }
  auto number = m_numbers.begin();
  for (const ZnMntInfo& entry : m_entries) {
    const bool same = number->first && number->second == wanted;
    ++number;
    if (same) return &entry;
  }
  return nullptr;
}

}  // namespace pbba::detail
