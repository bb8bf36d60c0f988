// What the configuration objects share inside the library.
#ifndef PBBA_PLATFORM_MEDIACONFIG_MEDIAOBJECTS_H_
#define PBBA_PLATFORM_MEDIACONFIG_MEDIAOBJECTS_H_

#include <cstddef>

namespace pbba::detail {

// Storage for an object callers create (ZNFRCMagLib, ZNFRCDiskVolume,
// ZNFRCDiskDevice), after the allocation hook of the tests has seen its
// class name. Throws std::bad_alloc.
void* AllocateMediaObject(const char* className, std::size_t size);

}  // namespace pbba::detail

#endif  // PBBA_PLATFORM_MEDIACONFIG_MEDIAOBJECTS_H_
