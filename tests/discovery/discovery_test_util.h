// Shared fixture of the discovery tests: a recording log, a scripted SCSI
// device set, a fake block-device probe, an empty system root and fresh
// process-wide discovery tables for every test.
#ifndef PBBA_TESTS_DISCOVERY_DISCOVERY_TEST_UTIL_H_
#define PBBA_TESTS_DISCOVERY_DISCOVERY_TEST_UTIL_H_

#include <ctype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pbba/platform/UXScsi.h>

#include "discovery/DiscoveryDetail.h"
#include "sim/ScriptedScsi.h"
#include "support/PlatformFakes.h"
#include "support/TestUtil.h"

namespace pbba::test {

using ScopedScsiBackend = ScopedSeam<ScsiBackend, &SetScsiBackend>;

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string DataFile(const std::string& name) {
  return std::string(PBBA_SOURCE_DIR) + "/tests/discovery/data/" + name;
}

// The captured VPD 0x83 pages of vpd83-pages.txt by disk name.
inline std::map<std::string, std::vector<uint8_t>> CapturedVpd83() {
  std::map<std::string, std::vector<uint8_t>> pages;
  std::string text = ReadFile(DataFile("vpd83-pages.txt"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t blank = line.find(' ');
    pages[line.substr(0, blank)] = Hex(line.substr(blank + 1));
  }
  return pages;
}

// A READ CAPACITY(16) response: last LBA, block length.
inline std::vector<uint8_t> Capacity16(uint64_t lastLba, uint32_t blockSize) {
  std::vector<uint8_t> data(32, 0);
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(lastLba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) data[8 + i] = static_cast<uint8_t>(blockSize >> (24 - 8 * i));
  return data;
}

inline ScriptedScsiDevice Device(const std::string& path, const std::string& address,
                                 const std::string& vendor, const std::string& product,
                                 const std::string& serial, const std::vector<uint8_t>& vpd83) {
  ScriptedScsiDevice device;
  device.path = path;
  device.address = address;
  device.vendor = vendor;
  device.product = product;
  device.serial = serial;
  device.vpd83 = vpd83;
  device.readCapacity16 = Capacity16(4194303, 512);
  return device;
}

// Every entry below dir by relative path: file content, "-> target" for a
// link, "<dir>" for a directory.
inline std::map<std::string, std::string> ReadTree(const std::string& dir) {
  std::map<std::string, std::string> tree;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string relative = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    if (!pbba::detail::ListDirectory(dir + relative, nullptr, &names)) continue;
    for (const std::string& name : names) {
      if (name == "." || name == "..") continue;
      std::string entry = relative + "/" + name;
      std::string full = dir + entry;
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof(target) - 1);
      if (n >= 0) {
        target[n] = '\0';
        tree[entry] = std::string("-> ") + target;
        continue;
      }
      struct stat st;
      if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        tree[entry] = "<dir>";
        pending.push_back(entry);
      } else {
        tree[entry] = ReadFile(full);
      }
    }
  }
  return tree;
}

// What the probe reports for a solid-state disk that can trim.
inline BlockDevTraits SsdTraits(const std::string& scheduler, int64_t rotationRate,
                                uint32_t scsiVersion) {
  return BlockDevTraits{/*trimSupported=*/true, scheduler, rotationRate, /*ssd=*/true, scsiVersion};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest()
      : installedLog(&log),
        installedScsi(&scsi),
        installedProbe(&probe),
        systemRoot(root.path()),
        installedRunner(&runner) {
    pbba::detail::ResetDiscoveryTablesForTesting();
  }
  ~DiscoveryTest() override { pbba::detail::ResetDiscoveryTablesForTesting(); }

  // Writes /etc/issue under the test root.
  void SetRelease(const std::string& text) { WriteFile(root.Join("etc/issue"), text); }

  // A RHEL 6.7 host whose map mpatha runs over two NETAPP paths, sdb and sdc;
  // sdcSerial is the serial number sdc reports.
  void SetUpTwoPathHost(const std::string& sdcSerial) {
    SetRelease("Red Hat Enterprise Linux Server release 6.7 (Santiago)\n");
    scsi.AddDevice(
        Device("/dev/sdb", "7:0:0:1", "NETAPP", "INF-01-00", "SV1", Hex("00830002aabb")));
    scsi.AddDevice(
        Device("/dev/sdc", "8:0:0:1", "NETAPP", "INF-01-00", sdcSerial, Hex("00830002ccdd")));
  }

  RecordingLogSink log;
  ScopedLogSink installedLog;
  ScriptedScsiBackend scsi;
  ScopedScsiBackend installedScsi;
  FakeBlockDevProbe probe;
  ScopedBlockDevProbe installedProbe;
  TempDir root{"pbba-root"};
  ScopedSystemRoot systemRoot;
  RecordingCommandRunner runner;
  ScopedCommandRunner installedRunner;
  TempDir dir{"pbba-cfg"};
};

}  // namespace pbba::test

#endif  // PBBA_TESTS_DISCOVERY_DISCOVERY_TEST_UTIL_H_
