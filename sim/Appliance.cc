// The simulated appliance: description parsing, generation, and the files,
// scripts and scripted SCSI devices it installs.
#include "sim/Appliance.h"

#include <ctype.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <pbba/platform/SystemPaths.h>

namespace pbba::sim {

namespace {

using nlohmann::json;

// Turns a JSON or generated description into a simulated machine: a temporary tree of sysfs-like
// files, shell scripts that print prepared output, and scripted SCSI devices. FromJson() or
// Generate() fills the description, and install() has WriteTree() render it before the system
// root, SCSI backend and PATH are switched over. The previous three are kept in the object, so
// that uninstall(), which the destructor also calls, can put them back before it deletes the
// directory. Fail() raises the std::runtime_error used for bad descriptions and for files that
// cannot be created.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("simulated appliance: " + what);
}

// Accepted names become file names in the temporary tree, so a slash must never pass. Refusing a
// leading dot also rules out "." and "..". The length must be 1 to 128 bytes.
bool ValidName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "/dev/sda" gives "sda", while "/dev/mapper/x" fails because ValidName() refuses the slash. The
// prefix is tested first, so substr(5) is never asked for a position past the end. FromJson()
// calls this for the check alone and drops the result.
std::string KernelName(const std::string& devicePath) {
  if (devicePath.compare(0, 5, "/dev/") != 0 || !ValidName(devicePath.substr(5))) {
    Fail("device path must be /dev/<name>: [" + devicePath + "]");
  }
  return devicePath.substr(5);
}

// Accepts exactly four nonempty runs of digits separated by colons. After the last run pos is
// size() + 1, which ends the loop. A trailing colon leaves pos equal to size(), so one more round
// finds an empty run and returns false; empty text fails the same way.
bool ValidAddress(const std::string& text) {
  int parts = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(':', pos);
    if (end == std::string::npos) end = text.size();
    if (end == pos) return false;
    for (size_t i = pos; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    ++parts;
    pos = end + 1;
  }
  return parts == 4;
}

// Spaces, tabs, newlines and colons are skipped, so "00 83" and "00:83" both give the bytes 0x00
// and 0x83. Empty text gives an empty vector rather than an error.
std::vector<uint8_t> ParseHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    // The cast matters because isxdigit() is undefined for the negative values a plain char can
    // hold.
    if (!isxdigit(static_cast<unsigned char>(c))) Fail("not hexadecimal: [" + text + "]");
    digits += c;
  }
  if (digits.size() % 2 != 0) Fail("odd number of hex digits: [" + text + "]");
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Called only when the description names a fault, so present is set at once. A status given as a
// string raises a json exception, which FromJson() turns into its own error.
SimFault ParseFault(const json& value) {
  SimFault fault;
  fault.present = true;
  if (value.is_string()) {
    if (value.get<std::string>() != "throw")
      Fail("unknown fault [" + value.get<std::string>() + "]");
    fault.throws = true;
  } else if (value.is_object() && value.contains("status")) {
    fault.throws = false;
    fault.status = value.at("status").get<int>();
  } else {
    Fail("a fault is \"throw\" or {\"status\": N}");
  }
  return fault;
}

// Only widens: a text longer than width comes back whole, unlike the function of the same name in
// ScriptedScsi.cc, which also cuts.
std::string Padded(const std::string& text, size_t width) {
  std::string out = text;
  if (out.size() < width) out.resize(width, ' ');
  return out;
}

// sd disks use major 8 and then 65-71, 128-135, 16 disks each; beyond that
// the kernel hands out extended minors.
std::string MajorMinor(const std::string& kernelName) {
  // The letters are read as a base-26 number whose digits run from 1 to 26, then one is
  // subtracted: "sda" gives 0, "sdz" 25 and "sdaa" 27 - 1 = 26. A name without the "sd" prefix
  // keeps index 0, and one with a digit, such as "sda1", returns early, so both report 8:0.
  size_t index = 0;
  if (kernelName.size() > 2 && kernelName.compare(0, 2, "sd") == 0) {
    for (size_t i = 2; i < kernelName.size(); ++i) {
      char c = kernelName[i];
      if (c < 'a' || c > 'z') return "8:0";
      index = index * 26 + static_cast<size_t>(c - 'a' + 1);
    }
    index -= 1;
  }
  static const int kMajors[16] = {8,   65,  66,  67,  68,  69,  70,  71,
                                  128, 129, 130, 131, 132, 133, 134, 135};
  // Each disk takes 16 minors, so index 17 ("sdr") gives kMajors[1] and minor 16, "65:16". The
  // last index of the table, 255, gives "135:240", and 256 gives "259:256".
  if (index < 256) {
    return std::to_string(kMajors[index / 16]) + ":" + std::to_string((index % 16) * 16);
  }
  return "259:" + std::to_string(index);
}

