// SCSI host and disk enumeration, the process-wide discovery tables and the
// small helpers every discovery unit shares.
#include "pbba/discovery/ScsiEnumeration.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/UXScsi.h>

#include "discovery/DiscoveryDetail.h"
#include "platform/Posix.h"

// Finds which SCSI host numbers are Fibre Channel or SAS, then fills a process-wide table of disks
// whose transport is looked up by host number. EnumerateDisks drives this: it loads
// ScsiTransportMap first, asks UXScsi for the devices, stores one DiskBasicInfo per device path in
// DiskInfoMap and sets g_bDisksEnumerated, which turns later calls into no-ops. The other half
// serves discovery in general: name filters for snapshot directories, path and log text helpers,
// and DiscoveryScope, a per-thread stack that carries the platform and remembered disk traits
// through nested calls.
DiskBasicInfo::DiskBasicInfo() : m_eTransportType(SCSI_TRANSPORT_UNDEFINED) {}
DiskBasicInfo::DiskBasicInfo(const DiskBasicInfo& other) = default;
DiskBasicInfo& DiskBasicInfo::operator=(const DiskBasicInfo& other) = default;
DiskBasicInfo::~DiskBasicInfo() = default;

// Keyed by host number, the value ExtractHostId takes from a device location. Numbers are never
// negative here.
std::map<int32_t, ScsiTransportType> ScsiTransportMap;
std::map<std::string, DiskBasicInfo> DiskInfoMap;
// Set only after a device list was obtained, so a failed enumeration is tried again by the next
// call.
bool g_bDisksEnumerated = false;
DiskDetails SupportedDiskTypes[2] = {{"NETAPP", "INF-01-00"}, {"", ""}};

const std::string sReleaseFile = "/etc/issue";
const std::string sRHEL6UP7 = "Red Hat Enterprise Linux Server release 6.7";
const char* const FC_HOST = "/sys/class/fc_host";
const char* const SAS_HOST = "/sys/class/sas_host";

const char* const DEVICE_PATH = "device_path";
const char* const DEVICE_LOCATION = "device_location";
const char* const VENDOR_ID = "vendor_id";
const char* const PRODUCT_ID = "product_id";
const char* const SERIAL_NUM = "serial_num";
const char* const UID = "uid";
const char* const DEVICE_ID = "device_id";
const char* const NUM_BLOCKS = "num_blocks";
const char* const BLOCK_SIZE = "block_size";
const char* const CONFIGURED = "is_configured";
const char* const TRIM_SUPPORTED = "trim_supported";
const char* const DISK_SCHEDULER = "disk_scheduler";
const char* const DISK_SPEED = "disk_speed";
const char* const IS_SSD_DRIVE = "is_ssd_drive";
const char* const SCSI_VERSION = "scsi_version";
const char* const SCSI_TRANSPORT = "scsi_transport_type";
const char* const PATH_NAME = "path_name";
const char* const MAPPER_NAME = "dev_mapper_name";
const char* const PATH_SIZE = "size";
const char* const PATH_ID = "path_id";
// Also the name of a file at the top of a snapshot directory. PathDeviceSelect skips it by this
// name, or it would be read back as a volume.
const char* const BIOS_SERIAL_NUMBER = "bios_serial_num";

