// Device nodes: what the /dev tree and sysfs say about block devices by
// number rather than by name.
//
// One block device has many names: its kernel node (/dev/sdc, /dev/dm-0),
// the persistent links udev keeps under /dev/disk/by-id/, a device-mapper
// name under /dev/mapper/. Names change meaning across boots, device numbers
// identify the device while it is attached. Everything here goes through the
// process-wide pbba::DeviceNodes seam, so tests and the simulated appliance
// can describe a /dev tree of their own.
#ifndef PBBA_PLATFORM_DEVICENODES_H_
#define PBBA_PLATFORM_DEVICENODES_H_

#include <cstdint>
#include <string>
#include <vector>

#include <pbba/export.h>

namespace pbba {

// The device-node seam.
class PBBA_EXPORT DeviceNodes {
 public:
  virtual ~DeviceNodes() = default;
  // The device number of the block device that path names, symbolic links
  // followed. False (number untouched) when path is not absolute, does not
  // exist, or is not a block device node.
  virtual bool BlockDeviceNumber(const std::string& path, uint64_t* number) = 0;
  // Names of the entries of the directory dir ("." and ".." left out), in
  // ascending order; empty when it cannot be listed.
  virtual std::vector<std::string> ListDirectory(const std::string& dir) = 0;
  // Kernel names of the devices stacked on the block device with that
  // number (sysfs holders: a multipath map over one of its paths); empty
  // when none or unknown.
  virtual std::vector<std::string> Holders(uint64_t number) = 0;
  // The device number of the whole disk that the block device with that
  // number is a partition of (sysfs: the parent of a "partition" entry);
  // the number itself for a whole disk, a map, or a device sysfs does not
  // know.
  virtual uint64_t WholeDisk(uint64_t number) = 0;
  // The device number of the file system mounted on top at path, when
  // path is the root of a mount (statx(2): STATX_ATTR_MOUNT_ROOT, the
  // file system's st_dev); false (number untouched) when it is not, or
  // that cannot be told. The default tells nothing.
  virtual bool MountedDevice(const std::string& path, uint64_t* number);
};

// The process-wide instance. SetDeviceNodes returns the previous one;
// nullptr restores the default (stat(2), the directory itself, and
// /sys/dev/block/MAJ:MIN/holders mapped by pbba::SystemPath). The caller
// keeps ownership.
PBBA_EXPORT DeviceNodes* GetDeviceNodes();
PBBA_EXPORT DeviceNodes* SetDeviceNodes(DeviceNodes* nodes);
PBBA_EXPORT DeviceNodes* DefaultDeviceNodes();

// True when a and b are both names of one block device now (equal device
// numbers). Two equal strings that name no block device are not the same
// device by this test; callers compare names first where that matters.
PBBA_EXPORT bool SameBlockDevice(const std::string& a, const std::string& b);

}  // namespace pbba

#endif  // PBBA_PLATFORM_DEVICENODES_H_
