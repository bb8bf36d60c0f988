// The SCSI device library: a list of the machine's SCSI devices and a
// pass-through that sends one command to a device.
//
// UXScsi and UXScsiTarget forward to the process-wide pbba::ScsiBackend. The
// default backend is this machine: the device list comes from sysfs
// (/sys/bus/scsi/devices/H:C:T:L, read under the system root of
// <pbba/platform/SystemPaths.h>) and commands go through the SG_IO
// pass-through of the device node with a short time-out. Another backend
// (the tests' and the simulated appliance's scripted devices) is used only
// after an explicit SetScsiBackend().
//
// One thread at a time; the library never sends two commands at once.
#ifndef PBBA_PLATFORM_UXSCSI_H_
#define PBBA_PLATFORM_UXSCSI_H_

#include <stdint.h>

#include <list>
#include <string>

#include <pbba/export.h>

// A SCSI device as a command target: its address text ("2:0:0:1") and its
// device node ("/dev/sdb").
class PBBA_EXPORT UXScsiTarget {
 public:
  UXScsiTarget();
  UXScsiTarget(const std::string& name, const std::string& nativePath);
  // A target for the device node `path`. With resolveName the address text
  // is looked up in sysfs (empty when it cannot be found); the library passes
  // false and needs only the path.
  UXScsiTarget(const char* path, bool resolveName);

  std::string getNativePath() const;  // "/dev/sdb"
  std::string getName() const;        // "2:0:0:1"

 private:
  std::string m_sName;
  std::string m_sNativePath;
};

class PBBA_EXPORT UXScsi {
 public:
  class PBBA_EXPORT Device {
   public:
    // SCSI peripheral device types; the library lists DISK (0) only.
    enum DEVICE_TYPE : uint32_t { DISK = 0, TAPE = 1, ENCLOSURE = 13 };

    Device();
    Device(const UXScsiTarget& target, const std::string& vendorId, const std::string& productId,
           const std::string& revision, const std::string& serialNumber, const std::string& wwid);

    const UXScsiTarget& getTarget() const { return m_Target; }
    const std::string& getVendorId() const { return m_sVendorId; }
    const std::string& getProductId() const { return m_sProductId; }
    const std::string& getRevision() const { return m_sRevision; }
    const std::string& getSerialNumber() const { return m_sSerialNumber; }
    const std::string& getWwid() const { return m_sWwid; }

   private:
    UXScsiTarget m_Target;
    std::string m_sVendorId;
    std::string m_sProductId;
    std::string m_sRevision;
    std::string m_sSerialNumber;
    std::string m_sWwid;
  };

  // Every SCSI device of `type`, in ascending address order (host, channel,
  // target, LUN compared as numbers). trimIdentifiers removes the blanks that
  // pad the vendor, product and serial fields; readSerialNumbers fills the
  // serial number from VPD page 0x80 (the kernel's copy, else an INQUIRY);
  // onlyRunning leaves out devices whose state is not "running". The library
  // calls (DISK, true, true, false). An unreadable device list is empty.
  static std::list<Device> getDeviceList(Device::DEVICE_TYPE type, bool trimIdentifiers,
                                         bool readSerialNumbers, bool onlyRunning);

  // Sends one command. dataOut = false reads up to bufferLength bytes from
  // the device into buffer; true writes them. With useCachedVpd an INQUIRY of
  // VPD page 0x80 or 0x83 is answered from the kernel's cached copy of the
  // page when there is one (same bytes, no I/O to the device). timeoutSeconds
  // <= 0 means the default (pbba::GetScsiTimeout()). When sense is not null
  // the sense data of a failed command is copied into it (up to senseLength
  // bytes).
  //
  // Returns 0 when the command completed with GOOD status (buffer holds the
  // data; a short transfer leaves the rest of buffer as it was), or the SCSI
  // status byte for a status other than GOOD and CHECK CONDITION (BUSY,
  // RESERVATION CONFLICT, ...). A command block longer than its operation
  // code's size (a 16-byte INQUIRY) is sent with the size the operation code
  // implies, as some HBAs reject the longer form. Throws ZnScsiException when the device
  // cannot be opened, the pass-through fails or times out, the transport
  // reports an error, or the device answers CHECK CONDITION; the message
  // names the device and the command and decodes the sense data in words.
  static int send(UXScsiTarget& target, const unsigned char* command, int commandLength,
                  unsigned char* buffer, int bufferLength, bool dataOut, bool useCachedVpd,
                  unsigned char* sense, int senseLength, int timeoutSeconds);
};

namespace pbba {

// Where the device list and the commands of UXScsi go.
class PBBA_EXPORT ScsiBackend {
 public:
  virtual ~ScsiBackend() = default;
  virtual std::list<UXScsi::Device> ListDevices(UXScsi::Device::DEVICE_TYPE type,
                                                bool trimIdentifiers, bool readSerialNumbers,
                                                bool onlyRunning) = 0;
  // Same contract as UXScsi::send; timeoutSeconds is already resolved (> 0).
  virtual int Send(const UXScsiTarget& target, const unsigned char* command, int commandLength,
                   unsigned char* buffer, int bufferLength, bool dataOut, bool useCachedVpd,
                   unsigned char* sense, int senseLength, int timeoutSeconds) = 0;
};

// The process-wide backend. SetScsiBackend returns the previous one; nullptr
// restores the Linux backend. The caller keeps ownership.
PBBA_EXPORT ScsiBackend* GetScsiBackend();
PBBA_EXPORT ScsiBackend* SetScsiBackend(ScsiBackend* backend);
PBBA_EXPORT ScsiBackend* DefaultScsiBackend();

// Time-out of one SCSI command in seconds. The default is 5, or the value of
// the environment variable PBBA_SCSI_TIMEOUT (1 to 600) when set; it is kept
// short because an INQUIRY can hang for minutes during an FC fabric failover.
// SetScsiTimeout returns the previous value; values below 1 are ignored.
PBBA_EXPORT int GetScsiTimeout();
PBBA_EXPORT int SetScsiTimeout(int seconds);

}  // namespace pbba

#endif  // PBBA_PLATFORM_UXSCSI_H_
