// Knobs of the media configuration for tests and benchmarks: raw fixture
// rows, seeded ids, a stored schema version, hooks on the allocation of
// configuration objects and on commits, and the file libpq is loaded from.
// Not installed and not exported from libpbba.so; the static archives carry
// the definitions. The hooks are process-wide: set them while no other
// thread writes the configuration.
#ifndef PBBA_PLATFORM_MEDIACONFIG_MEDIACONFIGTESTHELPER_H_
#define PBBA_PLATFORM_MEDIACONFIG_MEDIACONFIGTESTHELPER_H_

#include <cstdint>
#include <string>

#include <pbba/platform/MediaConfig.h>

namespace pbba {

// Called with the class name before every allocation of a media
// configuration object that callers create (ZNFRCMagLib, ZNFRCDiskVolume,
// ZNFRCDiskDevice). A hook may throw std::bad_alloc to simulate exhausted
// memory; nullptr (the default) does nothing. Returns the previous hook.
using MediaAllocationHook = void (*)(const char* className);
MediaAllocationHook SetMediaAllocationHook(MediaAllocationHook hook);

// The next PostgreSQL configuration opened loads libpq from `fileName` (a
// file name for the dynamic loader or a path) instead of libpq.so.5, and so
// do later ones until the next call; nullptr restores libpq.so.5. Tables
// loaded before stay valid for the connections that use them.
void SetLibPqFileName(const char* fileName);

// Called before every commit of a write to the media configuration (its
// outermost transaction). Returning false makes that commit fail as a
// database that cannot write would: the write is rolled back and the
// failure's reason says "injected failure". nullptr (the default) lets
// every commit through. Returns the previous hook.
using MediaCommitHook = bool (*)();
MediaCommitHook SetMediaCommitHook(MediaCommitHook hook);

// Tables whose next id can be seeded (ids with the top bit set).
enum class MediaTable { kNode, kLibrary, kMountPath, kDiskDevice, kDiskVolume };

// The administration calls plus the ones that write what set-up code never
// would. Failures leave their reason in LastError() as for the others.
class MediaConfigTestAdmin : public MediaConfigAdmin {
 public:
  using MediaConfigAdmin::MediaConfigAdmin;

  // Raw rows, without the checks of the ZNFRC classes; the record's id is
  // set to the new row id.
  bool AddLibrary(MediaLibraryRecord* record);
  bool AddMountPath(MediaMountPathRecord* record);
  bool AddDiskDevice(MediaDiskDeviceRecord* record);
  // The next row of the table gets id `nextId` (1 .. 2^32-1).
  bool SetNextId(MediaTable table, int64_t nextId);
  bool SetSchemaVersion(int version);
};

}  // namespace pbba

#endif  // PBBA_PLATFORM_MEDIACONFIG_MEDIACONFIGTESTHELPER_H_