// Creates each missing parent in turn: "/a/b" makes "/a", then "/a/b". The search starts at pos +
// 1, so the leading slash does not yield an empty first component. EEXIST is accepted because many
// files of the tree share their parents.
void MakeDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      Fail("cannot create [" + partial + "]: " + strerror(errno));
    }
  }
}

void PutFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) MakeDirs(path.substr(0, slash));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) Fail("cannot write [" + path + "]");
  out << content;
  out.close();
  // The mode is set here rather than at creation, so the umask cannot take the execute bits from
  // the scripts. The stream is closed first, which flushes the content.
  chmod(path.c_str(), mode);
}

void PutBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  PutFile(path, std::string(bytes.begin(), bytes.end()));
}

// Callback for nftw(). Returning 0 keeps the walk going even when an entry cannot be removed, so
// the rest of the tree is still deleted. remove() takes a directory only when it is empty, which
// is why the callers ask for depth-first order.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// The shell expands nothing between single quotes, so a single quote is the one character that
// could end the string early. It can arrive through TMPDIR; the exception then makes install()
// delete what was written.
std::string ShellSingleQuoted(const std::string& text) {
  if (text.find('\'') != std::string::npos) Fail("path holds a quote: [" + text + "]");
  return "'" + text + "'";
}

// The vendor-specific designator that carries the serial number as text.
SimDesignator SerialDesignator(const std::string& serial) {
  SimDesignator vendor;
  // Code set and type must both be set, since a default SimDesignator is a binary NAA one.
  // NaaDesignator() below relies on those defaults.
  vendor.codeSet = 2;
  vendor.type = 0;
  vendor.value.assign(serial.begin(), serial.end());
  return vendor;
}

// An NAA designator from its hex digits.
SimDesignator NaaDesignator(const std::string& hex) {
  SimDesignator naa;
  naa.value = ParseHex(hex);
  return naa;
}

}  // namespace

// Here 26 gives 'a', then 26 / 26 - 1 = 0 gives another 'a', hence "sdaa"; 701 gives "sdzz" and
// 702 "sdaaa". The index is held in a signed type because the loop ends when it reaches -1.
std::string DiskName(size_t index) {
  std::string letters;
  long i = static_cast<long>(index);
  do {
    letters.insert(letters.begin(), static_cast<char>('a' + i % 26));
    i = i / 26 - 1;
  } while (i >= 0);
  return "sd" + letters;
}

// A raw page wins over designators, and designators win over the serial. With none of the three
// the result is the bare four-byte header with length 0.
std::vector<uint8_t> BuildVpd83(const SimDisk& disk) {
  if (!disk.vpd83.empty()) return disk.vpd83;
  std::vector<SimDesignator> designators = disk.designators;
  if (designators.empty()) {
    if (!disk.serial.empty()) designators.push_back(SerialDesignator(disk.serial));
  }
  std::vector<uint8_t> page = {0x00, 0x83, 0x00, 0x00};
  for (const SimDesignator& d : designators) {
    // The masks keep an out-of-range value from spilling into the neighbouring field. The port
    // designator made by Generate() has protocol 6 and code set 1, giving 0x61, then piv 1, assoc
    // 1 and type 4, giving 0x80 | 0x10 | 0x04 = 0x94.
    page.push_back(static_cast<uint8_t>(((d.protocol & 0x0f) << 4) | (d.codeSet & 0x0f)));
    page.push_back(
        static_cast<uint8_t>(((d.piv & 1) << 7) | ((d.assoc & 3) << 4) | (d.type & 0x0f)));
    page.push_back(0x00);
    page.push_back(static_cast<uint8_t>(d.value.size()));
    page.insert(page.end(), d.value.begin(), d.value.end());
  }
  // The length leaves out the four header bytes and is stored big-endian. A volume disk from
  // Generate() has designators of 14, 20 and 8 bytes including their own headers, so 42 is stored
  // as 00 2a.
  size_t length = page.size() - 4;
  page[2] = static_cast<uint8_t>(length >> 8);
  page[3] = static_cast<uint8_t>(length & 0xff);
  return page;
}

