// Umbrella header: includes every public header of the pbba library.
//
// Each subsystem adds its public headers here, in dependency order.
#ifndef PBBA_PBBA_H_
#define PBBA_PBBA_H_

// The includes stay in dependency order.
// clang-format off
#include <pbba/export.h>

// foundation
#include <pbba/foundation/CfgFileInterface.h>
#include <pbba/foundation/MurmurHash3.h>
#include <pbba/foundation/PBBAError.h>
#include <pbba/foundation/Version.h>
// platform
#include <pbba/platform/DeviceNodes.h>
#include <pbba/platform/EvDebug.h>
#include <pbba/platform/RegistryKeys.h>
#include <pbba/platform/FreshDirectory.h>
#include <pbba/platform/Processors.h>
#include <pbba/platform/SystemPaths.h>
#include <pbba/platform/UXScsi.h>
#include <pbba/platform/ZNBlockDevParam.h>
#include <pbba/platform/ZNPlatformInfo.h>
#include <pbba/platform/ZnException.h>
#include <pbba/platform/ZnMntParser.h>
#include <pbba/platform/ZnProcess.h>
#include <pbba/platform/MediaConfig.h>
#include <pbba/platform/MountPathInfo.h>
#include <pbba/platform/ZNFRCMediaConfig.h>
// discovery
#include <pbba/discovery/ScsiEnumeration.h>
#include <pbba/discovery/Disk.h>
#include <pbba/discovery/Path.h>
#include <pbba/discovery/StorageExplorer.h>
// media
#include <pbba/media/MMInterface.h>
#include <pbba/media/LumoraLinuxMMInterface.h>
// manager
#include <pbba/manager/BlkDevInfo.h>
#include <pbba/manager/ProvisioningPlan.h>
#include <pbba/manager/StorageManager.h>
// linux
#include <pbba/linux/Activation.h>
#include <pbba/linux/ApplianceState.h>
#include <pbba/linux/DeviceNaming.h>
#include <pbba/linux/LumoraLinuxStorageManager.h>
#include <pbba/linux/ProvisionMany.h>
#include <pbba/linux/Retire.h>
#include <pbba/linux/Status.h>

// clang-format on

#endif  // PBBA_PBBA_H_
