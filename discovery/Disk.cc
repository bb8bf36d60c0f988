// Disk record: discovery through two SCSI commands and the block-device
// probe, and the 16 key files of its snapshot directory.
#include "pbba/discovery/Disk.h"

#include <stdio.h>

#include <utility>

#include <pbba/foundation/MurmurHash3.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZnException.h>

#include "discovery/DiscoveryDetail.h"
#include "platform/Posix.h"

namespace pbba::detail {

// Fills a disk record either from the live device or from its snapshot directory. The discovering
// constructor sends two SCSI commands for capacity and UID, hashes the UID into the device id, and
// then takes the block-device traits from an earlier probe in the same discovery or from a new
// one. The snapshot constructor touches no device and needs ExtractParams to fill in the rest.
// DumpParams and ExtractParams handle the same keys in the same order, and the first key that
// fails decides their result.
bool DecodeReadCapacity16(const uint8_t* data, size_t length, uint64_t* numBlocks,
                          uint32_t* blockSize) {
  if (data == nullptr || length < 12) return false;
  uint64_t lastLba = 0;
  // Big endian, so each step shifts the earlier bytes up. Bytes 00 00 00 00 02 7F FF FF give
  // 41943039 and so 41943040 blocks; with a length of 00 00 02 00 (512) that is 20 GiB.
  for (int i = 0; i < 8; ++i) lastLba = (lastLba << 8) | data[i];
  uint32_t size = 0;
  for (int i = 8; i < 12; ++i) size = (size << 8) | data[i];
  *numBlocks = lastLba + 1;
  *blockSize = size;
  return true;
}

// `last` is the index of the final byte to print, counted from the 4-byte page header. A byte 3 of
// 0x14 gives last = 23, so bytes 4 to 23 become 40 characters.
std::string DeviceIdentificationToUid(const uint8_t* data, size_t length) {
  std::string uid;
  if (data == nullptr || length < 4) return uid;
  size_t last = static_cast<size_t>(data[3]) + 3;
  // A longer page is cut here, which limits the UID to 124 bytes or 248 characters.
  if (last > 127) last = 127;
  if (last > length - 1) last = length - 1;
  // An empty page gives last = 3. Returning now keeps the size computed below above zero, so
  // &uid[0] has a character to point to.
  if (last < 4) return uid;
  static const char kHex[] = "0123456789abcdef";
  uid.resize((last - 3) * 2);
  char* out = &uid[0];
  for (size_t i = 4; i <= last; ++i) {
    *out++ = kHex[data[i] >> 4];
    *out++ = kHex[data[i] & 0x0f];
  }
  return uid;
}

}  // namespace pbba::detail

namespace {

// Equals the allocation length 0x80 that both commands below ask for; change them together, or the
// device may be asked for more or less than the buffer holds.
constexpr int kResponseLength = 128;

// Sends a 16-byte command to the device and reads its answer into response
// (kResponseLength bytes). False when the command could not be sent;
// otherwise *status is the SCSI status.
bool SendCommand(const std::string& device, unsigned char* command, unsigned char* response,
                 int* status) {
  UXScsiTarget target(device.c_str(), false);
  try {
    *status =
        UXScsi::send(target, command, 16, response, kResponseLength, false, true, nullptr, 0, -1);
  } catch (const ZnException&) {  // ZnScsiException included
    // No exception of this kind leaves the function, so a device that cannot be queried costs the
    // caller its values but not the whole discovery.
    return false;
  }
  return true;
}

}  // namespace