std::vector<uint8_t> BuildReadCapacity16(uint64_t blocks, uint32_t blockSize, bool thin) {
  std::vector<uint8_t> data(32, 0);
  // The response carries the address of the last block, not the count: 4194304 blocks are reported
  // as 0x3fffff. Zero blocks are handled apart because 0 - 1 would wrap to the largest 64-bit
  // value.
  uint64_t last = blocks == 0 ? 0 : blocks - 1;
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(last >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) data[8 + i] = static_cast<uint8_t>(blockSize >> (24 - 8 * i));
  if (thin) data[14] = 0x80;  // LBPME
  return data;
}

std::string MultipathOutput(const ApplianceDescription& description, const SimVolume& volume) {
  std::ostringstream out;
  out << volume.name;
  if (!volume.wwidName) out << " (" << volume.wwid << ")";
  out << " " << volume.dm << " " << volume.vendor << "," << volume.product << "\n";
  out << "size=" << volume.size
      << " features='3 queue_if_no_path pg_init_retries 50' hwhandler='0' wp=rw\n";
  out << "`-+- policy='service-time 0' prio=0 status=active\n";
  // multipath pads the dev_t column to its widest entry.
  size_t width = 0;
  // With paths sda and sdq the texts are "8:0" and "65:0", so width is 4 and the first gets one
  // trailing space.
  for (const std::string& path : volume.paths) {
    width = std::max(width, MajorMinor(path.substr(path.find_last_of('/') + 1)).size());
  }
  for (size_t i = 0; i < volume.paths.size(); ++i) {
    const std::string& path = volume.paths[i];
    // Kept when no disk of the description has this path. If several have it, the last one
    // decides.
    std::string address = "0:0:0:0";
    for (const SimDisk& disk : description.disks) {
      if (disk.path == path) address = disk.address;
    }
    std::string name = path.substr(path.find_last_of('/') + 1);
    out << "  " << (i + 1 == volume.paths.size() ? "`-" : "|-") << " " << address << " " << name
        << " " << Padded(MajorMinor(name), width) << " active undef running\n";
  }
  return out.str();
}

