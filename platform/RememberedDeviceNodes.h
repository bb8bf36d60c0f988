// Device numbers read once per run. Names of block devices keep their
// numbers while the devices stay attached, and a run neither makes nor
// removes device nodes, so a run that asks about the same names over and
// over (every fstab line and mount-table entry, for every device it sets
// up) need stat(2) each name only once.
#ifndef PBBA_PLATFORM_REMEMBEREDDEVICENODES_H_
#define PBBA_PLATFORM_REMEMBEREDDEVICENODES_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <pbba/platform/DeviceNodes.h>

namespace pbba::detail {

// Installed as the process-wide device nodes for its lifetime (restoring
// the previous ones after), it answers BlockDeviceNumber from what it has
// read before and asks the previous nodes only about a name it has not
// seen as a block device yet: a name that was missing may appear during
// the run (udev makes the links of a new file system), so misses are not
// remembered. The other questions go to the previous nodes as they are.
// Inside the scope of another one it does nothing. Safe to use from the
// workers of a run at once.
class RememberedDeviceNodes : public DeviceNodes {
 public:
  RememberedDeviceNodes();
  ~RememberedDeviceNodes() override;
  RememberedDeviceNodes(const RememberedDeviceNodes&) = delete;
  RememberedDeviceNodes& operator=(const RememberedDeviceNodes&) = delete;

  bool BlockDeviceNumber(const std::string& path, uint64_t* number) override;
  std::vector<std::string> ListDirectory(const std::string& dir) override;
  std::vector<std::string> Holders(uint64_t number) override;
  uint64_t WholeDisk(uint64_t number) override;
  bool MountedDevice(const std::string& path, uint64_t* number) override;

 private:
  DeviceNodes* m_pPrevious;
  bool m_bInstalled;
  std::mutex m_Mutex;
  std::unordered_map<std::string, uint64_t> m_Numbers;
};

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_REMEMBEREDDEVICENODES_H_