// Probes the live device. A failed command is logged and the record is still completed. The uid
// passed in is only a starting value: ExtractUID replaces it with the decoded text, or with one
// blank when the command could not be sent, and keeps it only when the device answers with a
// nonzero status.
Disk::Disk(const std::string& cfgDir, uint32_t mode, const std::string& devicePath,
           const std::string& location, const std::string& vendorId, const std::string& productId,
           const std::string& serialNum, const std::string& uid, bool configured,
           ScsiTransportType transport)
    : m_sCfgDir(cfgDir),
      m_sDevicePath(devicePath),
      m_sDeviceLocation(location),
      m_sVendorId(vendorId),
      m_sProductId(productId),
      m_sSerialNum(serialNum),
      m_sUID(uid),
      m_iMode(mode),
      m_bConfigured(configured),
      m_eTransportType(transport),
      m_CfgFile(cfgDir, mode),
      m_Log(nullptr) {
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);
  m_sDumpDirName = pbba::detail::LastComponent(m_sDevicePath);
  if (ExtractDiskCapacityInfo() != 0) {
    m_Log.Error("Disk::Disk", "Failed to extract capacity information for the disk device [%s]",
                m_sDevicePath.c_str());
  }
  if (ExtractUID() != 0) {
    m_Log.Error("Disk::Disk", "Failed to extract UID for disk device [%s]", m_sDevicePath.c_str());
  }
  ExtractDevID();  // hashes the UID just read

  // A volume's member was probed moments ago as a disk of the same
  // discovery: when its SCSI answers name the same device, that probe's
  // traits are its own.
  pbba::detail::DiscoveryScope* scope = pbba::detail::DiscoveryScope::Current();
  pbba::detail::DiskIdentity identity;
  const pbba::BlockDevTraits* known = nullptr;
  if (scope != nullptr) {
    // Built only after both extractions, since the lookup compares the UID and the capacity as
    // well as the path. A device path that now leads to another disk therefore does not inherit
    // the old traits.
    identity = {m_sDevicePath, m_sUID, m_ulNumBlocks, m_iBlockSize};
    known = scope->FindTraits(identity);
  }
  pbba::BlockDevTraits traits;
  if (known != nullptr) {
    traits = *known;
  } else {
    // Reached outside a discovery scope, or when the scope holds no matching probe.
    ZNBlockDevParam probe(m_sDevicePath);
    traits.trimSupported = probe.IsTrimSupported();
    traits.scheduler = probe.GetDiskScheduler();
    traits.rotationRate = probe.GetDiskRotationSpeed();
    traits.ssd = probe.IsSSDDrive();
    traits.scsiVersion = probe.GetScsiVersion();
    // Only fresh probes are stored. `identity` is moved from here and must not be used afterwards.
    if (scope != nullptr) scope->RememberTraits(std::move(identity), traits);
  }
  m_bTrimSupported = traits.trimSupported;
  m_sDiskScheduler = std::move(traits.scheduler);
  m_ulDiskSpeed = static_cast<uint64_t>(traits.rotationRate);
  m_bSSD = traits.ssd;
  m_iScsiVersion = traits.scsiVersion;
}

// For a record to be read back from a snapshot: `name` is the directory below cfgDir. The other
// fields hold no disk data until ExtractParams has run.
Disk::Disk(const std::string& cfgDir, uint32_t mode, const std::string& name)
    : m_sCfgDir(cfgDir),
      m_sDumpDirName(name),
      m_iMode(mode),
      m_CfgFile(cfgDir, mode),
      m_Log(nullptr) {
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);
}

// Copies the data, but opens its own store from the directory and mode and sets up its own log, so
// no log object is shared between two records.
Disk::Disk(const Disk& other)
    : m_sCfgDir(other.m_sCfgDir),
      m_sDevicePath(other.m_sDevicePath),
      m_sDumpDirName(other.m_sDumpDirName),
      m_sDeviceLocation(other.m_sDeviceLocation),
      m_sVendorId(other.m_sVendorId),
      m_sProductId(other.m_sProductId),
      m_sSerialNum(other.m_sSerialNum),
      m_sUID(other.m_sUID),
      m_ulNumBlocks(other.m_ulNumBlocks),
      m_iBlockSize(other.m_iBlockSize),
      m_iMode(other.m_iMode),
      m_bTrimSupported(other.m_bTrimSupported),
      m_sDiskScheduler(other.m_sDiskScheduler),
      m_ulDiskSpeed(other.m_ulDiskSpeed),
      m_bSSD(other.m_bSSD),
      m_iScsiVersion(other.m_iScsiVersion),
      m_bConfigured(other.m_bConfigured),
      m_eTransportType(other.m_eTransportType),
      m_CfgFile(other.m_sCfgDir, other.m_iMode),
      m_Log(nullptr),
      m_iDeviceId(other.m_iDeviceId) {
  pbba::detail::SetUpDiscoveryLog(m_Log, m_LogFile);
}

