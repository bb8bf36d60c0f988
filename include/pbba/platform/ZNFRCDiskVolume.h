// ZNFRCDiskVolume: a device controller, the pairing of a Ferrand node, a
// disk device and the volume path the node reaches the device through.
//
// Made by the caller with new and a null parent. SetFerrand hands the volume
// to that node's media configuration, which owns it from then on (also when
// its Commit fails). Commit writes the volume, and the disk device given with
// SetDiskDevice(device, true), in one transaction.
#ifndef PBBA_PLATFORM_ZNFRCDISKVOLUME_H_
#define PBBA_PLATFORM_ZNFRCDISKVOLUME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include <pbba/export.h>
#include <pbba/platform/ZNFRCObject.h>

class ZNFRCDiskDevice;
class ZNFRCFerrand;

class PBBA_EXPORT ZNFRCDiskVolume : public ZNFRCObject {
 public:
  static constexpr ZNFRCNodeType kNodeType = ZNFRC_NODE_DISK_VOLUME;
  explicit ZNFRCDiskVolume(ZNFRCObject* parent = nullptr);
  ~ZNFRCDiskVolume() override = default;

  void SetFerrand(ZNFRCFerrand* node);
  // bCommitDevice: write the device (when it is new) with this volume.
  void SetDiskDevice(ZNFRCDiskDevice* device, bool bCommitDevice);
  void SetVolume(const std::string& volumePath);
  void SetDetected(bool detected);

  ZNFRCFerrand* GetFerrand() const { return m_pFerrand; }
  ZNFRCDiskDevice* GetDiskDevice() const { return m_pDiskDevice; }
  const std::string& GetVolume() const { return m_sVolume; }
  bool IsDetected() const { return m_bDetected; }

  // Writes the volume as a new row (bUpdate false) or updates its row
  // (bUpdate true, committed volumes only). Returns true on success; on
  // failure nothing is written and the volume and its device stay
  // uncommitted. Needs a node (SetFerrand) and a device.
  bool Commit(bool bUpdate);

  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;

 private:
  friend class ZNFRCMediaConfig;
  ZNFRCFerrand* m_pFerrand = nullptr;
  ZNFRCDiskDevice* m_pDiskDevice = nullptr;
  bool m_bCommitDevice = false;
  std::string m_sVolume;
  bool m_bDetected = false;
};

#endif  // PBBA_PLATFORM_ZNFRCDISKVOLUME_H_
