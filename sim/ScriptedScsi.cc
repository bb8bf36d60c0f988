// The scripted SCSI backend: answers from each device's bytes, faults as
// scripted, messages worded like the Linux backend's.
#include "sim/ScriptedScsi.h"

#include <algorithm>

#include <pbba/platform/ZnException.h>

#include "platform/UXScsiDetail.h"

namespace pbba {

namespace {

using detail::CopyOut;
using detail::CopySense;
using detail::DescribeCdb;
using detail::InquiryAllocationLength;
using detail::IsVpdInquiry;

// Answers SCSI commands from scripted bytes instead of hardware. Send() finds the device by path,
// applies a fault scripted for the operation code, and otherwise picks or builds a response and
// copies it out. AddDevice(), RemoveDevice() and Clear() keep m_Index, which maps a path to a
// position in m_Devices, in step with that container; ListDevices() reads the container directly.
// Errors leave as ZnScsiException, whereas a status fault is returned as a number.
[[noreturn]] void ThrowScsi(const char* function, const std::string& message, int line) {
  throw ZnScsiException(function, message, __FILE__, line, -1);
}

}  // namespace

ScriptedScsiBackend::ScriptedScsiBackend() : m_ulListCalls(0), m_ulCommands(0) {}
ScriptedScsiBackend::~ScriptedScsiBackend() = default;

// A device with a known path is replaced in place, so its position and index entry stay valid. For
// a new one, the size before push_back() is the position it will get.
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
  // Erasing shifts the devices behind the gap, so their stored positions would be wrong; the whole
  // index is rebuilt.
  m_Index.clear();
  for (size_t i = 0; i < m_Devices.size(); ++i) m_Index[m_Devices[i].path] = i;
}

void ScriptedScsiBackend::Clear() {
  m_Devices.clear();
  m_Index.clear();
}

// The result points into m_Devices, so it must not be kept across a call that changes the devices.
// An unknown path gives nullptr.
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
  // Parsed addresses compare by number, so 0:0:2:0 comes before 0:0:10:0, which text order would
  // reverse. Devices with equal addresses keep the order in which they were added.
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

// Cuts as well as fills, because the identification fields have fixed widths and StandardInquiry()
// counts on exact sizes.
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
  // Counts the bytes after this one: 36 - 5 = 31. The fields below take 8 + 16 + 4 = 28 bytes from
  // offset 8 and so end exactly at 36.
  data[4] = 31;
  std::string ids =
      Padded(device.vendor, 8) + Padded(device.product, 16) + Padded(device.revision, 4);
  std::copy(ids.begin(), ids.end(), data.begin() + 8);
  return data;
}

std::vector<uint8_t> Vpd80(const ScriptedScsiDevice& device) {
  if (!device.vpd80.empty()) return device.vpd80;
  // With the four-byte header the page stays within 255 bytes, and the length fits its single
  // byte. A scripted page is returned unchanged instead.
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
  // Must come before the fault lookup, which reads command[0].
  if (command == nullptr || commandLength <= 0) {
    ThrowScsi(fn, "Invalid SCSI command for device [" + path + "]", __LINE__);
  }
  // Named only in the message of a failure.
  auto what = [&] {
    return "SCSI command " + DescribeCdb(command, commandLength) + " to [" + path + "]";
  };
  // Faults come before any decoding, so they apply whatever the rest of the command holds. A
  // status fault returns without writing to the buffer or the sense data.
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
  // Never returns: it passes sense data with key 5, illegal request, to the caller's buffer and
  // then throws. The branches below rely on this and need no return of their own.
  auto illegalRequest = [&](uint8_t asc) {
    std::vector<uint8_t> data = detail::MakeFixedSense(0x05, asc, 0x00);
    CopySense(data, sense, senseLength);
    ThrowScsi(fn,
              what() + " failed: " +
                  detail::DescribeScsiSense(data.data(), static_cast<int>(data.size())),
              __LINE__);
  };

  // Points either at bytes owned by the device or at built, which is declared here so that it
  // lives until the copy at the end.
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
        // The length 3 covers the page codes that follow it: 0x00, 0x80 and 0x83.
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
    // The allocation length is big-endian in bytes 10 to 13, which the check for at least 14
    // command bytes makes readable: 00 00 00 20 asks for 32 bytes.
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