// Syntax errors and field errors are caught separately, so the message tells which it was.
// Failures raised by the checks inside the second block are std::runtime_error, not
// json::exception, so they pass its handler with their own text. Fields read with at() are
// required; those read with value() fall back to a default when missing but still throw when the
// type is wrong.
ApplianceDescription ApplianceDescription::FromJson(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    Fail(std::string("not JSON: ") + e.what());
  }
  ApplianceDescription d;
  try {
    d.release = j.value("release", d.release);
    d.biosSerial = j.value("bios_serial", d.biosSerial);
    d.fcHosts = j.value("fc_hosts", std::vector<int>());
    d.sasHosts = j.value("sas_hosts", std::vector<int>());
    for (const json& jd : j.value("disks", json::array())) {
      SimDisk disk;
      disk.path = jd.at("path").get<std::string>();
      KernelName(disk.path);
      disk.address = jd.value("address", disk.address);
      if (!ValidAddress(disk.address)) Fail("address must be H:C:T:L: [" + disk.address + "]");
      disk.vendor = jd.value("vendor", disk.vendor);
      disk.product = jd.value("product", disk.product);
      disk.revision = jd.value("revision", disk.revision);
      disk.serial = jd.value("serial", std::string());
      for (const json& jz : jd.value("designators", json::array())) {
        SimDesignator des;
        des.codeSet = jz.value("code_set", des.codeSet);
        des.type = jz.value("type", des.type);
        des.assoc = jz.value("assoc", des.assoc);
        des.piv = jz.value("piv", des.piv);
        des.protocol = jz.value("protocol", des.protocol);
        // "ascii" wins when both forms are given. With neither, the designator has an empty value.
        if (jz.contains("ascii")) {
          std::string ascii = jz.at("ascii").get<std::string>();
          des.value.assign(ascii.begin(), ascii.end());
        } else {
          des.value = ParseHex(jz.value("hex", std::string()));
        }
        disk.designators.push_back(des);
      }
      if (jd.contains("vpd83")) disk.vpd83 = ParseHex(jd.at("vpd83").get<std::string>());
      disk.blocks = jd.value("blocks", disk.blocks);
      disk.blockSize = jd.value("block_size", disk.blockSize);
      disk.ssd = jd.value("ssd", disk.ssd);
      disk.scheduler = jd.value("scheduler", disk.scheduler);
      disk.trim = jd.value("trim", disk.trim);
      // Read after ssd because the default depends on it: 1 for an SSD, the usual rotation rate
      // otherwise. An explicit "rpm" wins in both cases.
      disk.rpm = jd.value("rpm", disk.ssd ? 1u : disk.rpm);
      if (jd.contains("faults")) {
        const json& faults = jd.at("faults");
        if (faults.contains("inquiry")) disk.inquiryFault = ParseFault(faults.at("inquiry"));
        if (faults.contains("read_capacity")) {
          disk.readCapacityFault = ParseFault(faults.at("read_capacity"));
        }
      }
      d.disks.push_back(disk);
    }
    int dm = 0;
    for (const json& jv : j.value("volumes", json::array())) {
      SimVolume volume;
      volume.name = jv.at("name").get<std::string>();
      if (!ValidName(volume.name)) Fail("bad volume name [" + volume.name + "]");
      // The counter follows the position in the array, even past volumes that name their own
      // device: the third volume without "dm" gets "dm-2".
      volume.dm = jv.value("dm", "dm-" + std::to_string(dm));
      volume.wwid = jv.value("wwid", "3600a098000000000000000000000000" + std::to_string(dm));
      volume.vendor = jv.value("vendor", volume.vendor);
      volume.product = jv.value("product", volume.product);
      volume.size = jv.value("size", volume.size);
      volume.paths = jv.value("paths", std::vector<std::string>());
      // Only the form of a path is checked. One that matches no disk is accepted, and the output
      // builders then use their fallback address and size.
      for (const std::string& path : volume.paths) KernelName(path);
      volume.wwidName = jv.value("wwid_name", false);
      volume.emptyAttempts = jv.value("empty_attempts", 0);
      d.volumes.push_back(volume);
      ++dm;
    }
  } catch (const json::exception& e) {
    Fail(std::string("bad description: ") + e.what());
  }
  return d;
}

ApplianceDescription ApplianceDescription::Generate(int disks, int volumes) {
  ApplianceDescription d;
  if (disks < 0) disks = 0;
  if (volumes < 0) volumes = 0;
  // Each volume needs two disks. Generate(5, 4) is cut to 2 volumes on sda to sdd, which leaves
  // sde as the one internal disk.
  if (volumes > disks / 2) volumes = disks / 2;
  d.sasHosts = {3, 4};
  size_t index = 0;
  char text[64];
  for (int v = 0; v < volumes; ++v) {
    SimVolume volume;
    volume.name = "mpath" + DiskName(static_cast<size_t>(v)).substr(2);
    volume.dm = "dm-" + std::to_string(v);
    snprintf(text, sizeof(text), "3600a09800aabb%018x", v);
    volume.wwid = text;
    // Both sides describe one logical unit seen through hosts 3 and 4, so they share the serial
    // and the NAA designator and differ in path, address and port. Volume 1 is sdc at 3:0:1:0 and
    // sdd at 4:0:1:0.
    for (int side = 0; side < 2; ++side) {
      SimDisk disk;
      disk.path = "/dev/" + DiskName(index++);
      disk.address = std::to_string(3 + side) + ":0:" + std::to_string(v) + ":0";
      disk.vendor = "NETAPP";
      disk.product = "INF-01-00";
      disk.revision = "0820";
      snprintf(text, sizeof(text), "SV%08d", v);
      disk.serial = text;
      // 13 fixed digits and 19 padded ones make 32, or 16 bytes; ParseHex() would refuse an odd
      // count.
      snprintf(text, sizeof(text), "600a09800aabb%019x", v);
      const SimDesignator naa = NaaDesignator(text);
      SimDesignator port;
      port.assoc = 1;
      port.piv = 1;
      port.protocol = 6;
      port.type = 4;
      port.value = {0, 0, 0, static_cast<uint8_t>(side + 1)};
      disk.designators = {SerialDesignator(disk.serial), naa, port};
      disk.trim = true;
      volume.paths.push_back(disk.path);
      d.disks.push_back(disk);
    }
    d.volumes.push_back(volume);
  }
  // Names go on from the volume disks while target numbers restart at 0. With 24 disks and 6
  // volumes the first one here is i = 12: /dev/sdm at 0:0:0:0, an SSD since 12 is divisible by 4.
  for (int i = 2 * volumes; i < disks; ++i) {
    SimDisk disk;
    disk.path = "/dev/" + DiskName(index++);
    disk.address = "0:0:" + std::to_string(i - 2 * volumes) + ":0";
    snprintf(text, sizeof(text), "ZC%06d", i);
    disk.serial = text;
    snprintf(text, sizeof(text), "5000c500%08x", i);
    disk.designators = {SerialDesignator(disk.serial), NaaDesignator(text)};
    disk.ssd = (i % 4 == 0);
    if (disk.ssd) {
      disk.rpm = 1;
      disk.scheduler = "none";
      disk.trim = true;
    }
    d.disks.push_back(disk);
  }
  return d;
}

