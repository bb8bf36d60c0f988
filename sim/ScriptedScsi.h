// Scripted SCSI devices behind the UXScsi interface: the stand-in for the
// hardware in tests, benchmarks and the simulated appliance. Not part of the
// library; install it with pbba::SetScsiBackend().
#ifndef PBBA_SIM_SCRIPTEDSCSI_H_
#define PBBA_SIM_SCRIPTEDSCSI_H_

#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <pbba/platform/UXScsi.h>

namespace pbba {

// One SCSI device of the scripted backend.
struct ScriptedScsiDevice {
  // What a command does instead of answering.
  struct Fault {
    enum Kind { kThrow, kStatus } kind = kThrow;
    int status = 2;       // returned by send for kStatus
    std::string message;  // carried by the exception for kThrow
  };

  std::string address;  // "2:0:0:1"
  std::string path;     // "/dev/sdb"
  std::string vendor;   // padding blanks allowed: trimmed as the Linux backend trims
  std::string product;
  std::string revision;
  std::string serial;
  uint32_t type = 0;                    // peripheral device type
  std::vector<uint8_t> vpd83;           // whole INQUIRY response of page 0x83
  std::vector<uint8_t> vpd80;           // page 0x80; made from serial when empty
  std::vector<uint8_t> readCapacity16;  // whole READ CAPACITY(16) response
  std::map<int, Fault> faults;          // by operation code: 0x12 INQUIRY, 0x9e READ CAPACITY(16)
};

// A scripted device set behind the UXScsi interface. Answers INQUIRY (VPD
// 0x80 and 0x83) and READ CAPACITY(16) from the device's bytes, copying at
// most bufferLength bytes; any other command, an unknown device path and a
// scripted kThrow fault throw ZnScsiException; a kStatus fault returns its
// status. Counts what it was asked. Listing and sending may run on several
// threads at once (managers on threads); changing the device set may not.
class ScriptedScsiBackend : public ScsiBackend {
 public:
  ScriptedScsiBackend();
  ~ScriptedScsiBackend() override;
  ScriptedScsiBackend(const ScriptedScsiBackend&) = delete;
  ScriptedScsiBackend& operator=(const ScriptedScsiBackend&) = delete;

  // Adds a device, or replaces the one with the same path.
  void AddDevice(const ScriptedScsiDevice& device);
  void RemoveDevice(const std::string& path);
  void Clear();
  ScriptedScsiDevice* FindDevice(const std::string& path);

  std::list<UXScsi::Device> ListDevices(UXScsi::Device::DEVICE_TYPE type, bool trimIdentifiers,
                                        bool readSerialNumbers, bool onlyRunning) override;
  int Send(const UXScsiTarget& target, const unsigned char* command, int commandLength,
           unsigned char* buffer, int bufferLength, bool dataOut, bool useCachedVpd,
           unsigned char* sense, int senseLength, int timeoutSeconds) override;

  uint64_t listCalls() const { return m_ulListCalls; }
  uint64_t commandsSent() const { return m_ulCommands; }
  void resetCounters() {
    m_ulListCalls = 0;
    m_ulCommands = 0;
  }

 private:
  std::vector<ScriptedScsiDevice> m_Devices;
  std::map<std::string, size_t> m_Index;  // path -> position in m_Devices
  std::atomic<uint64_t> m_ulListCalls;
  std::atomic<uint64_t> m_ulCommands;
};

}  // namespace pbba

#endif  // PBBA_SIM_SCRIPTEDSCSI_H_
