// The SCSI device library: seam and Linux backend (sysfs + SG_IO through
// libsgutils2's pass-through API).
#include "pbba/platform/UXScsi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include <scsi/sg_lib.h>
#include <scsi/sg_pt.h>

#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/ZnException.h>

#include "platform/Posix.h"
#include "platform/Seam.h"
#include "platform/UXScsiDetail.h"

namespace {

using pbba::detail::CopyOut;
using pbba::detail::CopySense;
using pbba::detail::DescribeCdb;
using pbba::detail::InquiryAllocationLength;
using pbba::detail::IsVpdInquiry;

// Being noreturn, it can end a switch case in Send without a break or return. The caller passes
// its own __LINE__, so the exception names the place that failed and not this helper.
[[noreturn]] void ThrowScsi(const char* function, const std::string& message, int line) {
  throw ZnScsiException(function, message, __FILE__, line, -1);
}

// Removes one final line feed (sysfs text attributes end in one).
std::string StripLineEnd(const std::string& text) {
  if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
  return text;
}

// The most a sysfs attribute holds: a binary VPD page (a 4-byte header and
// up to 65535 bytes); text attributes hold at most a page.
constexpr size_t kMaxAttributeBytes = 4 + 65535;

// Whole contents of a (sysfs) file; false when it cannot be read, is not a
// regular file or holds more than an attribute can.
bool ReadTextFile(const std::string& path, std::string* text) {
  pbba::detail::UniqueFd fd = pbba::detail::OpenRegularFile(path.c_str());
  if (!fd.valid()) return false;
  // Read into a local string and swapped in at the end, so *text keeps its old value when the call
  // fails.
  std::string content;
  if (pbba::detail::ReadAllBounded(fd.get(), kMaxAttributeBytes, &content) != 0) return false;
  text->swap(content);
  return true;
}

// Binary pages can go through ReadTextFile because std::string carries NUL bytes unchanged and
// nothing is stripped there.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data) {
  std::string text;
  if (!ReadTextFile(path, &text)) return false;
  data->assign(text.begin(), text.end());
  return true;
}

// "/dev/sdb" gives "sdb". A name without a slash is returned whole, and a path that ends in a
// slash gives an empty name.
std::string KernelName(const std::string& nativePath) {
  size_t slash = nativePath.find_last_of('/');
  return slash == std::string::npos ? nativePath : nativePath.substr(slash + 1);
}

// Holds no state of its own. ListDevices works from sysfs attributes and falls back to Send for a
// serial number that sysfs does not provide; Send issues a single command.
class LinuxScsiBackend : public pbba::ScsiBackend {
 public:
  std::list<UXScsi::Device> ListDevices(UXScsi::Device::DEVICE_TYPE type, bool trimIdentifiers,
                                        bool readSerialNumbers, bool onlyRunning) override;
  int Send(const UXScsiTarget& target, const unsigned char* command, int commandLength,
           unsigned char* buffer, int bufferLength, bool dataOut, bool useCachedVpd,
           unsigned char* sense, int senseLength, int timeoutSeconds) override;
};

// An unreadable attribute and an empty one look the same to the caller: both give an empty string.
std::string ReadAttribute(const std::string& dir, const char* name) {
  std::string text;
  if (!ReadTextFile(dir + "/" + name, &text)) return std::string();
  return StripLineEnd(text);
}

// Kernel name of the block device under a SCSI device directory ("sdb"):
// the entry of its block/ directory, or on kernels with the deprecated sysfs
// layout its "block:sdb" link.
std::string BlockNodeName(const std::string& deviceDir) {
  std::string found;
  if (DIR* dir = opendir((deviceDir + "/block").c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // readdir promises no order, so the smallest name is kept to make the result repeatable.
      if (found.empty() || strcmp(entry->d_name, found.c_str()) < 0) found = entry->d_name;
    }
    closedir(dir);
    if (!found.empty()) return found;
  }
  if (DIR* dir = opendir(deviceDir.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (strncmp(entry->d_name, "block:", 6) != 0 || entry->d_name[6] == '\0') continue;
      // Skips the six characters of "block:", so "block:sdb" gives "sdb". The name points into the
      // directory entry and is copied into found before the next readdir.
      const char* name = entry->d_name + 6;
      if (found.empty() || strcmp(name, found.c_str()) < 0) found = name;
    }
    closedir(dir);
  }
  return found;
}