// Takes over the data and the store; the log this record set up when it was constructed stays as
// it is.
Disk& Disk::operator=(const Disk& other) {
  if (this == &other) return *this;
  m_sCfgDir = other.m_sCfgDir;
  m_sDevicePath = other.m_sDevicePath;
  m_sDumpDirName = other.m_sDumpDirName;
  m_sDeviceLocation = other.m_sDeviceLocation;
  m_sVendorId = other.m_sVendorId;
  m_sProductId = other.m_sProductId;
  m_sSerialNum = other.m_sSerialNum;
  m_sUID = other.m_sUID;
  m_ulNumBlocks = other.m_ulNumBlocks;
  m_iBlockSize = other.m_iBlockSize;
  m_iMode = other.m_iMode;
  m_bTrimSupported = other.m_bTrimSupported;
  m_sDiskScheduler = other.m_sDiskScheduler;
  m_ulDiskSpeed = other.m_ulDiskSpeed;
  m_bSSD = other.m_bSSD;
  m_iScsiVersion = other.m_iScsiVersion;
  m_bConfigured = other.m_bConfigured;
  m_eTransportType = other.m_eTransportType;
  m_CfgFile = other.m_CfgFile;
  m_iDeviceId = other.m_iDeviceId;
  return *this;
}

Disk::~Disk() = default;

// Returns -1 only when the command could not be sent, and then zeroes the capacity. A nonzero SCSI
// status counts as success here and leaves the fields unchanged.
int32_t Disk::ExtractDiskCapacityInfo() {
  unsigned char command[16] = {0};
  command[0] = 0x9E;   // SERVICE ACTION IN (16)
  command[1] = 0x10;   // READ CAPACITY (16)
  command[13] = 0x80;  // allocation length 128
  unsigned char response[kResponseLength] = {0};
  int status = 0;
  if (!SendCommand(m_sDevicePath, command, response, &status)) {
    m_ulNumBlocks = 0;
    m_iBlockSize = 0;
    return -1;
  }
  if (status != 0) return 0;
  // The result needs no check: the buffer is 128 bytes and the decoder asks for 12.
  pbba::detail::DecodeReadCapacity16(response, kResponseLength, &m_ulNumBlocks, &m_iBlockSize);
  return 0;
}

// Follows the same return rule as ExtractDiskCapacityInfo. The UID must be settled here before
// ExtractDevID hashes it.
int32_t Disk::ExtractUID() {
  unsigned char command[16] = {0};
  command[0] = 0x12;  // INQUIRY
  command[1] = 0x01;  // EVPD
  command[2] = 0x83;  // Device Identification
  command[4] = 0x80;  // allocation length 128
  unsigned char response[kResponseLength] = {0};
  int status = 0;
  if (!SendCommand(m_sDevicePath, command, response, &status)) {
    // One blank, not empty: stored snapshots and the comparison rely on it.
    m_sUID = " ";
    return -1;
  }
  if (status != 0) return 0;
  m_sUID = pbba::detail::DeviceIdentificationToUid(response, kResponseLength);
  return 0;
}

// The seed is fixed at 0, so the same UID gives the same id in every run. Disks with equal UID
// text, including the single blank of a failed INQUIRY, therefore get equal ids.
uint32_t Disk::ExtractDevID() {
  uint32_t id = 0;
  MurmurHash3_x86_32(m_sUID.data(), static_cast<int>(m_sUID.size()), 0, &id);
  m_iDeviceId = id;
  return m_iDeviceId;
}

// Creates the record's directory first, because the key files are written below it. After a failed
// key the later ones are skipped, so the directory may hold only the first part of the record.
int32_t Disk::DumpParams() {
  int error = 0;
  int ret = m_CfgFile.CreateDirectory(m_sDumpDirName, m_iMode, error);
  if (ret < 0) {
    m_Log.Error("Disk::DumpParams", "Failed to create directory [%s] error [%d]",
                m_sDumpDirName.c_str(), error);
    return ret;
  }
  pbba::detail::KeyFileSequence keys(m_CfgFile, m_Log, "Disk::DumpParams", m_sDumpDirName);
  keys.Write(DEVICE_PATH, m_sDevicePath);
  keys.Write(DEVICE_LOCATION, m_sDeviceLocation);
  keys.Write(VENDOR_ID, m_sVendorId);
  keys.Write(PRODUCT_ID, m_sProductId);
  keys.Write(SERIAL_NUM, m_sSerialNum);
  keys.Write(UID, m_sUID);
  keys.Write(DEVICE_ID, m_iDeviceId);
  keys.Write(NUM_BLOCKS, m_ulNumBlocks);
  keys.Write(BLOCK_SIZE, m_iBlockSize);
  keys.WriteFlag(CONFIGURED, m_bConfigured);
  keys.WriteFlag(TRIM_SUPPORTED, m_bTrimSupported);
  keys.Write(DISK_SCHEDULER, m_sDiskScheduler);
  keys.Write(DISK_SPEED, m_ulDiskSpeed);
  keys.WriteFlag(IS_SSD_DRIVE, m_bSSD);
  keys.Write(SCSI_VERSION, m_iScsiVersion);
  // Stored as text, which ExtractParams turns back with DecodeTransportType.
  keys.Write(SCSI_TRANSPORT, GetTransportTypeStr(m_eTransportType));
  if (keys.Result() < 0) return keys.Result();
  m_Log.DebugLvl("Disk::DumpParams", 0, "Dumped all the information about Disk device: [%s]",
                 m_sDevicePath.c_str());
  return 0;
}

