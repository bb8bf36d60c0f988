// Performance traits and content of a block device.
//
// ZNBlockDevParam reads a disk's traits from sysfs when constructed, through
// the process-wide pbba::BlockDevProbe. The default probe reads
// /sys/block/<name>/... (mapped by pbba::SystemPath); any attribute that is
// missing or unreadable gives 0, false or an empty string, and nothing
// throws.
//
// The same seam probes a device's content with libblkid (used before
// formatting, to refuse a device that still holds data of ours).
#ifndef PBBA_PLATFORM_ZNBLOCKDEVPARAM_H_
#define PBBA_PLATFORM_ZNBLOCKDEVPARAM_H_

#include <cstdint>
#include <string>

#include <pbba/export.h>

namespace pbba {

struct BlockDevTraits {
  // queue/discard_max_bytes > 0.
  bool trimSupported = false;
  // The active entry of queue/scheduler (the one in brackets), e.g.
  // "mq-deadline"; "none" when that is the active one; empty when missing.
  std::string scheduler;
  // Medium rotation rate from the Block Device Characteristics VPD page
  // (device/vpd_pgb1, bytes 4-5): revolutions per minute, 1 for a
  // non-rotating medium, 0 when not reported.
  int64_t rotationRate = 0;
  // queue/rotational = 0.
  bool ssd = false;
  // The VERSION field of the standard INQUIRY data (3 = SPC, 4 = SPC-2,
  // 5 = SPC-3, 6 = SPC-4, 7 = SPC-5; 0 = no standard claimed), derived from
  // device/scsi_level, which the kernel keeps one above it from SCSI-2 on.
  uint32_t scsiVersion = 0;
};

// What libblkid finds on a device. Only superblocks and partition tables
// are looked for; the device is opened read-only.
struct BlockDevContent {
  // False when the device could not be opened or read; error then says why.
  bool readable = false;
  // TYPE of the signature found ("ext4", "xfs", "LVM2_member",
  // "linux_raid_member", "swap", ...); empty when none.
  std::string type;
  std::string label;
  std::string uuid;
  // libblkid's USAGE: "filesystem", "raid", "crypto" or "other"; empty
  // when no signature.
  std::string usage;
  // A partition table was found; partitionTableType is its PTTYPE ("dos",
  // "gpt").
  bool hasPartitionTable = false;
  std::string partitionTableType;
  // Several signatures that exclude one another were found (for example a
  // file system over an old RAID member); type and usage are then empty
  // and the device must be treated as holding data.
  bool ambivalent = false;
  std::string error;
  // The device's size in bytes as the probe opened it; 0 when unknown.
  uint64_t sizeBytes = 0;
};

// How DescribeBlockDevContent words what a device holds.
enum class ContentWording {
  // The provisioning log's form, kept as it is for those who read old logs
  // beside new ones: "unreadable", "conflicting signatures", "ext4 labelled
  // data and dos partition table", "no known signature".
  kLog,
  // For people deciding about the device: "cannot be read (<error>)",
  // "signatures that contradict one another", "ext4 file system labelled
  // "data" (UUID ...); a dos partition table", "nothing recognisable (blank)".
  kUser,
};

// One line saying what content holds. Both wordings decide in the same
// order: unreadable, contradicting signatures, the signature, the partition
// table, nothing.
PBBA_EXPORT std::string DescribeBlockDevContent(const BlockDevContent& content,
                                                ContentWording wording);

// The block-device seam. deviceName is a device path ("/dev/sdb") or a
// kernel name ("sdb"); the traits are read for its last path component.
class PBBA_EXPORT BlockDevProbe {
 public:
  virtual ~BlockDevProbe() = default;
  virtual BlockDevTraits ProbeTraits(const std::string& deviceName) = 0;
  virtual BlockDevContent ProbeContent(const std::string& devicePath) = 0;
};

// The process-wide probe. SetBlockDevProbe returns the previous one;
// nullptr restores the default. The caller keeps ownership.
PBBA_EXPORT BlockDevProbe* GetBlockDevProbe();
PBBA_EXPORT BlockDevProbe* SetBlockDevProbe(BlockDevProbe* probe);
PBBA_EXPORT BlockDevProbe* DefaultBlockDevProbe();

}  // namespace pbba

class PBBA_EXPORT ZNBlockDevParam {
 public:
  // Probes deviceName ("/dev/sdb" as the disk record passes it, or "sdb").
  explicit ZNBlockDevParam(const std::string& deviceName);
  ~ZNBlockDevParam() = default;

  bool IsTrimSupported() const { return m_Traits.trimSupported; }
  std::string GetDiskScheduler() const { return m_Traits.scheduler; }
  // Revolutions per minute; 1 = non-rotating medium; 0 = not reported.
  int64_t GetDiskRotationSpeed() const { return m_Traits.rotationRate; }
  bool IsSSDDrive() const { return m_Traits.ssd; }
  // INQUIRY VERSION field (see pbba::BlockDevTraits::scsiVersion).
  uint32_t GetScsiVersion() const { return m_Traits.scsiVersion; }

 private:
  pbba::BlockDevTraits m_Traits;
};

#endif  // PBBA_PLATFORM_ZNBLOCKDEVPARAM_H_