std::list<UXScsi::Device> LinuxScsiBackend::ListDevices(UXScsi::Device::DEVICE_TYPE type,
                                                        bool trimIdentifiers,
                                                        bool readSerialNumbers, bool onlyRunning) {
  std::list<UXScsi::Device> devices;
  const std::string root = pbba::SystemPath("/sys/bus/scsi/devices");
  DIR* dir = opendir(root.c_str());
  // A system without this directory has no SCSI devices to list, which is an empty result and not
  // an error.
  if (dir == nullptr) return devices;
  std::vector<std::string> addresses;
  while (struct dirent* entry = readdir(dir)) {
    uint64_t numbers[4];
    // The directory also holds entries such as "host0" and "target0:0:0"; only names of four
    // numbers are devices.
    if (pbba::detail::ParseScsiAddress(entry->d_name, numbers)) addresses.push_back(entry->d_name);
  }
  closedir(dir);
  // Numeric order puts "0:0:2:0" before "0:0:10:0", which a plain text sort would reverse.
  std::sort(addresses.begin(), addresses.end(), pbba::detail::ScsiAddressLess);

  // trimIdentifiers governs vendor, model, revision and serial number; state and wwid are trimmed
  // regardless.
  auto field = [trimIdentifiers](const std::string& text) {
    return trimIdentifiers ? pbba::detail::TrimField(text) : text;
  };
  for (const std::string& address : addresses) {
    const std::string deviceDir = root + "/" + address;
    std::string typeText = ReadAttribute(deviceDir, "type");
    // The empty text is tested first because strtoul would turn it into 0, which is a device type
    // of its own.
    if (typeText.empty() || strtoul(typeText.c_str(), nullptr, 10) != type) continue;
    if (onlyRunning && pbba::detail::TrimField(ReadAttribute(deviceDir, "state")) != "running") {
      continue;
    }
    std::string kernelName = BlockNodeName(deviceDir);
    if (kernelName.empty()) continue;  // no block node: nothing the library can use
    UXScsiTarget target(address, "/dev/" + kernelName);

    std::string serial;
    if (readSerialNumbers) {
      std::vector<uint8_t> page;
      // Prefers the kernel's copy of the page, which needs no command to the device. Anything
      // shorter than the 4-byte page header counts as missing.
      if (ReadWholeFile(deviceDir + "/vpd_pg80", &page) && page.size() >= 4) {
        serial = pbba::detail::SerialFromVpd80(page);
      } else {
        // INQUIRY with the vital product data bit set, for page 0x80. The allocation length 0x00ff
        // is 255, the size of data, and the two must change together.
        unsigned char cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xff, 0x00};
        unsigned char data[255] = {0};
        try {
          // The cached copy is declined because sysfs was tried just above. A nonzero status
          // leaves the serial number empty.
          if (Send(target, cdb, 6, data, sizeof(data), false, false, nullptr, 0,
                   pbba::GetScsiTimeout()) == 0) {
            // The whole buffer can be passed on, as SerialFromVpd80 cuts the text at the length
            // given in the page header.
            serial = pbba::detail::SerialFromVpd80(std::vector<uint8_t>(data, data + sizeof(data)));
          }
        } catch (const ZnException&) {
          // A disk without a unit serial number page is listed without one.
        }
      }
    }
    devices.emplace_back(target, field(ReadAttribute(deviceDir, "vendor")),
                         field(ReadAttribute(deviceDir, "model")),
                         field(ReadAttribute(deviceDir, "rev")), field(serial),
                         pbba::detail::TrimField(ReadAttribute(deviceDir, "wwid")));
  }
  return devices;
}

// Lets unique_ptr free the pass-through object on each way out of Send, including the throws.
struct PtObjectDeleter {
  void operator()(sg_pt_base* object) const { destruct_scsi_pt_obj(object); }
};

// Closes with the counterpart of scsi_pt_open_device. A failed open leaves a negative error code
// in fd, which the destructor skips. Copying is deleted because two copies would close the same
// descriptor twice.
struct DeviceFd {
  int fd = -1;
  DeviceFd() = default;
  ~DeviceFd() {
    if (fd >= 0) scsi_pt_close_device(fd);
  }
  DeviceFd(const DeviceFd&) = delete;
  DeviceFd& operator=(const DeviceFd&) = delete;
};

