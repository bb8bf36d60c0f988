// Private helpers of the discovery units: the decoders of the two SCSI
// responses, the parser of "multipath -l" output lines, command pipes and
// a tests-only reset of the process-wide tables.
#ifndef PBBA_DISCOVERY_DISCOVERYDETAIL_H_
#define PBBA_DISCOVERY_DISCOVERYDETAIL_H_

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/ZNBlockDevParam.h>

namespace pbba::detail {

// Capacity from a READ CAPACITY(16) response: last LBA (bytes 0-7, big
// endian) + 1 and the logical block length (bytes 8-11). The response must
// hold at least 12 bytes; false otherwise (outputs untouched).
bool DecodeReadCapacity16(const uint8_t* data, size_t length, uint64_t* numBlocks,
                          uint32_t* blockSize);

// UID text of a Device Identification VPD page: bytes 4 .. 3 + byte 3 as
// lower-case hex pairs, never beyond byte 127 nor beyond `length`. Byte 2 of
// the page length is ignored, which stored snapshots depend on.
std::string DeviceIdentificationToUid(const uint8_t* data, size_t length);

// What one line of "multipath -l" output contributes to a volume record.
struct MultipathLine {
  enum Kind {
    kNothing,         // line not used (header off Red Hat 6.7, too few words, path group line)
    kHeader,          // dmName, vendorId, productId
    kHeaderMismatch,  // the header names another volume
    kSize,            // size
    kPath,            // address, kernelName
    kParseError,      // "Failed to parse the line [%s]"
  };
  Kind kind = kNothing;
  std::string dmName;
  std::string vendorId;
  std::string productId;
  std::string size;
  std::string address;
  std::string kernelName;
};

// Parses output line `lineNumber` (0 = header, 1 = size line, then path
// group and path lines) of "multipath -l <pathName>" on `platform`.
MultipathLine ParseMultipathLine(int lineNumber, const char* line, uint32_t platform,
                                 const std::string& pathName);

// The white-space separated words of text, as "%s" conversions read them.
std::vector<std::string> ScanWords(const char* text, size_t maxWords);

// Log set-up shared by every discovery record (log name sLogFileName).
void SetUpDiscoveryLog(EvDebug& log, EvDebugFileInstance& instance);

// Last path component, as basename(3) gives it ("/dev/sdb" -> "sdb").
std::string LastComponent(const std::string& path);

// Entry names of `directory` accepted by `filter`, in byte-wise ascending
// order. False when the directory cannot be listed.
bool ListDirectory(const std::string& directory, int (*filter)(const struct dirent*),
                   std::vector<std::string>* names);

// The text for a log line: one final line feed removed.
std::string ForLog(const char* line);

// What a disk's two SCSI commands said about it: the device identification
// text and the capacity. Only a UID that the device reported (hex text, not
// the placeholder nor the failure blank) identifies a device.
struct DiskIdentity {
  std::string devicePath;
  std::string uid;
  uint64_t numBlocks = 0;
  uint32_t blockSize = 0;
  bool Identifies() const;
};

// One discovery of the live system, open on the thread of the storage
// explorer that runs it for as long as its constructor makes records. The
// records made inside it take the platform the explorer determined instead
// of reading the release file once more each, and a disk probed a second
// time (as a volume's member) whose SCSI answers identify the very device
// probed before takes that probe's traits instead of reading them again.
// Records made outside one, and discoveries on other threads, read for
// themselves.
class DiscoveryScope {
 public:
  explicit DiscoveryScope(uint32_t platform);
  ~DiscoveryScope();
  DiscoveryScope(const DiscoveryScope&) = delete;
  DiscoveryScope& operator=(const DiscoveryScope&) = delete;

  // The innermost scope open on this thread, or nullptr.
  static DiscoveryScope* Current();

  uint32_t Platform() const { return m_iPlatform; }

  // The traits of an earlier probe of the same device path whose identity
  // was the same, or nullptr.
  const BlockDevTraits* FindTraits(const DiskIdentity& identity) const;
  // Keeps the traits of a device that identifies itself; the latest probe
  // of a device path wins.
  void RememberTraits(DiskIdentity identity, const BlockDevTraits& traits);

 private:
  struct Probe {
    DiskIdentity identity;
    BlockDevTraits traits;
  };

  uint32_t m_iPlatform;
  DiscoveryScope* m_pOuter;
  std::unordered_map<std::string, Probe> m_Probes;  // by device path
};

// The platform of the current discovery, else GetCurrentPlatform().
uint32_t DiscoveryPlatform();

// Tests only: empties DiskInfoMap and ScsiTransportMap and clears
// g_bDisksEnumerated, so that one test process can enumerate several
// simulated machines. Never called by the library.
void ResetDiscoveryTablesForTesting();

// One record's key files, written or read in order under one directory of a
// store. The first failure is logged under the record's function name and
// remembered; after it nothing more is written or read.
class KeyFileSequence {
 public:
  KeyFileSequence(CfgFileInterface& store, EvDebug& log, const char* function,
                  const std::string& dir)
      : m_Store(store), m_Log(log), m_pFunction(function), m_sDir(dir + PathSeparator) {}

  template <class T>
  void Write(const char* key, const T& value) {
    if (m_iFailed < 0) return;
    int r = m_Store.WriteToFile(m_sDir + key, value);
    if (r < 0) {
      m_Log.Error(m_pFunction, "Failed to write information to file [%s]", (m_sDir + key).c_str());
      m_iFailed = r;
    }
  }

  // True when the value was read; a failed read leaves it as the store does.
  template <class T>
  bool Read(const char* key, T& value) {
    if (m_iFailed < 0) return false;
    int r = m_Store.ReadFromFile(m_sDir + key, value);
    if (r < 0) {
      m_Log.Error(m_pFunction, "Failed to read information from file [%s]", (m_sDir + key).c_str());
      m_iFailed = r;
      return false;
    }
    return true;
  }

  // Flags are stored as the numbers 1 and 0.
  void WriteFlag(const char* key, bool value) { Write(key, static_cast<uint32_t>(value ? 1 : 0)); }
  void ReadFlag(const char* key, bool& value) {
    uint32_t number = value ? 1 : 0;
    if (Read(key, number)) value = (number == 1);
  }
  void Write(const char* key, bool value) { WriteFlag(key, value); }
  void Read(const char* key, bool& value) { ReadFlag(key, value); }

  // 0, or the negative result of the first store operation that failed.
  int Result() const { return m_iFailed; }

 private:
  CfgFileInterface& m_Store;
  EvDebug& m_Log;
  const char* m_pFunction;
  const std::string m_sDir;
  int m_iFailed = 0;
};

}  // namespace pbba::detail

#endif  // PBBA_DISCOVERY_DISCOVERYDETAIL_H_
