// The simulated appliance: a description of an appliance's storage turned
// into everything discovery looks at.
//
//   auto appliance = pbba::sim::Appliance::load("appliance.json");  // or generate(24, 6)
//   appliance->install();
//   StorageExplorer explorer(dir, 0755);   // discovers the simulated machine
//   appliance->uninstall();                // also done by the destructor
//
// install() makes a temporary directory holding
//   root/   a system root for pbba::SetSystemRoot: etc/issue, sys/class/fc_host
//           and sas_host host entries, sys/block/<sdX>/{queue,device} traits for
//           the block-device probe, sys/bus/scsi/devices/H:C:T:L (type, vendor,
//           model, rev, vpd_pg80, vpd_pg83, block/<sdX>) like the kernel's;
//   bin/    dmidecode, multipathd, dmsetup and multipath scripts printing output
//           modelled on the real commands, put first on PATH;
//   data/   what the scripts print;
// and installs a pbba::ScriptedScsiBackend answering INQUIRY and READ
// CAPACITY(16) for the disks. uninstall() puts back the previous system root,
// SCSI backend and PATH and removes the directory. One appliance installed at a
// time; not thread-safe (it changes the process environment).
//
// The description (JSON):
//   { "release": "Red Hat Enterprise Linux Server release 6.7 (Santiago)",
//     "bios_serial": "ABC123",
//     "fc_hosts": [5], "sas_hosts": [3, 4],
//     "disks": [ { "path": "/dev/sda", "address": "0:0:0:0",
//                  "vendor": "NETAPP", "product": "INF-01-00", "revision": "0820",
//                  "serial": "SV12345678",
//                  "designators": [ {"code_set": 2, "type": 0, "ascii": "SV12345678"},
//                                   {"code_set": 1, "type": 3, "hex": "500a09800aabbc01"},
//                                   {"code_set": 1, "type": 4, "assoc": 1, "piv": 1,
//                                    "protocol": 6, "hex": "00000001"} ],
//                  "vpd83": "00 83 00 22 ...",          (raw page instead of designators)
//                  "blocks": 4194304, "block_size": 512,
//                  "ssd": false, "scheduler": "mq-deadline", "trim": true, "rpm": 7200,
//                  "faults": { "inquiry": "throw", "read_capacity": {"status": 2} } } ],
//     "volumes": [ { "name": "mpatha", "dm": "dm-0", "wwid": "3500a09800aabbc01",
//                    "vendor": "NETAPP", "product": "INF-01-00", "size": "2.0G",
//                    "paths": ["/dev/sda", "/dev/sdc"],
//                    "wwid_name": false,      (header without the "(wwid)" word)
//                    "empty_attempts": 0 } ] } (first N "multipath -l" runs print nothing)
// Every field but a disk's path has a default. Names and paths are checked:
// paths are /dev/<name>, names are letters, digits, '_', '-', '.', not
// beginning with '.'.
#ifndef PBBA_SIM_APPLIANCE_H_
#define PBBA_SIM_APPLIANCE_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/ScriptedScsi.h"

namespace pbba::sim {

struct SimDesignator {
  int codeSet = 1;  // 1 binary, 2 ASCII, 3 UTF-8
  int type = 3;     // 0 vendor, 1 T10, 2 EUI-64, 3 NAA, 4 relative port, 8 SCSI name
  int assoc = 0;    // 0 logical unit, 1 target port, 2 target device
  int piv = 0;
  int protocol = 0;
  std::vector<uint8_t> value;
};

struct SimFault {
  bool present = false;
  bool throws = true;  // else returns status
  int status = 2;
};

struct SimDisk {
  std::string path;
  std::string address = "0:0:0:0";
  std::string vendor = "SEAGATE";
  std::string product = "ST2000NM0045";
  std::string revision = "0001";
  std::string serial;
  std::vector<SimDesignator> designators;
  std::vector<uint8_t> vpd83;  // when set, the whole page as given
  uint64_t blocks = 4194304;
  uint32_t blockSize = 512;
  bool ssd = false;
  std::string scheduler = "mq-deadline";
  bool trim = false;
  uint32_t rpm = 7200;
  SimFault inquiryFault;
  SimFault readCapacityFault;
};

struct SimVolume {
  std::string name;
  std::string dm;
  std::string wwid;
  std::string vendor = "NETAPP";
  std::string product = "INF-01-00";
  std::string size = "2.0G";
  std::vector<std::string> paths;
  bool wwidName = false;
  int emptyAttempts = 0;
};

struct ApplianceDescription {
  std::string release = "Red Hat Enterprise Linux Server release 6.7 (Santiago)";
  std::string biosSerial = "SIM0000001";
  std::vector<int> fcHosts;
  std::vector<int> sasHosts;
  std::vector<SimDisk> disks;
  std::vector<SimVolume> volumes;

  // Throws std::runtime_error naming the problem for malformed input.
  static ApplianceDescription FromJson(const std::string& text);
  // N disks, V volumes of two paths each on SAS hosts 3 and 4 (NETAPP
  // INF-01-00), the remaining disks internal on host 0; V is cut to N / 2.
  static ApplianceDescription Generate(int disks, int volumes);
};

// The Device Identification page of a disk: its raw page when given, else
// built from its designators, else a vendor (serial) and an NAA designator.
std::vector<uint8_t> BuildVpd83(const SimDisk& disk);
// A READ CAPACITY(16) response of 32 bytes.
std::vector<uint8_t> BuildReadCapacity16(uint64_t blocks, uint32_t blockSize, bool thin);
// Kernel disk name of index i: 0 -> "sda", 25 -> "sdz", 26 -> "sdaa".
std::string DiskName(size_t index);
// "multipath -l <name>" output for a volume of the description.
std::string MultipathOutput(const ApplianceDescription& description, const SimVolume& volume);

class Appliance {
 public:
  explicit Appliance(ApplianceDescription description);
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;
  ~Appliance();

  // Reads a description file (throws std::runtime_error).
  static std::unique_ptr<Appliance> load(const std::string& file);
  static std::unique_ptr<Appliance> generate(int disks, int volumes);

  // Lays out the temporary directory and installs it (see above). Throws
  // std::runtime_error when the directory cannot be made.
  void install();
  void uninstall();
  bool installed() const { return m_bInstalled; }

  const ApplianceDescription& description() const { return m_Description; }
  ScriptedScsiBackend& scsi() { return m_Scsi; }
  const std::string& directory() const { return m_sDir; }
  std::string root() const { return m_sDir + "/root"; }
  std::string binDir() const { return m_sDir + "/bin"; }

 private:
  void WriteTree();

  ApplianceDescription m_Description;
  ScriptedScsiBackend m_Scsi;
  bool m_bInstalled = false;
  std::string m_sDir;
  std::string m_sPreviousRoot;
  ScsiBackend* m_pPreviousBackend = nullptr;
  bool m_bHadPath = false;
  std::string m_sPreviousPath;
};

}  // namespace pbba::sim

#endif  // PBBA_SIM_APPLIANCE_H_