int LinuxScsiBackend::Send(const UXScsiTarget& target, const unsigned char* command,
                           int commandLength, unsigned char* buffer, int bufferLength, bool dataOut,
                           bool useCachedVpd, unsigned char* sense, int senseLength,
                           int timeoutSeconds) {
  const char* fn = "UXScsi::send";
  const std::string path = target.getNativePath();
  if (command == nullptr || commandLength <= 0 || commandLength > 16 || bufferLength < 0) {
    ThrowScsi(fn, "Invalid SCSI command for device [" + path + "]", __LINE__);
  }

  uint8_t page = 0;
  if (!dataOut && useCachedVpd && IsVpdInquiry(command, commandLength, &page) &&
      (page == 0x80 || page == 0x83)) {
    // The kernel keeps a copy of these two pages; reading it costs no I/O to
    // the device and cannot hang on a failing fabric.
    char attribute[16];
    snprintf(attribute, sizeof(attribute), "vpd_pg%02x", page);
    std::vector<uint8_t> cached;
    std::string file = pbba::SystemPath("/sys/block/" + KernelName(path) + "/device/" + attribute);
    if (ReadWholeFile(file, &cached) && cached.size() >= 4 && cached[1] == page) {
      CopyOut(cached, buffer, bufferLength, InquiryAllocationLength(command, commandLength));
      return 0;
    }
  }

  int cdbLength = commandLength;
  int implied = pbba::detail::CdbSizeForOpcode(command[0]);
  if (implied > 0 && implied < cdbLength) cdbLength = implied;

  DeviceFd device;
  // Close-on-exec: a command another thread starts meanwhile must not keep
  // the device open.
  device.fd =
      scsi_pt_open_flags(path.c_str(), O_NONBLOCK | O_CLOEXEC | (dataOut ? O_RDWR : O_RDONLY), 0);
  if (device.fd < 0) {
    ThrowScsi(fn,
              "Failed to open SCSI device [" + path + "]: " + pbba::detail::ErrnoText(-device.fd),
              __LINE__);
  }
  std::unique_ptr<sg_pt_base, PtObjectDeleter> object(construct_scsi_pt_obj());
  if (!object) ThrowScsi(fn, "Out of memory for a SCSI command to [" + path + "]", __LINE__);

  uint8_t senseData[64] = {0};
  set_scsi_pt_cdb(object.get(), command, cdbLength);
  set_scsi_pt_sense(object.get(), senseData, sizeof(senseData));
  if (bufferLength > 0 && buffer != nullptr) {
    if (dataOut) {
      set_scsi_pt_data_out(object.get(), buffer, bufferLength);
    } else {
      set_scsi_pt_data_in(object.get(), buffer, bufferLength);
    }
  }
  const std::string what =
      "SCSI command " + DescribeCdb(command, commandLength) + " to [" + path + "]";
  int rc = do_scsi_pt(object.get(), device.fd, timeoutSeconds, 0);
  if (rc < 0) ThrowScsi(fn, what + " failed: " + pbba::detail::ErrnoText(-rc), __LINE__);
  if (rc == SCSI_PT_DO_TIMEOUT) {
    ThrowScsi(fn, what + " timed out after " + std::to_string(timeoutSeconds) + " s", __LINE__);
  }
  if (rc != 0)
    ThrowScsi(fn, what + " could not be sent (code " + std::to_string(rc) + ")", __LINE__);

  char text[512];
  switch (get_scsi_pt_result_category(object.get())) {
    case SCSI_PT_RESULT_GOOD:
      return 0;
    case SCSI_PT_RESULT_STATUS:
      return get_scsi_pt_status_response(object.get());
    case SCSI_PT_RESULT_SENSE: {
      int length = get_scsi_pt_sense_len(object.get());
      length = std::max(0, std::min(length, static_cast<int>(sizeof(senseData))));
      CopySense(std::vector<uint8_t>(senseData, senseData + length), sense, senseLength);
      struct sg_scsi_sense_hdr header;
      if (sg_scsi_normalize_sense(senseData, length, &header) &&
          (header.sense_key == SPC_SK_NO_SENSE || header.sense_key == SPC_SK_RECOVERED_ERROR)) {
        return 0;  // completed; the device only reports that it recovered
      }
      ThrowScsi(fn, what + " failed: " + pbba::detail::DescribeScsiSense(senseData, length),
                __LINE__);
    }
    case SCSI_PT_RESULT_TRANSPORT_ERR:
      get_scsi_pt_transport_err_str(object.get(), sizeof(text), text);
      ThrowScsi(fn, what + " failed: transport error: " + pbba::detail::TrimField(text), __LINE__);
    case SCSI_PT_RESULT_OS_ERR:
    default:
      get_scsi_pt_os_err_str(object.get(), sizeof(text), text);
      ThrowScsi(fn, what + " failed: " + pbba::detail::TrimField(text), __LINE__);
  }
}

