// MountPathInfo: the fixed 4,168-byte record that describes a mount path to
// add to a disk library (ZNFRCMagLib::AddMountPath).
//
// The layout is a binary contract: callers zero-fill the whole record and
// set the fields they need, so every field sits at a fixed offset and every
// unused byte stays 0. The mount path is a zero-terminated string that must
// end within its 1,052 bytes; AddMountPath refuses a record whose path does
// not (it is never truncated).
#ifndef PBBA_PLATFORM_MOUNTPATHINFO_H_
#define PBBA_PLATFORM_MOUNTPATHINFO_H_

#include <cstddef>
#include <cstdint>

struct MountPathInfo {
  int32_t m_iMountPathId;    // 0: id of an existing mount path, 0 for a new one
  int32_t m_iLibraryId;      // 4: the disk library the path is added to
  char m_szMountPath[1052];  // 8: zero-terminated mount path
  int32_t m_iMaxWriters;     // 1060: concurrent writers allowed (1000)
  int32_t m_iMaxStreams;     // 1064: concurrent streams allowed (1000)
  char m_Reserved[3084];     // 1068: unused, zero
  int32_t m_iMountPathType;  // 4152: 4 = disk mount path of a network-sharing device
  int32_t m_iDeviceId;       // 4156: the disk device behind the path (foreign agent id)
  char m_Reserved2[8];       // 4160: unused, zero
};

static_assert(sizeof(MountPathInfo) == 4168, "MountPathInfo is a 4168-byte record");
static_assert(offsetof(MountPathInfo, m_iLibraryId) == 4, "library id at 4");
static_assert(offsetof(MountPathInfo, m_szMountPath) == 8, "mount path at 8");
static_assert(offsetof(MountPathInfo, m_iMaxWriters) == 1060, "writers at 1060");
static_assert(offsetof(MountPathInfo, m_iMaxStreams) == 1064, "streams at 1064");
static_assert(offsetof(MountPathInfo, m_iMountPathType) == 4152, "type at 4152");
static_assert(offsetof(MountPathInfo, m_iDeviceId) == 4156, "device id at 4156");

#endif  // PBBA_PLATFORM_MOUNTPATHINFO_H_
