// The SCSI device library: seam, Linux backend (sysfs + SG_IO through
// libsgutils2's pass-through API) and the scripted backend.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZnException.h>
#include <scsi/sg_lib.h>
#include <scsi/sg_pt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/Posix.h"
#include "platform/Seam.h"
#include "platform/UXScsiDetail.h"

namespace pbba::detail {

bool ParseScsiAddress(const std::string& text, uint64_t out[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (value > (UINT64_MAX - 9) / 10) return false;
      value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
      ++pos;
    }
    out[i] = value;
    if (i < 3) {
      if (pos >= text.size() || text[pos] != ':') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

bool ScsiAddressLess(const std::string& a, const std::string& b) {
  uint64_t x[4], y[4];
  if (ParseScsiAddress(a, x) && ParseScsiAddress(b, y)) {
    return std::lexicographical_compare(x, x + 4, y, y + 4);
  }
  return a < b;
}

std::string TrimField(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::string out = text;
  while (!out.empty() && (out.back() == '\0' || strchr(blanks, out.back()) != nullptr)) {
    out.pop_back();
  }
  size_t start = 0;
  while (start < out.size() && (out[start] == '\0' || strchr(blanks, out[start]) != nullptr)) {
    ++start;
  }
  return out.substr(start);
}

std::string StripLineEnd(const std::string& text) {
  if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
  return text;
}

std::string SerialFromVpd80(const std::vector<uint8_t>& page) {
  if (page.size() < 4) return std::string();
  size_t length = (static_cast<size_t>(page[2]) << 8) | page[3];
  size_t end = std::min(page.size(), 4 + length);
  return std::string(page.begin() + 4, page.begin() + static_cast<std::ptrdiff_t>(end));
}

int CdbSizeForOpcode(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0:
      return 6;
    case 1:
    case 2:
      return 10;
    case 4:
      return 16;
    case 5:
      return 12;
    default:
      return 0;
  }
}

std::string DescribeScsiSense(const uint8_t* sense, int length) {
  struct sg_scsi_sense_hdr header;
  if (sense == nullptr || length <= 0 || !sg_scsi_normalize_sense(sense, length, &header)) {
    std::string hex;
    char byte[4];
    for (int i = 0; sense != nullptr && i < length && i < 32; ++i) {
      snprintf(byte, sizeof(byte), i ? " %02x" : "%02x", sense[i]);
      hex += byte;
    }
    return "sense data not decodable [" + hex + "]";
  }
  char key[128];
  char additional[256];
  sg_get_sense_key_str(header.sense_key, sizeof(key), key);
  sg_get_asc_ascq_str(header.asc, header.ascq, sizeof(additional), additional);
  char text[512];
  snprintf(text, sizeof(text), "sense key: %s, %s (asc 0x%02x, ascq 0x%02x)", key, additional,
           header.asc, header.ascq);
  return text;
}

std::vector<uint8_t> MakeFixedSense(uint8_t senseKey, uint8_t asc, uint8_t ascq) {
  std::vector<uint8_t> sense(18, 0);
  sense[0] = 0x70;
  sense[2] = senseKey & 0x0f;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

bool ReadTextFile(const std::string& path, std::string* text) {
  UniqueFd fd = OpenFd(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.valid()) return false;
  std::string content;
  if (ReadAll(fd.get(), &content) != 0) return false;
  text->swap(content);
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* data) {
  std::string text;
  if (!ReadTextFile(path, &text)) return false;
  data->assign(text.begin(), text.end());
  return true;
}

std::string DescribeCdb(const unsigned char* cdb, int length) {
  if (cdb == nullptr || length <= 0) return "(no command)";
  char text[64];
  if (cdb[0] == 0x12 && length >= 3 && (cdb[1] & 0x01)) {
    snprintf(text, sizeof(text), "0x12 (INQUIRY VPD 0x%02x)", cdb[2]);
  } else if (cdb[0] == 0x12) {
    snprintf(text, sizeof(text), "0x12 (INQUIRY)");
  } else if (cdb[0] == 0x9e && length >= 2 && (cdb[1] & 0x1f) == 0x10) {
    snprintf(text, sizeof(text), "0x9e (READ CAPACITY(16))");
  } else {
    snprintf(text, sizeof(text), "0x%02x", cdb[0]);
  }
  return text;
}

}  // namespace pbba::detail

namespace {

using pbba::detail::DescribeCdb;

[[noreturn]] void ThrowScsi(const char* function, const std::string& message, int line) {
  throw ZnScsiException(function, message, __FILE__, line, -1);
}

// Allocation length of an INQUIRY command block.
int InquiryAllocationLength(const unsigned char* cdb, int length) {
  if (length < 5) return 0;
  return (cdb[3] << 8) | cdb[4];
}

bool IsVpdInquiry(const unsigned char* cdb, int length, uint8_t* page) {
  if (cdb == nullptr || length < 6 || cdb[0] != 0x12 || (cdb[1] & 0x01) == 0) return false;
  *page = cdb[2];
  return true;
}

std::string KernelName(const std::string& nativePath) {
  size_t slash = nativePath.find_last_of('/');
  return slash == std::string::npos ? nativePath : nativePath.substr(slash + 1);
}

// Copies at most `limit` bytes of data into buffer; returns what was copied.
int CopyOut(const std::vector<uint8_t>& data, unsigned char* buffer, int bufferLength, int limit) {
  int n = static_cast<int>(data.size());
  n = std::min(n, bufferLength);
  n = std::min(n, limit);
  if (n > 0 && buffer != nullptr) memcpy(buffer, data.data(), static_cast<size_t>(n));
  return n;
}

void CopySense(const std::vector<uint8_t>& from, unsigned char* sense, int senseLength) {
  if (sense == nullptr || senseLength <= 0) return;
  int n = std::min(static_cast<int>(from.size()), senseLength);
  memcpy(sense, from.data(), static_cast<size_t>(n));
}

class LinuxScsiBackend : public pbba::ScsiBackend {
 public:
  std::list<UXScsi::Device> ListDevices(UXScsi::Device::DEVICE_TYPE type, bool trimIdentifiers,
                                        bool readSerialNumbers, bool onlyRunning) override;
  int Send(const UXScsiTarget& target, const unsigned char* command, int commandLength,
           unsigned char* buffer, int bufferLength, bool dataOut, bool useCachedVpd,
           unsigned char* sense, int senseLength, int timeoutSeconds) override;
};

std::string ReadAttribute(const std::string& dir, const char* name) {
  std::string text;
  if (!pbba::detail::ReadTextFile(dir + "/" + name, &text)) return std::string();
  return pbba::detail::StripLineEnd(text);
}

// Kernel name of the block device under a SCSI device directory ("sdb"):
// the entry of its block/ directory, or on kernels with the deprecated sysfs
// layout its "block:sdb" link.
std::string BlockNodeName(const std::string& deviceDir) {
  std::string found;
  if (DIR* dir = opendir((deviceDir + "/block").c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      if (found.empty() || strcmp(entry->d_name, found.c_str()) < 0) found = entry->d_name;
    }
    closedir(dir);
    if (!found.empty()) return found;
  }
  if (DIR* dir = opendir(deviceDir.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (strncmp(entry->d_name, "block:", 6) != 0 || entry->d_name[6] == '\0') continue;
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
  if (dir == nullptr) return devices;
  std::vector<std::string> addresses;
  while (struct dirent* entry = readdir(dir)) {
    uint64_t numbers[4];
    if (pbba::detail::ParseScsiAddress(entry->d_name, numbers)) addresses.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(addresses.begin(), addresses.end(), pbba::detail::ScsiAddressLess);

  auto field = [trimIdentifiers](const std::string& text) {
    return trimIdentifiers ? pbba::detail::TrimField(text) : text;
  };
  for (const std::string& address : addresses) {
    const std::string deviceDir = root + "/" + address;
    std::string typeText = ReadAttribute(deviceDir, "type");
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
      if (pbba::detail::ReadWholeFile(deviceDir + "/vpd_pg80", &page) && page.size() >= 4) {
        serial = pbba::detail::SerialFromVpd80(page);
      } else {
        unsigned char cdb[6] = {0x12, 0x01, 0x80, 0x00, 0xff, 0x00};
        unsigned char data[255] = {0};
        try {
          if (Send(target, cdb, 6, data, sizeof(data), false, false, nullptr, 0,
                   pbba::GetScsiTimeout()) == 0) {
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

struct PtObjectDeleter {
  void operator()(sg_pt_base* object) const { destruct_scsi_pt_obj(object); }
};

struct DeviceFd {
  int fd = -1;
  ~DeviceFd() {
    if (fd >= 0) scsi_pt_close_device(fd);
  }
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
    if (pbba::detail::ReadWholeFile(file, &cached) && cached.size() >= 4 && cached[1] == page) {
      CopyOut(cached, buffer, bufferLength, InquiryAllocationLength(command, commandLength));
      return 0;
    }
  }

  int cdbLength = commandLength;
  int implied = pbba::detail::CdbSizeForOpcode(command[0]);
  if (implied > 0 && implied < cdbLength) cdbLength = implied;

  DeviceFd device;
  device.fd = scsi_pt_open_device(path.c_str(), !dataOut, 0);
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
int g_scsiTimeout = 0;  // 0: not yet resolved

}  // namespace

UXScsiTarget::UXScsiTarget() = default;

UXScsiTarget::UXScsiTarget(const std::string& name, const std::string& nativePath)
    : m_sName(name), m_sNativePath(nativePath) {}

UXScsiTarget::UXScsiTarget(const char* path, bool resolveName)
    : m_sNativePath(path != nullptr ? path : "") {
  if (!resolveName) return;
  std::string link = pbba::SystemPath("/sys/block/" + KernelName(m_sNativePath) + "/device");
  char resolved[4096];
  ssize_t n = readlink(link.c_str(), resolved, sizeof(resolved) - 1);
  if (n <= 0) return;
  resolved[n] = '\0';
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
  int timeout = timeoutSeconds > 0 ? timeoutSeconds : pbba::GetScsiTimeout();
  return pbba::GetScsiBackend()->Send(target, command, commandLength, buffer, bufferLength, dataOut,
                                      useCachedVpd, sense, senseLength, timeout);
}

namespace pbba {

ScsiBackend::~ScsiBackend() = default;

ScsiBackend* DefaultScsiBackend() {
  static LinuxScsiBackend backend;
  return &backend;
}

ScsiBackend* GetScsiBackend() { return g_scsiBackend.Get(DefaultScsiBackend()); }

ScsiBackend* SetScsiBackend(ScsiBackend* backend) {
  return g_scsiBackend.Set(backend, DefaultScsiBackend());
}

int GetScsiTimeout() {
  if (g_scsiTimeout <= 0) {
    g_scsiTimeout = 5;
    if (const char* text = getenv("PBBA_SCSI_TIMEOUT")) {
      char* end = nullptr;
      long value = strtol(text, &end, 10);
      if (end != text && *end == '\0' && value >= 1 && value <= 600) {
        g_scsiTimeout = static_cast<int>(value);
      }
    }
  }
  return g_scsiTimeout;
}

int SetScsiTimeout(int seconds) {
  int previous = GetScsiTimeout();
  if (seconds >= 1) g_scsiTimeout = seconds;
  return previous;
}

// ---------------------------------------------------------------- scripted

ScriptedScsiBackend::ScriptedScsiBackend() : m_ulListCalls(0), m_ulCommands(0) {}
ScriptedScsiBackend::~ScriptedScsiBackend() = default;

void ScriptedScsiBackend::AddDevice(const ScriptedScsiDevice& device) {
  auto found = m_Index.find(device.path);
  if (found != m_Index.end()) {
    m_Devices[found->second] = device;
    return;
  }
  m_Index[device.path] = m_Devices.size();
  m_Devices.push_back(device);
}

void ScriptedScsiBackend::RemoveDevice(const std::string& path) {
  m_Devices.erase(std::remove_if(m_Devices.begin(), m_Devices.end(),
                                 [&](const ScriptedScsiDevice& d) { return d.path == path; }),
                  m_Devices.end());
  m_Index.clear();
  for (size_t i = 0; i < m_Devices.size(); ++i) m_Index[m_Devices[i].path] = i;
}

void ScriptedScsiBackend::Clear() {
  m_Devices.clear();
  m_Index.clear();
}

ScriptedScsiDevice* ScriptedScsiBackend::FindDevice(const std::string& path) {
  auto found = m_Index.find(path);
  return found != m_Index.end() ? &m_Devices[found->second] : nullptr;
}

std::list<UXScsi::Device> ScriptedScsiBackend::ListDevices(UXScsi::Device::DEVICE_TYPE type,
                                                           bool trimIdentifiers,
                                                           bool readSerialNumbers,
                                                           bool /*onlyRunning*/) {
  ++m_ulListCalls;
  // Addresses are parsed once, not on every comparison; the order is that
  // of detail::ScsiAddressLess.
  struct Selected {
    const ScriptedScsiDevice* device;
    bool parsed;
    uint64_t key[4];
  };
  std::vector<Selected> selected;
  for (const ScriptedScsiDevice& device : m_Devices) {
    if (device.type != type) continue;
    Selected entry{&device, false, {0, 0, 0, 0}};
    entry.parsed = detail::ParseScsiAddress(device.address, entry.key);
    selected.push_back(entry);
  }
  std::stable_sort(selected.begin(), selected.end(), [](const Selected& a, const Selected& b) {
    if (a.parsed && b.parsed)
      return std::lexicographical_compare(a.key, a.key + 4, b.key, b.key + 4);
    return a.device->address < b.device->address;
  });
  auto field = [trimIdentifiers](const std::string& text) {
    return trimIdentifiers ? detail::TrimField(text) : text;
  };
  std::list<UXScsi::Device> devices;
  for (const Selected& entry : selected) {
    const ScriptedScsiDevice* device = entry.device;
    devices.emplace_back(UXScsiTarget(device->address, device->path), field(device->vendor),
                         field(device->product), field(device->revision),
                         readSerialNumbers ? field(device->serial) : std::string(), "");
  }
  return devices;
}

namespace {

std::string Padded(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

std::vector<uint8_t> StandardInquiry(const ScriptedScsiDevice& device) {
  std::vector<uint8_t> data(36, 0);
  data[0] = static_cast<uint8_t>(device.type & 0x1f);
  data[2] = 0x05;  // SPC-3
  data[3] = 0x02;
  data[4] = 31;
  std::string ids =
      Padded(device.vendor, 8) + Padded(device.product, 16) + Padded(device.revision, 4);
  std::copy(ids.begin(), ids.end(), data.begin() + 8);
  return data;
}

std::vector<uint8_t> Vpd80(const ScriptedScsiDevice& device) {
  if (!device.vpd80.empty()) return device.vpd80;
  std::string serial = device.serial.substr(0, 251);
  std::vector<uint8_t> page = {static_cast<uint8_t>(device.type & 0x1f), 0x80, 0,
                               static_cast<uint8_t>(serial.size())};
  page.insert(page.end(), serial.begin(), serial.end());
  return page;
}

}  // namespace

int ScriptedScsiBackend::Send(const UXScsiTarget& target, const unsigned char* command,
                              int commandLength, unsigned char* buffer, int bufferLength,
                              bool /*dataOut*/, bool /*useCachedVpd*/, unsigned char* sense,
                              int senseLength, int /*timeoutSeconds*/) {
  const char* fn = "UXScsi::send";
  ++m_ulCommands;
  const std::string path = target.getNativePath();
  ScriptedScsiDevice* device = FindDevice(path);
  if (device == nullptr) {
    ThrowScsi(fn, "Failed to open SCSI device [" + path + "]: No such file or directory", __LINE__);
  }
  if (command == nullptr || commandLength <= 0) {
    ThrowScsi(fn, "Invalid SCSI command for device [" + path + "]", __LINE__);
  }
  // Named only in the message of a failure.
  auto what = [&] {
    return "SCSI command " + DescribeCdb(command, commandLength) + " to [" + path + "]";
  };
  if (!device->faults.empty()) {
    auto fault = device->faults.find(command[0]);
    if (fault != device->faults.end()) {
      if (fault->second.kind == ScriptedScsiDevice::Fault::kStatus) return fault->second.status;
      ThrowScsi(fn,
                what() + " failed: " +
                    (fault->second.message.empty() ? "scripted fault" : fault->second.message),
                __LINE__);
    }
  }
  auto illegalRequest = [&](uint8_t asc) {
    std::vector<uint8_t> data = detail::MakeFixedSense(0x05, asc, 0x00);
    CopySense(data, sense, senseLength);
    ThrowScsi(fn,
              what() + " failed: " +
                  detail::DescribeScsiSense(data.data(), static_cast<int>(data.size())),
              __LINE__);
  };

  const std::vector<uint8_t>* response = nullptr;
  std::vector<uint8_t> built;
  int limit = bufferLength;
  uint8_t page = 0;
  if (command[0] == 0x12) {
    limit = InquiryAllocationLength(command, commandLength);
    if (IsVpdInquiry(command, commandLength, &page)) {
      if (page == 0x83 && !device->vpd83.empty()) {
        response = &device->vpd83;
      } else if (page == 0x80) {
        built = Vpd80(*device);
        response = &built;
      } else if (page == 0x00) {
        built = {static_cast<uint8_t>(device->type & 0x1f), 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
        response = &built;
      } else {
        illegalRequest(0x24);  // invalid field in cdb
      }
    } else {
      built = StandardInquiry(*device);
      response = &built;
    }
  } else if (command[0] == 0x9e && commandLength >= 14 && (command[1] & 0x1f) == 0x10) {
    limit = static_cast<int>((static_cast<uint32_t>(command[10]) << 24) |
                             (static_cast<uint32_t>(command[11]) << 16) |
                             (static_cast<uint32_t>(command[12]) << 8) | command[13]);
    if (device->readCapacity16.empty()) illegalRequest(0x20);  // invalid command operation code
    response = &device->readCapacity16;
  } else {
    illegalRequest(0x20);
  }
  if (response == nullptr) illegalRequest(0x20);
  CopyOut(*response, buffer, bufferLength, limit);
  return 0;
}

}  // namespace pbba