Appliance::Appliance(ApplianceDescription description) : m_Description(std::move(description)) {}

Appliance::~Appliance() { uninstall(); }

std::unique_ptr<Appliance> Appliance::load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("cannot read [" + file + "]");
  std::stringstream text;
  text << in.rdbuf();
  return std::make_unique<Appliance>(ApplianceDescription::FromJson(text.str()));
}

std::unique_ptr<Appliance> Appliance::generate(int disks, int volumes) {
  return std::make_unique<Appliance>(ApplianceDescription::Generate(disks, volumes));
}

// Writes only below m_sDir and into m_Scsi and leaves the process environment alone, so install()
// can undo a failure by deleting the directory.
void Appliance::WriteTree() {
  const ApplianceDescription& d = m_Description;
  const std::string root = this->root();
  const std::string data = m_sDir + "/data";
  const std::string bin = binDir();

  PutFile(root + "/etc/issue", d.release + "\nKernel \\r on an \\m\n\n");
  MakeDirs(root + "/sys/class/fc_host");
  MakeDirs(root + "/sys/class/sas_host");
  for (int host : d.fcHosts) MakeDirs(root + "/sys/class/fc_host/host" + std::to_string(host));
  for (int host : d.sasHosts) MakeDirs(root + "/sys/class/sas_host/host" + std::to_string(host));
  MakeDirs(root + "/sys/bus/scsi/devices");

  // Without this, devices from an earlier install would stay. It also drops devices added through
  // scsi() before install().
  m_Scsi.Clear();
  for (const SimDisk& disk : d.disks) {
    const std::string name = KernelName(disk.path);
    const std::vector<uint8_t> vpd83 = BuildVpd83(disk);
    // Holds at least the header even for an empty serial, so the backend returns this page instead
    // of building its own.
    std::vector<uint8_t> vpd80 = {0x00, 0x80, 0x00, static_cast<uint8_t>(disk.serial.size())};
    vpd80.insert(vpd80.end(), disk.serial.begin(), disk.serial.end());

    ScriptedScsiDevice device;
    device.address = disk.address;
    device.path = disk.path;
    device.vendor = Padded(disk.vendor, 8);  // as INQUIRY pads them
    device.product = Padded(disk.product, 16);
    device.revision = disk.revision;
    device.serial = disk.serial;
    device.vpd83 = vpd83;
    device.vpd80 = vpd80;
    device.readCapacity16 = BuildReadCapacity16(disk.blocks, disk.blockSize, disk.trim);
    auto fault = [](const SimFault& f) {
      ScriptedScsiDevice::Fault out;
      out.kind = f.throws ? ScriptedScsiDevice::Fault::kThrow : ScriptedScsiDevice::Fault::kStatus;
      out.status = f.status;
      out.message = "simulated fault";
      return out;
    };
    // Faults are keyed by operation code, 0x12 for INQUIRY and 0x9e for READ CAPACITY(16). An
    // inquiry fault therefore hits the standard data and the VPD pages alike.
    if (disk.inquiryFault.present) device.faults[0x12] = fault(disk.inquiryFault);
    if (disk.readCapacityFault.present) device.faults[0x9e] = fault(disk.readCapacityFault);
    m_Scsi.AddDevice(device);

    const std::string scsiDir = root + "/sys/bus/scsi/devices/" + disk.address;
    PutFile(scsiDir + "/type", "0\n");
    PutFile(scsiDir + "/vendor", Padded(disk.vendor, 8) + "\n");
    PutFile(scsiDir + "/model", Padded(disk.product, 16) + "\n");
    PutFile(scsiDir + "/rev", disk.revision + "\n");
    PutFile(scsiDir + "/state", "running\n");
    PutFile(scsiDir + "/scsi_level", "6\n");
    PutBytes(scsiDir + "/vpd_pg80", vpd80);
    PutBytes(scsiDir + "/vpd_pg83", vpd83);
    // 0x3c is 60, the bytes that follow the four-byte header in this 64-byte page. The rotation
    // rate is big-endian: 7200 is stored as 1c 20.
    std::vector<uint8_t> pgb1(64, 0);
    pgb1[1] = 0xb1;
    pgb1[3] = 0x3c;
    pgb1[4] = static_cast<uint8_t>(disk.rpm >> 8);
    pgb1[5] = static_cast<uint8_t>(disk.rpm & 0xff);
    PutBytes(scsiDir + "/vpd_pgb1", pgb1);
    MakeDirs(scsiDir + "/block/" + name);

    const std::string blockDir = root + "/sys/block/" + name;
    MakeDirs(blockDir + "/queue");
    PutFile(blockDir + "/queue/rotational", disk.ssd ? "0\n" : "1\n");
    // The brackets mark the active scheduler, as in sysfs: "[mq-deadline] none" or "[none]
    // mq-deadline".
    PutFile(
        blockDir + "/queue/scheduler",
        "[" + disk.scheduler + "]" + (disk.scheduler == "none" ? " mq-deadline" : " none") + "\n");
    PutFile(blockDir + "/queue/discard_max_bytes", disk.trim ? "2147450880\n" : "0\n");
    std::string link = blockDir + "/device";
    // symlink() fails when the name exists, which happens if two disks share a path. Removing the
    // old link lets the later disk win, as it does in AddDevice().
    unlink(link.c_str());
    // The target is relative to sys/block/<name>, so it climbs to sys and stays inside the
    // temporary root.
    if (symlink(("../../bus/scsi/devices/" + disk.address).c_str(), link.c_str()) != 0) {
      Fail("cannot link [" + link + "]");
    }
  }

  // What the commands print.
  PutFile(data + "/dmidecode",
          "# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 2.8 present.\n\n"
          "Handle 0x0100, DMI type 1, 27 bytes\nSystem Information\n"
          "\tManufacturer: TestVendor\n\tProduct Name: TB-Appliance\n\tVersion: pc-q35-7.2\n"
          "\tSerial Number: " +
              d.biosSerial +
              "\n\tUUID: 8f2b5c3e-1d2a-4e5f-9a0b-1c2d3e4f5a6b\n\tWake-up Type: Power Switch\n"
              "\tSKU Number: Not Specified\n\tFamily: Not Specified\n\n");
  std::string table;
  std::string all;
  MakeDirs(data + "/multipath");
  for (const SimVolume& volume : d.volumes) {
    // Device-mapper tables count 512-byte sectors whatever the block size: 4194304 blocks of 4096
    // bytes give 33554432. The initial value serves a volume whose paths match no disk.
    uint64_t sectors = 4194304;
    std::string devices;
    for (const std::string& path : volume.paths) {
      for (const SimDisk& disk : d.disks) {
        if (disk.path == path) sectors = disk.blocks * disk.blockSize / 512;
      }
      devices += " " + MajorMinor(path.substr(path.find_last_of('/') + 1)) + " 1 1";
    }
    // For a volume on sda and sdb the line ends in "service-time 0 2 2 8:0 1 1 8:16 1 1", where
    // the first 2 is the number of paths.
    table += volume.name + ": 0 " + std::to_string(sectors) +
             " multipath 3 queue_if_no_path pg_init_retries 50 0 1 1 service-time 0 " +
             std::to_string(volume.paths.size()) + " 2" + devices + " \n";
    std::string output = MultipathOutput(d, volume);
    all += output;
    PutFile(data + "/multipath/" + volume.name, output);
    if (volume.emptyAttempts > 0) {
      PutFile(data + "/multipath/" + volume.name + ".empty", std::to_string(volume.emptyAttempts));
    }
  }
  PutFile(data + "/dmsetup-table", table.empty() ? "No devices found\n" : table);
  PutFile(data + "/multipath-all", all);

  const std::string q = ShellSingleQuoted(data);
  PutFile(bin + "/dmidecode",
          "#!/bin/sh\n# Simulated dmidecode: the System Information section.\nexec cat " + q +
              "/dmidecode\n",
          0755);
  PutFile(bin + "/multipathd",
          "#!/bin/sh\n# Simulated multipathd: the maps already exist.\nexit 0\n", 0755);
  PutFile(bin + "/dmsetup",
          "#!/bin/sh\n# Simulated dmsetup: only \"table\" prints anything.\n"
          "[ \"$1\" = table ] && exec cat " +
              q + "/dmsetup-table\nexit 0\n",
          0755);
  // A named volume without a prepared file exits with 1. If the .empty file exists, each run adds
  // one to .count: with emptyAttempts 2, the runs that read 0 and 1 print nothing and the third
  // prints the map. Listing all maps neither reads nor changes the counters. The name pattern
  // keeps the argument inside the multipath directory.
  PutFile(bin + "/multipath",
          "#!/bin/sh\n# Simulated multipath: -l / -ll [NAME].\ndata=" + q +
              "\n"
              "case \"$1\" in -l|-ll) ;; *) exit 0 ;; esac\n"
              "[ $# -lt 2 ] && exec cat \"$data/multipath-all\"\n"
              "case \"$2\" in */*|.*|'') exit 1 ;; esac\n"
              "f=\"$data/multipath/$2\"\n"
              "[ -f \"$f\" ] || exit 1\n"
              "if [ -f \"$f.empty\" ]; then\n"
              "  n=$(cat \"$f.count\" 2>/dev/null || echo 0)\n"
              "  echo $((n + 1)) > \"$f.count\"\n"
              "  [ \"$n\" -lt \"$(cat \"$f.empty\")\" ] && exit 0\n"
              "fi\n"
              "exec cat \"$f\"\n",
          0755);
}

