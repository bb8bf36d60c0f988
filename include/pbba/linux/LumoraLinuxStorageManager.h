// LumoraLinuxStorageManager: the Linux implementation of every platform
// operation of StorageManager.
//
// Layout: a DataPath device /dev/X is mounted at "/DiskStorage/X", a DDB
// device at "/DDBStorage/X", and either is staged at "/DiskStorage/X_Staging"
// (X is the part of the device path after its last "/"). The file-system type
// and mount options come from the registry section "Ferrand" with built-in
// defaults. mkfs, mount and umount run from an argument vector, never through
// a shell; the command line in log lines and error reasons is the
// shell-quoted rendering of that vector. /etc/fstab is replaced atomically.
// The stamp is the directory ".ZnrkLumora" at the root of a mounted file
// system with one value file per BlkDevInfo field; neither the directory nor
// its files are ever followed through a symbolic link, since a foreign disk
// may carry anything.
//
// The class adds no state: everything lives in the StorageManager base, and
// log lines and errors go to the base's m_Log and m_Error. Failures are
// thrown as ZnException (function = the operation's qualified name, message =
// the error record's XML text, code -1) unless an operation says otherwise.
#ifndef PBBA_LINUX_LUMORALINUXSTORAGEMANAGER_H_
#define PBBA_LINUX_LUMORALINUXSTORAGEMANAGER_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <pbba/export.h>
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/StorageManager.h>

// Mount layout and file-system settings.
PBBA_EXPORT extern const std::string sMountPathBaseDir;              // "/DiskStorage/"
PBBA_EXPORT extern const std::string sDDBMountPathBaseDir;           // "/DDBStorage/"
PBBA_EXPORT extern const std::string sStagingPostFix;                // "_Staging"
PBBA_EXPORT extern const std::string sDefaultFileSystem;             // "ext4"
PBBA_EXPORT extern const std::string sDefaultFileSystemArgs;         // "defaults"
PBBA_EXPORT extern const std::string sDefaultDDBFileSystemArgs;      // "defaults"
PBBA_EXPORT extern const std::string sDefaultRecoverFileSystem;      // "ext4"
PBBA_EXPORT extern const std::string sDefaultRecoverFileSystemArgs;  // "defaults"
PBBA_EXPORT extern const std::string sRunTimeMountPath;              // "/etc/mtab"
PBBA_EXPORT extern const std::string sFstabPath;                     // "/etc/fstab"

// Stamp directory and the file names of its fourteen fields. Stamps written
// by one installation are read by later ones: these names are a format.
PBBA_EXPORT extern const std::string sBlkDevConfigDumpDir;       // ".ZnrkLumora"
PBBA_EXPORT extern const std::string sBlkDevMagicStr;            // "MagicString"
PBBA_EXPORT extern const std::string sBlkDevVersion;             // "Version"
PBBA_EXPORT extern const std::string sBlkDevName;                // "Name"
PBBA_EXPORT extern const std::string sBlkDevType;                // "Type"
PBBA_EXPORT extern const std::string sBlkDevMountPath;           // "MountPath"
PBBA_EXPORT extern const std::string sBlkDevBiosSerial;          // "SerialNumber"
PBBA_EXPORT extern const std::string sBlkDevDiskLibrary;         // "DiskLibrary"
PBBA_EXPORT extern const std::string sBlkDevDiskLibraryType;     // "LibraryType"
PBBA_EXPORT extern const std::string sBlkDevDiskLibraryId;       // "LibraryId"
PBBA_EXPORT extern const std::string sBlkDevDeviceId;            // "DeviceId"
PBBA_EXPORT extern const std::string sBlkDevDeviceControllerId;  // "DeviceControllerId"
PBBA_EXPORT extern const std::string sBlkDevZellandId;           // "ZellandId"
PBBA_EXPORT extern const std::string sBlkDevVantorName;          // "Vantor"
PBBA_EXPORT extern const std::string sBlkDevFRHostId;            // "FRHostId"

namespace pbba::detail {
class StampDir;
}  // namespace pbba::detail