namespace {

// Leading decimal digits of text as a host number; values beyond the range
// saturate rather than overflow.
int32_t LeadingNumber(const char* text) {
  // Wider than the result, and tested after each digit, so it cannot overflow itself: "2147483648"
  // reaches 2147483648 and returns INT32_MAX.
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

uint32_t GetCurrentPlatform() {
  // A volume record made outside a discovery, and each of its copies, asks
  // again, so this reads the first line with plain system calls rather than
  // through a stream.
  const std::string path = pbba::SystemPath(sReleaseFile);
  pbba::detail::UniqueFd fd = pbba::detail::OpenRegularFile(path.c_str());
  if (!fd.valid()) return PLATFORM_UNKNOWN;
  std::string line;
  // A read error ends the line where it happened. A release line is short:
  // no more than kMaxReleaseLine bytes of one are read.
  constexpr size_t kMaxReleaseLine = 64 * 1024;
  // Chunks are joined before the search, so a release name split across two 512-byte reads is
  // still found. Returning false ends the reading.
  pbba::detail::ReadChunks(fd.get(), 512, [&line](const char* data, size_t size) {
    const char* end = static_cast<const char*>(memchr(data, '\n', size));
    if (end != nullptr) {
      line.append(data, static_cast<size_t>(end - data));
      return false;
    }
    line.append(data, size);
    return line.size() < kMaxReleaseLine;
  });
  if (line.empty()) return PLATFORM_UNKNOWN;
  return line.find(sRHEL6UP7) != std::string::npos ? PLATFORM_RHEL67 : PLATFORM_UNKNOWN;
}

// Records the first run of digits in each entry name as a host of this type, for example "host3"
// as host 3. Returns -1, with the table untouched, when the directory cannot be listed.
int32_t EnumerateSCSIHosts(const std::string& directory, ScsiTransportType type) {
  std::vector<std::string> names;
  if (!pbba::detail::ListDirectory(pbba::SystemPath(directory), nullptr, &names)) return -1;
  for (const std::string& name : names) {
    size_t digit = name.find_first_of("0123456789");
    // The listing is unfiltered, so "." and ".." arrive here too and are dropped for having no
    // digit.
    if (digit == std::string::npos) continue;
    ScsiTransportMap[LeadingNumber(name.c_str() + digit)] = type;
  }
  return 0;
}

int32_t EnumerateFCHosts() { return EnumerateSCSIHosts(FC_HOST, SCSI_TRANSPORT_FC); }

int32_t EnumerateSASHosts() { return EnumerateSCSIHosts(SAS_HOST, SCSI_TRANSPORT_SAS); }

// Succeeds even if neither directory exists: a machine without such hosts adds nothing to the
// table, and its disks then count as internal.
int32_t EnumerateScsiTransportTypes() {
  EnumerateFCHosts();
  EnumerateSASHosts();  // second, so a host in both directories counts as SAS
  return 0;
}

// "2:0:0:1" gives 2. Text without a digit gives -1, which matches no key of ScsiTransportMap.
int32_t ExtractHostId(const std::string& name) {
  size_t digit = name.find_first_of("0123456789");
  if (digit == std::string::npos) return -1;
  return LeadingNumber(name.c_str() + digit);
}

std::string GetTransportTypeStr(ScsiTransportType type) {
  switch (type) {
    case SCSI_TRANSPORT_INTERNAL:
      return "Internal";
    case SCSI_TRANSPORT_SAS:
      return "SAS";
    case SCSI_TRANSPORT_FC:
      return "FC";
    case SCSI_TRANSPORT_ISCSI:
      return "ISCSI";
    default:
      return "UNKNOWN";
  }
}

// Reverses GetTransportTypeStr for the named types; the match is case-sensitive.
// SCSI_TRANSPORT_UNDEFINED does not survive the round trip: it is written as "UNKNOWN" and read
// back as SCSI_TRANSPORT_UNKNOWN.
ScsiTransportType DecodeTransportType(const std::string& text) {
  if (text == "Internal") return SCSI_TRANSPORT_INTERNAL;
  if (text == "SAS") return SCSI_TRANSPORT_SAS;
  if (text == "FC") return SCSI_TRANSPORT_FC;
  if (text == "ISCSI") return SCSI_TRANSPORT_ISCSI;
  if (text == "UNKNOWN") return SCSI_TRANSPORT_UNKNOWN;
  return SCSI_TRANSPORT_UNDEFINED;
}

int32_t EnumerateDisks(std::string& error) {
  if (g_bDisksEnumerated) return 0;
  // Must come before the loop, which looks up the host of each disk in the table filled here.
  EnumerateScsiTransportTypes();
  std::list<UXScsi::Device> devices =
      UXScsi::getDeviceList(UXScsi::Device::DISK, true, true, false);
  if (devices.empty()) {
    error = "Failed to extract the device list";
    return -1;
  }
  for (const UXScsi::Device& device : devices) {
    DiskBasicInfo info;
    info.m_sDevicePath = device.getTarget().getNativePath();
    info.m_sDeviceLocation = device.getTarget().getName();
    info.m_sVendorId = device.getVendorId();
    info.m_sProductId = device.getProductId();
    info.m_sSerialNum = device.getSerialNumber();
    // A fixed text, not an identity: DiskIdentity::Identifies would reject it, as it accepts only
    // digits and a to f.
    info.m_sUID = "UUID";
    auto host = ScsiTransportMap.find(ExtractHostId(info.m_sDeviceLocation));
    info.m_eTransportType = host != ScsiTransportMap.end() ? host->second : SCSI_TRANSPORT_INTERNAL;
    DiskInfoMap[info.m_sDevicePath] = info;
  }
  g_bDisksEnumerated = true;
  return 0;
}

int DiskDeviceSelect(const struct dirent* entry) {
  const char* name = entry->d_name;
  return name[0] != '.' && strncmp(name, "sd", 2) == 0;
}

// Complements DiskDeviceSelect: a visible entry that is neither "sd..." nor the BIOS serial file
// counts as a volume. Another kind of file added at the top of a snapshot needs an exclusion here.
int PathDeviceSelect(const struct dirent* entry) {
  const char* name = entry->d_name;
  return name[0] != '.' && strncmp(name, "sd", 2) != 0 && strcmp(name, BIOS_SERIAL_NUMBER) != 0;
}

// Takes off one newline at most: "a\n\n" becomes "a\n".
void RemoveNewLine(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

namespace pbba::detail {

void SetUpDiscoveryLog(EvDebug& log, EvDebugFileInstance& instance) {
  log.initialize(&instance, EvDebug::getLogId(sLogFileName), 0, false, "");
  log.setLogFileSize(10);
  log.setMaxVersion(10);
}

// "/dev/mapper/mpatha/" gives "mpatha", a bare name is returned as it is, and "/" stays "/"
// instead of becoming empty.
std::string LastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos || trimmed == "/") return trimmed;
  return trimmed.substr(slash + 1);
}

// Empties names first, so a caller may reuse one vector for several listings. A null filter keeps
// every entry, "." and ".." included.
bool ListDirectory(const std::string& directory, int (*filter)(const struct dirent*),
                   std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    if (filter == nullptr || filter(entry)) names->push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());  // byte-wise, whatever the locale
  return true;
}

std::string ForLog(const char* line) {
  std::string text = line != nullptr ? line : "";
  RemoveNewLine(text);
  return text;
}

namespace {
// One stack per thread: a scope opened on one thread is not seen by another.
thread_local DiscoveryScope* t_pCurrentScope = nullptr;
}  // namespace

// m_pOuter takes the previous scope before the body replaces it. Scopes must end in reverse order
// on the thread that opened them, or the destructor restores the wrong one.
DiscoveryScope::DiscoveryScope(uint32_t platform)
    : m_iPlatform(platform), m_pOuter(t_pCurrentScope) {
  t_pCurrentScope = this;
}

DiscoveryScope::~DiscoveryScope() { t_pCurrentScope = m_pOuter; }

DiscoveryScope* DiscoveryScope::Current() { return t_pCurrentScope; }

// "3600a0" identifies a disk; an empty uid, or one with a capital or a blank, does not.
bool DiskIdentity::Identifies() const {
  if (uid.empty()) return false;
  for (char c : uid) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The path alone is not enough, since a device name can pass to another disk: uid, block count and
// block size must agree as well. The pointer leads into m_Probes, so it must not outlive the
// scope.
const BlockDevTraits* DiscoveryScope::FindTraits(const DiskIdentity& identity) const {
  if (!identity.Identifies()) return nullptr;
  auto found = m_Probes.find(identity.devicePath);
  if (found == m_Probes.end()) return nullptr;
  const DiskIdentity& known = found->second.identity;
  if (known.uid != identity.uid || known.numBlocks != identity.numBlocks ||
      known.blockSize != identity.blockSize) {
    return nullptr;
  }
  return &found->second.traits;
}

void DiscoveryScope::RememberTraits(DiskIdentity identity, const BlockDevTraits& traits) {
  if (!identity.Identifies()) return;
  // Looked up before the move below, which may leave identity.devicePath empty. An earlier probe
  // of the same path is overwritten.
  Probe& probe = m_Probes[identity.devicePath];
  probe.identity = std::move(identity);
  probe.traits = traits;
}

// Inside a scope the platform chosen at its start is used, which spares reading the release file
// for each record.
uint32_t DiscoveryPlatform() {
  const DiscoveryScope* scope = DiscoveryScope::Current();
  return scope != nullptr ? scope->Platform() : GetCurrentPlatform();
}

void ResetDiscoveryTablesForTesting() {
  DiskInfoMap.clear();
  ScsiTransportMap.clear();
  // Has to be cleared along with the maps; otherwise EnumerateDisks would report success over an
  // empty table.
  g_bDisksEnumerated = false;
}

}  // namespace pbba::detail
