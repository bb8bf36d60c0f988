// ZNFRCDiskDevice: a disk device, the storage behind a disk mount path.
//
// A new device comes from GetNewNetworkSharingDiskObject and belongs to the
// caller until it is given to ZNFRCMediaConfig::AddDiskDevice. It is written
// to the database together with the disk volume it is attached to
// (ZNFRCDiskVolume::SetDiskDevice with true, then the volume's Commit), which
// gives it its id.
#ifndef PBBA_PLATFORM_ZNFRCDISKDEVICE_H_
#define PBBA_PLATFORM_ZNFRCDISKDEVICE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <pbba/export.h>
#include <pbba/platform/ZNFRCObject.h>

// Kinds of disk devices.
enum ZNFRCDiskDeviceKind { ZNFRC_DISK_DEVICE_NETWORK_SHARING = 1 };

class PBBA_EXPORT ZNFRCDiskDevice : public ZNFRCObject {
 public:
  static constexpr ZNFRCNodeType kNodeType = ZNFRC_NODE_DISK_DEVICE;
  ZNFRCDiskDevice();
  ~ZNFRCDiskDevice() override = default;

  // A new, uncommitted network-sharing disk device of `kind` (1). Throws
  // std::bad_alloc when memory runs out.
  static ZNFRCDiskDevice* GetNewNetworkSharingDiskObject(int kind);

  int32_t GetKind() const { return m_iKind; }
  // Allocation goes through a hook the tests use to simulate exhausted memory.
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

 private:
  friend class ZNFRCMediaConfig;
  friend class ZNFRCDiskVolume;
  int32_t m_iKind = 0;
};

#endif  // PBBA_PLATFORM_ZNFRCDISKDEVICE_H_