class PBBA_EXPORT LumoraLinuxStorageManager : public StorageManager {
 public:
  // Passes the five arguments unchanged to StorageManager.
  LumoraLinuxStorageManager(const std::string& currentCfgDir, const std::string& lastKnownCfgDir,
                            const std::string& deltaCfgDir, const std::string& errorInfoDir,
                            StorageManagerType type);
  // One more manager of the run `discovered` made the discovery of (see
  // the StorageManager constructor of the same form).
  LumoraLinuxStorageManager(StorageManager& discovered, const std::string& errorInfoDir);
  ~LumoraLinuxStorageManager() override = default;

  // ---- mount layout and settings

  // Creates "/DiskStorage/", "/DDBStorage/" and mountPath (mode 0755), in that
  // order; 0 on success. mountPath must be a direct child of one of the two
  // base directories (a name other than "", "." and ".."): anything else is
  // refused after the two base directories and before anything else is
  // created. A refused path or a directory that
  // cannot be made (or exists as another kind of entry) pushes
  // PBBA_CREATE_DIRECTORY_FAILED with that directory and throws; directories
  // made by earlier steps stay.
  int CreateMountPath(std::string mountPath) override;
  // Registry "sLumoraFileSystem", default "ext4". Logs nothing.
  std::string GetFileSystem() override;
  // The entries joined by "," in list order, nothing else added.
  std::string CreateFsArgs(std::list<std::string>& fsArgs) override;
  std::string GetDDBMountPathName(std::string blkDev) override;
  // Replace fsArgs with the white-space separated words of the registry value
  // "sLumoraDDBFileSystemArguments" (default "defaults").
  void GetDDBFileSystemArgs(std::list<std::string>& fsArgs) override;
  // As above with "sLumoraRecoverFileSystemArguments"; blkDev is unused.
  // Always 0.
  int GetRecoverFileSystemArgs(std::string blkDev, std::list<std::string>& fsArgs) override;
  std::string GetDataPathMountPathName(std::string blkDev) override;
  // As above with "sLumoraDataPathFileSystemArguments".
  void GetDataPathFileSystemArgs(std::list<std::string>& fsArgs) override;
  std::string GetStagingMountPathName(std::string blkDev) override;
  // Registry "sLumoraRecoverFileSystem", default "ext4"; logs the value.
  std::string GetRecoverFileSystem();

  // stat (following links): 0 when path is a directory, -20 when it is
  // anything else; otherwise mkdir(path, mode) and its result (0 or -1).
  // Parents are not created.
  static int CreateDirectory(std::string path, uint32_t mode);
  // Replace words with the maximal runs of non-white-space characters.
  static void SplitString(std::string text, std::list<std::string>& words);
  // Appends name + "   " + value.
  static void AppendAttribute(std::list<std::string>& entries, std::string name, std::string value);

  // ---- format, mount, unmount

  // "mkfs -t <fileSystem> <blkDev>" with "y\n" on its standard input. On a
  // non-zero exit: PBBA_CREATE_FILE_SYSTEM_FAILED with the command line, then
  // ZnException whose message is the record's XML text + "  " + stdout +
  // "  " + stderr + "  ". Returns 0.
  int FormatBlkDev(std::string blkDev, std::string fileSystem) override;
  // "mount -t <fileSystem> -o <CreateFsArgs(fsArgs less nofail)> <blkDev>
  // <mountPath>"; -o is given also for an empty option text. Failure as
  // FormatBlkDev with PBBA_MOUNT_BLKDEV_FAILED, also when the command exits 0
  // but the mount table does not then show blkDev (by name or device number)
  // as the topmost mount at mountPath. Returns 0.
  int MountBlkDev(std::string blkDev, std::string mountPath, std::string fileSystem,
                  std::list<std::string>& fsArgs) override;
  // "umount <mountPath>". Failure as FormatBlkDev with
  // PBBA_UNMOUNT_BLKDEV_FAILED but without a failure log line. Returns 0.
  int UnMountPath(std::string mountPath) override;
  // First entry of "/etc/mtab" whose backing device equals blkDev character
  // for character; when there is none, the first entry whose backing device
  // is the same block device under another name (equal device numbers, see
  // pbba::DeviceNodes). That entry's mount point and type are reported.
  // Called on its own it reads the table; inside an operation of the
  // manager, the table read by the operation's first question answers the
  // next ones until the manager mounts or unmounts something.
  bool IsBlkDevMounted(std::string blkDev, std::string& mountPath,
                       std::string& fileSystem) override;
  // Opens the node of blkDev read-only (its whole disk for a partition; a path
  // that is not a block device node is locked as it is) and takes
  // flock(LOCK_EX), waiting up to ten seconds for another holder (udev holds
  // a shared lock for the length of one probe). Logs nothing.
  std::unique_ptr<pbba::BlockDeviceLock> LockBlkDev(std::string blkDev) override;
  // The process-wide block-device probe's content of blkDev (libblkid,
  // read-only).
  pbba::BlockDevContent ProbeBlkDevContent(std::string blkDev) override;
  // Asks the device-node seam (pbba::GetDeviceNodes) for the device number;
  // a path without one is described by lstat/stat: "is missing", "is a
  // dangling symbolic link", "is not a block device (a regular file)", ...
  std::string NotABlockDevice(std::string blkDev) override;