// Reads straight into the fields, so when a key fails the ones before it have already been
// replaced. A caller should use the record only after a result of 0.
int32_t Disk::ExtractParams() {
  pbba::detail::KeyFileSequence keys(m_CfgFile, m_Log, "Disk::ExtractParams", m_sDumpDirName);
  std::string transport;
  keys.Read(DEVICE_PATH, m_sDevicePath);
  keys.Read(DEVICE_LOCATION, m_sDeviceLocation);
  keys.Read(VENDOR_ID, m_sVendorId);
  keys.Read(PRODUCT_ID, m_sProductId);
  keys.Read(SERIAL_NUM, m_sSerialNum);
  keys.Read(UID, m_sUID);
  keys.Read(DEVICE_ID, m_iDeviceId);
  keys.Read(NUM_BLOCKS, m_ulNumBlocks);
  keys.Read(BLOCK_SIZE, m_iBlockSize);
  keys.ReadFlag(CONFIGURED, m_bConfigured);
  keys.ReadFlag(TRIM_SUPPORTED, m_bTrimSupported);
  keys.Read(DISK_SCHEDULER, m_sDiskScheduler);
  keys.Read(DISK_SPEED, m_ulDiskSpeed);
  keys.ReadFlag(IS_SSD_DRIVE, m_bSSD);
  keys.Read(SCSI_VERSION, m_iScsiVersion);
  // Decoded only after a successful read; otherwise the empty text would overwrite the transport.
  if (keys.Read(SCSI_TRANSPORT, transport)) m_eTransportType = DecodeTransportType(transport);
  if (keys.Result() < 0) return keys.Result();
  m_Log.DebugLvl("Disk::ExtractParams", 0, "Extracted all the information about Disk device: [%s]",
                 m_sDevicePath.c_str());
  return 0;
}

// The directory is held twice, here and in the store, and both must change together: copies of the
// record build their store from m_sCfgDir.
int32_t Disk::SetNewCfgDir(const std::string& cfgDir, uint32_t mode) {
  m_sCfgDir = cfgDir;
  return m_CfgFile.SetNewCfgDir(cfgDir, mode);
}

// Internal disks pass whatever their vendor. Others need an exact match of both vendor and
// product, trailing blanks included, which is why the fields are kept untrimmed.
bool Disk::IsSupportedDisk() {
  if (m_eTransportType == SCSI_TRANSPORT_INTERNAL) return true;
  for (const DiskDetails& row : SupportedDiskTypes) {
    // A row with an empty vendor ends the table; rows placed after it are not looked at.
    if (row.m_sVendorId.empty()) break;
    if (m_sVendorId == row.m_sVendorId && m_sProductId == row.m_sProductId) return true;
  }
  return false;
}

namespace {

// SCSI devices pad their identification text with blanks; this removes the padding at the end and
// keeps blanks inside the text.
std::string WithoutTrailingWhiteSpace(std::string text) {
  while (!text.empty() && pbba::detail::IsWhiteSpace(text.back())) text.pop_back();
  return text;
}

}  // namespace

// Trims only the copy that is handed out; the record keeps the raw text for snapshots and for
// IsSupportedDisk.
pbba::DiscoveredDisk Disk::Describe() const {
  pbba::DiscoveredDisk d;
  d.devicePath = m_sDevicePath;
  d.name = m_sDumpDirName;
  d.vendor = WithoutTrailingWhiteSpace(m_sVendorId);
  d.product = WithoutTrailingWhiteSpace(m_sProductId);
  d.serial = WithoutTrailingWhiteSpace(m_sSerialNum);
  d.uid = pbba::detail::StoredStringForm(m_sUID);
  d.numBlocks = m_ulNumBlocks;
  d.blockSize = m_iBlockSize;
  d.deviceId = m_iDeviceId;
  d.transport = m_eTransportType;
  d.ssd = m_bSSD;
  return d;
}

std::string Disk::GetDiskName() { return m_sDevicePath; }
std::string Disk::GetDumpDir() { return m_sDumpDirName; }
std::string Disk::GetUID() { return m_sUID; }
bool Disk::IsSSDDisk() { return m_bSSD; }
