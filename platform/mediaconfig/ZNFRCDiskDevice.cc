// A disk device of the media configuration.
#include "pbba/platform/ZNFRCDiskDevice.h"

#include <new>

#include "platform/mediaconfig/MediaObjects.h"

// Builds disk devices that exist only in memory, with a kind but no row id;
// ZNFRCDiskVolume::Commit inserts the row later, and loaded devices get theirs from
// ZNFRCMediaConfig.
ZNFRCDiskDevice::ZNFRCDiskDevice() : ZNFRCObject(ZNFRC_NODE_DISK_DEVICE) {}

ZNFRCDiskDevice* ZNFRCDiskDevice::GetNewNetworkSharingDiskObject(int kind) {
  ZNFRCDiskDevice* device = new ZNFRCDiskDevice();
  device->m_iKind = kind;
  return device;
}

void* ZNFRCDiskDevice::operator new(std::size_t size) {
  return pbba::detail::AllocateMediaObject("ZNFRCDiskDevice", size);
}
void ZNFRCDiskDevice::operator delete(void* p) noexcept { ::operator delete(p); }