pbba::detail::SeamSlot<pbba::ScsiBackend> g_scsiBackend;
std::atomic<int> g_scsiTimeout{0};  // 0: not yet resolved

}  // namespace

UXScsiTarget::UXScsiTarget() = default;

UXScsiTarget::UXScsiTarget(const std::string& name, const std::string& nativePath)
    : m_sName(name), m_sNativePath(nativePath) {}

// A null path is taken as empty. The name stays empty when resolving is not wanted, the link
// cannot be read or its target is not a SCSI address.
UXScsiTarget::UXScsiTarget(const char* path, bool resolveName)
    : m_sNativePath(path != nullptr ? path : "") {
  if (!resolveName) return;
  std::string link = pbba::SystemPath("/sys/block/" + KernelName(m_sNativePath) + "/device");
  char resolved[4096];
  // readlink does not terminate its result, so one byte is held back for the NUL added below.
  ssize_t n = readlink(link.c_str(), resolved, sizeof(resolved) - 1);
  if (n <= 0) return;
  resolved[n] = '\0';
  // The last component of the link target is the address: a target ending in "/0:0:1:0" gives
  // "0:0:1:0".
  std::string name = KernelName(resolved);
  uint64_t numbers[4];
  if (pbba::detail::ParseScsiAddress(name, numbers)) m_sName = name;
}

std::string UXScsiTarget::getNativePath() const { return m_sNativePath; }
std::string UXScsiTarget::getName() const { return m_sName; }

UXScsi::Device::Device() = default;

UXScsi::Device::Device(const UXScsiTarget& target, const std::string& vendorId,
                       const std::string& productId, const std::string& revision,
                       const std::string& serialNumber, const std::string& wwid)
    : m_Target(target),
      m_sVendorId(vendorId),
      m_sProductId(productId),
      m_sRevision(revision),
      m_sSerialNumber(serialNumber),
      m_sWwid(wwid) {}

std::list<UXScsi::Device> UXScsi::getDeviceList(Device::DEVICE_TYPE type, bool trimIdentifiers,
                                                bool readSerialNumbers, bool onlyRunning) {
  return pbba::GetScsiBackend()->ListDevices(type, trimIdentifiers, readSerialNumbers, onlyRunning);
}

int UXScsi::send(UXScsiTarget& target, const unsigned char* command, int commandLength,
                 unsigned char* buffer, int bufferLength, bool dataOut, bool useCachedVpd,
                 unsigned char* sense, int senseLength, int timeoutSeconds) {
  // Zero or a negative timeout selects the process-wide one, so the backend is handed a positive
  // number of seconds.
  int timeout = timeoutSeconds > 0 ? timeoutSeconds : pbba::GetScsiTimeout();
  return pbba::GetScsiBackend()->Send(target, command, commandLength, buffer, bufferLength, dataOut,
                                      useCachedVpd, sense, senseLength, timeout);
}

namespace pbba {

ScsiBackend* DefaultScsiBackend() {
  static LinuxScsiBackend backend;
  return &backend;
}

ScsiBackend* GetScsiBackend() { return g_scsiBackend.Get(DefaultScsiBackend()); }

// Passing null brings the default backend back. The result is never null, so a replacement can
// forward calls to it.
ScsiBackend* SetScsiBackend(ScsiBackend* backend) {
  return g_scsiBackend.Set(backend, DefaultScsiBackend());
}

int GetScsiTimeout() {
  int timeout = g_scsiTimeout.load(std::memory_order_relaxed);
  if (timeout > 0) return timeout;
  int resolved = 5;
  if (const char* text = getenv("PBBA_SCSI_TIMEOUT")) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 1 && value <= 600) {
      resolved = static_cast<int>(value);
    }
  }
  // A timeout set meanwhile by another thread wins.
  if (g_scsiTimeout.compare_exchange_strong(timeout, resolved, std::memory_order_relaxed)) {
    return resolved;
  }
  return timeout;
}

int SetScsiTimeout(int seconds) {
  int previous = GetScsiTimeout();
  if (seconds >= 1) previous = g_scsiTimeout.exchange(seconds, std::memory_order_relaxed);
  return previous;
}

}  // namespace pbba
