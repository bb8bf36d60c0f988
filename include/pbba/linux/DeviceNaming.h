// The name under which the appliance provisions a block device.
//
// The name a device is provisioned under becomes its mount path (base
// directory + the name's last component), its /etc/fstab line and the Name
// field of its stamp, so it must mean the same device on every boot. Kernel
// names (/dev/sdc) do not: they follow the order in which the HBAs come up.
// The rule, applied by ChooseDeviceName under the stable naming:
//
//   1. a multipath map keeps its /dev/mapper/ name (multipath's bindings
//      keep it across boots); /dev/dm-N and any other name of a map gives
//      /dev/mapper/<map>;
//   2. a plain disk gets its persistent link under /dev/disk/by-id/, in this
//      order of preference: wwn-, scsi-3 (NAA), other scsi-, nvme-, ata-,
//      any other link (device-mapper and LVM links are never chosen); among
//      links of one kind the first in name order;
//   3. a device with no such link, or a name that is no block device node,
//      keeps the name it was given.
//
// Under the kernel naming the name given is kept as it is. The naming comes
// from the registry section "Ferrand", key "sLumoraDeviceNaming": "stable"
// (the default) or "kernel". Library callers pass the chosen name to
// ProcessDDBBlkDev / ProcessDataPathBlkDev; the library itself never renames
// what a caller passes. All lookups go through the pbba::DeviceNodes seam.
#ifndef PBBA_LINUX_DEVICENAMING_H_
#define PBBA_LINUX_DEVICENAMING_H_

#include <string>

#include <pbba/export.h>

namespace pbba {

enum class DeviceNaming { kStable, kKernel };

// Registry "Ferrand" / "sLumoraDeviceNaming": "kernel" gives kKernel;
// anything else, absent or empty gives kStable.
PBBA_EXPORT DeviceNaming ConfiguredDeviceNaming();

struct DeviceNameChoice {
  // The name to provision the device under.
  std::string name;
  // True when name is one that survives renumbering (a /dev/mapper/ or
  // /dev/disk/by-id/ name).
  bool stable = false;
  // Why name is the given one, when it is: "kernel naming configured",
  // "not a block device", "no persistent link under /dev/disk/by-id".
  std::string note;
};

PBBA_EXPORT DeviceNameChoice ChooseDeviceName(const std::string& device, DeviceNaming naming);
// ChooseDeviceName(device, ConfiguredDeviceNaming()).name.
PBBA_EXPORT std::string ProvisioningDeviceName(const std::string& device);

// Registry "Ferrand" / "sLumoraFileSystem": the file-system type both
// roles are formatted with and staged as (default "ext4").
PBBA_EXPORT std::string ConfiguredFileSystem();

// The name the set-up path (pbba plan and the provisioning of one device)
// works on a device under. A device that already holds the configured file
// system keeps the name given: its stamp and its registration may name it
// so (pbba activate moves its fstab line to the stable name later). Any
// other device gets ProvisioningDeviceName(device), so that its mount path,
// fstab line and stamp survive renumbering.
PBBA_EXPORT std::string SetUpDeviceName(const std::string& device);

// The /dev/mapper/ name of the multipath map (or other device-mapper device)
// that device names, or "" when it names none.
PBBA_EXPORT std::string MapperName(const std::string& device);

}  // namespace pbba

#endif  // PBBA_LINUX_DEVICENAMING_H_
