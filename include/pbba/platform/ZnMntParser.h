// Mount tables: /etc/fstab, /etc/mtab and anything else in fstab(5) layout.
//
// ZnMntParser reads one table file into a list of ZnMntInfo entries through
// the process-wide pbba::MountTableReader. The default reader hands every
// table, the kernel's /proc/self/mounts (what /etc/mtab links to) included,
// to libmount, read in the fstab layout: octal escapes are decoded ("\040"
// for a blank), comments and blank lines skipped, and a line libmount
// rejects (too few fields, a dump or pass field that is no number, a line
// of /proc/self/mountinfo) is left out while the rest still counts. The
// file is read afresh on every ParseMountPointInfo.
#ifndef PBBA_PLATFORM_ZNMNTPARSER_H_
#define PBBA_PLATFORM_ZNMNTPARSER_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <pbba/export.h>

// One line of a mount table.
class PBBA_EXPORT ZnMntInfo {
 public:
  ZnMntInfo();
  ZnMntInfo(const ZnMntInfo& other);
  ZnMntInfo& operator=(const ZnMntInfo& other);
  ~ZnMntInfo();

  const std::string& GetMountPoint() const { return m_sMountPoint; }
  const std::string& GetBackingDevice() const { return m_sBackingDevice; }
  const std::string& GetFileSystemType() const { return m_sFileSystemType; }
  void SetMountPoint(const std::string& mountPoint) { m_sMountPoint = mountPoint; }
  void SetBackingDevice(const std::string& device) { m_sBackingDevice = device; }
  void SetFileSystemType(const std::string& type) { m_sFileSystemType = type; }

  // Replaces the content of options with the entry's options, in order.
  void GetMountOptions(std::list<std::string>& options) const;
  // Sets the options from an option string: split at commas, a comma inside
  // double quotes (context="a,b") does not split, empty pieces are dropped.
  void SetMountOptions(const std::string& optionText);
  // Sets the options list as it is.
  void SetMountOptionList(const std::list<std::string>& options);

  // The sixth fstab field (fsck pass number; 0 when absent).
  int32_t GetPassNumber() const { return m_iPassNumber; }
  void SetPassNumber(int32_t pass) { m_iPassNumber = pass; }
  // True for a swap area.
  bool IsSwap() const { return m_bSwap; }
  void SetSwap(bool swap) { m_bSwap = swap; }
  // True for a pseudo file system (proc, sysfs, tmpfs, cgroup...), as
  // libmount classifies it.
  bool IsPseudoFs() const { return m_bPseudoFs; }
  void SetPseudoFs(bool pseudo) { m_bPseudoFs = pseudo; }

 private:
  std::string m_sMountPoint;
  std::string m_sBackingDevice;
  std::string m_sFileSystemType;
  int32_t m_iPassNumber;
  // The options as last set: a list, or an option text split only when the
  // options are asked for (most entries of a mount table never are).
  std::list<std::string> m_lOptions;
  std::string m_sOptionText;
  bool m_bOptionText;
  bool m_bSwap;
  bool m_bPseudoFs;
};

class PBBA_EXPORT ZnMntParser {
 public:
  explicit ZnMntParser(const std::string& path);
  ~ZnMntParser() = default;
  // Appends the table's entries, in file order, to entries. Returns 0, or -1
  // when the file cannot be read (entries is then left as it was).
  int ParseMountPointInfo(std::list<ZnMntInfo>& entries);

 private:
  std::string m_sPath;
};

namespace pbba {

// One line of a table file, as a rewrite that keeps what it does not change
// needs it.
struct MountTableLine {
  // An entry; otherwise a comment, a blank line or a line the reader
  // rejects, to be written back as text.
  bool isEntry = false;
  ZnMntInfo entry;   // when isEntry
  std::string text;  // the line as written, without its line feed; for an
                     // entry, empty when the reader does not keep it
};

// The mount-table seam. Parse appends the entries of the table at path to
// *entries and returns 0, or returns -1 and leaves *entries untouched when
// the table cannot be read.
class PBBA_EXPORT MountTableReader {
 public:
  virtual ~MountTableReader() = default;
  virtual int Parse(const std::string& path, std::list<ZnMntInfo>* entries) = 0;
  // Appends every line of the table at path to *lines, in file order, the
  // entries as Parse reads them. Returns 0, or -1 with *lines untouched
  // when the table cannot be read, or its entries cannot be placed among
  // its lines. The default gives the entries of Parse and no other line.
  virtual int ParseLines(const std::string& path, std::vector<MountTableLine>* lines);
};

// The process-wide reader. SetMountTableReader returns the previous one;
// nullptr restores the libmount reader. The caller keeps ownership.
PBBA_EXPORT MountTableReader* GetMountTableReader();
PBBA_EXPORT MountTableReader* SetMountTableReader(MountTableReader* reader);
PBBA_EXPORT MountTableReader* DefaultMountTableReader();

// Splits an option string the way ZnMntInfo::SetMountOptions does.
PBBA_EXPORT std::list<std::string> SplitMountOptions(const std::string& optionText);

}  // namespace pbba

#endif  // PBBA_PLATFORM_ZNMNTPARSER_H_