  // ---- system mount table and fstab

  // True for exactly "/", "/boot", "/opt", "/root" and "/home".
  bool IsSystemMountPath(std::string mountPoint);
  // True when a mount of "/etc/mtab" whose backing device, cut before its
  // first digit 1-9, equals disk is at a system mount path.
  bool ContainsSystemMountPath(std::string& disk) override;
  // Makes "/etc/fstab" hold an entry mounting blkDev at mountPath with
  // fileSystem and the joined fsArgs: an identical entry leaves the file
  // untouched; entries of blkDev that differ are overwritten in place; none
  // appends one. An entry of blkDev is one naming it, or naming the same
  // block device under another name now (so a kernel-name line is moved to
  // the stable name), or mounting anything at mountPath (one mount path
  // holds one device: a line left for the device it held before would mount
  // that one there at boot). The new file (fixed header, one line per entry, dump/pass
  // recomputed, blanks in fields written as \040) replaces the old one
  // atomically: temp file in the same directory, fsync, old mode and owner,
  // rename over the target of a symlinked /etc/fstab. Where the rename is
  // refused with EBUSY (fstab is itself a mount point) the file is rewritten
  // in place from the complete content and fsynced. A failure before the
  // rename leaves the old file byte for byte, pushes PBBA_OPEN_FILE_FAILED
  // with "/etc/fstab" and throws. Returns 0.
  int UpdateSystemConfigFiles(std::string blkDev, std::string mountPath, std::string fileSystem,
                              std::list<std::string>& fsArgs) override;

  // ---- block device stamp

  // Writes the fourteen fields of info under info's mount path. The first
  // field that cannot be written pushes PBBA_SAVE_BLKDEV_INFO_FAILED with the
  // record's device name and throws; files written before it stay.
  int DumpBlkDevInfo(BlkDevInfo& info) override;
  // Reads the stamp under mountPath into info, field by field; a field that
  // cannot be read is logged and reading goes on. Always 0.
  int ReadBlkDevInfo(std::string blkDev, std::string mountPath, BlkDevInfo& info) override;

  // Save: 0, or -1 when the stamp directory or file cannot be made, or is a
  // symbolic link. blkDev only names the device in log lines.
  int SaveBlkDevMagicStr(std::string mountPath, std::string blkDev, std::string value) override;
  int SaveBlkDevVersion(std::string mountPath, std::string blkDev, uint32_t value) override;
  int SaveBlkDevName(std::string mountPath, std::string blkDev, std::string value) override;
  int SaveBlkDevType(std::string mountPath, std::string blkDev, BlkDevType value) override;
  int SaveBlkDevMountPath(std::string mountPath, std::string blkDev, std::string value) override;
  int SaveBlkDevBiosSerialNumber(std::string mountPath, std::string blkDev,
                                 std::string value) override;
  int SaveBlkDevDiskLibraryName(std::string mountPath, std::string blkDev,
                                std::string value) override;
  int SaveBlkDevDiskLibraryType(std::string mountPath, std::string blkDev, uint64_t value) override;
  int SaveBlkDevDiskLibraryId(std::string mountPath, std::string blkDev, uint64_t value) override;
  int SaveBlkDevDeviceId(std::string mountPath, std::string blkDev, uint64_t value) override;
  int SaveBlkDevDeviceControllerId(std::string mountPath, std::string blkDev,
                                   uint64_t value) override;
  int SaveBlkDevZellandId(std::string mountPath, std::string blkDev, uint64_t value) override;
  int SaveBlkDevVantorName(std::string mountPath, std::string blkDev, std::string value) override;
  int SaveBlkDevFerrandHostId(std::string mountPath, std::string blkDev, uint64_t value) override;