void Appliance::install() {
  if (m_bInstalled) return;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/pbba-sim-XXXXXX";
  // mkdtemp() replaces the X characters in place, so it needs a writable buffer with a terminating
  // zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) Fail("cannot make a temporary directory");
  m_sDir = buffer.data();
  try {
    WriteTree();
  } catch (...) {
    // FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS keeps
    // the walk from following the device links.
    nftw(m_sDir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
    m_sDir.clear();
    throw;
  }
  m_sPreviousRoot = pbba::SetSystemRoot(root());
  // The backend is a member, so this object must outlive its installation; the destructor ensures
  // that by uninstalling.
  m_pPreviousBackend = pbba::SetScsiBackend(&m_Scsi);
  const char* path = getenv("PATH");
  m_bHadPath = path != nullptr;
  // Copied before setenv(), which may invalidate what getenv() returned. m_bHadPath tells an unset
  // PATH from an empty one, so that uninstall() can restore either.
  m_sPreviousPath = path != nullptr ? path : "";
  // The scripts must come first to hide real commands of the same name. The rest of the path is
  // still needed, because they call cat.
  std::string newPath = binDir() + (m_bHadPath ? ":" + m_sPreviousPath : ":/usr/bin:/bin");
  setenv("PATH", newPath.c_str(), 1);
  m_bInstalled = true;
}

void Appliance::uninstall() {
  if (!m_bInstalled) return;
  // The process is pointed back at its old settings before the directory goes, so none of them
  // refers to a deleted path.
  pbba::SetSystemRoot(m_sPreviousRoot);
  pbba::SetScsiBackend(m_pPreviousBackend == pbba::DefaultScsiBackend() ? nullptr
                                                                        : m_pPreviousBackend);
  if (m_bHadPath) {
    setenv("PATH", m_sPreviousPath.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  nftw(m_sDir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
  m_sDir.clear();
  m_bInstalled = false;
}

}  // namespace pbba::sim