  // Read: 0 with value set, or -1 with value untouched when the file is
  // missing, unreadable, or it or the stamp directory is a symbolic link.
  // Strings read up to the first white space; numbers with atoi/atol.
  int ReadBlkDevMagicStr(std::string mountPath, std::string blkDev, std::string& value) override;
  int ReadBlkDevVersion(std::string mountPath, std::string blkDev, uint32_t& value) override;
  int ReadBlkDevName(std::string mountPath, std::string blkDev, std::string& value) override;
  int ReadBlkDevType(std::string mountPath, std::string blkDev, BlkDevType& value) override;
  int ReadBlkDevMountPath(std::string mountPath, std::string blkDev, std::string& value) override;
  int ReadBlkDevBiosSerialNumber(std::string mountPath, std::string blkDev,
                                 std::string& value) override;
  int ReadBlkDevDiskLibraryName(std::string mountPath, std::string blkDev,
                                std::string& value) override;
  int ReadBlkDevDiskLibraryType(std::string mountPath, std::string blkDev,
                                uint64_t& value) override;
  int ReadBlkDevDiskLibraryId(std::string mountPath, std::string blkDev, uint64_t& value) override;
  int ReadBlkDevDeviceId(std::string mountPath, std::string blkDev, uint64_t& value) override;
  int ReadBlkDevDeviceControllerId(std::string mountPath, std::string blkDev,
                                   uint64_t& value) override;
  int ReadBlkDevZellandId(std::string mountPath, std::string blkDev, uint64_t& value) override;
  int ReadBlkDevVantorName(std::string mountPath, std::string blkDev, std::string& value) override;
  int ReadBlkDevFerrandHostId(std::string mountPath, std::string blkDev, uint64_t& value) override;

  // One stamp file: mountPath + "/.ZnrkLumora/" + key. Binding makes the
  // mount path directory when it is missing and its parent exists.
  int DumpBlkDevConfigParam(std::string mountPath, std::string blkDev, std::string key,
                            std::string value);
  int ExtractBlkDevConfigParam(std::string mountPath, std::string blkDev, std::string key,
                               std::string& value);
  // Logs "Failed to save <what> for [<blkDev>]", pushes
  // PBBA_SAVE_BLKDEV_INFO_FAILED with blkDev and throws under caller's name.
  [[noreturn]] void FailedToDumpBlkDevInfo(const char* caller, std::string blkDev,
                                           std::string what);

  static std::string UIntToString(uint32_t value);
  static std::string ULongToString(uint64_t value);
  static uint32_t StringToUInt(std::string text);   // atoi
  static uint64_t StringToULong(std::string text);  // atol
  // value = entries[key] and 0, or "" / 0 and -22 when key is absent. The
  // caller name is not used.
  static int ExtractMapEntry(const char* caller, std::map<std::string, std::string>& entries,
                             std::string key, std::string& value);
  static int ExtractMapEntry(const char* caller, std::map<std::string, std::string>& entries,
                             std::string key, uint64_t& value);

 private:
  // A whole stamp written or read as one operation: its fields share one
  // open stamp directory instead of opening it again for each.
  class StampDirScope;
  // The stamp directory of mountPath that the operation has open (or opens
  // on its first field), else own.
  pbba::detail::StampDir& StampDirFor(const std::string& mountPath, pbba::detail::StampDir& own);
};

#endif  // PBBA_LINUX_LUMORALINUXSTORAGEMANAGER_H_
